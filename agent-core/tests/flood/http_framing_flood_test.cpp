#include "ai_engine/tasks.hpp"

#include <halvaro/ai_engine/ai_engine.hpp>
#include <halvaro/net/http_client.hpp>
#include <halvaro/testing/fake_engines.hpp>
#include <halvaro/testing/resident_memory.hpp>
#include <halvaro/testing/run_async.hpp>

#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <vector>

namespace halvaro::ai_engine {
namespace {

using namespace std::chrono_literals;
using testing::memory_bound;
using testing::mib;

// One shape of a reply whose framing never ends: raw bytes, then `repeat` as fast as loopback carries it.
struct EndlessFraming {
    const char* shape;
    std::string raw;
    std::string repeat;
    // The head never ends, so the request itself fails; otherwise the body's read does.
    bool in_head = false;
};

// An engine that answers a chat with framing that never ends: the task fails at the framing limit, with the
// provider's text, and the node holds next to nothing for it. The fake stops after 256 MiB, so that a client
// without the limit fails the test with its memory instead of taking the machine's.
TEST(HttpFramingFlood, AnEndlessHeadChunkLineOrTrailerFailsTheTaskWithinTheFramingLimit) {
    const std::string chunked =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::vector<EndlessFraming> shapes{
        {.shape = "chunk extension", .raw = chunked + "1;", .repeat = "x"},
        {.shape = "trailer field", .raw = chunked + "1\r\n{\r\n0\r\nX-Trailer: ", .repeat = "x"},
        {.shape = "head field", .raw = "HTTP/1.1 200 OK\r\nX-Pad: ", .repeat = "x", .in_head = true},
    };
    const std::string limit_error =
        "reply framing exceeds " + std::to_string(net::max_reply_framing_bytes) + " bytes";
    for (const auto provider : {testing::Provider::ollama, testing::Provider::openai}) {
        const bool openai = provider == testing::Provider::openai;
        for (const EndlessFraming& framing : shapes) {
            SCOPED_TRACE(std::string(openai ? "openai, " : "ollama, ") + framing.shape);
            testing::EngineOnFakes fakes(provider);
            const testing::Reply endless{
                .raw = framing.raw, .raw_repeat = framing.repeat, .raw_repeat_bytes = std::size_t{256} << 20};
            fakes.ollama.on_chat(endless);
            fakes.openai.on_chat(endless);
            const auto task = testing::make_task("chat", R"({"messages":[{"role":"user","content":"hi"}]})");

            const testing::ResidentPeak peak;
            const auto output = testing::run_async(fakes.engine.execute_task(task), 60s);
            const std::size_t growth = peak.growth();
            ASSERT_FALSE(output);
            const std::string wrapper = std::string(openai ? "openai chat: " : "ollama chat: ") +
                                        (framing.in_head ? "request failed: error reading the reply head"
                                         : openai        ? "parse failed"
                                                         : "failed to parse response");
            EXPECT_TRUE(
                output.error().chain().ends_with(std::string(wrapper).append(": ").append(limit_error)))
                << output.error().chain();
            // The read buffer stays within the limit; the rest is the task's and the fakes' own.
            EXPECT_LT(growth, memory_bound(4 * mib)) << growth / mib << " MiB";
            std::cout << "[ growth ] " << (openai ? "openai, " : "ollama, ") << framing.shape << ": "
                      << growth / 1024 << " KiB\n";
        }
    }
}

} // namespace
} // namespace halvaro::ai_engine

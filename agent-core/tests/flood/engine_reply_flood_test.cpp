#include "ai_engine/tasks.hpp"

#include <halvaro/ai_engine/ai_engine.hpp>
#include <halvaro/testing/fake_engines.hpp>
#include <halvaro/testing/resident_memory.hpp>
#include <halvaro/testing/run_async.hpp>

#include <gtest/gtest.h>

#include <string>

namespace halvaro::ai_engine {
namespace {

using namespace std::chrono_literals;
using testing::memory_bound;
using testing::mib;

// An engine that answers a chat with a body that never ends, as fast as loopback carries it: the task fails
// at the body's cap, and what the node held for it stays near the cap's size.
TEST(EngineReplyFlood, AnEndlessReplyFailsTheTaskWithinTheBodyCapsMemory) {
    for (const auto provider : {testing::Provider::ollama, testing::Provider::openai}) {
        const bool openai = provider == testing::Provider::openai;
        SCOPED_TRACE(openai ? "openai" : "ollama");
        testing::EngineOnFakes fakes(provider);
        const testing::Reply endless{.headers = {{"Content-Type", "application/json"}},
                                     .chunks = {std::string(65536, ' ')},
                                     .endless_chunks = true};
        fakes.ollama.on_chat(endless);
        fakes.openai.on_chat(endless);
        const auto task = testing::make_task("chat", R"({"messages":[{"role":"user","content":"hi"}]})");

        const testing::ResidentPeak peak;
        const auto output = testing::run_async(fakes.engine.execute_task(task), 60s);
        ASSERT_FALSE(output);
        EXPECT_TRUE(output.error().chain().ends_with(": response body exceeds 67108864 bytes"))
            << output.error().chain();
        // The body read whole (64 MiB) with the string's growth: about twice that at its peak.
        EXPECT_LT(peak.growth(), memory_bound(192 * mib)) << peak.growth() / mib << " MiB";
    }
}

} // namespace
} // namespace halvaro::ai_engine

// The per-message work of the agent's hot path, without sockets: a frame's text to its event, a task
// record's decoding, and an outgoing message to its envelope text.
#include <halvaro/core/task_runner.hpp>
#include <halvaro/core/websocket.hpp>
#include <halvaro/inference/task_data.hpp>

#include <benchmark/benchmark.h>

namespace {

using namespace halvaro;
using support::Json;

const std::string assignment =
    R"({"type":"task:assign","data":{"taskId":"t1000000","taskType":"completion","modelName":"llama2",)"
    R"("requestData":{"prompt":"hello"}}})";

const std::string chat_assignment =
    R"({"type":"task:assign","data":{"taskId":"5f0c6a52-6f1e-4c3b-9d7e-2a4b8c1d0e9f","taskType":"chat",)"
    R"("modelName":"qwen2.5:7b","priority":3,"createdAt":"2026-12-15T13:00:00.250+00:00",)"
    R"("requestData":{"messages":[{"role":"system","content":"You are terse."},)"
    R"({"role":"user","content":"Name three prime numbers."}],"max_tokens":64,"temperature":0.7}}})";

void event_from_assignment(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        auto event = core::event_from_text(text);
        benchmark::DoNotOptimize(event);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK_CAPTURE(event_from_assignment, completion, assignment);
BENCHMARK_CAPTURE(event_from_assignment, chat, chat_assignment);

void event_from_heartbeat_ack(benchmark::State& state) {
    const std::string text = R"({"type":"node:heartbeat:ack","data":{}})";
    for (auto _ : state) {
        auto event = core::event_from_text(text);
        benchmark::DoNotOptimize(event);
    }
}
BENCHMARK(event_from_heartbeat_ack);

void decode_task(benchmark::State& state, const std::string& text) {
    const Json payload = Json::parse(text)["data"];
    const support::UtcClock now = [] { return support::UtcTime{}; };
    for (auto _ : state) {
        auto task = inference::decode_task_data(payload, now);
        benchmark::DoNotOptimize(task);
    }
}
BENCHMARK_CAPTURE(decode_task, completion, assignment);
BENCHMARK_CAPTURE(decode_task, chat, chat_assignment);

// The outbound pump's work for one message: split off the type, then write the envelope.
void envelope_of(benchmark::State& state, const Json& message) {
    const auto at = support::UtcTime{std::chrono::nanoseconds(1'796'000'000'250'000'000)};
    for (auto _ : state) {
        auto envelope = core::split_outgoing(message);
        auto text = core::envelope_text(envelope.type, envelope.data, at);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK_CAPTURE(envelope_of, progress, core::outgoing::progress("t1000000", 10));
BENCHMARK_CAPTURE(envelope_of, complete,
                  core::outgoing::complete("t1000000", 12,
                                           {.response = "Hi there", .input = 3, .output = 5}));

// Building the outgoing message itself, as the executor does for each report.
void complete_message(benchmark::State& state) {
    const ai_engine::TaskOutput output{.response = "Hi there", .input = 3, .output = 5};
    for (auto _ : state) {
        auto message = core::outgoing::complete("t1000000", 12, output);
        benchmark::DoNotOptimize(message);
    }
}
BENCHMARK(complete_message);

} // namespace

BENCHMARK_MAIN();

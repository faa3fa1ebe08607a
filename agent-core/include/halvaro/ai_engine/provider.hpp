#pragma once

#include <halvaro/ai_engine/task_output.hpp>
#include <halvaro/async/executor.hpp>
#include <halvaro/inference/task_data.hpp>
#include <halvaro/support/error.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace halvaro::ai_engine {

// One way of running a task's request on a language model: the local engine, an HTTP API in the OpenAI
// style, or a test's stand-in. The engine holds exactly one and makes one call of it per task, with the
// payload already decoded; arguments are passed on exactly as the payload gave them.
//
// What every implementation promises:
// - Thread safety: only read after construction; any number of calls run at once on one provider.
// - Lifetime: the provider outlives each call. A call that is abandoned (its coroutine cancelled or
//   destroyed, as the executor's time limit does) drops its request in flight at once and keeps nothing.
// - Errors: an operation fails with the provider's own context text over the cause; the engine returns it
//   unchanged. Counts are the provider's own, 0 where it counts none.
class Provider {
public:
    virtual ~Provider() = default;

    // A completion task: `prompt`, with `max_tokens` and `temperature` each only when the payload has it.
    [[nodiscard]] virtual async::Awaitable<support::Result<TaskOutput>>
    complete(std::string model, std::string prompt, std::optional<std::uint32_t> max_tokens,
             std::optional<float> temperature) const = 0;

    // A chat task: the payload's messages in their order.
    [[nodiscard]] virtual async::Awaitable<support::Result<TaskOutput>>
    chat(std::string model, std::vector<inference::ChatMessage> messages,
         std::optional<std::uint32_t> max_tokens, std::optional<float> temperature) const = 0;

    // An embedding task: one vector for one text; the engine writes it as the response text.
    [[nodiscard]] virtual async::Awaitable<support::Result<EmbeddingOutput>>
    embed(std::string model, std::string input) const = 0;

protected:
    Provider() = default;
    Provider(const Provider&) = default;
    Provider(Provider&&) = default;
    Provider& operator=(const Provider&) = default;
    Provider& operator=(Provider&&) = default;
};

} // namespace halvaro::ai_engine

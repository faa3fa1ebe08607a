#pragma once

#include <halvaro/ai_engine/provider.hpp>
#include <halvaro/ai_engine/task_output.hpp>
#include <halvaro/async/executor.hpp>
#include <halvaro/inference/ai_engine_config.hpp>
#include <halvaro/inference/task_data.hpp>
#include <halvaro/support/error.hpp>

#include <memory>
#include <string>
#include <vector>

namespace halvaro::ai_engine {

// Runs one task on a language model through exactly one provider, chosen at construction. It knows
// nothing of queues, time limits or reports.
//
// Thread safety: never changes after construction; any number of `execute_task` calls may run at once.
// The engine must outlive each call.
class AiEngine {
public:
    // The provider that `config.provider` names (`make_provider`).
    explicit AiEngine(const inference::AiEngineConfig& config);
    // An engine over `provider`, which must not be null (std::invalid_argument).
    explicit AiEngine(std::unique_ptr<const Provider> provider);

    // Dispatches by `task_type` ("chat", "completion", "embedding", compared exactly); any other type fails
    // with "unsupported task type: {type}". The payload is decoded before any request is made: a payload
    // that does not decode fails with "invalid chat payload" (or "completion", "embedding") over the
    // reader's error. Then one call of the provider; its errors come back unchanged. An embedding's
    // response is `embedding_text` of the vector. Cancelling the call (the executor's time limit) abandons
    // the provider's request and closes its connection.
    async::Awaitable<support::Result<TaskOutput>> execute_task(inference::TaskData task) const;

private:
    std::unique_ptr<const Provider> provider_; // never null
};

// The provider that a configuration names: `provider` lower-cased is looked up among the known names
// ("openai": the OpenAI-style provider from `openai_base_url` and `openai_api_key`); any other text,
// blanks not trimmed, gives the Ollama provider at `ollama_url`. Only the chosen provider is built. Throws
// std::runtime_error("failed to build HTTP client") when the HTTP stack cannot start.
[[nodiscard]] std::unique_ptr<const Provider> make_provider(const inference::AiEngineConfig& config);

// The vector as compact JSON text: "[0.5,-1.0,2.25]", each value in the shortest form that reads back as
// the same double (whole values keep ".0"), a value that is not finite as null, "[]" when empty.
[[nodiscard]] std::string embedding_text(const std::vector<double>& embedding);

} // namespace halvaro::ai_engine

#pragma once

#include <halvaro/ai_engine/ollama_provider.hpp>
#include <halvaro/ai_engine/openai_provider.hpp>
#include <halvaro/ai_engine/task_output.hpp>
#include <halvaro/core/agent_config.hpp>
#include <halvaro/core/task_data.hpp>
#include <halvaro/support/error.hpp>

#include <boost/asio/awaitable.hpp>

#include <optional>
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
    // A `provider` of "openai" in any ASCII letter case (nothing trimmed) builds only the OpenAI-style
    // provider; any other text builds only the Ollama provider. Throws std::runtime_error("failed to build
    // HTTP client") when the HTTP stack cannot start.
    explicit AiEngine(const core::AiEngineConfig& config);

    // Dispatches by `task_type` ("chat", "completion", "embedding", compared exactly); any other type fails
    // with "unsupported task type: {type}". The payload is decoded before any request is made: a payload
    // that does not decode fails with "invalid chat payload" (or "completion", "embedding") over the
    // reader's error. Provider errors come back unchanged. An embedding's response is `embedding_text` of
    // the vector. Cancelling the call (the executor's time limit) abandons the provider's request and
    // closes its connection.
    boost::asio::awaitable<support::Result<TaskOutput>> execute_task(core::TaskData task) const;

private:
    // Which provider serves the task; throws std::logic_error when that provider is missing.
    [[nodiscard]] bool use_openai() const;

    std::optional<OllamaProvider> ollama_; // present exactly when !use_openai_
    std::optional<OpenAIProvider> openai_; // present exactly when use_openai_
    bool use_openai_ = false;
};

// The vector as compact JSON text: "[0.5,-1.0,2.25]", each value in the shortest form that reads back as
// the same double (whole values keep ".0"), a value that is not finite as null, "[]" when empty.
[[nodiscard]] std::string embedding_text(const std::vector<double>& embedding);

} // namespace halvaro::ai_engine

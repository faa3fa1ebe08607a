#pragma once

#include <halvaro/ai_engine/ai_engine.hpp>
#include <halvaro/inference/ai_engine_config.hpp>
#include <halvaro/inference/task_data.hpp>
#include <halvaro/support/json.hpp>
#include <halvaro/testing/fake_engines.hpp>

#include <optional>
#include <string>
#include <vector>

namespace halvaro::testing {

// A task of `type` whose payload is the JSON text `request_data`.
inline inference::TaskData make_task(std::string type, const std::string& request_data,
                                     std::string model = "llama2") {
    inference::TaskData task;
    task.task_id = "task-1";
    task.task_type = std::move(type);
    task.model_name = std::move(model);
    task.request_data = support::Json::parse(request_data);
    return task;
}

// An engine configuration that reaches the fakes: the Ollama provider at `ollama_url` unless `provider`
// selects the OpenAI-style one at `openai_url`.
inline inference::AiEngineConfig engine_config(std::string provider, std::string ollama_url,
                                               std::optional<std::string> openai_url,
                                               std::optional<std::string> key = "sk-test") {
    inference::AiEngineConfig config;
    config.provider = std::move(provider);
    config.ollama_url = std::move(ollama_url);
    config.openai_base_url = std::move(openai_url);
    config.openai_api_key = std::move(key);
    return config;
}

enum class Provider { ollama, openai };

// Both fakes, and an engine whose `provider` is configured with each fake's address plus `base_suffix`.
struct EngineOnFakes {
    explicit EngineOnFakes(Provider provider_in, std::optional<std::string> key = "sk-test",
                           const std::string& base_suffix = "")
        : provider(provider_in)
        , engine(engine_config(provider == Provider::openai ? "openai" : "ollama",
                               ollama.base_url() + base_suffix, openai.base_url() + base_suffix,
                               std::move(key))) {}

    // Of the fake that the engine's provider calls.
    [[nodiscard]] std::string base_url() const {
        return provider == Provider::openai ? openai.base_url() : ollama.base_url();
    }
    [[nodiscard]] std::vector<RecordedRequest> requests() const {
        return provider == Provider::openai ? openai.requests() : ollama.requests();
    }

    Provider provider;
    FakeOllama ollama;
    FakeOpenAi openai;
    ai_engine::AiEngine engine;
};

} // namespace halvaro::testing

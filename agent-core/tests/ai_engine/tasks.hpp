#pragma once

#include <halvaro/core/agent_config.hpp>
#include <halvaro/core/task_data.hpp>
#include <halvaro/support/json.hpp>

#include <optional>
#include <string>

namespace halvaro::testing {

// A task of `type` whose payload is the JSON text `request_data`.
inline core::TaskData make_task(std::string type, const std::string& request_data,
                                std::string model = "llama2") {
    core::TaskData task;
    task.task_id = "task-1";
    task.task_type = std::move(type);
    task.model_name = std::move(model);
    task.request_data = support::Json::parse(request_data);
    return task;
}

// An engine configuration that reaches the fakes: the Ollama provider at `ollama_url` unless `provider`
// selects the OpenAI-style one at `openai_url`.
inline core::AiEngineConfig engine_config(std::string provider, std::string ollama_url,
                                          std::optional<std::string> openai_url,
                                          std::optional<std::string> key = "sk-test") {
    core::AiEngineConfig config;
    config.provider = std::move(provider);
    config.ollama_url = std::move(ollama_url);
    config.openai_base_url = std::move(openai_url);
    config.openai_api_key = std::move(key);
    return config;
}

} // namespace halvaro::testing

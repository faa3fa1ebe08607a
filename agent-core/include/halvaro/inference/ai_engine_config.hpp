#pragma once

#include <optional>
#include <string>

namespace halvaro::inference {

// Which provider runs tasks, and where it is (`aiEngine` in config.json).
struct AiEngineConfig {
    std::string provider = "ollama"; // "openai" in any letter case selects the OpenAI-style provider
    std::string ollama_url = "http://127.0.0.1:11434";
    std::optional<std::string> openai_api_key; // credential
    std::optional<std::string> openai_base_url;

    friend bool operator==(const AiEngineConfig&, const AiEngineConfig&) = default;
};

} // namespace halvaro::inference

#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace halvaro::ai_engine {

// The result of one successful task. The executor reports `response` as "response" and the counts as
// "input" and "output" under "tokens".
struct TaskOutput {
    std::string response; // for an embedding task: the vector as compact JSON text
    std::uint32_t input = 0;
    std::uint32_t output = 0;

    friend bool operator==(const TaskOutput&, const TaskOutput&) = default;
};

// An embedding as a provider returns it, before the engine writes the vector as text.
struct EmbeddingOutput {
    std::vector<double> embedding;
    std::uint32_t input = 0;
    std::uint32_t output = 0;

    friend bool operator==(const EmbeddingOutput&, const EmbeddingOutput&) = default;
};

} // namespace halvaro::ai_engine

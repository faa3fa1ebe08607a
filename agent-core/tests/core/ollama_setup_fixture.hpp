#pragma once

#include <halvaro/core/ollama_setup.hpp>
#include <halvaro/testing/fake_program.hpp>
#include <halvaro/testing/temp_dir.hpp>

#include <string>
#include <utility>

namespace halvaro::testing {

// A manager for the engine at `base_url` whose `ollama` can only come from `programs`, with `data` as its
// data folder (holding no engine of its own); `options` gives the rest.
inline core::OllamaSetup setup_for(std::string base_url, const FakePrograms& programs, const TempDir& data,
                                   core::OllamaSetupOptions options = {}) {
    options.search_path = programs.search_path();
    options.data_dir = data.path();
    return core::OllamaSetup(std::move(base_url), std::move(options));
}

} // namespace halvaro::testing

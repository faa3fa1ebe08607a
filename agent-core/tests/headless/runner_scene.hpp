#pragma once

// The scene of the suites that start the windowless runner of this build as a child: a fake backend that
// registers and accepts the node, a fake Ollama that answers a completion, and a folder of the child's own.
// The including target defines HALVARO_HEADLESS_PROGRAM, the runner's path.

#include <halvaro/testing/fake_engines.hpp>
#include <halvaro/testing/fake_http_server.hpp>
#include <halvaro/testing/fake_program.hpp>
#include <halvaro/testing/running_program.hpp>
#include <halvaro/testing/temp_dir.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace halvaro::testing {

class RunnerScene : public ::testing::Test {
protected:
    void SetUp() override {
        backend_.on("GET", "/api/v1/health", Reply::json(200, R"({"status":"ok"})"));
        backend_.on("POST", "/api/v1/nodes/register",
                    Reply::json(201, R"({"success":true,"data":{"nodeId":"node-1","apiKey":"key-1"}})"));
        backend_.on_websocket({WsScript{.actions = {WsAction::text(R"({"type":"connected","data":{}})")}}});
        ollama_.server().on("GET", "/api/tags", Reply::json(200, R"({"models":[{"name":"llama2:7b"}]})"));
        ollama_.on_generate(Reply::json(200, ollama_generate_body("Hi there", 3, 5)));
    }

    // The child's whole environment: its own home and folders, the fakes, and a search path with no
    // program in it, so that it runs nothing of this machine's.
    std::vector<std::string> environment(const std::string& backend_url) const {
        std::vector<std::string> entries{
            "HOME=" + (dir_ / "home").string(),
            "XDG_CONFIG_HOME=" + (dir_ / "config").string(),
            "XDG_DATA_HOME=" + (dir_ / "data").string(),
            "PATH=" + programs_.search_path(),
            "BACKEND_URL=" + backend_url,
            "WS_URL=" + backend_.ws_url(),
            "OLLAMA_URL=" + ollama_.base_url(),
        };
        // A sanitizer build of the runner keeps the settings the tests run under.
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
            if (const char* value = std::getenv(name)) {
                entries.push_back(std::string(name) + "=" + value);
            }
        }
        return entries;
    }

    // The runner against the backend at `backend_url`, its standard output a pipe to the test and its
    // standard error in stderr_file().
    std::unique_ptr<RunningProgram> start(const std::string& backend_url) const {
        return start_with(environment(backend_url));
    }
    // The same with exactly `environment` and `arguments` after the program's path.
    std::unique_ptr<RunningProgram> start_with(const std::vector<std::string>& environment,
                                               const std::vector<std::string>& arguments = {}) const {
        return std::make_unique<RunningProgram>(std::filesystem::path(HALVARO_HEADLESS_PROGRAM), environment,
                                                stderr_file(), arguments);
    }

    // Where the runner keeps its configuration.
    std::filesystem::path config_file() const { return dir_ / "config" / "halvaro-agent" / "config.json"; }

    std::filesystem::path stderr_file() const { return dir_ / "stderr.txt"; }

    TempDir dir_;
    FakePrograms programs_;
    FakeHttpServer backend_;
    FakeOllama ollama_;
};

} // namespace halvaro::testing

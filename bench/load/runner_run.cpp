#include "runner_run.hpp"

#include "peers.hpp"
#include "runner_process.hpp"

#include <halvaro/core/agent_config.hpp>
#include <halvaro/testing/temp_dir.hpp>

#include <stdexcept>
#include <thread>

namespace halvaro::bench {

using namespace std::chrono_literals;

namespace {

double cpu_ms_per_second(RunnerProcess& runner, std::chrono::milliseconds interval) {
    const auto before = runner.cpu_time();
    std::this_thread::sleep_for(interval);
    const auto spent = runner.cpu_time() - before;
    return std::chrono::duration<double, std::milli>(spent).count() /
           std::chrono::duration<double>(interval).count();
}

} // namespace

RunnerFigures measure_runner(const std::filesystem::path& program, std::size_t warm_tasks,
                             std::size_t total_tasks, std::size_t window, std::chrono::milliseconds idle) {
    const testing::TempDir dir;
    Peers peers(std::chrono::milliseconds(0));
    const core::AgentConfig config = peers.config(window);
    // No credential is written here: the key comes from the environment.
    const platform::CredentialProtector unused(dir / "unused.key");
    if (auto saved = core::save_config(dir / "config" / "halvaro-agent" / "config.json", config, unused);
        !saved) {
        throw std::runtime_error("writing the runner's configuration: " + saved.error().chain());
    }

    RunnerProcess runner(program, {{"XDG_CONFIG_HOME", (dir / "config").string()},
                                   {"XDG_DATA_HOME", (dir / "data").string()},
                                   {"API_KEY", "bench-key"},
                                   {"BACKEND_URL", peers.backend.base_url()},
                                   {"WS_URL", peers.backend.ws_url()},
                                   {"OLLAMA_URL", peers.engine.base_url()}});
    if (!peers.feeder.wait_for_heartbeat(20s)) {
        throw std::runtime_error("the runner did not connect and send a heartbeat within 20 s");
    }

    RunnerFigures figures;
    figures.connected_kib = runner.resident_kib();
    figures.idle_cpu_before_ms_per_s = cpu_ms_per_second(runner, idle);
    const auto warm = peers.feeder.feed({.tasks = warm_tasks, .window = window, .bound = 300s});
    figures.warm_kib = runner.resident_kib();
    const auto rest = peers.feeder.feed({.tasks = total_tasks - warm_tasks, .window = window, .bound = 600s});
    figures.after_kib = runner.resident_kib();
    figures.idle_cpu_after_ms_per_s = cpu_ms_per_second(runner, idle);
    figures.finished = warm.finished && rest.finished && warm.completed + rest.completed == total_tasks;
    const double seconds = std::chrono::duration<double>(warm.elapsed + rest.elapsed).count();
    figures.tasks_per_second =
        seconds > 0 ? static_cast<double>(warm.completed + rest.completed) / seconds : 0;
    return figures;
}

} // namespace halvaro::bench

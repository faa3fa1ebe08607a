#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace halvaro::bench {

struct RunnerFigures {
    bool finished = false;               // every task had its final report
    std::uint64_t connected_kib = 0;     // resident, connected and idle, before any task
    std::uint64_t warm_kib = 0;          // after the first `warm_tasks`
    std::uint64_t after_kib = 0;         // after all tasks
    double idle_cpu_before_ms_per_s = 0; // processor time per second while idle, before the tasks
    double idle_cpu_after_ms_per_s = 0;  // the same once every task has ended
    double tasks_per_second = 0;         // over all tasks
};

// Runs the windowless runner `program` as a child against a fake backend and engine in this process, with
// `window` concurrent tasks allowed, and samples its memory and processor time from /proc.
[[nodiscard]] RunnerFigures measure_runner(const std::filesystem::path& program, std::size_t warm_tasks,
                                           std::size_t total_tasks, std::size_t window,
                                           std::chrono::milliseconds idle);

} // namespace halvaro::bench

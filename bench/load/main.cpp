// The load driver: measures the WebSocket stack's limit, the agent's throughput and latency against fake
// peers on loopback, and the windowless runner's memory and idle processor time, and prints one table.
#include "agent_run.hpp"
#include "runner_run.hpp"
#include "stats.hpp"
#include "transport.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

namespace {

using namespace halvaro::bench;
using namespace std::chrono_literals;

struct Options {
    std::size_t tasks = 20'000;
    std::size_t window = 256;
    std::size_t paced_tasks = 5'000;
    double rate = 1'000;
    std::chrono::milliseconds engine_time{5};
    std::size_t transport_messages = 100'000;
    std::size_t single_round_trips = 5'000;
    std::size_t runner_tasks = 100'000;
    std::size_t runner_warm_tasks = 10'000;
    std::chrono::milliseconds idle{5'000};
    std::size_t repeat = 1;
    std::size_t workers = 2; // as the windowless runner has
    std::filesystem::path runner = HALVARO_HEADLESS_RUNNER;
    bool skip_runner = false;
};

void usage() {
    std::puts(
        "usage: halvaro_load [options]\n"
        "  --tasks N             tasks of the unpaced agent run (20000)\n"
        "  --window N            maxConcurrentTasks, and tasks kept out at once (256)\n"
        "  --paced-tasks N       tasks of the paced run (5000)\n"
        "  --rate N              tasks per second offered in the paced run (1000)\n"
        "  --engine-ms N         the slow engine's time per task (5)\n"
        "  --transport N         round trips of the transport run (100000)\n"
        "  --runner-tasks N      tasks given to the windowless runner (100000; the first 10% warm it up)\n"
        "  --idle-seconds N      idle interval over which processor time is taken (5)\n"
        "  --repeat N            runs of the in-process measurements; medians are shown (1)\n"
        "  --workers N           worker threads of the in-process agent (2, as the runner has)\n"
        "  --runner PATH         the windowless runner (the one of this build)\n"
        "  --no-runner           skip the runner's memory and processor figures\n"
        "  --quick               a short run: a tenth of every count, 1 s idle");
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s needs a value\n", argv[i]);
                std::exit(2);
            }
            return argv[++i];
        };
        const auto count = [&] { return static_cast<std::size_t>(std::stoull(value())); };
        if (arg == "--tasks") {
            o.tasks = count();
        } else if (arg == "--window") {
            o.window = count();
        } else if (arg == "--paced-tasks") {
            o.paced_tasks = count();
        } else if (arg == "--rate") {
            o.rate = std::stod(value());
        } else if (arg == "--engine-ms") {
            o.engine_time = std::chrono::milliseconds(count());
        } else if (arg == "--transport") {
            o.transport_messages = count();
        } else if (arg == "--runner-tasks") {
            o.runner_tasks = count();
            o.runner_warm_tasks = o.runner_tasks / 10;
        } else if (arg == "--idle-seconds") {
            o.idle = std::chrono::milliseconds(count() * 1000);
        } else if (arg == "--repeat") {
            o.repeat = std::max<std::size_t>(1, count());
        } else if (arg == "--workers") {
            o.workers = count();
        } else if (arg == "--runner") {
            o.runner = value();
        } else if (arg == "--no-runner") {
            o.skip_runner = true;
        } else if (arg == "--quick") {
            o.tasks /= 10;
            o.paced_tasks /= 10;
            o.transport_messages /= 10;
            o.single_round_trips /= 10;
            o.runner_tasks /= 10;
            o.runner_warm_tasks /= 10;
            o.idle = 1s;
        } else {
            usage();
            std::exit(arg == "--help" || arg == "-h" ? 0 : 2);
        }
    }
    return o;
}

// How late a 5 ms timer of this machine fires: the fake engine's delay is such a timer, so its lateness is
// part of every paced task's latency without being the agent's.
Spread timer_lateness(std::chrono::milliseconds delay, std::size_t waits) {
    boost::asio::io_context io;
    boost::asio::steady_timer timer(io);
    std::vector<std::int64_t> late;
    for (std::size_t i = 0; i < waits; ++i) {
        const auto start = Clock::now();
        timer.expires_after(delay);
        timer.wait();
        late.push_back(
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start - delay).count());
    }
    return spread_of(std::move(late));
}

struct Row {
    std::string figure;
    std::string value;
    std::string target;
};

std::string fixed(double value, int digits = 0) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", digits, value);
    return text;
}

std::string micros(double us) {
    return us >= 1000 ? fixed(us / 1000, 2) + " ms" : fixed(us, 0) + " us";
}

std::string mib(std::uint64_t kib) {
    return fixed(static_cast<double>(kib) / 1024.0, 1) + " MiB";
}

std::string verdict(bool met) {
    return met ? "  met" : "  MISSED";
}

} // namespace

int main(int argc, char** argv) try {
    const Options o = parse(argc, argv);
    std::vector<double> transport_rate, transport_single_median, transport_window_median;
    std::vector<double> agent_rate, agent_median, agent_p99, agent_max, ratio, accept_median, accept_p99;
    std::vector<double> paced_median, paced_p99;
    std::size_t incomplete = 0;
    const double engine_us = std::chrono::duration<double, std::micro>(o.engine_time).count();

    for (std::size_t run = 0; run < o.repeat; ++run) {
        std::fprintf(stderr, "run %zu of %zu: transport\n", run + 1, o.repeat);
        const auto transport = measure_transport(o.transport_messages, o.window, o.single_round_trips);
        incomplete += transport.finished ? 0 : 1;
        transport_rate.push_back(transport.round_trips_per_second);
        transport_single_median.push_back(transport.single.median_us);
        transport_window_median.push_back(transport.windowed.median_us);

        std::fprintf(stderr, "run %zu of %zu: agent, engine answering at once\n", run + 1, o.repeat);
        const auto fast = run_agent({.max_concurrent_tasks = o.window, .worker_threads = o.workers},
                                    {.tasks = o.tasks, .window = o.window});
        incomplete += fast.finished && fast.completed == o.tasks ? 0 : 1;
        const auto fast_spread = spread_of(fast.latencies_ns);
        agent_rate.push_back(fast.tasks_per_second());
        agent_median.push_back(fast_spread.median_us);
        agent_p99.push_back(fast_spread.p99_us);
        agent_max.push_back(fast_spread.max_us);
        const auto accept_spread = spread_of(fast.accept_latencies_ns);
        accept_median.push_back(accept_spread.median_us);
        accept_p99.push_back(accept_spread.p99_us);
        ratio.push_back(transport.round_trips_per_second > 0
                            ? fast.tasks_per_second() / transport.round_trips_per_second
                            : 0);

        std::fprintf(stderr, "run %zu of %zu: agent, paced, engine taking %lld ms\n", run + 1, o.repeat,
                     static_cast<long long>(o.engine_time.count()));
        const auto paced = run_agent(
            {.max_concurrent_tasks = o.window, .worker_threads = o.workers, .engine_delay = o.engine_time},
            {.tasks = o.paced_tasks, .rate_per_second = o.rate});
        incomplete += paced.finished && paced.completed == o.paced_tasks ? 0 : 1;
        const auto paced_spread = spread_of(paced.latencies_ns);
        paced_median.push_back(paced_spread.median_us - engine_us);
        paced_p99.push_back(paced_spread.p99_us - engine_us);
    }
    const auto lateness = timer_lateness(o.engine_time, 200);

    RunnerFigures runner;
    if (!o.skip_runner) {
        std::fprintf(stderr, "windowless runner: %zu tasks\n", o.runner_tasks);
        runner = measure_runner(o.runner, o.runner_warm_tasks, o.runner_tasks, o.window, o.idle);
        incomplete += runner.finished ? 0 : 1;
    }

    // The targets. A task costs at least five frames and one engine exchange, so about 0.3 of the
    // transport's round trips is the ceiling of the ratio. The engine's delay is a timer of this machine,
    // whose own lateness is no cost of the agent's. The runner idles at about 13 MiB.
    constexpr double min_ratio = 0.15;
    constexpr std::uint64_t max_idle_kib = 14 * 1024;
    const double agent_vs_transport = median_of(ratio);
    const double added_p99 = median_of(paced_p99);
    const double paced_bound = 1000 + lateness.p99_us;
    std::vector<Row> rows{
        {"transport: round trips/s, " + std::to_string(o.window) + " in flight",
         fixed(median_of(transport_rate)), ""},
        {"transport: round trip median, 1 / " + std::to_string(o.window) + " in flight",
         micros(median_of(transport_single_median)) + " / " + micros(median_of(transport_window_median)), ""},
        {"agent: completed tasks/s (engine at once)", fixed(median_of(agent_rate)), ""},
        {"agent: assign -> complete median / p99 / max",
         micros(median_of(agent_median)) + " / " + micros(median_of(agent_p99)) + " / " +
             micros(median_of(agent_max)),
         ""},
        {"  of which assign -> accept median / p99",
         micros(median_of(accept_median)) + " / " + micros(median_of(accept_p99)), ""},
        {"agent / transport (tasks/s over round trips/s)", fixed(agent_vs_transport, 2),
         ">= " + fixed(min_ratio, 2) + verdict(agent_vs_transport >= min_ratio)},
        {"paced " + fixed(o.rate) + "/s, engine " + std::to_string(o.engine_time.count()) +
             " ms: added median / p99",
         micros(median_of(paced_median)) + " / " + micros(added_p99),
         "p99 < 1 ms + timer p99 = " + micros(paced_bound) + verdict(added_p99 < paced_bound)},
        {"  of which the engine timer's lateness, median / p99",
         micros(lateness.median_us) + " / " + micros(lateness.p99_us), ""},
    };
    if (!o.skip_runner) {
        const auto growth = static_cast<double>(runner.after_kib) - static_cast<double>(runner.warm_kib);
        rows.push_back(
            {"runner RSS: connected idle / after " + std::to_string(o.runner_warm_tasks) + " / after " +
                 std::to_string(o.runner_tasks) + " tasks",
             mib(runner.connected_kib) + " / " + mib(runner.warm_kib) + " / " + mib(runner.after_kib),
             "idle <= " + mib(max_idle_kib) + verdict(runner.connected_kib <= max_idle_kib) + ", no growth" +
                 verdict(growth <= 0.02 * static_cast<double>(runner.warm_kib))});
        rows.push_back({"runner: completed tasks/s", fixed(runner.tasks_per_second), ""});
        rows.push_back(
            {"runner CPU while idle, before / after the tasks",
             fixed(runner.idle_cpu_before_ms_per_s, 1) + " / " + fixed(runner.idle_cpu_after_ms_per_s, 1) +
                 " ms/s",
             "near 0" + verdict(runner.idle_cpu_after_ms_per_s < 5 && runner.idle_cpu_before_ms_per_s < 5)});
    }

    std::printf(
        "\nAgent core load figures (medians of %zu run%s; %zu tasks, window %zu, %zu worker threads)\n\n",
        o.repeat, o.repeat == 1 ? "" : "s", o.tasks, o.window, o.workers);
    std::printf("%-62s %-30s %s\n", "figure", "value", "target");
    for (const auto& row : rows) {
        std::printf("%-62s %-30s %s\n", row.figure.c_str(), row.value.c_str(), row.target.c_str());
    }
    std::printf(
        "\n"
        "transport: a bare Beast client and the fake backend's WebSocket endpoint; each message is\n"
        "  answered by one of the same size (a task assignment's). No agent logic.\n"
        "agent: the real start routine against the fake backend on loopback; the backend keeps the\n"
        "  window of tasks out, assigning a new one at each final report; each task costs the agent\n"
        "  one message in and four out (accept, progress 10, complete, progress 100) and one HTTP\n"
        "  request to the fake engine, on a connection kept from earlier tasks when one is idle.\n"
        "  Latency: assignment pushed -> backend has read task:complete.\n"
        "paced: one task every 1/rate s whatever the agent does; added = latency - engine time; the\n"
        "  bound allows the engine timer's own p99 lateness, measured in the same run.\n"
        "runner: halvaro-agent-headless as a child process; VmRSS and utime+stime from /proc. Growth\n"
        "  is measured from the warm-up to the end (2%% allowed). Idle: no task, between heartbeats.\n");
    if (incomplete > 0) {
        std::printf("\nWARNING: %zu measurement(s) ended before every task had its report; see above.\n",
                    incomplete);
        return 1;
    }
    return 0;
} catch (const std::exception& e) {
    std::fprintf(stderr, "halvaro_load: %s\n", e.what());
    return 1;
}

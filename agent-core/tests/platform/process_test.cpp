#include <halvaro/async/executor.hpp>
#include <halvaro/platform/process.hpp>
#include <halvaro/platform/unique_fd.hpp>
#include <halvaro/testing/fake_program.hpp>
#include <halvaro/testing/running_program.hpp>
#include <halvaro/testing/temp_dir.hpp>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace halvaro::platform {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using support::Result;
using testing::FakePrograms;
using testing::TempDir;

Command fake(const FakePrograms& programs, std::string name, std::vector<std::string> args = {}) {
    return Command{
        .program = std::move(name), .args = std::move(args), .search_path = programs.search_path()};
}

// Whether this process has no child left, running or unreaped, within `bound`. Reaping by a background
// thread gives no event to wait on, hence the bounded polling.
bool no_children_within(std::chrono::milliseconds bound) {
    const auto until = Clock::now() + bound;
    for (;;) {
        siginfo_t info{};
        if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) < 0 && errno == ECHILD) {
            return true;
        }
        if (Clock::now() >= until) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
}

// Runs `task` on a fresh io_context within `bound`; nothing when it did not finish.
std::optional<Result<ProcessOutput>> run_async(async::Awaitable<Result<ProcessOutput>> task,
                                               std::chrono::milliseconds bound = 10s) {
    asio::io_context io;
    std::optional<Result<ProcessOutput>> outcome;
    asio::co_spawn(io, std::move(task), [&](const std::exception_ptr& e, Result<ProcessOutput> result) {
        EXPECT_FALSE(e);
        outcome = std::move(result);
    });
    io.run_for(bound);
    return outcome;
}

// A FIFO opened for reading and writing: writers never block on it and reads never see an end.
class Fifo {
public:
    Fifo()
        : path_(dir_ / "fifo") {
        if (::mkfifo(path_.c_str(), 0600) != 0) {
            throw std::system_error(errno, std::generic_category(), "mkfifo");
        }
        fd_ = ::open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) {
            throw std::system_error(errno, std::generic_category(), "open fifo");
        }
    }
    ~Fifo() { ::close(fd_); }
    Fifo(const Fifo&) = delete;
    Fifo& operator=(const Fifo&) = delete;

    [[nodiscard]] std::string path() const { return path_.string(); }
    [[nodiscard]] int fd() const noexcept { return fd_; }

    // Reads until `lines` line feeds arrived or `bound` passed.
    std::string read_lines(int lines, std::chrono::milliseconds bound) const {
        std::string text;
        const auto until = Clock::now() + bound;
        while (std::count(text.begin(), text.end(), '\n') < lines && Clock::now() < until) {
            pollfd ready{.fd = fd_, .events = POLLIN, .revents = 0};
            if (::poll(&ready, 1, 50) == 1) {
                std::array<char, 256> buf{};
                const ssize_t n = ::read(fd_, buf.data(), buf.size());
                if (n > 0) {
                    text.append(buf.data(), static_cast<std::size_t>(n));
                }
            }
        }
        return text;
    }

private:
    TempDir dir_;
    std::filesystem::path path_;
    int fd_ = -1;
};

// The first line that arrives on `fd` (which it takes over), as a pid.
async::Awaitable<pid_t> read_pid(int fd) {
    const auto executor = co_await asio::this_coro::executor;
    asio::posix::stream_descriptor reader(executor, fd);
    std::string line;
    co_await asio::async_read_until(reader, asio::dynamic_buffer(line), '\n', asio::use_awaitable);
    co_return std::stoi(line);
}

using Runner = std::function<Result<ProcessOutput>(const Command&, TimeLimit)>;

const std::vector<std::pair<const char*, Runner>>& runners() {
    static const std::vector<std::pair<const char*, Runner>> all = {
        {"blocking", [](const Command& c, TimeLimit limit) { return run_process(c, limit); }},
        {"async",
         [](const Command& c, TimeLimit limit) {
             auto outcome = run_async(async_run_process(c, limit));
             return outcome ? std::move(*outcome) : support::fail("the async run did not finish in time");
         }},
    };
    return all;
}

TEST(ChildProcess, RunsByArgumentVectorAndReportsStreamsAndHowItEnded) {
    struct Case {
        const char* what;
        std::string body;
        std::vector<std::string> args;
        Output output;
        Output error;
        ExitStatus status;
        std::string out;
        std::string err;
    };
    const std::vector<Case> cases = {
        // Both streams are captured apart.
        {"captures",
         "printf out; printf err >&2\n",
         {},
         Output::capture,
         Output::capture,
         {0, {}},
         "out",
         "err"},
        // A failing exit code is a result, with the output so far.
        {"exit code",
         "printf partial; exit 3\n",
         {},
         Output::capture,
         Output::capture,
         {3, {}},
         "partial",
         ""},
        // A signal is told apart from an exit code.
        {"signal", "kill -TERM $$\n", {}, Output::capture, Output::capture, {{}, SIGTERM}, "", ""},
        // Arguments arrive verbatim: no shell sees them.
        {"arguments",
         "for a in \"$@\"; do printf '[%s]' \"$a\"; done\n",
         {"a b", "$HOME", "*", "; exit 7", ""},
         Output::capture,
         Output::capture,
         {0, {}},
         "[a b][$HOME][*][; exit 7][]",
         ""},
        // Standard input is the null device.
        {"stdin",
         "readlink /proc/$$/fd/0\n",
         {},
         Output::capture,
         Output::capture,
         {0, {}},
         "/dev/null\n",
         ""},
        // Discarded streams are the null device and nothing of them comes back.
        {"discard",
         "[ \"$(readlink /proc/$$/fd/1)\" = /dev/null ] && [ \"$(readlink /proc/$$/fd/2)\" = /dev/null ] || "
         "exit 4\n"
         "printf out; printf err >&2\n",
         {},
         Output::discard,
         Output::discard,
         {0, {}},
         "",
         ""},
        // Inherited streams are this process's own.
        {"inherit",
         "[ \"$(readlink /proc/$$/fd/1)\" = \"$1\" ] && [ \"$(readlink /proc/$$/fd/2)\" = \"$2\" ] || exit "
         "5\n",
         {std::filesystem::read_symlink("/proc/self/fd/1").string(),
          std::filesystem::read_symlink("/proc/self/fd/2").string()},
         Output::inherit,
         Output::inherit,
         {0, {}},
         "",
         ""},
        // A chatty child fills both pipes far beyond their buffers; draining them together lets it finish.
        {"chatty",
         "head -c 1048576 /dev/zero >&2; head -c 1048576 /dev/zero\n",
         {},
         Output::capture,
         Output::capture,
         {0, {}},
         std::string(1048576, '\0'),
         std::string(1048576, '\0')},
        // Beyond the cap each stream keeps its first bytes; the rest is read and dropped, so the child
        // still ends as usual.
        {"beyond the cap",
         "head -c 3145728 /dev/zero >&2; head -c 3145728 /dev/zero; exit 6\n",
         {},
         Output::capture,
         Output::capture,
         {6, {}},
         std::string(max_captured_bytes, '\0'),
         std::string(max_captured_bytes, '\0')},
    };
    FakePrograms programs;
    for (const auto& c : cases) {
        programs.add(c.what, c.body);
        auto command = fake(programs, c.what, c.args);
        command.standard_output = c.output;
        command.standard_error = c.error;
        for (const auto& [how, run] : runners()) {
            SCOPED_TRACE(std::string(c.what) + " / " + how);
            auto result = run(command, 10s);
            ASSERT_TRUE(result) << result.error().chain();
            EXPECT_EQ(result->status, c.status);
            EXPECT_EQ(result->status.success(), c.status.code == 0);
            EXPECT_TRUE(result->standard_output == c.out) << result->standard_output.substr(0, 100);
            EXPECT_TRUE(result->standard_error == c.err) << result->standard_error.substr(0, 100);
        }
    }
}

TEST(ChildProcess, FindsProgramsOnlyInAbsoluteFoldersOfTheSearchPath) {
    FakePrograms absolute;
    absolute.add("tool", "printf absolute\n");
    const auto unusable = absolute.add("unusable", "printf unusable\n");
    std::filesystem::permissions(unusable,
                                 std::filesystem::perms::owner_exec | std::filesystem::perms::group_exec |
                                     std::filesystem::perms::others_exec,
                                 std::filesystem::perm_options::remove);
    FakePrograms other;
    other.add("tool", "printf relative\n");
    other.add("only-relative", "printf relative\n");
    const auto relative = std::filesystem::relative(other.dir(), std::filesystem::current_path()).string();
    ASSERT_FALSE(relative.empty());
    ASSERT_NE(relative.front(), '/');

    struct Case {
        const char* what;
        std::string program;
        std::optional<std::string> search_path;
        std::optional<std::string> out; // nothing: the start fails
    };
    const std::vector<Case> cases = {
        // A relative entry is skipped even when it comes first.
        {"relative first", "tool", relative + ":" + absolute.search_path(), "absolute"},
        // Empty entries (the current folder, by old custom) and relative ones alone find nothing.
        {"relative only", "only-relative", "::" + relative, std::nullopt},
        // A name absent from every folder.
        {"missing", "missing", absolute.search_path(), std::nullopt},
        // A file without execute permission does not count.
        {"not executable", "unusable", absolute.search_path(), std::nullopt},
        // An absolute path is run as given, whatever the search path.
        {"absolute path", (absolute.dir() / "tool").string(), "", "absolute"},
        // A relative path would depend on the current folder.
        {"relative path", relative + "/tool", absolute.search_path(), std::nullopt},
        // No program at all.
        {"empty name", "", absolute.search_path(), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto result =
            run_process(Command{.program = c.program, .args = {}, .search_path = c.search_path}, 10s);
        if (c.out) {
            ASSERT_TRUE(result) << result.error().chain();
            EXPECT_EQ(result->standard_output, *c.out);
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().top(), "starting \"" + c.program + "\"");
            EXPECT_FALSE(start_detached_process(
                Command{.program = c.program, .args = {}, .search_path = c.search_path}));
        }
    }
}

TEST(ChildProcess, TimeLimitKillsAndReapsAHangingChild) {
    FakePrograms programs;
    programs.add("hang", "exec sleep 30\n");
    for (const auto& [how, run] : runners()) {
        SCOPED_TRACE(how);
        const auto start = Clock::now();
        auto result = run(fake(programs, "hang"), 100ms);
        EXPECT_LT(Clock::now() - start, 5s);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().chain(), "running \"hang\": killed after the time limit of 100 ms");
        EXPECT_TRUE(no_children_within(0ms));
    }
}

// The first processor the calling thread may run on.
int first_allowed_processor() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    EXPECT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) {
            return cpu;
        }
    }
    return 0;
}

TEST(ChildProcess, TimeLimitKillsAChildThatNeverStopsWriting) {
    Fifo fifo;
    FakePrograms programs;
    // Its pipe holds 1 MiB (F_SETPIPE_SZ), more than one read takes.
    programs.add("chatter", "echo $$ > \"$1\"\n"
                            "exec perl -e 'fcntl(STDOUT, 1031, 1048576); $b = \"chatter\\n\" x 8192; "
                            "syswrite(STDOUT, $b) while 1'\n");
    const int cpu = first_allowed_processor();
    constexpr auto unnoticed_limit = 10s;
    for (const auto& [how, run] : runners()) {
        SCOPED_TRACE(how);
        // The waiting thread and the child share one processor, and the waiting thread, at the lowest
        // priority, gets it mostly when the child cannot go on (its pipe is full): each time the wait looks,
        // output is ready. A wait that notices the limit only when nothing is ready never notices it. (Not
        // SCHED_IDLE: on a machine busy with other work that thread would never run at all.)
        std::promise<pid_t> waiter_thread;
        auto waiter = waiter_thread.get_future();
        auto ran = std::async(std::launch::async, [&, runner = run] {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpu, &one);
            EXPECT_EQ(::sched_setaffinity(0, sizeof one, &one), 0); // the child inherits it
            waiter_thread.set_value(::gettid());
            return runner(fake(programs, "chatter", {fifo.path()}), 200ms);
        });
        const std::string pid = fifo.read_lines(1, 5s);
        ASSERT_FALSE(pid.empty());
        // Timed from the child's first line: under the sanitizers on a loaded machine, starting the shell
        // and perl alone can take seconds.
        const auto start = Clock::now();
        // On Linux a thread's id names that thread alone here.
        EXPECT_EQ(::setpriority(PRIO_PROCESS, static_cast<id_t>(waiter.get()), 19), 0);
        // A run that outlives its limit by far is ended here, so that the fault shows as a failure and
        // not as a hang. The bound is far above the limit: the waiting thread, at the lowest priority, gets
        // little of its processor while the test command's niced builds run on it too, and the fault is a
        // wait without end.
        if (ran.wait_for(unnoticed_limit) != std::future_status::ready) {
            ADD_FAILURE() << "still running long after its time limit";
            ::kill(std::stoi(pid), SIGKILL);
        }
        auto result = ran.get();
        EXPECT_LT(Clock::now() - start, unnoticed_limit);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().chain(), "running \"chatter\": killed after the time limit of 200 ms");
        EXPECT_TRUE(no_children_within(0ms));
    }
}

TEST(ChildProcess, AReaderTakesItsStreamWithoutTheCapAndItsRefusalKillsTheChildAtOnce) {
    FakePrograms programs;
    // 3 MiB on standard output, past the cap of what a run keeps, then a line on standard error.
    programs.add("talk", "head -c 3145728 /dev/zero\necho done >&2\n");
    // A line, then nothing for long.
    programs.add("stall", "echo first\nexec sleep 30\n");

    std::size_t taken = 0;
    auto all = run_async(async_run_process(fake(programs, "talk"), 10s,
                                           OutputReaders{.standard_output =
                                                             [&](std::string_view piece) {
                                                                 taken += piece.size();
                                                                 return true;
                                                             },
                                                         .standard_error = {}}));
    ASSERT_TRUE(all && *all);
    EXPECT_TRUE((*all)->status.success());
    EXPECT_EQ(taken, std::size_t{3} << 20U);
    EXPECT_TRUE((*all)->standard_output.empty());
    EXPECT_EQ((*all)->standard_error, "done\n") << "a stream without a reader is kept as before";

    std::string first;
    const auto start = Clock::now();
    auto stopped = run_async(async_run_process(fake(programs, "stall"), 20s,
                                               OutputReaders{.standard_output =
                                                                 [&](std::string_view piece) {
                                                                     first += piece;
                                                                     return false;
                                                                 },
                                                             .standard_error = {}}));
    EXPECT_LT(Clock::now() - start, 10s) << "not left to its time limit";
    ASSERT_TRUE(stopped && *stopped) << (stopped ? stopped->error().chain() : "did not end");
    EXPECT_EQ((*stopped)->status, (ExitStatus{.code = std::nullopt, .signal = SIGKILL}));
    EXPECT_EQ(first, "first\n");
    EXPECT_TRUE(no_children_within(0ms));
}

TEST(ChildProcess, DescriptorsOpenedWithoutCloseOnExecAreNotInherited) {
    const int plain = ::open("/dev/null", O_RDONLY); // deliberately without O_CLOEXEC
    ASSERT_GE(plain, 0);
    const int high = ::fcntl(plain, F_DUPFD, 50); // F_DUPFD leaves close-on-exec unset too
    ::close(plain);
    ASSERT_GE(high, 50);
    FakePrograms programs;
    programs.add("probe", "[ -e /proc/$$/fd/$1 ] && echo inherited || echo closed\n");
    auto result = run_process(fake(programs, "probe", {std::to_string(high)}), 10s);
    ::close(high);
    ASSERT_TRUE(result) << result.error().chain();
    EXPECT_EQ(result->standard_output, "closed\n");
}

TEST(ChildProcess, SpawnsFromSeveralThreadsAtOnce) {
    FakePrograms programs;
    programs.add("echo-back", "printf '%s' \"$1\"; printf '%s' \"$1\" >&2; exit \"$2\"\n");
    constexpr int threads = 8;
    constexpr int runs = 16;
    std::vector<std::vector<std::string>> faults(threads);
    {
        std::vector<std::jthread> workers;
        workers.reserve(threads);
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                for (int r = 0; r < runs; ++r) {
                    const std::string tag = "t" + std::to_string(t) + "-" + std::to_string(r);
                    auto result = run_process(fake(programs, "echo-back", {tag, std::to_string(r % 4)}), 10s);
                    if (!result) {
                        faults[t].push_back(tag + ": " + result.error().chain());
                    } else if (result->standard_output != tag || result->standard_error != tag ||
                               result->status.code != r % 4) {
                        faults[t].push_back(tag + ": got " + result->standard_output + " / " +
                                            result->standard_error);
                    }
                }
            });
        }
    }
    for (const auto& f : faults) {
        EXPECT_TRUE(f.empty()) << f.front();
    }
    EXPECT_TRUE(no_children_within(0ms));
}

TEST(ChildProcess, AsyncWaitHoldsNoThreadAndCancellationKillsAndReaps) {
    Fifo fifo;
    FakePrograms programs;
    programs.add("serve", "echo $$ > \"$1\"; exec sleep 30\n");

    // One thread runs everything: the pid can only be read while the run is awaited without blocking it.
    asio::io_context io;
    asio::cancellation_signal cancel;
    std::optional<Result<ProcessOutput>> outcome;
    asio::co_spawn(io, async_run_process(fake(programs, "serve", {fifo.path()})),
                   asio::bind_cancellation_slot(cancel.slot(), [&](const std::exception_ptr& e, auto result) {
                       EXPECT_FALSE(e);
                       outcome = std::move(result);
                   }));
    pid_t pid = 0;
    asio::co_spawn(io, read_pid(::dup(fifo.fd())), [&](const std::exception_ptr& e, pid_t read) {
        EXPECT_FALSE(e);
        EXPECT_FALSE(outcome);
        pid = read;
        cancel.emit(asio::cancellation_type::terminal);
    });
    const auto start = Clock::now();
    io.run_for(10s);
    EXPECT_LT(Clock::now() - start, 5s);

    ASSERT_GT(pid, 0);
    ASSERT_TRUE(outcome);
    ASSERT_FALSE(*outcome);
    EXPECT_EQ(outcome->error().chain(), "running \"serve\": cancelled");
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    EXPECT_TRUE(no_children_within(0ms));
}

TEST(ChildProcess, AChildAwaitedByADestroyedCoroutineIsKilledAndReaped) {
    Fifo fifo;
    FakePrograms programs;
    programs.add("serve", "echo $$ > \"$1\"; exec sleep 30\n");
    {
        asio::io_context io;
        asio::co_spawn(io, async_run_process(fake(programs, "serve", {fifo.path()})),
                       [](const std::exception_ptr&, const Result<ProcessOutput>&) { ADD_FAILURE(); });
        io.poll(); // starts the child; the coroutine then awaits it
        const auto line = fifo.read_lines(1, 5s);
        ASSERT_FALSE(line.empty());
    } // the io_context goes with the suspended coroutine frame
    EXPECT_TRUE(no_children_within(0ms));
}

TEST(ChildProcess, DetachedChildGetsNullStreamsItsOwnSessionAndIsReapedWhenItEnds) {
    Fifo fifo;
    FakePrograms programs;
    // Field 6 of /proc/PID/stat is the session; a session leader's is its own pid.
    programs.add("server", "out=$1\n"
                           "links=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
                           "set -- $(cat /proc/$$/stat)\n"
                           "[ \"$6\" = \"$$\" ] && session=own || session=shared\n"
                           "printf '%s\\n%s\\n' \"$links\" \"$session\" > \"$out\"\n");
    auto command = fake(programs, "server", {fifo.path()});
    command.standard_output =
        Output::capture; // ignored: a detached child's streams are always the null device
    ASSERT_TRUE(start_detached_process(command));
    EXPECT_EQ(fifo.read_lines(4, 5s), "/dev/null\n/dev/null\n/dev/null\nown\n");
    EXPECT_TRUE(no_children_within(5s));
}

// This process's environment as "NAME=value" entries, sorted, without the variables named in `left_out`.
std::vector<std::string> environment_without(const std::vector<std::string>& left_out) {
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text(*entry);
        const std::string name = text.substr(0, text.find('='));
        if (std::find(left_out.begin(), left_out.end(), name) == left_out.end()) {
            entries.push_back(text);
        }
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

// What `actual` has beyond `expected` ("+" before it) and lacks of it ("-"); empty when they are alike.
std::vector<std::string> differences(const std::vector<std::string>& actual,
                                     const std::vector<std::string>& expected) {
    std::vector<std::string> extra;
    std::vector<std::string> missing;
    std::set_difference(actual.begin(), actual.end(), expected.begin(), expected.end(),
                        std::back_inserter(extra));
    std::set_difference(expected.begin(), expected.end(), actual.begin(), actual.end(),
                        std::back_inserter(missing));
    std::vector<std::string> all;
    all.reserve(extra.size() + missing.size());
    for (const auto& entry : extra) {
        all.push_back("+" + entry);
    }
    for (const auto& entry : missing) {
        all.push_back("-" + entry);
    }
    return all;
}

// The NUL-separated entries of a /proc/PID/environ, sorted.
std::vector<std::string> environment_entries(const std::string& text) {
    std::vector<std::string> entries;
    std::size_t begin = 0;
    while (begin < text.size()) {
        const std::size_t end = std::min(text.find('\0', begin), text.size());
        entries.push_back(text.substr(begin, end - begin));
        begin = end + 1;
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

TEST(ChildProcess, ChildrenGetThisProcesssEnvironmentWithoutItsSecretVariables) {
    struct Variable {
        const char* name;
        const char* value;
        bool reaches_child;
    };
    const std::vector<Variable> variables = {
        // The two keys the configuration takes from the environment.
        {"API_KEY", "node-secret", false},
        {"OPENAI_API_KEY", "", false}, // set but empty is still withheld
        // The other four overrides are no secrets.
        {"BACKEND_URL", "http://127.0.0.1:1", true},
        {"OLLAMA_URL", "http://127.0.0.1:2", true},
        // Only the exact names are withheld.
        {"API_KEY_HINT", "a", true},
        {"MY_OPENAI_API_KEY", "b", true},
        {"api_key", "c", true},
    };
    std::vector<std::unique_ptr<testing::ScopedEnv>> set;
    std::vector<std::string> withheld;
    for (const auto& v : variables) {
        set.push_back(std::make_unique<testing::ScopedEnv>(v.name, v.value));
        if (!v.reaches_child) {
            withheld.emplace_back(v.name);
        }
    }
    // Everything else passes through unchanged, PATH and HOME included.
    const auto expected = environment_without(withheld);

    FakePrograms programs;
    // /proc/PID/environ is what the child was started with, before its shell could change anything.
    programs.add("env", "cat /proc/$$/environ\n");
    for (const auto& [how, run] : runners()) {
        SCOPED_TRACE(how);
        auto result = run(fake(programs, "env"), 10s);
        ASSERT_TRUE(result) << result.error().chain();
        EXPECT_EQ(differences(environment_entries(result->standard_output), expected),
                  std::vector<std::string>{});
    }

    SCOPED_TRACE("detached");
    Fifo fifo;
    TempDir out;
    programs.add("server", "cat /proc/$$/environ > \"$2\"\necho done > \"$1\"\n");
    ASSERT_TRUE(start_detached_process(fake(programs, "server", {fifo.path(), (out / "environ").string()})));
    ASSERT_EQ(fifo.read_lines(1, 5s), "done\n");
    EXPECT_EQ(differences(environment_entries(testing::read_file(out / "environ")), expected),
              std::vector<std::string>{});
    EXPECT_TRUE(no_children_within(5s));
}

// A process that need not be this test's child, held by a pidfd from the moment its pid was read, so that
// the pid cannot come to name another. Killed when the holder goes, should it still run, so that a failing
// test leaves nothing behind.
class HeldProcess {
public:
    explicit HeldProcess(pid_t pid)
        : pidfd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)))
        , gone_(!pidfd_ && errno == ESRCH) {}
    HeldProcess(HeldProcess&&) noexcept = default;
    HeldProcess& operator=(HeldProcess&&) = delete;
    HeldProcess(const HeldProcess&) = delete;
    HeldProcess& operator=(const HeldProcess&) = delete;
    ~HeldProcess() {
        if (pidfd_) {
            (void)::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0U);
        }
    }

    // Whether it has ended within `bound`; one that had gone before it could be held has.
    [[nodiscard]] bool ended_within(std::chrono::milliseconds bound) const {
        if (!pidfd_) {
            return gone_;
        }
        pollfd ready{.fd = pidfd_.get(), .events = POLLIN, .revents = 0};
        int rc = 0;
        do {
            rc = ::poll(&ready, 1, static_cast<int>(bound.count()));
        } while (rc < 0 && errno == EINTR);
        return rc == 1;
    }

private:
    UniqueFd pidfd_;
    bool gone_;
};

// The pid on a line that a fake program wrote; 0 when there is none.
pid_t pid_on(const std::string& line) {
    return line.empty() ? 0 : static_cast<pid_t>(std::stoi(line));
}

TEST(ContainedChild, DiesWithTheProgramThatStartedItEvenKilledOutright) {
    // What the sanitizer builds of the stand-in need to run as the test does.
    std::vector<std::string> environment = {"PATH=/usr/bin:/bin"};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
        if (const char* value = std::getenv(name)) {
            environment.push_back(std::string(name) + "=" + value);
        }
    }
    for (const char* how : {"blocking", "async"}) {
        SCOPED_TRACE(how);
        Fifo fifo;
        TempDir logs;
        testing::RunningProgram starter(HALVARO_CONTAINED_STARTER, environment, logs / "stderr",
                                        {fifo.path(), how});
        const HeldProcess child(pid_on(fifo.read_lines(1, 10s)));
        ASSERT_FALSE(child.ended_within(0ms)) << "it runs while its parent waits for it";
        starter.send_signal(SIGKILL);
        const auto ended = starter.wait(5s);
        ASSERT_TRUE(ended && ended->signal == SIGKILL);
        EXPECT_TRUE(child.ended_within(5s)) << "the child outlived its parent";
    }
}

TEST(ContainedChild, DiesWithTheThreadThatStartedIt) {
    Fifo fifo;
    FakePrograms programs;
    programs.add("serve", "echo $$ > \"$1\"; exec sleep 60\n");
    auto command = fake(programs, "serve", {fifo.path()});
    command.contained = true;
    {
        asio::io_context io;
        asio::co_spawn(io, async_run_process(command),
                       [](const std::exception_ptr&, const Result<ProcessOutput>&) { ADD_FAILURE(); });
        // The thread starts the child, holds it once it has said it runs, and ends; the awaiting coroutine
        // stays suspended on the io_context, which no thread runs any more.
        std::optional<HeldProcess> child;
        std::thread([&] {
            io.poll();
            child.emplace(pid_on(fifo.read_lines(1, 5s)));
        }).join();
        ASSERT_TRUE(child);
        EXPECT_TRUE(child->ended_within(5s)) << "the child outlived the thread that started it";
    } // the io_context goes with the suspended frame, which reaps the child
    EXPECT_TRUE(no_children_within(0ms));
}

TEST(ContainedChild, WhatItStartedGoesWithItOnEveryWayOutOfTheRun) {
    struct Case {
        const char* what;
        std::string body;
        TimeLimit limit;
        bool succeeds;
    };
    const std::vector<Case> cases = {
        // It exits, leaving a process behind that holds none of its streams.
        {"ended", "sleep 60 >/dev/null 2>&1 & echo $! > \"$1\"\nexit 0\n", 20s, true},
        // It exits, and what it left holds its captured output: the run must not wait for that to end.
        {"holding the output", "sleep 60 & echo $! > \"$1\"\nexit 0\n", 20s, true},
        // Killed at its time limit, with a process beside it.
        {"at the time limit", "sleep 60 & echo $! > \"$1\"\nexec sleep 60\n", 300ms, false},
    };
    FakePrograms programs;
    for (const auto& c : cases) {
        programs.add(c.what, c.body);
        for (const auto& [how, run] : runners()) {
            SCOPED_TRACE(std::string(c.what) + " / " + how);
            Fifo fifo;
            auto command = fake(programs, c.what, {fifo.path()});
            command.contained = true;
            const auto start = Clock::now();
            auto result = run(command, c.limit);
            EXPECT_LT(Clock::now() - start, 10s);
            EXPECT_EQ(result.has_value(), c.succeeds) << (result ? "" : result.error().chain());
            const HeldProcess left(pid_on(fifo.read_lines(1, 5s)));
            EXPECT_TRUE(left.ended_within(5s)) << "what it started outlived the run";
            EXPECT_TRUE(no_children_within(0ms));
        }
    }
}

TEST(ContainedChild, ItsAddressSpaceIsLimitedWhenAsked) {
    FakePrograms programs;
    // Prints its soft and hard limits of virtual memory (in KiB), then takes $1 MiB in one piece.
    programs.add("allocate",
                 "ulimit -v; ulimit -H -v\n"
                 "exec perl -e '$x = \"a\" x ($ARGV[0] * 1048576); print \"allocated\\n\"' \"$1\"\n");
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_AS, &own), 0);
    const auto in_kib = [](rlim_t limit) {
        return limit == RLIM_INFINITY ? std::string("unlimited") : std::to_string(limit / 1024);
    };
    constexpr std::uint64_t limit = std::uint64_t{256} << 20;
    struct Case {
        const char* what;
        std::optional<std::uint64_t> limit;
        const char* mebibytes;
        std::string out;
        bool allocated;
    };
    const std::vector<Case> cases = {
        // Unset: this process's own limits.
        {"no limit", std::nullopt, "16", in_kib(own.rlim_cur) + "\n" + in_kib(own.rlim_max) + "\nallocated\n",
         true},
        // Within the limit, soft and hard alike.
        {"small enough", limit, "16", "262144\n262144\nallocated\n", true},
        // Past it, the allocation fails and so does the program.
        {"too large", limit, "512", "262144\n262144\n", false},
    };
    for (const auto& c : cases) {
        for (const auto& [how, run] : runners()) {
            SCOPED_TRACE(std::string(c.what) + " / " + how);
            auto command = fake(programs, "allocate", {c.mebibytes});
            command.contained = true;
            command.address_space_limit = c.limit;
            auto result = run(command, 20s);
            ASSERT_TRUE(result) << result.error().chain();
            EXPECT_EQ(result->standard_output, c.out);
            EXPECT_EQ(result->status.success(), c.allocated) << result->standard_error;
        }
    }

    SCOPED_TRACE("not contained");
    auto loose = fake(programs, "allocate", {"16"});
    loose.address_space_limit = limit;
    for (const auto& [how, run] : runners()) {
        auto refused = run(loose, 20s);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().chain(),
                  "starting \"allocate\": a limit of the address space needs a contained child");
    }
}

TEST(ChildProcess, StartsInTheWorkingFolderAskedFor) {
    TempDir where;
    const auto folder = std::filesystem::canonical(where.path());
    std::filesystem::create_directory(folder / "inner");
    FakePrograms programs;
    programs.add("where", "pwd -P\n");
    for (const bool contained : {false, true}) {
        for (const auto& [how, run] : runners()) {
            SCOPED_TRACE(std::string(how) + (contained ? " / contained" : ""));
            auto command = fake(programs, "where");
            command.contained = contained;
            auto here = run(command, 10s);
            ASSERT_TRUE(here) << here.error().chain();
            EXPECT_EQ(here->standard_output, std::filesystem::current_path().string() + "\n")
                << "unset: this process's own";
            command.working_directory = folder / "inner";
            auto inner = run(command, 10s);
            ASSERT_TRUE(inner) << inner.error().chain();
            EXPECT_EQ(inner->standard_output, (folder / "inner").string() + "\n");
            command.working_directory = folder / "missing";
            auto missing = run(command, 10s);
            ASSERT_FALSE(missing);
            EXPECT_EQ(missing.error().top(), "starting \"where\"");
            EXPECT_EQ(missing.error().root(), "No such file or directory");
        }
    }

    SCOPED_TRACE("detached");
    Fifo fifo;
    programs.add("where-detached", "pwd -P > \"$1\"\n");
    auto detached = fake(programs, "where-detached", {fifo.path()});
    detached.working_directory = folder / "inner";
    ASSERT_TRUE(start_detached_process(detached));
    EXPECT_EQ(fifo.read_lines(1, 5s), (folder / "inner").string() + "\n");
    EXPECT_TRUE(no_children_within(5s));
}

// How a feed ended, as it tells the test.
struct FeedReport {
    std::string error; // its error's chain; empty when it succeeded
    bool stopped_reading = false;
};

// Runs fed children on an io_context of the test's thread, with their feeds on a pool of their own. The pool
// goes first (joined, a feed still writing having ended), the io_context after it, as the run time orders
// them.
class FedRuns {
public:
    std::optional<Result<ProcessOutput>> run(Command command, TimeLimit limit, OutputReaders readers,
                                             InputFeed feed, std::chrono::milliseconds bound = 10s) {
        std::optional<Result<ProcessOutput>> outcome;
        asio::co_spawn(io_,
                       async_run_process(std::move(command), limit, std::move(readers), std::move(feed),
                                         pool_.get_executor()),
                       [&outcome](const std::exception_ptr& e, Result<ProcessOutput> result) {
                           EXPECT_FALSE(e);
                           outcome = std::move(result);
                       });
        io_.run_for(bound);
        io_.restart();
        return outcome;
    }

private:
    asio::io_context io_;
    asio::thread_pool pool_{1};
};

// A feed that writes `content` in pieces whose sizes it takes from `sizes` in turn, over and over, and
// tells `done` how it ended.
InputFeed feed_in_pieces(std::string content, std::vector<std::size_t> sizes, std::promise<FeedReport> done) {
    return [content = std::move(content), sizes = std::move(sizes),
            done = std::move(done)](ChildInput& input) mutable -> support::Status {
        std::string_view left = content;
        support::Status written;
        for (std::size_t i = 0; written && !left.empty(); ++i) {
            const std::size_t size = std::min(sizes[i % sizes.size()], left.size());
            written = input.write(left.substr(0, size));
            left.remove_prefix(size);
        }
        done.set_value(FeedReport{.error = written ? "" : written.error().chain(),
                                  .stopped_reading = input.stopped_reading()});
        return written;
    };
}

// Bytes that show where each one came from in the stream.
std::string patterned_bytes(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((i * 7 + i / 251) % 256);
    }
    return bytes;
}

TEST(FedChild, GetsExactlyTheBytesFedInTheirOrder) {
    const std::string content = patterned_bytes((std::size_t{5} << 20) + 123);
    FakePrograms programs;
    programs.add("copy", "exec cat\n");
    for (const bool contained : {false, true}) {
        SCOPED_TRACE(contained ? "contained" : "plain");
        FedRuns runs;
        std::promise<FeedReport> done;
        auto reported = done.get_future();
        std::string copied;
        auto command = fake(programs, "copy");
        command.contained = contained;
        auto result =
            runs.run(command, 20s,
                     OutputReaders{.standard_output =
                                       [&copied](std::string_view piece) {
                                           copied += piece;
                                           return true;
                                       },
                                   .standard_error = {}},
                     feed_in_pieces(content, {1, 100, 65537, std::size_t{1} << 20, 3}, std::move(done)), 20s);
        ASSERT_TRUE(result && *result) << (result ? result->error().chain() : "did not end");
        EXPECT_TRUE((*result)->status.success());
        ASSERT_EQ(reported.wait_for(0s), std::future_status::ready) << "the run ended before its feed";
        EXPECT_EQ(reported.get().error, "");
        EXPECT_EQ(copied.size(), content.size());
        EXPECT_TRUE(copied == content) << "the bytes arrived changed or out of order";
    }
}

TEST(FedChild, AChildThatEndsWithoutReadingEndsTheRunAndTheFeedsNextWriteFails) {
    struct Case {
        const char* what;
        std::string body;
        bool contained;
        ExitStatus status;
    };
    const std::vector<Case> cases = {
        {"exits at once", "exit 0\n", false, {0, {}}},
        {"fails at once", "exit 3\n", true, {3, {}}},
        // Something it left behind keeps its input open: the feed must still stop at the child's end.
        // (A shell without job control gives a background command the null device as its input before its
        // own redirections, hence the copy on descriptor 3.)
        {"leaves a reader behind",
         "exec 3<&0\nsleep 60 <&3 3<&- >/dev/null 2>&1 &\necho $! > \"$1\"\nexit 0\n",
         false,
         {0, {}}},
    };
    FakePrograms programs;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        programs.add(c.what, c.body);
        Fifo fifo;
        std::optional<HeldProcess> left_behind;
        FedRuns runs;
        std::promise<FeedReport> done;
        auto reported = done.get_future();
        auto command = fake(programs, c.what, {fifo.path()});
        command.contained = c.contained;
        const auto start = Clock::now();
        // 64 MiB, far more than the socket holds.
        auto result = runs.run(
            command, 20s, OutputReaders{},
            feed_in_pieces(std::string(std::size_t{64} << 20, 'x'), {std::size_t{1} << 20}, std::move(done)),
            15s);
        if (c.body.find("echo $!") != std::string::npos) {
            left_behind.emplace(pid_on(fifo.read_lines(1, 5s)));
        }
        EXPECT_LT(Clock::now() - start, 10s);
        ASSERT_TRUE(result && *result) << (result ? result->error().chain() : "did not end");
        EXPECT_EQ((*result)->status, c.status);
        ASSERT_EQ(reported.wait_for(0s), std::future_status::ready);
        const FeedReport report = reported.get();
        EXPECT_TRUE(report.stopped_reading);
        EXPECT_EQ(report.error, "writing the input of \"" + std::string(c.what) +
                                    "\": the program stopped reading its input");
    }
}

TEST(FedChild, AFeedThatFailsOfItsOwnFailsTheRun) {
    struct Case {
        const char* what;
        std::string body;
        bool contained;
        // The feed fails only once the child has said it ended.
        bool after_the_child;
    };
    const std::vector<Case> cases = {
        // The child reads to the end of its input, which comes once the feed has returned.
        {"sees the end", "cat >/dev/null\necho end > \"$1\"\n", false, false},
        {"sees the end, contained", "cat >/dev/null\necho end > \"$1\"\n", true, false},
        // It takes what it wants (as tar stops at the end of an archive) and ends before the feed fails:
        // the run waits for the feed's verdict.
        {"ends first", "head -c 7 >/dev/null\necho end > \"$1\"\n", true, true},
    };
    FakePrograms programs;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        programs.add(c.what, c.body);
        Fifo fifo;
        FedRuns runs;
        auto command = fake(programs, c.what, {fifo.path()});
        command.contained = c.contained;
        std::promise<std::string> child_said;
        auto said = child_said.get_future();
        InputFeed failing = [&fifo, after = c.after_the_child,
                             told = std::move(child_said)](ChildInput& input) mutable -> support::Status {
            if (auto written = input.write("partial"); !written) {
                return written;
            }
            if (after) {
                told.set_value(fifo.read_lines(1, 5s));
            }
            return support::fail("the archive's checksum differs");
        };
        auto result = runs.run(command, 20s, OutputReaders{}, std::move(failing));
        ASSERT_TRUE(result) << "did not end";
        ASSERT_FALSE(*result);
        EXPECT_EQ(result->error().chain(), "the archive's checksum differs");
        const std::string line = c.after_the_child ? said.get() : fifo.read_lines(1, 5s);
        EXPECT_EQ(line, "end\n") << "the child did not end as it should";
        EXPECT_TRUE(no_children_within(0ms));
    }
}

TEST(FedChild, AChildThatNeitherReadsNorEndsIsKilledAtItsTimeLimitAndTheBlockedFeedEnds) {
    FakePrograms programs;
    programs.add("deaf", "exec sleep 60\n");
    for (const bool contained : {false, true}) {
        SCOPED_TRACE(contained ? "contained" : "plain");
        FedRuns runs;
        std::promise<FeedReport> done;
        auto reported = done.get_future();
        auto command = fake(programs, "deaf");
        command.contained = contained;
        const auto start = Clock::now();
        auto result = runs.run(
            command, 300ms, OutputReaders{},
            feed_in_pieces(std::string(std::size_t{64} << 20, 'x'), {std::size_t{1} << 20}, std::move(done)));
        EXPECT_LT(Clock::now() - start, 10s);
        ASSERT_TRUE(result) << "did not end";
        ASSERT_FALSE(*result);
        EXPECT_EQ(result->error().chain(), "running \"deaf\": killed after the time limit of 300 ms");
        ASSERT_EQ(reported.wait_for(5s), std::future_status::ready) << "the feed stayed blocked";
        EXPECT_TRUE(reported.get().stopped_reading);
        EXPECT_TRUE(no_children_within(0ms));
    }
}

// The processes that `end_processes_within` ends and spares: each says who it is and then waits, starting
// nothing.
TEST(Leftovers, EveryProcessWhoseProgramOrWorkingFolderLiesInsideIsEndedAndNoOther) {
    TempDir root;
    TempDir elsewhere;
    const auto dir = std::filesystem::canonical(root.path()) / "engine";
    for (const char* folder : {"bin", "work", "gone", "self"}) {
        std::filesystem::create_directories(dir / folder);
    }
    for (const char* copy : {"sh", "removed-sh"}) {
        std::filesystem::copy_file("/bin/sh", dir / "bin" / copy);
    }
    Fifo fifo;
    Fifo never;
    // A shell that says who it is and waits on a FIFO that nobody writes.
    const auto shell = [&](const char* tag) -> std::vector<std::string> {
        return {"-c", "echo \"$1 $$\" > \"$0\"; read line <> \"$2\"", fifo.path(), tag, never.path()};
    };
    // One that holds 64 MiB, whose end takes the kernel some milliseconds: only a wait for it sees it gone.
    const std::vector<std::string> large = {
        "-e",
        "$x = 'a' x (64 << 20); open(my $f, '>', $ARGV[0]) or die; print $f \"$ARGV[1] $$\\n\"; close $f; "
        "sleep 60",
        fifo.path(), "large"};

    struct Case {
        const char* tag;
        std::filesystem::path program;
        std::vector<std::string> args;
        std::filesystem::path folder;
        std::optional<std::filesystem::path> removed; // removed once it runs
        bool within;
    };
    const std::vector<Case> cases = {
        {"program", dir / "bin" / "sh", shell("program"), elsewhere.path(), std::nullopt, true},
        {"program-removed", dir / "bin" / "removed-sh", shell("program-removed"), elsewhere.path(),
         dir / "bin" / "removed-sh", true},
        {"folder", "/bin/sh", shell("folder"), dir / "work", std::nullopt, true},
        {"folder-removed", "/bin/sh", shell("folder-removed"), dir / "gone", dir / "gone", true},
        {"the-folder-itself", "/bin/sh", shell("the-folder-itself"), dir, std::nullopt, true},
        {"large", "/usr/bin/perl", large, dir / "work", std::nullopt, true},
        {"elsewhere", "/bin/sh", shell("elsewhere"), elsewhere.path(), std::nullopt, false},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(start_detached_process(Command{.program = c.program.string(),
                                                   .args = c.args,
                                                   .search_path = std::nullopt,
                                                   .standard_output = Output::discard,
                                                   .standard_error = Output::discard,
                                                   .working_directory = c.folder,
                                                   .contained = false,
                                                   .address_space_limit = std::nullopt}));
    }
    std::map<std::string, HeldProcess> strays;
    std::istringstream lines(fifo.read_lines(static_cast<int>(cases.size()), 10s));
    for (std::string tag, pid; lines >> tag >> pid;) {
        strays.emplace(tag, HeldProcess(pid_on(pid)));
    }
    ASSERT_EQ(strays.size(), cases.size());
    for (const auto& c : cases) {
        if (c.removed) {
            std::filesystem::remove(*c.removed);
        }
    }
    EXPECT_TRUE(any_program_runs_from(dir));
    EXPECT_FALSE(any_program_runs_from(elsewhere.path())) << "it looks at the program only";

    // This process works inside the folder too, and is never ended.
    const auto own_folder = std::filesystem::current_path();
    std::filesystem::current_path(dir / "self");
    auto ended = end_processes_within(dir, 5s);
    std::filesystem::current_path(own_folder);
    ASSERT_TRUE(ended) << ended.error().chain();
    EXPECT_EQ(*ended, 6U);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tag);
        EXPECT_EQ(strays.at(c.tag).ended_within(0ms), c.within) << "ended only once waited for";
    }
    EXPECT_FALSE(any_program_runs_from(dir));

    auto again = end_processes_within(dir, 5s);
    ASSERT_TRUE(again) << again.error().chain();
    EXPECT_EQ(*again, 0U) << "nothing left";
    auto missing = end_processes_within(root / "missing", 5s);
    ASSERT_TRUE(missing) << missing.error().chain();
    EXPECT_EQ(*missing, 0U);
}

TEST(Leftovers, AProcessInTheFolderRemovedAndMadeAgainIsEndedButNotOneInAFolderNamedAsIfRemoved) {
    TempDir root;
    const auto dir = std::filesystem::canonical(root.path()) / "staging";
    // A folder of that name with the kernel's mark for a removed one: anyone's, and still there.
    const auto look_alike = std::filesystem::path(dir.string() + " (deleted)");
    std::filesystem::create_directory(dir);
    std::filesystem::create_directory(look_alike);
    Fifo fifo;
    Fifo never;
    for (const auto& [tag, folder] : {std::pair{"removed", dir}, std::pair{"look-alike", look_alike}}) {
        ASSERT_TRUE(start_detached_process(Command{
            .program = "/bin/sh",
            .args = {"-c", "echo \"$1 $$\" > \"$0\"; read line <> \"$2\"", fifo.path(), tag, never.path()},
            .search_path = std::nullopt,
            .standard_output = Output::discard,
            .standard_error = Output::discard,
            .working_directory = folder,
            .contained = false,
            .address_space_limit = std::nullopt}));
    }
    std::map<std::string, HeldProcess> strays;
    std::istringstream lines(fifo.read_lines(2, 10s));
    for (std::string tag, pid; lines >> tag >> pid;) {
        strays.emplace(tag, HeldProcess(pid_on(pid)));
    }
    ASSERT_EQ(strays.size(), 2U);
    // What an installation that stopped half-way leaves: its staging folder, removed and made again by the
    // next one, and a process of the first still working in the removed one.
    std::filesystem::remove(dir);
    std::filesystem::create_directory(dir);

    auto ended = end_processes_within(dir, 5s);
    ASSERT_TRUE(ended) << ended.error().chain();
    EXPECT_EQ(*ended, 1U);
    EXPECT_TRUE(strays.at("removed").ended_within(0ms));
    EXPECT_FALSE(strays.at("look-alike").ended_within(0ms));
}

} // namespace
} // namespace halvaro::platform

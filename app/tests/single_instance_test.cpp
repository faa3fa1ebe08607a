#include "halvaro/app/identity.hpp"
#include "halvaro/app/single_instance.hpp"

#include <halvaro/testing/running_program.hpp>
#include <halvaro/testing/temp_dir.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace halvaro::app {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::ProgramEnd;
using testing::RunningProgram;
using testing::TempDir;

const std::filesystem::path probe_program = HALVARO_SINGLE_INSTANCE_PROBE;
constexpr auto bound = 10s;

bool readable_within(int fd, std::chrono::milliseconds limit) {
    pollfd entry{.fd = fd, .events = POLLIN, .revents = 0};
    return ::poll(&entry, 1, static_cast<int>(limit.count())) == 1;
}

class SingleInstance : public ::testing::Test {
protected:
    SingleInstanceOptions options() const {
        return {.identifier = std::string(app_identifier), .runtime_dir = runtime_path_};
    }
    std::filesystem::path folder() const { return runtime_path_ / std::string(app_identifier); }

    // A launch as a process of its own, started in `cwd` with `arguments`; `serve` as for the probe.
    std::unique_ptr<RunningProgram> launch(const std::filesystem::path& cwd,
                                           const std::vector<std::string>& arguments,
                                           std::optional<int> serve = std::nullopt) {
        std::string joined;
        for (const auto& argument : arguments) {
            joined += (joined.empty() ? "" : "\x1f") + argument;
        }
        std::vector<std::string> environment{"PROBE_RUNTIME_DIR=" + runtime_path_.string(),
                                             "PROBE_CWD=" + cwd.string(), "PROBE_ARGS=" + joined};
        if (serve) {
            environment.push_back("PROBE_SERVE=" + std::to_string(*serve));
        }
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
            if (const char* value = std::getenv(name)) {
                environment.push_back(std::string(name) + "=" + value);
            }
        }
        const auto log = scratch_ / ("probe-" + std::to_string(++launches_) + ".err");
        return std::make_unique<RunningProgram>(probe_program, environment, log);
    }

    InstanceGuard claim_primary() {
        auto claim = claim_single_instance(options(), {.working_directory = "/"});
        if (!claim) {
            throw std::runtime_error(claim.error().chain());
        }
        if (!std::holds_alternative<InstanceGuard>(*claim)) {
            throw std::runtime_error("the claim was handed over");
        }
        return std::move(std::get<InstanceGuard>(*claim));
    }

    TempDir runtime_;
    std::filesystem::path runtime_path_ = runtime_.path(); // the folder that holds the instance's folder
    TempDir scratch_;
    int launches_ = 0;
};

TEST_F(SingleInstance, ASecondLaunchHandsItsFolderAndArgumentsToTheFirstAndEnds) {
    InstanceGuard guard = claim_primary();
    const auto cwd = scratch_ / "somewhere else";
    std::filesystem::create_directory(cwd);
    auto second = launch(cwd, {"--open", "two words", "", "ünïcode"});

    ASSERT_TRUE(readable_within(guard.fd(), bound));
    const auto request = guard.accept();
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->working_directory, cwd.string());
    EXPECT_THAT(request->arguments, ElementsAre("--open", "two words", "", "ünïcode"));

    EXPECT_EQ(second->read_line(bound), "handed-over");
    const auto end = second->wait(bound);
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->exit_code, 0);
    EXPECT_FALSE(guard.accept().has_value()) << "nothing else waits";
}

TEST_F(SingleInstance, AKilledFirstInstanceDoesNotBlockTheNextStart) {
    auto first = launch(scratch_.path(), {});
    ASSERT_EQ(first->read_line(bound), "primary");
    first->send_signal(SIGKILL);
    ASSERT_TRUE(first->wait(bound).has_value());
    ASSERT_TRUE(std::filesystem::exists(folder() / "instance.socket"))
        << "a killed instance leaves its socket";

    InstanceGuard guard = claim_primary();
    // The stale socket was replaced: a later launch reaches the new primary.
    auto later = launch(scratch_.path(), {"again"});
    ASSERT_TRUE(readable_within(guard.fd(), bound));
    const auto request = guard.accept();
    ASSERT_TRUE(request.has_value());
    EXPECT_THAT(request->arguments, ElementsAre("again"));
    EXPECT_EQ(later->read_line(bound), "handed-over");
}

TEST_F(SingleInstance, LaunchesStartedAtOnceMakeExactlyOnePrimary) {
    constexpr int count = 4;
    std::vector<std::unique_ptr<RunningProgram>> launched;
    launched.reserve(count);
    for (int i = 0; i < count; ++i) {
        launched.push_back(launch(scratch_.path(), {"launch " + std::to_string(i)}, count - 1));
    }
    int primaries = 0;
    int handed_over = 0;
    std::vector<std::string> served;
    for (auto& program : launched) {
        const auto first_line = program->read_line(bound);
        ASSERT_TRUE(first_line.has_value());
        if (*first_line == "primary") {
            ++primaries;
            for (auto line = program->read_line(bound); line && *line != "done";
                 line = program->read_line(bound)) {
                served.push_back(*line);
            }
        } else {
            EXPECT_EQ(*first_line, "handed-over");
            ++handed_over;
        }
        const auto end = program->wait(bound);
        ASSERT_TRUE(end.has_value());
        EXPECT_EQ(end->exit_code, 0);
    }
    EXPECT_EQ(primaries, 1);
    EXPECT_EQ(handed_over, count - 1);
    EXPECT_EQ(std::ranges::count_if(served,
                                    [](const std::string& line) { return line.starts_with("arg launch "); }),
              count - 1);
}

TEST_F(SingleInstance, AConnectionFromAnotherUserIsRefusedEvenThroughAnOpenFolder) {
    EXPECT_TRUE(launch_peer_allowed(1000, 1000));
    EXPECT_FALSE(launch_peer_allowed(65534, 1000));
    EXPECT_FALSE(launch_peer_allowed(0, 1000));
    EXPECT_FALSE(launch_peer_allowed(1000, 0));
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to connect as another user";
    }
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    InstanceGuard guard = claim_primary();
    // Open what the private folder keeps closed, so that only the credential check stands in the way.
    ::chmod(runtime_.path().c_str(), 0711);
    ::chmod(folder().c_str(), 0711);
    ::chmod((folder() / "instance.socket").c_str(), 0777);

    const std::string socket_path = (folder() / "instance.socket").string();
    const std::string request = encode_launch_request({.working_directory = "/", .arguments = {"x"}});
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Exit status: 0 refused, 1 taken, 2 could not connect.
        if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) {
            ::_exit(3);
        }
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        socket_path.copy(address.sun_path, sizeof address.sun_path - 1);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::_exit(2);
        }
        (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
        char reply[4] = {};
        ::_exit(::recv(fd, reply, sizeof reply, 0) > 0 && reply[0] == 'o' ? 1 : 0);
    }
    ASSERT_TRUE(readable_within(guard.fd(), bound));
    EXPECT_FALSE(guard.accept().has_value());
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: taken, 2: could not connect, 3: could not become nobody";
}

TEST_F(SingleInstance, TheClaimIsNotInheritedByChildProcesses) {
    InstanceGuard guard = claim_primary();
    EXPECT_NE(::fcntl(guard.fd(), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_NE(::fcntl(guard.fd(), F_GETFL) & O_NONBLOCK, 0);
    int lock_descriptors = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ignored;
        if (std::filesystem::read_symlink(entry.path(), ignored) == folder() / "instance.lock") {
            ++lock_descriptors;
            const int fd = std::stoi(entry.path().filename().string());
            EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        }
    }
    EXPECT_EQ(lock_descriptors, 1);
}

TEST_F(SingleInstance, TheFolderMustBeThisUsersAlone) {
    struct Case {
        const char* what;
        std::function<void(const std::filesystem::path&)> prepare;
        bool claims;
    };
    const std::vector<Case> cases{
        {"missing: created", [](const auto&) {}, true},
        {"open to others: made private",
         [](const auto& p) {
             std::filesystem::create_directory(p);
             ::chmod(p.c_str(), 0777);
         },
         true},
        {"a symbolic link to a folder",
         [this](const auto& p) {
             std::filesystem::create_directory(scratch_ / "target");
             std::filesystem::create_directory_symlink(scratch_ / "target", p);
         },
         false},
        {"a file", [](const auto& p) { testing::write_file(p, ""); }, false},
        {"another user's",
         [](const auto& p) {
             std::filesystem::create_directory(p);
             if (::geteuid() == 0) {
                 (void)::chown(p.c_str(), 65534, 65534);
             } else {
                 ::chmod(p.c_str(), 0); // cannot open it: fails as well
             }
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir runtime;
        const auto path = runtime / std::string(app_identifier);
        c.prepare(path);
        const auto claim = claim_single_instance(
            {.identifier = std::string(app_identifier), .runtime_dir = runtime.path()}, {});
        EXPECT_EQ(claim.has_value(), c.claims) << (claim ? "" : claim.error().chain());
        if (c.claims) {
            struct stat info {};
            ASSERT_EQ(::lstat(path.c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 0777, 0700u);
        }
    }
}

// Regression: a socket path beyond what a Unix socket address holds (108 bytes, its end included) made
// the start fail, which a deep home folder does once the claim lives in the user's cache folder.
TEST_F(SingleInstance, AFolderTooDeepForASocketAddressStillTakesAndHandsOverLaunches) {
    runtime_path_ = runtime_ / std::string(100, 'd');
    ASSERT_GT((folder() / "instance.socket").native().size(), sizeof(sockaddr_un::sun_path));
    InstanceGuard guard = claim_primary();
    ASSERT_TRUE(std::filesystem::is_socket(folder() / "instance.socket")) << "bound in its own folder";

    auto second = launch(scratch_.path(), {"deep"});
    ASSERT_TRUE(readable_within(guard.fd(), bound));
    const auto request = guard.accept();
    ASSERT_TRUE(request.has_value());
    EXPECT_THAT(request->arguments, ElementsAre("deep"));
    EXPECT_EQ(second->read_line(bound), "handed-over");
}

TEST(SingleInstanceFolder, ComesFromTheRuntimeFolderOrElseTheUsersCacheFolder) {
    const std::string identifier = "com.halvaro.nodeagent-test-" + std::to_string(::getpid());
    TempDir home;
    const auto private_and_ours = [](const std::filesystem::path& path) {
        struct stat info {};
        ASSERT_EQ(::lstat(path.c_str(), &info), 0) << path;
        EXPECT_TRUE(S_ISDIR(info.st_mode)) << path;
        EXPECT_EQ(info.st_mode & 0777, 0700u) << path;
        EXPECT_EQ(info.st_uid, ::geteuid()) << path;
    };
    struct Case {
        const char* what;
        std::optional<std::string> runtime; // XDG_RUNTIME_DIR
        std::optional<std::string> cache;   // XDG_CACHE_HOME
        std::filesystem::path folder;
    };
    const std::vector<Case> cases{
        {"the runtime folder", (home / "runtime").string(), (home / "cache").string(),
         home / "runtime" / identifier},
        {"without it, the cache folder", std::nullopt, (home / "cache").string(),
         home / "cache" / identifier},
        {"a relative runtime folder does not count", "relative", (home / "cache").string(),
         home / "cache" / identifier},
        {"without either, the cache folder in the home folder", std::nullopt, std::nullopt,
         home / ".cache" / identifier},
    };
    std::filesystem::create_directory(home / "runtime");
    ::chmod((home / "runtime").c_str(), 0700);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const testing::ScopedEnv runtime("XDG_RUNTIME_DIR", c.runtime);
        const testing::ScopedEnv cache("XDG_CACHE_HOME", c.cache);
        const testing::ScopedEnv home_dir("HOME", home.path().string());
        const auto claim = claim_single_instance({.identifier = identifier}, {});
        ASSERT_TRUE(claim.has_value()) << claim.error().chain();
        private_and_ours(c.folder);
    }
    for (const char* bad : {"", "..", "a/b", ".hidden"}) {
        EXPECT_FALSE(claim_single_instance({.identifier = bad, .runtime_dir = home.path()}, {}).has_value())
            << bad;
    }
}

// Regression: without a runtime folder the claim lived in /tmp/<identifier>-<uid>, a name that any local
// user could take first, with a folder or a link of theirs; the window then failed to start ("the
// single-instance guard failed", "Permission denied" or "it is a symbolic link").
TEST(SingleInstanceFolder, ANameTakenInTheSharedTemporaryFolderBeforehandDoesNotStopTheStart) {
    const std::string identifier = "com.halvaro.nodeagent-test-" + std::to_string(::getpid());
    const std::filesystem::path taken =
        std::filesystem::path("/tmp") / (identifier + "-" + std::to_string(::geteuid()));
    TempDir elsewhere;
    struct Case {
        const char* what;
        std::function<void()> take;
    };
    const std::vector<Case> cases{
        {"a link to a folder elsewhere",
         [&] { std::filesystem::create_directory_symlink(elsewhere.path(), taken); }},
        {"a link to nothing", [&] { std::filesystem::create_directory_symlink(elsewhere / "none", taken); }},
        {"another user's folder",
         [&] {
             std::filesystem::create_directory(taken);
             if (!testing::give_to_another_user(taken)) {
                 ::chmod(taken.c_str(), 0); // this user cannot open it either
             }
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir cache;
        const testing::ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
        const testing::ScopedEnv cache_home("XDG_CACHE_HOME", cache.path().string());
        std::filesystem::remove_all(taken);
        c.take();
        const auto claim = claim_single_instance({.identifier = identifier}, {});
        std::error_code ignored;
        std::filesystem::remove_all(taken, ignored);
        ASSERT_TRUE(claim.has_value()) << claim.error().chain();
        EXPECT_TRUE(std::holds_alternative<InstanceGuard>(*claim));
        EXPECT_TRUE(std::filesystem::is_socket(cache / identifier / "instance.socket"));
        EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path())) << "nothing was made through the link";
    }
}

} // namespace
} // namespace halvaro::app

#pragma once

#include <halvaro/archive/unpack_budget.hpp>
#include <halvaro/async/async_mutex.hpp>
#include <halvaro/async/executor.hpp>
#include <halvaro/async/run_blocking.hpp>
#include <halvaro/core/engine_release.hpp>
#include <halvaro/support/error.hpp>

#include <chrono>
#include <exception>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

// Shared by the engine installation's source files only: what one installation works with, and its steps'
// common failure texts.
namespace halvaro::core::detail {

// `error` under `contexts`, the innermost first, as the failure that a step returns.
template <class... Context>
std::unexpected<support::Error> fail_with_context(support::Error error, const Context&... contexts) {
    (error.add_context(std::string(contexts)), ...);
    return std::unexpected(std::move(error));
}

// The top messages of a failed installation, by what it was doing.
inline constexpr const char* read_failed = "failed to read download body";
inline constexpr const char* write_failed = "failed to write downloaded file";
inline constexpr const char* run_failed = "failed to run Ollama installer";

// This process's turn to install; one installation runs at a time.
using InstallTurn = async::AsyncMutexGuard<std::monostate>;

// What one installation works with. The blocking jobs share `turn`: one still running on the pool when
// the installation is cancelled keeps the next installation out of the folders until it has ended.
struct Installation {
    EngineRelease release;
    std::optional<std::filesystem::path> downloads;
    std::optional<std::filesystem::path> engine;
    std::optional<std::string> extractor_search_path;
    std::uint64_t archive_size_limit;
    std::chrono::milliseconds unpack_time_limit;
    // The bound of the unpacked program's one run before it goes in place.
    std::chrono::milliseconds program_time_limit;
    archive::UnpackBudget unpack_budget;
    async::BlockingExecutor pool;
    std::shared_ptr<const InstallTurn> turn;
};

// Runs `job` (which returns a Result) on the installation's blocking pool; what it throws becomes its
// error.
template <class Job>
async::Awaitable<std::invoke_result_t<Job&>> file_work(const Installation& installation, Job job) {
    using R = std::invoke_result_t<Job&>;
    auto guarded = [turn = installation.turn, job = std::move(job)]() mutable -> R {
        try {
            return job();
        } catch (const std::exception& e) {
            return support::fail(e.what());
        }
    };
    return async::run_blocking(installation.pool, std::move(guarded));
}

[[nodiscard]] bool is_plain_file_name(std::string_view name);

// Downloads the release's archive, verifies it against the publisher's checksum list and publishes it
// under its name in the download folder. The reply's head is checked before anything is written; a failed
// download leaves an earlier archive as it was.
async::Awaitable<support::Status> download_archive(Installation installation);

} // namespace halvaro::core::detail

#pragma once

#include <halvaro/archive/unpack_budget.hpp>
#include <halvaro/async/executor.hpp>
#include <halvaro/core/engine_release.hpp>
#include <halvaro/core/model_pull.hpp>
#include <halvaro/net/http_client.hpp>
#include <halvaro/platform/process.hpp>
#include <halvaro/support/error.hpp>
#include <halvaro/support/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace halvaro::core {

// One model that the local engine holds.
struct ModelInfo {
    std::string name;        // with its tag, as the engine lists it ("qwen2.5:7b")
    std::uint64_t size = 0;  // bytes; 0 when the engine gives none
    std::string modified_at; // the engine's time stamp, unparsed; empty when it gives none

    friend bool operator==(const ModelInfo&, const ModelInfo&) = default;
};

// Exactly the keys `modified_at`, `name` and `size`.
[[nodiscard]] support::Json model_info_json(const ModelInfo& model);

struct OllamaStatus {
    // The engine's server answered the model list with a status from 200 to 299.
    struct Running {
        std::vector<std::string> models; // empty when the reply could not be read
        friend bool operator==(const Running&, const Running&) = default;
    };
    // No such answer, and `ollama --version` exited with 0.
    struct InstalledNotRunning {
        friend bool operator==(const InstalledNotRunning&, const InstalledNotRunning&) = default;
    };
    // No such answer, and the version query could not start, failed or ran past its time limit.
    struct NotInstalled {
        friend bool operator==(const NotInstalled&, const NotInstalled&) = default;
    };

    std::variant<Running, InstalledNotRunning, NotInstalled> state;

    friend bool operator==(const OllamaStatus&, const OllamaStatus&) = default;
};

// The readiness poll after `ollama serve` starts: before each attempt a pause, then one status check.
struct ReadinessPoll {
    unsigned attempts = 30;
    std::chrono::milliseconds pause{500};
};

struct OllamaSetupOptions {
    // Where `ollama` is looked for when the engine folder holds none; unset: PATH.
    std::optional<std::string> search_path;
    // Where the extractor (`tar`) that unpacks an installation is looked for; unset: PATH.
    std::optional<std::string> extractor_search_path;
    // Holds the engine folder ("engine") and the download folder ("downloads"). Unset: "halvaro-agent" in
    // the user's local data folder.
    std::optional<std::filesystem::path> data_dir;
    // A hung `ollama --version` is killed past this limit and counts as not installed; an installation's
    // run of the program it unpacked, before that goes in place, has the same limit.
    std::chrono::milliseconds version_time_limit{10'000};
    EngineRelease release = vendor_engine_release();
    // A download that grows past this many bytes is refused.
    std::uint64_t archive_size_limit = engine_archive_size_limit;
    // An extractor still running past this is killed and the installation fails. The release unpacks to a
    // few GiB, which a slow disk takes minutes to write.
    std::chrono::milliseconds unpack_time_limit{std::chrono::minutes(10)};
    // What one installation may unpack, and the free space and files it leaves on the volume; past any of
    // them, the reading of the archive that precedes the unpack refuses it.
    archive::UnpackBudget unpack_budget{};
    ReadinessPoll readiness{};
    // The bound of each model-list request, and so of the status check's request.
    std::chrono::milliseconds request_timeout{10'000};
    // How the engine's host name becomes addresses; empty: the system's lookup.
    net::NameLookup name_lookup;
};

// The agent's handle on the local engine as a program on this machine: its model list and status, model
// pulls, and installing and starting it. A plain value that keeps nothing between calls; every user builds
// its own. The engine program is the engine folder's "bin/ollama" when that exists (an installation puts
// it there, and it must take effect even beside a broken `ollama` elsewhere) and it, the folders on its way
// and the data folder are this user's and no one else may write to them (`platform::check_private_entry`),
// else `ollama` in the search path.
//
// Thread safety: read-only after construction; operations may run concurrently, except that installations
// in this process take turns (see `install_ollama`). The value must outlive every operation started on it.
class OllamaSetup {
public:
    static constexpr auto pull_timeout = std::chrono::seconds(3600);
    static constexpr auto download_timeout = std::chrono::seconds(600);

    // `base_url` loses every trailing "/".
    explicit OllamaSetup(std::string base_url, OllamaSetupOptions options = {});

    [[nodiscard]] const std::string& base_url() const noexcept { return base_url_; }
    // Where installations unpack the engine; nothing when no per-user data folder is known.
    [[nodiscard]] std::optional<std::filesystem::path> engine_dir() const;
    [[nodiscard]] std::optional<std::filesystem::path> download_dir() const;

    // GET /api/tags. Errors (top message): "list_models request failed" (no reply), "list_models non-2xx"
    // (400 to 599; any other status is read), "list_models parse failed" (the body is not a tags reply).
    async::Awaitable<support::Result<std::vector<ModelInfo>>> list_models() const;

    // Never fails: every failure it meets ends in one of the three states. The version query runs only when
    // the server does not answer with 2xx, and waits without holding a thread.
    async::Awaitable<OllamaStatus> check_ollama() const;

    using PullCallback = std::function<void(const PullProgress&)>;
    // POST /api/pull for `name`, following the streamed report: `on_progress` runs inline, once per
    // accepted line, in order, as each line completes, and the pull waits for it. Errors (top message):
    // "pull request failed", "pull returned non-2xx", "error reading pull stream" (progress already
    // reported stands), and "pull stream reported an error" over the engine's text when a line carries a
    // string `error` (that line's record is still reported first).
    async::Awaitable<support::Status> pull_model(std::string name, PullCallback on_progress) const;

    // Downloads the engine's release archive, verifies it against the publisher's checksum list, unpacks it
    // into a fresh folder beside the engine folder and, once the unpack has succeeded and the unpacked
    // program has run as the status check runs it, puts that in place of the engine folder: until then the
    // previous installation stays as it was and usable. Before anything is unpacked, the archive is read
    // whole by its reader (`archive::ArchiveReader`), which refuses it at the first byte past
    // `unpack_budget`, of a member an installation does not unpack, or that no longer fits the volume; the
    // extractor then unpacks what the reader hands it as it reads the archive once more. No program that
    // the installation starts outlives it or this process (`platform::Command::contained`). The file work
    // (the download's writes, the reads of the archive, the swap, the removal of the old tree) runs on
    // `blocking`, one thread of which the unpack holds while the extractor runs. In this process one
    // installation runs at a time; a call made meanwhile waits for it and then runs its own whole sequence.
    // Errors (top message): "download request failed", "download returned non-2xx" (any final status
    // outside 2xx), "failed to read download body" (also past `archive_size_limit`), "failed to write
    // downloaded file", "failed to run Ollama installer" (also when verification fails or the reader refuses
    // the archive: then nothing is unpacked; when the extractor ran past its time limit; when the unpacked
    // tree holds no program that can be run, or the program does not exit with 0 from `--version` within
    // `version_time_limit`; and when what an earlier installation left running does not end), "Ollama
    // installer exited with code Some(n)" (the extractor's exit code, over the last line that it said on
    // standard error about the cause, which is said on this process's standard error too), "refusing to
    // replace the engine in {engine folder} while its server runs from it; ..." (a program of the engine
    // folder runs: checked before the download and again before the swap, and nothing is changed). What an
    // installation whose process ended left is mended first: what it left running in the staging folder is
    // ended, its download files go, and an old tree that its swap had moved aside goes back in place. The
    // archive is removed once the extractor has ended, and what was unpacked when the installation fails.
    // A failed download leaves an earlier archive as it was.
    async::Awaitable<support::Status> install_ollama(async::BlockingExecutor blocking) const;

    // Starts `ollama serve` detached (it outlives this program) and polls the status until the engine runs
    // or the attempts are used up; an engine that never answers is no error. Error: "failed to spawn
    // `ollama serve`", at once, without any poll.
    async::Awaitable<support::Status> start_ollama_server() const;

private:
    // `ollama` with `args`: the engine folder's program when there is one, else looked up by name.
    [[nodiscard]] platform::Command engine_command(std::string arg) const;

    std::string base_url_;
    OllamaSetupOptions options_;
    net::HttpClient client_;
};

} // namespace halvaro::core

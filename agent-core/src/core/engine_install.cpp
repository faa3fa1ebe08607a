#include "engine_install_internal.hpp"
#include "ollama_setup_internal.hpp"

#include <halvaro/archive/archive_reader.hpp>
#include <halvaro/async/async_mutex.hpp>
#include <halvaro/core/engine_install.hpp>
#include <halvaro/core/ollama_setup.hpp>
#include <halvaro/platform/platform.hpp>
#include <halvaro/platform/private_folder.hpp>
#include <halvaro/platform/process.hpp>
#include <halvaro/support/printable.hpp>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <utility>
#include <variant>

namespace halvaro::core {

namespace asio = boost::asio;
using detail::fail_with_context;
using detail::file_work;
using detail::Installation;
using detail::InstallTurn;
using detail::run_failed;
using support::Error;
using support::Result;
using support::Status;

namespace {

// Admits one installation at a time in this process, first come first served.
async::AsyncMutex<std::monostate>& install_lock() {
    static async::AsyncMutex<std::monostate> lock;
    return lock;
}

// Fails only when the wait is cancelled.
async::Awaitable<Result<InstallTurn>> take_install_turn() {
    try {
        auto turn = co_await install_lock().lock();
        co_return std::move(turn);
    } catch (const boost::system::system_error& e) {
        if (e.code() != asio::error::operation_aborted) {
            throw;
        }
    }
    co_return support::fail("cancelled while waiting for another installation");
}

// The tree that the engine's server runs from stays while it runs: removing it would take the libraries
// and runners that the server loads later from under it while it goes on answering, and the new server
// could not start beside it anyway, as the old one holds the port. Reads /proc: blocking work.
Status refuse_while_served(const std::filesystem::path& engine) {
    if (platform::any_program_runs_from(engine)) {
        return support::fail("refusing to replace the engine in " + engine.string() +
                             " while its server runs from it; stop `ollama serve` first");
    }
    return {};
}

// What is kept of a program's last message.
constexpr std::size_t extractor_message_limit = 1024;

// The lines GNU tar ends a failure with, naming no cause of their own.
bool is_closing_line(std::string_view line) {
    return line.starts_with("tar: Exiting with failure status") ||
           line.starts_with("tar: Error is not recoverable") ||
           line.starts_with("tar: Child returned status");
}

// True when `path` names a folder, not through a link: one that the installation may open without making it.
bool is_existing_folder(const std::filesystem::path& path) {
    std::error_code missing;
    return std::filesystem::symlink_status(path, missing).type() == std::filesystem::file_type::directory;
}

// Where the archive is unpacked beside the engine folder `engine_name` before it goes in place.
std::string staging_folder_name(const std::string& engine_name) {
    return "." + engine_name + ".staging";
}

// The data folder held open, and in it a fresh staging folder holding the empty folder that the archive
// is unpacked into, named as the engine folder.
struct Staging {
    platform::PrivateFolder data;
    platform::PrivateFolder folder;
    // The room on the data folder's volume once the staging folder was made afresh.
    platform::VolumeSpace space;
};

// Before anything is downloaded, what an installation whose process ended left is mended: what it left
// running in the staging folder (an extractor, or the unpacked program it ran) is ended before anything
// there is touched; its download files go (should that fail, they stay for the next one); and an old tree
// that its swap had moved aside without moving the new one in goes back in place, so that a failure of
// this installation leaves it there. A running server keeps its tree. The folders that are missing or
// refused here are met again, and reported, where the installation makes or opens them.
Status begin_installation(const std::optional<std::filesystem::path>& downloads,
                          const std::optional<std::filesystem::path>& engine,
                          const std::string& archive_name) {
    if (engine) {
        const auto staging = engine->parent_path() / staging_folder_name(engine->filename().string());
        if (auto ended = platform::end_processes_within(staging, leftover_end_bound); !ended) {
            return fail_with_context(std::move(ended.error()), run_failed);
        }
    }
    if (downloads && detail::is_plain_file_name(archive_name) && is_existing_folder(*downloads)) {
        if (auto folder = platform::PrivateFolder::open(*downloads)) {
            auto removed = folder->remove_stale_downloads(archive_name);
            (void)removed;
        }
    }
    if (!engine) {
        return {};
    }
    if (is_existing_folder(engine->parent_path())) {
        if (auto data = platform::PrivateFolder::open(engine->parent_path())) {
            const std::string engine_name = engine->filename().string();
            auto restored = data->restore_replaced_folder(staging_folder_name(engine_name), engine_name);
            if (!restored) {
                return fail_with_context(std::move(restored.error()), run_failed);
            }
        }
    }
    return refuse_while_served(*engine);
}

// Reads the published archive from the download folder into `reader`, to its end. Blocking work.
Status read_archive(const std::filesystem::path& downloads, const std::string& name,
                    archive::ArchiveReader& reader) {
    auto folder = platform::PrivateFolder::open(downloads);
    if (!folder) {
        return std::unexpected(std::move(folder.error()));
    }
    auto read = folder->read_file(name, [&reader](std::string_view piece) { return reader.feed(piece); });
    if (!read) {
        return read;
    }
    return reader.finish();
}

// Reads the whole archive once before anything of it is unpacked: it is refused at the first byte past the
// budget, of a member an installation does not unpack, or that no longer fits the volume, and then never
// reaches the extractor.
async::Awaitable<Status> check_archive(Installation installation, platform::VolumeSpace space) {
    auto check = [downloads = *installation.downloads, name = installation.release.archive_name,
                  budget = installation.unpack_budget, space]() -> Status {
        archive::ArchiveReader reader(budget, space);
        return read_archive(downloads, name, reader);
    };
    auto checked = co_await file_work(installation, std::move(check));
    if (!checked) {
        co_return fail_with_context(std::move(checked.error()), run_failed);
    }
    co_return Status();
}

// Says a program's message on standard error too (the page shows only the top message), and puts it under
// the exit text.
async::Awaitable<Status> extractor_failed(Installation installation, std::optional<int> exit_code,
                                          std::string message) {
    if (message.empty()) {
        co_return support::fail(installer_exit_text(exit_code));
    }
    auto say = [line = "engine installation: " + message + "\n"]() -> Status {
        (void)platform::write_standard_error(line);
        return {};
    };
    auto said = co_await file_work(installation, std::move(say));
    (void)said;
    co_return fail_with_context(Error(std::move(message)), installer_exit_text(exit_code));
}

// How a program that must not outlive the installation ended, with the last line it said on standard error.
struct ContainedRun {
    platform::ExitStatus status;
    std::string message;
};

// Runs `command` as a child that ends with this process and leaves nothing it starts behind, with its
// standard error kept for its failure's cause, and its standard input written by `feed` when there is one.
// Errors: the run's own (it could not start, ran past `time_limit`, or the feed failed).
async::Awaitable<Result<ContainedRun>> run_contained(Installation installation, platform::Command command,
                                                     std::chrono::milliseconds time_limit,
                                                     platform::InputFeed feed = {}) {
    auto message = std::make_shared<ExtractorMessage>();
    command.standard_error = platform::Output::capture;
    command.contained = true;
    platform::OutputReaders readers{.standard_output = {},
                                    .standard_error = [message](std::string_view piece) {
                                        message->feed(piece);
                                        return true;
                                    }};
    Result<platform::ProcessOutput> ran;
    if (feed) {
        ran = co_await platform::async_run_process(std::move(command), time_limit, std::move(readers),
                                                   std::move(feed), installation.pool);
    } else {
        ran = co_await platform::async_run_process(std::move(command), time_limit, std::move(readers));
    }
    if (!ran) {
        co_return std::unexpected(std::move(ran.error()));
    }
    co_return ContainedRun{.status = ran->status, .message = message->text()};
}

// Unpacks the archive into `target`, within the time limit: the extractor reads the tar stream that the
// archive's reader hands it as it reads the archive a second time, checking it again, so that it unpacks
// only what was judged, whatever the file holds by then. It holds one thread of the blocking pool while
// the extractor runs.
async::Awaitable<Status> extract_archive(Installation installation, platform::VolumeSpace space,
                                         std::string target) {
    // GNU tar refuses members with "..", strips a leading "/", and makes a link that may point out of the
    // folder (an absolute target, or one with "..") only once every other member is written, so no member
    // goes through one. As root it would also keep the archive's owners and set-id bits: neither is kept.
    // It runs in the folder it unpacks into, where a later installation finds it should this process end
    // while it runs, and it reads its input from this process, which it sees end with it.
    platform::Command extract{.program = "tar",
                              .args = {"--extract", "--no-same-owner", "--no-same-permissions", "--file", "-",
                                       "--directory", target},
                              .search_path = installation.extractor_search_path,
                              .standard_output = platform::Output::discard,
                              .standard_error = platform::Output::capture,
                              .working_directory = target,
                              .contained = true,
                              .address_space_limit = extractor_address_space_limit};
    // The feed runs on the blocking pool and holds the turn, as every blocking job of an installation does.
    platform::InputFeed feed = [downloads = *installation.downloads, name = installation.release.archive_name,
                                budget = installation.unpack_budget, space,
                                turn = installation.turn](platform::ChildInput& input) -> Status {
        archive::ArchiveReader reader(budget, space,
                                      [&input](std::string_view bytes) { return input.write(bytes); });
        return read_archive(downloads, name, reader);
    };
    auto ran = co_await run_contained(installation, std::move(extract), installation.unpack_time_limit,
                                      std::move(feed));
    if (!ran) {
        co_return fail_with_context(std::move(ran.error()), run_failed);
    }
    if (!ran->status.success()) {
        auto failed = co_await extractor_failed(installation, ran->status.code, std::move(ran->message));
        co_return failed;
    }
    co_return Status();
}

// Runs the unpacked program once, as the status check will ("bin/ollama --version"), before it takes the
// place of a working engine: it must exit with 0 within its time limit. What it writes is kept up to the
// captured bound and not looked at; its last line on standard error names its failure.
async::Awaitable<Status> run_unpacked_program(Installation installation,
                                              std::filesystem::path staged_engine) {
    constexpr const char* does_not_run = "the archive's engine program does not run";
    platform::Command version{.program = (staged_engine / "bin" / "ollama").string(),
                              .args = {"--version"},
                              .search_path = std::nullopt,
                              .standard_output = platform::Output::capture,
                              .standard_error = platform::Output::capture};
    auto ran = co_await run_contained(installation, std::move(version), installation.program_time_limit);
    if (!ran) {
        co_return fail_with_context(std::move(ran.error()), does_not_run, run_failed);
    }
    if (!ran->status.success()) {
        std::string ended = ran->status.code
                                ? "bin/ollama --version exited with code " + std::to_string(*ran->status.code)
                                : "bin/ollama --version was ended by signal " +
                                      std::to_string(ran->status.signal.value_or(0));
        if (!ran->message.empty()) {
            ended += ": " + ran->message;
        }
        co_return fail_with_context(Error(std::move(ended)), does_not_run, run_failed);
    }
    co_return Status();
}

// Checks the published archive, unpacks it beside the engine folder when the check passed, and when that
// succeeded and the tree holds a program that runs, swaps it in. A link that an earlier archive left in
// the engine folder cannot redirect this unpack, and no link in either tree is followed by the swap or by
// the removal of the old tree.
async::Awaitable<Status> unpack_archive(Installation installation) {
    const std::filesystem::path engine = *installation.engine;
    const std::string engine_name = engine.filename().string();
    const std::string staging_name = staging_folder_name(engine_name);
    const std::filesystem::path staged = engine.parent_path() / staging_name / engine_name;

    auto prepare = [engine, engine_name, staging_name]() -> Result<Staging> {
        // Refuses an engine folder that is a link or someone else's, as the unpack into it once did.
        auto current = platform::PrivateFolder::open(engine);
        if (!current) {
            return std::unexpected(std::move(current.error()));
        }
        auto data = platform::PrivateFolder::open(engine.parent_path());
        if (!data) {
            return std::unexpected(std::move(data.error()));
        }
        // What an installation that stopped half-way left goes first.
        auto staging = data->make_fresh_folder(staging_name);
        if (!staging) {
            return std::unexpected(std::move(staging.error()));
        }
        if (auto target = staging->make_fresh_folder(engine_name); !target) {
            return std::unexpected(std::move(target.error()));
        }
        auto space = data->free_space();
        if (!space) {
            return std::unexpected(std::move(space.error()));
        }
        return Staging{.data = std::move(*data), .folder = std::move(*staging), .space = *space};
    };
    auto prepared = co_await file_work(installation, std::move(prepare));
    if (!prepared) {
        co_return fail_with_context(std::move(prepared.error()), run_failed);
    }
    auto staging = std::make_shared<Staging>(std::move(*prepared));
    auto discard = [staging, staging_name]() -> Status { return staging->data.remove_tree(staging_name); };

    auto unpacked = co_await check_archive(installation, staging->space);
    if (unpacked) {
        auto extracted = co_await extract_archive(installation, staging->space, staged.string());
        unpacked = std::move(extracted);
    }
    // Unpacked or not, the archive has served: the next installation downloads its own.
    auto drop_archive = [downloads = *installation.downloads,
                         name = installation.release.archive_name]() -> Status {
        auto folder = platform::PrivateFolder::open(downloads);
        if (!folder) {
            return std::unexpected(std::move(folder.error()));
        }
        return folder->remove_tree(name);
    };
    auto dropped = co_await file_work(installation, std::move(drop_archive));
    (void)dropped;
    if (unpacked) {
        auto ready = [staging, engine_name, staged]() -> Status {
            // The program that the status check and the server start run must pass their checks, whatever
            // modes the archive and the umask gave it.
            if (auto narrowed =
                    staging->folder.narrow_entry(std::filesystem::path(engine_name) / "bin" / "ollama");
                !narrowed) {
                return narrowed;
            }
            // A tree that those checks would not run from (an empty archive, a program that is missing, a
            // link or no regular file) must not take the place of a working engine.
            if (auto program = detail::check_engine_program(staged.parent_path(), engine_name); !program) {
                return fail_with_context(std::move(program.error()),
                                         "the archive holds no engine program at bin/ollama that can be run");
            }
            return {};
        };
        auto readied = co_await file_work(installation, std::move(ready));
        if (!readied) {
            unpacked = fail_with_context(std::move(readied.error()), run_failed);
        }
    }
    if (unpacked) {
        auto ran = co_await run_unpacked_program(installation, staged);
        unpacked = std::move(ran);
    }
    if (unpacked) {
        // The server may have been started from the engine folder meanwhile.
        auto refuse = [engine]() -> Status { return refuse_while_served(engine); };
        auto served = co_await file_work(installation, std::move(refuse));
        unpacked = std::move(served);
    }
    if (!unpacked) {
        // The previous installation was not touched; what was unpacked goes.
        auto discarded = co_await file_work(installation, discard);
        (void)discarded;
        co_return unpacked;
    }
    auto swap = [staging, engine_name]() -> Status {
        return staging->data.replace_folder(staging->folder, engine_name);
    };
    auto swapped = co_await file_work(installation, std::move(swap));
    // The old tree is in the staging folder now (or, when the swap failed, the new one). Should its removal
    // fail, the next installation removes what is left.
    auto removed = co_await file_work(installation, std::move(discard));
    (void)removed;
    if (!swapped) {
        co_return fail_with_context(std::move(swapped.error()), run_failed);
    }
    co_return Status();
}

// The installation proper, run in this process's turn: mend what an earlier one left, download and verify,
// check and unpack, run the unpacked program, swap it in.
async::Awaitable<Status> run_installation(Installation installation) {
    auto begin = [downloads = installation.downloads, engine = installation.engine,
                  name = installation.release.archive_name]() -> Status {
        return begin_installation(downloads, engine, name);
    };
    auto begun = co_await file_work(installation, std::move(begin));
    if (!begun) {
        co_return begun;
    }
    auto downloaded = co_await detail::download_archive(installation);
    if (!downloaded) {
        co_return downloaded;
    }
    auto unpacked = co_await unpack_archive(std::move(installation));
    co_return unpacked;
}

} // namespace

void ExtractorMessage::feed(std::string_view piece) {
    while (!piece.empty()) {
        const std::size_t end = piece.find('\n');
        const std::string_view part = piece.substr(0, end);
        // One byte past the bound, so that a cut line shows as cut.
        line_.append(part.substr(0, extractor_message_limit + 1 -
                                        std::min(line_.size(), extractor_message_limit + 1)));
        if (end == std::string_view::npos) {
            return;
        }
        piece.remove_prefix(end + 1);
        take_line(line_);
        line_.clear();
    }
}

std::string ExtractorMessage::text() const {
    if (!line_.empty() && (!is_closing_line(line_) || last_.empty())) {
        return support::printable(line_, extractor_message_limit);
    }
    return last_.empty() ? closing_ : last_;
}

void ExtractorMessage::take_line(std::string_view line) {
    if (!line.empty()) {
        (is_closing_line(line) ? closing_ : last_) = support::printable(line, extractor_message_limit);
    }
}

std::string installer_exit_text(std::optional<int> exit_code) {
    return "Ollama installer exited with code " +
           (exit_code ? "Some(" + std::to_string(*exit_code) + ")" : std::string("None"));
}

async::Awaitable<Status> OllamaSetup::install_ollama(async::BlockingExecutor blocking) const {
    auto turn = co_await take_install_turn();
    if (!turn) {
        co_return std::unexpected(std::move(turn.error()));
    }
    Installation installation{.release = options_.release,
                              .downloads = download_dir(),
                              .engine = engine_dir(),
                              .extractor_search_path = options_.extractor_search_path,
                              .archive_size_limit = options_.archive_size_limit,
                              .unpack_time_limit = options_.unpack_time_limit,
                              .program_time_limit = options_.version_time_limit,
                              .unpack_budget = options_.unpack_budget,
                              .pool = blocking,
                              .turn = std::make_shared<const InstallTurn>(std::move(*turn))};
    auto installed = co_await run_installation(std::move(installation));
    co_return installed;
}

} // namespace halvaro::core

#include "ollama_setup_internal.hpp"

#include <halvaro/async/executor.hpp>
#include <halvaro/core/model_pull.hpp>
#include <halvaro/core/ollama_setup.hpp>
#include <halvaro/net/url.hpp>
#include <halvaro/platform/platform.hpp>
#include <halvaro/platform/private_folder.hpp>
#include <halvaro/platform/process.hpp>
#include <halvaro/support/json_record.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>

namespace halvaro::core {

namespace asio = boost::asio;
using support::Json;
using support::Result;

namespace detail {

support::Error status_error(unsigned status, std::string_view url) {
    return support::Error("HTTP status " + std::to_string(status) + " for url (" + net::redact_url(url) +
                          ")");
}

support::Status check_engine_program(const std::filesystem::path& root, const std::filesystem::path& engine) {
    const std::filesystem::path program = engine / "bin" / "ollama";
    if (auto trusted = platform::check_private_entry(root, program); !trusted) {
        return trusted;
    }
    if (!platform::is_executable_file(root / program)) {
        return std::unexpected(support::Error("it is not a regular file that this user may run")
                                   .with_context("checking " + (root / program).string()));
    }
    return {};
}

} // namespace detail

namespace {

constexpr std::array<support::FieldKey, 1> tags_fields = {{{"models"}}};
constexpr std::array<support::FieldKey, 3> model_fields = {{{"name"}, {"size"}, {"modified_at"}}};

Result<ModelInfo> read_tags_model(const Json& value) {
    auto fields =
        support::RecordFields::read(value, model_fields, "TagsModel", "struct TagsModel with 3 elements");
    if (!fields) {
        return std::unexpected(std::move(fields.error()));
    }
    ModelInfo model;
    const Json* name = nullptr;
    HALVARO_ASSIGN_OR_RETURN(name, fields->require(0));
    HALVARO_ASSIGN_OR_RETURN(model.name, support::read_string(*name, "name"));
    if (const Json* size = fields->find(1)) {
        HALVARO_ASSIGN_OR_RETURN(model.size, support::read_unsigned<std::uint64_t>(*size, "size"));
    }
    if (const Json* modified = fields->find(2)) {
        HALVARO_ASSIGN_OR_RETURN(model.modified_at, support::read_string(*modified, "modified_at"));
    }
    return model;
}

// The engine's model-list reply, read as the providers read theirs: a key it reads given twice makes it
// unreadable; one it skips (each entry's `details`, whatever the engine adds) may repeat at any depth.
Result<std::vector<ModelInfo>> read_tags(std::string_view body) {
    auto value = support::parse_json(body, support::DuplicateKeys::mark);
    if (!value) {
        return std::unexpected(std::move(value.error()));
    }
    auto fields = support::RecordFields::read(*value, tags_fields, "TagsResponse",
                                              "struct TagsResponse with 1 element");
    if (!fields) {
        return std::unexpected(std::move(fields.error()));
    }
    std::vector<ModelInfo> models;
    const Json* list = fields->find(0);
    if (list == nullptr) {
        return models;
    }
    if (!list->is_array()) {
        return std::unexpected(support::invalid_type(*list, "a sequence"));
    }
    for (const Json& entry : *list) {
        auto model = read_tags_model(entry);
        if (!model) {
            return std::unexpected(std::move(model.error()));
        }
        models.push_back(std::move(*model));
    }
    return models;
}

} // namespace

Json model_info_json(const ModelInfo& model) {
    return Json{{"modified_at", model.modified_at}, {"name", model.name}, {"size", model.size}};
}

OllamaSetup::OllamaSetup(std::string base_url, OllamaSetupOptions options)
    : base_url_(std::move(base_url))
    , options_(std::move(options))
    , client_(
          net::HttpClientOptions{.timeout = options_.request_timeout, .name_lookup = options_.name_lookup}) {
    while (base_url_.ends_with('/')) {
        base_url_.pop_back();
    }
    if (!options_.data_dir) {
        if (auto local = platform::local_data_dir()) {
            options_.data_dir = *local / "halvaro-agent";
        }
    }
}

std::optional<std::filesystem::path> OllamaSetup::engine_dir() const {
    if (!options_.data_dir) {
        return std::nullopt;
    }
    return *options_.data_dir / "engine";
}

std::optional<std::filesystem::path> OllamaSetup::download_dir() const {
    if (!options_.data_dir) {
        return std::nullopt;
    }
    return *options_.data_dir / "downloads";
}

platform::Command OllamaSetup::engine_command(std::string arg) const {
    platform::Command command{
        .program = "ollama", .args = {std::move(arg)}, .search_path = options_.search_path};
    if (auto dir = engine_dir()) {
        // Run as this user only when no one else can have put it there or changed it since: the data
        // folder, the engine folder and every entry down to the program pass the installation's own checks.
        const std::filesystem::path installed = *dir / "bin" / "ollama";
        if (installed.is_absolute() && detail::check_engine_program(dir->parent_path(), dir->filename())) {
            command.program = installed.string();
        }
    }
    return command;
}

async::Awaitable<Result<std::vector<ModelInfo>>> OllamaSetup::list_models() const {
    const std::string url = base_url_ + "/api/tags";
    net::HttpRequest request{.method = "GET", .url = url};
    auto reply = co_await client_.send(std::move(request));
    if (!reply) {
        co_return std::unexpected(std::move(reply.error()).with_context("list_models request failed"));
    }
    if (reply->status >= 400 && reply->status <= 599) {
        co_return std::unexpected(
            detail::status_error(reply->status, url).with_context("list_models non-2xx"));
    }
    if (!reply->body) {
        co_return std::unexpected(std::move(reply->body.error()).with_context("list_models parse failed"));
    }
    auto models = read_tags(*reply->body);
    if (!models) {
        co_return std::unexpected(std::move(models.error()).with_context("list_models parse failed"));
    }
    co_return std::move(*models);
}

async::Awaitable<OllamaStatus> OllamaSetup::check_ollama() const {
    net::HttpRequest request{.method = "GET", .url = base_url_ + "/api/tags"};
    auto reply = co_await client_.send(std::move(request));
    if (reply && reply->status >= 200 && reply->status <= 299) {
        OllamaStatus::Running running;
        if (reply->body) {
            if (auto models = read_tags(*reply->body)) {
                for (auto& model : *models) {
                    running.models.push_back(std::move(model.name));
                }
            }
        }
        co_return OllamaStatus{std::move(running)};
    }
    platform::Command command = engine_command("--version");
    const platform::TimeLimit limit = options_.version_time_limit;
    auto version = co_await platform::async_run_process(std::move(command), limit);
    if (version && version->status.success()) {
        co_return OllamaStatus{OllamaStatus::InstalledNotRunning{}};
    }
    co_return OllamaStatus{OllamaStatus::NotInstalled{}};
}

async::Awaitable<support::Status> OllamaSetup::pull_model(std::string name, PullCallback on_progress) const {
    const net::HttpClient client(
        net::HttpClientOptions{.timeout = pull_timeout, .name_lookup = options_.name_lookup});
    support::OrderedJson body;
    body["name"] = std::move(name);
    body["stream"] = true;
    const std::string url = base_url_ + "/api/pull";
    net::HttpRequest request{.method = "POST",
                             .url = url,
                             .headers = {{"Content-Type", "application/json"}},
                             .body = support::dump_json(body)};
    auto stream = co_await client.open(std::move(request));
    if (!stream) {
        co_return std::unexpected(std::move(stream.error()).with_context("pull request failed"));
    }
    if (stream->status() >= 400 && stream->status() <= 599) {
        co_return std::unexpected(
            detail::status_error(stream->status(), url).with_context("pull returned non-2xx"));
    }
    PullStreamSplitter splitter;
    for (;;) {
        auto piece = co_await stream->read_some();
        if (!piece) {
            co_return std::unexpected(std::move(piece.error()).with_context("error reading pull stream"));
        }
        if (!*piece) {
            co_return support::Status();
        }
        for (const std::string& line : splitter.feed(**piece)) {
            auto read = read_pull_line(line);
            if (!read) {
                continue;
            }
            if (on_progress) {
                on_progress(read->progress);
            }
            if (read->error) {
                co_return std::unexpected(
                    support::Error(std::move(*read->error)).with_context("pull stream reported an error"));
            }
        }
    }
}

async::Awaitable<support::Status> OllamaSetup::start_ollama_server() const {
    const platform::Command command = engine_command("serve");
    if (auto started = platform::start_detached_process(command); !started) {
        co_return std::unexpected(std::move(started.error()).with_context("failed to spawn `ollama serve`"));
    }
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    for (unsigned attempt = 0; attempt < options_.readiness.attempts; ++attempt) {
        timer.expires_after(options_.readiness.pause);
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) {
            // Cancelled: the server was started, which is all this operation promises.
            co_return support::Status();
        }
        auto status = co_await check_ollama();
        if (std::holds_alternative<OllamaStatus::Running>(status.state)) {
            break;
        }
    }
    co_return support::Status();
}

} // namespace halvaro::core

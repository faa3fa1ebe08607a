#include "backend_request.hpp"
#include "config_store.hpp"
#include "halvaro/app/backend_commands.hpp"

#include <halvaro/net/http_client.hpp>

#include <string>
#include <utility>

namespace halvaro::app {

using support::Json;

namespace {

enum class AccountRequest { login, registration };

struct AccountFlow {
    std::string_view path;
    std::string_view fallback_error;
    bool reports_role = false;
};

constexpr AccountFlow flow_of(AccountRequest request) {
    return request == AccountRequest::login ? AccountFlow{.path = "/api/v1/auth/login",
                                                          .fallback_error = "Login failed",
                                                          .reports_role = true}
                                            : AccountFlow{.path = "/api/v1/auth/register",
                                                          .fallback_error = "Registration failed",
                                                          .reports_role = false};
}

// The member at `path` inside `json` when it is a string; objects all the way down.
const std::string* string_at(const Json& json, std::initializer_list<std::string_view> path) {
    const Json* at = &json;
    for (const auto key : path) {
        at = backend_request::member(*at, key);
        if (at == nullptr) {
            return nullptr;
        }
    }
    return at->is_string() ? at->get_ptr<const std::string*>() : nullptr;
}

// What the backend says went wrong, most specific first.
std::string failure_text(const Json& reply, std::string_view fallback) {
    if (const auto* message = string_at(reply, {"error", "message"})) {
        return *message;
    }
    if (const auto* message = string_at(reply, {"message"})) {
        return *message;
    }
    return std::string(fallback);
}

async::Awaitable<CommandResult> account_request(std::shared_ptr<const AppContext> context,
                                                AccountRequest request, std::string email,
                                                std::string password) {
    const AccountFlow flow = flow_of(request);
    // Held across the request and the save: every other user of the configuration waits meanwhile, so no
    // two account calls interleave and no save of an older record lands after this one.
    auto config = co_await context->state.config->lock();
    // The address exactly as configured: a trailing "/" stays and doubles the slash before the path.
    const std::string url = config->backend_url + std::string(flow.path);

    Json body = Json::object();
    body["email"] = email;
    body["password"] = password;
    const net::HttpClient client(net::HttpClientOptions{.timeout = context->backend.account_timeout});
    net::HttpRequest post{
        .method = "POST",
        .url = url,
        .headers = {{"Content-Type", "application/json"}},
        .body = support::dump_json(body),
    };
    auto reply = co_await client.send(std::move(post));
    if (!reply) {
        co_return std::unexpected(backend_request::failure_text("POST", url, reply.error()));
    }
    auto parsed = backend_request::json_body("POST", url, reply->body);
    if (!parsed) {
        co_return std::unexpected(std::move(parsed.error()));
    }
    const Json& answer = *parsed;

    const Json* success = backend_request::member(answer, "success");
    if (success == nullptr || !success->is_boolean() || !success->get<bool>()) {
        Json failed = Json::object();
        failed["error"] = failure_text(answer, flow.fallback_error);
        failed["success"] = false;
        co_return failed;
    }
    const std::string* token = string_at(answer, {"data", "token"});
    if (token == nullptr) {
        co_return std::unexpected(std::string("No token in response"));
    }
    const std::string* role = string_at(answer, {"data", "user", "role"});

    config->operator_jwt = *token;
    config->login_email = email;
    config->login_password = password;
    // A failed save keeps the new values in memory; the next successful save writes them.
    core::AgentConfig snapshot = *config;
    auto saved = co_await save_config_blocking(context, std::move(snapshot));
    if (!saved) {
        co_return std::unexpected(saved.error().top());
    }

    Json result = Json::object();
    result["email"] = std::move(email);
    if (flow.reports_role) {
        result["role"] = role != nullptr ? *role : std::string();
    }
    result["success"] = true;
    co_return result;
}

} // namespace

async::Awaitable<CommandResult> onboarding_login(std::shared_ptr<const AppContext> context,
                                                 CommandArgs args) {
    auto result = co_await account_request(std::move(context), AccountRequest::login, args.get("email"),
                                           args.get("password"));
    co_return result;
}

async::Awaitable<CommandResult> onboarding_register_account(std::shared_ptr<const AppContext> context,
                                                            CommandArgs args) {
    auto result = co_await account_request(std::move(context), AccountRequest::registration,
                                           args.get("email"), args.get("password"));
    co_return result;
}

} // namespace halvaro::app

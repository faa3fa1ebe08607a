#include "backend_request.hpp"
#include "halvaro/app/backend_commands.hpp"

#include <halvaro/net/http_client.hpp>

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace halvaro::app {

using support::Json;

namespace {

// What the node's key and the backend's address were when the call began.
struct NodeKey {
    std::optional<std::string> api_key;
    std::string backend_url;
};

async::Awaitable<NodeKey> read_node_key(std::shared_ptr<const AppContext> context) {
    auto config = co_await context->state.config->lock();
    co_return NodeKey{.api_key = config->api_key, .backend_url = config->backend_url};
}

// How one task query ended.
struct Refused {
    unsigned status = 0;
};
struct Failed {
    std::string text; // the request's failure
};
using TaskQueryOutcome = std::variant<Json, Refused, Failed>;

// GETs `url` with the node's key. A reply outside 2xx is `Refused` without its body being read; a request
// that fails (a key that is no valid header value fails before anything is sent) is `Failed`. A 2xx reply
// that is not JSON, or cannot be read within the limit, is the rejection text.
async::Awaitable<std::expected<TaskQueryOutcome, std::string>>
query_tasks(std::shared_ptr<const AppContext> context, std::string url, std::string api_key) {
    const net::HttpClient client(net::HttpClientOptions{.timeout = context->backend.task_query_timeout});
    net::HttpRequest get{.method = "GET", .url = url, .headers = {{"x-api-key", std::move(api_key)}}};
    auto reply = co_await client.open(std::move(get));
    if (!reply) {
        co_return TaskQueryOutcome(Failed{backend_request::failure_text("GET", url, reply.error())});
    }
    if (reply->status() < 200 || reply->status() > 299) {
        co_return TaskQueryOutcome(Refused{reply->status()});
    }
    auto body = co_await reply->read_all(client.options().max_body_bytes);
    auto json = backend_request::json_body("GET", url, body);
    if (!json) {
        co_return std::unexpected(std::move(json.error()));
    }
    co_return TaskQueryOutcome(std::move(*json));
}

Json empty_task_list() {
    Json answer = Json::object();
    answer["stats"] = Json::object();
    answer["tasks"] = Json::array();
    return answer;
}

Json reward_answer(Json total_earned) {
    Json data = Json::object();
    data["totalEarned"] = std::move(total_earned);
    Json answer = Json::object();
    answer["data"] = std::move(data);
    answer["ok"] = true;
    return answer;
}

} // namespace

async::Awaitable<CommandResult> dashboard_get_recent_tasks(std::shared_ptr<const AppContext> context,
                                                           CommandArgs /*args*/) {
    const NodeKey key = co_await read_node_key(context);
    if (!key.api_key || key.api_key->empty()) {
        co_return empty_task_list();
    }
    // The address exactly as configured: a trailing "/" stays and doubles the slash before the path.
    std::string url = key.backend_url + "/api/v1/nodes/me/tasks?limit=20";
    auto outcome = co_await query_tasks(context, std::move(url), *key.api_key);
    if (!outcome) {
        co_return std::unexpected(std::move(outcome.error()));
    }
    if (const auto* failed = std::get_if<Failed>(&*outcome)) {
        Json answer = empty_task_list();
        answer["error"] = failed->text;
        co_return answer;
    }
    if (const auto* refused = std::get_if<Refused>(&*outcome)) {
        Json answer = empty_task_list();
        answer["error"] = "HTTP " + std::to_string(refused->status);
        co_return answer;
    }
    const Json& reply = std::get<Json>(*outcome);
    if (const Json* data = backend_request::member(reply, "data")) {
        co_return *data;
    }
    co_return empty_task_list();
}

async::Awaitable<CommandResult> wallet_get_reward_stats(std::shared_ptr<const AppContext> context,
                                                        CommandArgs /*args*/) {
    const NodeKey key = co_await read_node_key(context);
    if (!key.api_key) {
        // The integer 0: nothing was asked.
        co_return reward_answer(Json(0));
    }
    // An empty key is sent as it is.
    std::string url = key.backend_url + "/api/v1/nodes/me/tasks?limit=100";
    auto outcome = co_await query_tasks(context, std::move(url), *key.api_key);
    if (!outcome) {
        co_return std::unexpected(std::move(outcome.error()));
    }
    const Json* reply = std::get_if<Json>(&*outcome);
    if (reply == nullptr) {
        co_return reward_answer(Json(0));
    }
    // Once the backend has answered, the total is a floating-point number, 0.0 included.
    double total = 0.0;
    const Json* stats = backend_request::member(*reply, "data");
    stats = stats != nullptr ? backend_request::member(*stats, "stats") : nullptr;
    const Json* reward = stats != nullptr ? backend_request::member(*stats, "totalReward") : nullptr;
    if (reward != nullptr && reward->is_number()) {
        total = reward->get<double>();
    }
    co_return reward_answer(Json(total));
}

} // namespace halvaro::app

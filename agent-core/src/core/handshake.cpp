#include <halvaro/async/sleep.hpp>
#include <halvaro/async/with_deadline.hpp>
#include <halvaro/core/handshake.hpp>
#include <halvaro/support/json_record.hpp>

namespace halvaro::core {

namespace asio = boost::asio;
using support::Json;

namespace {

// The text a refusing reply gives: `error.message`, else the top-level `message`, else `fallback`.
std::string refusal_message(const Json& body, std::string_view fallback) {
    if (body.is_object()) {
        if (const auto error = body.find("error"); error != body.end() && error->is_object()) {
            if (const auto message = error->find("message");
                message != error->end() && message->is_string()) {
                return message->get<std::string>();
            }
        }
        if (const auto message = body.find("message"); message != body.end() && message->is_string()) {
            return message->get<std::string>();
        }
    }
    return std::string(fallback);
}

constexpr support::FieldKey register_fields[] = {
    {"nodeId"}, {"apiKey"}, {"claimCode"}, {"claimCodeExpiresAt"}, {"userId"}};

} // namespace

support::Result<RegisterResponse> decode_register_response(const Json& data) {
    // An array must list all five members, unlike the other records, which may leave trailing ones out.
    if (data.is_array() && data.size() < std::size(register_fields)) {
        return support::fail("invalid length " + std::to_string(data.size()) +
                             ", expected struct RegisterResponse with 5 elements");
    }
    auto fields = support::RecordFields::read(data, register_fields, "RegisterResponse",
                                              "struct RegisterResponse with 5 elements");
    if (!fields) {
        return std::unexpected(std::move(fields.error()));
    }
    RegisterResponse response;
    const Json* value = nullptr;
    HALVARO_ASSIGN_OR_RETURN(value, fields->require(0));
    HALVARO_ASSIGN_OR_RETURN(response.node_id, support::read_string(*value, "nodeId"));
    HALVARO_ASSIGN_OR_RETURN(value, fields->require(1));
    HALVARO_ASSIGN_OR_RETURN(response.api_key, support::read_string(*value, "apiKey"));
    HALVARO_ASSIGN_OR_RETURN(response.claim_code,
                             support::read_optional(fields->find(2), "claimCode", support::read_string));
    HALVARO_ASSIGN_OR_RETURN(
        response.claim_code_expires_at,
        support::read_optional(fields->find(3), "claimCodeExpiresAt", support::read_string));
    HALVARO_ASSIGN_OR_RETURN(response.user_id,
                             support::read_optional(fields->find(4), "userId", support::read_string));
    return response;
}

Json registration_body(const AgentConfig& config) {
    Json specs = Json::object();
    if (config.hardware) {
        specs["cpu"] = config.hardware->cpu;
        specs["gpu"] = config.hardware->gpu;
        specs["gpuMemory"] = config.hardware->gpu_memory;
        specs["memory"] = config.hardware->memory;
    }
    return Json{
        {"capabilities", config.capabilities},
        {"name", config.node_name},
        {"nodeId", option_string_to_value(config.node_id)},
        {"specs", std::move(specs)},
        {"supportedModels", config.supported_models},
        {"version", agent_core_version},
    };
}

async::Awaitable<support::Result<std::string>> login_operator(const HttpClient* client, std::string email,
                                                              std::string password) {
    Json body{{"email", std::move(email)}, {"password", std::move(password)}};
    auto reply = co_await client->post_json("/api/v1/auth/login", std::move(body), std::nullopt);
    if (!reply) {
        co_return std::unexpected(std::move(reply.error()));
    }
    if (!reply->ok) {
        co_return support::fail("Login failed (HTTP " + std::to_string(reply->status) +
                                "): " + refusal_message(reply->body, "login failed"));
    }
    if (reply->body.is_object()) {
        if (const auto data = reply->body.find("data"); data != reply->body.end() && data->is_object()) {
            if (const auto token = data->find("token"); token != data->end() && token->is_string()) {
                co_return token->get<std::string>();
            }
        }
    }
    co_return support::fail("No token in login response");
}

async::Awaitable<support::Result<RegisterResponse>> register_node(const HttpClient* client,
                                                                  AgentConfig config) {
    auto reply = co_await client->post_json(std::string(register_path), registration_body(config),
                                            config.operator_jwt);
    if (!reply) {
        co_return std::unexpected(std::move(reply.error()));
    }
    co_return read_registration_reply(*reply);
}

support::Result<RegisterResponse> read_registration_reply(const ApiResponse& reply) {
    if (!reply.ok) {
        return support::fail("Registration failed (HTTP " + std::to_string(reply.status) +
                             "): " + refusal_message(reply.body, "unknown error"));
    }
    Json data;
    if (reply.body.is_object()) {
        if (const auto found = reply.body.find("data"); found != reply.body.end()) {
            data = *found;
        }
    }
    return decode_register_response(data);
}

void apply_registration(AgentConfig& config, const RegisterResponse& response) {
    config.node_id = response.node_id;
    config.api_key = response.api_key;
    config.claim_code = response.claim_code;
    config.claim_code_expires_at = response.claim_code_expires_at;
}

namespace {

struct OutcomeOf {
    std::optional<HandshakeOutcome> operator()(const ws_event::Connected&) const {
        return handshake_outcome::Accepted{};
    }
    std::optional<HandshakeOutcome> operator()(const ws_event::Disconnected& e) const {
        const std::uint16_t code = e.code.value_or(0);
        if (code == 4001 || code == 4002) {
            return handshake_outcome::AuthRejected{code};
        }
        return handshake_outcome::Failed{"Disconnected (code " + std::to_string(code) +
                                         "): " + e.reason.value_or("")};
    }
    std::optional<HandshakeOutcome> operator()(const ws_event::Error& e) const {
        return handshake_outcome::Failed{e.message};
    }
    template <class Dropped>
    std::optional<HandshakeOutcome> operator()(const Dropped&) const {
        return std::nullopt;
    }
};

HandshakeOutcome timed_out() {
    return handshake_outcome::Failed{"Handshake timed out (15 s)"};
}

} // namespace

std::optional<HandshakeOutcome> handshake_outcome_of(const WsEvent& event) {
    return std::visit(OutcomeOf{}, event);
}

async::Awaitable<HandshakeOutcome> wait_for_handshake(IncomingEvents events,
                                                      std::chrono::steady_clock::duration limit) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + limit;
    for (;;) {
        const auto now = Clock::now();
        const Clock::duration left = deadline > now ? deadline - now : Clock::duration::zero();
        auto next = events.receive_current();
        auto received = co_await async::with_deadline(std::move(next), left);
        if (!received) {
            co_return timed_out();
        }
        if (!*received) {
            // No sender is left, so no answer can come: only the deadline ends the wait.
            co_await async::sleep_for(left);
            co_return timed_out();
        }
        if (auto outcome = handshake_outcome_of(**received)) {
            co_return std::move(*outcome);
        }
    }
}

} // namespace halvaro::core

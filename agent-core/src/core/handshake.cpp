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

asio::awaitable<support::Result<std::string>> login_operator(const HttpClient& client, std::string email,
                                                             std::string password) {
    Json body{{"email", std::move(email)}, {"password", std::move(password)}};
    auto reply = co_await client.post_json("/api/v1/auth/login", std::move(body), std::nullopt);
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

asio::awaitable<support::Result<RegisterResponse>> register_node(const HttpClient& client,
                                                                 AgentConfig config) {
    auto reply =
        co_await client.post_json("/api/v1/nodes/register", registration_body(config), config.operator_jwt);
    if (!reply) {
        co_return std::unexpected(std::move(reply.error()));
    }
    if (!reply->ok) {
        co_return support::fail("Registration failed (HTTP " + std::to_string(reply->status) +
                                "): " + refusal_message(reply->body, "unknown error"));
    }
    Json data;
    if (reply->body.is_object()) {
        if (const auto found = reply->body.find("data"); found != reply->body.end()) {
            data = *found;
        }
    }
    co_return decode_register_response(data);
}

void apply_registration(AgentConfig& config, const RegisterResponse& response) {
    config.node_id = response.node_id;
    config.api_key = response.api_key;
    config.claim_code = response.claim_code;
    config.claim_code_expires_at = response.claim_code_expires_at;
}

} // namespace halvaro::core

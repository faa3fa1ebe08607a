#pragma once

#include <halvaro/core/agent_config.hpp>
#include <halvaro/core/http_client.hpp>
#include <halvaro/support/error.hpp>
#include <halvaro/support/json.hpp>

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

// The REST exchanges that give the agent its credentials: the operator login and the node registration.
// Each makes exactly one request; none saves the configuration or logs anything.
namespace halvaro::core {

// The agent core's own protocol version, sent at registration (the desktop program's version differs).
inline constexpr std::string_view agent_core_version = "0.1.0";

struct RegisterResponse {
    std::string node_id;
    std::string api_key;
    std::optional<std::string> claim_code;
    std::optional<std::string> claim_code_expires_at;
    std::optional<std::string> user_id;

    friend bool operator==(const RegisterResponse&, const RegisterResponse&) = default;
};

// Reads the `data` member of a registration reply.
[[nodiscard]] support::Result<RegisterResponse> decode_register_response(const support::Json& data);

// The registration body: capabilities, name, nodeId, specs, supportedModels and version.
[[nodiscard]] support::Json registration_body(const AgentConfig& config);

// The operator's bearer token. Errors: the transport error, "Login failed (HTTP {}): {}", "No token in
// login response".
boost::asio::awaitable<support::Result<std::string>> login_operator(const HttpClient& client,
                                                                    std::string email, std::string password);

// Registers this machine, with `operatorJwt` as bearer token when set. Errors: the transport error,
// "Registration failed (HTTP {}): {}", or what is wrong with the reply's `data`.
// `client` must outlive the operation.
boost::asio::awaitable<support::Result<RegisterResponse>> register_node(const HttpClient& client,
                                                                        AgentConfig config);

void apply_registration(AgentConfig& config, const RegisterResponse& response);

} // namespace halvaro::core

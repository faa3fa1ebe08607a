#pragma once

#include <halvaro/async/executor.hpp>
#include <halvaro/core/agent_config.hpp>
#include <halvaro/core/http_client.hpp>
#include <halvaro/core/websocket.hpp>
#include <halvaro/core/ws_event.hpp>
#include <halvaro/support/error.hpp>
#include <halvaro/support/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

// The REST exchanges that give the agent its credentials (the operator login and the node registration),
// and the wait for the backend's verdict on the key once the WebSocket connection is open. Each exchange
// makes exactly one request; none saves the configuration or logs anything.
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
// login response". `client` must outlive the operation.
async::Awaitable<support::Result<std::string>> login_operator(const HttpClient* client, std::string email,
                                                              std::string password);

// Registers this machine, with `operatorJwt` as bearer token when set. Errors: the transport error,
// "Registration failed (HTTP {}): {}", or what is wrong with the reply's `data`.
// `client` must outlive the operation.
async::Awaitable<support::Result<RegisterResponse>> register_node(const HttpClient* client,
                                                                  AgentConfig config);

// The two halves of `register_node`, for a caller that must tell a backend that did not answer from one
// that refused: the request (POST of `registration_body` to this path, with the token), and the reading
// of its reply ("Registration failed (HTTP {}): {}", or what is wrong with its `data`).
inline constexpr std::string_view register_path = "/api/v1/nodes/register";
[[nodiscard]] support::Result<RegisterResponse> read_registration_reply(const ApiResponse& reply);

void apply_registration(AgentConfig& config, const RegisterResponse& response);

// What the backend made of the key a connection was opened with.
namespace handshake_outcome {
struct Accepted {
    friend bool operator==(const Accepted&, const Accepted&) = default;
};
// The backend closed the connection with 4001 or 4002.
struct AuthRejected {
    std::uint16_t code = 0;
    friend bool operator==(const AuthRejected&, const AuthRejected&) = default;
};
struct Failed {
    std::string message;
    friend bool operator==(const Failed&, const Failed&) = default;
};
} // namespace handshake_outcome

using HandshakeOutcome =
    std::variant<handshake_outcome::Accepted, handshake_outcome::AuthRejected, handshake_outcome::Failed>;

inline constexpr std::chrono::steady_clock::duration handshake_timeout = std::chrono::seconds(15);

// How one incoming event ends the wait: nothing for the events it drops (tasks, acknowledgements, claims,
// unknown messages). Texts: "Disconnected (code {}): {}" (0 and an empty reason when the close carried no
// status), the error event's own text.
[[nodiscard]] std::optional<HandshakeOutcome> handshake_outcome_of(const WsEvent& event);

// Reads `events` until the latest keyed connect's connection answers: "connected", a close, an error
// message, or `limit` counted from the call ("Handshake timed out (15 s)", the text of the production
// limit). Every event it takes is consumed, the "connected" one included; events of earlier connects are
// dropped unread. A closed channel leaves only the time-out. Never fails otherwise; cancellation throws
// `operation_aborted` and takes no event beyond those already read.
async::Awaitable<HandshakeOutcome>
wait_for_handshake(IncomingEvents events, std::chrono::steady_clock::duration limit = handshake_timeout);

} // namespace halvaro::core

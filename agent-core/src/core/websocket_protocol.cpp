// The socket-free parts of the WebSocket connection: addresses, envelopes, events.
#include <halvaro/core/websocket_protocol.hpp>
#include <halvaro/net/url.hpp>

namespace halvaro::core {

using support::Json;

// Appends the fixed node path to `ws_url` as given; only with a key is a query added, the key
// being query-encoded so characters such as '&' or '=' in it cannot split the query.
std::string node_endpoint_address(std::string_view ws_url, const std::optional<std::string>& api_key) {
    std::string address(ws_url);
    address += "/api/v1/ws/node";
    if (api_key) {
        address += "?apiKey=";
        address += net::encode_query_value(*api_key);
    }
    return address;
}

std::string envelope_text(std::string_view type, const Json& data, support::UtcTime now) {
    // The text of the envelope object, its three keys in byte order, written around the data's own text so
    // that the data is not copied into an envelope value for every message.
    std::string text = R"({"data":)";
    text += support::dump_json(data);
    text += R"(,"timestamp":)";
    // The time goes through `dump_json` as a JSON string, so it arrives quoted, like the type
    // after it.
    text += support::dump_json(Json(support::format_rfc3339(now)));
    text += R"(,"type":)";
    text += support::dump_json(Json(type));
    text += '}';
    return text;
}

namespace {

// A non-object message, or one without a string "type", leaves `type` empty and becomes Unknown
// with a null payload; "data" wins over "payload" when both exist, and is moved out of `message`.
WsEvent event_from_message(Json& message) {
    std::string type;
    Json payload;
    if (message.is_object()) {
        if (const auto found = message.find("type"); found != message.end() && found->is_string()) {
            type = found->get<std::string>();
        }
        if (const auto data = message.find("data"); data != message.end()) {
            payload = std::move(*data);
        } else if (const auto alternative = message.find("payload"); alternative != message.end()) {
            payload = std::move(*alternative);
        }
    }
    if (type == "connected") {
        return ws_event::Connected{};
    }
    if (type == "task:assign") {
        return ws_event::TaskAssigned{std::move(payload)};
    }
    // Both acknowledgement spellings give the same event.
    if (type == "node:heartbeat:ack" || type == "heartbeat:ack") {
        return ws_event::HeartbeatAck{};
    }
    if (type == "node:claimed") {
        return ws_event::NodeClaimed{std::move(payload)};
    }
    if (type == "error") {
        // An error payload without a string "message" is still an Error, told as "unknown".
        if (payload.is_object()) {
            if (const auto found = payload.find("message"); found != payload.end() && found->is_string()) {
                return ws_event::Error{found->get<std::string>()};
            }
        }
        return ws_event::Error{"unknown"};
    }
    return ws_event::Unknown{std::move(type), std::move(payload)};
}

} // namespace

// Text that is not JSON gives nullopt, which the read loop skips; the parser's cost goes with the
// event as the size it is queued under.
std::optional<ReadEvent> read_event(std::string_view text) {
    auto parsed = support::parse_json_costed(text);
    if (!parsed) {
        return std::nullopt;
    }
    return ReadEvent{.event = event_from_message(parsed->value), .cost = parsed->cost};
}

// As `read_event`, with the cost dropped.
std::optional<WsEvent> event_from_text(std::string_view text) {
    auto read = read_event(text);
    if (!read) {
        return std::nullopt;
    }
    return std::move(read->event);
}

} // namespace halvaro::core

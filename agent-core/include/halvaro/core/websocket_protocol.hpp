#pragma once

#include <halvaro/core/ws_event.hpp>
#include <halvaro/net/ws_message.hpp>
#include <halvaro/support/json.hpp>
#include <halvaro/support/time.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// The socket-free pieces of the node's WebSocket connection: the messages the writer sends, the node
// endpoint's address, the typed messages' envelope and the events the backend's text frames stand for.
namespace halvaro::core {

// One WebSocket message for the writer task (the transport's own type).
namespace ws_message = net::ws_message;
using WsMessage = net::WsMessage;

// The backend's node endpoint under `ws_url`, which is used exactly as given (a trailing "/" stays). With a
// key, also an empty one, "?apiKey=" follows with the key percent-encoded as a query value (RFC 3986
// unreserved characters stay as they are), so no key can add parameters or cut the address.
[[nodiscard]] std::string node_endpoint_address(std::string_view ws_url,
                                                const std::optional<std::string>& api_key);

// The text of a typed message: {"data":...,"timestamp":...,"type":...}, compact, every object's keys in
// ascending byte order, `now` in RFC 3339 with "+00:00".
[[nodiscard]] std::string envelope_text(std::string_view type, const support::Json& data,
                                        support::UtcTime now);

// The event a text frame stands for; nothing for text that is not JSON (or nests deeper than the JSON
// reader's limit, or costs more than its budget).
[[nodiscard]] std::optional<WsEvent> event_from_text(std::string_view text);

// As `event_from_text`, with what the message's value cost to build (`support::BuiltJson::cost`): about
// what the event holds while it waits for the agent, whatever the text's size.
struct ReadEvent {
    WsEvent event;
    std::size_t cost = 0;
};
[[nodiscard]] std::optional<ReadEvent> read_event(std::string_view text);

} // namespace halvaro::core

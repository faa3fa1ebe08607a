#pragma once

#include <halvaro/app/shell.hpp>
#include <halvaro/support/error.hpp>
#include <halvaro/support/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace halvaro::app {

// The messages the page-side script sends to the native side, each one JSON object with a `kind`.

// `invoke(command, args)`: answered with the envelope of `encode_answer`.
struct InvokeMessage {
    std::uint64_t call_id = 0;
    std::string command;
    support::Json args; // an object or a list; an empty object when the page sent none
};

// The page's listeners are in place; `page_token` names this document's instance of the script, and every
// event sent to it carries that token, so that a reloaded page drops what was meant for the one before.
struct ReadyMessage {
    std::string page_token;
};

// A click on a link that leaves the program.
struct OpenLinkMessage {
    std::string address;
};

using PageMessage = std::variant<InvokeMessage, ReadyMessage, OpenLinkMessage>;

// Decodes one message. Fails, naming the fault, for text that is not a JSON object, an unknown `kind`, or a
// member that is missing or of the wrong type.
[[nodiscard]] support::Result<PageMessage> decode_page_message(std::string_view text);

// The answer to call `call_id` as the page-side script reads it: {"id":N,"ok":true,"value":V} or
// {"error":"text","id":N,"ok":false}. The script resolves with V or rejects with the plain text.
[[nodiscard]] std::string encode_answer(std::uint64_t call_id, const IpcAnswer& answer);

// The text a call to an unknown command is rejected with.
[[nodiscard]] std::string command_not_found_text(std::string_view command);

} // namespace halvaro::app

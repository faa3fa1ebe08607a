#include "halvaro/app/ipc_envelope.hpp"

namespace halvaro::app {

namespace {

using support::fail;
using support::Json;

support::Result<std::string> string_member(const Json& message, std::string_view key) {
    const auto found = message.find(key);
    if (found == message.end() || !found->is_string()) {
        return fail("page message lacks the text member \"" + std::string(key) + "\"");
    }
    return found->get<std::string>();
}

support::Result<PageMessage> decode_invoke(const Json& message) {
    InvokeMessage invoke;
    const auto id = message.find("id");
    // Ids are counted by the page script from 1; anything a JavaScript number cannot hold exactly is not one.
    constexpr std::uint64_t largest_exact_id = (std::uint64_t{1} << 53) - 1;
    if (id == message.end() || !id->is_number_unsigned() || id->get<std::uint64_t>() > largest_exact_id) {
        return fail("page message lacks a call id");
    }
    invoke.call_id = id->get<std::uint64_t>();
    HALVARO_ASSIGN_OR_RETURN(invoke.command, string_member(message, "command"));
    const auto args = message.find("args");
    if (args == message.end() || args->is_null()) {
        invoke.args = Json::object();
    } else if (args->is_object() || args->is_array()) {
        invoke.args = *args;
    } else {
        return fail("page message's arguments are neither an object nor a list");
    }
    return invoke;
}

} // namespace

support::Result<PageMessage> decode_page_message(std::string_view text) {
    Json message;
    HALVARO_ASSIGN_OR_RETURN(message, support::parse_json(text));
    if (!message.is_object()) {
        return fail("page message is not a JSON object");
    }
    std::string kind;
    HALVARO_ASSIGN_OR_RETURN(kind, string_member(message, "kind"));
    if (kind == "invoke") {
        return decode_invoke(message);
    }
    if (kind == "ready") {
        std::string token;
        HALVARO_ASSIGN_OR_RETURN(token, string_member(message, "token"));
        if (token.empty()) {
            return fail("page message's token is empty");
        }
        return ReadyMessage{.page_token = std::move(token)};
    }
    if (kind == "open") {
        std::string address;
        HALVARO_ASSIGN_OR_RETURN(address, string_member(message, "address"));
        return OpenLinkMessage{.address = std::move(address)};
    }
    return fail("page message of an unknown kind");
}

std::string encode_answer(std::uint64_t call_id, const IpcAnswer& answer) {
    Json envelope = Json::object();
    envelope["id"] = call_id;
    envelope["ok"] = answer.ok;
    if (answer.ok) {
        envelope["value"] = answer.value;
    } else {
        // A rejection is always a plain text, whatever the value held.
        envelope["error"] = answer.value.is_string() ? answer.value : Json(support::dump_json(answer.value));
    }
    return support::dump_json(envelope);
}

std::string command_not_found_text(std::string_view command) {
    return "Command " + std::string(command) + " not found";
}

} // namespace halvaro::app

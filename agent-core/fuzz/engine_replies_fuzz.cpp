// A reply body of either engine, read as post_json reads it and given to every reply decoder.
#include "fuzz_check.hpp"
#include "replies.hpp"

#include <halvaro/support/json.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace halvaro;
    auto value = support::parse_json(fuzz::as_text(data, size), support::DuplicateKeys::mark);
    if (!value) {
        return 0;
    }
    (void)ai_engine::detail::decode_ollama_generate_reply(*value);
    (void)ai_engine::detail::decode_ollama_chat_reply(*value);
    (void)ai_engine::detail::decode_ollama_embedding_reply(*value);
    (void)ai_engine::detail::decode_openai_completion_reply(*value);
    (void)ai_engine::detail::decode_openai_chat_reply(*value);
    (void)ai_engine::detail::decode_openai_embedding_reply(*value);
    return 0;
}

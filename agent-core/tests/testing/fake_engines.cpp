#include <halvaro/testing/fake_engines.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>

namespace halvaro::testing {

using OrderedJson = nlohmann::ordered_json;

namespace {

std::string dump(const OrderedJson& value) {
    return value.dump();
}

OrderedJson completion_usage(std::uint32_t prompt_tokens, std::uint32_t completion_tokens) {
    return {{"prompt_tokens", prompt_tokens},
            {"completion_tokens", completion_tokens},
            {"total_tokens", prompt_tokens + completion_tokens}};
}

} // namespace

std::string ollama_generate_body(std::string_view response, std::optional<std::uint32_t> prompt_eval_count,
                                 std::optional<std::uint32_t> eval_count) {
    OrderedJson body;
    body["model"] = "llama2";
    body["created_at"] = "2023-08-04T19:22:45.499127Z";
    body["response"] = response;
    body["done"] = true;
    body["context"] = {1, 2, 3};
    body["total_duration"] = 5043500667ULL;
    body["load_duration"] = 5025959;
    if (prompt_eval_count) {
        body["prompt_eval_count"] = *prompt_eval_count;
    }
    body["prompt_eval_duration"] = 325953000;
    if (eval_count) {
        body["eval_count"] = *eval_count;
    }
    body["eval_duration"] = 4709213000ULL;
    return dump(body);
}

std::string ollama_chat_body(std::string_view content, std::optional<std::uint32_t> prompt_eval_count,
                             std::optional<std::uint32_t> eval_count) {
    OrderedJson body;
    body["model"] = "llama2";
    body["created_at"] = "2023-12-12T14:13:43.416799Z";
    body["message"] = {{"role", "assistant"}, {"content", content}};
    body["done"] = true;
    body["total_duration"] = 5191566416ULL;
    body["load_duration"] = 2154458;
    if (prompt_eval_count) {
        body["prompt_eval_count"] = *prompt_eval_count;
    }
    body["prompt_eval_duration"] = 383809000;
    if (eval_count) {
        body["eval_count"] = *eval_count;
    }
    body["eval_duration"] = 4799921000ULL;
    return dump(body);
}

std::string ollama_embedding_body(const std::vector<double>& embedding) {
    OrderedJson body;
    body["embedding"] = embedding;
    return dump(body);
}

std::string openai_completion_body(std::string_view text, std::uint32_t prompt_tokens,
                                   std::uint32_t completion_tokens) {
    OrderedJson choice;
    choice["text"] = text;
    choice["index"] = 0;
    choice["logprobs"] = nullptr;
    choice["finish_reason"] = "length";
    OrderedJson body;
    body["id"] = "cmpl-uqkvlQyYK7bGYrRHQ0eXlWi7";
    body["object"] = "text_completion";
    body["created"] = 1589478378;
    body["model"] = "gpt-3.5-turbo-instruct";
    body["choices"] = OrderedJson::array({choice});
    body["usage"] = completion_usage(prompt_tokens, completion_tokens);
    return dump(body);
}

std::string openai_chat_body(std::string_view content, std::uint32_t prompt_tokens,
                             std::uint32_t completion_tokens) {
    OrderedJson choice;
    choice["index"] = 0;
    choice["message"] = {{"role", "assistant"}, {"content", content}};
    choice["logprobs"] = nullptr;
    choice["finish_reason"] = "stop";
    OrderedJson body;
    body["id"] = "chatcmpl-123";
    body["object"] = "chat.completion";
    body["created"] = 1677652288;
    body["model"] = "gpt-4o-mini";
    body["choices"] = OrderedJson::array({choice});
    body["usage"] = completion_usage(prompt_tokens, completion_tokens);
    return dump(body);
}

std::string openai_embedding_body(const std::vector<double>& embedding, std::uint32_t prompt_tokens) {
    OrderedJson data;
    data["object"] = "embedding";
    data["embedding"] = embedding;
    data["index"] = 0;
    OrderedJson body;
    body["object"] = "list";
    body["data"] = OrderedJson::array({data});
    body["model"] = "text-embedding-ada-002";
    body["usage"] = {{"prompt_tokens", prompt_tokens}, {"total_tokens", prompt_tokens}};
    return dump(body);
}

Reply slow_reply(unsigned status, const std::string& body, std::size_t piece_bytes,
                 std::chrono::milliseconds delay) {
    Reply reply{.status = status, .headers = {{"Content-Type", "application/json"}}, .chunk_delay = delay};
    const std::size_t step = std::max<std::size_t>(piece_bytes, 1);
    for (std::size_t at = 0; at < body.size(); at += step) {
        reply.chunks.push_back(body.substr(at, step));
    }
    return reply;
}

Reply stalled_body_reply() {
    return {.status = 200,
            .headers = {{"Content-Type", "application/json"}},
            .body = ollama_generate_body("never complete"),
            .stall_after_body_bytes = 10};
}

Reply no_reply() {
    return {.silent = true};
}

FakeOllama::FakeOllama() {
    on_generate(Reply::json(200, ollama_generate_body("The sky is blue because of Rayleigh scattering.")));
    on_chat(Reply::json(200, ollama_chat_body("Hello! How are you today?")));
    on_embeddings(Reply::json(200, ollama_embedding_body({0.5670403838157654, 0.009260174818336964, -0.5})));
}

FakeOpenAi::FakeOpenAi() {
    script_defaults();
}

FakeOpenAi::FakeOpenAi(const CertifiedKey& tls_identity)
    : FakeEngineServer(tls_identity) {
    script_defaults();
}

void FakeOpenAi::script_defaults() {
    on_completions(Reply::json(200, openai_completion_body("\n\nThis is indeed a test")));
    on_chat(Reply::json(200, openai_chat_body("\n\nHello there, how may I assist you today?")));
    on_embeddings(Reply::json(200, openai_embedding_body({0.0023064255, -0.009327292, -0.0028842222})));
}

} // namespace halvaro::testing

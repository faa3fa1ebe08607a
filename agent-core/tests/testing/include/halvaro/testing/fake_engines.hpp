#pragma once

#include <halvaro/testing/fake_http_server.hpp>
#include <halvaro/testing/test_ca.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Loopback stand-ins for the two inference back ends. Each answers its three POST routes from a script whose
// defaults are replies shaped like the engines' documented examples, keys the agent ignores included, and
// records every request exactly as it arrived (method, target, headers, body bytes).
namespace halvaro::testing {

// Bodies shaped like the local engine's documented replies ("model", "created_at", "done", durations,
// "context"); a count left out is missing from the body.
[[nodiscard]] std::string ollama_generate_body(std::string_view response,
                                               std::optional<std::uint32_t> prompt_eval_count = 26,
                                               std::optional<std::uint32_t> eval_count = 290);
[[nodiscard]] std::string ollama_chat_body(std::string_view content,
                                           std::optional<std::uint32_t> prompt_eval_count = 26,
                                           std::optional<std::uint32_t> eval_count = 298);
[[nodiscard]] std::string ollama_embedding_body(const std::vector<double>& embedding);

// Bodies shaped like the OpenAI API's documented replies ("id", "object", "created", "model",
// "choices[].index", "finish_reason", "usage.total_tokens").
[[nodiscard]] std::string openai_completion_body(std::string_view text, std::uint32_t prompt_tokens = 5,
                                                 std::uint32_t completion_tokens = 7);
[[nodiscard]] std::string openai_chat_body(std::string_view content, std::uint32_t prompt_tokens = 9,
                                           std::uint32_t completion_tokens = 12);
// The API counts no completion tokens for embeddings: its usage has "prompt_tokens" and "total_tokens".
[[nodiscard]] std::string openai_embedding_body(const std::vector<double>& embedding,
                                                std::uint32_t prompt_tokens = 8);

// Replies for the slow paths of a back end.
// `body` in pieces of about `piece_bytes`, `delay` apart.
[[nodiscard]] Reply slow_reply(unsigned status, const std::string& body, std::size_t piece_bytes,
                               std::chrono::milliseconds delay);
// A head announcing a JSON body of which only the first bytes ever come; the connection stays open until
// the client leaves.
[[nodiscard]] Reply stalled_body_reply();
// The request is read and never answered.
[[nodiscard]] Reply no_reply();

// What both fakes are: one loopback server with POST routes, its address and its record of requests.
class FakeEngineServer {
public:
    [[nodiscard]] std::string base_url() const { return server_.base_url(); }
    [[nodiscard]] std::vector<RecordedRequest> requests() const { return server_.requests(); }
    // Further routes, connection counts and waits.
    [[nodiscard]] FakeHttpServer& server() noexcept { return server_; }

protected:
    FakeEngineServer() = default;
    explicit FakeEngineServer(const CertifiedKey& tls_identity)
        : server_(tls_identity) {}

    void on_post(std::string_view path, Reply reply) {
        server_.on("POST", std::string(path), std::move(reply));
    }

private:
    FakeHttpServer server_;
};

class FakeOllama : public FakeEngineServer {
public:
    static constexpr std::string_view generate_path = "/api/generate";
    static constexpr std::string_view chat_path = "/api/chat";
    static constexpr std::string_view embeddings_path = "/api/embeddings";

    FakeOllama(); // the default replies: the documented examples

    void on_generate(Reply reply) { on_post(generate_path, std::move(reply)); }
    void on_chat(Reply reply) { on_post(chat_path, std::move(reply)); }
    void on_embeddings(Reply reply) { on_post(embeddings_path, std::move(reply)); }
};

class FakeOpenAi : public FakeEngineServer {
public:
    static constexpr std::string_view completions_path = "/v1/completions";
    static constexpr std::string_view chat_path = "/v1/chat/completions";
    static constexpr std::string_view embeddings_path = "/v1/embeddings";

    FakeOpenAi();                                          // plain HTTP
    explicit FakeOpenAi(const CertifiedKey& tls_identity); // HTTPS

    void on_completions(Reply reply) { on_post(completions_path, std::move(reply)); }
    void on_chat(Reply reply) { on_post(chat_path, std::move(reply)); }
    void on_embeddings(Reply reply) { on_post(embeddings_path, std::move(reply)); }

private:
    void script_defaults();
};

} // namespace halvaro::testing

#pragma once

#include <halvaro/ai_engine/provider.hpp>
#include <halvaro/ai_engine/task_output.hpp>
#include <halvaro/async/executor.hpp>
#include <halvaro/inference/task_data.hpp>
#include <halvaro/net/http_client.hpp>
#include <halvaro/support/error.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvaro::ai_engine {

// Runs one request of a task on the local engine's HTTP interface: a completion as generate, chat,
// embeddings. Every call is one POST with a compact JSON body and one reply read whole, never streamed; no
// credential is sent.
//
// Thread safety: read-only after construction; any number of calls may run at once. The provider must
// outlive each call. A call that is abandoned (its coroutine cancelled or destroyed) closes its connection
// at once and leaves nothing behind.
class OllamaProvider final : public Provider {
public:
    static constexpr std::chrono::seconds timeout{300};

    // One total deadline of `timeout` per request, from sending until the whole reply is read; a reply body
    // of at most `net::default_max_body_bytes` (64 MiB).
    [[nodiscard]] static net::HttpClientOptions default_options();

    // `base_url` loses every trailing "/"; it is not parsed until a request is sent. Throws
    // std::runtime_error("failed to build HTTP client") when the HTTP stack cannot start.
    explicit OllamaProvider(std::string_view base_url, net::HttpClientOptions options = default_options());

    [[nodiscard]] const std::string& base_url() const noexcept { return base_url_; }

    // The operations are "generate" (a completion), "chat" and "embedding". Each fails with
    // "ollama <operation>: request failed" (no reply head arrived),
    // "...: non-2xx status" (400 to 599; the body is not read) or "...: failed to parse response" (the body
    // could not be read whole, "response body exceeds {max_body_bytes} bytes" among the causes, or is not
    // the reply record), over the client's or the JSON reader's error.
    // The counts: input from "prompt_eval_count", output from "eval_count".
    [[nodiscard]] async::Awaitable<support::Result<TaskOutput>>
    complete(std::string model, std::string prompt, std::optional<std::uint32_t> max_tokens,
             std::optional<float> temperature) const override;
    [[nodiscard]] async::Awaitable<support::Result<TaskOutput>>
    chat(std::string model, std::vector<inference::ChatMessage> messages,
         std::optional<std::uint32_t> max_tokens, std::optional<float> temperature) const override;
    // The engine counts no tokens for embeddings: both counts are 0.
    [[nodiscard]] async::Awaitable<support::Result<EmbeddingOutput>> embed(std::string model,
                                                                           std::string input) const override;

private:
    std::string base_url_;
    net::HttpClient client_;
};

} // namespace halvaro::ai_engine

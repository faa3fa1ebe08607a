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
#include <utility>
#include <vector>

namespace halvaro::ai_engine {

// The public OpenAI API's root, used when no base address is configured.
inline constexpr std::string_view openai_default_base_url = "https://api.openai.com";
// The API form needs some bearer key; this public placeholder stands in when none is configured. It is not
// a credential, and it only ever lives in the provider: it is never written to the configuration.
inline constexpr std::string_view openai_placeholder_key = "xq-dummyvalue1";

// Runs one request of a task on an HTTP API in the OpenAI style: completions, chat completions,
// embeddings. Every call is one POST with a compact JSON body and a bearer key, and one reply read whole.
//
// Thread safety: read-only after construction; any number of calls may run at once. The provider must
// outlive each call. A call that is abandoned (its coroutine cancelled or destroyed) closes its connection
// at once and leaves nothing behind.
class OpenAIProvider final : public Provider {
public:
    static constexpr std::chrono::seconds timeout{120};

    // One total deadline of `timeout` per request, from sending until the whole reply is read; a reply body
    // of at most `net::default_max_body_bytes` (64 MiB).
    [[nodiscard]] static net::HttpClientOptions default_options();

    // A given base address or key is used as it is, an empty one included; only an absent one is replaced
    // (by `openai_default_base_url`, `openai_placeholder_key`). The base address, the API's root without
    // "/v1", loses every trailing "/" and is not parsed until a request is sent. Throws
    // std::runtime_error("failed to build HTTP client") when the HTTP stack cannot start.
    OpenAIProvider(std::optional<std::string> base_url, std::optional<std::string> api_key,
                   net::HttpClientOptions options = default_options());

    [[nodiscard]] const std::string& base_url() const noexcept { return base_url_; }

    // "Authorization" and "Bearer " followed by the key.
    [[nodiscard]] std::pair<std::string, std::string> auth_header() const;

    // The operations are "completion", "chat" and "embedding". Each fails with
    // "openai <operation>: request failed" (no reply head arrived, or a key that
    // cannot stand in a header), "...: non-2xx status" (400 to 599; the body is not read) or
    // "...: parse failed" (the body could not be read whole, "response body exceeds {max_body_bytes} bytes"
    // among the causes, or is not the reply record), over the client's or the JSON reader's error; the key
    // never appears in an error. Only the first choice (or data element) is used, though every one must
    // decode; none gives an empty result. The counts come from "usage": input from "prompt_tokens", output
    // from "completion_tokens".
    [[nodiscard]] async::Awaitable<support::Result<TaskOutput>>
    complete(std::string model, std::string prompt, std::optional<std::uint32_t> max_tokens,
             std::optional<float> temperature) const override;
    [[nodiscard]] async::Awaitable<support::Result<TaskOutput>>
    chat(std::string model, std::vector<inference::ChatMessage> messages,
         std::optional<std::uint32_t> max_tokens, std::optional<float> temperature) const override;
    [[nodiscard]] async::Awaitable<support::Result<EmbeddingOutput>> embed(std::string model,
                                                                           std::string input) const override;

private:
    std::string base_url_;
    std::string api_key_; // credential: never logged, never part of an error
    net::HttpClient client_;
};

} // namespace halvaro::ai_engine

#include <halvaro/ai_engine/ai_engine.hpp>
#include <halvaro/support/json.hpp>

#include <algorithm>
#include <stdexcept>

namespace halvaro::ai_engine {

namespace asio = boost::asio;
using support::Result;

namespace {

// Lower-casing the whole text and comparing it with "openai" comes down to this: no other character lowers
// to one of those ASCII letters alone.
bool selects_openai(std::string_view provider) {
    constexpr std::string_view openai = "openai";
    return std::ranges::equal(
        provider, openai, [](char c, char o) { return (c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c) == o; });
}

Result<TaskOutput> embedding_output(Result<EmbeddingOutput> embedding) {
    if (!embedding) {
        return std::unexpected(std::move(embedding.error()));
    }
    return TaskOutput{.response = embedding_text(embedding->embedding),
                      .input = embedding->input,
                      .output = embedding->output};
}

} // namespace

AiEngine::AiEngine(const core::AiEngineConfig& config)
    : use_openai_(selects_openai(config.provider)) {
    if (use_openai_) {
        openai_.emplace(config.openai_base_url, config.openai_api_key);
    } else {
        ollama_.emplace(config.ollama_url);
    }
}

asio::awaitable<Result<TaskOutput>> AiEngine::execute_task(core::TaskData task) const {
    if (task.task_type == "chat") {
        auto payload =
            support::with_context(core::decode_chat_payload(task.request_data), "invalid chat payload");
        if (!payload) {
            co_return std::unexpected(std::move(payload.error()));
        }
        if (use_openai()) {
            auto output =
                co_await openai_->openai_chat(std::move(task.model_name), std::move(payload->messages),
                                              payload->max_tokens, payload->temperature);
            co_return output;
        }
        auto output = co_await ollama_->ollama_chat(std::move(task.model_name), std::move(payload->messages),
                                                    payload->max_tokens, payload->temperature);
        co_return output;
    }

    if (task.task_type == "completion") {
        auto payload = support::with_context(core::decode_completion_payload(task.request_data),
                                             "invalid completion payload");
        if (!payload) {
            co_return std::unexpected(std::move(payload.error()));
        }
        if (use_openai()) {
            auto output =
                co_await openai_->openai_complete(std::move(task.model_name), std::move(payload->prompt),
                                                  payload->max_tokens, payload->temperature);
            co_return output;
        }
        auto output =
            co_await ollama_->ollama_generate(std::move(task.model_name), std::move(payload->prompt),
                                              payload->max_tokens, payload->temperature);
        co_return output;
    }

    if (task.task_type == "embedding") {
        auto payload = support::with_context(core::decode_embedding_payload(task.request_data),
                                             "invalid embedding payload");
        if (!payload) {
            co_return std::unexpected(std::move(payload.error()));
        }
        if (use_openai()) {
            auto embedding =
                co_await openai_->openai_embed(std::move(task.model_name), std::move(payload->input));
            co_return embedding_output(std::move(embedding));
        }
        auto embedding =
            co_await ollama_->ollama_embed(std::move(task.model_name), std::move(payload->input));
        co_return embedding_output(std::move(embedding));
    }

    co_return support::fail("unsupported task type: " + task.task_type);
}

bool AiEngine::use_openai() const {
    // Construction always builds the provider it selects: a missing one is a broken engine, not a task
    // failure.
    if (use_openai_ && !openai_) {
        throw std::logic_error("openai not initialised");
    }
    if (!use_openai_ && !ollama_) {
        throw std::logic_error("ollama not initialised");
    }
    return use_openai_;
}

std::string embedding_text(const std::vector<double>& embedding) {
    return support::dump_json(support::Json(embedding));
}

} // namespace halvaro::ai_engine

#include <halvaro/ai_engine/ai_engine.hpp>
#include <halvaro/ai_engine/ollama_provider.hpp>
#include <halvaro/ai_engine/openai_provider.hpp>
#include <halvaro/support/json.hpp>

#include <algorithm>
#include <stdexcept>
#include <string_view>

namespace halvaro::ai_engine {

using support::Result;

namespace {

std::unique_ptr<const Provider> make_ollama(const inference::AiEngineConfig& config) {
    return std::make_unique<const OllamaProvider>(config.ollama_url);
}

std::unique_ptr<const Provider> make_openai(const inference::AiEngineConfig& config) {
    return std::make_unique<const OpenAIProvider>(config.openai_base_url, config.openai_api_key);
}

struct NamedProvider {
    std::string_view name;
    std::unique_ptr<const Provider> (*make)(const inference::AiEngineConfig&);
};

// Every provider a configuration can name. The first one also serves every name that is not listed.
constexpr NamedProvider named_providers[] = {
    {"ollama", &make_ollama},
    {"openai", &make_openai},
};

// A name is compared after lower-casing the configured text. Lower-casing ASCII letters alone gives the same
// answer as full Unicode lower-casing as long as the names hold only lower-case ASCII letters other than
// 'k' (U+212A KELVIN SIGN lowers to that 'k'; no other character lowers to a lone ASCII letter).
constexpr bool matches_as_lower_case(std::string_view name) {
    return !name.empty() &&
           std::ranges::all_of(name, [](char c) { return c >= 'a' && c <= 'z' && c != 'k'; });
}
static_assert(std::ranges::all_of(named_providers,
                                  [](const NamedProvider& p) { return matches_as_lower_case(p.name); }),
              "a provider's name must survive the ASCII lower-casing of the configured text");

std::string ascii_lower_case(std::string_view text) {
    std::string lower(text);
    std::ranges::transform(lower, lower.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
    });
    return lower;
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

std::unique_ptr<const Provider> make_provider(const inference::AiEngineConfig& config) {
    const std::string name = ascii_lower_case(config.provider);
    const auto* const named = std::ranges::find(named_providers, name, &NamedProvider::name);
    const NamedProvider& chosen = named != std::ranges::end(named_providers) ? *named : named_providers[0];
    return chosen.make(config);
}

AiEngine::AiEngine(const inference::AiEngineConfig& config)
    : AiEngine(make_provider(config)) {}

AiEngine::AiEngine(std::unique_ptr<const Provider> provider)
    : provider_(std::move(provider)) {
    if (!provider_) {
        throw std::invalid_argument("an AI engine needs a provider");
    }
}

async::Awaitable<Result<TaskOutput>> AiEngine::execute_task(inference::TaskData task) const {
    if (task.task_type == "chat") {
        auto payload =
            support::with_context(inference::decode_chat_payload(task.request_data), "invalid chat payload");
        if (!payload) {
            co_return std::unexpected(std::move(payload.error()));
        }
        auto output = co_await provider_->chat(std::move(task.model_name), std::move(payload->messages),
                                               payload->max_tokens, payload->temperature);
        co_return output;
    }

    if (task.task_type == "completion") {
        auto payload = support::with_context(inference::decode_completion_payload(task.request_data),
                                             "invalid completion payload");
        if (!payload) {
            co_return std::unexpected(std::move(payload.error()));
        }
        auto output = co_await provider_->complete(std::move(task.model_name), std::move(payload->prompt),
                                                   payload->max_tokens, payload->temperature);
        co_return output;
    }

    if (task.task_type == "embedding") {
        auto payload = support::with_context(inference::decode_embedding_payload(task.request_data),
                                             "invalid embedding payload");
        if (!payload) {
            co_return std::unexpected(std::move(payload.error()));
        }
        auto embedding = co_await provider_->embed(std::move(task.model_name), std::move(payload->input));
        co_return embedding_output(std::move(embedding));
    }

    co_return support::fail("unsupported task type: " + task.task_type);
}

std::string embedding_text(const std::vector<double>& embedding) {
    return support::dump_json(support::Json(embedding));
}

} // namespace halvaro::ai_engine

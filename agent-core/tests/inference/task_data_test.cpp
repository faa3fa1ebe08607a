#include <halvaro/inference/task_data.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace halvaro::inference {
namespace {

using namespace std::chrono;
using support::Json;
using ::testing::HasSubstr;

const support::UtcTime decoding_time = support::UtcTime{sys_days{2026y / 12 / 15}} + 9h;

support::Result<TaskData> decode(std::string_view text) {
    auto json = support::parse_json(text);
    if (!json) {
        return std::unexpected(json.error());
    }
    return decode_task_data(*json, [] { return decoding_time; });
}

TEST(TaskDataDecoding, TakesPrimaryKeysAliasesAndTheArrayForm) {
    struct Case {
        const char* name;
        const char* json;
        std::uint8_t priority;
        support::UtcTime created_at;
    };
    const auto created = support::UtcTime{sys_days{2025y / 3 / 1}} + 8h + 15min;
    const Case cases[] = {
        {"primary keys, defaults for priority and time",
         R"({"taskId":"t1","taskType":"chat","modelName":"m","requestData":{"x":1}})", 0, decoding_time},
        {"aliases decode the same", R"({"id":"t1","type":"chat","modelName":"m","requestData":{"x":1}})", 0,
         decoding_time},
        {"unknown keys are dropped",
         R"({"taskId":"t1","taskType":"chat","modelName":"m","requestData":{"x":1},"extra":[1,{}]})", 0,
         decoding_time},
        {"priority bounds and a time with an offset",
         R"({"taskId":"t1","taskType":"chat","modelName":"m","requestData":{"x":1},"priority":255,
             "createdAt":"2025-03-01T10:15:00+02:00"})",
         255, created},
        {"four-element array", R"(["t1","chat","m",{"x":1}])", 0, decoding_time},
        {"six-element array", R"(["t1","chat","m",{"x":1},7,"2025-03-01T08:15:00Z"])", 7, created},
    };
    for (const auto& c : cases) {
        auto task = decode(c.json);
        ASSERT_TRUE(task) << c.name << ": " << task.error().chain();
        EXPECT_EQ(task->task_id, "t1") << c.name;
        EXPECT_EQ(task->task_type, "chat") << c.name;
        EXPECT_EQ(task->model_name, "m") << c.name;
        EXPECT_EQ(task->request_data, Json({{"x", 1}})) << c.name;
        EXPECT_EQ(task->priority, c.priority) << c.name;
        EXPECT_EQ(task->created_at, c.created_at) << c.name;
    }
}

TEST(TaskDataDecoding, NullRequestDataCountsAsGiven) {
    auto task = decode(R"({"taskId":"t","taskType":"x","modelName":"m","requestData":null})");
    ASSERT_TRUE(task);
    EXPECT_TRUE(task->request_data.is_null());
    EXPECT_EQ(task->task_type, "x");
}

TEST(TaskDataDecoding, RefusesDuplicatesMissingFieldsAndWrongValues) {
    struct Case {
        const char* json;
        const char* says;
    };
    const Case cases[] = {
        // A key and its alias are one field, even holding the same text.
        {R"({"id":"t","taskId":"t","taskType":"c","modelName":"m","requestData":1})",
         "duplicate field `taskId`"},
        {R"({"taskType":"c","type":"c","taskId":"t","modelName":"m","requestData":1})",
         "duplicate field `taskType`"},
        // Required fields are checked in field order.
        {R"({"modelName":"m"})", "missing field `taskId`"},
        {R"({"taskId":"t","modelName":"m","requestData":1})", "missing field `taskType`"},
        {R"({"taskId":"t","taskType":"c","requestData":1})", "missing field `modelName`"},
        {R"({"taskId":"t","taskType":"c","modelName":"m"})", "missing field `requestData`"},
        {R"({"taskId":7,"taskType":"c","modelName":"m","requestData":1})", "invalid type: integer `7`"},
        {R"({"taskId":"t","taskType":"c","modelName":"m","requestData":1,"priority":256})", "expected u8"},
        {R"({"taskId":"t","taskType":"c","modelName":"m","requestData":1,"priority":-1})", "expected u8"},
        {R"({"taskId":"t","taskType":"c","modelName":"m","requestData":1,"priority":1.5})", "floating point"},
        {R"({"taskId":"t","taskType":"c","modelName":"m","requestData":1,"priority":null})", "null"},
        {R"({"taskId":"t","taskType":"c","modelName":"m","requestData":1,"createdAt":"yesterday"})",
         "RFC 3339"},
        {R"({"taskId":"t","taskType":"c","modelName":"m","requestData":1,"createdAt":null})", "null"},
        // Regression: a creation time beyond the clock's range overflowed while it was read.
        {R"(["t","c","m",1,0,"9999-12-31T00:00:00Z"])", "RFC 3339"},
        {R"(["t","c","m"])", "invalid length 3, expected struct TaskData with 6 elements"},
        {R"(["t","c","m",1,0,"2025-03-01T08:15:00Z",null])",
         "invalid length 7, expected fewer elements in array"},
        {R"("t")", "expected struct TaskData"},
        {R"(null)", "expected struct TaskData"},
    };
    for (const auto& c : cases) {
        auto task = decode(c.json);
        ASSERT_FALSE(task) << c.json;
        EXPECT_THAT(task.error().chain(), HasSubstr(c.says)) << c.json;
    }
}

TEST(PayloadDecoding, ReadsEachTaskTypesPayload) {
    auto chat = decode_chat_payload(
        Json::parse(R"({"messages":[{"role":"user","content":"hi"},["system","be brief"]],"max_tokens":5,
                         "temperature":1})"));
    ASSERT_TRUE(chat) << chat.error().chain();
    EXPECT_EQ(chat->messages, (std::vector<ChatMessage>{{"user", "hi"}, {"system", "be brief"}}));
    EXPECT_EQ(chat->max_tokens, 5U);
    EXPECT_EQ(chat->temperature, 1.0F);

    auto empty_chat = decode_chat_payload(Json::parse(R"({"messages":[],"temperature":null})"));
    ASSERT_TRUE(empty_chat);
    EXPECT_EQ(*empty_chat, ChatPayload{});

    auto completion = decode_completion_payload(Json::parse(R"(["say", 4294967295, 0.7])"));
    ASSERT_TRUE(completion) << completion.error().chain();
    EXPECT_EQ(completion->prompt, "say");
    EXPECT_EQ(completion->max_tokens, 4294967295U);
    EXPECT_EQ(completion->temperature, 0.7F);

    auto embedding = decode_embedding_payload(Json::parse(R"({"input":"text"})"));
    ASSERT_TRUE(embedding);
    EXPECT_EQ(embedding->input, "text");
}

TEST(PayloadDecoding, RefusesMalformedPayloads) {
    struct Case {
        const char* name;
        support::Result<bool> outcome;
        const char* says;
    };
    const auto fails = [](auto result) -> support::Result<bool> {
        if (result) {
            return true;
        }
        return std::unexpected(result.error());
    };
    const Case cases[] = {
        {"message without content",
         fails(decode_chat_payload(Json::parse(R"({"messages":[{"role":"user"}]})"))),
         "missing field `content`"},
        {"messages not a list", fails(decode_chat_payload(Json::parse(R"({"messages":"hi"})"))),
         "a sequence"},
        {"max_tokens with a fraction",
         fails(decode_completion_payload(Json::parse(R"({"prompt":"p","max_tokens":100.0})"))),
         "floating point"},
        {"max_tokens beyond 32 bits",
         fails(decode_completion_payload(Json::parse(R"({"prompt":"p","max_tokens":4294967296})"))),
         "expected u32"},
        {"temperature as text",
         fails(decode_completion_payload(Json::parse(R"({"prompt":"p","temperature":"hot"})"))),
         "expected f32"},
        {"payload of null", fails(decode_completion_payload(Json(nullptr))),
         "expected struct CompletionPayload"},
        {"embedding of a list", fails(decode_embedding_payload(Json::parse(R"({"input":["a"]})"))),
         "a string"},
        {"embedding array too long", fails(decode_embedding_payload(Json::parse(R"(["a","b"])"))),
         "fewer elements in array"},
        {"empty embedding array", fails(decode_embedding_payload(Json::array())),
         "expected struct EmbeddingPayload with 1 element"},
        {"short message array", fails(decode_chat_payload(Json::parse(R"({"messages":[["user"]]})"))),
         "expected struct ChatMessage with 2 elements"},
        {"empty chat array", fails(decode_chat_payload(Json::array())),
         "expected struct ChatPayload with 3 elements"},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.outcome) << c.name;
        EXPECT_THAT(c.outcome.error().chain(), HasSubstr(c.says)) << c.name;
    }
}

TEST(ChatMessageJson, WritesRoleBeforeContent) {
    EXPECT_EQ(support::dump_json(chat_message_json({"user", "hi"})), R"({"role":"user","content":"hi"})");
}

} // namespace
} // namespace halvaro::inference

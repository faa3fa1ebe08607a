#include <halvaro/support/json.hpp>
#include <halvaro/support/json_record.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace halvaro::support {
namespace {

using ::testing::HasSubstr;

std::string nested_arrays(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

TEST(StrictJson, AcceptsOneValueWithSurroundingWhiteSpace) {
    auto value = parse_json(" {\"a\": [1, -2, 3.5, \"\xC3\xA9\", null, true]}\n");
    ASSERT_TRUE(value) << value.error().top();
    EXPECT_EQ((*value)["a"][3], "\xC3\xA9");
    EXPECT_TRUE((*value)["a"][0].is_number_unsigned());
    EXPECT_TRUE((*value)["a"][1].is_number_integer());
}

TEST(StrictJson, RefusesWhatIsNotExactlyOneWellFormedValue) {
    struct Case {
        const char* name;
        std::string text;
        const char* says;
    };
    const Case cases[] = {
        {"empty", "", "unexpected end of input"},
        {"trailing text", "{} x", "syntax error"},
        {"two values", "1 2", "syntax error"},
        {"comment", "{} // note", "syntax error"},
        {"byte order mark", "\xEF\xBB\xBF{}", "byte order mark"},
        {"invalid UTF-8 in a string", "\"\xC0\xAF\"", "UTF-8"},
        {"lone surrogate escape", R"("\ud800")", "surrogate"},
        {"too deep", nested_arrays(129), "nesting deeper than 128 levels"},
        {"too deep and unterminated", std::string(100000, '['), "nesting deeper than 128 levels"},
    };
    for (const auto& c : cases) {
        auto value = parse_json(c.text, DuplicateKeys::reject);
        ASSERT_FALSE(value) << c.name;
        EXPECT_THAT(value.error().top(), HasSubstr(c.says)) << c.name;
        EXPECT_THAT(value.error().top(), ::testing::Not(HasSubstr("[json.exception"))) << c.name;
    }
}

TEST(StrictJson, KeepsTheLastOfRepeatedKeysOrRefusesThemForRecords) {
    auto value = parse_json(R"({"a": 1, "x": [{"k": 1, "k": 2}], "a": 3})");
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, Json::parse(R"({"a": 3, "x": [{"k": 2}]})"));

    for (const char* text : {R"({"a": 1, "a": 1})", R"({"x": [{"k": 1, "k": 2}]})"}) {
        auto refused = parse_json(text, DuplicateKeys::reject);
        ASSERT_FALSE(refused) << text;
        EXPECT_THAT(refused.error().top(), HasSubstr("duplicate key")) << text;
    }
}

TEST(StrictJson, MarksRepeatedKeysSoThatOnlyKnownFieldsRefuseThem) {
    // "name" is a field of Pair, "extra" is not; the repeats sit at the top and inside a nested object.
    auto value = parse_json(R"({"name": "a", "extra": {"k": 1, "k": [2]}, "extra": 3, "name": "b"})",
                            DuplicateKeys::mark);
    ASSERT_TRUE(value) << value.error().top();
    EXPECT_TRUE(is_duplicate_marker((*value)["name"]));
    EXPECT_TRUE(is_duplicate_marker((*value)["extra"]));
    constexpr FieldKey fields[] = {{"name"}};
    auto known = RecordFields::read(*value, fields, "Pair", "struct Pair with 1 element");
    ASSERT_FALSE(known);
    EXPECT_EQ(known.error().top(), "duplicate field `name`");

    auto unknown_only = parse_json(R"({"name": "a", "x": {"k": 1, "k": 2}, "x": 1})", DuplicateKeys::mark);
    ASSERT_TRUE(unknown_only);
    EXPECT_TRUE(RecordFields::read(*unknown_only, fields, "Pair", "struct Pair with 1 element"));
    EXPECT_FALSE(is_duplicate_marker(Json::parse(R"({"k": 1})")["k"]));
}

TEST(StrictJson, AcceptsNestingUpToTheLimit) {
    EXPECT_TRUE(parse_json(nested_arrays(128)));
}

// `count` copies of `value` in one array.
std::string array_of(std::size_t count, std::string_view value) {
    std::string text = "[";
    text.reserve(count * (value.size() + 1) + 2);
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) {
            text += ',';
        }
        text += value;
    }
    text += ']';
    return text;
}

// The budget counts what the value holds, so that tiny values count at their cost, not at their text (an
// empty object in an array takes close to 100 bytes), and the parse stops once it is spent, however long
// the text. The rows use a budget of 1 MiB; the node's own is exercised at full size in the flood suite.
TEST(StrictJson, RefusesADocumentThatCostsMoreThanTheBudgetOnceBuilt) {
    constexpr std::size_t budget = std::size_t{1} << 20;
    // Each text is made only when its row runs: `count` copies of `value` in one array.
    struct Case {
        const char* name;
        std::size_t count;
        std::string value;
        bool parses;
    };
    const Case cases[] = {
        // 10,000 empty objects: about 940 KiB once built, just within.
        {"empty objects within", 10'000, "{}", true},
        // 11,500: about 1.08 MiB, just past.
        {"empty objects past", 11'500, "{}", false},
        // A text of 6 MB that would take about 200 MiB: refused after its first 35 KB.
        {"2 million empty objects", 2'000'000, "{}", false},
        {"2 million empty arrays", 2'000'000, "[]", false},
        // Each value has its slot: 70,000 zeros.
        {"zeros past", 70'000, "0", false},
        // Members count as their tree's nodes: 6,000 objects of one member are past only with them.
        {"objects of one member", 6'000, R"({"":0})", false},
        // A string counts its characters and little besides: one of 900 KiB is within.
        {"a long string within", 1, '"' + std::string(std::size_t{900} << 10, 'a') + '"', true},
        // Two of 600 KiB are past.
        {"strings past", 2, '"' + std::string(std::size_t{600} << 10, 'a') + '"', false},
        // Keys count their characters too.
        {"long keys past", 2, R"({")" + std::string(std::size_t{600} << 10, 'k') + R"(":0})", false},
    };
    for (const auto& c : cases) {
        auto value = parse_json(array_of(c.count, c.value), DuplicateKeys::keep_last, budget);
        EXPECT_EQ(value.has_value(), c.parses) << c.name;
        if (!c.parses && !value) {
            EXPECT_EQ(value.error().top(), "document costs more than 1048576 bytes once built") << c.name;
        }
    }
}

TEST(JsonWriting, ReplacesInvalidUtf8InsteadOfThrowing) {
    Json value = {{"host", std::string("pc\xFF")}};
    EXPECT_EQ(dump_json(value), "{\"host\":\"pc\xEF\xBF\xBD\"}");
    OrderedJson ordered = {{"z", 1}, {"a", std::string("\xC3")}};
    EXPECT_EQ(dump_json(ordered), "{\"z\":1,\"a\":\"\xEF\xBF\xBD\"}");
}

TEST(JsonWriting, ValuesSortTheirKeysWhileRecordsKeepTheirOrder) {
    Json value;
    value["type"] = "x";
    value["data"] = Json::object();
    value["timestamp"] = "t";
    EXPECT_EQ(dump_json(value), R"({"data":{},"timestamp":"t","type":"x"})");
    OrderedJson record;
    record["b"] = Json::array();
    record["a"] = {"x"};
    EXPECT_EQ(dump_json_pretty(record), "{\n  \"b\": [],\n  \"a\": [\n    \"x\"\n  ]\n}");
}

constexpr FieldKey pair_fields[] = {{"name", "n"}, {"count"}};

Result<std::pair<std::string, std::uint32_t>> decode_pair(const Json& value) {
    auto fields = RecordFields::read(value, pair_fields, "Pair", "struct Pair with 2 elements");
    if (!fields) {
        return std::unexpected(fields.error());
    }
    auto name_value = fields->require(0);
    if (!name_value) {
        return std::unexpected(name_value.error());
    }
    auto name = read_string(**name_value, "name");
    if (!name) {
        return std::unexpected(name.error());
    }
    auto count = read_optional(fields->find(1), "count", read_unsigned<std::uint32_t>);
    if (!count) {
        return std::unexpected(count.error());
    }
    return std::pair{*name, count->value_or(0)};
}

TEST(RecordFields, DecodesObjectsAndArraysAndNamesEachFault) {
    struct Case {
        const char* json;
        std::optional<std::pair<std::string, std::uint32_t>> value;
        const char* error;
    };
    const Case cases[] = {
        {R"({"name": "a", "count": 4})", std::pair<std::string, std::uint32_t>{"a", 4}, ""},
        {R"({"n": "a", "other": [1]})", std::pair<std::string, std::uint32_t>{"a", 0}, ""},
        {R"(["a"])", std::pair<std::string, std::uint32_t>{"a", 0}, ""},
        {R"(["a", null])", std::pair<std::string, std::uint32_t>{"a", 0}, ""},
        {R"({"name": "a", "n": "a"})", std::nullopt, "duplicate field `name`"},
        {R"({"count": 1})", std::nullopt, "missing field `name`"},
        {R"([])", std::nullopt, "invalid length 0, expected struct Pair with 2 elements"},
        {R"(["a", 1, 2])", std::nullopt, "invalid length 3, expected fewer elements in array"},
        {R"("a")", std::nullopt, "invalid type: string \"a\", expected struct Pair"},
        {R"({"name": 5})", std::nullopt, "field `name`: invalid type: integer `5`, expected a string"},
        {R"({"name": "a", "count": 4294967296})", std::nullopt,
         "field `count`: invalid value: integer `4294967296`, expected u32"},
        {R"({"name": "a", "count": -1})", std::nullopt,
         "field `count`: invalid value: integer `-1`, expected u32"},
        {R"({"name": "a", "count": 1.0})", std::nullopt,
         "field `count`: invalid type: floating point `1.0`, expected u32"},
        {R"({"name": "a", "count": 1e2})", std::nullopt, "field `count`: invalid type: floating point"},
    };
    for (const auto& c : cases) {
        auto json = parse_json(c.json);
        ASSERT_TRUE(json) << c.json;
        auto decoded = decode_pair(*json);
        if (c.value) {
            ASSERT_TRUE(decoded) << c.json << ": " << decoded.error().top();
            EXPECT_EQ(*decoded, *c.value) << c.json;
        } else {
            ASSERT_FALSE(decoded) << c.json;
            EXPECT_THAT(decoded.error().top(), HasSubstr(c.error)) << c.json;
        }
    }
}

TEST(RecordFields, ReadsAnyNumberAsTheNearestFloat) {
    EXPECT_EQ(read_f32(Json(1), "t").value(), 1.0F);
    EXPECT_EQ(read_f32(Json(0.7), "t").value(), 0.7F);
    EXPECT_EQ(read_f32(Json(-3), "t").value(), -3.0F);
    EXPECT_FALSE(read_f32(Json("0.7"), "t"));
    // Beyond the float range: an infinity, not undefined behaviour.
    EXPECT_EQ(read_f32(Json(1e39), "t").value(), std::numeric_limits<float>::infinity());
    EXPECT_EQ(read_f32(Json(-1e39), "t").value(), -std::numeric_limits<float>::infinity());
}

} // namespace
} // namespace halvaro::support

#include <halvaro/support/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace halvaro::support {
namespace {

// The costs that `max_json_built_bytes` counts, close to what the value holds on the heap: a block carries
// about this much beside what was asked for (glibc's header and rounding).
constexpr std::size_t block_overhead = 16;
// An array's elements sit in one vector, whose capacity doubles as it grows: up to twice its size.
constexpr std::size_t array_element_cost = 2 * sizeof(Json);
// An object's member is a node of its tree: the links and colour, the key's string and the value.
constexpr std::size_t object_member_cost =
    sizeof(Json::object_t::value_type) + 4 * sizeof(void*) + block_overhead;
constexpr std::size_t object_cost = sizeof(Json::object_t) + block_overhead;
constexpr std::size_t array_cost = sizeof(Json::array_t) + block_overhead;
constexpr std::size_t string_cost = sizeof(Json::string_t) + block_overhead;

// Builds the value iteratively (nlohmann's SAX parser keeps its own stack), so hostile nesting is refused
// at the limit instead of recursing; nlohmann's copy and dump would recurse on a deep value.
class StrictBuilder {
public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    bool null() { return put(Json(nullptr)); }
    bool boolean(bool v) { return put(Json(v)); }
    bool number_integer(number_integer_t v) { return put(Json(v)); }
    bool number_unsigned(number_unsigned_t v) { return put(Json(v)); }
    bool number_float(number_float_t v, const string_t&) { return put(Json(v)); }
    bool string(string_t& v) {
        built_ += string_cost + v.size();
        return put(Json(std::move(v)));
    }
    bool binary(binary_t&) { return fail_with("binary values are not JSON"); }

    bool start_object(std::size_t) {
        built_ += object_cost;
        return open(Json::object());
    }
    bool start_array(std::size_t) {
        built_ += array_cost;
        return open(Json::array());
    }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    StrictBuilder(DuplicateKeys duplicates, std::size_t max_built_bytes)
        : duplicates_(duplicates)
        , max_built_bytes_(max_built_bytes) {}

    bool key(string_t& k) {
        if (duplicates_ != DuplicateKeys::keep_last && stack_.back()->contains(k)) {
            if (duplicates_ == DuplicateKeys::reject) {
                return fail_with("duplicate key `" + k + "`");
            }
            // The later value is still built in place; the marker replaces it once the object is closed.
            marked_.emplace_back(stack_.size(), k);
        }
        // A key given again still counts: the budget bounds the work, not only what is kept.
        built_ += k.size();
        key_ = std::move(k);
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const Json::exception& ex) {
        if (!error_) {
            std::string_view what = ex.what();
            // Drop nlohmann's "[json.exception.parse_error.101] " tag.
            if (const auto close = what.find("] ");
                what.starts_with("[json.exception.") && close != what.npos) {
                what.remove_prefix(close + 2);
            }
            error_ = std::string(what);
        }
        return false;
    }

    std::optional<std::string> error_;
    Json root_;

    [[nodiscard]] std::size_t built() const noexcept { return built_; }

private:
    bool fail_with(std::string message) {
        error_ = std::move(message);
        return false;
    }

    // Null once the document costs more than the budget.
    Json* insert(Json value) {
        if (!stack_.empty()) {
            built_ += stack_.back()->is_array() ? array_element_cost : object_member_cost;
        }
        if (built_ > max_built_bytes_) {
            fail_with("document costs more than " + std::to_string(max_built_bytes_) + " bytes once built");
            return nullptr;
        }
        if (stack_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        Json& parent = *stack_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(value));
            return &parent.back();
        }
        Json& slot = parent[key_];
        slot = std::move(value);
        return &slot;
    }
    bool put(Json value) { return insert(std::move(value)) != nullptr; }
    bool open(Json container) {
        if (stack_.size() >= max_json_depth) {
            return fail_with("nesting deeper than 128 levels");
        }
        // Pointers stay valid: only the innermost open container grows.
        Json* const inserted = insert(std::move(container));
        if (inserted == nullptr) {
            return false;
        }
        stack_.push_back(inserted);
        return true;
    }
    bool close() {
        while (!marked_.empty() && marked_.back().first == stack_.size()) {
            (*stack_.back())[marked_.back().second] = Json::binary({});
            marked_.pop_back();
        }
        stack_.pop_back();
        return true;
    }

    DuplicateKeys duplicates_;
    std::size_t max_built_bytes_;
    // What the value costs so far, as `max_json_built_bytes` counts it.
    std::size_t built_ = 0;
    std::vector<Json*> stack_;
    std::string key_;
    // Keys given twice, with the depth of their object; the innermost open object's come last.
    std::vector<std::pair<std::size_t, std::string>> marked_;
};

} // namespace

Result<BuiltJson> parse_json_costed(std::string_view text, DuplicateKeys duplicates,
                                    std::size_t max_built_bytes) {
    if (text.starts_with("\xEF\xBB\xBF")) {
        return fail("unexpected byte order mark");
    }
    StrictBuilder builder(duplicates, max_built_bytes);
    const bool ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                                    /*strict=*/true, /*ignore_comments=*/false);
    if (!ok) {
        return fail(builder.error_.value_or("invalid JSON"));
    }
    return BuiltJson{.value = std::move(builder.root_), .cost = builder.built()};
}

Result<Json> parse_json(std::string_view text, DuplicateKeys duplicates, std::size_t max_built_bytes) {
    auto parsed = parse_json_costed(text, duplicates, max_built_bytes);
    if (!parsed) {
        return std::unexpected(std::move(parsed.error()));
    }
    return std::move(parsed->value);
}

bool is_duplicate_marker(const Json& value) noexcept {
    return value.is_binary();
}

std::string dump_json(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void append_json(std::string& text, const Json& value) {
    // What `Json::dump` does, with `text` as its output: the serializer is nlohmann's detail, the one way to
    // write into a string that already holds text.
    nlohmann::detail::serializer<Json> serializer(nlohmann::detail::output_adapter<char, std::string>(text),
                                                  ' ', Json::error_handler_t::replace);
    serializer.dump(value, false, false, 0);
}

std::string dump_json(const OrderedJson& value) {
    return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

std::string dump_json_pretty(const OrderedJson& value, int indent) {
    return value.dump(indent, ' ', false, OrderedJson::error_handler_t::replace);
}

} // namespace halvaro::support

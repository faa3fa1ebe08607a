#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace halvaro::support {

// An error value: a primary message under a chain of context messages. The newest context is the top
// message, which the page and the console show; reports to the backend carry the whole chain.
class Error {
public:
    explicit Error(std::string message) { messages_.push_back(std::move(message)); }

    // Puts `message` on top of the chain.
    void add_context(std::string message) { messages_.push_back(std::move(message)); }
    [[nodiscard]] Error with_context(std::string message) && {
        add_context(std::move(message));
        return std::move(*this);
    }

    [[nodiscard]] const std::string& top() const noexcept { return messages_.back(); }
    // The innermost message: what failed first.
    [[nodiscard]] const std::string& root() const noexcept { return messages_.front(); }
    // Every message from the top down, joined by ": ".
    [[nodiscard]] std::string chain() const;
    [[nodiscard]] std::size_t depth() const noexcept { return messages_.size(); }
    // Every message, innermost first (the top message last).
    [[nodiscard]] const std::vector<std::string>& messages() const noexcept { return messages_; }

    friend bool operator==(const Error&, const Error&) = default;

private:
    std::vector<std::string> messages_; // innermost first, never empty
};

template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

[[nodiscard]] inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected(Error(std::move(message)));
}

// Lays one more context message over the error of a failed result; a success passes through.
// (libstdc++ 12's `expected` has no `transform_error` yet.)
template <class T>
[[nodiscard]] Result<T> with_context(Result<T> result, std::string message) {
    if (!result) {
        result.error().add_context(std::move(message));
    }
    return result;
}

} // namespace halvaro::support

// Evaluates `expr`, a Result; on failure returns its error from the enclosing function, otherwise moves the
// value into `target`. HALVARO_CO_ASSIGN_OR_RETURN does the same in a coroutine.
#define HALVARO_ASSIGN_OR_RETURN(target, expr) HALVARO_ASSIGN_OR_RETURN_IMPL(return, target, expr)
#define HALVARO_CO_ASSIGN_OR_RETURN(target, expr) HALVARO_ASSIGN_OR_RETURN_IMPL(co_return, target, expr)
#define HALVARO_ASSIGN_OR_RETURN_IMPL(ret, target, expr)                                                     \
    do {                                                                                                     \
        auto halvaro_result_ = (expr);                                                                       \
        if (!halvaro_result_) {                                                                              \
            ret std::unexpected(std::move(halvaro_result_.error()));                                         \
        }                                                                                                    \
        (target) = std::move(*halvaro_result_);                                                              \
    } while (false)

#include <halvaro/support/time.hpp>

#include <array>
#include <cstdio>
#include <utility>

namespace halvaro::support {

using namespace std::chrono;

UtcTime utc_now() {
    return time_point_cast<nanoseconds>(system_clock::now());
}

namespace {

// `value` as a whole number of `unit`s, rounded down, and what remains (from 0 to `unit` - 1).
std::pair<long long, long long> split_floor(long long value, long long unit) {
    long long quotient = value / unit;
    long long remainder = value % unit;
    if (remainder < 0) {
        remainder += unit;
        --quotient;
    }
    return {quotient, remainder};
}

} // namespace

std::string format_rfc3339(UtcTime time) {
    // Split by division alone: near the start of UtcTime's range the day (or the second) a time falls in
    // begins before that range, and turning it back into nanoseconds would overflow.
    const auto [whole_seconds, nanos] = split_floor(time.time_since_epoch().count(), 1'000'000'000);
    const auto [day_count, second_of_day] = split_floor(whole_seconds, 86'400);
    const year_month_day ymd{sys_days{days{static_cast<days::rep>(day_count)}}};
    std::array<char, 64> buf{};
    int n = std::snprintf(buf.data(), buf.size(), "%04d-%02u-%02uT%02lld:%02lld:%02lld",
                          static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                          static_cast<unsigned>(ymd.day()), second_of_day / 3600, second_of_day / 60 % 60,
                          second_of_day % 60);
    std::string text(buf.data(), static_cast<std::size_t>(n));
    if (nanos != 0) {
        if (nanos % 1'000'000 == 0) {
            n = std::snprintf(buf.data(), buf.size(), ".%03lld", nanos / 1'000'000);
        } else if (nanos % 1'000 == 0) {
            n = std::snprintf(buf.data(), buf.size(), ".%06lld", nanos / 1'000);
        } else {
            n = std::snprintf(buf.data(), buf.size(), ".%09lld", nanos);
        }
        text.append(buf.data(), static_cast<std::size_t>(n));
    }
    text += "+00:00";
    return text;
}

namespace {

class Cursor {
public:
    explicit Cursor(std::string_view text)
        : text_(text) {}

    std::optional<int> digits(std::size_t count) {
        if (text_.size() - pos_ < count) {
            return std::nullopt;
        }
        int value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const char c = text_[pos_ + i];
            if (c < '0' || c > '9') {
                return std::nullopt;
            }
            value = value * 10 + (c - '0');
        }
        pos_ += count;
        return value;
    }
    bool take(char c) {
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    bool take_any_of(std::string_view set) {
        if (pos_ < text_.size() && set.find(text_[pos_]) != std::string_view::npos) {
            ++pos_;
            return true;
        }
        return false;
    }
    [[nodiscard]] bool at_digit() const {
        return pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9';
    }
    [[nodiscard]] bool done() const { return pos_ == text_.size(); }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

} // namespace

std::optional<UtcTime> parse_rfc3339(std::string_view text) {
    Cursor in(text);
    const auto y = in.digits(4);
    if (!y || !in.take('-')) {
        return std::nullopt;
    }
    const auto mo = in.digits(2);
    if (!mo || !in.take('-')) {
        return std::nullopt;
    }
    const auto d = in.digits(2);
    if (!d || !in.take_any_of("Tt ")) {
        return std::nullopt;
    }
    const auto h = in.digits(2);
    if (!h || !in.take(':')) {
        return std::nullopt;
    }
    const auto mi = in.digits(2);
    if (!mi || !in.take(':')) {
        return std::nullopt;
    }
    const auto s = in.digits(2);
    if (!s) {
        return std::nullopt;
    }
    long long nanos = 0;
    if (in.take('.')) {
        if (!in.at_digit()) {
            return std::nullopt;
        }
        long long scale = 100'000'000;
        while (in.at_digit()) {
            const int digit = *in.digits(1);
            nanos += digit * scale;
            scale /= 10;
        }
    }
    int offset_minutes = 0;
    if (!in.take_any_of("Zz")) {
        int sign = 0;
        if (in.take('+')) {
            sign = 1;
        } else if (in.take('-')) {
            sign = -1;
        } else {
            return std::nullopt;
        }
        const auto oh = in.digits(2);
        if (!oh || !in.take(':')) {
            return std::nullopt;
        }
        const auto om = in.digits(2);
        if (!om || *oh > 23 || *om > 59) {
            return std::nullopt;
        }
        offset_minutes = sign * (*oh * 60 + *om);
    }
    if (!in.done()) {
        return std::nullopt;
    }
    const year_month_day ymd{year{*y}, month{static_cast<unsigned>(*mo)}, day{static_cast<unsigned>(*d)}};
    // A leap second (60) is accepted and folded onto the following second, as most readers do.
    if (!ymd.ok() || *h > 23 || *mi > 59 || *s > 60) {
        return std::nullopt;
    }
    // Seconds hold every four-digit year; UtcTime's 64-bit nanosecond count does not, and reaching it
    // first would overflow. Only whole seconds strictly inside its range pass, so adding the fraction cannot.
    const sys_seconds whole =
        sys_days{ymd} + hours{*h} + minutes{*mi} + seconds{*s} - minutes{offset_minutes};
    constexpr seconds::rep limit = duration_cast<seconds>(UtcTime::duration::max()).count();
    if (const seconds::rep count = whole.time_since_epoch().count(); count >= limit || count <= -limit) {
        return std::nullopt;
    }
    return UtcTime{whole} + nanoseconds{nanos};
}

} // namespace halvaro::support

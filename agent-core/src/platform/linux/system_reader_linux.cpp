#include <halvaro/platform/system_reader.hpp>
#include <halvaro/support/utf8.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <fstream>
#include <iterator>
#include <map>
#include <string_view>

// Linux: /proc/stat (per-processor times), /proc/cpuinfo (brands), /proc/meminfo and /proc/loadavg.
namespace halvaro::platform {
namespace {

std::string read_whole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return {};
    }
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        lines.push_back(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
    return lines;
}

std::vector<std::string_view> split_fields(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t pos = 0;
    while (pos < line.size()) {
        pos = line.find_first_not_of(" \t", pos);
        if (pos == std::string_view::npos) {
            break;
        }
        const auto end = std::min(line.find_first_of(" \t", pos), line.size());
        fields.push_back(line.substr(pos, end - pos));
        pos = end;
    }
    return fields;
}

template <class T>
std::optional<T> parse_number(std::string_view text) {
    T value{};
    const auto* end = text.data() + text.size();
    // The end pointer bounds the parse; nothing reads up to a terminator.
    // NOLINTNEXTLINE(bugprone-suspicious-stringview-data-usage)
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || ptr != end) {
        return std::nullopt;
    }
    return value;
}

// "key<blanks>: value" as in /proc/cpuinfo and /proc/meminfo; the value keeps its own blanks.
std::optional<std::pair<std::string_view, std::string_view>> split_key_value(std::string_view line) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    auto key = line.substr(0, colon);
    key = key.substr(0, key.find_last_not_of(" \t") + 1);
    auto value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') {
        value.remove_prefix(1);
    }
    return std::pair{key, value};
}

// Brand per processor number.
std::map<std::string, std::string, std::less<>> read_brands(const std::filesystem::path& file) {
    std::map<std::string, std::string, std::less<>> brands;
    const std::string text = read_whole(file);
    std::string current;
    for (auto line : split_lines(text)) {
        auto entry = split_key_value(line);
        if (!entry) {
            continue;
        }
        if (entry->first == "processor") {
            current = std::string(entry->second);
        } else if (entry->first == "model name") {
            brands[current] = support::lossy_utf8(entry->second);
        }
    }
    return brands;
}

} // namespace

SystemReader::SystemReader(SystemReaderOptions options)
    : options_(std::move(options)) {}

void SystemReader::refresh_processors() {
    const std::string text = read_whole(options_.proc_dir / "stat");
    std::vector<Times> now;
    for (auto line : split_lines(text)) {
        const auto fields = split_fields(line);
        // "cpuN user nice system idle iowait irq softirq steal ..."; the unnumbered line is the sum.
        if (fields.size() < 5 || !fields[0].starts_with("cpu") || fields[0].size() == 3) {
            continue;
        }
        std::array<std::uint64_t, 8> values{};
        bool valid = true;
        for (std::size_t i = 0; i < values.size() && i + 1 < fields.size() && valid; ++i) {
            auto number = parse_number<std::uint64_t>(fields[i + 1]);
            valid = number.has_value();
            values[i] = number.value_or(0);
        }
        if (!valid) {
            continue;
        }
        Times times{.id = std::string(fields[0].substr(3)), .busy = 0, .total = 0};
        for (auto v : values) {
            times.total += v;
        }
        times.busy = times.total - values[3] - values[4]; // idle and iowait are not busy
        now.push_back(std::move(times));
    }

    const bool same_list = now.size() == times_.size() &&
                           std::equal(now.begin(), now.end(), times_.begin(),
                                      [](const Times& a, const Times& b) { return a.id == b.id; });
    if (!same_list) {
        // The brands change only with the list; /proc/cpuinfo is long on big machines.
        const auto brands = read_brands(options_.proc_dir / "cpuinfo");
        processors_.assign(now.size(), ProcessorInfo{});
        for (std::size_t i = 0; i < now.size(); ++i) {
            if (auto found = brands.find(now[i].id); found != brands.end()) {
                processors_[i].brand = found->second;
            }
        }
    }
    for (std::size_t i = 0; i < now.size(); ++i) {
        float usage = 0;
        for (const auto& before : times_) {
            if (before.id == now[i].id && now[i].total > before.total && now[i].busy >= before.busy) {
                const auto busy = static_cast<double>(now[i].busy - before.busy);
                const auto total = static_cast<double>(now[i].total - before.total);
                usage = static_cast<float>(std::min(100.0, busy / total * 100.0));
                break;
            }
        }
        processors_[i].usage = usage;
    }
    times_ = std::move(now);
}

void SystemReader::refresh_memory() {
    total_memory_ = 0;
    available_memory_ = 0;
    const std::string text = read_whole(options_.proc_dir / "meminfo");
    for (auto line : split_lines(text)) {
        auto entry = split_key_value(line);
        if (!entry || (entry->first != "MemTotal" && entry->first != "MemAvailable")) {
            continue;
        }
        const auto fields = split_fields(entry->second);
        auto amount = fields.empty() ? std::nullopt : parse_number<std::uint64_t>(fields[0]);
        if (!amount) {
            continue;
        }
        const std::uint64_t bytes = fields.size() > 1 && fields[1] == "kB" ? *amount * 1024 : *amount;
        (entry->first == "MemTotal" ? total_memory_ : available_memory_) = bytes;
    }
}

std::optional<LoadAverage> SystemReader::load_average() const {
    const std::string text = read_whole(options_.proc_dir / "loadavg");
    const auto fields = split_fields(std::string_view(text).substr(0, text.find('\n')));
    if (fields.size() < 3) {
        return std::nullopt;
    }
    auto one = parse_number<double>(fields[0]);
    auto five = parse_number<double>(fields[1]);
    auto fifteen = parse_number<double>(fields[2]);
    if (!one || !five || !fifteen) {
        return std::nullopt;
    }
    return LoadAverage{.one = *one, .five = *five, .fifteen = *fifteen};
}

} // namespace halvaro::platform

#include <halvaro/core/system_info.hpp>
#include <halvaro/platform/process.hpp>
#include <halvaro/support/utf8.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>
#include <thread>
#include <vector>

namespace halvaro::core {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::nanoseconds sample_window = 200ms;
constexpr double bytes_per_gib = 1073741824.0;

// Unicode White_Space.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// The code point that starts at `pos` of well-formed UTF-8, and its length in bytes.
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t pos) {
    const auto byte = [&](std::size_t i) {
        return static_cast<char32_t>(static_cast<unsigned char>(text[pos + i]));
    };
    const char32_t lead = byte(0);
    if (lead < 0x80) {
        return {lead, 1};
    }
    if (lead < 0xE0) {
        return {((lead & 0x1F) << 6) | (byte(1) & 0x3F), 2};
    }
    if (lead < 0xF0) {
        return {((lead & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F), 3};
    }
    return {((lead & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F), 4};
}

// `text` (well-formed UTF-8) without Unicode white space at either end.
std::string_view trim_white_space(std::string_view text) {
    while (!text.empty()) {
        auto [c, length] = decode_at(text, 0);
        if (!is_white_space(c)) {
            break;
        }
        text.remove_prefix(length);
    }
    while (!text.empty()) {
        std::size_t start = text.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
            --start;
        }
        if (!is_white_space(decode_at(text, start).first)) {
            break;
        }
        text.remove_suffix(text.size() - start);
    }
    return text;
}

std::string cpu_label(const std::vector<platform::ProcessorInfo>& processors) {
    if (processors.empty()) {
        return "Unknown";
    }
    const std::string brand = support::lossy_utf8(processors.front().brand);
    const std::string_view stripped = trim_white_space(brand);
    const std::string count = std::to_string(processors.size());
    if (stripped.empty()) {
        return "Unknown (" + count + " cores)";
    }
    return std::string(stripped) + " (" + count + " cores)";
}

// A decimal floating-point number and nothing else ("12288", "1.5e3", "+7"); inf and nan spelt out too.
// from_chars reads it the same under every locale.
std::optional<double> parse_decimal(std::string_view text) {
    if (text.size() > 1 && text.front() == '+' && text[1] != '-' && text[1] != '+') {
        text.remove_prefix(1);
    }
    double value = 0;
    const char* end = text.data() + text.size();
    // from_chars stops at `end`: the text needs no terminator.
    // NOLINTNEXTLINE(bugprone-suspicious-stringview-data-usage)
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || ptr != end || text.empty()) {
        return std::nullopt;
    }
    return value;
}

struct Gpu {
    std::string name = "None";
    double memory = 0;
};

// The first line of "nvidia-smi --query-gpu=name,memory.total --format=csv,noheader,nounits": the
// first card's name and its memory in MiB.
Gpu parse_gpu_line(std::string_view output) {
    const std::string text = support::lossy_utf8(output);
    if (text.empty()) {
        return {};
    }
    std::string_view line(text);
    if (const auto end = line.find('\n'); end != std::string_view::npos) {
        line = line.substr(0, end);
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
    }
    std::vector<std::string_view> fields;
    for (;;) {
        const auto comma = line.find(',');
        fields.push_back(trim_white_space(line.substr(0, comma)));
        if (comma == std::string_view::npos) {
            break;
        }
        line.remove_prefix(comma + 1);
    }
    if (fields.size() < 2) {
        return {};
    }
    Gpu gpu{.name = std::string(fields[0]), .memory = 0};
    if (auto mib = parse_decimal(fields[1])) {
        gpu.memory = round_one_decimal(*mib / 1024.0);
    }
    return gpu;
}

// A failure of the tool (absent, no driver, an error exit, a hang) reads as a machine without a card.
async::Awaitable<Gpu> read_gpu(SystemInfoOptions options) {
    const auto output = co_await query_nvidia_smi("name,memory.total", std::move(options));
    co_return parse_gpu_line(output);
}

double memory_gib(const platform::SystemReader& reader) {
    return round_one_decimal(static_cast<double>(reader.total_memory()) / bytes_per_gib);
}

} // namespace

async::Awaitable<std::string> query_nvidia_smi(std::string fields, SystemInfoOptions options) {
    platform::Command command{
        .program = "nvidia-smi",
        .args = {"--query-gpu=" + fields, "--format=csv,noheader,nounits"},
        .search_path = std::move(options.search_path),
        .standard_output = platform::Output::capture,
        .standard_error = platform::Output::capture,
    };
    const platform::TimeLimit limit = options.nvidia_smi_time_limit;
    auto run = co_await platform::async_run_process(std::move(command), limit);
    if (!run || !run->status.success()) {
        co_return std::string{};
    }
    co_return std::move(run->standard_output);
}

std::optional<double> first_card_free_mib(std::string_view output) {
    const std::string_view line = output.substr(0, output.find('\n'));
    // The figure may stand between ASCII blanks only, which on ASCII text are exactly the white space
    // trimmed; a line with any other byte (a no-break space, say) holds no number.
    if (!std::ranges::all_of(line, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        return std::nullopt;
    }
    return parse_decimal(trim_white_space(line));
}

double round_one_decimal(double value) noexcept {
    return std::round(value * 10.0) / 10.0;
}

async::Awaitable<HardwareSpecs> collect_hardware_info(SystemInfoOptions options) {
    std::string cpu;
    double memory = 0;
    {
        platform::SystemReader reader(options.reader);
        reader.refresh_processors();
        reader.refresh_memory();
        cpu = cpu_label(reader.processors());
        memory = memory_gib(reader);
    }
    auto gpu = co_await read_gpu(std::move(options));
    co_return HardwareSpecs{
        .cpu = std::move(cpu),
        .gpu = std::move(gpu.name),
        .memory = memory,
        .gpu_memory = gpu.memory,
    };
}

double hardware_memory_gib(const SystemInfoOptions& options) {
    platform::SystemReader reader(options.reader);
    reader.refresh_memory();
    return memory_gib(reader);
}

SystemMetrics sample_system_metrics(const SystemInfoOptions& options) {
    platform::SystemReader reader(options.reader);
    reader.refresh_processors();
    if (options.sleep) {
        options.sleep(sample_window);
    } else {
        std::this_thread::sleep_for(sample_window);
    }
    reader.refresh_processors();
    reader.refresh_memory();

    SystemMetrics metrics;
    const auto& processors = reader.processors();
    double sum = 0;
    for (const auto& processor : processors) {
        sum += static_cast<double>(processor.usage);
    }
    metrics.cpu_percent = sum / static_cast<double>(std::max<std::size_t>(processors.size(), 1));

    const std::uint64_t total = reader.total_memory();
    // A figure of available memory above the total (a torn read) counts as nothing in use, not as a
    // wrapped-around difference.
    const std::uint64_t used = total - std::min(reader.available_memory(), total);
    metrics.memory_percent =
        total == 0 ? 0.0 : static_cast<double>(used) / static_cast<double>(total) * 100.0;

    if (auto load = reader.load_average()) {
        metrics.load_average = {load->one, load->five, load->fifteen};
    }
    return metrics;
}

} // namespace halvaro::core

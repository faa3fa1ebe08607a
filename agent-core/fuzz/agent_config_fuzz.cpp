// config.json's text, as the load reads it once the file is known to be UTF-8.
#include "agent_config_internal.hpp"
#include "fuzz_check.hpp"

#include <halvaro/platform/credential_protector.hpp>
#include <halvaro/support/utf8.hpp>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace {

using halvaro::platform::CredentialProtector;

// A protector with a key of its own in a private temporary folder, so that a protected credential is taken
// through the decryption and its checks. The folder goes when the run ends normally.
class KeyedProtector {
public:
    KeyedProtector() {
        std::string folder = (std::filesystem::temp_directory_path() / "halvaro-fuzz-XXXXXX").string();
        halvaro::fuzz::check(::mkdtemp(folder.data()) != nullptr, "a temporary folder can be made");
        folder_ = folder;
        protector_.emplace(folder_ / "credentials.key");
        halvaro::fuzz::check(protector_->protect("key").has_value(), "the protector makes its key");
    }
    KeyedProtector(const KeyedProtector&) = delete;
    KeyedProtector& operator=(const KeyedProtector&) = delete;
    ~KeyedProtector() {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    [[nodiscard]] const CredentialProtector& get() const { return *protector_; }

private:
    std::filesystem::path folder_;
    std::optional<CredentialProtector> protector_;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const KeyedProtector keyed;
    const std::string_view text = halvaro::fuzz::as_text(data, size);
    if (!halvaro::support::is_valid_utf8(text)) {
        return -1; // the load stops before the reader; keep such inputs out of the corpus
    }
    // Without a protector the reader only tells whether the file would load (the check before a save); it
    // must agree with the full read on that.
    const auto checked = halvaro::core::detail::decode_config_text(text, nullptr);
    const auto read = halvaro::core::detail::decode_config_text(text, &keyed.get());
    halvaro::fuzz::check(checked.has_value() == read.has_value(),
                         "the check without a protector agrees with the load");
    if (!read) {
        halvaro::fuzz::check(!read.error().top().empty(), "a refused file says why");
    }
    return 0;
}

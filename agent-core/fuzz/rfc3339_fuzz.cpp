// The RFC 3339 reader: whatever it accepts, written back in the system's form, reads back as the same time.
#include "fuzz_check.hpp"

#include <halvaro/support/time.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace halvaro;
    const auto time = support::parse_rfc3339(fuzz::as_text(data, size));
    if (!time) {
        return 0;
    }
    const std::string written = support::format_rfc3339(*time);
    fuzz::check(support::parse_rfc3339(written) == time, "a written time reads back as itself");
    return 0;
}

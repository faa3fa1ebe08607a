#pragma once

#include <halvaro/support/error.hpp>

#include <string>
#include <string_view>

namespace halvaro::net {

// Where a client that opens its own connection goes for an absolute address.
struct UrlTarget {
    bool tls = false;
    std::string host;           // without IPv6 brackets
    std::string port;           // the scheme's default (443 with TLS, else 80) when the address names none
    std::string host_header;    // host and port as the Host header carries them, a default port left out
    std::string path_and_query; // "/" for an empty path
};

// The two schemes a client speaks and the error texts it gives for an address it cannot use; each client
// words them its own way.
struct UrlTargetRules {
    std::string_view plain_scheme;
    std::string_view tls_scheme;
    std::string_view not_absolute;
    std::string_view wrong_scheme;
    std::string_view empty_host;
    std::string_view user_info;
};

// Fails with exactly one of the texts of `rules`. Schemes compare without regard to case.
[[nodiscard]] support::Result<UrlTarget> parse_url_target(std::string_view address,
                                                          const UrlTargetRules& rules);

} // namespace halvaro::net

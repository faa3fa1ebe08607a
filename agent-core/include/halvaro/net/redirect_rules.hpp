#pragma once

#include <halvaro/net/header_fields.hpp>
#include <halvaro/net/http_client.hpp>

#include <string>
#include <variant>

namespace halvaro::net {

// What the client does with a reply to one hop of a request.
namespace redirect_step {
// Not a redirect (or one without a Location): the reply is the answer.
struct Done {
    friend bool operator==(const Done&, const Done&) = default;
};
// Send `next` as the next hop.
struct Follow {
    HttpRequest next;
};
// The redirect is not followed; the request fails with `error`.
struct Refuse {
    std::string error;
    friend bool operator==(const Refuse&, const Refuse&) = default;
};
} // namespace redirect_step

using RedirectStep = std::variant<redirect_step::Done, redirect_step::Follow, redirect_step::Refuse>;

// The redirect rules for `current` (the hop that was sent, its `url` absolute), which got a reply with
// `status` and `reply_headers` after `followed` redirects. Like a standard client: a relative Location is
// resolved against the hop's address and the fragment dropped, 301/302/303 turn a POST into a GET without
// body or Content-Type, and the credential headers (Authorization, x-api-key, Cookie) stay behind when the
// origin changes. Refused: more than `options.max_redirects` hops, a Location that is not an address the
// client can use, https to http, and a host off a non-empty `options.redirect_hosts`.
[[nodiscard]] RedirectStep next_hop(const HttpRequest& current, unsigned status, const Headers& reply_headers,
                                    unsigned followed, const HttpClientOptions& options);

} // namespace halvaro::net

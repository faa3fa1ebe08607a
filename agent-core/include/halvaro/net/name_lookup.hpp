#pragma once

#include <halvaro/async/executor.hpp>
#include <halvaro/support/error.hpp>

#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <string>
#include <vector>

namespace halvaro::net {

using Endpoints = std::vector<boost::asio::ip::tcp::endpoint>;

// A blocking lookup of the TCP addresses of `host` (without IPv6 brackets) and `port`, as getaddrinfo does
// it. It may block for as long as a name server keeps it waiting: it always runs on a thread of its own,
// never on a worker or the blocking pool. The error text is the lookup's own cause.
//
// Thread safety: called on several threads at once; it must keep what it refers to alive itself (it may
// still run when the client that started it is gone).
using NameLookup =
    std::function<support::Result<Endpoints>(const std::string& host, const std::string& port)>;

// The system's lookup (getaddrinfo, through Asio's synchronous resolver).
[[nodiscard]] support::Result<Endpoints> system_name_lookup(const std::string& host, const std::string& port);

// The addresses a client connects to for `host` and `port`. An IPv4 or IPv6 address with a numeric port is
// taken as it is, at once; anything else goes to `lookup` (empty: `system_name_lookup`) on a thread started
// for it, which ends on its own. The caller waits without holding a thread, and walks away at once when it
// is cancelled (its deadline or an abort): it then sees `operation_aborted`, and the lookup's answer, should
// one come, is dropped. So a name server that never answers holds up nothing but that thread; no later
// lookup waits behind it.
//
// Errors: "dns error: " and the lookup's cause.
[[nodiscard]] async::Awaitable<support::Result<Endpoints>> resolve(std::string host, std::string port,
                                                                   NameLookup lookup);

} // namespace halvaro::net

#include <halvaro/net/name_lookup.hpp>
#include <halvaro/testing/fake_name_server.hpp>
#include <halvaro/testing/run_async.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

namespace halvaro::net {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using testing::run_async;

tcp::endpoint endpoint(const char* address, unsigned short port) {
    return {asio::ip::make_address(address), port};
}

TEST(Resolve, TakesAddressesAsTheyAreAndAsksTheLookupOnlyForNames) {
    testing::FakeNameServer names;
    names.fail("missing.test", "no such host");
    const struct {
        const char* comment;
        const char* host;
        const char* port;
        std::variant<Endpoints, std::string> expected; // a string: the error text
        bool asks;
    } cases[] = {
        {"an IPv4 address", "127.0.0.1", "6000", Endpoints{endpoint("127.0.0.1", 6000)}, false},
        {"an IPv6 address", "::1", "443", Endpoints{endpoint("::1", 443)}, false},
        {"an address of another host is no name either", "192.0.2.7", "80",
         Endpoints{endpoint("192.0.2.7", 80)}, false},
        {"a name", "backend.test", "6000", Endpoints{endpoint("127.0.0.1", 6000)}, true},
        {"a port too large for a port number is the lookup's to refuse", "127.0.0.1", "65536",
         Endpoints{endpoint("127.0.0.1", 0)}, true},
        {"a name the lookup does not know", "missing.test", "80", std::string("dns error: no such host"),
         true},
    };
    std::size_t asked = 0;
    for (const auto& row : cases) {
        SCOPED_TRACE(row.comment);
        auto resolved = run_async(resolve(row.host, row.port, names.lookup()));
        if (const auto* error = std::get_if<std::string>(&row.expected)) {
            ASSERT_FALSE(resolved);
            EXPECT_EQ(resolved.error().chain(), *error);
        } else {
            ASSERT_TRUE(resolved) << resolved.error().chain();
            EXPECT_EQ(*resolved, std::get<Endpoints>(row.expected));
        }
        asked += row.asks ? 1 : 0;
        ASSERT_EQ(names.asked().size(), asked);
        if (row.asks) {
            EXPECT_EQ(names.asked().back(), row.host);
        }
    }
}

TEST(Resolve, CancellingTheCallerLeavesAHungLookupBehindAtOnce) {
    testing::FakeNameServer names;
    names.hang("hung.test");
    const auto begin = std::chrono::steady_clock::now();
    const auto resolved =
        testing::run_with_limit(resolve("hung.test", "80", names.lookup()), std::chrono::milliseconds(100));
    EXPECT_FALSE(resolved);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2));
    EXPECT_TRUE(names.wait_for_hanging(1, std::chrono::milliseconds(0))) << "the lookup is still hanging";
}

TEST(SystemNameLookup, FindsLocalhostOnTheLoopback) {
    const auto found = system_name_lookup("localhost", "80");
    ASSERT_TRUE(found) << found.error().chain();
    ASSERT_FALSE(found->empty());
    for (const auto& address : *found) {
        EXPECT_TRUE(address.address().is_loopback()) << address.address().to_string();
        EXPECT_EQ(address.port(), 80);
    }
}

} // namespace
} // namespace halvaro::net

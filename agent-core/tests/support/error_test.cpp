#include <halvaro/support/error.hpp>

#include <gtest/gtest.h>

namespace halvaro::support {
namespace {

TEST(Error, TopIsTheNewestContextAndTheChainReadsFromTheTopDown) {
    Error error("connection refused");
    EXPECT_EQ(error.top(), "connection refused");
    error.add_context("list_models request failed");
    Error outer = std::move(error).with_context("starting agent");
    EXPECT_EQ(outer.top(), "starting agent");
    EXPECT_EQ(outer.root(), "connection refused");
    EXPECT_EQ(outer.chain(), "starting agent: list_models request failed: connection refused");
}

TEST(Error, ContextHelperWrapsTheErrorOfAFailedResult) {
    Result<int> failed = fail("duplicate field `taskId`");
    auto wrapped = with_context(failed, "failed to deserialise task payload");
    ASSERT_FALSE(wrapped);
    EXPECT_EQ(wrapped.error().chain(), "failed to deserialise task payload: duplicate field `taskId`");

    Result<int> fine = 7;
    EXPECT_EQ(with_context(fine, "unused").value(), 7);
}

} // namespace
} // namespace halvaro::support

#include <halvaro/platform/system_failure.hpp>
#include <halvaro/platform/unique_fd.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <vector>

namespace halvaro::platform {
namespace {

bool descriptor_open(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

UniqueFd open_null() {
    return UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
}

TEST(SystemFailure, PutsWhatWasBeingDoneOverTheSystemsText) {
    struct Row {
        const char* context;
        int code;
        std::vector<std::string> messages; // innermost first
    };
    const std::vector<Row> rows{
        // The usual form: the operation and its target over the system's text.
        {"opening /x/instance.lock", ENOENT, {"No such file or directory", "opening /x/instance.lock"}},
        // No context: the caller adds it, so the system's text stands alone.
        {"", EACCES, {"Permission denied"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.context);
        const auto failure = system_failure(row.context, row.code);
        EXPECT_EQ(failure.error().messages(), row.messages);
    }
}

TEST(UniqueFd, ClosesWhatItHoldsWhenReplacedOrGoneButNotWhatItReleased) {
    int first = -1;
    int second = -1;
    int released = -1;
    {
        UniqueFd fd = open_null();
        ASSERT_TRUE(fd);
        first = fd.get();
        UniqueFd other = open_null();
        second = other.get();
        fd = std::move(other); // the first one is closed here
        EXPECT_FALSE(descriptor_open(first));
        EXPECT_EQ(fd.get(), second);

        UniqueFd kept = open_null();
        released = kept.release();
        EXPECT_FALSE(kept);
    }
    EXPECT_FALSE(descriptor_open(second));
    EXPECT_TRUE(descriptor_open(released));
    UniqueFd closing(released);
    EXPECT_EQ(closing.close(), 0);
    EXPECT_FALSE(closing);
    EXPECT_FALSE(descriptor_open(released));
}

} // namespace
} // namespace halvaro::platform

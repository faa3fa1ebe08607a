#include <halvaro/testing/runtime_fixture.hpp>

namespace halvaro::testing {

void RuntimeTest::TearDown() {
    EXPECT_TRUE(runtime.drain(std::chrono::seconds(5))) << "the io_context still has work at teardown";
}

} // namespace halvaro::testing

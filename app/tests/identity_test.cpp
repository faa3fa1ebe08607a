#include "halvaro/app/identity.hpp"

#include <gtest/gtest.h>

namespace halvaro::app {
namespace {

TEST(Identity, ProductLineCarriesTheProjectVersion) {
    EXPECT_EQ(app_version, "0.2.2");
    EXPECT_EQ(product_line(), "Halvaro Node Agent 0.2.2");
}

} // namespace
} // namespace halvaro::app

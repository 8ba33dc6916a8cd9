#include "bluetooth/macos/platform_values.h"

#include <gtest/gtest.h>

#include <climits>
#include <vector>

namespace trelmo::macos {
namespace {

TEST(PlatformValuesTest, AuthorisationReading) {
  struct Case {
    bool reported;
    long value;
    int expected;
  };
  const std::vector<Case> cases = {
      {false, 0, bt::kAuthorizationAllowed},  // before macOS 10.15: no per-app permission
      {true, 0, bt::kAuthorizationNotDetermined},
      {true, 1, bt::kAuthorizationRestricted},
      {true, 2, bt::kAuthorizationDenied},
      {true, 3, bt::kAuthorizationAllowed},
      {true, 7, 7},              // unknown values stay unknown
      {true, 0x100000003L, -1},  // must not wrap round to "allowed"
      {true, LONG_MIN, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(authorizationFrom(c.reported, c.value), c.expected);
  }
}

TEST(PlatformValuesTest, AdapterPower) {
  EXPECT_EQ(poweredOnFrom(false, kHostPowerStateOn), std::nullopt);
  EXPECT_EQ(poweredOnFrom(true, 0x01), true);
  EXPECT_EQ(poweredOnFrom(true, 0x00), false);
  EXPECT_EQ(poweredOnFrom(true, 0xFF), false);  // uninitialised counts as off
}

}  // namespace
}  // namespace trelmo::macos

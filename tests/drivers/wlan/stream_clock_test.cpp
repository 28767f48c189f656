// The device clock at the driver's start: set only when plainly unset, never moved back.
#include <gtest/gtest.h>

#include "stream_clock.h"
#include "windows.h"

namespace {

TEST(StreamClock, SetOnlyWhenThePlainlyUnsetClockIsBefore2007) {
  struct Case {
    SYSTEMTIME before;
    bool set;
  };
  const Case cases[] = {
      {{1980, 1, 2, 1, 0, 0, 0, 0}, true},
      {{2006, 12, 0, 31, 23, 59, 0, 0}, true},
      {{2007, 1, 1, 1, 0, 0, 0, 0}, false},
      {{2026, 12, 2, 15, 7, 0, 0, 0}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before.wYear);
    ASSERT_TRUE(SetSystemTime(&c.before));
    EXPECT_EQ(StreamSetClockWhenUnset(), c.set);
    SYSTEMTIME now{};
    GetSystemTime(&now);
    const SYSTEMTIME& expected = c.set ? SYSTEMTIME{2007, 9, 4, 20, 12, 0, 0, 0} : c.before;
    EXPECT_EQ(now.wYear, expected.wYear);
    EXPECT_EQ(now.wMonth, expected.wMonth);
    EXPECT_EQ(now.wDay, expected.wDay);
    EXPECT_EQ(now.wHour, expected.wHour);
  }
}

}  // namespace

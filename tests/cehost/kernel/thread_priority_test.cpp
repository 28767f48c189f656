// Thread priorities: kept in the kernel's 256 levels, the eight levels their last eight.
#include <gtest/gtest.h>

#include "windows.h"

TEST(ThreadPriority, EightLevelsAreTheLastOfTheKernels256) {
  HANDLE me = GetCurrentThread();
  ASSERT_NE(me, 0u);
  EXPECT_EQ(CeGetThreadPriority(me), 251) << "a thread starts at normal";
  EXPECT_EQ(GetThreadPriority(me), THREAD_PRIORITY_NORMAL);
  const struct {
    int level, kernel;
  } cases[] = {{THREAD_PRIORITY_TIME_CRITICAL, 248}, {THREAD_PRIORITY_HIGHEST, 249}, {THREAD_PRIORITY_IDLE, 255}};
  for (const auto& c : cases) {
    ASSERT_TRUE(SetThreadPriority(me, c.level));
    EXPECT_EQ(CeGetThreadPriority(me), c.kernel);
    EXPECT_EQ(GetThreadPriority(me), c.level);
  }
  // A driver raises itself for a while and comes back to what it had.
  int saved = CeGetThreadPriority(me);
  ASSERT_TRUE(CeSetThreadPriority(me, 110));
  EXPECT_EQ(GetThreadPriority(me), THREAD_PRIORITY_TIME_CRITICAL) << "above the eight levels";
  ASSERT_TRUE(CeSetThreadPriority(me, saved));
  EXPECT_EQ(CeGetThreadPriority(me), saved);

  SetLastError(0);
  EXPECT_FALSE(CeSetThreadPriority(me, 256));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_FALSE(CeSetThreadPriority(me, -1));
  EXPECT_FALSE(SetThreadPriority(me, 8));
  EXPECT_FALSE(CeSetThreadPriority(0x12345, 100));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(CeGetThreadPriority(0x12345), THREAD_PRIORITY_ERROR_RETURN);
}

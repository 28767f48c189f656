// The build version text and how it is cut to the caller's buffer.
#include "qel_ims_version.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

struct VersionCase {
  const char* date;
  const char* time;
  size_t size;
  int result;
  const char* text;
};

TEST(QelImsVersion, TextFromBuildDateAndTime) {
  const VersionCase cases[] = {
      {"Oct 15 2007", "09:36:40", 64, 1, "8.1.AJ15.0936.D"},
      {"Oct 15 2007", "09:36:40", 16, 1, "8.1.AJ15.0936.D"},
      {"Oct 15 2007", "09:36:40", 15, 1, "8.1.AJ15.0936."},
      {"Oct 15 2007", "09:36:40", 5, 1, "8.1."},
      {"Oct 15 2007", "09:36:40", 1, 1, ""},
      {"Jan  5 2008", "23:59:59", 64, 1, "8.1.BA05.2359.D"},
      {"Dec 31 2026", "00:00:00", 64, 1, "8.1.TL31.0000.D"},
      {"Foo 15 2007", "09:36:40", 64, 0, nullptr},
      {"Oct 15 2007", "0936", 64, 0, nullptr},
  };
  for (const VersionCase& c : cases) {
    char out[64];
    memset(out, 'x', sizeof out);
    EXPECT_EQ(QelIms_FormatBuildVersion(c.date, c.time, out, c.size), c.result) << c.date << ' ' << c.size;
    if (c.text) {
      EXPECT_STREQ(out, c.text) << c.date << " " << c.size;
    }
  }
}

TEST(QelImsVersion, ExportedCallCutsToTheBuffer) {
  char whole[64];
  ASSERT_EQ(QEL_IMS_GetBuildVersion(whole, sizeof whole), 1);
  EXPECT_EQ(strlen(whole), 15u);
  EXPECT_EQ(std::string(whole).substr(0, 4), "8.1.");
  EXPECT_EQ(std::string(whole).substr(13), ".D");
  char small[8];
  memset(small, 'x', sizeof small);
  ASSERT_EQ(QEL_IMS_GetBuildVersion(small, 5), 1);
  EXPECT_STREQ(small, "8.1.");
  EXPECT_EQ(small[5], 'x');
  EXPECT_EQ(QEL_IMS_GetBuildVersion(nullptr, 64), 0);
  EXPECT_EQ(QEL_IMS_GetBuildVersion(small, 0), 0);
}

}  // namespace

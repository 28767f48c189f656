#include "qel_ims_version.h"

#include <stdio.h>
#include <string.h>

namespace {
const char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
}

extern "C" {

int QelIms_FormatBuildVersion(const char* date, const char* time, char* out, size_t size) {
  if (!out || size == 0 || !date || !time) return 0;
  // date "Mmm dd yyyy" (day padded with a blank), time "hh:mm:ss"
  char month[4] = {};
  int day = 0, year = 0, hour = 0, minute = 0, second = 0;
  if (sscanf(date, "%3s %d %d", month, &day, &year) != 3) return 0;
  if (sscanf(time, "%d:%d:%d", &hour, &minute, &second) != 3) return 0;
  const char* found = strstr(kMonths, month);
  if (!found || strlen(month) != 3 || (found - kMonths) % 3 != 0 || year < 2007) return 0;
  const int monthIndex = static_cast<int>(found - kMonths) / 3;
  char text[32];
  snprintf(text, sizeof text, "%d.%d.%c%c%02d.%02d%02d.D", 8, 1, static_cast<char>('A' + (year - 2007) % 64),
           static_cast<char>('A' + monthIndex), day % 100, hour % 100, minute % 100);
  // Cut to the buffer: at most size - 1 characters and a zero.
  snprintf(out, size, "%s", text);
  return 1;
}

int QEL_IMS_GetBuildVersion(char* buffer, int size) {
  if (!buffer || size <= 0) return 0;
  return QelIms_FormatBuildVersion(__DATE__, __TIME__, buffer, static_cast<size_t>(size));
}

}  // extern "C"

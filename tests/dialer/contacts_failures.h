// The three steps at which opening the contacts can fail (the device setting
// "contacts.fail"), the box each shows, and the last message box the device recorded.
#pragma once
#include <fstream>
#include <sstream>
#include <string>

#include "cehost/host.h"

namespace dialertest {

struct ContactsFailure {
  const char* step;
  const char* text;
};
inline constexpr ContactsFailure kContactsFailures[] = {
    {"create", "CoCreateInstance failed."}, {"query", "QueryInterface failed."}, {"logon", "Logon failed."}};

// "caption C\ntext T\nbuttons ...\nresult R\n" of the last box shown (or answered).
inline std::string last_message_box() {
  std::ifstream in(cehost::device_dir("run") + "/messagebox");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace dialertest

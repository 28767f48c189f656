// The loaded driver's host answers requests of other cehost-wlan runs through a socket under
// the device's run folder: a transport bound to the adapter queries and sets OIDs and sends
// frames for them.
#pragma once
#include <string>
#include <vector>

namespace wlantool {

// Binds a test transport to `instance` and serves requests until stop_control().
bool start_control(const std::u16string& instance, std::string* error);
void stop_control();

// Sends one request line to the running host; its answer lines in *lines. 0 done, 1 failed
// (the reason in *error), 2 no host.
int request(const std::string& line, std::vector<std::string>* lines, std::string* error);

// The passphrase kept in `path`: the file must be a regular file of this user that no one else
// may read or write, and its first line 8 to 63 printable characters. The reason for a refusal
// in *error never holds the passphrase.
bool read_passphrase_file(const std::string& path, std::string* passphrase, std::string* error);

}  // namespace wlantool

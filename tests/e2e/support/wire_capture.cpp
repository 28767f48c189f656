#include "wire_capture.h"

#include <strings.h>
#include <unistd.h>

#include <filesystem>

namespace e2e {

bool WireCapture::start(const std::string& base, const std::string& file, std::string* error) {
  file_ = file;
  const std::string folder = std::filesystem::path(file).parent_path().string();
  if (!process_.start("dumpcap", {"-i", "lo", "-f", "net " + base + "0/24", "-w", file, "-P", "-q"}, file + ".log",
                      folder, error))
    return false;
  for (int waited = 0; waited < 10000; waited += 20) {
    std::error_code ignored;
    if (std::filesystem::file_size(file, ignored) > 0 && !ignored) return true;
    if (!process_.running()) break;
    usleep(20000);
  }
  process_.stop(1000);
  *error = "dumpcap could not capture on lo (it needs root or capture rights): " + process_.log();
  return false;
}

bool WireCapture::stop_and_read(std::vector<WirePacket>* packets, std::string* error) {
  if (file_.empty()) {
    *error = "no capture";
    return false;
  }
  if (process_.running()) {
    // dumpcap reads the kernel's buffer in rounds of up to a second, and what is still there at
    // its stop is lost: the last packets are given a round to reach the file.
    usleep(1200000);
    process_.stop(2000);
  }
  packets->clear();
  return read_capture(file_, packets, error);
}

std::vector<WirePacket> sip_messages(const std::vector<WirePacket>& packets, const std::string& start,
                                     const std::string& from) {
  std::vector<WirePacket> out;
  for (const WirePacket& p : packets)
    if (!p.sipLine.empty() && p.sipLine.rfind(start, 0) == 0 && (from.empty() || p.from == from)) out.push_back(p);
  return out;
}

std::string sip_header(const std::string& message, const std::string& name) {
  size_t at = message.find('\n');
  while (at != std::string::npos && at + 1 < message.size()) {
    const size_t begin = at + 1;
    size_t end = message.find('\n', begin);
    std::string line = message.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) break;  // the end of the headers
    const size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string key = line.substr(0, colon);
      while (!key.empty() && key.back() == ' ') key.pop_back();
      if (strcasecmp(key.c_str(), name.c_str()) == 0) {
        const size_t value = line.find_first_not_of(' ', colon + 1);
        return value == std::string::npos ? "" : line.substr(value);
      }
    }
    at = end;
  }
  return "";
}

}  // namespace e2e

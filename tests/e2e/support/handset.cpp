#include "handset.h"

#include "e2e_addresses.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

namespace e2e {

std::string build_program(const std::string& name) { return std::string(E2E_BIN_DIR) + "/" + name; }

Values proxy_account(const std::string& password) {
  return {{"Number", "1001"},        {"Password", password}, {"Address", "proxy.ims.example"},
          {"DomainName", kDomain},   {"Port", "5060"},       {"RegisterExpire", "600"},
          {"DTMF", "1"}};
}

std::string proxy_hosts_line(const std::string& proxyAddress) {
  return proxyAddress + " proxy.ims.example " + kDomain;
}

ImsctlLine parse_imsctl_line(const std::string& text) {
  ImsctlLine line;
  line.text = text;
  std::istringstream words(text);
  std::string seconds, thread, kind;
  words >> seconds >> thread >> kind;
  if (thread.size() > 2 && thread.front() == '[' && thread.back() == ']') line.thread = thread.substr(1, thread.size() - 2);
  if (kind == "event") {
    std::string code;
    words >> code;
    if (!code.empty() && code.find_first_not_of("0123456789") == std::string::npos && code.size() < 4)
      line.event = std::stoi(code);
    const size_t open = text.find('"'), close = text.rfind('"');
    if (open != std::string::npos && close > open) line.data = text.substr(open + 1, close - open - 1);
  }
  return line;
}

Handset::Handset(std::string ownAddress, std::string root) : own_(std::move(ownAddress)), root_(std::move(root)) {
  if (root_.empty() && getenv("CEHOST_ROOT")) root_ = getenv("CEHOST_ROOT");
}

Handset::~Handset() { process_.stop(); }

int Handset::run_imsctl(const std::vector<std::string>& args, std::string* output) {
  PeerProcess tool;
  const std::string log = root_ + "/imsctl-tool.log";
  unlink(log.c_str());
  std::string error;
  if (!tool.start(build_program("imsctl"), args, log, "", &error)) {
    if (output) *output = error;
    return -1;
  }
  const int status = tool.wait(kHangMs);
  if (output) *output = tool.log();
  tool.stop();
  return status;
}

bool Handset::accept_direct_peers(std::string* error) {
  PeerProcess tool;
  const std::string log = root_ + "/cehost-shell.log";
  unlink(log.c_str());
  if (!tool.start(build_program("cehost-shell"), {"sip", "direct", "on"}, log, "", error)) return false;
  const int status = tool.wait(kHangMs);
  tool.stop();
  if (status != 0 && error) *error = "cehost-shell sip direct on: " + std::to_string(status) + ": " + read_file(log);
  return status == 0;
}

bool Handset::prepare(const Values& account, const std::vector<std::string>& hosts, std::string* error) {
  if (root_.empty()) {
    if (error) *error = "no device folder (CEHOST_ROOT)";
    return false;
  }
  mkdir(root_.c_str(), 0700);
  std::string hostsText;
  for (const std::string& line : hosts) hostsText += line + "\n";
  std::string accountText;
  for (const auto& [name, value] : account) accountText += name + " = " + value + "\n";
  const std::string accountFile = root_ + "/account.txt";
  if (!write_file(root_ + "/network", "address " + own_ + "\nhostname handset\n", error) ||
      !write_file(root_ + "/hosts", hostsText, error) || !write_file(accountFile, accountText, error))
    return false;
  std::string output;
  const int status = run_imsctl({"account", "import", accountFile}, &output);
  unlink(accountFile.c_str());
  if (status != 0) {
    if (error) *error = "imsctl account import: " + std::to_string(status) + ": " + output;
    return false;
  }
  return true;
}

bool Handset::start(const std::vector<std::string>& options, std::string* error, const std::string& firstCommands) {
  const std::string log = root_ + "/imsctl.log";
  unlink(log.c_str());
  cursor_ = 0;
  if (!process_.start(build_program("imsctl"), options, log, "", error, true)) return false;
  return firstCommands.empty() || send(firstCommands);
}

bool Handset::send(const std::string& commands) { return process_.write_input(commands + "\n"); }

std::vector<ImsctlLine> Handset::lines() const {
  std::vector<ImsctlLine> out;
  std::istringstream text(output());
  for (std::string line; std::getline(text, line);) out.push_back(parse_imsctl_line(line));
  return out;
}

std::vector<int> Handset::events() const {
  std::vector<int> out;
  for (const ImsctlLine& line : lines())
    if (line.event >= 0) out.push_back(line.event);
  return out;
}

std::string Handset::problems() const {
  std::string found;
  for (const ImsctlLine& line : lines())
    if (line.text.find("Sanitizer") != std::string::npos || line.text.find("runtime error:") != std::string::npos)
      found += line.text + "\n";
  return found;
}

double Handset::event_time(int code) const {
  for (const ImsctlLine& line : lines())
    if (line.event == code) return std::atof(line.text.c_str());
  return -1;
}

std::vector<int> Handset::events_since_cursor() const {
  std::vector<int> out;
  const std::vector<ImsctlLine> all = lines();
  for (size_t i = cursor_; i < all.size(); ++i)
    if (all[i].event >= 0) out.push_back(all[i].event);
  return out;
}

bool Handset::wait_for(const std::function<bool(const ImsctlLine&)>& match, int ms, ImsctlLine* line) {
  const long long end = monotonic_ms() + ms;
  for (;;) {
    const std::vector<ImsctlLine> all = lines();
    for (size_t i = cursor_; i < all.size(); ++i) {
      if (!match(all[i])) continue;
      cursor_ = i + 1;
      if (line) *line = all[i];
      return true;
    }
    if (monotonic_ms() >= end) return false;
    usleep(20000);
  }
}

bool Handset::wait_line(const std::string& needle, int ms, ImsctlLine* line) {
  return wait_for([&](const ImsctlLine& l) { return l.text.find(needle) != std::string::npos; }, ms, line);
}

bool Handset::wait_event(int code, int ms, ImsctlLine* line) {
  return wait_for([code](const ImsctlLine& l) { return l.event == code; }, ms, line);
}

int Handset::finish(int ms) {
  send("quit");
  process_.close_input();
  const int status = process_.wait(ms);
  if (status < 0) process_.stop();
  return status;
}

}  // namespace e2e

// What the call benchmarks read back: one tshark capture of loopback decoded into the fields
// they time (SIP requests and responses, RTP), percentiles, and a process's memory and CPU
// from /proc.
#pragma once
#include <dirent.h>
#include <stdlib.h>
#include <sys/types.h>
#include <time.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "peer_process.h"

namespace imsbench {

struct Packet {
  double at = 0;  // seconds (epoch)
  std::string src, dst, method, status, cseqMethod, expires, contact, rtpSeq;
  std::string srcPort, mediaPort;  // UDP source port; the m= port of an SDP body
};

// The capture's packets in order, SIP on 5060 and 5062, RTP found by tshark's heuristic.
inline std::vector<Packet> read_capture(const std::string& pcap, const std::string& folder) {
  e2e::PeerProcess tshark;
  const std::string fields = folder + "/fields.txt";
  std::string error;
  std::vector<Packet> out;
  if (!tshark.start("tshark",
                    {"-r", pcap, "-d", "udp.port==5062,sip", "-o", "rtp.heuristic_rtp:TRUE", "-T", "fields", "-E",
                     "separator=/t", "-e", "frame.time_epoch", "-e", "ip.src", "-e", "ip.dst", "-e", "sip.Method",
                     "-e", "sip.Status-Code", "-e", "sip.CSeq.method", "-e", "sip.Expires", "-e", "sip.Contact",
                     "-e", "rtp.seq", "-e", "udp.srcport", "-e", "sdp.media.port"},
                    fields, folder, &error) ||
      tshark.wait(120000) != 0)
    return out;
  std::istringstream lines(e2e::read_file(fields));
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> f;
    std::istringstream cells(line);
    for (std::string cell; std::getline(cells, cell, '\t');) f.push_back(cell);
    f.resize(11);
    // tshark's own notices share the file: only lines that start with a frame time count.
    char* end = nullptr;
    const double at = strtod(f[0].c_str(), &end);
    if (f[0].empty() || *end != '\0') continue;
    out.push_back({at, f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8], f[9], f[10]});
  }
  return out;
}

// A REGISTER that ends a registration (Expires 0, or ";expires=0" in its Contact).
inline bool deregisters(const Packet& p) {
  const size_t zero = p.contact.find("expires=0");
  return p.expires == "0" ||
         (zero != std::string::npos && (zero + 9 >= p.contact.size() || !isdigit(static_cast<unsigned char>(p.contact[zero + 9]))));
}

// The value at quantile q (0..1) of the samples, interpolated; 0 without samples.
inline double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const double at = q * (v.size() - 1);
  const size_t low = static_cast<size_t>(at);
  const size_t high = std::min(low + 1, v.size() - 1);
  return v[low] + (v[high] - v[low]) * (at - low);
}

inline double median(const std::vector<double>& v) { return percentile(v, 0.5); }

// kB of a /proc file's line "NAME: N kB"; -1 when it is not there.
inline long proc_kb(const std::string& path, const std::string& name) {
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(name + ":", 0) == 0) return std::atol(line.c_str() + name.size() + 1);
  return -1;
}

inline long pss_kb(pid_t pid) { return proc_kb("/proc/" + std::to_string(pid) + "/smaps_rollup", "Pss"); }

// The ids of the process's threads now; none when it is gone.
inline std::vector<pid_t> thread_ids(pid_t pid) {
  std::vector<pid_t> out;
  DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  if (!dir) return out;
  while (dirent* entry = readdir(dir))
    if (entry->d_name[0] != '.') out.push_back(std::atoi(entry->d_name));
  closedir(dir);
  return out;
}

// Context switches of one thread so far (voluntary and not).
inline long long thread_context_switches(pid_t pid, pid_t tid) {
  long long total = 0;
  std::ifstream status("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
      total += std::atoll(line.c_str() + line.find(':') + 1);
  return total;
}

// Context switches of every thread of the process so far (voluntary and not); -1 when it is
// gone. A thread that ended no longer counts.
inline long long context_switches(pid_t pid) {
  const std::vector<pid_t> tids = thread_ids(pid);
  if (tids.empty()) return -1;
  long long total = 0;
  for (pid_t tid : tids) total += thread_context_switches(pid, tid);
  return total;
}

// CPU time the whole process has used (every thread, also those that ended), in ms.
inline double cpu_ms(pid_t pid) {
  clockid_t clock;
  timespec ts{};
  if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &ts) != 0) return -1;
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

}  // namespace imsbench

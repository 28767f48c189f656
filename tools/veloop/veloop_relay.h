// A UDP relay between two engines that loses and delays RTP from a seeded sequence, so a
// run can be repeated exactly. RTCP passes unharmed, so reports and BYE arrive.
#pragma once
#include <cstdint>
#include <string>
#include <thread>
#include <atomic>

namespace veloop {

struct Endpoint {
  std::string address;
  int port = 0;  // RTP; RTCP on port + 1
};

class Relay {
 public:
  Relay() = default;
  ~Relay() { stop(); }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Binds two port pairs on `address`: what arrives on toB() goes to b, on toA() to a.
  // lossPercent 0..100 of RTP datagrams dropped; each delayed by 0..jitterMs.
  bool start(const std::string& address, const Endpoint& a, const Endpoint& b, double lossPercent,
             int jitterMs, uint32_t seed, std::string* error);
  void stop();
  Endpoint toA() const { return {address_, legPort_[1]}; }
  Endpoint toB() const { return {address_, legPort_[0]}; }
  uint32_t dropped() const { return dropped_; }

 private:
  void loop(double lossPercent, int jitterMs, uint32_t seed);

  std::string address_;
  Endpoint target_[2];    // leg 0 forwards to b, leg 1 to a
  int legPort_[2] = {};
  int fd_[2][2] = {{-1, -1}, {-1, -1}};  // [leg][0 RTP, 1 RTCP]
  std::atomic<bool> stopping_{false};
  std::atomic<uint32_t> dropped_{0};
  std::thread thread_;
};

// Binds an even port whose neighbour is free too on `address`; 0 when none was found.
int free_port_pair(const std::string& address);

}  // namespace veloop

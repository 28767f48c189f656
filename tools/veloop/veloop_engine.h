// One voice engine on the device's own address, carrying a call with a peer for a set time,
// then reporting what it saw as "name: value" lines on standard output.
#pragma once
#include <string>

namespace veloop {

struct EngineRun {
  int port = 0;              // local RTP port (RTCP on port + 1)
  std::string peerAddress;   // dotted IPv4
  int peerPort = 0;
  std::string in;            // microphone WAV; empty: the device's `audio` file decides
  std::string out;           // playout WAV; empty: the device's `audio` file decides
  bool alaw = false;
  bool vad = false, ec = false, ns = false, agc = false;
  bool plc = true;
  std::string dtmf;          // digits to send, one every 300 ms from the first second
  bool inband = false;
  unsigned seconds = 0;
  // Prints "ready" once receiving and waits for a line on standard input before the call
  // starts, so that two engines start together.
  bool waitStart = false;
  // Device time per real time: below 1 the device's clock runs slower than real time, which
  // gives a loaded machine more time for each frame without changing the audio.
  double rate = 1.0;
};

// Runs the call; 0 when packets arrived, 1 when the engine refused to start or nothing
// arrived (with one line on standard error).
int run_engine(const EngineRun& run);

// RFC 4733 event number of a DTMF character, -1 for none.
int dtmf_event(char digit);

}  // namespace veloop

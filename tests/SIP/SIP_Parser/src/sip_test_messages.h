// Message texts shared by the parser tests.
#pragma once
#include <string>

#include "sipstk_parser.h"

namespace siptest {

// Start line and the mandatory headers of an INVITE, each line ending with CR LF.
inline std::string invite_head(const std::string& via = "SIP/2.0/UDP 10.0.0.1;branch=z9hG4bK1") {
  return "INVITE sip:bob@10.0.0.2 SIP/2.0\r\n"
         "Via: " + via + "\r\n"
         "From: <sip:alice@10.0.0.1>;tag=f1\r\n"
         "To: <sip:bob@10.0.0.2>\r\n"
         "Call-ID: abc@10.0.0.1\r\n"
         "CSeq: 1 INVITE\r\n";
}

// Owns a parsed message for the length of a test.
struct Parsed {
  msg_t* msg = nullptr;
  int result = -1;
  explicit Parsed(const std::string& text) {
    result = SIPStack_ParseMessage(text.c_str(), text.size(), &msg);
  }
  ~Parsed() { SIPStack_FreeMessage(msg); }
  Parsed(const Parsed&) = delete;
  Parsed& operator=(const Parsed&) = delete;
};

}  // namespace siptest

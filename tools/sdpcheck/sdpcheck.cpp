// sdpcheck: parses an SDP body with the handset's SDP library, prints the parser's result
// (code and line), writes the record back and prints the writer's result and text. Shows why
// a peer's description is refused.
#include <stdio.h>
#include <string.h>

#include <string>

#include "sdp_message.h"
#include "sdpcheck_notes.h"
#include "tool_common.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitParse = 1;
constexpr int kExitUsage = 2;
constexpr int kExitWrite = 3;

void usage(FILE* out) {
  fputs(
      "usage: sdpcheck [FILE]\n"
      "       sdpcheck -h | --help | --version\n"
      "Parses the SDP description in FILE (standard input when FILE is absent or \"-\"),\n"
      "prints the parse result with the line it stopped at and a note for each line the\n"
      "parser skipped or field it shortened, writes the description back and prints the\n"
      "write result and the text. Lines must end in CR LF, as on the wire; the input has\n"
      "1 to 65535 bytes.\n"
      "Exit status: 0 both succeeded, 1 the parse failed, 2 bad usage or unreadable input,\n"
      "3 the write failed.\n",
      out);
}

int usage_error(const std::string& what) {
  fprintf(stderr, "sdpcheck: %s (see sdpcheck --help)\n", what.c_str());
  return kExitUsage;
}

const char* parse_meaning(SdpResult code) {
  switch (code) {
    case 0: return "parsed";
    case 1: return "field longer than its capacity, or one line too many in a run";
    case 2: return "line ended (LF or NUL) inside a field";
    case 3: return "b= modifier without \":\"";
    case 4: return "b= value not a number or above 256";
    case 5: return "CR not followed by LF, or a non-empty z= line";
    case 6: return "address type unknown, or o= address fails its IPv4/IPv6 check";
    case 7: return "c= address holds a character outside letters, digits, \"-\", \".\", \":\"";
    case 8: return "c= TTL not a number or above 255";
    case 9: return "c= address fails its multicast, unicast or IPv6 check";
    case 10: return "c= address is neither an IP literal nor a valid domain name";
    case 11: return "a= name holds a character other than a letter, digit or \"-\"";
    case 12: return "e= address malformed";
    case 13: return "e= display name holds a refused character";
    case 15: return "o=, s=, i=, u=, k= or e=/p= field longer than its capacity";
    case 16: return "text does not begin with \"v=\"";
    case 17: return "o= user name holds a refused character";
    case 18: return "network type not \"IN\"";
    case 19: return "o= address holds a character not allowed for its address type";
    case 20: return "u= or k= URI contains \"..\"";
    case 21: return "k= key holds a refused character";
    case 25: return "unknown media type";
    case 26: return "m= port not a number";
    case 28: return "m= port count not a number";
    case 29: return "unknown transport";
    case 30: return "format not a payload type of at most 127";
    case 31: return "m= line without formats";
    case 32: return "t= start time not a number";
    case 35: return "p= number malformed";
    case 36: return "text longer than the given length";
    case 37: return "c= number of addresses not a number";
    case 39: return "v= empty or not a number";
    case 40: return "v= CR not followed by LF";
    case 41: return "o= session id not a number";
    case 42: return "o= session version not a number";
    case 44: return "k= method not followed by \":\" (or \"prompt\" not ending the line)";
    case 45: return "k= method unknown";
    case 46: return "p= display name holds a refused character";
    case 47: return "t= stop time not a number";
    default: return "unknown result";
  }
}

const char* write_meaning(SdpResult code) {
  switch (code) {
    case 0: return "written";
    case 1: return "a list count out of range for its line";
    case 6: return "c= address type not IP4 or IP6";
    case 14: return "e= record cannot be written";
    case 15: return "more than one session, more than five media, or a bad format count";
    case 18: return "c= network type not IN";
    case 20: return "u= URI fails the URI check";
    case 29: return "transport unknown";
    case 30: return "a format that cannot be written";
    case 52: return "o= line cannot be written";
    case 53: return "p= record cannot be written";
    case 55: return "t= start or stop cannot be written";
    case 56: return "z= record cannot be written";
    case 57: return "k= line cannot be written";
    case 59: return "media type unknown";
    case 60: return "c= address cannot be written";
    case SDP_RESULT_OUTPUT_FULL: return "text does not fit the output buffer";
    default: return "unknown result";
  }
}

// Line (from 1) of the last character the parser consumed.
size_t line_of(const std::string& text, uint16_t offset) {
  size_t end = offset == 0 ? 0 : static_cast<size_t>(offset) - 1;
  if (end > text.size()) end = text.size();
  size_t line = 1;
  for (size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') ++line;
  }
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  std::string path = "-";
  if (argc > 2) return usage_error(std::string("one FILE at most; unexpected ") + argv[2]);
  if (argc == 2) {
    if (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0) {
      usage(stdout);
      return kExitOk;
    }
    if (strcmp(argv[1], "--version") == 0) {
      tool::print_version("sdpcheck");
      return kExitOk;
    }
    if (argv[1][0] == '-' && argv[1][1] != 0) return usage_error(std::string("unknown option ") + argv[1]);
    path = argv[1];
  }
  if (!tool::device_ready("sdpcheck")) return kExitUsage;

  std::string text;
  std::string error;
  if (!tool::read_input(path, UINT16_MAX, &text, &error)) {
    fprintf(stderr, "sdpcheck: %s\n", error.c_str());
    return kExitUsage;
  }
  if (text.empty()) {
    fprintf(stderr, "sdpcheck: %s is empty\n", path == "-" ? "standard input" : path.c_str());
    return kExitUsage;
  }

  const size_t nul = text.find('\0');
  if (nul != std::string::npos) {
    // The parser reads text up to a NUL byte; a description that holds one is no text.
    printf("parse: refused at line %zu (offset %zu): a NUL byte; a description is text\n",
           line_of(text, static_cast<uint16_t>(nul + 1)), nul);
    return kExitParse;
  }
  SdpMessage* msg = sdp_alloc_message();
  if (msg == nullptr) {
    fprintf(stderr, "sdpcheck: out of memory\n");
    return kExitUsage;
  }
  uint16_t offset = 0;
  SdpResult parsed = sdp_parse_message(msg, text.c_str(), &offset, static_cast<uint16_t>(text.size()));
  if (parsed != 0) {
    printf("parse: %d at line %zu (offset %u): %s\n", parsed, line_of(text, offset), offset,
           parse_meaning(parsed));
    if (sdpcheck::has_bare_lf(text)) printf("reason: LF line ends; CR LF expected\n");
    sdp_free_message(&msg);
    return kExitParse;
  }
  printf("parse: 0 (%u characters)\n", offset);
  for (const std::string& note : sdpcheck::parse_notes(text, *msg)) printf("note: %s\n", note.c_str());

  static char out[UINT16_MAX];
  uint16_t length = 0;
  SdpResult written = sdp_build_message(msg, out, &length, sizeof(out));
  sdp_free_message(&msg);
  printf("write: %d: %s\n", written, write_meaning(written));
  if (written != 0 && length > 0) printf("partial text:\n");
  fwrite(out, 1, length, stdout);
  return written == 0 ? kExitOk : kExitWrite;
}

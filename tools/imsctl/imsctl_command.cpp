// Parsing imsctl's commands.
#include "imsctl_command.h"

#include <stdlib.h>
#include <strings.h>

#include <initializer_list>

#include "qelims_api.h"

namespace {

constexpr int kEventCount = EVT_UI_IMS_MAX + 1;
constexpr char kPrefix[] = "EVT_UI_IMS_";

struct Word {
  const char* name;
  CommandKind kind;
};
constexpr Word kWords[] = {
    {"init", CommandKind::Init},     {"login", CommandKind::Login},   {"logout", CommandKind::Logout},
    {"deinit", CommandKind::DeInit}, {"dial", CommandKind::Dial},     {"call", CommandKind::Call},
    {"answer", CommandKind::Answer}, {"reject", CommandKind::Reject}, {"ignore", CommandKind::Ignore},
    {"hangup", CommandKind::Hangup}, {"mute", CommandKind::Mute},     {"unmute", CommandKind::Unmute},
    {"dtmf", CommandKind::Dtmf},     {"tone", CommandKind::Tone},     {"wait", CommandKind::Wait},
    {"sleep", CommandKind::Sleep},   {"help", CommandKind::Help},     {"quit", CommandKind::Quit}};

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string trimmed(const std::string& text) {
  size_t begin = 0, end = text.size();
  while (begin < end && blank(text[begin])) begin++;
  while (end > begin && blank(text[end - 1])) end--;
  return text.substr(begin, end - begin);
}

// Splits "WORD REST" at the first blank; REST keeps its inner blanks.
void split_word(const std::string& line, std::string* word, std::string* rest) {
  size_t at = 0;
  while (at < line.size() && !blank(line[at])) at++;
  *word = line.substr(0, at);
  while (at < line.size() && blank(line[at])) at++;
  *rest = line.substr(at);
}

// A whole decimal number (digits and at most one "."), scaled by `scale`, within [0, max].
bool parse_amount(const std::string& text, double scale, double max, int* out) {
  if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos) return false;
  char* end = nullptr;
  const double value = strtod(text.c_str(), &end);
  if (*end != '\0' || value < 0 || value > max) return false;
  *out = static_cast<int>(value * scale + 0.5);
  return true;
}

bool no_argument(const std::string& word, const std::string& rest, std::string* error) {
  if (rest.empty()) return true;
  *error = word + " takes no argument";
  return false;
}

}  // namespace

const char kCommandList[] =
    "  init | login | logout | deinit\n"
    "  dial N             call the number (only its digits, * and # are kept)\n"
    "  call [TEXT]        call TEXT as it stands (no TEXT: no text at all)\n"
    "  answer | reject | ignore | hangup | mute | unmute\n"
    "  dtmf DIGITS        each key pressed (257) and released (258) 100 ms later\n"
    "  tone FILE | tone stop\n"
    "  wait EVENT [S]     wait up to S seconds (default 10) for an event (code or name)\n"
    "  sleep MS | help | quit\n";

namespace {

// The events that end what a wait may be for: a start, a log-in or log-out, a call.
bool in(unsigned int event, std::initializer_list<unsigned int> set) {
  for (unsigned int e : set)
    if (e == event) return true;
  return false;
}
constexpr std::initializer_list<unsigned int> kCallEvents = {9, 14, 15, 16, 17, 18, 19, 20, 21, 22, 24, 29};
constexpr std::initializer_list<unsigned int> kCallEnds = {15, 16, 17, 18, 19, 20};
constexpr std::initializer_list<unsigned int> kLoginEvents = {5, 6, 25, 26, 27, 28};

}  // namespace

bool command_wait_ended_by(unsigned int awaited, unsigned int event) {
  if (event == awaited) return false;
  // A failed start or a de-initialisation ends everything else.
  if (event == 2 || event == 3) return true;
  if (in(awaited, kCallEvents)) return in(event, kCallEnds);
  if (in(awaited, kLoginEvents)) return in(event, kLoginEvents);
  if (awaited == 7) return event == 8;
  if (awaited == 3) return event == 4;
  return false;
}

int command_event_code(const std::string& name) {
  if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) {
    if (name.size() > 2) return -1;
    const int code = atoi(name.c_str());
    return code < kEventCount ? code : -1;
  }
  for (int code = 0; code < kEventCount; code++) {
    if (strcasecmp(name.c_str(), QelIms_UiEventName(code)) == 0) return code;
    if (strcasecmp(name.c_str(), QelIms_UiEventName(code) + sizeof kPrefix - 1) == 0) return code;
  }
  return -1;
}

const char* command_event_name(unsigned int code) {
  const char* name = QelIms_UiEventName(code);
  return name ? name : "EVT_UI_IMS_UNKNOWN";
}

int command_dtmf_digit(char key) {
  if (key >= '0' && key <= '9') return key - '0';
  if (key == '*') return 10;
  if (key == '#') return 11;
  return -1;
}

std::vector<std::string> command_split(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    const size_t semicolon = text.find(';', start);
    lines.push_back(text.substr(start, semicolon == std::string::npos ? std::string::npos : semicolon - start));
    if (semicolon == std::string::npos) return lines;
    start = semicolon + 1;
  }
}

bool command_parse(const std::string& raw, Command* out, bool* empty, std::string* error) {
  *out = Command{};
  *empty = false;
  std::string word, rest;
  split_word(trimmed(raw), &word, &rest);
  if (word.empty() || word[0] == '#') {
    *empty = true;
    return true;
  }
  const Word* found = nullptr;
  for (const Word& w : kWords)
    if (word == w.name) found = &w;
  if (!found) {
    *error = "unknown command \"" + word + "\"";
    return false;
  }
  out->kind = found->kind;
  if (out->kind == CommandKind::Call) {
    // TEXT goes to the library as it stands: only the blanks after the word are skipped and
    // the line's end (a CR of a CR LF file) dropped.
    std::string text = raw.substr(raw.find(word) + word.size());
    size_t at = 0;
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) at++;
    text.erase(0, at);
    if (!text.empty() && text.back() == '\r') text.pop_back();
    out->hasText = !text.empty();
    out->text = text;
    return true;
  }
  const size_t hash = rest.find('#');
  // A "#" is a comment except in dial and dtmf, where it is a key.
  if (hash != std::string::npos && out->kind != CommandKind::Dial && out->kind != CommandKind::Dtmf)
    rest = trimmed(rest.substr(0, hash));
  switch (out->kind) {
    case CommandKind::Dial:
      for (char c : rest)
        if ((c >= '0' && c <= '9') || c == '*' || c == '#') out->text += c;
      out->hasText = true;
      if (out->text.empty()) {
        *error = "dial needs a number";
        return false;
      }
      return true;
    case CommandKind::Dtmf:
      if (rest.empty()) {
        *error = "dtmf needs DIGITS (0-9, * and #)";
        return false;
      }
      for (char c : rest) {
        if (command_dtmf_digit(c) < 0) {
          *error = std::string("dtmf: \"") + c + "\" is not a key (0-9, * and #)";
          return false;
        }
      }
      out->text = rest;
      return true;
    case CommandKind::Tone:
      if (rest.empty()) {
        *error = "tone needs FILE or stop";
        return false;
      }
      out->hasText = rest != "stop";
      out->text = rest;
      return true;
    case CommandKind::Wait: {
      std::string name, seconds;
      split_word(rest, &name, &seconds);
      out->event = command_event_code(name);
      if (out->event < 0) {
        *error = "wait: \"" + name + "\" names no event (a code 0 to " + std::to_string(kEventCount - 1) +
                 " or a name, with or without EVT_UI_IMS_, such as register_success; docs/imsctl.md lists them)";
        return false;
      }
      out->number = 10000;
      if (!seconds.empty() && !parse_amount(seconds, 1000, 3600, &out->number)) {
        *error = "wait: \"" + seconds + "\" is not a number of seconds (0 to 3600)";
        return false;
      }
      return true;
    }
    case CommandKind::Sleep:
      if (!parse_amount(rest, 1, 3600000, &out->number) || rest.find('.') != std::string::npos) {
        *error = "sleep needs MS (0 to 3600000)";
        return false;
      }
      return true;
    default:
      return no_argument(word, rest, error);
  }
}

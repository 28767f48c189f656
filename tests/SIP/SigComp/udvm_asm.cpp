#include "udvm_asm.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <sstream>
#include <stdexcept>

namespace sigcomptest {
namespace {

struct Opcode {
  const char* name;
  uint8_t code;
  const char* operands;  // fixed operand kinds: # literal, $ reference, % multitype, @ address
  const char* repeated;  // kinds repeated after them (a count operand says how often)
};

constexpr Opcode kOpcodes[] = {
    {"DECOMPRESSION-FAILURE", 0, "", ""}, {"AND", 1, "$%", ""},
    {"OR", 2, "$%", ""},                  {"NOT", 3, "$", ""},
    {"LSHIFT", 4, "$%", ""},              {"RSHIFT", 5, "$%", ""},
    {"ADD", 6, "$%", ""},                 {"SUBTRACT", 7, "$%", ""},
    {"MULTIPLY", 8, "$%", ""},            {"DIVIDE", 9, "$%", ""},
    {"REMAINDER", 10, "$%", ""},          {"SORT-ASCENDING", 11, "%%%", ""},
    {"SORT-DESCENDING", 12, "%%%", ""},   {"SHA-1", 13, "%%%", ""},
    {"LOAD", 14, "%%", ""},               {"MULTILOAD", 15, "%#", "%"},
    {"PUSH", 16, "%", ""},                {"POP", 17, "%", ""},
    {"COPY", 18, "%%%", ""},              {"COPY-LITERAL", 19, "%%$", ""},
    {"COPY-OFFSET", 20, "%%$", ""},       {"MEMSET", 21, "%%%%", ""},
    {"JUMP", 22, "@", ""},                {"COMPARE", 23, "%%@@@", ""},
    {"CALL", 24, "@", ""},                {"RETURN", 25, "", ""},
    {"SWITCH", 26, "#%", "@"},            {"CRC", 27, "%%%@", ""},
    {"INPUT-BYTES", 28, "%%@", ""},       {"INPUT-BITS", 29, "%%@", ""},
    {"INPUT-HUFFMAN", 30, "%@#", "%%%%"}, {"STATE-ACCESS", 31, "%%%%%%", ""},
    {"STATE-CREATE", 32, "%%%%%", ""},    {"STATE-FREE", 33, "%%", ""},
    {"OUTPUT", 34, "%%", ""},             {"END-MESSAGE", 35, "%%%%%%%", ""},
};

std::string trim(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t\r");
  if (begin == std::string::npos) return "";
  size_t end = text.find_last_not_of(" \t\r");
  return text.substr(begin, end - begin + 1);
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::vector<std::string> split_operands(const std::string& text) {
  std::vector<std::string> parts;
  std::string current;
  bool quoted = false;
  for (char c : text) {
    if (c == '"') quoted = !quoted;
    if (c == ',' && !quoted) {
      parts.push_back(trim(current));
      current.clear();
    } else {
      current += c;
    }
  }
  if (!trim(current).empty() || !parts.empty()) parts.push_back(trim(current));
  return parts;
}

class Assembler {
 public:
  Assembler(const std::string& source, uint16_t origin) : origin_(origin) {
    std::istringstream in(source);
    std::string line;
    while (std::getline(in, line)) lines_.push_back(line);
  }

  Bytes run() {
    pass(false);  // sizes and labels
    pass(true);
    return out_;
  }

 private:
  struct Value {
    uint32_t value = 0;
    bool usesLabel = false;
  };

  [[noreturn]] void fail(const std::string& why) const {
    throw std::runtime_error("udvm asm line " + std::to_string(lineNumber_) + ": " + why);
  }

  uint32_t here() const { return origin_ + static_cast<uint32_t>(out_.size()); }

  Value term(const std::string& text) {
    Value v;
    if (text.empty()) fail("missing value");
    if (std::isdigit(static_cast<unsigned char>(text[0]))) {
      size_t used = 0;
      v.value = static_cast<uint32_t>(std::stoul(text, &used, 0));
      if (used != text.size()) fail("bad number " + text);
      return v;
    }
    auto equ = equs_.find(text);
    if (equ != equs_.end()) {
      v.value = equ->second;
      return v;
    }
    v.usesLabel = true;
    auto label = labels_.find(text);
    if (label != labels_.end()) {
      v.value = label->second;
    } else if (final_) {
      fail("unknown name " + text);
    }
    return v;
  }

  Value expression(const std::string& text) {
    size_t op = text.find_first_of("+-", 1);
    if (op == std::string::npos) return term(trim(text));
    Value left = term(trim(text.substr(0, op)));
    Value right = expression(trim(text.substr(op + 1)));
    left.value = text[op] == '+' ? left.value + right.value : left.value - right.value;
    left.usesLabel = left.usesLabel || right.usesLabel;
    return left;
  }

  void emit(uint8_t byte) { out_.push_back(byte); }
  void emit3(uint8_t first, uint32_t value) {
    emit(first);
    emit(static_cast<uint8_t>(value >> 8));
    emit(static_cast<uint8_t>(value));
  }

  void literal(const Value& v) {
    uint32_t n = v.value & 0xFFFF;
    if (v.usesLabel || n >= 16384) return emit3(0xC0, n);
    if (n < 128) return emit(static_cast<uint8_t>(n));
    emit(static_cast<uint8_t>(0x80 | (n >> 8)));
    emit(static_cast<uint8_t>(n));
  }

  void reference(const Value& v) {
    uint32_t n = v.value & 0xFFFF;
    if (v.usesLabel || (n & 1) || n / 2 >= 16384) return emit3(0xC0, n);
    if (n / 2 < 128) return emit(static_cast<uint8_t>(n / 2));
    emit(static_cast<uint8_t>(0x80 | ((n / 2) >> 8)));
    emit(static_cast<uint8_t>(n / 2));
  }

  void multitype(const Value& v) {
    uint32_t n = v.value & 0xFFFF;
    if (v.usesLabel) return emit3(0x80, n);
    if (n < 64) return emit(static_cast<uint8_t>(n));
    if (n >= 65504) return emit(static_cast<uint8_t>(0xE0 | (n - 65504)));
    if (n == 64 || n == 128) return emit(n == 64 ? 0x86 : 0x87);
    for (uint32_t bit = 8; bit <= 15; ++bit) {
      if (n == (1u << bit)) return emit(static_cast<uint8_t>(0x88 | (bit - 8)));
    }
    if (n < 8192) {
      emit(static_cast<uint8_t>(0xA0 | (n >> 8)));
      return emit(static_cast<uint8_t>(n));
    }
    if (n >= 61440) {
      emit(static_cast<uint8_t>(0x90 | ((n - 61440) >> 8)));
      return emit(static_cast<uint8_t>(n - 61440));
    }
    emit3(0x80, n);
  }

  void memory_reference(const Value& v) {
    uint32_t n = v.value & 0xFFFF;
    if (v.usesLabel) return emit3(0x81, n);
    if ((n & 1) == 0 && n / 2 < 64) return emit(static_cast<uint8_t>(0x40 | (n / 2)));
    if (n < 8192) {
      emit(static_cast<uint8_t>(0xC0 | (n >> 8)));
      return emit(static_cast<uint8_t>(n));
    }
    emit3(0x81, n);
  }

  void operand(char kind, const std::string& text, uint32_t opcodeAddress) {
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
      if (kind != '%') fail("[..] only for multitype operands: " + text);
      return memory_reference(expression(trim(text.substr(1, text.size() - 2))));
    }
    Value v = expression(text);
    switch (kind) {
      case '#': return literal(v);
      case '$': return reference(v);
      case '%': return multitype(v);
      default:
        v.value = (v.value - opcodeAddress) & 0xFFFF;
        return multitype(v);
    }
  }

  void instruction(const Opcode& op, const std::vector<std::string>& operands) {
    const uint32_t opcodeAddress = here();
    const size_t fixed = std::char_traits<char>::length(op.operands);
    const size_t group = std::char_traits<char>::length(op.repeated);
    if (operands.size() < fixed || (group == 0 && operands.size() != fixed) ||
        (group != 0 && (operands.size() - fixed) % group != 0)) {
      fail(std::string("wrong operand count for ") + op.name);
    }
    emit(op.code);
    for (size_t i = 0; i < operands.size(); ++i) {
      const char kind = i < fixed ? op.operands[i] : op.repeated[(i - fixed) % group];
      operand(kind, operands[i], opcodeAddress);
    }
  }

  void directive(const std::string& name, const std::string& rest) {
    if (name == ".EQU") {
      std::istringstream words(rest);
      std::string key, value;
      words >> key >> value;
      equs_[key] = expression(value).value;
    } else if (name == ".ORG") {
      const uint32_t target = expression(rest).value;
      if (target < here()) fail(".org going backwards");
      out_.resize(target - origin_, 0);
    } else if (name == ".BYTE" || name == ".WORD") {
      for (const std::string& item : split_operands(rest)) {
        const uint32_t v = expression(item).value;
        if (name == ".WORD") emit(static_cast<uint8_t>(v >> 8));
        emit(static_cast<uint8_t>(v));
      }
    } else if (name == ".ASCII") {
      const size_t open = rest.find('"');
      const size_t close = rest.rfind('"');
      if (open == std::string::npos || close == open) fail("bad .ascii");
      for (size_t i = open + 1; i < close; ++i) emit(static_cast<uint8_t>(rest[i]));
    } else {
      fail("unknown directive " + name);
    }
  }

  void pass(bool final) {
    final_ = final;
    out_.clear();
    equs_.clear();
    lineNumber_ = 0;
    for (const std::string& raw : lines_) {
      ++lineNumber_;
      std::string line = raw;
      const size_t comment = line.find(';');
      if (comment != std::string::npos && line.find('"') > comment) line.erase(comment);
      line = trim(line);
      const size_t colon = line.find(':');
      if (colon != std::string::npos && line.find_first_of(" \t\"") > colon) {
        labels_[line.substr(0, colon)] = here();
        line = trim(line.substr(colon + 1));
      }
      if (line.empty()) continue;
      const size_t space = line.find_first_of(" \t");
      const std::string name = upper(line.substr(0, space));
      const std::string rest = space == std::string::npos ? "" : trim(line.substr(space));
      if (name[0] == '.') {
        directive(name, rest);
        continue;
      }
      const Opcode* found = std::find_if(std::begin(kOpcodes), std::end(kOpcodes),
                                         [&](const Opcode& op) { return name == op.name; });
      if (found == std::end(kOpcodes)) fail("unknown instruction " + name);
      instruction(*found, split_operands(rest));
    }
  }

  uint16_t origin_;
  std::vector<std::string> lines_;
  std::map<std::string, uint32_t> labels_;
  std::map<std::string, uint32_t> equs_;
  Bytes out_;
  bool final_ = false;
  int lineNumber_ = 0;
};

}  // namespace

Bytes assemble(const std::string& source, uint16_t origin) {
  return Assembler(source, origin).run();
}

Bytes message_with_code(const Bytes& code, const Bytes& input, uint16_t origin,
                        const Bytes& feedbackItem) {
  if (origin < 128 || origin > 1024 || origin % 64 != 0 || code.size() > 4095) {
    throw std::runtime_error("message_with_code: bad origin or code size");
  }
  Bytes message;
  message.push_back(feedbackItem.empty() ? 0xF8 : 0xFC);
  message.insert(message.end(), feedbackItem.begin(), feedbackItem.end());
  const uint32_t destination = origin / 64 - 1;
  message.push_back(static_cast<uint8_t>(code.size() >> 4));
  message.push_back(static_cast<uint8_t>(((code.size() & 0x0F) << 4) | destination));
  message.insert(message.end(), code.begin(), code.end());
  message.insert(message.end(), input.begin(), input.end());
  return message;
}

Bytes message_with_id(const uint8_t* id, size_t idLength, const Bytes& input) {
  if (idLength != 6 && idLength != 9 && idLength != 12) {
    throw std::runtime_error("message_with_id: identifier of 6, 9 or 12 bytes");
  }
  Bytes message;
  message.push_back(static_cast<uint8_t>(0xF8 | (idLength / 3 - 1)));
  message.insert(message.end(), id, id + idLength);
  message.insert(message.end(), input.begin(), input.end());
  return message;
}

}  // namespace sigcomptest

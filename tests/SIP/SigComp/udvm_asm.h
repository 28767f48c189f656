// A small UDVM assembler and SigComp message builders, so that test bytecode is readable.
//
// Source: one instruction or directive per line; ';' starts a comment; "name:" defines a
// label. Mnemonics are the RFC 3320 names (COPY-LITERAL, INPUT-BITS, ...). Operands:
//   5, 0x40, NAME, NAME+2, NAME-1   a value (literal #, multitype %, reference $ address,
//                                   or the absolute target of an @ operand)
//   [ADDR]                          a multitype operand that reads the word at ADDR
// Values are encoded in their shortest form; values that use a label take the 3-byte form.
// Directives: .equ NAME VALUE, .org ADDR (zero fill), .byte, .word, .ascii "text".
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace sigcomptest {

using Bytes = std::vector<uint8_t>;

// Assembles for a load address (`origin`); throws std::runtime_error naming the line.
Bytes assemble(const std::string& source, uint16_t origin = 128);

// A standard-mode message that uploads `code` (loaded at `origin`, a multiple of 64 from
// 128 to 1024), with an optional returned feedback item, followed by `input`.
Bytes message_with_code(const Bytes& code, const Bytes& input = {}, uint16_t origin = 128,
                        const Bytes& feedbackItem = {});
// A standard-mode message that names its bytecode by a 6, 9 or 12-byte partial identifier.
Bytes message_with_id(const uint8_t* id, size_t idLength, const Bytes& input = {});

}  // namespace sigcomptest

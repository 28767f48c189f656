// Fixture and helpers shared by the SigComp tests.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "sigcomp_api.h"
#include "udvm_asm.h"

namespace sigcomptest {

// One received message through Sigcomp_Decompress; releases the record like the SIP core.
class Received {
 public:
  Received(const Bytes& bytes, SigCompState* head) : bytes_(bytes) {
    message.compressed = bytes_.data();
    message.compressed_length = static_cast<uint16_t>(bytes_.size());
    result = Sigcomp_Decompress(&message, head);
    cycles = Sigcomp_Udvm_Cycles_Used();
  }
  ~Received() {
    Sigcomp_Free_Message(&message);
    free(message.plain);
  }
  Received(const Received&) = delete;
  Received& operator=(const Received&) = delete;

  std::string text() const {
    return message.plain ? std::string(reinterpret_cast<const char*>(message.plain), message.plain_length)
                         : std::string();
  }
  uint16_t word(uint32_t address) const {
    return static_cast<uint16_t>((message.udvm_memory[address] << 8) | message.udvm_memory[address + 1]);
  }
  uint8_t byte(uint32_t address) const { return message.udvm_memory[address]; }
  Bytes& bytes() { return bytes_; }

  SigCompMessage message{};
  uint32_t result = 0;
  uint32_t cycles = 0;

 private:
  Bytes bytes_;
};

// Standard configuration of the SIP stack, a state list and one compartment pair.
class SigCompFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(SigComp_Config(1, 0, 0, 32768, 32768, 1), 1u);
    ASSERT_EQ(Sigcomp_Init_State(&head), 1u);
    ASSERT_EQ(Sigcomp_Init_Compartment(&send, head), 1u);
    ASSERT_EQ(Sigcomp_Init_Compartment(&receive, head), 1u);
  }
  void TearDown() override {
    Sigcomp_Free_Compartment(send);
    Sigcomp_Free_Compartment(receive);
    Sigcomp_Free_State(head);
    SigComp_Config(1, 0, 0, 32768, 32768, 1);
  }

  // Dictionary mode with a fresh compartment pair.
  void use_dictionary_mode() {
    Sigcomp_Free_Compartment(send);
    Sigcomp_Free_Compartment(receive);
    ASSERT_EQ(SigComp_Config(0, 0, 0, 32768, 16384, 1), 1u);
    ASSERT_EQ(Sigcomp_Init_Compartment(&send, head), 1u);
    ASSERT_EQ(Sigcomp_Init_Compartment(&receive, head), 1u);
  }
  std::unique_ptr<Received> receive_bytes(const Bytes& bytes) {
    return std::make_unique<Received>(bytes, head);
  }
  // Assembles `source` at 128 and decompresses a message that uploads it.
  std::unique_ptr<Received> run(const std::string& source, const Bytes& input = {}) {
    return receive_bytes(message_with_code(assemble(source), input));
  }
  // Decompresses and, on success, applies the state update.
  std::unique_ptr<Received> run_and_update(const Bytes& bytes) {
    auto received = receive_bytes(bytes);
    if (received->result == 1) {
      EXPECT_EQ(Sigcomp_Update_State(&received->message, receive, send, head), 1u);
    }
    return received;
  }

  SigCompState* head = nullptr;
  SigCompCompartment* send = nullptr;
  SigCompCompartment* receive = nullptr;
};

// Hex text of bytes for readable assembly (".byte 0x.., 0x..").
inline std::string byte_list(const uint8_t* bytes, size_t length) {
  std::string text;
  char item[8];
  for (size_t i = 0; i < length; ++i) {
    snprintf(item, sizeof item, "%s0x%02X", i ? ", " : "", bytes[i]);
    text += item;
  }
  return text;
}

constexpr const char* kEnd = "END-MESSAGE 0, 0, 0, 0, 0, 0, 0\n";

}  // namespace sigcomptest

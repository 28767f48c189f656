// The handset's own hardware as its drivers see it: the key controller's registers, the GPIO
// banks of the action key, the side key, the headset detect and the vibrator, the auxiliary
// word, the shared boot page and the key interrupts.
#pragma once
#include <cstdint>

namespace cehost::hw {

// Key controller: rows at kKeyRows read active low (bit r clear while a pressed key of row r
// sits in a column driven low at kKeyColumns); kKeyScan bit 0 and kKeyConfig keep what is
// written; bit kUsbToModem of kUsbSwitch routes the USB lines to the modem when set.
constexpr uint32_t kKeyController = 0xFFFB5000;
constexpr uint32_t kKeyControllerSize = 56;
constexpr uint32_t kUsbSwitch = 0x04;
constexpr uint32_t kUsbToModem = 0x08;
constexpr uint32_t kKeyRows = 0x10;
constexpr uint32_t kKeyColumns = 0x14;
constexpr uint32_t kKeyScan = 0x28;
constexpr uint32_t kKeyConfig = 0x30;
constexpr unsigned kKeyPositions = 64;  // column * 8 + row

// GPIO banks (cehost/seam.h gives their registers).
constexpr uint32_t kGpioKeys = 0xFFFBE400;      // data-in: action key, side key bit A
constexpr uint32_t kGpioSideB = 0xFFFBEC00;     // data-in: side key bit B
constexpr uint32_t kGpioHeadset = 0xFFFBBC00;   // data-in: headset detect, low while plugged
constexpr uint32_t kGpioVibrator = 0xFFFBB400;  // data-out: the vibrator
constexpr uint32_t kActionKeyBit = 0x80;        // set while the action key is pressed
constexpr uint32_t kSideABit = 0x800;
constexpr uint32_t kSideBBit = 0x400;
constexpr uint32_t kHeadsetBit = 0x100;
constexpr uint32_t kVibratorBit = 0x80;

constexpr uint32_t kAuxWord = 0xFFFEC000;  // a plain word
constexpr uint32_t kAuxWordSize = 4;

// The page of memory shared with the platform's outside components: 32-bit words, zero at first.
constexpr uint32_t kBootPage = 0x13BFF000;
constexpr uint32_t kBootPageSize = 2048;
constexpr uint32_t kBootStateWord = 8;  // the boot and shell state

constexpr uint32_t kIrqKeyMatrix = 33;
constexpr uint32_t kIrqActionKey = 167;
constexpr uint32_t kIrqSideB = 171;
constexpr uint32_t kIrqSideA = 186;
constexpr uint32_t kKeyRepeatMs = 10;  // the matrix interrupt's period while a key is held

}  // namespace cehost::hw

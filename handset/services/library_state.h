// What the services library keeps for its process between calls: the register blocks mapped
// at load, the module, the phone status word, and the timed boxes it has open.
#pragma once
#include <cstdint>

#include "timed_box.h"
#include "windows.h"

namespace zeft {

// Register blocks mapped while the library is loaded, in mapping order.
enum Block : unsigned { kBlockGpioKeys = 0, kBlockHeadset, kBlockVibrator, kBlockKeyController, kBlockCount };
struct RegisterBlock {
  uint32_t physical;
  uint32_t bytes;
};
constexpr RegisterBlock kBlocks[kBlockCount] = {
    {0xFFFBE400, 244},  // mapped, not used
    {0xFFFBBC00, 244},  // headset detect
    {0xFFFBB400, 244},  // vibrator
    {0xFFFB5000, 56},   // USB switch
};
constexpr uint32_t kGpioDataIn = 0x2C;
constexpr uint32_t kGpioClearDataOut = 0xB0;
constexpr uint32_t kGpioSetDataOut = 0xF0;
constexpr uint32_t kHeadsetDetectBit = 0x100;  // low while a headset is plugged
constexpr uint32_t kVibratorBit = 0x80;
constexpr uint32_t kUsbSwitch = 0x04;
constexpr uint32_t kUsbToModemBit = 0x08;  // set: USB lines to the modem

// The register at `offset` of a mapped block; null while the block is not mapped.
volatile ULONG* block_register(Block block, uint32_t offset);

// Maps the blocks in order; when one fails, unmaps those mapped and returns false.
bool map_blocks();
void unmap_blocks();

// The phone status word that the audio path and the radio readers keep (0 at load).
extern DWORD g_phoneStatus;
extern HMODULE g_module;

// The library's open timed boxes.
TimedBoxes& library_boxes();

}  // namespace zeft

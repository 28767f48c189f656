// The WLAN module's firmware image and boot stub: their record framing, the synthetic contents
// this project generates for them, the stub check of the module's boot loader, and the module
// memory they are loaded into with its digest.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace cehost::wlansim {

// Record framing: word 0 holds the length (bits 0-12, counting the 6 bytes of type and load
// address), flags (bits 13-15) and type (bits 16-31); the load address follows; then the payload.
constexpr size_t kRecordHeader = 8;
constexpr uint32_t kRecordLengthMask = 0x1FFF;
constexpr uint32_t kRecordLengthOverhead = 6;
constexpr uint16_t kFirmwareRecordType = 0x0410;

constexpr uint32_t kImageSize = 228212;
constexpr uint32_t kImageRecords = 62;
constexpr uint32_t kFirstLoadAddress = 0x0024C000;
constexpr uint32_t kFirstPayload = 4080;
constexpr uint32_t kSecondSectionAddress = 0x002A0000;  // records from kSecondSectionRecord on
constexpr uint32_t kSecondSectionRecord = 48;
constexpr uint32_t kStubRecordSize = 180;
constexpr uint32_t kStubPayload = 172;
constexpr uint32_t kStubLoadAddress = 0x0009CC40;
constexpr uint32_t kFirmwareEntry = 0x00000080;

// A boot chunk carries at most this much payload; a burst is padded to a multiple of kBurstAlign.
constexpr uint32_t kChunkMax = 256;
constexpr uint32_t kBurstAlign = 16;
// Chunks of fewer bytes go byte-wise through the boot port and are acknowledged.
constexpr uint32_t kBurstMin = 5;

struct Record {
  uint32_t offset = 0;   // of the record in the image
  uint16_t length = 0;   // the record's length field
  uint8_t flags = 0;
  uint16_t type = 0;
  uint32_t address = 0;
  uint32_t payloadOffset = 0;
  uint32_t payloadSize = 0;
};

// Walks the records of an image; false with the reason when a record is shorter than its
// header or runs past the end.
bool walk_records(const uint8_t* image, size_t size, std::vector<Record>* out, std::string* error);

// The synthetic image and stub record (deterministic: the same bytes on every build).
std::vector<uint8_t> make_firmware_image();
std::vector<uint8_t> make_stub_record();

// The boot loader runs a stub only when it carries its magic, its code length matches and its
// CRC-32 holds; false with the reason otherwise.
bool stub_valid(const uint8_t* payload, size_t size, std::string* why);
uint32_t crc32(const uint8_t* data, size_t size);

// The module's code memory as the download fills it: bytes written and which of them were.
constexpr uint32_t kRamBase = 0x00240000;
constexpr uint32_t kRamSize = 0x000C0000;
struct ModuleRam {
  uint8_t bytes[kRamSize];
  uint8_t written[kRamSize / 8];
};
// Clears every byte and mark.
void ram_clear(ModuleRam* ram);
// Writes what falls inside the memory; returns how many of the bytes did.
uint32_t ram_write(ModuleRam* ram, uint32_t address, const uint8_t* data, uint32_t size);
// SHA-256 over each run of written bytes in address order: its address and length (32-bit
// little-endian) and its bytes. 32 bytes into `digest`.
void ram_digest(const ModuleRam& ram, uint8_t digest[32]);

// What a download of the image leaves in the module's memory, as the boot protocol carries it
// (bursts padded with the bytes that follow in the image, zeros past its end), and its digest.
bool image_digest(const uint8_t* image, size_t size, uint8_t digest[32], std::string* error);

void sha256(const uint8_t* data, size_t size, uint8_t digest[32]);
std::string hex(const uint8_t* bytes, size_t size);

}  // namespace cehost::wlansim

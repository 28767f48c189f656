// The synthetic firmware image and boot stub: their framing, the generated files and the
// digest of what a download leaves in the module.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "cehost/wlan_firmware.h"
#include "firmware_format.h"

using namespace cehost::wlansim;

namespace {

std::vector<uint8_t> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void put_record(std::vector<uint8_t>* out, uint32_t address, const std::vector<uint8_t>& payload) {
  uint32_t word = static_cast<uint32_t>(payload.size() + 6) | 0x0410u << 16;
  for (int i = 0; i < 4; i++) out->push_back(static_cast<uint8_t>(word >> (8 * i)));
  for (int i = 0; i < 4; i++) out->push_back(static_cast<uint8_t>(address >> (8 * i)));
  out->insert(out->end(), payload.begin(), payload.end());
}

}  // namespace

TEST(WlanFirmware, ImageHasItsRecords) {
  std::vector<uint8_t> image = make_firmware_image();
  ASSERT_EQ(image.size(), 228212u);
  std::vector<Record> records;
  std::string error;
  ASSERT_TRUE(walk_records(image.data(), image.size(), &records, &error)) << error;
  ASSERT_EQ(records.size(), 62u);
  EXPECT_EQ(records[0].payloadSize, 4080u);
  EXPECT_EQ(records[0].address, 0x0024C000u);
  uint32_t end = 0;
  bool shortChunk = false;
  for (const Record& r : records) {
    EXPECT_EQ(r.type, 0x0410);
    EXPECT_EQ(r.flags, 0);
    EXPECT_GE(r.address, kRamBase);
    EXPECT_LE(r.address + r.payloadSize + kBurstAlign, kRamBase + kRamSize);
    EXPECT_GE(r.address, end) << "records do not overlap";
    end = r.address + r.payloadSize;
    uint32_t last = r.payloadSize % kChunkMax;
    if (last > 0 && last < kBurstMin) shortChunk = true;
  }
  EXPECT_TRUE(shortChunk) << "a chunk goes the byte-wise path";
  EXPECT_NE(records.back().payloadSize % kBurstAlign, 0u) << "the last burst is padded past the image's end";
  EXPECT_EQ(make_firmware_image(), image) << "the same bytes every time";
}

TEST(WlanFirmware, StubRecord) {
  std::vector<uint8_t> stub = make_stub_record();
  ASSERT_EQ(stub.size(), 180u);
  std::vector<Record> records;
  std::string error;
  ASSERT_TRUE(walk_records(stub.data(), stub.size(), &records, &error)) << error;
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].length, 178);
  EXPECT_EQ(records[0].type, 0x0410);
  EXPECT_EQ(records[0].address, 0x0009CC40u);
  EXPECT_TRUE(stub_valid(stub.data() + 8, 172, &error)) << error;
}

TEST(WlanFirmware, StubCheckRefusesDamage) {
  std::vector<uint8_t> good = make_stub_record();
  good.erase(good.begin(), good.begin() + 8);
  struct Case {
    const char* name;
    size_t size;
    int flip;  // byte to complement, -1 none
    const char* why;
  } cases[] = {
      {"a code byte", 172, 40, "CRC mismatch"},
      {"the CRC", 172, 170, "CRC mismatch"},
      {"the magic", 172, 0, "no stub magic"},
      {"cut short", 171, -1, "code length 160 does not match 171 bytes"},
      {"no header", 11, -1, "shorter than a stub header"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> stub(good.begin(), good.begin() + c.size);
    if (c.flip >= 0) stub[c.flip] ^= 0xFF;
    std::string why;
    EXPECT_FALSE(stub_valid(stub.data(), stub.size(), &why)) << c.name;
    EXPECT_EQ(why, c.why) << c.name;
  }
}

TEST(WlanFirmware, WalkRefusesBrokenFraming) {
  std::vector<uint8_t> image;
  put_record(&image, 0x00250000, std::vector<uint8_t>(20, 7));
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* error;
  } cases[] = {
      {"truncated payload", std::vector<uint8_t>(image.begin(), image.end() - 1), "record at offset 0 runs past the end"},
      {"half a header after a record", [&] {
         auto b = image;
         b.insert(b.end(), {1, 2, 3});
         return b;
       }(),
       "record at offset 28 is shorter than its header"},
      {"length below its header", {5, 0, 0x10, 0x04, 0, 0, 0, 0}, "record at offset 0 has length 5"},
  };
  for (const Case& c : cases) {
    std::vector<Record> records;
    std::string error;
    EXPECT_FALSE(walk_records(c.bytes.data(), c.bytes.size(), &records, &error)) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
  }
}

TEST(WlanFirmware, GeneratedFilesAndLibraryHoldTheImage) {
  std::vector<uint8_t> image = make_firmware_image(), stub = make_stub_record();
  ASSERT_EQ(WlanFirmwareImageSize, image.size());
  ASSERT_EQ(WlanBootStubSize, stub.size());
  EXPECT_EQ(memcmp(WlanFirmwareImage, image.data(), image.size()), 0);
  EXPECT_EQ(memcmp(WlanBootStub, stub.data(), stub.size()), 0);
  EXPECT_EQ(file_bytes(WLAN_FIRMWARE_DIR "/ravenmx_fw.bin"), image);
  EXPECT_EQ(file_bytes(WLAN_FIRMWARE_DIR "/ravenmx_stub.bin"), stub);
}

// Padding carries the bytes that follow a chunk: past a record whose successor loads elsewhere
// they stay in memory, and past the image's end they are zeros.
TEST(WlanFirmware, ImageDigestFollowsPaddedBursts) {
  std::vector<uint8_t> first(20), second(3), image;
  for (size_t i = 0; i < first.size(); i++) first[i] = static_cast<uint8_t>(0x10 + i);
  second = {0xA1, 0xA2, 0xA3};
  put_record(&image, 0x00250000, first);
  put_record(&image, 0x00260000, second);
  uint8_t digest[32];
  std::string error;
  ASSERT_TRUE(image_digest(image.data(), image.size(), digest, &error)) << error;

  auto ram = std::make_unique<ModuleRam>();
  ram_clear(ram.get());
  std::vector<uint8_t> burst(first);
  burst.insert(burst.end(), image.begin() + 28, image.end());  // 20 padded to 32: 11 bytes of the image,
  burst.push_back(0);                                          // then a zero past its end
  ASSERT_EQ(burst.size(), 32u);
  ram_write(ram.get(), 0x00250000, burst.data(), 32);
  ram_write(ram.get(), 0x00260000, second.data(), 3);  // 3 bytes: byte-wise, not padded
  uint8_t expected[32];
  ram_digest(*ram, expected);
  EXPECT_EQ(hex(digest, 32), hex(expected, 32));

  ram_clear(ram.get());
  ram_write(ram.get(), 0x00250000, first.data(), 20);
  ram_write(ram.get(), 0x00260000, second.data(), 3);
  ram_digest(*ram, expected);
  EXPECT_NE(hex(digest, 32), hex(expected, 32)) << "the padding is part of what was loaded";
}

TEST(WlanFirmware, RamKeepsOnlyItsWindow) {
  auto ram = std::make_unique<ModuleRam>();
  ram_clear(ram.get());
  uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(ram_write(ram.get(), kRamBase - 4, bytes, 8), 4u);
  EXPECT_EQ(ram_write(ram.get(), kRamBase + kRamSize - 2, bytes, 8), 2u);
  EXPECT_EQ(ram_write(ram.get(), 0xFFFFFFFC, bytes, 8), 0u);
  EXPECT_EQ(ram->bytes[0], 5);
  EXPECT_EQ(ram->bytes[kRamSize - 1], 2);
}

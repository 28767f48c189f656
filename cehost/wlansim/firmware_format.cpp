#include "firmware_format.h"

#include <nettle/sha2.h>

#include <cstring>
#include <memory>

namespace cehost::wlansim {

namespace {

uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

void put_le16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

void put_le32(uint8_t* p, uint32_t v) {
  put_le16(p, static_cast<uint16_t>(v));
  put_le16(p + 2, static_cast<uint16_t>(v >> 16));
}

// SplitMix64: the filler of the synthetic code, one seed per record.
struct Filler {
  uint64_t state;
  uint8_t next() {
    state += 0x9E3779B97F4A7C15ull;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return static_cast<uint8_t>((z ^ (z >> 31)) >> 24);
  }
};

void put_record(std::vector<uint8_t>* out, uint32_t address, uint32_t payloadSize) {
  const size_t at = out->size();
  out->resize(at + kRecordHeader);
  uint8_t* header = out->data() + at;
  put_le32(header, (payloadSize + kRecordLengthOverhead) | static_cast<uint32_t>(kFirmwareRecordType) << 16);
  put_le32(header + 4, address);
}

// Payload sizes of the image's records: the first is fixed, one record's ends in a 3-byte chunk
// (the byte-wise path), the last takes what is left so that the image has its size.
std::vector<uint32_t> record_sizes() {
  std::vector<uint32_t> sizes(kImageRecords);
  uint32_t sum = 0;
  for (uint32_t i = 0; i + 1 < kImageRecords; i++) {
    sizes[i] = i == 0 ? kFirstPayload : i == 30 ? 13 * kChunkMax + 3 : 3000 + (i * 613) % 1400;
    sum += sizes[i];
  }
  sizes[kImageRecords - 1] = kImageSize - kImageRecords * kRecordHeader - sum;
  return sizes;
}

constexpr char kStubMagic[4] = {'R', 'V', 'S', 'B'};
constexpr uint32_t kStubCode = kStubPayload - 12;  // magic, version, length ... CRC

}  // namespace

bool walk_records(const uint8_t* image, size_t size, std::vector<Record>* out, std::string* error) {
  out->clear();
  size_t at = 0;
  while (at < size) {
    if (size - at < kRecordHeader) {
      *error = "record at offset " + std::to_string(at) + " is shorter than its header";
      return false;
    }
    Record r;
    uint32_t word = le32(image + at);
    r.offset = static_cast<uint32_t>(at);
    r.length = static_cast<uint16_t>(word & kRecordLengthMask);
    r.flags = static_cast<uint8_t>((word >> 13) & 7);
    r.type = static_cast<uint16_t>(word >> 16);
    r.address = le32(image + at + 4);
    if (r.length < kRecordLengthOverhead) {
      *error = "record at offset " + std::to_string(at) + " has length " + std::to_string(r.length);
      return false;
    }
    r.payloadOffset = static_cast<uint32_t>(at + kRecordHeader);
    r.payloadSize = r.length - kRecordLengthOverhead;
    if (r.payloadSize > size - r.payloadOffset) {
      *error = "record at offset " + std::to_string(at) + " runs past the end";
      return false;
    }
    out->push_back(r);
    at = r.payloadOffset + r.payloadSize;
  }
  return true;
}

std::vector<uint8_t> make_firmware_image() {
  std::vector<uint8_t> image;
  image.reserve(kImageSize);
  std::vector<uint32_t> sizes = record_sizes();
  uint32_t address = kFirstLoadAddress;
  for (uint32_t i = 0; i < kImageRecords; i++) {
    if (i == kSecondSectionRecord) address = kSecondSectionAddress;
    put_record(&image, address, sizes[i]);
    size_t start = image.size();
    Filler filler{0x52564D5846570000ull + i};
    for (uint32_t k = 0; k < sizes[i]; k++) image.push_back(filler.next());
    if (i == 0) {  // a header a person can recognise in a dump
      uint8_t* h = image.data() + start;
      memcpy(h, "RVFW", 4);
      put_le32(h + 4, 0x00010000);  // version 1.0
      put_le32(h + 8, kImageRecords);
      put_le32(h + 12, kImageSize);
      put_le32(h + 16, kFirmwareEntry);
      memset(h + 20, 0, 12);
      memcpy(h + 20, "ravenmx-sim", 11);
    }
    address += sizes[i];
  }
  return image;
}

std::vector<uint8_t> make_stub_record() {
  std::vector<uint8_t> record;
  put_record(&record, kStubLoadAddress, kStubPayload);
  size_t start = record.size();
  record.resize(start + kStubPayload);
  uint8_t* p = record.data() + start;
  memcpy(p, kStubMagic, 4);
  put_le16(p + 4, 1);
  put_le16(p + 6, kStubCode);
  Filler filler{0x52564D5853544200ull};
  for (uint32_t k = 0; k < kStubCode; k++) p[8 + k] = filler.next();
  put_le32(p + 8 + kStubCode, crc32(p, 8 + kStubCode));
  return record;
}

uint32_t crc32(const uint8_t* data, size_t size) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < size; i++) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; bit++) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

bool stub_valid(const uint8_t* payload, size_t size, std::string* why) {
  if (size < 12) {
    *why = "shorter than a stub header";
    return false;
  }
  if (memcmp(payload, kStubMagic, 4) != 0) {
    *why = "no stub magic";
    return false;
  }
  uint32_t code = payload[6] | payload[7] << 8;
  if (code + 12 != size) {
    *why = "code length " + std::to_string(code) + " does not match " + std::to_string(size) + " bytes";
    return false;
  }
  if (crc32(payload, size - 4) != le32(payload + size - 4)) {
    *why = "CRC mismatch";
    return false;
  }
  return true;
}

void ram_clear(ModuleRam* ram) {
  memset(ram->bytes, 0, sizeof(ram->bytes));
  memset(ram->written, 0, sizeof(ram->written));
}

uint32_t ram_write(ModuleRam* ram, uint32_t address, const uint8_t* data, uint32_t size) {
  uint32_t stored = 0;
  for (uint32_t i = 0; i < size; i++) {
    uint64_t at = static_cast<uint64_t>(address) + i;
    if (at < kRamBase || at >= kRamBase + static_cast<uint64_t>(kRamSize)) continue;
    uint32_t offset = static_cast<uint32_t>(at - kRamBase);
    ram->bytes[offset] = data[i];
    ram->written[offset / 8] |= static_cast<uint8_t>(1u << (offset % 8));
    stored++;
  }
  return stored;
}

void ram_digest(const ModuleRam& ram, uint8_t digest[32]) {
  sha256_ctx ctx;
  sha256_init(&ctx);
  auto marked = [&](uint32_t i) { return (ram.written[i / 8] >> (i % 8)) & 1; };
  uint32_t i = 0;
  while (i < kRamSize) {
    if (!marked(i)) {
      i++;
      continue;
    }
    uint32_t end = i;
    while (end < kRamSize && marked(end)) end++;
    uint8_t run[8];
    put_le32(run, kRamBase + i);
    put_le32(run + 4, end - i);
    sha256_update(&ctx, sizeof(run), run);
    sha256_update(&ctx, end - i, ram.bytes + i);
    i = end;
  }
  sha256_digest(&ctx, SHA256_DIGEST_SIZE, digest);
}

bool image_digest(const uint8_t* image, size_t size, uint8_t digest[32], std::string* error) {
  std::vector<Record> records;
  if (!walk_records(image, size, &records, error)) return false;
  auto ram = std::make_unique<ModuleRam>();
  ram_clear(ram.get());
  uint8_t burst[kChunkMax + kBurstAlign];
  for (const Record& r : records) {
    for (uint32_t done = 0; done < r.payloadSize; done += kChunkMax) {
      uint32_t n = r.payloadSize - done < kChunkMax ? r.payloadSize - done : kChunkMax;
      uint32_t from = r.payloadOffset + done;
      uint32_t sent = n >= kBurstMin ? (n + kBurstAlign - 1) / kBurstAlign * kBurstAlign : n;
      for (uint32_t k = 0; k < sent; k++) burst[k] = from + k < size ? image[from + k] : 0;
      ram_write(ram.get(), r.address + done, burst, sent);
    }
  }
  ram_digest(*ram, digest);
  return true;
}

void sha256(const uint8_t* data, size_t size, uint8_t digest[32]) {
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, size, data);
  sha256_digest(&ctx, SHA256_DIGEST_SIZE, digest);
}

std::string hex(const uint8_t* bytes, size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < size; i++) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

}  // namespace cehost::wlansim

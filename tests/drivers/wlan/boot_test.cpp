// Booting the simulated module: the whole download from the boot loader to the start, the
// load that the module saw against the image, the chunk paths, and every fault ending in a
// clear result without hanging.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "cehost/wlan_firmware.h"
#include "firmware_boot.h"
#include "proc_counts.h"
#include "stderr_capture.h"
#include "wlan_test_owner.h"
#include "windows.h"

namespace {

using cehost::wlansim::Fault;
using cehost::wlansim::Phase;
using wlantest::BusFixture;

// A record of the image's framing: type 0x0410, no flags.
void add_record(std::vector<uint8_t>* image, uint32_t address, const std::vector<uint8_t>& payload,
                uint32_t declared = 0) {
  // A zero `declared` means the true length, which counts the payload and six of the eight header
  // bytes: 40 bytes of payload give 46 in a record of 48. Passing another value makes a record
  // whose header disagrees with its contents.
  uint32_t length = declared ? declared : static_cast<uint32_t>(payload.size() + 6);
  // The length has 13 bits, so a payload over 8185 bytes would wrap.
  uint32_t word0 = (0x0410u << 16) | (length & 0x1FFF);
  // Low byte first whatever the host's byte order: for a length of 46 the word 0x0410002E goes out
  // as 2E 00 10 04.
  for (int i = 0; i < 4; ++i) image->push_back(static_cast<uint8_t>(word0 >> (8 * i)));
  for (int i = 0; i < 4; ++i) image->push_back(static_cast<uint8_t>(address >> (8 * i)));
  image->insert(image->end(), payload.begin(), payload.end());
}

// Each seed starts the count at another value (seed 1 gives 7, 8, 9 and on, modulo 256), so
// payloads of different records differ and a swapped chunk would change the digest.
std::vector<uint8_t> bytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed * 7 + i);
  return b;
}

class BootTest : public BusFixture {
 protected:
  // Works out the digest from the framed image on the host and compares it with the one the module
  // reports. digestValid comes first, so a download that never finished cannot match on leftover
  // bytes.
  bool digest_matches(const uint8_t* image, size_t size) {
    uint8_t expected[32];
    EXPECT_TRUE(cehost::wlansim::firmware_digest(image, size, expected));
    auto s = status();
    return s.digestValid && memcmp(s.digest, expected, 32) == 0;
  }
};

TEST_F(BootTest, FromTheBootLoaderThroughEveryRecordToTheStart) {
  // Has to be read before the download, which leaves this register at kBootStateRunning.
  EXPECT_EQ(read(kRegBootState), kBootStateLoader);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(DownloadFirmware(nullptr), 1u);
  auto s = status();
  EXPECT_EQ(s.phase, Phase::Firmware);
  EXPECT_TRUE(s.stubValid);
  EXPECT_EQ(s.stubSize, 172u);
  EXPECT_EQ(s.acksMissed, 0u);
  EXPECT_EQ(s.protocolErrors, 0u);
  EXPECT_TRUE(digest_matches(WlanFirmwareImage, WlanFirmwareImageSize));
  EXPECT_EQ(read(kRegBootState), kBootStateRunning);
  EXPECT_EQ(read(kRegScratch), 0u);
  // front() on an empty vector is undefined, so the test stops here if no control word was seen.
  ASSERT_FALSE(s.controlWords.empty());
  EXPECT_EQ(s.controlWords.front().address, 0x00201C00u);
  EXPECT_EQ(s.controlWords.front().value, 0x0C7D40FEu);
  RecordProperty("boot_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 std::chrono::steady_clock::now() - start)
                                                 .count()));
}

// The module holds the firmware once it is sent: the image's pages leave the host's memory,
// and the next boot sends the same image, read again from the driver's file.
TEST_F(BootTest, TheImageLeavesTheHostOnceSentAndTheNextBootSendsItWhole) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // Rounds the start up and the end down, so only pages wholly inside the image count; the edge
  // pages may hold other data. With 4096-byte pages, an image at 0x1100 of 0x3000 bytes gives
  // 0x2000 to 0x4000, two pages.
  const uintptr_t first = (reinterpret_cast<uintptr_t>(WlanFirmwareImage) + page - 1) / page * page;
  const uintptr_t end = (reinterpret_cast<uintptr_t>(WlanFirmwareImage) + WlanFirmwareImageSize) / page * page;
  // Without enough whole pages the count below could be zero without showing anything.
  ASSERT_GT(end, first + 16 * page);
  for (const char* boot : {"first boot", "boot after a power cycle"}) {
    SCOPED_TRACE(boot);
    close();
    ASSERT_TRUE(cehost::wlansim::reset());
    open();
    ASSERT_EQ(DownloadFirmware(nullptr), 1u);
    size_t present = 0;
    for (uintptr_t at = first; at < end; at += page) present += imstest::page_present(reinterpret_cast<void*>(at));
    EXPECT_EQ(present, 0u) << "of " << (end - first) / page << " pages";
    // Stays after the page count: working out the digest reads the whole image and brings its
    // pages back into memory. The second pass therefore starts with them present again.
    EXPECT_TRUE(digest_matches(WlanFirmwareImage, WlanFirmwareImageSize));
  }
}

TEST_F(BootTest, AMissedAcknowledgementIsLoggedAndTheDownloadGoesOn) {
  ASSERT_TRUE(cehost::wlansim::arm_fault(Fault::MissAck, 3, 1));
  std::string err = imstest::debug_output_of([] { EXPECT_EQ(DownloadFirmware(nullptr), 1u); });
  EXPECT_NE(err.find("!,get_ack_via_header: exceeds max retry!...\r\n"), std::string::npos) << err;
  EXPECT_EQ(status().acksMissed, 1u);
  // The data still arrived whole; only the acknowledgement was lost.
  EXPECT_TRUE(digest_matches(WlanFirmwareImage, WlanFirmwareImageSize));
}

TEST_F(BootTest, FaultsEndInAClearFailureWithTheModulePoweredDown) {
  struct Case {
    const char* what;
    Fault fault;
    // Zero has the fault there from the start, while 20 lets the module answer for a while, so the
    // silence falls in the download.
    uint32_t after;
    const char* line;  // in the debug output
  };
  const Case cases[] = {
      {"wrong echo", Fault::WrongEcho, 0, "the stub does not echo register 11"},
      {"dead module", Fault::Dead, 0, "no boot loader (register 17 never read 0x24)"},
      {"silent in the download", Fault::Hang, 20, "the module takes no more bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    close();
    ASSERT_TRUE(cehost::wlansim::reset());
    ASSERT_TRUE(cehost::wlansim::arm_fault(c.fault, c.after, cehost::wlansim::kFaultAlways));
    open();
    auto start = std::chrono::steady_clock::now();
    // DownloadFirmware returns 1 for success and 2 for failure, unlike BootHandshake,
    // DownloadImage and SendBootCommand, where 0 is success.
    std::string err = imstest::debug_output_of([] { EXPECT_EQ(DownloadFirmware(nullptr), 2u); });
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    EXPECT_NE(err.find(c.line), std::string::npos) << err;
    EXPECT_FALSE(status().digestValid);
    // As the opener does on a failed download: the bus closes and the module loses power.
    close();
    EXPECT_FALSE(status().powered);
    // Leaves the bus open, as the close() at the top of the next pass expects.
    open();
  }
}

TEST_F(BootTest, RecordsMustAddUpToTheImage) {
  BootState state;
  ASSERT_EQ(BootHandshake(&state), 0u);
  std::vector<uint8_t> good;
  add_record(&good, 0x002D0000, bytes(40, 1));
  struct Case {
    const char* what;
    std::vector<uint8_t> image;
  };
  std::vector<uint8_t> overrun, tooShort, trailing, cutHeader;
  // The record is 48 bytes long but declares 60, which claims 62 bytes, 14 past the end of the
  // image.
  add_record(&overrun, 0x002D0000, bytes(40, 1), 60);
  // An empty payload still needs a length of 6 for its header, so 5 is the largest value that is
  // too small.
  add_record(&tooShort, 0x002D0000, {}, 5);
  trailing = good;
  trailing.push_back(0);
  cutHeader = good;
  // Three bytes do not even fill the first header word.
  cutHeader.insert(cutHeader.end(), {0x10, 0x00, 0x10});
  const Case cases[] = {{"a record longer than the image", overrun},
                        {"a length that does not count its header", tooShort},
                        {"a byte after the last record", trailing},
                        {"a header cut off", cutHeader}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each Case holds its own copy of the vector, so the end must come from the same copy as the
    // data pointer.
    state.imageEnd = c.image.data() + c.image.size();
    EXPECT_EQ(DownloadImage(&state, c.image.data(), c.image.size()), 1u);
  }
  // The good image goes last, in the same session, which shows that the refusals came from the
  // framing and left the loader usable.
  state.imageEnd = good.data() + good.size();
  EXPECT_EQ(DownloadImage(&state, good.data(), good.size()), 0u);
}

TEST_F(BootTest, SmallChunksGoByteWiseAndLargerOnesAsPaddedBursts) {
  BootState state;
  ASSERT_EQ(BootHandshake(&state), 0u);
  std::vector<uint8_t> image;
  add_record(&image, 0x002D0000, bytes(4, 2));    // byte-wise, acknowledged
  add_record(&image, 0x002D0100, bytes(5, 3));    // a burst of 16
  add_record(&image, 0x002D0200, bytes(300, 4));  // 256 + 44: bursts of 256 and 48
  // The handshake has already moved these counters, so the checks below compare differences.
  auto before = status();
  state.imageEnd = image.data() + image.size();
  ASSERT_EQ(DownloadImage(&state, image.data(), image.size()), 0u);
  auto after = status();
  EXPECT_EQ(after.bursts - before.bursts, 3u);
  EXPECT_EQ(after.burstBytes - before.burstBytes, 16u + 256u + 48u);
  // One acknowledgement for the 4-byte record and one per burst's load address.
  EXPECT_EQ(after.acks - before.acks, 4u);
  EXPECT_EQ(after.acksMissed, 0u);
  ASSERT_EQ(SendBootCommand(&state, 1, 0x80, 0), 0u);
  // The expected digest covers the image without padding, so the 11 bytes added to the 5-byte
  // payload and the 4 added to the 44-byte chunk must not count.
  EXPECT_TRUE(digest_matches(image.data(), image.size()));
}

TEST_F(BootTest, RegisterTwoChoosesTheLoadAddressRegisterForEveryChunk) {
  struct Case {
    cehost::wlansim::LoadSelect mode;
    bool usesA, usesB;
  };
  const Case cases[] = {{cehost::wlansim::LoadSelect::FixedA, true, false},
                        {cehost::wlansim::LoadSelect::FixedB, false, true},
                        {cehost::wlansim::LoadSelect::Alternate, true, true},
                        {cehost::wlansim::LoadSelect::Scrambled, true, true}};
  std::vector<uint8_t> image;
  // At 64 bytes each record is a single chunk, so eight load addresses are sent, enough for the
  // mixed modes to use both registers.
  for (uint32_t i = 0; i < 8; ++i) add_record(&image, 0x002E0000 + 0x1000 * i, bytes(64, static_cast<uint8_t>(i)));
  for (const auto& c : cases) {
    close();
    // The reset in each pass keeps a load address from an earlier mode from being taken for one of
    // this mode.
    ASSERT_TRUE(cehost::wlansim::reset());
    ASSERT_TRUE(cehost::wlansim::set_load_select(c.mode));
    open();
    BootState state;
    ASSERT_EQ(BootHandshake(&state), 0u);
    state.imageEnd = image.data() + image.size();
    ASSERT_EQ(DownloadImage(&state, image.data(), image.size()), 0u);
    ASSERT_EQ(SendBootCommand(&state, 1, 0x80, 0), 0u);
    auto s = status();
    // A nonzero register means it was used, which works because no record loads at address zero.
    EXPECT_EQ(s.loadAddressA != 0, c.usesA);
    EXPECT_EQ(s.loadAddressB != 0, c.usesB);
    EXPECT_EQ(s.protocolErrors, 0u);
    EXPECT_TRUE(digest_matches(image.data(), image.size()));
  }
}

}  // namespace

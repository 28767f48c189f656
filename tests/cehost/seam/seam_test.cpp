// The register seam: mapping blocks by physical address, the accessors, and the handset's
// device models behind them, seen from this process and from another one.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "cehost/device.h"
#include "cehost/handset_hw.h"
#include "cehost/seam.h"
#include "device_helpers.h"
#include "test_support.h"
#include "windows.h"

namespace {

using namespace cehost;

// Names the helper program that probe() runs. Each run is a separate process, so a value it reads
// or writes has crossed the process boundary.
const std::string kProbe = "cehost-seam-probe";

// Takes a 32-bit address, so the upper half of QuadPart stays zero; the refusal test builds its
// address above 4 GB by hand.
PVOID map(uint32_t address, ULONG bytes) {
  PHYSICAL_ADDRESS pa{};
  pa.QuadPart = address;
  return MmMapIoSpace(pa, bytes, FALSE);
}

// A mapped block, unmapped at the end of the test.
struct Mapped {
  uint8_t* base;
  ULONG bytes;
  // The constructor does not check the result: base is null when the mapping is refused, so a test
  // asserts on it before using it. Pass a Mapped by reference, since a copy would unmap the same
  // base a second time.
  Mapped(uint32_t address, ULONG size) : base(static_cast<uint8_t*>(map(address, size))), bytes(size) {}
  ~Mapped() {
    if (base) MmUnmapIoSpace(base, bytes);
  }
  // The offset counts bytes, not words, because it is added to a byte pointer before the cast:
  // word(0x34) is the register at +0x34. Neither range nor alignment is checked here, which lets
  // the death tests form bad addresses.
  volatile ULONG* word(uint32_t offset) const { return reinterpret_cast<volatile ULONG*>(base + offset); }
};

// Runs the helper with these arguments and returns its output. It uses EXPECT because gtest's
// ASSERT macros cannot be used in a function that returns a value. The arguments must not be
// empty, as args[0] labels a failure.
std::string probe(const std::vector<std::string>& args) {
  std::string out;
  EXPECT_EQ(imstest::run_program(imstest::bin_path(kProbe), args, &out), 0) << args[0];
  return out;
}

// Gives the number of the newest journal line, to be passed to journal_after later so that only
// newer lines come back. An empty journal gives 0, the same value that reads from the start.
int64_t last_seq() {
  std::vector<cehost::device::JournalLine> lines;
  cehost::device::journal_after(0, 100000, &lines);
  return lines.empty() ? 0 : lines.back().seq;
}

// Always writes eight digits, so 0x80 becomes "0x00000080". Tests compare this text with the
// helper's output, so the two formats have to stay alike.
std::string hex(uint32_t v) {
  char text[16];
  snprintf(text, sizeof text, "0x%08X", v);
  return text;
}

// A range is accepted only if all of it lies in one block. The key controller's block has 56
// bytes, so 57 bytes from its start fail, and so do 8 bytes from +52, which would end at 60.
TEST(SeamMapping, UnknownAddressesAndOverlongRangesAreRefused) {
  const struct {
    uint32_t address;
    ULONG bytes;
  } refused[] = {
      {0x10000000, 4},                   // nothing answers there
      {hw::kKeyController, 57},          // one byte past the block
      {hw::kKeyController + 52, 8},      // starts inside, ends outside
      {hw::kBootPage, 2049},
      {hw::kKeyController, 0},
  };
  for (const auto& r : refused) {
    // Cleared before each attempt, so that a nonzero error afterwards must come from this call and
    // not from the row before.
    SetLastError(0);
    EXPECT_EQ(map(r.address, r.bytes), nullptr) << hex(r.address) << " " << r.bytes;
    EXPECT_NE(GetLastError(), 0u);
  }
  PHYSICAL_ADDRESS high{};
  // The low 32 bits are 0xFFFB5000, the key controller's own address. If the address were cut to
  // 32 bits, this mapping would succeed.
  high.QuadPart = 0x1FFFB5000LL;
  EXPECT_EQ(MmMapIoSpace(high, 4, FALSE), nullptr);
  // A refused request must not leave a count behind.
  EXPECT_EQ(seam::live_mappings(), 0u);
}

TEST(SeamMapping, AMappingMadeToFailIsRefusedUntilItWorksAgain) {
  ASSERT_TRUE(seam::set_map_failing(hw::kGpioHeadset + 0x2C, true)) << "any address of the block names it";
  EXPECT_EQ(map(hw::kGpioHeadset, seam::kGpioBankSize), nullptr);
  // The journal line gives the bank's base address and the requested length in decimal, 244 being
  // the whole bank.
  EXPECT_TRUE(imstest::journal_shows("MmMapIoSpace 0xFFFBBC00 244: GPIO refused", 1000));
  Mapped other(hw::kGpioVibrator, seam::kGpioBankSize);
  EXPECT_NE(other.base, nullptr) << "only that block fails";
  // The switch stays on until it is cleared, so without this line every later mapping of the
  // headset bank would be refused too.
  ASSERT_TRUE(seam::set_map_failing(hw::kGpioHeadset, false));
  Mapped again(hw::kGpioHeadset, seam::kGpioBankSize);
  EXPECT_NE(again.base, nullptr);
  EXPECT_FALSE(seam::set_map_failing(0x10000000, true));
}

TEST(SeamMapping, LiveMappingsAreCountedPerBlockAndGoAtUnmap) {
  {
    // Two mappings of one block, of different lengths, count as two. The inner scope ends both
    // before the zero checks below.
    Mapped a(hw::kKeyController, hw::kKeyControllerSize), b(hw::kKeyController, 4);
    EXPECT_EQ(seam::live_mappings(), 2u);
    // Going through every block shows that the two mappings are charged to the key controller and
    // to no other block.
    for (const seam::BlockInfo& info : seam::blocks())
      EXPECT_EQ(info.mappings, info.base == hw::kKeyController ? 2u : 0u) << info.name;
  }
  EXPECT_EQ(seam::live_mappings(), 0u);
  for (const seam::BlockInfo& info : seam::blocks()) EXPECT_EQ(info.mappings, 0u) << info.name;
  MmUnmapIoSpace(reinterpret_cast<PVOID>(0x1000), 4);  // not a mapping: nothing happens
}

using SeamDeathTest = ::testing::Test;

TEST(SeamDeathTest, ARegisterBlockIsReachedOnlyThroughTheAccessors) {
  // In this style gtest starts the test binary again for each death check and runs the test from
  // its top, so the child makes its own mapping before it dies.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Mapped keys(hw::kKeyController, hw::kKeyControllerSize);
  ASSERT_NE(keys.base, nullptr);
  // word() returns a pointer to volatile, so the load really happens although its value is
  // dropped. The store is checked separately on the next line.
  EXPECT_DEATH((void)*keys.word(hw::kKeyConfig), "");
  EXPECT_DEATH(*keys.word(hw::kKeyConfig) = 1, "");
}

TEST(SeamDeathTest, AnAccessOutsideTheMappedBlockAbortsNamingTheAddress) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Mapped keys(hw::kKeyController, hw::kKeyControllerSize);
  ASSERT_NE(keys.base, nullptr);
  // An offset equal to the size is the first byte past the block, so both this read and the byte
  // write below lie wholly outside.
  EXPECT_DEATH(READ_REGISTER_ULONG(keys.word(hw::kKeyControllerSize)), "register access of 4 bytes at 0x");
  EXPECT_DEATH(WRITE_REGISTER_UCHAR(keys.base + hw::kKeyControllerSize, 1), "register access of 1 bytes at 0x");
  // Two bytes lie inside the block and two outside. The offset is misaligned as well, yet the
  // message expected is the one about the range.
  EXPECT_DEATH(READ_REGISTER_ULONG(keys.word(hw::kKeyControllerSize - 2)), "runs past the mapping");
  // Bytes 2 to 5 are inside the block, so alignment is the only thing wrong here.
  EXPECT_DEATH(READ_REGISTER_ULONG(keys.word(2)), "0xFFFB5002 is not aligned");
  // A stack variable is ordinary readable memory, but the accessors still refuse it, because they
  // take only addresses inside a mapped block.
  ULONG local = 0;
  EXPECT_DEATH(READ_REGISTER_ULONG(&local), "outside every mapped block");
}

TEST(SeamBlocks, OneModelPerAddress) {
  EXPECT_FALSE(seam::add_plain_block("second vibrator bank", hw::kGpioVibrator, 4));
  // This would cover +40 to +104, while the key controller ends at +56, so 16 bytes would have two
  // owners.
  EXPECT_FALSE(seam::add_plain_block("overlapping", hw::kKeyController + 40, 64));
  EXPECT_FALSE(seam::gpio_add_bank(hw::kGpioVibrator, "GPIO"));
  // The address lies 0x100 bytes into a page, and a memory block has to start on a page boundary.
  EXPECT_FALSE(seam::add_memory_block("not page aligned", 0x20000100, 16));
}

TEST(SeamBlocks, PlainWordKeepsWhatIsWrittenForEveryProcess) {
  Mapped aux(hw::kAuxWord, hw::kAuxWordSize);
  ASSERT_NE(aux.base, nullptr);
  // The word must still be untouched here: the test relies on it reading zero before its first
  // write.
  EXPECT_EQ(READ_REGISTER_ULONG(aux.word(0)), 0u);
  WRITE_REGISTER_ULONG(aux.word(0), 0xA5A50102u);
  EXPECT_EQ(probe({"reg", hex(hw::kAuxWord)}), "0xA5A50102\n");
  probe({"reg", hex(hw::kAuxWord), "0x11223344"});
  EXPECT_EQ(READ_REGISTER_ULONG(aux.word(0)), 0x11223344u);
  // Bytes are in little-endian order. In 0x11223344 the halfword at +2 is 0x1122 and the byte at
  // +1 is 0x33.
  EXPECT_EQ(READ_REGISTER_USHORT(reinterpret_cast<volatile USHORT*>(aux.base + 2)), 0x1122u);
  EXPECT_EQ(READ_REGISTER_UCHAR(aux.base + 1), 0x33u);
  // A byte write replaces only its own byte, so 0x11223344 becomes 0x11223355.
  WRITE_REGISTER_UCHAR(aux.base, 0x55);
  EXPECT_EQ(READ_REGISTER_ULONG(aux.word(0)), 0x11223355u);
}

TEST(SeamBlocks, TheBootPageIsRealSharedMemoryZeroAtFirst) {
  Mapped page(hw::kBootPage, hw::kBootPageSize);
  ASSERT_NE(page.base, nullptr);
  // Plain loads work here, unlike on a register block, where the same access ends the process. The
  // whole page is read before anything is stored in it.
  for (uint32_t offset = 0; offset < hw::kBootPageSize; offset += 4) ASSERT_EQ(*page.word(offset), 0u) << offset;
  *page.word(hw::kBootStateWord) = 2;  // a plain store
  // 8 is the byte offset of the boot state word, and the helper prints its value in decimal.
  EXPECT_EQ(probe({"page", "8"}), "2\n");
  uint32_t value = 0;
  ASSERT_TRUE(hw::boot_word(hw::kBootStateWord, &value));
  EXPECT_EQ(value, 2u);
  probe({"page", "8", "128"});
  EXPECT_EQ(READ_REGISTER_ULONG(page.word(hw::kBootStateWord)), 128u) << "the accessors reach memory too";
  ASSERT_TRUE(hw::set_boot_word(0, 1));
  EXPECT_EQ(*page.word(0), 1u);
  EXPECT_TRUE(imstest::journal_shows("boot page word 0 = 1", 1000));
  EXPECT_FALSE(hw::set_boot_word(2, 1)) << "words are 4-byte aligned";
  // An offset equal to the page size names the first word past the end.
  EXPECT_FALSE(hw::set_boot_word(hw::kBootPageSize, 1));
  // A mapping of one word of the page sees the same word.
  Mapped word(hw::kBootPage + hw::kBootStateWord, 4);
  // This mapping starts 8 bytes into the page, so its base has to point at that word and not at
  // the start of the page.
  ASSERT_NE(word.base, nullptr);
  EXPECT_EQ(*word.word(0), 128u);
}

TEST(SeamGpio, SetAndClearRegistersDriveDataOutAndTheVibrator) {
  // Taken before the first write, so that the count of vibrator lines below leaves out those of
  // earlier tests.
  const int64_t mark = last_seq();
  Mapped bank(hw::kGpioVibrator, seam::kGpioBankSize);
  ASSERT_NE(bank.base, nullptr);
  // Writing to the set register raises the bits that are 1 and leaves the others alone; the result
  // is read back from data-out, a different register.
  WRITE_REGISTER_ULONG(bank.word(seam::kGpioSetDataOut), hw::kVibratorBit);
  EXPECT_TRUE(hw::vibrator_on());
  EXPECT_EQ(READ_REGISTER_ULONG(bank.word(seam::kGpioDataOut)), hw::kVibratorBit);
  EXPECT_EQ(probe({"reg", hex(hw::kGpioVibrator + seam::kGpioDataOut)}), hex(hw::kVibratorBit) + "\n");
  EXPECT_TRUE(imstest::journal_shows("gpio 0xFFFBB400 0x00000080 vibrator high", 1000));
  WRITE_REGISTER_ULONG(bank.word(seam::kGpioSetDataOut), hw::kVibratorBit);  // no change, no line
  // The line is raised in this process and lowered in another, and vibrator_on() here must follow.
  probe({"reg", hex(hw::kGpioVibrator + seam::kGpioClearDataOut), hex(hw::kVibratorBit)});
  EXPECT_FALSE(hw::vibrator_on());
  EXPECT_TRUE(imstest::journal_shows("gpio 0xFFFBB400 0x00000080 vibrator low", 1000));
  std::vector<cehost::device::JournalLine> lines;
  ASSERT_TRUE(cehost::device::journal_after(mark, 10000, &lines));
  int vibratorLines = 0;
  // Each comparison adds 1 or 0. Three set or clear writes were made but only two changed the
  // line, hence the 2 expected below.
  for (const auto& l : lines) vibratorLines += l.text.find("vibrator") != std::string::npos;
  EXPECT_EQ(vibratorLines, 2) << "one line per change";
  // Other registers keep what is written; data-in cannot be written.
  WRITE_REGISTER_ULONG(bank.word(0x34), 0xFFFFFFBFu);
  EXPECT_EQ(READ_REGISTER_ULONG(bank.word(0x34)), 0xFFFFFFBFu);
  WRITE_REGISTER_ULONG(bank.word(seam::kGpioDataIn), 0xFFFFFFFFu);
  EXPECT_EQ(READ_REGISTER_ULONG(bank.word(seam::kGpioDataIn)), 0u);
  // A byte write to the set register sets the bits of that byte.
  WRITE_REGISTER_UCHAR(bank.base + seam::kGpioSetDataOut + 1, 0x01);
  EXPECT_EQ(seam::gpio_output(hw::kGpioVibrator), 0x100u);
  // Lowers bit 8 again. The next test counts changes of that same bit and needs it low at the
  // start.
  WRITE_REGISTER_ULONG(bank.word(seam::kGpioClearDataOut), 0x100);
}

// The hook's parameters have no room for a test's own data, so it reports through these globals.
std::atomic<int> g_moduleEnableChanges{0};
std::atomic<bool> g_moduleEnableHigh{false};
// The mask is the output's own bit, not the value written: a write of 0x180 never reaches this
// hook as 0x180.
void module_enable_changed(uint32_t bank, uint32_t mask, bool high) {
  EXPECT_EQ(bank, hw::kGpioVibrator);
  EXPECT_EQ(mask, 0x100u);
  ++g_moduleEnableChanges;
  g_moduleEnableHigh = high;
}

TEST(SeamGpio, AnotherModelAddsItsBitsToTheSameBank) {
  // A second model's output on the vibrator's bank: its own hook, its own journal name.
  ASSERT_TRUE(seam::gpio_add_output(hw::kGpioVibrator, 0x100, "test module enable", module_enable_changed));
  EXPECT_FALSE(seam::gpio_add_output(hw::kGpioVibrator, hw::kVibratorBit, "again", nullptr)) << "bit 7 is taken";
  Mapped bank(hw::kGpioVibrator, seam::kGpioBankSize);
  WRITE_REGISTER_ULONG(bank.word(seam::kGpioSetDataOut), 0x100);
  EXPECT_EQ(g_moduleEnableChanges, 1);
  EXPECT_TRUE(g_moduleEnableHigh);
  EXPECT_FALSE(hw::vibrator_on());
  // 0x180 is bit 8, already high, plus bit 7, still low. Only the vibrator's bit changes, so the
  // other hook must stay silent.
  WRITE_REGISTER_ULONG(bank.word(seam::kGpioSetDataOut), 0x180);
  EXPECT_EQ(g_moduleEnableChanges, 1) << "bit 8 did not change";
  EXPECT_TRUE(hw::vibrator_on());
  WRITE_REGISTER_ULONG(bank.word(seam::kGpioClearDataOut), 0x100);
  EXPECT_EQ(g_moduleEnableChanges, 2);
  EXPECT_FALSE(g_moduleEnableHigh);
  EXPECT_TRUE(imstest::journal_shows("gpio 0xFFFBB400 0x00000100 test module enable low", 1000));
  WRITE_REGISTER_ULONG(bank.word(seam::kGpioClearDataOut), hw::kVibratorBit);  // the vibrator off again
  EXPECT_FALSE(hw::vibrator_on());
  // An input on a bank with the side key: set and cleared from outside, seen in data-in.
  ASSERT_TRUE(seam::gpio_add_input(hw::kGpioSideB, 0x2, "test input", true, 0));
  EXPECT_FALSE(seam::gpio_set_input(hw::kKeyController, 1, true)) << "not a GPIO bank";
}

std::atomic<int> g_wordWrites{0};
std::atomic<uint32_t> g_wordOffset{0};
// Receives the offset of the word but not its value; a model that needs the value reads it with
// gpio_word().
void word_written(uint32_t bank, uint32_t offset) {
  EXPECT_EQ(bank, hw::kGpioHeadset);
  ++g_wordWrites;
  g_wordOffset = offset;
}

TEST(SeamGpio, AWatchingModelHearsOfEachWriteOfTheOtherRegisters) {
  ASSERT_TRUE(seam::gpio_watch_words(hw::kGpioHeadset, word_written));
  Mapped bank(hw::kGpioHeadset, seam::kGpioBankSize);
  WRITE_REGISTER_ULONG(bank.word(0x38), 0x800);
  EXPECT_EQ(g_wordWrites, 1);
  EXPECT_EQ(g_wordOffset, 0x38u);
  EXPECT_EQ(seam::gpio_word(hw::kGpioHeadset, 0x38), 0x800u);
  // Offset 0x35 is rounded down to its word, 0x34, in the report. The byte lands in bits 8 to 15,
  // so the mask 0xFF00 shows 0x100 and leaves out the bytes this test did not write.
  WRITE_REGISTER_UCHAR(bank.base + 0x35, 0x01);  // a byte of the word at +0x34
  EXPECT_EQ(g_wordWrites, 2);
  EXPECT_EQ(g_wordOffset, 0x34u);
  EXPECT_EQ(seam::gpio_word(hw::kGpioHeadset, 0x34) & 0xFF00u, 0x100u);
  WRITE_REGISTER_ULONG(bank.word(seam::kGpioSetDataOut), 0x4);
  WRITE_REGISTER_ULONG(bank.word(seam::kGpioClearDataOut), 0x4);
  EXPECT_EQ(g_wordWrites, 2) << "data-out is the lines' business, not the watcher's";
  EXPECT_EQ(seam::gpio_word(hw::kKeyController, 0x38), 0u) << "not a GPIO bank";
}

TEST(SeamGpio, InputsShowInDataInOfTheirBank) {
  Mapped keys(hw::kGpioKeys, seam::kGpioBankSize), sideB(hw::kGpioSideB, seam::kGpioBankSize),
      headset(hw::kGpioHeadset, seam::kGpioBankSize);
  auto in = [](const Mapped& m) { return READ_REGISTER_ULONG(m.word(seam::kGpioDataIn)); };
  EXPECT_EQ(in(keys), 0u);
  EXPECT_EQ(in(headset) & hw::kHeadsetBit, hw::kHeadsetBit) << "high while nothing is plugged";
  // Each step starts from the state the one before left. Side up shows in the bank of the keys and
  // side down in another, so moving from up to down must also clear the first bit. The last steps
  // leave the keys released and the headset unplugged.
  const struct {
    std::function<bool()> act;
    uint32_t keysIn, sideBIn, headsetBit;
  } steps[] = {
      {[] { return hw::action_key(true); }, hw::kActionKeyBit, 0, hw::kHeadsetBit},
      {[] { return hw::action_key(false); }, 0, 0, hw::kHeadsetBit},
      {[] { return hw::side_key(hw::Side::Up); }, hw::kSideABit, 0, hw::kHeadsetBit},
      {[] { return hw::side_key(hw::Side::Down); }, 0, hw::kSideBBit, hw::kHeadsetBit},
      {[] { return hw::side_key(hw::Side::Released); }, 0, 0, hw::kHeadsetBit},
      {[] { return hw::headset(true); }, 0, 0, 0},
      {[] { return hw::headset(false); }, 0, 0, hw::kHeadsetBit},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    ASSERT_TRUE(steps[i].act()) << i;
    // The keys bank is compared whole, the other two by a single bit, so further inputs on those
    // banks, such as the one the test above adds, do not matter.
    EXPECT_EQ(in(keys), steps[i].keysIn) << i;
    EXPECT_EQ(in(sideB) & hw::kSideBBit, steps[i].sideBIn) << i;
    EXPECT_EQ(in(headset) & hw::kHeadsetBit, steps[i].headsetBit) << i;
  }
  // Starts at a value that is not expected, so the 0 must have come from the registry: it follows
  // the headset, which the last step unplugged.
  DWORD plugged = 7;
  ASSERT_EQ(RegistryGetDWORD(HKEY_LOCAL_MACHINE, u"System\\State\\Hardware", u"Headset", &plugged), S_OK);
  EXPECT_EQ(plugged, 0u);
}

// What the rows read with only `column` driven low.
uint32_t rows_in_column(const Mapped& keys, unsigned column) {
  // Columns are active low: for column 3 this writes 0xF7. The write has to come before the read,
  // as the rows depend on the columns driven at that moment.
  WRITE_REGISTER_ULONG(keys.word(hw::kKeyColumns), 0xFFu & ~(1u << column));
  return READ_REGISTER_ULONG(keys.word(hw::kKeyRows));
}

TEST(SeamKeyMatrix, RowsReadLowForThePressedKeysOfTheColumnsDrivenLow) {
  Mapped keys(hw::kKeyController, hw::kKeyControllerSize);
  ASSERT_NE(keys.base, nullptr);
  for (unsigned column = 0; column < 8; ++column) EXPECT_EQ(rows_in_column(keys, column), 0xFFu);
  // Position 10 is column 1, row 2, so that column reads 0xFF without bit 2, 0xFB. Positions 24
  // and 26 share column 3 as rows 0 and 2 and give 0xFA.
  const struct {
    std::vector<unsigned> pressed;  // positions, column * 8 + row
    uint32_t rows[8];               // per column driven low alone
  } cases[] = {
      {{10}, {0xFF, 0xFB, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {{0, 7}, {0x7E, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {{45, 63}, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xDF, 0xFF, 0x7F}},
      {{24, 26, 14}, {0xFF, 0xBF, 0xFF, 0xFA, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const auto& c : cases) {
    // Keys are pressed by another process and released by this one, so the matrix state has to be
    // shared both ways.
    for (unsigned p : c.pressed) ASSERT_EQ(probe({"key", std::to_string(p), "press"}), "");
    for (unsigned column = 0; column < 8; ++column)
      EXPECT_EQ(rows_in_column(keys, column), c.rows[column]) << "key " << c.pressed[0] << " column " << column;
    // Several columns low at once read the rows of all of them.
    WRITE_REGISTER_ULONG(keys.word(hw::kKeyColumns), 0);
    // A row reads low if any driven column has a key pressed in it, so the columns combine by AND:
    // for 45 and 63, 0xDF and 0x7F give 0x5F.
    uint32_t all = 0xFF;
    for (uint32_t r : c.rows) all &= r;
    EXPECT_EQ(READ_REGISTER_ULONG(keys.word(hw::kKeyRows)), all);
    // Without the release, this case's keys would show up in the rows of the next one.
    for (unsigned p : c.pressed) hw::key_set(p, false);
  }
  EXPECT_EQ(hw::keys_pressed(), 0u);
}

TEST(SeamKeyMatrix, ScanBitConfigAndUsbSwitchKeepWhatIsWritten) {
  Mapped keys(hw::kKeyController, hw::kKeyControllerSize);
  WRITE_REGISTER_ULONG(keys.word(hw::kKeyConfig), 0x7F50);
  WRITE_REGISTER_ULONG(keys.word(hw::kKeyScan), 1);
  EXPECT_EQ(probe({"reg", hex(hw::kKeyController + hw::kKeyConfig)}), "0x00007F50\n");
  EXPECT_EQ(READ_REGISTER_ULONG(keys.word(hw::kKeyScan)), 1u);
  WRITE_REGISTER_ULONG(keys.word(hw::kKeyRows), 0);
  EXPECT_EQ(READ_REGISTER_ULONG(keys.word(hw::kKeyRows)), 0xFFu) << "the rows are inputs";
  // The other bits of the register are read first and written back, so that only the switch bit
  // moves; the last write leaves it clear.
  const ULONG usb = READ_REGISTER_ULONG(keys.word(hw::kUsbSwitch));
  WRITE_REGISTER_ULONG(keys.word(hw::kUsbSwitch), usb | hw::kUsbToModem);
  EXPECT_TRUE(imstest::journal_shows("usb lines to modem", 1000));
  WRITE_REGISTER_ULONG(keys.word(hw::kUsbSwitch), usb & ~hw::kUsbToModem);
  EXPECT_TRUE(imstest::journal_shows("usb lines to application processor", 1000));
}

TEST(SeamKeyMatrix, KeyNamesGiveTheirPositions) {
  // A name is a key label, a "VK:" code in hex or a position from 0 to 63. Labels win over
  // numbers: "5" is the digit key at position 10, while "05" is position 5. Labels are
  // case-sensitive, so "talk" is unknown.
  const struct {
    const char* name;
    bool known;
    unsigned position;
  } cases[] = {
      {"1", true, 1},       {"5", true, 10},     {"0", true, 25},       {"STAR", true, 24},  {"POUND", true, 26},
      {"TALK", true, 45},   {"END", true, 7},    {"HOME", true, 37},    {"SOFT1", true, 21}, {"SOFT2", true, 29},
      {"BACK", true, 53},   {"ENTER", true, 38}, {"UP", true, 6},       {"DOWN", true, 14},  {"LEFT", true, 22},
      {"RIGHT", true, 30},  {"PROFILE", true, 15}, {"MAIL", true, 13},  {"HOT", true, 54},   {"VIDEO", true, 55},
      {"SIDEUP", true, 39}, {"SIDEDOWN", true, 31}, {"VK:0x08", true, 44}, {"VK:0x51", true, 0}, {"63", true, 63}, {"05", true, 5},
      {"64", false, 0},     {"VK:0x00", false, 0}, {"VK:0x100", false, 0}, {"talk", false, 0}, {"", false, 0},
      {"-1", false, 0},
  };
  for (const auto& c : cases) {
    // 99 is outside the matrix, so a lookup that reports success without setting the position is
    // caught. For unknown names the position is not checked, and the table's 0 is a filler.
    unsigned position = 99;
    EXPECT_EQ(hw::key_position(c.name, &position), c.known) << c.name;
    if (c.known) {
      EXPECT_EQ(position, c.position) << c.name;
    }
  }
}

}  // namespace

// System interrupts: requesting them for the device's lines, binding them to events, the
// key models raising them (also from another process), masking until InterruptDone, the
// matrix line's repeat while a key is held, and the binding thread's end.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "cehost/device.h"
#include "cehost/handset_hw.h"
#include "cehost/seam.h"
#include "device_helpers.h"
#include "proc_counts.h"
#include "test_support.h"
#include "windows.h"

namespace {

using namespace cehost;

DWORD request(DWORD irq) {
  DWORD sysintr = SYSINTR_UNDEFINED, returned = 0;
  if (!KernelIoControl(IOCTL_HAL_REQUEST_SYSINTR, &irq, sizeof irq, &sysintr, sizeof sysintr, &returned))
    return SYSINTR_UNDEFINED;
  EXPECT_EQ(returned, sizeof(DWORD));
  return sysintr;
}

void release(DWORD sysintr) {
  EXPECT_TRUE(KernelIoControl(IOCTL_HAL_RELEASE_SYSINTR, &sysintr, sizeof sysintr, nullptr, 0, nullptr));
}

// A system interrupt of `irq` bound to an auto-reset event, released at the end.
struct Bound {
  DWORD sysintr;
  HANDLE event;
  explicit Bound(DWORD irq) : sysintr(request(irq)), event(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {
    EXPECT_NE(sysintr, SYSINTR_UNDEFINED) << irq;
    EXPECT_TRUE(InterruptInitialize(sysintr, event, nullptr, 0)) << irq;
  }
  ~Bound() {
    InterruptDisable(sysintr);
    release(sysintr);
    CloseHandle(event);
  }
  bool signalled(DWORD ms) { return WaitForSingleObject(event, ms) == WAIT_OBJECT_0; }
  // Signals within `ms`, each acknowledged.
  int count(DWORD ms) {
    int n = 0;
    const DWORD end = GetTickCount() + ms;
    for (DWORD now = GetTickCount(); static_cast<int32_t>(end - now) > 0; now = GetTickCount()) {
      if (!signalled(end - now)) break;
      ++n;
      InterruptDone(sysintr);
    }
    return n;
  }
};

TEST(SeamInterrupts, RequestsAreCheckedAndOnlyTheDevicesLinesAreGiven) {
  EXPECT_EQ(request(99), SYSINTR_UNDEFINED) << "no line 99";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  DWORD irq = 33, sysintr = 0;
  EXPECT_FALSE(KernelIoControl(IOCTL_HAL_REQUEST_SYSINTR, &irq, 2, &sysintr, sizeof sysintr, nullptr));
  EXPECT_FALSE(KernelIoControl(IOCTL_HAL_REQUEST_SYSINTR, &irq, sizeof irq, &sysintr, 2, nullptr));
  EXPECT_FALSE(KernelIoControl(IOCTL_HAL_REQUEST_SYSINTR, nullptr, 4, &sysintr, sizeof sysintr, nullptr));
  EXPECT_FALSE(KernelIoControl(0x01010000, &irq, sizeof irq, nullptr, 0, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
  DWORD unknown = 200;
  EXPECT_FALSE(KernelIoControl(IOCTL_HAL_ENABLE_WAKE, &unknown, sizeof unknown, nullptr, 0, nullptr));
  EXPECT_FALSE(KernelIoControl(IOCTL_HAL_RELEASE_SYSINTR, &unknown, sizeof unknown, nullptr, 0, nullptr));

  const DWORD matrix = request(hw::kIrqKeyMatrix), action = request(hw::kIrqActionKey);
  ASSERT_NE(matrix, SYSINTR_UNDEFINED);
  ASSERT_NE(action, SYSINTR_UNDEFINED);
  EXPECT_NE(matrix, action);
  EXPECT_TRUE(KernelIoControl(IOCTL_HAL_ENABLE_WAKE, const_cast<DWORD*>(&matrix), sizeof matrix, nullptr, 0, nullptr));
  EXPECT_TRUE(imstest::journal_shows("wake source SYSINTR " + std::to_string(matrix) + " IRQ 33 key matrix", 1000));
  HANDLE mutex = CreateMutexW(nullptr, FALSE, nullptr), event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  EXPECT_FALSE(InterruptInitialize(matrix, mutex, nullptr, 0)) << "an event is needed";
  EXPECT_FALSE(InterruptInitialize(unknown, event, nullptr, 0));
  CloseHandle(mutex);
  CloseHandle(event);
  release(matrix);
  release(action);
  EXPECT_FALSE(KernelIoControl(IOCTL_HAL_ENABLE_WAKE, const_cast<DWORD*>(&matrix), sizeof matrix, nullptr, 0, nullptr))
      << "released";
}

TEST(SeamInterrupts, OneBindingPerSystemInterrupt) {
  Bound first(hw::kIrqKeyMatrix);
  HANDLE other = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  EXPECT_FALSE(InterruptInitialize(first.sysintr, other, nullptr, 0));
  CloseHandle(other);
}

TEST(SeamInterrupts, AKeyPressedInAnotherProcessSetsTheBoundEvent) {
  Bound matrix(hw::kIrqKeyMatrix);
  ASSERT_EQ(imstest::run_program(imstest::bin_path("cehost-seam-probe"), {"key", "45", "press"}), 0);
  EXPECT_TRUE(matrix.signalled(2000));
  InterruptDone(matrix.sysintr);
  ASSERT_EQ(imstest::run_program(imstest::bin_path("cehost-seam-probe"), {"key", "45", "release"}), 0);
  EXPECT_TRUE(matrix.signalled(2000)) << "the release raises it too";
}

TEST(SeamInterrupts, TheMatrixLineRepeatsWhileAKeyIsHeldAndStaysMaskedUntilDone) {
  Bound matrix(hw::kIrqKeyMatrix);
  ASSERT_TRUE(hw::key_set(10, true));
  ASSERT_TRUE(matrix.signalled(2000));
  EXPECT_FALSE(matrix.signalled(100)) << "masked until InterruptDone";
  InterruptDone(matrix.sysintr);
  // Every 10 ms while held: about 50 in half a second, however slowly this machine runs.
  const int held = matrix.count(500);
  EXPECT_GE(held, 10);
  EXPECT_LE(held, 60);
  ASSERT_TRUE(hw::key_set(10, false));
  matrix.count(50);  // the release's own signal and any repeat already due
  EXPECT_EQ(matrix.count(200), 0) << "no repeat once every key is up";
}

TEST(SeamInterrupts, TheActionAndSideKeysRaiseTheirOwnLines) {
  Bound action(hw::kIrqActionKey), sideB(hw::kIrqSideB), sideA(hw::kIrqSideA), matrix(hw::kIrqKeyMatrix);
  const struct {
    const char* what;
    std::function<bool()> act;
    bool action, sideB, sideA;
  } steps[] = {
      {"action press", [] { return hw::action_key(true); }, true, false, false},
      {"action release", [] { return hw::action_key(false); }, true, false, false},
      {"side down", [] { return hw::side_key(hw::Side::Down); }, false, true, false},
      {"side release", [] { return hw::side_key(hw::Side::Released); }, false, true, false},
      {"side up", [] { return hw::side_key(hw::Side::Up); }, false, false, true},
      {"side down from up", [] { return hw::side_key(hw::Side::Down); }, false, true, true},
      {"side release again", [] { return hw::side_key(hw::Side::Released); }, false, true, false},
      {"headset", [] { return hw::headset(true); }, false, false, false},
      {"headset out", [] { return hw::headset(false); }, false, false, false},
  };
  for (const auto& s : steps) {
    ASSERT_TRUE(s.act()) << s.what;
    EXPECT_EQ(action.signalled(s.action ? 2000 : 50), s.action) << s.what;
    EXPECT_EQ(sideB.signalled(s.sideB ? 2000 : 50), s.sideB) << s.what;
    EXPECT_EQ(sideA.signalled(s.sideA ? 2000 : 50), s.sideA) << s.what;
    for (Bound* b : {&action, &sideB, &sideA}) InterruptDone(b->sysintr);
  }
  EXPECT_FALSE(matrix.signalled(50));
}

TEST(SeamInterrupts, AnotherProcessBindsAndItsBindingGoesWhenItEnds) {
  imstest::ChildProcess child(imstest::bin_path("cehost-seam-probe"), {"irq", "33", "1", "5000", "done"});
  ASSERT_TRUE(child.wait_for_output("bound", 5000));
  bool bound = false;
  for (const seam::IrqInfo& line : seam::irq_lines())
    if (line.irq == hw::kIrqKeyMatrix) bound = line.boundPid == child.pid();
  EXPECT_TRUE(bound);
  hw::key_set(3, true);
  std::string seen;
  EXPECT_TRUE(child.wait_for_output("signals 1", 5000, &seen)) << seen;
  hw::key_set(3, false);
  EXPECT_EQ(child.wait(5000), 0);
  for (const seam::IrqInfo& line : seam::irq_lines()) {
    EXPECT_EQ(line.boundPid, 0) << line.irq;
    EXPECT_EQ(line.sysintr, 0u) << line.irq;
  }
}

TEST(SeamInterrupts, DisablingJoinsTheBindingThread) {
  const int before = imstest::settled_thread_count();
  for (int i = 0; i < 20; ++i) {
    Bound matrix(hw::kIrqKeyMatrix);
    hw::key_set(1, i % 2 == 0);
    EXPECT_TRUE(matrix.signalled(2000)) << i;
  }
  hw::key_set(1, false);
  EXPECT_EQ(imstest::settled_thread_count(), before);
  for (const seam::IrqInfo& line : seam::irq_lines()) EXPECT_EQ(line.boundPid, 0) << line.irq;
}

}  // namespace

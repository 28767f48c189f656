// The bound of a wait that only ends a hang: a test waits for the event itself, and this long
// is far beyond what the event takes even on a loaded machine (every core busy, sanitizer
// builds). It stays below the tests' ctest time-outs, so that a hang ends with the test's own
// message rather than a kill. Where a bound is the behaviour under test, the test states its
// own.
#pragma once

namespace imstest {

constexpr int kHangMs = 90000;

}  // namespace imstest

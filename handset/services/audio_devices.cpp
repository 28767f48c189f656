// What the audio path drives beside its table: the wave driver's messages, the speaker
// amplifier "SPK1:", the Bluetooth audio gateway "BAG0:" and the ring-control program.
#include "audio_path.h"

namespace zeft {

namespace {

constexpr DWORD kSpeakerControl = 0x8002201C;
constexpr DWORD kGatewayOn = 1;
constexpr DWORD kGatewayOff = 2;
const WCHAR kRingControl[] = u"\\Windows\\tonepulse.exe";

// Opens the stream device, sends one control with a 4-byte output, closes it.
bool device_control(const WCHAR* device, DWORD code, DWORD* input) {
  HANDLE h = CreateFileW(device, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, 0);
  if (!h || h == INVALID_HANDLE_VALUE) return false;
  DWORD output = 0, returned = 0;
  const BOOL ok = DeviceIoControl(h, code, input, input ? sizeof *input : 0, &output, sizeof output, &returned, nullptr);
  CloseHandle(h);
  return ok != FALSE;
}

}  // namespace

void wave_message(UINT message, DWORD wParam, DWORD lParam) {
  waveOutMessage(static_cast<HWAVEOUT>(0), message, wParam, lParam);
}

bool speaker_amplifier(bool on) {
  DWORD input = on ? 1 : 0;
  return device_control(u"SPK1:", kSpeakerControl, &input);
}

bool bluetooth_gateway(bool on) { return device_control(u"BAG0:", on ? kGatewayOn : kGatewayOff, nullptr); }

void ring_control(const WCHAR* commandLine) {
  WCHAR line[4] = {};
  wcsncpy(line, commandLine, 3);
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(kRingControl, line, nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &info)) return;
  // Not awaited: the program does its own work.
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
}

}  // namespace zeft

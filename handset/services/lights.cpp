// The simple outputs and inputs: backlight and key light through device power states, the
// vibrator, the USB line switch and the headset detect through the mapped registers.
#include "lights.h"

#include "library_state.h"
#include "zeft_svcs.h"

namespace zeft {

const WCHAR kBacklight[] = u"BKL1:";
const WCHAR kKeyLight[] = u"KPL1:";
const WCHAR kDisplay[] = u"{EB91C7C9-8BF6-4a2d-9AB8-69724EED97D1}\\ddi";

void set_power(const WCHAR* device, CEDEVICE_POWER_STATE state) {
  SetDevicePower(const_cast<WCHAR*>(device), POWER_NAME, state);
}

void vibrator(bool on) {
  if (volatile ULONG* reg = block_register(kBlockVibrator, on ? kGpioSetDataOut : kGpioClearDataOut))
    WRITE_REGISTER_ULONG(reg, kVibratorBit);
}

namespace {

void usb_switch(bool toModem) {
  volatile ULONG* reg = block_register(kBlockKeyController, kUsbSwitch);
  if (!reg) return;
  const ULONG value = READ_REGISTER_ULONG(reg);
  WRITE_REGISTER_ULONG(reg, toModem ? value | kUsbToModemBit : value & ~kUsbToModemBit);
}

}  // namespace
}  // namespace zeft

using namespace zeft;

void ZeftBacklightOn() {
  set_power(kBacklight, PwrDeviceUnspecified);
  set_power(kDisplay, PwrDeviceUnspecified);
  set_power(kDisplay, D0);
  set_power(kBacklight, D0);
}

void ZeftBacklightOff() {
  set_power(kBacklight, D4);
  set_power(kDisplay, D4);
}

void ZeftKeyLightOn() { set_power(kKeyLight, D0); }
void ZeftKeyLightOff() { set_power(kKeyLight, D4); }
void ZeftVibOn() { vibrator(true); }
void ZeftVibOff() { vibrator(false); }
void ZeftUSBtoPhone() { usb_switch(true); }
void ZeftUSBtoPDA() { usb_switch(false); }
void ZeftUSBOFF() {}

int ZeftIsHeadsetIn() {
  volatile ULONG* reg = block_register(kBlockHeadset, kGpioDataIn);
  return reg && !(READ_REGISTER_ULONG(reg) & kHeadsetDetectBit) ? 1 : 0;
}

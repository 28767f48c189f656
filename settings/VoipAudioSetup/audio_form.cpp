#include "audio_form.h"

#include "form_conventions.h"
#include "noise_settings.h"

namespace {

void build(HWND form) {
  BuildNoiseForm(form);
  LoadNoiseSettings(form);
}

void save(HWND form) { SaveNoiseSettings(ReadNoiseForm(form)); }

constexpr FormHooks kHooks{IDC_RX_NOISE_MODE, build, save, nullptr};

}  // namespace

INT_PTR CALLBACK NoiseSettingsDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
  return HandleFormMessage(kHooks, dialog, message, wParam);
}

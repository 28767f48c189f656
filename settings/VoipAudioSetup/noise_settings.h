// The voice engine's noise and scaling settings: their form, and what it loads from and stores
// into the registry, each spinner as the text of its row.
#pragma once
#include "form_fields.h"
#include "windows.h"

constexpr int IDC_RX_NOISE_MODE = 1021;
constexpr int IDC_RX_NOISE_POLICY = 1023;
constexpr int IDC_RX_SCALING = 1003;
constexpr int IDC_RX_SCALING_RANGE = 1004;  // the "(1.0 to 10.0)" beside it
constexpr int IDC_TX_NOISE_MODE = 1026;
constexpr int IDC_TX_NOISE_POLICY = 1028;

constexpr WCHAR kDefaultRScaling[] = u"1.5";
constexpr WCHAR kLowestRScaling[] = u"1.0";
constexpr WCHAR kHighestRScaling[] = u"10.0";

// The settings in the order they are stored.
enum NoiseValue { kRNMode, kRNPolicy, kRScaling, kTNMode, kTNPolicy, kNoiseValues };
extern const LPCWSTR kNoiseValueNames[kNoiseValues];

struct NoiseSettings {
  WCHAR values[kNoiseValues][kMaxSettingText + 1];
};

void BuildNoiseForm(HWND form);
// Each spinner on its stored row, or its default row when the value is absent, empty or no
// row's text; the scaling as stored, or "1.5" when absent.
void LoadNoiseSettings(HWND form);
NoiseSettings ReadNoiseForm(HWND form);
// The whole-number value of a scaling text: leading blanks and a sign, then digits up to the
// first other character; 0 without digits.
long WholeNumberOf(LPCWSTR text);
// Writes the settings in order; a scaling whose whole number is below 1 or above 10 is
// written again as "1.0" or "10.0".
void SaveNoiseSettings(const NoiseSettings& settings);

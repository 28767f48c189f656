// The SIP account and server profile: its form, what the form loads from and stores into the
// registry, and the hosted service's own settings.
#pragma once
#include "form_fields.h"
#include "windows.h"

constexpr int IDC_NUMBER = 1001;
constexpr int IDC_AUTH_ID = 1002;
constexpr int IDC_DISPLAY_NAME = 1003;
constexpr int IDC_PASSWORD = 1004;
constexpr int IDC_SUBDOMAIN = 1005;
constexpr int IDC_HOSTED_SUFFIX = 1006;  // "." and the hosted domain, beside the sub-domain
constexpr int IDC_ADDRESS = 1007;
constexpr int IDC_DOMAIN = 1008;
constexpr int IDC_PORT = 1009;
constexpr int IDC_EXPIRES = 1010;
constexpr int IDC_MEDIA_PORT = 1011;
constexpr int IDC_HOSTED_DOMAIN = 1012;  // the hosted domain under "Domain Name:"
constexpr int IDC_SERVER_TYPE = 1021;
constexpr int IDC_CODEC = 1023;
constexpr int IDC_VAD = 1026;
constexpr int IDC_DTMF = 1028;

constexpr int kServerTypeRows = 8;
constexpr int kDefaultServerType = 1;
constexpr WCHAR kStoredPasswordMask[] = u"**********";

// Lengths the values may have, as the IMS library accepts them.
constexpr int kMaxUserChars = 29;  // Number and Password
constexpr int kMaxHostChars = 63;  // Address and DomainName

// The values of the profile, in the order they are stored.
enum ProfileValue {
  kNumber, kAuthenticationId, kDisplayName, kPassword, kServerType, kQuillo, kAddress, kDomainName,
  kPort, kRegisterExpire, kMediaPort, kCodecName, kVad, kDtmf, kProfileValues
};
extern const LPCWSTR kProfileValueNames[kProfileValues];

// The profile as the form holds it: 14 texts; the password only when the user typed one.
struct ServerProfile {
  WCHAR values[kProfileValues][kMaxSettingText + 1];
  bool passwordChanged;
};

// HKLM Software\Tarvell\VoipServerSetup: the hosted service's domain and default host label.
constexpr WCHAR kHostedKey[] = u"Software\\Tarvell\\VoipServerSetup";
struct HostedService {
  WCHAR domain[kMaxHostChars + 1];
  WCHAR label[kMaxHostChars + 1];
};
// The stored settings; a missing one, or one that leaves no room for a label and the dot
// within 63 characters, is its default ("ims.example", "proxy").
HostedService LoadHostedService();

bool IsHostedServerType(int row);

// Makes the labels and fields of the form.
void BuildServerForm(HWND form, const HostedService& hosted);
// Fills the form from the registry.
void LoadServerProfile(HWND form, const HostedService& hosted);
// Enables the sub-domain or the address and domain edits for the chosen server type.
void UpdateServerTypeFields(HWND form);
// What the form holds, as it would be stored.
ServerProfile ReadServerForm(HWND form, const HostedService& hosted);
// Writes the profile in its order: the password only when changed, `quillo` only for the
// hosted rows.
void SaveServerProfile(const ServerProfile& profile);
// A running dialer (a window of class "VoipDialer") is closed and started again, so it takes
// the new profile; a dialer that does not run is not started.
void RestartRunningDialer();

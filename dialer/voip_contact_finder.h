// Caller identification over the handset's contacts: the contacts application, logged on
// without a window for the dialer's whole run, answers each lookup with the first contact
// that has the number in one of its eight phone numbers, its picture and its ring tone.
#pragma once
#include <atomic>
#include <memory>
#include <string>

#include "com_ref.h"
#include "ivoip_contact_finder.h"
#include "pimstore_ce.h"

// More contacts than this: lookups stop for the rest of the run.
constexpr int kMaxContactsSearched = 1000;
// The longest number looked up, in characters.
constexpr size_t kMaxLookupChars = 255;
// The largest ring-tone property read, in bytes.
constexpr ULONG kMaxRingToneBytes = 64 * 1024;

class VoipContactFinder : public IVoipContactFinder {
 public:
  VoipContactFinder() = default;
  // Logs off and lets the application go.
  ~VoipContactFinder() override;
  VoipContactFinder(const VoipContactFinder&) = delete;
  VoipContactFinder& operator=(const VoipContactFinder&) = delete;

  // Creates the contacts application and logs on without a window. On failure it shows
  // "CoCreateInstance failed.", "QueryInterface failed." or "Logon failed." titled
  // "Warning", holds nothing and returns false: the program then ends.
  bool Open();

  // The contact of a formatted number (digits, '*', '#' and '-'); any other number is
  // not looked up. Never null.
  std::unique_ptr<VoipContactInfo> Lookup(const std::u16string& number) override;

  bool LookupsDisabled() const { return m_disabled.load(); }

 private:
  void ReadPicture(CEOID oid, VoipContactInfo* info);
  void ReadRingTone(CEOID oid, VoipContactInfo* info);

  ComRef<IPOutlookApp> m_app;
  bool m_loggedOn = false;
  std::atomic<bool> m_disabled{false};
};

// Whether the number may go into a restriction: 1 to kMaxLookupChars of digits, '*', '#'
// and '-'.
bool LookupNumberAllowed(const std::u16string& number);
// `[NAME]="number"` for each of the eight phone properties, joined with " OR ".
std::u16string ContactRestriction(const std::u16string& number);

// The device's contacts in the device database: text fields by number, a PNG picture and a
// ring-tone text per contact. Every function returns false when the database fails.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "pimstore_ce.h"

namespace cehost::contacts {

#define CEHOST_CONTACT_ENUM(name) name,
enum Field : int { CEHOST_CONTACT_FIELDS(CEHOST_CONTACT_ENUM) kFieldCount };
#undef CEHOST_CONTACT_ENUM

constexpr size_t kMaxPictureBytes = 1u << 20;

const char* field_name(int field);
int field_by_name(std::u16string_view name);  // -1 when unknown

struct Contact {
  int64_t oid = 0;  // 0: not written yet
  std::u16string fields[kFieldCount];
};

bool count(int* n);
bool oid_at(int position, int64_t* oid);  // from 1; oid 0 when there is none
// Whether the contact exists, and its ring tone (`hasTone` false when it has none), read at once.
bool tone_of(int64_t oid, bool* exists, std::u16string* tone, bool* hasTone);
bool load(int64_t oid, Contact* contact, bool* found);
// The contact at a position (from 1, by object id) with its fields, read at once.
bool load_at(int position, Contact* contact, bool* found);
bool save(Contact* contact);  // a new contact gets its object id
bool remove(int64_t oid, bool* found);
bool picture(int64_t oid, std::vector<uint8_t>* bytes, bool* found);
bool ring_tone(int64_t oid, std::u16string* text, bool* found);
bool set_extras(int64_t oid, const std::vector<uint8_t>* picture, const std::u16string* ringTone);
// One line per contact, by object id: "contact OID Name=\"value\" ... [picture N bytes]
// [ringtone \"text\"]".
bool list_lines(std::vector<std::string>* out);

struct Term {
  int field;
  std::u16string value;
};
// Parses [Name]="value" terms joined by " OR "; false for anything else.
bool parse_restriction(std::u16string_view text, std::vector<Term>* terms);
// The first contact (lowest object id) matching any term, read with its fields; `found` false
// when none matches.
bool find(const std::vector<Term>& terms, Contact* contact, bool* found);

}  // namespace cehost::contacts

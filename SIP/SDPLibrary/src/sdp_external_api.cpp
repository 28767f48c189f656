// Field accessors of the SDP record: session and media parameters by id, whole media slots,
// and a= attributes by id with their typed values. They work in place, allocate nothing
// (except the heap copy that a "filestatus" read hands out) and never change the line mask.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <string_view>

#include "qel_trace.h"
#include "sdp_check.h"
#include "sdp_internal.h"
#include "sdp_message.h"

namespace {

// Reads and writes one SdpMessage through parameter and attribute ids, where the id alone decides
// which type the untyped value or out pointer must have. Setters prepare text in a local buffer or
// record before they touch the message, so a refused text leaves the old one in place. Attribute
// calls choose a list with attrib_list, locate a record with find_record, and convert between
// typed values and text with build_record and read_value. Removing an attribute or releasing a
// media slot just sets its unused mark, while a removed format is shifted out of its array.
constexpr SdpResult kOk = 0;
constexpr SdpResult kNoRoom = SDP_RESULT_NO_ROOM;
constexpr SdpResult kAttribute = 11;     // absent, not allowed here, or a word not in its table
constexpr SdpResult kMediaIndex = 25;
constexpr SdpResult kNotSupported = 66;  // session id unknown or value absent
constexpr SdpResult kPrecondType = 67;
constexpr SdpResult kStrength = 68;
constexpr SdpResult kDirection = 70;
constexpr SdpResult kFirstFormat = 71;
constexpr SdpResult kPayload = 72;
constexpr SdpResult kRemoved = 73;
constexpr SdpResult kNull = SDP_RESULT_NULL_ARGUMENT;
// Unknown media parameter ids give this. sdp_get_media_param also returns it for a slot that is
// unused or out of range.
constexpr SdpResult kMediaId = -1;

constexpr uint32_t kAllOnes = 0xFFFFFFFFu;

bool valid_media_index(int32_t index) { return index >= 0 && index < SDP_MAX_MEDIA; }

// Copies a caller's text into a fixed field; refuses a text that does not fit.
template <size_t Capacity>
SdpResult copy_text(char (&dest)[Capacity], const char* text, const char* what) {
  // strnlen looks at no more than Capacity characters, so a text without a NUL is refused rather
  // than read on. A field of 8 takes 7 characters; at 8 the length equals Capacity and the old
  // content stays.
  size_t length = strnlen(text, Capacity);
  if (length >= Capacity) {
    QEL_TRACE(QEL_TRACE_LEVEL_INFO, "sdp: %s longer than %zu characters refused\n", what, Capacity - 1);
    return kNoRoom;
  }
  memcpy(dest, text, length + 1);
  return kOk;
}

// snprintf into a fixed field; refuses a text that does not fit.
template <size_t Capacity>
SdpResult format_text(char (&dest)[Capacity], const char* what, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// The attribute sits on the declaration above because GCC does not accept it on a definition. It
// lets the compiler check the arguments, which start at the fourth parameter, against the format.
template <size_t Capacity>
SdpResult format_text(char (&dest)[Capacity], const char* what, const char* format, ...) {
  char scratch[Capacity];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(scratch, sizeof(scratch), format, args);
  va_end(args);
  // vsnprintf returns the length the whole text would have had, so a value of Capacity or more
  // means it was cut. Going through scratch keeps dest unchanged in that case.
  if (n < 0 || static_cast<size_t>(n) >= Capacity) {
    QEL_TRACE(QEL_TRACE_LEVEL_INFO, "sdp: %s longer than %zu characters refused\n", what, Capacity - 1);
    return kNoRoom;
  }
  memcpy(dest, scratch, static_cast<size_t>(n) + 1);
  return kOk;
}

// Decimal conversion of the leading digits (with an optional sign); saturates.
int64_t to_number(std::string_view text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  int64_t value = 0;
  for (; i < text.size() && sdp::is_digit(static_cast<unsigned char>(text[i])); ++i) {
    // The limit is tested before the multiplication, so the value stays far below the 64-bit
    // maximum; once 2^40 is reached, further digits are passed over. "12ab" gives 12, "-5" gives
    // -5 and a text without leading digits gives 0.
    if (value < (int64_t{1} << 40)) value = value * 10 + (text[i] - '0');
  }
  return negative ? -value : value;
}

// Splits `text` into words at any of `separators`, skipping empty words; at most `max`.
size_t split_words(std::string_view text, const char* separators, std::string_view* words,
                   size_t max) {
  // The words are views into text and are not NUL-terminated, so they must not outlive it and need
  // length-based comparison. Words beyond max are dropped without notice; a caller that must
  // detect a surplus asks for one more than it accepts, as the group read does.
  size_t count = 0;
  size_t pos = 0;
  while (pos < text.size() && count < max) {
    size_t begin = text.find_first_not_of(separators, pos);
    if (begin == std::string_view::npos) break;
    size_t end = text.find_first_of(separators, begin);
    if (end == std::string_view::npos) end = text.size();
    words[count++] = text.substr(begin, end - begin);
    pos = end;
  }
  return count;
}

template <size_t Capacity>
SdpResult copy_word(char (&dest)[Capacity], std::string_view word, const char* what) {
  if (word.size() >= Capacity) {
    QEL_TRACE(QEL_TRACE_LEVEL_INFO, "sdp: %s longer than %zu characters refused\n", what, Capacity - 1);
    return kNoRoom;
  }
  // An empty word may have no storage at all (a line that ends after its format).
  if (!word.empty()) memcpy(dest, word.data(), word.size());
  dest[word.size()] = 0;
  return kOk;
}

// ---- session and media parameters ----

void set_connection(SdpConnectionAddress* dest, const SdpConnectionAddress& value) {
  dest->kind = value.kind;
  dest->addrType = value.addrType;
  memcpy(dest->address, value.address, sizeof(dest->address));
  dest->ttl = value.ttl;
  dest->noCount = value.noCount;
  // numAddresses has meaning just when noCount is 0; otherwise the destination keeps the number it
  // had. Both setters and getters copy through here, so this holds in both directions.
  if (value.noCount == 0) dest->numAddresses = value.numAddresses;
}

SdpResult get_connection(const SdpConnectionAddress& source, SdpConnectionAddress* out) {
  // An empty address stands for an absent connection, and the caller's struct is then left as it
  // was.
  if (source.address[0] == 0) return kNotSupported;
  set_connection(out, source);
  return kOk;
}

SdpResult add_bandwidth(SdpBandwidth* entries, uint16_t* count, const char* modifier,
                        uint32_t value) {
  if (*count >= SDP_MAX_BANDWIDTHS) {
    QEL_TRACE(QEL_TRACE_LEVEL_INFO, "sdp: bandwidth list full, %s refused\n", modifier);
    return kNoRoom;
  }
  // Appends without looking for an entry with the same modifier. Setting AS to 64 and then to 128
  // uses two slots, and get_bandwidth returns 128 because it lets the last match win.
  SdpBandwidth& entry = entries[(*count)++];
  memset(&entry, 0, sizeof(entry));
  // The copy is unchecked: modifier must be one of the two-letter words from bandwidth_modifier.
  strcpy(entry.modifier, modifier);
  entry.value = value;
  return kOk;
}

// The last entry with the modifier wins; all ones and 66 when none matches.
SdpResult get_bandwidth(const SdpBandwidth* entries, uint16_t count, const char* modifier,
                        uint32_t* out) {
  *out = kAllOnes;
  bool found = false;
  // The second bound keeps the loop inside the array even if the stored count is larger than its
  // capacity.
  for (uint16_t i = 0; i < count && i < SDP_MAX_BANDWIDTHS; ++i) {
    if (strcmp(entries[i].modifier, modifier) == 0) {
      *out = entries[i].value;
      found = true;
    }
  }
  return found ? kOk : kNotSupported;
}

// Bandwidth modifier of ids 13 to 16 (session and media alike).
const char* bandwidth_modifier(uint32_t id) {
  static const char* const kModifiers[] = {"CT", "AS", "RS", "RR"};
  // Id 13 maps to index 0 and id 16 to index 3. Callers outside a bandwidth case must test for
  // null, as sdp_get_media_param does before it goes on.
  return id >= 13 && id <= 16 ? kModifiers[id - 13] : nullptr;
}

// ---- attribute table ----

struct AttribInfo {
  const char* name;    // nullptr: the id has no name
  uint32_t kind;       // kind written by an add
  const char* status;  // status type word of the precondition ids
};

constexpr uint32_t V = SDP_ATTRIB_KIND_VALUE;
constexpr uint32_t P = SDP_ATTRIB_KIND_PROPERTY;

// The order must follow the ids: the range tests below rely on it, and the static_assert checks
// the number of rows but not their order. Id 24 is the row without a name.
constexpr AttribInfo kAttribTable[] = {
    {"framerate", V, nullptr},    {"ptime", V, nullptr},        {"maxptime", V, nullptr},
    {"sendonly", P, nullptr},     {"recvonly", P, nullptr},     {"sendrecv", P, nullptr},
    {"inactive", P, nullptr},     {"active", P, nullptr},       {"fmtp", V, nullptr},
    {"rtpmap", V, nullptr},       {"curr", V, "e2e"},           {"curr", V, "local"},
    {"curr", V, "remote"},        {"conf", V, "e2e"},           {"conf", V, "local"},
    {"conf", V, "remote"},        {"des", V, "e2e"},            {"des", V, "local"},
    {"des", V, "remote"},         {"group", V, nullptr},        {"mid", V, nullptr},
    {"application", P, nullptr},  {"accept-types", V, nullptr}, {"path", V, nullptr},
    {nullptr, V, nullptr},        {"type", V, nullptr},         {"filename", V, nullptr},
    {"filetype", V, nullptr},     {"filesize", V, nullptr},     {"filelength", V, nullptr},
    {"filestatus", V, nullptr},   {"disposition", V, nullptr},
};
constexpr uint32_t kAttribIds = sizeof(kAttribTable) / sizeof(kAttribTable[0]);
static_assert(kAttribIds == 32, "one table entry per attribute id");

// The position in these arrays is the number used in the typed values, in both directions:
// build_record indexes them and the reads search them with word_index. Reordering one changes what
// callers see.
const char* const kStrengthNames[] = {"mandatory", "optional", "failure", "unknown"};
const char* const kDirectionNames[] = {"none", "send", "recv", "sendrecv"};
const char* const kGroupNames[] = {"LS", "FID", "SRF"};

const char* attrib_name(uint32_t id) { return id < kAttribIds ? kAttribTable[id].name : nullptr; }
// Covers ids 3 to 7, from sendonly to active. These attributes consist of a name alone, so a read
// reports presence and a replace changes the name.
bool is_direction(uint32_t id) { return id >= SDP_ATTRIB_SENDONLY && id <= SDP_ATTRIB_ACTIVE; }
bool is_precondition(uint32_t id) { return id >= SDP_ATTRIB_CURR_E2E && id <= SDP_ATTRIB_DES_REMOTE; }
bool is_des(uint32_t id) { return id >= SDP_ATTRIB_DES_E2E && id <= SDP_ATTRIB_DES_REMOTE; }
bool is_payload_map(uint32_t id) { return id == SDP_ATTRIB_FMTP || id == SDP_ATTRIB_RTPMAP; }
// Ids whose replace changes only the value text.
bool is_value_only(uint32_t id) {
  return id == SDP_ATTRIB_ACCEPT_TYPES || id == SDP_ATTRIB_PATH || id == SDP_ATTRIB_TYPE ||
         id == SDP_ATTRIB_FILENAME || id == SDP_ATTRIB_FILESIZE || id == SDP_ATTRIB_FILELENGTH;
}
// Id 24 has no name, and build_record would pass a null pointer to strcpy; "filestatus" can be
// read but not set.
bool can_set(uint32_t id) { return id < kAttribIds && id != 24 && id != SDP_ATTRIB_FILESTATUS; }

// Compares exactly, including case. None of the tables has an empty name, so a missing word passed
// as an empty view gives -1.
int word_index(std::string_view word, const char* const* names, int count) {
  for (int i = 0; i < count; ++i) {
    if (word == names[i]) return i;
  }
  return -1;
}

// The attribute list of a media slot (index 0 to 4) or of the session (any other index).
struct AttribList {
  // Points at the message's own records and count, so an add through this view changes the
  // message. size() caps the stored count at the array's capacity, and the searches use it for
  // that reason.
  SdpAttribute* records;
  uint16_t* count;
  bool media;
  size_t size() const { return std::min<size_t>(*count, SDP_MAX_ATTRIBUTES); }
};

// An index outside the media range is not an error here: -1 or any other such value selects the
// session list. Callers that need a media slot must test the index themselves. The const callers
// cast the message for this call and then only read.
AttribList attrib_list(SdpMessage* msg, int32_t mediaIndex) {
  if (valid_media_index(mediaIndex)) {
    SdpMedia& media = msg->session.media[mediaIndex];
    return {media.attributes, &media.attributeCount, true};
  }
  return {msg->session.attributes, &msg->session.attributeCount, false};
}

// The first number of an fmtp/rtpmap value (text up to the first space or "/"); -1 if none.
int64_t payload_of(const char* value) {
  // "96 mode-set=7" and "96/8000" give 96, while "x96 a" and a value that starts with a space give
  // -1. Unlike to_number alone, one character that is not a digit spoils the whole number.
  std::string_view text(value);
  size_t end = text.find_first_of(" /");
  std::string_view number = text.substr(0, end);
  if (number.empty()) return -1;
  for (char c : number) {
    if (!sdp::is_digit(static_cast<unsigned char>(c))) return -1;
  }
  return to_number(number);
}

// Separates a missing name from a name whose records carry another payload number or status word,
// because the set, get and remove calls answer the two cases with different results.
enum class Lookup { kAbsent, kNoMatch, kFound };

// Finds the record of an id: the first with its name; for fmtp and rtpmap the first of that
// name carrying `format` (rtpmap with format -1: the encoding name); for the precondition
// ids the first of that name whose value holds the status type word.
Lookup find_record(const AttribList& list, uint32_t id, int32_t format, const char* encodingName,
                   size_t* position) {
  const char* name = attrib_name(id);
  bool named = false;
  for (size_t i = 0; i < list.size(); ++i) {
    const SdpAttribute& record = list.records[i];
    if (strcmp(record.name, name) != 0) continue;
    named = true;
    bool match = true;
    if (is_payload_map(id)) {
      // Format -1 asks for a search by codec name instead of payload number. The set and remove
      // calls pass no encoding name, so for them this search ends in kNoMatch.
      if (id == SDP_ATTRIB_RTPMAP && format == -1) {
        std::string_view words[2];
        // words[1] has no NUL, so the lengths are compared first and strncasecmp stays within the
        // word. "amr" finds "97 AMR/8000" but not "97 AMR-WB/16000".
        match = encodingName != nullptr && split_words(record.value, " /", words, 2) == 2 &&
                words[1].size() == strlen(encodingName) &&
                strncasecmp(words[1].data(), encodingName, words[1].size()) == 0;
      } else {
        // The comparison is done in 64 bits. A number such as 4294967392 therefore does not match
        // format 96, as it would after narrowing to 32 bits.
        match = payload_of(record.value) == format;
      }
    } else if (is_precondition(id)) {
      // For the local status type, "qos e2e none" does not match and the loop moves on to the next
      // curr record, say "qos local send".
      match = strstr(record.value, kAttribTable[id].status) != nullptr;
    }
    if (match) {
      *position = i;
      return Lookup::kFound;
    }
  }
  return named ? Lookup::kNoMatch : Lookup::kAbsent;
}

// Builds the name, kind and value that a set of `id` writes. `add` selects the add form of
// the direction ids (their own name) over the replace form (the given text as name).
SdpResult build_record(uint32_t id, const void* value, bool add, SdpAttribute* record) {
  // Works on the caller's local record, which must arrive zeroed because only name, kind and value
  // are set. The list is untouched until the whole record has been built.
  record->kind = kAttribTable[id].kind;
  strcpy(record->name, kAttribTable[id].name);
  record->value[0] = 0;
  if (is_direction(id) || id == SDP_ATTRIB_APPLICATION) {
    // An add needs no value here, since the name copied from the table is the whole attribute.
    if (add) return kOk;
    if (value == nullptr) return kNull;
    const char* name = static_cast<const char*>(value);
    // The given text becomes the attribute name, so just letters, digits and "-" are let through;
    // a colon, space or line break is refused. The loop stops at SDP_TEXT_SIZE when no NUL turns
    // up.
    for (const char* p = name; p < name + SDP_TEXT_SIZE && *p != 0; ++p) {
      if (!sdp::is_alnum(static_cast<unsigned char>(*p)) && *p != '-') return kAttribute;
    }
    if (name[0] == 0) return kAttribute;
    return copy_text(record->name, name, "attribute name");
  }
  if (value == nullptr) return kNull;
  switch (id) {
    case SDP_ATTRIB_FRAMERATE: {
      const auto* v = static_cast<const SdpFramerateValue*>(value);
      // The two numbers are joined by a dot: whole 29 and fraction 97 give "29.97". With
      // integerOnly set, fraction is ignored.
      if (v->integerOnly == 0) return format_text(record->value, "framerate", "%d.%d", v->whole, v->fraction);
      return format_text(record->value, "framerate", "%d", v->whole);
    }
    case SDP_ATTRIB_PTIME:
    case SDP_ATTRIB_MAXPTIME:
      return format_text(record->value, "ptime", "%d", *static_cast<const int32_t*>(value));
    case SDP_ATTRIB_FMTP: {
      const auto* v = static_cast<const SdpFmtpValue*>(value);
      if (v->format < 0 || v->format > 9999) return kPayload;
      // "%s" reads up to a NUL, so an unterminated parameters array must be refused before
      // formatting.
      if (strnlen(v->parameters, sizeof(v->parameters)) == sizeof(v->parameters)) return kNoRoom;
      return format_text(record->value, "fmtp value", "%d %s", v->format, v->parameters);
    }
    case SDP_ATTRIB_RTPMAP: {
      const auto* v = static_cast<const SdpRtpmapValue*>(value);
      if (v->payloadType < 0 || v->payloadType > 9999) return kPayload;
      // Both arrays are checked even if noChannels is set and channels will not be written, so
      // callers must terminate channels in either case.
      if (strnlen(v->encodingName, sizeof(v->encodingName)) == sizeof(v->encodingName) ||
          strnlen(v->channels, sizeof(v->channels)) == sizeof(v->channels)) {
        return kNoRoom;
      }
      // noChannels 0 means that a channel count follows. Payload 97, AMR-WB, 16000 and "1" give
      // "97 AMR-WB/16000/1"; otherwise the last slash and the count are left out.
      if (v->noChannels == 0) {
        return format_text(record->value, "rtpmap value", "%d %s/%d/%s", v->payloadType,
                           v->encodingName, v->clockRate, v->channels);
      }
      return format_text(record->value, "rtpmap value", "%d %s/%d", v->payloadType,
                         v->encodingName, v->clockRate);
    }
    case SDP_ATTRIB_GROUP: {
      const auto* v = static_cast<const SdpGroupValue*>(value);
      // Twice the final size, so the append that crosses SDP_TEXT_SIZE still has space to finish,
      // and the overflow shows in used rather than as a cut text.
      char text[SDP_TEXT_SIZE * 2] = {};
      size_t used = 0;
      if (v->semantics < 3) used = static_cast<size_t>(snprintf(text, sizeof(text), "%s", kGroupNames[v->semantics]));
      size_t i = 0;
      // The list ends at SDP_GROUP_END, which may stand as late as index SDP_GROUP_MAX_IDS.
      // Running past that index means the end mark is missing. Semantics 0 with ids 1 and 2 builds
      // "LS 1 2", with used at 6.
      for (; i <= SDP_GROUP_MAX_IDS && v->ids[i] != SDP_GROUP_END; ++i) {
        if (used >= SDP_TEXT_SIZE) break;
        used += static_cast<size_t>(snprintf(text + used, sizeof(text) - used, " %u", v->ids[i]));
      }
      if (i > SDP_GROUP_MAX_IDS || used >= SDP_TEXT_SIZE) {
        QEL_TRACE(QEL_TRACE_LEVEL_INFO, "sdp: group list does not fit, refused\n");
        return kNoRoom;
      }
      memcpy(record->value, text, used + 1);
      return kOk;
    }
    case SDP_ATTRIB_MID:
      return format_text(record->value, "mid", "%u", *static_cast<const uint8_t*>(value));
    case SDP_ATTRIB_TYPE:
      // For this id value points to a char pointer, not to the text itself, so it is followed once
      // and checked for null again.
      value = *static_cast<const char* const*>(value);
      if (value == nullptr) return kNull;
      return copy_text(record->value, static_cast<const char*>(value), "attribute value");
    default:
      break;
  }
  if (is_precondition(id)) {
    const auto* v = static_cast<const SdpPreconditionValue*>(value);
    // A type other than qos is refused, because the texts below have "qos" written into them.
    if (v->type != SDP_PRECONDITION_QOS) return kPrecondType;
    if (is_des(id)) {
      // Both numbers index the name arrays directly, so each must be 0 to 3. Strength 0 and
      // direction 3 for the local des id give "qos mandatory local sendrecv".
      if (v->strength < 0 || v->strength > 3) return kStrength;
      if (v->direction < 0 || v->direction > 3) return kDirection;
      return format_text(record->value, "des value", "qos %s %s %s", kStrengthNames[v->strength],
                         kAttribTable[id].status, kDirectionNames[v->direction]);
    }
    // curr and conf have no strength word, so direction comes third: direction 1 for e2e gives
    // "qos e2e send". The caller's strength field is ignored.
    if (v->direction < 0 || v->direction > 3) return kDirection;
    return format_text(record->value, "precondition value", "qos %s %s", kAttribTable[id].status,
                       kDirectionNames[v->direction]);
  }
  return copy_text(record->value, static_cast<const char*>(value), "attribute value");
}

// ---- attribute reads ----

SdpResult read_precondition(uint32_t id, const char* value, SdpPreconditionValue* out) {
  std::string_view words[4];
  size_t count = split_words(value, " ", words, 4);
  std::string_view type = count > 0 ? words[0] : std::string_view();
  // An empty type passes this test, but such a value has no direction word either and is refused
  // below.
  if (!type.empty() && type != "qos") return kAttribute;
  int strength = 0;
  std::string_view direction;
  if (is_des(id)) {
    // A des value has its strength in second place, which moves the direction to the fourth word;
    // the other ids have it in the third. The status word was matched by find_record and is not
    // checked again.
    strength = word_index(count > 1 ? words[1] : std::string_view(), kStrengthNames, 4);
    if (strength < 0) return kAttribute;
    direction = count > 3 ? words[3] : std::string_view();
  } else {
    direction = count > 2 ? words[2] : std::string_view();
  }
  int tag = word_index(direction, kDirectionNames, 4);
  if (tag < 0) return kAttribute;
  // The output is written after all words have been recognised, so a refused value leaves the
  // caller's struct alone. strength is filled for des ids and otherwise keeps its old content.
  out->type = SDP_PRECONDITION_QOS;
  if (is_des(id)) out->strength = strength;
  out->direction = tag;
  return kOk;
}

SdpResult read_value(uint32_t id, const SdpAttribute& record, void* out) {
  const char* value = record.value;
  switch (id) {
    case SDP_ATTRIB_FRAMERATE: {
      auto* v = static_cast<SdpFramerateValue*>(out);
      std::string_view text(value);
      // "29.97" splits at index 2 into 29 and 97. "25" has no split, so integerOnly becomes 1 and
      // fraction is not written.
      size_t split = text.find_first_of(". ");
      v->whole = static_cast<int32_t>(to_number(text.substr(0, split)));
      v->integerOnly = split == std::string_view::npos ? 1 : 0;
      if (v->integerOnly == 0) v->fraction = static_cast<int32_t>(to_number(text.substr(split + 1)));
      return kOk;
    }
    case SDP_ATTRIB_PTIME:
    case SDP_ATTRIB_MAXPTIME:
      *static_cast<int32_t*>(out) = static_cast<int32_t>(to_number(value));
      return kOk;
    case SDP_ATTRIB_FMTP: {
      auto* v = static_cast<SdpFmtpValue*>(out);
      std::string_view text(value);
      // Only the first separator divides number and parameters, so later spaces and slashes stay
      // in the text. "96 a=1; b=2" gives format 96 and "a=1; b=2"; "96" alone gives empty
      // parameters.
      size_t end = text.find_first_of(" /");
      v->format = static_cast<int32_t>(payload_of(value));
      std::string_view rest = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
      return copy_word(v->parameters, rest, "fmtp parameters");
    }
    case SDP_ATTRIB_RTPMAP: {
      auto* v = static_cast<SdpRtpmapValue*>(out);
      // "97 AMR/8000" gives three words: payload 97, AMR and clock rate 8000, with noChannels 1
      // and channels left as it was. A fourth word is taken as the channel count. Missing numbers
      // read as 0.
      std::string_view words[4];
      size_t count = split_words(value, " /", words, 4);
      v->payloadType = count > 0 ? static_cast<int32_t>(to_number(words[0])) : 0;
      SdpResult result = copy_word(v->encodingName, count > 1 ? words[1] : std::string_view(),
                                   "rtpmap encoding name");
      if (result != kOk) return result;
      v->clockRate = count > 2 ? static_cast<int32_t>(to_number(words[2])) : 0;
      v->noChannels = count > 3 ? 0 : 1;
      if (count > 3) return copy_word(v->channels, words[3], "rtpmap channel count");
      return kOk;
    }
    case SDP_ATTRIB_GROUP: {
      auto* v = static_cast<SdpGroupValue*>(out);
      // Sized for the semantics word, the allowed ids and one word more, so that a list that is
      // too long shows up as an extra word instead of being cut unseen.
      std::string_view words[SDP_GROUP_MAX_IDS + 2];
      size_t count = split_words(value, " ", words, SDP_GROUP_MAX_IDS + 2);
      int semantics = word_index(count > 0 ? words[0] : std::string_view(), kGroupNames, 3);
      if (semantics < 0) return kAttribute;
      if (count > SDP_GROUP_MAX_IDS + 1) {
        QEL_TRACE(QEL_TRACE_LEVEL_INFO, "sdp: group list longer than %d ids refused\n", SDP_GROUP_MAX_IDS);
        return kNoRoom;
      }
      v->semantics = static_cast<uint32_t>(semantics);
      for (size_t i = 1; i < count; ++i) v->ids[i - 1] = static_cast<uint32_t>(to_number(words[i]));
      return kOk;
    }
    case SDP_ATTRIB_MID:
      *static_cast<uint8_t*>(out) = static_cast<uint8_t>(to_number(value));
      return kOk;
    case SDP_ATTRIB_FILESTATUS: {
      // The caller owns this copy and must release it with free. out is a pointer to the caller's
      // char pointer and is written only when the copy succeeded.
      char* copy = strdup(value);
      if (copy == nullptr) return SDP_RESULT_NO_MEMORY;
      *static_cast<char**>(out) = copy;
      return kOk;
    }
    default:
      break;
  }
  if (is_precondition(id)) return read_precondition(id, value, static_cast<SdpPreconditionValue*>(out));
  // Text values: the caller's buffer holds SDP_TEXT_SIZE characters.
  memcpy(out, value, strlen(value) + 1);
  return kOk;
}

}  // namespace

// ---- session parameters ----

extern "C" SdpResult sdp_set_session_param(SdpMessage* msg, SdpSessionParam param,
                                           const void* value) {
  if (msg == nullptr || value == nullptr) {
    QEL_TRACE(QEL_TRACE_LEVEL_DETAIL, "Exiting SDP Invalid \n");
    return kNull;
  }
  SdpSession& s = msg->session;
  const char* text = static_cast<const char*>(value);
  uint32_t id = static_cast<uint32_t>(param);
  switch (id) {
    case SDP_SESSION_PARAM_VERSION:
      s.version = *static_cast<const uint32_t*>(value);
      return kOk;
    case SDP_SESSION_PARAM_ORIGIN_USER:
      return copy_text(s.origin.user, text, "origin user");
    case SDP_SESSION_PARAM_SESSION_ID:
      s.origin.sessionId = *static_cast<const int16_t*>(value);
      return kOk;
    case SDP_SESSION_PARAM_SESSION_VERSION:
      s.origin.sessionVersion = *static_cast<const uint32_t*>(value);
      return kOk;
    case SDP_SESSION_PARAM_NET_TYPE:
      // The type is written to both the origin and the connection so that the two agree. The
      // getter returns the origin's copy.
      s.origin.netType = s.connection.netType = *static_cast<const uint32_t*>(value);
      return kOk;
    case SDP_SESSION_PARAM_ADDR_TYPE:
      s.origin.addrType = s.connection.addrType = *static_cast<const uint32_t*>(value);
      return kOk;
    case SDP_SESSION_PARAM_ORIGIN_ADDRESS:
      return copy_text(s.origin.address, text, "origin address");
    case SDP_SESSION_PARAM_CONNECTION: {
      const auto* ca = static_cast<const SdpConnectionAddress*>(value);
      // set_connection copies the whole array, so the NUL is checked first; without it a later
      // read of the stored address could run past its end.
      if (strnlen(ca->address, sizeof(ca->address)) == sizeof(ca->address)) return kNoRoom;
      set_connection(&s.connection.address, *ca);
      return kOk;
    }
    case SDP_SESSION_PARAM_SESSION_NAME:
      return copy_text(s.name, text, "session name");
    case SDP_SESSION_PARAM_INFORMATION:
      return copy_text(s.information, text, "information");
    case SDP_SESSION_PARAM_URI:
      return copy_text(s.uri, text, "URI");
    case SDP_SESSION_PARAM_EMAIL: {
      SdpResult result = copy_text(s.email.address, text, "e-mail address");
      if (result == kOk) s.email.addressOnly = 1;
      return result;
    }
    case SDP_SESSION_PARAM_PHONE: {
      const auto* phone = static_cast<const SdpPhoneValue*>(value);
      // Three numbers become one text: 49, 30 and 1234 are stored as "+49-30-1234", which the
      // getter takes apart again. addressOnly is set after the text has been accepted, so a
      // refusal changes neither field.
      SdpResult result = format_text(s.phone.address, "phone number", "+%d-%d-%d",
                                     phone->parts[0], phone->parts[1], phone->parts[2]);
      if (result == kOk) s.phone.addressOnly = 1;
      return result;
    }
    case SDP_SESSION_PARAM_BW_CT:
    case SDP_SESSION_PARAM_BW_AS:
    case SDP_SESSION_PARAM_BW_RS:
    case SDP_SESSION_PARAM_BW_RR:
      return add_bandwidth(s.bandwidths, &s.bandwidthCount, bandwidth_modifier(id),
                           *static_cast<const uint32_t*>(value));
    case SDP_SESSION_PARAM_START_TIME:
      s.time.start = *static_cast<const uint32_t*>(value);
      return kOk;
    case SDP_SESSION_PARAM_STOP_TIME:
      s.time.stop = *static_cast<const uint32_t*>(value);
      return kOk;
    default:
      return kNotSupported;
  }
}

extern "C" SdpResult sdp_get_session_param(const SdpMessage* msg, SdpSessionParam param,
                                           void* out) {
  if (msg == nullptr) return kNull;
  uint32_t id = static_cast<uint32_t>(param);
  // The id is checked before out, so an unknown id gives 66 even with a null pointer.
  if (id > SDP_SESSION_PARAM_STOP_TIME) return kNotSupported;
  if (out == nullptr) {
    // A null out is an error for the two struct parameters; for the other ids the call succeeds
    // and writes nothing.
    return id == SDP_SESSION_PARAM_CONNECTION || id == SDP_SESSION_PARAM_PHONE ? kNull : kOk;
  }
  const SdpSession& s = msg->session;
  char* text = static_cast<char*>(out);
  switch (id) {
    case SDP_SESSION_PARAM_VERSION:
      *static_cast<uint32_t*>(out) = s.version;
      return kOk;
    case SDP_SESSION_PARAM_ORIGIN_USER:
      // Copied without a size, as are the other texts in this switch: the caller's buffer must be
      // as large as the field it reads.
      strcpy(text, s.origin.user);
      return kOk;
    case SDP_SESSION_PARAM_SESSION_ID:
      *static_cast<int16_t*>(out) = s.origin.sessionId;
      return kOk;
    case SDP_SESSION_PARAM_SESSION_VERSION:
      *static_cast<uint32_t*>(out) = s.origin.sessionVersion;
      return kOk;
    case SDP_SESSION_PARAM_NET_TYPE:
      *static_cast<uint32_t*>(out) = s.origin.netType;
      return kOk;
    case SDP_SESSION_PARAM_ADDR_TYPE:
      *static_cast<uint32_t*>(out) = s.origin.addrType;
      return kOk;
    case SDP_SESSION_PARAM_ORIGIN_ADDRESS:
      strcpy(text, s.origin.address);
      return kOk;
    case SDP_SESSION_PARAM_CONNECTION:
      return get_connection(s.connection.address, static_cast<SdpConnectionAddress*>(out));
    case SDP_SESSION_PARAM_SESSION_NAME:
      strcpy(text, s.name);
      return kOk;
    case SDP_SESSION_PARAM_INFORMATION:
      strcpy(text, s.information);
      return kOk;
    case SDP_SESSION_PARAM_URI:
      strcpy(text, s.uri);
      return kOk;
    case SDP_SESSION_PARAM_EMAIL:
      strcpy(text, s.email.address);
      return kOk;
    case SDP_SESSION_PARAM_PHONE: {
      // "+a-b-c": the parts after the "+", split at "-"; missing parts read as 0.
      auto* phone = static_cast<SdpPhoneValue*>(out);
      std::string_view number(s.phone.address);
      if (!number.empty() && number[0] == '+') number.remove_prefix(1);
      std::string_view parts[3];
      // The array elements start as empty views, so parts that split_words does not fill become 0:
      // "+49-30" gives 49, 30 and 0.
      split_words(number, "-", parts, 3);
      for (int i = 0; i < 3; ++i) phone->parts[i] = static_cast<int32_t>(to_number(parts[i]));
      return kOk;
    }
    case SDP_SESSION_PARAM_START_TIME:
      *static_cast<uint32_t*>(out) = s.time.start;
      return kOk;
    case SDP_SESSION_PARAM_STOP_TIME:
      *static_cast<uint32_t*>(out) = s.time.stop;
      return kOk;
    default:  // bandwidth ids
      return get_bandwidth(s.bandwidths, s.bandwidthCount, bandwidth_modifier(id),
                           static_cast<uint32_t*>(out));
  }
}

// ---- media parameters ----

extern "C" SdpResult sdp_set_media_param(SdpMessage* msg, SdpMediaParam param, int32_t mediaIndex,
                                         const void* value) {
  if (msg == nullptr) return kNull;
  if (!valid_media_index(mediaIndex)) {
    QEL_TRACE(QEL_TRACE_LEVEL_DETAIL, " SIP INVALID SDP_MEDIA_TYPE\n");
    return kMediaIndex;
  }
  if (value == nullptr) return kNull;
  SdpMedia& m = msg->session.media[mediaIndex];
  uint32_t id = static_cast<uint32_t>(param);
  switch (id) {
    case SDP_MEDIA_PARAM_MEDIA_TYPE:
      // Setting the media type puts a slot into use. The other ids leave the unused mark alone, so
      // they can fill a slot before its type is set, but the getters refuse it until then.
      m.mediaType = *static_cast<const uint32_t*>(value);
      m.unused = 0;
      return kOk;
    case SDP_MEDIA_PARAM_TRANSPORT:
      m.transport = *static_cast<const uint32_t*>(value);
      return kOk;
    case SDP_MEDIA_PARAM_PORT:
      m.port = *static_cast<const uint16_t*>(value);
      return kOk;
    case SDP_MEDIA_PARAM_FORMATS: {
      const auto* list = static_cast<const SdpFormatList*>(value);
      // The count is checked before it sizes the memcpy. A longer list is refused as a whole and
      // the old formats stay.
      if (list->count > SDP_MAX_FORMATS) {
        QEL_TRACE(QEL_TRACE_LEVEL_INFO, "sdp: %u formats refused, at most %d\n", list->count, SDP_MAX_FORMATS);
        return kNoRoom;
      }
      memcpy(m.formats, list->formats, list->count * sizeof(list->formats[0]));
      // Both counts must change together; sdp_remove_media_param keeps the same rule.
      m.formatCount = m.formatCountCopy = list->count;
      return kOk;
    }
    case SDP_MEDIA_PARAM_NET_TYPE:
      m.connection.netType = *static_cast<const uint32_t*>(value);
      m.connectionCount = 1;
      return kOk;
    case SDP_MEDIA_PARAM_ADDR_TYPE:
      m.connection.addrType = *static_cast<const uint32_t*>(value);
      m.connectionCount = 1;
      return kOk;
    case SDP_MEDIA_PARAM_CONNECTION: {
      const auto* ca = static_cast<const SdpConnectionAddress*>(value);
      if (strnlen(ca->address, sizeof(ca->address)) == sizeof(ca->address)) return kNoRoom;
      set_connection(&m.connection.address, *ca);
      return kOk;
    }
    case SDP_MEDIA_PARAM_BW_CT:
    case SDP_MEDIA_PARAM_BW_AS:
    case SDP_MEDIA_PARAM_BW_RS:
    case SDP_MEDIA_PARAM_BW_RR:
      return add_bandwidth(m.bandwidths, &m.bandwidthCount, bandwidth_modifier(id),
                           *static_cast<const uint32_t*>(value));
    default:
      return kMediaId;
  }
}

extern "C" SdpResult sdp_get_media_param(const SdpMessage* msg, SdpMediaParam param,
                                         int32_t mediaIndex, void* out) {
  if (msg == nullptr) return kNull;
  // This also covers a bad index, so the slot can be indexed below without another range test.
  if (sdp_is_media_unused(msg, mediaIndex)) return kMediaId;
  uint32_t id = static_cast<uint32_t>(param);
  bool known = id == SDP_MEDIA_PARAM_TRANSPORT || id == SDP_MEDIA_PARAM_PORT ||
               id == SDP_MEDIA_PARAM_FORMATS || id == SDP_MEDIA_PARAM_NET_TYPE ||
               id == SDP_MEDIA_PARAM_ADDR_TYPE || id == SDP_MEDIA_PARAM_CONNECTION ||
               bandwidth_modifier(id) != nullptr;
  // The media type itself is not readable through this call. Rejecting unknown ids here also
  // ensures that the default case below gets a modifier that is not null.
  if (!known) return kMediaId;
  if (out == nullptr) return id == SDP_MEDIA_PARAM_CONNECTION ? kNull : kOk;
  const SdpMedia& m = msg->session.media[mediaIndex];
  switch (id) {
    case SDP_MEDIA_PARAM_TRANSPORT:
      *static_cast<uint32_t*>(out) = m.transport;
      return kOk;
    case SDP_MEDIA_PARAM_PORT:
      *static_cast<uint16_t*>(out) = m.port;
      return kOk;
    case SDP_MEDIA_PARAM_FORMATS: {
      // With no formats the caller's count is left as it was.
      auto* list = static_cast<SdpFormatList*>(out);
      // Capped at the array size, so neither the copy nor the reported count can exceed
      // SDP_MAX_FORMATS.
      uint16_t count = std::min<uint16_t>(m.formatCount, SDP_MAX_FORMATS);
      if (count == 0) return kOk;
      memcpy(list->formats, m.formats, count * sizeof(m.formats[0]));
      list->count = count;
      return kOk;
    }
    case SDP_MEDIA_PARAM_NET_TYPE:
      *static_cast<uint32_t*>(out) = m.connection.netType;
      return kOk;
    case SDP_MEDIA_PARAM_ADDR_TYPE:
      *static_cast<uint32_t*>(out) = m.connection.addrType;
      return kOk;
    case SDP_MEDIA_PARAM_CONNECTION:
      return get_connection(m.connection.address, static_cast<SdpConnectionAddress*>(out));
    default:
      return get_bandwidth(m.bandwidths, m.bandwidthCount, bandwidth_modifier(id),
                           static_cast<uint32_t*>(out));
  }
}

// A null message or an index out of range counts as unused. Callers rely on this: one call serves
// as the bounds check and the state check before they index media.
extern "C" int32_t sdp_is_media_unused(const SdpMessage* msg, int32_t mediaIndex) {
  if (msg == nullptr || !valid_media_index(mediaIndex)) return 1;
  return msg->session.media[mediaIndex].unused != 0 ? 1 : 0;
}

extern "C" SdpResult sdp_release_media(SdpMessage* msg, int32_t mediaIndex) {
  if (msg == nullptr) return kNull;
  if (sdp_is_media_unused(msg, mediaIndex)) return kMediaIndex;
  // The slot's contents stay in place, and setting a media type clears the mark again. A second
  // release in between gives 25.
  msg->session.media[mediaIndex].unused = 1;
  return kOk;
}

extern "C" SdpResult sdp_remove_media_param(SdpMessage* msg, SdpMediaParam param,
                                            int32_t mediaIndex, const uint32_t* position) {
  if (msg == nullptr) return kNull;
  if (sdp_is_media_unused(msg, mediaIndex)) return kMediaIndex;
  // Only formats can be removed one by one; for other ids the call succeeds without a change.
  if (param != SDP_MEDIA_PARAM_FORMATS) return kOk;
  if (position == nullptr) return kNull;
  SdpMedia& m = msg->session.media[mediaIndex];
  uint16_t count = std::min<uint16_t>(m.formatCount, SDP_MAX_FORMATS);
  if (*position >= count) return kNoRoom;
  // position counts from 0. With formats 0, 8 and 96 and position 1, one entry moves down, leaving
  // 0 and 96 and a count of 2. For the last format the length is 0 and just the count drops.
  memmove(&m.formats[*position], &m.formats[*position + 1],
          (count - *position - 1) * sizeof(m.formats[0]));
  m.formatCount = m.formatCountCopy = static_cast<uint16_t>(count - 1);
  return kOk;
}

extern "C" SdpResult sdp_get_first_format(const SdpMessage* msg, uint32_t* out, int32_t mediaIndex) {
  if (msg == nullptr || out == nullptr) return kNull;
  if (sdp_is_media_unused(msg, mediaIndex)) return kFirstFormat;
  const SdpMedia& m = msg->session.media[mediaIndex];
  // A slot whose formats were all removed has no first format.
  if (m.formatCount == 0) return kFirstFormat;
  *out = m.formats[0];
  return kOk;
}

// ---- attributes ----

extern "C" SdpResult sdp_find_attribute(const SdpMessage* msg, SdpAttribId attrib,
                                        int32_t mediaIndex, uint32_t* notFound,
                                        uint16_t* position, char* name) {
  if (msg == nullptr || notFound == nullptr || position == nullptr || name == nullptr) return kNull;
  const char* attribName = attrib_name(static_cast<uint32_t>(attrib));
  if (attribName == nullptr) return kNoRoom;
  // The name is copied without a size and before the search, so the caller gets it even if the
  // attribute is not there.
  strcpy(name, attribName);
  AttribList list = attrib_list(const_cast<SdpMessage*>(msg), mediaIndex);
  for (size_t i = 0; i < list.size(); ++i) {
    // Compares the name alone, so the three curr ids all report the first curr record, whatever
    // its status type. A removed record counts as found too.
    if (strcmp(list.records[i].name, attribName) == 0) {
      *notFound = 0;
      *position = static_cast<uint16_t>(i);
      return kOk;
    }
  }
  *notFound = 1;
  *position = *list.count;
  return kOk;
}

extern "C" SdpResult sdp_set_attribute(SdpMessage* msg, SdpAttribId attrib, int32_t mediaIndex,
                                       const void* value, uint32_t addFlag, int32_t format) {
  if (msg == nullptr) return kNull;
  uint32_t id = static_cast<uint32_t>(attrib);
  if (!can_set(id)) {
    QEL_TRACE(QEL_TRACE_LEVEL_DETAIL, " Exiting SIP INVALID ATTRIBUTE\n");
    return kAttribute;
  }
  bool mediaLevel = valid_media_index(mediaIndex);
  // A group is accepted at session level only. The add path below is the mirror of this: at
  // session level it takes nothing but the direction ids and group.
  if (id == SDP_ATTRIB_GROUP && mediaLevel) return kAttribute;
  AttribList list = attrib_list(msg, mediaIndex);
  SdpAttribute record = {};
  if (addFlag != 0) {
    if (!mediaLevel && !is_direction(id) && id != SDP_ATTRIB_GROUP) return kAttribute;
    // The room is checked before the record is built, so a full list gives the no-room result even
    // if the value is bad as well. Records marked unused still take up room.
    if (*list.count >= SDP_MAX_ATTRIBUTES) {
      QEL_TRACE(QEL_TRACE_LEVEL_INFO, "sdp: attribute list full, %s refused\n", attrib_name(id));
      return kNoRoom;
    }
    SdpResult result = build_record(id, value, true, &record);
    if (result != kOk) return result;
    // The record is appended without a search, so adding the same id twice gives two records, and
    // later calls find the first match.
    list.records[(*list.count)++] = record;
    return kOk;
  }
  if (is_payload_map(id) && !mediaLevel) return kPayload;
  size_t position = 0;
  // format selects the record to replace and the value brings its own number. Replacing fmtp 96
  // with a value for 97 thus leaves a record that is found under 97 from then on.
  Lookup found = find_record(list, id, format, nullptr, &position);
  if (found == Lookup::kAbsent) return kAttribute;
  // A payload number that is not in the list is no error for fmtp and rtpmap: nothing changes and
  // the call succeeds. For a precondition id a missing status type is refused.
  if (found == Lookup::kNoMatch) return is_payload_map(id) ? kOk : kAttribute;
  SdpResult result = build_record(id, value, false, &record);
  if (result != kOk) return result;
  SdpAttribute& target = list.records[position];
  // These ids keep the stored name, kind and unused mark. Other ids take over the whole new
  // record, whose unused mark is 0, so a replace brings a removed attribute back into use.
  if (is_value_only(id)) {
    memcpy(target.value, record.value, sizeof(target.value));
    return kOk;
  }
  target = record;
  return kOk;
}

extern "C" SdpResult sdp_get_attribute(const SdpMessage* msg, SdpAttribId attrib,
                                       int32_t mediaIndex, void* out, int32_t format,
                                       const char* encodingName) {
  if (msg == nullptr) return kNull;
  uint32_t id = static_cast<uint32_t>(attrib);
  if (attrib_name(id) == nullptr) return kNoRoom;
  // "type" can be set and removed from view by no call here, and a read is refused before the
  // lists are searched.
  if (id == SDP_ATTRIB_TYPE) return kAttribute;
  bool mediaLevel = valid_media_index(mediaIndex);
  if (mediaLevel && msg->session.media[mediaIndex].unused != 0) return kMediaIndex;
  bool mediaOnly = is_payload_map(id) || is_precondition(id);
  if (mediaOnly && !mediaLevel) return kAttribute;
  AttribList list = attrib_list(const_cast<SdpMessage*>(msg), mediaIndex);
  size_t position = 0;
  Lookup found = find_record(list, id, format, encodingName, &position);
  // Direction ids return presence instead of text: 1 when the list has no such name, 0 when a
  // record in use has it. Absence is therefore no error here, unlike for the ids below.
  if (is_direction(id)) {
    if (out == nullptr) return kNull;
    if (found != Lookup::kFound) {
      *static_cast<uint32_t*>(out) = 1;
    } else if (list.records[position].unused == 0) {
      *static_cast<uint32_t*>(out) = 0;
    }
    return kOk;
  }
  if (found == Lookup::kAbsent) return kAttribute;
  // An fmtp line for another payload number gives the same result as a removed one, 73; the
  // remaining ids report the attribute as not there.
  if (found == Lookup::kNoMatch) return id == SDP_ATTRIB_FMTP ? kRemoved : kAttribute;
  const SdpAttribute& record = list.records[position];
  bool checksUnused = id <= SDP_ATTRIB_MAXPTIME || mediaOnly;
  if (checksUnused && record.unused != 0) return kRemoved;
  // By now the record is known to exist, so a null out works as a presence test for the text ids.
  // The ids with a typed value need a real pointer.
  if (out == nullptr) {
    bool text = id == SDP_ATTRIB_APPLICATION || id == SDP_ATTRIB_ACCEPT_TYPES ||
                id == SDP_ATTRIB_PATH || (id >= SDP_ATTRIB_FILENAME && id != SDP_ATTRIB_FILESTATUS);
    return text ? kOk : kNull;
  }
  return read_value(id, record, out);
}

extern "C" SdpResult sdp_remove_attribute(SdpMessage* msg, SdpAttribId attrib, int32_t mediaIndex,
                                          int32_t format) {
  if (msg == nullptr) return kNull;
  uint32_t id = static_cast<uint32_t>(attrib);
  // An id without a name cannot have a record, so there is nothing to remove. This test also keeps
  // a null name away from find_record.
  if (attrib_name(id) == nullptr) return kOk;
  bool mediaLevel = valid_media_index(mediaIndex);
  if (mediaLevel && msg->session.media[mediaIndex].unused != 0) return kMediaIndex;
  AttribList list = attrib_list(msg, mediaIndex);
  size_t position = 0;
  Lookup found = find_record(list, id, format, nullptr, &position);
  if (found == Lookup::kAbsent) return kAttribute;
  // Ids 0 to 7 are matched by name alone, so a result other than kAbsent is kFound and position is
  // valid. The record keeps its place, and the positions of the records behind it do not change.
  if (id <= SDP_ATTRIB_ACTIVE) {
    list.records[position].unused = 1;
    return kOk;
  }
  if (is_payload_map(id) || is_precondition(id)) {
    if (!mediaLevel) return kAttribute;
    if (found == Lookup::kFound) {
      list.records[position].unused = 1;
      return kOk;
    }
    // As in a replace, a payload number without a record counts as success. An rtpmap with format
    // -1 ends here too, since no encoding name is passed to the search.
    return is_payload_map(id) ? kOk : kAttribute;
  }
  // A group stays in the list although the call reports success.
  if (id == SDP_ATTRIB_GROUP) return kOk;
  if (id == SDP_ATTRIB_MID) {
    if (mediaLevel) list.records[position].unused = 1;
    return kOk;
  }
  return kAttribute;
}

// Registration-state documents over libxml2, mapped with the first document (a handset that
// never gets one never carries it). Documents come from the network: they are read without
// network access and refused when they carry a document type declaration, so no entity is ever
// expanded.
#include "sipstk_reginfo.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <memory>

#include "cehost/libxml2_calls.h"
#include "qel_trace.h"

namespace {

// libxml2's functions; there once a document was read.
const cehost::Libxml2Calls& xml() { return *cehost::libxml2(); }

enum class Number { Absent, NotANumber, Read, TooLarge };

bool is_named(const xmlNode* node, const char* name) {
  return node->type == XML_ELEMENT_NODE && node->name != nullptr &&
         strcmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

// Takes a text handed out by libxml2 into a malloc copy and releases the original.
char* take(xmlChar* value) {
  if (value == nullptr) return nullptr;
  char* copy = strdup(reinterpret_cast<const char*>(value));
  (*xml().free)(value);
  if (copy == nullptr) QEL_TRACE(QEL_TRACE_LEVEL_ERROR, "reginfo: out of memory\n");
  return copy;
}

char* attribute(const xmlNode* node, const char* name) {
  return take(xml().getProp(node, reinterpret_cast<const xmlChar*>(name)));
}

void replace(char** field, char* value) {
  free(*field);
  *field = value;
}

// A decimal attribute (blanks around it allowed) that must fit in `limit`.
Number read_number(const xmlNode* node, const char* name, uint64_t limit, uint64_t* out) {
  xmlChar* raw = xml().getProp(node, reinterpret_cast<const xmlChar*>(name));
  if (raw == nullptr) return Number::Absent;
  const char* p = reinterpret_cast<const char*>(raw);
  while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') p++;
  Number result = (*p >= '0' && *p <= '9') ? Number::Read : Number::NotANumber;
  uint64_t value = 0;
  for (; result == Number::Read && *p >= '0' && *p <= '9'; p++) {
    value = value * 10 + static_cast<uint64_t>(*p - '0');
    if (value > limit) result = Number::TooLarge;
  }
  while (result == Number::Read && (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')) p++;
  if (result == Number::Read && *p != '\0') result = Number::NotANumber;
  (*xml().free)(raw);
  if (result == Number::Read) *out = value;
  return result;
}

constexpr const char* kContactNumbers[] = {"cseq", "retry-after", "duration-registered", "expires"};

// Every number of the document must fit its field; a larger one refuses the document
// rather than being cut into a wrong value.
bool numbers_fit(const xmlNode* root) {
  uint64_t unused = 0;
  if (read_number(root, "version", INT32_MAX, &unused) == Number::TooLarge) return false;
  for (const xmlNode* reg = root->children; reg != nullptr; reg = reg->next) {
    if (!is_named(reg, "registration")) continue;
    for (const xmlNode* contact = reg->children; contact != nullptr; contact = contact->next) {
      if (!is_named(contact, "contact")) continue;
      for (const char* name : kContactNumbers)
        if (read_number(contact, name, UINT32_MAX, &unused) == Number::TooLarge) return false;
    }
  }
  return true;
}

void free_contact_texts(RegInfoContact* contact) {
  char** texts[] = {&contact->id,           &contact->state,          &contact->event,
                    &contact->q,            &contact->callid,         &contact->uri,
                    &contact->unknown_param, &contact->unknown_param_name,
                    &contact->display_name, &contact->display_name_lang, &contact->contact_value};
  for (char** text : texts) replace(text, nullptr);
}

void free_registrations(RegInfoRegistration* reg) {
  while (reg != nullptr) {
    RegInfoRegistration* nextReg = reg->next;
    for (RegInfoContact* contact = reg->contacts; contact != nullptr;) {
      RegInfoContact* nextContact = contact->next;
      free_contact_texts(contact);
      free(contact);
      contact = nextContact;
    }
    free(reg->aor);
    free(reg->id);
    free(reg->state);
    free(reg);
    reg = nextReg;
  }
}

void read_contact(RegInfoContact* contact, const xmlNode* element) {
  free_contact_texts(contact);
  contact->contact_value = take(xml().nodeGetContent(element));
  contact->id = attribute(element, "id");
  contact->state = attribute(element, "state");
  contact->event = attribute(element, "event");
  contact->q = attribute(element, "q");
  contact->callid = attribute(element, "callid");
  uint32_t* numbers[] = {&contact->cseq, &contact->retry_after, &contact->duration_registered,
                         &contact->expires};
  for (size_t i = 0; i < sizeof(numbers) / sizeof(numbers[0]); i++) {
    uint64_t value = 0;
    if (read_number(element, kContactNumbers[i], UINT32_MAX, &value) == Number::Read)
      *numbers[i] = static_cast<uint32_t>(value);
  }
  for (const xmlNode* child = element->children; child != nullptr; child = child->next) {
    if (is_named(child, "uri")) {
      replace(&contact->uri, take(xml().nodeGetContent(child)));
    } else if (is_named(child, "display-name")) {
      replace(&contact->display_name, take(xml().nodeGetContent(child)));
      replace(&contact->display_name_lang, take(xml().nodeGetLang(child)));
    } else if (is_named(child, "unknown-param")) {
      replace(&contact->unknown_param, take(xml().nodeGetContent(child)));
      replace(&contact->unknown_param_name, attribute(child, "name"));
    }
  }
}

template <typename T>
T* new_zeroed() {
  T* item = static_cast<T*>(calloc(1, sizeof(T)));
  if (item == nullptr) QEL_TRACE(QEL_TRACE_LEVEL_ERROR, "reginfo: out of memory\n");
  return item;
}

// Puts a new zeroed item at *link (the end of a list), counts it and moves link past it.
template <typename T>
T* append_new(T*** link, uint32_t* count) {
  T* item = new_zeroed<T>();
  if (item == nullptr) return nullptr;
  **link = item;
  *link = &item->next;
  (*count)++;
  return item;
}

// Looks up the element's item by its "id" (an element without id matches none); appends a new
// one, counted, when there is none. Null when out of memory.
template <typename T>
T* find_or_append(T** list, uint32_t* count, const xmlNode* element) {
  char* id = attribute(element, "id");
  T** link = list;
  for (; *link != nullptr; link = &(*link)->next) {
    if (id != nullptr && (*link)->id != nullptr && strcmp(id, (*link)->id) == 0) {
      free(id);
      return *link;
    }
  }
  free(id);
  return append_new(&link, count);
}

void read_registration_attributes(RegInfoRegistration* reg, const xmlNode* element) {
  replace(&reg->aor, attribute(element, "aor"));
  replace(&reg->id, attribute(element, "id"));
  replace(&reg->state, attribute(element, "state"));
}

// Builds the registration list of a whole document; what was read so far is kept when
// memory runs out.
void read_whole(RegInfo* info, const xmlNode* root) {
  free_registrations(info->registrations);
  info->registrations = nullptr;
  info->registration_count = 0;
  RegInfoRegistration** regLink = &info->registrations;
  for (const xmlNode* element = root->children; element != nullptr; element = element->next) {
    if (!is_named(element, "registration")) continue;
    auto* reg = append_new(&regLink, &info->registration_count);
    if (reg == nullptr) return;
    read_registration_attributes(reg, element);
    RegInfoContact** contactLink = &reg->contacts;
    for (const xmlNode* child = element->children; child != nullptr; child = child->next) {
      if (!is_named(child, "contact")) continue;
      auto* contact = append_new(&contactLink, &reg->contact_count);
      if (contact == nullptr) return;
      read_contact(contact, child);
    }
  }
}

void read_root(RegInfo* info, const xmlNode* root, bool versionAlways) {
  replace(&info->ns, root->ns != nullptr && root->ns->href != nullptr
                         ? strdup(reinterpret_cast<const char*>(root->ns->href))
                         : nullptr);
  replace(&info->state, attribute(root, "state"));
  uint64_t version = 0;
  if (read_number(root, "version", INT32_MAX, &version) == Number::Read)
    info->version = static_cast<int32_t>(version);
  else if (versionAlways)
    info->version = 0;
}

const char* shown(const char* text) { return text != nullptr ? text : "(null)"; }

void trace_record(const RegInfo* info) {
  QEL_TRACE(QEL_TRACE_LEVEL_NOTE, "\nreginfo\nns = %s\n", shown(info->ns));
  QEL_TRACE(QEL_TRACE_LEVEL_NOTE, "version = %d, state = %s\n", info->version, shown(info->state));
  int regNumber = 0;
  for (const RegInfoRegistration* reg = info->registrations; reg != nullptr; reg = reg->next) {
    regNumber++;
    QEL_TRACE(QEL_TRACE_LEVEL_NOTE, "\nregistration %d\n", regNumber);
    QEL_TRACE(QEL_TRACE_LEVEL_NOTE, "aor = %s, id = %s, state = %s\n", shown(reg->aor), shown(reg->id), shown(reg->state));
    QEL_TRACE(QEL_TRACE_LEVEL_NOTE, "no. of contacts = %d\n", static_cast<int>(reg->contact_count));
    int contactNumber = 0;
    for (const RegInfoContact* c = reg->contacts; c != nullptr; c = c->next) {
      contactNumber++;
      QEL_TRACE(QEL_TRACE_LEVEL_NOTE, "    r%d contact %d\n", regNumber, contactNumber);
      QEL_TRACE(QEL_TRACE_LEVEL_NOTE, "\tid = %s, state = %s, event = %s\n", shown(c->id), shown(c->state), shown(c->event));
      QEL_TRACE(QEL_TRACE_LEVEL_NOTE, "\tcontact_value  = %s\n", shown(c->contact_value));
      QEL_TRACE(QEL_TRACE_LEVEL_NOTE, "\texpires = %lu, retry-after = %lu\n", static_cast<unsigned long>(c->expires),
                static_cast<unsigned long>(c->retry_after));
      QEL_TRACE(QEL_TRACE_LEVEL_NOTE, "\tduration-registered = %lu, q = %s, callid = %s, cseq = %lu\n",
                static_cast<unsigned long>(c->duration_registered), shown(c->q), shown(c->callid),
                static_cast<unsigned long>(c->cseq));
      QEL_TRACE(QEL_TRACE_LEVEL_NOTE, "\tdisplay-name: %s, xml:lang = %s\n", shown(c->display_name),
                shown(c->display_name_lang));
      QEL_TRACE(QEL_TRACE_LEVEL_NOTE, "\turi = %s\n\tunknown-param: %s, name = %s\n", shown(c->uri),
                shown(c->unknown_param), shown(c->unknown_param_name));
    }
  }
}

struct DocFree {
  void operator()(xmlDoc* doc) const { xml().freeDoc(doc); }
};

xmlDoc* read_document(const char* text, uint32_t size) {
  if (text == nullptr || size == 0 || size > INT_MAX) return nullptr;
  if (cehost::libxml2() == nullptr) {
    QEL_TRACE(QEL_TRACE_LEVEL_ERROR, "reginfo: libxml2 cannot be loaded\n");
    return nullptr;
  }
  xmlDoc* doc = xml().readMemory(text, static_cast<int>(size), nullptr, nullptr,
                                 XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (doc != nullptr && (doc->intSubset != nullptr || doc->extSubset != nullptr)) {
    QEL_TRACE(QEL_TRACE_LEVEL_ERROR, "reginfo: document type declaration refused\n");
    xml().freeDoc(doc);
    return nullptr;
  }
  return doc;
}

}  // namespace

extern "C" {

int SIPStack_RegInfo_Parse(RegInfo** info, const char* text, uint32_t size) {
  if (info == nullptr) return 2;
  std::unique_ptr<xmlDoc, DocFree> doc(read_document(text, size));
  if (doc == nullptr) return 2;
  xmlNode* root = xml().docGetRootElement(doc.get());
  if (root == nullptr || !is_named(root, "reginfo")) {
    QEL_TRACE(QEL_TRACE_LEVEL_ERROR, "Not proper xml document");
    return 2;
  }
  if (!numbers_fit(root)) {
    QEL_TRACE(QEL_TRACE_LEVEL_ERROR, "reginfo: number out of range refused\n");
    return 2;
  }
  uint64_t readVersion = 0;
  bool versionRead = read_number(root, "version", INT32_MAX, &readVersion) == Number::Read;
  int32_t version = versionRead ? static_cast<int32_t>(readVersion) : 0;
  char* state = attribute(root, "state");
  bool full = state != nullptr && strcmp(state, "full") == 0;
  bool partial = state != nullptr && strcmp(state, "partial") == 0;
  free(state);

  int result = 0;
  // A full document of version 0 starts a new subscription, whose versions count from 0 again.
  bool newSubscription = full && versionRead && version == 0;
  if (*info != nullptr && !newSubscription) {
    int64_t difference = static_cast<int64_t>(version) - (*info)->version;
    if (difference < 1) {
      QEL_TRACE(QEL_TRACE_LEVEL_ERROR, "Document not newer than current version");
      return 2;
    }
    if (difference > 1 && partial) {
      QEL_TRACE(QEL_TRACE_LEVEL_ERROR, "Document not one more than the current version");
      QEL_TRACE(QEL_TRACE_LEVEL_ERROR, "Should initiate a REFRESH request to get full state notification");
      result = 1;
    }
  }
  if (full) SIPStack_RegInfo_Free(info);
  if (*info == nullptr) {
    *info = new_zeroed<RegInfo>();
    if (*info == nullptr) return 2;
  }
  if (partial) {
    SIPStack_RegInfo_ApplyPartial(*info, root);
  } else {
    read_root(*info, root, true);
    read_whole(*info, root);
  }
  trace_record(*info);
  return result;
}

int SIPStack_RegInfo_ApplyPartial(RegInfo* info, struct _xmlNode* root) {
  if (info == nullptr || root == nullptr) return 0;
  read_root(info, root, false);
  for (const xmlNode* element = root->children; element != nullptr; element = element->next) {
    if (!is_named(element, "registration")) continue;
    RegInfoRegistration* reg =
        find_or_append(&info->registrations, &info->registration_count, element);
    if (reg == nullptr) return 0;
    read_registration_attributes(reg, element);
    for (const xmlNode* child = element->children; child != nullptr; child = child->next) {
      if (!is_named(child, "contact")) continue;
      RegInfoContact* contact = find_or_append(&reg->contacts, &reg->contact_count, child);
      if (contact == nullptr) return 0;
      read_contact(contact, child);
    }
  }
  return 0;
}

int SIPStack_RegInfo_Free(RegInfo** info) {
  if (info == nullptr || *info == nullptr) return 1;
  QEL_TRACE(QEL_TRACE_LEVEL_NOTE, "freeing reginfo");
  free((*info)->ns);
  free((*info)->state);
  free_registrations((*info)->registrations);
  free(*info);
  *info = nullptr;
  QEL_TRACE(QEL_TRACE_LEVEL_NOTE, "freed reginfo");
  return 0;
}

}  // extern "C"

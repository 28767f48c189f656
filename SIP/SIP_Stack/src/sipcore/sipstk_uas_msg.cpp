// Bounded reads of a received request for the server side.
#include "sipstk_uas_msg.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <osipparser2/osip_message.h>

namespace uas {

namespace {

const char* param_of(osip_list_t* params, const char* name) {
  osip_generic_param_t* param = nullptr;
  if (osip_generic_param_get_byname(params, const_cast<char*>(name), &param) != 0 || !param) return nullptr;
  return param->gvalue;
}

osip_via_t* top_via(const msg_t* msg) {
  if (!msg || !msg->sip) return nullptr;
  return static_cast<osip_via_t*>(osip_list_get(&msg->sip->vias, 0));
}

// Text of a library record printed by its to_str function, or "".
template <typename Record>
std::string printed(Record* record, int (*toText)(const Record*, char**)) {
  char* text = nullptr;
  if (!record || toText(record, &text) != 0 || !text) return "";
  std::string out(text);
  osip_free(text);
  return out;
}

std::string uri_text(osip_uri_t* uri) { return printed<osip_uri_t>(uri, osip_uri_to_str); }

std::string trim(std::string text) {
  size_t start = text.find_first_not_of(" \t");
  size_t end = text.find_last_not_of(" \t");
  return start == std::string::npos ? std::string() : text.substr(start, end - start + 1);
}

}  // namespace

const char* method_of(const msg_t* msg) { return msg && msg->sip ? msg->sip->sip_method : nullptr; }

const char* from_tag(const msg_t* msg) {
  return msg && msg->sip && msg->sip->from ? param_of(&msg->sip->from->gen_params, "tag") : nullptr;
}

const char* to_tag(const msg_t* msg) {
  return msg && msg->sip && msg->sip->to ? param_of(&msg->sip->to->gen_params, "tag") : nullptr;
}

const char* top_branch(const msg_t* msg) {
  osip_via_t* via = top_via(msg);
  return via ? param_of(&via->via_params, "branch") : nullptr;
}

const char* top_host(const msg_t* msg) {
  osip_via_t* via = top_via(msg);
  return via ? via->host : nullptr;
}

uint32_t top_port(const msg_t* msg) {
  osip_via_t* via = top_via(msg);
  uint32_t port = 0;
  if (via && via->port && read_number(via->port, &port) && port > 0 && port < 65536) return port;
  return 5060;
}

std::string via_text(const msg_t* msg) {
  std::string out;
  if (!msg || !msg->sip) return out;
  for (int i = 0; i < osip_list_size(&msg->sip->vias); i++) {
    auto* via = static_cast<osip_via_t*>(osip_list_get(&msg->sip->vias, i));
    if (!out.empty()) out += "\r\n";
    out += "Via: " + printed<osip_via_t>(via, osip_via_to_str);
  }
  return out;
}

std::string record_route_text(const msg_t* msg) {
  std::string out;
  if (!msg || !msg->sip) return out;
  for (int i = 0; i < osip_list_size(&msg->sip->record_routes); i++) {
    auto* route = static_cast<osip_record_route_t*>(osip_list_get(&msg->sip->record_routes, i));
    if (!out.empty()) out += ",";
    out += printed<osip_record_route_t>(route, osip_record_route_to_str);
  }
  return out;
}

bool read_number(const char* text, uint32_t* out) {
  if (!text || !out) return false;
  size_t length = strlen(text);
  if (length == 0 || length > 10) return false;
  uint64_t value = 0;
  for (size_t i = 0; i < length; i++) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + static_cast<uint64_t>(text[i] - '0');
  }
  if (value >= (1ull << 31)) return false;
  *out = static_cast<uint32_t>(value);
  return true;
}

bool cseq_number(const msg_t* msg, uint32_t* out) {
  return msg && msg->sip && msg->sip->cseq && read_number(msg->sip->cseq->number, out);
}

const char* cseq_method(const msg_t* msg) {
  return msg && msg->sip && msg->sip->cseq ? msg->sip->cseq->method : nullptr;
}

std::string joined_values(const msg_t* msg, const char* name) {
  std::string out;
  osip_header_t* header = nullptr;
  for (int at = SIPStack_FindHeader(msg, name, 0, &header); at >= 0;
       at = SIPStack_FindHeader(msg, name, at + 1, &header)) {
    if (!header->hvalue) continue;
    if (!out.empty()) out += ",";
    out += header->hvalue;
  }
  return out;
}

const char* first_value(const msg_t* msg, const char* name) {
  osip_header_t* header = nullptr;
  return SIPStack_FindHeader(msg, name, 0, &header) >= 0 ? header->hvalue : nullptr;
}

bool header_param(std::string_view value, const char* name, std::string_view* out) {
  constexpr std::string_view kBlanks = " \t";
  auto trimmed = [&](std::string_view text) {
    size_t start = text.find_first_not_of(kBlanks);
    if (start == std::string_view::npos) return std::string_view();
    return text.substr(start, text.find_last_not_of(kBlanks) - start + 1);
  };
  const std::string_view wanted(name ? name : "");
  size_t at = value.find(';');
  while (at != std::string_view::npos) {
    const size_t start = at + 1;
    at = value.find(';', start);
    std::string_view param = value.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
    const size_t equals = param.find('=');
    std::string_view key = trimmed(param.substr(0, equals));
    if (key.size() != wanted.size() || strncasecmp(key.data(), wanted.data(), key.size()) != 0) continue;
    if (out) *out = equals == std::string_view::npos ? std::string_view() : trimmed(param.substr(equals + 1));
    return true;
  }
  return false;
}

bool list_has(const std::string& list, const char* tag) {
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    if (strcasecmp(trim(list.substr(start, end - start)).c_str(), tag) == 0) return true;
    start = end + 1;
  }
  return false;
}

std::string contact_uri(const msg_t* msg) {
  if (!msg || !msg->sip) return "";
  auto* contact = static_cast<osip_contact_t*>(osip_list_get(&msg->sip->contacts, 0));
  return contact ? uri_text(contact->url) : "";
}

std::string from_uri(const msg_t* msg) {
  return msg && msg->sip && msg->sip->from ? uri_text(msg->sip->from->url) : "";
}

std::string to_uri(const msg_t* msg) {
  return msg && msg->sip && msg->sip->to ? uri_text(msg->sip->to->url) : "";
}

std::string content_type(const msg_t* msg) {
  osip_content_type_t* type = msg && msg->sip ? msg->sip->content_type : nullptr;
  if (!type || !type->type || !type->subtype) return "";
  return std::string(type->type) + "/" + type->subtype;
}

std::string content_type_value(const msg_t* msg) {
  return msg && msg->sip ? printed<osip_content_type_t>(msg->sip->content_type, osip_content_type_to_str) : "";
}

}  // namespace uas

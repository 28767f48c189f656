// URI destinations, user-agent matching, method names and bits, and string lists.
#include "sipstk_util.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <string_view>

#include <osipparser2/osip_parser.h>

#include "qel_socket.h"
#include "qel_trace.h"
#include "sipstk_parser.h"
#include "sipstk_stack.h"
#include "sipstk_uas_msg.h"

namespace {

constexpr uint16_t kDefaultPort = 5060;

struct MethodName {
  uint32_t bit;
  const char* name;
};
constexpr MethodName kMethods[] = {
    {SIP_METHOD_INVITE, "INVITE"},     {SIP_METHOD_BYE, "BYE"},
    {SIP_METHOD_CANCEL, "CANCEL"},     {SIP_METHOD_OPTIONS, "OPTIONS"},
    {SIP_METHOD_REGISTER, "REGISTER"}, {SIP_METHOD_MESSAGE, "MESSAGE"},
    {SIP_METHOD_PUBLISH, "PUBLISH"},   {SIP_METHOD_INFO, "INFO"},
    {SIP_METHOD_NOTIFY, "NOTIFY"},     {SIP_METHOD_SUBSCRIBE, "SUBSCRIBE"},
    {SIP_METHOD_REFER, "REFER"},       {SIP_METHOD_ACK, "ACK"},
    {SIP_METHOD_CONF, "CONF"},         {SIP_METHOD_UPDATE, "UPDATE"},
    {SIP_METHOD_PRACK, "PRACK"},
};

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimmed(std::string_view item) {
  while (!item.empty() && is_blank(item.front())) item.remove_prefix(1);
  while (!item.empty() && is_blank(item.back())) item.remove_suffix(1);
  return item;
}

// The first 1023 characters of a comma list, split and trimmed; `visit` returns false to stop.
template <typename Visit>
void for_each_item(const char* text, Visit visit) {
  std::string_view rest(text, strnlen(text, SIPSTK_LIST_TEXT_MAX));
  while (true) {
    size_t comma = rest.find(',');
    std::string_view item = trimmed(rest.substr(0, comma));
    if (!item.empty() && !visit(item)) return;
    if (comma == std::string_view::npos) return;
    rest.remove_prefix(comma + 1);
  }
}

// Appends text to out (used so far: *used) when it fits with its terminator.
bool append(char* out, size_t size, size_t* used, std::string_view text) {
  if (*used + text.size() + 1 > size) return false;
  memcpy(out + *used, text.data(), text.size());
  *used += text.size();
  out[*used] = '\0';
  return true;
}

// Copy of a peer's text part of at most SIP_URI_PART_MAX characters; null (and traced) when
// absent or longer.
char* bounded_copy(const char* text, const char* what, size_t room = SIP_URI_PART_MAX + 1) {
  if (!text) return nullptr;
  size_t length = strnlen(text, SIP_URI_PART_MAX + 1);
  if (length > SIP_URI_PART_MAX) {
    QEL_TRACE(SIPSTK_TRACE_ERROR, "Sip Core: URI parser: %s too long\n", what);
    return nullptr;
  }
  char* copy = static_cast<char*>(calloc(room > length ? room : length + 1, 1));
  if (copy) memcpy(copy, text, length);
  return copy;
}

const osip_uri_param_t* uri_param(osip_uri_t* uri, const char* name) {
  osip_uri_param_t* param = nullptr;
  osip_uri_uparam_get_byname(uri, const_cast<char*>(name), &param);
  return param;
}

// The user part of a SIP URI text: after the first ':' up to '@'; empty when there is none.
// False when it is longer than SIP_URI_PART_MAX.
bool user_part(std::string_view uri, std::string_view* user) {
  size_t colon = uri.find(':');
  size_t at = uri.find('@');
  *user = {};
  if (colon == std::string_view::npos || at == std::string_view::npos || at < colon) return true;
  *user = uri.substr(colon + 1, at - colon - 1);
  return user->size() <= SIP_URI_PART_MAX;
}

// The number of a tel URI text: after "tel:" up to the first blank. False when absent or
// longer than SIP_URI_PART_MAX.
bool tel_number(const char* text, std::string_view* number) {
  const char* tel = strstr(text, "tel:");
  if (!tel) return false;
  std::string_view rest(tel + 4);
  *number = rest.substr(0, rest.find(' '));
  return number->size() <= SIP_URI_PART_MAX;
}

bool contains(std::string_view text, std::string_view part) {
  return !part.empty() && text.find(part) != std::string_view::npos;
}

}  // namespace

extern "C" {

int Util_ParseSIPURI(const char* text, SipUriDest* dest) {
  if (!text || !dest) return SIPSTK_FAILURE;
  const bool resolveAllowed = dest->flags == 0;
  osip_uri_t* uri = nullptr;
  if (osip_uri_init(&uri) != 0) return SIPSTK_FAILURE;
  int result = 1;
  do {
    if (osip_uri_parse(uri, text) != 0 || !uri->scheme) {
      QEL_TRACE(SIPSTK_TRACE_ERROR, "Sip Core: SIP URI parsing faild - %s\n", text);
      break;
    }
    // Without TLS a sips: URI would go out over plain TCP; it is refused instead.
    if (strcasecmp(uri->scheme, "sips") == 0) {
      QEL_TRACE(SIPSTK_TRACE_ERROR, "Sip Core: URI parser: %s\n", "sips not supported");
      break;
    }
    uint8_t entryFlags = dest->flags;
    Util_FreeURIDest(dest);
    dest->flags = entryFlags;
    if (strcasecmp(uri->scheme, "sip") != 0) {
      dest->flags |= SIP_URI_TCP | SIP_URI_SECURE;
      dest->endpoint.flags |= SIP_NWK_FLAG_TCP;
    }
    const char* host = uri->host;
    std::string maddr;
    if (const char* m = strstr(text, "maddr")) {
      const char* eq = strchr(m, '=');
      if (eq) {
        std::string_view value(eq + 1);
        maddr = std::string(value.substr(0, value.find(';')));
        host = maddr.c_str();
      }
    }
    if (!host || !*host) {
      QEL_TRACE(SIPSTK_TRACE_ERROR, "Sip Core: URI parser: %s\n", "No hostname");
      break;
    }
    // The host buffer can take the resolved address in place of a short name.
    dest->host = bounded_copy(host, "host", SIP_URI_PART_MAX + 1);
    if (!dest->host || (uri->username && !(dest->user = bounded_copy(uri->username, "user"))) ||
        (uri->password && !(dest->password = bounded_copy(uri->password, "password"))))
      break;
    long port = kDefaultPort;
    if (uri->port && *uri->port) {
      char* end = nullptr;
      port = strtol(uri->port, &end, 10);
      if (*end || port < 1 || port > 65535) {
        QEL_TRACE(SIPSTK_TRACE_ERROR, "Sip Core: URI parser: %s\n", "bad port");
        break;
      }
    }
    dest->endpoint.port = static_cast<uint32_t>(port);
    if (uri_param(uri, "comp")) dest->flags |= SIP_URI_COMP;
    if (const osip_uri_param_t* transport = uri_param(uri, "transport")) {
      if (transport->gvalue && strcasecmp(transport->gvalue, "udp") == 0) {
        dest->flags &= static_cast<uint8_t>(~SIP_URI_TCP);
        dest->endpoint.flags &= static_cast<uint8_t>(~SIP_NWK_FLAG_TCP);
      } else {
        dest->flags |= SIP_URI_TCP;
        dest->endpoint.flags |= SIP_NWK_FLAG_TCP;
      }
    }
    if (uri_param(uri, "lr")) dest->flags |= SIP_URI_LR;
    result = 0;
    if ((dest->flags & SIP_URI_LR) && resolveAllowed)
      result = DNSProc(dest->host, SIP_URI_PART_MAX + 1, &dest->endpoint);
    else
      dest->endpoint.flags &= static_cast<uint8_t>(~SIP_NWK_FLAG_IPV6);
  } while (false);
  osip_uri_free(uri);
  if (result == 1) Util_FreeURIDest(dest);
  return result;
}

void Util_FreeURIDest(SipUriDest* dest) {
  if (!dest) return;
  free(dest->user);
  free(dest->password);
  free(dest->host);
  memset(dest, 0, sizeof *dest);
}

int SIPStack_UA_FromURI(SipStackContext* stack, const char* uri, uint16_t* uaId) {
  if (!uaId) return SIPSTK_OK;
  *uaId = 0;
  if (!stack || !uri) return SIPSTK_OK;
  std::string_view text(uri);
  size_t colon = text.find(':');
  std::string_view inner = colon == std::string_view::npos ? std::string_view{} : text.substr(colon + 1);
  inner = inner.substr(0, inner.find(';'));
  for (uint16_t id = 0; id < SIPSTK_MAX_UA; id++) {
    const char* aor = stack->ua[id].aor;
    if (aor && (text == aor || contains(inner, aor))) {
      *uaId = id;
      return SIPSTK_OK;
    }
  }
  for (uint16_t id = 0; id < SIPSTK_MAX_UA; id++) {
    if (SIPStack_UA_FROM_ID_IP_PORT(stack, uri, id) == 0) {
      *uaId = id;
      return SIPSTK_OK;
    }
  }
  for (uint16_t id = 0; id < SIPSTK_MAX_UA; id++) {
    if (UA_From_TelURI(stack, uri, id) == 0) {
      *uaId = id;
      return SIPSTK_OK;
    }
  }
  return SIPSTK_OK;
}

int SIPStack_UA_FROM_ID_IP_PORT(SipStackContext* stack, const char* uri, uint16_t uaId) {
  if (!stack || !uri || uaId >= SIPSTK_MAX_UA || !stack->ua[uaId].aor) {
    QEL_TRACE(SIPSTK_TRACE_INFO, "SIPStack_UA_FROM_ID_IP_PORT: uri = %s\n", "NULL");
    return SIPSTK_FAILURE;
  }
  std::string_view aorUser, uriUser;
  if (!user_part(stack->ua[uaId].aor, &aorUser) || !user_part(uri, &uriUser)) {
    QEL_TRACE(SIPSTK_TRACE_ERROR, "SIPStack_UA_FROM_ID_IP_PORT: %s\n", "user part too long");
    return SIPSTK_FAILURE;
  }
  if (aorUser.empty() || aorUser != uriUser) return SIPSTK_FAILURE;
  std::string_view text(uri);
  if (stack->local_domain && contains(text, stack->local_domain)) return SIPSTK_OK;
  const SipNwkFd* listener = stack->listeners[0];
  if (!listener || !contains(text, listener->endpoint.address)) return SIPSTK_FAILURE;
  if (listener->endpoint.port == kDefaultPort) return SIPSTK_OK;
  char port[12];
  snprintf(port, sizeof port, "%u", listener->endpoint.port);
  return contains(text, port) ? SIPSTK_OK : SIPSTK_FAILURE;
}

int UA_From_TelURI(SipStackContext* stack, const char* text, uint16_t uaId) {
  if (!stack || !text || uaId >= SIPSTK_MAX_UA) return SIPSTK_FAILURE;
  const char* own = stack->ua[uaId].tel_uri;
  std::string_view ownNumber, peerNumber;
  if (!own || !strstr(own, "tel:")) {
    QEL_TRACE(SIPSTK_TRACE_INFO, "%s\n", "'tel:' not present in uainfo-teluri");
    return SIPSTK_FAILURE;
  }
  if (!strstr(text, "tel:")) {
    QEL_TRACE(SIPSTK_TRACE_INFO, "%s\n", "'tel:' not present in recv-teluri");
    return SIPSTK_FAILURE;
  }
  if (!tel_number(own, &ownNumber) || !tel_number(text, &peerNumber)) {
    QEL_TRACE(SIPSTK_TRACE_ERROR, "%s\n", "tel number too long");
    return SIPSTK_FAILURE;
  }
  if (ownNumber.empty() || peerNumber.empty()) return SIPSTK_FAILURE;
  if (ownNumber.front() == '+' && peerNumber.front() == '+') {
    if (ownNumber == peerNumber) return SIPSTK_OK;
    QEL_TRACE(SIPSTK_TRACE_INFO, "%s\n", "global tel numbers not matching");
    return SIPSTK_FAILURE;
  }
  // A local number matches the end of the other one.
  size_t common = ownNumber.size() < peerNumber.size() ? ownNumber.size() : peerNumber.size();
  if (ownNumber.substr(ownNumber.size() - common) == peerNumber.substr(peerNumber.size() - common))
    return SIPSTK_OK;
  QEL_TRACE(SIPSTK_TRACE_INFO, "%s\n", "tel number not matching - not global");
  return SIPSTK_FAILURE;
}

int SIPStack_UA_FromAOR(SipStackContext* stack, const char* text, uint16_t* uaId) {
  if (uaId) *uaId = SIPSTK_NONE_ID;
  if (!stack || !text || !uaId) return SIPSTK_FAILURE;
  for (uint16_t id = 0; id < SIPSTK_MAX_UA; id++) {
    if (stack->ua[id].aor && strcmp(stack->ua[id].aor, text) == 0) {
      *uaId = id;
      return SIPSTK_OK;
    }
  }
  return SIPSTK_FAILURE;
}

uint32_t SIPStack_GetSIPMethod_ID(const char* method) {
  if (!method) return 0;
  for (const auto& m : kMethods)
    if (strcmp(m.name, method) == 0) return m.bit;
  return 0;
}

int SIPStack_GetSIPMethod_FromID(int32_t bit, char* out) {
  if (!out) return SIPSTK_FAILURE;
  if (bit == SIP_METHOD_UNSUBSCRIBE) bit = SIP_METHOD_SUBSCRIBE;
  for (const auto& m : kMethods) {
    if (static_cast<int32_t>(m.bit) == bit) {
      strcpy(out, m.name);
      return SIPSTK_OK;
    }
  }
  return SIPSTK_FAILURE;
}

int SIPStack_LowestBitIndex(uint32_t value) { return __builtin_ffs(static_cast<int>(value)); }

const char* SIPStack_MessageMethod(const msg_t* msg) {
  if (!msg || !msg->sip) return nullptr;
  if (MSG_IS_REQUEST(msg->sip)) return msg->sip->sip_method;
  return msg->sip->cseq ? msg->sip->cseq->method : nullptr;
}

int SIPStack_List_FromText(SipStrList** list, const char* text) {
  if (!list || !text) return SIPSTK_FAILURE;
  int result = 0;
  for_each_item(text, [&](std::string_view item) {
    if (SIPStack_List_Append(list, item.data(), static_cast<int>(item.size()), 0) != 0) result = 1;
    return result == 0;
  });
  return result;
}

int SIPStack_List_Find(const SipStrList* list, const char* text) {
  if (!list || !text) return SIPSTK_BAD_ARGUMENT;
  for (; list; list = list->next)
    if (list->text && strcmp(list->text, text) == 0) return SIPSTK_OK;
  return SIPSTK_FAILURE;
}

int SIPStack_List_Count(const SipStrList* list) {
  int count = 0;
  for (; list; list = list->next) count++;
  return count;
}

int SIPStack_List_Length(const SipStrList* list, int16_t* out) {
  if (!out) return SIPSTK_FAILURE;
  *out = static_cast<int16_t>(SIPStack_List_Count(list));
  return SIPSTK_OK;
}

int SIPStack_List_RemoveText(SipStrList** list, const char* text) {
  if (!list || !text) return SIPSTK_BAD_ARGUMENT;
  for (SipStrList** link = list; *link; link = &(*link)->next) {
    SipStrList* node = *link;
    if (node->text && strcmp(node->text, text) == 0) {
      *link = node->next;
      free(node->text);
      free(node);
      return SIPSTK_OK;
    }
  }
  return SIPSTK_FAILURE;
}

int SIPStack_List_RemoveNode(SipStrList** list, SipStrList* node) {
  if (!list || !node) return SIPSTK_FAILURE;
  for (SipStrList** link = list; *link; link = &(*link)->next) {
    if (*link == node) {
      *link = node->next;
      free(node->text);
      free(node);
      break;
    }
  }
  return SIPSTK_OK;
}

int SIPStack_List_AppendAll(SipStrList** list, const SipStrList* source) {
  for (; list && source; source = source->next)
    if (source->text && *source->text)
      SIPStack_List_Append(list, source->text, static_cast<int>(strlen(source->text)), 0);
  return SIPSTK_FAILURE;
}

int SIPStack_List_Join(const SipStrList* list, const char* prefix, const char* suffix,
                       const char* separator, char* out, size_t outSize) {
  if (!list || !out || outSize == 0) return SIPSTK_BAD_ARGUMENT;
  size_t used = 0;
  out[0] = '\0';
  bool first = true;
  for (; list; list = list->next) {
    if (!list->text) continue;
    bool fits = (first || append(out, outSize, &used, separator ? separator : "")) &&
                append(out, outSize, &used, prefix ? prefix : "") &&
                append(out, outSize, &used, list->text) &&
                append(out, outSize, &used, suffix ? suffix : "");
    if (!fits) {
      QEL_TRACE(SIPSTK_TRACE_ERROR, "SIP Core: %s\n", "joined list does not fit");
      out[0] = '\0';
      return SIPSTK_BAD_ARGUMENT;
    }
    first = false;
  }
  return SIPSTK_OK;
}

int SIPStack_List_Partition(const SipStrList* list, const char* text, char* found,
                            size_t foundSize, char* other, size_t otherSize) {
  if (!list || !text || !found || !other || foundSize == 0 || otherSize == 0) return 1;
  size_t foundUsed = 0, otherUsed = 0;
  found[0] = other[0] = '\0';
  bool fits = true;
  for_each_item(text, [&](std::string_view item) {
    std::string copy(item);
    bool listed = SIPStack_List_Find(list, copy.c_str()) == 0;
    char* out = listed ? found : other;
    size_t size = listed ? foundSize : otherSize;
    size_t* used = listed ? &foundUsed : &otherUsed;
    fits = append(out, size, used, item) && append(out, size, used, ",");
    return fits;
  });
  if (!fits) {
    QEL_TRACE(SIPSTK_TRACE_ERROR, "SIP Core: %s\n", "option tags do not fit");
    found[0] = other[0] = '\0';
    return SIPSTK_BAD_ARGUMENT;
  }
  if (foundUsed == 0) return 0;
  found[foundUsed - 1] = '\0';
  return 1;
}

int SIPStack_StrReverse(char* text) {
  if (!text) return SIPSTK_FAILURE;
  size_t length = strnlen(text, SIPSTK_LIST_TEXT_MAX + 1);
  if (length > SIPSTK_LIST_TEXT_MAX) return SIPSTK_FAILURE;
  for (size_t i = 0, j = length; i + 1 < j; i++, j--) {
    char c = text[i];
    text[i] = text[j - 1];
    text[j - 1] = c;
  }
  return SIPSTK_OK;
}

void ImsSetDnsIp(const char*) {}

SipRefresher SIPStack_SessionExpires_Refresher(const char* value, size_t length) {
  if (!value) return SIP_REFRESHER_ABSENT;
  std::string_view named;
  if (!uas::header_param(std::string_view(value, strnlen(value, length)), "refresher", &named))
    return SIP_REFRESHER_ABSENT;
  auto is = [&](const char* side) { return named.size() == 3 && strncasecmp(named.data(), side, 3) == 0; };
  return is("uac") ? SIP_REFRESHER_UAC : is("uas") ? SIP_REFRESHER_UAS : SIP_REFRESHER_OTHER;
}

int SIPStack_OptionTagListed(const char* list, const char* tag) {
  if (!list || !tag || !*tag) return 0;
  const std::string_view wanted(tag);
  std::string_view rest(list);
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    std::string_view token = rest.substr(0, comma);
    const size_t first = token.find_first_not_of(" \t\r\n");
    const size_t last = token.find_last_not_of(" \t\r\n");
    token = first == std::string_view::npos ? std::string_view() : token.substr(first, last - first + 1);
    if (token.size() == wanted.size() && strncasecmp(token.data(), tag, token.size()) == 0) return 1;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return 0;
}

}  // extern "C"

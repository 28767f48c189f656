// The SDP library: one session description held in one flat record of fixed size
// (`SdpMessage`), its parser, its writer and its field and attribute accessors.
// The record holds no pointers, so it may be copied byte for byte. The library keeps no
// state between calls and has no lock: a record is used by one thread at a time.
#pragma once
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Result of every library call: 0 success, a small positive number naming the failed check.
typedef int32_t SdpResult;

enum {
  SDP_RESULT_OK = 0,
  SDP_RESULT_NO_ROOM = 1,         // a value or list does not fit its fixed field
  SDP_RESULT_OUTPUT_FULL = 61,    // the writer's output buffer cannot hold the text
  SDP_RESULT_NULL_ARGUMENT = 74,
  SDP_RESULT_NO_MEMORY = 77,
};

// Capacities of the record (characters include the terminating NUL).
enum {
  SDP_APP_TAG_SIZE = 32,
  SDP_USER_SIZE = 60,
  SDP_ADDRESS_SIZE = 40,
  SDP_TEXT_SIZE = 80,
  SDP_URI_SIZE = 20,
  SDP_CONTACT_ADDRESS_SIZE = 20,
  SDP_KEY_SIZE = 20,
  SDP_FORMAT_TEXT_SIZE = 100,
  SDP_MAX_BANDWIDTHS = 4,
  SDP_MAX_ATTRIBUTES = 10,
  SDP_MAX_FORMATS = 10,
  SDP_MAX_MEDIA = 5,
  SDP_MEDIA_SESSION_IDS = 2,
  SDP_GROUP_MAX_IDS = 16,
};

// Which session-level lines are present; the writer writes a session line only when its
// bit is set.
typedef uint16_t SdpLineMask;
enum {
  SDP_LINE_O = 0x0001,
  SDP_LINE_I = 0x0002,
  SDP_LINE_E = 0x0004,
  SDP_LINE_U = 0x0008,
  SDP_LINE_P = 0x0010,
  SDP_LINE_C = 0x0020,
  SDP_LINE_B = 0x0040,
  SDP_LINE_T = 0x0080,
  SDP_LINE_K = 0x0100,
  SDP_LINE_A = 0x0200,
  SDP_LINE_S = 0x0400,
  SDP_LINE_Z = 0x0800,
};

typedef enum SdpMediaType {
  SDP_MEDIA_AUDIO = 0,
  SDP_MEDIA_VIDEO = 1,
  SDP_MEDIA_APPLICATION = 2,
  SDP_MEDIA_DATA = 3,
  SDP_MEDIA_MESSAGE = 4,
} SdpMediaType;

typedef enum SdpTransport {
  SDP_TRANSPORT_UDP = 0,
  SDP_TRANSPORT_RTP_AVP = 1,
  SDP_TRANSPORT_SIP = 2,
  SDP_TRANSPORT_TCP_MSRP = 3,
} SdpTransport;

typedef enum SdpAddressKind {
  SDP_ADDRESS_MULTICAST = 0,  // IPv4 multicast group with TTL
  SDP_ADDRESS_UNICAST = 1,    // unicast IP literal
  SDP_ADDRESS_DOMAIN = 2,     // domain name
} SdpAddressKind;

enum { SDP_NET_IN = 0 };
enum { SDP_ADDR_IP4 = 0, SDP_ADDR_IP6 = 1 };
enum { SDP_KEY_PROMPT = 0, SDP_KEY_CLEAR = 1, SDP_KEY_BASE64 = 2, SDP_KEY_URI = 3 };
enum { SDP_ATTRIB_KIND_VALUE = 0, SDP_ATTRIB_KIND_PROPERTY = 1 };

// Format values that are not RTP payload types.
enum { SDP_FORMAT_TBCP = 300, SDP_FORMAT_MESSAGE = 42 };

typedef struct SdpOrigin {
  char user[SDP_USER_SIZE];
  int16_t sessionId;  // low 16 bits of the number on the line
  uint32_t sessionVersion;
  uint32_t netType;   // SDP_NET_IN
  uint32_t addrType;  // SDP_ADDR_IP4 or SDP_ADDR_IP6
  char address[SDP_ADDRESS_SIZE];
} SdpOrigin;

// An e= or p= record.
typedef struct SdpContact {
  uint32_t addressOnly;  // 1: no display name
  uint32_t nameForm;     // 0: name "<" address ">"; 1: address "(" name ")"
  char address[SDP_CONTACT_ADDRESS_SIZE];
  char name[SDP_TEXT_SIZE];
} SdpContact;

typedef struct SdpConnectionAddress {
  uint32_t kind;      // SdpAddressKind
  uint32_t addrType;  // SDP_ADDR_IP4 or SDP_ADDR_IP6
  char address[SDP_ADDRESS_SIZE];
  uint16_t ttl;       // multicast only
  uint32_t noCount;   // 1: the line gave no number of addresses
  uint16_t numAddresses;
} SdpConnectionAddress;

typedef struct SdpConnection {
  uint32_t netType;
  uint32_t addrType;
  SdpConnectionAddress address;
} SdpConnection;

typedef struct SdpBandwidth {
  char modifier[SDP_TEXT_SIZE];
  uint32_t value;  // kilobits per second
} SdpBandwidth;

typedef struct SdpTime {
  uint32_t start;
  uint32_t stop;
  uint32_t repeat[4];  // r= lines are not kept
} SdpTime;

typedef struct SdpZone {
  uint32_t adjustment;
  uint32_t sign;    // 1: the offset is written with a leading "-"
  uint32_t offset;
  uint32_t unit;    // 0 days, 1 hours, 2 minutes, 3 seconds
} SdpZone;

typedef struct SdpKey {
  uint32_t method;  // SDP_KEY_*
  char key[SDP_KEY_SIZE];
  char uri[SDP_URI_SIZE];
} SdpKey;

typedef struct SdpAttribute {
  uint32_t kind;  // SDP_ATTRIB_KIND_*
  char name[SDP_TEXT_SIZE];
  char value[SDP_TEXT_SIZE];
  uint32_t unused;  // 1: free or removed
} SdpAttribute;

typedef struct SdpMedia {
  uint32_t mediaType;  // SdpMediaType
  uint16_t port;
  uint16_t portCount;  // 0: none given
  uint32_t transport;  // SdpTransport
  char formatText[SDP_FORMAT_TEXT_SIZE];  // message media: the rest of the m= line
  uint16_t formatCount;
  uint32_t formats[SDP_MAX_FORMATS];
  uint16_t formatCountCopy;  // kept equal to formatCount
  uint32_t informationAbsent;
  char information[SDP_TEXT_SIZE];
  uint16_t connectionCount;
  SdpConnection connection;
  uint16_t bandwidthCount;
  SdpBandwidth bandwidths[SDP_MAX_BANDWIDTHS];
  uint32_t keyAbsent;
  SdpKey key;
  uint16_t attributeCount;
  SdpAttribute attributes[SDP_MAX_ATTRIBUTES];
  uint32_t unused;  // 1: the slot holds no media description
} SdpMedia;

typedef struct SdpSession {
  SdpLineMask lineMask;
  uint32_t version;
  SdpOrigin origin;
  char name[SDP_TEXT_SIZE];
  char information[SDP_TEXT_SIZE];
  char uri[SDP_URI_SIZE];
  uint16_t emailCount;
  SdpContact email;
  uint16_t phoneCount;
  SdpContact phone;
  SdpConnection connection;
  uint16_t bandwidthCount;
  SdpBandwidth bandwidths[SDP_MAX_BANDWIDTHS];
  uint16_t timeCount;
  SdpTime time;
  uint16_t zoneCount;
  SdpZone zone;
  SdpKey key;
  uint16_t attributeCount;
  SdpAttribute attributes[SDP_MAX_ATTRIBUTES];
  uint32_t mediaAbsent;  // 1: no m= sections are written
  uint16_t mediaCount;   // m= sections read by the parser
  SdpMedia media[SDP_MAX_MEDIA];  // indexed by SdpMediaType
} SdpSession;

typedef struct SdpMessage {
  uint16_t uaId;                    // kept by the SIP core; the library never touches it
  char appTag[SDP_APP_TAG_SIZE];    // kept by the SIP core; the library never touches it
  uint16_t sessionCount;            // 0 after allocation, 1 after a successful parse
  SdpSession session;
  uint16_t mediaSessionIds[SDP_MEDIA_SESSION_IDS];  // kept by the SIP core
} SdpMessage;

// ---- record ----

// A new zero-filled record with every media slot and media attribute record unused;
// null when memory is exhausted.
SdpMessage* sdp_alloc_message(void);
// A new record holding a copy of `from` (null when out of memory); cheaper than a new record
// that the copy then overwrites, since the fresh one is never zero-filled.
SdpMessage* sdp_copy_message(const SdpMessage* from);
// Releases the record the holder points to (if any) and clears the holder. Returns 0.
SdpResult sdp_free_message(SdpMessage** holder);

// ---- parser ----

// Parses one session description from `text` (NUL-terminated, `length` characters) into
// `msg`. *offset must be 0 on entry and holds the characters consumed on return.
SdpResult sdp_parse_message(SdpMessage* msg, const char* text, uint16_t* offset,
                            uint16_t length);

// ---- writer ----

// Writes the record as SDP text from the start of `out` (not NUL-terminated) and adds the
// characters written to *length. `capacity` is the room in `out`; a text that would not fit
// is refused with SDP_RESULT_OUTPUT_FULL. The record is not changed.
SdpResult sdp_build_message(const SdpMessage* msg, char* out, uint16_t* length,
                            uint16_t capacity);

// ---- session and media parameters ----

typedef enum SdpSessionParam {
  SDP_SESSION_PARAM_VERSION = 0,
  SDP_SESSION_PARAM_ORIGIN_USER = 1,
  SDP_SESSION_PARAM_SESSION_ID = 2,
  SDP_SESSION_PARAM_SESSION_VERSION = 3,
  SDP_SESSION_PARAM_NET_TYPE = 4,
  SDP_SESSION_PARAM_ADDR_TYPE = 5,
  SDP_SESSION_PARAM_ORIGIN_ADDRESS = 6,
  SDP_SESSION_PARAM_CONNECTION = 7,
  SDP_SESSION_PARAM_SESSION_NAME = 8,
  SDP_SESSION_PARAM_INFORMATION = 9,
  SDP_SESSION_PARAM_URI = 10,
  SDP_SESSION_PARAM_EMAIL = 11,
  SDP_SESSION_PARAM_PHONE = 12,
  SDP_SESSION_PARAM_BW_CT = 13,
  SDP_SESSION_PARAM_BW_AS = 14,
  SDP_SESSION_PARAM_BW_RS = 15,
  SDP_SESSION_PARAM_BW_RR = 16,
  SDP_SESSION_PARAM_START_TIME = 17,
  SDP_SESSION_PARAM_STOP_TIME = 18,
} SdpSessionParam;

typedef enum SdpMediaParam {
  SDP_MEDIA_PARAM_MEDIA_TYPE = 0,
  SDP_MEDIA_PARAM_TRANSPORT = 1,
  SDP_MEDIA_PARAM_PORT = 2,
  SDP_MEDIA_PARAM_FORMATS = 3,
  SDP_MEDIA_PARAM_NET_TYPE = 4,
  SDP_MEDIA_PARAM_ADDR_TYPE = 5,
  SDP_MEDIA_PARAM_CONNECTION = 7,
  SDP_MEDIA_PARAM_BW_CT = 13,
  SDP_MEDIA_PARAM_BW_AS = 14,
  SDP_MEDIA_PARAM_BW_RS = 15,
  SDP_MEDIA_PARAM_BW_RR = 16,
} SdpMediaParam;

// Value of the PHONE session parameter: the number "+a-b-c".
typedef struct SdpPhoneValue {
  int32_t parts[3];
} SdpPhoneValue;

// Value of the FORMATS media parameter.
typedef struct SdpFormatList {
  uint32_t formats[SDP_MAX_FORMATS];
  uint16_t count;
} SdpFormatList;

// Text values are passed as `const char*` (set) and read into a caller buffer of
// SDP_TEXT_SIZE characters (get).
SdpResult sdp_set_session_param(SdpMessage* msg, SdpSessionParam id, const void* value);
SdpResult sdp_get_session_param(const SdpMessage* msg, SdpSessionParam id, void* out);
SdpResult sdp_set_media_param(SdpMessage* msg, SdpMediaParam id, int32_t mediaIndex,
                              const void* value);
SdpResult sdp_get_media_param(const SdpMessage* msg, SdpMediaParam id, int32_t mediaIndex,
                              void* out);
// 1 when the record is null, the index is outside 0 to 4 or the slot is unused.
int32_t sdp_is_media_unused(const SdpMessage* msg, int32_t mediaIndex);
SdpResult sdp_release_media(SdpMessage* msg, int32_t mediaIndex);
// Removes the entry at *position of a media list (only FORMATS acts).
SdpResult sdp_remove_media_param(SdpMessage* msg, SdpMediaParam id, int32_t mediaIndex,
                                 const uint32_t* position);
SdpResult sdp_get_first_format(const SdpMessage* msg, uint32_t* out, int32_t mediaIndex);

// ---- attributes ----

typedef enum SdpAttribId {
  SDP_ATTRIB_FRAMERATE = 0,
  SDP_ATTRIB_PTIME = 1,
  SDP_ATTRIB_MAXPTIME = 2,
  SDP_ATTRIB_SENDONLY = 3,
  SDP_ATTRIB_RECVONLY = 4,
  SDP_ATTRIB_SENDRECV = 5,
  SDP_ATTRIB_INACTIVE = 6,
  SDP_ATTRIB_ACTIVE = 7,
  SDP_ATTRIB_FMTP = 8,
  SDP_ATTRIB_RTPMAP = 9,
  SDP_ATTRIB_CURR_E2E = 10,
  SDP_ATTRIB_CURR_LOCAL = 11,
  SDP_ATTRIB_CURR_REMOTE = 12,
  SDP_ATTRIB_CONF_E2E = 13,
  SDP_ATTRIB_CONF_LOCAL = 14,
  SDP_ATTRIB_CONF_REMOTE = 15,
  SDP_ATTRIB_DES_E2E = 16,
  SDP_ATTRIB_DES_LOCAL = 17,
  SDP_ATTRIB_DES_REMOTE = 18,
  SDP_ATTRIB_GROUP = 19,
  SDP_ATTRIB_MID = 20,
  SDP_ATTRIB_APPLICATION = 21,
  SDP_ATTRIB_ACCEPT_TYPES = 22,
  SDP_ATTRIB_PATH = 23,
  SDP_ATTRIB_TYPE = 25,
  SDP_ATTRIB_FILENAME = 26,
  SDP_ATTRIB_FILETYPE = 27,
  SDP_ATTRIB_FILESIZE = 28,
  SDP_ATTRIB_FILELENGTH = 29,
  SDP_ATTRIB_FILESTATUS = 30,
  SDP_ATTRIB_DISPOSITION = 31,
} SdpAttribId;

typedef enum SdpPreconditionType { SDP_PRECONDITION_QOS = 0 } SdpPreconditionType;
typedef enum SdpStrengthTag {
  SDP_STRENGTH_MANDATORY = 0,
  SDP_STRENGTH_OPTIONAL = 1,
  SDP_STRENGTH_FAILURE = 2,
  SDP_STRENGTH_UNKNOWN = 3,
} SdpStrengthTag;
typedef enum SdpDirectionTag {
  SDP_DIRECTION_NONE = 0,
  SDP_DIRECTION_SEND = 1,
  SDP_DIRECTION_RECV = 2,
  SDP_DIRECTION_SENDRECV = 3,
} SdpDirectionTag;
enum { SDP_GROUP_LS = 0, SDP_GROUP_FID = 1, SDP_GROUP_SRF = 2 };
enum { SDP_GROUP_END = 0xFFFFFFFFu };

// Value records exchanged with the attribute accessors, by id.
typedef struct SdpFramerateValue {  // framerate
  uint32_t integerOnly;
  int32_t whole;
  int32_t fraction;
} SdpFramerateValue;

typedef struct SdpFmtpValue {  // fmtp
  int32_t format;
  char parameters[SDP_TEXT_SIZE];
} SdpFmtpValue;

typedef struct SdpRtpmapValue {  // rtpmap
  int32_t payloadType;
  char encodingName[SDP_TEXT_SIZE];
  int32_t clockRate;
  uint32_t noChannels;  // 1: no channel count given
  char channels[SDP_KEY_SIZE];
} SdpRtpmapValue;

typedef struct SdpPreconditionValue {  // curr, conf (strength unused), des
  int32_t type;
  int32_t strength;
  int32_t direction;
} SdpPreconditionValue;

typedef struct SdpGroupValue {  // group; on set the ids end with SDP_GROUP_END
  uint32_t semantics;
  uint32_t ids[SDP_GROUP_MAX_IDS + 1];
} SdpGroupValue;

// Adds (addFlag 1) or replaces (addFlag 0) an attribute. mediaIndex 0 to 4 names a media
// slot, any other value the session level. `format` picks the fmtp/rtpmap line to replace.
SdpResult sdp_set_attribute(SdpMessage* msg, SdpAttribId id, int32_t mediaIndex,
                            const void* value, uint32_t addFlag, int32_t format);
// Reads an attribute into `out`. For rtpmap, format -1 picks the line by `encodingName`.
SdpResult sdp_get_attribute(const SdpMessage* msg, SdpAttribId id, int32_t mediaIndex,
                            void* out, int32_t format, const char* encodingName);
// Marks an attribute's record unused; the list keeps its length.
SdpResult sdp_remove_attribute(SdpMessage* msg, SdpAttribId id, int32_t mediaIndex,
                               int32_t format);
// Position of the first record named by `id` (or *notFound 1 and the list count); copies
// the name into `name` (SDP_TEXT_SIZE characters).
SdpResult sdp_find_attribute(const SdpMessage* msg, SdpAttribId id, int32_t mediaIndex,
                             uint32_t* notFound, uint16_t* position, char* name);

#ifdef __cplusplus
}
#endif

// The 802.11 records of NDIS as a WLAN miniport answers and takes them in OID requests and
// media-specific indications. They keep the handset's 32-bit layout on this 64-bit host
// (ULONG is 32 bits; no pointer lives in them), pinned below.
#pragma once
#include "ndis_ce.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef UCHAR NDIS_802_11_MAC_ADDRESS[6];
typedef LONG NDIS_802_11_RSSI;
typedef ULONG NDIS_802_11_KEY_INDEX;
typedef ULONGLONG NDIS_802_11_KEY_RSC;
typedef UCHAR NDIS_802_11_RATES[8];
typedef UCHAR NDIS_802_11_RATES_EX[16];

typedef struct _NDIS_802_11_SSID {
  ULONG SsidLength;
  UCHAR Ssid[32];
} NDIS_802_11_SSID, *PNDIS_802_11_SSID;

typedef enum _NDIS_802_11_NETWORK_TYPE {
  Ndis802_11FH,
  Ndis802_11DS,
  Ndis802_11OFDM5,
  Ndis802_11OFDM24,
  Ndis802_11NetworkTypeMax
} NDIS_802_11_NETWORK_TYPE;

typedef enum _NDIS_802_11_NETWORK_INFRASTRUCTURE {
  Ndis802_11IBSS,
  Ndis802_11Infrastructure,
  Ndis802_11AutoUnknown,
  Ndis802_11InfrastructureMax
} NDIS_802_11_NETWORK_INFRASTRUCTURE;

typedef enum _NDIS_802_11_AUTHENTICATION_MODE {
  Ndis802_11AuthModeOpen,
  Ndis802_11AuthModeShared,
  Ndis802_11AuthModeAutoSwitch,
  Ndis802_11AuthModeWPA,
  Ndis802_11AuthModeWPAPSK,
  Ndis802_11AuthModeWPANone,
  Ndis802_11AuthModeWPA2,
  Ndis802_11AuthModeWPA2PSK,
  Ndis802_11AuthModeMax
} NDIS_802_11_AUTHENTICATION_MODE;

typedef enum _NDIS_802_11_ENCRYPTION_STATUS {
  Ndis802_11Encryption1Enabled,
  Ndis802_11EncryptionDisabled,
  Ndis802_11Encryption1KeyAbsent,
  Ndis802_11EncryptionNotSupported,
  Ndis802_11Encryption2Enabled,
  Ndis802_11Encryption2KeyAbsent,
  Ndis802_11Encryption3Enabled,
  Ndis802_11Encryption3KeyAbsent
} NDIS_802_11_ENCRYPTION_STATUS, NDIS_802_11_WEP_STATUS;

typedef enum _NDIS_802_11_POWER_MODE {
  Ndis802_11PowerModeCAM,
  Ndis802_11PowerModeMAX_PSP,
  Ndis802_11PowerModeFast_PSP,
  Ndis802_11PowerModeMax
} NDIS_802_11_POWER_MODE;

typedef struct _NDIS_802_11_CONFIGURATION_FH {
  ULONG Length;
  ULONG HopPattern;
  ULONG HopSet;
  ULONG DwellTime;
} NDIS_802_11_CONFIGURATION_FH;

typedef struct _NDIS_802_11_CONFIGURATION {
  ULONG Length;
  ULONG BeaconPeriod;  // Kusec
  ULONG ATIMWindow;
  ULONG DSConfig;  // kHz
  NDIS_802_11_CONFIGURATION_FH FHConfig;
} NDIS_802_11_CONFIGURATION;

typedef struct _NDIS_WLAN_BSSID_EX {
  ULONG Length;  // of this record with its IEs, a multiple of 4
  NDIS_802_11_MAC_ADDRESS MacAddress;
  UCHAR Reserved[2];
  NDIS_802_11_SSID Ssid;
  ULONG Privacy;
  NDIS_802_11_RSSI Rssi;
  NDIS_802_11_NETWORK_TYPE NetworkTypeInUse;
  NDIS_802_11_CONFIGURATION Configuration;
  NDIS_802_11_NETWORK_INFRASTRUCTURE InfrastructureMode;
  NDIS_802_11_RATES_EX SupportedRates;
  ULONG IELength;
  UCHAR IEs[1];
} NDIS_WLAN_BSSID_EX, *PNDIS_WLAN_BSSID_EX;

typedef struct _NDIS_802_11_BSSID_LIST_EX {
  ULONG NumberOfItems;
  NDIS_WLAN_BSSID_EX Bssid[1];
} NDIS_802_11_BSSID_LIST_EX, *PNDIS_802_11_BSSID_LIST_EX;

typedef struct _NDIS_802_11_FIXED_IEs {
  UCHAR Timestamp[8];
  USHORT BeaconInterval;
  USHORT Capabilities;
} NDIS_802_11_FIXED_IEs;

typedef struct _NDIS_802_11_VARIABLE_IEs {
  UCHAR ElementID;
  UCHAR Length;
  UCHAR data[1];
} NDIS_802_11_VARIABLE_IEs;

typedef struct _NDIS_802_11_WEP {
  ULONG Length;
  ULONG KeyIndex;
  ULONG KeyLength;
  UCHAR KeyMaterial[1];
} NDIS_802_11_WEP, *PNDIS_802_11_WEP;

typedef struct _NDIS_802_11_KEY {
  ULONG Length;
  ULONG KeyIndex;
  ULONG KeyLength;
  NDIS_802_11_MAC_ADDRESS BSSID;
  NDIS_802_11_KEY_RSC KeyRSC;
  UCHAR KeyMaterial[1];
} NDIS_802_11_KEY, *PNDIS_802_11_KEY;

typedef struct _NDIS_802_11_REMOVE_KEY {
  ULONG Length;
  ULONG KeyIndex;
  NDIS_802_11_MAC_ADDRESS BSSID;
} NDIS_802_11_REMOVE_KEY, *PNDIS_802_11_REMOVE_KEY;

typedef struct _NDIS_802_11_STATISTICS {
  ULONG Length;
  LARGE_INTEGER TransmittedFragmentCount;
  LARGE_INTEGER MulticastTransmittedFrameCount;
  LARGE_INTEGER FailedCount;
  LARGE_INTEGER RetryCount;
  LARGE_INTEGER MultipleRetryCount;
  LARGE_INTEGER RTSSuccessCount;
  LARGE_INTEGER RTSFailureCount;
  LARGE_INTEGER ACKFailureCount;
  LARGE_INTEGER FrameDuplicateCount;
  LARGE_INTEGER ReceivedFragmentCount;
  LARGE_INTEGER MulticastReceivedFrameCount;
  LARGE_INTEGER FCSErrorCount;
} NDIS_802_11_STATISTICS, *PNDIS_802_11_STATISTICS;

#define NDIS_802_11_AI_REQFI_CAPABILITIES 1
#define NDIS_802_11_AI_REQFI_LISTENINTERVAL 2
#define NDIS_802_11_AI_REQFI_CURRENTAPADDRESS 4
#define NDIS_802_11_AI_RESFI_CAPABILITIES 1
#define NDIS_802_11_AI_RESFI_STATUSCODE 2
#define NDIS_802_11_AI_RESFI_ASSOCIATIONID 4

typedef struct _NDIS_802_11_AI_REQFI {
  USHORT Capabilities;
  USHORT ListenInterval;
  NDIS_802_11_MAC_ADDRESS CurrentAPAddress;
} NDIS_802_11_AI_REQFI;

typedef struct _NDIS_802_11_AI_RESFI {
  USHORT Capabilities;
  USHORT StatusCode;
  USHORT AssociationId;
} NDIS_802_11_AI_RESFI;

typedef struct _NDIS_802_11_ASSOCIATION_INFORMATION {
  ULONG Length;
  USHORT AvailableRequestFixedIEs;
  NDIS_802_11_AI_REQFI RequestFixedIEs;
  ULONG RequestIELength;
  ULONG OffsetRequestIEs;
  USHORT AvailableResponseFixedIEs;
  NDIS_802_11_AI_RESFI ResponseFixedIEs;
  ULONG ResponseIELength;
  ULONG OffsetResponseIEs;
} NDIS_802_11_ASSOCIATION_INFORMATION, *PNDIS_802_11_ASSOCIATION_INFORMATION;

// Media-specific indications start with the status type.
typedef enum _NDIS_802_11_STATUS_TYPE {
  Ndis802_11StatusType_Authentication,
  Ndis802_11StatusType_MediaStreamMode,
  Ndis802_11StatusType_PMKID_CandidateList,
  Ndis802_11StatusTypeMax
} NDIS_802_11_STATUS_TYPE;

typedef struct _NDIS_802_11_STATUS_INDICATION {
  NDIS_802_11_STATUS_TYPE StatusType;
} NDIS_802_11_STATUS_INDICATION;

#define NDIS_802_11_AUTH_REQUEST_REAUTH 0x01
#define NDIS_802_11_AUTH_REQUEST_KEYUPDATE 0x02
#define NDIS_802_11_AUTH_REQUEST_PAIRWISE_ERROR 0x06
#define NDIS_802_11_AUTH_REQUEST_GROUP_ERROR 0x0E

typedef struct _NDIS_802_11_AUTHENTICATION_REQUEST {
  ULONG Length;
  NDIS_802_11_MAC_ADDRESS Bssid;
  ULONG Flags;
} NDIS_802_11_AUTHENTICATION_REQUEST;

typedef struct _PMKID_CANDIDATE {
  NDIS_802_11_MAC_ADDRESS BSSID;
  ULONG Flags;
} PMKID_CANDIDATE;

typedef struct _NDIS_802_11_PMKID_CANDIDATE_LIST {
  ULONG Version;
  ULONG NumCandidates;
  PMKID_CANDIDATE CandidateList[1];
} NDIS_802_11_PMKID_CANDIDATE_LIST;

typedef UCHAR NDIS_802_11_PMKID_VALUE[16];
typedef struct _BSSID_INFO {
  NDIS_802_11_MAC_ADDRESS BSSID;
  NDIS_802_11_PMKID_VALUE PMKID;
} BSSID_INFO;

typedef struct _NDIS_802_11_PMKID {
  ULONG Length;
  ULONG BSSIDInfoCount;
  BSSID_INFO BSSIDInfo[1];
} NDIS_802_11_PMKID;

typedef struct _NDIS_802_11_AUTHENTICATION_ENCRYPTION {
  NDIS_802_11_AUTHENTICATION_MODE AuthModeSupported;
  NDIS_802_11_ENCRYPTION_STATUS EncryptStatusSupported;
} NDIS_802_11_AUTHENTICATION_ENCRYPTION;

typedef struct _NDIS_802_11_CAPABILITY {
  ULONG Length;
  ULONG Version;
  ULONG NoOfPMKIDs;
  ULONG NoOfAuthEncryptPairsSupported;
  NDIS_802_11_AUTHENTICATION_ENCRYPTION AuthenticationEncryptionSupported[1];
} NDIS_802_11_CAPABILITY;

#ifdef __cplusplus
}  // extern "C"

static_assert(sizeof(NDIS_802_11_SSID) == 36, "SSID record");
static_assert(sizeof(NDIS_802_11_CONFIGURATION) == 32, "configuration record");
static_assert(offsetof(NDIS_WLAN_BSSID_EX, IEs) == 116 && sizeof(NDIS_WLAN_BSSID_EX) == 120,
              "BSSID record: fixed part 120 bytes");
static_assert(sizeof(NDIS_802_11_BSSID_LIST_EX) == 124, "an empty BSSID list is 124 bytes");
static_assert(offsetof(NDIS_802_11_KEY, KeyMaterial) == 32, "key material at 32");
static_assert(offsetof(NDIS_802_11_WEP, KeyMaterial) == 12, "WEP key material at 12");
static_assert(sizeof(NDIS_802_11_STATISTICS) == 104, "statistics record");
static_assert(sizeof(NDIS_802_11_ASSOCIATION_INFORMATION) == 40, "association information record");
static_assert(offsetof(NDIS_802_11_ASSOCIATION_INFORMATION, RequestIELength) == 16 &&
                  offsetof(NDIS_802_11_ASSOCIATION_INFORMATION, ResponseFixedIEs) == 26,
              "association information layout");
static_assert(sizeof(NDIS_802_11_FIXED_IEs) == 12, "fixed IEs");
static_assert(sizeof(NDIS_802_11_AUTHENTICATION_REQUEST) == 16, "authentication request");
static_assert(sizeof(PMKID_CANDIDATE) == 12, "PMKID candidate");
static_assert(sizeof(BSSID_INFO) == 22, "BSSID info");
static_assert(sizeof(NDIS_802_11_CAPABILITY) == 24, "capability record");
#endif

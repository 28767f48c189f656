// The OID requests this driver answers now: link and counters, the multicast list, the device
// power state, and the 802.11 requests of a join and its supplicant (SSID, BSSID, the BSS list
// and its scan, modes, keys, association information, PMKIDs).
#include <cstring>

#include "wlan_adapter.h"

namespace {

NDIS_STATUS answer(const void* value, ULONG size, PVOID buffer, ULONG length, PULONG written, PULONG needed) {
  if (length < size) {
    *written = 0;
    *needed = size;
    return NDIS_STATUS_INVALID_LENGTH;
  }
  memcpy(buffer, value, size);
  *written = size;
  *needed = 0;
  return NDIS_STATUS_SUCCESS;
}

constexpr NDIS_OID kOidGenLinkSpeed = 0x00010107;
constexpr NDIS_OID kOid80211Bssid = 0x0D010101;
constexpr NDIS_OID kOid80211Ssid = 0x0D010102;
constexpr NDIS_OID kOid80211InfrastructureMode = 0x0D010108;
constexpr NDIS_OID kOid80211AddWep = 0x0D010113;
constexpr NDIS_OID kOid80211RemoveWep = 0x0D010114;
constexpr NDIS_OID kOid80211AuthenticationMode = 0x0D010118;
constexpr NDIS_OID kOid80211BssidListScan = 0x0D01011A;
constexpr NDIS_OID kOid80211EncryptionStatus = 0x0D01011B;
constexpr NDIS_OID kOid80211AddKey = 0x0D01011D;
constexpr NDIS_OID kOid80211RemoveKey = 0x0D01011E;
constexpr NDIS_OID kOid80211AssociationInformation = 0x0D01011F;
constexpr NDIS_OID kOid80211Pmkid = 0x0D010123;
constexpr NDIS_OID kOid80211BssidList = 0x0D010217;
constexpr DWORD kScanQuietAfterConnectMs = 5000;
constexpr uint32_t kBusyLinkFrames = 30;
constexpr DWORD kDisassociateWaitMs = 1000;

NDIS_STATUS need(ULONG size, ULONG length, PULONG needed) {
  if (length >= size) return NDIS_STATUS_SUCCESS;
  *needed = size;
  return NDIS_STATUS_INVALID_LENGTH;
}

uint32_t read32(PVOID buffer) {
  uint32_t v;
  memcpy(&v, buffer, 4);
  return v;
}

NDIS_STATUS query_bss_list(WlanAdapter* a, PVOID buffer, ULONG length, PULONG written, PULONG needed) {
  EnterCriticalSection(&a->bssLock);
  NDIS_STATUS rc;
  if (a->bssListBytes <= 4) {
    static const uint8_t kEmpty[sizeof(NDIS_802_11_BSSID_LIST_EX)] = {};
    rc = answer(kEmpty, sizeof(kEmpty), buffer, length, written, needed);
  } else {
    rc = answer(a->bssList, a->bssListBytes, buffer, length, written, needed);
  }
  LeaveCriticalSection(&a->bssLock);
  return rc;
}

NDIS_STATUS query_association(WlanAdapter* a, PVOID buffer, ULONG length, PULONG written, PULONG needed) {
  if (a->powered != kDeviceD0) {
    EnterCriticalSection(&a->bssLock);
    a->assocInfoBytes = 0;
    memset(a->assocInfo, 0, sizeof(NDIS_802_11_ASSOCIATION_INFORMATION));
    LeaveCriticalSection(&a->bssLock);
    return NDIS_STATUS_SUCCESS;
  }
  EnterCriticalSection(&a->bssLock);
  uint32_t size = a->assocInfoBytes;
  if (!size) {
    NDIS_802_11_ASSOCIATION_INFORMATION empty{};
    empty.Length = sizeof(empty);
    empty.OffsetRequestIEs = empty.OffsetResponseIEs = sizeof(empty);
    memcpy(a->assocInfo, &empty, sizeof(empty));
    size = sizeof(empty);
  }
  NDIS_STATUS rc = answer(a->assocInfo, size, buffer, length, written, needed);
  LeaveCriticalSection(&a->bssLock);
  return rc;
}

NDIS_STATUS set_bssid_list_scan(WlanAdapter* a) {
  if (a->justConnected) {
    a->justConnected = 0;
    return NDIS_STATUS_SUCCESS;
  }
  if (a->testMode) return NDIS_STATUS_INVALID_DATA;
  HalContext* hal = a->hal;
  if (!hal) return NDIS_STATUS_FAILURE;
  if (a->driverPowerSave && !a->scanning && !a->connecting) WakeChip(a);
  if (a->scanning || a->connecting) return NDIS_STATUS_SUCCESS;
  if (a->snapshotReceived && a->framesIndicated - a->snapshotReceived >= kBusyLinkFrames) return NDIS_STATUS_SUCCESS;
  StartScan(a, true);
  return NDIS_STATUS_SUCCESS;
}

}  // namespace

NDIS_STATUS MiniportQueryInformation(NDIS_HANDLE context, NDIS_OID oid, PVOID buffer, ULONG length, PULONG written,
                                     PULONG needed) {
  auto* a = static_cast<WlanAdapter*>(context);
  *written = 0;
  *needed = 0;
  uint32_t value = 0;
  switch (oid) {
    case kOidGenMediaConnectStatus:
      value = a->mediaConnected ? 0 : 1;
      break;
    case kOidGenXmitOk:
      value = a->framesSent;
      break;
    case kOidGenRcvOk:
      value = a->framesIndicated;
      break;
    case kOidGenCurrentPacketFilter:
      value = a->packetFilter;
      break;
    case kOid80211Rssi: {
      int32_t rssi = a->rssiAverage;
      if (rssi < kRssiUnknown || rssi > -10) return NDIS_STATUS_FAILURE;
      memcpy(&value, &rssi, 4);
      break;
    }
    case kOid8023MulticastList:
    {
      EnterCriticalSection(&a->multicastLock);
      NDIS_STATUS rc = answer(a->multicast, a->multicastCount * 6, buffer, length, written, needed);
      LeaveCriticalSection(&a->multicastLock);
      return rc;
    }
    case kOidGenLinkSpeed:
      value = a->associated && a->is11g ? 540000 : 110000;
      break;
    case kOid80211Bssid: {
      uint8_t bssid[6] = {};
      if (a->associated) memcpy(bssid, a->bssid, 6);
      return answer(bssid, 6, buffer, length, written, needed);
    }
    case kOid80211Ssid: {
      NDIS_802_11_SSID ssid{};
      if (a->associated) {
        ssid.SsidLength = a->desiredSsidLength;
        memcpy(ssid.Ssid, a->desiredSsid, a->desiredSsidLength);
      }
      return answer(&ssid, sizeof(ssid), buffer, length, written, needed);
    }
    case kOid80211InfrastructureMode:
      value = a->adHoc ? Ndis802_11IBSS : Ndis802_11Infrastructure;
      break;
    case kOid80211AuthenticationMode:
      value = static_cast<uint32_t>(a->params.AuthenticationType);
      break;
    case kOid80211EncryptionStatus:
      value = a->encryptionStatus;
      break;
    case kOid80211BssidList:
      return query_bss_list(a, buffer, length, written, needed);
    case kOid80211AssociationInformation:
      return query_association(a, buffer, length, written, needed);
    case kOid80211Pmkid:
      return QueryPmkidList(a, buffer, length, written, needed);
    case kOidPnpQueryPower:
      value = (a->hal ? a->hal->chipPowerState.load() : a->chipPowerState.load()) == kChipAwake ? 1 : 4;
      break;
    default:
      return NDIS_STATUS_INVALID_OID;
  }
  return answer(&value, 4, buffer, length, written, needed);
}

NDIS_STATUS MiniportSetInformation(NDIS_HANDLE context, NDIS_OID oid, PVOID buffer, ULONG length, PULONG read,
                                   PULONG needed) {
  auto* a = static_cast<WlanAdapter*>(context);
  *read = 0;
  *needed = 0;
  if (a->powered == kDeviceD3 && oid != kOidPnpSetPower) return NDIS_STATUS_ADAPTER_REMOVED;
  switch (oid) {
    case kOidGenCurrentPacketFilter: {
      if (length != 4) {
        *needed = 4;
        return NDIS_STATUS_INVALID_LENGTH;
      }
      uint32_t filter;
      memcpy(&filter, buffer, 4);
      a->packetFilter = filter;
      *read = 4;
      return (filter & ~0x0Bu) ? NDIS_STATUS_NOT_SUPPORTED : NDIS_STATUS_SUCCESS;
    }
    case kOid8023MulticastList:
      if (length % 6) return NDIS_STATUS_INVALID_LENGTH;
      if (length / 6 > kMaxMulticast) return NDIS_STATUS_MULTICAST_FULL;
      EnterCriticalSection(&a->multicastLock);
      memcpy(a->multicast, buffer, length);
      a->multicastCount = length / 6;
      LeaveCriticalSection(&a->multicastLock);
      *read = length;
      return NDIS_STATUS_SUCCESS;
    case kOid80211Ssid: {
      if (length < sizeof(NDIS_802_11_SSID)) return need(sizeof(NDIS_802_11_SSID), length, needed);
      *read = sizeof(NDIS_802_11_SSID);
      NDIS_802_11_SSID ssid;
      memcpy(&ssid, buffer, sizeof(ssid));
      if (ssid.SsidLength > 32) return NDIS_STATUS_INVALID_DATA;
      if (a->testMode || a->countermeasures) return NDIS_STATUS_SUCCESS;
      // The join's result comes as media connect or disconnect.
      ConnectToSSID(a, reinterpret_cast<const char*>(ssid.Ssid), ssid.SsidLength, false);
      return NDIS_STATUS_SUCCESS;
    }
    case kOid80211Bssid:
      if (length < 6) return need(6, length, needed);
      *read = 6;
      if (a->adHoc) return NDIS_STATUS_SUCCESS;
      if (a->associated && memcmp(a->bssid, buffer, 6) == 0) return NDIS_STATUS_SUCCESS;
      memcpy(a->requestedBssid, buffer, 6);
      a->bssidRequested = 1;
      return NDIS_STATUS_SUCCESS;
    case kOid80211InfrastructureMode: {
      if (length < 4) return need(4, length, needed);
      *read = 4;
      uint32_t mode = read32(buffer);
      a->savedAdHoc = a->adHoc.load();
      if (mode > Ndis802_11Infrastructure) return NDIS_STATUS_INVALID_DATA;
      a->adHoc = mode == Ndis802_11IBSS ? 1 : 0;
      return NDIS_STATUS_SUCCESS;
    }
    case kOid80211AuthenticationMode: {
      if (length < 4) return need(4, length, needed);
      *read = 4;
      int32_t mode = static_cast<int32_t>(read32(buffer));
      if (mode < 0 || mode == Ndis802_11AuthModeAutoSwitch || mode >= Ndis802_11AuthModeMax)
        return NDIS_STATUS_BAD_VERSION;
      a->params.AuthenticationType = mode;
      return NDIS_STATUS_SUCCESS;
    }
    case kOid80211EncryptionStatus: {
      if (length < 4) return need(4, length, needed);
      *read = 4;
      uint32_t status = read32(buffer);
      a->savedEncryptionStatus = a->encryptionStatus.load();
      if (status != 0 && status != 1 && status != 4 && status != 6) return NDIS_STATUS_INVALID_DATA;
      a->encryptionStatus = status;
      return NDIS_STATUS_SUCCESS;
    }
    case kOid80211AddKey:
      *read = length;
      return AddKey(a, buffer, length);
    case kOid80211RemoveKey:
      *read = length;
      return RemoveKey(a, buffer, length);
    case kOid80211AddWep:
      *read = length;
      return AddWepKey(a, buffer, length);
    case kOid80211RemoveWep:
      if (a->testMode) return NDIS_STATUS_INVALID_DATA;
      *read = length;
      a->wepKeyLength = 0;
      a->encryptionStatus = Ndis802_11Encryption1KeyAbsent;
      HandleLossOfConnection(a);
      return NDIS_STATUS_SUCCESS;
    case kOid80211Disassociate:
      if (a->testMode) return NDIS_STATUS_INVALID_DATA;
      SendDeauthentication(a, kDisassociateWaitMs);
      HandleLossOfConnection(a);
      return NDIS_STATUS_SUCCESS;
    case kOid80211BssidListScan:
      return set_bssid_list_scan(a);
    case kOid80211AssociationInformation:
      return NDIS_STATUS_NOT_SUPPORTED;
    case kOid80211RssiTrigger: {
      if (length < 4) return need(4, length, needed);
      *read = 4;
      return SetRssiTrigger(a, static_cast<int32_t>(read32(buffer)));
    }
    case kOidCustomRoamingParams:
      if (length < 4) return need(4, length, needed);
      *read = 4;
      return SetRoamingParameters(a, static_cast<const uint8_t*>(buffer));
    case kOid80211Pmkid:
      *read = length;
      return SetPmkidList(a, buffer, length) ? NDIS_STATUS_SUCCESS : NDIS_STATUS_INVALID_LENGTH;
    case kOidPnpSetPower: {
      if (length < 4) {
        *needed = 4;
        return NDIS_STATUS_INVALID_LENGTH;
      }
      uint32_t state;
      memcpy(&state, buffer, 4);
      *read = 4;
      return SetDevicePowerState(a, state);
    }
    default:
      return NDIS_STATUS_NOT_SUPPORTED;
  }
}

// The OID requests this driver answers now: link and counters, the multicast list and the
// device power state.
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

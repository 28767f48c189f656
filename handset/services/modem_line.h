// One service's handle on the radio interface layer. Each awaiting call keeps its own record
// (request id, event, answer), which the result callback finds by the handle's cookie and
// the request id under a lock, so two calls of one kind each get their own answer.
#pragma once
#include <cstddef>
#include <cstdint>

#include "windows.h"

namespace zeft {

constexpr size_t kMaxModemAnswer = 4096;  // the most any modem answer holds
constexpr uint32_t kDevSpecificBlockSize = 12;

enum class Asked { Answered, Error, TimedOut, Refused };
enum class Query { SystemInfo, SubscriberIdentity, CellBroadcastConfig };

struct ModemWaiter;

class ModemLine {
 public:
  // Opens a handle; its answers are kept up to `keep` bytes. `imeiCallback` gives the handle
  // the IMEI's own result callback instead of the one the other services share.
  explicit ModemLine(size_t keep = kMaxModemAnswer, bool imeiCallback = false);
  // De-initialises the handle (no callback runs or follows after), then frees the record.
  ~ModemLine();
  ModemLine(const ModemLine&) = delete;
  ModemLine& operator=(const ModemLine&) = delete;

  bool ok() const { return ril_ != 0; }
  // A device-specific command that is not awaited: true when the layer accepted it.
  bool send(uint32_t command, uint32_t parameter);
  // A device-specific command, then its answer, waiting up to `timeoutMs`.
  Asked ask(uint32_t command, uint32_t parameter, DWORD timeoutMs);
  Asked ask(Query query, DWORD timeoutMs);

  // The last answer's bytes, as many as were kept.
  const uint8_t* answer() const;
  size_t answer_size() const;

 private:
  HRESULT post_command(uint32_t command, uint32_t parameter);
  template <typename Post>
  Asked await(Post post, DWORD timeoutMs);

  ModemWaiter* waiter_ = nullptr;
  HRIL ril_ = 0;
};

}  // namespace zeft

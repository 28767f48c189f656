#include "boot_page.h"

namespace zeft {
namespace {

// The page mapped uncached for one access.
class PageMapping {
 public:
  PageMapping() {
    PHYSICAL_ADDRESS physical{};
    physical.QuadPart = kBootPage;
    base_ = static_cast<volatile ULONG*>(MmMapIoSpace(physical, kBootPageBytes, FALSE));
  }
  ~PageMapping() {
    if (base_) MmUnmapIoSpace(const_cast<ULONG*>(base_), kBootPageBytes);
  }
  PageMapping(const PageMapping&) = delete;
  PageMapping& operator=(const PageMapping&) = delete;
  volatile ULONG* word(uint32_t offset) const {
    if (!base_ || offset >= kBootPageBytes || offset % sizeof(ULONG)) return nullptr;
    return base_ + offset / sizeof(ULONG);
  }

 private:
  volatile ULONG* base_ = nullptr;
};

}  // namespace

bool boot_page_read(uint32_t offset, DWORD* value) {
  PageMapping page;
  volatile ULONG* word = page.word(offset);
  if (!word) return false;
  *value = READ_REGISTER_ULONG(word);
  return true;
}

bool boot_page_write(uint32_t offset, DWORD value) {
  PageMapping page;
  volatile ULONG* word = page.word(offset);
  if (!word) return false;
  WRITE_REGISTER_ULONG(word, value);
  return true;
}

}  // namespace zeft

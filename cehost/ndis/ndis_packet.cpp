// Packet and buffer pools, buffer chains and packet queries. A pool's descriptors are made
// when it is created; a pool freed while some of them are out goes when the last comes back.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "ndis_ce.h"

namespace {

// Hands out packet and buffer descriptors from pools and links buffers into a packet's chain. Each
// descriptor carries a pointer to its pool, which is how the free calls find their way back
// without a pool handle. Under the pool's lock, `free` holds the idle descriptors and `out` counts
// those in use. Freeing a pool with descriptors out only sets `closing`; from then on allocations
// fail, and the free call that brings `out` to zero destroys the pool. The chain and query calls
// take no lock, so a packet's chain must not be changed by two threads at once.
struct PacketPool {
  std::mutex lock;
  UINT reserve = 0;
  UINT overflow = 0;  // descriptors that may be made beyond the first ones
  std::vector<PNDIS_PACKET> free;
  UINT out = 0;
  bool closing = false;
};

// Has no overflow allowance, unlike a packet pool: when the descriptors made at creation are all
// out, allocation fails until one returns.
struct BufferPool {
  std::mutex lock;
  std::vector<PNDIS_BUFFER> free;
  UINT out = 0;
  bool closing = false;
};

// The protocol's reserved area sits at the end of the packet, so the size is its offset plus the
// requested bytes, with at least one byte even for a reserve of 0.
size_t packet_bytes(UINT reserve) { return offsetof(NDIS_PACKET, ProtocolReserved) + (reserve ? reserve : 1); }

PNDIS_PACKET make_packet(PacketPool* pool) {
  auto* p = static_cast<PNDIS_PACKET>(calloc(1, packet_bytes(pool->reserve)));
  if (p) p->Private.Pool = pool;
  return p;
}

void reset_packet(PNDIS_PACKET p, PacketPool* pool) {
  memset(p, 0, packet_bytes(pool->reserve));
  // The memset has just wiped this pointer along with the previous user's data, and NdisFreePacket
  // needs it to find the pool.
  p->Private.Pool = pool;
  p->OobData.Status = NDIS_STATUS_SUCCESS;
}

// Releases only the descriptors on the free list, so it may run only when none are out. The caller
// must have let go of the pool's lock, which is destroyed with the pool.
void free_packet_pool(PacketPool* pool) {
  for (PNDIS_PACKET p : pool->free) free(p);
  delete pool;
}

void free_buffer_pool(BufferPool* pool) {
  for (PNDIS_BUFFER b : pool->free) delete b;
  delete pool;
}

}  // namespace

extern "C" {

void NdisAllocatePacketPoolEx(PNDIS_STATUS status, PNDIS_HANDLE poolHandle, UINT descriptors, UINT overflow,
                              UINT reserve) {
  if (!status || !poolHandle) return;
  *poolHandle = nullptr;
  auto* pool = new PacketPool();
  pool->reserve = reserve;
  pool->overflow = overflow;
  for (UINT i = 0; i < descriptors; ++i) {
    PNDIS_PACKET p = make_packet(pool);
    if (!p) {
      // Gives back the descriptors made so far; the caller gets a null handle and no partly filled
      // pool.
      free_packet_pool(pool);
      *status = NDIS_STATUS_RESOURCES;
      return;
    }
    pool->free.push_back(p);
  }
  *poolHandle = pool;
  *status = NDIS_STATUS_SUCCESS;
}

void NdisFreePacketPool(NDIS_HANDLE poolHandle) {
  auto* pool = static_cast<PacketPool*>(poolHandle);
  if (!pool) return;
  {
    std::lock_guard<std::mutex> guard(pool->lock);
    if (pool->out) {
      pool->closing = true;
      return;
    }
  }
  // Reached with the guard's scope already closed, since the mutex is part of what is deleted.
  free_packet_pool(pool);
}

void NdisAllocatePacket(PNDIS_STATUS status, PNDIS_PACKET* packet, NDIS_HANDLE poolHandle) {
  if (!status || !packet) return;
  *packet = nullptr;
  auto* pool = static_cast<PacketPool*>(poolHandle);
  if (!pool) {
    *status = NDIS_STATUS_FAILURE;
    return;
  }
  std::lock_guard<std::mutex> guard(pool->lock);
  PNDIS_PACKET p = nullptr;
  if (!pool->closing && !pool->free.empty()) {
    p = pool->free.back();
    pool->free.pop_back();
  } else if (!pool->closing && pool->overflow) {
    p = make_packet(pool);
    // An overflow descriptor joins the free list when it is freed, so the allowance is used up
    // once and not restored. With 2 descriptors and an overflow of 1, the third allocation makes a
    // packet and a fourth fails; later, all three are reused from the list.
    if (p) --pool->overflow;
  }
  if (!p) {
    *status = NDIS_STATUS_RESOURCES;
    return;
  }
  reset_packet(p, pool);
  ++pool->out;
  *packet = p;
  *status = NDIS_STATUS_SUCCESS;
}

void NdisFreePacket(PNDIS_PACKET packet) {
  if (!packet) return;
  auto* pool = static_cast<PacketPool*>(packet->Private.Pool);
  bool last;
  {
    std::lock_guard<std::mutex> guard(pool->lock);
    pool->free.push_back(packet);
    --pool->out;
    // Decided under the lock but acted on after it. As `closing` blocks new allocations, `out`
    // cannot rise again, and just one caller sees it reach zero.
    last = pool->closing && pool->out == 0;
  }
  if (last) free_packet_pool(pool);
}

void NdisAllocateBufferPool(PNDIS_STATUS status, PNDIS_HANDLE poolHandle, UINT descriptors) {
  if (!status || !poolHandle) return;
  auto* pool = new BufferPool();
  for (UINT i = 0; i < descriptors; ++i) pool->free.push_back(new NDIS_BUFFER{});
  *poolHandle = pool;
  *status = NDIS_STATUS_SUCCESS;
}

void NdisFreeBufferPool(NDIS_HANDLE poolHandle) {
  auto* pool = static_cast<BufferPool*>(poolHandle);
  if (!pool) return;
  {
    std::lock_guard<std::mutex> guard(pool->lock);
    if (pool->out) {
      pool->closing = true;
      return;
    }
  }
  free_buffer_pool(pool);
}

void NdisAllocateBuffer(PNDIS_STATUS status, PNDIS_BUFFER* buffer, NDIS_HANDLE poolHandle, PVOID address,
                        UINT length) {
  if (!status || !buffer) return;
  *buffer = nullptr;
  auto* pool = static_cast<BufferPool*>(poolHandle);
  if (!pool) {
    *status = NDIS_STATUS_FAILURE;
    return;
  }
  std::lock_guard<std::mutex> guard(pool->lock);
  // A closing pool refuses even if idle descriptors remain, so that `out` can only fall towards
  // the final release.
  if (pool->closing || pool->free.empty()) {
    *status = NDIS_STATUS_RESOURCES;
    return;
  }
  PNDIS_BUFFER b = pool->free.back();
  pool->free.pop_back();
  ++pool->out;
  *b = NDIS_BUFFER{nullptr, address, length, pool};
  *buffer = b;
  *status = NDIS_STATUS_SUCCESS;
}

void NdisFreeBuffer(PNDIS_BUFFER buffer) {
  if (!buffer) return;
  auto* pool = static_cast<BufferPool*>(buffer->Pool);
  // Same hand-over as in NdisFreePacket: the last buffer back after NdisFreeBufferPool destroys
  // the pool, outside the lock. The memory the buffer describes is not freed, only the descriptor
  // is returned.
  bool last;
  {
    std::lock_guard<std::mutex> guard(pool->lock);
    pool->free.push_back(buffer);
    --pool->out;
    last = pool->closing && pool->out == 0;
  }
  if (last) free_buffer_pool(pool);
}

void NdisAdjustBufferLength(PNDIS_BUFFER buffer, UINT length) {
  // Only the descriptor changes; NdisQueryPacket adds up the lengths anew on each call, so the
  // packet's total follows.
  if (buffer) buffer->Length = length;
}

void NdisChainBufferAtFront(PNDIS_PACKET packet, PNDIS_BUFFER buffer) {
  buffer->Next = packet->Private.Head;
  packet->Private.Head = buffer;
  // In an empty chain the new front is also the tail; without this, NdisChainBufferAtBack would
  // take the chain for empty and overwrite Head.
  if (!packet->Private.Tail) packet->Private.Tail = buffer;
}

void NdisChainBufferAtBack(PNDIS_PACKET packet, PNDIS_BUFFER buffer) {
  buffer->Next = nullptr;
  if (packet->Private.Tail) packet->Private.Tail->Next = buffer;
  else packet->Private.Head = buffer;
  packet->Private.Tail = buffer;
}

void NdisUnchainBufferAtFront(PNDIS_PACKET packet, PNDIS_BUFFER* buffer) {
  PNDIS_BUFFER first = packet->Private.Head;
  if (first) {
    packet->Private.Head = first->Next;
    // Head and Tail must be null together. A leftover Tail would make NdisChainBufferAtBack link
    // the next buffer behind the one just removed.
    if (!packet->Private.Head) packet->Private.Tail = nullptr;
    first->Next = nullptr;
  }
  // An empty chain yields null, so a caller can unchain in a loop until it gets null.
  if (buffer) *buffer = first;
}

void NdisQueryPacket(PNDIS_PACKET packet, PUINT physicalCount, PUINT bufferCount, PNDIS_BUFFER* firstBuffer,
                     PUINT totalLength) {
  UINT count = 0, total = 0;
  for (PNDIS_BUFFER b = packet->Private.Head; b; b = b->Next) {
    ++count;
    total += b->Length;
  }
  // Each buffer counts as one physical piece, so both counts are equal: buffers of 14 and 100
  // bytes give 2, 2 and a total of 114.
  if (physicalCount) *physicalCount = count;
  if (bufferCount) *bufferCount = count;
  if (firstBuffer) *firstBuffer = packet->Private.Head;
  if (totalLength) *totalLength = total;
}

void NdisQueryBuffer(PNDIS_BUFFER buffer, PVOID* address, PUINT length) {
  if (address) *address = buffer ? buffer->VirtualAddress : nullptr;
  if (length) *length = buffer ? buffer->Length : 0;
}

void NdisGetNextBuffer(PNDIS_BUFFER buffer, PNDIS_BUFFER* next) {
  if (next) *next = buffer ? buffer->Next : nullptr;
}

}  // extern "C"

/*
 * Replaces the global operator new and delete so that the bytes they hand out are counted while
 * held. The forms of new here go through Allocate, which adds to the live count and raises the
 * peak; those of delete go through Free, which subtracts. Both counters are atomic because threads
 * allocate at the same time.
 */
#include "PeakMemory.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::size_t> liveBytes{0};
std::atomic<std::size_t> peakBytes{0};

void* Allocate(std::size_t size) noexcept {
  // malloc(0) may return null, which would pass for a failure here, so an empty request takes one
  // byte.
  void* memory = std::malloc(size != 0 ? size : 1);
  if (memory == nullptr) return nullptr;
  // fetch_add returns the count before this block: 1000 live plus 24 usable bytes gives 1024.
  const std::size_t live =
      liveBytes.fetch_add(malloc_usable_size(memory), std::memory_order_relaxed) +
      malloc_usable_size(memory);
  std::size_t peak = peakBytes.load(std::memory_order_relaxed);
  // A failed exchange reloads peak, so the loop ends once this count is stored or another thread's
  // is at least as high.
  while (live > peak && !peakBytes.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
  return memory;
}

void* AllocateOrThrow(std::size_t size) {
  void* memory = Allocate(size);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}

void Free(void* memory) noexcept {
  if (memory == nullptr) return;
  // Read the size before free, while the block is still valid; usable size matches what Allocate
  // added.
  liveBytes.fetch_sub(malloc_usable_size(memory), std::memory_order_relaxed);
  std::free(memory);
}

}  // namespace

void* operator new(std::size_t size) { return AllocateOrThrow(size); }
void* operator new[](std::size_t size) { return AllocateOrThrow(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void operator delete(void* memory) noexcept { Free(memory); }
void operator delete[](void* memory) noexcept { Free(memory); }
void operator delete(void* memory, std::size_t) noexcept { Free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { Free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { Free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { Free(memory); }

namespace serverfaults {

std::size_t LiveBytes() { return liveBytes.load(); }
std::size_t PeakBytes() { return peakBytes.load(); }
void ResetPeakBytes() { peakBytes.store(liveBytes.load()); }

}  // namespace serverfaults

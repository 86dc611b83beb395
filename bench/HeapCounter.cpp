// Counts the bytes held through operator new, process-wide, while counting
// is switched on (so that it costs the other benchmarks nothing): the benchmark
// program replaces the global allocation functions, so the song cache
// library and the host libraries allocate through these too. Sizes are the
// allocator's usable sizes, the same on allocation and release.
#include "HeapCounter.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<bool> counting{false};
std::atomic<long long> live{0};
std::atomic<long long> peak{0};

void* Allocate(std::size_t size) {
  void* pointer = std::malloc(size == 0 ? 1 : size);
  if (pointer == nullptr) throw std::bad_alloc();
  if (!counting.load(std::memory_order_relaxed)) return pointer;
  const long long now =
      live.fetch_add(static_cast<long long>(malloc_usable_size(pointer)), std::memory_order_relaxed) +
      static_cast<long long>(malloc_usable_size(pointer));
  long long high = peak.load(std::memory_order_relaxed);
  while (now > high && !peak.compare_exchange_weak(high, now, std::memory_order_relaxed)) {
  }
  return pointer;
}

void Release(void* pointer) {
  if (pointer == nullptr) return;
  if (counting.load(std::memory_order_relaxed)) {
    live.fetch_sub(static_cast<long long>(malloc_usable_size(pointer)), std::memory_order_relaxed);
  }
  std::free(pointer);
}

}  // namespace

namespace heapcounter {

long long Live() { return live.load(std::memory_order_relaxed); }
long long Peak() { return peak.load(std::memory_order_relaxed); }
void Count(bool on) { counting.store(on, std::memory_order_relaxed); }
void ResetPeak() { peak.store(live.load(std::memory_order_relaxed), std::memory_order_relaxed); }

}  // namespace heapcounter

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* pointer) noexcept { Release(pointer); }
void operator delete[](void* pointer) noexcept { Release(pointer); }
void operator delete(void* pointer, std::size_t) noexcept { Release(pointer); }
void operator delete[](void* pointer, std::size_t) noexcept { Release(pointer); }
void operator delete(void* pointer, const std::nothrow_t&) noexcept { Release(pointer); }
void operator delete[](void* pointer, const std::nothrow_t&) noexcept { Release(pointer); }

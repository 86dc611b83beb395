/*
 * Replaces the program's global operator new and delete with versions that count and then call
 * malloc and free. The array forms pass through AllocateArray, which notes count and size for the
 * calling thread before joining the scalar forms in Allocate; the delete forms end in Free. The
 * live count is atomic because a block may be freed on another thread than its own.
 */
#include "AllocationCounter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

thread_local long arrayAllocations = 0;
thread_local std::size_t largestArrayAllocation = 0;
std::atomic<long> liveAllocations{0};

void* Allocate(std::size_t size) {
  // malloc(0) may return null, which would look like a failure here.
  void* memory = std::malloc(size != 0 ? size : 1);
  if (memory == nullptr) throw std::bad_alloc();
  liveAllocations.fetch_add(1, std::memory_order_relaxed);
  return memory;
}

void* AllocateArray(std::size_t size) {
  // Noted before allocating, so a request that then fails is counted too.
  ++arrayAllocations;
  if (size > largestArrayAllocation) largestArrayAllocation = size;
  return Allocate(size);
}

void* AllocateOrNull(void* (*allocate)(std::size_t), std::size_t size) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}

void Free(void* memory) noexcept {
  // Deleting null is legal and was never counted as an allocation.
  if (memory == nullptr) return;
  liveAllocations.fetch_sub(1, std::memory_order_relaxed);
  std::free(memory);
}

}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return AllocateOrNull(Allocate, size);
}
void* operator new[](std::size_t size) { return AllocateArray(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return AllocateOrNull(AllocateArray, size);
}
void operator delete(void* memory) noexcept { Free(memory); }
void operator delete(void* memory, std::size_t) noexcept { Free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { Free(memory); }
void operator delete[](void* memory) noexcept { Free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { Free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { Free(memory); }

namespace testsupport {

long ArrayAllocations() { return arrayAllocations; }
std::size_t LargestArrayAllocation() { return largestArrayAllocation; }
void ResetArrayAllocations() {
  arrayAllocations = 0;
  largestArrayAllocation = 0;
}

long LiveAllocations() { return liveAllocations.load(); }

}  // namespace testsupport

#include "AllocationCounter.h"

#include <cstdlib>
#include <new>

namespace {

thread_local long arrayAllocations = 0;
thread_local std::size_t largestArrayAllocation = 0;

void* Allocate(std::size_t size) {
  ++arrayAllocations;
  if (size > largestArrayAllocation) largestArrayAllocation = size;
  void* memory = std::malloc(size != 0 ? size : 1);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}

}  // namespace

// The array forms only; everything else keeps the runtime's own operators.
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }

namespace testsupport {

long ArrayAllocations() { return arrayAllocations; }
std::size_t LargestArrayAllocation() { return largestArrayAllocation; }
void ResetArrayAllocations() {
  arrayAllocations = 0;
  largestArrayAllocation = 0;
}

}  // namespace testsupport

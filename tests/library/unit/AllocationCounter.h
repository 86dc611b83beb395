// Counts the allocations made through operator new by this program's own
// code (the library's static copy included; on Windows not those of the
// fake host DLLs, which have operators of their own).
//
// Array allocations (operator new[]) are counted on the calling thread,
// which is how the library allocates a frame's two buffers: a test takes
// the count before and after a call to see whether a frame was given any
// memory. Every allocation, scalar or array, is counted on every thread in
// LiveAllocations, less those freed, to see that what a query allocated is
// freed again.
#ifndef ZQ_TESTS_LIBRARY_ALLOCATIONCOUNTER_H_
#define ZQ_TESTS_LIBRARY_ALLOCATIONCOUNTER_H_

#include <cstddef>

namespace testsupport {

// Array allocations on this thread so far, and the largest of them.
long ArrayAllocations();
std::size_t LargestArrayAllocation();
void ResetArrayAllocations();

// Allocations not yet freed, on all threads together.
long LiveAllocations();

}  // namespace testsupport

#endif  // ZQ_TESTS_LIBRARY_ALLOCATIONCOUNTER_H_

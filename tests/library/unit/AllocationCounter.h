// Counts the array allocations (operator new[]) made on the calling
// thread, which is how the library allocates a frame's two buffers: a test
// takes the count before and after a call to see whether a frame was given
// any memory.
#ifndef ZQ_TESTS_LIBRARY_ALLOCATIONCOUNTER_H_
#define ZQ_TESTS_LIBRARY_ALLOCATIONCOUNTER_H_

#include <cstddef>

namespace testsupport {

// Array allocations on this thread so far, and the largest of them.
long ArrayAllocations();
std::size_t LargestArrayAllocation();
void ResetArrayAllocations();

}  // namespace testsupport

#endif  // ZQ_TESTS_LIBRARY_ALLOCATIONCOUNTER_H_

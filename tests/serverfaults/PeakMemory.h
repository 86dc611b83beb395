// The bytes that this process holds through operator new, counted by the
// test program's own operators (they serve the shipped library and the C++
// host libraries too), and the most it held since the last reset. Memory
// of malloc (libcurl, SQLite, zlib) is not counted.
#ifndef ZQ_TESTS_SERVERFAULTS_PEAKMEMORY_H_
#define ZQ_TESTS_SERVERFAULTS_PEAKMEMORY_H_

#include <cstddef>

namespace serverfaults {

std::size_t LiveBytes();
// The most LiveBytes() was since ResetPeakBytes(), which starts it at the
// bytes held then.
std::size_t PeakBytes();
void ResetPeakBytes();

}  // namespace serverfaults

#endif  // ZQ_TESTS_SERVERFAULTS_PEAKMEMORY_H_

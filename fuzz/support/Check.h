// Invariant checks of the fuzz targets: a broken invariant prints what
// broke and traps, so that libFuzzer reports the input as a crash.
#ifndef ZQ_FUZZ_CHECK_H_
#define ZQ_FUZZ_CHECK_H_

#include <cstdio>

#define FUZZ_CHECK(condition)                                                        \
  do {                                                                               \
    if (!(condition)) {                                                              \
      std::fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__,     \
                   #condition);                                                      \
      __builtin_trap();                                                              \
    }                                                                                \
  } while (0)

#endif  // ZQ_FUZZ_CHECK_H_

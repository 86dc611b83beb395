// Sign: the host's signature value (library ZqDataDef, header only).
//
// Two unsigned 32-bit words, first S1 then S2, copyable bit for bit. The
// default constructor leaves both at 0.
#ifndef ZQ_HOST_SIGN_H_
#define ZQ_HOST_SIGN_H_

#include <cstdint>

struct Sign {
  Sign() : s1(0), s2(0) {}

  std::uint32_t s1;
  std::uint32_t s2;
};

static_assert(sizeof(Sign) == 8, "Sign is two 32-bit words");

#endif  // ZQ_HOST_SIGN_H_

// Word-at-a-time helpers for the readers of reply texts and record texts:
// sixteen bytes are looked at in one SSE2 register, or eight in one 64-bit
// word, where the text has them (SSE2 where the compiler may use it: every
// x86-64 build), byte by byte where it does not.
//
// Words are loaded little-endian whatever the machine's byte order, so
// byte i of the text is bits 8i to 8i+7 of its word. Nothing here reads
// outside [begin, end) of the range it is given.
#ifndef ZQSONGCACHE_COMMON_TEXTSCAN_H_
#define ZQSONGCACHE_COMMON_TEXTSCAN_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zqsongcache {
namespace textscan {

constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;

// The eight bytes at p as a little-endian word.
inline std::uint64_t Load64(const char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  word = __builtin_bswap64(word);
#endif
  return word;
}

// The first n (0 to 8) bytes at p as a little-endian word, zero above.
inline std::uint64_t LoadPartial(const char* p, std::size_t n) {
  std::uint64_t word = 0;
  for (std::size_t i = 0; i < n; ++i) {
    word |= static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  }
  return word;
}

// The low n bytes of word (n from 0 to 8), the others cleared.
inline std::uint64_t LowBytes(std::uint64_t word, std::size_t n) {
  return n >= 8 ? word : word & ((std::uint64_t{1} << (8 * n)) - 1);
}

// 0x80 in each byte of word that equals c. Exact for the lowest such byte;
// a byte above it may be marked wrongly (one of value c ^ 1 right above a
// marked byte, through the borrow), so only the lowest mark is trusted.
inline std::uint64_t Equal(std::uint64_t word, unsigned char c) {
  const std::uint64_t x = word ^ (kOnes * c);
  return (x - kOnes) & ~x & kHighs;
}

// Index (0 to 7) of the lowest marked byte of a non-zero mark word.
inline std::size_t LowestMark(std::uint64_t marks) {
  return static_cast<std::size_t>(__builtin_ctzll(marks)) >> 3;
}

// word with every byte from 'a' to 'z' turned into 'A' to 'Z', every other
// byte (128 and above included) kept: StringUtility::Str2Upper's rule.
inline std::uint64_t UpperAscii(std::uint64_t word) {
  const std::uint64_t low7 = word & ~kHighs;
  const std::uint64_t atLeastA = low7 + kOnes * (0x80 - 'a');     // 0x80 set from 'a' on
  const std::uint64_t aboveZ = low7 + kOnes * (0x80 - 'z' - 1);   // 0x80 set above 'z'
  const std::uint64_t lower = atLeastA & ~aboveZ & ~word & kHighs;
  return word ^ (lower >> 2);  // 0x80 >> 2 is the case bit 0x20
}

#if defined(__SSE2__)
// The bytes of the 16 at p that equal c, one bit each (bit i: byte i).
inline unsigned Equal16(const char* p, char c) {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(c))));
}
#endif

// The first "=" or LF in [p, end), or end when there is none: where the
// key of the line at p ends, or where a line without "=" ends.
inline const char* FindKeyEnd(const char* p, const char* end) {
#if defined(__SSE2__)
  while (end - p >= 16) {
    const unsigned marks = Equal16(p, '=') | Equal16(p, '\n');
    if (marks != 0) return p + __builtin_ctz(marks);
    p += 16;
  }
#endif
  while (end - p >= 8) {
    const std::uint64_t word = Load64(p);
    // Each mark word is exact at its lowest mark, so the lowest of both is.
    const std::uint64_t marks = Equal(word, '=') | Equal(word, '\n');
    if (marks != 0) return p + LowestMark(marks);
    p += 8;
  }
  while (p < end && *p != '=' && *p != '\n') ++p;
  return p;
}

// The first LF in [p, end), or null. The bytes from readable (at most p)
// to p may be read too, though they are never found.
inline const char* FindLf(const char* p, const char* end, const char* readable) {
#if defined(__SSE2__)
  while (end - p >= 32) {
    const unsigned marks = Equal16(p, '\n') | (Equal16(p + 16, '\n') << 16);
    if (marks != 0) return p + __builtin_ctz(marks);
    p += 32;
  }
  if (end - p >= 16) {
    const unsigned marks = Equal16(p, '\n');
    if (marks != 0) return p + __builtin_ctz(marks);
    p += 16;
  }
  const std::ptrdiff_t left = end - p;  // 0 to 15
  if (left > 0 && end - readable >= 16) {
    // The last 16 bytes, of which the first 16 - left are not looked at.
    const unsigned marks = Equal16(end - 16, '\n') >> (16 - left);
    return marks != 0 ? p + __builtin_ctz(marks) : nullptr;
  }
  for (; p < end; ++p) {
    if (*p == '\n') return p;
  }
  return nullptr;
#else
  (void)readable;
  return static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
#endif
}

inline const char* FindLf(const char* p, const char* end) { return FindLf(p, end, p); }

// The first CR LF CR LF in [p, end), or null.
inline const char* FindBlockSeparator(const char* p, const char* end) {
#if defined(__SSE2__)
  // Sixteen places at a time: those with an LF one and three bytes on
  // (bytes p + 1 to p + 18 are read), then the two CRs of each.
  while (end - p >= 19) {
    unsigned marks = Equal16(p + 1, '\n') & Equal16(p + 3, '\n');
    while (marks != 0) {
      const char* const start = p + __builtin_ctz(marks);
      if (start[0] == '\r' && start[2] == '\r') return start;
      marks &= marks - 1;
    }
    p += 16;
  }
#endif
  // Every separator holds an LF at its second byte: look at each LF.
  if (end - p < 4) return nullptr;
  const char* lf = p + 1;
  const char* const lastLf = end - 3;  // the second byte of a separator that ends at end
  while ((lf = FindLf(lf, lastLf + 1)) != nullptr) {
    if (lf[-1] == '\r' && lf[1] == '\r' && lf[2] == '\n') return lf - 1;
    ++lf;
  }
  return nullptr;
}

// A key of at most 16 bytes upper-cased as Str2Upper does it, in two
// little-endian words, zero padded.
struct UpperWords {
  std::uint64_t low = 0;   // bytes 0 to 7
  std::uint64_t high = 0;  // bytes 8 to 15
};

// The words of key [p, p + n), n at most 16, reading no byte at or after
// limit (p + n <= limit). False when a byte of the key is 128 or above,
// for which Str2Upper's rule is the host's own.
inline bool UpperKeyWords(const char* p, std::size_t n, const char* limit, UpperWords* out) {
  const std::size_t room = static_cast<std::size_t>(limit - p);
  std::uint64_t low;
  std::uint64_t high = 0;
  if (n <= 8) {
    low = LowBytes(room >= 8 ? Load64(p) : LoadPartial(p, n), n);
  } else {
    low = Load64(p);
    high = LowBytes(room >= 16 ? Load64(p + 8) : LoadPartial(p + 8, n - 8), n - 8);
  }
  if (((low | high) & kHighs) != 0) return false;
  out->low = UpperAscii(low);
  out->high = UpperAscii(high);
  return true;
}

// The words of a key text given at compile time (at most 16 bytes).
constexpr std::uint64_t PackWord(const char* text, std::size_t size, std::size_t from) {
  std::uint64_t word = 0;
  for (std::size_t i = 0; i < 8 && from + i < size; ++i) {
    word |= static_cast<std::uint64_t>(static_cast<unsigned char>(text[from + i])) << (8 * i);
  }
  return word;
}

}  // namespace textscan
}  // namespace zqsongcache

#endif  // ZQSONGCACHE_COMMON_TEXTSCAN_H_

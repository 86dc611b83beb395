/*
 * Builds the result byte by byte: LF becomes \x0A, while bytes from 0x80 up pass unchanged.
 */
#include "Printable.h"

#include <cstdio>

namespace songcache {

std::string Printable(const std::string& text) {
  std::string out;
  for (const char c : text) {
    // As a signed char, such bytes would be negative and count as control bytes.
    const unsigned char byte = static_cast<unsigned char>(c);
    if (c == '\\') {
      out += "\\\\";
    } else if (byte < 0x20 || byte == 0x7F) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02X", byte);
      out += escape;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace songcache

/*
 * Turns byte strings into UTF-8 or another character set, with one implementation on Windows code
 * pages and one on iconv, chosen at compile time. The constructor resolves the names into handle_
 * or throws CommandError, so ToUtf8 has no unknown-name case to handle. On the iconv side handle_
 * also holds conversion state that successive ToUtf8 calls share, and the destructor closes it.
 */
#include "Charset.h"

#include <cerrno>
#include <cstdint>

#include "Args.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <iconv.h>
#endif

namespace songcache {

namespace {

const char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

}  // namespace

#if defined(_WIN32)

namespace {

std::string Upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

}  // namespace

TextConverter::TextConverter(const std::string& charset, const std::string&)
    : TextConverter(charset) {}

TextConverter::TextConverter(const std::string& charset) : charset_(charset), handle_(nullptr) {
  replacement_ = kReplacement;
  const std::string name = Upper(charset);
  std::uintptr_t codePage = 0;
  if (name == "GBK" || name == "CP936" || name == "GB2312") codePage = 936;
  else if (name == "GB18030") codePage = 54936;
  else if (name == "UTF-8" || name == "UTF8") codePage = CP_UTF8;
  else if (name == "LATIN1" || name == "ISO-8859-1") codePage = 28591;
  // Zero has to be caught here: Windows reads code page 0 as the system's ANSI page and would
  // convert without complaint.
  if (codePage == 0) throw CommandError("unknown character set '" + charset + "'");
  // The page number itself is kept in the pointer; nothing is allocated, which is why the
  // destructor is empty.
  handle_ = reinterpret_cast<void*>(codePage);
}

TextConverter::~TextConverter() {}

std::string TextConverter::ToUtf8(const std::string& bytes) {
  // MultiByteToWideChar fails on a length of 0, and an empty text would then come out as one
  // U+FFFD.
  if (bytes.empty()) return std::string();
  const UINT codePage = static_cast<UINT>(reinterpret_cast<std::uintptr_t>(handle_));
  const int length = static_cast<int>(bytes.size());
  // Called without an output buffer, each conversion only returns the size it needs; the second
  // call fills a string of exactly that size. With an explicit length no terminator is counted.
  const int wide = MultiByteToWideChar(codePage, 0, bytes.data(), length, nullptr, 0);
  if (wide <= 0) return replacement_;
  std::wstring text(static_cast<std::size_t>(wide), L'\0');
  MultiByteToWideChar(codePage, 0, bytes.data(), length, &text[0], wide);
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), wide, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), wide, &out[0], size, nullptr, nullptr);
  return out;
}

#else

TextConverter::TextConverter(const std::string& charset) : TextConverter(charset, "UTF-8") {}

TextConverter::TextConverter(const std::string& charset, const std::string& target)
    : charset_(charset), handle_(nullptr) {
  const bool toUtf8 = target == "UTF-8" || target == "utf-8" || target == "UTF8";
  // The replacement is appended to the output as it stands, so it must be valid in the target: the
  // three bytes of U+FFFD would be wrong characters in a GBK output.
  replacement_ = toUtf8 ? kReplacement : "?";
  // Characters the target lacks are transliterated where glibc can.
  const std::string to = toUtf8 ? std::string("UTF-8") : target + "//TRANSLIT";
  iconv_t cd = iconv_open(to.c_str(), charset.c_str());
  // iconv_open reports failure as -1, not null. Throwing here keeps the destructor from running,
  // so iconv_close never gets that value.
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    throw CommandError("unknown character set '" + charset + "' or '" + target + "'");
  }
  handle_ = cd;
}

TextConverter::~TextConverter() { iconv_close(static_cast<iconv_t>(handle_)); }

std::string TextConverter::ToUtf8(const std::string& bytes) {
  iconv_t cd = static_cast<iconv_t>(handle_);
  // Returns the descriptor to its initial state, so that nothing left by an earlier text affects
  // this one.
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 2);
  char* in = const_cast<char*>(bytes.data());
  std::size_t inLeft = bytes.size();
  char buffer[1024];
  while (inLeft > 0) {
    char* outPos = buffer;
    std::size_t outLeft = sizeof buffer;
    // iconv advances in and inLeft itself. E2BIG only means that the 1024-byte buffer is full, and
    // the next pass goes on from there. In GBK the bytes 41 FF 42 give "A", the replacement and
    // "B".
    const std::size_t result = iconv(cd, &in, &inLeft, &outPos, &outLeft);
    out.append(buffer, static_cast<std::size_t>(outPos - buffer));
    if (result != static_cast<std::size_t>(-1)) continue;
    if (errno == E2BIG) continue;
    // An invalid or incomplete sequence: replace its first byte and go on
    // with the next one.
    out += replacement_;
    ++in;
    --inLeft;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  char* outPos = buffer;
  std::size_t outLeft = sizeof buffer;
  // With no input iconv writes the sequence that ends a stateful encoding; without this call such
  // a target's text could end in a shifted state.
  iconv(cd, nullptr, nullptr, &outPos, &outLeft);
  out.append(buffer, static_cast<std::size_t>(outPos - buffer));
  return out;
}

#endif

}  // namespace songcache

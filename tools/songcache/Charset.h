// Conversion of record texts (bytes in the records' character set, GBK by
// default) to UTF-8, or to another character set, for output.
#ifndef SONGCACHE_CHARSET_H_
#define SONGCACHE_CHARSET_H_

#include <string>

namespace songcache {

// Not thread-safe: one converter per thread.
class TextConverter {
 public:
  // Throws CommandError when the character set is unknown.
  explicit TextConverter(const std::string& charset);
  // To the character set target in place of UTF-8 (not on Windows, where
  // the target is always UTF-8); a character target lacks becomes "?".
  TextConverter(const std::string& charset, const std::string& target);
  ~TextConverter();

  // The bytes as UTF-8 (or the target); every byte that does not start a
  // valid character becomes U+FFFD (or "?"). Never fails.
  std::string ToUtf8(const std::string& bytes);

  const std::string& charset() const { return charset_; }

 private:
  TextConverter(const TextConverter&) = delete;
  TextConverter& operator=(const TextConverter&) = delete;

  std::string charset_;
  std::string replacement_;
  void* handle_;  // iconv_t, or the code page on Windows
};

}  // namespace songcache

#endif  // SONGCACHE_CHARSET_H_

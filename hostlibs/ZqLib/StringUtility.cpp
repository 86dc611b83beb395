/*
 * Stateless helpers that upper-case ASCII letters and split text at a separator.
 */
#include "StringUtility.h"

namespace StringUtility {

std::string Str2Upper(const std::string& text) {
  std::string upper(text);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper;
}

// Appends to pieces without clearing it: "a,,b" split at "," adds "a", "" and "b" and returns 3.
int TokenizeEx(const std::string& text, const std::string& separator,
               std::vector<std::string>& pieces) {
  // An empty separator would match at start every time, so the loop below would never end.
  if (separator.empty()) {
    pieces.push_back(text);
    return 1;
  }
  int count = 0;
  std::string::size_type start = 0;
  for (;;) {
    const std::string::size_type end = text.find(separator, start);
    if (end == std::string::npos) {
      pieces.push_back(text.substr(start));
      return count + 1;
    }
    pieces.push_back(text.substr(start, end - start));
    ++count;
    start = end + separator.size();
  }
}

}  // namespace StringUtility

// Text helpers of the host library ZqLib. Texts are byte strings; nothing
// here depends on a terminating zero byte. Safe for concurrent use.
#ifndef ZQ_HOST_STRINGUTILITY_H_
#define ZQ_HOST_STRINGUTILITY_H_

#include <string>
#include <vector>

#include "HostExport.h"

namespace StringUtility {

// The text with the ASCII letters a-z turned into A-Z; every other byte,
// bytes of 128 and above included, is left as it is.
ZQLIB_API std::string Str2Upper(const std::string& text);

// Appends to pieces the stretches of text between occurrences of separator,
// in order, empty stretches included (so "a||b" gives "a", "", "b" and the
// empty text gives one empty piece). Pieces are not trimmed. An empty
// separator yields the whole text as one piece. Returns the number of pieces
// appended.
ZQLIB_API int TokenizeEx(const std::string& text, const std::string& separator,
                         std::vector<std::string>& pieces);

}  // namespace StringUtility

#endif  // ZQ_HOST_STRINGUTILITY_H_

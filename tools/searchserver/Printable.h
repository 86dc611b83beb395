// One line of terminal or log output from outside bytes.
#ifndef SEARCHSERVER_PRINTABLE_H_
#define SEARCHSERVER_PRINTABLE_H_

#include <string>

namespace songcache {

// text with control bytes written as \xNN (and "\" as "\\"): a rid, a
// request path or a key always stays on one line and shows what it holds.
std::string Printable(const std::string& text);

}  // namespace songcache

#endif  // SEARCHSERVER_PRINTABLE_H_

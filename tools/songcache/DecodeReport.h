// The report of `songcache decode`: a captured search reply, frame by
// frame, with the records it carries, read by the library's own frame and
// block readers.
#ifndef SONGCACHE_DECODEREPORT_H_
#define SONGCACHE_DECODEREPORT_H_

#include <ostream>
#include <string>

namespace songcache {

class TextConverter;

// Writes the report of reply to out: readable text, or one JSON object
// {"frames": [...], "stop": {...}, "records": [...]} when json is set.
// Returns true when the reply was read to its end, false when a frame
// failed.
bool WriteReplyReport(const std::string& reply, bool json, TextConverter& converter,
                      std::ostream& out);

}  // namespace songcache

#endif  // SONGCACHE_DECODEREPORT_H_

// Writing search replies: record blocks packed into zlib frames, the form
// the library reads (docs/reply-format.md).
#ifndef SEARCHSERVER_REPLYWRITER_H_
#define SEARCHSERVER_REPLYWRITER_H_

#include <string>
#include <vector>

namespace songcache {

// One frame: the two little-endian signed 32-bit lengths (text, then
// compressed data) and the zlib data of text. Throws std::length_error when the
// text is longer than a frame may announce.
std::string PackFrame(const std::string& text);

// blocks, each followed by CR LF CR LF, in frames of at most
// recordsPerFrame blocks (and at most a frame's length of text); no frame
// for no block. recordsPerFrame is at least 1. *frames, when given,
// receives the number of frames.
std::string PackReply(const std::vector<const std::string*>& blocks, int recordsPerFrame,
                      int* frames = nullptr);

}  // namespace songcache

#endif  // SEARCHSERVER_REPLYWRITER_H_

#include "Memzip.h"

#include <zlib.h>

namespace Memzip {

ZIP_RESULT UnCompress(unsigned char* out, int* outLen, const unsigned char* in, int inLen) {
  if (outLen == nullptr || *outLen < 0 || inLen < 0) return ZIP_ERROR_PARAM;
  if ((out == nullptr && *outLen > 0) || (in == nullptr && inLen > 0)) return ZIP_ERROR_PARAM;

  // zlib wants somewhere to write even when the room is 0.
  unsigned char none = 0;
  z_stream stream{};
  stream.next_in = const_cast<unsigned char*>(in != nullptr ? in : &none);
  stream.avail_in = static_cast<uInt>(inLen);
  stream.next_out = out != nullptr ? out : &none;
  stream.avail_out = static_cast<uInt>(*outLen);
  if (inflateInit(&stream) != Z_OK) return ZIP_ERROR_MEMORY;
  const int status = inflate(&stream, Z_FINISH);
  const uLong produced = stream.total_out;
  inflateEnd(&stream);

  switch (status) {
    case Z_STREAM_END:
      *outLen = static_cast<int>(produced);
      return ZIP_OK;
    case Z_MEM_ERROR:
      return ZIP_ERROR_MEMORY;
    case Z_BUF_ERROR:
      // Out of room with input left, or the input ended early.
      return stream.avail_out == 0 && stream.avail_in > 0 ? ZIP_ERROR_BUFFER : ZIP_ERROR_DATA;
    default:
      return ZIP_ERROR_DATA;
  }
}

}  // namespace Memzip

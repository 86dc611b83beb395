// One-shot zlib-format decoding. Two back ends with one contract:
// libdeflate (ZQ_MEMZIP_LIBDEFLATE defined; the faster on reply frames,
// docs/bench-decompress.md compares them) and zlib (the default, for
// platforms without libdeflate). Memzip.cmake chooses and says what to
// link.
#include "Memzip.h"

#if defined(ZQ_MEMZIP_LIBDEFLATE)
#include <libdeflate.h>

#include <cstddef>
#include <memory>
#else
#include <zlib.h>
#endif

namespace Memzip {

#if defined(ZQ_MEMZIP_LIBDEFLATE)
namespace {

struct FreeDecompressor {
  void operator()(libdeflate_decompressor* decompressor) const {
    libdeflate_free_decompressor(decompressor);
  }
};

// One decompressor per thread, made at the thread's first call and freed
// when the thread ends: a decompressor keeps no state between calls, and
// making one allocates and clears a table of its own, a cost that a call
// per frame would pay again for every small frame.
libdeflate_decompressor* ThreadDecompressor() {
  thread_local std::unique_ptr<libdeflate_decompressor, FreeDecompressor> decompressor(
      libdeflate_alloc_decompressor());
  return decompressor.get();
}

}  // namespace
#endif

ZIP_RESULT UnCompress(unsigned char* out, int* outLen, const unsigned char* in, int inLen) {
  if (outLen == nullptr || *outLen < 0 || inLen < 0) return ZIP_ERROR_PARAM;
  if ((out == nullptr && *outLen > 0) || (in == nullptr && inLen > 0)) return ZIP_ERROR_PARAM;

  // Neither library may be handed a null buffer, even of length 0.
  unsigned char none = 0;
  if (out == nullptr) out = &none;
  if (in == nullptr) in = &none;

#if defined(ZQ_MEMZIP_LIBDEFLATE)
  libdeflate_decompressor* decompressor = ThreadDecompressor();
  if (decompressor == nullptr) return ZIP_ERROR_MEMORY;
  std::size_t produced = 0;
  const libdeflate_result result = libdeflate_zlib_decompress(
      decompressor, in, static_cast<std::size_t>(inLen), out, static_cast<std::size_t>(*outLen),
      &produced);
  switch (result) {
    case LIBDEFLATE_SUCCESS:
      *outLen = static_cast<int>(produced);
      return ZIP_OK;
    case LIBDEFLATE_INSUFFICIENT_SPACE:
      return ZIP_ERROR_BUFFER;
    default:
      return ZIP_ERROR_DATA;
  }
#else
  z_stream stream{};
  stream.next_in = const_cast<unsigned char*>(in);
  stream.avail_in = static_cast<uInt>(inLen);
  stream.next_out = out;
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
#endif
}

}  // namespace Memzip

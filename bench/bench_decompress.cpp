// One-shot decoding of zlib-format reply frames: zlib's inflate against
// libdeflate's libdeflate_zlib_decompress, on frames that hold record-text
// blocks of the size a search reply carries (a few KB to a few MB), and
// Memzip::UnCompress itself.
//
//   bench_decompress --benchmark_counters_tabular=true
#include <libdeflate.h>
#include <zlib.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#ifdef ZQ_BENCH_MEMZIP
#include "Memzip.h"
#endif

namespace {

// MakeRecords picks from these with number(10), so that limit must change with the count of keys.
const char* const kFormatKeys[] = {"WMA96", "WMA128", "MP3128", "MP3192", "MP3H",
                                   "AAC48", "AL",     "MV500",  "MVH",    "EXMVH"};

// Record-text blocks as the search server sends them: CR LF line ends, each
// block followed by CR LF CR LF, invented but realistically varied values
// (GBK bytes in titles and users, numbers in the format descriptors).
std::string MakeRecords(std::size_t targetBytes) {
  // The fixed seed gives the same text for a size in every run of a build, so timings of separate
  // runs compare.
  std::mt19937 random(20240501);
  auto number = [&random](std::uint32_t limit) { return random() % limit; };
  auto gbk = [&](int characters) {
    std::string text;
    for (int i = 0; i < characters; ++i) {
      // Two bytes a character: the lead falls in 0xB0 to 0xF7, the trail in 0xA1 to 0xFE, so
      // neither can be mistaken for CR, LF or '='.
      text += static_cast<char>(0xB0 + number(0x48));
      text += static_cast<char>(0xA1 + number(0x5E));
    }
    return text;
  };
  std::string text;
  // Only whole records are added, so the text ends at or a little past targetBytes; the "plain"
  // counter shows the real size.
  for (int n = 0; text.size() < targetBytes; ++n) {
    text += "MUSICRID=MUSIC_" + std::to_string(1000000 + number(9000000)) + "\r\n";
    text += "TAG=" + gbk(2 + static_cast<int>(number(6))) + "\r\n";
    text += "MVPROVIDER=" + std::to_string(number(20)) + "\r\n";
    const int formats = 2 + static_cast<int>(number(8));
    // A record gets 2 to 9 format lines, and the same key may come up twice in it.
    for (int f = 0; f < formats; ++f) {
      text += kFormatKeys[number(10)];
      text += "=S1:" + std::to_string(random()) + "|S2:" + std::to_string(random()) +
              "|SIZE:" + std::to_string(500000 + number(20000000)) +
              "|BT:" + std::to_string(32 + number(300)) + "\r\n";
    }
    text += "UPLOAD_USER=" + gbk(3) + std::to_string(number(100000)) + "\r\n";
    // The fixed digits keep each date valid: years 2010 to 2024, months 01 to 09, days 10 to 19.
    text += "UPLOAD_TIME=20" + std::to_string(10 + number(15)) + "-0" +
            std::to_string(1 + number(9)) + "-1" + std::to_string(number(10)) + "\r\n";
    text += "\r\n\r\n";
  }
  return text;
}

// plain is both the expected output and the measure of the output buffer; packed is the same text
// as one zlib stream.
struct Frame {
  std::string plain;
  std::vector<unsigned char> packed;
};

// Builds the frame of a size on first use and returns it again afterwards, so the decoders
// compared at a size read identical bytes. Frames are held by pointer and never freed, which keeps
// earlier references valid when the list grows. The list has no lock: that holds while the
// benchmarks are registered without threads.
const Frame& FrameOf(std::size_t targetBytes) {
  static std::vector<std::pair<std::size_t, Frame*>> frames;
  for (auto& entry : frames) {
    if (entry.first == targetBytes) return *entry.second;
  }
  Frame* frame = new Frame;
  frame->plain = MakeRecords(targetBytes);
  // packedLength goes into compress2 as the room available, here zlib's worst case, and comes back
  // as the bytes written. The resize after it drops the unused tail, since the decoders take
  // packed.size() as their input length.
  uLongf packedLength = compressBound(static_cast<uLong>(frame->plain.size()));
  frame->packed.resize(packedLength);
  if (compress2(frame->packed.data(), &packedLength,
                reinterpret_cast<const Bytef*>(frame->plain.data()),
                static_cast<uLong>(frame->plain.size()), Z_DEFAULT_COMPRESSION) != Z_OK) {
    throw std::runtime_error("compress2 failed");
  }
  frame->packed.resize(packedLength);
  frames.emplace_back(targetBytes, frame);
  return *frame;
}

// Throughput is counted in decoded bytes, not packed ones: 1000 iterations over a plain text of
// 4100 bytes report 4,100,000 bytes. It is called after the timing loop, when the iteration count
// is final.
void Count(benchmark::State& state, const Frame& frame) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(frame.plain.size()));
  state.counters["plain"] = static_cast<double>(frame.plain.size());
  state.counters["packed"] = static_cast<double>(frame.packed.size());
}

// Compares the output of the last iteration only, outside the timed loop. The length is tested
// first: out is as long as plain, so once the lengths agree the copied range lies within out.
void Check(benchmark::State& state, const Frame& frame, std::size_t produced,
           const std::vector<unsigned char>& out) {
  if (produced != frame.plain.size() ||
      std::string(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(produced)) !=
          frame.plain) {
    state.SkipWithError("decoded bytes differ");
  }
}

// zlib: inflateInit, one inflate with Z_FINISH, inflateEnd.
void BM_Zlib(benchmark::State& state) {
  const Frame& frame = FrameOf(static_cast<std::size_t>(state.range(0)));
  std::vector<unsigned char> out(frame.plain.size());
  std::size_t produced = 0;
  for (auto _ : state) {
    // Zeroing the stream leaves zalloc, zfree and opaque null, which tells inflateInit to use
    // zlib's own allocator.
    z_stream stream{};
    stream.next_in = const_cast<unsigned char*>(frame.packed.data());
    stream.avail_in = static_cast<uInt>(frame.packed.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    inflateInit(&stream);
    // The whole input and room for the whole output are given at once, so a single call must reach
    // Z_STREAM_END; any other status means the frame was not fully decoded.
    const int status = inflate(&stream, Z_FINISH);
    produced = stream.total_out;
    inflateEnd(&stream);
    if (status != Z_STREAM_END) state.SkipWithError("inflate failed");
    benchmark::DoNotOptimize(out.data());
  }
  Check(state, frame, produced, out);
  Count(state, frame);
}

// libdeflate with a decompressor allocated and freed per call.
void BM_Libdeflate(benchmark::State& state) {
  const Frame& frame = FrameOf(static_cast<std::size_t>(state.range(0)));
  std::vector<unsigned char> out(frame.plain.size());
  std::size_t produced = 0;
  for (auto _ : state) {
    // Allocation is timed here on purpose: the difference from BM_LibdeflateReused is what a
    // decompressor per call costs.
    libdeflate_decompressor* decompressor = libdeflate_alloc_decompressor();
    // Because produced is passed, libdeflate accepts output shorter than out as success, so it is
    // Check that catches a wrong length.
    const libdeflate_result result = libdeflate_zlib_decompress(
        decompressor, frame.packed.data(), frame.packed.size(), out.data(), out.size(), &produced);
    libdeflate_free_decompressor(decompressor);
    if (result != LIBDEFLATE_SUCCESS) state.SkipWithError("libdeflate failed");
    benchmark::DoNotOptimize(out.data());
  }
  Check(state, frame, produced, out);
  Count(state, frame);
}

// libdeflate with one decompressor kept for the thread.
void BM_LibdeflateReused(benchmark::State& state) {
  const Frame& frame = FrameOf(static_cast<std::size_t>(state.range(0)));
  std::vector<unsigned char> out(frame.plain.size());
  std::size_t produced = 0;
  // No state carries over from one call to the next, so one decompressor serves all iterations,
  // though two threads may not use it at once.
  libdeflate_decompressor* decompressor = libdeflate_alloc_decompressor();
  for (auto _ : state) {
    const libdeflate_result result = libdeflate_zlib_decompress(
        decompressor, frame.packed.data(), frame.packed.size(), out.data(), out.size(), &produced);
    if (result != LIBDEFLATE_SUCCESS) state.SkipWithError("libdeflate failed");
    benchmark::DoNotOptimize(out.data());
  }
  libdeflate_free_decompressor(decompressor);
  Check(state, frame, produced, out);
  Count(state, frame);
}

#ifdef ZQ_BENCH_MEMZIP
// What the song cache library calls.
void BM_Memzip(benchmark::State& state) {
  const Frame& frame = FrameOf(static_cast<std::size_t>(state.range(0)));
  std::vector<unsigned char> out(frame.plain.size());
  int produced = 0;
  for (auto _ : state) {
    // produced carries the room in out into the call and the decoded length back, so it has to be
    // set again before each call.
    produced = static_cast<int>(out.size());
    if (Memzip::UnCompress(out.data(), &produced, frame.packed.data(),
                           static_cast<int>(frame.packed.size())) != Memzip::ZIP_OK) {
      state.SkipWithError("UnCompress failed");
    }
    benchmark::DoNotOptimize(out.data());
  }
  Check(state, frame, static_cast<std::size_t>(produced), out);
  Count(state, frame);
}
#endif

// Frame sizes: a few records, a group of ten, a large batch, a huge reply.
void Sizes(benchmark::internal::Benchmark* benchmark) {
  // Each value reaches the benchmarks as range(0), the target for the plain text rather than the
  // packed size: 4L << 10 is 4096 bytes, 4L << 20 is 4194304.
  for (long size : {4L << 10, 32L << 10, 256L << 10, 1L << 20, 4L << 20}) benchmark->Arg(size);
}

BENCHMARK(BM_Zlib)->Apply(Sizes);
BENCHMARK(BM_Libdeflate)->Apply(Sizes);
BENCHMARK(BM_LibdeflateReused)->Apply(Sizes);
#ifdef ZQ_BENCH_MEMZIP
BENCHMARK(BM_Memzip)->Apply(Sizes);
#endif

}  // namespace

BENCHMARK_MAIN();

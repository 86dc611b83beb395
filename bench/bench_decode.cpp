// What decoding and parsing a 1000-record reply (frames of ten records, the
// reply of bench_paths' (c)) costs, built up one stage at a time, beside
// inflating its frames alone: so that the cost of each stage is the
// difference between two lines of one run.
//
//   inflate            libdeflate_zlib_decompress of every frame, one
//                      decompressor and one output buffer reused
//   frames             ReadReplyFrames with Memzip::UnCompress: the frame
//                      buffers and the frame's text
//   frames+blocks      and each song block appended to a list of texts, as
//                      ParseNetString appends them to the job's
//   frames+blocks+new  and an empty record made for each text
//   frames+blocks+copy and for each text a copy of its record, filled
//                      beforehand: the records' strings and format lists
//                      without reading any text, the floor that the
//                      record's layout sets for filling it (bench_paths
//                      times the same stage as (c)'s limit)
//   path               and each record filled (FillRecord): what (c) times
//   fill               FillRecord alone, with a new record, over the texts
//
// The records are deleted outside the timed part.
#include <benchmark/benchmark.h>
#include <libdeflate.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <list>
#include <string_view>
#include <sstream>
#include <string>
#include <vector>

#include "CacheSongInfo.h"
#include "Catalog.h"
#include "ReplyTexts.h"
#include "ReplyWriter.h"
#include "codec/SongCacheCodec.h"

namespace {

constexpr int kRecords = 1000;
constexpr int kRecordsPerFrame = 10;

struct Reply {
  Reply() {
    // The first records of bench_paths' generated catalog.
    songcache::GeneratorOptions options;
    options.count = kRecords;
    std::ostringstream text;
    songcache::WriteGeneratedCatalog(text, options);
    catalog = songcache::Catalog::Parse(text.str(), "generated catalog");
    std::vector<const std::string*> blocks;
    for (const songcache::CatalogRecord& record : catalog.records()) {
      blocks.push_back(&record.block);
      texts.push_back(record.block);
    }
    bytes = songcache::PackReply(blocks, kRecordsPerFrame);
    filled.reserve(texts.size());
    for (const std::string& text : texts) {
      filled.emplace_back(std::string());
      FillRecord(filled.back(), text);
    }
  }
  songcache::Catalog catalog;
  std::vector<std::string> texts;  // the record texts, as the blocks hold them
  std::string bytes;               // the reply
  std::vector<CCacheSongInfo> filled;  // a record filled from each text
};

const Reply& TheReply() {
  static const Reply reply;
  return reply;
}

// Times the reply's song blocks appended to a list of texts, then
// make(text, i) for each text i, whose records are deleted outside the
// timed part.
template <typename Make>
void TimeRecordsOfTexts(benchmark::State& state, Make make) {
  const std::string& reply = TheReply().bytes;
  std::vector<CCacheSongInfo*> records;
  records.reserve(kRecords);
  for (auto _ : state) {
    bench::RecordsOfReply(reply, make, &records);
    state.PauseTiming();
    for (CCacheSongInfo* record : records) delete record;
    records.clear();
    state.ResumeTiming();
  }
}

void BM_Inflate(benchmark::State& state) {
  const std::string& reply = TheReply().bytes;
  libdeflate_decompressor* decompressor = libdeflate_alloc_decompressor();
  std::vector<unsigned char> out(1 << 20);
  bool failed = false;
  for (auto _ : state) {
    // The frames: two little-endian lengths (plain, packed), then the data.
    std::size_t at = 0;
    while (at + 8 <= reply.size()) {
      std::uint32_t plain = 0;
      std::uint32_t packed = 0;
      for (int i = 3; i >= 0; --i) {
        plain = plain << 8 | static_cast<unsigned char>(reply[at + i]);
        packed = packed << 8 | static_cast<unsigned char>(reply[at + 4 + i]);
      }
      at += 8;
      std::size_t produced = 0;
      failed |= libdeflate_zlib_decompress(decompressor, reply.data() + at, packed, out.data(),
                                           plain, &produced) != LIBDEFLATE_SUCCESS;
      benchmark::DoNotOptimize(out.data());
      at += packed;
    }
  }
  libdeflate_free_decompressor(decompressor);
  if (failed) state.SkipWithError("inflate failed");
}

void BM_Frames(benchmark::State& state) {
  const std::string& reply = TheReply().bytes;
  for (auto _ : state) {
    bench::ForEachFrameText(reply,
                            [](const std::string& text) { benchmark::DoNotOptimize(text.data()); });
  }
}

void BM_FramesBlocks(benchmark::State& state) {
  const std::string& reply = TheReply().bytes;
  std::size_t kept = 0;
  for (auto _ : state) {
    std::list<std::string> texts;
    bench::AppendSongBlocks(reply, &texts);
    kept = texts.size();
  }
  if (kept != static_cast<std::size_t>(kRecords)) state.SkipWithError("blocks missing");
}

void BM_FramesBlocksNew(benchmark::State& state) {
  TimeRecordsOfTexts(state, [](const std::string&, std::size_t) {
    return new CCacheSongInfo(std::string());
  });
}

void BM_FramesBlocksCopy(benchmark::State& state) {
  const std::string& reply = TheReply().bytes;
  const std::vector<CCacheSongInfo>& filled = TheReply().filled;
  std::vector<CCacheSongInfo*> records;
  records.reserve(kRecords);
  for (auto _ : state) {
    bench::CopyRecordsOfReply(reply, filled, &records);
    state.PauseTiming();
    for (CCacheSongInfo* record : records) delete record;
    records.clear();
    state.ResumeTiming();
  }
}

// The path as the query job takes it: the frames' texts held with views of
// their song blocks (no copy of a block), a record filled from each view.
void BM_Path(benchmark::State& state) {
  const std::string& reply = TheReply().bytes;
  std::vector<CCacheSongInfo*> records;
  records.reserve(kRecords);
  for (auto _ : state) {
    bench::FilledRecordsOfReply(reply, &records);
    state.PauseTiming();
    for (CCacheSongInfo* record : records) delete record;
    records.clear();
    state.ResumeTiming();
  }
}

void BM_Fill(benchmark::State& state) {
  const std::vector<std::string>& texts = TheReply().texts;
  std::vector<CCacheSongInfo*> records;
  records.reserve(kRecords);
  std::string scratch;
  for (auto _ : state) {
    for (const std::string& text : texts) {
      CCacheSongInfo* record = new CCacheSongInfo(std::string());
      records.push_back(record);
      FillRecord(*record, text, scratch);
    }
    state.PauseTiming();
    for (CCacheSongInfo* record : records) delete record;
    records.clear();
    state.ResumeTiming();
  }
}

}  // namespace

BENCHMARK(BM_Inflate)->Name("decode/inflate")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Frames)->Name("decode/frames")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FramesBlocks)->Name("decode/frames+blocks")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FramesBlocksNew)->Name("decode/frames+blocks+new")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FramesBlocksCopy)->Name("decode/frames+blocks+copy")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Path)->Name("decode/path")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Fill)->Name("decode/fill")->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();

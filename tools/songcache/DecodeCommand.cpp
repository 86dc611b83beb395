// songcache decode: a captured search reply, frame by frame, with the
// records it carries, read by the library's own frame and block readers.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "Args.h"
#include "Charset.h"
#include "Commands.h"
#include "RecordOutput.h"
#include "protocol/ReplyReader.h"
#include "protocol/ResponseBlocks.h"
#include "record/RecordParser.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

namespace songcache {

const char kDecodeUsage[] =
    "usage: songcache decode [--json] [--charset NAME] [FILE]\n"
    "\n"
    "Reads a search server's reply as captured (FILE, or standard input when\n"
    "FILE is missing or \"-\") and prints its frames, where and why the reading\n"
    "stopped (with the message the library logs), and the records they carry.\n"
    "Exit status 0 when the reply was read to its end, 1 when a frame failed.\n"
    "\n"
    "  --json          print one JSON object: {\"frames\": [...], \"stop\": {...},\n"
    "                  \"records\": [...]}\n"
    "  --charset NAME  character set of the records' texts (default GBK)\n";

namespace {

struct FrameReport {
  std::size_t offset = 0;
  FrameInfo info;
  int blocks = 0;       // blocks cut from the text
  int records = 0;      // blocks that name a song
  std::size_t unread = 0;  // bytes after the last block that make no block
};

const char* StopName(ReplyStop stop) {
  switch (stop) {
    case ReplyStop::kEnd: return "end";
    case ReplyStop::kShortHeader: return "short-header";
    case ReplyStop::kLargeSize: return "large-size";
    case ReplyStop::kShortData: return "short-data";
    case ReplyStop::kUnCompressError: return "uncompress-error";
    default: return "unknown";
  }
}

std::string ReadInput(const std::string& path) {
  std::ostringstream bytes;
  if (path.empty() || path == "-") {
#if defined(_WIN32)
    _setmode(_fileno(stdin), _O_BINARY);
#endif
    bytes << std::cin.rdbuf();
    return bytes.str();
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw CommandError("cannot read " + path);
  bytes << in.rdbuf();
  return bytes.str();
}

std::string JsonStringOrNull(const char* text) {
  return text == nullptr ? std::string("null") : JsonString(text);
}

}  // namespace

int DecodeCommand(const GlobalOptions& /*global*/, const Args& args) {
  bool json = false;
  std::string charset = "GBK";
  const ParsedArgs parsed = ParseArgs(args, [&](const std::string& name, OptionValue& value) {
    if (name == "--json") {
      value.NoValue();
      json = true;
    } else if (name == "--charset") {
      charset = value.Value();
    } else {
      UnknownOption(name);
    }
  });
  if (parsed.help) {
    std::cout << kDecodeUsage;
    return 0;
  }
  if (parsed.operands.size() > 1) throw UsageError("decode reads one file");
  TextConverter converter(charset);
  const std::string reply = ReadInput(parsed.operands.empty() ? "" : parsed.operands[0]);

  std::size_t position = 0;
  std::size_t frameStart = 0;
  std::vector<FrameReport> frames;
  std::vector<RecordView> records;
  const ReplyReadFunction read = [&](void* buffer, std::int32_t* count) -> int {
    const std::size_t left = reply.size() - position;
    const std::size_t n = static_cast<std::size_t>(*count) < left ? *count : left;
    if (n > 0) reply.copy(static_cast<char*>(buffer), n, position);
    position += n;
    *count = static_cast<std::int32_t>(n);
    return n > 0 ? 1 : 0;
  };
  const FrameFunction onFrame = [&](const FrameInfo& info, const std::string& text) {
    FrameReport frame;
    frame.offset = frameStart;
    frame.info = info;
    std::size_t blockPosition = 0;
    std::string block;
    while (GetNextBlock(text, blockPosition, block) == 1) ++frame.blocks;
    frame.unread = text.size() - blockPosition;
    ForEachSongBlock(text, [&](const std::string& songBlock) {
      CCacheSongInfo record("");
      FillRecord(record, songBlock);
      records.push_back(ViewOf(record, converter));
      ++frame.records;
    });
    frames.push_back(frame);
    frameStart = position;
  };
  FrameInfo failed;
  const ReplyStop stop = ReadReplyFrames(read, onFrame, &failed);
  const char* message = ReplyStopMessage(stop);
  const std::size_t trailing = reply.size() - frameStart;

  std::ostringstream out;
  if (json) {
    out << "{\"frames\": [";
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const FrameReport& f = frames[i];
      if (i > 0) out << ", ";
      out << "{\"offset\": " << f.offset
          << ", \"uncompressedLength\": " << f.info.uncompressedLength
          << ", \"compressedLength\": " << f.info.compressedLength
          << ", \"bytesRead\": " << f.info.bytesRead << ", \"produced\": " << f.info.produced
          << ", \"blocks\": " << f.blocks << ", \"records\": " << f.records
          << ", \"unreadBytes\": " << f.unread << "}";
    }
    out << "], \"stop\": {\"offset\": " << frameStart << ", \"reason\": "
        << JsonString(StopName(stop)) << ", \"message\": " << JsonStringOrNull(message);
    if (stop != ReplyStop::kEnd) {
      out << ", \"uncompressedLength\": " << failed.uncompressedLength
          << ", \"compressedLength\": " << failed.compressedLength
          << ", \"bytesRead\": " << failed.bytesRead;
    }
    out << ", \"trailingBytes\": " << trailing << "}, \"records\": ";
    WriteRecordsJson(out, records);
    out << "}\n";
  } else {
    out << "reply of " << reply.size() << " bytes\n";
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const FrameReport& f = frames[i];
      out << "frame " << (i + 1) << " at byte " << f.offset << ": text "
          << f.info.uncompressedLength << " bytes, compressed " << f.info.compressedLength
          << " bytes";
      if (f.info.bytesRead < f.info.compressedLength) {
        out << " (only " << f.info.bytesRead << " came)";
      }
      if (f.info.produced != f.info.uncompressedLength) {
        out << ", " << f.info.produced << " bytes decompressed";
      }
      out << "; " << f.blocks << (f.blocks == 1 ? " block, " : " blocks, ") << f.records
          << (f.records == 1 ? " record" : " records");
      if (f.unread > 0) out << "; " << f.unread << " bytes after the last block are no block";
      out << "\n";
    }
    if (stop == ReplyStop::kEnd) {
      out << "end of the reply at byte " << frameStart;
      if (trailing > 0) out << " (" << trailing << " bytes too few for a frame header)";
      out << "\n";
    } else {
      out << "stopped at byte " << frameStart << ": " << (message ? message : StopName(stop))
          << " (frame " << (frames.size() + 1);
      if (stop == ReplyStop::kShortHeader) {
        out << ": " << trailing << " bytes left for its 8-byte header";
      } else {
        out << " announced text " << failed.uncompressedLength << " bytes, compressed "
            << failed.compressedLength << " bytes";
        if (stop == ReplyStop::kUnCompressError) out << ", " << failed.bytesRead << " came";
      }
      out << ")\n";
    }
    out << records.size() << (records.size() == 1 ? " record\n" : " records\n");
    WriteRecordsTable(out, records);
  }
  std::cout << out.str() << std::flush;
  if (!std::cout) return 1;
  return stop == ReplyStop::kEnd ? 0 : 1;
}

}  // namespace songcache

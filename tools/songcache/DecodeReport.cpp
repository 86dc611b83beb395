/*
 * Feeds a reply held in memory to ReadReplyFrames through a read callback, gathers figures and
 * records in a frame callback, and prints them once the reading has stopped. The two callbacks
 * share position, the next byte to hand out, and frameStart, which catches up with position after
 * each completed frame. When the reading stops, frameStart is therefore the offset of the frame
 * that failed or of the reply's end. The JSON and the text form are printed from the same
 * collected data.
 */
#include "DecodeReport.h"

#include <cstdint>
#include <vector>

#include "Charset.h"
#include "RecordOutput.h"
#include "codec/SongCacheCodec.h"

namespace songcache {

namespace {

// Describes a frame that was handed to the frame callback. The frame that stopped the reading has
// no entry; its lengths are in failed.
struct FrameReport {
  std::size_t offset = 0;
  FrameInfo info;
  int blocks = 0;       // blocks cut from the text
  int records = 0;      // blocks that name a song
  std::size_t unread = 0;  // bytes after the last block that make no block
};

// These names are the "reason" values of the JSON output, so changing one changes what readers of
// that output see.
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

std::string JsonStringOrNull(const char* text) {
  return text == nullptr ? std::string("null") : JsonString(text);
}

}  // namespace

bool WriteReplyReport(const std::string& reply, bool json, TextConverter& converter,
                      std::ostream& out) {
  std::size_t position = 0;
  std::size_t frameStart = 0;
  std::vector<FrameReport> frames;
  std::vector<RecordView> records;
  // Hands out at most what is left and reports the real number through count. With 20 bytes and
  // position 16, a request for 8 copies 4, sets count to 4 and returns 1; the next request gets 0
  // and returns 0.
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
    // The text is walked twice: first to count every block, then by ForEachSongBlock for those
    // that name a song. A frame can thus show more blocks than records.
    std::size_t blockPosition = 0;
    std::string block;
    while (GetNextBlock(text, blockPosition, block) == 1) ++frame.blocks;
    // blockPosition stands after the last whole block once GetNextBlock finds no more, so the
    // difference is the tail that makes no block.
    frame.unread = text.size() - blockPosition;
    ForEachSongBlock(text, [&](const std::string& songBlock) {
      CCacheSongInfo record("");
      FillRecord(record, songBlock);
      // record ends with this call, while the view is kept until the report is printed.
      records.push_back(ViewOf(record, converter));
      ++frame.records;
    });
    frames.push_back(frame);
    // Must come after frame.offset was taken from the old value. A first frame of an 8-byte header
    // and 100 compressed bytes moves it from 0 to 108.
    frameStart = position;
  };
  FrameInfo failed;
  const ReplyStop stop = ReadReplyFrames(read, onFrame, &failed);
  const char* message = ReplyStopMessage(stop);
  // Counts from the last completed frame, so after a failure it includes the failed frame's own
  // bytes. A 113-byte reply whose only frame ends at 108 leaves 5.
  const std::size_t trailing = reply.size() - frameStart;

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
    // At a normal end no frame failed, so there are no lengths to give.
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
      // A frame can be completed with fewer bytes than its header announced, or with text of
      // another length; each mismatch is shown only when it occurs.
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
      // A stop without a library message falls back to its short name here, whereas the JSON form
      // gives null. The failed frame's number is one past the completed ones.
      out << "stopped at byte " << frameStart << ": " << (message ? message : StopName(stop))
          << " (frame " << (frames.size() + 1);
      // Without a whole header no lengths were announced, so the bytes left over are shown in
      // their place.
      if (stop == ReplyStop::kShortHeader) {
        out << ": " << trailing << " bytes left for its 8-byte header";
      } else {
        out << " announced text " << failed.uncompressedLength << " bytes, compressed "
            << failed.compressedLength << " bytes";
        if (stop == ReplyStop::kUnCompressError) out << ", " << failed.bytesRead << " came";
      }
      out << ")\n";
    }
    // Records of the frames before a failure are still printed.
    out << records.size() << (records.size() == 1 ? " record\n" : " records\n");
    WriteRecordsTable(out, records);
  }
  return stop == ReplyStop::kEnd;
}

}  // namespace songcache

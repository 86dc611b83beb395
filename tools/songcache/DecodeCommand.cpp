// songcache decode: a captured search reply, frame by frame, with the
// records it carries, read by the library's own frame and block readers.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <system_error>

#include "Args.h"
#include "Charset.h"
#include "Commands.h"
#include "DecodeReport.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

namespace songcache {

// The limit in this text is kMaxReplyBytes written out, 64 * 1024 * 1024 = 67108864, so the two
// must change together.
const char kDecodeUsage[] =
    "usage: songcache decode [--json] [--charset NAME] [FILE]\n"
    "\n"
    "Reads a search server's reply as captured (FILE, or standard input when\n"
    "FILE is missing or \"-\") and prints its frames, where and why the reading\n"
    "stopped (with the message the library logs), and the records they carry.\n"
    "Exit status 0 when the reply was read to its end, 1 when a frame failed.\n"
    "FILE must be a regular file; decode reads at most 64 MiB (67108864 bytes)\n"
    "and refuses a longer input.\n"
    "\n"
    "  --json          print one JSON object: {\"frames\": [...], \"stop\": {...},\n"
    "                  \"records\": [...]}\n"
    "  --charset NAME  character set of the records' texts (default GBK)\n";

namespace {

// The most decode reads: six frames of the largest size the reply format
// allows, far more than the library's requests of ten rids get.
constexpr std::size_t kMaxReplyBytes = 64u * 1024 * 1024;

// Up to kMaxReplyBytes of in; a longer input is refused.
std::string ReadBounded(std::istream& in, const std::string& name) {
  std::string bytes;
  char buffer[65536];
  // A last, short chunk makes read fail but still sets gcount. An input of 70000 bytes gives
  // 65536, then a failed read with 4464, then 0, which ends the loop.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    bytes.append(buffer, static_cast<std::size_t>(in.gcount()));
    // Checked after each chunk, so an endless input is given up at most one buffer past the limit;
    // exactly kMaxReplyBytes is still accepted.
    if (bytes.size() > kMaxReplyBytes) {
      throw CommandError(name + " holds more than " + std::to_string(kMaxReplyBytes) +
                         " bytes, more than decode reads of a reply");
    }
  }
  // The end of the input also ends the loop but does not set bad(), which stands for a real read
  // error. EIO fills in when errno was left at 0.
  if (in.bad()) throw CommandError("cannot read " + name + ": " + std::strerror(errno != 0 ? errno : EIO));
  return bytes;
}

std::string ReadInput(const std::string& path) {
  if (path.empty() || path == "-") {
#if defined(_WIN32)
    // In text mode Windows would turn CR LF into LF and take byte 0x1A as the end, which would
    // damage compressed data.
    _setmode(_fileno(stdin), _O_BINARY);
#endif
    return ReadBounded(std::cin, "standard input");
  }
  std::error_code error;
  // The type is checked before the file is opened, because opening a named pipe could block until
  // a writer comes.
  const std::filesystem::file_status status = std::filesystem::status(path, error);
  if (error) throw CommandError("cannot read " + path + ": " + std::strerror(error.value()));
  if (std::filesystem::is_directory(status)) throw CommandError("cannot read " + path + ": Is a directory");
  if (!std::filesystem::is_regular_file(status)) {
    throw CommandError("cannot read " + path + ": not a regular file (give a device or a pipe as standard input)");
  }
  // Opening a stream need not set errno, so an old value is cleared first and ENOENT stands in
  // when none is set.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw CommandError("cannot read " + path + ": " + std::strerror(errno != 0 ? errno : ENOENT));
  return ReadBounded(in, path);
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
  // Help is answered before the operands are counted and before any input is read, so it works
  // beside surplus operands.
  if (parsed.help) {
    std::cout << kDecodeUsage;
    return 0;
  }
  if (parsed.operands.size() > 1) throw UsageError("decode reads one file");
  // Built before the input is read, so that an unknown character set is reported without waiting
  // for standard input.
  TextConverter converter(charset);
  const std::string reply = ReadInput(parsed.operands.empty() ? "" : parsed.operands[0]);

  // The report is gathered in memory, so an exception while it is being made leaves standard
  // output empty.
  std::ostringstream out;
  const bool wholeReply = WriteReplyReport(reply, json, converter, out);
  std::cout << out.str() << std::flush;
  // A failed write gives 1 even for a reply read to its end.
  if (!std::cout) return 1;
  return wholeReply ? 0 : 1;
}

}  // namespace songcache

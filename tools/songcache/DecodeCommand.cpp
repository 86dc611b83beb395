// songcache decode: a captured search reply, frame by frame, with the
// records it carries, read by the library's own frame and block readers.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "Args.h"
#include "Charset.h"
#include "Commands.h"
#include "DecodeReport.h"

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

std::string ReadInput(const std::string& path) {
  std::ostringstream bytes;
  if (path.empty() || path == "-") {
#if defined(_WIN32)
    _setmode(_fileno(stdin), _O_BINARY);
#endif
    bytes << std::cin.rdbuf();
    return bytes.str();
  }
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw CommandError("cannot read " + path + ": " + std::strerror(errno != 0 ? errno : ENOENT));
  bytes << in.rdbuf();
  if (in.bad()) throw CommandError("cannot read " + path + ": " + std::strerror(errno != 0 ? errno : EIO));
  return bytes.str();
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

  std::ostringstream out;
  const bool wholeReply = WriteReplyReport(reply, json, converter, out);
  std::cout << out.str() << std::flush;
  if (!std::cout) return 1;
  return wholeReply ? 0 : 1;
}

}  // namespace songcache

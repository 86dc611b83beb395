// The pieces of songcache that need no child process: the catalog, the
// search server's request handling and frames, and the output forms.
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <system_error>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "Args.h"
#include "Catalog.h"
#include "Charset.h"
#include "Defaults.h"
#include "RecordOutput.h"
#include "ReplyWriter.h"
#include "SearchServer.h"
#include "SystemTest.h"
#include "codec/SongCacheCodec.h"

namespace songcache {
namespace {

using ::testing::ElementsAre;

// The stype and itemset that AnswerSearch insists on; the string ends in "ids=" so that a test
// only has to append its comma-separated list.
const char kQuery[] = "stype=musicinfo&itemset=music_2014&ids=";

// A catalog that mixes the line ends and layouts the parser has to take: CR LF and bare LF, a key
// in lower case, two blank lines in a row, a separator line that holds only blanks, and a comment
// within a block. The tests below rely on its line numbers and on its three rids A, "B,1" and C.
Catalog SmallCatalog() {
  return Catalog::Parse(
      "# two songs\r\n"
      "MUSICRID=A\r\n"
      "TAG=first\r\n"
      "\r\n"
      "\r\n"
      "musicrid=B,1\n"
      "# a comment inside a block\n"
      "WMA96=S1:1|S2:2\n"
      "   \n"
      "MUSICRID=C\n",
      "small.txt");
}

// Decodes a reply with the library's own reader: the blocks of every frame.
std::vector<std::string> ReplyBlocks(const std::string& reply, int* frames) {
  // The read callback holds this by reference, so each read continues where the one before it
  // stopped.
  std::size_t position = 0;
  std::vector<std::string> blocks;
  *frames = 0;
  const ReplyStop stop = ReadReplyFrames(
      [&](void* buffer, std::int32_t* count) {
        // The reader asks for as many bytes as it likes; the last read is cut to what is left.
        // With 10 bytes asked for and 4 left, it gets 4 and a count of 4.
        const std::size_t n = std::min<std::size_t>(*count, reply.size() - position);
        reply.copy(static_cast<char*>(buffer), n, position);
        position += n;
        *count = static_cast<std::int32_t>(n);
        // Zero together with a count of zero is how the callback reports the end of the data.
        return n > 0 ? 1 : 0;
      },
      [&](const FrameInfo&, const std::string& text) {
        // The callback runs once per frame, so this counts frames, while the loop in the next line
        // may add several blocks for one of them.
        ++*frames;
        ForEachSongBlock(text, [&](const std::string& block) { blocks.push_back(block); });
      });
  // A reader that stops for another reason than the end of the data fails the calling test, even
  // if the blocks read so far look right.
  EXPECT_EQ(stop, ReplyStop::kEnd);
  return blocks;
}

// Checks that a block is stored in one form whatever line ends the text had: its lines are joined
// by CR LF, with none after the last, and the comment inside block "B,1" is dropped.
TEST(CatalogTest, BlocksKeepTheirLinesJoinedByCrLf) {
  const Catalog catalog = SmallCatalog();
  ASSERT_EQ(catalog.records().size(), 3u);
  EXPECT_EQ(catalog.Find("A")->block, "MUSICRID=A\r\nTAG=first");
  EXPECT_EQ(catalog.Find("B,1")->block, "musicrid=B,1\r\nWMA96=S1:1|S2:2");
  EXPECT_EQ(catalog.Find("B,1")->line, 6);
  EXPECT_EQ(catalog.Find("C")->block, "MUSICRID=C");
  // The key MUSICRID is matched in either case, but the rid itself is not: "a" does not find "A".
  EXPECT_EQ(catalog.Find("a"), nullptr);
}

TEST(CatalogTest, MistakesAreRefusedWithTheirLine) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"MUSICRID=A\nTAG\n", "bad.txt:2: a line without \"=\""},
      {"MUSICRID=A\n\nTAG=x\nMUSICRID=B\n", "bad.txt:3: a block must begin with its MUSICRID line"},
      {"MUSICRID=\nTAG=x\n", "bad.txt:1: an empty MUSICRID"},
      // Found by fuzz_catalog: records that the library would not read back.
      {"MUSICRID=A\n\nMUSICRID=MUSIC_0\nTAG=x\n", "bad.txt:3: MUSICRID MUSIC_0 marks no song"},
      {"MUSICRID=A\r\r\nTAG=x\n", "bad.txt:1: a MUSICRID that ends in CR"},
      {"MUSICRID=A\nMUSICRID=B\n", "bad.txt:2: a second MUSICRID line in the block of line 1"},
      {"MUSICRID=A\n\n# again\nMUSICRID=A\n", "bad.txt:4: MUSICRID A is already defined at line 1"},
  };
  for (const auto& c : cases) {
    try {
      Catalog::Parse(c.text, "bad.txt");
      // Reached only when Parse did not throw; without it a text that is wrongly accepted would
      // pass unnoticed.
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const CatalogError& error) {
      EXPECT_STREQ(error.what(), c.error) << c.text;
    }
  }
}

// The same seed must give the same bytes, so that a generated catalog can be made again; another
// seed must give other bytes.
TEST(CatalogTest, GeneratedCatalogIsValidAndFixedBySeed) {
  GeneratorOptions options;
  options.count = 200;
  options.seed = 7;
  std::ostringstream one, two, other;
  WriteGeneratedCatalog(one, options);
  WriteGeneratedCatalog(two, options);
  options.seed = 8;
  WriteGeneratedCatalog(other, options);
  EXPECT_EQ(one.str(), two.str());
  EXPECT_NE(one.str(), other.str());
  // Parsing the generated text with the strict parser shows that the generator writes nothing the
  // parser would refuse, such as a repeated rid.
  const Catalog catalog = Catalog::Parse(one.str(), "generated");
  ASSERT_EQ(catalog.records().size(), 200u);
  // Without a first number in the options the rids start at 100001, so 200 records end at 100200.
  EXPECT_NE(catalog.Find("MUSIC_100001"), nullptr);
  EXPECT_NE(catalog.Find("MUSIC_100200"), nullptr);
}

// The order of the two steps matters: were the text decoded first, the %2C inside a rid would
// become a comma and split that rid in two.
TEST(SearchRequestTest, IdsAreSplitAtCommasThenPercentDecoded) {
  EXPECT_THAT(SplitIds("A,B"), ElementsAre("A", "B"));
  // "%2C" yields a comma inside the first rid, "%25" a lone percent sign, and the incomplete "%2"
  // at the end is kept as it stands.
  EXPECT_THAT(SplitIds("a%2Cb,%25,c%2"), ElementsAre("a,b", "%", "c%2"));
  // A plus sign stays a plus sign and does not turn into a blank, and hex digits count in either
  // case. The decoded bytes need not be valid UTF-8.
  EXPECT_THAT(SplitIds("x+y%20z%d2%EC"), ElementsAre("x+y z\xD2\xEC"));
  EXPECT_THAT(SplitIds(""), ElementsAre(""));
  // Nothing is skipped between commas: two commas make three ids.
  EXPECT_THAT(SplitIds(",,"), ElementsAre("", "", ""));
  EXPECT_EQ(PercentDecode("%zz%4"), "%zz%4");
}

// Five rids are asked for and "nope" is unknown, which leaves four blocks and, at two per frame,
// two frames. C is asked for twice and is answered twice, so duplicates are not merged.
TEST(SearchRequestTest, AnswerHoldsTheKnownBlocksInTheOrderAsked) {
  const Catalog catalog = SmallCatalog();
  const SearchAnswer answer =
      AnswerSearch(catalog, std::string(kQuery) + "C,nope,B%2C1,A,C", /*recordsPerFrame=*/2);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.asked, 5u);
  EXPECT_EQ(answer.known, 4u);
  EXPECT_EQ(answer.frames, 2);
  int frames = 0;
  // Decoding the body with the library's reader checks the bytes that a client would get, not just
  // the counters that AnswerSearch reports about itself.
  EXPECT_THAT(ReplyBlocks(answer.body, &frames),
              ElementsAre("MUSICRID=C", "musicrid=B,1\r\nWMA96=S1:1|S2:2", "MUSICRID=A\r\nTAG=first",
                          "MUSICRID=C"));
  EXPECT_EQ(frames, 2);

  // Rids that are all unknown are no error: the status stays 200 and no frame is written.
  const SearchAnswer none = AnswerSearch(catalog, std::string(kQuery) + "x,y", 2);
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "");
  EXPECT_EQ(none.frames, 0);
}

TEST(SearchRequestTest, RequestsOtherThanTheLibrarysAreRefused) {
  const Catalog catalog = SmallCatalog();
  // The queries lack a needed field or give stype or itemset another value. The rid A exists in
  // the catalog, so an unknown rid cannot be the cause of the refusal.
  for (const char* query : {"", "stype=musicinfo&itemset=music_2014", "ids=A",
                            "stype=other&itemset=music_2014&ids=A",
                            "stype=musicinfo&itemset=music_2015&ids=A"}) {
    EXPECT_EQ(AnswerSearch(catalog, query, 4).status, 400) << query;
  }
}

// A frame starts with two four-byte lengths, that of the text and that of the compressed data,
// which follows them; this is where the 8 in the checks comes from.
TEST(ReplyWriterTest, FramesCarryTheirLengthsAndAtMostTheGivenNumberOfBlocks) {
  const std::string a = "MUSICRID=1", b = "MUSICRID=2", c = "MUSICRID=3";
  const std::string frame = PackFrame("MUSICRID=1\r\n\r\n");
  ASSERT_GE(frame.size(), 8u);
  // The text is 10 characters and two CR LF pairs, 14 bytes or 0x0E, with the lowest byte first.
  // The explicit length 4 is needed because a plain C string would end at the first zero byte.
  EXPECT_EQ(frame.substr(0, 4), std::string("\x0E\x00\x00\x00", 4));  // 14 bytes of text
  // Only the lowest byte of the compressed length is read, which is enough while so short a text
  // packs into fewer than 256 bytes. The cast keeps a byte above 127 from turning negative where
  // char is signed.
  EXPECT_EQ(static_cast<unsigned char>(frame[4]) + 8u, frame.size());  // compressed length
  for (int perFrame : {1, 2, 3, 10}) {
    int frames = 0;
    int decoded = 0;
    const std::string reply = PackReply({&a, &b, &c}, perFrame, &frames);
    EXPECT_THAT(ReplyBlocks(reply, &decoded), ElementsAre(a, b, c)) << perFrame;
    // Three blocks divided by perFrame, rounded up: 1 gives 3 frames, 2 gives 2, and 3 and 10 both
    // give 1.
    EXPECT_EQ(frames, (3 + perFrame - 1) / perFrame);
    EXPECT_EQ(decoded, frames);
  }
}

// The text packs the reading rules into one file: a byte order mark at the start, a section name
// with blanks and capitals around it, keys in any case, and a "server" in another section that
// must not be taken.
TEST(DefaultsTest, TheSongcacheSectionIsReadAsTheHostReadsItsFile) {
  const std::string text =
      "\xEF\xBB\xBF; comment\r\n"
      "[Netsong]\nserver=not this one\n"
      "  [ SongCache ]  \n"
      "Server = http://a:1 \r\n"
      "# server=commented\n"
      "cache-dir=\"  /with blanks  \"\n"
      "log-dir=first\nLOG-DIR=second\n"
      "empty=\n";
  // An unquoted value loses the blanks around it while a quoted one keeps them, and of two lines
  // with the same key the later one wins, so log-dir is "second".
  const struct {
    const char* key;
    bool found;
    const char* value;
  } cases[] = {
      {"server", true, "http://a:1"},
      {"cache-dir", true, "  /with blanks  "},
      {"log-dir", true, "second"},
      {"empty", true, ""},
      {"other", false, ""},
  };
  for (const auto& c : cases) {
    // Starts as the opposite of what is expected, so that the check below fails if IniValue leaves
    // the flag untouched.
    bool found = !c.found;
    EXPECT_EQ(IniValue(text, "songcache", c.key, &found), c.value) << c.key;
    EXPECT_EQ(found, c.found) << c.key;
  }
}

TEST(OutputTest, JsonStringsAreEscaped) {
  EXPECT_EQ(JsonString("plain"), "\"plain\"");
  // The quote and the backslash are escaped; the slash is left alone, as JSON allows.
  EXPECT_EQ(JsonString("q\"b\\s/"), "\"q\\\"b\\\\s/\"");
  EXPECT_EQ(JsonString("\r\n\t\b\f"), "\"\\r\\n\\t\\b\\f\"");
  // The explicit length carries the zero byte into the string. 0x7F is escaped as well, although
  // JSON does not demand it.
  EXPECT_EQ(JsonString(std::string("\x00\x1F\x7F", 3)), "\"\\u0000\\u001f\\u007f\"");
  EXPECT_EQ(JsonString("\xE5\xA4\x9C"), "\"\xE5\xA4\x9C\"");
  // Printable doubles a backslash so that text which really contains "\x0D" cannot be mistaken for
  // an escaped CR.
  EXPECT_EQ(Printable(std::string("a\r\n\\\x00", 5)), "a\\x0D\\x0A\\\\\\x00");
}

// Conversion never fails on bad bytes: each faulty byte here becomes U+FFFD, which is EF BF BD in
// UTF-8, and the text around it survives.
TEST(OutputTest, ConversionReplacesWhatIsNotText) {
  TextConverter gbk("GBK");
  EXPECT_EQ(gbk.ToUtf8("\xD2\xEC\xB2\xBD"), "\xE5\xBC\x82\xE6\xAD\xA5");  // 异步
  EXPECT_EQ(gbk.ToUtf8("ok"), "ok");
  EXPECT_EQ(gbk.ToUtf8(""), "");
  // A lead byte at the end, and one followed by a byte that cannot trail it.
  EXPECT_EQ(gbk.ToUtf8("a\xD2"), "a\xEF\xBF\xBD");
  // Only the lead byte is replaced; the newline after it is kept, so a broken character cannot
  // join two log lines. The literal is split because "b" is a hex digit and would otherwise be
  // read as part of the \x escape.
  EXPECT_EQ(gbk.ToUtf8("\xD2\x0A" "b"), "\xEF\xBF\xBD\nb");
  TextConverter utf8("UTF-8");
  // UTF-8 input is checked too and not just copied: FF can begin no character, and C3 lacks its
  // second byte.
  EXPECT_EQ(utf8.ToUtf8("\xFF" "x\xC3"), "\xEF\xBF\xBDx\xEF\xBF\xBD");
  // An unknown character set is reported when the converter is made, before any text is converted.
  EXPECT_THROW(TextConverter("NO-SUCH-CHARSET"), CommandError);
}

}  // namespace
}  // namespace songcache

namespace systemtest {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class CommandLineTest : public SystemTest {};

// Runs the binary once per row. The exit status tells the kinds of outcome apart: 0 for help and
// version, 2 for a mistake in the command line, 1 for a command that was understood but failed.
TEST_F(CommandLineTest, HelpAndMistakes) {
  const struct {
    std::vector<std::string> args;
    int status;
    const char* out;  // start of standard output
    const char* err;  // part of standard error
  } cases[] = {
      {{"--help"}, 0, "usage: songcache [--config FILE]", ""},
      {{"--help", "query"}, 0, "usage: songcache [global options] query", ""},
      {{"--help", "log"}, 0, "usage: songcache [--log-dir DIR] log", ""},
      {{"help", "--all"}, 0, "usage: songcache [--config FILE]", ""},
      {{"help", "query"}, 0, "usage: songcache [global options] query", ""},
      {{"query", "--help"}, 0, "usage: songcache [global options] query", ""},
      {{"cache", "verify", "--help"}, 0, "usage: songcache [global options] cache", ""},
      {{"serve", "-h"}, 0, "usage: songcache serve", ""},
      {{"decode", "--help"}, 0, "usage: songcache decode", ""},
      {{"gen-catalog", "--help"}, 0, "usage: songcache gen-catalog", ""},
      {{"--version"}, 0, "songcache ", ""},
      {{"-V"}, 0, "songcache ", ""},
      {{"help", "--help"}, 0, "usage: songcache [--config FILE]", ""},
      {{"help", "-h"}, 0, "usage: songcache [--config FILE]", ""},
      {{"cache", "rm", "--help"}, 0, "usage: songcache [global options] cache", ""},
      // Usage mistakes: 2, with a pointer to the command's help.
      {{}, 2, "", "no command given"},
      {{"play"}, 2, "", "unknown command 'play'\n"},
      {{"qurey", "A"}, 2, "", "unknown command 'qurey' (did you mean query?)"},
      {{"help", "cahce"}, 2, "", "unknown command 'cahce' (did you mean cache?)"},
      {{"cache", "rm"}, 2, "", "cache rm needs at least one rid"},
      {{"cache", "import"}, 2, "", "cache import needs one catalog file"},
      {{"cache", "export", "x"}, 2, "", "cache export takes no operands"},
      {{"help", "play"}, 2, "", "unknown command 'play'"},
      {{"query"}, 2, "", "query needs at least one rid\nTry 'songcache --help query'."},
      {{"query", "--timeout", "soon", "A"}, 2, "",
       "option --timeout wants a number from 0.001 to 86400, not 'soon'"},
      {{"query", "--json=yes", "A"}, 2, "", "option --json takes no value"},
      {{"query", "--server", "http://127.0.0.1:9", "A"}, 2, "",
       "unknown option --server (--server is a global option: give it before the command"},
      {{"cache"}, 2, "", "cache needs a command"},
      {{"cache", "get"}, 2, "", "cache get needs one rid"},
      {{"cache", "list", "--charset", "GBK"}, 2, "", "unknown option --charset"},
      {{"gen-catalog"}, 2, "", "gen-catalog needs --count N"},
      {{"gen-catalog", "--count", "1", "--first", "0"}, 2, "",
       "option --first wants a whole number from 1 to "},
      {{"log", "--library", "--host"}, 2, "", "--library and --host exclude each other"},
      {{"--bogus", "query", "A"}, 2, "", "unknown option --bogus"},
      // Failures: 1, with the reason.
      {{"query", "--charset", "NO-SUCH-CHARSET", "A"}, 1, "", "unknown character set"},
      {{"decode", "/nonexistent"}, 1, "", "cannot read /nonexistent: No such file or directory"},
      {{"--config", "/nonexistent", "query", "A"}, 1, "",
       "cannot read the configuration file /nonexistent: cannot be opened (No such file or directory)"},
      {{"serve", "--catalog", "/"}, 1, "", "cannot read the catalog /: Is a directory"},
      {{"serve", "--catalog", "/nonexistent"}, 1, "",
       "cannot read the catalog /nonexistent: No such file or directory"},
  };
  for (const auto& c : cases) {
    // The arguments go to the binary as they are, without the fixture's Command(), since that
    // would put global options in front and change what is being parsed.
    std::vector<std::string> args = {SongcachePath()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult result = RunProgram(args, dir_);
    // The printed argument list names the row in a failure message; the loop uses EXPECT, so one
    // bad row does not hide the ones after it.
    const std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(result.status, c.status) << label << result.err;
    EXPECT_THAT(result.out, StartsWith(c.out)) << label;
    EXPECT_THAT(result.err, HasSubstr(c.err)) << label;
  }
  // The library's version as the loaded library carries it, not the
  // headers' ("(headers)" when it is not found).
  const RunResult version = RunProgram({SongcachePath(), "--version"}, dir_);
  // [^\n]* keeps the match on one line, so the library's name must stand in the path printed next
  // to the version number.
  EXPECT_THAT(version.out, ::testing::ContainsRegex("\nZqSongCache library [0-9]+\\.[0-9]+\\.[0-9]+, "
                                                    "loaded from [^\n]*libZqSongCache"));
}

// A user without any home directory (no HOME, no XDG_STATE_HOME, no entry in
// the password database) has no default log directory: log says so, and
// reads nothing from the working directory. Needs root to become such a user.
TEST_F(CommandLineTest, LogWithoutAnyHomeSaysThereIsNoLogDirectory) {
  // Only root may switch to another user id, so elsewhere the test is skipped rather than failed.
  if (geteuid() != 0 || !std::filesystem::exists("/usr/bin/setpriv")) {
    GTEST_SKIP() << "needs root and setpriv to run as a user without a home";
  }
  // Counts up from an arbitrary number until the password database has no entry for it; an entry
  // could supply a home directory and with it a default log directory.
  uid_t stranger = 54321;
  while (getpwuid(stranger) != nullptr) ++stranger;
  const std::string id = std::to_string(stranger);
  // A log file in the working directory, which log must not take for its own.
  WriteFile(dir_ + "/SongCacheLog.txt", "a line that is not the user's log\n");
  // setpriv changes the user first, then env -i starts songcache with nothing but PATH, so that
  // HOME and XDG_STATE_HOME of the test run do not reach it.
  const RunResult result =
      RunProgram({"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups",
                  "/usr/bin/env", "-i", "PATH=/usr/bin:/bin", SongcachePath(), "log"},
                 dir_);
  EXPECT_EQ(1, result.status) << result.err;
  EXPECT_THAT(result.err, HasSubstr("there is no log directory"));
  // Any output here would mean that the planted file in the working directory had been read.
  EXPECT_EQ("", result.out);
}

TEST_F(CommandLineTest, ServeRefusesAMalformedCatalogWithFileAndLine) {
  WriteFile(Path("bad.txt"), "MUSICRID=MUSIC_1\nTAG=x\n\nMUSICRID=MUSIC_2\nno equals sign here\n");
  // Port 0 lets the system choose a free port, so a port in use cannot be the reason for the
  // failure.
  const RunResult result = RunProgram({SongcachePath(), "serve", "--catalog", Path("bad.txt"), "--port", "0"}, dir_);
  EXPECT_EQ(result.status, 1);
  EXPECT_THAT(result.err, HasSubstr(Path("bad.txt") + ":5: a line without \"=\""));
  EXPECT_THAT(result.out, ::testing::IsEmpty()) << "it must not start listening";
}

TEST_F(CommandLineTest, ServeRefusesAPortInUseAndWarnsOfAnEmptyCatalog) {
  // This server must stay alive while the second one starts, because it is what occupies the port.
  SearchServerProcess first(SampleCatalogPath(), dir_);
  const RunResult second = RunProgram(
      {SongcachePath(), "serve", "--port", std::to_string(first.port())}, dir_);
  EXPECT_EQ(second.status, 1);
  EXPECT_THAT(second.err, HasSubstr("cannot listen on 127.0.0.1:" + std::to_string(first.port()) +
                                    ": Address already in use"));
  EXPECT_THAT(second.out, ::testing::IsEmpty()) << "it must not say it listens";

  WriteFile(Path("empty.txt"), "# nothing\n");
  // A catalog with only a comment is accepted with a warning, unlike a malformed one, which ends
  // the command.
  SearchServerProcess empty(Path("empty.txt"), dir_);
  // Stopping the server before reading its log makes sure that it has finished writing.
  EXPECT_EQ(empty.Stop(), 0);
  EXPECT_THAT(empty.Log(), HasSubstr("warning: the catalog " + Path("empty.txt") + " holds no record"));
}

TEST_F(CommandLineTest, ConfigurationLinesThatCannotBeReadAreErrorsWithFileAndLine) {
  WriteFile(Path("bad.ini"), "[Http]\nConnectTimeoutMs=100\nno equals sign\n");
  const RunResult result =
      RunProgram({SongcachePath(), "--config", Path("bad.ini"), "--log-dir", Path("log"),
                  "--cache-dir", Path("cache"), "query", "A"}, dir_);
  EXPECT_EQ(result.status, 1);
  // The reason after the line number is left open; the next check covers the summary, which counts
  // the unreadable lines of the file.
  EXPECT_THAT(result.err, HasSubstr(Path("bad.ini") + ":3: "));
  EXPECT_THAT(result.err, HasSubstr("the configuration file " + Path("bad.ini") + " has 1 line"));
}

// Output is usually buffered, so a full device may show up only when the buffer is flushed; the
// command must notice that too and not exit with 0.
TEST_F(CommandLineTest, AWriteErrorOnStandardOutputIsReported) {
  ProcessOptions options;
  options.args = {SongcachePath(), "help", "--all"};
  // On Linux each write to /dev/full fails with "No space left on device".
  options.stdoutPath = "/dev/full";
  options.stderrPath = Path("err.txt");
  Process process(options);
  // A value that no exit status can have, so a status that was never filled in does not pass as a
  // result.
  int status = -1;
  // An ASSERT, since the status and the error file mean something only once the process has ended.
  ASSERT_TRUE(process.Wait(60000, &status));
  EXPECT_EQ(status, 1);
  EXPECT_THAT(ReadFile(Path("err.txt")),
              HasSubstr("cannot write to standard output: No space left on device"));
}

TEST_F(CommandLineTest, LogShowsTheLibrarysGbkLinesInTheTerminalsCharsetAndLeavesTheFiles) {
  // "异步请求" in GBK, as the library writes it.
  const std::string library = "2026-01-01 00:00:00.000 [1] CSongCacheImpl::ASYN_QuerySong: "
                              "\xD2\xEC\xB2\xBD\xC7\xEB\xC7\xF3OUT\n";
  const std::string host = "2026-01-01 00:00:00.000 [1] FileCache::Open: opened\n";
  std::filesystem::create_directories(Path("log"));
  WriteFile(Path("log/SongCacheLog.txt"), library);
  WriteFile(Path("log/ZqHostLog.txt"), host);
  // The child inherits this, and the expected UTF-8 bytes depend on it, because log converts to
  // the character set of the terminal's locale.
  ASSERT_EQ(setenv("LC_ALL", "C.UTF-8", 1), 0);
  const std::vector<std::string> command = {SongcachePath(), "--log-dir", Path("log"), "log"};
  // The same library line is expected in three forms: converted, where the four GBK characters
  // grow from 8 bytes to 12, unchanged with --raw, and converted inside a JSON string without its
  // newline.
  const struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"--library"}, "2026-01-01 00:00:00.000 [1] CSongCacheImpl::ASYN_QuerySong: "
                      "\xE5\xBC\x82\xE6\xAD\xA5\xE8\xAF\xB7\xE6\xB1\x82OUT\n"},
      {{"--library", "--raw"}, library},
      {{"--host", "--lines", "1"}, host},
      {{"--library", "--json"}, "{\"directory\": \"" + Path("log") + "\", \"files\": [{\"name\": "
                                "\"SongCacheLog.txt\", \"exists\": true, \"lines\": [\"2026-01-01 "
                                "00:00:00.000 [1] CSongCacheImpl::ASYN_QuerySong: "
                                "\xE5\xBC\x82\xE6\xAD\xA5\xE8\xAF\xB7\xE6\xB1\x82OUT\"]}]}\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = command;
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult result = RunProgram(args, dir_);
    EXPECT_EQ(result.status, 0) << ::testing::PrintToString(c.args) << result.err;
    EXPECT_EQ(result.out, c.out) << ::testing::PrintToString(c.args);
  }
  const RunResult both = RunProgram(command, dir_);
  // Without --library or --host each file's lines need a heading to tell them apart; the host's
  // log appears below one with its full path.
  EXPECT_THAT(both.out, HasSubstr("==> " + Path("log/ZqHostLog.txt") + " <==\n" + host));
  // Conversion happens on the way out only: the file still holds its GBK bytes.
  EXPECT_EQ(ReadFile(Path("log/SongCacheLog.txt")), library);
  // A log directory that does not exist is a failure, and asking for it must not create it, which
  // the check after this one confirms.
  EXPECT_EQ(RunProgram({SongcachePath(), "--log-dir", Path("nolog"), "log"}, dir_).status, 1);
  std::error_code error;
  EXPECT_FALSE(std::filesystem::exists(Path("nolog"), error)) << "log made its directory";
}

}  // namespace
}  // namespace systemtest

namespace systemtest {
namespace {

// Sets the variables for the lifetime of this object.
class ScopedEnvironment {
 public:
  // The old value is copied into saved_ before setenv runs, because setenv may invalidate the
  // pointer that getenv returned. A name should be listed once: the destructor restores in list
  // order, so a second entry would put back the first entry's value.
  explicit ScopedEnvironment(const std::vector<std::pair<std::string, std::string>>& variables) {
    for (const auto& variable : variables) {
      const char* old = getenv(variable.first.c_str());
      saved_.push_back({variable.first, old != nullptr, old != nullptr ? old : ""});
      setenv(variable.first.c_str(), variable.second.c_str(), 1);
    }
  }
  // Objects in nested scopes are destroyed in reverse order, so an inner one first brings back
  // what the outer one had set.
  ~ScopedEnvironment() {
    for (const Saved& saved : saved_) {
      if (saved.set) {
        setenv(saved.name.c_str(), saved.value.c_str(), 1);
      } else {
        // A variable that did not exist is removed again, since one left behind with an empty
        // value is not the same to a program that tests whether it exists.
        unsetenv(saved.name.c_str());
      }
    }
  }

 private:
  // The flag is needed because value alone cannot tell a variable that was empty from one that was
  // not set.
  struct Saved {
    std::string name;
    bool set;
    std::string value;
  };
  std::vector<Saved> saved_;
};

// Each source names a different port or directory, so the output shows which one won: 1 is the
// option, 2 the environment, 3 the default file, 4 a.ini and 5 b.ini.
TEST_F(CommandLineTest, OptionsThenEnvironmentThenConfigurationFileThenBuiltInDefaults) {
  // The default file, and two others, each naming its own server and
  // directories.
  auto ini = [&](const std::string& name, int port) {
    return "[songcache]\nserver = http://127.0.0.1:" + std::to_string(port) + "\ncache-dir=" +
           Path(name + "-cache") + "\nlog-dir=" + Path(name + "-log") + "\n";
  };
  std::filesystem::create_directories(Path("xdg/zqsongcache"));
  const std::string defaultFile = Path("xdg/zqsongcache/songcache.ini");
  WriteFile(Path("a.ini"), ini("a", 4));
  WriteFile(Path("b.ini"), ini("b", 5));
  // Points the home and XDG directories into the test's own directory, so that the files of
  // whoever runs the test are not read and the built-in paths can be predicted.
  const ScopedEnvironment home({{"HOME", Path("home")},
                                {"XDG_CONFIG_HOME", Path("xdg")},
                                {"XDG_CACHE_HOME", Path("xdg-cache")},
                                {"XDG_STATE_HOME", Path("xdg-state")}});
  // No server has to answer: the JSON output is searched only for the URL that was tried, which is
  // why the exit status is not checked.
  const std::vector<std::string> server = {"query", "--json", "MUSIC_1"};
  const std::vector<std::string> cache = {"cache", "verify", "--json"};
  const std::vector<std::string> log = {"log", "--json"};
  using Env = std::vector<std::pair<std::string, std::string>>;
  const struct {
    const char* name;
    // These are global options and go before the command; the loop below keeps to that order.
    std::vector<std::string> options;
    Env environment;
    bool haveDefaultFile;
    std::vector<std::string> command;
    std::string expected;  // part of standard output
  } cases[] = {
      {"server from the option", {"--server", "http://127.0.0.1:1"},
       {{"SONGCACHE_SERVER", "http://127.0.0.1:2"}}, true, server, "\"url\": \"http://127.0.0.1:1/r.s?"},
      {"server from the environment", {}, {{"SONGCACHE_SERVER", "http://127.0.0.1:2"}}, true, server,
       "\"url\": \"http://127.0.0.1:2/r.s?"},
      {"server from the default file", {}, {{"SONGCACHE_SERVER", ""}}, true, server,
       "\"url\": \"http://127.0.0.1:3/r.s?"},
      {"cache directory from the option", {"--cache-dir", Path("opt")},
       {{"SONGCACHE_CACHE_DIR", Path("env")}}, true, cache,
       "\"cacheFile\": \"" + Path("opt/ZqFileCache.sqlite") + "\""},
      {"cache directory from the environment", {}, {{"SONGCACHE_CACHE_DIR", Path("env")}}, true, cache,
       "\"cacheFile\": \"" + Path("env/ZqFileCache.sqlite") + "\""},
      {"cache directory from the default file", {}, {}, true, cache,
       "\"cacheFile\": \"" + Path("default-cache/ZqFileCache.sqlite") + "\""},
      {"cache directory built in", {}, {}, false, cache,
       "\"cacheFile\": \"" + Path("xdg-cache/zqsongcache/ZqFileCache.sqlite") + "\""},
      {"log directory from the option", {"--log-dir", Path("opt")},
       {{"SONGCACHE_LOG_DIR", Path("env")}}, true, log, "{\"directory\": \"" + Path("opt") + "\""},
      {"log directory from the environment", {}, {{"SONGCACHE_LOG_DIR", Path("env")}}, true, log,
       "{\"directory\": \"" + Path("env") + "\""},
      {"log directory from the default file", {}, {}, true, log,
       "{\"directory\": \"" + Path("default-log") + "\""},
      {"log directory built in", {}, {}, false, log,
       "{\"directory\": \"" + Path("xdg-state/zqsongcache/log") + "\""},
      // The file itself: --config, then SONGCACHE_CONFIG, then the default.
      {"file from the option", {"--config", Path("a.ini")}, {{"SONGCACHE_CONFIG", Path("b.ini")}},
       true, server, "\"url\": \"http://127.0.0.1:4/r.s?"},
      {"file from the environment", {}, {{"SONGCACHE_CONFIG", Path("b.ini")}}, true, server,
       "\"url\": \"http://127.0.0.1:5/r.s?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The default file is written or removed anew for each row, so no row depends on the one
    // before it.
    if (c.haveDefaultFile) {
      WriteFile(defaultFile, ini("default", 3));
    } else {
      std::filesystem::remove(defaultFile);
    }
    // Lives for one turn of the loop, so a SONGCACHE_ variable set for one row is gone before the
    // next.
    const ScopedEnvironment environment(c.environment);
    std::vector<std::string> args = {SongcachePath()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), c.command.begin(), c.command.end());
    const RunResult result = RunProgram(args, dir_);
    EXPECT_THAT(result.out, HasSubstr(c.expected)) << result.err;
  }
  // The built-in search URL is no environment variable's: an empty one
  // counts as unset, and a file's [Netsong] SecondSearch still applies.
  WriteFile(defaultFile, "[Netsong]\nSecondSearch=http://127.0.0.1:6/x?ids=\n");
  const ScopedEnvironment empty(std::vector<std::pair<std::string, std::string>>{{"SONGCACHE_SERVER", ""}});
  const RunResult netsong = RunProgram({SongcachePath(), "query", "--json", "MUSIC_1"}, dir_);
  // SecondSearch is a complete prefix to which only the rid is added, while a server address gets
  // the path /r.s and its query appended, as in the rows above.
  EXPECT_THAT(netsong.out, HasSubstr("\"url\": \"http://127.0.0.1:6/x?ids=MUSIC_1\"")) << netsong.err;
}

TEST_F(CommandLineTest, ServeKeepsConnectionsLogsClientsAndStopsAtOnceDespiteAnIdleOne) {
  SearchServerProcess server(SampleCatalogPath(), dir_);
  // The listening address as printed, pasted into --server.
  const RunResult query = Songcache({"query", "MUSIC_1001"}, "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(query.status, 0) << query.err;

  httplib::Client client("127.0.0.1", server.port());
  // Lets the 20 requests below travel over one connection, which the client ports in the log then
  // prove.
  client.set_keep_alive(true);
  for (int i = 0; i < 20; ++i) {
    const auto reply = client.Get("/r.s?stype=musicinfo&itemset=music_2014&ids=MUSIC_1002");
    // The result is empty when the request itself failed, so it is checked before its status is
    // read.
    ASSERT_TRUE(reply) << i;
    EXPECT_EQ(reply->status, 200);
  }
  const auto posted = client.Post("/r.s", "ids=MUSIC_1002", "application/x-www-form-urlencoded");
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 405);
  // A 405 answer has to name the methods that are allowed.
  EXPECT_EQ(posted->get_header_value("Allow"), "GET");
  // A connection left open and idle.
  ASSERT_TRUE(client.Get("/missing"));

  // The client still holds its connection open here. The steady clock is used because a change of
  // the system time cannot distort the measured duration.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3))
      << "the idle connection held the server";

  const std::string log = server.Log();
  // Matches only the GET requests for MUSIC_1002, not the query for MUSIC_1001, the POST or
  // /missing. The one group captures the client's port.
  static const std::regex kLine(
      "request GET /r\\.s ids=MUSIC_1002 status=200 known=1/1 frames=1 bytes=[0-9]+ "
      "time_ms=[0-9.]+ client=127\\.0\\.0\\.1:([0-9]+) at=20[0-9]{2}-[0-9]{2}-[0-9]{2}T"
      "[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z\n");
  // Equal ports collapse in the set: 20 lines from one connection leave one entry, and a reconnect
  // would add a second.
  std::set<std::string> ports;
  int lines = 0;
  for (std::sregex_iterator it(log.begin(), log.end(), kLine), end; it != end; ++it, ++lines) {
    ports.insert((*it)[1]);
  }
  EXPECT_EQ(lines, 20) << log;
  EXPECT_EQ(ports.size(), 1u) << "the requests did not share one connection:\n" << log;
  EXPECT_THAT(log, HasSubstr("request POST /r.s status=405 bytes=0 "));
  EXPECT_THAT(log, HasSubstr("request GET /missing status=404 "));
}

// Runs the real completion function in bash without a terminal, by filling in the variables that
// bash would set when Tab is pressed.
TEST_F(CommandLineTest, BashCompletesCommandsCacheCommandsAndOptions) {
  const struct {
    std::string line;  // the words before the cursor, then the word being completed
    std::string expected;
  } cases[] = {
      {"songcache qu", "query"},
      {"songcache --cache-dir /tmp ca", "cache"},
      {"songcache cache ex", "export"},
      {"songcache cache get --r", "--raw"},
      {"songcache query --ti", "--timeout"},
      {"songcache log --l", "--library --lines"},
      {"songcache help ser", "serve"},
  };
  for (const auto& c : cases) {
    // After -c, bash takes the script's path as $0 and the line as $1. "songcache cache ex"
    // becomes three words, so COMP_CWORD is 2 and points at "ex". A line cannot end in a blank to
    // ask for a fresh word, because read drops it.
    const RunResult result = RunProgram(
        {"/bin/bash", "-c",
         "source \"$0\"; read -ra COMP_WORDS <<< \"$1\"; COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); "
         "_songcache; echo \"${COMPREPLY[*]}\"",
         ZQ_COMPLETION_SCRIPT, c.line},
        dir_);
    // The whole output is compared, so a surplus candidate or another order fails as well: "--l"
    // must give exactly "--library --lines".
    EXPECT_EQ(result.out, c.expected + "\n") << c.line << result.err;
  }
}

}  // namespace
}  // namespace systemtest

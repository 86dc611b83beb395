// ZqLog: one whole line per call, escaped so that no message can forge a
// line, safe for many threads, rotated at a size limit, and confined to the
// log directory.
#include "ZqLog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#endif

#include "FilesAndLatches.h"
#include "ZqLogControl.h"

namespace {

using namespace std::string_literals;
using testsupport::Exists;
using testsupport::Lines;
using testsupport::ReadFile;
using ::testing::HasSubstr;
using ::testing::Not;

// Logs through the printf-style entry points, then reads the files back from scratch directories
// and compares lines, sizes and file counts. The log directory, the rotation settings, the open
// files, the noted problems and the line observer belong to the whole process, so the fixture sets
// the directory and rotation before each of its tests and closes the files afterwards. Checks that
// might hang, or that change the user id or a resource limit, run in a forked child, which sends
// its findings back through a pipe as text; an empty text means that all held.
constexpr const char* kFile = "SongCacheLog.txt";

class ZqLogTest : public ::testing::Test {
 protected:
  // 0 and -1 are both outside their ranges and so select the defaults, which keeps a small limit
  // set by one test from reaching the next.
  void SetUp() override {
    YL_SetLogDirectory(dir_.str().c_str());
    zqlog::SetRotation(0, -1);
  }
  // Runs before dir_ is destroyed, so no log file is still open in the scratch directory when that
  // goes. The null directory then puts the logger back on its default place.
  void TearDown() override {
    zqlog::CloseFiles();
    YL_SetLogDirectory(nullptr);
  }

  std::string Read(const std::string& name = kFile) { return ReadFile(dir_ / name); }
  // The message part of the only line of the file.
  std::string OnlyMessage(const std::string& name = kFile) {
    const auto lines = Lines(Read(name));
    EXPECT_EQ(1u, lines.size());
    if (lines.empty()) return std::string();
    // The first colon followed by a space ends the head: the colons in the time and in "::" have
    // no space after them. "10:11:12.345 [7] Op: a: b" therefore gives "a: b". This holds as long
    // as the operation itself has no ": " in it.
    const std::size_t colon = lines[0].find(": ");
    return colon == std::string::npos ? std::string() : lines[0].substr(colon + 2);
  }

  testsupport::ScratchSubdirectory dir_{"zqhostlibs"};
};

TEST_F(ZqLogTest, LineHoldsTimeThreadOperationAndMessage) {
  // Level 0 leaves no trace in the line, while the level 3 of the next call shows up as " (level
  // 3)" after the operation.
  YL_Log(kFile, 0, "CSongCacheImpl::ASYN_QuerySong", "%s", "\xD2\xEC\xB2\xBD\xC7\xEB\xC7\xF3OUT");
  YL_Log(kFile, 3, "Op", "n=%d", 5);
  const std::string text = Read();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ('\n', text.back());
  const auto lines = Lines(text);
  ASSERT_EQ(2u, lines.size());
  // The pattern is two literals joined: the raw one keeps the regex backslashes, and the ordinary
  // one is needed for the \x bytes, which a raw literal would not translate. regex_match has to
  // cover the whole line, so extra text at either end fails too.
  const std::regex format(
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[\d+\] CSongCacheImpl::ASYN_QuerySong: )"
      "\xD2\xEC\xB2\xBD\xC7\xEB\xC7\xF3OUT");
  EXPECT_TRUE(std::regex_match(lines[0], format)) << lines[0];
  EXPECT_THAT(lines[1], HasSubstr("] Op (level 3): n=5"));
}

// Bytes below 0x20 and 0x7F become \x with two upper-case hex digits, and a backslash is doubled.
// The doubling keeps the writing unambiguous: a real line break gives \x0A, while a message that
// spells out those four characters gives \\x0A.
TEST_F(ZqLogTest, ControlBytesAndBackslashAreEscapedEverythingElseIsKept) {
  struct Case {
    std::string message;
    std::string written;
  } cases[] = {
      {"plain", "plain"},
      {"rid\nforged line", "rid\\x0Aforged line"},
      {"a\r\nb", "a\\x0D\\x0Ab"},
      {"tab\there", "tab\\x09here"},
      {"\x1B[31mred", "\\x1B[31mred"},
      {"del\x7F", "del\\x7F"},
      {"\x01\x1F", "\\x01\\x1F"},
      {"back\\slash", "back\\\\slash"},
      {"\\x0A is not a line break", "\\\\x0A is not a line break"},
      {"\xD6\xD0\xCE\xC4 GBK", "\xD6\xD0\xCE\xC4 GBK"},
      {"\x80\xA0\xFF", "\x80\xA0\xFF"},
      {"100% %d %s %n", "100% %d %s %n"},
      {"space ~ and !", "space ~ and !"},
  };
  for (const Case& c : cases) {
    // The logger keeps its file open between calls, so it must let go before the removal; on POSIX
    // the next line would otherwise go into the file that no longer has a name. Each row needs a
    // new file because OnlyMessage expects exactly one line.
    zqlog::CloseFiles();
    std::filesystem::remove(dir_ / kFile);
    // The text goes in as an argument and never as the format, which is why the row with "%d %s
    // %n" must come out unchanged.
    YL_Log(kFile, 0, "Op", "%s", c.message.c_str());
    EXPECT_EQ(c.written, OnlyMessage()) << c.message;
  }
}

// What a caller may leave out: the operation (null or empty: "-"), the
// format (an empty message) and the "%s" argument (written "(null)").
TEST_F(ZqLogTest, NullOperationFormatAndArgumentStillMakeALine) {
  struct Case {
    const char* operation;
    const char* format;
    const char* argument;
    const char* tail;  // the line from the thread's "] " on
  } const cases[] = {
      {nullptr, "%s", "m", "] -: m"},
      {"", "%s", "m", "] -: m"},
      {"Op", nullptr, "m", "] Op: "},
      {"Op", "%s", nullptr, "] Op: (null)"},
  };
  for (const Case& c : cases) {
    // The distance from the start of the table is the row number, so each row writes a file of its
    // own, "null0.txt" to "null3.txt".
    const std::string name = "null" + std::to_string(&c - cases) + ".txt";
    YL_Log(name.c_str(), 0, c.operation, c.format, c.argument);
    const auto lines = Lines(Read(name));
    ASSERT_EQ(1u, lines.size()) << name;
    // Time and thread id differ from run to run, so the comparison starts at the bracket that
    // closes the id.
    const std::size_t at = lines[0].find("] ");
    ASSERT_NE(std::string::npos, at) << lines[0];
    EXPECT_EQ(c.tail, lines[0].substr(at)) << name;
  }
}

TEST_F(ZqLogTest, ZeroByteInTheFormattedMessageIsEscaped) {
  // "%c" with 0 puts a zero byte in the middle of the result. The message length has to come from
  // the formatting step, since a search for the terminator would stop after "a".
  YL_Log(kFile, 0, "Op", "a%cb", 0);
  EXPECT_EQ("a\\x00b", OnlyMessage());
}

TEST_F(ZqLogTest, OperationIsEscapedToo) {
  YL_Log(kFile, 0, "Op\nfake 2024-01-01", "%s", "m");
  EXPECT_THAT(Read(), HasSubstr("] Op\\x0Afake 2024-01-01: m\n"));
}

TEST_F(ZqLogTest, FormatsPrintfStyleAtAnyLength) {
  YL_Log(kFile, 0, "Op", "%d-%s-%.2f-%%-%c", 42, "x", 1.5, 'z');
  EXPECT_EQ("42-x-1.50-%-z", OnlyMessage());

  zqlog::CloseFiles();
  std::filesystem::remove(dir_ / kFile);
  // Long enough that a fixed buffer of ordinary size would cut it; the angle brackets show that
  // both ends arrived.
  const std::string longText(200000, 'q');
  YL_Log(kFile, 0, "Op", "<%s>", longText.c_str());
  EXPECT_EQ("<" + longText + ">", OnlyMessage());
}

TEST_F(ZqLogTest, AppendsToTheNamedFileOnly) {
  YL_Log("One.txt", 0, "Op", "%s", "first");
  // The second file comes between two lines for the first, so the logger has to return to
  // "One.txt" and append there rather than start it again.
  YL_Log("Two.txt", 0, "Op", "%s", "second");
  YL_Log("One.txt", 0, "Op", "%s", "third");
  EXPECT_EQ(2u, Lines(Read("One.txt")).size());
  EXPECT_THAT(Read("One.txt"), Not(HasSubstr("second")));
  EXPECT_EQ(1u, Lines(Read("Two.txt")).size());
}

TEST_F(ZqLogTest, HostLogGoesToItsOwnFile) {
  // The "%41" in the address is part of an argument and must not be taken for a conversion.
  ZqHostLog("CHttpRequestMgr::OpenFile", "status %d for %s", 404, "http://x/?a=%41");
  EXPECT_EQ("status 404 for http://x/?a=%41", OnlyMessage(ZQ_HOST_LOG_FILE));
  EXPECT_THAT(Read(ZQ_HOST_LOG_FILE), HasSubstr("] CHttpRequestMgr::OpenFile: "));
  EXPECT_FALSE(Exists(dir_ / kFile));
}

TEST_F(ZqLogTest, NameThatIsNotPlainIsRefusedAndTheLineGoesToTheHostLog) {
  testsupport::ScratchSubdirectory outside{"zqhostlibs"};
  // One name climbs out of the log directory and the other is absolute. Either would put evil.txt
  // into the second scratch directory if it were opened as given.
  const std::string escape = "../" + outside.path().filename().string() + "/evil.txt";
  const std::string absolute = (outside / "evil.txt").string();
  for (const std::string& name : {escape, absolute, "sub/evil.txt"s, "sub\\evil.txt"s,
                                  "C:evil.txt"s, ".."s, ""s}) {
    YL_Log(name.c_str(), 0, "Op", "%s", "payload");
    EXPECT_FALSE(Exists(outside / "evil.txt")) << name;
  }
  YL_Log(nullptr, 0, "Op", "%s", "payload");
  const std::string host = Read(ZQ_HOST_LOG_FILE);
  // Seven names from the loop and the null one: each refused call leaves exactly one line in the
  // host log, so the payload is redirected and not lost.
  EXPECT_EQ(8u, Lines(host).size()) << host;
  EXPECT_THAT(host, HasSubstr("refused log file name \"sub/evil.txt\"; the line was: payload"));
  // Only the host log was written in the log directory.
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    EXPECT_EQ(ZQ_HOST_LOG_FILE, entry.path().filename().string());
    ++files;
  }
  EXPECT_EQ(1, files);
}

// A plain name has 1 to 255 bytes and holds no slash, backslash, colon, control byte or "..", not
// even inside as in "a..b". Spaces and bytes above 127 are allowed.
TEST(ZqLogNameTest, PlainFileNames) {
  struct Case {
    const char* name;
    bool plain;
  } cases[] = {
      {"SongCacheLog.txt", true}, {"ZqHostLog.txt", true}, {"a b-c_d.log", true},
      {"\xC8\xD5\xD6\xBE.txt", true},  // GBK bytes
      {"", false}, {nullptr, false}, {".", false},
      {"..", false}, {"a..b", false}, {"../x", false}, {"a/b", false}, {"/abs", false},
      {"a\\b", false}, {"C:x", false}, {"x\ny", false}, {"x\x7Fy", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.plain, zqlog::IsPlainFileName(c.name)) << (c.name ? c.name : "(null)");
  }
  EXPECT_FALSE(zqlog::IsPlainFileName(std::string(256, 'a').c_str()));
  EXPECT_TRUE(zqlog::IsPlainFileName(std::string(255, 'a').c_str()));
}

TEST_F(ZqLogTest, RotatesAtTheLimitKeepingTheNewestLinesWhole) {
  // The 300 lines have some sixty bytes each, far more than three files of 2000 bytes can hold, so
  // the earliest ones must be gone at the end.
  zqlog::SetRotation(2000, 2);
  constexpr int kLines = 300;
  for (int i = 0; i < kLines; ++i) YL_Log(kFile, 0, "Op", "line %04d %s", i, "padding padding");
  const std::string current = Read();
  const std::string older = Read(std::string(kFile) + ".1");
  const std::string oldest = Read(std::string(kFile) + ".2");
  EXPECT_FALSE(Exists(dir_ / (std::string(kFile) + ".3")));
  std::vector<int> numbers;
  // Suffix .2 is older than .1, and the file without a suffix is the newest, so this order gives
  // the line numbers in the order of writing.
  for (const std::string* text : {&oldest, &older, &current}) {
    EXPECT_LE(text->size(), 2000u);
    if (text != &current) {
      // A file is left only when the next line does not fit. Lines here are shorter than 100
      // bytes, so a rotated file must be fuller than 2000 - 100. The current file may hold any
      // amount.
      EXPECT_GT(text->size(), 1900u) << "rotated before it was full";
    }
    for (const std::string& line : Lines(*text)) {
      const std::size_t at = line.find("line ");
      ASSERT_NE(std::string::npos, at) << line;
      numbers.push_back(std::atoi(line.c_str() + at + 5));
    }
  }
  // The three files hold the newest lines, in order, none cut.
  ASSERT_FALSE(numbers.empty());
  EXPECT_EQ(kLines - 1, numbers.back());
  // Each number must follow the one before it by one, across the file borders too, so a line lost
  // or doubled by a rotation shows up here.
  for (std::size_t i = 1; i < numbers.size(); ++i) EXPECT_EQ(numbers[i - 1] + 1, numbers[i]);
}

TEST_F(ZqLogTest, LineLongerThanTheLimitStillGoesOutWhole) {
  zqlog::SetRotation(100, 1);
  // The short line fits into 100 bytes and makes the file non-empty. The 500-byte message then
  // moves that file to .1 and stands alone in a new one, beyond the limit but uncut.
  YL_Log(kFile, 0, "Op", "%s", "short");
  const std::string big(500, 'b');
  YL_Log(kFile, 0, "Op", "%s", big.c_str());
  EXPECT_EQ(big, OnlyMessage());
  EXPECT_THAT(Read(std::string(kFile) + ".1"), HasSubstr(": short\n"));
}

// A line that brings the file to exactly the limit stays in it; the line
// that would take it one byte beyond starts a new file. Both while the file
// is kept open and when each line opens it anew (the size on disk decides).
TEST_F(ZqLogTest, RotatesOnlyWhenALineWouldGoBeyondTheLimit) {
  // Lines of one length: the time, this thread and messages of one size.
  YL_Log("probe.txt", 0, "Op", "line %d", 0);
  const long long line = static_cast<long long>(Read("probe.txt").size());
  ASSERT_GT(line, 10);
  // With lines of 42 bytes, a limit of 83 has no room for a second line, so each of the three gets
  // its own file and .1 ends up with the second. At 84 two lines fit exactly and the third starts
  // a new file; 85 and 125 give the same split.
  struct Case {
    long long maxBytes;
    std::size_t linesInTheFirstFile;  // .1 after three lines; the third is alone
  } const cases[] = {{2 * line - 1, 1}, {2 * line, 2}, {2 * line + 1, 2}, {3 * line - 1, 2}};
  for (const bool reopen : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE("limit " + std::to_string(c.maxBytes) + (reopen ? ", reopened" : ", kept open"));
      // The limit and the letter make the name unique, so no row finds lines that an earlier one
      // left.
      const std::string name = "edge" + std::to_string(c.maxBytes) + (reopen ? "r" : "k") + ".txt";
      zqlog::SetRotation(c.maxBytes, 1);
      for (int i = 1; i <= 3; ++i) {
        // With its file closed, the logger has no running count for it and must start from the
        // size it finds on disk.
        if (reopen) zqlog::CloseFiles();
        YL_Log(name.c_str(), 0, "Op", "line %d", i);
      }
      EXPECT_EQ(c.linesInTheFirstFile, Lines(Read(name + ".1")).size());
      EXPECT_EQ(1u, Lines(Read(name)).size());
      EXPECT_FALSE(Exists(dir_ / (name + ".2")));
    }
  }
}

// maxBytes below 1 and keepFiles below 0 select the defaults (4 MiB, two
// older files); 1 and 0 are limits of their own.
TEST_F(ZqLogTest, RotationSettingsAtTheEdgesOfTheirRanges) {
  // With a limit of 1 byte every line is too long to join another, so six lines make six files:
  // the current one and up to five older. keepFiles then decides how many of those five remain, 5,
  // 2, 1 or 0.
  struct Case {
    long long maxBytes;
    int keepFiles;
    int olderFiles;          // .1, .2, ... after six lines
    std::size_t linesLeft;   // in the current file
  } const cases[] = {
      {0, 5, 0, 6},           // the default size: no rotation
      {-1, 5, 0, 6},
      {LLONG_MIN, 5, 0, 6},
      {1, 5, 5, 1},           // every line in a file of its own
      {1, -1, 2, 1},          // the default count
      {1, INT_MIN, 2, 1},
      {1, 0, 0, 1},           // no older file kept
      {1, 1, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("SetRotation(" + std::to_string(c.maxBytes) + ", " + std::to_string(c.keepFiles) +
                 ")");
    const std::string name =
        "settings" + std::to_string(c.maxBytes) + "_" + std::to_string(c.keepFiles) + ".txt";
    zqlog::SetRotation(c.maxBytes, c.keepFiles);
    for (int i = 0; i < 6; ++i) YL_Log(name.c_str(), 0, "Op", "line %d", i);
    EXPECT_EQ(c.linesLeft, Lines(Read(name)).size());
    // Looks one suffix beyond the highest expected, .5, so that one file too many is noticed as
    // well.
    for (int n = 1; n <= 6; ++n) {
      EXPECT_EQ(n <= c.olderFiles, Exists(dir_ / (name + "." + std::to_string(n)))) << n;
    }
  }
}

TEST_F(ZqLogTest, ConcurrentWritersAcrossRotationsLoseNoLineAndCutNone) {
  // Lines of many lengths, some longer than a write the system keeps whole
  // between writers, from many threads at once, into a file that rotates
  // every few dozen lines: every line arrives once, whole, each thread's in
  // its order, and no file goes beyond the limit.
  constexpr int kThreads = 16;
  constexpr int kPerThread = 300;
  constexpr long long kMaxBytes = 64 * 1024;
  // 80 bytes are allowed for the time, thread id, operation, counters and " end" around the 6000
  // bytes of padding. The test for full files below uses this sum as the largest gap a rotation
  // may leave.
  constexpr std::size_t kLongest = 6000 + 80;  // the longest line, with its head
  // Length and letter follow from the thread and line number alone, so the reader can rebuild the
  // text and compare it. Every 25th line has 6000 bytes, the others from 20 to 587. Each thread
  // has its own letter from 'a' to 'p', so bytes mixed in from another thread would be seen.
  const auto padding = [](int t, int i) {
    const std::size_t length = i % 25 == 7 ? 6000 : static_cast<std::size_t>(20 + t * 37 + i % 13);
    return std::string(length, static_cast<char>('a' + t));
  };
  // The lines add up to nearly three million bytes, roughly forty files of this size, so 1000
  // older files is a bound that is never reached and nothing is dropped.
  zqlog::SetRotation(kMaxBytes, 1000);  // keeps every line
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t, &padding] {
      for (int i = 0; i < kPerThread; ++i) {
        YL_Log(kFile, 0, "Writer", "t%d i%d %s end", t, i, padding(t, i).c_str());
      }
    });
  }
  for (auto& writer : writers) writer.join();

  // The files from the oldest to the current one.
  std::vector<std::string> names;
  // Counts down because the highest suffix is the oldest file. Each thread's lines can then be
  // checked in one pass across all files.
  for (int n = 1000; n >= 1; --n) {
    const std::string name = std::string(kFile) + "." + std::to_string(n);
    if (Exists(dir_ / name)) names.push_back(name);
  }
  names.push_back(kFile);
  EXPECT_GT(names.size(), 10u) << "the files did not rotate";
  EXPECT_FALSE(Exists(dir_ / (std::string(kFile) + ".1001")));

  const std::regex format(R"(\S+ \S+ \[\d+\] Writer: t(\d+) i(\d+) ([a-p]+) end)");
  std::vector<int> next(kThreads, 0);  // each thread's next line number
  for (const std::string& name : names) {
    const std::string text = Read(name);
    EXPECT_LE(static_cast<long long>(text.size()), kMaxBytes) << name;
    // The current file is left out: it was not rotated and may hold only a few lines.
    if (name != kFile) {
      EXPECT_GT(static_cast<long long>(text.size() + kLongest), kMaxBytes)
          << name << " rotated before it was full";
    }
    ASSERT_FALSE(text.empty()) << name;
    EXPECT_EQ('\n', text.back()) << name;
    for (const std::string& line : Lines(text)) {
      std::smatch match;
      ASSERT_TRUE(std::regex_match(line, match, format)) << name << ": " << line.substr(0, 200);
      const int t = std::stoi(match[1]);
      const int i = std::stoi(match[2]);
      ASSERT_LT(t, kThreads);
      // A thread's lines must come with rising numbers and no gap, while lines of different
      // threads may be mixed in any way. The expected number is then set from the line found, so
      // that one missing line is reported once and not again for every line after it.
      EXPECT_EQ(next[static_cast<std::size_t>(t)], i) << "thread " << t << "'s lines out of order";
      next[static_cast<std::size_t>(t)] = i + 1;
      EXPECT_EQ(padding(t, i), match[3].str());
    }
  }
  for (int t = 0; t < kThreads; ++t) {
    // Catches lines missing at a thread's end, which leave no gap for the check above to find.
    EXPECT_EQ(kPerThread, next[static_cast<std::size_t>(t)]) << "thread " << t << " lost lines";
  }
}

#if !defined(_WIN32)
TEST_F(ZqLogTest, ProcessesSharingTheDirectoryRotateWithoutLosingLines) {
  // Processes logging to one file at once each rotate it when their own
  // count says so: the file on disk decides, and one rotation at a time,
  // so that no process moves a file over one another just made.
  constexpr int kProcesses = 3;
  constexpr int kPerProcess = 2000;
  zqlog::SetRotation(16 * 1024, 1000);  // keeps every line
  // The pipe is a starting gate. Nothing is ever written to it: a child's read returns only at end
  // of file, once every copy of the write end is closed.
  int start[2];
  ASSERT_EQ(0, pipe(start));
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t child = fork();
    ASSERT_NE(-1, child);
    if (child == 0) {
      // The child inherited the write end too. While it kept that copy open, its own read could
      // never reach end of file.
      close(start[1]);
      char byte;
      (void)!read(start[0], &byte, 1);  // returns once the parent closes its end
      for (int i = 0; i < kPerProcess; ++i) {
        YL_Log(kFile, 0, "Writer", "p%d i%d %s end", p, i, std::string(40 + i % 50, 'x').c_str());
      }
      // Leaves without running destructors or the fixture's TearDown, which would remove the
      // scratch directory that the parent and the other children still use.
      _exit(0);
    }
    children.push_back(child);
  }
  close(start[0]);
  // Opens the gate. All children exist by now, so they start writing at nearly the same time and
  // their rotations overlap.
  close(start[1]);
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  const std::regex format(R"(\S+ \S+ \[\d+\] Writer: p(\d) i(\d+) x+ end)");
  // Keyed by process and line number. A failed insert means that a line was found twice, and the
  // final size of 6000 means that none is missing. Files are visited in no particular order, so
  // the order of lines is not checked here.
  std::set<std::pair<int, int>> seen;
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    ++files;
    for (const std::string& line : Lines(ReadFile(entry.path()))) {
      std::smatch match;
      ASSERT_TRUE(std::regex_match(line, match, format)) << line;
      EXPECT_TRUE(seen.insert({std::stoi(match[1]), std::stoi(match[2])}).second) << line;
    }
  }
  EXPECT_GT(files, 10) << "the file did not rotate";
  EXPECT_EQ(static_cast<std::size_t>(kProcesses * kPerProcess), seen.size());
}
#endif

TEST_F(ZqLogTest, SetLogDirectoryCreatesItAndSwitchesFiles) {
  YL_Log(kFile, 0, "Op", "%s", "before");
  // Neither "a" nor "b" exists yet, so the logger has to make both levels.
  const auto nested = dir_ / "a" / "b";
  YL_SetLogDirectory(nested.string().c_str());
  EXPECT_TRUE(std::filesystem::is_directory(nested));
#if !defined(_WIN32)
  // The directories it made are the user's alone, whatever the umask.
  const mode_t mask = umask(0);
  umask(mask);
  for (const auto& made : {dir_ / "a", nested}) {
    struct stat status {};
    ASSERT_EQ(0, stat(made.c_str(), &status));
    // The expected mode is what mkdir with 0700 leaves: under a umask of 022 that is 0700, and a
    // directory of 0755 would fail. The mask 07777 brings the setuid, setgid and sticky bits into
    // the comparison.
    EXPECT_EQ(0700u & ~mask, status.st_mode & 07777u) << made;
  }
#endif
  // Same file name as before the switch, so a file still held open in the old directory would
  // wrongly take this line.
  YL_Log(kFile, 0, "Op", "%s", "after");
  EXPECT_THAT(ReadFile(nested / kFile), HasSubstr("after"));
  EXPECT_THAT(Read(), Not(HasSubstr("after")));
}

TEST(ZqLogHttpParamTest, NamesTheCallingOperation) {
  EXPECT_EQ("caller=CQuerySongBase::QueryFromServer",
            MakeHttpParam("CQuerySongBase::QueryFromServer", 0));
  // Flags are added only when they are not zero, and a null operation gives an empty caller
  // instead of failing.
  EXPECT_EQ("caller=Op;flags=3", MakeHttpParam("Op", 3));
  EXPECT_EQ("caller=", MakeHttpParam(nullptr, 0));
}

#if !defined(_WIN32)
TEST(ZqLogDefaultDirectoryTest, FollowsXdgStateHomeElseHome) {
  testsupport::ScratchSubdirectory home{"zqhostlibs"};
  setenv("HOME", home.str().c_str(), 1);
  setenv("XDG_STATE_HOME", "/var/state/tester", 1);
  EXPECT_EQ("/var/state/tester/zqsongcache/log", zqlog::DefaultLogDirectory());
  // A relative XDG_STATE_HOME counts as unset, as the XDG base directory rules have it, so the
  // path under HOME is used.
  setenv("XDG_STATE_HOME", "relative/ignored", 1);
  const std::string underHome = home.str() + "/.local/state/zqsongcache/log";
  EXPECT_EQ(underHome, zqlog::DefaultLogDirectory());
  unsetenv("XDG_STATE_HOME");
  EXPECT_EQ(underHome, zqlog::DefaultLogDirectory());

  // Null gives up a directory chosen earlier and returns to the default; the empty string below
  // does the same.
  YL_SetLogDirectory(nullptr);
  EXPECT_EQ(underHome, zqlog::LogDirectory());
  ZqHostLog("Op", "%s", "to the default");
  // The macro is a string literal, so the compiler joins it to the "/" before it.
  EXPECT_THAT(ReadFile(underHome + "/" ZQ_HOST_LOG_FILE), HasSubstr("to the default"));
  const std::string chosen = home.str() + "/chosen";
  YL_SetLogDirectory(chosen.c_str());
  EXPECT_EQ(chosen, zqlog::LogDirectory());
  YL_SetLogDirectory("");
  EXPECT_EQ(underHome, zqlog::LogDirectory());
  // The host log was opened below the scratch home and has to be closed before home is removed at
  // the end of the test.
  zqlog::CloseFiles();
}
#endif

#if !defined(_WIN32)
// Runs check in a child process and returns what it found ("" when all
// held). An alarm ends a child that hangs, so that the wait is bounded.
std::string InChild(const std::function<std::string()>& check) {
  // The child writes its findings here and the parent reads them. Failures to set this up are
  // returned as text too, so they never pass for a good result.
  int out[2];
  if (pipe(out) != 0) return "no pipe";
  const pid_t child = fork();
  if (child < 0) return "no fork";
  if (child == 0) {
    close(out[0]);
    // SIGALRM is not caught, so after 20 seconds it kills the child. The parent sees that below,
    // since WIFEXITED is false for a death by signal.
    alarm(20);
    std::string found;
    // An exception must not leave this frame in the child, which would otherwise carry on with the
    // rest of the test as a second copy of the parent.
    try {
      found = check();
    } catch (...) {
      found = "the check threw";
    }
    (void)!write(out[1], found.data(), found.size());
    // Skips destructors and exit handlers, since the objects copied by fork stand for directories
    // that the parent still owns.
    _exit(0);
  }
  // The parent's own copy of the write end has to go, or its read loop would never see end of
  // file.
  close(out[1]);
  std::string found;
  char buffer[512];
  ssize_t got;
  while ((got = read(out[0], buffer, sizeof buffer)) > 0) found.append(buffer, got);
  close(out[0]);
  int status = 0;
  // Comes after the pipe is drained: a child with more text than the pipe can hold would block in
  // write and never end if the parent waited first.
  waitpid(child, &status, 0);
  if (!WIFEXITED(status)) found += " (the child did not end by itself: it hung)";
  return found;
}

// The problems noted that mention text.
std::vector<std::string> ProblemsAbout(const std::string& text) {
  std::vector<std::string> about;
  for (const std::string& problem : zqlog::Problems()) {
    if (problem.find(text) != std::string::npos) about.push_back(problem);
  }
  return about;
}

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  // The search goes on one byte after each match, so overlapping matches count: "aa" is found
  // twice in "aaa".
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

TEST_F(ZqLogTest, LogFileThatIsNotARegularFileIsRefusedAtOnce) {
  // A FIFO that nobody reads would hold an open() or a write() for good; a
  // reader that never reads would fill up and hold every later write.
  enum class Kind { kFifo, kFifoWithIdleReader, kDirectory };
  struct Case {
    const char* label;
    const char* name;
    Kind kind;
  } cases[] = {
      {"FIFO at the library's log, nobody reads", kFile, Kind::kFifo},
      {"FIFO at the host log, nobody reads", ZQ_HOST_LOG_FILE, Kind::kFifo},
      {"FIFO with a reader that never reads", kFile, Kind::kFifoWithIdleReader},
      {"directory at the library's log", kFile, Kind::kDirectory},
  };
  for (const Case& c : cases) {
    // A new directory for each row, so the path is unique and ProblemsAbout(path) finds no problem
    // noted for an earlier row.
    testsupport::ScratchSubdirectory dir{"zqhostlibs"};
    const std::string path = (dir / c.name).string();
    const bool hostLog = std::strcmp(c.name, ZQ_HOST_LOG_FILE) == 0;
    const std::string found = InChild([&]() -> std::string {
      std::string failures;
      // Both calls return 0 on success, so a true condition means that the obstacle could not be
      // made.
      if (c.kind == Kind::kDirectory ? mkdir(path.c_str(), 0700) : mkfifo(path.c_str(), 0600)) {
        return "cannot make " + path;
      }
      // O_NONBLOCK lets the open return although nobody writes. With a reader present, a
      // non-blocking open for writing would succeed as well, so this row shows that the kind of
      // file is what counts.
      const int reader =
          c.kind == Kind::kFifoWithIdleReader ? open(path.c_str(), O_RDONLY | O_NONBLOCK) : -1;
      YL_SetLogDirectory(dir.str().c_str());
      const auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < 3; ++i) {
        if (hostLog) {
          ZqHostLog("Op", "line %d", i);
        } else {
          YL_Log(kFile, 0, "Op", "line %d", i);
        }
      }
      // Five seconds is well below the alarm in InChild, so calls that were merely slow are told
      // apart from calls that never returned.
      if (std::chrono::steady_clock::now() - start > std::chrono::seconds(5)) {
        failures += " the calls waited;";
      }
      char byte;
      // The descriptor does not block: an empty FIFO gives 0 or -1, and only a line that got
      // through gives more than 0.
      if (reader >= 0 && read(reader, &byte, 1) > 0) failures += " the reader got a line;";
      const auto about = ProblemsAbout(path);
      // Three calls met the same obstacle, and it must have been noted just once.
      if (about.size() != 1) failures += " " + std::to_string(about.size()) + " problems noted;";
      // For these rows the host log is itself the FIFO. It cannot carry a note about its own
      // problem, and opening it to read would wait for a writer.
      if (hostLog) return failures;
      // Another file's problem is in the host log, once.
      const std::string host = ReadFile(dir / ZQ_HOST_LOG_FILE);
      if (Count(host, path + " is not a regular file") != 1) failures += " host log: " + host;
      return failures;
    });
    EXPECT_EQ("", found) << c.label;
  }
}

TEST_F(ZqLogTest, LineThatCannotBeWrittenIsDroppedAndNotedOnce) {
  // A file size limit makes the third line's write come back short and
  // every later one fail.
  const std::string found = InChild([this]() -> std::string {
    // By default SIGXFSZ ends the process at the size limit; ignored, it lets write() return a
    // short count or an error that the logger can handle.
    signal(SIGXFSZ, SIG_IGN);
    // Lines here have about 100 bytes, so two fit and the third crosses byte 250. Soft and hard
    // limit are both lowered, which an ordinary user cannot undo, so this has to happen in a
    // child.
    const struct rlimit limit = {250, 250};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return "no file size limit";
    const std::string padding(60, 'x');
    for (int i = 0; i < 10; ++i) YL_Log(kFile, 0, "Op", "line %d %s", i, padding.c_str());
    std::string failures;
    const std::string text = Read();
    if (text.size() > 250 || Lines(text).size() < 2) failures += " file: " + text + ";";
    const auto about = ProblemsAbout("cannot write to " + std::string(kFile));
    if (about.size() != 1) failures += " " + std::to_string(about.size()) + " problems noted;";
    // The size limit applies to each file by itself, so the host log has room for the note about
    // the other one.
    if (Count(Read(ZQ_HOST_LOG_FILE), "cannot write to " + std::string(kFile)) != 1) {
      failures += " host log: " + Read(ZQ_HOST_LOG_FILE);
    }
    return failures;
  });
  EXPECT_EQ("", found);
}

TEST_F(ZqLogTest, LinkAtALogFileIsFollowedOnlyInTheUsersOwnDirectory) {
  // In a directory that others may write to, a link at the log's name may
  // be another user's, pointing at a file of the user's choosing (or at
  // none, to have it made).
  struct Case {
    const char* label;
    mode_t mode;    // of the log directory
    bool dangling;  // the link's target does not exist
    bool followed;
  } cases[] = {
      {"sticky, world-writable", 01777, false, false},
      {"group-writable", 0770, false, false},
      {"world-writable, link to no file", 0777, true, false},
      {"the user's own", 0700, false, true},
  };
  for (const Case& c : cases) {
    testsupport::ScratchSubdirectory logs{"zqhostlibs"};
    testsupport::ScratchSubdirectory outside{"zqhostlibs"};
    const auto target = outside / "victim.txt";
    // The target starts empty, so any byte found in it later came through the link.
    if (!c.dangling) testsupport::WriteFile(target, "");
    // chmod sets the mode exactly, while a mode given at creation would be cut by the umask and
    // could lose the very write bits under test.
    ASSERT_EQ(0, chmod(logs.str().c_str(), c.mode)) << c.label;
    const auto link = logs / kFile;
    ASSERT_EQ(0, symlink(target.c_str(), link.c_str())) << c.label;
    YL_SetLogDirectory(logs.str().c_str());
    YL_Log(kFile, 0, "Op", "%s", "through the link?");
    if (c.followed) {
      EXPECT_THAT(ReadFile(target), HasSubstr("through the link?")) << c.label;
      continue;
    }
    // A dangling link must not have had its target made, and an existing target must still be
    // there.
    EXPECT_EQ(c.dangling ? false : true, Exists(target)) << c.label;
    EXPECT_EQ("", ReadFile(target)) << c.label;
    // Refusing means leaving the link as it is; it is neither removed nor replaced by a regular
    // file.
    EXPECT_TRUE(std::filesystem::is_symlink(link)) << c.label;
    EXPECT_EQ(1u, ProblemsAbout(link.string()).size()) << c.label;
    EXPECT_THAT(ReadFile(logs / ZQ_HOST_LOG_FILE),
                HasSubstr(link.string() + " is a symbolic link in a directory that others may"))
        << c.label;
  }
}

TEST_F(ZqLogTest, LogDirectoryNotTheUsersOwnIsRefused) {
  // watched: where nothing may be written. Root alone can give a directory
  // away; without it those rows are skipped.
  struct Case {
    const char* label;
    bool needsRoot;
    std::function<std::string(const testsupport::ScratchSubdirectory& scratch,
                              std::string* watched)>
        make;  // the log directory to set
    const char* problem;
  } cases[] = {
      {"owned by another user", true,
       [](const testsupport::ScratchSubdirectory& scratch, std::string* watched) {
         *watched = (scratch / "theirs").string();
         mkdir(watched->c_str(), 0777);
         // mkdir applies the umask to its mode, so chmod is needed to make the directory writable
         // for everyone. Writing would then succeed even for a user without special rights, and
         // only the owner check stands in the way.
         chmod(watched->c_str(), 0777);
         (void)!chown(watched->c_str(), 65534, 65534);
         return *watched;
       },
       "belongs to another user"},
      {"a link to it made in a world-writable directory", false,
       [](const testsupport::ScratchSubdirectory& scratch, std::string* watched) {
         *watched = (scratch / "real").string();
         // The real directory is the user's own with mode 0700 and would be accepted under its own
         // name. What rules it out is the place of the link, in "shared".
         mkdir(watched->c_str(), 0700);
         const std::string shared = (scratch / "shared").string();
         mkdir(shared.c_str(), 0700);
         chmod(shared.c_str(), 01777);
         (void)!symlink(watched->c_str(), (shared + "/logs").c_str());
         return shared + "/logs";
       },
       "is a symbolic link in a directory that others may write to"},
  };
  for (const Case& c : cases) {
    if (c.needsRoot && geteuid() != 0) {
      std::printf("skipped without root: %s\n", c.label);
      continue;
    }
    testsupport::ScratchSubdirectory scratch{"zqhostlibs"};
    std::string watched;
    // Also fills watched, which differs from the returned path in the row with the link: there the
    // logger is given the link, and the real directory is examined.
    const std::string directory = c.make(scratch, &watched);
    YL_SetLogDirectory(directory.c_str());
    YL_Log(kFile, 0, "Op", "%s", "refused?");
    // The ordinary log and the host log are both tried. The problem lies in the directory, so the
    // two calls together must give one note and no file.
    ZqHostLog("Op", "%s", "refused?");
    EXPECT_TRUE(std::filesystem::is_empty(watched)) << c.label;
    const auto about = ProblemsAbout(directory);
    ASSERT_EQ(1u, about.size()) << c.label;
    EXPECT_THAT(about[0], HasSubstr(c.problem)) << c.label;
  }
}

TEST(ZqLogHomeTest, WithoutHomeTheLogsAreInThePasswordHomeOrOffNeverTheWorkingDirectory) {
  // In a child each: the environment and user change.
  const struct passwd* entry = getpwuid(geteuid());
  const std::string passwordLogs =
      entry != nullptr && entry->pw_dir != nullptr && entry->pw_dir[0] == '/'
          ? std::string(entry->pw_dir) + "/.local/state/zqsongcache/log"
          : std::string();
  struct Case {
    const char* label;
    const char* home;  // nullptr: unset
    bool strangerUser;  // a user id without a password entry (needs root)
  } cases[] = {
      {"HOME unset", nullptr, false},
      {"HOME empty", "", false},
      {"HOME relative", "relative/home", false},
      {"HOME unset, no password entry", nullptr, true},
  };
  for (const Case& c : cases) {
    if (c.strangerUser && geteuid() != 0) {
      std::printf("skipped without root: %s\n", c.label);
      continue;
    }
    // A working directory anyone may write to, where a stranger could too.
    char pattern[] = "/tmp/zqlog-working-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    const std::filesystem::path working = pattern;
    ASSERT_EQ(0, chmod(pattern, 0777));
    // Such a directory may be there from before; the check below then proves nothing and is
    // skipped.
    const bool tmpHadOne = Exists("/tmp/zqsongcache");
    const std::string found = InChild([&]() -> std::string {
      // This variable goes before HOME, so a value from the tester's environment would hide the
      // cases under test.
      unsetenv("XDG_STATE_HOME");
      if (c.home == nullptr) {
        unsetenv("HOME");
      } else {
        setenv("HOME", c.home, 1);
      }
      std::string expected = passwordLogs;
      if (c.strangerUser) {
        uid_t stranger = 54321;
        while (getpwuid(stranger) != nullptr) ++stranger;
        // Sets the real, effective and saved id together, so no privilege is left over. It comes
        // after the search for a free id and only in the child, since it cannot be taken back.
        if (setresuid(stranger, stranger, stranger) != 0) return "cannot become a stranger";
        expected.clear();
      }
      if (chdir(working.c_str()) != 0) return "cannot change directory";
      // Called after the environment and user have changed, so that the default is the one that
      // applies now.
      YL_SetLogDirectory(nullptr);
      std::string failures;
      if (zqlog::DefaultLogDirectory() != expected) {
        failures += " default " + zqlog::DefaultLogDirectory() + ";";
      }
      if (zqlog::LogDirectory() != expected) failures += " now " + zqlog::LogDirectory() + ";";
      if (!expected.empty()) return failures;  // not written: it is the user's real home
      for (int i = 0; i < 3; ++i) {
        // Six calls go to two files while logging is off, and the problem must still be noted only
        // once.
        YL_Log(kFile, 0, "Op", "line %d", i);
        ZqHostLog("Op", "line %d", i);
      }
      if (!std::filesystem::is_empty(working)) failures += " written in the working dir;";
      if (!tmpHadOne && Exists("/tmp/zqsongcache")) failures += " written in /tmp;";
      const auto off = ProblemsAbout("logging is off");
      if (off.size() != 1) failures += " " + std::to_string(off.size()) + " notes of it;";
      return failures;
    });
    EXPECT_EQ("", found) << c.label;
    // With an error_code, remove_all reports trouble without throwing, so a failed clean-up does
    // not end the test.
    std::error_code error;
    std::filesystem::remove_all(working, error);
  }
}

TEST_F(ZqLogTest, ThreadIdIsTheSystemsInEveryThreadAndInAForkedChild) {
  // Asks the system when called, so the result belongs to whichever thread runs it.
  const auto own = [] { return "[" + std::to_string(syscall(SYS_gettid)) + "] "; };
  YL_Log(kFile, 0, "Op", "%s", "main");
  std::string other;
  std::thread([&] {
    // Written in the thread and read after join(), so the two accesses cannot overlap.
    other = own();
    YL_Log(kFile, 0, "Op", "%s", "thread");
  }).join();
  // The forked child continues as a single thread whose id equals its process id. An id remembered
  // from before the fork would put the parent's number in the child's line.
  const pid_t child = fork();
  ASSERT_NE(-1, child);
  if (child == 0) {
    YL_Log(kFile, 0, "Op", "%s", "child");
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  const std::string text = Read();
  EXPECT_THAT(text, HasSubstr(own() + "Op: main\n"));
  EXPECT_THAT(text, HasSubstr(other + "Op: thread\n"));
  EXPECT_THAT(text, HasSubstr("[" + std::to_string(child) + "] Op: child\n"));
}
#endif

// What the line observer was told: "file|operation|message" per line.
struct ObservedLines {
  static void Note(void* context, const char* file, const char* operation, const char* message) {
    auto* self = static_cast<ObservedLines*>(context);
    {
      // The inner block ends the lock before the echo is logged, so the mutex is not held during a
      // call back into the logger.
      std::lock_guard<std::mutex> lock(self->mutex);
      self->lines.push_back(std::string(file) + "|" + operation + "|" + message);
    }
    // A line the observer logs is written but not observed.
    if (self->echo) ZqHostLog("Echo", "%s", message);
  }
  std::mutex mutex;
  std::vector<std::string> lines;
  bool echo = false;
};

TEST_F(ZqLogTest, LineObserverSeesEveryFilesLinesAsFormattedAndTheFilesStayTheSame) {
  ObservedLines observed;
  observed.echo = true;
  zqlog::SetLineObserver(&ObservedLines::Note, &observed);
  // The observer gets the message before escaping, with a real line break and a single backslash,
  // and is not told the level. The file gets the escaped form and "(level 2)".
  YL_Log(kFile, 2, "Op", "rid\n%d\\", 5);
  ZqHostLog(nullptr, "%s", "no operation");
  // A refused name is reported as what is really written: a line of the host log, under the
  // caller's operation, with the refusal in front of the payload.
  YL_Log("sub/evil.txt", 0, "Op", "%s", "payload");
  zqlog::SetLineObserver(nullptr, nullptr);
  YL_Log(kFile, 0, "Op", "%s", "unobserved");

  // A missing operation reaches the observer as an empty string; the "-" appears only in the file.
  // The s suffix makes these std::string, which is what lets kFile, a plain pointer, be joined
  // with +.
  EXPECT_EQ((std::vector<std::string>{
                kFile + "|Op|rid\n5\\"s,
                ZQ_HOST_LOG_FILE "||no operation"s,
                ZQ_HOST_LOG_FILE "|Op|refused log file name \"sub/evil.txt\"; the line was: payload"s}),
            observed.lines);
  const auto lines = Lines(Read());
  ASSERT_EQ(2u, lines.size());
  EXPECT_THAT(lines[0], HasSubstr("] Op (level 2): rid\\x0A5\\\\"));
  const std::string host = Read(ZQ_HOST_LOG_FILE);
  EXPECT_THAT(host, HasSubstr("] -: no operation\n"));
  EXPECT_THAT(host, HasSubstr("] Echo: rid\\x0A5\\\\\n"));
  // Two lines written for the calls above and three echoes, one for each observed line. Had the
  // echoes been observed too, there would be more.
  EXPECT_EQ(5u, Lines(host).size()) << host;
}

TEST_F(ZqLogTest, UnsettingTheLineObserverWaitsForItsRunningCalls) {
  struct Counting {
    static void Note(void* context, const char*, const char*, const char*) {
      auto* self = static_cast<Counting*>(context);
      // Raised first and lowered last, so a value of 0 means that no call is anywhere in between.
      self->running.fetch_add(1);
      self->calls.fetch_add(1);
      self->seen.CountDown();
      self->running.fetch_sub(1);
    }
    std::atomic<int> running{0};
    std::atomic<int> calls{0};
    testsupport::Latch seen{200};
  } counting;
  std::atomic<bool> stop{false};
  zqlog::SetLineObserver(&Counting::Note, &counting);
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&stop, t] {
      while (!stop.load()) YL_Log(kFile, 0, "Writer", "thread %d", t);
    });
  }
  // Unsetting has to happen while calls are in full swing; 200 observed lines show that the
  // writers are running.
  ASSERT_TRUE(counting.seen.Wait());
  // Must not return while a call is still inside Note: counting is a local object that the logger
  // knows only by address, and it is gone when the test ends.
  zqlog::SetLineObserver(nullptr, nullptr);
  EXPECT_EQ(0, counting.running.load());
  // Taken while the writers are still logging. A call that came after the unsetting would raise
  // the counter and fail the last comparison.
  const int calls = counting.calls.load();
  // Makes sure that at least one line is logged after the unsetting, even if no writer gets a turn
  // before stop is set.
  YL_Log(kFile, 0, "Main", "%s", "after");
  stop = true;
  for (std::thread& writer : writers) writer.join();
  EXPECT_EQ(calls, counting.calls.load());
}

}  // namespace

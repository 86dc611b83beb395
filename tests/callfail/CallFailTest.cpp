// Every fallible host call failed in turn.
//
// One mixed query (27 rids: 4 in the file cache, 23 for the search server
// in three groups, one of them unknown to it) runs in a fresh process once
// for each N = 1, 2, ...: the fakes (FakeHost.h, faults) make the N-th
// fallible host call fail the way the real service fails, until a run makes
// fewer than N calls and nothing is left to fail. A fresh process for each
// run, so that the calls a process makes once (InitNameSpace of the first
// AfxGetSongCache, the configuration read of the first URL) are failed too.
//
// Each run is checked against a model of the query that knows what a
// failure of each call costs: a failed cache read of a cached rid sends that
// rid to the server; a failed configuration read falls back to the built-in
// search base; a failed open drops its group and every later one; a failed
// read or decompression drops the rest of its group's reply (with the one
// log line that the step writes for it); a failed write, a failed
// namespace preparation and a failed thread start lose nothing (without a
// thread the job runs on the calling thread). Every run must make exactly
// the calls the model makes, end with exactly one message holding exactly
// the model's records, log exactly the model's lines, close every request,
// free every thread runner and leave no record clone behind. In the ASan
// build LeakSanitizer checks each run's process at its exit: a leaked job,
// record or buffer fails the run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <sys/wait.h>
#endif

#include "SongCache.h"
#include "TestSupport.h"

namespace {

using fakehost::faults::Call;
using fakehost::faults::CallName;
using fakehost::faults::CallRecord;
using testsupport::kNameSpace;
using testsupport::kServerStep;
using testsupport::kWaitMs;

// ------------------------------------------------------------- the fixture

// The configured search base; a failed configuration read leaves the
// built-in one.
const std::string kConfiguredBase = std::string("http://search.test") + testsupport::kPath;
const std::string kBuiltInBase = std::string("http://" ZQ_SEARCH_HOST) + testsupport::kPath;

constexpr std::size_t kRidsPerRequest = 10;
constexpr std::size_t kBlocksPerFrame = 4;

std::string RidOf(int number) { return "MUSIC_" + std::to_string(2000 + number); }

// MUSIC_2001 to MUSIC_2027, in request order.
const std::vector<std::string>& Rids() {
  static const std::vector<std::string> rids = [] {
    std::vector<std::string> list;
    for (int i = 1; i <= 27; ++i) list.push_back(RidOf(i));
    return list;
  }();
  return rids;
}

bool IsCached(const std::string& rid) {
  static const std::set<std::string> cached{RidOf(3), RidOf(8), RidOf(14), RidOf(20)};
  return cached.count(rid) != 0;
}

// The server has a record for every rid but this one.
bool ServerKnows(const std::string& rid) { return rid != RidOf(25); }

std::string CachedText(const std::string& rid) { return "MUSICRID=" + rid + "\r\nTAG=cache"; }
std::string ServerText(const std::string& rid) {
  return "MUSICRID=" + rid + "\r\nTAG=server\r\nMP3128=S1:11|S2:22|SIZE:3000|BT:128";
}

// The rid of a record text of the fixture: its first line's value.
std::string RidInText(const std::string& text) {
  const std::size_t start = text.find('=') + 1;
  return text.substr(start, text.find('\r') - start);
}

// The rids of a request URL, after "ids=".
std::vector<std::string> IdsOf(const std::string& url) {
  std::vector<std::string> ids;
  const std::size_t at = url.rfind("ids=");
  if (at == std::string::npos) return ids;
  std::stringstream list(url.substr(at + 4));
  for (std::string id; std::getline(list, id, ',');) ids.push_back(id);
  return ids;
}

// The record texts that the server's reply to these rids carries, frame by
// frame: the known rids' records in request order, four to a frame.
std::vector<std::vector<std::string>> ReplyTexts(const std::vector<std::string>& rids) {
  std::vector<std::vector<std::string>> frames;
  for (const std::string& rid : rids) {
    if (!ServerKnows(rid)) continue;
    if (frames.empty() || frames.back().size() == kBlocksPerFrame) frames.emplace_back();
    frames.back().push_back(ServerText(rid));
  }
  return frames;
}

fakehost::http::Reply ServerReply(const std::string& url) {
  std::string body;
  for (const auto& frame : ReplyTexts(IdsOf(url))) {
    body += testsupport::Frame(testsupport::Blocks(frame));
  }
  return testsupport::Reply(body);
}

// --------------------------------------------------------------- the model

// What one run must do when its failAt-th fallible call fails (0: none).
struct Expectation {
  std::vector<CallRecord> calls;       // every fallible call, in order
  std::vector<std::string> texts;      // record texts, in record order
  std::vector<std::string> serverLog;  // QueryFromServer's messages
  int opened = 0;                      // requests opened (and to be closed)
  bool noThread = false;               // the job ran on the calling thread
};

Expectation Expect(int failAt) {
  Expectation e;
  // Records the call; true when it is the one that fails.
  auto call = [&e, failAt](Call kind, const std::string& subject, int index) {
    CallRecord record;
    record.call = kind;
    record.subject = subject;
    record.index = index;
    record.failed = static_cast<int>(e.calls.size()) + 1 == failAt;
    e.calls.push_back(record);
    return record.failed;
  };

  call(Call::kInitNameSpace, kNameSpace, 0);  // its result is ignored
  e.noThread = call(Call::kThreadStart, "", 0);

  std::vector<std::string> pending;
  for (const std::string& rid : Rids()) {
    if (!call(Call::kReadData, rid, 0) && IsCached(rid)) {
      e.texts.push_back(CachedText(rid));
    } else {
      pending.push_back(rid);
    }
  }

  if (!pending.empty()) {
    const bool fallback = call(Call::kGetConfigString, "Netsong/SecondSearch", 0);
    const std::string base = fallback ? kBuiltInBase : kConfiguredBase;
    for (std::size_t first = 0; first < pending.size(); first += kRidsPerRequest) {
      const std::size_t last = std::min(first + kRidsPerRequest, pending.size());
      const std::vector<std::string> group(pending.begin() + first, pending.begin() + last);
      std::string url = base;
      for (std::size_t i = 0; i < group.size(); ++i) url += (i ? "," : "") + group[i];
      if (call(Call::kOpenFile, url, 0)) {
        e.serverLog.push_back("OpenFile Failed " + url);
        break;  // no later group is asked
      }
      ++e.opened;
      const auto frames = ReplyTexts(group);
      int read = 0;
      for (std::size_t i = 0;; ++i) {
        // The first header field; after the last frame it finds the end.
        if (call(Call::kReadFileData, url, ++read) || i == frames.size()) break;
        if (call(Call::kReadFileData, url, ++read)) {
          e.serverLog.push_back("ReadData Failed1");
          break;
        }
        if (call(Call::kReadFileData, url, ++read)) {
          e.serverLog.push_back("ReadData Failed2");
          break;
        }
        if (call(Call::kUnCompress, "", 0)) {
          e.serverLog.push_back("ReadData UnCompress err");
          break;
        }
        e.texts.insert(e.texts.end(), frames[i].begin(), frames[i].end());
      }
    }
  }

  // Every record text is written back, whatever its write's fate.
  for (const std::string& text : e.texts) call(Call::kWriteData, RidInText(text), 0);
  return e;
}

std::string Describe(const CallRecord& record) {
  std::string text = CallName(record.call);
  if (!record.subject.empty()) text += " " + record.subject;
  if (record.index != 0) text += " #" + std::to_string(record.index);
  if (record.failed) text += " [failed]";
  return text;
}

// -------------------------------------------------------------- one run

// Collects what differs from the expectation.
class Problems {
 public:
  void Check(bool ok, const std::string& what) {
    if (!ok) list_.push_back(what);
  }
  template <typename T>
  void Equal(const std::string& what, const T& expected, const T& actual) {
    if (!(expected == actual)) {
      std::ostringstream text;
      text << what << ": expected " << expected << ", got " << actual;
      list_.push_back(text.str());
    }
  }
  // Lists: reports the sizes and the first difference.
  void EqualLists(const std::string& what, const std::vector<std::string>& expected,
                  const std::vector<std::string>& actual) {
    if (expected == actual) return;
    std::ostringstream text;
    text << what << ": expected " << expected.size() << " entries, got " << actual.size();
    for (std::size_t i = 0; i < std::max(expected.size(), actual.size()); ++i) {
      const std::string want = i < expected.size() ? expected[i] : "(none)";
      const std::string got = i < actual.size() ? actual[i] : "(none)";
      if (want != got) {
        text << "; first difference at " << i + 1 << ": expected \""
             << testsupport::Escape(want) << "\", got \"" << testsupport::Escape(got) << "\"";
        break;
      }
    }
    list_.push_back(text.str());
  }
  const std::vector<std::string>& list() const { return list_; }

 private:
  std::vector<std::string> list_;
};

std::vector<std::string> Described(const std::vector<CallRecord>& calls) {
  std::vector<std::string> lines;
  for (const CallRecord& call : calls) lines.push_back(Describe(call));
  return lines;
}

std::vector<std::string> HostMessagesOf(const std::string& operation) {
  std::vector<std::string> messages;
  for (const auto& line : fakehost::log::HostLines()) {
    if (line.operation == operation) messages.push_back(line.message);
  }
  return messages;
}

std::string RequestLine() {
  std::string rids;
  for (const std::string& rid : Rids()) rids += rid + " ";
  return testsupport::RequestLine(rids, 1);
}

// Runs the query with the failAt-th fallible call failing, in this process,
// whose library has not been used yet. Returns what differs from the model
// and sets *callsMade.
std::vector<std::string> RunOnce(int failAt, int* callsMade) {
  fakehost::ResetAll();
  fakehost::config::SetString("Netsong", "SecondSearch", kConfiguredBase);
  for (const std::string& rid : Rids()) {
    if (IsCached(rid)) fakehost::filecache::Put(kNameSpace, rid, CachedText(rid));
  }
  fakehost::http::SetResponder(ServerReply);
  const std::size_t caller = std::hash<std::thread::id>()(std::this_thread::get_id());

  fakehost::faults::Arm(failAt);
  const long cookie = AfxGetSongCache()->ASYN_QuerySong(Rids(), false);
  const bool arrived = fakehost::messages::WaitForMessages(1, kWaitMs);
  const bool idle = fakehost::thread::WaitForIdle(kWaitMs);
  const std::vector<CallRecord> calls = fakehost::faults::Calls();
  fakehost::faults::Reset();
  *callsMade = static_cast<int>(calls.size());

  const Expectation e = Expect(failAt);
  Problems p;
  p.Check(arrived, "no message arrived");
  p.Check(idle, "a worker thread is still running");
  p.EqualLists("fallible calls", Described(e.calls), Described(calls));
  p.Equal("cookie", 1L, cookie);

  // Exactly one message, with the cookie and the model's records. (This
  // copy of the messages holds clones: it goes at the end of the block.)
  {
    const auto messages = fakehost::messages::Messages();
    p.Equal("messages", static_cast<std::size_t>(1), messages.size());
    const fakehost::messages::Message none;
    const auto& message = messages.empty() ? none : messages[0];
    p.Equal("topic", std::string(testsupport::kTopic), message.topic);
    p.Equal("values", static_cast<std::size_t>(2), message.values.size());
    if (message.values.size() == 2) {
      p.Check(message.values[0].isLong && message.values[0].cookie == cookie,
              "the message does not carry the cookie");
      std::vector<std::string> expected;
      for (const std::string& text : e.texts) {
        const bool cached = text == CachedText(RidInText(text));
        expected.push_back(RidInText(text) + (cached ? " cache, 0 formats" : " server, 1 formats"));
      }
      std::vector<std::string> actual;
      for (const auto& record : message.values[1].records) {
        actual.push_back(record == nullptr ? "(null)"
                                           : record->GetRid() + " " + record->GetTag() + ", " +
                                                 std::to_string(record->GetFormatCodes().size()) +
                                                 " formats");
      }
      p.EqualLists("records (rid, tag, formats)", expected, actual);
    }
    p.Equal("delivered on the calling thread", e.noThread, message.threadHash == caller);
  }

  // What was written back is each record text, byte for byte.
  std::vector<std::string> written;
  for (const auto& write : fakehost::filecache::WriteCalls()) written.push_back(write.data);
  p.EqualLists("texts written back", e.texts, written);

  // The log: the request's two lines and the server step's lines alone.
  p.EqualLists("request line", {RequestLine()},
               fakehost::log::MessagesOf(testsupport::kRequestLogOperation));
  p.EqualLists("request out line", {testsupport::RequestOutLine()},
               fakehost::log::MessagesOf(testsupport::kRequestOutOperation));
  p.EqualLists("server step log", e.serverLog, fakehost::log::MessagesOf(kServerStep));
  p.Equal("library log lines", e.serverLog.size() + 2, fakehost::log::Lines().size());
  p.Equal("host log lines of ZqThread::Start", static_cast<std::size_t>(e.noThread ? 1 : 0),
          HostMessagesOf("ZqThread::Start").size());
  p.Equal("host log lines", static_cast<std::size_t>(e.noThread ? 1 : 0),
          fakehost::log::HostLines().size());

  // Nothing left behind: requests closed, the runner freed, the clones gone.
  p.Equal("requests closed", static_cast<std::size_t>(e.opened),
          fakehost::http::CloseCalls().size());
  p.Equal("requests left open", 0, fakehost::http::OpenHandleCount());
  p.Equal("bad handle uses", 0, fakehost::http::BadHandleUses());
  p.Equal("threads started", 1, fakehost::thread::StartedCount());
  p.Equal("threads finished, runner freed", 1, fakehost::thread::FinishedCount());
  p.Equal("runs on the calling thread", e.noThread ? 1 : 0,
          fakehost::thread::RanOnCallingThreadCount());
  p.Equal("unstarted runners", 0, fakehost::thread::UnstartedRunnersFreed());
  fakehost::messages::Reset();
  p.Equal("record clones alive", 0, fakehost::messages::LiveClones());
  fakehost::ResetAll();
  return p.list();
}

// Exit codes of a run's process.
constexpr int kRunFailedACall = 10;  // as expected, with the N-th call failed
constexpr int kNoCallLeft = 11;      // as expected, fewer than N calls made
constexpr int kRunDiffers = 12;      // something differs (listed on stderr)

[[noreturn]] void RunAndExit(int failAt) {
  int callsMade = 0;
  const std::vector<std::string> problems = RunOnce(failAt, &callsMade);
  for (const std::string& problem : problems) std::cerr << problem << "\n";
  std::cerr.flush();
  // exit, not _exit: LeakSanitizer checks the process on its way out.
  std::exit(!problems.empty() ? kRunDiffers : callsMade < failAt ? kNoCallLeft : kRunFailedACall);
}

// The predicate of EXPECT_EXIT: keeps the run's exit code for the loop.
struct ExitCodeIn {
  int* code;
  bool operator()(int status) const {
#if defined(_WIN32)
    *code = status;
#else
    *code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
    return *code == kRunFailedACall || *code == kNoCallLeft;
  }
};

TEST(CallFailTest, EveryFallibleCallOfAMixedQueryFailedInTurn) {
  // Each run in a process of its own: the runs fork from this one, which
  // therefore never uses the library itself.
  GTEST_FLAG_SET(death_test_style, "fast");
  const Expectation unfailed = Expect(0);
  const int total = static_cast<int>(unfailed.calls.size());

  int failAt = 1;
  for (;; ++failAt) {
    int code = -1;
    EXPECT_EXIT(RunAndExit(failAt), ExitCodeIn{&code}, "")
        << "run " << failAt << ", failing "
        << (failAt <= total ? Describe(unfailed.calls[failAt - 1]) : std::string("nothing"));
    if (code == kNoCallLeft) break;
    if (failAt > total + 1) {
      ADD_FAILURE() << "runs go on making calls beyond the " << total << " of the model";
      break;
    }
  }
  EXPECT_EQ(total + 1, failAt) << "the first run with no call left to fail";

  // Figures: the calls of the unfailed query, by kind, and what each run
  // lost (shown by ctest --verbose).
  std::map<std::string, int> byKind;
  for (const CallRecord& call : unfailed.calls) ++byKind[CallName(call.call)];
  std::cout << "runs: " << failAt << "; fallible calls of the unfailed query: " << total << " (";
  for (const auto& kind : byKind) std::cout << " " << kind.first << " " << kind.second;
  std::cout << " ); records " << unfailed.texts.size() << "\n";
  for (int n = 1; n <= total; ++n) {
    const Expectation e = Expect(n);
    int cached = 0;
    for (const std::string& text : e.texts) cached += text == CachedText(RidInText(text));
    std::cout << "  N=" << n << " " << Describe(unfailed.calls[n - 1]) << ": " << e.texts.size()
              << " records (" << cached << " cached), " << e.calls.size() << " calls, log:";
    for (const std::string& line : e.serverLog) std::cout << " \"" << line << "\"";
    if (e.serverLog.empty()) std::cout << " none";
    std::cout << (e.noThread ? ", ran on the calling thread" : "") << "\n";
  }
  RecordProperty("runs", failAt);
  RecordProperty("fallible_calls", total);
}

}  // namespace

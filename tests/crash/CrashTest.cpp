// Crash safety of the real file cache: two writer processes store bursts
// of song record texts under the same keys of one cache directory while
// this process kills one of them with SIGKILL at random moments. After each
// kill it reads every key through its own IFileCache (the survivor still
// writing), lets the survivor finish a whole burst alone and reads again,
// and restarts the killed writer. At the end the database passes
// PRAGMA integrity_check and the cache's own Verify.
//
// ZQ_CRASH_KILLS sets the number of kills (20 by default; scripts/crash-test.sh
// runs 200), ZQ_CRASH_SEED the seed of the random moments (printed).
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "CrashRecords.h"
#include "IFileCache.h"
#include "ScratchDirectory.h"
#include "ZqLog.h"

namespace {

using crashtest::Rid;
using reliability::ChildProcess;

constexpr int kKeys = 40;
constexpr int kWaitMs = 30000;

int EnvInt(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::atoi(value) : fallback;
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// PRAGMA integrity_check over a connection of its own.
std::string IntegrityCheck(const std::string& databasePath) {
  sqlite3* db = nullptr;
  std::string result;
  if (sqlite3_open_v2(databasePath.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    result = std::string("cannot open: ") + sqlite3_errmsg(db);
  } else {
    sqlite3_busy_timeout(db, kWaitMs);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr) != SQLITE_OK) {
      result = std::string("error: ") + sqlite3_errmsg(db);
    } else {
      int step;
      while ((step = sqlite3_step(stmt)) == SQLITE_ROW) {
        if (!result.empty()) result += "\n";
        const unsigned char* text = sqlite3_column_text(stmt, 0);
        result += text ? reinterpret_cast<const char*>(text) : "NULL";
      }
      if (step != SQLITE_DONE) result += std::string("\nerror: ") + sqlite3_errmsg(db);
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return result;
}

// One writer slot: the running process and what it has reported.
class Writer {
 public:
  Writer(int id, std::string program, std::string dir)
      : id_(id), program_(std::move(program)), dir_(std::move(dir)) {}

  void Start(std::uint32_t firstGeneration) {
    done_ = firstGeneration - 1;
    process_.reset(new ChildProcess({program_, dir_, std::to_string(id_),
                                     std::to_string(firstGeneration), std::to_string(kKeys)},
                                    ErrorPath()));
  }

  bool started() const { return process_ && process_->started(); }

  // Takes in what it has printed so far.
  void Pump() { Absorb(process_->ReadyLines()); }

  // Waits until it has finished burst generation; false when it did not
  // within the bound (it failed or hangs).
  bool WaitForBurst(std::uint32_t generation) {
    std::string line;
    while (done_ < generation) {
      if (!process_->ReadLine(&line, kWaitMs)) return false;
      Absorb({line});
    }
    return true;
  }

  // SIGKILL, reaped; true when SIGKILL is what ended it (not a failure of
  // its own before).
  bool Kill() {
    process_->Kill();
    const int status = process_->Wait();
    Absorb(process_->RemainingLines(kWaitMs));
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

  // The last burst it finished; the highest generation that it can have
  // stored so far is one more.
  std::uint32_t done() const { return done_; }
  bool anyBurstDone() const { return anyBurstDone_; }
  std::string Errors() const { return ReadWholeFile(ErrorPath()); }

 private:
  std::string ErrorPath() const { return dir_ + "/writer-" + std::to_string(id_) + ".err"; }

  void Absorb(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
      if (line.compare(0, 5, "done ") == 0) {
        done_ = static_cast<std::uint32_t>(std::strtoul(line.c_str() + 5, nullptr, 10));
        anyBurstDone_ = true;
      }
    }
  }

  const int id_;
  const std::string program_;
  const std::string dir_;
  std::unique_ptr<ChildProcess> process_;
  std::uint32_t done_ = 0;
  bool anyBurstDone_ = false;
};

class CrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process's scratch directory: a process sets its cache directory
    // once.
    dir_ = testsupport::ScratchDirectory("zqcrash");
    const std::string logDir = dir_ + "/log-test";
    YL_SetLogDirectory(logDir.c_str());
    ASSERT_EQ(1, cache()->SetCacheDirectory(dir_));
  }
  void TearDown() override {
    if (HasFailure()) testsupport::KeepScratchFiles();
  }

  static IFileCache* cache() { return AfxGetFileCache(); }

  // Reads every key (while a writer may still write). Each stored text must
  // be whole, from writer `only` when that is 0 or 1, and of a generation
  // in [minGeneration, what its writer can have stored]. A key may be
  // missing only while no writer has finished a burst.
  void CheckRecords(const char* when, Writer* writers, int only, std::uint32_t minGeneration) {
    SCOPED_TRACE(when);
    std::vector<crashtest::Stamp> stamps(kKeys);
    std::vector<bool> present(kKeys, false);
    for (int k = 0; k < kKeys; ++k) {
      const char* buffer = nullptr;
      const int length = cache()->ReadData(crashtest::kNameSpace, Rid(k), &buffer);
      ASSERT_GE(length, 0) << Rid(k) << ": the read failed";
      ++recordsChecked_;
      if (length == 0 || buffer == nullptr) continue;
      present[static_cast<std::size_t>(k)] = true;
      const std::string text(buffer, static_cast<std::size_t>(length));
      ASSERT_TRUE(crashtest::IsWholeRecord(Rid(k), text, &stamps[static_cast<std::size_t>(k)]))
          << Rid(k) << " holds a torn or foreign text of " << length << " bytes";
    }
    // Only now what the writers reported: a text read above was begun
    // before the report that bounds it.
    writers[0].Pump();
    writers[1].Pump();
    const bool mustExist = writers[0].anyBurstDone() || writers[1].anyBurstDone();
    for (int k = 0; k < kKeys; ++k) {
      const crashtest::Stamp& s = stamps[static_cast<std::size_t>(k)];
      if (!present[static_cast<std::size_t>(k)]) {
        EXPECT_FALSE(mustExist) << Rid(k) << " is missing";
        continue;
      }
      ASSERT_TRUE(s.writer == 0 || s.writer == 1) << Rid(k);
      if (only >= 0) {
        EXPECT_EQ(only, s.writer) << Rid(k);
      }
      EXPECT_GE(s.generation, minGeneration) << Rid(k) << " of writer " << s.writer;
      EXPECT_LE(s.generation, writers[s.writer].done() + 1) << Rid(k) << " of writer " << s.writer;
    }
  }

  std::string dir_;
  long long recordsChecked_ = 0;
};

TEST_F(CrashTest, WritersKilledAtRandomMomentsLeaveOldOrNewWholeRecords) {
  const int kills = EnvInt("ZQ_CRASH_KILLS", 20);
  const unsigned seed = static_cast<unsigned>(EnvInt("ZQ_CRASH_SEED", static_cast<int>(std::random_device()() & 0x7fffffff)));
  std::printf("crash test: %d kills, seed %u (ZQ_CRASH_SEED), cache %s\n", kills, seed, dir_.c_str());
  std::mt19937 random(seed);
  const std::string databasePath = dir_ + "/ZqFileCache.sqlite";

  Writer writers[2] = {{0, ZQ_CRASH_WRITER, dir_}, {1, ZQ_CRASH_WRITER, dir_}};
  writers[0].Start(1);
  writers[1].Start(1);
  ASSERT_TRUE(writers[0].started() && writers[1].started());

  int killsOf[2] = {0, 0};
  int integrityChecks = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int kill = 0; kill < kills; ++kill) {
    const int victim = static_cast<int>(random() % 2);
    const int survivor = 1 - victim;
    Writer& v = writers[victim];
    Writer& s = writers[survivor];

    // A random moment: after zero to two more bursts of the victim (zero:
    // possibly while it opens the database), then up to 3 ms later.
    v.Pump();
    const std::uint32_t bursts = random() % 3;
    ASSERT_TRUE(v.WaitForBurst(v.done() + bursts)) << "writer " << victim << ": " << v.Errors();
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
    ASSERT_TRUE(v.Kill()) << "writer " << victim << " ended before the kill: " << v.Errors();
    ++killsOf[victim];

    // Whatever the victim was writing is there whole or not at all.
    CheckRecords("right after the kill", writers, -1, 0);
    if (kill % 10 == 9) {
      EXPECT_EQ("ok", IntegrityCheck(databasePath)) << "after kill " << kill + 1;
      ++integrityChecks;
    }
    // A burst that the survivor began after the kill replaces every
    // record: nothing of the victim comes back, nothing committed is lost.
    s.Pump();
    const std::uint32_t wholeBurst = s.done() + 2;
    ASSERT_TRUE(s.WaitForBurst(wholeBurst)) << "writer " << survivor << ": " << s.Errors();
    CheckRecords("after a whole burst of the survivor", writers, survivor, wholeBurst);
    if (HasFatalFailure() || HasFailure()) break;

    v.Start(v.done() + 2);
    ASSERT_TRUE(v.started());
  }

  // Both end killed, in the middle of their work.
  std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
  ASSERT_TRUE(writers[0].Kill()) << writers[0].Errors();
  ASSERT_TRUE(writers[1].Kill()) << writers[1].Errors();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  CheckRecords("after the last kills", writers, -1, 0);
  const std::string integrity = IntegrityCheck(databasePath);
  EXPECT_EQ("ok", integrity);
  ++integrityChecks;
  std::string report;
  EXPECT_EQ(1, cache()->Verify(&report)) << report;
  FileCacheStats stats{};
  ASSERT_EQ(1, cache()->GetStats(crashtest::kNameSpace, &stats));
  EXPECT_EQ(kKeys, stats.entries);
  // No process found the database damaged (which would have set it aside
  // and started an empty one).
  for (const char* log : {"log-w0", "log-w1", "log-test"}) {
    const std::string text = ReadWholeFile(dir_ + "/" + log + "/" ZQ_HOST_LOG_FILE);
    EXPECT_EQ(std::string::npos, text.find("corrupt")) << log << ":\n" << text;
    EXPECT_EQ(std::string::npos, text.find("unusable")) << log << ":\n" << text;
  }

  std::printf(
      "crash test: %d kills (writer 0: %d, writer 1: %d) in %.1f s, last bursts %u and %u, "
      "%lld records read and checked whole, %d integrity checks (final: %s), Verify %s\n",
      killsOf[0] + killsOf[1], killsOf[0], killsOf[1], seconds, writers[0].done(), writers[1].done(),
      recordsChecked_, integrityChecks, integrity.c_str(), report.empty() ? "ok" : report.c_str());
  RecordProperty("kills", killsOf[0] + killsOf[1]);
  RecordProperty("records_checked", static_cast<int>(recordsChecked_));
  RecordProperty("integrity_checks", integrityChecks);
}

}  // namespace

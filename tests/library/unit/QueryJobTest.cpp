// Query jobs: the cache lookup, the order of the steps, the completion
// message and the job's life on its worker thread.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "TestSupport.h"
#include "job/QuerySongBase.h"
#include "protocol/SearchUrl.h"
#include "RidItems.h"

using namespace zqsongcache;

namespace {

using testsupport::RidItems;

using fakehost::filecache::ReadMode;
using testsupport::FakeHostTest;
using testsupport::kNameSpace;
using testsupport::kWaitMs;
using testsupport::RecordText;

// Copies the record texts, in the job's order, into a vector that EXPECT_EQ can compare and print
// in one step.
std::vector<std::string> Texts(const CQuerySongBase& job) {
  return std::vector<std::string>(job.RecordTexts().begin(), job.RecordTexts().end());
}

// Gathers the found flags in item order, 1 for a hit and 0 for a miss, so one comparison covers
// every lookup of a job.
std::vector<std::int32_t> Found(const CQuerySongBase& job) {
  std::vector<std::int32_t> found;
  for (const RidItem& item : job.RidItems()) found.push_back(item.found);
  return found;
}

class QueryFromCacheTest : public FakeHostTest {};

// Seven items mix two hits with five misses. The first item is a miss and the last a hit, so a
// lookup that stopped at the first failure would show in the flags.
TEST_F(QueryFromCacheTest, HitsAndEveryKindOfMiss) {
  fakehost::filecache::Put(kNameSpace, "hit", "MUSICRID=hit");
  fakehost::filecache::Put(kNameSpace, "zero", "MUSICRID=zero");
  fakehost::filecache::Put(kNameSpace, "negative", "MUSICRID=negative");
  fakehost::filecache::Put(kNameSpace, "null", "MUSICRID=null");
  // The key exists, but under another name space, so looking up "elsewhere" in kNameSpace has to
  // miss.
  fakehost::filecache::Put("Other_NameSpace", "elsewhere", "MUSICRID=elsewhere");
  // These three keys are stored, yet their reads come back with a count of zero, a negative count
  // or a null buffer. Each must count as a miss and add no text to the job.
  fakehost::filecache::SetReadMode("zero", ReadMode::kZeroCount);
  fakehost::filecache::SetReadMode("negative", ReadMode::kNegativeCount);
  fakehost::filecache::SetReadMode("null", ReadMode::kNullBuffer);

  const std::vector<std::string> rids = {"zero", "hit", "negative", "null", "absent", "elsewhere",
                                         "hit"};
  // The job can live on the stack here because only QueryFromCache is called. RunQuery deletes its
  // job and therefore needs one made with new.
  CQuerySongBase job(RidItems(rids), false);
  job.QueryFromCache();
  EXPECT_EQ((std::vector<std::int32_t>{0, 1, 0, 0, 0, 0, 1}), Found(job));
  EXPECT_EQ((std::vector<std::string>{"MUSICRID=hit", "MUSICRID=hit"}), Texts(job));

  // One read per item, in order, with a null buffer pointer each time.
  const auto reads = fakehost::filecache::ReadCalls();
  // ASSERT, since the loop below uses the read's index for rids as well and would run past its end
  // if there were more reads than items.
  ASSERT_EQ(rids.size(), reads.size());
  for (std::size_t i = 0; i < reads.size(); ++i) {
    EXPECT_EQ(kNameSpace, reads[i].nameSpace);
    EXPECT_EQ(rids[i], reads[i].key);
    EXPECT_TRUE(reads[i].bufferWasNull);
  }
  EXPECT_TRUE(fakehost::filecache::WriteCalls().empty());
  EXPECT_TRUE(fakehost::log::Lines().empty());
}

TEST_F(QueryFromCacheTest, CachedTextsKeepZeroBytes) {
  // The length is spelled out because a plain C string would end at the first zero byte, after
  // "MUSICRID=z". The 19 bytes include the two zero bytes at the very end.
  const std::string text("MUSICRID=z\0\r\nTAG=\0\0", 19);
  fakehost::filecache::Put(kNameSpace, "z", text);
  CQuerySongBase job(RidItems({"z"}), false);
  job.QueryFromCache();
  EXPECT_EQ(std::vector<std::string>{text}, Texts(job));
}

class RunQueryTest : public FakeHostTest {};

// Records the hooks and the job's end, with what the fakes saw by then.
class RecordingJob : public CQuerySongBase {
 public:
  // The event list and its mutex belong to the test and must outlive the job, because the
  // destructor still writes to them and the test reads them once the job is gone.
  RecordingJob(const std::vector<RidItem>& items, bool skipCache, std::vector<std::string>* events,
               std::mutex* mutex)
      : CQuerySongBase(items, skipCache), events_(events), mutex_(mutex) {}
  // Marks the end of the job and the thread that deleted it. The test cannot ask the job itself,
  // since its pointer is no longer valid by then.
  ~RecordingJob() override {
    Add("deleted on " + std::string(std::this_thread::get_id() == test_thread_ ? "test" : "other") +
        " thread");
  }
  // Both counts at zero prove that this hook runs before the first cache read and before the first
  // request is opened.
  void OnQueryBegin() override {
    Add("begin reads=" + std::to_string(fakehost::filecache::ReadCalls().size()) +
        " opens=" + std::to_string(fakehost::http::OpenCalls().size()));
  }
  // The write count shows that the write-back to the cache is already done when this hook runs,
  // not only the parsing.
  void OnQueryEnd() override {
    Add("end results=" + std::to_string(GetResults().size()) +
        " writes=" + std::to_string(fakehost::filecache::WriteCalls().size()));
  }

  // Set by a test before the job runs. The worker reads it without the mutex, so it must not
  // change once the thread is started.
  static std::thread::id test_thread_;

 private:
  // Takes the lock because the hooks and the destructor may run on the worker thread while the
  // list belongs to the test's thread.
  void Add(const std::string& event) {
    std::lock_guard<std::mutex> lock(*mutex_);
    events_->push_back(event);
  }
  std::vector<std::string>* events_;
  std::mutex* mutex_;
};
std::thread::id RecordingJob::test_thread_;

// A comes from the cache and B from the reply, which makes two results. Both are written back, the
// cached one too, hence writes=2.
TEST_F(RunQueryTest, StepsInOrderThenTheJobDeletesItself) {
  fakehost::filecache::Put(kNameSpace, "A", RecordText("A"));
  fakehost::http::SetDefaultReply(
      testsupport::Reply(testsupport::Frame(testsupport::Blocks({RecordText("B")}))));
  std::vector<std::string> events;
  std::mutex mutex;
  RecordingJob::test_thread_ = std::this_thread::get_id();
  CQuerySongBase* job = new RecordingJob(RidItems({"A", "B"}), false, &events, &mutex);
  EXPECT_EQ(0, job->RunQuery());  // on this thread: deletes the job
  EXPECT_EQ((std::vector<std::string>{"begin reads=0 opens=0", "end results=2 writes=2",
                                      "deleted on test thread"}),
            events);
  // Only the missing rid is asked for: A was a hit, so the URL ends in "B" alone.
  EXPECT_EQ(std::vector<std::string>{std::string(kDefaultSearchBaseUrl) + "B"},
            fakehost::http::OpenedUrls());
  // RunQuery was called directly, so the job's own thread never started, and its runner has to be
  // freed together with the job.
  EXPECT_EQ(1, fakehost::thread::UnstartedRunnersFreed());
}

TEST_F(RunQueryTest, OnItsOwnThread) {
  std::vector<std::string> events;
  std::mutex mutex;
  RecordingJob::test_thread_ = std::this_thread::get_id();
  CQuerySongBase* job = new RecordingJob(RidItems({"A"}), false, &events, &mutex);
  job->Thread().Start();  // the job is the thread's from here on
  // Waiting until the worker is idle makes the counts below final and keeps the worker from using
  // events and mutex after the test has returned.
  ASSERT_TRUE(fakehost::thread::WaitForIdle(kWaitMs));
  EXPECT_EQ(1, fakehost::thread::StartedCount());
  EXPECT_EQ(1, fakehost::thread::FinishedCount());
  EXPECT_EQ(0, fakehost::thread::UnstartedRunnersFreed());
  std::lock_guard<std::mutex> lock(mutex);
  // Nothing is cached and no reply is set, so there is no text to parse: zero results and zero
  // writes, but both hooks still run.
  EXPECT_EQ((std::vector<std::string>{"begin reads=0 opens=0", "end results=0 writes=0",
                                      "deleted on other thread"}),
            events);
}

// The cached and the fetched record differ in their TAG, so the text that is written back tells
// which source was used.
TEST_F(RunQueryTest, SkipCacheNeverReadsTheCache) {
  fakehost::filecache::Put(kNameSpace, "A", RecordText("A", "TAG=cached"));
  fakehost::http::SetDefaultReply(
      testsupport::Reply(testsupport::Frame(testsupport::Blocks({RecordText("A", "TAG=fresh")}))));
  std::vector<std::string> events;
  std::mutex mutex;
  CQuerySongBase* job = new RecordingJob(RidItems({"A"}), true, &events, &mutex);
  job->RunQuery();
  EXPECT_TRUE(fakehost::filecache::ReadCalls().empty());
  EXPECT_EQ(std::vector<std::string>{std::string(kDefaultSearchBaseUrl) + "A"},
            fakehost::http::OpenedUrls());
  const auto writes = fakehost::filecache::WriteCalls();
  ASSERT_EQ(1u, writes.size());
  EXPECT_EQ(RecordText("A", "TAG=fresh"), writes[0].data);
}

// The inner braces destroy the job before the counts are read. A runner whose thread did start is
// not counted here, as OnItsOwnThread shows with 0.
TEST_F(RunQueryTest, NeverStartedThreadFreesItsRunner) {
  { CQuerySongBase job(RidItems({"A"}), false); }
  EXPECT_EQ(1, fakehost::thread::UnstartedRunnersFreed());
  EXPECT_EQ(0, fakehost::thread::StartedCount());
}

class CompletionMessageTest : public FakeHostTest {};

TEST_F(CompletionMessageTest, CookieAndRecordsInTwoValues) {
  fakehost::filecache::Put(kNameSpace, "A", RecordText("A", "TAG=t"));
  // Two items of one cached rid: two records.
  CQuerySongAsyn* job = new CQuerySongAsyn(RidItems({"A", "A"}), false, -2147483647 - 1);
  // The smallest 32-bit value is written as a subtraction because 2147483648 does not fit an int
  // before the minus sign is applied.
  EXPECT_EQ(-2147483647 - 1, job->Cookie());
  // Holds addresses only. They are compared later but not dereferenced, as the records need not
  // exist after delivery.
  std::vector<const void*> delivered;
  fakehost::messages::SetDeliveryCallback(
      [&delivered](const std::string&, int, std::vector<ZqLib::Variant>* params) {
        // The records are alive during delivery.
        const auto* records = (*params)[1].get<std::vector<CCacheSongInfo*>>();
        // A failure here leaves only the callback, not the test. The list of delivered addresses
        // then stays empty and the comparison further down fails too.
        ASSERT_NE(nullptr, records);
        for (CCacheSongInfo* record : *records) {
          EXPECT_EQ("t", record->GetTag());
          delivered.push_back(record);
        }
      });
  job->RunQuery();
  ASSERT_EQ(1, fakehost::messages::MessageCount());
  const fakehost::messages::Message message = fakehost::messages::Messages()[0];
  EXPECT_EQ("zqobserversongcachemodule", message.topic);
  EXPECT_EQ(0, message.param);
  EXPECT_FALSE(message.paramsNull);
  ASSERT_EQ(2u, message.values.size());
  EXPECT_TRUE(message.values[0].isLong);
  // The cookie must travel as long, not int. The two are distinct types with different typeid
  // names even where both have 32 bits.
  EXPECT_EQ(typeid(long).name(), message.values[0].typeName);
  EXPECT_EQ(-2147483647L - 1, message.values[0].cookie);
  EXPECT_EQ("-2147483648", message.values[0].text);
  EXPECT_TRUE(message.values[1].isRecords);
  EXPECT_EQ(typeid(std::vector<CCacheSongInfo*>).name(), message.values[1].typeName);
  EXPECT_EQ(0.0, message.values[1].number);
  EXPECT_EQ(delivered, message.values[1].pointers);
  ASSERT_EQ(2u, message.values[1].records.size());
  // Equal rids still give two separate record objects, not one pointer listed twice.
  EXPECT_NE(message.values[1].pointers[0], message.values[1].pointers[1]);
  // The clones outlive the job.
  for (const auto& record : message.values[1].records) {
    EXPECT_EQ("A", record->GetRid());
    EXPECT_EQ("t", record->GetTag());
  }
}

// The request cannot be opened, so there are no records. The message must go out all the same,
// with cookie 7 and an empty record list, so that the receiver learns the query has ended.
TEST_F(CompletionMessageTest, EmptyResultsStillSendOneMessage) {
  fakehost::http::SetDefaultReply(testsupport::OpenFailure(fakehost::http::OpenMode::kResultZero));
  CQuerySongAsyn* job = new CQuerySongAsyn(RidItems({"A"}), false, 7);
  job->RunQuery();
  const auto messages = fakehost::messages::Messages();
  ASSERT_EQ(1u, messages.size());
  ASSERT_EQ(2u, messages[0].values.size());
  EXPECT_EQ(7, messages[0].values[0].cookie);
  EXPECT_TRUE(messages[0].values[1].isRecords);
  EXPECT_TRUE(messages[0].values[1].pointers.empty());
  EXPECT_EQ(0, fakehost::messages::OtherCalls());
}

TEST_F(CompletionMessageTest, SentFromTheWorkerThreadWhileTheJobLives) {
  CQuerySongAsyn* job = new CQuerySongAsyn(RidItems({"A"}), false, 3);
  // A value that no count can have, so a callback that never ran is told apart from one that saw 0
  // finished threads.
  int finishedDuringDelivery = -1;
  fakehost::messages::SetDeliveryCallback(
      [&finishedDuringDelivery](const std::string&, int, std::vector<ZqLib::Variant>*) {
        finishedDuringDelivery = fakehost::thread::FinishedCount();
      });
  job->Thread().Start();
  ASSERT_TRUE(fakehost::messages::WaitForMessages(1, kWaitMs));
  // The second wait lets the worker finish completely before the test reads, and finally drops,
  // the local that the callback refers to.
  ASSERT_TRUE(fakehost::thread::WaitForIdle(kWaitMs));
  // Zero finished threads during delivery means the message is delivered within the job's run, not
  // after it.
  EXPECT_EQ(0, finishedDuringDelivery);
  EXPECT_NE(std::hash<std::thread::id>()(std::this_thread::get_id()),
            fakehost::messages::Messages()[0].threadHash);
}

}  // namespace

// The song cache's completion messages as a test host sees them: the two
// values of a message unpacked in one place, and an observer that files
// every message by its cookie.
#ifndef ZQ_TESTS_SUPPORT_COMPLETIONCOLLECTOR_H_
#define ZQ_TESTS_SUPPORT_COMPLETIONCOLLECTOR_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "CacheSongInfo.h"
#include "IMessageManager.h"
#include "Variant.h"

namespace testsupport {

// Reads a completion message: the topic is the song cache's, params hold
// the cookie (long) and the job's records (std::vector<CCacheSongInfo*>).
// On success sets *cookie and *records (valid only during the delivery) and
// returns true; otherwise returns false and leaves both alone.
bool UnpackCompletion(const std::string& topic, const std::vector<ZqLib::Variant>& params,
                      long* cookie, const std::vector<CCacheSongInfo*>** records);

// A record's rid; the collector's default description.
std::string RidOf(const ICacheSongInfo& record);

// Files every completion message by cookie, each as the descriptions of
// its records in the order delivered ("null record" for a null pointer). A
// message may arrive before ASYN_QuerySong has returned its cookie. Safe for
// deliveries from any number of threads; the queries may run meanwhile.
class CompletionCollector : public IMessageObserver {
 public:
  using Describe = std::function<std::string(const ICacheSongInfo&)>;
  using Clock = std::chrono::steady_clock;

  explicit CompletionCollector(Describe describe = RidOf);

  void OnMessage(const std::string& topic, int param,
                 const std::vector<ZqLib::Variant>& params) override;

  // True once a message of cookie is in; false when timeoutMs pass first.
  bool WaitFor(long cookie, int timeoutMs);
  // True once at least messages messages (malformed ones included) are in;
  // false when the deadline passes first.
  bool WaitForTotal(int messages, Clock::time_point deadline);

  // Every message received, malformed ones included.
  int Total();
  // Messages that were not a completion message (see UnpackCompletion).
  int Malformed();
  // The well-formed messages of cookie: the records of each, in arrival order.
  std::vector<std::vector<std::string>> MessagesOf(long cookie);
  // The records of cookie's first message; empty when none came.
  std::vector<std::string> RecordsOf(long cookie);
  // Every cookie that got a message, with the number of its messages.
  std::map<long, int> Counts();

 private:
  const Describe describe_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  int total_ = 0;      // guarded by mutex_
  int malformed_ = 0;  // guarded by mutex_
  std::map<long, std::vector<std::vector<std::string>>> messages_;  // guarded by mutex_
};

// Attaches an observer to the song cache's topic for the life of the
// object. attached() tells whether the message manager took it.
class TopicAttachment {
 public:
  explicit TopicAttachment(IMessageObserver* observer);
  ~TopicAttachment();
  TopicAttachment(const TopicAttachment&) = delete;
  TopicAttachment& operator=(const TopicAttachment&) = delete;

  bool attached() const { return attached_; }

 private:
  IMessageObserver* const observer_;
  const bool attached_;
};

}  // namespace testsupport

#endif  // ZQ_TESTS_SUPPORT_COMPLETIONCOLLECTOR_H_

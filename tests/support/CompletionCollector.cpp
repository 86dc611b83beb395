/*
 * Turns the song cache's messages into strings filed by cookie, which a test thread can wait for
 * and compare later. OnMessage describes the records on the delivering thread, files the result
 * under the mutex and wakes the waiters. The queries take the same mutex and return copies, so
 * their results stay unchanged while more messages arrive.
 */
#include "CompletionCollector.h"

#include <utility>

#include "SongCache.h"

namespace testsupport {

bool UnpackCompletion(const std::string& topic, const std::vector<ZqLib::Variant>& params,
                      long* cookie, const std::vector<CCacheSongInfo*>** records) {
  if (topic != ZQ_SONG_CACHE_TOPIC || params.size() != 2) return false;
  const long* value = params[0].get<long>();
  const auto* list = params[1].get<std::vector<CCacheSongInfo*>>();
  if (value == nullptr || list == nullptr) return false;
  *cookie = *value;
  *records = list;
  return true;
}

std::string RidOf(const ICacheSongInfo& record) { return record.GetRid(); }

CompletionCollector::CompletionCollector(Describe describe) : describe_(std::move(describe)) {}

void CompletionCollector::OnMessage(const std::string& topic, int /*param*/,
                                    const std::vector<ZqLib::Variant>& params) {
  long cookie = 0;
  const std::vector<CCacheSongInfo*>* records = nullptr;
  const bool wellFormed = UnpackCompletion(topic, params, &cookie, &records);
  // Described before locking, while the record pointers are still valid; describe_ can therefore
  // run on several delivering threads at once.
  std::vector<std::string> described;
  if (wellFormed) {
    for (const CCacheSongInfo* record : *records) {
      described.push_back(record ? describe_(*record) : "null record");
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++total_;
    if (wellFormed) {
      // An empty record list is filed too, so a cookie's key exists exactly when a message of it
      // came, which WaitFor relies on.
      messages_[cookie].push_back(std::move(described));
    } else {
      ++malformed_;
    }
  }
  // Waiters may want different cookies or totals, so waking just one could pick the wrong one.
  arrived_.notify_all();
}

bool CompletionCollector::WaitFor(long cookie, int timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate is tested before sleeping, so a message that came earlier ends the wait at once.
  return arrived_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [&] { return messages_.count(cookie) != 0; });
}

bool CompletionCollector::WaitForTotal(int messages, Clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  return arrived_.wait_until(lock, deadline, [&] { return total_ >= messages; });
}

int CompletionCollector::Total() {
  std::lock_guard<std::mutex> lock(mutex_);
  return total_;
}

int CompletionCollector::Malformed() {
  std::lock_guard<std::mutex> lock(mutex_);
  return malformed_;
}

std::vector<std::vector<std::string>> CompletionCollector::MessagesOf(long cookie) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = messages_.find(cookie);
  return found == messages_.end() ? std::vector<std::vector<std::string>>() : found->second;
}

std::vector<std::string> CompletionCollector::RecordsOf(long cookie) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = messages_.find(cookie);
  // front() is valid because OnMessage creates an entry only together with its first message.
  return found == messages_.end() ? std::vector<std::string>() : found->second.front();
}

std::map<long, int> CompletionCollector::Counts() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::map<long, int> counts;
  for (const auto& entry : messages_) counts[entry.first] = static_cast<int>(entry.second.size());
  return counts;
}

TopicAttachment::TopicAttachment(IMessageObserver* observer)
    : observer_(observer),
      attached_(AfxGetMessageManager()->AttachObserver(ZQ_SONG_CACHE_TOPIC, observer) == 1) {}

TopicAttachment::~TopicAttachment() {
  // A refused attachment must not detach a registration of the same observer made elsewhere.
  if (attached_) AfxGetMessageManager()->DetachObserver(ZQ_SONG_CACHE_TOPIC, observer_);
}

}  // namespace testsupport

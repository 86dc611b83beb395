// Fake ZqMusicCore: a message manager that records what Notify delivered,
// copying every value (and cloning every record) during delivery.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "CacheSongInfo.h"
#include "FakeHost.h"
#include "IMessageManager.h"

namespace {

// Record clones taken during delivery and not yet destroyed.
std::atomic<int> g_liveClones{0};

// The deleter of the cloned records. It lowers the count when the last shared pointer to a clone
// goes, wherever that happens.
void DestroyClone(const ICacheSongInfo* clone) {
  delete clone;
  g_liveClones.fetch_sub(1);
}

struct MessageState {
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<fakehost::messages::Message> messages;
  fakehost::messages::DeliveryCallback callback;
  int otherCalls = 0;
};

MessageState& State() {
  static MessageState* state = new MessageState;
  return *state;
}

// Takes the text and number forms of any variant, and also the exact value when it holds a long or
// a list of records.
fakehost::messages::Value CopyValue(const ZqLib::Variant& variant) {
  fakehost::messages::Value value;
  value.typeName = variant.type().name();
  value.text = variant.toString();
  value.number = variant.toDouble();
  if (const long* cookie = variant.get<long>()) {
    value.isLong = true;
    value.cookie = *cookie;
  }
  if (const auto* records = variant.get<std::vector<CCacheSongInfo*>>()) {
    value.isRecords = true;
    // pointers and records stay in step: index i in both stands for the same record, and a null
    // record adds a null to each.
    for (CCacheSongInfo* record : *records) {
      value.pointers.push_back(record);
      if (record == nullptr) {
        value.records.push_back(nullptr);
        continue;
      }
      g_liveClones.fetch_add(1);
      // Cloned because the sender's records may change or be deleted after delivery; the raw
      // pointers above are kept for comparing identity, not for reading.
      value.records.push_back(std::shared_ptr<const ICacheSongInfo>(
          static_cast<const ICacheSongInfo*>(record)->Clone(), DestroyClone));
    }
  }
  return value;
}

class FakeMessageManager : public IMessageManager {
 public:
  int AttachObserver(const std::string&, IMessageObserver*) override { return Other(); }
  int DetachObserver(const std::string&, IMessageObserver*) override { return Other(); }
  int DetachAll(IMessageObserver*) override { return Other(); }
  int ObserverCount(const std::string&) override { return Other(); }

  // Copies the values first, then runs the callback, then stores the message. A callback that
  // changes or deletes the records therefore doesn't alter what was recorded.
  int Notify(const std::string& topic, int param, std::vector<ZqLib::Variant>* params) override {
    fakehost::messages::Message message;
    message.topic = topic;
    message.param = param;
    message.paramsNull = params == nullptr;
    message.threadHash = std::hash<std::thread::id>()(std::this_thread::get_id());
    if (params != nullptr) {
      for (const ZqLib::Variant& variant : *params) message.values.push_back(CopyValue(variant));
    }
    MessageState& state = State();
    fakehost::messages::DeliveryCallback callback;
    {
      std::lock_guard<std::mutex> lock(state.mutex);
      // Copied under the lock but called after it is released, so the callback may itself use
      // MessageCount or Notify without blocking on this mutex.
      callback = state.callback;
    }
    // Delivery happens inside Notify, before the message counts as arrived.
    if (callback) callback(topic, param, params);
    std::lock_guard<std::mutex> lock(state.mutex);
    state.messages.push_back(std::move(message));
    state.arrived.notify_all();
    return 1;
  }

 private:
  static int Other() {
    std::lock_guard<std::mutex> lock(State().mutex);
    ++State().otherCalls;
    return 0;
  }
};

}  // namespace

IMessageManager* AfxGetMessageManager() {
  static FakeMessageManager* manager = new FakeMessageManager;
  return manager;
}

namespace fakehost {
namespace messages {

void SetDeliveryCallback(DeliveryCallback callback) {
  std::lock_guard<std::mutex> lock(State().mutex);
  State().callback = std::move(callback);
}

std::vector<Message> Messages() {
  std::lock_guard<std::mutex> lock(State().mutex);
  return State().messages;
}

int MessageCount() {
  std::lock_guard<std::mutex> lock(State().mutex);
  return static_cast<int>(State().messages.size());
}

// Waits until at least count messages are stored in total since the last Reset, not count new
// ones. Returns at once if they are already there, and false if the time runs out first.
bool WaitForMessages(int count, int timeoutMs) {
  MessageState& state = State();
  std::unique_lock<std::mutex> lock(state.mutex);
  return state.arrived.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&state, count] {
    return static_cast<int>(state.messages.size()) >= count;
  });
}

// Copies returned by Messages share the clones, so this falls to 0 only after those copies are
// gone too.
int LiveClones() { return g_liveClones.load(); }

int OtherCalls() {
  std::lock_guard<std::mutex> lock(State().mutex);
  return State().otherCalls;
}

void Reset() {
  // Takes over the old messages and callback by swap, so that their destructors, which may run
  // code from the test, don't run while the mutex is held.
  std::vector<Message> old;
  DeliveryCallback oldCallback;
  {
    MessageState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    old.swap(state.messages);
    oldCallback.swap(state.callback);
    state.otherCalls = 0;
  }
  // The clones are destroyed here, outside the lock.
}

}  // namespace messages
}  // namespace fakehost

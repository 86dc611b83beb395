// ZqMusicCore: delivery to a topic's observers on the caller's thread,
// attach and detach at any time and from inside a delivery, and no
// delivery once DetachObserver has returned.
#include "IMessageManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "FilesAndLatches.h"

namespace {

using testsupport::Gate;
using ZqLib::Variant;

const std::string kTopic = "zqobserversongcachemodule";

// Records what it receives; runs an optional action inside each delivery.
class Recorder : public IMessageObserver {
 public:
  using Action = std::function<void(Recorder&)>;

  explicit Recorder(std::string name = "", std::vector<std::string>* order = nullptr)
      : name_(std::move(name)), order_(order) {}

  void OnMessage(const std::string& topic, int param,
                 const std::vector<Variant>& params) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      topics_.push_back(topic);
      params_.push_back(param);
      if (!params.empty() && params[0].get<long>() != nullptr) cookies_.push_back(*params[0].get<long>());
      threads_.push_back(std::this_thread::get_id());
      if (order_ != nullptr) order_->push_back(name_);
    }
    count_.fetch_add(1);
    if (action_) action_(*this);
  }

  void SetAction(Action action) { action_ = std::move(action); }
  int count() const { return count_.load(); }
  std::vector<long> cookies() {
    std::lock_guard<std::mutex> lock(mutex_);
    return cookies_;
  }
  std::vector<std::thread::id> threads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_;
  }
  std::vector<std::string> topics() {
    std::lock_guard<std::mutex> lock(mutex_);
    return topics_;
  }

 private:
  std::string name_;
  std::vector<std::string>* order_;
  Action action_;
  std::atomic<int> count_{0};
  std::mutex mutex_;
  std::vector<std::string> topics_;
  std::vector<int> params_;
  std::vector<long> cookies_;
  std::vector<std::thread::id> threads_;
};

int Send(const std::string& topic, long cookie) {
  std::vector<Variant> params{Variant(cookie), Variant(std::string("payload"))};
  return AfxGetMessageManager()->Notify(topic, 0, &params);
}

class MessageManagerTest : public ::testing::Test {
 protected:
  IMessageManager* manager_ = AfxGetMessageManager();
};

TEST_F(MessageManagerTest, DeliversToEveryObserverOfTheTopicOnTheCallersThreadInAttachOrder) {
  std::vector<std::string> order;
  Recorder first("first", &order), second("second", &order), elsewhere("elsewhere", &order);
  EXPECT_EQ(1, manager_->AttachObserver(kTopic, &first));
  EXPECT_EQ(1, manager_->AttachObserver(kTopic, &second));
  EXPECT_EQ(1, manager_->AttachObserver(kTopic, &first));  // twice: no second delivery
  EXPECT_EQ(1, manager_->AttachObserver("other", &elsewhere));
  EXPECT_EQ(2, manager_->ObserverCount(kTopic));
  EXPECT_EQ(0, manager_->AttachObserver(kTopic, nullptr));

  EXPECT_EQ(2, Send(kTopic, 17));
  EXPECT_EQ((std::vector<std::string>{"first", "second"}), order);
  EXPECT_EQ((std::vector<long>{17}), first.cookies());
  EXPECT_EQ((std::vector<std::thread::id>{std::this_thread::get_id()}), second.threads());
  EXPECT_EQ(0, elsewhere.count());
  EXPECT_EQ(0, Send("nobody listens", 1));
  // Topics compare whole and byte for byte.
  const std::string topic = kTopic;
  std::string lastByteOff = topic;
  lastByteOff.back() = static_cast<char>(lastByteOff.back() + 1);
  std::string upper = topic;
  upper.back() = static_cast<char>(upper.back() - 'a' + 'A');
  for (const std::string& near :
       {topic.substr(0, topic.size() - 1), topic + "x", topic + std::string(1, '\0'), lastByteOff,
        upper, " " + topic}) {
    EXPECT_EQ(0, Send(near, 2)) << near;
  }
  EXPECT_EQ((std::vector<long>{17}), first.cookies());

  EXPECT_EQ(1, manager_->Notify("other", 5, nullptr));  // no list: an empty one
  EXPECT_EQ((std::vector<std::string>{"other"}), elsewhere.topics());
  EXPECT_EQ(3, manager_->DetachAll(&first) + manager_->DetachAll(&second) +
                   manager_->DetachAll(&elsewhere));
}

TEST_F(MessageManagerTest, DetachStopsDeliveryAndReportsWhetherItWasAttached) {
  Recorder observer;
  manager_->AttachObserver(kTopic, &observer);
  manager_->AttachObserver("other", &observer);
  EXPECT_EQ(1, manager_->DetachObserver(kTopic, &observer));
  EXPECT_EQ(0, manager_->DetachObserver(kTopic, &observer));
  EXPECT_EQ(0, manager_->DetachObserver("never", &observer));
  EXPECT_EQ(0, Send(kTopic, 1));
  EXPECT_EQ(1, Send("other", 2));
  EXPECT_EQ(0, manager_->ObserverCount(kTopic));
  EXPECT_EQ(0, manager_->DetachObserver("other", nullptr));
  EXPECT_EQ(0, manager_->DetachAll(nullptr));
  EXPECT_EQ(1, manager_->DetachAll(&observer));
  EXPECT_EQ(0, manager_->DetachAll(&observer));
  EXPECT_EQ(0, Send("other", 3));
  EXPECT_EQ(1, observer.count());
}

TEST_F(MessageManagerTest, ObserverMayDetachItselfDuringDelivery) {
  Recorder self, after;
  self.SetAction([this](Recorder& me) { EXPECT_EQ(1, manager_->DetachObserver(kTopic, &me)); });
  manager_->AttachObserver(kTopic, &self);
  manager_->AttachObserver(kTopic, &after);
  EXPECT_EQ(2, Send(kTopic, 1));  // the others of the same message still receive it
  EXPECT_EQ(1, Send(kTopic, 2));
  EXPECT_EQ(1, self.count());
  EXPECT_EQ(2, after.count());
  manager_->DetachAll(&after);
}

TEST_F(MessageManagerTest, ObserverMayDetachAndAttachOthersDuringDelivery) {
  Recorder first, victim, newcomer;
  first.SetAction([&](Recorder& me) {
    if (me.count() != 1) return;
    manager_->DetachObserver(kTopic, &victim);
    manager_->AttachObserver(kTopic, &newcomer);
    manager_->DetachAll(&me);
  });
  manager_->AttachObserver(kTopic, &first);
  manager_->AttachObserver(kTopic, &victim);
  EXPECT_EQ(1, Send(kTopic, 1));  // the victim was detached before its turn
  EXPECT_EQ(0, victim.count());
  EXPECT_EQ(0, newcomer.count());  // attached after the message began
  EXPECT_EQ(1, Send(kTopic, 2));
  EXPECT_EQ(1, newcomer.count());
  EXPECT_EQ(1, manager_->ObserverCount(kTopic));
  manager_->DetachAll(&newcomer);
}

TEST_F(MessageManagerTest, ObserverMayNotifyFromInsideADelivery) {
  Recorder relay, listener;
  relay.SetAction([](Recorder&) { Send("second", 99); });
  manager_->AttachObserver(kTopic, &relay);
  manager_->AttachObserver("second", &listener);
  EXPECT_EQ(1, Send(kTopic, 1));
  EXPECT_EQ((std::vector<long>{99}), listener.cookies());
  manager_->DetachAll(&relay);
  manager_->DetachAll(&listener);
}

TEST_F(MessageManagerTest, DetachFromAnotherThreadWaitsForTheDeliveryUnderWay) {
  Recorder observer;
  Gate inDelivery, detachReturned;
  std::atomic<bool> deliveryFinished{false};
  observer.SetAction([&](Recorder&) {
    inDelivery.Open();
    // Until the detacher has taken the observer out (it then waits for
    // this delivery), or long enough to show that it does not wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (manager_->ObserverCount(kTopic) != 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    detachReturned.Wait(500);  // opens only if the detach did not wait
    deliveryFinished = true;
  });
  manager_->AttachObserver(kTopic, &observer);
  std::thread sender([] { Send(kTopic, 1); });
  ASSERT_TRUE(inDelivery.Wait());
  EXPECT_EQ(1, manager_->DetachObserver(kTopic, &observer));
  const bool finishedFirst = deliveryFinished.load();
  detachReturned.Open();
  sender.join();
  EXPECT_TRUE(finishedFirst) << "DetachObserver returned while the delivery was running";
}

TEST_F(MessageManagerTest, ThreadsDetachingEachOthersObserversDoNotHang) {
  // Thread A, inside a delivery to X, detaches Y while thread B, inside a
  // delivery to Y, detaches X: neither may wait for the other for ever.
  Recorder x, y;
  Gate inX, inY;
  x.SetAction([&](Recorder&) {
    inX.Open();
    inY.Wait();
    manager_->DetachObserver("y", &y);
  });
  y.SetAction([&](Recorder&) {
    inY.Open();
    inX.Wait();
    manager_->DetachObserver("x", &x);
  });
  manager_->AttachObserver("x", &x);
  manager_->AttachObserver("y", &y);
  testsupport::Latch done(2);
  std::thread a([&] { Send("x", 1); done.CountDown(); });
  std::thread b([&] { Send("y", 2); done.CountDown(); });
  if (!done.Wait()) {
    ADD_FAILURE() << "the two detaches wait on each other";
    std::_Exit(1);  // the threads cannot be joined
  }
  a.join();
  b.join();
  EXPECT_EQ(0, manager_->ObserverCount("x") + manager_->ObserverCount("y"));
}

// An observer that must never be called once it was detached: it is freed
// right after DetachObserver returns, so that a late call is a use after
// free (caught by AddressSanitizer), and it checks besides that no delivery
// starts after the detach returned nor is still running when it returns.
class Mortal final : public IMessageObserver {
 public:
  explicit Mortal(std::atomic<int>* lateCalls) : lateCalls_(lateCalls) {}
  void OnMessage(const std::string&, int, const std::vector<Variant>& params) override {
    running_.fetch_add(1);
    if (detached_.load()) lateCalls_->fetch_add(1);
    // Touches the object's memory, as a real observer would, and gives a
    // detach on another thread time to come in.
    if (!params.empty()) calls_.fetch_add(params[0].toDouble() > 0 ? 1 : 2);
    std::this_thread::yield();
    running_.fetch_sub(1);
  }
  // Called right after the last detach returned.
  void Detached() {
    if (running_.load() != 0) lateCalls_->fetch_add(1);
    detached_ = true;
  }

 private:
  std::atomic<int>* lateCalls_;
  std::atomic<bool> detached_{false};
  std::atomic<int> running_{0};
  std::atomic<int> calls_{0};
};

TEST_F(MessageManagerTest, ConcurrentNotifyAttachAndDetach) {
  // Many threads notify at once while others attach and detach observers
  // of the same topics, each observer freed as soon as it is detached.
  constexpr int kNotifiers = 16;
  constexpr int kDetachers = 4;
  std::atomic<int> lateCalls{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  const std::vector<std::string> topics{"t0", "t1", "t2"};
  for (int i = 0; i < kNotifiers; ++i) {
    threads.emplace_back([&, i] {
      long n = 0;
      while (!stop.load()) {
        ++n;
        Send(topics[static_cast<std::size_t>(i + n) % topics.size()], n);
      }
    });
  }
  for (int i = 0; i < kDetachers; ++i) {
    threads.emplace_back([&, i] {
      std::mt19937 random(static_cast<unsigned>(i));
      for (int round = 0; round < 400; ++round) {
        auto* mortal = new Mortal(&lateCalls);
        const std::string& topic = topics[random() % topics.size()];
        manager_->AttachObserver(topic, mortal);
        if (random() % 2) manager_->AttachObserver(topics[random() % topics.size()], mortal);
        std::this_thread::yield();
        if (random() % 2) {
          manager_->DetachObserver(topic, mortal);
          manager_->DetachAll(mortal);
        } else {
          manager_->DetachAll(mortal);
        }
        mortal->Detached();
        delete mortal;
      }
    });
  }
  for (std::size_t i = kNotifiers; i < threads.size(); ++i) threads[i].join();
  stop = true;
  for (int i = 0; i < kNotifiers; ++i) threads[static_cast<std::size_t>(i)].join();
  EXPECT_EQ(0, lateCalls.load()) << "deliveries after or across DetachObserver's return";
  for (const std::string& topic : topics) EXPECT_EQ(0, manager_->ObserverCount(topic));
}

}  // namespace

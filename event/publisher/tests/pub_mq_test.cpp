// The event queue's state machine with real threads: bounds, drops, the
// start hand-shake, the draining stop and a failing consumer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "publisher/PubError.h"
#include "publisher/PubMQ.h"
#include "publisher/PubPublisher.h"
#include "publisher/pub_msg.h"

namespace {

using namespace std::chrono_literals;
constexpr auto kBound = 10s;

std::atomic<int> gReleased{0};
void releaseInt(void* e) {
  ++gReleased;
  delete static_cast<int*>(e);
}

// A publisher that records what it gets and can be held inside publish.
class Recorder : public PubPublisher {
 public:
  void init() override {
    ++inits;
    if (failInit) throw PubError(7, "init refused");
  }
  void destroy() override {
    ++destroys;
    if (failDestroy) throw PubError(8, "destroy refused");
  }
  void publish(void* e) override {
    {
      std::unique_lock<std::mutex> g(mu);
      got.push_back(*static_cast<int*>(e));
      cv.notify_all();
      cv.wait(g, [this] { return !hold; });
    }
    delete static_cast<int*>(e);
  }
  void release() {
    std::lock_guard<std::mutex> g(mu);
    hold = false;
    cv.notify_all();
  }
  bool waitGot(std::size_t n) {
    std::unique_lock<std::mutex> g(mu);
    return cv.wait_for(g, kBound, [&] { return got.size() >= n; });
  }
  std::vector<int> received() {
    std::lock_guard<std::mutex> g(mu);
    return got;
  }

  std::atomic<int> inits{0}, destroys{0};
  bool failInit = false, failDestroy = false;
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false;
  std::vector<int> got;
};

class PubMQTest : public testing::Test {
 protected:
  void SetUp() override {
    publisher_setStdoutTrace(false);
    gReleased = 0;
  }
  void TearDown() override { publisher_setStdoutTrace(true); }

  // Starts the consumer and waits until it runs.
  void startConsumer(PubMQ& q, Recorder& r) {
    consumer = std::thread([&] { q.startQueue(&r); });
    const auto until = std::chrono::steady_clock::now() + kBound;
    while (!q.running() && !q.failed() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  }
  void join() {
    if (consumer.joinable()) consumer.join();
  }
  std::thread consumer;
};

TEST_F(PubMQTest, TheThousandthIsTakenTheNextDropsEverything) {
  PubMQ q(&releaseInt);
  Recorder r;
  r.hold = true;  // the consumer sits on the first event
  startConsumer(q, r);
  ASSERT_EQ(q.enqueue(new int(0)), 0);
  ASSERT_TRUE(r.waitGot(1));
  for (int i = 1; i <= 1000; ++i) ASSERT_EQ(q.enqueue(new int(i)), 0) << i;
  EXPECT_EQ(q.size(), 1000);
  EXPECT_EQ(q.enqueue(new int(1001)), 3);
  EXPECT_EQ(q.size(), 0);
  EXPECT_EQ(gReleased.load(), 1001);  // the 1000 queued and the new one, through the queue's release
  EXPECT_EQ(q.dropped(), 1001u);
  // The queue keeps working.
  EXPECT_EQ(q.enqueue(new int(2000)), 0);
  r.release();
  EXPECT_EQ(q.enqueue(nullptr), 1);
  join();
  EXPECT_EQ(r.received(), (std::vector<int>{0, 2000}));
}

TEST_F(PubMQTest, AProducerWaitsForTheConsumersInit) {
  PubMQ q(&releaseInt);
  Recorder r;
  // Enqueued before any consumer exists: refused (4) if it did not wait.
  auto producer = std::async(std::launch::async, [&] { return q.enqueue(new int(5)); });
  EXPECT_EQ(r.inits.load(), 0);
  startConsumer(q, r);
  ASSERT_EQ(producer.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(producer.get(), 0);
  ASSERT_TRUE(r.waitGot(1));
  EXPECT_EQ(q.enqueue(nullptr), 1);
  join();
}

TEST_F(PubMQTest, StopPublishesWhatIsQueuedThenDestroysOnce) {
  PubMQ q(&releaseInt);
  Recorder r;
  r.hold = true;
  startConsumer(q, r);
  ASSERT_EQ(q.enqueue(new int(0)), 0);
  ASSERT_TRUE(r.waitGot(1));
  for (int i = 1; i <= 5; ++i) ASSERT_EQ(q.enqueue(new int(i)), 0);
  auto stop = std::async(std::launch::async, [&] {
    const int rc = q.enqueue(nullptr);
    // What the stop's caller sees when it returns: everything published,
    // destroy done.
    return std::make_pair(rc, std::make_pair(r.received().size(), r.destroys.load()));
  });
  r.release();
  ASSERT_EQ(stop.wait_for(kBound), std::future_status::ready);
  const auto seen = stop.get();
  EXPECT_EQ(seen.first, 1);
  EXPECT_EQ(seen.second.first, 6u);
  EXPECT_EQ(seen.second.second, 1);
  join();
  EXPECT_EQ(r.received(), (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(r.destroys.load(), 1);
  EXPECT_FALSE(q.running());
  // Stopped: a stop now has nothing to stop.
  EXPECT_EQ(q.enqueue(nullptr), 2);
}

TEST_F(PubMQTest, AFailingInitReleasesTheWaitingProducersWithFour) {
  PubMQ q(&releaseInt);
  Recorder r;
  r.failInit = true;
  int* e1 = new int(1);
  int* e2 = new int(2);
  auto p1 = std::async(std::launch::async, [&] { return q.enqueue(e1); });
  std::thread consumer([&] { q.startQueue(&r); });
  ASSERT_EQ(p1.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(p1.get(), 4);
  consumer.join();
  EXPECT_EQ(r.destroys.load(), 1);  // destroy still ran, once
  EXPECT_TRUE(q.failed());
  // Failed for good: events are refused, a stop has nothing to stop.
  EXPECT_EQ(q.enqueue(e2), 4);
  EXPECT_EQ(q.enqueue(nullptr), 2);
  EXPECT_EQ(gReleased.load(), 0);  // refused events stay with the caller
  delete e1;
  delete e2;
}

TEST_F(PubMQTest, ADestroyThatThrowsIsNotCalledAgain) {
  PubMQ q(&releaseInt);
  Recorder r;
  r.failDestroy = true;
  startConsumer(q, r);
  ASSERT_EQ(q.enqueue(new int(1)), 0);
  ASSERT_TRUE(r.waitGot(1));
  EXPECT_EQ(q.enqueue(nullptr), 1);
  join();
  EXPECT_EQ(r.destroys.load(), 1);
  EXPECT_TRUE(q.failed());
}

TEST_F(PubMQTest, PullConsumerGetsNullOnceStoppedAndEmpty) {
  PubMQ q(&releaseInt);
  Recorder r;
  q.initQueue(&r);
  ASSERT_TRUE(q.running());
  ASSERT_EQ(q.enqueue(new int(3)), 0);
  void* e = q.getEvent(&r);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(*static_cast<int*>(e), 3);
  delete static_cast<int*>(e);
  auto stop = std::async(std::launch::async, [&] { return q.enqueue(nullptr); });
  EXPECT_EQ(q.getEvent(&r), nullptr);  // the stop wakes the pulling consumer
  q.termQueue(&r);
  ASSERT_EQ(stop.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(stop.get(), 1);
  EXPECT_EQ(r.destroys.load(), 1);
}

TEST_F(PubMQTest, QueuedEventsOfAFailedConsumerAreReleasedWithTheQueue) {
  Recorder r;
  {
    PubMQ q(&releaseInt);
    q.initQueue(&r);
    ASSERT_EQ(q.enqueue(new int(1)), 0);
    ASSERT_EQ(q.enqueue(new int(2)), 0);
  }
  EXPECT_EQ(gReleased.load(), 2);
}

}  // namespace

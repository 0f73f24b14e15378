/*
 * Runs a PeerPinger against a fake link that stores frames in memory, and checks which nodes are
 * probed and with what bytes. The link counts frames per node under one mutex, and the tests block
 * on its condition variable until each expected node has a frame.
 */
#include "PeerPinger.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include "tarn/TarnWire.h"

namespace tarn {
namespace {

// A peer link that only records what is sent through it.
class RecordingLink : public PeerLink {
 public:
  bool start(std::string*) override { return true; }
  void stop() override {}
  std::uint16_t port() const override { return 0; }
  bool send(std::uint32_t node, const void* frame, std::size_t length, std::string*) override {
    std::lock_guard<std::mutex> g(mu_);
    const auto* b = static_cast<const std::uint8_t*>(frame);
    // Replaces the node's earlier frame, so last() gives the newest one however many were sent.
    sent_[node].assign(b, b + length);
    ++count_[node];
    cv_.notify_all();
    return true;
  }
  // Waits (bounded) until every one of `nodes` has had a frame.
  bool waitForAll(const std::vector<std::uint32_t>& nodes) {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, std::chrono::seconds(30), [&] {
      for (std::uint32_t n : nodes) {
        // The lookup inserts a zero count for a node not heard from yet, a write that is covered
        // because wait_for runs this predicate with the mutex held.
        if (count_[n] == 0) return false;
      }
      return true;
    });
  }
  std::vector<std::uint8_t> last(std::uint32_t node) {
    std::lock_guard<std::mutex> g(mu_);
    return sent_[node];
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::uint32_t, std::vector<std::uint8_t>> sent_;
  std::map<std::uint32_t, int> count_;
};

std::vector<std::uint8_t> peerHello() {
  wire::Writer w;
  encode(w, wire::Hello{wire::kRolePeer, "moxad"});
  return wire::frame(wire::kHello, w.out);
}

TEST(PeerPinger, ProbesEveryOtherNodeWithAPeerHello) {
  // Declared before the pinger, so it is destroyed after it.
  RecordingLink link;
  PeerPinger pinger;
  pinger.start(&link, [] { return std::vector<std::uint32_t>{2, 3}; });
  ASSERT_TRUE(link.waitForAll({2, 3}));
  EXPECT_EQ(link.last(2), peerHello());
  EXPECT_EQ(link.last(3), peerHello());
  pinger.stop();
  pinger.stop();  // stopped already: nothing to do
}

TEST(PeerPinger, StartsAgainAfterAStop) {
  RecordingLink link;
  PeerPinger pinger;
  pinger.stop();  // never started
  pinger.start(&link, [] { return std::vector<std::uint32_t>{2}; });
  ASSERT_TRUE(link.waitForAll({2}));
  pinger.stop();
  // A new link starts with no counts, so only a frame sent after the second start can end the
  // wait.
  RecordingLink second;
  pinger.start(&second, [] { return std::vector<std::uint32_t>{4}; });
  ASSERT_TRUE(second.waitForAll({4}));
  pinger.stop();
}

}  // namespace
}  // namespace tarn

// Several group members in one process on the in-process bus: each is a
// controller with two dispatch threads and one recording provider.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "moxa_gscl/GSController.h"
#include "moxa_gscl/GSLocalBus.h"
#include "moxa_gscl/GSProvider.h"
#include "qn/clock.h"

namespace gstest {

using namespace moxa_gscl_V1;

// Wakes waiters whenever any call-back ran.
struct Signal {
  std::mutex m;
  std::condition_variable cv;
  std::uint64_t generation = 0;  // counts notify() calls
  void notify() {
    std::lock_guard<std::mutex> lk(m);
    ++generation;
    cv.notify_all();
  }
  // Waits (a real-time safety bound only) until pred() holds. pred() runs
  // unlocked, so a call-back that ran meanwhile makes it run again.
  bool waitFor(const std::function<bool()>& pred) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::unique_lock<std::mutex> lk(m);
    for (;;) {
      const std::uint64_t seen = generation;
      lk.unlock();
      bool ok = pred();
      lk.lock();
      if (ok) return true;
      if (generation != seen) continue;
      if (cv.wait_until(lk, end) == std::cv_status::timeout) {
        lk.unlock();
        return pred();
      }
    }
  }
};

class RecordingProvider : public GSProvider {
 public:
  // What to do in a phase; the default approves.
  using PhaseAction = std::function<void(RecordingProvider&, const GSNotification&)>;

  RecordingProvider(GSController* c, const char* group, Signal* s)
      : GSProvider(c, group, 1, group), signal_(s) {}

  void setPhaseAction(PhaseAction a) {
    std::lock_guard<std::mutex> lk(m_);
    action_ = std::move(a);
  }
  std::vector<GSNotification> log() {
    std::lock_guard<std::mutex> lk(m_);
    return log_;
  }
  // Notifications of one type (and request type, unless -1).
  std::vector<GSNotification> of(int type, int request = -1) {
    std::vector<GSNotification> out;
    for (auto& n : log())
      if (n.type == type && (request < 0 || n.requestType == request)) out.push_back(n);
    return out;
  }
  std::size_t count(int type, int request = -1) { return of(type, request).size(); }

  void nPhaseCb(const GSNotification& n) override {
    PhaseAction a;
    {
      std::lock_guard<std::mutex> lk(m_);
      a = action_;
    }
    if (a)
      a(*this, n);
    else
      vote(HA_GS_VOTE_APPROVE, HA_GS_NULL_VOTE);
    record(n);
  }
  void approvedCb(const GSNotification& n) override { record(n); }
  void rejectedCb(const GSNotification& n) override { record(n); }
  void announcementCb(const GSNotification& n) override { record(n); }
  void mergeCb(const GSNotification& n) override { record(n); }
  void delayedErrorCb(const GSNotification& n) override { record(n); }

 private:
  void record(const GSNotification& n) {
    {
      std::lock_guard<std::mutex> lk(m_);
      log_.push_back(n);
    }
    signal_->notify();
  }
  Signal* signal_;
  std::mutex m_;
  PhaseAction action_;
  std::vector<GSNotification> log_;
};

struct Member {
  Member(moxa_gscl::GSLocalHub& hub, std::uint32_t node, const std::string& group, Signal* s,
         moxa_gscl::GSDeactivateRunner deactivate = nullptr, std::uint32_t pid = 0,
         moxa_gscl::GSBusFactory factory = nullptr, const std::string& admittedFile = "")
      : node(node) {
    GSControllerConfig cfg;
    // Not the host's file: a test gives its own, or none.
    cfg.admittedNodesFile = admittedFile;
    cfg.nodeNumber = node;
    cfg.busFactory = factory ? std::move(factory) : hub.factory(node, pid ? pid : 1000 + node);
    cfg.deactivate = std::move(deactivate);
    EXPECT_EQ(HA_GS_OK, controller.initialise(cfg));
    provider = std::make_unique<RecordingProvider>(&controller, group.c_str(), s);
    for (auto& t : threads)
      t = std::thread([this] {
        while (controller.dispatch(1) == HA_GS_OK) {
        }
      });
  }
  ~Member() {
    if (provider) provider->goodbyeGroup();
    controller.quit();
    for (auto& t : threads) t.join();
    provider.reset();
  }
  std::uint32_t node;
  GSController controller;
  std::unique_ptr<RecordingProvider> provider;
  std::thread threads[2];
};

class GroupTest : public ::testing::Test {
 protected:
  Member& add(std::uint32_t node, moxa_gscl::GSDeactivateRunner deactivate = nullptr) {
    members_.push_back(std::make_unique<Member>(hub_, node, group_, &signal_, std::move(deactivate)));
    return *members_.back();
  }
  // A member whose controller reads its admitted nodes from `file`.
  Member& addReading(std::uint32_t node, const std::string& file) {
    members_.push_back(std::make_unique<Member>(hub_, node, group_, &signal_, nullptr, 0, nullptr, file));
    return *members_.back();
  }
  // A member whose buses come from `factory` (over this test's hub).
  Member& addWithBus(std::uint32_t node, moxa_gscl::GSBusFactory factory) {
    members_.push_back(
        std::make_unique<Member>(hub_, node, group_, &signal_, nullptr, 0, std::move(factory)));
    return *members_.back();
  }
  RecordingProvider& p(std::size_t i) { return *members_.at(i)->provider; }

  // Joins members one after the other and waits until every member saw it.
  void joinAll() {
    for (std::size_t i = 0; i < members_.size(); ++i) {
      ASSERT_EQ(HA_GS_OK, p(i).joinGroup());
      for (std::size_t j = 0; j <= i; ++j)
        ASSERT_TRUE(signal_.waitFor([&] { return p(j).isJoined() && members(j).size() == i + 1; }));
    }
  }
  // The member list in the last approval (or rejection) member i saw.
  std::vector<std::uint32_t> members(std::size_t i) {
    auto log = p(i).log();
    for (auto it = log.rbegin(); it != log.rend(); ++it)
      if (it->type == HA_GS_APPROVED_NOTIFICATION || it->type == HA_GS_REJECTED_NOTIFICATION)
        return it->members;
    return {};
  }
  // The three members are one group: each lists all three, and a message
  // of member `sender` reaches every one.
  void expectOneGroupOfThree(std::size_t sender) {
    ASSERT_TRUE(signal_.waitFor([&] {
      return p(sender).isJoined() && members(0).size() == 3 && members(1).size() == 3 &&
             members(2).size() == 3;
    }));
    EXPECT_THAT(members(2), ::testing::ElementsAre(1, 2, 3));
    const char msg[] = "one group";
    ASSERT_EQ(HA_GS_OK, p(sender).send_message(msg, sizeof msg, HA_GS_1_PHASE, 0));
    ASSERT_TRUE(signal_.waitFor([&] {
      for (std::size_t k = 0; k < 3; ++k)
        if (p(k).count(HA_GS_APPROVED_NOTIFICATION, HA_GS_PROVIDER_MESSAGE) != 1) return false;
      return true;
    }));
  }
  // Advances the virtual clock once the leader's timer waits.
  void advance(std::chrono::seconds s) {
    // Nothing notifies when the timer thread starts to wait: look again
    // (a real-time safety bound only).
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (clock_->waiters() == 0 && std::chrono::steady_clock::now() < end) std::this_thread::yield();
    clock_->advance(s);
  }

  qn::ScopedVirtualClock clock_;
  moxa_gscl::GSLocalHub hub_;
  Signal signal_;
  std::string group_ = "Test.Group";
  std::vector<std::unique_ptr<Member>> members_;
};

}  // namespace gstest

// The daemon's facade, its agent and the scheduler's dispatch rule, with
// the test plug-in configured.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "ZenorPublisher.h"
#include "ixo_evt_stream.h"
#include "pub_test_root.h"
#include "publisher/PubData.h"
#include "publisher/PubError.h"
#include "publisher/PubFacade.h"
#include "publisher/PubListWorker.h"
#include "publisher/PubScheduler.h"
#include "qn/clock.h"

namespace {

using pubtest::Root;
using Lines = std::vector<std::string>;

// One batch of engine event data: a resource configuration created in
// domain "dom1", which the filter publishes and every plug-in gets.
class Batch {
 public:
  Batch() : b_(ixo_evt_createBuilder()) {
    ixo_evt_table_row_t* row = PubData::createQXTTableRow(IXO_EVT_MAX_COLUMNS);
    PubData::setCol(row, 0, 1, nullptr);
    PubData::setCol(row, 1, 1, nullptr);
    PubData::setCol(row, 3, -1, "dom1");
    PubData::setCol(row, 14, 1, nullptr);
    PubData::setCol(row, 8, -1, "a/Fixed/Quor.Test/n1");
    const char* consumers[] = {"Tarn"};
    EXPECT_GE(ixo_evt_builderAddEvent(b_, row, consumers, 1), 0);
    PubData::deleteQXTTableRow(row);
    std::size_t n = 0;
    EXPECT_EQ(ixo_evt_builderFinish(b_, IXO_BYTE_ORDER_LITTLE, &data_, &n), 0);
  }
  ~Batch() {
    ixo_free(data_);
    ixo_evt_deleteBuilder(b_);
  }
  const void* data() const { return data_; }
  // The batch as the queue hands it to the agent.
  PubData* open() const {
    auto* d = new PubData();
    EXPECT_EQ(d->createQXTAccess(data_), 0);
    return d;
  }

 private:
  ixo_evt_builder_t* b_;
  void* data_ = nullptr;
};

constexpr const char* kBatchLine = "publish 1 1 [Tarn]";
// The automation manager's own stop and start events.
constexpr const char* kDomainLine = "publish 2 3 [ALL RUK]";

class PubFacadeTest : public Root {
 protected:
  void startThread() {
    thread = std::thread([this] { facade.startPublish(); });
    while (!facade.queue().running() && !facade.queue().failed()) std::this_thread::yield();
  }
  void stopThread() {
    facade.stopPublish();
    thread.join();
  }
  // Until the publisher thread has taken every queued batch.
  void waitTaken() {
    for (int i = 0; i < 100000 && facade.queue().size() > 0; ++i) std::this_thread::yield();
    ASSERT_EQ(facade.queue().size(), 0);
  }
  PubModule* module(const char* name) {
    PubScheduler* s = facade.agent().scheduler();
    for (int i = 0; s != nullptr && i < s->config().getNumberPublisher(); ++i)
      if (std::string(s->config().getPublisher(i)->getPublisherName()) == name)
        return s->config().getPublisher(i);
    return nullptr;
  }
  std::string errorText(cu_error_t* e) {
    char* msg = nullptr;
    cu_get_errmsg(e, &msg);
    std::string out = msg != nullptr ? msg : "";
    cu_rel_errmsg(msg);
    cu_rel_error(e);
    return out;
  }

  Batch batch;
  PubFacade facade{nullptr};
  std::thread thread;
};

TEST_F(PubFacadeTest, TheFirstEventWaitsForTheListAndReachesTheFreshlyLoadedPublisher) {
  writeConfig(section("A"));
  startThread();
  facade.publish(batch.data());
  waitTaken();
  // The publisher thread holds the batch and waits for the setting; the
  // plug-in is loaded first, then gets it.
  facade.setPublishers(2, "A", 1);
  stopThread();
  EXPECT_EQ(pluginLines(), (Lines{"init", kBatchLine, kDomainLine, "destroy"}));
}

TEST_F(PubFacadeTest, AnOverflowLeavesOnlyAStopAndAStart) {
  writeConfig(section("A"));
  startThread();
  facade.publish(batch.data());
  waitTaken();
  int last = 0;
  for (int i = 0; i < 1001; ++i) last = facade.publish(batch.data());
  EXPECT_EQ(last, 3);
  EXPECT_EQ(facade.queue().size(), 2);
  facade.setPublishers(2, "A", 1);
  stopThread();
  // The held batch, the stop and start in place of the lost ones, and the
  // stop of the unload.
  EXPECT_EQ(pluginLines(), (Lines{"init", kBatchLine, kDomainLine, kDomainLine, kDomainLine, "destroy"}));
}

TEST_F(PubFacadeTest, AStopBeforeAnyListEndsTheWait) {
  writeConfig(section("A"));
  startThread();
  facade.publish(batch.data());
  waitTaken();
  stopThread();
  EXPECT_EQ(pluginLines(), Lines{});
}

TEST_F(PubFacadeTest, AListGivenBeforeInitIsAppliedAtInit) {
  writeConfig(section("A"));
  facade.setPublishers(2, "A", 1);
  EXPECT_EQ(pluginLines(), Lines{});
  facade.agent().init();
  EXPECT_EQ(pluginLines(), Lines{"init"});
  facade.agent().destroy();
}

TEST_F(PubFacadeTest, ListABThenBCUnloadsAAndLoadsC) {
  writeConfig(section("A") + section("B") + section("C"));
  facade.agent().init();
  facade.setPublishers(2, "A B", 1);
  PubModule* b = module("B");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(module("A")->isEnabled(), 1);
  EXPECT_EQ(b->isEnabled(), 1);
  EXPECT_EQ(module("C")->isEnabled(), 0);
  facade.setPublishers(2, "B C", 1);
  // A was ended (the load of C reads its section in again, not loaded).
  ASSERT_NE(module("A"), nullptr);
  EXPECT_EQ(module("A")->isEnabled(), 0);
  EXPECT_EQ(module("A")->isLoaded(), 0);
  EXPECT_EQ(module("B"), b);
  EXPECT_EQ(b->isEnabled(), 1);
  EXPECT_EQ(module("C")->isEnabled(), 1);
  EXPECT_EQ(pluginLines(), (Lines{"init", "init", "destroy", "init"}));
  // The same text again changes nothing.
  facade.setPublishers(2, "B C", 1);
  EXPECT_EQ(pluginLines().size(), 4u);
  facade.agent().destroy();
}

TEST_F(PubFacadeTest, AFailedPublishDisablesTheModuleOnceAndItIsRetriedAfter600Seconds) {
  qn::ScopedVirtualClock vc;
  writeConfig(section("A"));
  facade.agent().init();
  facade.setPublishers(2, "A", 1);
  auto publishOne = [&] { facade.agent().publish(batch.open()); };
  setFailing(true);
  publishOne();
  ASSERT_EQ(module("A")->isEnabled(), 0);
  EXPECT_EQ(pubtest::logged(kPubTmplOneDisabled), 1);
  publishOne();  // disabled: not handed on
  vc->advance(std::chrono::seconds(599));
  publishOne();
  EXPECT_EQ(pluginLines(), (Lines{"init", kBatchLine}));
  vc->advance(std::chrono::seconds(1));
  publishOne();  // retried, the init fails: stays disabled
  EXPECT_EQ(pluginLines(), (Lines{"init", kBatchLine, "init"}));
  setFailing(false);
  vc->advance(std::chrono::seconds(599));
  publishOne();
  EXPECT_EQ(pluginLines().size(), 3u);
  vc->advance(std::chrono::seconds(1));
  publishOne();
  EXPECT_EQ(pluginLines(), (Lines{"init", kBatchLine, "init", "init", kBatchLine}));
  EXPECT_EQ(pubtest::logged(kPubTmplOneDisabled), 1);
  facade.agent().destroy();
}

TEST_F(PubFacadeTest, WithAllPublishersDisabledOnlyTheBuiltInOneRuns) {
  writeConfig(section("A"));
  facade.agent().init();
  facade.setPublishers(2, "A", 1);
  facade.setPublishers(0, "A", 1);
  facade.agent().publish(batch.open());
  EXPECT_EQ(pluginLines(), Lines{"init"});
  facade.agent().destroy();
}

TEST_F(PubFacadeTest, AValidationThatFindsThePublishLockBusyFor30SecondsReturns199) {
  qn::ScopedVirtualClock vc;
  writeConfig(section("A"));
  std::atomic<cu_error_t*> error{nullptr};
  std::atomic<bool> returned{false};
  char* list = nullptr;
  {
    PubPublishLock::Holder held(facade.publishLock());
    std::thread t([&] {
      error = facade.validateConsumerList("A", nullptr, &list, true);
      returned = true;
    });
    EXPECT_TRUE(vc->waitForWaiters(1));
    vc->advance(std::chrono::seconds(29));
    EXPECT_TRUE(vc->waitIdle());
    EXPECT_FALSE(returned.load());
    vc->advance(std::chrono::seconds(1));
    t.join();
  }
  ASSERT_NE(error.load(), nullptr);
  EXPECT_NE(errorText(error.load()).find("2621-327"), std::string::npos);
  EXPECT_EQ(list, nullptr);
}

TEST_F(PubFacadeTest, AFailedTestRefusesAListOnlyInTestMode) {
  writeConfig(section("A") + "Publisher=B\nLibraryPath=" + plugin("B") +
              "\nConfigPath=/etc/plug/B.conf\nTest_Mode=true\n");
  facade.agent().init();
  setFailing(true);
  char* list = nullptr;
  // A's test fails, but A is not in test mode: the list stands.
  EXPECT_EQ(facade.validateConsumerList("A", nullptr, &list, true), nullptr);
  EXPECT_STREQ(list, "A");
  std::free(list);
  list = nullptr;
  cu_error_t* e = facade.validateConsumerList("ALL", nullptr, &list, true);
  ASSERT_NE(e, nullptr);
  EXPECT_NE(errorText(e).find("2621-322"), std::string::npos);
  EXPECT_STREQ(list, "Publisher: 'B' could not be initialized.");
  std::free(list);
  setFailing(false);
  list = nullptr;
  EXPECT_EQ(facade.validateConsumerList("ALL", nullptr, &list, true), nullptr);
  EXPECT_STREQ(list, "A B");
  std::free(list);
  // Tests leave the modules disabled.
  EXPECT_EQ(module("B")->isEnabled(), 0);
  facade.agent().destroy();
}

TEST_F(PubFacadeTest, TheCoresFacadeRefusesAnUnknownPublisherOnceThePublishingOneIsAttached) {
  writeConfig(section("A"));
  ZenorPublisher core(nullptr);
  char* list = nullptr;
  // Nothing attached (this node does not publish): accepted as given.
  EXPECT_EQ(core.validateConsumerList("Nope", nullptr, &list, true), nullptr);
  EXPECT_STREQ(list, "Nope");
  std::free(list);
  core.attach(&facade);
  // Before the publisher thread runs, and while it runs.
  for (int round = 0; round < 2; ++round) {
    list = nullptr;
    cu_error_t* e = core.validateConsumerList("Nope", nullptr, &list, true);
    ASSERT_NE(e, nullptr) << round;
    EXPECT_NE(errorText(e).find("2621-323"), std::string::npos);
    std::free(list);
    list = nullptr;
    EXPECT_EQ(core.validateConsumerList("A Tarn", nullptr, &list, true), nullptr);
    EXPECT_STREQ(list, "A Tarn");
    std::free(list);
    if (round == 0) facade.agent().init();
  }
  core.attach(nullptr);
  facade.agent().destroy();
}

TEST(PubDispatchRule, IsEventForPublisher) {
  publisher_setStdoutTrace(false);
  struct Col {
    int col, value;
    const char* text;
  };
  struct Case {
    std::vector<Col> cols;
    const char* name;
    int result;
  } cases[] = {
      {{{2, -1, "A RUK"}, {77, 1, nullptr}}, "A", 2},
      {{{2, -1, "A RUK"}, {77, 1, nullptr}}, "B", 0},
      // A common state changed, or no word on a change at all.
      {{{2, -1, "A"}, {77, 0, nullptr}, {39, 1, nullptr}, {40, 2, nullptr}}, "B", 1},
      {{{2, -1, "A"}, {77, 0, nullptr}, {39, 1, nullptr}, {40, 2, nullptr}}, "RUK", 0},
      {{{2, -1, "A"}}, "B", 1},
      {{{2, -1, "A"}, {77, 0, nullptr}}, "B", 0},
      // Family rules: configuration (not of requests), System resources,
      // domain status.
      {{{2, -1, "A"}, {77, 1, nullptr}, {0, 1, nullptr}, {1, 1, nullptr}}, "RUK", 1},
      {{{2, -1, "A"}, {77, 1, nullptr}, {0, 1, nullptr}, {1, 3, nullptr}}, "B", 0},
      {{{2, -1, "A"}, {77, 1, nullptr}, {0, 2, nullptr}, {1, 1, nullptr}, {9, 32, nullptr}}, "B", 1},
      {{{2, -1, "A"}, {77, 1, nullptr}, {0, 2, nullptr}, {1, 1, nullptr}, {9, 1, nullptr}}, "B", 0},
      {{{2, -1, "A"}, {77, 1, nullptr}, {0, 2, nullptr}, {1, 1, nullptr}, {80, 1, nullptr}}, "B", 1},
      {{{2, -1, "A"}, {77, 1, nullptr}, {0, 2, nullptr}, {1, 3, nullptr}}, "RUK", 1},
  };
  ixo_evt_table_row_t* row = PubData::createQXTTableRow(IXO_EVT_MAX_COLUMNS);
  int n = 0;
  for (const Case& c : cases) {
    PubData::resetQXTTableRow(row);
    for (const Col& col : c.cols) PubData::setCol(row, col.col, col.value, col.text);
    EXPECT_EQ(PubScheduler::isEventForPublisher(row, c.name), c.result) << "case " << n;
    ++n;
  }
  PubData::deleteQXTTableRow(row);
  publisher_setStdoutTrace(true);
}

}  // namespace

namespace {

// A facade that records the lists it is given, and can hold the first.
class ListRecorder : public ZenorPublisher {
 public:
  ListRecorder() : ZenorPublisher(nullptr) {}
  void setPublishers(int pubs, const char* names, int mode) override {
    std::unique_lock<std::mutex> g(mu);
    got.push_back(std::to_string(pubs) + " " + names + " " + std::to_string(mode));
    cv.notify_all();
    cv.wait(g, [this] { return !hold; });
  }
  std::mutex mu;
  std::condition_variable cv;
  bool hold = true;
  std::vector<std::string> got;
};

TEST(PubListWorkerTest, TheLatestListWinsAndNoneOvertakesAnother) {
  ListRecorder target;
  {
    PubListWorker worker(&target);
    worker.submit("A", true);
    {
      std::unique_lock<std::mutex> g(target.mu);
      target.cv.wait(g, [&] { return target.got.size() == 1; });
    }
    // While "A" is being applied, three more lists: only the last counts.
    worker.submit("B", true);
    worker.submit(nullptr, false);
    worker.submit("C D", false);
    {
      std::lock_guard<std::mutex> g(target.mu);
      target.hold = false;
    }
    target.cv.notify_all();
    worker.waitIdle();
    EXPECT_EQ(worker.handedOver(), 2);
    worker.submit("", true);
  }
  // The destructor hands over what the slot holds.
  EXPECT_EQ(target.got, (std::vector<std::string>{"2 A 1", "2 C D 0", "2 NONE 1"}));
}

}  // namespace

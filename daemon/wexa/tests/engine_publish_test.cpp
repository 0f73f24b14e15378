// The engine's events reach the objects' automation details: a batch of
// event data handed to publish_events goes through the publisher thread's
// filter and built-in publisher into WexaQueue::processAutomationActions,
// which finds the group by its handle and hands its details on.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "ixo_evt_stream.h"
#include "ixo_qxt.h"
#include "morvane/objects/RG.h"
#include "morvane/wexa/EnginePublish.h"
#include "morvane/wexa/WexaBridge.h"
#include "morvane/wexa/WexaQueue.h"
#include "morvane/wexa/WexaSimulation.h"
#include "ZenorPublisher.h"
#include "cu_error.h"
#include "publisher/pub_msg.h"
#include "wexa_test_support.h"
#include "wexae_callbacks.h"

namespace {

// Sends hand-built engine event batches through the publish callback and checks which automation
// details come out at the far end. groupBatch serialises one status row, publish_events takes it,
// and the publisher thread finally calls sink, which stores a copy under gMu and signals gCv.
// Tests read gStored under the same lock, after waiting for a delivery or after
// stopEnginePublishing has emptied the queue. The sink must be set before publishing starts and
// removed only after it has stopped.
struct Stored {
  ResBase* obj;
  std::vector<std::int32_t> states;
  std::string constituent;
};
std::mutex gMu;
std::condition_variable gCv;
std::vector<Stored> gStored;

void sink(ResBase* obj, const std::int32_t* states, std::int32_t n, const std::string& constituent) {
  std::lock_guard<std::mutex> g(gMu);
  // The states are copied, since the pointer and count describe the caller's array, while the
  // tests look at the values later from another thread.
  gStored.push_back(Stored{obj, std::vector<std::int32_t>(states, states + n), constituent});
  gCv.notify_all();
}

// One batch as the engine builds it: a group status row with details.
std::vector<unsigned char> groupBatch(const ResBase* group, int observed, int prevObserved) {
  ixo_evt_table_row_t* row = ixo_evt_createTableRow(IXO_EVT_MAX_COLUMNS);
  // Adds one column by its number, with the attribute name looked up from it. Text columns pass -1
  // as their number.
  auto col = [&](int c, int v, const char* t = nullptr) {
    ixo_evt_addTableCol(row, ixo_evt_getTableAttributeName(c), v, t);
  };
  col(0, 2);
  col(1, 1);
  col(3, -1, "golden");
  col(8, -1, "web/ResGroup/Quor.ResourceGroup");
  col(9, 8);
  col(23, -1, WexaBridge::configPointerText(group).c_str());
  col(24, 64);
  col(25, 16);
  // The observed state and, next to it, the previous one: groupBatch(&group, 512, 4) reports a
  // change from 4 to 512, and 512 arrives as the third stored state.
  col(26, observed);
  col(27, prevObserved);
  col(28, 1);
  col(29, 1);
  col(30, 2);
  col(31, 2);
  col(32, 4);
  col(33, 8);
  col(70, 1);
  ixo_evt_builder_t* b = ixo_evt_createBuilder();
  ixo_evt_builderAddEvent(b, row, nullptr, 0);
  void* buffer = nullptr;
  std::size_t length = 0;
  EXPECT_EQ(ixo_evt_builderFinish(b, IXO_BYTE_ORDER_LITTLE, &buffer, &length), 0);
  // Copies the bytes out before the buffer is freed below, so the returned vector owns its data.
  std::vector<unsigned char> out(static_cast<unsigned char*>(buffer),
                                 static_cast<unsigned char*>(buffer) + length);
  ixo_free(buffer);
  ixo_evt_deleteBuilder(b);
  ixo_evt_deleteTableRow(row);
  return out;
}

class EnginePublishTest : public ::testing::Test {
 protected:
  void SetUp() override {
    publisher_setStdoutTrace(false);
    WexaQueue::setAutomationDetailsSink(&sink);
    const qn_resource_handle gh{0x4000, 7, 0, 0, 0};
    group.setRsrcHndl(&gh);
    core.add(&group, LISTRG);
    std::lock_guard<std::mutex> g(gMu);
    // The store is global and would otherwise still hold the deliveries of the test before.
    gStored.clear();
  }
  void TearDown() override {
    // Stopping comes first, so that no delivery is under way when the sink is removed and the
    // fixture's queue and group are destroyed. Tests that have stopped already make this a second
    // call.
    stopEnginePublishing();
    WexaQueue::setAutomationDetailsSink(nullptr);
    publisher_setStdoutTrace(true);
  }
  wexa_test::RecordingHost host;
  // Built from host, which must therefore stay declared above it.
  WexaQueue queue{host};
  wexa_test::HandleCore core;
  RG group;
};

TEST_F(EnginePublishTest, AGroupsDetailsReachItThroughThePublisherThread) {
  startEnginePublishing(&queue, nullptr, true);
  ASSERT_EQ(IXOgetDaemonCallbacks().publish_events, &publish_events);
  std::vector<unsigned char> batch = groupBatch(&group, 512, 4);
  // Called through the callback table, as the engine would, so the registration is tested too.
  IXOgetDaemonCallbacks().publish_events(batch.data());
  // Overwriting the bytes shows that publish_events took its own copy before returning.
  batch.assign(batch.size(), 0);  // the engine's buffer is gone after the call
  std::unique_lock<std::mutex> g(gMu);
  // The predicate also covers a delivery made before the wait begins; the time limit turns a lost
  // batch into a failure instead of a hang.
  ASSERT_TRUE(gCv.wait_for(g, std::chrono::seconds(10), [] { return !gStored.empty(); }));
  ASSERT_EQ(gStored.size(), 1u);
  EXPECT_EQ(gStored[0].obj, &group);
  // compound, desired, observed, binding, automation, common control, 4,
  // common observed (Online), desired (Online), operational (Ok), compound (Ok)
  EXPECT_EQ(gStored[0].states, (std::vector<std::int32_t>{64, 1, 512, 2, 4, 0, 4, 2, 2, 1, 0}));
  EXPECT_EQ(gStored[0].constituent, "-NONE-");
}

TEST_F(EnginePublishTest, StopPublishesWhatIsQueuedAndUnregisters) {
  startEnginePublishing(&queue, nullptr, true);
  for (int i = 0; i < 20; ++i) {
    // Observed and previous states swap each round, 4 after 512 and then 512 after 4, so each
    // batch reports a real change.
    std::vector<unsigned char> batch = groupBatch(&group, (i & 1) != 0 ? 512 : 4, (i & 1) != 0 ? 4 : 512);
    publish_events(batch.data());
  }
  // No wait on gCv is needed: the stop returns only once the queued batches are delivered, hence
  // exactly 20 entries.
  stopEnginePublishing();
  EXPECT_EQ(IXOgetDaemonCallbacks().publish_events, nullptr);
  std::lock_guard<std::mutex> g(gMu);
  EXPECT_EQ(gStored.size(), 20u);
  publish_events(nullptr);  // after the stop: nothing happens
}

TEST_F(EnginePublishTest, WhatASimulationMakesTheEngineSayIsNotPublished) {
  startEnginePublishing(&queue, nullptr, true);
  std::vector<unsigned char> batch = groupBatch(&group, 512, 4);
  WexaSimulation::simulationMode.store(1);
  publish_events(batch.data());
  // The mode is reset before the stop drains the queue, so the batch has to be turned away during
  // the publish_events call itself.
  WexaSimulation::simulationMode.store(0);
  stopEnginePublishing();
  std::lock_guard<std::mutex> g(gMu);
  EXPECT_TRUE(gStored.empty());
}

TEST_F(EnginePublishTest, WhileTheMasterPublishesTheCoresFacadeRefusesAnUnknownPublisher) {
  char tmpl[] = "/tmp/qn-wexa-pub-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  std::filesystem::create_directories(root + "/etc/Sarvo/vek");
  std::ofstream(root + "/etc/Sarvo/vek/zalPublisher.conf") << "# no plug-in publishers\n";
  setenv("QN_ROOT", root.c_str(), 1);
  ZenorPublisher core(nullptr);
  gpPubM = &core;
  // A returned error object means the list was refused; the list and the error are released here
  // on each call.
  auto refused = [&](const char* names) {
    char* list = nullptr;
    cu_error_t* e = core.validateConsumerList(names, nullptr, &list, true);
    std::free(list);
    if (e != nullptr) cu_rel_error(e);
    return e != nullptr;
  };
  EXPECT_FALSE(refused("Nope"));  // not publishing: the core's own check
  startEnginePublishing(&queue, "Tarn", true);
  // Publishers are applied asynchronously, so the checks below must wait until "Tarn" is in
  // effect.
  waitEnginePublishersApplied();
  EXPECT_TRUE(refused("Nope"));
  EXPECT_FALSE(refused("Tarn"));
  setEnginePublishers("Tarn", true);
  waitEnginePublishersApplied();
  stopEnginePublishing();
  // The stop also detaches from the core, whose own check then accepts the unknown name again.
  EXPECT_EQ(core.attached(), nullptr);
  EXPECT_FALSE(refused("Nope"));
  // The global points to a local object and must be cleared before that goes out of scope.
  gpPubM = nullptr;
  unsetenv("QN_ROOT");
  std::filesystem::remove_all(root);
}

}  // namespace

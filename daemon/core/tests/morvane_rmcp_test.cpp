// The resource-manager control point: class control points on request,
// asynchronous errors and the start of command serving.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "morvane/core/MorvaneRmcp.h"
#include "morvane/shell/UpdCtl.h"
#include "morvane/core/ZENOR.h"
#include "cu_error.h"
#include "qn/clock.h"

namespace {

// Atomic because the maker may run on a test's own framework thread as well as on the main one.
std::atomic<int> gMade{0};
// Only the addresses matter: each byte stands in for one class control point, and the tests
// compare pointers without reading through them.
char gObjects[6];

moxa_rmf2v::RMRccp* countingMaker(const char* className, std::uint32_t type, MorvaneRmcp*, ZENOR*) {
  EXPECT_EQ(type, 0u);
  gMade.fetch_add(1);
  static const char* const names[] = {kClassResourceGroup, kClassManagedResource, kClassManagedRelationship,
                                      kClassEquivalency, kClassZENORControl};
  for (int i = 0; i < 5; ++i)
    if (std::strcmp(className, names[i]) == 0) return reinterpret_cast<moxa_rmf2v::RMRccp*>(&gObjects[i]);
  return nullptr;
}

moxa_rmf2v::RMRccp* failingMaker(const char*, std::uint32_t, MorvaneRmcp*, ZENOR*) { return nullptr; }

class RmcpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this has to be a writable array.
    char tmpl[] = "/tmp/morvane_rmcp_XXXXXX";
    root_ = mkdtemp(tmpl);
    setenv("QN_ROOT", root_.c_str(), 1);
    moxa_rmf2v::RMNodeIdentity id;
    id.clusterName = "c1";
    id.nodeName = "n1";
    id.nodeNumber = 3;
    id.nodeId = 0x33;
    id.nodes = {{3, 0x33, "n1"}};
    // The identity is set before the control point is built, and the core object is later expected
    // to report node 3 and cluster c1 from it.
    moxa_rmf2v::RMSetNodeIdentity(id);
    rmcp_ = new MorvaneRmcp(kClassResourceGroup, 1);
    gpUpdCtl = &pools_;
    gMade.store(0);
    setClassRccpMaker(&countingMaker);
  }
  void TearDown() override {
    // The core object was built on rmcp_, so it is deleted first. In tests that never call
    // makeCore this deletes null, which does nothing.
    delete core_;
    gpZENOR.store(nullptr);
    setClassRccpMaker(nullptr);
    clearClassControlPoints();
    delete rmcp_;
    pRmcp = nullptr;
    gpUpdCtl = nullptr;
    setLiveOwnerCheck(nullptr);
    moxa_rmf2v::RMSetNodeIdentity(moxa_rmf2v::RMNodeIdentity());
    unsetenv("QN_ROOT");
    std::string cmd = "rm -rf '" + root_ + "'";
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
  }
  void makeCore() {
    core_ = new ZENOR(rmcp_);
    gpZENOR.store(core_);
  }
  // A missing error gives -1, so a comparison with an expected message number fails instead of
  // dereferencing null.
  static int msgNum(cu_error_t* e) { return e != nullptr ? e->cu_msg_num : -1; }

  std::string root_;
  UpdCtl pools_;
  MorvaneRmcp* rmcp_ = nullptr;
  ZENOR* core_ = nullptr;
};

// The same on virtual time from before the control point's threads start
// until they have ended: they wait through the clock, so it outlives them.
class RmcpOnVirtualTime : public RmcpTest {
 protected:
  // As a member it is constructed before SetUp runs and destroyed after TearDown, which covers the
  // whole life of rmcp_.
  qn::ScopedVirtualClock clock_;
};

TEST_F(RmcpTest, TheCoreObjectTakesTheNodeFromTheControlPoint) {
  makeCore();
  EXPECT_EQ(core_->getMyNodeNum(), 3u);
  EXPECT_STREQ(gMyClusterName, "c1");
  EXPECT_STREQ(core_->getSvConfigFn(), "/var/qn/c1/log/tn/Quor.Morvane/oldConfig");
  EXPECT_EQ(pRmcp, rmcp_);
}

TEST_F(RmcpTest, UnservedClassesAreNotRecognised) {
  makeCore();
  for (const char* name : {kClassParallelResource, "Quor.Nothing"}) {
    cu_error_t* error = nullptr;
    EXPECT_EQ(rmcp_->createRCCP(const_cast<char*>(name), &error), nullptr);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->cu_error_id, 0x10007);
    EXPECT_EQ(msgNum(error), 3);
    cu_rel_error_1(error);
  }
}

TEST_F(RmcpTest, ClassControlPointsAreMadeOnce) {
  makeCore();
  cu_error_t* error = nullptr;
  EXPECT_EQ(rmcp_->createRCCP(const_cast<char*>(kClassResourceGroup), &error),
            reinterpret_cast<moxa_rmf2v::RMRccp*>(&gObjects[0]));
  EXPECT_EQ(rmcp_->createRCCP(const_cast<char*>(kClassZENORControl), &error),
            reinterpret_cast<moxa_rmf2v::RMRccp*>(&gObjects[4]));
  EXPECT_EQ(error, nullptr);
  // Two of the five classes were already requested above, so a total of 5 means this call made
  // just the other three.
  core_->initRccp();
  EXPECT_EQ(gMade.load(), 5);
}

TEST_F(RmcpTest, AFailingControlPointAnswers2621_004) {
  // Replaces the counting maker from SetUp, so the class name is a served one but making its
  // control point fails.
  setClassRccpMaker(&failingMaker);
  makeCore();
  cu_error_t* error = nullptr;
  EXPECT_EQ(rmcp_->createRCCP(const_cast<char*>(kClassEquivalency), &error), nullptr);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->cu_error_id, 0x18001);
  EXPECT_EQ(msgNum(error), 4);
  cu_rel_error_1(error);
}

TEST_F(RmcpOnVirtualTime, ARequestBeforeTheCoreObjectWaitsForIt) {
  std::atomic<moxa_rmf2v::RMRccp*> got{nullptr};
  std::thread framework([&] {
    cu_error_t* error = nullptr;
    got.store(rmcp_->createRCCP(const_cast<char*>(kClassResourceGroup), &error));
  });
  while (clock_->waiters() == 0) std::this_thread::yield();
  // A waiter on the clock shows that the request is blocked, so no result can have been stored
  // yet.
  EXPECT_EQ(got.load(), nullptr);
  makeCore();
  // Virtual time stands still until moved, so without this step the waiting request would not wake
  // to find the new core object.
  clock_->advance(std::chrono::seconds(1));
  framework.join();
  EXPECT_EQ(got.load(), reinterpret_cast<moxa_rmf2v::RMRccp*>(&gObjects[0]));
  // The core object's workers wait on the virtual clock: they go first.
  gpZENOR.store(nullptr);
  delete core_;
  // Keeps TearDown from deleting the same object twice.
  core_ = nullptr;
}

TEST_F(RmcpOnVirtualTime, ACoreObjectThatNeverComesEndsTheWait) {
  std::atomic<bool> done{false};
  // Written by the framework thread and read here only after the join, so it needs no lock.
  cu_error_t* error = nullptr;
  std::thread framework([&] {
    EXPECT_EQ(rmcp_->createRCCP(const_cast<char*>(kClassResourceGroup), &error), nullptr);
    done.store(true);
  });
  while (!done.load()) {
    // Time moves one second at a time, and only while something is waiting, until the request
    // gives up. The test therefore needs no knowledge of the length of the limit.
    if (clock_->waiters() > 0) clock_->advance(std::chrono::seconds(1));
    std::this_thread::yield();
  }
  framework.join();
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(msgNum(error), 4);
  cu_rel_error_1(error);
}

TEST_F(RmcpTest, AsyncErrorsOfTheListedIdsMarkTheCoreObject) {
  makeCore();
  rmcp_->asyncError(moxa_rmf2v::RM_ASYNC_ERROR_WARNING, 1, nullptr);
  EXPECT_FALSE(core_->getAsyncError());
  // The severity is the same as in the call before, so the id alone makes the difference: 1 leaves
  // the mark unset and 107 sets it.
  rmcp_->asyncError(moxa_rmf2v::RM_ASYNC_ERROR_WARNING, 107, nullptr);
  EXPECT_TRUE(core_->getAsyncError());
}

TEST_F(RmcpTest, CommandServingStartsOnceAfterTheJoin) {
  makeCore();
  // Before the join this call must have no effect: no thread is started and no class control point
  // is made.
  core_->createCmdThread();
  EXPECT_FALSE(core_->isCmdThreadStarted());
  EXPECT_EQ(gMade.load(), 0);
  core_->setJoined(true);
  core_->createCmdThread();
  // The repeated call must not make the control points again, so the count stays at 5.
  core_->createCmdThread();
  EXPECT_TRUE(core_->isCmdThreadStarted());
  EXPECT_TRUE(rmcp_->isStarted());
  EXPECT_EQ(gMade.load(), 5);
}

TEST_F(RmcpTest, ConversionsWithoutAConverterAnswer17) {
  char* out = nullptr;
  // Either outcome is accepted: a converted copy, which the caller releases with free, or an error
  // code with the output pointer still null.
  int rc = rmcp_->convSysToUtf8("abc", &out);
  if (rc == 0) {
    EXPECT_STREQ(out, "abc");
    std::free(out);
  } else {
    EXPECT_EQ(out, nullptr);
  }
  // Null input must give kNoConverter, whichever branch the first conversion took.
  EXPECT_EQ(rmcp_->convUtf8ToSys(nullptr, &out), MorvaneRmcp::kNoConverter);
}

}  // namespace

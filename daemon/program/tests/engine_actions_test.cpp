// The daemon automates on the master: an order the engine leaves becomes an
// online request on the daemon's Tarn port, and the answer reaches the
// engine, which orders what depends on it once that is online. Everything
// runs through the queue, the action handling and the answer sink that the
// program installs (installWexaBridge); only the port is a double.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "TarnDoubles.h"
#include "engine_fixture.h"
#include "owned_group.h"
#include "morvane/objects/ManagedRelationship.h"
#include "morvane/objects/Node.h"
#include "morvane/objects/RG.h"
#include "morvane/objects/Resource.h"
#include "morvane/objects/Root.h"
#include "morvane/shell/UpdCtl.h"
#include "morvane/tarnapi/TarnPort.h"
#include "morvane/wexa/EngineNames.h"
#include "morvane/wexa/EngineWiring.h"
#include "morvane/wexa/WexaActions.h"
#include "morvane/wexa/WexaQueue.h"
#include "qn/clock.h"
#include "tarn/QUIVRequests.h"
#include "wexae.h"

namespace {

constexpr auto kBound = std::chrono::seconds(10);

// A group "app" that should be online on n1 or n2, holding floating A and
// floating B (a constituent of each on both nodes), A depending on B.
class EngineActionsTest : public enginetest::EngineDaemonFixture {
 protected:
  void SetUp() override {
    // What is still in flight is answered, so that nothing is left to the
    // handling that goes with the queue.
    beforeEngineStops_ = [this] {
      for (std::size_t seen = 0; seen != port.waitSent(0).size();) {
        const std::vector<unsigned> sent = port.waitSent(0);
        seen = sent.size();
        for (unsigned g : sent)
          if (answered_.insert(g).second) answer(g, 0);
      }
    };
    afterEngineStops_ = [this] {
      port.drain();
      setTarnPort(nullptr);
      destroyObjects();
    };
    EngineDaemonFixture::SetUp();
    setTarnPort(&port);
    n1 = node(1, "n1");
    n2 = node(2, "n2");
    qn_resource_handle h{0x1000, 1, 0, 0, 0};
    owned = std::make_unique<OwnedGroup>(new RG("app", &h, 0, 4, TARN_OPSTATE_ONLINE));
    app = owned->rg;
    app->chgResinList(CHG_ADD, ALLOWEDNODES, n1, false, true);
    app->chgResinList(CHG_ADD, ALLOWEDNODES, n2, false, true);
    app->setValid(true, false);
    a = floating("A");
    b = floating("B");
    relation = std::make_unique<ManagedRelationship>(DEPENDSON, NOCONDITION);
    relation->setSource(a);
    a->chgResinList(CHG_ADD, SRC_OF, relation.get(), false, true);
    auto* targets = new ResBasePtrList();
    targets->push_back(b);
    relation->chgList(CHG_ADD, TGTS_OF, targets, false);
    relation->setPtr(MBRS, targets, false, false);
    std::vector<ResBase*> known{n1, n2, app, app->getRGToRsrc(false)};
    for (auto& r : resources_) {
      known.push_back(r.get());
      r->setRG(app);
      r->setState(TARN_OPSTATE_OFFLINE);
    }
    for (ResBase* o : known) o->inUse(true);
    app->getRoot()->setDefined(true);
    app->getRoot()->setValid(true, false);
  }

  Node* node(std::uint32_t number, const char* name) {
    nodes_.push_back(std::make_unique<Node>(number, 100 + number));
    nodes_.back()->setName(name);
    nodes_.back()->setState(NODE_UP);
    return nodes_.back().get();
  }
  Resource* make(std::uint32_t type, const char* name) {
    resources_.push_back(std::make_unique<Resource>(type));
    Resource* r = resources_.back().get();
    r->setName(name);
    r->setMandatory(1);
    r->setValid(true, false);
    return r;
  }
  Resource* floating(const char* name) {
    Resource* r = make(RSRC_FLOATING, name);
    r->setInstances(2);
    for (Node* n : {n1, n2}) {
      r->chgResinList(CHG_ADD, NODELIST, n, false, true);
      Resource* c = make(RSRC_FIXED, name);
      c->setNode(n);
      n->chgResinList(CHG_ADD, RESOURCES, c, false, true);
      c->setAggregate(r);
      r->chgResinList(CHG_ADD, MBRS, c, false, true);
      constituents_[r].push_back(c);
    }
    app->chgResinList(CHG_ADD, MBRS, r, false, true);
    return r;
  }
  void destroyObjects() {
    relation.reset();
    for (auto& [agg, cs] : constituents_)
      for (Resource* c : cs) c->getNode()->chgResinList(CHG_REMOVE, RESOURCES, c, false, true);
    resources_.clear();
    owned.reset();
    app = nullptr;
    nodes_.clear();
  }

  // The engine on the master, told of the nodes, the quorum, the group and
  // the constituents' states, each in a sequence of its own.
  void startAutomating() {
    joinAlone();
    ASSERT_TRUE(signal_.waitFor([&] { return engineInitialized(); }));
    queue = dynamic_cast<WexaQueue*>(gpWEXAQ);
    ASSERT_NE(queue, nullptr);
    ASSERT_TRUE(queue->waitIdle(kBound));
    ASSERT_NE(daemonActions(), nullptr);
    core_->updateQuorumState(HAS_QUORUM);
    ASSERT_EQ(queue->invokeWEXA(WexaArgs<SET_QUORUM>{true, false}, 1), RC_OK);
    for (Node* n : {n1, n2}) {
      ASSERT_EQ(queue->invokeWEXA(WexaArgs<DEFINE_NODE>{n}, 1), RC_OK);
      ASSERT_EQ(queue->invokeWEXA(WexaArgs<REPORT_STATE>{n, static_cast<unsigned>(NODE_UP)}, 1), RC_OK);
    }
    ASSERT_EQ(queue->invokeWEXA(WexaArgs<DEFINE_TREE>{app->getRoot()}, 1), RC_OK)
        << queue->bridge()->errorText();
    for (auto& r : resources_) {
      if (r->getType() == RSRC_FIXED)
        queue->invokeWEXA(WexaArgs<REPORT_STATE>{r.get(), static_cast<unsigned>(TARN_OPSTATE_OFFLINE)}, 1);
    }
  }
  IxoResource* engineNode(Node* n) {
    IString name;
    engineName(n, name, nullptr, false, false, false);
    return IXOfindResource(queue->bridge()->engine(), name.c_str());
  }
  // B's constituents on n1 and n2, both reporting.
  void reporting(Resource* onN1, Resource* onN2) {
    ASSERT_EQ(onN1->getNode(), n1);
    onN1->setReport(true);
    onN2->setReport(true);
  }
  // The constituents of `agg` with an online in flight.
  std::vector<Resource*> ordered(Resource* agg) {
    std::vector<Resource*> out;
    for (Resource* c : constituents_[agg])
      if (daemonActions()->inProgress(c, false)) out.push_back(c);
    return out;
  }
  bool isOnlineRequest(unsigned group) {
    const std::vector<tarntest::FakeTarn::Entry> es = port.entries(group);
    return es.size() == 1 && dynamic_cast<QUIVOnlineRequestV1*>(es.front().request) != nullptr;
  }
  void answer(unsigned group, std::uint32_t errnum) {
    answered_.insert(group);
    port.complete(group, [errnum](std::size_t, const tarntest::FakeTarn::Entry& e) {
      tarntest::answerCommand(e.response, errnum);
    });
  }

  tarntest::FakeTarn port;
  WexaQueue* queue = nullptr;
  Node* n1 = nullptr;
  Node* n2 = nullptr;
  std::unique_ptr<OwnedGroup> owned;
  RG* app = nullptr;
  Resource* a = nullptr;
  Resource* b = nullptr;
  std::unique_ptr<ManagedRelationship> relation;
  std::vector<std::unique_ptr<Node>> nodes_;
  std::vector<std::unique_ptr<Resource>> resources_;
  std::map<Resource*, std::vector<Resource*>> constituents_;
  std::set<unsigned> answered_;
};

TEST_F(EngineActionsTest,
       TheSupportingResourceGoesOnlineFirstAndItsAnswerLetsTheDependentOneFollowOnTheSameNode) {
  startAutomating();
  EXPECT_TRUE(actionTimeOutsRunning());
  // B is ordered online through the daemon's port; A waits for it.
  std::vector<unsigned> sent = port.waitSent(1);
  ASSERT_EQ(sent.size(), 1u) << queue->bridge()->errorText();
  EXPECT_TRUE(isOnlineRequest(sent[0]));
  const std::vector<Resource*> bOn = ordered(b);
  ASSERT_EQ(bOn.size(), 1u);
  EXPECT_TRUE(ordered(a).empty());

  // The answer reaches the engine: the action lands, nothing new is sent
  // while B is not online yet.
  answer(sent[0], 0);
  EXPECT_EQ(daemonActions()->inFlight(), 0u);
  EXPECT_TRUE(ordered(a).empty());
  EXPECT_EQ(port.waitSent(0).size(), 1u);

  bOn.front()->setState(TARN_OPSTATE_ONLINE);
  ASSERT_EQ(
      queue->invokeWEXA(WexaArgs<REPORT_STATE>{bOn.front(), static_cast<unsigned>(TARN_OPSTATE_ONLINE)}, 1),
      RC_OK);
  sent = port.waitSent(2);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(isOnlineRequest(sent[1]));
  const std::vector<Resource*> aOn = ordered(a);
  ASSERT_EQ(aOn.size(), 1u);
  EXPECT_EQ(aOn.front()->getNode(), bOn.front()->getNode());
  answer(sent[1], 0);
  EXPECT_EQ(daemonActions()->inFlight(), 0u);
}

// The time-outs of an online run through the handling the program wires:
// once the resource is online they are all stopped, so the maximum never
// reports a failure of an online that succeeded.
TEST_F(EngineActionsTest, AnOnlineThatGotThereStopsItsTimeOutsAndTheMaximumNeverFires) {
  qn::ScopedVirtualClock clock;
  startAutomating();
  const std::vector<unsigned> sent = port.waitSent(1);
  ASSERT_EQ(sent.size(), 1u);
  const std::vector<Resource*> bOn = ordered(b);
  ASSERT_EQ(bOn.size(), 1u);
  Resource* r = bOn.front();
  WexaActions* actions = daemonActions();
  EXPECT_TRUE(actions->timeOutRunning(r, MAXIMUM_TO));

  answer(sent[0], 0);
  EXPECT_TRUE(actions->timeOutRunning(r, ONLINE_TO));
  EXPECT_TRUE(actions->timeOutRunning(r, PENDING_TO));
  // The engine hears of it too, and may order A meanwhile: only B's
  // time-outs are looked at.
  r->setState(TARN_OPSTATE_ONLINE);
  ASSERT_TRUE(queue->waitIdle(kBound));
  for (RESOURCE_TO kind : {MAXIMUM_TO, ONLINE_TO, PENDING_TO})
    EXPECT_FALSE(actions->timeOutRunning(r, kind)) << "time-out kind " << static_cast<int>(kind);

  (*clock).advance(std::chrono::seconds(3 * 60 + 1));
  actions->expire();
  ASSERT_TRUE(queue->waitIdle(kBound));
  EXPECT_FALSE(r->getActionFlags().maximumTO);
}

TEST_F(EngineActionsTest, ALostSessionSettlesTheOnlineInFlightAndNoFurtherOnlineIsSent) {
  startAutomating();
  std::vector<unsigned> sent = port.waitSent(1);
  ASSERT_EQ(sent.size(), 1u);
  const std::vector<Resource*> bOn = ordered(b);
  ASSERT_EQ(bOn.size(), 1u);

  engineSessionLost();
  EXPECT_FALSE(core_->getInSession());
  // Given back to the engine at once, not as accepted: nothing is in
  // progress any more, though the late answer is still awaited.
  EXPECT_TRUE(ordered(b).empty());
  ASSERT_TRUE(queue->waitIdle(kBound));

  // The late answer only frees the record; an online the engine orders now
  // is refused before it travels.
  answer(sent[0], TN_E_NO_SESSION);
  EXPECT_EQ(daemonActions()->inFlight(), 0u);
  bOn.front()->setState(TARN_OPSTATE_ONLINE);
  queue->invokeWEXA(WexaArgs<REPORT_STATE>{bOn.front(), static_cast<unsigned>(TARN_OPSTATE_ONLINE)}, 1);
  ASSERT_TRUE(queue->waitIdle(kBound));
  EXPECT_EQ(port.waitSent(0).size(), 1u);
  EXPECT_TRUE(ordered(a).empty());
}

TEST_F(EngineActionsTest, ANodeThatFailsStopsTheReportsOfTheFixedResourcesOnItUntilItIsUpAgain) {
  startAutomating();
  Resource* onN1 = constituents_[b][0];
  Resource* onN2 = constituents_[b][1];
  ASSERT_NO_FATAL_FAILURE(reporting(onN1, onN2));
  const auto reportNode = [&](node_state_t state) {
    n1->setState(state);
    gpWEXAQ->enqueue(gpUpdCtl->newResWork(n1, REPORT_STATE), false);
    ASSERT_TRUE(queue->waitIdle(kBound));
  };
  reportNode(NODE_DOWN);
  EXPECT_FALSE(onN1->getReport());
  EXPECT_TRUE(onN2->getReport());
  reportNode(NODE_UP);
  EXPECT_TRUE(onN1->getReport());
}

TEST_F(EngineActionsTest, ARegainedSessionTellsTheEngineAndTheOnlineGoesOutAgain) {
  startAutomating();
  std::vector<unsigned> sent = port.waitSent(1);
  ASSERT_EQ(sent.size(), 1u);
  engineSessionLost();
  ASSERT_TRUE(queue->waitIdle(kBound));
  answer(sent[0], TN_E_NO_SESSION);
  ASSERT_TRUE(queue->waitIdle(kBound));
  EXPECT_EQ(port.waitSent(0).size(), 1u);

  engineSessionRegained();
  EXPECT_TRUE(core_->getInSession());
  ASSERT_TRUE(queue->waitIdle(kBound));
  // The engine orders B's online again; it travels as before.
  sent = port.waitSent(2);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(isOnlineRequest(sent[1]));
  EXPECT_EQ(ordered(b).size(), 1u);
  answer(sent[1], 0);
  EXPECT_EQ(daemonActions()->inFlight(), 0u);
}

TEST_F(EngineActionsTest, ADeletedNodeIsUndefinedToItsFixedResourcesAndMarkedForDeletion) {
  startAutomating();
  Resource* onN1 = constituents_[b][0];
  Resource* onN2 = constituents_[b][1];
  ASSERT_NO_FATAL_FAILURE(reporting(onN1, onN2));
  ASSERT_TRUE(n1->isTouched());
  ASSERT_NE(engineNode(n1), nullptr);
  gpWEXAQ->enqueue(gpUpdCtl->newResWork(n1, DELETE_NODE), false);
  ASSERT_TRUE(queue->waitIdle(kBound));
  EXPECT_FALSE(onN1->getReport());
  EXPECT_TRUE(onN2->getReport());
  EXPECT_EQ(engineNode(n1), nullptr);
  EXPECT_TRUE(n1->getNodeDeletion());
  EXPECT_FALSE(n2->getNodeDeletion());
}

// A master that is demoted stops its engine: its queue takes no more work,
// the objects stop reporting to the old engine, and a later mastership
// brings every tree into the engine again with the states of then.
TEST_F(EngineActionsTest, ADemotedMasterStopsReportingAndALaterMastershipBringsTheTreesBack) {
  startAutomating();
  Resource* c = constituents_[b][1];
  ASSERT_TRUE(c->isTouched());
  core_->Leave(0);
  ASSERT_TRUE(signal_.waitFor([&] { return !engineOnMaster() && !engineInitialized(); }));
  ASSERT_TRUE(signal_.waitFor([&] { return queue->Enabled() == 0; }));
  EXPECT_FALSE(c->isTouched());
  EXPECT_FALSE(app->isTouched());
  EXPECT_FALSE(app->getRoot()->isDefined());
  const std::size_t before = queue->queuedCount();
  c->setState(TARN_OPSTATE_ONLINE);
  EXPECT_EQ(queue->queuedCount(), before);

  // The start-up pass defines the core object's nodes: these are the
  // scene's, listed for it (and taken off the list again below).
  for (Node* n : {n1, n2}) core_->enqueue(LISTNODE, n);
  joinAlone();
  ASSERT_TRUE(signal_.waitFor([&] { return engineInitialized(); }));
  ASSERT_TRUE(queue->waitIdle(kBound));
  EXPECT_EQ(queue->Enabled(), 1u);
  EXPECT_TRUE(app->getRoot()->isDefined());
  EXPECT_TRUE(c->isTouched());
  IString name;
  engineName(c, name, nullptr, false, false, false);
  IxoResource* r = IXOfindResource(queue->bridge()->engine(), name.c_str());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(IXOResourceGetVarInt(r, "status/reported"), 512);  // online, as set while demoted
  // Reports reach the engine again.
  c->setState(TARN_OPSTATE_OFFLINE);
  ASSERT_TRUE(queue->waitIdle(kBound));
  EXPECT_EQ(IXOResourceGetVarInt(r, "status/reported"), 4);
  for (Node* n : {n1, n2}) core_->removeThis(LISTNODE, n);
}

// A node that leaves is suspended in the engine for the resource reset
// time-out, on the virtual clock; then its suspension ends by itself.
TEST_F(EngineActionsTest, ALeftNodeIsSuspendedForTheResetTimeOutAndThenResumed) {
  qn::ScopedVirtualClock clock;
  startAutomating();
  core_->setResourceRestartTimeOut(90);
  const auto suspendedFlag = [&] {
    IxoResource* r = engineNode(n1);
    return r != nullptr ? IXOResourceGetVarInt(r, "flag/suspended") : -1;
  };
  WorkBlock* w = gpUpdCtl->newResWork(n1, SUSPEND_NODE);
  w->parm.b = true;
  gpWEXAQ->enqueue(w, false);
  ASSERT_TRUE(queue->waitIdle(kBound));
  EXPECT_TRUE(nodeSuspended(n1));
  EXPECT_EQ(suspendedFlag(), 1);

  (*clock).advance(std::chrono::seconds(89));
  EXPECT_EQ(expireNodeSuspensions(), 0);
  (*clock).advance(std::chrono::seconds(1));
  // Due now: the expiry timer, whose one-second tick is due as well, may
  // take it before this call does; once the threads the time woke have had
  // their turn, whichever took it has handed its end to the engine queue.
  ASSERT_TRUE((*clock).waitIdle(kBound));
  EXPECT_LE(expireNodeSuspensions(), 1);
  ASSERT_TRUE(queue->waitIdle(kBound));
  EXPECT_FALSE(nodeSuspended(n1));
  EXPECT_EQ(suspendedFlag(), 0);
  EXPECT_FALSE(nodeSuspended(n2));
}

}  // namespace

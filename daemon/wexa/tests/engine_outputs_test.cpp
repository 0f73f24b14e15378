// What the real engine hands the daemon, through the real engine queue,
// drain and action path: a failed dependent moves its pair in dependency
// order; a tree that goes is let go of, object by object; a start ring is
// named in the diagnosis.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "action_scene.h"
#include "mirror_fixture.h"
#include "morvane/objects/Root.h"
#include "morvane/wexa/WexaActions.h"
#include "morvane/wexa/WexaDiagnosis.h"
#include "morvane/wexa/WexaObserver.h"
#include "morvane/wexa/WexaOrders.h"
#include "morvane/wexa/WexaQueue.h"

namespace {

// A group "pair" that should be online, holding floating "web" that
// depends on floating "ip", each with a constituent on alpha and on beta.
class EngineOutputsTest : public wexa_test::MirrorFixture {
 protected:
  void SetUp() override {
    MirrorFixture::SetUp();
    pair = group("pair", 0, TARN_OPSTATE_ONLINE, {alpha, beta});
    web = aggregate("web", RSRC_FLOATING, {alpha, beta});
    const std::size_t ipFrom = resources_.size();
    ip = aggregate("ip", RSRC_FLOATING, {alpha, beta});
    add(pair, web);
    add(pair, ip);
    relate(web, DEPENDSON, NOCONDITION, {ip});
    if (ring) relate(ip, STARTAFTER, NOCONDITION, {web});
    for (std::size_t i = 0; i < resources_.size(); ++i) {
      Resource* r = resources_[i].get();
      r->setRG(pair);
      r->setState(TARN_OPSTATE_OFFLINE);
      if (r->getType() == RSRC_FIXED) r->setAggregate(i > ipFrom ? ip : web);
      r->inUse(true);
    }
    for (ResBase* o : std::vector<ResBase*>{alpha, beta, pair, pair->getRGToRsrc(false)}) o->inUse(true);
    pair->getRoot()->setDefined(true);
    pair->getRoot()->setValid(true, false);
    scene.start({alpha, beta}, pair, true);
    // The observations go to an observer, as in the daemon (whose sets of
    // one drain this test does not need).
    observer = std::make_unique<WexaObserver>(*queue.bridge());
    queue.bridge()->orders().setObservationHandler(
        [this](AgentOrder* o) { return observer->processObservation(o); });
    ASSERT_EQ(queue.invokeWEXA(WexaArgs<START_WEXA>{}, 0), RC_OK);
    ASSERT_EQ(queue.invokeWEXA(WexaArgs<SET_SESSION>{true}, 0), RC_OK);
    ASSERT_EQ(queue.invokeWEXA(WexaArgs<SET_QUORUM>{true, false}, 0), RC_OK);
    for (Node* n : {alpha, beta}) {
      ASSERT_EQ(queue.invokeWEXA(WexaArgs<REPORT_STATE>{n, static_cast<unsigned>(NODE_UP)}, 0), RC_OK);
    }
    for (Resource* c : constituents()) report(c, TARN_OPSTATE_OFFLINE);
  }
  void TearDown() override {
    // Every request sent is answered, so that its request and response go.
    scene.answerSent(answered_, 0);
    scene.stop();
    queue.bridge()->orders().setObservationHandler(nullptr);
    MirrorFixture::TearDown();
  }
  std::vector<Resource*> constituents() {
    std::vector<Resource*> out;
    for (auto& r : resources_) {
      if (r->getType() == RSRC_FIXED) out.push_back(r.get());
    }
    return out;
  }
  // The constituents of `agg` with an online (or an offline) outstanding.
  std::vector<Resource*> sent(Resource* agg, bool online) {
    std::vector<Resource*> out;
    for (Resource* c : constituents()) {
      const Resource::ActionFlags f = c->getActionFlags();
      if (c->getAggregate() == agg && (online ? f.onlineSent : f.offlineSent)) out.push_back(c);
    }
    return out;
  }
  // The resource manager takes every request sent so far, and `c` reaches
  // `state`.
  void reach(Resource* c, tarn_opstate_t state) {
    scene.answerSent(answered_, 0);
    answered_ = port.waitSent(0).size();
    report(c, state);
  }
  void report(Resource* c, tarn_opstate_t state) {
    c->setState(state);
    ASSERT_EQ(queue.invokeWEXA(WexaArgs<REPORT_STATE>{c, static_cast<unsigned>(state)}, 0), RC_OK)
        << queue.bridge()->errorText();
  }

  // Set before SetUp: ip also starts after web, a ring no rule can meet.
  bool ring = false;
  wexa_test::ActionScene scene;
  std::unique_ptr<WexaObserver> observer;
  tarntest::FakeTarn& port = scene.port;
  WexaQueue& queue = scene.queue;
  std::size_t answered_ = 0;
  RG* pair = nullptr;
  Resource* web = nullptr;
  Resource* ip = nullptr;
};

TEST_F(EngineOutputsTest, AFailedDependentMovesThePairAndItStartsInDependencyOrderElsewhere) {
  ASSERT_EQ(sent(ip, true).size(), 1u) << queue.bridge()->errorText();
  Resource* ipFirst = sent(ip, true).front();
  reach(ipFirst, TARN_OPSTATE_ONLINE);
  ASSERT_EQ(sent(web, true).size(), 1u);
  Resource* webFirst = sent(web, true).front();
  EXPECT_EQ(webFirst->getNode(), ipFirst->getNode());
  reach(webFirst, TARN_OPSTATE_ONLINE);
  EXPECT_EQ(pair->getRGState(), TARN_OPSTATE_ONLINE);

  // web fails where it runs: it can only run where ip does, so ip leaves
  // that node first; nothing starts before it has left.
  report(webFirst, TARN_OPSTATE_FAILED_OFFLINE);
  ASSERT_EQ(sent(ip, false), std::vector<Resource*>{ipFirst});
  EXPECT_TRUE(sent(ip, true).empty());
  EXPECT_TRUE(sent(web, true).empty());
  reach(ipFirst, TARN_OPSTATE_OFFLINE);

  ASSERT_EQ(sent(ip, true).size(), 1u);
  Resource* ipThen = sent(ip, true).front();
  EXPECT_NE(ipThen->getNode(), ipFirst->getNode());
  EXPECT_TRUE(sent(web, true).empty());
  reach(ipThen, TARN_OPSTATE_ONLINE);

  ASSERT_EQ(sent(web, true).size(), 1u);
  Resource* webThen = sent(web, true).front();
  EXPECT_EQ(webThen->getNode(), ipThen->getNode());
  reach(webThen, TARN_OPSTATE_ONLINE);
  EXPECT_EQ(pair->getRGState(), TARN_OPSTATE_ONLINE);
}

TEST_F(EngineOutputsTest, ATreeThatGoesFromTheEngineIsLetGoOfObjectByObject) {
  for (Resource* r : {web, ip}) EXPECT_TRUE(r->isTouched());
  ASSERT_EQ(queue.invokeWEXA(WexaArgs<DELETE_TREE>{pair->getRoot()}, 0), RC_OK)
      << queue.bridge()->errorText();
  // The aggregates and their constituents (Disconnect orders) and the group
  // (a Disconnect observation) are no longer known to the engine; the nodes
  // stay.
  for (auto& r : resources_) EXPECT_FALSE(r->isTouched()) << r->getNameConst();
  EXPECT_FALSE(pair->isTouched());
  EXPECT_TRUE(alpha->isTouched());
  EXPECT_TRUE(beta->isTouched());
}

class StartRingTest : public EngineOutputsTest {
 protected:
  void SetUp() override {
    ring = true;
    EngineOutputsTest::SetUp();
  }
};

TEST_F(StartRingTest, NothingStartsAndTheDiagnosisNamesTheRing) {
  for (Resource* c : constituents()) EXPECT_FALSE(c->getActionFlags().onlineSent) << c->getNameConst();
  WexaDiagnosis d(*queue.bridge());
  char* text = d.getDiagnostics("ip/Float/Unknown", 0, nullptr);
  ASSERT_NE(text, nullptr);
  const std::string shown(text);
  std::free(text);
  EXPECT_NE(shown.find("start cycle: ip/Float/Unknown web/Float/Unknown"), std::string::npos) << shown;
}

}  // namespace

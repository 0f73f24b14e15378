// The daemon automates: the engine's orders become actions, travel to a
// resource manager double, and their answers and the states that follow
// lead the engine to its next orders, all through the real engine queue
// (run on the test's thread).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "action_scene.h"
#include "mirror_fixture.h"
#include "morvane/objects/Root.h"
#include "morvane/wexa/WexaActions.h"
#include "morvane/wexa/WexaQueue.h"

namespace {

// A group "app" that should be online, holding floating A and floating B
// (each with a constituent on alpha and on beta), A depending on B.
class AutomationTest : public wexa_test::MirrorFixture {
 protected:
  void SetUp() override {
    MirrorFixture::SetUp();
    app = group("app", 0, TARN_OPSTATE_ONLINE, {alpha, beta});
    a = aggregate("A", RSRC_FLOATING, {alpha, beta});
    b = aggregate("B", RSRC_FLOATING, {alpha, beta});
    add(app, a);
    add(app, b);
    relate(a, DEPENDSON, NOCONDITION, {b});
    std::vector<ResBase*> known{alpha, beta, app, app->getRGToRsrc(false)};
    for (auto& r : resources_) {
      known.push_back(r.get());
      r->setRG(app);
      r->setState(TARN_OPSTATE_OFFLINE);
    }
    for (Resource* c : constituents(a)) c->setAggregate(a);
    for (Resource* c : constituents(b)) c->setAggregate(b);
    for (ResBase* o : known) o->inUse(true);
    app->getRoot()->setDefined(true);
    app->getRoot()->setValid(true, false);

    scene.start({alpha, beta}, app, true);
  }
  // The constituents of an aggregate made by the fixture, alpha's first.
  std::vector<Resource*> constituents(Resource* agg) {
    std::vector<Resource*> out;
    bool after = false;
    for (auto& r : resources_) {
      if (r.get() == agg) {
        after = true;
        continue;
      }
      if (after && r->getType() == RSRC_FIXED && out.size() < 2) out.push_back(r.get());
      if (after && r->getType() != RSRC_FIXED) break;
    }
    return out;
  }
  // The constituents of `agg` that have an online in flight.
  std::vector<Resource*> ordered(Resource* agg) {
    std::vector<Resource*> out;
    for (Resource* c : constituents(agg)) {
      if (actions.inProgress(c, false)) out.push_back(c);
    }
    return out;
  }
  void TearDown() override {
    scene.stop();
    MirrorFixture::TearDown();
  }
  void answerSent(std::size_t from) { scene.answerSent(from, 0); }

  wexa_test::ActionScene scene;
  WexaActions& actions = scene.actions;
  tarntest::FakeTarn& port = scene.port;
  WexaQueue& queue = scene.queue;
  RG* app = nullptr;
  Resource* a = nullptr;
  Resource* b = nullptr;
};

TEST_F(AutomationTest,
       TheSupportingResourceIsOrderedOnlineFirstAndTheDependentOneAfterItsAnswerOnTheSameNode) {
  ASSERT_EQ(queue.invokeWEXA(WexaArgs<START_WEXA>{}, 0), RC_OK);
  ASSERT_EQ(queue.invokeWEXA(WexaArgs<SET_SESSION>{true}, 0), RC_OK);
  ASSERT_EQ(queue.invokeWEXA(WexaArgs<SET_QUORUM>{true, false}, 0), RC_OK);
  ASSERT_EQ(queue.invokeWEXA(WexaArgs<REPORT_STATE>{alpha, static_cast<unsigned>(NODE_UP)}, 0), RC_OK);
  ASSERT_EQ(queue.invokeWEXA(WexaArgs<REPORT_STATE>{beta, static_cast<unsigned>(NODE_UP)}, 0), RC_OK);
  for (auto& r : resources_) {
    if (r->getType() == RSRC_FIXED) {
      queue.invokeWEXA(WexaArgs<REPORT_STATE>{r.get(), static_cast<unsigned>(TARN_OPSTATE_OFFLINE)}, 0);
    }
  }
  // B first, A not yet.
  ASSERT_EQ(ordered(b).size(), 1u) << queue.bridge()->errorText();
  EXPECT_TRUE(ordered(a).empty());
  ASSERT_EQ(port.waitSent(0).size(), 1u);
  Resource* bOn = ordered(b).front();

  // The resource manager accepts; A still waits until B is online.
  answerSent(0);
  EXPECT_TRUE(ordered(a).empty());
  EXPECT_EQ(port.waitSent(0).size(), 1u);

  bOn->setState(TARN_OPSTATE_ONLINE);
  ASSERT_EQ(queue.invokeWEXA(WexaArgs<REPORT_STATE>{bOn, static_cast<unsigned>(TARN_OPSTATE_ONLINE)}, 0),
            RC_OK);
  const std::vector<Resource*> aOn = ordered(a);
  ASSERT_EQ(aOn.size(), 1u);
  EXPECT_EQ(aOn.front()->getNode(), bOn->getNode());
  EXPECT_EQ(port.waitSent(0).size(), 2u);
  answerSent(1);
  EXPECT_EQ(actions.inFlight(), 0u);
}

}  // namespace

// A real engine queue run on the test's thread, a Tarn port double, and the
// checks and carrying out of actions over them: the daemon's action path
// without its threads.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "TarnDoubles.h"
#include "morvane/objects/Node.h"
#include "morvane/wexa/WexaActions.h"
#include "morvane/wexa/WexaQueue.h"
#include "wexa_test_support.h"

namespace wexa_test {

struct ActionScene {
  // Makes the bridge, mirrors `nodes` and `group` into its engine and
  // installs the answer sink; with `runner`, the queue's actions are
  // carried out here.
  void start(const std::vector<Node*>& nodes, ResBase* group, bool runner) {
    queue.createBridge();
    if (runner) queue.setActionRunner([this](Action* act) { actions.run(act); });
    setActionAnswerSink(&actions);
    setResourceTimeOuts(&actions);
    queue.activate(1);
    WexaBridge& b = *queue.bridge();
    ASSERT_EQ(b.beginSequence(), RC_OK);
    b.initializeCluster();
    for (Node* n : nodes) b.defineNode(n);
    b.defineResource(group);
    ASSERT_EQ(b.endSequence(nullptr, nullptr, nullptr, nullptr), RC_OK) << b.errorText();
  }
  // Stops the time-outs, whose references would keep the fixture's objects:
  // call from TearDown, before the objects go.
  void stop() {
    setResourceTimeOuts(nullptr);
    actions.stopAllTimeOuts();
  }
  ~ActionScene() {
    setActionAnswerSink(nullptr);
    port.drain();
  }
  // Answers the groups sent from the `from`th on, every request with
  // `errnum`.
  void answerSent(std::size_t from, std::uint32_t errnum) {
    const std::vector<unsigned> sent = port.waitSent(0);
    for (std::size_t i = from; i < sent.size(); ++i) {
      port.complete(sent[i], [errnum](std::size_t, const tarntest::FakeTarn::Entry& e) {
        tarntest::answerCommand(e.response, errnum);
      });
    }
  }
  Ixo_Int var(const char* res, const char* name) {
    return IXOResourceGetVarInt(IXOfindResource(queue.bridge()->engine(), res), name);
  }

  RecordingHost host;
  WexaQueue queue{host};
  tarntest::FakeTarn port;
  DaemonStanding standing{true, false, true};
  ActionChecks checks{queue, [this] { return standing; }};
  WexaActions actions{queue, host, checks, &port};
};

}  // namespace wexa_test

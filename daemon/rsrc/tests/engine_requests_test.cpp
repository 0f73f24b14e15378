// What the rules engine selects on a group's requests comes back through
// the group's control point: a request the engine made itself (the lock
// after a failed member) is staged as the group's new Requests value and
// stored on every node at the commit, or sent to the peers without the
// registry flag; a finished move leaves the list; the active request is
// published in the control point's automation details. The way back runs
// on the engine timer worker.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "morvane/objects/Request.h"
#include "morvane/rsrc/RsrcEngineRequests.h"
#include "morvane/shell/Worker.h"
#include "moxa_rmf/RMResponse.h"
#include "rg_rcp_fixture.h"

namespace {

using morvane_rsrc::ResourceGroupRcp;

constexpr rm_attribute_id_t kAutoDetails = 3;
constexpr char kFailureLockText[] = "LockedByFailureOf A/Float/Quor.Test ";

// A worker of the test's own in place of the core object's engine timer
// worker while it lives: every item it took has run to its end (the
// worker's thread is joined) before the fixture's controller goes.
struct OwnEngineWorker {
  OwnEngineWorker() { gpEngineTimerWorkerThread = &worker; }
  ~OwnEngineWorker() {
    worker.stopAndJoin();
    gpEngineTimerWorkerThread = saved;
  }
  Worker* const saved = gpEngineTimerWorkerThread;
  Worker worker;
};

class EngineRequests : public rgrcp_test::RgRcpFixture {
 protected:
  void SetUp() override {
    RgRcpFixture::SetUp();
    morvane_rsrc::installEngineRequests(master_->rmcp.get());
  }
  void TearDown() override {
    morvane_rsrc::uninstallEngineRequests();
    RgRcpFixture::TearDown();
  }
  // The failure lock as the engine's callback hands it on.
  static request failureLock() {
    request r(REQ_LOCK, 2, "Automation", true);
    r.comments = kFailureLockText;
    r.flag = kReqFlagNew;
    return r;
  }
  static request note(std::uint32_t action, const char* source, std::uint32_t flag) {
    request r(action, 0, source, true);
    r.flag = flag;
    return r;
  }
  static void flag(RG* group, request n) {
    RequestList notes;
    notes.push_back(std::move(n));
    group->flagResourceRequest(std::move(notes));
  }
  // Element 8 of the control point's automation details.
  static std::string activeRequest(ResourceGroupRcp* g) {
    const rm_attribute_id_t id = kAutoDetails;
    moxa_rmf2v::RMAttributeValueResponse r;
    g->reportDynAttributeValues(&id, 1, &r);
    rsrc_test::Answers a;
    rsrc_test::collect(r, a);
    if (a.values.size() != 1 || a.values[0].rm_value.sd == nullptr) return "(none)";
    const qn_structured_data* sd = a.values[0].rm_value.sd;
    return sd->element_count > 8 && sd->elements[8].value.str != nullptr ? sd->elements[8].value.str : "";
  }
  // Until the master's group holds `n` requests, bounded.
  static bool untilRequests(RG* group, std::size_t n) {
    return updtest::eventually([&] { return group->copyRequests().size() == n; });
  }
};

TEST_F(EngineRequests, AFailureLockIsStagedThroughTheEngineTimerWorkerAndStoredOnEveryNode) {
  ResourceGroupRcp* g = defineGroup("app");
  ASSERT_NE(g, nullptr);
  peer_->receiveConfiguration(*master_);
  ResourceGroupRcp* onPeer = peerGroup(*g->getResourceHandle(), "app.peer");
  ASSERT_NE(onPeer, nullptr);
  g->setMonitoringFlag(kAutoDetails, true);

  {
    OwnEngineWorker engineWorker;
    flag(g->getpRG(), failureLock());
    ASSERT_TRUE(untilRequests(g->getpRG(), 1));
  }
  ASSERT_TRUE(settled());

  // The master's object has the lock from its own commit, as a request
  // that came through the registry.
  const RequestList onMaster = g->getpRG()->copyRequests();
  EXPECT_EQ(REQ_LOCK, onMaster.front().action);
  EXPECT_EQ("Automation", onMaster.front().source.value_or(""));
  EXPECT_EQ(kFailureLockText, onMaster.front().comments.value_or(""));
  EXPECT_EQ("Automation", g->getpRG()->activeRequestSource());
  EXPECT_EQ("Automation", activeRequest(g));
  // And the peer's through the commit it receives.
  peer_->receiveConfiguration(*master_);
  const RequestList peerList = onPeer->getpRG()->copyRequests();
  ASSERT_EQ(1u, peerList.size());
  EXPECT_EQ(kFailureLockText, peerList.front().comments.value_or(""));

  // The same lock again changes nothing: the list holds it.
  morvane_rsrc::carryEngineSelection(g->getpRG(), failureLock(), REQ_LOCK | kReqReplicationBit);
  EXPECT_TRUE(settled());
  EXPECT_EQ(1u, g->getpRG()->copyRequests().size());
}

TEST_F(EngineRequests, AFinishedMoveEndsTheMoveInProgressAndLeavesTheListAndOtherSelectionsStageNothing) {
  ResourceGroupRcp* g = defineGroup("mover");
  ASSERT_NE(g, nullptr);
  RG* group = g->getpRG();
  RequestList held;
  held.push_back(request(REQ_MOVE, 0, "Operator", true));
  held.push_back(request(REQ_ONLINE, 0, "Operator", true));
  group->setRequestList(held);

  // The engine asks for the online request again (flag 2): not a change of
  // the registry's value.
  morvane_rsrc::carryEngineSelection(group, note(REQ_ONLINE, "Operator", 2), REQ_ONLINE);
  EXPECT_TRUE(settled());
  EXPECT_EQ(2u, group->copyRequests().size());

  // The move is done (flag 4): no move is in progress, and the committed
  // value holds the online only.
  core_->setMoveInProgress(group);
  {
    OwnEngineWorker engineWorker;
    flag(group, note(REQ_MOVE, "Operator", 4));
    EXPECT_EQ(nullptr, core_->getMoveInProgress());
    ASSERT_TRUE(untilRequests(group, 1));
  }
  ASSERT_TRUE(settled());
  const RequestList left = group->copyRequests();
  ASSERT_EQ(1u, left.size());
  EXPECT_EQ(REQ_ONLINE, left.front().action);
}

TEST_F(EngineRequests, WithoutTheRegistryFlagTheLockGoesToThePeersAsAReplicationCopy) {
  ResourceGroupRcp* g = defineGroup("peers");
  ASSERT_NE(g, nullptr);
  core_->setOperationalFlags(0x4);
  struct Loop {
    RG* group;
    RequestPayload sent;
    std::thread delivery;
  } loop{g->getpRG(), {}, {}};
  ResourceGroupRcp::setRequestSender(
      [](const std::vector<unsigned char>& msg, void* ctx) {
        auto* l = static_cast<Loop*>(ctx);
        if (!decodeRequestPayload(msg.data(), msg.size(), true, &l->sent)) return false;
        l->delivery = std::thread([l] { l->group->modifyRequest(l->sent, true, true); });
        return true;
      },
      &loop);
  morvane_rsrc::carryEngineSelection(g->getpRG(), failureLock(), REQ_LOCK | kReqReplicationBit);
  ResourceGroupRcp::setRequestSender(nullptr, nullptr);
  if (loop.delivery.joinable()) loop.delivery.join();
  EXPECT_EQ(REQ_LOCK | kReqReplicationBit, loop.sent.action);
  EXPECT_EQ("Automation", loop.sent.source);
  EXPECT_EQ(kFailureLockText, loop.sent.comments);
  EXPECT_TRUE(loop.sent.nodeIDs.empty());
  // The master keeps its copy as it was (the engine has the lock already).
  EXPECT_TRUE(g->getpRG()->copyRequests().empty());
}

// The peers reject the first message (another proposal ran): the master
// is woken with the rejection, which is no application, so the lock is
// sent again until the peers apply it. Before, the rejection was taken for
// done and the group's only copy of the lock was lost.
TEST_F(EngineRequests, ALockThePeersRejectedIsSentAgainUntilApplied) {
  ResourceGroupRcp* g = defineGroup("rejected");
  ASSERT_NE(g, nullptr);
  core_->setOperationalFlags(0x4);
  struct Loop {
    RG* group;
    std::vector<RequestPayload> sent;
    std::vector<std::thread> deliveries;
  } loop{g->getpRG(), {}, {}};
  ResourceGroupRcp::setRequestSender(
      [](const std::vector<unsigned char>& msg, void* ctx) {
        auto* l = static_cast<Loop*>(ctx);
        RequestPayload p;
        if (!decodeRequestPayload(msg.data(), msg.size(), true, &p)) return false;
        l->sent.push_back(p);
        // The first is rejected: the master applies the rejection mark.
        if (l->sent.size() == 1) {
          p.action = 0x80000000u;
          p.rejected = true;
        }
        l->deliveries.emplace_back([l, p] { l->group->modifyRequest(p, true, true); });
        return true;
      },
      &loop);
  morvane_rsrc::carryEngineSelection(g->getpRG(), failureLock(), REQ_LOCK | kReqReplicationBit);
  ResourceGroupRcp::setRequestSender(nullptr, nullptr);
  for (auto& t : loop.deliveries) t.join();
  ASSERT_EQ(2u, loop.sent.size()) << "the rejected lock was not sent again";
  for (const RequestPayload& p : loop.sent) {
    EXPECT_EQ(REQ_LOCK | kReqReplicationBit, p.action);
    EXPECT_EQ(kFailureLockText, p.comments);
  }
}

TEST_F(EngineRequests, TheRequestANoteMarksActiveIsPublishedOnTheControlPoint) {
  ResourceGroupRcp* g = defineGroup("active");
  ASSERT_NE(g, nullptr);
  g->setMonitoringFlag(kAutoDetails, true);
  RequestList held;
  held.push_back(request(REQ_OFFLINE, 1, "Operator", true));
  held.push_back(request(REQ_ONLINE, 0, "ExtSched", true));
  g->getpRG()->setRequestList(held);
  request offline = note(REQ_OFFLINE, "Operator", 1);
  offline.priority = 1;
  flag(g->getpRG(), offline);
  EXPECT_EQ("Operator", g->getpRG()->activeRequestSource());
  EXPECT_EQ("Operator", activeRequest(g));
  // A note that names no stored request marks none active: the control
  // point keeps what it last published.
  flag(g->getpRG(), note(REQ_ONLINE, "Automation", 1));
  EXPECT_EQ("Operator", activeRequest(g));
}

}  // namespace

// After a takeover the engine holds exactly the stored requests of every
// group: a node that was not master kept only its latest commit's request
// changes waiting, and a node that was master before still has its old
// engine, with the requests of that time in it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "morvane/objects/Request.h"
#include "queued_fixture.h"

namespace {

using Placed = std::pair<std::string, std::string>;  // type, source

class TakeoverRequests : public wexa_test::QueuedFixture {
 protected:
  void SetUp() override {
    QueuedFixture::SetUp();
    n1 = node("n1");
    n2 = node("n2");
    web = group("web", {n1, n2});
    fixed(web, "apache", n1);
  }
  // A commit of the group's Requests value, as every node applies it.
  void commit(const std::vector<request>& requests) {
    qn_array_t* v = toRequestsValue(requests);
    web->setRequests(v);
    std::free(v);
  }
  // The daemon's requests in the engine (its own "zenor" ones left out).
  std::vector<Placed> placed() {
    std::vector<Placed> out;
    IxoResource* r = find(kWeb);
    if (r == nullptr) return out;
    IXOforEachRequest(
        r,
        [](IxoRequest* q, void* c) -> int {
          if (std::string(IXORequestGetSource(q)) != "zenor")
            static_cast<std::vector<Placed>*>(c)->emplace_back(IXORequestGetType(q), IXORequestGetSource(q));
          return 1;
        },
        &out);
    std::sort(out.begin(), out.end());
    return out;
  }
  // What this node's last stop of mastership does to the objects the engine
  // knew: they are no longer known to it, the trees undefined, the queue
  // inactive; the engine itself stays.
  void loseMastership() {
    for (auto& r : resources) r->inUse(false);
    if (Resource* companion = web->getRGToRsrc(false)) companion->inUse(false);
    web->inUse(false);
    web->getRoot()->markUndefinedToEngine();
    queue->activate(0);
    setEngineInitialized(false);
  }
  static request online(const char* source) { return request(REQ_ONLINE, 0, source, true); }
  static request lock(const char* source) { return request(REQ_LOCK, 1, source, true); }

  static constexpr const char* kWeb = "web/ResGroup/Quor.ResourceGroup";
  Node* n1 = nullptr;
  Node* n2 = nullptr;
  RG* web = nullptr;
};

TEST_F(TakeoverRequests, ANewMasterEntersEveryStoredRequestNotOnlyTheLatestCommitsChanges) {
  // Two commits on a node that is not master: the online request, then a
  // lock of another source beside it.
  commit({online("Operator")});
  commit({online("Operator"), lock("Automation")});
  ASSERT_NO_FATAL_FAILURE(startUp({n1, n2}, {web->getRoot()}));
  EXPECT_EQ(placed(), (std::vector<Placed>{{"desiredStatus", "Operator"}, {"lock", "Automation"}}));
  EXPECT_GE(host.count("ModifyAttrRequests: start"), 1);
}

TEST_F(TakeoverRequests, AFormerMasterTakingOverAgainHoldsExactlyTheRequestsStoredNow) {
  commit({online("Operator")});
  ASSERT_NO_FATAL_FAILURE(startUp({n1, n2}, {web->getRoot()}));
  ASSERT_EQ(placed(), (std::vector<Placed>{{"desiredStatus", "Operator"}}));
  loseMastership();
  // While another node was master: the online request was cancelled, then
  // an ExtSched online and an Automation lock were made.
  commit({});
  commit({online("ExtSched"), lock("Automation")});
  ASSERT_NO_FATAL_FAILURE(startUp({n1, n2}, {web->getRoot()}));
  EXPECT_EQ(placed(), (std::vector<Placed>{{"desiredStatus", "ExtSched"}, {"lock", "Automation"}}));
}

TEST_F(TakeoverRequests, AFormerMasterKeepsARequestStoredSinceItsLastMastership) {
  // Stored once, then an unrelated change of another source came later: the
  // waiting list holds only that one.
  commit({online("Operator")});
  ASSERT_NO_FATAL_FAILURE(startUp({n1, n2}, {web->getRoot()}));
  loseMastership();
  commit({online("Operator"), lock("Automation")});
  commit({online("Operator")});
  ASSERT_NO_FATAL_FAILURE(startUp({n1, n2}, {web->getRoot()}));
  EXPECT_EQ(placed(), (std::vector<Placed>{{"desiredStatus", "Operator"}}));
}

TEST_F(TakeoverRequests, ChangesWhileTheObjectIsInTheEngineAreNotEnteredTwice) {
  commit({online("Operator")});
  ASSERT_NO_FATAL_FAILURE(startUp({n1, n2}, {web->getRoot()}));
  const int starts = host.count("ModifyAttrRequests: start");
  // The tree pushed again (a definition change): the object is known to
  // this engine already, so nothing is entered again.
  web->getRoot()->setChanged();
  WorkBlock change;
  change.reason = CHANGE_TREE;
  wexaWork(web->getRoot(), &change, false);
  EXPECT_EQ(host.count("ModifyAttrRequests: start"), starts);
  EXPECT_EQ(placed(), (std::vector<Placed>{{"desiredStatus", "Operator"}}));
}

}  // namespace

// Operator requests into the engine's requests: the priority word, the
// engine request each action places or removes, its variables, and the
// requests that wait for an object the engine does not hold yet.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "mirror_fixture.h"
#include "morvane/wexa/WexaAttrChanges.h"
#include "morvane/wexa/WexaLocks.h"
#include "morvane/wexa/WexaRequests.h"
#include "qn_test/case_print.h"

namespace {

// Operator requests are turned into engine requests and read back from the engine. A table first
// feeds pairs of priority and source to enginePriorityWord and compares the word and the spelling
// it returns. The RequestTest cases then hand a RequestList to WexaAttrChanges::modifyAttr and
// judge the result by what the engine holds, either as Placed rows or as variables such as the
// move exclusion on a node's lock. Requests for an object the engine lacks stay with the object
// until it is defined and modifyAttrRequests runs for it.
struct WordCase {
  const char* what;
  std::uint32_t priority;
  const char* source;
  std::uint32_t word;
  const char* spelling;
};

void PrintTo(const WordCase& c, std::ostream* os) {
  qn_test::printFields(os, "what", c.what, "priority", c.priority, "source", c.source, "word", c.word,
                       "spelling", c.spelling);
}

class PriorityWord : public ::testing::TestWithParam<WordCase> {};

TEST_P(PriorityWord, ComesFromThePriorityAndTheSourceSpelledAsTheSystemSpellsIt) {
  const WordCase& c = GetParam();
  const EnginePriority p = enginePriorityWord(c.priority, c.source);
  EXPECT_EQ(p.word, c.word);
  EXPECT_EQ(p.source, c.spelling);
}

// The word is a part from the priority plus a part from the source. Priorities 0, 1 and 2 give
// 0x1720000, 0x2720000 and 0x3720000, while 3 and 7 both give 0x720000. Operator adds 0x8000,
// Automation 0x4000, ExtSched 0x2000, and an unrecognised or empty source nothing, so operator at
// priority 1 is 0x2720000 + 0x8000 = 0x2728000.
INSTANTIATE_TEST_SUITE_P(
    Table, PriorityWord,
    ::testing::Values(WordCase{"operator lower case prio 1", 1, "operator", 0x2728000, "Operator"},
                      WordCase{"Operator prio 0", 0, "Operator", 0x1728000, "Operator"},
                      WordCase{"OPERATOR prio 2", 2, "OPERATOR", 0x3728000, "Operator"},
                      WordCase{"extsched prio 0", 0, "extsched", 0x1722000, "ExtSched"},
                      WordCase{"ExtSched prio 3", 3, "ExtSched", 0x722000, "ExtSched"},
                      WordCase{"AUTOMATION prio 1", 1, "AUTOMATION", 0x2724000, "Automation"},
                      WordCase{"automation prio 7", 7, "automation", 0x724000, "Automation"},
                      WordCase{"other source prio 2", 2, "Scheduler", 0x3720000, "UNKNOWN"},
                      WordCase{"empty source prio 0", 0, "", 0x1720000, "UNKNOWN"},
                      WordCase{"zenor prio 1", 1, "zenor", 0x2720000, "UNKNOWN"}),
    [](const ::testing::TestParamInfo<WordCase>& i) { return wexa_test::caseName(i.param.what); });

// One engine request as (type, source, value, priority).
struct Placed {
  std::string type, source;
  unsigned value, priority;
  bool operator==(const Placed&) const = default;
};

class RequestTest : public wexa_test::WebFixture {
 protected:
  // Copies type, source, order id and priority out of the engine's requests, so a test can compare
  // them by value. The callback cannot capture, so the vector travels through its void pointer.
  std::vector<Placed> placed(const char* name) {
    std::vector<Placed> out;
    IXOforEachRequest(
        find(name),
        [](IxoRequest* q, void* c) -> int {
          static_cast<std::vector<Placed>*>(c)->push_back({IXORequestGetType(q), IXORequestGetSource(q),
                                                           IXORequestGetOrderId(q),
                                                           IXORequestGetPriority(q)});
          // A return of 1 keeps the walk going, which is how one call collects several requests.
          return 1;
        },
        &out);
    return out;
  }
  static request make(std::uint32_t action, std::uint32_t priority, const char* source) {
    request r(action, priority, source, true);
    return r;
  }
  // The list is taken by value because modifyAttr works on the list it is given and can leave it
  // empty.
  WEXA_RC enter(ResBase* obj, RequestList list) {
    return WexaAttrChanges::modifyAttr(bridge, obj, kAttrRequests, &list);
  }
};

TEST_F(RequestTest, AnOperatorOnlineRequestEntersDesiredStatusOnlineWithItsWord) {
  EXPECT_EQ(enter(web, {make(REQ_ONLINE, 1, "operator")}), RC_OK) << bridge.errorText();
  const std::vector<Placed> q = placed(kWeb);
  // Going online is order id 8 under desiredStatus, and the lower-case source comes back in the
  // engine's spelling.
  const Placed want{"desiredStatus", "Operator", 8, 0x2728000};
  // Searched for instead of compared as a whole list, so other requests on the group do not
  // disturb the check.
  EXPECT_NE(std::find(q.begin(), q.end(), want), q.end());
}

TEST_F(RequestTest, AWithdrawnRequestRemovesTheRequestOfItsTypeAndSource) {
  request move = make(REQ_MOVE, 0, "Operator");
  // The move names beta through its node list, with nodeIDs cleared first.
  move.nodeIDs.reset();
  move.nodes = {beta};
  ASSERT_EQ(enter(web, {make(REQ_OFFLINE, 0, "ExtSched"), move, make(REQ_EXCLUDE, 0, "Operator")}), RC_OK)
      << bridge.errorText();
  auto has = [&](const char* type, const char* source) {
    for (const Placed& p : placed(kWeb))
      if (p.type == type && p.source == source) return true;
    return false;
  };
  ASSERT_TRUE(has("desiredStatus", "ExtSched"));
  ASSERT_TRUE(has("desiredMove", "Operator"));
  ASSERT_TRUE(has("excluded", "Operator"));
  // A move with a node list excludes the listed nodes, so the mark appears on beta's lock.
  EXPECT_EQ(var(lockNameOf(beta), "node/move/excluded"), 1);
  // Each withdrawal names only its own engine request.
  request gone = make(REQ_EXCLUDE, 0, "Operator");
  // The flag turns the same request into a removal. It is matched by engine type and source, so
  // the move from the same source must survive.
  gone.flag = kReqFlagWithdrawn;
  ASSERT_EQ(enter(web, {gone}), RC_OK) << bridge.errorText();
  EXPECT_FALSE(has("excluded", "Operator"));
  EXPECT_TRUE(has("desiredMove", "Operator"));
  // Withdrawn with another action and another case than it was entered with. REQ_OFFLINE_OVERRIDE
  // and REQ_OFFLINE share the type desiredStatus, and extsched and ExtSched are one source, so
  // this still finds the request.
  request offGone = make(REQ_OFFLINE_OVERRIDE, 0, "extsched");
  offGone.flag = kReqFlagWithdrawn;
  // No nodes are given here: type and source are enough to find the move.
  request moveGone = make(REQ_MOVE, 0, "Operator");
  moveGone.flag = kReqFlagWithdrawn;
  ASSERT_EQ(enter(web, {offGone, moveGone}), RC_OK) << bridge.errorText();
  EXPECT_FALSE(has("desiredStatus", "ExtSched"));
  EXPECT_FALSE(has("desiredMove", "Operator"));
}

TEST_F(RequestTest, AMoveOfAManagedResourceIsRefusedAndStopsTheList) {
  // The refused move stands first, so the valid online request behind it shows whether the list
  // stops there.
  RequestList list{make(REQ_MOVE, 0, "Operator"), make(REQ_ONLINE, 0, "Operator")};
  EXPECT_EQ(WexaAttrChanges::modifyAttr(bridge, apache, kAttrRequests, &list), RC_NOGO);
  EXPECT_NE(std::string(bridge.errorText()).find("7656"), std::string::npos);
  for (const Placed& p : placed(kApache)) EXPECT_NE(p.source, "Operator");
}

TEST_F(RequestTest, AMoveWithoutNodesLeavesTheNodesTheChosenMembersRunOn) {
  // With no nodes given, the move looks at where the chosen members run. Apache is marked chosen
  // and runs on alpha, so alpha is the node to leave and beta stays open.
  IXOResourceSetVarInt(find(kApache), "flag/chosen", 1);
  ASSERT_EQ(enter(web, {make(REQ_MOVE, 0, "Operator")}), RC_OK) << bridge.errorText();
  EXPECT_EQ(var(lockNameOf(alpha), "node/move/excluded"), 1);
  EXPECT_EQ(var(lockNameOf(beta), "node/move/excluded"), 0);
  bool audited = false;
  // The text and alpha's lock must stand in the same audit entry.
  for (const std::string& a : host.audits())
    if (a.find("modifyAttrRequests, Move away from ") != std::string::npos &&
        a.find(lockNameOf(alpha)) != std::string::npos)
      audited = true;
  EXPECT_TRUE(audited);
}

TEST_F(RequestTest, RequestsOfAnObjectNotInTheEngineWaitForItsMirror) {
  RG* later = group("later", 0, TARN_OPSTATE_OFFLINE, {alpha});
  // Stored first, as every request the daemon hands the engine is.
  qn_array_t* value = toRequestsValue({make(REQ_ONLINE, 0, "Operator")});
  later->setRequests(value);
  std::free(value);
  (void)later->takeNewRequests();
  // Whatever storing left to be taken has just been taken and dropped, so the single request
  // counted below comes from modifyAttr.
  RequestList list{make(REQ_ONLINE, 0, "Operator")};
  EXPECT_EQ(WexaAttrChanges::modifyAttr(bridge, later, kAttrRequests, &list), RC_OK);
  // The call answers RC_OK although nothing entered the engine: the request has moved from the
  // list to the object.
  EXPECT_TRUE(list.empty());
  RequestList waiting = later->takeNewRequests();
  ASSERT_EQ(waiting.size(), 1u);
  // Taking the requests empties the object's store, so they go back before the mirror is made.
  later->keepNewRequests(std::move(waiting));
  bridge.defineResource(later);
  bridge.Sync_Config();
  // With no list given, the requests waiting on the object are worked off. The object has to be
  // defined and synchronised first, or they would have nowhere to go.
  modifyAttrRequests(bridge, later, nullptr);
  EXPECT_EQ(bridge.rc(), RC_OK) << bridge.errorText();
  EXPECT_TRUE(later->takeNewRequests().empty());
  bool entered = false;
  for (const Placed& p : placed("later/ResGroup/Quor.ResourceGroup"))
    if (p.type == "desiredStatus" && p.source == "Operator") entered = true;
  EXPECT_TRUE(entered);
}

TEST_F(RequestTest, ALockRequestIsALockOfItsSourceWithTheForceVariable) {
  request lock = make(REQ_LOCK, 2, "Operator");
  lock.userID = "root";
  lock.comments = "maintenance";
  ASSERT_EQ(enter(web, {lock}), RC_OK) << bridge.errorText();
  // Priority 2 from Operator follows the table: 0x3720000 + 0x8000 = 0x3728000.
  EXPECT_EQ(placed(kWeb).back(), (Placed{"lock", "Operator", 1, 0x3728000}));
  EXPECT_EQ(var(kWeb, "lock/count"), 0);  // an operator lock keeps no daemon count

  request failure = make(REQ_LOCK, 0, "Automation");
  // By the table, Automation at priority 0 would be 0x1724000. This lock, with its
  // LockedByFailureOf comment, is expected at 0x3780000 instead.
  failure.comments = std::string("LockedByFailureOf apache ");
  ASSERT_EQ(enter(web, {failure}), RC_OK) << bridge.errorText();
  EXPECT_EQ(placed(kWeb).back(), (Placed{"lock", "Automation", 1, 0x3780000}));

  request unlock = make(REQ_LOCK, 2, "Operator");
  unlock.flag = kReqFlagWithdrawn;
  ASSERT_EQ(enter(web, {unlock}), RC_OK) << bridge.errorText();
  for (const Placed& p : placed(kWeb)) EXPECT_FALSE(p.type == "lock" && p.source == "Operator");
}

TEST_F(RequestTest, AMaskWithoutAKnownBitIsRefusedAndTheAllowedNodesBitChangesNothing) {
  EXPECT_EQ(WexaAttrChanges::modifyAttr(bridge, web, 0, nullptr), RC_NOGO);
  EXPECT_NE(std::string(bridge.errorText()).find("8464"), std::string::npos);
  // The whole model text is compared, so a change to some unrelated variable would show as well.
  const std::string before = model();
  EXPECT_EQ(WexaAttrChanges::modifyAttr(bridge, web, kAttrAllowedNodes, nullptr), RC_OK);
  EXPECT_EQ(model(), before);
}

}  // namespace

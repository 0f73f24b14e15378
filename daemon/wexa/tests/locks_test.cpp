// Tree locks through engine lock requests, counted per tree, the
// selections in blocks of ten, and the requests the engine makes itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "mirror_fixture.h"
#include "morvane/objects/Root.h"
#include "morvane/wexa/WexaLocks.h"
#include "morvane/wexa/WexaTreeCommands.h"
#include "wexae_callbacks.h"
#include "qn_test/case_print.h"

namespace {

// Works inside the sequence that WebFixture leaves open, so locks can be placed and the engine's
// variables read at once. A test that needs an evaluation closes that sequence and must open
// another, since the fixture's TearDown ends one.
class LockTest : public wexa_test::WebFixture {
 protected:
  // The "lock" requests of an engine resource, by source.
  std::vector<std::string> locks(const std::string& name) {
    std::vector<std::string> out;
    // The callback captures nothing, so the result vector travels through the context pointer.
    IXOforEachRequest(
        find(name),
        [](IxoRequest* q, void* c) -> int {
          if (std::string(IXORequestGetType(q)) == "lock")
            static_cast<std::vector<std::string>*>(c)->push_back(IXORequestGetSource(q));
          return 1;
        },
        &out);
    return out;
  }
  // An offline group with nothing to do: the engine grants its lock.
  RG* quiet(const char* name) {
    RG* g = group(name, 0, TARN_OPSTATE_OFFLINE, {alpha});
    bridge.defineResource(g);
    // Mirrors the new group within the open sequence, so the engine already has a resource to lock
    // when this returns.
    bridge.Sync_Config();
    return g;
  }
  // The group's name in the engine, for example "db/ResGroup/Quor.ResourceGroup" for db.
  static std::string nameOf(RG* g) { return std::string(g->getNameConst()) + "/ResGroup/Quor.ResourceGroup"; }
};

// The engine sees one request however often the tree is locked, while "lock/count" keeps the
// number of holders. Here the count goes 1, 2, 1, 0, and the request disappears at 0, not at the
// first unlock.
TEST_F(LockTest, TwoLocksPlaceOneRequestAndOneUnlockKeepsIt) {
  RG* db = quiet("db");
  Root* root = db->getRoot();
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(lockTree(bridge, root), RC_OK) << bridge.errorText();
  EXPECT_EQ(lockTree(bridge, root), RC_OK) << bridge.errorText();
  EXPECT_EQ(locks(nameOf(db)), (std::vector<std::string>{"zenor"}));
  EXPECT_EQ(var(nameOf(db), "lock/count"), 2);
  EXPECT_EQ(unlockTree(bridge, root), RC_OK) << bridge.errorText();
  EXPECT_EQ(locks(nameOf(db)), (std::vector<std::string>{"zenor"}));
  EXPECT_EQ(unlockTree(bridge, root), RC_OK) << bridge.errorText();
  EXPECT_TRUE(locks(nameOf(db)).empty());
  EXPECT_EQ(var(nameOf(db), "lock/count"), 0);
}

TEST_F(LockTest, AListThatNamesATreeTwiceCountsItOnceAndAllLockedNeedsNoRequest) {
  RG* db = quiet("db");
  TreeList twice{db->getRoot(), db->getRoot()};
  EXPECT_EQ(lockTrees(bridge, twice, false), RC_OK) << bridge.errorText();
  // lockTrees empties the list it is given, so the second call below needs a list of its own.
  EXPECT_TRUE(twice.empty());
  EXPECT_EQ(var(nameOf(db), "lock/count"), 1);
  const int selections = host.count("SelectTrees: Entering");
  TreeList again{db->getRoot()};
  EXPECT_EQ(lockTrees(bridge, again, false), RC_OK);
  EXPECT_EQ(var(nameOf(db), "lock/count"), 2);
  // The tree was locked already, so its count went from 1 to 2 without another selection in the
  // engine.
  EXPECT_EQ(host.count("SelectTrees: Entering"), selections);
}

TEST_F(LockTest, ARefusedTreeUndoesTheTreesLockedBeforeIt) {
  RG* db = quiet("db");
  RG* mail = quiet("mail");
  // The running domain orders apache online; web waits for the order and is
  // busy, and a lock that is not forced is refused.
  ASSERT_EQ(bridge.reportState(apache, TARN_OPSTATE_OFFLINE), RC_OK) << bridge.errorText();
  bridge.keepOrders = true;  // the order stays outstanding
  ASSERT_EQ(bridge.startWEXA(), RC_OK);
  ASSERT_EQ(bridge.setQuorum(true, false), RC_OK);
  ASSERT_EQ(bridge.setSession(true), RC_OK);
  ASSERT_EQ(bridge.reportState(alpha, NODE_UP), RC_OK);
  ASSERT_EQ(bridge.reportState(beta, NODE_UP), RC_OK);
  // Ending the sequence lets the engine evaluate and give apache its online order, which
  // keepOrders leaves unanswered. The lock attempt then needs a new sequence.
  ASSERT_EQ(bridge.endSequence(nullptr, nullptr, nullptr, nullptr), RC_OK);
  ASSERT_EQ(bridge.beginSequence(), RC_OK);
  // The busy tree stands in the middle on purpose: db before it and mail after it must both end
  // with a count of 0.
  TreeList trees{db->getRoot(), web->getRoot(), mail->getRoot()};
  EXPECT_EQ(lockTrees(bridge, trees, false), RC_NOGO);
  // 2 marks the refused lock; a granted one reads 1, as in the forced case below.
  EXPECT_EQ(var(kWeb, "lock/status"), 2);
  EXPECT_EQ(var(nameOf(db), "lock/count"), 0);
  EXPECT_TRUE(locks(nameOf(db)).empty());
  EXPECT_EQ(var(kWeb, "lock/count"), 0);
  EXPECT_TRUE(locks(kWeb).empty());
  // mail was locked with the others and undone with them.
  EXPECT_EQ(var(nameOf(mail), "lock/count"), 0);
}

TEST_F(LockTest, AForcedLockCarriesTheForceVariableAndIsGranted) {
  // The fixture's sequence is ended first, so the engine has evaluated web before the forced lock
  // is asked for.
  ASSERT_EQ(bridge.endSequence(nullptr, nullptr, nullptr, nullptr), RC_OK);
  ASSERT_EQ(bridge.beginSequence(), RC_OK);
  TreeList trees{web->getRoot()};
  EXPECT_EQ(lockTrees(bridge, trees, true), RC_OK) << bridge.errorText();
  EXPECT_EQ(locks(kWeb), (std::vector<std::string>{"zenor"}));
  // The mask drops the top bit, so both 1 and 0x80000001 pass as granted.
  EXPECT_EQ(var(kWeb, "lock/status") & 0x7FFFFFFF, 1);
}

TEST_F(LockTest, TwentyThreeTreesAreSelectedInBlocksOfTenTenAndThree) {
  TreeList trees;
  std::vector<std::string> names;
  // 23 trees make two full blocks of ten and a rest of three, so both the full and the odd path of
  // the selection run.
  for (int i = 0; i < 23; ++i) {
    names.push_back("g" + std::to_string(i));
    trees.push_back(quiet(names.back().c_str())->getRoot());
  }
  selectTrees(bridge, trees);
  // The outcome of the selection is read from the bridge's own return code.
  EXPECT_EQ(bridge.rc(), RC_OK) << bridge.errorText();
  EXPECT_EQ(host.count("SelectTrees: Selecting block of 10"), 2);
  EXPECT_EQ(host.count("SelectTrees: Selecting odd group of: 3"), 1);
}

TEST_F(LockTest, AnEngineFailureLockBecomesADaemonLockWithTheFailedMembers) {
  // Marks apache as the member that failed; engineMadeRequest builds the comment from the members
  // so marked.
  IXOResourceSetVarInt(find(kApache), "correlation/autolock/resfailure", 1);
  std::string detail;
  request r = engineMadeRequest(bridge, web, find(kWeb), kFailureLockPriority, 1, "zenor", 0, detail);
  EXPECT_EQ(r.action, static_cast<std::uint32_t>(REQ_LOCK));
  EXPECT_EQ(r.priority, 2u);
  EXPECT_EQ(r.flag, 0x80000000u);
  // A space follows the member's name, so the text ends in one. The detail is the same text with
  // the group's name in front.
  EXPECT_EQ(r.comments.value_or(""), std::string("LockedByFailureOf ") + kApache + " ");
  EXPECT_EQ(detail, std::string("web LockedByFailureOf ") + kApache + " ");
  // Told once: the member's mark is cleared.
  EXPECT_EQ(var(kApache, "correlation/autolock/resfailure"), 0);
}

// The first three numbers are what the engine hands over, the want fields what the daemon's
// request must hold after the mapping.
struct MadeCase {
  const char* what;
  unsigned priority, action, flag;
  std::uint32_t wantPriority, wantAction, wantFlag;
};

void PrintTo(const MadeCase& c, std::ostream* os) {
  qn_test::printFields(os, "what", c.what, "priority", c.priority, "action", c.action, "flag", c.flag,
                       "wantPriority", c.wantPriority, "wantAction", c.wantAction, "wantFlag", c.wantFlag);
}

class EngineMade : public LockTest, public ::testing::WithParamInterface<MadeCase> {};

TEST_P(EngineMade, MapsPriorityActionAndFlag) {
  const MadeCase& c = GetParam();
  std::string detail;
  request r = engineMadeRequest(bridge, web, find(kWeb), c.priority, c.action, "zenor", c.flag, detail);
  EXPECT_EQ(r.priority, c.wantPriority);
  EXPECT_EQ(r.action, c.wantAction);
  EXPECT_EQ(r.flag, c.wantFlag);
  // The detail text belongs to failure locks; none of these priorities makes one.
  EXPECT_TRUE(detail.empty());
}

// In these rows the wanted priority is the top byte of the engine's priority less one, and not
// below 0: 0x2720000 has 2 there and gives 1, while 0x100 has 0 and stays 0. Actions map 1 to 4, 8
// to 0 and 4 to 1; 2 and 16 keep their value. A flag of 0 becomes 1.
INSTANTIATE_TEST_SUITE_P(
    Table, EngineMade,
    ::testing::Values(MadeCase{"band one lock flag four", 0x2720000, 1, 0x40000000, 1, 4, 4},
                      MadeCase{"band zero online", 0x1720000, 8, 0, 0, 0, 1},
                      MadeCase{"band two offline flag two", 0x3000000, 4, 0x20000000, 2, 1, 2},
                      MadeCase{"band three move", 0x4000000, 2, 0, 3, 2, 1},
                      MadeCase{"other action passes", 0x100, 16, 0, 0, 16, 1}),
    [](const ::testing::TestParamInfo<MadeCase>& i) { return wexa_test::caseName(i.param.what); });

TEST_F(LockTest, TheEngineCallbackWritesTheFailureLockEntryAndHandsTheRequestOn) {
  ZENOR_WEXA* saved = gpWEXA;
  // The callback has no bridge among its arguments, so it needs the global pointer. It is called
  // directly here, which spares the registration.
  gpWEXA = &bridge;
  ZENOR_notifyNewRequest(web, find(kWeb), kFailureLockPriority, 1, "zenor", 0);
  gpWEXA = saved;
  const std::vector<int> entries = host.systemLogEntries();
  EXPECT_NE(std::find(entries.begin(), entries.end(), kSysLogFailureLock), entries.end());
  EXPECT_GE(host.count("web LockedByFailureOf "), 1);
}

// An engine-made failure lock whose resource's "config/pointer" names the
// object, or names none that lives: only the live object named gets the
// request; otherwise it is logged and dropped, and nothing is read through
// the address.
struct PointerCase {
  const char* what;
  // kIntact writes web's address and handle words as they are, kDeadAddress another address with
  // web's words, kOtherWords web's address with one word changed.
  enum Pointer { kIntact, kDeadAddress, kOtherWords } pointer;
  bool throughEngine;  // else the daemon's callback is called with a stranger's address
  bool handedOn;
};

void PrintTo(const PointerCase& c, std::ostream* os) {
  qn_test::printFields(os, "what", c.what, "throughEngine", c.throughEngine, "handedOn", c.handedOn);
}

class EngineRequestPointer : public LockTest, public ::testing::WithParamInterface<PointerCase> {};

TEST_P(EngineRequestPointer, OnlyTheLiveObjectNamedGetsTheRequest) {
  const PointerCase& c = GetParam();
  IxoResource* res = find(kWeb);
  ASSERT_NE(res, nullptr);
  // Never an object: its address only stands for one that is gone.
  int stranger = 0;
  const qn_resource_handle* h = ResBase::getRsrcHndl(web);
  char text[160];
  const void* address = c.pointer == PointerCase::kDeadAddress ? static_cast<void*>(&stranger) : web;
  // One more in the last handle word: the address is still that of a live object, but the handle
  // no longer matches it, so the address alone must not be enough.
  const unsigned bump = c.pointer == PointerCase::kOtherWords ? 1 : 0;
  std::snprintf(text, sizeof text, "%p %x %x %x %x %x", address, h->header, h->id1, h->id2, h->id3,
                h->id4 + bump);
  IXOResourceSetVar(res, "config/pointer", 0, text);
  ZENOR_WEXA* saved = gpWEXA;
  gpWEXA = &bridge;
  const Ixo_DaemonCallbacks before = IXOgetDaemonCallbacks();
  registerEngineRequests();
  // The engine's call takes just the resource, so the object has to come from "config/pointer".
  // The direct call passes an address that disagrees with an intact variable, which must be
  // refused too.
  if (c.throughEngine)
    wexae::callNotifyNewRequest(res, kFailureLockPriority, 1, "zenor", 0);
  else
    ZENOR_notifyNewRequest(&stranger, res, kFailureLockPriority, 1, "zenor", 0);
  IXOregisterDaemonCallbacks(&before);
  gpWEXA = saved;
  const std::vector<int> entries = host.systemLogEntries();
  const bool logged = std::find(entries.begin(), entries.end(), kSysLogFailureLock) != entries.end();
  // The three checks go together: either the system log entry and the lock text appear and nothing
  // is dropped, or neither appears and exactly one drop is logged.
  EXPECT_EQ(logged, c.handedOn);
  EXPECT_EQ(host.count("web LockedByFailureOf ") >= 1, c.handedOn);
  EXPECT_EQ(host.count("NotifyNewRequest: The request names no live object; request dropped"),
            c.handedOn ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(
    Pointers, EngineRequestPointer,
    ::testing::Values(
        PointerCase{"the object named", PointerCase::kIntact, true, true},
        PointerCase{"an address of no live object", PointerCase::kDeadAddress, true, false},
        PointerCase{"the object with other handle words", PointerCase::kOtherWords, true, false},
        PointerCase{"a handed address other than the one named", PointerCase::kIntact, false, false}),
    [](const ::testing::TestParamInfo<PointerCase>& i) { return wexa_test::caseName(i.param.what); });

}  // namespace

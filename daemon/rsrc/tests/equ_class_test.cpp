// The equivalency class served: define, undefine, the commit call-backs,
// the start-up rebuild and attribute changes, each committed through a
// single-member update controller into the registry.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "equ_fixture.h"
#include "morvane/config/ControlClassSettings.h"
#include "morvane/objects/ManagedRelationship.h"
#include "morvane/objects/Node.h"
#include "morvane/objects/Resource.h"
#include "morvane/tarnapi/TarnOps.h"
#include "morvane/update/UpdCodes.h"
#include "moxa_rmf/RMErrors.h"

namespace {

using equtest::Defined;
using equtest::Values;
using morvane_rsrc::EquivalencyRcp;

// The attribute ids of the class, in the order of its table. They end at 9, so the tests use 10 as
// an id the class does not have.
constexpr rm_attribute_id_t kHandle = 0, kVariety = 1, kName = 2, kMemberClass = 3, kMembership = 4,
                            kSelectString = 5, kPolicy = 6, kMinimum = 7, kSubscription = 8, kColor = 9;

// Adds a short way to define an equivalency with a member list to the shared fixture. The
// definitions go through the class as a client's would, so each one leaves a stored row, a control
// point and an object that the tests can compare.
class EquClass : public equtest::EquFixture {
 protected:
  // A defined equivalency of kAppClass resources.
  Defined defineApps(const char* name, const std::vector<ResBase*>& members, std::uint32_t minimum = 1) {
    Values v;
    v.text(kName, name)
        .text(kMemberClass, "Quor.Application")
        .handles(kMembership, members)
        .u32(kMinimum, minimum);
    return define(v);
  }
  // Owns the names whose c_str() is placed in hand-made rows. A deque does not move its elements
  // when it grows at the end, so pointers taken earlier stay valid, also for short strings that
  // keep their characters inside the object.
  std::deque<std::string> names_;
};

TEST_F(EquClass, ADefineWithAMemberListCommitsAndBuildsTheBoundObject) {
  Resource* a = member("a");
  Resource* b = member("b");
  const Defined d = defineApps("apps", {a, b});
  ASSERT_TRUE(d.complete);
  EXPECT_EQ(0, d.code);
  // A zero handle is the mark of a refused definition, and the checks below need a real one to
  // find the row, the object and the control point.
  ASSERT_FALSE(d.zero());
  EXPECT_EQ(1u, storedRows());
  EXPECT_EQ("apps", storedText(d.handle, "Name"));
  Equivalency* eq = object(d.handle);
  ASSERT_NE(nullptr, eq);
  EXPECT_EQ(2u, eq->getSize(MBRS, false));
  EXPECT_EQ("Quor.Application", eq->getMbrClass());
  EquivalencyRcp* rcp = rcpOf(d.handle);
  ASSERT_NE(nullptr, rcp);
  EXPECT_EQ(eq, rcp->getpEqu());
  // Its members are reported from the object.
  const rm_monitoring_data watch[] = {{1, 0}};
  moxa_rmf2v::RMAttributeValueResponse r;
  // The start of monitoring answers at once with a code and the present value. These ids are
  // counted apart from the attribute ids above: 1 yields the array of members here, although
  // kVariety is also 1.
  rcp->startMonitoringResourceAttrs(&r, watch, 1);
  rsrc_test::Answers got;
  rsrc_test::collect(r, got);
  EXPECT_TRUE(got.codes[1] == std::vector<std::int32_t>{0}) << (got.codes[1].empty() ? -1 : got.codes[1][0]);
  ASSERT_EQ(1u, got.values.size());
  EXPECT_EQ(2u, got.values[0].rm_value.array->element_count);
}

TEST_F(EquClass, ADefineWithASelectionStoresItAndTheObjectSelects) {
  Values v;
  v.text(kName, "sel").text(kMemberClass, "Quor.Application").text(kSelectString, "Name like 'a%'");
  const Defined d = define(v);
  ASSERT_TRUE(d.complete);
  EXPECT_EQ(0, d.code);
  EXPECT_EQ("Name like 'a%'", storedText(d.handle, "SelectString"));
  Equivalency* eq = object(d.handle);
  ASSERT_NE(nullptr, eq);
  EXPECT_EQ("Name like 'a%'", eq->getSelectStr());
}

// An equivalency whose selection cannot be registered would never have a
// member: it is refused, nothing is stored and no object is left, and the
// same name is free for the definition that follows.
TEST_F(EquClass, ASelectionThatCannotBeRegisteredIsRefusedAndLeavesNothing) {
  // The two refusals come from different places: in the first case the manager rejects the
  // registration with refusedWith, in the second it would accept (0) and the unknown class is what
  // stops the definition.
  struct Case {
    const char* what;
    const char* memberClass;
    std::uint32_t refusedWith;  // the manager's error number for the registration
    int code;
  };
  const Case cases[] = {
      {"an attribute or form the manager does not know", "Quor.Application", 0x10006, 203},
      {"a class the daemon does not know", "Quor.Nothing", 0, 209},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Stays in force until it is set again, which is why it goes back to 0 before the good
    // definition below.
    selections_.refuse = c.refusedWith;
    Values v;
    v.text(kName, "sel").text(kMemberClass, c.memberClass).text(kSelectString, "Nonsense == 'a'");
    const Defined d = define(v);
    // A refusal is still a complete answer: the client gets the code and the zero handle and is
    // not left waiting.
    EXPECT_TRUE(d.complete);
    EXPECT_EQ(c.code, d.code);
    EXPECT_TRUE(d.zero());
    EXPECT_EQ(0u, storedRows());
    EXPECT_EQ(nullptr, core_->findRsrcByName(LISTEQU, "sel", nullptr));
    // The refused definition must not leave an update open, or the next one could not begin.
    EXPECT_TRUE(ctl_->idle());
  }
  selections_.refuse = 0;
  Values good;
  good.text(kName, "sel").text(kMemberClass, "Quor.Application").text(kSelectString, "Name like 'a%'");
  const Defined d = define(good);
  EXPECT_EQ(0, d.code);
  EXPECT_EQ(1u, storedRows());
  ASSERT_NE(nullptr, object(d.handle));
  EXPECT_EQ(object(d.handle), rcpOf(d.handle)->getpEqu());
}

// A change to a selection that cannot be registered is refused as the
// definition is: the stored selection stays, and so do its registrations
// (none is released); a change to one that can is made.
TEST_F(EquClass, AChangeToASelectionThatCannotBeRegisteredIsRefusedAndKeepsTheOldOne) {
  // The daemon's registrar of a committed selection, as the program
  // installs it.
  struct Registrar {
    // Installed for the whole class and not for one object, hence the destructor that takes it out
    // again, also when an ASSERT leaves the test early.
    Registrar() {
      Equivalency::setSelectionRegistrar([](const char* selection, const char* cls, ResBase* container) {
        return tarnOps().regRsrcListBySlct(selection, cls, container, false, false);
      });
    }
    ~Registrar() { Equivalency::setSelectionRegistrar(nullptr); }
  } registrar;
  Values v;
  v.text(kName, "sel").text(kMemberClass, "Quor.Application").text(kSelectString, "Name like 'a%'");
  const Defined d = define(v);
  ASSERT_EQ(0, d.code);
  Equivalency* eq = object(d.handle);
  ASSERT_NE(nullptr, eq);
  ASSERT_TRUE(eq->registrationsLeft());
  // Lets outstanding work on the selections finish first, so that the count read next is a settled
  // baseline.
  selections_.drain();
  const int releasedBefore = selections_.unregistered.load();

  struct Case {
    const char* what;
    const char* memberClass;  // null: the stored one
    std::uint32_t refusedWith;
    int code;
  };
  // The unknown class is answered with 208 on a change, where a definition gets 209.
  const Case cases[] = {
      {"an attribute or form the manager does not know", nullptr, 0x10006, 203},
      {"a class the daemon does not know", "Quor.Nothing", 0, 208},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    selections_.refuse = c.refusedWith;
    Values bad;
    // Without a class in the change, the new selection is tried against the stored one.
    if (c.memberClass != nullptr) bad.text(kMemberClass, c.memberClass);
    bad.text(kSelectString, "Nonsense == 'a'");
    bool complete = false;
    auto codes = change(rcpOf(d.handle), bad, &complete);
    EXPECT_TRUE(complete);
    // Both refusals are reported under the selection string, also when the member class is the
    // attribute at fault.
    EXPECT_EQ(codes[kSelectString], (std::vector<std::int32_t>{c.code}));
    selections_.drain();
    EXPECT_EQ("Name like 'a%'", storedText(d.handle, "SelectString"));
    // It must be the same object, not one rebuilt from the old row, since a rebuild would release
    // and repeat the registrations.
    EXPECT_EQ(object(d.handle), eq);
    EXPECT_EQ("Name like 'a%'", eq->getSelectStr());
    EXPECT_TRUE(eq->registrationsLeft());
    // An equal count shows that no registration was given up while the new selection was being
    // tried.
    EXPECT_EQ(releasedBefore, selections_.unregistered.load());
    EXPECT_TRUE(ctl_->idle());
  }

  selections_.refuse = 0;
  Values good;
  good.text(kSelectString, "Name like 'b%'");
  auto codes = change(rcpOf(d.handle), good);
  // A change that went through may answer with no codes at all or with an explicit 0 for the
  // attribute.
  EXPECT_TRUE(codes.empty() || codes[kSelectString] == std::vector<std::int32_t>{0});
  selections_.drain();
  EXPECT_EQ("Name like 'b%'", storedText(d.handle, "SelectString"));
  EXPECT_EQ("Name like 'b%'", eq->getSelectStr());
  EXPECT_TRUE(eq->registrationsLeft());
}

TEST_F(EquClass, ARefusedDefineAnswersTheZeroHandleAndStoresNothing) {
  Resource* a = member("a");
  struct Case {
    const char* what;
    Values v;
    int code;
  };
  std::deque<Case> cases;
  // Returns the Values inside the stored case, so the calls chained after add() fill that case in
  // place.
  auto add = [&cases](const char* what, int code) -> Values& {
    cases.emplace_back();
    cases.back().what = what;
    cases.back().code = code;
    return cases.back().v;
  };
  qn_resource_handle h = handle(cfgtest::kEquClass);
  // The handle and the variety are in the table but not for the client to choose, so they get the
  // same code as id 10, which is not in it at all.
  add("handle given", moxa_rmf::RM_E_ATTR_ID).text(kName, "x").handle(kHandle, h);
  add("variety given", moxa_rmf::RM_E_ATTR_ID).text(kName, "x").u32(kVariety, 1);
  add("no name", moxa_rmf::RM_E_ATTR_REQUIRED).text(kMemberClass, "Quor.Application");
  add("name twice", moxa_rmf::RM_E_ATTR_TWICE).text(kName, "x").text(kName, "y");
  add("wrong type", moxa_rmf::RM_E_DATA_TYPE).text(kName, "x").text(kMinimum, "2");
  add("id past the table", moxa_rmf::RM_E_ATTR_ID).text(kName, "x").u32(10, 1);
  // A definition has to decide between a member list and a selection. A change with both is
  // accepted instead, and the selection wins.
  add("members and selection", 201)
      .text(kName, "x")
      .text(kMemberClass, "Quor.Application")
      .handles(kMembership, {a})
      .text(kSelectString, "Name like 'a%'");
  // 101 is the first value above the limit; 100 itself is accepted on a change.
  add("minimum above 100", 216)
      .text(kName, "x")
      .text(kMemberClass, "Quor.Application")
      .handles(kMembership, {a})
      .u32(kMinimum, 101);
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Defined d = define(c.v);
    EXPECT_TRUE(d.complete);
    EXPECT_EQ(c.code, d.code);
    EXPECT_TRUE(d.zero());
  }
  // Checked once after all cases, so a row left by any of them would be counted here.
  EXPECT_EQ(0u, storedRows());
  EXPECT_TRUE(ctl_->idle());
}

TEST_F(EquClass, ANodeThatIsNotMasterRedirectsWithoutChecking) {
  core_->setMaster(false);
  Values v;  // no Name: a master would refuse it
  v.text(kMemberClass, "Quor.Application");
  const Defined d = define(v);
  // The redirect comes before the attributes are looked at: the missing name gives no error, and
  // the code stays 0.
  EXPECT_TRUE(d.redirected);
  EXPECT_EQ(0, d.code);
  EXPECT_EQ(0u, storedRows());
}

TEST_F(EquClass, BeforeInitialisationEveryNodeAnswers2621009WithTheZeroHandle) {
  // This state is tested ahead of the master role, so a node that is not master answers the error
  // itself here and does not redirect.
  core_->setInConfig(false);
  for (bool master : {true, false}) {
    core_->setMaster(master);
    Values v;
    v.text(kName, "x");
    const Defined d = define(v);
    EXPECT_FALSE(d.redirected);
    EXPECT_EQ(9, d.code);
    EXPECT_TRUE(d.zero());
  }
  EXPECT_EQ(0u, storedRows());
}

TEST_F(EquClass, ANodeEquivalencyGivesItsColourToItsMembersAfterTheCommit) {
  Node* n1 = peer("n1", 1);
  Node* n2 = peer("n2", 2);
  Values v;
  // The members are nodes this time, which is why the class is Quor.PeerNode and the colour has
  // somewhere to go beyond the equivalency itself.
  v.text(kName, "nodes").text(kMemberClass, "Quor.PeerNode").handles(kMembership, {n1, n2}).u32(kColor, 3);
  const Defined d = define(v);
  ASSERT_EQ(0, d.code);
  Equivalency* eq = object(d.handle);
  ASSERT_NE(nullptr, eq);
  EXPECT_EQ(3, eq->getColor());
  EXPECT_EQ(3, n1->getColor());
  EXPECT_EQ(3, n2->getColor());
}

TEST_F(EquClass, AColourChangeReachesTheObjectOnlyWhenTheChangeCommits) {
  Node* n1 = peer("n1", 1);
  Values v;
  v.text(kName, "nodes").text(kMemberClass, "Quor.PeerNode").handles(kMembership, {n1}).u32(kColor, 3);
  const Defined d = define(v);
  ASSERT_EQ(0, d.code);
  EquivalencyRcp* rcp = rcpOf(d.handle);
  Equivalency* eq = object(d.handle);
  ASSERT_NE(nullptr, rcp);
  // Refused with another attribute: nothing changes.
  Values bad;
  // The policy is a number, so the text is refused for its type. The colour 7 is valid alone but
  // falls with it, because a change is applied whole or not at all.
  bad.u32(kColor, 7).text(kPolicy, "ANY");
  auto codes = change(rcp, bad);
  EXPECT_EQ(codes[kPolicy], (std::vector<std::int32_t>{moxa_rmf::RM_E_DATA_TYPE}));
  EXPECT_EQ(3, eq->getColor());
  EXPECT_EQ(3, n1->getColor());
  // Refused by the update: nothing changes either.
  host_.allowFor.store(1);
  // One grant lets the update begin and refuses its end, so this change passes every check on its
  // attributes and fails only at the commit.
  Values refusedAtEnd;
  refusedAtEnd.u32(kColor, 8);
  codes = change(rcp, refusedAtEnd);
  EXPECT_EQ(codes[kColor], (std::vector<std::int32_t>{8}));
  EXPECT_EQ(3, eq->getColor());
  // The row must still hold 3 as well: a colour of 8 left in the registry would differ from the
  // object.
  EXPECT_EQ(3u, storedU32(d.handle, "Color"));
  // Lifts the limit again; without this the next change would be refused too.
  host_.allowFor.store(-1);
  // Committed: the object and its member take it.
  Values good;
  good.u32(kColor, 5);
  bool complete = false;
  codes = change(rcp, good, &complete);
  EXPECT_TRUE(complete);
  // On a change, no codes means that every attribute was taken.
  EXPECT_TRUE(codes.empty());
  EXPECT_EQ(5, eq->getColor());
  EXPECT_EQ(5, n1->getColor());
  EXPECT_EQ(5u, storedU32(d.handle, "Color"));
}

TEST_F(EquClass, RefusedChangesAreAnsweredPerAttribute) {
  Resource* a = member("a");
  const Defined d = defineApps("apps", {a});
  EquivalencyRcp* rcp = rcpOf(d.handle);
  ASSERT_NE(nullptr, rcp);
  Values v;
  // Three separate faults in one request: a read-only attribute, an unknown id and one attribute
  // given twice. Each id gets exactly one code, also the minimum, which appears two times.
  v.u32(kVariety, 2).u32(10, 1).u32(kMinimum, 2).u32(kMinimum, 3);
  bool complete = false;
  auto codes = change(rcp, v, &complete);
  EXPECT_TRUE(complete);
  EXPECT_EQ(codes[kVariety], (std::vector<std::int32_t>{moxa_rmf::RM_E_ATTR_READ_ONLY}));
  EXPECT_EQ(codes[10], (std::vector<std::int32_t>{moxa_rmf::RM_E_ATTR_ID}));
  EXPECT_EQ(codes[kMinimum], (std::vector<std::int32_t>{moxa_rmf::RM_E_ATTR_TWICE}));
  // Neither 2 nor 3 was taken; the minimum is still the 1 that defineApps gives by default.
  EXPECT_EQ(1u, object(d.handle)->getMinimum());
  EXPECT_EQ(1u, storedU32(d.handle, "MinimumNecessary"));
  // Without its object the control point refuses with 2621-031.
  Equivalency* eq = object(d.handle);
  // The control point lets go of the object before the object is undefined, so it is not left with
  // a pointer to something that is gone.
  rcp->setpEqu(nullptr);
  eq->objUnDef(false);
  Values name;
  name.text(kName, "other");
  codes = change(rcp, name);
  // The refusal concerns the control point as a whole and is therefore reported under id 0, not
  // under the name that was to be changed.
  EXPECT_EQ(codes[0], (std::vector<std::int32_t>{31}));
}

TEST_F(EquClass, AChangeWithMembersAndASelectionKeepsTheSelection) {
  Resource* a = member("a");
  Resource* b = member("b");
  const Defined d = defineApps("apps", {a});
  EquivalencyRcp* rcp = rcpOf(d.handle);
  Values v;
  // The same pair that a definition refuses with 201.
  v.handles(kMembership, {a, b}).text(kSelectString, "Name like 'b%'");
  auto codes = change(rcp, v);
  EXPECT_TRUE(codes.empty());
  Equivalency* eq = object(d.handle);
  EXPECT_EQ("Name like 'b%'", eq->getSelectStr());
  EXPECT_EQ("Name like 'b%'", storedText(d.handle, "SelectString"));
  // The given list is dropped entirely: b is not added, and a, a member until now, is out as well.
  EXPECT_EQ(0u, eq->getSize(MBRS, false));
}

TEST_F(EquClass, MembersGivenToASelectingEquivalencyClearTheStoredSelection) {
  Resource* a = member("a");
  Values def;
  def.text(kName, "sel").text(kMemberClass, "Quor.Application").text(kSelectString, "Name like 'a%'");
  const Defined d = define(def);
  ASSERT_EQ(0, d.code);
  Values v;
  // Only the members are given; clearing the selection has to follow from that, because an
  // equivalency works from one or the other.
  v.handles(kMembership, {a});
  auto codes = change(rcpOf(d.handle), v);
  EXPECT_TRUE(codes.empty());
  Equivalency* eq = object(d.handle);
  EXPECT_EQ("", storedText(d.handle, "SelectString"));
  EXPECT_EQ("", eq->getSelectStr());
  EXPECT_EQ(1u, eq->getSize(MBRS, false));
}

TEST_F(EquClass, AnOnlineControllableMemberLeavesOnlyWithTheUncontrollablePolicy) {
  Resource* a = member("a");
  Resource* b = member("b");
  // Only a is online, and a is the member that each round tries to leave out.
  a->setState(TARN_OPSTATE_ONLINE);
  // Runs the same removal under both policies. The first equivalency still exists in the second
  // round, so the two need different names.
  for (std::uint32_t policy : {0u, static_cast<std::uint32_t>(SELPOL_UNCONTROLLABLE)}) {
    SCOPED_TRACE(policy);
    Values def;
    def.text(kName, policy == 0 ? "plain" : "uncontrolled")
        .text(kMemberClass, "Quor.Application")
        .handles(kMembership, {a, b})
        .u32(kPolicy, policy);
    const Defined d = define(def);
    ASSERT_EQ(0, d.code);
    Values v;
    // A membership change gives the complete new list, so leaving a out of it is the request to
    // remove it.
    v.handles(kMembership, {b});
    auto codes = change(rcpOf(d.handle), v);
    Equivalency* eq = object(d.handle);
    if (policy == 0) {
      // One member that may not leave refuses the whole change, and the object keeps both.
      EXPECT_EQ(codes[kMembership], (std::vector<std::int32_t>{14}));
      EXPECT_EQ(2u, eq->getSize(MBRS, false));
    } else {
      EXPECT_TRUE(codes.empty());
      EXPECT_EQ(1u, eq->getSize(MBRS, false));
    }
  }
}

TEST_F(EquClass, UndefineRemovesTheRowTheControlPointAndTheObject) {
  Resource* a = member("a");
  const Defined d = defineApps("apps", {a});
  // Shares its member with the one being undefined, to show that only the named equivalency goes.
  const Defined keep = defineApps("keep", {a});
  // A well-formed handle that was never defined, so no row or object belongs to it.
  qn_resource_handle unknown = handle(cfgtest::kEquClass);
  // One unknown handle: nothing is removed.
  bool complete = false;
  // The request gets one code for all its handles and is checked as a whole before anything is
  // removed, so the good handle listed first survives too.
  EXPECT_EQ(undefine({d.handle, unknown}, &complete), (std::vector<int>{moxa_rmf::RM_E_RSRC_HANDLE}));
  EXPECT_TRUE(complete);
  EXPECT_EQ(2u, storedRows());
  EXPECT_NE(nullptr, object(d.handle));
  EXPECT_EQ(undefine({d.handle}), (std::vector<int>{0}));
  EXPECT_EQ(1u, storedRows());
  EXPECT_EQ(nullptr, object(d.handle));
  EXPECT_EQ(nullptr, rcpOf(d.handle));
  EXPECT_NE(nullptr, object(keep.handle));
}

TEST_F(EquClass, AFailedUndefineLeavesTheEquivalencyAsItWasAndCanBeGivenAgain) {
  Resource* a = member("a");
  const Defined d = defineApps("apps", {a});
  host_.allowFor.store(1);  // the begin is granted, the end refused
  EXPECT_EQ(undefine({d.handle}), (std::vector<int>{8}));
  Equivalency* eq = object(d.handle);
  ASSERT_NE(nullptr, eq);
  // The mark that announces the removal has to be taken back with the failed update, or the
  // equivalency would count as deleted while its row is still stored.
  EXPECT_FALSE(eq->isDeletedFromRegistry());
  EXPECT_EQ(eq, rcpOf(d.handle)->getpEqu());
  EXPECT_EQ(1u, storedRows());
  host_.allowFor.store(-1);
  // The same handle works a second time, so the failure left nothing behind that blocks a retry.
  EXPECT_EQ(undefine({d.handle}), (std::vector<int>{0}));
  EXPECT_EQ(0u, storedRows());
  EXPECT_EQ(nullptr, object(d.handle));
}

TEST_F(EquClass, TheRebuildBuildsEveryGoodRowPastABadOneAndKeepsTheStoredMinimum) {
  Resource* a = member("a");
  Resource* b = member("b");
  // Three stored rows, the middle one naming a class the daemon does not
  // know; the control points exist as after a start.
  std::vector<qn_resource_handle> hs;
  for (const char* cls : {"Quor.Application", "Quor.Nothing", "Quor.Application"}) {
    hs.push_back(rccp_->makeResourceHandles(1, 0, 1));
    Values row;
    // The size already counts the handle just added, so the names run from row1 to row3.
    const std::string name = "row" + std::to_string(hs.size());
    names_.push_back(name);
    row.handle(kHandle, hs.back())
        .u32(kVariety, 1)
        .text(kName, names_.back().c_str())
        .text(kMemberClass, cls);
    row.handles(kMembership, {a, b}).u32(kMinimum, 2);
    // Writes straight to the table, past the checks of a definition, which would refuse the
    // unknown class. The next line makes the control point but no object, the state the rebuild
    // starts from.
    rccp_->getTable()->addRow(row.data(), row.size());
    rccp_->createRcpForCommitted(&hs.back(), row.data(), row.size());
  }
  rccp_->createRsrc();
  Equivalency* first = object(hs[0]);
  Equivalency* bad = object(hs[1]);
  Equivalency* last = object(hs[2]);
  ASSERT_NE(nullptr, first);
  ASSERT_NE(nullptr, last);
  EXPECT_FALSE(first->getInError());
  EXPECT_FALSE(last->getInError());
  // The last row was built completely although the one before it failed, so an error ends only its
  // own row.
  EXPECT_EQ(2u, last->getSize(MBRS, false));
  EXPECT_EQ(last, rcpOf(hs[2])->getpEqu());
  // The bad row still gets an object, marked as in error, and is not silently dropped.
  ASSERT_NE(nullptr, bad);
  EXPECT_TRUE(bad->getInError());
  // A refresh keeps the stored minimum.
  rccp_->createRsrc();
  // The second run finds the existing object and refreshes it; the pointer stays the same, so
  // whoever holds it is not cut off.
  EXPECT_EQ(first, object(hs[0]));
  EXPECT_EQ(2u, first->getMinimum());
  EXPECT_EQ(2u, last->getMinimum());
}

TEST_F(EquClass, CommitsBuildAndRemoveObjectsOnOtherNodesOnlyWithTheFlag) {
  Resource* a = member("a");
  core_->setMaster(false);
  qn_resource_handle h = rccp_->makeResourceHandles(1, 0, 1);
  Values row;
  row.handle(kHandle, h).text(kName, "peer").text(kMemberClass, "Quor.Application").handles(kMembership, {a});
  // On this node the control point exists before the commit arrives; the call-back below only
  // decides about the object behind it.
  rccp_->createRcpForCommitted(&h, row.data(), row.size());
  // Without the flag, a node that is not master leaves the commit alone. The same call with 0x40
  // set builds the object, so the flag is the only difference between the two.
  gOpFlagsInRegistry.store(0);
  rccp_->newResourceCommitted(&h, row.data(), row.size(), nullptr);
  EXPECT_EQ(nullptr, object(h));
  gOpFlagsInRegistry.store(0x40);
  rccp_->newResourceCommitted(&h, row.data(), row.size(), nullptr);
  Equivalency* eq = object(h);
  ASSERT_NE(nullptr, eq);
  EXPECT_EQ(eq, rcpOf(h)->getpEqu());
  // Fetched before the removal because it is asked afterwards: the control point outlives the
  // object for a while and must not publish for it any more.
  EquivalencyRcp* rcp = rcpOf(h);
  rccp_->delResourceCommitted(&h, nullptr);
  EXPECT_EQ(nullptr, object(h));
  EXPECT_FALSE(rcp->canPublish());
  // The flags are global, so they are put back for the tests that follow.
  gOpFlagsInRegistry.store(0);
}

TEST_F(EquClass, AutomationDetailsPlaceEveryWordAndStopWithThePublishingGate) {
  Resource* a = member("a");
  const Defined d = defineApps("apps", {a});
  EquivalencyRcp* rcp = rcpOf(d.handle);
  const std::uint32_t words[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  rcp->setAutoDetails(words, 12);
  EquivalencyRcp::AutoDetailsWords got = rcp->getAutoDetails();
  // Compares the first eleven words one by one, so a word stored in the wrong place is found by
  // its index.
  for (std::uint32_t i = 0; i < 11; ++i) EXPECT_EQ(words[i], got[i]) << i;
  // A shorter update overwrites only the words it brings: 1 and 2 become 40 and 41, while the
  // third stays 3.
  const std::uint32_t two[2] = {40, 41};
  rcp->setAutoDetails(two, 2);
  got = rcp->getAutoDetails();
  EXPECT_EQ(40u, got[0]);
  EXPECT_EQ(41u, got[1]);
  EXPECT_EQ(3u, got[2]);
  rcp->doNotPublish();
  rcp->setAutoDetails(words, 11);
  // Once publishing has stopped, the new words are ignored, so the first is still 40 and not 1.
  EXPECT_EQ(40u, rcp->getAutoDetails()[0]);
}

}  // namespace

namespace {

TEST_F(EquClass, OutsideTheConfigurationQuorumOnlyASubscriptionAloneIsChanged) {
  Resource* a = member("a");
  const Defined d = defineApps("apps", {a});
  EquivalencyRcp* rcp = rcpOf(d.handle);
  // Takes away the configuration quorum only. The next lines keep the other quorum and check it,
  // so a refusal cannot come from there.
  core_->setInConfigQuorum(false);
  core_->updateQuorumState(HAS_QUORUM);
  ASSERT_TRUE(core_->isInQuorum());
  // An empty list is enough here, because the test is about which attributes are let through. The
  // array stays the test's own and is freed at the end.
  qn_array_t* none = RMMakeArray(QN_SD_PTR_ARRAY, nullptr, 0);
  rm_attribute_value sub{};
  sub.rm_attribute_id = kSubscription;
  sub.rm_data_type = QN_SD_PTR_ARRAY;
  sub.rm_value.array = none;
  moxa_rmf2v::RMAttributeIdResponse alone;
  rcp->setAttributeValues(&alone, &sub, 1);
  EXPECT_TRUE(alone.isComplete());
  EXPECT_TRUE(rsrc_test::idCodes(alone).empty());
  rm_attribute_value two[2] = {sub, {}};
  two[1].rm_attribute_id = kMinimum;
  two[1].rm_data_type = QN_UINT32;
  // Equals the stored minimum, so the refusal is not about the value.
  two[1].rm_value.u32 = 1;
  moxa_rmf2v::RMAttributeIdResponse both;
  rcp->setAttributeValues(&both, two, 2);
  // The subscription that passed alone is refused in this company, with a single code under id 0
  // for the whole request.
  EXPECT_EQ(rsrc_test::idCodes(both)[0], (std::vector<std::int32_t>{10}));
  std::free(none);
}

}  // namespace

namespace {

TEST_F(EquClass, AClassControlPointMadeAtStartHasAControlPointForEveryStoredRow) {
  Resource* a = member("a");
  const Defined d = defineApps("apps", {a});
  ASSERT_EQ(0, d.code);
  // A second control layer over the same registry tree stands in for a restart: it sees the stored
  // rows but none of the objects or control points made before.
  rsrc_test::TreeRmcp restarted(tree_.get());
  auto* rccp = new morvane_rsrc::EquivalencyRccp(&restarted, morvane_rsrc::coreRsrcView(core_), core_);
  EquivalencyRcp* rcp = rccp->findEquRcp(&d.handle);
  ASSERT_NE(nullptr, rcp);
  // The variety is 1 as soon as the control point exists, before any object is bound to it.
  EXPECT_EQ(1u, rcp->getResourceVariety());
  EXPECT_EQ(nullptr, rcp->getpEqu());  // bound by the rebuild
}

}  // namespace

namespace {

TEST_F(EquClass, AFailedUndefineKeepsTheRelationshipThatTargetsTheEquivalencyAlone) {
  Resource* a = member("a");
  Resource* source = member("s");
  const Defined d = defineApps("apps", {a});
  Equivalency* eq = object(d.handle);
  // The equivalency is the only target, so the relationship has nothing left to point to once it
  // goes.
  ManagedRelationship* rel = relate(source, {eq}, DEPENDSON);
  // The relationship's own row, as its definition stored it.
  {
    // Stores the row under the relationship's own object kind with a full update: begin, add, end,
    // then completion, and only then is the update object deleted. The row has to be committed by
    // itself, because the fixture makes the relationship only as an object.
    UpdObj* u = ctl_->newUpdObj(COMMAND_UPD);
    ASSERT_EQ(UPD_OWNED_RC, ctl_->bgnUpdate(u));
    Values row;
    row.handle(kHandle, *rel->getRsrcHndl());
    ctl_->registry()->addResource(morvane_rsrc::kObjManagedRelationship, rel->getRsrcHndl(), row.data(),
                                  row.size());
    ASSERT_EQ(UPD_SUCCESSFUL_RC, ctl_->endUpdate(u));
    ctl_->CMDComplete(u);
    ctl_->deleteUpdObj(u);
  }
  host_.allowFor.store(1);
  EXPECT_EQ(undefine({d.handle}), (std::vector<int>{8}));
  // The failed removal has to be undone for the relationship as well: it is still listed, not
  // marked as deleted, and has its one target.
  EXPECT_EQ(rel, core_->findRsrcByRH(LISTMGDREL, rel->getRsrcHndl(), false));
  EXPECT_FALSE(rel->isDeletedFromRegistry());
  EXPECT_EQ(1u, rel->getSize(MBRS, false));
  host_.allowFor.store(-1);
  // A copy, because the relationship is gone after the next undefine and its own handle could not
  // be read any more.
  const qn_resource_handle relHandle = *rel->getRsrcHndl();
  EXPECT_EQ(undefine({d.handle}), (std::vector<int>{0}));
  EXPECT_EQ(nullptr, core_->findRsrcByRH(LISTMGDREL, &relHandle, false));
  EXPECT_EQ(nullptr, object(d.handle));
}

}  // namespace

namespace {

TEST_F(EquClass, ALongNameIsDefinedWithTheWarning) {
  Resource* a = member("a");
  // The 219 is a warning and not a refusal, so it comes with a real handle, and the name is stored
  // in its full 150 characters. A nonzero code alone therefore does not mean that nothing was
  // defined.
  const std::string longName(150, 'n');
  const Defined d = defineApps(longName.c_str(), {a});
  EXPECT_EQ(219, d.code);
  ASSERT_FALSE(d.zero());
  EXPECT_EQ(longName, storedText(d.handle, "Name"));
  EXPECT_NE(nullptr, object(d.handle));
  // 128 characters still pass without the warning.
  const std::string edge(128, 'm');
  EXPECT_EQ(0, defineApps(edge.c_str(), {a}).code);
}

}  // namespace

namespace {

TEST_F(EquClass, AChangedMinimumIsCheckedAgainstItsBounds) {
  Resource* a = member("a");
  const Defined d = defineApps("apps", {a});
  EquivalencyRcp* rcp = rcpOf(d.handle);
  // The values just outside the range of 1 to 100 on either side.
  for (std::uint32_t bad : {0u, 101u}) {
    Values v;
    v.u32(kMinimum, bad);
    EXPECT_EQ(change(rcp, v)[kMinimum], (std::vector<std::int32_t>{216})) << bad;
  }
  EXPECT_EQ(1u, storedU32(d.handle, "MinimumNecessary"));
  Values ok;
  // The upper bound itself is accepted, although the equivalency has only one member: the check
  // covers the range, not whether enough members exist.
  ok.u32(kMinimum, 100);
  EXPECT_TRUE(change(rcp, ok).empty());
  EXPECT_EQ(100u, storedU32(d.handle, "MinimumNecessary"));
  Equivalency* eq = object(d.handle);
  EXPECT_EQ(100u, eq->getMinimum());
  EXPECT_GT(eq->getInvalidCt(), 0);  // one member of a hundred needed
}

}  // namespace

// The managed-resource class control point on one master whose changes
// commit: define and its refusals, the nested-group parent made only once
// the membership committed, undefine with the relationships it takes, the
// gates of the core, and the commit call-backs of another node.
#include <gtest/gtest.h>

#include "mr_fixture.h"
#include "morvane/config/ConfigVerifyRsrc.h"
#include "morvane/objects/Root.h"

namespace {

using namespace morvane_rsrc;
using mrtest::handleValue;
using mrtest::text;
using mrtest::u32;

class MRClass : public mrtest::MRFixture {};

// Compares the whole handle byte by byte with a zeroed one, which is the form a refused define is
// expected to answer with.
bool isEmpty(const qn_resource_handle& h) {
  const qn_resource_handle zero{};
  return std::memcmp(&h, &zero, sizeof h) == 0;
}

TEST(MRClassDefinition, ListsRowsAndDefaultsAreTheClasss) {
  const moxa_rmf::RMClassDef& d = managedResourceClassDef;
  EXPECT_EQ(0x04, d.pReqdAttrList[0]);
  EXPECT_EQ(0x00, d.pReqdAttrList[1]);
  EXPECT_EQ(0x03, d.pInvAttrList[0]);
  EXPECT_EQ(0xa7, d.pReqdRcpAttrs[0]);
  EXPECT_EQ(0x07, d.pReqdRcpAttrs[1]);
  struct Row {
    // One persistent attribute row as the definition must list it. The default is an int so that
    // -1 can stand for none, since 0 is a real default, for instance of Instances and Ordering.
    const char* name;
    qn_data_type_t type;
    std::uint32_t properties;
    int defaultValue;  // -1: none
  };
  const Row rows[] = {{"ResourceHandle", QN_RSRC_HANDLE_PTR, 0x32, -1},
                      {"Variety", QN_UINT32, 0x32, -1},
                      {"ManagedResource", QN_RSRC_HANDLE_PTR, 0x7, -1},
                      {"Mandatory", QN_UINT32, 0xb, 1},
                      {"MemberOf", QN_CHAR_PTR, 0x7, -1},
                      {"SelectFromPolicy", QN_UINT32, 0xb, 1},
                      {"Subscription", QN_SD_PTR_ARRAY, 0xb, -1},
                      {"Instances", QN_UINT32, 0xb, 0},
                      {"Requests", QN_SD_PTR_ARRAY, 0xb, -1},
                      {"Ordering", QN_UINT32, 0xb, 0},
                      {"RecoveryPolicy", QN_UINT32, 0xb, 0}};
  // Both tables are read with one index below, so a different number of rows ends the test here.
  ASSERT_EQ(std::size(rows), d.persResAttrCount);
  for (std::uint32_t i = 0; i < d.persResAttrCount; ++i) {
    SCOPED_TRACE(rows[i].name);
    const moxa_rmf::RMPersAttrDefs& r = d.pPersResAttrs[i];
    EXPECT_STREQ(rows[i].name, r.pName);
    EXPECT_EQ(rows[i].type, r.dataType);
    EXPECT_EQ(rows[i].properties, r.properties);
    EXPECT_EQ(2, r.varieties[0]);
    if (rows[i].defaultValue < 0) {
      EXPECT_EQ(0u, r.numDefaults);
    } else {
      ASSERT_EQ(1u, r.numDefaults);
      // The definition holds its default behind an untyped pointer. Reading it as a 32-bit number
      // is right because all five rows with a default are QN_UINT32.
      EXPECT_EQ(static_cast<std::uint32_t>(rows[i].defaultValue),
                *static_cast<const std::uint32_t*>(r.pDefaultValue));
    }
  }
  EXPECT_STREQ("SubmitRequest", d.pResActions[0].pName);
  EXPECT_STREQ("ListRequest", d.pResActions[1].pName);
  EXPECT_STREQ("CreatePeerRcp", d.pClassActions[0].pName);
  // The dynamic attributes are reached through the constants the code uses as indexes, so
  // reordering the table without the constants would fail here.
  EXPECT_STREQ("AutomationDetails", d.pDynResAttrs[kMRDynAutomationDetails].pName);
  EXPECT_STREQ("ConfigValidity", d.pDynResAttrs[kMRDynConfigValidity].pName);
}

TEST_F(MRClass, ADefineCommitsItsRowAndPlacesTheMemberInTheGroup) {
  RG* g = makeGroup("g");
  Resource* app = member("app");
  // place() defines app as a member of the named group through the class control point. The checks
  // that follow look at the three results of one commit: the stored row, the control point, and
  // the member's link to its group.
  const auto d = place(app, "g");
  ASSERT_EQ(0, d.error);
  ASSERT_FALSE(isEmpty(d.handle));
  EXPECT_EQ(1u, rows());
  ManagedResourceRcp* rcp = rcpOf(d.handle);
  ASSERT_NE(nullptr, rcp);
  // The link runs both ways: the control point names the resource and the resource names the
  // control point. Later changes and the undefine reach the member through it.
  EXPECT_EQ(app, rcp->getpRsrc());
  EXPECT_EQ(rcp, app->getpRcp());
  EXPECT_EQ(g, app->getRG());
  EXPECT_EQ("g", app->getRGName());
  // The member also remembers the handle of its managed resource, which must be the one the define
  // answered. It is returned by value, so it needs a local whose address can be passed.
  const qn_resource_handle mgd = app->getMgdResHndl();
  EXPECT_TRUE(cu_rsrcs_are_same(&mgd, &d.handle));
  // The row carries the defaults it was not given, and Variety 1.
  qn_data_type_t type{};
  qn_value_t v{};
  // Reads the stored row, not the object, so it shows that values the request left out were
  // written with their defaults; Mandatory is 1, as in the class definition.
  ASSERT_TRUE(stored(d.handle, kMRVariety, &type, &v));
  EXPECT_EQ(1u, v.u32);
  ASSERT_TRUE(stored(d.handle, kMRMandatory, &type, &v));
  EXPECT_EQ(1u, v.u32);
}

TEST_F(MRClass, ARefusedDefineIsAnsweredWithoutHandleAndStoresNothing) {
  makeGroup("g");
  Resource* app = member("app");
  const qn_resource_handle* h = app->getRsrcHndl();
  // An all-zero handle is enough for the first case: giving the ResourceHandle attribute at all is
  // refused, whatever its value.
  const qn_resource_handle own{};
  struct Case {
    const char* what;
    std::vector<rm_attribute_value> values;
    // The active version in force during the define. RecoveryPolicy is refused with 128 at
    // 0x03020100 and Requests with 125 at 0x03010000; the other cases run at 0x03020200, so their
    // refusals have other causes.
    std::uint32_t version;
    int error;
  };
  const Case cases[] = {
      {"ResourceHandle given",
       {handleValue(kMRResourceHandle, &own), handleValue(kMRManagedResource, h), text(kMRMemberOf, "g")},
       0x03020200,
       0x10006},
      {"Variety given",
       {handleValue(kMRManagedResource, h), text(kMRMemberOf, "g"), u32(kMRVariety, 1)},
       0x03020200,
       0x10006},
      {"twice",
       {handleValue(kMRManagedResource, h), text(kMRMemberOf, "g"), text(kMRMemberOf, "g")},
       0x03020200,
       0x18004},
      {"no ManagedResource", {text(kMRMemberOf, "g")}, 0x03020200, 0x18006},
      {"wrong type", {handleValue(kMRManagedResource, h), u32(kMRMemberOf, 3)}, 0x03020200, 0x10014},
      {"id outside",
       {handleValue(kMRManagedResource, h), text(kMRMemberOf, "g"), u32(11, 1)},
       0x03020200,
       0x10006},
      {"no MemberOf", {handleValue(kMRManagedResource, h)}, 0x03020200, 104},
      {"RecoveryPolicy early",
       {handleValue(kMRManagedResource, h), text(kMRMemberOf, "g"), u32(kMRRecoveryPolicy, 1)},
       0x03020100,
       128},
      {"Requests early",
       {handleValue(kMRManagedResource, h), text(kMRMemberOf, "g"),
        rm_attribute_value{kMRRequests, QN_SD_PTR_ARRAY, {.array = nullptr}}},
       0x03010000,
       125},
  };
  // All cases share one group and one member, so each must leave nothing behind. A row or a group
  // link from one case would fail the checks of that case and disturb the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Set before every define, because the value is global and the previous case may have lowered
    // it.
    gActiveZENOR_VN.store(c.version);
    const auto d = define(c.values);
    EXPECT_EQ(c.error, d.error);
    EXPECT_TRUE(isEmpty(d.handle));
    EXPECT_EQ(0u, rows());
    EXPECT_EQ(nullptr, app->getRG());
  }
}

TEST_F(MRClass, ANestedGroupGetsItsParentOnlyOnceItsMembershipCommitted) {
  // Outer groups first: a nested group ends up in its outer group's tree.
  makeGroup("outer", 1);  // collocated: a nested group must be too
  RG* loose = makeGroup("loose", 0);
  RG* inner = makeGroup("inner", 0);
  // An unknown group: 2621-104, and no parent link.
  auto d = place(inner, "nowhere");
  EXPECT_EQ(104, d.error);
  EXPECT_EQ(nullptr, inner->getParent());
  // Refused by the validation after the group was found: still no link.
  d = place(inner, "outer");
  // outer is collocated and inner is not, so validation refuses with 108 although the group
  // exists. A parent set as soon as the group was found would still be there in the next check.
  EXPECT_EQ(108, d.error);
  EXPECT_EQ(nullptr, inner->getParent());
  EXPECT_EQ(nullptr, inner->getRG());
  EXPECT_EQ(0u, rows());

  d = place(inner, "loose");
  ASSERT_EQ(0, d.error);
  // After the commit both links point to the outer group: the parent as a group and the membership
  // as a member.
  EXPECT_EQ(loose, inner->getParent());
  EXPECT_EQ(loose, inner->getRG());
  ManagedResourceRcp* rcp = rcpOf(d.handle);
  ASSERT_NE(nullptr, rcp);
  // A nested group takes part in its membership through a companion resource. The control point is
  // bound to that companion, not to the group object, and it is the companion that counts as the
  // managed resource.
  Resource* companion = inner->getRGToRsrc(false);
  ASSERT_NE(nullptr, companion);
  EXPECT_EQ(companion, rcp->getpRsrc());
  EXPECT_TRUE(companion->isMgdRes());
  EXPECT_FALSE(companion->isZENORObj());

  // Undefined, the nested group is nobody's child again.
  EXPECT_EQ(std::vector<int>{0}, undefine({d.handle}));
  EXPECT_EQ(0u, rows());
  // The undefine has to clear the parent link as well as the row and the control point, or the
  // group would still count as nested.
  EXPECT_EQ(nullptr, inner->getParent());
  EXPECT_EQ(nullptr, rcpOf(d.handle));
}

TEST_F(MRClass, UndefiningAMemberTakesTheRelationshipsThatNameIt) {
  makeGroup("g");
  Resource* a = member("a");
  Resource* b = member("b");
  Resource* c = member("c");
  const auto da = place(a, "g");
  const auto db = place(b, "g");
  const auto dc = place(c, "g");
  ASSERT_EQ(0, da.error + db.error + dc.error);
  // a depends on b, and b starts after c, so b is the target of one relationship and the source of
  // the other. Undefining b must therefore take both.
  ManagedRelationship* aOnB = relate(a, b, DEPENDSON);
  ManagedRelationship* bOnC = relate(b, c, STARTAFTER);
  ASSERT_NE(nullptr, aOnB);
  ASSERT_NE(nullptr, bOnC);
  // The handles are copied because the undefine deletes the relationship objects, and their rows
  // are looked up afterwards.
  const qn_resource_handle relAB = *aOnB->getRsrcHndl();
  const qn_resource_handle relBC = *bOnC->getRsrcHndl();
  ASSERT_EQ(2, core_->getCount(LISTMGDREL));
  // Makes sure the row is there beforehand, so that not finding it later means it was removed.
  ASSERT_TRUE(relationshipRowStored(relAB));

  EXPECT_EQ(std::vector<int>{0}, undefine({db.handle}));
  // Three memberships less one leaves two. Those of a and c stay although each of them lost a
  // relationship.
  EXPECT_EQ(2u, rows());
  EXPECT_EQ(nullptr, rcpOf(db.handle));
  // b was the only target of one and the source of the other: both gone,
  // objects and rows.
  EXPECT_EQ(0, core_->getCount(LISTMGDREL));
  EXPECT_FALSE(relationshipRowStored(relAB));
  EXPECT_FALSE(relationshipRowStored(relBC));
  // The others keep their memberships.
  ASSERT_NE(nullptr, rcpOf(da.handle));
  EXPECT_EQ(a, rcpOf(da.handle)->getpRsrc());
  EXPECT_NE(nullptr, a->getRG());
  EXPECT_NE(nullptr, c->getRG());
}

TEST_F(MRClass, AnUndefineWithOneUnknownHandleRemovesNothing) {
  makeGroup("g");
  Resource* a = member("a");
  const auto da = place(a, "g");
  ASSERT_EQ(0, da.error);
  // A handle of the right class that no row carries.
  const qn_resource_handle unknown = handle(cfgtest::kMgdRsrcClass);
  // Two handles go in and a single error comes back: the unknown one, given first, refuses the
  // whole command, and the valid handle after it is not undefined.
  EXPECT_EQ((std::vector<int>{0x10008}), undefine({unknown, da.handle}));
  EXPECT_EQ(1u, rows());
  EXPECT_EQ(a, rcpOf(da.handle)->getpRsrc());
  EXPECT_NE(nullptr, a->getRG());
  // The refusal must not leave an update open, or later commands would find the controller busy.
  EXPECT_TRUE(ctl_->idle());
}

TEST_F(MRClass, AnUpdateThatCannotBeginRefusesTheCommandAndLinksNothing) {
  makeGroup("g");
  Resource* a = member("a");
  const auto placed = place(a, "g");
  ASSERT_EQ(0, placed.error);
  Resource* b = member("b");
  // From here the host refuses every update. The first membership was placed before this, so the
  // undefine below has a real row to fail on.
  host_->allowed = false;
  const auto d = place(b, "g");
  // Define and undefine both report 13 when their update cannot begin. The define has linked
  // nothing by then, and the undefine leaves the row and the binding of a as they were.
  EXPECT_EQ(13, d.error);
  EXPECT_TRUE(isEmpty(d.handle));
  EXPECT_EQ(nullptr, b->getRG());
  EXPECT_EQ(std::vector<int>{13}, undefine({placed.handle}));
  EXPECT_EQ(1u, rows());
  EXPECT_EQ(a, rcpOf(placed.handle)->getpRsrc());
  host_->allowed = true;
  EXPECT_TRUE(ctl_->idle());
}

TEST_F(MRClass, ANodeThatIsNotMasterOnlyRedirects) {
  makeGroup("g");
  Resource* a = member("a");
  core_->setMaster(false);
  const auto d = place(a, "g");
  EXPECT_TRUE(d.redirected);
  EXPECT_EQ(0u, rows());
  // The response is used directly, without the undefine helper, because the node id of the
  // redirection is read from it.
  moxa_rmf2v::RMUndefineResourcesResponse u;
  const qn_resource_handle h = handle(cfgtest::kMgdRsrcClass);
  // The handle belongs to no stored row, yet the answer is a redirection and not 0x10008, so a
  // node that is not the master redirects before it looks the handle up.
  rccp_->undefineResources(&u, &h, 1, nullptr);
  EXPECT_TRUE(u.isRedirected());
  EXPECT_EQ(mrtest::kMasterId, u.getRedirectNodeId());
}

TEST_F(MRClass, CommandsTheCoreDoesNotAllowAreRefusedOnEveryNode) {
  makeGroup("g");
  Resource* a = member("a");
  struct Case {
    const char* what;
    // Closes a single gate of the core; the gates are opened again at the end of each pass.
    std::function<void()> set;
    int error;
  };
  const Case cases[] = {
      {"not initialised", [&] { core_->setInConfig(false); }, 9},
      {"no master id", [&] { core_->setMasterID(0); }, 9},
      {"not in configuration quorum", [&] { core_->setInConfigQuorum(false); }, 10},
      {"replication error", [&] { core_->setUpdInvalid(true); }, 11},
      {"migration", [&] { core_->setInMigration(1); }, 25},
  };
  // The cases run on the master and on another node with the same expected codes: the gates are
  // tested before the redirection, so a node that is not the master answers the error itself.
  for (bool master : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (master ? " (master)" : " (other node)"));
      core_->setMaster(master);
      c.set();
      const auto d = place(a, "g");
      EXPECT_FALSE(d.redirected);
      EXPECT_EQ(c.error, d.error);
      EXPECT_TRUE(isEmpty(d.handle));
      // The handle is the member's own and not that of a managed resource. The gate's code comes
      // back all the same, because the command stops before it examines its handles.
      EXPECT_EQ(std::vector<int>{c.error}, undefine({*a->getRsrcHndl()}));
      // Every gate is reset, whichever one the case closed. One left closed could answer in place
      // of the gate the next case is about.
      core_->setInConfig(true);
      core_->setMasterID(mrtest::kMasterId);
      core_->setInConfigQuorum(true);
      core_->setUpdInvalid(false);
      core_->setInMigration(0);
    }
  }
  EXPECT_EQ(0u, rows());
}

TEST_F(MRClass, AnotherNodeBuildsTheMembershipAtCommitOnlyWithFlag0x40) {
  RG* g = makeGroup("g");
  Resource* a = member("a");
  core_->setMaster(false);
  const qn_resource_handle h = rccp_->makeResourceHandles(2, 0, 1);
  // A committed row carries ResourceHandle and Variety, which a define request may not give. The
  // values point at h and at the member's handle, so both must outlive the calls made with the
  // row.
  std::vector<rm_attribute_value> row = {handleValue(kMRResourceHandle, &h), u32(kMRVariety, 1),
                                         handleValue(kMRManagedResource, a->getRsrcHndl()),
                                         text(kMRMemberOf, "g")};
  // The two call-backs in the order a commit needs them: first the control point is made, then the
  // commit is announced, which may bind it to a member.
  auto commit = [&] {
    rccp_->createRcpForCommitted(&h, row.data(), static_cast<std::uint32_t>(row.size()));
    rccp_->newResourceCommitted(&h, row.data(), static_cast<std::uint32_t>(row.size()), nullptr);
  };
  // 0x1F98 does not contain 0x40, so masking leaves it at 0x1F98. The second half of the test sets
  // the bit and runs with 0x1FD8.
  gOpFlagsInRegistry.store(0x1F98 & ~0x40u);
  commit();
  EXPECT_EQ(nullptr, a->getRG());
  // The control point exists without the flag too, but it has no resource behind it.
  EXPECT_EQ(nullptr, rcpOf(h)->getpRsrc());
  rccp_->delResourceCommitted(&h, nullptr);
  // Removes the control point so that the same handle and row can be committed a second time with
  // the flag set.
  rccp_->deleteRcp(&h);

  gOpFlagsInRegistry.store(0x1F98 | 0x40u);
  commit();
  EXPECT_EQ(g, a->getRG());
  ASSERT_NE(nullptr, rcpOf(h));
  EXPECT_EQ(a, rcpOf(h)->getpRsrc());
  // The removal's commit: the control point stops publishing and the
  // member leaves its group.
  ManagedResourceRcp* rcp = rcpOf(h);
  rccp_->delResourceCommitted(&h, nullptr);
  // delResourceCommitted unbinds the control point but does not free it, so it can still be
  // examined here. It goes with the separate deleteRcp below.
  EXPECT_FALSE(rcp->canPublish());
  EXPECT_EQ(nullptr, rcp->getpRsrc());
  rccp_->deleteRcp(&h);
}

}  // namespace

namespace {

using namespace morvane_rsrc;
using mrtest::handleValue;
using mrtest::text;
using mrtest::u32;

// A daemon started again: the class made over the stored rows serves them
// (one control point per row), so that the rebuild can bind each.
TEST_F(MRClass, StoredRowsGetTheirControlPointsWhenTheClassIsMade) {
  Resource* a = member("a");
  const qn_resource_handle h = rccp_->makeResourceHandles(1, 0, 1);
  // The helper makes assertions of its own, and this wrapper ends the test if one of them fails,
  // since without the row nothing below has a meaning.
  ASSERT_NO_FATAL_FAILURE(storeMembership(h, a, "g"));
  // The class is unbound from the framework's control point before it is deleted, so that no
  // pointer to the deleted object stays there.
  rmcp_->unbindRCCP(rccp_);
  delete rccp_;
  // The new class is made over the same registry. The fixture's pointer has to be replaced,
  // because rcpOf() goes through it.
  rccp_ = new ManagedResourceRccp(rmcp_.get(), morvane_rsrc::coreRsrcView(core_));
  // No define has run in this test, so the one control point can only come from the stored row.
  EXPECT_EQ(1u, rccp_->getRcpCount());
  EXPECT_NE(nullptr, rcpOf(h));
}

TEST_F(MRClass, AMembershipBuiltFromItsRowIsBoundSoCommandsReachIt) {
  RG* g = makeGroup("g");
  Resource* a = member("a");
  // A stored row and its control point, as a restart finds them.
  const qn_resource_handle h = rccp_->makeResourceHandles(1, 0, 1);
  ASSERT_NO_FATAL_FAILURE(storeMembership(h, a, "g"));
  ASSERT_NE(nullptr, rcpOf(h));
  EXPECT_EQ(nullptr, rcpOf(h)->getpRsrc());  // the master's commit builds nothing

  // Built as the rebuild builds it, then bound.
  RG* group = nullptr;
  ResBase* found = nullptr;
  // Verification looks up the member and the group by handle and name and hands them back through
  // found and group. The creation step below uses both, so it may only run once no error came
  // back.
  cu_error_t* e = zenor_config::verifyRsrcObj(*core_, a->getRsrcHndl(), "g", 0, 1, 0, 0, group, 1, found,
                                              false, ObjectCore::VERIFY_NOWAIT);
  ASSERT_EQ(nullptr, e) << cfgtest::text(e);
  Resource* companion = nullptr;
  ASSERT_EQ(nullptr, zenor_config::createRsrcObj(&h, 0, 1, 0, 0, group, 1, found, companion, false));
  // Binding is a step of its own after the objects are made: it ties the control point of h to the
  // resource and returns that resource. Until then getpRsrc() is null, as checked above.
  EXPECT_EQ(a, rccp_->bindRebuilt(h, found, companion, "g"));
  EXPECT_EQ(a, rcpOf(h)->getpRsrc());
  EXPECT_EQ(g, a->getRG());

  // Commands now reach it: a change, and the undefine.
  moxa_rmf2v::RMAttributeIdResponse r;
  const rm_attribute_value ordering = u32(kMROrdering, 4);
  // A change sent to the control point must arrive at the object itself, hence the check of 4 on a
  // and not on the stored row.
  rcpOf(h)->setAttributeValues(&r, &ordering, 1);
  EXPECT_TRUE(rsrc_test::idCodes(r).empty());
  EXPECT_EQ(4u, a->getOrdering());
  EXPECT_EQ(std::vector<int>{0}, undefine({h}));
  EXPECT_EQ(0u, rows());
}

}  // namespace

namespace {

// A resource an equivalency still holds outlives the group it was a member
// of: the group's removal leaves it as a resource in no group, which a
// later definition places again.
class MRClassRemovedGroup : public mrtest::MRFixture {
 protected:
  // The group's removal as the class makes it for a group without a row
  // here: its members' rows go in one update, then the objects.
  void removeGroup(RG* g, Resource* only) {
    UpdObj* u = ctl_->newUpdObj(COMMAND_UPD);
    // The row's removal needs an update this caller owns, so the update is begun before delfromReg
    // and ended after it.
    ASSERT_EQ(UPD_OWNED_RC, ctl_->bgnUpdate(u));
    ResBasePtrList sources, targets;
    // Only one member is passed in, so removing its row empties the group's membership. The call
    // is told through DEL_RG that the group is the reason.
    cu_error_t* e = only->delfromReg(true, false, DEL_RG, &sources, &targets);
    EXPECT_EQ(nullptr, e);
    if (e != nullptr) cu_rel_error_1(e);
    ASSERT_EQ(UPD_SUCCESSFUL_RC, ctl_->endUpdate(u));
    ctl_->CMDComplete(u);
    ctl_->deleteUpdObj(u);
    // The group is taken off the fixture's list before it is undefined, so the fixture no longer
    // holds a pointer to an object about to go.
    groups_.erase(std::remove(groups_.begin(), groups_.end(), g), groups_.end());
    g->objUnDef(false);
    // Deletion is deferred to a list, and running it here makes the group really gone before the
    // test goes on.
    WEXAQ::runDeleteList();
  }
};

TEST_F(MRClassRemovedGroup, AMemberHeldByAnEquivalencyIsPlacedAgainAfterItsGroupWent) {
  RG* g = makeGroup("g");
  Resource* app = member("app");
  // The equivalency keeps app alive past the removal of its group; the later checks read the same
  // object.
  equivalency("e", "Quor.Application", {app});
  const auto first = place(app, "g");
  ASSERT_EQ(0, first.error);
  removeGroup(g, app);
  EXPECT_EQ(0u, rows());
  EXPECT_EQ(nullptr, app->getRG());
  EXPECT_FALSE(app->isMgdRes());
  // The removal must leave no deleted mark on the member, which is still in use and is placed
  // again below.
  EXPECT_FALSE(app->isDeletedFromRegistry());
  const qn_resource_handle mgd = app->getMgdResHndl();
  // The handle of the first membership has to be forgotten, because its row no longer exists.
  EXPECT_FALSE(cu_rsrcs_are_same(&mgd, &first.handle));

  RG* h = makeGroup("h");
  const auto again = place(app, "h");
  ASSERT_EQ(0, again.error);
  ManagedResourceRcp* rcp = rcpOf(again.handle);
  ASSERT_NE(nullptr, rcp);
  // The second define binds the same resource object under a new handle, and the member's group,
  // managed state and remembered handle all follow the new membership.
  EXPECT_EQ(app, rcp->getpRsrc());
  EXPECT_EQ(h, app->getRG());
  EXPECT_TRUE(app->isMgdRes());
  EXPECT_FALSE(app->isDeletedFromRegistry());
  const qn_resource_handle now = app->getMgdResHndl();
  EXPECT_TRUE(cu_rsrcs_are_same(&now, &again.handle));
}

}  // namespace

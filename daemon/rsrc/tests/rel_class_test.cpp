// The relationship class on one master: define, the attribute change (the
// condition a new kind drops, the removal of a relationship left without
// supporters) and the start-up rebuild, which deletes a stored row only on
// the master inside the load's update and only when its source is known
// gone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "morvane/config/ConfigLoad.h"
#include "morvane/config/ConfigVerifyRel.h"
#include "morvane/objects/ManagedRelationship.h"
#include "morvane/objects/Resource.h"
#include "morvane/rsrc/RsrcBuilders.h"
#include "morvane/rsrc/RsrcRelationship.h"
#include "morvane/config/ControlClassSettings.h"
#include "morvane/shell/WEXAQ.h"
#include "morvane/tarnapi/TarnOps.h"
#include "moxa_rmf/RMCachedTable.h"
#include "moxa_rmf/RMResponse.h"
#include "rel_fixture.h"

namespace {

using namespace morvane_rsrc;

// Drives the relationship class control point directly and looks at the outcome from three sides:
// the stored row (stored, storedU32, storedTargets), the object in the core's list (object) and
// the resource control point (findRcpByHandle). The tests check them separately because a row can
// exist without an object, as after storeRow.
class RelClass : public reltest::RelFixture {
 protected:
  // The base must run first, since it makes the rmcp_ that the class control point is constructed
  // on. The group and the three resources give each test a source and up to two distinct targets.
  void SetUp() override {
    RelFixture::SetUp();
    rccp_ = new ManagedRelationshipRccp(rmcp_.get(), &where_);
    g_ = group("g");
    a_ = resource("a", 0, g_);
    b_ = resource("b", 0, g_);
    c_ = resource("c", 0, g_);
  }
  // Defines a relationship from `source` to `targets`; its handle (all zero
  // when refused) and the error id answered (0: none).
  std::pair<qn_resource_handle, int> define(const qn_resource_handle* source, std::vector<ResBase*> targets,
                                            std::uint32_t kind, std::vector<rm_attribute_value> more = {}) {
    // The attribute values only point into this array and into the caller's handles, so the array
    // has to stay alive until defineResource has returned.
    std::vector<qn_resource_handle> hs;
    for (ResBase* t : targets) hs.push_back(*t->getRsrcHndl());
    cfgtest::HandleArray array(hs);
    std::vector<rm_attribute_value> v = more;
    // A null source or a kind of 0 leaves the attribute out of the request altogether, which is
    // how the tests ask for a definition that lacks a mandatory attribute.
    if (source != nullptr) v.push_back(rh(kRelSource, source));
    v.push_back(handles(kRelTarget, array));
    if (kind != 0) v.push_back(u32(kRelRelationship, kind));
    moxa_rmf2v::RMDefineResourceResponse r;
    rccp_->defineResource(&r, v.data(), static_cast<std::uint32_t>(v.size()), nullptr);
    EXPECT_TRUE(r.isComplete());
    auto answers = r.getAnswers();
    // Starts as a zero handle and error 0, so a response without answers would look like success
    // with an empty handle; tests that need the row therefore also check stored or object.
    std::pair<qn_resource_handle, int> out{qn_resource_handle{}, 0};
    if (!answers.empty()) {
      out.first = answers[0].handle;
      out.second = answers[0].error != nullptr ? static_cast<int>(answers[0].error->cu_error_id) : 0;
    }
    // Handle and error id were copied into the pair above, because the answers and the error they
    // point to must not be read after this release.
    moxa_rmf2v::RMReleaseAnswers(answers);
    return out;
  }
  // Applies the values in one request through the relationship's own control point and returns the
  // error codes grouped by attribute id. The tests take an empty map as success; a handle without
  // a control point also gives an empty map, but fails the expectation first, so it cannot pass
  // unnoticed.
  std::map<rm_attribute_id_t, std::vector<std::int32_t>> change(const qn_resource_handle& h,
                                                                std::vector<rm_attribute_value> v) {
    auto* rcp = dynamic_cast<ManagedRelationshipRcp*>(rccp_->findRcpByHandle(&h));
    EXPECT_NE(rcp, nullptr);
    if (rcp == nullptr) return {};
    moxa_rmf2v::RMAttributeIdResponse r;
    rcp->setAttributeValues(&r, v.data(), static_cast<std::uint32_t>(v.size()));
    EXPECT_TRUE(r.isComplete());
    return rsrc_test::idCodes(r);
  }
  // Searches the core's relationship list, not the registry, so null says only that no object was
  // built and nothing about the row.
  ManagedRelationship* object(const qn_resource_handle& h) {
    return static_cast<ManagedRelationship*>(core_->findRsrcByRH(LISTMGDREL, &h, false));
  }
  // The stored value of a u32 attribute (0xffffffff: no row).
  std::uint32_t storedU32(const qn_resource_handle& h, rm_attribute_id_t id) {
    // The attribute id doubles as the index into the persistent attribute table, so it must be one
    // of that table's ids; the table then supplies the column name to read.
    const char* column = managedRelationshipClassDef.pPersResAttrs[id].pName;
    rm_attribute_value v{};
    qn_value_t key{};
    key.rh = const_cast<qn_resource_handle*>(&h);
    try {
      rccp_->getTable()->getKeyedValues(QN_RSRC_HANDLE_PTR, key, &column, 1, &v);
    } catch (const std::exception&) {
      // The lookup throws when the handle has no row. The marker lies outside the values these
      // tests store, so it cannot be mistaken for a stored kind or condition.
      return 0xffffffffu;
    }
    return v.rm_value.u32;
  }
  // The number of stored targets (0xffffffff: no row).
  std::uint32_t storedTargets(const qn_resource_handle& h) {
    const char* column = "Target";
    rm_attribute_value v{};
    qn_value_t key{};
    key.rh = const_cast<qn_resource_handle*>(&h);
    try {
      rccp_->getTable()->getKeyedValues(QN_RSRC_HANDLE_PTR, key, &column, 1, &v);
    } catch (const std::exception&) {
      return 0xffffffffu;
    }
    // The count is taken before the free below, since the array was handed out by the table read
    // and is gone afterwards. A null array counts as 0 targets, which stays distinct from the
    // missing-row marker.
    const std::uint32_t n = v.rm_value.array != nullptr ? v.rm_value.array->element_count : 0;
    RMFreeAttributeValues(&v, 1, 0);
    return n;
  }
  // Relies on the Relationship column never holding 0xffffffff; the range test below shows that
  // unknown kinds are refused.
  bool stored(const qn_resource_handle& h) { return storedU32(h, kRelRelationship) != 0xffffffffu; }

  // Owned by the framework's control point once made, so the fixture's TearDown removes it with
  // rmcp_ and the tests do not delete it, except where one unbinds it first.
  ManagedRelationshipRccp* rccp_ = nullptr;
  RG* g_ = nullptr;
  Resource* a_ = nullptr;
  Resource* b_ = nullptr;
  Resource* c_ = nullptr;
};

// Checks that the three views agree after one define: the row holds the kind with condition 0, the
// core lists an object with source a and one supporter, and the control point refers to that same
// object.
TEST_F(RelClass, ADefineStoresTheRowAndBindsTheObjectToItsControlPoint) {
  auto [h, err] = define(a_->getRsrcHndl(), {b_}, STARTAFTER);
  ASSERT_EQ(err, 0);
  EXPECT_TRUE(stored(h));
  EXPECT_EQ(STARTAFTER, storedU32(h, kRelRelationship));
  EXPECT_EQ(0u, storedU32(h, kRelConditional));
  ManagedRelationship* r = object(h);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->getSource(), a_);
  EXPECT_EQ(1, r->getSupporterCnt());
  auto* rcp = dynamic_cast<ManagedRelationshipRcp*>(rccp_->findRcpByHandle(&h));
  ASSERT_NE(rcp, nullptr);
  EXPECT_EQ(rcp->getpRel(), r);
}

// The third case is a complete definition that fails only because the core is not in
// configuration, so its code 9 comes from the state and not from the attributes.
TEST_F(RelClass, RefusedDefinitionsStoreNothing) {
  struct Case {
    const char* label;
    bool withSource;
    std::uint32_t kind;
    bool initialised;
    int code;
  } cases[] = {
      {"no Source", false, STARTAFTER, true, 0x18006},
      {"no Relationship", true, 0, true, 0x18006},
      {"not initialised", true, STARTAFTER, false, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    core_->setInConfig(c.initialised);
    auto [h, err] = define(c.withSource ? a_->getRsrcHndl() : nullptr, {b_}, c.kind);
    EXPECT_EQ(err, c.code);
    EXPECT_TRUE(cfgtest::ConfigFixture::handle(0, false).id4 != 0);
    EXPECT_EQ(core_->getCount(LISTMGDREL), 0u);
  }
  // The last case left the core out of configuration; it is put back before the final check that
  // no refused definition left a control point behind.
  core_->setInConfig(true);
  EXPECT_EQ(rccp_->getRcpCount(), 0u);
}

// Values the engine does not know are refused when they are given, never
// stored and replicated; the highest known ones are taken.
TEST_F(RelClass, RelationshipAndConditionalOutOfRangeAreRefusedAndNotStored) {
  // Each bad case spoils one attribute and keeps the other valid, so the code can only come from
  // the spoiled one. MOVEPROPAGATOR + 1 and NOLOCAL + 1 sit just past the upper limits, and the
  // last case shows that the limits themselves are accepted.
  struct Case {
    const char* label;
    std::uint32_t kind;
    std::uint32_t condition;
    int code;
  } cases[] = {
      {"Relationship 99", 99, NOCONDITION, 0x1000f},
      {"Relationship 20", MOVEPROPAGATOR + 1, NOCONDITION, 0x1000f},
      {"Conditional 42", STARTAFTER, 42, 0x1000f},
      {"Conditional 9", STARTAFTER, NOLOCAL + 1, 0x1000f},
      {"highest known", MOVEPROPAGATOR, NOLOCAL, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto [h, err] = define(a_->getRsrcHndl(), {b_}, c.kind, {u32(kRelConditional, c.condition)});
    EXPECT_EQ(err, c.code);
    EXPECT_EQ(stored(h), c.code == 0);
  }
  // Of the five definitions only the last is accepted, so exactly one relationship may be listed.
  EXPECT_EQ(core_->getCount(LISTMGDREL), 1u);
  auto [h, err] = define(a_->getRsrcHndl(), {c_}, STARTAFTER);
  ASSERT_EQ(err, 0);
  // Both attributes are wrong in one request, and each gets its own code; the row keeps STARTAFTER
  // and no condition.
  auto codes = change(h, {u32(kRelRelationship, 99), u32(kRelConditional, 42)});
  EXPECT_EQ(codes[kRelRelationship], (std::vector<std::int32_t>{0x1000f}));
  EXPECT_EQ(codes[kRelConditional], (std::vector<std::int32_t>{0x1000f}));
  EXPECT_EQ(STARTAFTER, storedU32(h, kRelRelationship));
  EXPECT_EQ(NOCONDITION, storedU32(h, kRelConditional));
}

TEST_F(RelClass, ANameOfMoreThan128BytesIsDefinedWithTheWarning) {
  // The daemon's full check (the name rule is there).
  ZENOR::setRelationshipCheck(&zenor_config::verifyRelObj);
  // 128 bytes is the longest name taken without a remark. One byte more answers 219, yet the row
  // is stored all the same, so a nonzero error id does not always mean a refusal.
  const std::string n128(128, 'n'), n129(129, 'n');
  auto [h1, e1] = define(a_->getRsrcHndl(), {b_}, STARTAFTER, {str(kRelName, n128.c_str())});
  EXPECT_EQ(e1, 0);
  EXPECT_TRUE(stored(h1));
  auto [h2, e2] = define(a_->getRsrcHndl(), {c_}, STARTAFTER, {str(kRelName, n129.c_str())});
  // The check is installed for the whole process, not for this fixture, so it is taken out before
  // the expectations and later tests run without it.
  ZENOR::setRelationshipCheck(nullptr);
  EXPECT_EQ(e2, 219);
  EXPECT_TRUE(stored(h2));
}

TEST_F(RelClass, ANewKindWithoutConditionStoresConditionalZero) {
  auto [h, err] = define(a_->getRsrcHndl(), {b_}, DEPENDSON, {u32(kRelConditional, IFONLINE)});
  ASSERT_EQ(err, 0);
  // Confirms that the condition really was stored, otherwise the zero found after the change would
  // prove nothing.
  ASSERT_EQ(IFONLINE, storedU32(h, kRelConditional));
  // Only the kind is sent. Going from DEPENDSON with IFONLINE to STARTAFTER must clear the
  // condition as a side effect, in the row and in the object alike.
  EXPECT_TRUE(change(h, {u32(kRelRelationship, STARTAFTER)}).empty());
  EXPECT_EQ(STARTAFTER, storedU32(h, kRelRelationship));
  EXPECT_EQ(NOCONDITION, storedU32(h, kRelConditional));
  ManagedRelationship* r = object(h);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(STARTAFTER, r->getRelType().Rel);
  EXPECT_EQ(NOCONDITION, r->getRelType().Cond);
}

TEST_F(RelClass, AnEmptyTargetRemovesTheRelationshipAndItsControlPoint) {
  auto [h, err] = define(a_->getRsrcHndl(), {b_, c_}, STARTAFTER);
  ASSERT_EQ(err, 0);
  // An array with no elements, which differs from leaving Target out: the request does set the
  // attribute, and sets it to nothing. Both supporters go, and with them the row, the control
  // point and the object.
  cfgtest::HandleArray none(std::vector<qn_resource_handle>{});
  EXPECT_TRUE(change(h, {handles(kRelTarget, none)}).empty());
  EXPECT_FALSE(stored(h));
  EXPECT_EQ(rccp_->findRcpByHandle(&h), nullptr);
  EXPECT_EQ(object(h), nullptr);
  EXPECT_EQ(core_->getCount(LISTMGDREL), 0u);
}

TEST_F(RelClass, ARepeatedAttributeChangesNothing) {
  auto [h, err] = define(a_->getRsrcHndl(), {b_}, STARTAFTER);
  ASSERT_EQ(err, 0);
  // The same attribute twice in one request is refused as a whole and answered with a single code.
  // Neither value wins: the first, DEPENDSON, is not applied either.
  auto codes = change(h, {u32(kRelRelationship, DEPENDSON), u32(kRelRelationship, STOPSAFTER)});
  EXPECT_EQ(codes[kRelRelationship], (std::vector<std::int32_t>{0x18004}));
  EXPECT_EQ(STARTAFTER, storedU32(h, kRelRelationship));
  EXPECT_EQ(STARTAFTER, object(h)->getRelType().Rel);
}

TEST_F(RelClass, AnUndefineRemovesRowObjectAndControlPoint) {
  auto [h, err] = define(a_->getRsrcHndl(), {b_}, STARTAFTER);
  ASSERT_EQ(err, 0);
  moxa_rmf2v::RMUndefineResourcesResponse r;
  rccp_->undefineResources(&r, &h, 1, nullptr);
  ASSERT_TRUE(r.isComplete());
  auto answers = r.getAnswers();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].error, nullptr);
  moxa_rmf2v::RMReleaseAnswers(answers);
  EXPECT_FALSE(stored(h));
  EXPECT_EQ(object(h), nullptr);
  EXPECT_EQ(rccp_->findRcpByHandle(&h), nullptr);
}

// ---- the start-up rebuild ----

class RelRebuild : public RelClass {
 protected:
  // A stored row from a source handle to b, as another node defined it.
  qn_resource_handle storeFrom(const qn_resource_handle& source) {
    // The handle is made by the class itself, while the row goes in through an update of its own
    // and not through defineResource. That leaves a row and its control point but no object, the
    // state a rebuild starts from.
    qn_resource_handle h = rccp_->makeResourceHandles(1, 0, 1);
    cfgtest::HandleArray targets({*b_->getRsrcHndl()});
    storeRow(kObjManagedRelationship, h,
             {rh(kRelSource, &source), handles(kRelTarget, targets), u32(kRelRelationship, STARTAFTER)});
    return h;
  }
  // A handle no other test uses (the not-existing list is the process's).
  static qn_resource_handle goneHandle() {
    // Each call raises the serial, so the first handle carries 700001 and the next 700002. A
    // handle is merely not found until the test adds it to the not-existing list.
    static std::uint32_t serial = 700000;
    qn_resource_handle h;
    cu_mk_resource_handle_1(cfgtest::kAppClass, 1, 1, ++serial, 9, &h);
    return h;
  }
  ManagedRelationshipRcp* rcpOf(const qn_resource_handle& h) {
    return dynamic_cast<ManagedRelationshipRcp*>(rccp_->findRcpByHandle(&h));
  }
};

TEST_F(RelRebuild, AStoredRowIsBuiltAndBoundToItsControlPoint) {
  const qn_resource_handle h = storeFrom(*a_->getRsrcHndl());
  EXPECT_EQ(object(h), nullptr);
  rccp_->rebuild(false);
  ManagedRelationship* r = object(h);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->getSource(), a_);
  EXPECT_EQ(1, r->getSupporterCnt());
  // The control point existed before the rebuild; the rebuild ties the new object to it and marks
  // the source as valid.
  EXPECT_EQ(rcpOf(h)->getpRel(), r);
  EXPECT_TRUE(rcpOf(h)->getValidSource());
  // Again: brought up to the row, not built twice.
  rccp_->rebuild(false);
  EXPECT_EQ(core_->getCount(LISTMGDREL), 1u);
}

TEST_F(RelRebuild, ASourceMerelyNotFoundKeepsTheRowAndMarksTheControlPoint) {
  // This handle is deliberately not added to the not-existing list. The source may just not be
  // known yet, so deleting the row here could lose a relationship that is still wanted.
  const qn_resource_handle missing = goneHandle();
  const qn_resource_handle h = storeFrom(missing);
  rccp_->rebuild(true);
  EXPECT_TRUE(stored(h));
  EXPECT_EQ(object(h), nullptr);
  ASSERT_NE(rcpOf(h), nullptr);
  EXPECT_FALSE(rcpOf(h)->getValidSource());
}

TEST_F(RelRebuild, TargetsAreRewrittenOnlyInTheMastersLoadAndOnlyWithoutTargetsMerelyNotFound) {
  const qn_resource_handle gone = goneHandle();
  tarnOps().addToNotExist(gone);
  const qn_resource_handle unknown = goneHandle();  // not found, not known gone
  auto storeTo = [&](std::vector<qn_resource_handle> targets) {
    qn_resource_handle h = rccp_->makeResourceHandles(1, 0, 1);
    cfgtest::HandleArray array(targets);
    storeRow(
        kObjManagedRelationship, h,
        {rh(kRelSource, a_->getRsrcHndl()), handles(kRelTarget, array), u32(kRelRelationship, STARTAFTER)});
    return h;
  };
  // Each row has one target that resolves and one that does not. The first drops from two stored
  // targets to one, because its second is known gone; the other keeps both, because its second is
  // only unknown.
  const qn_resource_handle toGone = storeTo({*b_->getRsrcHndl(), gone});
  const qn_resource_handle toUnknown = storeTo({*c_->getRsrcHndl(), unknown});
  // The daemon's full check, which goes on past a target it does not find.
  ZENOR::setRelationshipCheck(&zenor_config::verifyRelObj);
  RsrcBuilders builders(rmcp_.get(), core_);
  load(builders);
  ZENOR::setRelationshipCheck(nullptr);
  ASSERT_NE(object(toGone), nullptr);
  ASSERT_NE(object(toUnknown), nullptr);
  EXPECT_EQ(storedTargets(toGone), 1u);
  EXPECT_EQ(storedTargets(toUnknown), 2u);
}

TEST_F(RelRebuild, AChangeWithoutARelationshipObjectChangesNothing) {
  // The unresolved source makes the rebuild leave a control point without an object, which is the
  // state this change has to refuse: it answers 0x10008 and the stored kind stays STARTAFTER.
  const qn_resource_handle h = storeFrom(goneHandle());
  rccp_->rebuild(false);
  ASSERT_NE(rcpOf(h), nullptr);
  ASSERT_EQ(object(h), nullptr);
  auto codes = change(h, {u32(kRelRelationship, DEPENDSON)});
  EXPECT_EQ(codes[kRelRelationship], (std::vector<std::int32_t>{0x10008}));
  EXPECT_EQ(STARTAFTER, storedU32(h, kRelRelationship));
}

TEST_F(RelRebuild, ASourceKnownGoneIsDeletedOnlyByTheMasterInsideTheLoadsUpdate) {
  const qn_resource_handle gone = goneHandle();
  tarnOps().addToNotExist(gone);
  const qn_resource_handle h = storeFrom(gone);

  // Not the master, or the master outside the load's update: kept.
  core_->setMaster(false);
  rccp_->createRsrc();
  EXPECT_TRUE(stored(h));
  core_->setMaster(true);
  rccp_->createRsrc();
  EXPECT_TRUE(stored(h));
  EXPECT_FALSE(rcpOf(h)->getValidSource());

  // The master's load: the delete goes out with the load's update.
  RsrcBuilders builders(rmcp_.get(), core_);
  // Now both conditions hold, as the load calls the rebuild while it holds its update. Afterwards
  // the hold is released, and the row has taken its control point with it.
  load(builders);
  EXPECT_FALSE(zenor_config::loadHoldsUpdate());
  EXPECT_FALSE(stored(h));
  EXPECT_EQ(rccp_->findRcpByHandle(&h), nullptr);
}

// A daemon started again: the class made over the stored rows serves them
// (one control point per row), before any rebuild.
TEST_F(RelRebuild, StoredRowsGetTheirControlPointsWhenTheClassIsMade) {
  const qn_resource_handle h = storeFrom(*a_->getRsrcHndl());
  // Unbinding comes before the delete, so the framework's control point does not keep a pointer to
  // a destroyed class. The new one is bound to it in turn and removed with it.
  rmcp_->unbindRCCP(rccp_);
  delete rccp_;
  rccp_ = new ManagedRelationshipRccp(rmcp_.get(), &where_);
  EXPECT_EQ(1u, rccp_->getRcpCount());
  EXPECT_NE(rcpOf(h), nullptr);
}

// ---- the commits on another node ----

// A node other than the master builds the committed relationship and
// undefines a deleted one, only while the stored flags carry 0x40; the
// master's command already changed its own object.
TEST_F(RelRebuild, AnotherNodeFollowsTheCommitsOnlyWithTheFlag) {
  const qn_resource_handle h = rccp_->makeResourceHandles(1, 0, 1);
  cfgtest::HandleArray targets({*b_->getRsrcHndl()});
  const std::vector<rm_attribute_value> row = {rh(kRelHandle, &h), rh(kRelSource, a_->getRsrcHndl()),
                                               handles(kRelTarget, targets),
                                               u32(kRelRelationship, STARTAFTER), str(kRelName, "AafterB")};
  // The flags are shared by the whole process, so the value found here is put back at the end.
  const std::uint32_t before = gOpFlagsInRegistry.load();
  struct Case {
    const char* label;
    bool master;
    std::uint32_t flags;
    bool built;
  } cases[] = {
      {"the master", true, 0x40, false},
      {"another node without the flag", false, 0, false},
      {"another node with the flag", false, 0x40, true},
  };
  // The order of the cases matters: the one that builds comes last, because its object stays in
  // the core and would make the other two look built. It also leaves the node as not the master,
  // which the deletions below depend on.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    core_->setMaster(c.master);
    gOpFlagsInRegistry.store(c.flags);
    // The call-back is invoked directly with the values and no row is committed, so an object can
    // only come from this call.
    rccp_->newResourceCommitted(&h, row.data(), static_cast<std::uint32_t>(row.size()), nullptr);
    ManagedRelationship* r = object(h);
    EXPECT_EQ(r != nullptr, c.built);
    if (r == nullptr) continue;
    EXPECT_EQ(r->getSource(), a_);
    EXPECT_EQ(1, r->getSupporterCnt());
    EXPECT_STREQ("AafterB", r->getNameConst());
    // Committed again (a repeated call-back): brought up to it, not twice.
    rccp_->newResourceCommitted(&h, row.data(), static_cast<std::uint32_t>(row.size()), nullptr);
    EXPECT_EQ(core_->getCount(LISTMGDREL), 1u);
  }
  // Deleted: without the flag the object stays, with it it goes.
  gOpFlagsInRegistry.store(0);
  rccp_->delResourceCommitted(&h, nullptr);
  // The delete list is run after both deletions, so an object that was only waiting there would be
  // gone by the check. Still finding it the first time shows that nothing was undefined.
  WEXAQ::runDeleteList();
  EXPECT_NE(object(h), nullptr);
  gOpFlagsInRegistry.store(0x40);
  rccp_->delResourceCommitted(&h, nullptr);
  WEXAQ::runDeleteList();
  EXPECT_EQ(object(h), nullptr);
  gOpFlagsInRegistry.store(before);
  core_->setMaster(true);
}

}  // namespace

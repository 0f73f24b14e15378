// The frame the six classes share: their definitions and tables, the
// making of resource control points, enumeration, handle validation, the
// stored-data check and the global list of control points.
#include <atomic>
#include <cstring>
#include <thread>

#include "morvane/config/ControlClassSettings.h"
#include "morvane/control/ControlClassDef.h"
#include "morvane/core/MorvaneRmcp.h"
#include "morvane/rsrc/RsrcClassDefs.h"
#include "morvane/rsrc/RsrcInstall.h"
#include "morvane/rsrc/ZENORControlRccp.h"
#include "morvane/update/DaemonUpdates.h"
#include "moxa_rmf/RMVerUpd.h"
#include "morvane/shell/MorvaneDaemon.h"
#include "moxa_rmf/RMErrors.h"
#include "moxa_rmf/RMRcpList_MT.h"
#include "rsrc_fixture.h"

namespace {

using namespace morvane_rsrc;
using namespace rsrc_test;

// The expected shape of one class definition. Rows are compared by position with the entries of
// clusterObjects(), so the order of the table in the test below is itself checked, and counts[]
// follows the order of got[] in the loop.
struct DefRow {
  const moxa_rmf::RMClassDef* def;
  const char* name;
  std::uint32_t objectType;
  std::uint32_t properties;
  std::uint32_t counts[6];  // pers class, pers res, dyn class, dyn res, class actions, res actions
};

TEST(RsrcClassDefs, SixClassesWithTheirTableSizesAndObjectTypes) {
  const DefRow rows[] = {
      {&::ZENORControlClassDef(), "Quor.ZENORControl", 1, 0x5, {12, 0, 5, 0, 14, 0}},
      {&resourceGroupClassDef, "Quor.ResourceGroup", 2, 0x15, {3, 14, 3, 7, 1, 4}},
      {&managedResourceClassDef, "Quor.ManagedResource", 3, 0x15, {1, 11, 3, 3, 1, 2}},
      {&managedRelationshipClassDef, "Quor.ManagedRelationship", 4, 0x15, {1, 7, 3, 2, 1, 0}},
      {&equivalencyClassDef, "Quor.Equivalency", 5, 0x15, {1, 10, 3, 5, 1, 0}},
      {&parallelResourceClassDef, "Quor.ParallelResource", 6, 0x15, {3, 14, 3, 7, 1, 4}},
  };
  auto objects = clusterObjects();
  // The loop indexes objects by row number, so a different count has to end the test here rather
  // than read past the end.
  ASSERT_EQ(objects.size(), 6u);
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const DefRow& r = rows[i];
    SCOPED_TRACE(r.name);
    EXPECT_STREQ(r.def->pClassName, r.name);
    EXPECT_EQ(r.def->properties, r.properties);
    const std::uint32_t got[6] = {r.def->persClassAttrCount, r.def->persResAttrCount,
                                  r.def->dynClassAttrCount,  r.def->dynResAttrCount,
                                  r.def->classActionCount,   r.def->resActionCount};
    for (int k = 0; k < 6; ++k) {
      EXPECT_EQ(got[k], r.counts[k]) << "table " << k;
    }
    EXPECT_EQ(objects[i].type, 0xffu);
    // The registry object's id is the class's object type, running from 1 for Quor.ZENORControl to
    // 6 for Quor.ParallelResource, while the type field is 0xff for all six. Looking a class up by
    // name has to give the same number and the same definition object, not an equal copy.
    EXPECT_EQ(objects[i].id, r.objectType);
    EXPECT_EQ(objects[i].pClassDef, r.def);
    EXPECT_EQ(objectTypeByName(r.name), r.objectType);
    EXPECT_EQ(classDefByName(r.name), r.def);
    // The rows every class shares.
    EXPECT_STREQ(r.def->pPersClassAttrs[0].pName, "Variety");
    EXPECT_EQ(r.def->pPersClassAttrs[0].properties, 0x20u);
    // Quor.ZENORControl is the one row with no persistent resource attributes (12, 0, 5, 0, 14,
    // 0), so it has no resource tables for the checks below to index. Its dynamic class attributes
    // and class actions are therefore not compared here either.
    if (r.def->persResAttrCount == 0) continue;
    EXPECT_STREQ(r.def->pPersResAttrs[0].pName, "ResourceHandle");
    EXPECT_EQ(r.def->pPersResAttrs[0].dataType, QN_RSRC_HANDLE_PTR);
    EXPECT_STREQ(r.def->pPersResAttrs[1].pName, "Variety");
    EXPECT_EQ(r.def->pPersResAttrs[1].properties, 0x32u);
    EXPECT_STREQ(r.def->pDynClassAttrs[2].pName, "ConfigChanged");
    EXPECT_EQ(r.def->pDynClassAttrs[2].varType, TARN_QUANTUM);
    EXPECT_STREQ(r.def->pDynResAttrs[0].pName, "ConfigChanged");
    EXPECT_EQ(r.def->pDynResAttrs[0].varType, TARN_STATE);
    EXPECT_STREQ(r.def->pClassActions[0].pName, "CreatePeerRcp");
  }
  // A name outside the six yields a null definition, and a null name is accepted and yields object
  // type 0, which none of the six classes uses.
  EXPECT_EQ(classDefByName("Quor.Application"), nullptr);
  EXPECT_EQ(objectTypeByName(nullptr), 0u);
}

// Each class is made through makeClassRccp by its name, and the paths of the tables it opened are
// compared with the paths computed from that same name.
TEST_F(RsrcFixture, EveryClassOpensItsTablesAndTheControlClassOnlyItsClassTable) {
  const char* names[] = {"Quor.ZENORControl",        "Quor.ResourceGroup", "Quor.ManagedResource",
                         "Quor.ManagedRelationship", "Quor.Equivalency",   "Quor.ParallelResource"};
  for (const char* n : names) {
    SCOPED_TRACE(n);
    RsrcRccp* rccp = makeClassRccp(n, rmcp_.get(), &core_);
    ASSERT_NE(rccp, nullptr);
    ASSERT_NE(rccp->getClassTable(), nullptr);
    EXPECT_EQ(rccp->getClassTable()->getPath(), moxa_rmf::RMClassTablePath(n));
    // The control class keeps class attributes only, so its resource table stays null. Code that
    // works on any of the six classes has to allow for a null getTable().
    if (std::strcmp(n, "Quor.ZENORControl") == 0) {
      EXPECT_EQ(rccp->getTable(), nullptr);
    } else {
      ASSERT_NE(rccp->getTable(), nullptr);
      EXPECT_EQ(rccp->getTable()->getPath(), moxa_rmf::RMResourceTablePath(n));
    }
  }
  // An unknown class name gives a null control point. The path check after it shows the mapping:
  // the dot in Quor.ParallelResource becomes a path separator, and the table name Resources is
  // added at the end.
  EXPECT_EQ(makeClassRccp("Quor.Other", rmcp_.get(), &core_), nullptr);
  EXPECT_EQ(moxa_rmf::RMResourceTablePath("Quor.ParallelResource"), "/Quor/ParallelResource/Resources");
}

TEST_F(RsrcFixture, TheDaemonsVersionedRegistryReplicatesAllSixClasses) {
  installRsrcClasses();
  const auto objects = daemonClusterObjects();
  // The list is copied into a vector of its own because the next statement empties the daemon's
  // list, while the comparison and the registry further down still need the entries.
  const std::vector<moxa_rmf::RMVerUpdObject> installed(objects.begin(), objects.end());
  setDaemonClusterObjects({});
  // (The command-service action it set does nothing without a control
  // point of the daemon's own.)
  setClassRccpMaker(nullptr);
  const auto classes = clusterObjects();
  // Sizes are asserted first because the loop reads both lists by the same index. Order matters
  // too: entry i must carry the same id and definition in both.
  ASSERT_EQ(installed.size(), classes.size());
  for (std::size_t i = 0; i < classes.size(); ++i) {
    EXPECT_EQ(installed[i].id, classes[i].id);
    EXPECT_EQ(installed[i].pClassDef, classes[i].pClassDef);
  }
  // The registry made over them and the start-up's read of the control
  // class's settings open the one class table alike.
  tree_->mountTree();
  // The registry is constructed between mountTree and unmountTree, the same order the equivalency
  // fixture uses. It takes the plain array and count of installed, which stays alive until the end
  // of the test.
  moxa_rmf2v::RMVerUpd reg(installed.data(), static_cast<std::uint32_t>(installed.size()), rmcp_.get(), "c",
                           nullptr);
  tree_->unmountTree();
  moxa_rmf::RMCachedTable* table = nullptr;
  // This opens the control class's table through the tree, not through the registry, after the
  // registry was made over the same tree. A definition that differed between the two would show as
  // a throw here.
  ASSERT_NO_THROW(table = openControlClassTable(tree_.get()));
  ASSERT_NE(table, nullptr);
  tree_->closeTable(table);
}

TEST_F(RsrcFixture, NewControlPointsTakeTheirClassesNamesAndVariety) {
  auto* rg = make<ResourceGroupRccp>();
  auto* rel = make<ManagedRelationshipRccp>();
  auto* mr = make<ManagedResourceRccp>();
  // Attribute 2 is the group's Name, and the last argument is the variety the new control point
  // has to report. For the relationship class below, the name is attribute 6 instead.
  auto* g = addResource(rg, {text(2, "web")}, 3);
  EXPECT_EQ(g->getName(), "web");
  EXPECT_EQ(g->getResourceVariety(), 3u);
  EXPECT_EQ(rg->findRcpByHandle(g->getResourceHandle()), g);

  // The framework hands a relationship's createRCP only its handle and
  // variety; a caller that gives the name has it taken.
  qn_resource_handle nh = rel->makeResourceHandles(1, 0, 1);
  const rm_attribute_value withName[] = {text(6, "dep")};
  // createRCP only makes the control point. Calling it directly, without addResource, means the
  // test has to put it in the class's list itself with addRcp.
  auto* named = static_cast<RsrcRcp*>(rel->createRCP(&nh, withName, 1));
  rel->addRcp(named);
  EXPECT_EQ(named->getName(), "dep");
  auto* unnamed = addResource(rel, {});
  char want[CU_RSRC_HNDL_STR_LEN];
  const qn_resource_handle* h = unnamed->getResourceHandle();
  // Without a name, a relationship is called by its own handle written as text. The 32-bit header
  // is split with its low half first, then its high half, followed by the four ids.
  std::snprintf(want, sizeof want, "0x%04x 0x%04x 0x%08x 0x%08x 0x%08x 0x%08x", h->header & 0xffff,
                h->header >> 16, h->id1, h->id2, h->id3, h->id4);
  EXPECT_EQ(unnamed->getName(), want);

  qn_resource_handle owned = {0x00054000, 1, 2, 3, 4};
  rm_attribute_value ownedValue{};
  ownedValue.rm_attribute_id = 2;
  ownedValue.rm_data_type = QN_RSRC_HANDLE_PTR;
  ownedValue.rm_value.rh = &owned;
  // A managed resource is named after the handle in attribute 2, not after its own. The header
  // 0x00054000 splits into the low half 0x4000 and the high half 0x0005, hence "0x4000 0x0005 ..."
  // in the expected name. Without that attribute the name is empty, with no fallback to its own
  // handle.
  auto* m = addResource(mr, {ownedValue});
  EXPECT_EQ(m->getName(), "0x4000 0x0005 0x00000001 0x00000002 0x00000003 0x00000004");
  auto* bare = addResource(mr, {});
  EXPECT_EQ(bare->getName(), "");
}

TEST_F(RsrcFixture, EnumerationAllAndBySelection) {
  auto* rg = make<ResourceGroupRccp>();
  {
    moxa_rmf2v::RMEnumResourcesResponse r;
    rg->enumerateResources(&r);
    EXPECT_TRUE(r.isComplete());
    EXPECT_TRUE(r.getHandles().empty());
  }
  auto* a = addResource(rg, {text(2, "a")});
  auto* b = addResource(rg, {text(2, "b")});
  {
    moxa_rmf2v::RMEnumResourcesResponse r;
    rg->enumerateResources(&r);
    ASSERT_TRUE(r.isComplete());
    // The handles come back in the order the resources were added, a first and then b, and the two
    // checks below rely on that.
    auto hs = r.getHandles();
    ASSERT_EQ(hs.size(), 2u);
    EXPECT_TRUE(cu_rsrcs_are_same(&hs[0], a->getResourceHandle()));
    EXPECT_TRUE(cu_rsrcs_are_same(&hs[1], b->getResourceHandle()));
  }
  // The third case matches a through the pattern and b through equality, so it gives 2 handles. A
  // selection that matches nothing gives 0 handles and no error, which differs from one that
  // cannot be parsed.
  struct Case {
    const char* selection;
    int handles;  // -1: refused
  } cases[] = {
      {"Name==\"b\"", 1}, {"Name==\"none\"", 0}, {"Name like 'a%' || Name==\"b\"", 2}, {"Name ==== (", -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selection);
    moxa_rmf2v::RMEnumResourcesResponse r;
    rg->enumerateSelectResources(&r, c.selection);
    // A refused selection completes its response as well, and the refusal is carried only in the
    // error. Completion alone therefore says nothing about success.
    ASSERT_TRUE(r.isComplete());
    cu_error_t* e = r.getError();
    if (c.handles < 0) {
      EXPECT_NE(e, nullptr);
    } else {
      EXPECT_EQ(e, nullptr);
      EXPECT_EQ(static_cast<int>(r.getHandles().size()), c.handles);
    }
    // The error taken from the response is released by the caller, here after the checks have read
    // it.
    if (e != nullptr) cu_rel_error_1(e);
  }
}

TEST_F(RsrcFixture, HandleValidationAnswersEveryHandleOnce) {
  auto* equ = make<EquivalencyRccp>();
  {
    moxa_rmf2v::RMValidateResourceHandlesResponse r;
    // A null array is accepted together with a count of 0: the response completes with no answers.
    equ->validateResourceHandles(&r, nullptr, 0);
    EXPECT_TRUE(r.isComplete());
    EXPECT_TRUE(r.getAnswers().empty());
  }
  auto* kept = addResource(equ, {text(2, "k")});
  auto* gone = addResource(equ, {text(2, "g")});
  // The handles are copied by value before the deletion, because getResourceHandle points into the
  // control point that deleteRcp destroys.
  const qn_resource_handle handles[] = {*kept->getResourceHandle(), *gone->getResourceHandle()};
  ASSERT_TRUE(equ->deleteRcp(&handles[1]));
  moxa_rmf2v::RMValidateResourceHandlesResponse r;
  equ->validateResourceHandles(&r, handles, 2);
  ASSERT_TRUE(r.isComplete());
  auto answers = r.getAnswers();
  // Answers keep the order of the request, one for each handle. The valid handle has a null error
  // and the deleted one has RM_E_RSRC_HANDLE in its own place, so one bad handle does not fail the
  // whole request.
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].error, nullptr);
  ASSERT_NE(answers[1].error, nullptr);
  EXPECT_EQ(answers[1].error->cu_error_id, moxa_rmf::RM_E_RSRC_HANDLE);
  moxa_rmf2v::RMReleaseAnswers(answers);
}

TEST_F(RsrcFixture, StoredDataCheckLooksAtTheClassesOwnTableOnly) {
  auto* rg = make<ResourceGroupRccp>();
  auto* par = make<ParallelResourceRccp>();
  EXPECT_FALSE(rg->dataInRegistry());
  EXPECT_FALSE(par->dataInRegistry());
  // One stored row in the parallel class turns its answer to true and leaves the group class's
  // answer false, although both classes live in one registry tree.
  addResource(par, {text(2, "p")});
  EXPECT_TRUE(par->dataInRegistry());
  EXPECT_FALSE(rg->dataInRegistry());
  // The control class has no resource table, and the check answers false for it.
  EXPECT_FALSE(make<morvane_rsrc::ZENORControlRccp>()->dataInRegistry());
}

TEST_F(RsrcFixture, RefreshAndCoordinatorElectedCompleteWithoutError) {
  auto* rel = make<ManagedRelationshipRccp>();
  moxa_rmf2v::RMSimpleResponse a;
  rel->refreshConfig(&a);
  moxa_rmf2v::RMSimpleResponse b;
  rel->coordinatorElected(&b);
  for (auto* r : {&a, &b}) {
    EXPECT_TRUE(r->isComplete());
    EXPECT_EQ(r->getError(), nullptr);
  }
}

// Groups and managed resources are in the global list while they live, so
// that the rules-engine side finds them gone once their destructor began.
TEST_F(RsrcFixture, GroupsAndManagedResourcesLiveInTheGlobalList) {
  moxa_rmf2v::RMRcpList_MT table;
  moxa_rmf2v::RMRcpList_MT* saved = gpRcpGlobalTable;
  // The global pointer is switched to a local list before any control point is made, so the list
  // holds just those this test creates.
  gpRcpGlobalTable = &table;
  // Used as a lookup: with these flags erase reports whether the entry is there and leaves it in
  // place, as the size of 3 after three successful lookups shows. The caller of erase holds the
  // list's lock.
  auto listed = [&](moxa_rmf2v::RMRcp* rcp) {
    table.lock();
    bool in = table.erase(rcp, false, true);
    table.unlock();
    return in;
  };
  auto* rg = make<ResourceGroupRccp>();
  auto* par = make<ParallelResourceRccp>();
  auto* mr = make<ManagedResourceRccp>();
  auto* equ = make<EquivalencyRccp>();
  auto* rel = make<ManagedRelationshipRccp>();
  RsrcRcp* g = addResource(rg, {text(2, "g")});
  RsrcRcp* p = addResource(par, {text(2, "p")});
  RsrcRcp* m = addResource(mr, {});
  RsrcRcp* e = addResource(equ, {text(2, "e")});
  RsrcRcp* r = addResource(rel, {});
  EXPECT_TRUE(listed(g));
  EXPECT_TRUE(listed(p));
  EXPECT_TRUE(listed(m));
  EXPECT_FALSE(listed(e));
  EXPECT_FALSE(listed(r));
  // Of the five control points, the group, the parallel resource and the managed resource are
  // listed. After two deletions below, 3 - 2 = 1 is left.
  EXPECT_EQ(table.size(), 3u);
  const qn_resource_handle gh = *g->getResourceHandle();
  const qn_resource_handle mh = *m->getResourceHandle();
  ASSERT_TRUE(rg->deleteRcp(&gh));
  ASSERT_TRUE(mr->deleteRcp(&mh));
  EXPECT_EQ(table.size(), 1u);
  EXPECT_TRUE(listed(p));
  // Destroying the framework's control point destroys the classes and the remaining control point
  // p, which takes itself off the list. This has to happen while the global pointer still names
  // the local table, so the pointer is restored last.
  rmcp_.reset();
  EXPECT_TRUE(table.empty());
  gpRcpGlobalTable = saved;
}

}  // namespace

namespace {

// The rules-engine side's protocol: holding the list's lock, a writer finds
// the control point listed and reads or writes its parts, or finds it gone;
// the control point leaves the list before any of its parts is freed, so
// no writer reaches a part of a destroyed one (ASan, TSan).
TEST_F(RsrcFixture, AWriterHoldingTheListLockNeverReachesADestroyedControlPoint) {
  moxa_rmf2v::RMRcpList_MT table;
  moxa_rmf2v::RMRcpList_MT* saved = gpRcpGlobalTable;
  gpRcpGlobalTable = &table;
  auto* rg = make<ResourceGroupRccp>();
  constexpr rm_attribute_id_t kMoveStatus = 4;
  // Each round makes a fresh control point and races one deletion against a running writer.
  // Repeating it gives the thread sanitizer different interleavings to look at.
  for (int round = 0; round < 20; ++round) {
    RsrcRcp* g = addResource(rg, {text(2, "g")});
    g->setMonitoringFlag(kMoveStatus, true);
    // Copied out now, because the control point is being destroyed while the deletion below still
    // needs its handle.
    const qn_resource_handle h = *g->getResourceHandle();
    std::atomic<bool> seen{false};
    std::thread writer([&] {
      for (;;) {
        // The lock is held from the lookup until after the report, so the control point cannot
        // leave the list in between. It is released on every pass, which lets the destructor get
        // its turn to take the entry out.
        table.lock();
        const bool listed = table.erase(g, false, true);
        if (listed) {
          // The group's own part: its move status, freed by its destructor.
          g->reportDynAttributeValues(&kMoveStatus, 1, nullptr);
          // exchange returns the earlier value, so only the first pass that finds the entry wakes
          // the main thread.
          if (!seen.exchange(true)) seen.notify_one();
        }
        table.unlock();
        // The writer stops once the entry is gone, and it tests a local copy of the result because
        // the lock has already been given up.
        if (!listed) return;
      }
    });
    // Blocks until the writer has found the control point listed at least once, so the deletion
    // runs against an active writer and not before the thread has started.
    seen.wait(false);
    ASSERT_TRUE(rg->deleteRcp(&h));
    // The thread uses this round's locals by reference, so it has to end before the round does.
    writer.join();
  }
  EXPECT_TRUE(table.empty());
  gpRcpGlobalTable = saved;
}

}  // namespace

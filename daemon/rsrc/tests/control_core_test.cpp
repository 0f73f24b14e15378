// The control class over the daemon's own core object (ZenorControlCore on
// a ZENOR): the managed resources' own cleanup-list rows, the start-up
// wipe, the timer worker's write, the excluded nodes, the subscriptions on
// the objects and the diagnosis of a name.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "morvane/classes/ResEnums.h"
#include "morvane/control/ZenorControlCore.h"
#include "morvane/core/ControlClassPort.h"
#include "morvane/core/ZENOR.h"
#include "morvane/objects/Node.h"
#include "morvane/objects/RG.h"
#include "morvane/objects/Resource.h"
#include "morvane/rsrc/ZENORControlRccp.h"
#include "morvane/shell/Group.h"
#include "morvane/shell/UpdCtl.h"
#include "morvane/shell/WorkBlock.h"
#include "morvane/wexa/CoreWexaHost.h"
#include "morvane/wexa/WexaBridge.h"
#include "rsrc_fixture.h"

namespace {

// Puts 3 in the upper half of the first word and the kind in the lower half, so handle(0x4000, 5)
// starts with 0x34000. The three middle words are fixed, so two handles of one kind differ only in
// n.
qn_resource_handle handle(std::uint32_t kind, std::uint32_t n) {
  return qn_resource_handle{(3u << 16) | kind, 0x11, 0x22, 0x33, n};
}

// One cleanup row in the registry's form.
qn_array_t* oneRow(const qn_resource_handle& h, std::uint32_t flag) {
  // The header and its one element are a single zeroed block, while the structured data hung on it
  // below is an allocation of its own. The caller either frees both with freeStateReplicationArray
  // or hands them on in a work block.
  qn_array_t* a = static_cast<qn_array_t*>(std::calloc(1, sizeof(qn_array_t) + sizeof(qn_value_t)));
  a->element_count = 1;
  // After the handle come 1, 2 and the flag; the first test reads the 2 back as desiredState and
  // the flag as flag.
  a->elements[0].sd = RMMakeSdImm(4, QN_RSRC_HANDLE_PTR, &h, QN_UINT32, 1u, QN_UINT32, 2u, QN_UINT32, flag);
  return a;
}

// Puts a real ZENOR behind the global gpZENOR and a control class on top of it, so that the tests
// reach the core through the same globals as the adapter. Everything global that SetUp installs
// has to be taken back in TearDown, or the next test would inherit it.
class ControlOverTheCore : public rsrc_test::RsrcFixture {
 protected:
  void SetUp() override {
    RsrcFixture::SetUp();
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/control_core_XXXXXX";
    root_ = mkdtemp(tmpl);
    setenv("QN_ROOT", root_.c_str(), 1);
    gpUpdCtl = &pools_;
    // Has to be in place before the ZENOR is constructed on the next line.
    ZENOR::setProviderFactory([](ZENOR*) -> Provider* { return new Provider(); });
    core_z_ = new ZENOR(nullptr);
    gpZENOR.store(core_z_);
    rccp_ = new morvane_rsrc::ZENORControlRccp(rmcp_.get(), &core_, nullptr, [] { return nullptr; });
  }
  void TearDown() override {
    // The control class goes first, while the core object it works on still exists; the global is
    // then cleared before the object behind it is deleted, so it never points to freed memory.
    rmcp_.reset();
    gpZENOR.store(nullptr);
    delete core_z_;
    ZENOR::setProviderFactory(nullptr);
    gpUpdCtl = nullptr;
    setLiveOwnerCheck(nullptr);
    unsetenv("QN_ROOT");
    std::filesystem::remove_all(root_);
    RsrcFixture::TearDown();
  }

  std::string root_;
  UpdCtl pools_;
  ZENOR* core_z_ = nullptr;
  morvane_rsrc::ZENORControlRccp* rccp_ = nullptr;
};

TEST_F(ControlOverTheCore, AnEnteredResourceTakesItsRowAndTheStartUpReadWipesEveryRow) {
  const qn_resource_handle h = handle(0x4000, 5);
  qn_array_t* rows = oneRow(h, 1);
  rccp_->cleanupList().readStateReplication(rows, kSrCommandOnMaster);
  freeStateReplicationArray(rows);

  // The array was freed just above, so whatever the resource receives below comes from what the
  // list itself holds.
  Resource listed;
  listed.setRsrcHndl(&h);
  // Entering the managed resource list is the only step between the read and the checks, so it is
  // what hands the row to the resource.
  core_z_->enqueue(LISTMGDRSRC, &listed);
  EXPECT_EQ(kSrAddedFromRegistry, listed.getSrData().flag);
  EXPECT_EQ(2u, listed.getSrData().desiredState);

  // Another resource has no row: its own is cleared.
  const qn_resource_handle other = handle(0x4000, 6);
  Resource unlisted;
  unlisted.setRsrcHndl(&other);
  // Starts from a flag other than 0, so that the 0 below proves a clearing and not just a fresh
  // object.
  unlisted.setSrFlag(9);
  core_z_->enqueue(LISTMGDRSRC, &unlisted);
  EXPECT_EQ(0u, unlisted.getSrData().flag);

  // The start-up read empties the list and every resource's row.
  rccp_->cleanupList().readStateReplication(nullptr, kSrStartup);
  EXPECT_EQ(0u, listed.getSrData().flag);
  EXPECT_TRUE(rccp_->cleanupList().snapshot().empty());
  // Both resources live on the stack and must leave the core's list before they go out of scope,
  // because the core object is deleted only later, in TearDown.
  core_z_->removeThis(LISTMGDRSRC, &listed);
  core_z_->removeThis(LISTMGDRSRC, &unlisted);
}

TEST_F(ControlOverTheCore, TheTimerWorkersWriteTakesThePreparedListAlsoWithoutAController) {
  // Without an update controller the list is dropped, freed (ASan).
  WorkBlock* w = gpUpdCtl->newResWork(core_z_, ZENOR::kWorkSaveStateReplication);
  // The row passes to doWork with the block: the test does not free it in either half, so a path
  // that forgot it would show up as a leak.
  w->parm.vp = oneRow(handle(0x4000, 5), 1);
  core_z_->doWork(w);
  gpUpdCtl->deleteResWork(w);
  // Without the class's port the core frees it itself.
  rmcp_.reset();
  // Proves the second half really runs without the port; otherwise it would only repeat the first.
  ASSERT_EQ(nullptr, controlClassPort());
  w = gpUpdCtl->newResWork(core_z_, ZENOR::kWorkSaveStateReplication);
  w->parm.vp = oneRow(handle(0x4000, 5), 1);
  core_z_->doWork(w);
  gpUpdCtl->deleteResWork(w);
}

TEST_F(ControlOverTheCore, ExcludedNodesAreMarkedAndReleasedAgain) {
  const qn_resource_handle h1 = handle(0x1000, 1), h2 = handle(0x1000, 2);
  auto* n1 = new Node("n1", 1, 0xa1, &h1, true, 1);
  auto* n2 = new Node("n2", 2, 0xa2, &h2, true, 1);
  // (A real node enters the node list itself.)
  ZenorControlCore adapter;
  EXPECT_TRUE(adapter.isNode(h1));
  EXPECT_FALSE(adapter.isNode(handle(0x1000, 3)));
  // The list is given as handles, but exclusionComplete answers with node numbers: h2 belongs to
  // node 2.
  adapter.updExcludedNodes({h2});
  EXPECT_TRUE(n2->checkExcluded(false));
  EXPECT_FALSE(n1->checkExcluded(false));
  EXPECT_EQ((std::vector<std::uint32_t>{2}), adapter.exclusionComplete());
  // Each call gives the whole set and does not add to the last one: n2 is missing from {h1}, so it
  // is released while n1 is marked.
  adapter.updExcludedNodes({h1});
  EXPECT_FALSE(n2->checkExcluded(false));
  EXPECT_EQ((std::vector<std::uint32_t>{1}), adapter.exclusionComplete());
  // configCoordination's exclusion of a node the engine never saw.
  EXPECT_TRUE(adapter.excludeNode("n2"));
  EXPECT_TRUE(n2->checkExcluded(true));
  // A name that belongs to no node is answered with false and adds nothing to the names listed
  // below.
  EXPECT_FALSE(adapter.excludeNode("n9"));
  EXPECT_EQ((std::vector<std::string>{"n1", "n2"}), adapter.nodeNames());
  delete n1;
  delete n2;
}

TEST_F(ControlOverTheCore, SubscriptionsGoOntoTheObjectByItsRules) {
  const qn_resource_handle hRes = handle(0x4000, 5), hGroup = handle(0x2000, 5);
  Resource res;
  RG group;
  const struct {
    ResBase* obj;
    Lists list;
    const qn_resource_handle& h;
  } objects[] = {{&res, LISTMGDRSRC, hRes}, {&group, LISTRG, hGroup}};
  // The steps build on each other, and after is the whole list expected once sub is applied. The
  // same consumer with another filter gets a second entry, while family 0 with filter 0 removes
  // both Tarn entries and leaves the other consumer's. The 21 characters of AConsumerOfTwentyFive
  // are kept as the first 19.
  struct Step {
    ControlCore::Subscription sub;
    std::vector<std::string> after;
  };
  // A consumer of more than 19 characters is kept cut, as the object keeps it.
  const Step steps[] = {
      {{"Tarn", 2, 7}, {"Tarn 2 7"}},
      {{"Tarn", 2, 9}, {"Tarn 2 7", "Tarn 2 9"}},
      {{"AConsumerOfTwentyFive", 4, 0}, {"Tarn 2 7", "Tarn 2 9", "AConsumerOfTwentyFi 4 0"}},
      {{"Tarn", 0, 0}, {"AConsumerOfTwentyFi 4 0"}},
  };
  ZenorControlCore adapter;
  for (const auto& o : objects) {
    o.obj->setName("app");
    o.obj->setRsrcHndl(&o.h);
    o.obj->setValid(true, false);
    core_z_->enqueue(o.list, o.obj);
    // Read after the enqueue, so that a reference held by the list itself is part of the baseline.
    const unsigned refs = o.obj->getRefCt();
    for (const Step& step : steps) {
      SCOPED_TRACE(o.list == LISTRG ? "group " + step.sub.consumer : "resource " + step.sub.consumer);
      EXPECT_TRUE(adapter.addSubscription(o.h, step.sub));
      std::vector<std::string> onObject, listed;
      for (const subscription& s : o.obj->getSubscriptions())
        onObject.push_back(std::string(s.Consumer) + " " + std::to_string(s.EventFamily) + " " +
                           std::to_string(s.EventFilter));
      // The stale entry must be gone afterwards: subscriptions replaces the caller's list and does
      // not append to it.
      std::vector<ControlCore::Subscription> subs{{"stale", 1, 1}};
      EXPECT_TRUE(adapter.subscriptions(o.h, &subs));
      for (const ControlCore::Subscription& s : subs)
        listed.push_back(s.consumer + " " + std::to_string(s.family) + " " + std::to_string(s.filter));
      EXPECT_EQ(step.after, onObject);
      EXPECT_EQ(step.after, listed);
    }
    // Every reference taken was given back.
    EXPECT_EQ(refs, o.obj->getRefCt());
  }
  // No group, equivalency or managed resource has these handles.
  std::vector<ControlCore::Subscription> none;
  // Here the number matches no object; on the next line the number 5 is in use, but under other
  // kinds.
  EXPECT_FALSE(adapter.addSubscription(handle(0x4000, 6), {"Tarn", 2, 7}));
  EXPECT_FALSE(adapter.subscriptions(handle(0x1000, 5), &none));
  for (const auto& o : objects) core_z_->removeThis(o.list, o.obj);
}

TEST_F(ControlOverTheCore, ANameLongerThanTheDiagnosisTakesIsRefusedWhole) {
  CoreWexaHost host;
  WexaBridge bridge(host);
  // The global points to a local bridge, so it is cleared at the end of the test, before the
  // bridge is destroyed.
  gpWEXA = &bridge;
  ZenorControlCore adapter;
  const std::string kTooLong = "Resource name longer than 255 charcaters!\n";
  const std::string kUnknown = "\n\n  Not loaded into the WEXAE.\n";
  // The display form grows into the engine's: 240 characters of name
  // become 263 with "/Float/Quor.Application".
  const std::string displayed = "Quor.Application:" + std::string(240, 'a');
  // The limit lies between 255 and 256 characters and applies to the engine's form. The last case
  // is 217 characters as given and becomes 200 + 23 = 223, so it is looked up and reported in that
  // form. A refused name does not appear in the answer, not even cut.
  const struct {
    std::string name;
    std::string answer;
  } cases[] = {
      {std::string(255, 'x'), "Resource: " + std::string(255, 'x') + kUnknown},
      {std::string(256, 'x'), kTooLong},
      {std::string(600, 'x'), kTooLong},
      {displayed, kTooLong},
      {"Quor.Application:" + std::string(200, 'a'),
       "Resource: " + std::string(200, 'a') + "/Float/Quor.Application" + kUnknown},
  };
  for (const auto& c : cases) EXPECT_EQ(c.answer, adapter.diagnoseName(c.name.c_str())) << c.name.size();
  gpWEXA = nullptr;
}

}  // namespace

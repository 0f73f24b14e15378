// A configuration defined through the classes (so the registry holds the
// rows the classes write): groups, a nested group, managed members, a node
// equivalency, a selection equivalency and relationships.
//  - Rebuilt: the objects are taken down as at a restart and the start-up
//    load with the daemon's builders rebuilds them from the same registry;
//    the object dump (the lists of request 776) and the objects' links
//    come out as they were.
//  - Undefined: a group undefined through its class leaves no row, object,
//    link or count behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "morvane/classes/ClassNames.h"
#include "morvane/classes/ResEnums.h"
#include "morvane/config/ConfigLoad.h"
#include "morvane/core/ZENOR.h"
#include "morvane/objects/Equivalency.h"
#include "morvane/objects/ManagedRelationship.h"
#include "morvane/objects/Node.h"
#include "morvane/objects/RG.h"
#include "morvane/objects/Root.h"
#include "morvane/objects/Resource.h"
#include "morvane/rsrc/RsrcBuilders.h"
#include "morvane/rsrc/RsrcClassDefs.h"
#include "morvane/rsrc/RsrcCore.h"
#include "morvane/rsrc/RsrcEquivalency.h"
#include "morvane/rsrc/RsrcManagedResource.h"
#include "morvane/rsrc/RsrcManagedResourceRebuild.h"
#include "morvane/rsrc/RsrcRelationship.h"
#include "morvane/rsrc/RsrcResourceGroup.h"
#include "morvane/shell/WEXAQ.h"
#include "morvane/shell/Worker.h"
#include "rg_class_fixture.h"
#include "selection_double.h"

namespace {

using namespace morvane_rsrc;
using rgtest::handleValue;
using rgtest::text;
using rgtest::u32;

constexpr rm_attribute_id_t kRGName = 2, kRGAllowedNode = 5;
constexpr rm_attribute_id_t kEquName = 2, kEquMemberClass = 3, kEquMembership = 4, kEquSelectString = 5;

// Runs every step of the load at once.
struct AtOnce : zenor_config::LoadScheduler {
  void next(std::function<void()> step, int) override { step(); }
};

// An object's name; an unnamed one and one named "" read alike (a
// relationship defined without a name has none, rebuilt from its row it
// has the stored "").
std::string nameOf(ResBase* o) {
  const char* n = o != nullptr ? o->getName(true) : nullptr;
  return n != nullptr ? n : "";
}

// The names of the objects of a list, sorted.
std::string names(ResBasePtrList* list) {
  std::vector<std::string> out;
  if (list != nullptr)
    for (ResBase* o : *list) out.push_back("'" + nameOf(o) + "'");
  delete list;
  std::sort(out.begin(), out.end());
  std::string s;
  for (const std::string& n : out) s += (s.empty() ? "" : ",") + n;
  return s;
}

class RoundTrip : public rgtest::RgClassFixture {
 protected:
  void SetUp() override {
    RgClassFixture::SetUp();
    allowCommands();
    gActiveZENOR_VN.store(0x03020200);
    // The peer nodes' class is known in full: no query goes out for it.
    ClassInfo* nodes = cls(cfgtest::kNodeClass);
    nodes->setClsAttrAvail(true);
    nodes->setAttrNameAvail(true);
    nodes->setStateQueried(kQueriedAllStates);
    node1_->setValid(true, false);
    node2_->setValid(true, false);
    // Every owned resource answers that it exists; the subscriber
    // worker's items run at once.
    ManagedResourceRebuildHooks h;
    h.schedule = [](std::function<void()> task) { task(); };
    h.validate = [](const qn_resource_handle*, std::int32_t* states, std::uint32_t n) {
      for (std::uint32_t i = 0; i < n; ++i) states[i] = 1;
    };
    h.registerEvents = [](Resource*) {};
    h.after = [](int, std::function<void()> step) { step(); };
    setManagedResourceRebuildHooks(h);
    makeClasses();
  }
  void TearDown() override {
    selections_.drain();
    setManagedResourceRebuildHooks({});
    zenor_config::setClassBuilders(nullptr);
    takeDown();
    // The members that still stand go with the configuration fixture.
    for (const Known& k : known_)
      if (ResBase* o = core_->findRsrcByRH(LISTMGDRSRC, &k.handle, false))
        resources_.push_back(static_cast<Resource*>(o));
    RgClassFixture::TearDown();
    selections_.stop();
  }
  void awaitAnswers() override { selections_.drain(); }
  // The selection equivalency's members' manager.
  rsrc_test::SelectionManager selections_;

  // The daemon's classes over the fixture's registry (the framework's
  // control point owns them).
  void makeClasses() {
    // The class ids the core's class slots hold.
    rmcp_->setClassId(kClassEquivalency, cfgtest::kEquClass);
    rmcp_->setClassId(kClassResourceGroup, cfgtest::kRGClass);
    rmcp_->setClassId(kClassManagedResource, cfgtest::kMgdRsrcClass);
    rmcp_->setClassId(kClassManagedRelationship, cfgtest::kRelClass);
    RsrcCore* view = coreRsrcView(core_);
    equ_ = new EquivalencyRccp(rmcp_.get(), view, core_);
    rg_ = new ResourceGroupRccp(rmcp_.get(), view);
    new ParallelResourceRccp(rmcp_.get(), view);
    mr_ = new ManagedResourceRccp(rmcp_.get(), view);
    rel_ = new ManagedRelationshipRccp(rmcp_.get(), view);
  }

  // A fixed application resource on node n1, as the core knows it from its
  // resource manager (after a restart too: knownAgain).
  Resource* member(const char* name) {
    known_.push_back({name, handle(cfgtest::kAppClass)});
    return enter(known_.back());
  }
  struct Known {
    std::string name;
    qn_resource_handle handle;
  };
  Resource* enter(const Known& k) {
    auto* r = new Resource(RSRC_FIXED);
    r->setRsrcHndl(&k.handle);
    r->setName(k.name.c_str());
    r->setClassInfo(cls(cfgtest::kAppClass));
    r->setNode(node1_);
    core_->enqueue(LISTMGDRSRC, r);
    return r;
  }
  void knownAgain() {
    for (const Known& k : known_)
      if (core_->findRsrcByRH(LISTMGDRSRC, &k.handle, false) == nullptr) enter(k);
  }

  qn_resource_handle answered(moxa_rmf2v::RMRccp* rccp, std::vector<rm_attribute_value> values) {
    moxa_rmf2v::RMDefineResourceResponse r;
    rccp->defineResource(&r, values.data(), static_cast<std::uint32_t>(values.size()), nullptr);
    EXPECT_TRUE(r.isComplete());
    auto a = rgtest::answers(r);
    EXPECT_EQ(1u, a.size());
    if (a.empty()) return {};
    EXPECT_EQ(0, a[0].code) << a[0].text;
    return a[0].handle;
  }
  qn_resource_handle defineGroup(const char* name, const qn_resource_handle& allowedNode) {
    return answered(rg_, {text(kRGName, name), handleValue(kRGAllowedNode, &allowedNode)});
  }
  qn_resource_handle place(const qn_resource_handle& what, const char* group) {
    return answered(mr_, {handleValue(kMRManagedResource, &what), text(kMRMemberOf, group)});
  }
  qn_resource_handle relate(const qn_resource_handle& source, const std::vector<qn_resource_handle>& targets,
                            std::uint32_t kind) {
    cfgtest::HandleArray array(targets);
    return answered(rel_, {handleValue(kRelSource, &source),
                           rgtest::arrayValue(kRelTarget, QN_RSRC_HANDLE_PTR_ARRAY, array.get()),
                           u32(kRelRelationship, kind)});
  }

  // The dump of request 776 (the lines of its lists; the lock holders'
  // thread ids are left out), then the links of every object.
  std::string dump() {
    static const struct {
      ZenorCoreView::DumpList list;
      const char* title;
    } lists[] = {{ZenorCoreView::kMgdRsrc, "Managed Resource"},
                 {ZenorCoreView::kResourceGroups, "Resource Group"},
                 {ZenorCoreView::kEquivalencies, "Equivalency"},
                 {ZenorCoreView::kRelationships, "Relationship"},
                 {ZenorCoreView::kNodes, "Node"}};
    std::ostringstream o;
    for (const auto& l : lists) {
      const auto entries = core_->dumpEntries(l.list);
      o << "Total entries in " << l.title << " list " << entries.size() << "\n";
      for (const auto& e : entries) {
        // As the dump writes it: "(null)" is for nodes only.
        const bool node = l.list == ZenorCoreView::kNodes;
        o << "Name: '" << (node && !e.hasName ? "(null)" : e.name) << "'";
        if (l.list == ZenorCoreView::kResourceGroups) o << " : Invalid Count: " << e.invalidCount;
        if (node) o << (e.joined ? " - has joined" : " - has not yet joined");
        o << "\n";
      }
    }
    o << "-- links\n";
    for (ResBase* g = core_->getFirst(LISTRG, false); g != nullptr; g = core_->getNext(LISTRG, false)) {
      RG* outer = g->getRG();
      o << "group " << nameOf(g) << " in " << (outer != nullptr ? nameOf(outer) : "-") << " members "
        << names(g->getPtr(MBRS, false, false)) << " count " << g->getMemberCnt() << " invalid "
        << g->getInvalidCt() << "\n";
    }
    for (ResBase* r = core_->getFirst(LISTMGDRSRC, false); r != nullptr;
         r = core_->getNext(LISTMGDRSRC, false)) {
      auto* res = static_cast<Resource*>(r);
      RG* in = res->getRG();
      o << "resource " << nameOf(r) << " managed " << res->isMgdRes() << " in "
        << (in != nullptr ? nameOf(in) : "-") << " invalid " << res->getInvalidCt() << " error "
        << res->getInError() << " sources " << names(r->getPtr(SRC_OF, false, false)) << " targets of "
        << names(r->getPtr(TGTS_OF, false, false)) << " equivalencies "
        << names(r->getPtr(EQUIVS, false, false)) << "\n";
    }
    for (ResBase* e = core_->getFirst(LISTEQU, false); e != nullptr; e = core_->getNext(LISTEQU, false)) {
      auto* eq = static_cast<Equivalency*>(e);
      o << "equivalency " << nameOf(e) << " class " << eq->getMbrClass() << " select '" << eq->getSelectStr()
        << "' members " << names(e->getPtr(MBRS, false, false)) << " allowed node of "
        << names(e->getPtr(RG_ALLOWEDNODES, false, false)) << "\n";
    }
    for (ResBase* r = core_->getFirst(LISTMGDREL, false); r != nullptr;
         r = core_->getNext(LISTMGDREL, false)) {
      auto* rel = static_cast<ManagedRelationship*>(r);
      ResBase* source = rel->getSource();
      const RelType kind = rel->getRelType();
      o << "relationship '" << nameOf(r) << "' kind " << static_cast<int>(kind.Rel) << " condition "
        << static_cast<int>(kind.Cond) << " from " << (source != nullptr ? nameOf(source) : "-") << " to "
        << names(r->getPtr(MBRS, false, false)) << " invalid " << r->getInvalidCt() << " error "
        << r->getInError() << "\n";
    }
    return o.str();
  }

  // The objects the classes built go, as at a restart (the registry stays).
  void takeDown() {
    std::vector<ResBase*> rels;
    for (ResBase* r = core_->getFirst(LISTMGDREL, false); r != nullptr; r = core_->getNext(LISTMGDREL, false))
      rels.push_back(r);
    for (ResBase* r : rels) r->objUnDef(false);
    // Outermost groups first: a group takes its nested groups with it.
    for (int round = 0; round < 10; ++round) {
      RG* top = nullptr;
      for (ResBase* g = core_->getFirst(LISTRG, false); g != nullptr && top == nullptr;
           g = core_->getNext(LISTRG, false))
        if (g != core_->getDefaultRG() && g->getRG() == nullptr) top = static_cast<RG*>(g);
      if (top == nullptr) break;
      top->objUnDef(false);
    }
    std::vector<ResBase*> equs;
    for (ResBase* e = core_->getFirst(LISTEQU, false); e != nullptr; e = core_->getNext(LISTEQU, false))
      if (e != core_->getDefaultEqu() && e != peers_) equs.push_back(e);
    for (ResBase* e : equs) e->objUnDef(false);
    WEXAQ::runDeleteList();
  }

  // The resource control points of the stored rows of a class, as the
  // framework makes them when the daemon starts.
  static void storedRcps(RsrcRccp* rccp, const moxa_rmf::RMClassDef& def) {
    std::vector<const char*> columns;
    for (std::uint32_t i = 0; i < def.persResAttrCount; ++i) columns.push_back(def.pPersResAttrs[i].pName);
    moxa_rmf::RMCachedTable* t = rccp->getTable();
    moxa_rmf::RMRowSet* set = t->selectAll();
    for (std::uint32_t r = 0; r < set->getRowCount(); ++r) {
      std::vector<rm_attribute_value> v(columns.size());
      t->getColumnValues(set, r, columns.data(), static_cast<std::uint32_t>(columns.size()), v.data());
      for (std::uint32_t i = 0; i < v.size(); ++i) v[i].rm_attribute_id = i;
      if (v[0].rm_data_type == QN_RSRC_HANDLE_PTR && v[0].rm_value.rh != nullptr)
        rccp->createRcpForCommitted(v[0].rm_value.rh, v.data(), static_cast<std::uint32_t>(v.size()));
      RMFreeAttributeValues(v.data(), static_cast<std::uint32_t>(v.size()), 0);
    }
    t->freeRowSet(set);
  }

  // A restart: new class control points over the same registry, their
  // resource control points made for the stored rows, and the master's
  // start-up load through the daemon's builders.
  void restart() {
    ASSERT_TRUE(updtest::eventually([&] { return runner_->idle() && ctl_->idle(); }));
    takeDown();
    // Nothing the classes built is left to be found again.
    EXPECT_TRUE(core_->dumpEntries(ZenorCoreView::kRelationships).empty());
    EXPECT_EQ(core_->dumpEntries(ZenorCoreView::kResourceGroups).size(), 1u);  // the default group
    EXPECT_EQ(core_->dumpEntries(ZenorCoreView::kEquivalencies).size(), 2u);   // the default and "peers"
    knownAgain();
    ctl_.reset();
    reg_.reset();
    rmcp_.reset();
    rmcp_ = std::make_unique<rsrc_test::TreeRmcp>(tree_.get());
    const auto objects = clusterObjects();
    tree_->mountTree();
    reg_ = std::make_unique<moxa_rmf2v::RMVerUpd>(objects.data(), static_cast<std::uint32_t>(objects.size()),
                                                  rmcp_.get(), "UT", nullptr);
    tree_->unmountTree();
    ctl_ = std::make_unique<UpdController>(reg_.get(), tree_.get(), host_.get());
    gpUpdCtl = ctl_.get();
    makeClasses();
    storedRcps(equ_, equivalencyClassDef);
    storedRcps(rg_, resourceGroupClassDef);
    storedRcps(mr_, managedResourceClassDef);
    storedRcps(rel_, managedRelationshipClassDef);
    RsrcBuilders builders(rmcp_.get(), core_);
    zenor_config::setClassBuilders(&builders);
    Worker* timer = gpTimerWorkerThread;
    gpTimerWorkerThread = nullptr;  // the core's entry into configuration is left out
    AtOnce sched;
    zenor_config::verifyConfig(*core_, &sched);
    gpTimerWorkerThread = timer;
    zenor_config::setClassBuilders(nullptr);
  }

  // The configuration of both tests: a node equivalency and a selection
  // equivalency; "top" (allowed on the node equivalency) with member a1
  // and the nested group "inner" (member a2); "other" with b1 and b2; the
  // relationships a2 -> a1 (from inside), b1 -> a1, a2 (all targets
  // inside), b1 -> the selection (outside) and b2 -> a1, b1 (mixed).
  struct Config {
    qn_resource_handle nodes, selected, top, inner, other;
    qn_resource_handle fromInside, allInside, outside, mixed;
    Resource *b1, *b2;
  };
  Config defineConfiguration() {
    Config c{};
    Resource* a1 = member("a1");
    Resource* a2 = member("a2");
    c.b1 = member("b1");
    c.b2 = member("b2");
    const cfgtest::HandleArray peerNodes({*node1_->getRsrcHndl(), *node2_->getRsrcHndl()});
    c.nodes = answered(equ_, {text(kEquName, "nodes"), text(kEquMemberClass, "Quor.PeerNode"),
                              rgtest::arrayValue(kEquMembership, QN_RSRC_HANDLE_PTR_ARRAY, peerNodes.get())});
    c.selected = answered(equ_, {text(kEquName, "a-apps"), text(kEquMemberClass, "Quor.Application"),
                                 text(kEquSelectString, "Name like 'a%'")});
    c.top = defineGroup("top", c.nodes);
    c.inner = defineGroup("inner", c.nodes);
    c.other = defineGroup("other", *peers_->getRsrcHndl());
    place(*a1->getRsrcHndl(), "top");
    place(*a2->getRsrcHndl(), "inner");
    place(c.inner, "top");
    place(*c.b1->getRsrcHndl(), "other");
    place(*c.b2->getRsrcHndl(), "other");
    c.fromInside = relate(*a2->getRsrcHndl(), {*a1->getRsrcHndl()}, STARTAFTER);
    c.allInside = relate(*c.b1->getRsrcHndl(), {*a1->getRsrcHndl(), *a2->getRsrcHndl()}, DEPENDSON);
    c.outside = relate(*c.b1->getRsrcHndl(), {c.selected}, DEPENDSONANY);
    c.mixed = relate(*c.b2->getRsrcHndl(), {*a1->getRsrcHndl(), *c.b1->getRsrcHndl()}, STARTAFTER);
    EXPECT_TRUE(updtest::eventually([&] { return runner_->idle() && ctl_->idle(); }));
    return c;
  }

  static std::uint32_t storedRows(RsrcRccp* rccp) {
    moxa_rmf::RMRowSet* set = rccp->getTable()->selectAll();
    const std::uint32_t n = set->getRowCount();
    rccp->getTable()->freeRowSet(set);
    return n;
  }
  static bool storedRow(RsrcRccp* rccp, const qn_resource_handle& h) {
    const char* column = "ResourceHandle";
    rm_attribute_value v{};
    qn_value_t key{};
    key.rh = const_cast<qn_resource_handle*>(&h);
    try {
      rccp->getTable()->getKeyedValues(QN_RSRC_HANDLE_PTR, key, &column, 1, &v);
    } catch (const std::exception&) {
      return false;
    }
    RMFreeAttributeValues(&v, 1, 0);
    return true;
  }
  static std::string handleKey(const qn_resource_handle& h) {
    return std::string(reinterpret_cast<const char*>(&h), sizeof h);
  }
  // The stored targets of a relationship row.
  std::vector<std::string> storedTargets(const qn_resource_handle& h) {
    const char* column = "Target";
    rm_attribute_value v{};
    qn_value_t key{};
    key.rh = const_cast<qn_resource_handle*>(&h);
    std::vector<std::string> out;
    try {
      rel_->getTable()->getKeyedValues(QN_RSRC_HANDLE_PTR, key, &column, 1, &v);
    } catch (const std::exception&) {
      return out;
    }
    if (v.rm_data_type == QN_RSRC_HANDLE_PTR_ARRAY && v.rm_value.array != nullptr)
      for (std::uint32_t i = 0; i < v.rm_value.array->element_count; ++i)
        out.push_back(handleKey(*v.rm_value.array->elements[i].rh));
    RMFreeAttributeValues(&v, 1, 0);
    return out;
  }

  EquivalencyRccp* equ_ = nullptr;
  ResourceGroupRccp* rg_ = nullptr;
  ManagedResourceRccp* mr_ = nullptr;
  ManagedRelationshipRccp* rel_ = nullptr;
  std::deque<Known> known_;
};

TEST_F(RoundTrip, TheStoredConfigurationIsRebuiltIntoTheSameObjectDump) {
  defineConfiguration();
  const std::string before = dump();
  ASSERT_NE(before.find("relationship"), std::string::npos) << before;

  restart();
  const std::string after = dump();

  EXPECT_EQ(before, after);
}

// Undefined through its class, a group with a nested group, members and
// relationships leaves no row of its own, of its members or of the
// relationships that named only them, and no object, link or count.
TEST_F(RoundTrip, UndefiningAGroupThroughItsClassLeavesNoRowObjectLinkOrCountBehind) {
  const Config c = defineConfiguration();
  RG* other = static_cast<RG*>(core_->findRsrcByRH(LISTRG, &c.other, false));
  auto* nodes = static_cast<Equivalency*>(core_->findRsrcByRH(LISTEQU, &c.nodes, false));
  ASSERT_NE(other, nullptr);
  ASSERT_NE(nodes, nullptr);
  const int otherMembers = other->getMemberCnt(), otherInvalid = other->getInvalidCt();
  const int nodesMembers = nodes->getMemberCnt();
  const std::uint32_t equRows = storedRows(equ_);
  for (ResBase* r = core_->getFirst(LISTMGDREL, false); r != nullptr; r = core_->getNext(LISTMGDREL, false))
    ASSERT_EQ(storedRows(rg_), 3u);
  ASSERT_EQ(storedRows(mr_), 5u);
  ASSERT_EQ(storedRows(rel_), 4u);

  moxa_rmf2v::RMUndefineResourcesResponse u;
  rg_->undefineResources(&u, &c.top, 1, nullptr);
  ASSERT_TRUE(u.isComplete());
  const auto a = rgtest::answers(u);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].code, 0) << a[0].text;
  ASSERT_TRUE(updtest::eventually([&] { return runner_->idle() && ctl_->idle(); }));
  WEXAQ::runDeleteList();

  // Rows: the groups' and their memberships' go; of the relationships, the
  // ones from inside and the one whose targets were all inside go, the one
  // with a target left outside is rewritten to it, the one outside stays.
  EXPECT_EQ(storedRows(rg_), 1u);
  EXPECT_EQ(storedRows(mr_), 2u);
  EXPECT_EQ(storedRows(rel_), 2u);
  EXPECT_FALSE(storedRow(rel_, c.fromInside));
  EXPECT_FALSE(storedRow(rel_, c.allInside));
  EXPECT_TRUE(storedRow(rel_, c.outside));
  EXPECT_EQ(storedTargets(c.mixed), (std::vector<std::string>{handleKey(*c.b1->getRsrcHndl())}));
  EXPECT_EQ(storedRows(equ_), equRows);

  // Objects and links.
  for (const qn_resource_handle* h : {&c.top, &c.inner})
    EXPECT_EQ(core_->findRsrcByRH(LISTRG, h, false), nullptr);
  for (const qn_resource_handle* h : {&c.fromInside, &c.allInside})
    EXPECT_EQ(core_->findRsrcByRH(LISTMGDREL, h, false), nullptr);
  for (ResBase* root = core_->getFirst(LISTROOT, false); root != nullptr;
       root = core_->getNext(LISTROOT, false)) {
    RG* base = static_cast<Root*>(root)->getBaseRG(false);
    EXPECT_TRUE(base != nullptr && core_->findRsrcByRH(LISTRG, base->getRsrcHndl(), false) == base);
  }
  auto* mixed = static_cast<ManagedRelationship*>(core_->findRsrcByRH(LISTMGDREL, &c.mixed, false));
  ASSERT_NE(mixed, nullptr);
  EXPECT_EQ(names(mixed->getPtr(MBRS, false, false)), "'b1'");
  EXPECT_EQ(c.b1->getSize(TGTS_OF, false), 1u);  // the mixed one's only target now
  EXPECT_EQ(c.b1->getSize(SRC_OF, false), 1u);   // the one outside
  EXPECT_EQ(c.b2->getSize(SRC_OF, false), 1u);   // the mixed one
  EXPECT_EQ(names(nodes->getPtr(RG_ALLOWEDNODES, false, false)), "");
  for (const char* gone : {"a1", "a2", "inner"}) {
    const auto entries = core_->dumpEntries(ZenorCoreView::kMgdRsrc);
    EXPECT_TRUE(std::none_of(entries.begin(), entries.end(), [&](const auto& e) { return e.name == gone; }))
        << gone;
  }

  for (ResBase* r = core_->getFirst(LISTMGDREL, false); r != nullptr; r = core_->getNext(LISTMGDREL, false))
    // Counts of what stays.
    EXPECT_EQ(other->getMemberCnt(), otherMembers);
  EXPECT_EQ(other->getInvalidCt(), otherInvalid);
  EXPECT_EQ(nodes->getMemberCnt(), nodesMembers);
}

}  // namespace

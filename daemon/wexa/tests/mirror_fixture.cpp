/*
 * Builds small configurations of nodes, resources, groups, equivalencies and relationships in
 * memory, has the bridge mirror them into the real engine and reads back what the engine holds.
 * The set-up defines two nodes; a test then links objects with the builders, names the top ones to
 * the bridge and pushes them in a sequence. The fixture owns what the builders make, so their
 * pointers are good until TearDown. The bridge used here can also write down the engine's orders
 * instead of acting on them, and copy the model's text at the end of a work item. WebFixture adds
 * a ready group and leaves a sequence open for the test.
 */
#include "mirror_fixture.h"

#include <regex>
#include <utility>

#include "morvane/objects/Root.h"
#include "morvane/wexa/ActionResults.h"
#include "morvane/wexa/EngineNames.h"
#include "wexae_dump.h"

namespace wexa_test {

void MirrorFixture::SetUp() {
  installEngineNamer();
  ASSERT_EQ(bridge.beginSequence(), RC_OK);
  ASSERT_EQ(bridge.initializeCluster(), RC_OK);
  alpha = node("alpha");
  beta = node("beta");
  ASSERT_EQ(bridge.defineNode(alpha), RC_OK);
  ASSERT_EQ(bridge.defineNode(beta), RC_OK);
  // With closeSetUp false the sequence stays open, so the nodes and the test's own configuration
  // go in together and the test must end it.
  if (closeSetUp) {
    ASSERT_EQ(bridge.endSequence(nullptr, nullptr, nullptr, nullptr), RC_OK);
  }
}

int DumpingBridge::endWorkitem(char** output) {
  // Copied before the base class ends the work item, so the text shows what was mirrored and not
  // what the engine made of it. The flag clears itself: one request captures one sequence.
  if (capture) {
    captured.clear();
    IXOwriteModelText(engine(), &captured);
    capture = false;
  }
  return WexaBridge::endWorkitem(output);
}

bool DumpingBridge::getActions(ActionList* actions) {
  // With keepOrders set the base class is not called and the action list stays untouched, so no
  // order is carried out.
  if (!keepOrders) return WexaBridge::getActions(actions);
  bool redo = false;
  if (observer != nullptr) observer->beginDrain();
  while (AgentOrder* order = AgentQueueDequeue(agentQueue())) {
    const std::string role = getOrderRole(order);
    // Role, id and name joined by spaces, as in "ClusterManager 1 ip/Fixed/Unknown/beta"; the
    // tests compare the whole text.
    seenOrders.push_back(role + " " + std::to_string(getOrderId(order)) + " " + getOrderName(order));
    // The call stands left of the "||" so that it runs for every observation; the other way round,
    // the first redo would keep the rest from the observer.
    if (role == "CMObserver" && observer != nullptr) redo = observer->processObservation(order) || redo;
    // A dequeued order belongs to this loop and is freed after the observer has used it.
    delete_AgentOrder(order);
  }
  return redo;
}

std::string readableModel(const std::string& text) {
  // Addresses differ from run to run, so a quoted value such as "0x7f10 1000 1" is written as "@
  // 1000 1".
  static const std::regex address("\"0x[0-9a-f]+ ");
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    // A last line without a newline: for "ab" the end becomes 1, the whole "ab" is taken, and the
    // next start of 2 ends the loop.
    if (end == std::string::npos) end = text.size() - 1;
    const std::string line = text.substr(at, end - at + 1);
    if (line.rfind("  var %", 0) != 0) out += line;
    at = end + 1;
  }
  return std::regex_replace(out, address, "\"@ ");
}

void MirrorFixture::TearDown() {
  // Relationships go first, as they point at the resources and groups freed after them.
  relationships_.clear();
  resources_.clear();
  equivalencies_.clear();
  for (RG* g : groups_) {
    // The root and the companion resource are reached through the group, so both are fetched
    // before it is deleted, and the group lets go of its root first.
    Root* root = g->getRoot();
    Resource* companion = g->getRGToRsrc(false);
    g->setRoot(nullptr);
    delete root;
    delete companion;
    delete g;
  }
  groups_.clear();
}

Node* MirrorFixture::node(const char* name) {
  // Numbers follow the order of the calls: the first node is 1 with 101, the second 2 with 102.
  const auto n = static_cast<std::uint32_t>(nodes_.size() + 1);
  nodes_.push_back(std::make_unique<Node>(n, 100 + n));
  nodes_.back()->setName(name);
  nodes_.back()->setState(NODE_UP);
  return nodes_.back().get();
}

RG* MirrorFixture::group(const char* name, std::uint32_t memberLocation, tarn_opstate_t nominal,
                         std::vector<ResBase*> allowed) {
  // Counts up with the groups, so each one made in a test has a handle and an id of its own.
  const auto id = static_cast<std::uint32_t>(groups_.size() + 1);
  qn_resource_handle h{0x1000, id, 0, 0, 0};
  auto* g = new RG(name, &h, memberLocation, 3 + id, nominal);
  groups_.push_back(g);
  for (ResBase* a : allowed) g->chgResinList(CHG_ADD, ALLOWEDNODES, a, false, true);
  g->setValid(true, false);
  return g;
}

// The node may be null, which gives a resource that the mirror cannot name.
Resource* MirrorFixture::fixed(const char* name, Node* on) {
  resources_.push_back(std::make_unique<Resource>(RSRC_FIXED));
  Resource* r = resources_.back().get();
  r->setName(name);
  r->setNode(on);
  r->setMandatory(1);
  r->setValid(true, false);
  return r;
}

Resource* MirrorFixture::aggregate(const char* name, std::uint32_t type, std::vector<Node*> on) {
  resources_.push_back(std::make_unique<Resource>(type));
  Resource* r = resources_.back().get();
  r->setName(name);
  r->setMandatory(1);
  r->setInstances(static_cast<std::uint32_t>(on.size()));
  // As its selection would have matched them at definition.
  r->setInitialMemberCount(static_cast<std::uint32_t>(on.size()));
  r->setValid(true, false);
  for (Node* n : on) {
    r->chgResinList(CHG_ADD, NODELIST, n, false, true);
    // Each constituent has the aggregate's name and differs by its node. It is stored after the
    // aggregate; r stays good while the vector grows, since the vector holds pointers.
    Resource* c = fixed(name, n);
    r->chgResinList(CHG_ADD, MBRS, c, false, true);
  }
  return r;
}

Equivalency* MirrorFixture::equivalency(const char* name, std::vector<ResBase*> members,
                                        ResSelPolicy policy) {
  equivalencies_.push_back(std::make_unique<Equivalency>(1, policy));
  Equivalency* e = equivalencies_.back().get();
  e->setName(name);
  for (ResBase* m : members) e->chgResinList(CHG_ADD, MBRS, m, false, true);
  e->setValid(true, false);
  return e;
}

RG* MirrorFixture::parallelGroup(const char* name, std::vector<ResBase*> allowed,
                                 std::uint32_t recoveryPolicy, std::vector<OrderedMember> members) {
  RG* g = group(name, 0, TARN_OPSTATE_ONLINE, std::move(allowed));
  g->setObjectID(6);
  g->setRecoveryPolicy(recoveryPolicy);
  for (const OrderedMember& m : members) {
    Resource* r = fixed(m.name, m.on);
    // The Ordering is set apart from the place in the list, so a test can make the two disagree.
    r->setOrdering(m.ordering);
    add(g, r);
  }
  return g;
}

void MirrorFixture::add(RG* container, ResBase* member) {
  ResBase* entry = member;
  if (member->getKind() == RESGROUP) {
    auto* nested = static_cast<RG*>(member);
    nested->setOuter(container);
    // A nested group is entered in the member list through its companion resource, not as the
    // group itself.
    entry = nested->getRGToRsrc(false);
  }
  container->chgResinList(CHG_ADD, MBRS, entry, false, true);
}

ManagedRelationship* MirrorFixture::relate(ResBase* source, Relationship rel, Conditional cond,
                                           std::vector<ResBase*> targets) {
  relationships_.push_back(std::make_unique<ManagedRelationship>(rel, cond));
  ManagedRelationship* r = relationships_.back().get();
  // A group as source is likewise replaced by its companion resource; targets are entered as they
  // were given.
  ResBase* src = source->getKind() == RESGROUP ? static_cast<RG*>(source)->getRGToRsrc(false) : source;
  r->setSource(src);
  src->chgResinList(CHG_ADD, SRC_OF, r, false, true);
  auto* members = new ResBasePtrList();
  for (ResBase* t : targets) members->push_back(t);
  r->chgList(CHG_ADD, TGTS_OF, members, false);
  r->setPtr(MBRS, members, false, false);
  return r;
}

void MirrorFixture::push() {
  ASSERT_EQ(bridge.beginSequence(), RC_OK);
  EXPECT_EQ(bridge.endSequence(nullptr, nullptr, nullptr, nullptr), RC_OK) << bridge.errorText();
}

void MirrorFixture::openPush() {
  ASSERT_EQ(bridge.beginSequence(), RC_OK);
  // Mirrors the configuration now and leaves the sequence open, so a test can look at the engine
  // before it evaluates. closePush() has to follow.
  bridge.Sync_Config();
  EXPECT_EQ(bridge.rc(), RC_OK) << bridge.errorText();
}

void MirrorFixture::closePush() {
  EXPECT_EQ(bridge.endSequence(nullptr, nullptr, nullptr, nullptr), RC_OK) << bridge.errorText();
}

Ixo_Int MirrorFixture::var(const std::string& res, const char* name) {
  IxoResource* r = find(res);
  EXPECT_NE(r, nullptr) << res;
  // A missing resource fails the test and reads as -1; text() below gives an empty string for it
  // without a failure.
  return r != nullptr ? IXOResourceGetVarInt(r, name) : -1;
}

std::string MirrorFixture::text(const std::string& res, const char* name) {
  IxoResource* r = find(res);
  const char* t = r != nullptr ? IXOResourceGetVarStr(r, name) : nullptr;
  return t != nullptr ? t : "";
}

std::vector<std::string> MirrorFixture::out(const std::string& res) {
  std::vector<std::string> seen;
  IxoResource* r = find(res);
  if (r == nullptr) return seen;
  IXOResourceForEachRelationshipPartner(
      r, 0,
      [](const char* rel, const char* partner, void* c) {
        // One entry per partner, as relationship, ">" and partner name.
        static_cast<std::vector<std::string>*>(c)->push_back(std::string(rel) + ">" + partner);
        return 1;
      },
      &seen);
  return seen;
}

std::string MirrorFixture::model() {
  std::string t;
  IXOwriteModelText(bridge.engine(), &t);
  return readableModel(t);
}

void WebFixture::SetUp() {
  MirrorFixture::SetUp();
  web = group("web", 0, TARN_OPSTATE_ONLINE, {alpha});
  apache = fixed("apache", alpha);
  const qn_resource_handle h{0x2000, 7, 8, 9, 10};
  apache->setRsrcHndl(&h);
  add(web, apache);
  bridge.defineResource(web);
  push();
  // Left open for the test body, with web already in the engine; TearDown ends it.
  ASSERT_EQ(bridge.beginSequence(), RC_OK);
}

void WebFixture::TearDown() {
  ActionList rest;
  // Ended before the base class frees the objects that were defined to the bridge. The result is
  // not checked, and the actions collected are freed here because nobody carries them out.
  bridge.endSequence(&rest, nullptr, nullptr, nullptr);
  for (Action* a : rest) freeAction(a);
  MirrorFixture::TearDown();
}

}  // namespace wexa_test

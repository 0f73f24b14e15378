/*
 * Builds a small daemon core for a test, fills it with linked objects and takes it all apart
 * again. SetUp publishes the core through globals and registers the class table, and the maker
 * methods then add objects to the core's lists and link them by hand, without running the
 * configuration checks. Makers of groups, resources, equivalencies and nodes also note their
 * objects in the fixture's vectors, which TearDown walks to unlink and delete them while the core
 * still exists. Two helpers serve the checks' input and output: a handle array and the text of an
 * error.
 */
#include "config_verify_support.h"

#include <cstdlib>

#include "morvane/objects/Equivalency.h"
#include "morvane/objects/ManagedRelationship.h"
#include "morvane/objects/Node.h"
#include "morvane/objects/ObjChg.h"
#include "morvane/objects/RG.h"
#include "morvane/objects/Resource.h"
#include "morvane/objects/Root.h"
#include "morvane/shell/Group.h"

namespace cfgtest {

// A null error and a message that cannot be formatted both give "", so a test searching for words
// fails on the comparison instead of crashing.
std::string text(const cu_error_t* e) {
  if (e == nullptr) return "";
  char* t = nullptr;
  if (cu_get_errmsg_1(const_cast<cu_error_t*>(e), &t) != 0 || t == nullptr) return "";
  std::string s(t);
  cu_rel_errmsg_1(t);
  return s;
}

HandleArray::HandleArray(const std::vector<qn_resource_handle>& handles) : handles_(handles) {
  // One value more than needed is allocated, so an empty vector still gives a block with one
  // unused slot: 2 handles take 3 slots, with element_count 2. The elements point into this
  // object's own copy, so handles_ must not be resized afterwards.
  array_ =
      static_cast<qn_array_t*>(std::malloc(sizeof(qn_array_t) + (handles_.size() + 1) * sizeof(qn_value_t)));
  array_->element_count = static_cast<std::uint32_t>(handles_.size());
  for (std::size_t i = 0; i < handles_.size(); ++i) array_->elements[i].rh = &handles_[i];
}
HandleArray::~HandleArray() { std::free(array_); }

void dropThreadTrees() {
  TreeList& trees = Trees();
  while (!trees.empty()) {
    Root* root = trees.front();
    // Off the list before the reference goes, so the list never keeps an entry whose reference was
    // given back.
    trees.pop_front();
    root->decRef(false);
  }
}

void ConfigFixture::SetUp() {
  // A tree an earlier test left on this thread's list is of a core that
  // has gone: a failure, and forgotten untouched.
  if (!Trees().empty()) {
    ADD_FAILURE() << Trees().size() << " tree(s) of an earlier test wait on this thread";
    Trees().clear();
  }
  // mkdtemp writes the final name over the X's, so this must be a writable array and not a pointer
  // to a literal.
  char tmpl[] = "/tmp/config_verify_XXXXXX";
  dir_ = mkdtemp(tmpl);
  setenv("QN_ROOT", dir_.c_str(), 1);
  // The pools and the provider factory are in place before the core is constructed, and TearDown
  // clears them after the core is deleted.
  gpUpdCtl = &pools_;
  ZENOR::setProviderFactory([](ZENOR*) -> Provider* { return new Provider(); });
  core_ = new ZENOR(nullptr);
  gpZENOR.store(core_);
  tarnCore_ = std::make_unique<ZenorTarnCore>(core_);
  setTarnCore(tarnCore_.get());
  core_->createDefaultObjects();
  struct Slot {
    int list;
    std::uint16_t id;
    const char* name;
  };
  for (Slot s : {Slot{LISTNODE, kNodeClass, "Quor.PeerNode"}, Slot{LISTEQU, kEquClass, "Quor.Equivalency"},
                 Slot{LISTRG, kRGClass, "Quor.ResourceGroup"},
                 Slot{LISTMGDRSRC, kMgdRsrcClass, "Quor.ManagedResource"},
                 Slot{LISTMGDREL, kRelClass, "Quor.ManagedRelationship"}}) {
    core_->setZENORclass(s.list, s.id);
    classes_.push_back(std::make_unique<ClassInfo>(s.id, 0, s.name));
    classes_.back()->setMyClass(true);
    // The maps get plain pointers under both id and name; classes_ owns the objects and outlives
    // the core, which TearDown deletes.
    core_->mapInsert(s.id, classes_.back().get());
    core_->mapInsert(s.name, classes_.back().get());
  }
  for (auto [id, name] : {std::pair<std::uint16_t, const char*>{kAppClass, "Quor.Application"},
                          std::pair<std::uint16_t, const char*>{kIpClass, "Quor.ServiceIP"}}) {
    // Known in full: no query goes out for them.
    classes_.push_back(std::make_unique<ClassInfo>(id, kClsHasCtrlInterface, name));
    classes_.back()->setClsAttrAvail(true);
    classes_.back()->setAttrNameAvail(true);
    classes_.back()->setStateQueried(kQueriedAllStates);
    core_->mapInsert(id, classes_.back().get());
    core_->mapInsert(name, classes_.back().get());
  }
  core_->setHasClsInfo(true);
}

void ConfigFixture::TearDown() {
  dropThreadTrees();
  // Relationships first (they leave the core's list), then the objects
  // they linked; every destructor takes its object out of its links.
  while (ResBase* rel = core_->getFirst(LISTMGDREL, false)) delete rel;
  for (Resource* r : resources_) {
    core_->removeThis(LISTMGDRSRC, r);
    delete r;
  }
  for (Equivalency* e : equivalencies_) {
    core_->removeThis(LISTEQU, e);
    delete e;
  }
  // Newest first: group() needs the outer group to exist already, so a nested group it made is
  // deleted before its outer one.
  for (auto it = groups_.rbegin(); it != groups_.rend(); ++it) {
    RG* g = *it;
    // Root and companion are read while the group still has them; both are needed after
    // setRoot(nullptr).
    Root* root = g->getRoot();
    Resource* companion = g->getRGToRsrc(false);
    g->setRoot(nullptr);
    core_->removeThis(LISTRG, g);
    // A nested group shares its outer group's tree.
    if (root != nullptr && root->getBaseRG(false) == g) {
      core_->removeThis(LISTROOT, root);
      delete root;
    }
    delete companion;
    delete g;
  }
  for (Node* n : nodes_) delete n;  // it leaves the node list itself
  // The Tarn view was built over core_, so it is unregistered and destroyed before the core goes.
  setTarnCore(nullptr);
  tarnCore_.reset();
  gpZENOR.store(nullptr);
  delete core_;
  ZENOR::setProviderFactory(nullptr);
  gpUpdCtl = nullptr;
  unsetenv("QN_ROOT");
  std::string cmd = "rm -rf '" + dir_ + "'";
  if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
}

qn_resource_handle ConfigFixture::handle(std::uint16_t classId, bool fixed) {
  qn_resource_handle h;
  // The serial goes up before use, from 100, so a test's first handle carries 101 and no two
  // handles of a test are equal.
  cu_mk_resource_handle_1(classId, 1, fixed ? 1 : 0, ++serial_, 9, &h);
  return h;
}

RG* ConfigFixture::group(const char* name, std::uint32_t location, std::uint32_t priority, RG* outer) {
  qn_resource_handle h = handle(kRGClass);
  auto* g = new RG(name, &h, location, priority, TARN_OPSTATE_OFFLINE);
  groups_.push_back(g);
  if (outer != nullptr) {
    // The outer group's member is the companion resource, not the group itself, so both the
    // group's outer link and the companion's group are set.
    Resource* companion = g->getRGToRsrc(false);
    g->setOuter(outer);
    companion->setRG(outer);
    outer->chgResinList(CHG_ADD, MBRS, companion, false, true);
  }
  return g;
}

Resource* ConfigFixture::resource(const char* name, std::uint32_t type, RG* in, std::uint16_t classId) {
  auto* r = new Resource(type);
  // The handle is made as a fixed one whatever `type` says: resource("conc", 2) is concurrent
  // through its constructor argument alone.
  qn_resource_handle h = handle(classId);
  r->setRsrcHndl(&h);
  r->setName(name);
  r->setClassInfo(cls(classId));
  core_->enqueue(LISTMGDRSRC, r);
  resources_.push_back(r);
  if (in != nullptr) join(in, r);
  return r;
}

void ConfigFixture::join(RG* g, Resource* r) {
  r->setRG(g);
  // The member shares its group's tree, so the group must have its root by now.
  r->setRoot(g->getRoot());
  r->setMgdRes(true);
  g->chgResinList(CHG_ADD, MBRS, r, false, true);
}

Equivalency* ConfigFixture::equivalency(const char* name, const char* memberClass,
                                        const std::vector<ResBase*>& members) {
  auto* e = new Equivalency(1, ANY);
  qn_resource_handle h = handle(kEquClass);
  e->setRsrcHndl(&h);
  e->setName(name);
  e->setMbrClass(memberClass);
  core_->enqueue(LISTEQU, e);
  equivalencies_.push_back(e);
  for (ResBase* m : members) {
    // Linked from both ends, as a check may start from the member or from the equivalency.
    m->chgResinList(CHG_ADD, EQUIVS, e, false, true);
    e->chgResinList(CHG_ADD, MBRS, m, false, true);
  }
  return e;
}

Node* ConfigFixture::node(const char* name, std::uint32_t number) {
  qn_resource_handle h = handle(kNodeClass);
  auto* n = new Node(name, number, 0x1000u + number, &h, true, 1);
  nodes_.push_back(n);
  return n;
}

ManagedRelationship* ConfigFixture::relate(Resource* source, const std::vector<ResBase*>& targets,
                                           std::uint32_t kind, std::uint32_t condition, const char* name) {
  qn_resource_handle h = handle(kRelClass);
  auto* rel = new ManagedRelationship(&h, source->getRsrcHndl(), static_cast<Relationship>(kind),
                                      static_cast<Conditional>(condition), name);
  rel->setSource(source);
  source->chgResinList(CHG_ADD, SRC_OF, rel, false, true);
  // One heap list serves both calls. It is handed to the relationship last and is not freed here.
  // No vector notes the relationship either: TearDown finds it through LISTMGDREL.
  auto* members = new ResBasePtrList(targets.begin(), targets.end());
  rel->chgList(CHG_ADD, TGTS_OF, members, false);
  rel->setPtr(MBRS, members, false, false);
  return rel;
}

}  // namespace cfgtest

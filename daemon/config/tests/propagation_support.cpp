/*
 * Records what a definition change writes to the registry and what work it offers the engine, so
 * that tests can compare both with what they expect. Registry changes are staged in the RMVerUpd
 * that the update seam hands out; commit() applies them to the tree, and the host callbacks note
 * each one in seen_. Engine work goes through gpWEXAQ to a queue that notes the item and discards
 * it without running it. The fixture puts both seams in place after the base fixture's set-up.
 * Seeded rows are staged like other changes, so a test that counts commits must commit its seeds
 * first.
 */
#include "propagation_support.h"

#include <algorithm>
#include <cstdlib>

#include "morvane/objects/Equivalency.h"
#include "morvane/objects/Node.h"
#include "morvane/objects/ObjChg.h"
#include "morvane/objects/RG.h"
#include "morvane/objects/Resource.h"
#include "morvane/shell/WorkBlock.h"
#include "moxa_rmf/RMClassRecords.h"

namespace cfgtest {
namespace {

using moxa_rmf::RMPersAttrDefs;
// kKey marks the handle column that identifies a row, kCol the remaining columns.
constexpr std::uint32_t kKey = 0x32;
constexpr std::uint32_t kCol = 0x07;

// A column's position is its attribute id, as seed() shows by writing the handle as attribute 0.
// Moving or inserting a row shifts the ids that the commits report.
const RMPersAttrDefs kGroupRows[] = {
    {"ResourceHandle", QN_RSRC_HANDLE_PTR, nullptr, nullptr, 0, kKey, {2}},
    {"Name", QN_CHAR_PTR, nullptr, nullptr, 0, kCol, {2}},
    {"MemberLocation", QN_UINT32, nullptr, nullptr, 0, kCol, {2}},
    {"Priority", QN_UINT32, nullptr, nullptr, 0, kCol, {2}},
    {"NominalState", QN_UINT32, nullptr, nullptr, 0, kCol, {2}},
    {"AllowedNode", QN_RSRC_HANDLE_PTR, nullptr, nullptr, 0, kCol, {2}},
    {"Subscription", QN_UINT32, nullptr, nullptr, 0, kCol, {2}},
    {"ExcludedList", QN_RSRC_HANDLE_PTR_ARRAY, nullptr, nullptr, 0, kCol, {2}},
};
const RMPersAttrDefs kMemberRows[] = {
    {"ResourceHandle", QN_RSRC_HANDLE_PTR, nullptr, nullptr, 0, kKey, {2}},
    {"Name", QN_CHAR_PTR, nullptr, nullptr, 0, kCol, {2}},
    {"ManagedResource", QN_RSRC_HANDLE_PTR, nullptr, nullptr, 0, kCol, {2}},
    {"Mandatory", QN_UINT32, nullptr, nullptr, 0, kCol, {2}},
    {"MemberOf", QN_CHAR_PTR, nullptr, nullptr, 0, kCol, {2}},
};
const RMPersAttrDefs kRelRows[] = {
    {"ResourceHandle", QN_RSRC_HANDLE_PTR, nullptr, nullptr, 0, kKey, {2}},
    {"Name", QN_CHAR_PTR, nullptr, nullptr, 0, kCol, {2}},
    {"Source", QN_RSRC_HANDLE_PTR, nullptr, nullptr, 0, kCol, {2}},
    {"Target", QN_RSRC_HANDLE_PTR_ARRAY, nullptr, nullptr, 0, kCol, {2}},
};
const RMPersAttrDefs kEquRows[] = {
    {"ResourceHandle", QN_RSRC_HANDLE_PTR, nullptr, nullptr, 0, kKey, {2}},
    {"Name", QN_CHAR_PTR, nullptr, nullptr, 0, kCol, {2}},
    {"MemberClass", QN_CHAR_PTR, nullptr, nullptr, 0, kCol, {2}},
    {"SelectString", QN_CHAR_PTR, nullptr, nullptr, 0, kCol, {2}},
    {"Membership", QN_RSRC_HANDLE_PTR_ARRAY, nullptr, nullptr, 0, kCol, {2}},
};

// Fills in the name, the columns and their number and leaves the other parts null or zero. n is
// passed by hand, so it has to change together with the table's rows.
constexpr moxa_rmf::RMClassDef def(const char* name, const RMPersAttrDefs* rows, std::uint32_t n) {
  return {name,    0x15, nullptr, nullptr, nullptr, nullptr, 0,       rows, n,
          nullptr, 0,    nullptr, 0,       nullptr, 0,       nullptr, 0};
}
const moxa_rmf::RMClassDef kGroupDef = def("Quor.ResourceGroup", kGroupRows, 8);
const moxa_rmf::RMClassDef kMemberDef = def("Quor.ManagedResource", kMemberRows, 5);
const moxa_rmf::RMClassDef kRelDef = def("Quor.ManagedRelationship", kRelRows, 4);
const moxa_rmf::RMClassDef kEquDef = def("Quor.Equivalency", kEquRows, 5);
// Ties each object type to its class; the same id comes back in the commit callbacks as o.id and
// becomes Commit::type.
const moxa_rmf::RMVerUpdObject kObjects[] = {{0xff, kRegResourceGroup, &kGroupDef},
                                             {0xff, kRegManagedResource, &kMemberDef},
                                             {0xff, kRegManagedRelationship, &kRelDef},
                                             {0xff, kRegEquivalency, &kEquDef}};

// Notes attribute ids, not values, plus the length of a handle array. A change of attribute 3 to
// an array of one handle gives attrs {3} and arrayLength 1; a null array gives 0, and -1 remains
// when no array was written.
Commit record(const char* what, const moxa_rmf::RMVerUpdObject& o, const qn_resource_handle& h,
              const rm_attribute_value* v, std::uint32_t n) {
  Commit c;
  c.what = what;
  c.type = o.id;
  c.handle = h;
  for (std::uint32_t i = 0; i < n; ++i) {
    c.attrs.push_back(v[i].rm_attribute_id);
    if (v[i].rm_data_type == QN_RSRC_HANDLE_PTR_ARRAY)
      c.arrayLength =
          v[i].rm_value.array != nullptr ? static_cast<int>(v[i].rm_value.array->element_count) : 0;
  }
  return c;
}

}  // namespace

// RMVerUpd gets this object as its host during construction, which works because tree_ is declared
// before upd_ and so already exists. The tree is mounted for this step and again in commit(), not
// in between.
RecordingRegistry::RecordingRegistry(const std::string& file) : tree_(file) {
  tree_.mountTree();
  upd_ = std::make_unique<moxa_rmf2v::RMVerUpd>(kObjects, 4, this, "UT", nullptr);
  tree_.unmountTree();
}

void RecordingRegistry::newResourceCommitted(const moxa_rmf::RMVerUpdObject& o, const qn_resource_handle& h,
                                             const rm_attribute_value* v, std::uint32_t n) {
  seen_.push_back(record("new", o, h, v, n));
}
void RecordingRegistry::chgResourceCommitted(const moxa_rmf::RMVerUpdObject& o, const qn_resource_handle& h,
                                             const rm_attribute_value* v, std::uint32_t n) {
  seen_.push_back(record("chg", o, h, v, n));
}
// A deletion carries no values, so its attrs stay empty and its arrayLength stays -1.
void RecordingRegistry::delResourceCommitted(const moxa_rmf::RMVerUpdObject& o, const qn_resource_handle& h) {
  seen_.push_back(record("del", o, h, nullptr, 0));
}

void RecordingRegistry::seed(std::uint32_t type, const qn_resource_handle& h) {
  // The attribute value takes a pointer to a non-const handle, hence the copy.
  qn_resource_handle key = h;
  rm_attribute_value v{};
  v.rm_attribute_id = 0;
  v.rm_data_type = QN_RSRC_HANDLE_PTR;
  v.rm_value.rh = &key;
  upd_->addResource(type, &h, &v, 1);
}

// Returns the changes of this call alone, since seen_ is emptied first. With nothing staged the
// buffer is null and the result is empty, without mounting the tree.
std::vector<Commit> RecordingRegistry::commit() {
  seen_.clear();
  const void* buffer = nullptr;
  std::uint32_t length = 0;
  upd_->getUpdates(&buffer, &length);
  if (buffer == nullptr) return {};
  tree_.mountTree();
  upd_->applyUpdates(buffer, length);
  upd_->commitUpdates();
  tree_.unmountTree();
  // Drops the staged changes after the buffer's last use; left in place, they would be applied
  // again by the next commit.
  upd_->clearUpdates();
  return seen_;
}

// Takes over the item: what the tests compare is copied out first, then the item is returned to
// gpUpdCtl. The object pointer is kept as it is and may outlive its object, so tests should
// compare it and not follow it.
void RecordingQueue::enqueue(WorkBlock* work, bool /*locked*/) {
  if (work == nullptr) return;
  // parm.b is what the node commands carry; other items fill the
  // parameters with other members.
  const int selector = work->getReason();
  const bool b = (selector == INCLUDE_NODE || selector == EXCLUDE_NODE) && work->parm.b;
  items.push_back({selector, static_cast<ResBase*>(work->getResOwner()), b});
  if (selector == SET_PUBLISHER) std::free(work->parm.vp);  // the item's copy
  if (gpUpdCtl != nullptr) gpUpdCtl->deleteResWork(work);
}

void PropagationFixture::SetUp() {
  // The base set-up comes first because the lines below use its dir_, its core_ and the queue it
  // left in gpWEXAQ.
  ConfigFixture::SetUp();
  reg_ = std::make_unique<RecordingRegistry>(dir_ + "/registry.db");
  upd_ = std::make_unique<OpenUpdates>(&reg_->upd());
  gpUpdCtl = upd_.get();
  coreQueue_ = gpWEXAQ;
  gpWEXAQ = &queue_;
  // A master in configuration: commands may update too.
  core_->setInCluster(1);
  core_->setMaster(true);
  core_->setInConfig(true);
  core_->setMasterID(1);
}

void PropagationFixture::TearDown() {
  // What went while the (recording) engine queue was enabled waits on
  // this thread's delete list for the end of an engine sequence.
  WEXAQ::runDeleteList();
  // The base tear-down gets its own queue back, and the update seam and registry are still alive
  // while it runs. After it, upd_ goes before reg_, because it holds a plain pointer into the
  // registry.
  gpWEXAQ = coreQueue_;
  ConfigFixture::TearDown();
  upd_.reset();
  reg_.reset();
}

// An object sits in the list of its kind, and the other lists stay unchanged, so callers need not
// know which one. One left listed after its undefinition would be deleted a second time.
void PropagationFixture::forget(ResBase* obj) {
  resources_.erase(std::remove(resources_.begin(), resources_.end(), obj), resources_.end());
  groups_.erase(std::remove(groups_.begin(), groups_.end(), obj), groups_.end());
  equivalencies_.erase(std::remove(equivalencies_.begin(), equivalencies_.end(), obj), equivalencies_.end());
  nodes_.erase(std::remove(nodes_.begin(), nodes_.end(), obj), nodes_.end());
}

Resource* PropagationFixture::managed(const char* name, RG* g, std::uint32_t type) {
  Resource* r = resource(name, type, g);
  // The managed-resource handle is separate from the resource's own, and the registry row is
  // staged under it. Tests therefore look for the row's commits by getMgdResHndl.
  const qn_resource_handle mh = handle(kMgdRsrcClass);
  r->setpRcp(nullptr, &mh);
  reg_->seed(kRegManagedResource, mh);
  return r;
}

// Gives copies of the matching items in the order they were queued; a null obj matches items of
// every object.
std::vector<RecordingQueue::Item> PropagationFixture::work(int selector, ResBase* obj) {
  std::vector<RecordingQueue::Item> out;
  for (const auto& i : queue_.items)
    if (i.selector == selector && (obj == nullptr || i.obj == obj)) out.push_back(i);
  return out;
}

}  // namespace cfgtest

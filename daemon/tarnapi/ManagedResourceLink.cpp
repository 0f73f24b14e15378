/*
 * Lets code that knows only the TarnResource interface work on a Resource. tarnLinkOf hands the
 * resource one function that creates its link and one that destroys it, and the link forwards
 * calls to the resource, converting arrays, handles and enum values on the way. Calls that need a
 * node, a class or the managed list go through objectCore() and cope with its being null.
 */
#include "morvane/tarnapi/ManagedResourceLink.h"

#include <vector>

#include "morvane/objects/Node.h"
#include "morvane/objects/Resource.h"
#include "morvane/tarnapi/TarnResource.h"
#include "morvane/objects/ObjectCore.h"

namespace {

// The modification mark of a changed cleanup list.
constexpr long kModCleanupList = 2048;

// A null array gives an empty list. The elements are read as 64-bit numbers, so the array must
// hold that type.
std::vector<std::uint64_t> idsOf(const qn_array_t* a) {
  std::vector<std::uint64_t> ids;
  if (a == nullptr) return ids;
  for (std::uint32_t i = 0; i < a->element_count; ++i) ids.push_back(a->elements[i].u64);
  return ids;
}

class ResourceLink final : public TarnResource {
 public:
  explicit ResourceLink(Resource* r) : r_(r) {}
  ResBase* asObject() override { return r_; }
  const qn_resource_handle* getRsrcHndl() override { return r_->getRsrcHndl(); }
  ClassInfo* getClassInfo() override { return r_->getClassInfo(); }
  const char* getNameConst() override { return r_->getNameConst(); }
  std::int32_t getKind() override { return r_->getKind(); }
  void setKind(std::int32_t kind) override { r_->setKind(static_cast<ResKind>(kind)); }
  void setValid(bool v) override { r_->setValid(v, false); }
  void setHasInfo(bool v) override { r_->setHasInfo(v); }
  // A resource marked for deletion is refused before a reference is tried. Only a true result is
  // to be paired with releaseFromEvent.
  bool holdForEvent() override { return !r_->isMarkedForDeletion() && r_->upRef(false, true); }
  void releaseFromEvent() override {
    Resource* r = r_;  // the release may destroy the resource and this link
    r->decRef(false);
  }
  void setError(const cu_error_t* error) override {
    // The caller's error is const and stays its own, so the resource is given a duplicate; null is
    // passed through.
    r_->setError(error != nullptr ? cu_dup_error_1(error) : nullptr);
  }
  void setState(std::uint32_t opState) override { r_->setState(static_cast<tarn_opstate_t>(opState)); }
  void setOpStateIsInitial(bool v) override { r_->setOpStateIsInitial(v); }
  void setMoveState(std::uint32_t packed, const qn_resource_handle* target) override {
    r_->setMoveState(packed, target);
  }
  void setMoveFromNodes(const qn_array_t* nodes) override { r_->setMoveFromNodes(idsOf(nodes)); }
  void setOpQuorumState(std::uint32_t v) override { r_->setOpQuorumState(v, true); }
  void setHealthState(std::uint32_t v) override { r_->setHealthState(v, true); }
  void setName(const char* name) override { r_->setName(name); }
  void setIPVersion(std::uint32_t v) override { r_->setIPVersion(v); }
  std::uint32_t getType() override { return r_->getType(); }
  void setType(std::uint32_t type) override { r_->setType(type); }
  bool hasNode() override { return r_->getNode() != nullptr; }
  // Returns 1 once bound, or 0 with nothing changed when there is no core or the identifier is
  // unknown. The link is made on both sides: the resource gets its node, and the node's resource
  // list gets the resource.
  int bindFixedNode(std::uint64_t nodeId) override {
    ObjectCore* core = objectCore();
    if (core == nullptr) return 0;
    Node* node = core->findNodeByID(&nodeId);
    if (node == nullptr) return 0;
    r_->setNode(node);
    node->chgResinList(CHG_ADD, RESOURCES, r_, false, false);
    return 1;
  }
  void initTimeoutValues(const TimeoutInputs& t) override {
    // The one stop value fills two neighbouring parameters.
    r_->initTimeoutValues(t.start, t.monitorPeriod, t.monitorTimeout, t.stop, t.stop, t.cleanup, t.runSync);
  }
  void setContainerResource(const qn_resource_handle* container, const char* id) override {
    // cls stays null without a container or a core, and the container is set all the same. Only
    // the low 16 bits of the class identifier are used for the lookup: 0x20005 would look up class
    // 5.
    ObjectCore* core = objectCore();
    ClassInfo* cls =
        container != nullptr && core != nullptr
            ? core->getClsInfo(static_cast<std::uint16_t>(cu_get_resource_class_id(container) & 0xFFFFu))
            : nullptr;
    r_->setContainerResource(container, id, cls);
  }
  bool setCleanupList(const qn_array_t* list) override {
    std::vector<qn_resource_handle> handles;
    // A null list counts as empty and null handles are skipped, so three elements with one null
    // give two handles, held as copies.
    for (std::uint32_t i = 0; list != nullptr && i < list->element_count; ++i)
      if (list->elements[i].rh != nullptr) handles.push_back(*list->elements[i].rh);
    // The modification mark is set only when setCleanupList reports true.
    if (!r_->setCleanupList(handles)) return false;
    r_->attributesModified(kModCleanupList);
    return true;
  }
  bool setNodeList(const qn_array_t* nodeIds) override { return r_->setNodeList(idsOf(nodeIds)); }
  // Only marks the operational state as initial; no tree is rebuilt during this call.
  void redefineTrees() override { r_->setOpStateIsInitial(true); }
  void scheduleDeletion() override { r_->markDeleted(); }
  // Takes effect at once, by the same call as setName.
  void scheduleRename(const char* name) override { r_->setName(name); }
  void setRegEvntID(RegEvent_t slot, tn_registration_id_t id, QUIVEventCallbackV1* cb) override {
    ResBase::setRegEvntID(r_, slot, id, true, cb);
  }
  void setRegistered(bool v) override { r_->setRegistered(v); }
  std::uint32_t getRegistrationTO() override { return r_->getRegistrationTO(); }
  void unreg() override { r_->unreg(false); }
  void leaveManagedList() override {
    if (ObjectCore* core = objectCore()) core->removeThis(LISTMGDRSRC, r_);
  }

 private:
  // Not owned; the link must not be used once the resource is gone.
  Resource* r_;
};

void destroyLink(void* link) { delete static_cast<ResourceLink*>(link); }

}  // namespace

TarnResource* tarnLinkOf(Resource* res) {
  if (res == nullptr) return nullptr;
  // The pointer travels as void* made from a ResourceLink*, so it must be cast back to that type
  // before it becomes a TarnResource*.
  return static_cast<ResourceLink*>(
      res->tarnLink([](Resource* r) -> void* { return new ResourceLink(r); }, &destroyLink));
}

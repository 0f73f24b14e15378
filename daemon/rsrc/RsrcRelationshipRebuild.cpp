// The relationship class's start-up rebuild: every stored row checked
// again and its relationship object built or brought up to the row.
#include <algorithm>
#include <exception>
#include <vector>

#include "RsrcRelationshipCommon.h"
#include "morvane/classes/TarnMessages.h"
#include "morvane/config/ConfigLoad.h"
#include "morvane/config/ConfigVerifyRel.h"
#include "morvane/objects/Resource.h"
#include "morvane/rsrc/RsrcClassDefs.h"
#include "morvane/rsrc/RsrcManagedResource.h"
#include "morvane/rsrc/RsrcRelationship.h"
#include "morvane/config/ControlClassSettings.h"
#include "morvane/shell/UpdCtl.h"
#include "morvane/tarnapi/TarnOps.h"
#include "moxa_rmf/RMCachedTable.h"
#include "moxa_rmf/RMVerUpd.h"

namespace morvane_rsrc {

namespace {

// The order must match the attribute ids and the slots RowValues reads: a committed value with id
// 2 goes to v[2], which source() returns. Reordering the names would put columns under the wrong
// accessor.
const char* const kRelRowColumns[kRelAttrCount] = {"ResourceHandle", "Variety",     "Source", "Target",
                                                   "Relationship",   "Conditional", "Name"};

// Known gone: the monitoring subsystem answered that it does not exist
// (the core object's not-existing list). A resource that is merely not
// found (its manager did not answer yet, its class is not loaded) is not.
bool relKnownGone(const qn_resource_handle* h) { return h != nullptr && tarnOps().doesNotExist(*h); }

// Two missing handles do not count as the same, so a null target never matches a found object.
bool relSameHandle(const qn_resource_handle* a, const qn_resource_handle* b) {
  return a != nullptr && b != nullptr && cu_rsrcs_are_same(a, b) != 0;
}

}  // namespace

void ManagedRelationshipRccp::createRsrc() {
  ZENOR* z = gpZENOR.load();
  // Rows change only on the master and only inside the load's update.
  const bool mayRewrite =
      z != nullptr && z->isMaster() && zenor_config::loadHoldsUpdate() && z->updAllowed(true);
  rebuild(mayRewrite);
}

// Without a table or core object nothing is done, which is what lets applyRow use the core object
// without testing it. Failing to read the rows is traced and ends the rebuild without an error to
// the caller.
void ManagedRelationshipRccp::rebuild(bool mayRewrite) {
  moxa_rmf::RMCachedTable* table = getTable();
  if (table == nullptr || gpZENOR.load() == nullptr) return;
  moxa_rmf::RMRowSet* rows = nullptr;
  try {
    rows = table->selectAll();
  } catch (const std::exception& e) {
    tarnTrace(1, "ManagedRelationshipRccp::createRsrc: rows not read: %s", e.what());
    return;
  }
  const std::uint32_t n = rows->getRowCount();
  tarnTrace(2, "ManagedRelationshipRccp::createRsrc: %u rows, rewrite %d", n, mayRewrite ? 1 : 0);
  for (std::uint32_t r = 0; r < n; ++r) {
    try {
      rebuildRow(rows, r, mayRewrite);
    } catch (const std::exception& e) {
      // One row's failure stays with that row.
      tarnTrace(1, "ManagedRelationshipRccp::createRsrc: row %u: %s", r, e.what());
    }
  }
  table->freeRowSet(rows);
}

void ManagedRelationshipRccp::rebuildRow(const moxa_rmf::RMRowSet* rows, std::uint32_t r, bool mayRewrite) {
  // A fresh holder for each row: its values are freed when this returns or when applyRow throws.
  rel::RowValues row;
  getTable()->getColumnValues(rows, r, kRelRowColumns, kRelAttrCount, row.v);
  applyRow(row, r, mayRewrite);
}

void ManagedRelationshipRccp::newResourceCommitted(const qn_resource_handle* handle,
                                                   const rm_attribute_value* values, std::uint32_t count,
                                                   const qn_structured_data*) {
  ZENOR* z = gpZENOR.load();
  if (z == nullptr || z->isMaster() || (gOpFlagsInRegistry.load() & kOpFlagPeersFollowCommits) == 0) return;
  tarnTrace(2, "ManagedRelationshipRccp::newResourceCommitted");
  // The committed values, copied by id into a row of the rebuild's layout.
  rel::RowValues row;
  for (std::uint32_t i = 0; values != nullptr && i < count; ++i) {
    const rm_attribute_value& from = values[i];
    if (from.rm_attribute_id >= kRelAttrCount) continue;
    rm_attribute_value& to = row.v[from.rm_attribute_id];
    // The first value for an id wins; overwriting a filled slot would lose the copy already in it.
    if (to.rm_data_type != QN_UNKNOWN) continue;
    // A real copy is needed because the row frees its values, while these belong to the caller.
    // The type tag is set only after the copy succeeds, so a slot never claims a value it does not
    // hold.
    if (RMDupValue(from.rm_data_type, &from.rm_value, &to.rm_value) != 0) {
      tarnTrace(1, "ManagedRelationshipRccp::newResourceCommitted: value %u not copied",
                from.rm_attribute_id);
      return;
    }
    to.rm_attribute_id = from.rm_attribute_id;
    to.rm_data_type = from.rm_data_type;
  }
  // applyRow ignores a row without a handle, so the call's own handle stands in when the values
  // carry none.
  if (row.handle() == nullptr && handle != nullptr) {
    rm_attribute_value& to = row.v[kRelHandle];
    qn_value_t h{};
    h.rh = const_cast<qn_resource_handle*>(handle);
    if (RMDupValue(QN_RSRC_HANDLE_PTR, &h, &to.rm_value) != 0) return;
    to.rm_attribute_id = kRelHandle;
    to.rm_data_type = QN_RSRC_HANDLE_PTR;
  }
  try {
    // Rewriting is off: a node following a commit builds its object but leaves the stored row
    // alone. The 0 is only a row number for the traces.
    applyRow(row, 0, false);
  } catch (const std::exception& e) {
    tarnTrace(1, "ManagedRelationshipRccp::newResourceCommitted: %s", e.what());
  }
}

void ManagedRelationshipRccp::delResourceCommitted(const qn_resource_handle* handle,
                                                   const qn_structured_data*) {
  ZENOR* z = gpZENOR.load();
  if (z == nullptr || z->isMaster() || (gOpFlagsInRegistry.load() & kOpFlagPeersFollowCommits) == 0) return;
  tarnTrace(2, "ManagedRelationshipRccp::delResourceCommitted");
  // The control point lets go of the object before it is undefined; the reference in existing
  // keeps the object alive through the call.
  if (auto* rcp = dynamic_cast<ManagedRelationshipRcp*>(findRcpByHandle(handle))) rcp->setpRel(nullptr);
  const rel::RelRef existing(z, handle);
  if (ManagedRelationship* r = existing.get()) r->objUnDef(false);
}

// Checks one row, then takes one of three ways: with no source, the row is deleted or its control
// point marked; with a source but no object, the object is created; otherwise the existing object
// is adjusted. Both the start-up rebuild and the commit call-back end up here.
void ManagedRelationshipRccp::applyRow(const rel::RowValues& row, std::uint32_t r, bool mayRewrite) {
  ZENOR* z = gpZENOR.load();
  const qn_resource_handle* handle = row.handle();
  if (handle == nullptr) return;
  auto* rcp = dynamic_cast<ManagedRelationshipRcp*>(findRcpByHandle(handle));
  const rel::RelRef existing(z, handle);

  // Whether the ends were known gone before this check (the check itself
  // lists a source it does not find).
  const bool sourceGone = relKnownGone(row.source());
  std::vector<const qn_resource_handle*> targetHandles;
  if (const qn_array_t* a = row.targets())
    for (std::uint32_t i = 0; i < a->element_count; ++i) targetHandles.push_back(a->elements[i].rh);
  std::vector<bool> targetGone;
  // Kept in step with targetHandles by index, so that a target missing after the check can be
  // looked up in both.
  for (const qn_resource_handle* t : targetHandles) targetGone.push_back(relKnownGone(t));

  auto* list = new ResBasePtrList;
  Resource* source = nullptr;
  // The check fills list with the targets it found and sets source; both are used even when it
  // reports an error. A name warning is not counted as a failure.
  Error e(z->verifyRelObj(row.source(), row.targets(), row.relationship(), row.condition(), row.name(), list,
                          source, existing.get(), existing.get() != nullptr, ObjectCore::VERIFY_INIT));
  const bool failed = e && !isNameWarning(e.get());
  if (e) tarnTrace(2, "ManagedRelationshipRccp::createRsrc: row %u checked with error %d", r, e->cu_error_id);
  // Drops the references in the list and then the list itself. Paths that pass the members on
  // delete only the container and set list to null, which turns a later call into a no-op.
  auto releaseList = [&] {
    if (list == nullptr) return;
    z->releaseRsrcList(list);
    delete list;
    list = nullptr;
  };

  if (source == nullptr) {
    releaseList();
    // Deleting the row takes all three: a source known gone beforehand, permission to rewrite, and
    // no object still standing for it. In any other case the row stays and its control point is
    // marked as having no valid source.
    if (sourceGone && mayRewrite && existing.get() == nullptr) {
      tarnTrace(1, "ManagedRelationshipRccp::createRsrc Relationship source does not exist");
      try {
        gpUpdCtl->registry()->delResource(kObjManagedRelationship, handle);
      } catch (const std::exception& x) {
        tarnTrace(1, "ManagedRelationshipRccp::createRsrc: delete not staged: %s", x.what());
      }
      return;
    }
    if (sourceGone)
      tarnTrace(1, "ManagedRelationshipRccp::createRsrc: source gone, row kept (not the master's update)");
    if (rcp != nullptr) rcp->setValidSource(false);
    return;
  }

  if (existing.get() == nullptr) {
    const bool haveList = !list->empty();
    ManagedRelationship* made = nullptr;
    // A failed check does not stop the creation once the source is found; the failure is passed
    // along as the last argument.
    Error c(z->createRelObj(handle, row.source(), row.relationship(), row.condition(), row.name(),
                            haveList ? list : nullptr, source, &made, failed));
    if (c || made == nullptr) {
      releaseList();
      return;
    }
    const std::size_t found = haveList ? list->size() : 0;
    if (found < targetHandles.size()) {
      // Targets that were not found: the stored list is rewritten to the
      // found ones only when every missing one is known gone.
      bool allGone = true;
      // Example: the row names A, B and C, and the list holds A and B. If C was known gone,
      // allGone stays true and the row may shrink to A and B; if C merely did not answer, the row
      // keeps all three.
      for (std::size_t i = 0; i < targetHandles.size(); ++i) {
        const bool isFound = std::any_of(list->begin(), list->end(), [&](ResBase* o) {
          return relSameHandle(o->getRsrcHndl(), targetHandles[i]);
        });
        if (!isFound && !targetGone[i]) allGone = false;
      }
      if (allGone && mayRewrite) {
        // A failed rewrite is only traced and its error freed; the new relationship stays in use.
        if (cu_error_t* w = made->setAttrTgts(list, true, false)) {
          tarnTrace(1, "ManagedRelationshipRccp::createRsrc: targets not rewritten");
          cu_rel_error_1(w);
        }
      } else {
        tarnTrace(2, "ManagedRelationshipRccp::createRsrc: %zu of %zu targets found, row kept", found,
                  targetHandles.size());
      }
    }
    delete list;  // the relationship copied it
    list = nullptr;
    if (rcp != nullptr) {
      rcp->setpRel(made);
      rcp->setValidSource(true);
    }
    return;
  }

  // After a failed check the existing object keeps its old state, and only the list is released
  // below.
  if (!failed) {
    // Brought up to the row; what did not change is left alone.
    ManagedRelationship* relObj = existing.get();
    if (source != relObj->getSource()) relObj->updSrc(source);
    ResBasePtrList* supporters = relObj->getPtr(MBRS, false, false);
    // On a difference the object gets its own copy of the list and only our container is deleted.
    // Without one, list stays set and releaseList drops its references at the end.
    if (zenor_config::diffList(list, supporters, nullptr, nullptr, nullptr)) {
      relObj->updTgts(new ResBasePtrList(*list));
      delete list;
      list = nullptr;
    }
    delete supporters;
    // One method sets both values: true selects the relationship, false the condition.
    relObj->modifyRelType(static_cast<std::int32_t>(row.relationship()), true);
    relObj->modifyRelType(static_cast<std::int32_t>(row.condition()), false);
    if (row.name() != nullptr) {
      const char* now = relObj->getNameConst();
      // An object without a name counts as different, while a row without a name leaves the
      // object's name as it is.
      if (now == nullptr || std::string(now) != row.name()) relObj->setName(row.name());
    }
    if (rcp != nullptr) rcp->setpRel(relObj);
  }
  releaseList();
}

}  // namespace morvane_rsrc

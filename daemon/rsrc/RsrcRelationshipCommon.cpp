/*
 * Supplies what relationship commands and the rebuild lean on: gate states and out-of-range values
 * turned into errors, and holders whose destructors give back what they took. For trees, add()
 * must come before lock(), since lock() takes only what has been gathered, and release() later
 * hands the same list back. A failed lock() empties the list, so the release() that follows does
 * nothing.
 */
#include "RsrcRelationshipCommon.h"

#include <cstring>

#include "morvane/objects/Root.h"
#include "morvane/rsrc/RsrcRelationship.h"

namespace morvane_rsrc {
namespace rel {

Error refusal(const ZENOR* core, const char* function) {
  if (core == nullptr) return rowError(kRowTooEarly, kRowTooEarly, function);
  switch (core->cmdAllowed()) {
    case CMD_OK:
      return nullptr;
    case CMD_TOO_EARLY:
      return rowError(kRowTooEarly, kRowTooEarly, function);
    case CMD_NOT_INQUORUM:
      return rowError(kRowNotInQuorum, kRowNotInQuorum, function);
    case CMD_REPLICATE_ERR:
      return rowError(kRowReplicateErr, kRowReplicateErr, function);
    case CMD_MIGRATION_INPROCESS:
      // The one state whose error id and message row differ (25 and 28); the others pass the same
      // number twice.
      return rowError(kCodeMigration, kRowMigration, function);
    default:
      return rowError(kRowNewConfig, kRowNewConfig, function);
  }
}

Error valueError(rm_attribute_id_t id, std::uint32_t value, const char* function) {
  // Relationship 0 has a message of its own, given by the definition check.
  if (id == kRelRelationship && value > MOVEPROPAGATOR)
    return rowError(kErrInvalidValue, kRowInvalidValue, function, "Relationship");
  if (id == kRelConditional && value > NOLOCAL)
    return rowError(kErrInvalidValue, kRowInvalidValue, function, "Conditional");
  return nullptr;
}

void HeldTrees::add(ResBase* object) {
  if (object != nullptr) object->getTrees(trees_, nullptr);
}

bool HeldTrees::lock(bool force) {
  // With no queue but trees gathered, this answers true and keeps their references in the list
  // until release() drops them.
  if (gpWEXAQ == nullptr || trees_.empty()) return true;
  if (lockTrees(*gpWEXAQ, trees_, force)) return true;
  // Nothing stays locked; the list's own references go.
  for (Root* r : trees_) r->decRef(false);
  trees_.clear();
  return false;
}

void HeldTrees::release() {
  if (trees_.empty()) return;
  if (gpWEXAQ != nullptr) {
    informTrees(*gpWEXAQ, trees_, true);
    return;
  }
  for (Root* r : trees_) r->decRef(false);
  trees_.clear();
}

// Zeroed type tags mark every slot as unfilled, so a row abandoned halfway can still be freed as a
// whole.
RowValues::RowValues() { std::memset(v, 0, sizeof(v)); }

RowValues::~RowValues() { RMFreeAttributeValues(v, 7, 0); }

// The fixed slots follow the rebuild's column order. The tag is tested before the union is read,
// so an unfilled or differently typed column gives null, not a stray pointer.
const qn_resource_handle* RowValues::handle() const {
  return v[0].rm_data_type == QN_RSRC_HANDLE_PTR ? v[0].rm_value.rh : nullptr;
}
const qn_resource_handle* RowValues::source() const {
  return v[2].rm_data_type == QN_RSRC_HANDLE_PTR ? v[2].rm_value.rh : nullptr;
}
const qn_array_t* RowValues::targets() const {
  return v[3].rm_data_type == QN_RSRC_HANDLE_PTR_ARRAY ? v[3].rm_value.array : nullptr;
}
std::uint32_t RowValues::targetCount() const {
  const qn_array_t* a = targets();
  return a != nullptr ? a->element_count : 0;
}
const char* RowValues::name() const { return v[6].rm_data_type == QN_CHAR_PTR ? v[6].rm_value.str : nullptr; }

RelRef::RelRef(ZENOR* core, const qn_resource_handle* handle) {
  if (core == nullptr || handle == nullptr) return;
  ResBase* o = core->findRsrcByRH(LISTMGDREL, handle, true);
  if (o == nullptr) return;
  // The lookup already took a reference, so an object of another kind must give it back here; the
  // cast below is unchecked.
  if (o->getKind(true) != RELATIONSHIP) {
    o->decRef(false);
    return;
  }
  rel_ = static_cast<ManagedRelationship*>(o);
}

RelRef::~RelRef() {
  if (rel_ != nullptr) rel_->decRef(false);
}

bool noHandle(const qn_resource_handle* h) {
  if (h == nullptr) return true;
  static const qn_resource_handle zero{};
  return std::memcmp(h, &zero, sizeof(zero)) == 0;
}

}  // namespace rel
}  // namespace morvane_rsrc

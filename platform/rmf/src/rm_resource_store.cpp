/*
 * Keeps attribute values in lists that own them, and builds an in-memory store of resource rows
 * and one class row per class on top of those lists. RMMemoryResourceStore finds a class's rows by
 * class name under one mutex, and its readers get copies rather than pointers into the store.
 * Changes are built on a copy and moved into place, so a value that cannot be copied leaves the
 * stored row as it was. The base store answers an unfiltered selection from loadResources.
 */
#include "moxa_rmf/RMResourceStore.h"

#include <stdexcept>

namespace moxa_rmf2v {

RMValueList::RMValueList(const rm_attribute_value* values, std::uint32_t count) {
  for (std::uint32_t i = 0; values != nullptr && i < count; ++i) add(values[i], false);
}
RMValueList::RMValueList(const RMValueList& o) {
  for (const auto& v : o.values_) add(v, false);
}
RMValueList& RMValueList::operator=(const RMValueList& o) {
  if (this != &o) {
    RMValueList copy(o);
    *this = std::move(copy);
  }
  return *this;
}
// The source is emptied explicitly so that the same values are not freed twice.
RMValueList::RMValueList(RMValueList&& o) noexcept : values_(std::move(o.values_)) { o.values_.clear(); }
RMValueList& RMValueList::operator=(RMValueList&& o) noexcept {
  if (this != &o) {
    clear();
    values_ = std::move(o.values_);
    o.values_.clear();
  }
  return *this;
}
RMValueList::~RMValueList() { clear(); }

void RMValueList::clear() {
  RMFreeAttributeValues(values_.data(), count(), 0);
  values_.clear();
}

// The copy is made before the list is touched, so a throw changes nothing. With replace, the first
// entry of the same id is overwritten: adding id 2 to ids 1, 2 leaves two entries. Without it the
// list grows to 1, 2, 2 and find(2) still returns the older one.
void RMValueList::add(const rm_attribute_value& v, bool replace) {
  rm_attribute_value c = v;
  if (RMDupValue(v.rm_data_type, &v.rm_value, &c.rm_value) != 0)
    throw std::runtime_error("attribute value cannot be copied");
  if (replace) {
    for (auto& old : values_) {
      if (old.rm_attribute_id == v.rm_attribute_id) {
        RMFreeValue(old.rm_data_type, &old.rm_value);
        old = c;
        return;
      }
    }
  }
  values_.push_back(c);
}

// Stores the value without copying what it points to; the list frees it later, so the caller must
// not.
void RMValueList::adopt(const rm_attribute_value& v) { values_.push_back(v); }

// The pointer goes into the list's own storage and must not be used once the list is changed or
// destroyed.
const rm_attribute_value* RMValueList::find(rm_attribute_id_t id) const {
  for (const auto& v : values_)
    if (v.rm_attribute_id == id) return &v;
  return nullptr;
}

std::vector<qn_resource_handle> RMResourceStore::selectResources(const moxa_rmf::RMClassDef& def,
                                                                 const char* selection) {
  if (selection != nullptr && selection[0] != '\0')
    throw std::runtime_error("selection strings need the registry");
  std::vector<qn_resource_handle> out;
  for (const auto& r : loadResources(def)) out.push_back(r.handle);
  return out;
}

// Creates an empty entry for a class seen for the first time, so even reads can change the map;
// callers hold mu_.
RMMemoryResourceStore::ClassRows& RMMemoryResourceStore::rows(const moxa_rmf::RMClassDef& def) {
  return classes_[def.pClassName != nullptr ? def.pClassName : ""];
}

std::vector<RMStoredResource> RMMemoryResourceStore::loadResources(const moxa_rmf::RMClassDef& def) {
  qn::MutexLock lk(mu_);
  return rows(def).resources;
}

bool RMMemoryResourceStore::readResource(const moxa_rmf::RMClassDef& def, const qn_resource_handle& handle,
                                         RMStoredResource& out) {
  qn::MutexLock lk(mu_);
  for (const auto& r : rows(def).resources) {
    if (cu_rsrcs_are_same(&r.handle, &handle)) {
      out = r;
      return true;
    }
  }
  return false;
}

void RMMemoryResourceStore::addResource(const moxa_rmf::RMClassDef& def, const qn_resource_handle& handle,
                                        const rm_attribute_value* values, std::uint32_t count) {
  RMStoredResource row;
  row.handle = handle;
  row.values = RMValueList(values, count);
  qn::MutexLock lk(mu_);
  auto& rs = rows(def).resources;
  // A second row for the same handle is refused, since the other methods stop at the first match.
  for (const auto& r : rs)
    if (cu_rsrcs_are_same(&r.handle, &handle)) throw std::runtime_error("resource is stored already");
  rs.push_back(std::move(row));
}

void RMMemoryResourceStore::changeResource(const moxa_rmf::RMClassDef& def, const qn_resource_handle& handle,
                                           const rm_attribute_value* values, std::uint32_t count) {
  qn::MutexLock lk(mu_);
  for (auto& r : rows(def).resources) {
    if (!cu_rsrcs_are_same(&r.handle, &handle)) continue;
    RMValueList changed = r.values;  // copy first: a failed copy changes nothing
    for (std::uint32_t i = 0; i < count; ++i) changed.add(values[i], true);
    r.values = std::move(changed);
    return;
  }
  throw std::runtime_error("resource is not stored");
}

bool RMMemoryResourceStore::deleteResource(const moxa_rmf::RMClassDef& def,
                                           const qn_resource_handle& handle) {
  qn::MutexLock lk(mu_);
  auto& rs = rows(def).resources;
  for (auto it = rs.begin(); it != rs.end(); ++it) {
    if (cu_rsrcs_are_same(&it->handle, &handle)) {
      // Erasing invalidates the iterator, so the loop has to end here.
      rs.erase(it);
      return true;
    }
  }
  return false;
}

RMValueList RMMemoryResourceStore::readClass(const moxa_rmf::RMClassDef& def) {
  qn::MutexLock lk(mu_);
  return rows(def).classRow;
}

void RMMemoryResourceStore::changeClass(const moxa_rmf::RMClassDef& def, const rm_attribute_value* values,
                                        std::uint32_t count) {
  qn::MutexLock lk(mu_);
  RMValueList changed = rows(def).classRow;
  for (std::uint32_t i = 0; i < count; ++i) changed.add(values[i], true);
  rows(def).classRow = std::move(changed);
}

}  // namespace moxa_rmf2v

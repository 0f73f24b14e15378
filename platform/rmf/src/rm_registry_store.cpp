// The stored rows over the registry's tables.
#include "moxa_rmf/RMRegistryStore.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "moxa_rmf/RMCachedTable.h"
#include "moxa_rmf/RMErrors.h"
#include "moxa_rmf/RMRmcp.h"
#include "moxa_rmf/RMTree.h"

namespace moxa_rmf2v {
namespace {

// Opener handed to RMSetTreeOpener: releases the opened tree to the caller, who then owns it. No
// exception leaves it; a failure comes back as null, with the converted exception in error if the
// caller passed one.
moxa_rmf::RMTree* openTree(const char* clusterName, cu_error_t** error) {
  try {
    return moxa_rmf::RMTree::openCluster(clusterName != nullptr ? clusterName : "").release();
  } catch (...) {
    if (error != nullptr) *error = moxa_rmf::RMMapExceptionToError(std::current_exception());
    return nullptr;
  }
}

// Mount bracket that also ends when the body throws.
struct Mounted {
  explicit Mounted(moxa_rmf::RMTree* t) : tree(t) { tree->mountTree(); }
  ~Mounted() {
    // A destructor must not throw, least of all while another exception unwinds, so an unmount
    // failure is dropped here.
    try {
      tree->unmountTree();
    } catch (...) {
    }
  }
  moxa_rmf::RMTree* tree;
};

// The names keep the order of the definition rows and point into them, so the rows must outlive
// the returned vector.
std::vector<const char*> columnNames(const moxa_rmf::RMPersAttrDefs* rows, std::uint32_t n) {
  std::vector<const char*> names;
  for (std::uint32_t i = 0; i < n; ++i) names.push_back(rows[i].pName);
  return names;
}

// Reads every column of row `i` of `rows` into a value list.
RMValueList readRow(moxa_rmf::RMCachedTable* t, const moxa_rmf::RMRowSet* rows, std::uint32_t i,
                    const moxa_rmf::RMClassDef& def) {
  auto names = columnNames(def.pPersResAttrs, def.persResAttrCount);
  std::vector<rm_attribute_value> vals(names.size());
  t->getColumnValues(rows, i, names.data(), static_cast<std::uint32_t>(names.size()), vals.data());
  RMValueList out;
  // Ownership of whatever a value points to passes to the list without another copy; vals must not
  // be freed afterwards.
  for (auto& v : vals) out.adopt(v);
  return out;
}

}  // namespace

void RMInstallRegistry() { RMSetTreeOpener(&openTree); }

// Returns false, with the store of rmcp unchanged, when the tree cannot be opened.
bool RMKeepResourcesInRegistry(RMRmcp* rmcp) {
  RMInstallRegistry();
  std::shared_ptr<moxa_rmf::RMTree> tree(rmcp->openClusterTree(nullptr));
  if (!tree) return false;
  auto* store = new RMRegistryResourceStore(tree.get());
  // The deleter holds a copy of the tree pointer, so the tree outlives the store, whose destructor
  // still closes tables through the raw tree_ pointer.
  rmcp->setResourceStore(std::shared_ptr<RMResourceStore>(store, [tree](RMResourceStore* s) { delete s; }));
  return true;
}

RMRegistryResourceStore::RMRegistryResourceStore(moxa_rmf::RMTree* tree) : tree_(tree) {}

RMRegistryResourceStore::~RMRegistryResourceStore() {
  qn::MutexLock lk(mu_);
  for (auto& [name, t] : tables_) {
    // The try block sits inside the loop, so a failed close for one class does not keep the other
    // classes' tables from being closed.
    try {
      tree_->closeTable(t.classTable);
      tree_->closeTable(t.resourceTable);
    } catch (...) {
    }
  }
}

// Opens a class's tables on first use and returns the cached pair afterwards. A null member means
// that the definition has no persistent rows of that kind, which is why the callers test the
// pointer before using it. mu_ stays locked throughout creation, so two threads cannot create the
// tables of one class twice.
RMRegistryResourceStore::Tables& RMRegistryResourceStore::tables(const moxa_rmf::RMClassDef& def) {
  const std::string name = def.pClassName != nullptr ? def.pClassName : "";
  qn::MutexLock lk(mu_);
  auto it = tables_.find(name);
  if (it != tables_.end()) return it->second;
  Tables t;
  Mounted m(tree_);
  if (def.persClassAttrCount > 0) {
    // The key column the versioned updater gives the same table ("Variety"),
    // so that both open it; a class without that row keys by its first row.
    const char* key = def.pPersClassAttrs[0].pName;
    for (std::uint32_t i = 0; i < def.persClassAttrCount; ++i) {
      const char* n = def.pPersClassAttrs[i].pName;
      if (n != nullptr && std::strcmp(n, moxa_rmf::RM_CLASS_KEY_COLUMN) == 0) key = n;
    }
    t.classTable = moxa_rmf::RMCreateClassTable(tree_, moxa_rmf::RMClassTablePath(name).c_str(),
                                                def.pPersClassAttrs, def.persClassAttrCount, key);
  }
  if (def.persResAttrCount > 0) {
    try {
      t.resourceTable = moxa_rmf::RMCreateResourceTable(tree_, moxa_rmf::RMResourceTablePath(name).c_str(),
                                                        def.pPersResAttrs, def.persResAttrCount,
                                                        moxa_rmf::RM_RESOURCE_KEY_COLUMN, nullptr, 1);
    } catch (...) {
      // Nothing is cached yet, so the class table would have no owner; closing it lets a later
      // call start again from scratch.
      tree_->closeTable(t.classTable);
      throw;
    }
  }
  return tables_.emplace(name, t).first->second;
}

std::vector<RMStoredResource> RMRegistryResourceStore::loadResources(const moxa_rmf::RMClassDef& def) {
  std::vector<RMStoredResource> out;
  moxa_rmf::RMCachedTable* t = tables(def).resourceTable;
  if (t == nullptr) return out;
  moxa_rmf::RMRowSet* rows = t->selectAll();
  try {
    // The column's position serves as its attribute id below, so the lookup depends on readRow's
    // values carrying ids that match the column order.
    const int key = t->findColumn(moxa_rmf::RM_RESOURCE_KEY_COLUMN);
    for (std::uint32_t i = 0; i < rows->getRowCount(); ++i) {
      RMStoredResource r;
      r.values = readRow(t, rows, i, def);
      // The handle is copied out by value; a row whose key is missing or null keeps the default
      // handle but is still returned.
      if (const rm_attribute_value* h = r.values.find(static_cast<rm_attribute_id_t>(key)))
        if (h->rm_value.rh != nullptr) r.handle = *h->rm_value.rh;
      out.push_back(std::move(r));
    }
  } catch (...) {
    t->freeRowSet(rows);
    throw;
  }
  t->freeRowSet(rows);
  return out;
}

bool RMRegistryResourceStore::readResource(const moxa_rmf::RMClassDef& def, const qn_resource_handle& handle,
                                           RMStoredResource& out) {
  moxa_rmf::RMCachedTable* t = tables(def).resourceTable;
  if (t == nullptr) return false;
  auto names = columnNames(def.pPersResAttrs, def.persResAttrCount);
  std::vector<rm_attribute_value> vals(names.size());
  qn_value_t key{};
  // The key only borrows the caller's handle; the cast is needed because the value's pointer
  // member is not const.
  key.rh = const_cast<qn_resource_handle*>(&handle);
  try {
    t->getKeyedValues(QN_RSRC_HANDLE_PTR, key, names.data(), static_cast<std::uint32_t>(names.size()),
                      vals.data());
  } catch (const moxa_rmf::RMRegistryError& e) {
    // A missing row is an ordinary answer here; other registry errors reach the caller, and out
    // stays untouched in both cases.
    if (e.errc() == moxa_rmf::RM_REG_NOT_FOUND) return false;
    throw;
  }
  RMStoredResource r;
  r.handle = handle;
  for (auto& v : vals) r.values.adopt(v);
  out = std::move(r);
  return true;
}

// The handle argument is ignored, so values must carry the key column itself for the row to be
// found by handle later.
void RMRegistryResourceStore::addResource(const moxa_rmf::RMClassDef& def, const qn_resource_handle&,
                                          const rm_attribute_value* values, std::uint32_t count) {
  moxa_rmf::RMCachedTable* t = tables(def).resourceTable;
  if (t == nullptr)
    throw moxa_rmf::RMRegistryError(moxa_rmf::RM_REG_NOT_FOUND, "class has no resource table");
  t->addRow(values, count);
}

void RMRegistryResourceStore::changeResource(const moxa_rmf::RMClassDef& def,
                                             const qn_resource_handle& handle,
                                             const rm_attribute_value* values, std::uint32_t count) {
  moxa_rmf::RMCachedTable* t = tables(def).resourceTable;
  if (t == nullptr)
    throw moxa_rmf::RMRegistryError(moxa_rmf::RM_REG_NOT_FOUND, "class has no resource table");
  qn_value_t key{};
  key.rh = const_cast<qn_resource_handle*>(&handle);
  t->changeRow(QN_RSRC_HANDLE_PTR, key, values, count);
}

bool RMRegistryResourceStore::deleteResource(const moxa_rmf::RMClassDef& def,
                                             const qn_resource_handle& handle) {
  moxa_rmf::RMCachedTable* t = tables(def).resourceTable;
  if (t == nullptr) return false;
  qn_value_t key{};
  key.rh = const_cast<qn_resource_handle*>(&handle);
  try {
    t->deleteRow(QN_RSRC_HANDLE_PTR, key);
  } catch (const moxa_rmf::RMRegistryError& e) {
    // Lets the caller tell a row that was not there (false) from a delete that failed (exception).
    if (e.errc() == moxa_rmf::RM_REG_NOT_FOUND) return false;
    throw;
  }
  return true;
}

RMValueList RMRegistryResourceStore::readClass(const moxa_rmf::RMClassDef& def) {
  RMValueList out;
  moxa_rmf::RMCachedTable* t = tables(def).classTable;
  if (t == nullptr) return out;
  auto names = columnNames(def.pPersClassAttrs, def.persClassAttrCount);
  std::vector<rm_attribute_value> vals(names.size());
  t->getClassValues(names.data(), static_cast<std::uint32_t>(names.size()), vals.data());
  for (auto& v : vals) out.adopt(v);
  return out;
}

void RMRegistryResourceStore::changeClass(const moxa_rmf::RMClassDef& def, const rm_attribute_value* values,
                                          std::uint32_t count) {
  moxa_rmf::RMCachedTable* t = tables(def).classTable;
  if (t == nullptr) throw moxa_rmf::RMRegistryError(moxa_rmf::RM_REG_NOT_FOUND, "class has no class table");
  std::vector<const char*> names;
  for (std::uint32_t i = 0; i < count; ++i) {
    // The id is used as an index into the class rows: with 4 rows, ids 0 to 3 pass and 4 throws.
    // The whole batch is checked before setClassValues runs, so a bad id writes nothing.
    if (values[i].rm_attribute_id >= def.persClassAttrCount)
      throw moxa_rmf::RMRegistryError(moxa_rmf::RM_REG_BAD_ARGUMENT, "class attribute id out of range");
    names.push_back(def.pPersClassAttrs[values[i].rm_attribute_id].pName);
  }
  t->setClassValues(names.data(), values, count);
}

std::vector<qn_resource_handle> RMRegistryResourceStore::selectResources(const moxa_rmf::RMClassDef& def,
                                                                         const char* selection) {
  std::vector<qn_resource_handle> out;
  moxa_rmf::RMCachedTable* t = tables(def).resourceTable;
  if (t == nullptr) return out;
  const char* cols[] = {moxa_rmf::RM_RESOURCE_KEY_COLUMN};
  // The selection is handed to a temporary query table, which has just the key column and must be
  // closed on both paths out.
  moxa_rmf::RMCachedTable* q = t->createQueryTable(cols, 1, selection);
  moxa_rmf::RMRowSet* rows = nullptr;
  try {
    rows = q->selectAll();
    for (std::uint32_t i = 0; i < rows->getRowCount(); ++i) {
      rm_attribute_value v{};
      q->getColumnValue(rows, i, moxa_rmf::RM_RESOURCE_KEY_COLUMN, &v);
      if (v.rm_value.rh != nullptr) out.push_back(*v.rm_value.rh);
      // The handle has been copied into out by now, so the fetched value can be freed before the
      // next row.
      RMFreeValue(v.rm_data_type, &v.rm_value);
    }
  } catch (...) {
    q->freeRowSet(rows);
    tree_->closeTable(q);
    throw;
  }
  q->freeRowSet(rows);
  tree_->closeTable(q);
  return out;
}

}  // namespace moxa_rmf2v

/*
 * Keeps one registry database per cluster, counts mounts on it and owns the tables handed out from
 * it. openCluster turns a checked cluster name into a file path and builds the tree around a
 * Store. The two create functions check their arguments, open the stored table and record a new
 * RMCachedTable in store.openTables. closeTable and the destructor free tables through that set,
 * so a table pointer is valid until one of them runs. The tree must be mounted before a table is
 * opened.
 */
#include "moxa_rmf/RMTree.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "moxa_rmf/RMCachedTable.h"
#include "qn/paths.h"
#include "qn/root_path.h"
#include "reg_store.h"

namespace moxa_rmf {

namespace {

constexpr const char* kDatabaseSuffix = ".db";
constexpr size_t kMaxClusterNameLength = 64;

// Only the first dot becomes a separator: "A.B.C" gives "/A/B.C".
std::string classPathBase(const std::string& className) {
  std::string base = "/" + className;
  const std::string::size_type dot = base.find('.');
  if (dot != std::string::npos) base[dot] = '/';
  return base;
}

// The name becomes a file name in the registry folder, so '/' is not allowed, and refusing a
// leading '.' rules out ".." and hidden files. The empty test comes first, so name[0] is compared
// only when there is a first character.
void checkClusterName(const std::string& name) {
  bool ok = !name.empty() && name.size() <= kMaxClusterNameLength && name[0] != '.';
  for (char c : name) {
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                         c == '.' || c == '_' || c == '-';
    ok = ok && allowed;
  }
  if (!ok) {
    throw RMRegistryError(RM_REG_BAD_ARGUMENT,
                          "cluster name \"" + name + "\" cannot name a registry database");
  }
}

// mkdir -p for the registry folder; an existing folder is fine.
void makeFolders(const std::string& path) {
  // Each prefix is made in turn, parents first: "/a/b" gives "/a", then "/a/b". Starting at 1
  // skips the leading '/', which would yield an empty part.
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i != path.size() && path[i] != '/') continue;
    const std::string part = path.substr(0, i);
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
      throw RMRegistryError(RM_REG_IO, "cannot make folder " + part + ": " + std::strerror(errno));
    }
  }
}

void checkTableArgs(RMTree* tree, const char* path, const RMPersAttrDefs* rows, uint32_t count,
                    const char* keyColumn) {
  if (tree == nullptr) throw RMRegistryError(RM_REG_BAD_ARGUMENT, "no registry tree");
  if (path == nullptr || path[0] != '/') {
    throw RMRegistryError(RM_REG_BAD_ARGUMENT, "a table path must start with '/'");
  }
  if (rows == nullptr || count == 0) {
    throw RMRegistryError(RM_REG_BAD_ARGUMENT, std::string("no attribute rows for ") + path);
  }
  if (keyColumn == nullptr) {
    throw RMRegistryError(RM_REG_BAD_ARGUMENT, std::string("no key column for ") + path);
  }
}

std::shared_ptr<const regdetail::TableInfo> openStored(RMTree* tree, const char* path,
                                                       const RMPersAttrDefs* rows, uint32_t count,
                                                       const char* keyColumn, int kind, bool create) {
  const std::vector<regdetail::ColumnSpec> specs = regdetail::columnSpecsFromRows(rows, count);
  regdetail::Store& store = tree->store();
  // One lock covers the mount check and the open, so an unmountTree on another thread cannot fall
  // between them.
  qn::MutexLock lock(store.mutex());
  if (store.mountCount <= 0) {
    throw RMRegistryError(RM_REG_STATE, std::string("tree not mounted while opening ") + path);
  }
  return store.openTable(path, kind, specs, keyColumn, create);
}

// The pointer is inserted while the unique_ptr still owns it, so a throwing insert frees the
// table. After release the tree owns it through openTables.
RMCachedTable* registerTable(RMTree* tree, std::unique_ptr<RMCachedTable> table) {
  regdetail::Store& store = tree->store();
  qn::MutexLock lock(store.mutex());
  store.openTables.insert(table.get());
  return table.release();
}

}  // namespace

std::string RMClassTablePath(const std::string& className) { return classPathBase(className) + "/Class"; }

std::string RMResourceTablePath(const std::string& className) {
  return classPathBase(className) + "/Resources";
}

std::unique_ptr<RMTree> RMTree::openCluster(const std::string& clusterName) {
  checkClusterName(clusterName);
  const std::string folder = qn::rootPath(qn::paths::kRegistryDir);
  makeFolders(folder);
  return std::make_unique<RMTree>(folder + "/" + clusterName + kDatabaseSuffix);
}

RMTree::RMTree(const std::string& databaseFile)
    : file_(databaseFile), store_(std::make_unique<regdetail::Store>(databaseFile)) {}

RMTree::~RMTree() {
  std::set<const void*> tables;
  {
    qn::MutexLock lock(store_->mutex());
    // The set is emptied under the lock but the tables are deleted after it, so their destructors
    // do not run with the store's mutex held. store_ is still alive then, because members are
    // destroyed after this body.
    tables.swap(store_->openTables);
  }
  for (const void* t : tables) delete static_cast<const RMCachedTable*>(t);
}

void RMTree::mountTree() {
  qn::MutexLock lock(store_->mutex());
  ++store_->mountCount;
}

void RMTree::unmountTree() {
  qn::MutexLock lock(store_->mutex());
  // Mounts nest: after two mountTree calls, the first unmountTree leaves the count at 1 and the
  // tree still mounted.
  if (store_->mountCount <= 0) throw RMRegistryError(RM_REG_STATE, "registry tree is not mounted");
  --store_->mountCount;
}

bool RMTree::isMounted() const {
  qn::MutexLock lock(store_->mutex());
  return store_->mountCount > 0;
}

void RMTree::closeTable(RMCachedTable* table) {
  if (table == nullptr) return;
  {
    qn::MutexLock lock(store_->mutex());
    // erase doubles as the ownership test: it compares addresses only, so a pointer that is not in
    // the set throws without being dereferenced.
    if (store_->openTables.erase(table) == 0) {
      throw RMRegistryError(RM_REG_BAD_ARGUMENT, "the table is not open on this tree");
    }
  }
  delete table;
}

RMCachedTable* RMCreateClassTable(RMTree* tree, const char* path, const RMPersAttrDefs* rows, uint32_t count,
                                  const char* keyColumn) {
  checkTableArgs(tree, path, rows, count, keyColumn);
  auto info = openStored(tree, path, rows, count, keyColumn, regdetail::kClassTable, true);
  return registerTable(tree, std::unique_ptr<RMCachedTable>(
                                 new RMCachedTable(tree, RMCachedTable::CLASS_TABLE, std::move(info))));
}

RMCachedTable* RMCreateResourceTable(RMTree* tree, const char* path, const RMPersAttrDefs* rows,
                                     uint32_t count, const char* keyColumn, const void* options, int create) {
  checkTableArgs(tree, path, rows, count, keyColumn);
  if (options != nullptr) {
    throw RMRegistryError(RM_REG_BAD_ARGUMENT, std::string("table options are not supported (") + path + ")");
  }
  auto info = openStored(tree, path, rows, count, keyColumn, regdetail::kResourceTable, create != 0);
  return registerTable(tree, std::unique_ptr<RMCachedTable>(
                                 new RMCachedTable(tree, RMCachedTable::RESOURCE_TABLE, std::move(info))));
}

}  // namespace moxa_rmf

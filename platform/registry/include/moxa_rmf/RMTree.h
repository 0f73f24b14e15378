// The framework's cluster registry: a tree of tables stored in one SQLite
// database per node (see docs/formats/registry.md).
//
// A tree is opened once and lives as long as its owner. Mounting is a
// counted bracket around structural work (creating tables, applying and
// committing versioned updates); reading and writing through tables that are
// already open needs no mount. Every change is one SQLite transaction in WAL
// mode with synchronous=FULL, so a change that returned is on disk: neither
// a crash of the process nor of the machine loses it.
//
// Errors: every failing call throws RMRegistryError (below), or
// std::bad_alloc when memory runs out, and leaves the stored data as it was
// before the call.
//
// Thread safety: an RMTree and its tables may be used from any thread; one
// mutex per tree serialises access to its database connection. Closing a
// table (or destroying the tree) while another thread still uses that table
// is the caller's fault.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "moxa_rmf/qn_value.h"
#include "qn/attr_names.h"

namespace moxa_rmf {

struct RMPersAttrDefs;  // a persistent attribute row (moxa_rmf/RMClassRecords.h)
class RMCachedTable;

namespace regdetail {
class Store;
}

// Error numbers of the registry; each one says what the caller can do.
enum RMRegistryErrc : int {
  RM_REG_IO = 1,             // the database could not be read or written: retry or repair
  RM_REG_BAD_ARGUMENT = 2,   // a wrong argument (unknown column, wrong data type, null key)
  RM_REG_NOT_FOUND = 3,      // no row has the key, or the table is unknown
  RM_REG_EXISTS = 4,         // a row with the key is already there
  RM_REG_BAD_SELECTION = 5,  // the selection string was refused
  RM_REG_CORRUPT = 6,        // stored data or an update buffer failed its checks
  RM_REG_STATE = 7,          // the call does not fit now (tree not mounted, nothing applied ...)
  RM_REG_SCHEMA = 8,         // the stored table does not fit the attribute rows given
};

// The fixed text of an error number ("registry storage failed" ...); a
// static text, "unknown registry error" for a number outside the table.
const char* RMRegistryErrorText(int errc);

// What every registry call throws. what() is "<fixed text>: <detail>".
class RMRegistryError : public std::runtime_error {
 public:
  RMRegistryError(int errc, const std::string& detail);
  int errc() const noexcept { return errc_; }
  const std::string& detail() const noexcept { return detail_; }

 private:
  int errc_;
  std::string detail_;
};

class RMTree {
 public:
  // The tree of cluster `clusterName`: the database file
  // qn::rootPath("/var/qn/registry/<clusterName>.db"), made with its folder
  // when absent. The name must be 1..64 characters of [A-Za-z0-9._-] and not
  // start with '.' (RM_REG_BAD_ARGUMENT otherwise).
  static std::unique_ptr<RMTree> openCluster(const std::string& clusterName);

  // The tree stored in `databaseFile` (made when absent; its folder must
  // exist). For tools and tests that keep several stores side by side.
  explicit RMTree(const std::string& databaseFile);
  // Closes every table still open (their pointers become invalid) and the
  // database.
  ~RMTree();
  RMTree(const RMTree&) = delete;
  RMTree& operator=(const RMTree&) = delete;

  // Counted bracket. unmountTree without a matching mountTree throws
  // RM_REG_STATE.
  void mountTree();
  void unmountTree();
  bool isMounted() const;

  // Closes (deletes) a table or query table opened on this tree; null is
  // ignored. A table of another tree throws RM_REG_BAD_ARGUMENT and is left
  // open.
  void closeTable(RMCachedTable* table);

  const std::string& databaseFile() const noexcept { return file_; }

  // The storage layer, for the registry's own classes (RMCachedTable,
  // RMVerUpd); not for programs.
  regdetail::Store& store() noexcept { return *store_; }

 private:
  std::string file_;
  std::unique_ptr<regdetail::Store> store_;
};

// Table paths the framework's classes use: "/<prefix>/<name>/Class" and
// "/<prefix>/<name>/Resources" for a class named "<prefix>.<name>"
// ("Quor.ResourceGroup" gives "/Quor/ResourceGroup/Class").
std::string RMClassTablePath(const std::string& className);
std::string RMResourceTablePath(const std::string& className);

// Names of the framework's key columns.
inline constexpr const char* RM_RESOURCE_KEY_COLUMN = qn::attr::kResourceHandle;
inline constexpr const char* RM_CLASS_KEY_COLUMN = "Variety";

// Opens the class table at `path` (one row, columns = the `count` rows in
// table order), making it and its one row when absent. The tree must be
// mounted. `keyColumn` must name one of the rows. A stored table keeps its
// columns; rows it does not have yet are added as columns holding no value; a
// row whose data type differs from the stored column's throws RM_REG_SCHEMA.
// The table belongs to the tree: close it with RMTree::closeTable.
RMCachedTable* RMCreateClassTable(RMTree* tree, const char* path, const RMPersAttrDefs* rows, uint32_t count,
                                  const char* keyColumn);

// Opens the resource table at `path` (one row per resource, columns = the
// rows in table order, `keyColumn` the unique key, which must be a
// QN_RSRC_HANDLE_PTR row). `options` is reserved and must be null
// (RM_REG_BAD_ARGUMENT otherwise). `create` 1 makes the table when absent;
// 0 opens only a stored table (RM_REG_NOT_FOUND when there is none). The tree
// must be mounted. Schema rules as RMCreateClassTable.
RMCachedTable* RMCreateResourceTable(RMTree* tree, const char* path, const RMPersAttrDefs* rows,
                                     uint32_t count, const char* keyColumn, const void* options, int create);

}  // namespace moxa_rmf

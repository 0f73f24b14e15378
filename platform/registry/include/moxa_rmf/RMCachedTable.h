// A table of the registry tree: the class table of a class (one row), its
// resource table (one row per resource, keyed by "ResourceHandle"), or a
// query table (the rows of a resource table that a selection string picks,
// over a list of its columns).
//
// Attribute identifiers: a value's rm_attribute_id is the index of its row in
// the attribute rows the table was opened with (the column's position in
// table order). Values written are copied; the caller keeps its own.
//
// Values read are newly allocated packed blocks (moxa_rmf/qn_value.h): the
// reader frees each pointer-type value with free() (RMFreeValue). A column
// that holds no value (never given, or given as a null pointer) reads as the
// row's default when the row has one, else as the empty value of its type:
// 0, "", a binary of length 0, the all-zero handle, a structured value or an
// array of no elements. Pointer-type values read are therefore never null.
//
// Row sets are snapshots: taken in one read transaction, they do not change
// when the table changes afterwards, and several may be held at once (on
// several threads too). Read them only through the table that made them.
//
// Errors: every call throws moxa_rmf::RMRegistryError and leaves the stored
// data and its output arguments as they were. Outputs are filled only on
// success.
//
// Thread safety: all calls may be made from any thread (the tree's mutex
// serialises them); a row set is immutable.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "moxa_rmf/RMTree.h"
#include "moxa_rmf/qn_value.h"

namespace moxa_rmf {

namespace regdetail {
struct RowSnapshot;
struct TableInfo;
}  // namespace regdetail

class RMRowSet {
 public:
  ~RMRowSet();
  RMRowSet(const RMRowSet&) = delete;
  RMRowSet& operator=(const RMRowSet&) = delete;
  uint32_t getRowCount() const noexcept;

 private:
  friend class RMCachedTable;
  RMRowSet(const RMCachedTable* owner, std::unique_ptr<regdetail::RowSnapshot> rows);
  const RMCachedTable* owner_;
  std::unique_ptr<regdetail::RowSnapshot> rows_;
};

class RMCachedTable {
 public:
  enum Kind { CLASS_TABLE = 1, RESOURCE_TABLE = 2, QUERY_TABLE = 3 };

  ~RMCachedTable();
  RMCachedTable(const RMCachedTable&) = delete;
  RMCachedTable& operator=(const RMCachedTable&) = delete;

  Kind getKind() const noexcept { return kind_; }
  const std::string& getPath() const noexcept;
  RMTree* getTree() const noexcept { return tree_; }

  // The columns this table shows, in table order (a query table: the
  // columns it was made over, in that order).
  uint32_t getColumnCount() const noexcept;
  const char* getColumnName(uint32_t index) const;  // RM_REG_BAD_ARGUMENT past the end
  qn_data_type_t getColumnType(uint32_t index) const;
  // The column's index, or -1 when the table has no such column.
  int findColumn(const char* name) const noexcept;

  // Every row (a query table: every row its selection picks now), in the
  // order the rows were added. Free with freeRowSet.
  RMRowSet* selectAll();
  // Frees a row set of this table; null is ignored.
  void freeRowSet(RMRowSet* rows) noexcept;

  // Reads column `column` of row `row` (0 .. count-1) of `rows` into `value`
  // (id, type and a newly allocated value). RM_REG_BAD_ARGUMENT for a row out
  // of range, an unknown column or a row set of another table.
  void getColumnValue(const RMRowSet* rows, uint32_t row, const char* column,
                      rm_attribute_value* value) const;
  // The same for `count` named columns at once into values[0..count-1].
  void getColumnValues(const RMRowSet* rows, uint32_t row, const char* const* columns, uint32_t count,
                       rm_attribute_value* values) const;

  // A query table over `count` columns of this resource table, picking the
  // rows that `selection` matches (null or blank: every row). The selection
  // is parsed here; one that the parser refuses throws RM_REG_BAD_SELECTION
  // and opens nothing. Grammar (docs/formats/registry.md):
  //   Name=="x"   ResourceType=1   AggregateResource=="0x... (six words)"
  //   Name like 'a%'   Priority>=5 && (Name!="b" || Name like "c_")   !(X=1)
  // Values are bound as query parameters, never pasted into SQL. The query
  // table belongs to the tree: close it with RMTree::closeTable.
  RMCachedTable* createQueryTable(const char* const* columns, uint32_t count, const char* selection);

  // Reads `count` named columns of the row whose key column has `key`
  // (keyType must be the key column's type, QN_RSRC_HANDLE_PTR for a resource
  // table). RM_REG_NOT_FOUND when no row has that key.
  void getKeyedValues(qn_data_type_t keyType, const qn_value_t& key, const char* const* columns,
                      uint32_t count, rm_attribute_value* values) const;

  // Class table: reads and writes named columns of its one row. The write
  // takes values[i] for columns[i]; each value's type must be its column's.
  // All columns are written in one transaction.
  void getClassValues(const char* const* columns, uint32_t count, rm_attribute_value* values) const;
  void setClassValues(const char* const* columns, const rm_attribute_value* values, uint32_t count);

  // Resource table rows, each call one transaction. Values are identified by
  // rm_attribute_id; each must name a column once and have its type.
  // addRow: the key column must be among the values (RM_REG_EXISTS when a row
  // has that key). changeRow: writes the given columns of the keyed row (the
  // key column itself may not be changed). deleteRow: removes the keyed row.
  // changeRow and deleteRow throw RM_REG_NOT_FOUND for an unknown key.
  void addRow(const rm_attribute_value* values, uint32_t count);
  void changeRow(qn_data_type_t keyType, const qn_value_t& key, const rm_attribute_value* values,
                 uint32_t count);
  void deleteRow(qn_data_type_t keyType, const qn_value_t& key);

 private:
  friend class RMTree;
  friend RMCachedTable* RMCreateClassTable(RMTree*, const char*, const RMPersAttrDefs*, uint32_t,
                                           const char*);
  friend RMCachedTable* RMCreateResourceTable(RMTree*, const char*, const RMPersAttrDefs*, uint32_t,
                                              const char*, const void*, int);
  RMCachedTable(RMTree* tree, Kind kind, std::shared_ptr<const regdetail::TableInfo> info);

  RMTree* tree_;
  Kind kind_;
  std::shared_ptr<const regdetail::TableInfo> info_;
  struct Query;
  std::unique_ptr<Query> query_;  // query tables only
};

}  // namespace moxa_rmf

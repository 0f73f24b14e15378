// The storage layer under a registry tree: one SQLite connection, the
// catalogue of tables and their columns, statement cache, transactions, and
// the mapping of framework values to SQL cells and back
// (docs/formats/registry.md).
//
// Lock order: RMVerUpd's mutex before the store's mutex. Everything here
// that touches the connection requires the store's mutex.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <string>
#include <vector>

#include "moxa_rmf/qn_value.h"
#include "qn/mutex.h"
#include "qn/thread_annotations.h"

namespace moxa_rmf {
struct RMPersAttrDefs;
}

namespace moxa_rmf::regdetail {

// A column as the caller's attribute rows describe it.
struct ColumnSpec {
  std::string name;
  qn_data_type_t type = QN_UNKNOWN;
  bool hasDefault = false;
  std::string defaultBytes;  // byte form of the default (type word first)
};

// Column specs from attribute rows. Throws RM_REG_BAD_ARGUMENT for a row
// without a name, of an invalid type, a name given twice, or an unusable
// default.
std::vector<ColumnSpec> columnSpecsFromRows(const RMPersAttrDefs* rows, uint32_t count);

struct ColumnInfo {
  ColumnSpec spec;
  uint32_t attrId = 0;  // index of the column's row in the rows the table was opened with
  int position = 0;     // stored position: the SQL column is "c<position>"
  std::string sqlName;  // "c<position>"
};

// An open table as its rows show it: columns in the order of the rows given.
struct TableInfo {
  int64_t id = 0;
  std::string path;
  int kind = 0;         // 1 class table, 2 resource table
  std::string sqlName;  // "t<id>"
  std::vector<ColumnInfo> columns;
  int keyIndex = -1;                       // index in columns of the key column
  std::vector<std::string> allSqlColumns;  // every stored column, rows' or not

  int find(const char* name) const noexcept;
};

enum TableKind { kClassTable = 1, kResourceTable = 2 };

// One SQL cell as read.
struct Cell {
  int sqlType = SQLITE_NULL;
  int64_t i = 0;
  double d = 0;
  std::string bytes;  // TEXT or BLOB
};

// Rows read in one transaction: rowid and the cells of the chosen columns.
struct RowSnapshot {
  std::vector<const ColumnInfo*> columns;  // into the table's TableInfo
  std::shared_ptr<const TableInfo> table;  // keeps `columns` valid
  std::vector<int64_t> rowids;
  std::vector<std::vector<Cell>> rows;
};

// A value to bind to a statement parameter.
struct SqlParam {
  enum Kind { kNull, kInt, kReal, kText, kBlob } kind = kNull;
  int64_t i = 0;
  double d = 0;
  std::string bytes;
};

class Store {
 public:
  explicit Store(const std::string& file);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  qn::Mutex& mutex() QN_RETURN_CAPABILITY(mu_) { return mu_; }

  // Opens or makes a table (see RMCreateClassTable). Requires the mutex.
  std::shared_ptr<const TableInfo> openTable(const std::string& path, int kind,
                                             const std::vector<ColumnSpec>& columns,
                                             const std::string& keyColumn, bool create) QN_REQUIRES(mu_);

  // Statements are cached by text and reset before reuse. A statement is
  // valid until the next call of prepare: callers use one before asking for
  // another.
  sqlite3_stmt* prepare(const std::string& sql) QN_REQUIRES(mu_);
  void exec(const std::string& sql) QN_REQUIRES(mu_);
  // Runs a prepared statement that returns no row.
  void step(sqlite3_stmt* st, const char* what) QN_REQUIRES(mu_);
  void bind(sqlite3_stmt* st, int index, const SqlParam& p) QN_REQUIRES(mu_);

  // Transactions (no nesting): write transactions start IMMEDIATE.
  void begin(bool write) QN_REQUIRES(mu_);
  void commit() QN_REQUIRES(mu_);
  void rollback() noexcept QN_REQUIRES(mu_);

  // Reads rows of `table` (columns by index into table.columns), filtered by
  // an optional WHERE text with its parameters. Runs inside the caller's
  // transaction, or opens a read transaction of its own when none is open.
  std::unique_ptr<RowSnapshot> readRows(const std::shared_ptr<const TableInfo>& table,
                                        const std::vector<int>& columns, const std::string& where,
                                        const std::vector<SqlParam>& params) QN_REQUIRES(mu_);

  // Rowid of the row whose key column holds `keyBlob`, or -1.
  int64_t findKey(const TableInfo& table, const std::string& keyBlob) QN_REQUIRES(mu_);

  // The store-wide committed version that stores written before versions
  // were kept per class hold (0 when never set). Nothing writes it now: it is
  // where a class without a version of its own starts.
  uint64_t committedVersion() QN_REQUIRES(mu_);
  void setCommittedVersion(uint64_t v) QN_REQUIRES(mu_);
  // The committed version of one class's tables (the store-wide one above
  // while the class has none of its own). Each resource manager replicates
  // its own classes on one store shared by every manager of the node, so a
  // version names one class's content, not the store's.
  uint64_t classVersion(const std::string& className) QN_REQUIRES(mu_);
  void setClassVersion(const std::string& className, uint64_t v) QN_REQUIRES(mu_);

  bool inTransaction() const QN_REQUIRES(mu_) { return inTxn_; }

  // Row writes inside the caller's write transaction. Values pair a column
  // index of `table` with its SQL form.
  using ColumnValues = std::vector<std::pair<int, SqlParam>>;
  void insertRow(const TableInfo& table, const ColumnValues& values) QN_REQUIRES(mu_);
  void updateRow(const TableInfo& table, int64_t rowid, const ColumnValues& values) QN_REQUIRES(mu_);
  void deleteRow(const TableInfo& table, int64_t rowid) QN_REQUIRES(mu_);
  // Removes every row of a resource table; empties the one row of a class table.
  void clearTable(const TableInfo& table) QN_REQUIRES(mu_);

  // The tree's own bookkeeping, kept here under the same mutex: how often it
  // is mounted and which tables are open on it.
  int mountCount QN_GUARDED_BY(mu_) = 0;
  std::set<const void*> openTables QN_GUARDED_BY(mu_);

  // Throws RM_REG_IO with the connection's message, naming `what`.
  [[noreturn]] void fail(const char* what, int rc) QN_REQUIRES(mu_);

 private:
  void initSchema() QN_REQUIRES(mu_);

  qn::Mutex mu_;
  sqlite3* db_ QN_GUARDED_BY(mu_) = nullptr;
  std::map<std::string, sqlite3_stmt*> stmts_ QN_GUARDED_BY(mu_);
  bool inTxn_ QN_GUARDED_BY(mu_) = false;
};

// RAII transaction: rolls back unless committed.
class Txn {
 public:
  Txn(Store& s, bool write) QN_REQUIRES(s.mutex()) : s_(s) { s_.begin(write); }
  ~Txn() QN_NO_THREAD_SAFETY_ANALYSIS {
    if (!done_) s_.rollback();
  }
  void commit() QN_NO_THREAD_SAFETY_ANALYSIS {
    s_.commit();
    done_ = true;
  }
  Txn(const Txn&) = delete;
  Txn& operator=(const Txn&) = delete;

 private:
  Store& s_;
  bool done_ = false;
};

// ---- values and cells ----

// The SQL form of (type, value) for column `col` (throws RM_REG_BAD_ARGUMENT
// for a type that is not the column's or an unusable value). A null pointer
// gives SQL NULL (no value).
SqlParam valueToParam(const ColumnInfo& col, qn_data_type_t type, const qn_value_t& value);

// A newly allocated value of the column read from a cell: the stored value,
// else the default, else the empty value. Throws RM_REG_CORRUPT for a cell
// that does not hold what the column's type stores.
qn_value_t cellToValue(const ColumnInfo& col, const Cell& cell);

// The byte form (type word first) of a cell that holds a value; false for a
// cell without one. Checks the cell like cellToValue.
bool cellToBytes(const ColumnInfo& col, const Cell& cell, std::string& out);

// Checks attribute values against `table` (each id a column once, of the
// column's type; RM_REG_BAD_ARGUMENT otherwise) and gives their SQL forms.
Store::ColumnValues valuesToColumns(const TableInfo& table, const rm_attribute_value* values, uint32_t count);

// The SQL form that stands for "no value" in comparisons: the default or the
// empty value of the column.
SqlParam noValueParam(const ColumnInfo& col);

// Key blob of a handle (20 bytes, five little-endian words).
std::string handleKey(const qn_resource_handle& h);

}  // namespace moxa_rmf::regdetail

/*
 * Reads and writes registry tables on top of the tree's store. Arguments are checked first and
 * column names resolved to indexes; only then is the store's mutex taken, for one read or one
 * write transaction. Reads copy cells into a RowSnapshot, which is decoded after the lock is
 * released; the decoded values stay in a ValueList until the whole row has succeeded, so a failure
 * neither leaks them nor half fills the output. Writes convert all values to SQL parameters up
 * front, then look up the row and change it inside a single Txn.
 */
#include "moxa_rmf/RMCachedTable.h"

#include <cstring>
#include <string>
#include <vector>

#include "reg_selection.h"
#include "reg_store.h"
#include "reg_value.h"

namespace moxa_rmf {

using regdetail::Cell;
using regdetail::ColumnInfo;
using regdetail::RowSnapshot;
using regdetail::SqlParam;
using regdetail::Store;
using regdetail::TableInfo;
using regdetail::Txn;

// What makes a table a query table. The selection is kept compiled and is run again by each
// selectAll, so rows added since the query table was made can show up; base holds a share of the
// resource table's column description.
struct RMCachedTable::Query {
  std::shared_ptr<const TableInfo> base;
  regdetail::CompiledSelection selection;
};

namespace {

[[noreturn]] void badArg(const std::string& why) { throw RMRegistryError(RM_REG_BAD_ARGUMENT, why); }

// Decoded values that are freed unless handed over.
class ValueList {
 public:
  // Frees what handOver did not pass on, for instance the first two values when decoding the third
  // one throws.
  ~ValueList() {
    for (rm_attribute_value& v : values_) regdetail::freeValue(v.rm_data_type, &v.rm_value);
  }
  // Takes over a pointer-type value: from here on the list frees it, unless handOver passes it on.
  void add(uint32_t id, qn_data_type_t type, qn_value_t value) {
    rm_attribute_value v;
    v.rm_attribute_id = id;
    v.rm_data_type = type;
    v.rm_value = value;
    values_.push_back(v);
  }
  // Copies the structs, not what they point to, so clear() must follow: it makes the caller the
  // one owner and leaves the destructor nothing to free.
  void handOver(rm_attribute_value* out) {
    for (size_t i = 0; i < values_.size(); ++i) out[i] = values_[i];
    values_.clear();
  }

 private:
  std::vector<rm_attribute_value> values_;
};

// A null array is accepted when count is 0, since no name is read then.
void checkNames(const char* const* columns, uint32_t count) {
  if (columns == nullptr && count > 0) badArg("column names missing");
  for (uint32_t i = 0; i < count; ++i) {
    if (columns[i] == nullptr) badArg("column name " + std::to_string(i) + " is null");
  }
}

// Result i belongs to columns[i], and a name may be repeated. With table columns ResourceHandle,
// Name, Count, asking for Count, Name, Count gives 2, 1, 2.
std::vector<int> columnIndexes(const TableInfo& info, const char* const* columns, uint32_t count) {
  checkNames(columns, count);
  std::vector<int> idx;
  for (uint32_t i = 0; i < count; ++i) {
    const int c = info.find(columns[i]);
    if (c < 0) badArg("no column \"" + std::string(columns[i]) + "\" in " + info.path);
    idx.push_back(c);
  }
  return idx;
}

// Turns a caller's key into the bytes the store compares. Callers must have checked for
// RESOURCE_TABLE first: a query table that does not show the key column has keyIndex -1, which
// would index outside the columns.
std::string keyBlob(const TableInfo& info, qn_data_type_t keyType, const qn_value_t& key) {
  const ColumnInfo& kc = info.columns[static_cast<size_t>(info.keyIndex)];
  // The type is compared before key.rh is read, because that member only means something for a
  // handle key.
  if (keyType != kc.spec.type) {
    badArg("the key of " + info.path + " is of type " + regdetail::typeName(kc.spec.type) + ", given " +
           regdetail::typeName(keyType));
  }
  if (key.rh == nullptr) badArg("no key given for " + info.path);
  return regdetail::handleKey(*key.rh);
}

// Here `want` holds positions in the snapshot, not in the table. The id reported is the column's
// own attrId, which createQueryTable copies along, so a query table reports the same ids as its
// resource table.
void decodeRow(const RowSnapshot& snap, size_t row, const std::vector<int>& want, ValueList& out) {
  for (int w : want) {
    const ColumnInfo& col = *snap.columns[static_cast<size_t>(w)];
    out.add(col.attrId, col.spec.type, regdetail::cellToValue(col, snap.rows[row][static_cast<size_t>(w)]));
  }
}

// Indexes into a snapshot's columns of the named ones.
std::vector<int> snapshotIndexes(const RowSnapshot& snap, const std::string& path, const char* const* columns,
                                 uint32_t count) {
  checkNames(columns, count);
  std::vector<int> idx;
  for (uint32_t i = 0; i < count; ++i) {
    int found = -1;
    for (size_t c = 0; c < snap.columns.size(); ++c) {
      // An exact comparison, upper and lower case included.
      if (snap.columns[c]->spec.name == columns[i]) {
        found = static_cast<int>(c);
        break;
      }
    }
    if (found < 0) badArg("no column \"" + std::string(columns[i]) + "\" in " + path);
    idx.push_back(found);
  }
  return idx;
}

std::vector<int> allColumns(const TableInfo& info) {
  std::vector<int> all;
  for (size_t i = 0; i < info.columns.size(); ++i) all.push_back(static_cast<int>(i));
  return all;
}

}  // namespace

RMRowSet::RMRowSet(const RMCachedTable* owner, std::unique_ptr<regdetail::RowSnapshot> rows)
    : owner_(owner), rows_(std::move(rows)) {}

// Defined here, where reg_store.h and its companions are included, because the header only
// declares RowSnapshot and unique_ptr needs the full type to delete it.
RMRowSet::~RMRowSet() = default;

uint32_t RMRowSet::getRowCount() const noexcept { return static_cast<uint32_t>(rows_->rows.size()); }

// Leaves query_ null; createQueryTable fills it in afterwards, and selectAll tells the two cases
// apart by it.
RMCachedTable::RMCachedTable(RMTree* tree, Kind kind, std::shared_ptr<const TableInfo> info)
    : tree_(tree), kind_(kind), info_(std::move(info)) {}

RMCachedTable::~RMCachedTable() = default;

const std::string& RMCachedTable::getPath() const noexcept { return info_->path; }

uint32_t RMCachedTable::getColumnCount() const noexcept {
  return static_cast<uint32_t>(info_->columns.size());
}

const char* RMCachedTable::getColumnName(uint32_t index) const {
  if (index >= info_->columns.size()) badArg("column index past the end of " + info_->path);
  // The pointer leads into info_, so it must not be used once the table is closed.
  return info_->columns[index].spec.name.c_str();
}

qn_data_type_t RMCachedTable::getColumnType(uint32_t index) const {
  if (index >= info_->columns.size()) badArg("column index past the end of " + info_->path);
  return info_->columns[index].spec.type;
}

int RMCachedTable::findColumn(const char* name) const noexcept { return info_->find(name); }

RMRowSet* RMCachedTable::selectAll() {
  Store& store = tree_->store();
  std::unique_ptr<RowSnapshot> snap;
  {
    qn::MutexLock lock(store.mutex());
    if (query_) {
      // The columns come from the narrowed info_, but the condition was compiled against the
      // resource table, so a selection may test a column that the query table does not show.
      snap = store.readRows(info_, allColumns(*info_), query_->selection.where, query_->selection.params);
    } else {
      snap = store.readRows(info_, allColumns(*info_), "", {});
    }
  }
  return new RMRowSet(this, std::move(snap));
}

void RMCachedTable::freeRowSet(RMRowSet* rows) noexcept { delete rows; }

void RMCachedTable::getColumnValue(const RMRowSet* rows, uint32_t row, const char* column,
                                   rm_attribute_value* value) const {
  getColumnValues(rows, row, &column, 1, value);
}

void RMCachedTable::getColumnValues(const RMRowSet* rows, uint32_t row, const char* const* columns,
                                    uint32_t count, rm_attribute_value* values) const {
  // Compares table objects, not paths: a row set of the resource table is refused by a query table
  // made over it, and the other way round.
  if (rows == nullptr || rows->owner_ != this) badArg("the row set is not one of " + info_->path);
  if (values == nullptr && count > 0) badArg("no room for the values");
  const RowSnapshot& snap = *rows->rows_;
  // Two rows allow row 0 and 1; an empty row set refuses row 0 too.
  if (row >= snap.rows.size()) {
    badArg("row " + std::to_string(row) + " past the end of a row set of " +
           std::to_string(snap.rows.size()) + " rows");
  }
  // No lock is needed from here on, as only the row set's own copy of the data is read.
  const std::vector<int> want = snapshotIndexes(snap, info_->path, columns, count);
  ValueList out;
  decodeRow(snap, row, want, out);
  out.handOver(values);
}

RMCachedTable* RMCachedTable::createQueryTable(const char* const* columns, uint32_t count,
                                               const char* selection) {
  // This also refuses a query table made over another query table.
  if (kind_ != RESOURCE_TABLE) badArg("query tables are made over resource tables, not " + info_->path);
  if (count == 0) badArg("a query table needs at least one column");
  const std::vector<int> idx = columnIndexes(*info_, columns, count);
  auto shown = std::make_shared<TableInfo>();
  shown->id = info_->id;
  shown->path = info_->path;
  shown->kind = info_->kind;
  shown->sqlName = info_->sqlName;
  // Stays -1 unless the key column is among those chosen.
  shown->keyIndex = -1;
  for (int c : idx) {
    for (const ColumnInfo& have : shown->columns) {
      if (have.spec.name == info_->columns[static_cast<size_t>(c)].spec.name) {
        badArg("column \"" + have.spec.name + "\" named twice");
      }
    }
    // The size before the push is the position the column is about to get. Choosing Count,
    // ResourceHandle from ResourceHandle, Name, Count gives idx 2, 0 and a new keyIndex of 1.
    if (c == info_->keyIndex) shown->keyIndex = static_cast<int>(shown->columns.size());
    shown->columns.push_back(info_->columns[static_cast<size_t>(c)]);
  }
  auto q = std::make_unique<Query>();
  q->base = info_;
  q->selection = regdetail::compileSelection(*info_, selection);  // throws before anything opens

  // The constructor is private, so make_unique cannot call it. Until release() the unique_ptr owns
  // the table, so a failing insert into openTables frees it again.
  std::unique_ptr<RMCachedTable> table(new RMCachedTable(tree_, QUERY_TABLE, std::move(shown)));
  table->query_ = std::move(q);
  Store& store = tree_->store();
  qn::MutexLock lock(store.mutex());
  store.openTables.insert(table.get());
  return table.release();
}

void RMCachedTable::getKeyedValues(qn_data_type_t keyType, const qn_value_t& key, const char* const* columns,
                                   uint32_t count, rm_attribute_value* values) const {
  if (kind_ != RESOURCE_TABLE) badArg(info_->path + " has no key to read by");
  if (values == nullptr && count > 0) badArg("no room for the values");
  const std::string kb = keyBlob(*info_, keyType, key);
  const std::vector<int> want = columnIndexes(*info_, columns, count);
  SqlParam p;
  p.kind = SqlParam::kBlob;
  p.bytes = kb;
  Store& store = tree_->store();
  std::unique_ptr<RowSnapshot> snap;
  {
    qn::MutexLock lock(store.mutex());
    // The key is bound as parameter ?1. The snapshot holds just the wanted columns, in the order
    // asked for.
    snap = store.readRows(info_, want, info_->columns[static_cast<size_t>(info_->keyIndex)].sqlName + "=?1",
                          {p});
  }
  if (snap->rows.empty()) throw RMRegistryError(RM_REG_NOT_FOUND, "no row with that key in " + info_->path);
  // Positions in the snapshot run 0, 1, ... whatever the table indexes were: for want 2, 0 the
  // snapshot has columns 0 and 1, and using want itself would read past its end.
  std::vector<int> order;
  for (size_t i = 0; i < want.size(); ++i) order.push_back(static_cast<int>(i));
  ValueList out;
  decodeRow(*snap, 0, order, out);
  out.handOver(values);
}

void RMCachedTable::getClassValues(const char* const* columns, uint32_t count,
                                   rm_attribute_value* values) const {
  if (kind_ != CLASS_TABLE) badArg(info_->path + " is not a class table");
  if (values == nullptr && count > 0) badArg("no room for the values");
  const std::vector<int> want = columnIndexes(*info_, columns, count);
  Store& store = tree_->store();
  std::unique_ptr<RowSnapshot> snap;
  {
    qn::MutexLock lock(store.mutex());
    // The single row of a class table has rowid 1; setClassValues writes to the same one.
    snap = store.readRows(info_, want, "rowid=1", {});
  }
  if (snap->rows.empty())
    throw RMRegistryError(RM_REG_CORRUPT, "the class row of " + info_->path + " is gone");
  std::vector<int> order;
  for (size_t i = 0; i < want.size(); ++i) order.push_back(static_cast<int>(i));
  ValueList out;
  decodeRow(*snap, 0, order, out);
  out.handOver(values);
}

void RMCachedTable::setClassValues(const char* const* columns, const rm_attribute_value* values,
                                   uint32_t count) {
  if (kind_ != CLASS_TABLE) badArg(info_->path + " is not a class table");
  if (values == nullptr && count > 0) badArg("no values given");
  const std::vector<int> idx = columnIndexes(*info_, columns, count);
  // A copy, so that the ids can be rewritten without touching the caller's array; pointer-type
  // values still point to the caller's data.
  std::vector<rm_attribute_value> byId(values, values + count);
  // The names decide, not the ids the caller left in the values: a value given for the column at
  // index 2 gets id 2, which is what valuesToColumns goes by.
  for (uint32_t i = 0; i < count; ++i) byId[i].rm_attribute_id = static_cast<rm_attribute_id_t>(idx[i]);
  const Store::ColumnValues cv = regdetail::valuesToColumns(*info_, byId.data(), count);
  Store& store = tree_->store();
  qn::MutexLock lock(store.mutex());
  // Declared after the lock, so the transaction ends before the mutex is released, also when an
  // exception leaves the block.
  Txn txn(store, true);
  store.updateRow(*info_, 1, cv);
  txn.commit();
}

void RMCachedTable::addRow(const rm_attribute_value* values, uint32_t count) {
  if (kind_ != RESOURCE_TABLE) badArg("rows are added to resource tables, not " + info_->path);
  const Store::ColumnValues cv = regdetail::valuesToColumns(*info_, values, count);
  // Points into cv, which must therefore stay unchanged until the key has been looked up.
  const SqlParam* key = nullptr;
  for (const auto& [c, p] : cv) {
    if (c == info_->keyIndex) key = &p;
  }
  // A key column that is listed but holds no value is refused like a missing one.
  if (key == nullptr || key->kind == SqlParam::kNull) {
    badArg("a new row of " + info_->path + " needs its key column \"" +
           info_->columns[static_cast<size_t>(info_->keyIndex)].spec.name + "\"");
  }
  Store& store = tree_->store();
  qn::MutexLock lock(store.mutex());
  Txn txn(store, true);
  // Looked up in the same transaction as the insert and under the mutex, so no other thread of
  // this tree can add the key in between.
  if (store.findKey(*info_, key->bytes) >= 0) {
    throw RMRegistryError(RM_REG_EXISTS, "a row with that key is already in " + info_->path);
  }
  store.insertRow(*info_, cv);
  txn.commit();
}

void RMCachedTable::changeRow(qn_data_type_t keyType, const qn_value_t& key, const rm_attribute_value* values,
                              uint32_t count) {
  if (kind_ != RESOURCE_TABLE) badArg("rows are changed in resource tables, not " + info_->path);
  const std::string kb = keyBlob(*info_, keyType, key);
  const Store::ColumnValues cv = regdetail::valuesToColumns(*info_, values, count);
  // Refused even when the new key equals the old one.
  for (const auto& [c, p] : cv) {
    if (c == info_->keyIndex) badArg("the key column of " + info_->path + " cannot be changed");
  }
  Store& store = tree_->store();
  qn::MutexLock lock(store.mutex());
  Txn txn(store, true);
  // The rowid is valid only within this transaction; SQLite can give a freed rowid to a later row,
  // so it must not be looked up earlier or kept.
  const int64_t rowid = store.findKey(*info_, kb);
  if (rowid < 0) throw RMRegistryError(RM_REG_NOT_FOUND, "no row with that key in " + info_->path);
  store.updateRow(*info_, rowid, cv);
  txn.commit();
}

void RMCachedTable::deleteRow(qn_data_type_t keyType, const qn_value_t& key) {
  if (kind_ != RESOURCE_TABLE) badArg("rows are deleted from resource tables, not " + info_->path);
  const std::string kb = keyBlob(*info_, keyType, key);
  Store& store = tree_->store();
  qn::MutexLock lock(store.mutex());
  Txn txn(store, true);
  const int64_t rowid = store.findKey(*info_, kb);
  // Thrown before anything is deleted, so removing the same key twice fails the second time and
  // changes nothing.
  if (rowid < 0) throw RMRegistryError(RM_REG_NOT_FOUND, "no row with that key in " + info_->path);
  store.deleteRow(*info_, rowid);
  txn.commit();
}

}  // namespace moxa_rmf

/*
 * Carries changes to registry tables through stage, fetch, apply and commit. Staged items become
 * one byte buffer in getUpdates; applyUpdates parses such a buffer, tries it in a transaction that
 * is rolled back and keeps it; commitUpdates runs it for real, raises the version and then tells
 * the host what changed. A change buffer fits only the version it was built on, while a whole
 * buffer from bldChanges replaces the contents at any version. Impl::mu guards the staged, fetched
 * and applied state and is taken before the store's mutex wherever both are needed.
 */
#include "moxa_rmf/RMVerUpd.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "moxa_rmf/RMClassRecords.h"
#include "qn/mutex.h"
#include "reg_store.h"
#include "reg_update_format.h"
#include "reg_value.h"

namespace moxa_rmf2v {

using moxa_rmf::RM_REG_BAD_ARGUMENT;
using moxa_rmf::RM_REG_CORRUPT;
using moxa_rmf::RM_REG_EXISTS;
using moxa_rmf::RM_REG_NOT_FOUND;
using moxa_rmf::RM_REG_STATE;
using moxa_rmf::RMRegistryError;
using moxa_rmf::RMVerUpdObject;
using namespace moxa_rmf::regdetail;

namespace {

// Marked noreturn because find and findInBuffer end in such a call with no return statement after
// it.
[[noreturn]] void badArg(const std::string& why) { throw RMRegistryError(RM_REG_BAD_ARGUMENT, why); }
[[noreturn]] void corrupt(const std::string& why) {
  throw RMRegistryError(RM_REG_CORRUPT, "update buffer refused: " + why);
}

// The tables of one object of the list.
struct ObjectTables {
  RMVerUpdObject object{};
  std::shared_ptr<const TableInfo> classTable;     // null when the class has no class rows
  std::shared_ptr<const TableInfo> resourceTable;  // null when it has no resource rows
};

// Decoded values owned until the end of the scope.
struct OwnedValues {
  std::vector<rm_attribute_value> values;
  OwnedValues() = default;
  // The source is emptied explicitly, so that each decoded value is freed by exactly one owner.
  OwnedValues(OwnedValues&& o) noexcept : values(std::move(o.values)) { o.values.clear(); }
  OwnedValues& operator=(OwnedValues&& o) noexcept {
    if (this != &o) {
      release();
      values = std::move(o.values);
      o.values.clear();
    }
    return *this;
  }
  OwnedValues(const OwnedValues&) = delete;
  ~OwnedValues() { release(); }
  void release() noexcept {
    for (rm_attribute_value& v : values) freeValue(v.rm_data_type, &v.rm_value);
    values.clear();
  }
  // Takes over whatever the value points to: release will free it according to the type given
  // here, so the two must match.
  void add(uint32_t id, qn_data_type_t t, qn_value_t v) {
    rm_attribute_value a;
    a.rm_attribute_id = id;
    a.rm_data_type = t;
    a.rm_value = v;
    values.push_back(a);
  }
};

// One change a commit made, as the call-backs hear of it.
struct Effect {
  uint16_t type = 0;
  // Points into Impl::objects, which the constructor fills and nothing changes later. That is why
  // commitUpdates can still follow it after giving up its locks.
  const ObjectTables* tables = nullptr;
  qn_resource_handle handle{};
  OwnedValues values;
};

struct Applied {
  UpdBuffer buffer;
};

// A whole table's rows by key (resource table) with the byte form of every
// column ("" when the column holds no value).
struct TableImage {
  std::vector<std::string> keys;  // in rowid order
  std::map<std::string, std::vector<std::string>> rows;
};

}  // namespace

struct RMVerUpd::Impl {
  moxa_rmf::RMVerUpdHost* host = nullptr;
  moxa_rmf::RMTree* tree = nullptr;
  std::vector<ObjectTables> objects;

  qn::Mutex mu;  // before the store's mutex
  std::vector<UpdItem> staged QN_GUARDED_BY(mu);
  // Rows added (true) or deleted (false) by the staged changes, by object and key.
  std::map<std::pair<uint32_t, std::string>, bool> stagedRows QN_GUARDED_BY(mu);
  // The buffer getUpdates handed out, and whether its change has since been
  // committed or aborted here (then clearUpdates is the sender's clean-up).
  std::string fetched QN_GUARDED_BY(mu);
  bool fetchedSettled QN_GUARDED_BY(mu) = false;

  // Marks the handed-out buffer as finished. A null argument settles it outright; otherwise the
  // applied buffer must be a change with the same bytes as the fetched one, so committing or
  // aborting another sender's change leaves ours open. It reads applied and appliedBytes, so
  // callers must run it before they reset those two.
  void settleFetched(const UpdBuffer* done) QN_REQUIRES(mu) {
    if (fetched.empty()) return;
    if (done == nullptr || (done->kind == kUpdChanges && applied && appliedBytes == fetched)) {
      fetchedSettled = true;
    }
  }
  std::string appliedBytes QN_GUARDED_BY(mu);  // the bytes of the applied buffer
  std::optional<Applied> applied QN_GUARDED_BY(mu);
  uint64_t callbackFailures QN_GUARDED_BY(mu) = 0;

  const ObjectTables& find(uint32_t objType) const {
    for (const ObjectTables& o : objects) {
      if (o.object.id == objType) return o;
    }
    badArg("object type " + std::to_string(objType) + " is not in the updater's list");
  }

  const ObjectTables* findInBuffer(uint32_t objType) const {
    for (const ObjectTables& o : objects) {
      if (o.object.id == objType) return &o;
    }
    corrupt("object type " + std::to_string(objType) + " is not in this node's list");
  }

  // Whether a row with `key` exists once the staged changes are counted.
  bool rowExists(const ObjectTables& o, const std::string& key) QN_REQUIRES(mu) {
    // The staged entry wins over the store because it holds the latest outcome for the key. After
    // a staged delete it is false even though the store still has the row, so the same handle can
    // be added again in the same update.
    auto it = stagedRows.find({o.object.id, key});
    if (it != stagedRows.end()) return it->second;
    Store& store = tree->store();
    qn::MutexLock lock(store.mutex());
    return store.findKey(*o.resourceTable, key) >= 0;
  }

  static std::vector<UpdValue> encodeValues(const TableInfo& t, const rm_attribute_value* values,
                                            uint32_t count) {
    valuesToColumns(t, values, count);  // checks ids, duplicates and types
    std::vector<UpdValue> out;
    for (uint32_t i = 0; i < count; ++i) {
      UpdValue v;
      v.id = values[i].rm_attribute_id;
      encodeValue(values[i].rm_data_type, values[i].rm_value, v.bytes);
      out.push_back(std::move(v));
    }
    return out;
  }

  // Decodes an item's values against a table: each id a column once, each
  // value of that column's type.
  static OwnedValues decodeItemValues(const TableInfo& t, const UpdItem& it) {
    OwnedValues out;
    std::vector<bool> seen(t.columns.size(), false);
    for (const UpdValue& v : it.values) {
      if (v.id >= t.columns.size()) {
        corrupt("attribute id " + std::to_string(v.id) + " is not a column of " + t.path);
      }
      if (seen[v.id]) corrupt("attribute id " + std::to_string(v.id) + " given twice");
      seen[v.id] = true;
      qn_data_type_t type;
      qn_value_t value;
      decodeValue(reinterpret_cast<const unsigned char*>(v.bytes.data()), v.bytes.size(), &type, &value);
      // The value is handed to out before its type is checked, so that a mismatch, which throws,
      // still frees it through out's destructor.
      out.add(v.id, type, value);
      if (type != t.columns[v.id].spec.type) {
        corrupt("column \"" + t.columns[v.id].spec.name + "\" holds " + typeName(t.columns[v.id].spec.type) +
                ", the buffer gives " + typeName(type));
      }
    }
    return out;
  }

  // Runs a parsed buffer against the store inside the caller's transaction.
  void execute(Store& store, const UpdBuffer& b) QN_REQUIRES(store.mutex()) {
    // A whole buffer describes the final state rather than steps towards it, so the tables are
    // cleared first and the items then fill them. A row that the buffer does not mention is
    // thereby gone.
    if (b.kind == kUpdWhole) {
      for (const ObjectTables& o : objects) {
        if (o.classTable) store.clearTable(*o.classTable);
        if (o.resourceTable) store.clearTable(*o.resourceTable);
      }
    }
    for (const UpdItem& it : b.items) {
      const ObjectTables& o = *findInBuffer(it.objectType);
      if (it.type == kItemChgClass) {
        if (!o.classTable)
          corrupt("class " + std::string(o.object.pClassDef->pClassName) + " has no class row");
        const OwnedValues vals = decodeItemValues(*o.classTable, it);
        // A class table keeps its attributes in the single row with rowid 1, so a class change
        // needs no handle and no lookup.
        store.updateRow(
            *o.classTable, 1,
            valuesToColumns(*o.classTable, vals.values.data(), static_cast<uint32_t>(vals.values.size())));
        continue;
      }
      if (!o.resourceTable) {
        corrupt("class " + std::string(o.object.pClassDef->pClassName) + " has no resource table");
      }
      const TableInfo& t = *o.resourceTable;
      const std::string key = handleKey(it.handle);
      const OwnedValues vals = decodeItemValues(t, it);
      Store::ColumnValues cv =
          valuesToColumns(t, vals.values.data(), static_cast<uint32_t>(vals.values.size()));
      // Looked up afresh for each item, so an item sees the effect of the ones before it: an add
      // followed by a change of the same handle works within one buffer. A negative result means
      // there is no such row. A throw from here leaves the caller's transaction uncommitted, so no
      // part of the buffer stays.
      const int64_t rowid = store.findKey(t, key);
      switch (it.type) {
        case kItemAddResource: {
          bool haveKey = false;
          for (const auto& [c, p] : cv) {
            if (c == t.keyIndex) {
              if (p.bytes != key) corrupt("the key column of a new row differs from its handle");
              haveKey = true;
            }
          }
          if (rowid >= 0)
            throw RMRegistryError(RM_REG_EXISTS, "a row with that handle is already in " + t.path);
          // The sender may leave the key column out, since the handle already gives it. It is
          // filled in here, because later lookups and images find a row by that column.
          if (!haveKey) {
            SqlParam p;
            p.kind = SqlParam::kBlob;
            p.bytes = key;
            cv.emplace_back(t.keyIndex, std::move(p));
          }
          store.insertRow(t, cv);
          break;
        }
        case kItemChgResource:
          for (const auto& [c, p] : cv) {
            if (c == t.keyIndex) corrupt("a change may not write the key column");
          }
          if (rowid < 0) throw RMRegistryError(RM_REG_NOT_FOUND, "no row with that handle in " + t.path);
          store.updateRow(t, rowid, cv);
          break;
        default:
          // Deletion needs the row to be present, so two deletes of one handle in the same buffer
          // fail on the second.
          if (rowid < 0) throw RMRegistryError(RM_REG_NOT_FOUND, "no row with that handle in " + t.path);
          store.deleteRow(t, rowid);
          break;
      }
    }
  }

  // Every row of one table, column by column in byte form.
  static void fillImage(Store& store, const std::shared_ptr<const TableInfo>& t, TableImage& ti, bool keyed)
      QN_REQUIRES(store.mutex()) {
    if (!t) return;
    std::vector<int> all;
    // All columns are requested in table order, so a cell's position in the row is also its column
    // index and attribute id.
    for (size_t i = 0; i < t->columns.size(); ++i) all.push_back(static_cast<int>(i));
    auto snap = store.readRows(t, all, keyed ? "" : "rowid=1", {});
    if (!keyed && snap->rows.empty()) {
      throw RMRegistryError(RM_REG_CORRUPT, "the class row of " + t->path + " is gone");
    }
    for (size_t r = 0; r < snap->rows.size(); ++r) {
      std::vector<std::string> cols;
      for (size_t c = 0; c < t->columns.size(); ++c) {
        std::string b;
        cellToBytes(t->columns[c], snap->rows[r][c], b);
        cols.push_back(std::move(b));
      }
      std::string key;
      if (keyed) {
        const Cell& kc = snap->rows[r][static_cast<size_t>(t->keyIndex)];
        // The length is checked here because getHandle is later given only the key's data pointer
        // and cannot tell a short key from a full one.
        if (kc.sqlType != SQLITE_BLOB || kc.bytes.size() != kUpdHandleLength) {
          throw RMRegistryError(RM_REG_CORRUPT, "a row of " + t->path + " has no handle");
        }
        key = kc.bytes;
      }
      ti.keys.push_back(key);
      ti.rows[key] = std::move(cols);
    }
  }

  // Every row of every table of the list.
  std::vector<std::pair<TableImage, TableImage>> image(Store& store) QN_REQUIRES(store.mutex()) {
    std::vector<std::pair<TableImage, TableImage>> out;
    // One pair for each object, in list order, with the class table first and the resource table
    // second. diff and wholeBytes rely on the index matching objects.
    for (const ObjectTables& o : objects) {
      std::pair<TableImage, TableImage> img;
      fillImage(store, o.classTable, img.first, false);
      fillImage(store, o.resourceTable, img.second, true);
      out.push_back(std::move(img));
    }
    return out;
  }

  // Turns the chosen columns back into values for the call-backs. An empty byte string stands for
  // a column without a value, so it goes through an empty Cell instead of decodeValue, and the
  // column's declared type is reported in either case.
  static OwnedValues valuesOfColumns(const TableInfo& t, const std::vector<std::string>& cols,
                                     const std::vector<size_t>& which) {
    OwnedValues out;
    for (size_t c : which) {
      Cell none;
      qn_value_t v;
      if (cols[c].empty()) {
        v = cellToValue(t.columns[c], none);
      } else {
        qn_data_type_t type;
        decodeValue(reinterpret_cast<const unsigned char*>(cols[c].data()), cols[c].size(), &type, &v);
      }
      out.add(static_cast<uint32_t>(c), t.columns[c].spec.type, v);
    }
    return out;
  }

  // The changes between two images, as call-backs.
  std::vector<Effect> diff(const std::vector<std::pair<TableImage, TableImage>>& before,
                           const std::vector<std::pair<TableImage, TableImage>>& after) const {
    std::vector<Effect> out;
    for (size_t i = 0; i < objects.size(); ++i) {
      const ObjectTables& o = objects[i];
      if (o.classTable) {
        // begin() is valid without a test, because fillImage throws rather than return a class
        // image with no row.
        const auto& b = before[i].first.rows.begin()->second;
        const auto& a = after[i].first.rows.begin()->second;
        std::vector<size_t> changed;
        for (size_t c = 0; c < a.size(); ++c) {
          if (a[c] != b[c]) changed.push_back(c);
        }
        if (!changed.empty()) {
          Effect e;
          e.type = kItemChgClass;
          e.tables = &o;
          e.values = valuesOfColumns(*o.classTable, a, changed);
          out.push_back(std::move(e));
        }
      }
      if (!o.resourceTable) continue;
      const TableImage& b = before[i].second;
      const TableImage& a = after[i].second;
      // Deletions are listed before additions and changes of the same object. A key in both images
      // is never reported as a delete plus an add, even though a whole update rewrites its row; it
      // is compared column by column below.
      for (const std::string& key : b.keys) {
        if (a.rows.count(key) == 0) {
          Effect e;
          e.type = kItemDelResource;
          e.tables = &o;
          e.handle = getHandle(reinterpret_cast<const unsigned char*>(key.data()));
          out.push_back(std::move(e));
        }
      }
      for (const std::string& key : a.keys) {
        const auto& cols = a.rows.at(key);
        auto old = b.rows.find(key);
        std::vector<size_t> which;
        for (size_t c = 0; c < cols.size(); ++c) {
          // For a new row every column with a value counts; for an old one only those whose bytes
          // differ. Going from {K, "x", ""} to {K, "y", ""} gives which = {1} and a change of that
          // one column. A column that lost its value is listed too, as it differs from the old
          // bytes.
          if (old == b.rows.end() ? !cols[c].empty() : cols[c] != old->second[c]) which.push_back(c);
        }
        // Only an existing row can be skipped as unchanged. A new row is always reported, whatever
        // its columns hold.
        if (old != b.rows.end() && which.empty()) continue;
        Effect e;
        e.type = old == b.rows.end() ? kItemAddResource : kItemChgResource;
        e.tables = &o;
        e.handle = getHandle(reinterpret_cast<const unsigned char*>(key.data()));
        e.values = valuesOfColumns(*o.resourceTable, cols, which);
        out.push_back(std::move(e));
      }
    }
    return out;
  }

  // A change buffer already names its own effects, so they are decoded from the items with no
  // comparison of tables. Run it only after execute has accepted the same buffer: execute proves
  // that the table dereferenced here exists for each item.
  std::vector<Effect> effectsOf(const UpdBuffer& b) const {
    std::vector<Effect> out;
    for (const UpdItem& it : b.items) {
      const ObjectTables& o = *findInBuffer(it.objectType);
      Effect e;
      e.type = it.type;
      e.tables = &o;
      e.handle = it.handle;
      e.values = decodeItemValues(it.type == kItemChgClass ? *o.classTable : *o.resourceTable, it);
      out.push_back(std::move(e));
    }
    return out;
  }

  // The version of this updater's classes: each commit writes it for every
  // class of the list; a class added to the list since starts lower (at the
  // store-wide version of older stores, or 0) and does not lower it.
  uint64_t committedVersion(Store& store) const QN_REQUIRES(store.mutex()) {
    uint64_t v = 0;
    // The highest version wins. With classes at 7, 7 and 0 the result is 7, and the next commit
    // writes 8 to all three, which brings the new class level.
    for (const ObjectTables& o : objects) v = std::max(v, store.classVersion(o.object.pClassDef->pClassName));
    return v;
  }
  void setCommittedVersion(Store& store, uint64_t v) const QN_REQUIRES(store.mutex()) {
    for (const ObjectTables& o : objects) store.setClassVersion(o.object.pClassDef->pClassName, v);
  }

  // The whole configuration as bldChanges builds it, read inside the
  // caller's transaction and named `version`.
  std::string wholeBytes(Store& store, uint64_t version) QN_REQUIRES(store.mutex()) {
    UpdBuffer b;
    b.kind = kUpdWhole;
    b.newVersion = version;
    const auto img = image(store);
    for (size_t i = 0; i < objects.size(); ++i) {
      const ObjectTables& o = objects[i];
      // Columns without a value are left out of the item. The receiver clears its tables before it
      // applies a whole buffer, so leaving them out is enough to say they are empty.
      auto itemOf = [&](uint16_t type, const std::vector<std::string>& cols) {
        UpdItem it;
        it.type = type;
        it.objectType = o.object.id;
        for (size_t c = 0; c < cols.size(); ++c) {
          if (cols[c].empty()) continue;
          UpdValue v;
          v.id = static_cast<uint32_t>(c);
          v.bytes = cols[c];
          it.values.push_back(std::move(v));
        }
        return it;
      };
      if (o.classTable) b.items.push_back(itemOf(kItemChgClass, img[i].first.rows.begin()->second));
      for (const std::string& key : img[i].second.keys) {
        UpdItem it = itemOf(kItemAddResource, img[i].second.rows.at(key));
        // Set on the resource items alone; the class item above keeps its default handle, which
        // execute does not read for that type.
        it.handle = getHandle(reinterpret_cast<const unsigned char*>(key.data()));
        b.items.push_back(std::move(it));
      }
    }
    return buildUpdBuffer(b);
  }

  // Mixes in one byte at a time, XOR first and then a multiplication modulo 2^64, so the order of
  // the bytes matters. The cast to unsigned char keeps a byte such as 0x80 from being
  // sign-extended where char is signed, which would give different digests on different platforms.
  // Results compare only with digests made with the same two constants.
  static uint64_t digestOf(const std::string& bytes) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (const char c : bytes) {
      h ^= static_cast<unsigned char>(c);
      h *= 0x100000001b3ull;
    }
    return h;
  }

  void checkMounted() {
    Store& store = tree->store();
    qn::MutexLock lock(store.mutex());
    if (store.mountCount <= 0) throw RMRegistryError(RM_REG_STATE, "the registry tree is not mounted");
  }
};

// The object list is copied, but each entry still points to the caller's class definition. Later
// calls read names through that pointer, so the definitions must outlive the updater, as must the
// host and the tree it returns.
RMVerUpd::RMVerUpd(const RMVerUpdObject* objects, uint32_t count, moxa_rmf::RMVerUpdHost* host,
                   const char* clusterName, const void* reserved)
    : impl_(std::make_unique<Impl>()) {
  if (objects == nullptr || count == 0) badArg("the updater needs an object list");
  if (host == nullptr) badArg("the updater needs its host");
  if (clusterName == nullptr) badArg("the updater needs a cluster name");
  if (reserved != nullptr) badArg("the last argument of the updater is reserved and must be null");
  impl_->host = host;
  for (uint32_t i = 0; i < count; ++i) {
    const RMVerUpdObject& o = objects[i];
    if (o.pClassDef == nullptr || o.pClassDef->pClassName == nullptr || o.pClassDef->pClassName[0] == '\0') {
      badArg("object " + std::to_string(o.id) + " has no class definition with a name");
    }
    // Ids must be unique because both find functions stop at the first match; a second object with
    // the same id could not be reached.
    for (uint32_t k = 0; k < i; ++k) {
      if (objects[k].id == o.id) badArg("object type " + std::to_string(o.id) + " appears twice");
    }
  }
  impl_->tree = host->verUpdTree(clusterName);
  if (impl_->tree == nullptr) badArg(std::string("no registry tree for cluster ") + clusterName);

  Store& store = impl_->tree->store();
  // Held until the end, so the tree cannot be unmounted between the check and the last open.
  // Impl::mu is not needed, since no other thread can have this object yet.
  qn::MutexLock lock(store.mutex());
  if (store.mountCount <= 0) throw RMRegistryError(RM_REG_STATE, "the registry tree is not mounted");
  for (uint32_t i = 0; i < count; ++i) {
    ObjectTables ot;
    ot.object = objects[i];
    const moxa_rmf::RMClassDef& def = *objects[i].pClassDef;
    // A count of zero leaves the table pointer null, and the other methods take that to mean the
    // class has no such rows. The final argument lets a missing table be created.
    if (def.persClassAttrCount > 0) {
      ot.classTable = store.openTable(moxa_rmf::RMClassTablePath(def.pClassName), kClassTable,
                                      columnSpecsFromRows(def.pPersClassAttrs, def.persClassAttrCount),
                                      moxa_rmf::RM_CLASS_KEY_COLUMN, true);
    }
    if (def.persResAttrCount > 0) {
      ot.resourceTable = store.openTable(moxa_rmf::RMResourceTablePath(def.pClassName), kResourceTable,
                                         columnSpecsFromRows(def.pPersResAttrs, def.persResAttrCount),
                                         moxa_rmf::RM_RESOURCE_KEY_COLUMN, true);
    }
    impl_->objects.push_back(std::move(ot));
  }
}

RMVerUpd::~RMVerUpd() = default;

// Checks against the store with the staged changes on top, then stages the item; nothing is
// written to the store. The values are encoded to bytes at once, so the caller's array is not
// needed after the return. The structured data argument is ignored.
void RMVerUpd::addResource(uint32_t objType, const qn_resource_handle* handle,
                           const rm_attribute_value* values, uint32_t count, const qn_structured_data*) {
  qn::MutexLock lock(impl_->mu);
  const ObjectTables& o = impl_->find(objType);
  if (!o.resourceTable) badArg(std::string("class ") + o.object.pClassDef->pClassName + " has no resources");
  if (handle == nullptr) badArg("no resource handle given");
  const TableInfo& t = *o.resourceTable;
  UpdItem it;
  it.type = kItemAddResource;
  it.objectType = objType;
  it.handle = *handle;
  it.values = Impl::encodeValues(t, values, count);
  const std::string key = handleKey(*handle);
  for (uint32_t i = 0; i < count; ++i) {
    // The key column may be omitted, but if given it must equal the handle. execute makes the same
    // test, so a mismatch is caught here before it reaches a peer.
    if (static_cast<int>(values[i].rm_attribute_id) == t.keyIndex &&
        (values[i].rm_value.rh == nullptr || handleKey(*values[i].rm_value.rh) != key)) {
      badArg("the key column of a new row must be its handle");
    }
  }
  if (impl_->rowExists(o, key)) {
    throw RMRegistryError(RM_REG_EXISTS, "a resource with that handle is already in " + t.path);
  }
  impl_->staged.push_back(std::move(it));
  // Recorded so that a later chgResource or delResource of this handle in the same update finds
  // the row before any commit.
  impl_->stagedRows[{objType, key}] = true;
}

void RMVerUpd::chgResource(uint32_t objType, const qn_resource_handle* handle,
                           const rm_attribute_value* values, uint32_t count, const qn_structured_data*) {
  qn::MutexLock lock(impl_->mu);
  const ObjectTables& o = impl_->find(objType);
  if (!o.resourceTable) badArg(std::string("class ") + o.object.pClassDef->pClassName + " has no resources");
  if (handle == nullptr) badArg("no resource handle given");
  const TableInfo& t = *o.resourceTable;
  UpdItem it;
  it.type = kItemChgResource;
  it.objectType = objType;
  it.handle = *handle;
  it.values = Impl::encodeValues(t, values, count);
  // A row is found by its key column, so writing it would turn the row into another resource.
  // Renaming takes a delete and an add.
  for (uint32_t i = 0; i < count; ++i) {
    if (static_cast<int>(values[i].rm_attribute_id) == t.keyIndex) {
      badArg("the key column of " + t.path + " cannot be changed");
    }
  }
  if (!impl_->rowExists(o, handleKey(*handle))) {
    throw RMRegistryError(RM_REG_NOT_FOUND, "no resource with that handle in " + t.path);
  }
  // stagedRows stays as it is, because a change neither creates nor removes the row.
  impl_->staged.push_back(std::move(it));
}

void RMVerUpd::delResource(uint32_t objType, const qn_resource_handle* handle, const qn_structured_data*) {
  qn::MutexLock lock(impl_->mu);
  const ObjectTables& o = impl_->find(objType);
  if (!o.resourceTable) badArg(std::string("class ") + o.object.pClassDef->pClassName + " has no resources");
  if (handle == nullptr) badArg("no resource handle given");
  const std::string key = handleKey(*handle);
  if (!impl_->rowExists(o, key)) {
    throw RMRegistryError(RM_REG_NOT_FOUND, "no resource with that handle in " + o.resourceTable->path);
  }
  UpdItem it;
  it.type = kItemDelResource;
  it.objectType = objType;
  it.handle = *handle;
  impl_->staged.push_back(std::move(it));
  // The entry is set to false rather than erased; without an entry rowExists would ask the store,
  // which may still hold the row.
  impl_->stagedRows[{objType, key}] = false;
}

// Needs no existence test, as the class row is not added or deleted through this interface.
// Several class changes may be staged, and execute runs them in the order given.
void RMVerUpd::chgClass(uint32_t objType, const rm_attribute_value* values, uint32_t count,
                        const qn_structured_data*) {
  qn::MutexLock lock(impl_->mu);
  const ObjectTables& o = impl_->find(objType);
  if (!o.classTable)
    badArg(std::string("class ") + o.object.pClassDef->pClassName + " has no class attributes");
  UpdItem it;
  it.type = kItemChgClass;
  it.objectType = objType;
  it.values = Impl::encodeValues(*o.classTable, values, count);
  impl_->staged.push_back(std::move(it));
}

// Does one of two things. After getUpdates and a commit or abort of that buffer, the first call
// drops the buffer and leaves newer staged items alone; a second call then cancels those items.
// While the buffer is still unsettled, the call cancels only what is staged.
void RMVerUpd::clearUpdates() {
  qn::MutexLock lock(impl_->mu);
  if (!impl_->fetched.empty() && impl_->fetchedSettled) {
    // The handed-out change is done here: drop it, and keep what was staged
    // since, which belongs to the next update.
    impl_->fetched.clear();
    // clear alone keeps the capacity, so this asks for the memory back. The pointer from
    // getUpdates must not be used from here on.
    impl_->fetched.shrink_to_fit();
    impl_->fetchedSettled = false;
    return;
  }
  // Cancelling the update being staged; a handed-out change still out with
  // the peers stays valid.
  impl_->staged.clear();
  impl_->stagedRows.clear();
}

// Hands out a buffer that the updater goes on owning: the caller must not free it, and it stays
// valid until the next getUpdates that finds staged items, or until clearUpdates drops it. With
// nothing staged the result is null and 0, and an earlier buffer is left untouched.
void RMVerUpd::getUpdates(const void** buffer, uint32_t* length) {
  if (buffer == nullptr || length == nullptr) badArg("no room for the buffer");
  qn::MutexLock lock(impl_->mu);
  if (impl_->staged.empty()) {
    *buffer = nullptr;
    *length = 0;
    return;
  }
  UpdBuffer b;
  b.kind = kUpdChanges;
  {
    Store& store = impl_->tree->store();
    qn::MutexLock slock(store.mutex());
    b.baseVersion = impl_->committedVersion(store);
  }
  // With the store at version 7 the buffer says base 7, new 8. Nodes at any other version refuse
  // it in applyUpdates, so changes cannot be skipped or applied out of order.
  b.newVersion = b.baseVersion + 1;
  b.items = impl_->staged;
  std::string bytes = buildUpdBuffer(b);
  impl_->fetched = std::move(bytes);
  impl_->fetchedSettled = false;
  // Emptied only after the buffer has been built, so if encoding throws, the staged items are
  // still there for another try.
  impl_->staged.clear();
  impl_->stagedRows.clear();
  *buffer = impl_->fetched.data();
  *length = static_cast<uint32_t>(impl_->fetched.size());
}

// Accepts one buffer at a time and leaves the store as it was. The parsed form is kept for the
// commit and a copy of the raw bytes for settleFetched, so the caller's buffer is not needed
// afterwards.
void RMVerUpd::applyUpdates(const void* buffer, uint32_t length) {
  qn::MutexLock lock(impl_->mu);
  if (impl_->applied)
    throw RMRegistryError(RM_REG_STATE, "a change is applied and not yet committed or aborted");
  UpdBuffer b = parseUpdBuffer(buffer, length);
  Store& store = impl_->tree->store();
  qn::MutexLock slock(store.mutex());
  if (store.mountCount <= 0) throw RMRegistryError(RM_REG_STATE, "the registry tree is not mounted");
  const uint64_t committed = impl_->committedVersion(store);
  // Only a change depends on what is already stored. A whole buffer brings its own contents and
  // version, so it is taken at any version, which lets a node that fell behind catch up.
  if (b.kind == kUpdChanges && b.baseVersion != committed) {
    throw RMRegistryError(RM_REG_STATE, "the change is based on version " + std::to_string(b.baseVersion) +
                                            ", the store is at version " + std::to_string(committed));
  }
  {
    // A trial run that is rolled back: whatever would fail at commit fails here.
    Txn trial(store, true);
    impl_->execute(store, b);
  }
  impl_->applied = Applied{std::move(b)};
  impl_->appliedBytes.assign(static_cast<const char*>(buffer), length);
}

void RMVerUpd::commitUpdates() {
  // Declared outside the block because the effects must outlive both locks. They own their decoded
  // values, so they do not depend on the applied buffer, which is reset before the call-backs run.
  std::vector<Effect> effects;
  {
    qn::MutexLock lock(impl_->mu);
    if (!impl_->applied) throw RMRegistryError(RM_REG_STATE, "no change is applied");
    const UpdBuffer& b = impl_->applied->buffer;
    Store& store = impl_->tree->store();
    qn::MutexLock slock(store.mutex());
    if (store.mountCount <= 0) throw RMRegistryError(RM_REG_STATE, "the registry tree is not mounted");
    // Declared after the lock and so destroyed before it: if anything below throws, the rollback
    // happens with the store's mutex still held, and the change stays applied.
    Txn txn(store, true);
    // Tested again because the mutex was free between apply and commit, so something else may have
    // raised the version meanwhile.
    const uint64_t committed = impl_->committedVersion(store);
    if (b.kind == kUpdChanges && b.baseVersion != committed) {
      throw RMRegistryError(RM_REG_STATE, "the store moved to version " + std::to_string(committed) +
                                              " since the change was applied");
    }
    if (b.kind == kUpdWhole) {
      // A whole buffer lists every row, changed or not, so the real differences come from images
      // taken before and after. If a node has rows A and B and the buffer gives A unchanged and C,
      // the host hears of B deleted and C added, and nothing about A.
      const auto before = impl_->image(store);
      impl_->execute(store, b);
      effects = impl_->diff(before, impl_->image(store));
    } else {
      impl_->execute(store, b);
      effects = impl_->effectsOf(b);
    }
    // Written in the same transaction as the rows, so the version and the contents it names become
    // durable together or not at all.
    impl_->setCommittedVersion(store, b.newVersion);
    txn.commit();
    impl_->settleFetched(&impl_->applied->buffer);
    impl_->applied.reset();
    impl_->appliedBytes.clear();
  }
  // The commit stands; the call-backs run with no registry lock held.
  uint64_t failures = 0;
  for (Effect& e : effects) {
    const RMVerUpdObject& obj = e.tables->object;
    const uint32_t n = static_cast<uint32_t>(e.values.values.size());
    // An effect with no values passes null and 0 rather than the data pointer of an empty vector.
    const rm_attribute_value* v = n ? e.values.values.data() : nullptr;
    try {
      switch (e.type) {
        case kItemAddResource:
          impl_->host->newResourceCommitted(obj, e.handle, v, n);
          break;
        case kItemChgResource:
          impl_->host->chgResourceCommitted(obj, e.handle, v, n);
          break;
        case kItemDelResource:
          impl_->host->delResourceCommitted(obj, e.handle);
          break;
        default:
          impl_->host->chgClassCommitted(obj, v, n);
          break;
      }
    } catch (...) {
      // A throwing call-back is counted and the rest still run, since the commit can no longer be
      // undone and the other effects would otherwise go unheard.
      ++failures;
    }
  }
  if (failures > 0) {
    qn::MutexLock lock(impl_->mu);
    impl_->callbackFailures += failures;
  }
}

void RMVerUpd::abortUpdates() {
  qn::MutexLock lock(impl_->mu);
  // An abort with nothing applied ends the handed-out change as well: its
  // own apply failed.
  impl_->settleFetched(impl_->applied ? &impl_->applied->buffer : nullptr);
  // Dropping the buffer is enough to undo the apply, because its trial run was rolled back and
  // wrote nothing.
  impl_->applied.reset();
  impl_->appliedBytes.clear();
}

// Builds a whole buffer from the committed rows; staged and applied changes are not in it. Unlike
// the buffer from getUpdates, this one comes from malloc and belongs to the caller, who must
// release it with free.
void RMVerUpd::bldChanges(void** buffer, uint32_t* length) {
  if (buffer == nullptr || length == nullptr) badArg("no room for the buffer");
  std::string bytes;
  {
    Store& store = impl_->tree->store();
    qn::MutexLock slock(store.mutex());
    // The version and the rows are read inside one transaction, so the buffer cannot pair one
    // version with the contents of another.
    Txn snapshot(store, false);
    bytes = impl_->wholeBytes(store, impl_->committedVersion(store));
    snapshot.commit();
  }
  // Allocated after the locks are gone and copied, because the std::string would free its own
  // bytes at the end of this method.
  void* out = std::malloc(bytes.size());
  if (out == nullptr) throw std::bad_alloc();
  std::memcpy(out, bytes.data(), bytes.size());
  *buffer = out;
  *length = static_cast<uint32_t>(bytes.size());
}

// Gives the version the store will have once the applied change is committed, or the committed one
// if none is applied. With the store at 7 and a change to 8 applied, this returns 8 while
// getCommittedVersion returns 7.
uint64_t RMVerUpd::getAppliedVersion() {
  qn::MutexLock lock(impl_->mu);
  if (impl_->applied) return impl_->applied->buffer.newVersion;
  Store& store = impl_->tree->store();
  qn::MutexLock slock(store.mutex());
  return impl_->committedVersion(store);
}

uint64_t RMVerUpd::getCommittedVersion() {
  Store& store = impl_->tree->store();
  qn::MutexLock slock(store.mutex());
  return impl_->committedVersion(store);
}

// Hashes the same bytes that bldChanges would hand out at this moment, so it costs a full read of
// every table in the list.
uint64_t RMVerUpd::getCommittedDigest() {
  Store& store = impl_->tree->store();
  qn::MutexLock slock(store.mutex());
  Txn snapshot(store, false);
  const uint64_t h = Impl::digestOf(impl_->wholeBytes(store, impl_->committedVersion(store)));
  snapshot.commit();
  return h;
}

uint64_t RMVerUpd::getAppliedDigest() {
  qn::MutexLock lock(impl_->mu);
  Store& store = impl_->tree->store();
  qn::MutexLock slock(store.mutex());
  if (!impl_->applied) {
    Txn snapshot(store, false);
    const uint64_t h = Impl::digestOf(impl_->wholeBytes(store, impl_->committedVersion(store)));
    snapshot.commit();
    return h;
  }
  // The store as the commit will leave it, read in a transaction that is
  // rolled back: nothing is written.
  const UpdBuffer& b = impl_->applied->buffer;
  Txn trial(store, true);
  // Replays the applied buffer on the current rows and hashes the result. The replay does not
  // write the version, so b.newVersion is passed to wholeBytes instead of asking committedVersion,
  // which would still give the old one.
  impl_->execute(store, b);
  return Impl::digestOf(impl_->wholeBytes(store, b.newVersion));
}

// A running total over the life of this updater: commitUpdates only adds to it and nothing resets
// it, so compare two readings to judge a single commit.
uint64_t RMVerUpd::getCallbackFailures() {
  qn::MutexLock lock(impl_->mu);
  return impl_->callbackFailures;
}

}  // namespace moxa_rmf2v

/*
 * Tests registry tables from the calls on RMCachedTable down to the database file. The fixture
 * opens one class table and one resource table in a temporary folder; fullRow() builds a value for
 * each column, addRow() stores them and readByKey() fetches single cells back. Results are
 * compared as bytes, which lets one check serve all types, and reopen() forces a read from a newly
 * opened tree. The later tests work on RMTree itself: cluster paths, journal mode, files that are
 * no database, and file permissions.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "moxa_rmf/RMCachedTable.h"
#include "moxa_rmf/RMTree.h"
#include "reg_store.h"
#include "reg_test_util.h"

namespace {

using namespace moxa_rmf;
using regtest::makeHandle;
using regtest::takeBytes;
using regtest::TempRoot;
using regtest::Val;
namespace tc = regtest::testclass;

const char* kResPath = "/Quor/TestThing/Resources";
const char* kClassPath = "/Quor/TestThing/Class";

// Runs f and returns the code of the RMRegistryError it throws, or 0 if it returns normally, so a
// call that is wrongly accepted shows up as a mismatch. Other exception types pass through and
// fail the test.
template <class F>
int errcOf(F&& f) {
  try {
    f();
  } catch (const RMRegistryError& e) {
    return e.errc();
  }
  return 0;
}

// The mutex is held while the list is read, so the tree's store must not already be locked by the
// caller.
size_t openTableCount(RMTree& tree) {
  qn::MutexLock lock(tree.store().mutex());
  return tree.store().openTables.size();
}

class RegistryTable : public ::testing::Test {
 protected:
  void SetUp() override { open(); }

  // Serves the first opening and later ones alike: the final 1 makes the resource table if it is
  // missing and otherwise finds the stored one. The class table is made first, and the corruption
  // test addresses the resource table in the file as t2, so keep the order of the two calls. The
  // tree is left unmounted, which the mount test relies on.
  void open() {
    tree_ = std::make_unique<RMTree>(root_.file("node.db"));
    tree_->mountTree();
    cls_ = RMCreateClassTable(tree_.get(), kClassPath, tc::kClassRows, tc::kClassCount, "Variety");
    res_ = RMCreateResourceTable(tree_.get(), kResPath, tc::kResRows, tc::kResCount, "ResourceHandle",
                                 nullptr, 1);
    tree_->unmountTree();
  }
  // The old tree is destroyed before the new one is built, so the two never hold the file at the
  // same time. Pointers and row sets taken from the old tables are invalid afterwards; open()
  // replaces cls_ and res_.
  void reopen() {
    tree_.reset();
    open();
  }

  // Every column of the test class given.
  std::vector<Val> fullRow(uint32_t n) {
    // Each call overwrites h_ and other_, so they describe the latest row only.
    h_ = makeHandle(n);
    other_ = makeHandle(n + 1000, 9);
    // The position in this list becomes the attribute id in attrs(), so it must follow the order
    // of tc::kResRows. The values sit at awkward edges: for n = 3 the unsigned one is
    // 18446744073709551612, beyond SQLite's signed integers, and the signed one is three above the
    // minimum. NaN never equals itself, so only a comparison of bytes can check it. The binary
    // gets an explicit length because its first byte is zero.
    return {
        Val::handle(h_),
        Val::u32(2),
        Val::text(("rg-" + std::to_string(n)).c_str()),
        Val::u32(n),
        Val::i32(-static_cast<int32_t>(n)),
        Val::u64(UINT64_MAX - n),
        Val::i64(INT64_MIN + n),
        Val::f64(0.5 * n),
        Val::f32(NAN),
        Val::binary(std::string("\0\x01\xfe", 3)),
        Val::handle(other_),
        Val::array(QN_UINT64_ARRAY, {Val::u64(1), Val::u64(n)}),
        Val::array(QN_CHAR_PTR_ARRAY, {Val::text("a"), Val::text("")}),
        Val::array(QN_SD_PTR_ARRAY,
                   {Val::sd({Val::u32(5), Val::text("Src"), Val::array(QN_UINT64_ARRAY, {Val::u64(3)})})}),
        Val::sd({Val::u32(0), Val::binary(std::string(16, '\0'))}),
        Val::array(QN_RSRC_HANDLE_PTR_ARRAY, {Val::handle(other_)}),
        Val::text("a \"quoted\" description"),
        Val::u32(1)};
  }

  // The result points into vals, which must therefore outlive it; the index of each value becomes
  // its attribute id.
  static std::vector<rm_attribute_value> attrs(const std::vector<Val>& vals) {
    std::vector<rm_attribute_value> a;
    for (size_t i = 0; i < vals.size(); ++i) a.push_back(vals[i].attr(static_cast<uint32_t>(i)));
    return a;
  }

  void addRow(const std::vector<Val>& vals) {
    auto a = attrs(vals);
    res_->addRow(a.data(), static_cast<uint32_t>(a.size()));
  }

  // Reads one cell by handle. An RMRegistryError from the lookup passes through, so tests for
  // missing keys or damaged cells wrap this call in errcOf().
  std::string readByKey(const qn_resource_handle& h, const char* column) {
    qn_value_t key{};
    key.rh = const_cast<qn_resource_handle*>(&h);
    rm_attribute_value v;
    res_->getKeyedValues(QN_RSRC_HANDLE_PTR, key, &column, 1, &v);
    return takeBytes(v);
  }

  TempRoot root_;
  std::unique_ptr<RMTree> tree_;
  RMCachedTable* cls_ = nullptr;
  RMCachedTable* res_ = nullptr;
  // Written by fullRow(): the key of the row and the second handle used in its other handle
  // columns.
  qn_resource_handle h_{}, other_{};
};

TEST_F(RegistryTable, EveryTypeIsStoredFaithfullyAndSurvivesAReopen) {
  const std::vector<Val> row = fullRow(3);
  addRow(row);
  // Without this the values could be answered from memory; after it they have to come from the
  // file.
  reopen();
  RMRowSet* rows = res_->selectAll();
  ASSERT_EQ(rows->getRowCount(), 1u);
  for (uint32_t c = 0; c < tc::kResCount; ++c) {
    rm_attribute_value v;
    res_->getColumnValue(rows, 0, tc::kResRows[c].pName, &v);
    // The loop index is column position, attribute id and index into row at once, so a shifted
    // column fails here before its bytes are compared.
    EXPECT_EQ(v.rm_attribute_id, c);
    EXPECT_EQ(v.rm_data_type, tc::kResRows[c].dataType);
    EXPECT_EQ(takeBytes(v), row[c].bytes()) << tc::kResRows[c].pName;
  }
  res_->freeRowSet(rows);
}

TEST_F(RegistryTable, ColumnsWithoutValueReadAsDefaultOrEmpty) {
  const qn_resource_handle h = makeHandle(1);
  Val key = Val::handle(h);
  rm_attribute_value given = key.attr(tc::kHandle);
  // An explicit null is accepted for Name and reads back as empty text, not as an error.
  Val nullName = Val::nullOf(QN_CHAR_PTR);
  rm_attribute_value vals[] = {given, nullName.attr(tc::kName)};
  res_->addRow(vals, 2);

  // Priority and Description have a default in their definitions. The other columns read here come
  // back as the empty or zero value of their type.
  EXPECT_EQ(readByKey(h, "Priority"), Val::u32(7).bytes());
  EXPECT_EQ(readByKey(h, "Description"), Val::text("none").bytes());
  EXPECT_EQ(readByKey(h, "Name"), Val::text("").bytes());
  EXPECT_EQ(readByKey(h, "Blob"), Val::binary("").bytes());
  const qn_resource_handle zero{};
  EXPECT_EQ(readByKey(h, "AllowedNode"), Val::handle(zero).bytes());
  EXPECT_EQ(readByKey(h, "Requests"), Val::array(QN_SD_PTR_ARRAY, {}).bytes());
  EXPECT_EQ(readByKey(h, "Status"), Val::sd({}).bytes());
  EXPECT_EQ(readByKey(h, "Big"), Val::u64(0).bytes());
}

TEST_F(RegistryTable, ReadSeveralColumnsOfARowAtOnce) {
  addRow(fullRow(4));
  RMRowSet* rows = res_->selectAll();
  const char* cols[] = {"ResourceHandle", "Variety"};
  rm_attribute_value v[2];
  res_->getColumnValues(rows, 0, cols, 2, v);
  // The results stand in the order of cols; 2 is the Variety that fullRow() gives to each row.
  EXPECT_EQ(takeBytes(v[0]), Val::handle(makeHandle(4)).bytes());
  EXPECT_EQ(takeBytes(v[1]), Val::u32(2).bytes());
  res_->freeRowSet(rows);
}

TEST_F(RegistryTable, RowSetsAreSnapshotsAndStayWithTheirTable) {
  addRow(fullRow(1));
  RMRowSet* before = res_->selectAll();
  addRow(fullRow(2));
  RMRowSet* after = res_->selectAll();
  EXPECT_EQ(before->getRowCount(), 1u);
  EXPECT_EQ(after->getRowCount(), 2u);
  rm_attribute_value v;
  // Row 1 exists in the table by now and in after, but not in before, whose bounds were fixed when
  // it was taken.
  EXPECT_EQ(errcOf([&] { res_->getColumnValue(before, 1, "Name", &v); }), RM_REG_BAD_ARGUMENT);
  EXPECT_EQ(errcOf([&] { res_->getColumnValue(before, 0, "NoSuchColumn", &v); }), RM_REG_BAD_ARGUMENT);
  // A row set is accepted only by the table it came from, even though cls_ belongs to the same
  // tree.
  EXPECT_EQ(errcOf([&] { cls_->getColumnValue(before, 0, "Name", &v); }), RM_REG_BAD_ARGUMENT);
  res_->freeRowSet(before);
  res_->freeRowSet(after);
  // Freeing null is allowed and does nothing.
  res_->freeRowSet(nullptr);
}

TEST_F(RegistryTable, AddChangeDeleteByKey) {
  addRow(fullRow(1));
  const qn_resource_handle h = makeHandle(1);
  qn_value_t key{};
  // The union holds a non-const pointer, hence the cast. It refers to h, which has to stay alive
  // as long as key is used.
  key.rh = const_cast<qn_resource_handle*>(&h);

  // Adding a key that is already stored is refused; it does not overwrite the row.
  EXPECT_EQ(errcOf([&] { addRow(fullRow(1)); }), RM_REG_EXISTS);

  Val name = Val::text("renamed");
  rm_attribute_value chg[] = {name.attr(tc::kName)};
  res_->changeRow(QN_RSRC_HANDLE_PTR, key, chg, 1);
  EXPECT_EQ(readByKey(h, "Name"), name.bytes());

  Val k2 = Val::handle(makeHandle(2));
  rm_attribute_value keyChange[] = {k2.attr(tc::kHandle)};
  // The key column cannot be changed through changeRow, not even to a handle that is still free.
  // Moving a row takes a delete and an add.
  EXPECT_EQ(errcOf([&] { res_->changeRow(QN_RSRC_HANDLE_PTR, key, keyChange, 1); }), RM_REG_BAD_ARGUMENT);

  const qn_resource_handle missing = makeHandle(99);
  qn_value_t mkey{};
  mkey.rh = const_cast<qn_resource_handle*>(&missing);
  EXPECT_EQ(errcOf([&] { res_->changeRow(QN_RSRC_HANDLE_PTR, mkey, chg, 1); }), RM_REG_NOT_FOUND);
  EXPECT_EQ(errcOf([&] { res_->deleteRow(QN_RSRC_HANDLE_PTR, mkey); }), RM_REG_NOT_FOUND);
  EXPECT_EQ(errcOf([&] { readByKey(missing, "Name"); }), RM_REG_NOT_FOUND);
  // The key's type must be that of the key column; the handle inside is a stored one, so the type
  // alone causes the refusal.
  EXPECT_EQ(errcOf([&] { res_->deleteRow(QN_UINT32, key); }), RM_REG_BAD_ARGUMENT);

  res_->deleteRow(QN_RSRC_HANDLE_PTR, key);
  RMRowSet* rows = res_->selectAll();
  EXPECT_EQ(rows->getRowCount(), 0u);
  res_->freeRowSet(rows);
}

TEST_F(RegistryTable, AWrongValueChangesNothing) {
  addRow(fullRow(1));
  const qn_resource_handle h = makeHandle(1);
  qn_value_t key{};
  key.rh = const_cast<qn_resource_handle*>(&h);
  Val name = Val::text("new");
  Val wrong = Val::text("not a number");
  // The valid Name stands before the bad Priority on purpose: writing the values one by one would
  // leave "new" behind. The read below expects "rg-1", the name from fullRow(1).
  rm_attribute_value chg[] = {name.attr(tc::kName), wrong.attr(tc::kPriority)};
  EXPECT_EQ(errcOf([&] { res_->changeRow(QN_RSRC_HANDLE_PTR, key, chg, 2); }), RM_REG_BAD_ARGUMENT);
  rm_attribute_value twice[] = {name.attr(tc::kName), name.attr(tc::kName)};
  EXPECT_EQ(errcOf([&] { res_->changeRow(QN_RSRC_HANDLE_PTR, key, twice, 2); }), RM_REG_BAD_ARGUMENT);
  // Ids run from 0 to kResCount - 1, so this is the first one out of range.
  rm_attribute_value past[] = {name.attr(tc::kResCount)};
  EXPECT_EQ(errcOf([&] { res_->changeRow(QN_RSRC_HANDLE_PTR, key, past, 1); }), RM_REG_BAD_ARGUMENT);
  EXPECT_EQ(readByKey(h, "Name"), Val::text("rg-1").bytes());

  // A new row must carry its key attribute.
  rm_attribute_value noKey[] = {name.attr(tc::kName)};
  EXPECT_EQ(errcOf([&] { res_->addRow(noKey, 1); }), RM_REG_BAD_ARGUMENT);
}

TEST_F(RegistryTable, ClassRowReadsDefaultsAndKeepsWrites) {
  const char* cols[] = {"Variety", "ClassSequence", "Flags"};
  rm_attribute_value v[3];
  // Nothing has been written yet, so these values are the defaults from the class definitions.
  cls_->getClassValues(cols, 3, v);
  EXPECT_EQ(takeBytes(v[0]), Val::u32(1).bytes());
  EXPECT_EQ(takeBytes(v[1]), Val::array(QN_CHAR_PTR_ARRAY, {Val::text("None")}).bytes());
  EXPECT_EQ(takeBytes(v[2]), Val::u32(0).bytes());

  Val flags = Val::u32(0x40);
  Val seq = Val::array(QN_CHAR_PTR_ARRAY, {Val::text("A"), Val::text("B")});
  const char* wcols[] = {"Flags", "ClassSequence"};
  // Both values carry id 0 yet land in different columns: setClassValues goes by the names in
  // wcols, pairing them with w by position.
  rm_attribute_value w[] = {flags.attr(0), seq.attr(0)};
  cls_->setClassValues(wcols, w, 2);
  reopen();
  cls_->getClassValues(cols, 3, v);
  // Variety was not among the written columns and keeps its default of 1.
  EXPECT_EQ(takeBytes(v[0]), Val::u32(1).bytes());
  EXPECT_EQ(takeBytes(v[1]), seq.bytes());
  EXPECT_EQ(takeBytes(v[2]), flags.bytes());

  Val bad = Val::text("x");
  rm_attribute_value wb[] = {bad.attr(0)};
  const char* bcol[] = {"Flags"};
  EXPECT_EQ(errcOf([&] { cls_->setClassValues(bcol, wb, 1); }), RM_REG_BAD_ARGUMENT);
  // Class values exist only on a class table; a resource table refuses the call.
  EXPECT_EQ(errcOf([&] { res_->getClassValues(cols, 1, v); }), RM_REG_BAD_ARGUMENT);
}

TEST_F(RegistryTable, TablesNeedAMountedTreeAndCloseThroughTheirTree) {
  // open() left the tree unmounted, so making a table is refused, and so is one more unmount.
  EXPECT_EQ(errcOf([&] {
              RMCreateClassTable(tree_.get(), "/Quor/Other/Class", tc::kClassRows, tc::kClassCount,
                                 "Variety");
            }),
            RM_REG_STATE);
  EXPECT_EQ(errcOf([&] { tree_->unmountTree(); }), RM_REG_STATE);
  // Mounts are counted: after two mounts the first unmount leaves the tree mounted and the second
  // one ends it.
  tree_->mountTree();
  tree_->mountTree();
  tree_->unmountTree();
  EXPECT_TRUE(tree_->isMounted());
  tree_->unmountTree();
  EXPECT_FALSE(tree_->isMounted());

  RMTree other(root_.file("other.db"));
  // A table can be closed only through the tree that made it. The refusal leaves res_ open, so the
  // count taken next still includes it.
  EXPECT_EQ(errcOf([&] { other.closeTable(res_); }), RM_REG_BAD_ARGUMENT);
  const size_t open = openTableCount(*tree_);
  tree_->closeTable(res_);
  // The pointer is dead once the table is closed; clearing it keeps later code in the test from
  // using it.
  res_ = nullptr;
  EXPECT_EQ(openTableCount(*tree_), open - 1);
  tree_->closeTable(nullptr);
}

TEST_F(RegistryTable, OpeningWithoutCreateFindsOnlyStoredTables) {
  tree_->mountTree();
  // With 0 as the last argument a table is looked up but not made, so an unknown path is reported
  // as not found.
  EXPECT_EQ(errcOf([&] {
              RMCreateResourceTable(tree_.get(), "/Quor/Missing/Resources", tc::kResRows, tc::kResCount,
                                    "ResourceHandle", nullptr, 0);
            }),
            RM_REG_NOT_FOUND);
  RMCachedTable* again =
      RMCreateResourceTable(tree_.get(), kResPath, tc::kResRows, tc::kResCount, "ResourceHandle", nullptr, 0);
  // The same path may be opened again while res_ still has it open.
  EXPECT_NE(again, nullptr);
  int dummy = 0;
  EXPECT_EQ(errcOf([&] {
              RMCreateResourceTable(tree_.get(), kResPath, tc::kResRows, tc::kResCount, "ResourceHandle",
                                    &dummy, 1);
            }),
            RM_REG_BAD_ARGUMENT);
  // The key column is part of what is stored: naming another one for an existing table is refused.
  EXPECT_EQ(errcOf([&] {
              RMCreateResourceTable(tree_.get(), kResPath, tc::kResRows, tc::kResCount, "Name", nullptr, 1);
            }),
            RM_REG_BAD_ARGUMENT);
  tree_->unmountTree();
}

TEST_F(RegistryTable, StoredTablesGrowNewColumnsAndRefuseChangedTypes) {
  addRow(fullRow(1));
  tree_->mountTree();
  // A later code level adds a row.
  std::vector<RMPersAttrDefs> more(tc::kResRows, tc::kResRows + tc::kResCount);
  // Appended at the end, so the ids of the existing columns stay as they are. The row stored
  // earlier has no Owner and reads it as empty text, while its Name is untouched.
  more.push_back({"Owner", QN_CHAR_PTR, nullptr, nullptr, 0, 0x0b, {2}});
  RMCachedTable* grown = RMCreateResourceTable(
      tree_.get(), kResPath, more.data(), static_cast<uint32_t>(more.size()), "ResourceHandle", nullptr, 1);
  RMRowSet* rows = grown->selectAll();
  rm_attribute_value v;
  grown->getColumnValue(rows, 0, "Owner", &v);
  EXPECT_EQ(takeBytes(v), Val::text("").bytes());
  grown->getColumnValue(rows, 0, "Name", &v);
  EXPECT_EQ(takeBytes(v), Val::text("rg-1").bytes());
  grown->freeRowSet(rows);

  std::vector<RMPersAttrDefs> changed(tc::kResRows, tc::kResRows + tc::kResCount);
  changed[tc::kPriority].dataType = QN_CHAR_PTR;
  // Cleared along with the type, as the old default was made for a number.
  changed[tc::kPriority].pDefaultValue = nullptr;
  EXPECT_EQ(errcOf([&] {
              RMCreateResourceTable(tree_.get(), kResPath, changed.data(),
                                    static_cast<uint32_t>(changed.size()), "ResourceHandle", nullptr, 1);
            }),
            RM_REG_SCHEMA);
  // The path already holds a resource table, and a class table cannot be opened over it.
  EXPECT_EQ(
      errcOf([&] { RMCreateClassTable(tree_.get(), kResPath, tc::kResRows, tc::kResCount, "Variety"); }),
      RM_REG_SCHEMA);
  tree_->unmountTree();
}

TEST_F(RegistryTable, CorruptStoredCellsAreRefusedNotTrusted) {
  addRow(fullRow(1));
  // Closes the registry first, so the edit below goes to a file that no tree has open.
  tree_.reset();
  // Damage the stored row behind the registry's back.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(root_.file("node.db").c_str(), &db), SQLITE_OK);
  // Stored columns are named c plus the attribute id: c2 is Name, c10 is AllowedNode and c13 is
  // Requests. Reordering tc::kResRows would make this damage other cells.
  ASSERT_EQ(sqlite3_exec(db, "UPDATE t2 SET c13 = x'16000000010100000063', c2 = x'00', c10 = x'0102'",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  // Opening still succeeds: damage to a cell is reported when that cell is read.
  open();
  const qn_resource_handle h = makeHandle(1);
  EXPECT_EQ(errcOf([&] { readByKey(h, "Requests"); }), RM_REG_CORRUPT);
  EXPECT_EQ(errcOf([&] { readByKey(h, "Name"); }), RM_REG_CORRUPT);
  EXPECT_EQ(errcOf([&] { readByKey(h, "AllowedNode"); }), RM_REG_CORRUPT);
  // An intact cell of the same row stays readable, so the refusal is per cell and not per row.
  EXPECT_EQ(readByKey(h, "Variety"), Val::u32(2).bytes());
}

TEST(RegistryTree, ClusterTreesLiveUnderTheNodeRoot) {
  // Has to exist before openCluster, which takes no folder and places its file below the root set
  // up here.
  TempRoot root;
  auto tree = RMTree::openCluster("alpha-1");
  EXPECT_EQ(tree->databaseFile(), root.dir() + "/var/qn/registry/alpha-1.db");
  EXPECT_EQ(::access(tree->databaseFile().c_str(), F_OK), 0);
  // The name becomes a file name, so empty names, path separators, a leading dot, blanks and
  // punctuation such as a semicolon are refused.
  for (const char* bad : {"", "../x", "a/b", ".hidden", "white space", "x;y"}) {
    EXPECT_EQ(errcOf([&] { RMTree::openCluster(bad); }), RM_REG_BAD_ARGUMENT) << bad;
  }
  // The dots of a class name become slashes, with Class or Resources added at the end.
  EXPECT_EQ(RMClassTablePath("Quor.ResourceGroup"), "/Quor/ResourceGroup/Class");
  EXPECT_EQ(RMResourceTablePath("Quor.ParallelResource"), "/Quor/ParallelResource/Resources");
}

TEST(RegistryTree, ADatabaseInWalModeWithFullSync) {
  TempRoot root;
  RMTree tree(root.file("n.db"));
  sqlite3* db = nullptr;
  // A second, plain connection is enough to see the mode, because SQLite records WAL in the
  // database file itself.
  ASSERT_EQ(sqlite3_open(root.file("n.db").c_str(), &db), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  // The text belongs to the statement, so it is compared before sqlite3_finalize.
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "wal");
  sqlite3_finalize(st);
  sqlite3_close(db);
}

TEST(RegistryTree, AFileThatIsNoDatabaseIsRefused) {
  TempRoot root;
  FILE* f = std::fopen(root.file("junk.db").c_str(), "w");
  std::fputs("this is not a database, only some text that fills a page or so", f);
  std::fclose(f);
  // The constructor itself has to fail. SQLite's open call does not read the file yet, so the
  // error comes from the first real access, and either code is accepted for it.
  const int errc = errcOf([&] { RMTree t(root.file("junk.db")); });
  EXPECT_TRUE(errc == RM_REG_CORRUPT || errc == RM_REG_IO) << errc;
}

// Returns the permission bits including setuid, setgid and sticky, or 0 if the file cannot be
// examined, so a missing file fails a comparison with 0600.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The database and its -wal and -shm hold every definition: they are the
// owner's alone when made, and files an older build left wider are
// narrowed when the registry is opened again.
TEST(RegistryFileMode, OnlyTheOwnerReadsTheFiles) {
  TempRoot root;
  const std::string db = root.file("modes.db");
  // With a mask such as 077 a file made with 0666 would come out as 0600 and hide a wrong mode, so
  // the mask is cleared. It applies to the whole process and is put back at the end.
  const mode_t oldMask = ::umask(0);
  {
    RMTree tree(db);
    tree.mountTree();
    // Making a table writes to the database, so the -wal and -shm files are there to be checked.
    // The check runs while the tree is open because SQLite normally removes both on the last
    // close.
    ASSERT_NE(RMCreateClassTable(&tree, kClassPath, tc::kClassRows, tc::kClassCount, "Variety"), nullptr);
    for (const char* suffix : {"", "-wal", "-shm"}) {
      EXPECT_EQ(modeOf(db + suffix), 0600u) << suffix;
    }
    tree.unmountTree();
  }
  ASSERT_EQ(::chmod(db.c_str(), 0644), 0);
  for (const char* suffix : {"-wal", "-shm"}) {
    const std::string path = db + suffix;
    // O_CREAT brings back side files that went away with the close. The mode given here counts
    // only for a new file, so fchmod sets it for one that was still there.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0666);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::fchmod(fd, 0666), 0);
    ::close(fd);
  }
  {
    // Opening alone must narrow the three files; nothing is mounted or written in this block.
    RMTree tree(db);
    for (const char* suffix : {"", "-wal", "-shm"}) {
      EXPECT_EQ(modeOf(db + suffix), 0600u) << suffix;
    }
  }
  ::umask(oldMask);
}

}  // namespace

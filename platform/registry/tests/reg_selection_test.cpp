/*
 * Exercises the selection language of createQueryTable against eight fixed rows. The fixture
 * stores kRows in a database of its own for each test; pick() then takes one selection from text
 * to row set and returns the kRows indices it matched. Parameterised suites feed in accepted
 * selections with their expected rows, rejected ones with a part of the message, and chains at and
 * just past the comparison limit. The remaining tests cover SQL inside values, oversized input,
 * many distinct selections and how a query table follows changes to its parent.
 */
#include <ostream>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "cu_handle.h"
#include "moxa_rmf/RMCachedTable.h"
#include "moxa_rmf/RMTree.h"
#include "reg_store.h"
#include "reg_test_util.h"
#include "qn_test/case_name.h"

namespace {

using namespace moxa_rmf;
using regtest::makeHandle;
using regtest::TempRoot;
using regtest::Val;
namespace tc = regtest::testclass;

// One row to store. Null or 0 in name, priority and aggregate leaves the attribute out of addRow,
// whereas a 0 in resourceType, big or ratio is stored as a value.
struct RowSpec {
  const char* name;  // null: no Name given
  uint32_t resourceType;
  uint32_t priority;   // 0: not given (reads as the default 7)
  uint32_t aggregate;  // AllowedNode: makeHandle(aggregate, 9), 0: none
  uint64_t big;
  double ratio;
};

// Index i is stored under handle i + 1, and the expected lists below are these indices, so
// reordering rows breaks them. The big of beta is 18446744073709551360, above the signed 64-bit
// maximum: compared as signed it would be -256 and fail "Big > 6". The last name has three
// characters in five UTF-8 bytes, which shows whether _ in a like pattern counts characters or
// bytes.
const RowSpec kRows[] = {
    {"alpha", 1, 10, 1, 5, 0.5}, {"beta", 0, 20, 1, 0xffffffffffffff00ull, 1.5},
    {"gamma", 1, 0, 2, 7, -2.0}, {"x' OR 1=1 --", 2, 30, 0, 0, 0},
    {"a\"b", 2, 40, 0, 0, 0},    {"100%", 3, 50, 0, 0, 0},
    {nullptr, 3, 60, 0, 0, 0},   {"\xc3\xa9t\xc3\xa9", 4, 70, 0, 0, 0},
};

// Goes through the cluster library's own formatter, so a selection built from the result has the
// exact text form of the handle.
std::string handleText(const qn_resource_handle& h) {
  char buf[CU_RSRC_HNDL_STR_LEN];
  cu_rsrc_hndl_to_str_1(&h, buf, sizeof buf);
  return buf;
}

class RegistrySelection : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_ = std::make_unique<RMTree>(root_.file("sel.db"));
    // A table can be made only while the tree is mounted. res_ stays usable after unmountTree, and
    // the tests add, change and query rows unmounted.
    tree_->mountTree();
    res_ = RMCreateResourceTable(tree_.get(), "/Quor/TestThing/Resources", tc::kResRows, tc::kResCount,
                                 "ResourceHandle", nullptr, 1);
    tree_->unmountTree();
    uint32_t n = 1;
    for (const RowSpec& r : kRows) {
      std::vector<Val> keep;
      keep.reserve(8);  // the attribute values point into these
      std::vector<rm_attribute_value> a;
      // The fullest row gives 7 values, within the 8 reserved. Past 8, keep would reallocate and
      // the entries already in a would point at freed memory, so raise the reserve when adding
      // columns.
      auto give = [&](Val v, uint32_t id) {
        keep.push_back(v);
        a.push_back(keep.back().attr(id));
      };
      give(Val::handle(makeHandle(n++)), tc::kHandle);
      if (r.name) give(Val::text(r.name), tc::kName);
      give(Val::u32(r.resourceType), tc::kResourceType);
      if (r.priority) give(Val::u32(r.priority), tc::kPriority);
      if (r.aggregate) give(Val::handle(makeHandle(r.aggregate, 9)), tc::kAllowedNode);
      give(Val::u64(r.big), tc::kBig);
      give(Val::f64(r.ratio), tc::kRatio);
      res_->addRow(a.data(), static_cast<uint32_t>(a.size()));
    }
  }

  // Reads the count with the store's mutex held; the rejection test compares it before and after a
  // refused selection.
  size_t openTables() {
    qn::MutexLock lock(tree_->store().mutex());
    return tree_->store().openTables.size();
  }

  // Names (by row index into kRows, "#i") that the selection picks.
  std::vector<int> pick(const char* selection) {
    const char* cols[] = {"ResourceHandle", "Name"};
    RMCachedTable* q = res_->createQueryTable(cols, 2, selection);
    RMRowSet* rows = q->selectAll();
    std::vector<int> out;
    for (uint32_t i = 0; i < rows->getRowCount(); ++i) {
      rm_attribute_value v;
      q->getColumnValue(rows, i, "ResourceHandle", &v);
      // Turns the handle back into a kRows index: SetUp numbers handles from 1, so id4 of 3 is
      // index 2. It is read before v is handed to takeBytes, whose result is not needed here.
      out.push_back(static_cast<int>(v.rm_value.rh->id4) - 1);
      regtest::takeBytes(v);
    }
    // The row set goes back to the table that made it, so it has to be freed before that table is
    // closed.
    q->freeRowSet(rows);
    tree_->closeTable(q);
    return out;
  }

  // Declared before tree_, so it is destroyed after it: the database file lies below this folder
  // and must outlast the open tree.
  TempRoot root_;
  std::unique_ptr<RMTree> tree_;
  RMCachedTable* res_ = nullptr;
};

struct Accepted {
  std::string selection;
  std::vector<int> rows;
};
// gtest finds PrintTo by argument-dependent lookup, so it has to stay in the namespace of
// Accepted.
void PrintTo(const Accepted& c, std::ostream* os) { *os << qn_test::caseName(c.selection); }

// RegistrySelection already derives from ::testing::Test, so only the parameter interface is
// added; TestWithParam would bring in a second Test base.
class RegistrySelectionAccepted : public RegistrySelection, public ::testing::WithParamInterface<Accepted> {};

// The vectors are compared in order, so the rows must also come back in the order they were added.
TEST_P(RegistrySelectionAccepted, PicksTheRowsItNames) {
  EXPECT_EQ(pick(GetParam().selection.c_str()), GetParam().rows) << GetParam().selection;
}

// The AllowedNode of rows 0 and 1; row 2 has another one and the rest have none, which reads as
// the all-zero handle.
const std::string kAgg1 = handleText(makeHandle(1, 9));

// Missing attributes take part with the value they read as: the nameless row 6 matches both Name
// == "" and Name != "alpha", where a plain SQL NULL would match neither. && binds tighter than ||:
// alpha || gamma && ResourceType=0 gives {0}, as gamma has type 1; grouping the || first would
// give nothing. like is case-sensitive, so 'ALPHA' finds no row, and a backslash makes % literal.
// -1 against the 32-bit ResourceType is accepted and matches nothing, unlike -1 against Big, which
// is refused.
INSTANTIATE_TEST_SUITE_P(
    Table, RegistrySelectionAccepted,
    ::testing::Values(Accepted{"", {0, 1, 2, 3, 4, 5, 6, 7}}, Accepted{"   ", {0, 1, 2, 3, 4, 5, 6, 7}},
                      Accepted{"Name==\"alpha\"", {0}}, Accepted{"Name = 'beta'", {1}},
                      Accepted{"Name != \"alpha\"", {1, 2, 3, 4, 5, 6, 7}},
                      Accepted{"ResourceType=1", {0, 2}}, Accepted{"ResourceType >= 3", {5, 6, 7}},
                      Accepted{"ResourceType<1", {1}}, Accepted{"ResourceType <> 1", {1, 3, 4, 5, 6, 7}},
                      Accepted{"Priority == 7", {2}},  // not given: reads as the default
                      Accepted{"Priority > 0x1f && Priority <= 50", {4, 5}},
                      Accepted{"Name like '%'", {0, 1, 2, 3, 4, 5, 6, 7}}, Accepted{"Name like 'a%'", {0, 4}},
                      Accepted{"Name LIKE \"_eta\"", {1}}, Accepted{"Name like '%a'", {0, 1, 2}},
                      Accepted{"Name not like '%a%'", {3, 5, 6, 7}}, Accepted{"Name like '_t_'", {7}},
                      Accepted{"Name like 'ALPHA'", {}}, Accepted{"Name == \"\"", {6}},
                      Accepted{"AllowedNode == \"" + kAgg1 + "\"", {0, 1}},
                      Accepted{"AllowedNode != \"" + kAgg1 + "\"", {2, 3, 4, 5, 6, 7}},
                      Accepted{"AllowedNode == \"0x0000 0x0000 0x00000000 0x00000000 0x00000000 0x00000000\"",
                               {3, 4, 5, 6, 7}},
                      Accepted{"Name==\"alpha\" || Name==\"gamma\" && ResourceType=0", {0}},
                      Accepted{"(Name==\"alpha\" || Name==\"gamma\") && ResourceType=1", {0, 2}},
                      Accepted{"!(ResourceType=1) && Priority < 30", {1}},
                      Accepted{"!!(ResourceType=1)", {0, 2}}, Accepted{"Big > 6", {1, 2}},
                      Accepted{"Big == 18446744073709551360", {1}},
                      Accepted{"Big < 0xffffffffffffff01 && Big >= 5", {0, 1, 2}},
                      Accepted{"Ratio < 1", {0, 2, 3, 4, 5, 6, 7}},
                      Accepted{"Ratio >= -2.0e0 && Ratio != 0", {0, 1, 2}}, Accepted{"ResourceType = -1", {}},
                      // Quotes and SQL in a value match literally and change nothing else.
                      Accepted{"Name==\"x' OR 1=1 --\"", {3}}, Accepted{"Name=='x\\' OR 1=1 --'", {3}},
                      Accepted{"Name==\"a\\\"b\"", {4}}, Accepted{"Name=='a\"b'", {4}},
                      Accepted{"Name==\"\\\") OR 1=1 --\"", {}}, Accepted{"Name like '100\\%'", {5}},
                      Accepted{"Name == \"alpha'; DROP TABLE t1; --\"", {}}),
    [](const ::testing::TestParamInfo<Accepted>& i) { return "case" + std::to_string(i.index); });

TEST_F(RegistrySelection, TheTablesSurviveHostileValues) {
  // Neither text names a row, so the result is empty. The count of 8 afterwards shows that the
  // table and its rows are still there.
  EXPECT_EQ(pick("Name == \"alpha'; DROP TABLE t1; --\" || Name == \"x\\\"); DELETE FROM t1; --\""),
            std::vector<int>{});
  EXPECT_EQ(pick("").size(), 8u);
}

struct Rejected {
  const char* selection;
  // Matched as a substring, so the wording around it may change but this part may not.
  const char* why;  // a part of the message
};
void PrintTo(const Rejected& c, std::ostream* os) { *os << qn_test::caseName(c.selection); }

class RegistrySelectionRejected : public RegistrySelection, public ::testing::WithParamInterface<Rejected> {};

TEST_P(RegistrySelectionRejected, FailsClearlyAndOpensNothing) {
  // A refused selection must not leave a half-made query table in the store, so the count has to
  // be the same afterwards.
  const size_t before = openTables();
  const char* cols[] = {"ResourceHandle"};
  try {
    res_->createQueryTable(cols, 1, GetParam().selection);
    FAIL() << "accepted " << GetParam().selection;
  } catch (const RMRegistryError& e) {
    EXPECT_EQ(e.errc(), RM_REG_BAD_SELECTION) << e.what();
    EXPECT_NE(std::string(e.what()).find(GetParam().why), std::string::npos) << e.what();
  }
  EXPECT_EQ(openTables(), before);
}

// Covers syntax errors, type mismatches and attributes that take no comparison at all, such as
// Requests and Blob. 99999999999999999999 is above the unsigned 64-bit maximum of
// 18446744073709551615, so it is out of range for any integer column. A text ending in a lone
// backslash counts as not closed.
INSTANTIATE_TEST_SUITE_P(
    Table, RegistrySelectionRejected,
    ::testing::Values(
        Rejected{"Name==", "expected a value"}, Rejected{"Name", "expected an operator"},
        Rejected{"==\"x\"", "expected an attribute name"},
        Rejected{"Nmae==\"x\"", "unknown attribute \"Nmae\""}, Rejected{"Name==\"x", "text not closed"},
        Rejected{"Name=='x\\", "text not closed"}, Rejected{"(Name==\"x\"", "not closed"},
        Rejected{"Name==\"x\")", "unexpected \")\""}, Rejected{"Name==\"x\" &&", "attribute name is missing"},
        Rejected{"Name==\"x\" & Name==\"y\"", "unexpected character"},
        Rejected{"Name==\"x\" Name==\"y\"", "unexpected"}, Rejected{"ResourceType==\"1\"", "is a number"},
        Rejected{"Name==1", "is a text"}, Rejected{"Name like 1", "like needs a text"},
        Rejected{"ResourceType like '1'", "cannot be compared with like"},
        Rejected{"Priority == 1.5", "whole number"}, Rejected{"Big == -1", "unsigned"},
        Rejected{"ResourceType == 99999999999999999999", "out of range"},
        Rejected{"ResourceType == 12abc", "malformed number"},
        Rejected{"AllowedNode == \"0x1 0x2\"", "is not a resource handle"},
        Rejected{"AllowedNode < \""
                 "0x0000 0x0000 0x00000000 0x00000000 0x00000000 0x00000000"
                 "\"",
                 "only be compared"},
        Rejected{"Requests == \"x\"", "cannot be used in a selection"},
        Rejected{"Blob == \"x\"", "cannot be used"}, Rejected{"Name not \"x\"", "expected \"like\""},
        Rejected{"Name ; DROP TABLE t1", "unexpected character ';'"},
        Rejected{"Name==\"x\" -- comment", "unexpected"}),
    [](const ::testing::TestParamInfo<Rejected>& i) { return "case" + std::to_string(i.index); });

// Each input breaks a different bound: nesting, number of comparisons (1 + 300 = 301), length, and
// repeated negation. The 20000 blanks are refused for their size alone, since a selection of three
// blanks is accepted and picks all rows.
TEST_F(RegistrySelection, HostileSizesAreRefusedCheaply) {
  const char* cols[] = {"ResourceHandle"};
  const std::string deep = std::string(100, '(') + "Name==\"x\"" + std::string(100, ')');
  EXPECT_THROW(res_->createQueryTable(cols, 1, deep.c_str()), RMRegistryError);
  std::string many = "Name==\"x\"";
  for (int i = 0; i < 300; ++i) many += " || Name==\"x\"";
  EXPECT_THROW(res_->createQueryTable(cols, 1, many.c_str()), RMRegistryError);
  const std::string huge(20000, ' ');
  EXPECT_THROW(res_->createQueryTable(cols, 1, huge.c_str()), RMRegistryError);
  const std::string bangs = std::string(1000, '!') + "Name==\"x\"";
  EXPECT_THROW(res_->createQueryTable(cols, 1, bangs.c_str()), RMRegistryError);
}

// The documented number of comparisons works whatever joins them; one more
// is refused with the registry's own message, not the database's.
struct ManyTerms {
  const char* name;
  const char* term;  // the comparison repeated
  // Carries its own spaces, as build() puts nothing between the parts.
  const char* join;
  const char* last;  // the final comparison
  std::vector<int> rows;
};
void PrintTo(const ManyTerms& c, std::ostream* os) { *os << qn_test::caseName(c.name); }

class RegistrySelectionManyTerms : public RegistrySelection,
                                   public ::testing::WithParamInterface<ManyTerms> {};

TEST_P(RegistrySelectionManyTerms, TheLimitHoldsAndOneMoreIsRefused) {
  const ManyTerms& p = GetParam();
  // Gives n - 1 copies of the term and then the last comparison, n in all: build(3) of the Or case
  // is nobody || nobody || beta. The repeated term leaves the outcome to the last one, being false
  // for each row under || and, in the And case, true for each row.
  auto build = [&](int n) {
    std::string sel;
    for (int i = 1; i < n; ++i) sel += std::string(p.term) + p.join;
    return sel + p.last;
  };
  const std::string atLimit = build(256);
  EXPECT_EQ(pick(atLimit.c_str()), p.rows);
  const char* cols[] = {"ResourceHandle"};
  try {
    res_->createQueryTable(cols, 1, build(257).c_str());
    ADD_FAILURE() << "257 comparisons were taken";
  } catch (const RMRegistryError& e) {
    EXPECT_NE(std::string(e.what()).find("more than 256 comparisons"), std::string::npos) << e.what();
    // SQLite words its own failure on deep expressions as a parser stack overflow; finding that
    // here would mean the registry's limit came too late.
    EXPECT_EQ(std::string(e.what()).find("parser stack"), std::string::npos) << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Joins, RegistrySelectionManyTerms,
    ::testing::Values(ManyTerms{"Or", "Name == \"nobody\"", " || ", "Name == \"beta\"", {1}},
                      ManyTerms{"And", "Priority > 5", " && ", "Name == \"alpha\"", {0}},
                      ManyTerms{"Parenthesised", "(Name == \"x\")", " || ", "(Name == \"gamma\")", {2}},
                      ManyTerms{"Negated", "!(Name == \"beta\")", " && ", "ResourceType == 1", {0, 2}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RegistrySelection, ManyDifferentSelectionsKeepWorking) {
  // Each distinct selection is a statement of its own; the cache of them is bounded.
  for (int i = 0; i < 300; ++i) {
    // The priorities in kRows stop at 70, so no row has 1000 to 1299: the first comparison is true
    // throughout and serves only to make each text different.
    const std::string sel = "Priority != " + std::to_string(1000 + i) + " && Name == \"alpha\"";
    ASSERT_EQ(pick(sel.c_str()), std::vector<int>{0}) << i;
  }
  EXPECT_EQ(pick("Name == \"beta\""), std::vector<int>{1});
}

TEST_F(RegistrySelection, QueryTablesShowOnlyTheirColumnsAndFollowChanges) {
  const char* cols[] = {"Name"};
  // The selection may use ResourceType although the query table does not list it; the column list
  // limits what can be read, not what can be compared.
  RMCachedTable* q = res_->createQueryTable(cols, 1, "ResourceType=1");
  EXPECT_EQ(q->getKind(), RMCachedTable::QUERY_TABLE);
  EXPECT_EQ(q->getColumnCount(), 1u);
  RMRowSet* rows = q->selectAll();
  rm_attribute_value v;
  // Priority exists in the parent table, but q was made with Name alone.
  EXPECT_THROW(q->getColumnValue(rows, 0, "Priority", &v), RMRegistryError);
  q->getColumnValue(rows, 0, "Name", &v);
  EXPECT_EQ(v.rm_attribute_id, tc::kName);  // the attribute's own id
  EXPECT_EQ(regtest::takeBytes(v), Val::text("alpha").bytes());
  q->freeRowSet(rows);

  Val t = Val::u32(1);
  // Gives beta, handle 2, the type 1. alpha and gamma matched before, so the next selectAll on the
  // same q finds 3 rows without q being made again.
  rm_attribute_value chg[] = {t.attr(tc::kResourceType)};
  const qn_resource_handle h = makeHandle(2);
  qn_value_t key{};
  key.rh = const_cast<qn_resource_handle*>(&h);
  res_->changeRow(QN_RSRC_HANDLE_PTR, key, chg, 1);
  rows = q->selectAll();
  EXPECT_EQ(rows->getRowCount(), 3u);
  q->freeRowSet(rows);

  const char* two[] = {"Name", "Name"};
  // A column may be listed once only, and a query table cannot be the parent of another one.
  EXPECT_THROW(res_->createQueryTable(two, 2, ""), RMRegistryError);
  EXPECT_THROW(q->createQueryTable(cols, 1, ""), RMRegistryError);
  tree_->closeTable(q);
}

}  // namespace

/*
 * Checks the event table row: its fixed memory layout, setting and reading columns, cutting of
 * long text, the printable form and the detection of damaged rows. Most tests build a full row of
 * 83 columns through newRow, which releases it by itself, and then compare what the accessors
 * return with the raw fields. The damage cases run as one parameterised test that plants a single
 * fault per row. The last test calls the round trip written in C.
 */
#include <ostream>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "ixo_evt_row.h"
#include "qn_test/case_name.h"

extern "C" int brinel_c_round_trip(void);

namespace {

// Rows come from the library's create function, so they must go back through its delete function,
// not through delete.
struct RowDeleter {
  void operator()(ixo_evt_table_row_t* r) const { ixo_evt_deleteTableRow(r); }
};
using RowPtr = std::unique_ptr<ixo_evt_table_row_t, RowDeleter>;

RowPtr newRow() { return RowPtr(ixo_evt_createTableRow(83)); }

// Builds the value from single bytes, so the layout test checks the stored byte order whatever the
// host's own order is.
int32_t le32(const unsigned char* p) {
  return static_cast<int32_t>(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 |
                              uint32_t(p[3]) << 24);
}

// Pins the layout for code that reads rows as raw memory. A column is 128 + 1024 + 4 + 4 = 1160
// bytes, and 8 + 83 * 1160 = 96288.
TEST(EvtRowLayout, SizesAndOffsets) {
  EXPECT_EQ(sizeof(_ixo_evt_table_col), 1160u);
  EXPECT_EQ(sizeof(ixo_evt_table_row_t), 96288u);
  EXPECT_EQ(sizeof(ixo_evt_table_row_t), 8u + 83u * 1160u);
  EXPECT_EQ(offsetof(_ixo_evt_table_col, name), 0u);
  EXPECT_EQ(offsetof(_ixo_evt_table_col, strVal), 128u);
  EXPECT_EQ(offsetof(_ixo_evt_table_col, intVal), 1152u);
  EXPECT_EQ(offsetof(_ixo_evt_table_col, index), 1156u);
  EXPECT_EQ(offsetof(ixo_evt_table_row_t, colNum), 0u);
  EXPECT_EQ(offsetof(ixo_evt_table_row_t, colUsed), 4u);
  EXPECT_EQ(offsetof(ixo_evt_table_row_t, colTable), 8u);
}

TEST(EvtRowLayout, RawBytesAreLittleEndianAtFixedOffsets) {
  RowPtr row = newRow();
  // The value has four different bytes, so a swapped order would show; its lowest byte, 0x04, must
  // come first.
  ASSERT_EQ(ixo_evt_addTableCol(row.get(), ixo_evt_getTableAttributeName(26), 0x01020304, "x"), 0);
  const auto* raw = reinterpret_cast<const unsigned char*>(row.get());
  EXPECT_EQ(le32(raw), 83);
  // colUsed is the highest column set plus one, not a count: column 26 alone gives 27.
  EXPECT_EQ(le32(raw + 4), 27);
  const unsigned char* col = raw + 8 + 26 * 1160;
  EXPECT_STREQ(reinterpret_cast<const char*>(col), ixo_evt_getTableAttributeName(26));
  EXPECT_EQ(col[128], 'x');
  EXPECT_EQ(col[1152], 0x04);
  EXPECT_EQ(le32(col + 1152), 0x01020304);
  EXPECT_EQ(le32(col + 1156), 26);
}

// An unset column reads as -1 and null, yet already carries its name and index. Adding by name
// relies on those names.
TEST(EvtRow, CreateGivesResetColumns) {
  RowPtr row = newRow();
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->colNum, 83);
  EXPECT_EQ(row->colUsed, 0);
  for (int32_t n = 0; n < 83; ++n) {
    EXPECT_EQ(ixo_evt_getTableRowIntVal(row.get(), n), -1) << n;
    EXPECT_EQ(ixo_evt_getTableRowStrVal(row.get(), n), nullptr) << n;
    EXPECT_STREQ(row->colTable[n].name, ixo_evt_getTableAttributeName(n));
    EXPECT_EQ(row->colTable[n].index, n);
  }
}

TEST(EvtRow, CreateRefusesColumnCountsOutsideTheRow) {
  EXPECT_EQ(ixo_evt_createTableRow(0), nullptr);
  EXPECT_EQ(ixo_evt_createTableRow(84), nullptr);
  EXPECT_EQ(ixo_evt_createTableRow(-1), nullptr);
}

TEST(EvtRow, AddFindsTheColumnByNameAndResetClearsIt) {
  RowPtr row = newRow();
  const char* name = ixo_evt_getTableAttributeName(59);
  ASSERT_EQ(ixo_evt_addTableCol(row.get(), name, 7, "Operator"), 0);
  EXPECT_EQ(ixo_evt_getTableRowIntVal(row.get(), 59), 7);
  EXPECT_STREQ(ixo_evt_getTableRowStrVal(row.get(), 59), "Operator");
  // Column 59 is the only one set, so colUsed becomes 60.
  EXPECT_EQ(row->colUsed, 60);

  // Adding with a null text clears the earlier text, whereas setting the text further down leaves
  // the integer alone.
  ASSERT_EQ(ixo_evt_addTableCol(row.get(), name, 3, nullptr), 0);
  EXPECT_EQ(ixo_evt_getTableRowIntVal(row.get(), 59), 3);
  EXPECT_EQ(ixo_evt_getTableRowStrVal(row.get(), 59), nullptr);

  ASSERT_EQ(ixo_evt_setTableRowStrVal(row.get(), 59, "ExtSched"), 0);
  EXPECT_EQ(ixo_evt_getTableRowIntVal(row.get(), 59), 3) << "setting the text keeps the integer";

  ixo_evt_resetTableRow(row.get());
  EXPECT_EQ(ixo_evt_getTableRowIntVal(row.get(), 59), -1);
  EXPECT_EQ(ixo_evt_getTableRowStrVal(row.get(), 59), nullptr);
  // Reset clears values but keeps the names and the column count, so the row can be filled again
  // at once.
  EXPECT_STREQ(row->colTable[59].name, name);
  EXPECT_EQ(row->colUsed, 0);
  EXPECT_EQ(row->colNum, 83);
}

TEST(EvtRow, SetByNumberIsAddByName) {
  RowPtr byName = newRow();
  RowPtr byNumber = newRow();
  // Longer than the 1024-byte text field, so both ways of setting must also cut the text alike.
  const std::string longText(1100, 'x');
  for (int col : {0, 2, 59, 82}) {
    ASSERT_EQ(ixo_evt_addTableCol(byName.get(), ixo_evt_getTableAttributeName(col), col, longText.c_str()),
              0);
    ASSERT_EQ(ixo_evt_setTableCol(byNumber.get(), col, col, longText.c_str()), 0);
  }
  ASSERT_EQ(ixo_evt_addTableCol(byName.get(), ixo_evt_getTableAttributeName(7), 1, nullptr), 0);
  ASSERT_EQ(ixo_evt_setTableCol(byNumber.get(), 7, 1, nullptr), 0);
  // Comparing the whole memory also covers colUsed and the bytes behind each text's end, which the
  // accessors don't show.
  EXPECT_EQ(std::memcmp(byName.get(), byNumber.get(), sizeof(ixo_evt_table_row_t)), 0);
  EXPECT_EQ(ixo_evt_setTableCol(byNumber.get(), 83, 1, "x"), -1);
  EXPECT_EQ(ixo_evt_setTableCol(byNumber.get(), -1, 1, "x"), -1);
  EXPECT_EQ(ixo_evt_setTableCol(nullptr, 1, 1, "x"), -1);
}

TEST(EvtRow, UnknownNameChangesNothing) {
  RowPtr row = newRow();
  // A fresh row that stays untouched serves as the expected memory image after the refused calls.
  RowPtr before = newRow();
  EXPECT_EQ(ixo_evt_addTableCol(row.get(), "no_such_column", 1, "x"), -1);
  EXPECT_EQ(ixo_evt_addTableCol(row.get(), nullptr, 1, "x"), -1);
  EXPECT_EQ(ixo_evt_addTableCol(nullptr, "event_family", 1, "x"), -1);
  EXPECT_EQ(std::memcmp(row.get(), before.get(), sizeof(ixo_evt_table_row_t)), 0);
}

TEST(EvtRow, ColumnsOutsideTheRowAreRefused) {
  RowPtr row = newRow();
  EXPECT_EQ(ixo_evt_getTableRowIntVal(row.get(), 83), -1);
  EXPECT_EQ(ixo_evt_getTableRowIntVal(row.get(), -1), -1);
  EXPECT_EQ(ixo_evt_getTableRowStrVal(row.get(), 83), nullptr);
  EXPECT_EQ(ixo_evt_setTableRowStrVal(row.get(), 83, "x"), -1);
  EXPECT_EQ(ixo_evt_getTableRowIntVal(nullptr, 0), -1);
  EXPECT_EQ(ixo_evt_getTableAttributeName(83), nullptr);
  EXPECT_EQ(ixo_evt_getTableAttributeName(-1), nullptr);

  // The name of column 10 exists, but this row ends at column 9. The limit is the row's own column
  // count, not the full table of names.
  RowPtr small(ixo_evt_createTableRow(10));
  EXPECT_EQ(ixo_evt_setTableRowStrVal(small.get(), 10, "x"), -1);
  EXPECT_EQ(ixo_evt_addTableCol(small.get(), ixo_evt_getTableAttributeName(10), 1, "x"), -1);
  EXPECT_EQ(ixo_evt_setTableRowStrVal(small.get(), 9, "x"), 0);
}

// The names have to be unique for the lookup by name to lead back to the same number, and shorter
// than 128 bytes to leave room for the terminating zero.
TEST(EvtRow, AttributeNamesAreUniqueAndFitTheField) {
  std::set<std::string> seen;
  for (int32_t n = 0; n < 83; ++n) {
    const char* name = ixo_evt_getTableAttributeName(n);
    ASSERT_NE(name, nullptr);
    EXPECT_GT(std::strlen(name), 0u);
    EXPECT_LT(std::strlen(name), 128u);
    EXPECT_TRUE(seen.insert(name).second) << name;
    EXPECT_EQ(ixo_evt_getTableAttributeIndex(name), n);
  }
  EXPECT_EQ(ixo_evt_getTableAttributeIndex("nothing"), -1);
}

TEST(EvtRow, LongTextIsCutAtAWholeUtf8Character) {
  RowPtr row = newRow();
  // 1022 bytes plus the two-byte character make 1024, one more than fits beside the terminating
  // zero. The character is dropped whole, which leaves 1022.
  std::string text(1022, 'a');
  text += "\xC3\xA9";  // a two-byte character across the 1023-byte limit
  text += "tail";
  ASSERT_EQ(ixo_evt_setTableRowStrVal(row.get(), 7, text.c_str()), 0);
  EXPECT_EQ(std::strlen(ixo_evt_getTableRowStrVal(row.get(), 7)), 1022u);

  // With one-byte characters the cut falls exactly at the limit of 1023.
  std::string plain(5000, 'b');
  ASSERT_EQ(ixo_evt_addTableCol(row.get(), ixo_evt_getTableAttributeName(7), 0, plain.c_str()), 0);
  EXPECT_EQ(std::strlen(ixo_evt_getTableRowStrVal(row.get(), 7)), 1023u);
}

TEST(EvtRow, UnterminatedTextReadsAsNoText) {
  RowPtr row = newRow();
  // Fills the field to its last byte, so no terminating zero is left and reading on would run into
  // the next field.
  std::memset(row->colTable[3].strVal, 'z', sizeof row->colTable[3].strVal);
  EXPECT_EQ(ixo_evt_getTableRowStrVal(row.get(), 3), nullptr);
}

TEST(EvtRow, PrintableFormShowsSetColumnsAndFitsItsBuffer) {
  RowPtr row = newRow();
  ixo_evt_addTableCol(row.get(), ixo_evt_getTableAttributeName(0), 2, nullptr);
  ixo_evt_addTableCol(row.get(), ixo_evt_getTableAttributeName(8), 0, "web");
  char buf[IXO_EVT_PRINTABLE_ROW_SIZE];
  ASSERT_EQ(ixo_evt_getPrintableTableRow(row.get(), buf, sizeof buf), buf);
  // Only the columns that were set are listed, though colUsed is 9 and columns 1 to 7 lie between
  // them.
  EXPECT_EQ(std::string(buf),
            "colNum=83 colUsed=9\n[0] event_family int=2 str=''\n[8] resource_name int=0 "
            "str='web'\n");

  // 83 texts of 1023 bytes are more than the buffer holds, so the output must stop one byte short
  // of its size to leave room for the zero.
  std::string full(1023, 'q');
  for (int32_t n = 0; n < 83; ++n) ixo_evt_setTableRowStrVal(row.get(), n, full.c_str());
  ASSERT_EQ(ixo_evt_getPrintableTableRow(row.get(), buf, sizeof buf), buf);
  EXPECT_EQ(std::strlen(buf), sizeof buf - 1);

  // Eight bytes hold the first seven characters and the terminating zero.
  char tiny[8];
  ixo_evt_getPrintableTableRow(row.get(), tiny, sizeof tiny);
  EXPECT_STREQ(tiny, "colNum=");
  EXPECT_EQ(ixo_evt_getPrintableTableRow(row.get(), nullptr, 10), nullptr);
  ixo_evt_getPrintableTableRow(nullptr, buf, sizeof buf);
  EXPECT_STREQ(buf, "(null row)");
}

// One damage case: what names the test, and plant changes an otherwise valid row.
struct RowFault {
  const char* what;
  void (*plant)(ixo_evt_table_row_t*);
};
// GoogleTest finds this function by the parameter's type. Without it the parameter would be
// printed as raw bytes, which include pointer values that can differ between runs.
void PrintTo(const RowFault& c, std::ostream* os) { *os << qn_test::caseName(c.what); }

class EvtRowCheck : public ::testing::TestWithParam<RowFault> {};

TEST_P(EvtRowCheck, RefusesAPlantedFault) {
  RowPtr row = newRow();
  // The row must pass before the fault is planted, so that the refusal afterwards can only come
  // from the fault.
  ASSERT_EQ(ixo_evt_checkTableRow(row.get()), 0);
  GetParam().plant(row.get());
  EXPECT_EQ(ixo_evt_checkTableRow(row.get()), -1);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, EvtRowCheck,
    ::testing::Values(RowFault{"colNum0", [](ixo_evt_table_row_t* r) { r->colNum = 0; }},
                      RowFault{"colNum84", [](ixo_evt_table_row_t* r) { r->colNum = 84; }},
                      RowFault{"colUsedNegative", [](ixo_evt_table_row_t* r) { r->colUsed = -1; }},
                      RowFault{"colUsedAboveColNum", [](ixo_evt_table_row_t* r) { r->colUsed = 84; }},
                      RowFault{"textUnterminated",
                               [](ixo_evt_table_row_t* r) {
                                 // Uses the last column, so a check that stops early would miss
                                 // it.
                                 std::memset(r->colTable[82].strVal, 'x', IXO_EVT_COL_STR_SIZE);
                               }},
                      RowFault{"nameUnterminated",
                               [](ixo_evt_table_row_t* r) {
                                 std::memset(r->colTable[0].name, 'x', IXO_EVT_COL_NAME_SIZE);
                               }}),
    [](const ::testing::TestParamInfo<RowFault>& i) { return std::string(i.param.what); });

TEST(EvtRow, NullArgumentsAreHarmless) {
  ixo_evt_resetTableRow(nullptr);
  ixo_evt_deleteTableRow(nullptr);
  EXPECT_EQ(ixo_evt_checkTableRow(nullptr), -1);
  EXPECT_EQ(ixo_evt_setTableRowStrVal(nullptr, 0, "x"), -1);
}

TEST(EvtRow, ResetRepairsAColumnCountFromOutside) {
  ixo_evt_table_row_t row;
  // Every field starts out as nonsense: the column count is 0x7F7F7F7F and no text or name is
  // terminated. Reset therefore can't use the old count as its loop limit.
  std::memset(&row, 0x7F, sizeof row);
  ixo_evt_resetTableRow(&row);
  EXPECT_EQ(row.colNum, 83);
  EXPECT_EQ(ixo_evt_checkTableRow(&row), 0);
}

// On a failure the value reported is the number of the stage that went wrong in the C function.
TEST(EvtRow, CallableFromC) { EXPECT_EQ(brinel_c_round_trip(), 0); }

}  // namespace

/*
 * Builds batches of event rows with their consumer names, serialises them, and checks what the
 * reader gives back. Rows and names go through the builder into one byte buffer, and
 * ixo_preprocessStream turns that buffer into a compact stream with an event table and a consumer
 * table. Events are then read as whole rows, and consumers through a cursor that steps over rows
 * and over the entries in a row. The same batch, damaged in one chosen place at a time, must be
 * refused at the preprocess step. Several tests depend on the exact rows and byte layout of that
 * batch, so changing it moves offsets and expected strings elsewhere.
 */
#include <ostream>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "brinel_test_util.h"
#include "ixo_evt_stream.h"
#include "qn_test/case_name.h"

namespace {

using brinel_test::fixCheck;
using brinel_test::get32;
using brinel_test::put32;

// Lets unique_ptr release a row through the library's own delete call, also when an ASSERT leaves
// the test early.
struct RowDeleter {
  void operator()(ixo_evt_table_row_t* r) const { ixo_evt_deleteTableRow(r); }
};
using RowPtr = std::unique_ptr<ixo_evt_table_row_t, RowDeleter>;
struct CStreamDeleter {
  void operator()(ixo_cstream_t* c) const { ixo_deleteCStream(c); }
};
using CStreamPtr = std::unique_ptr<ixo_cstream_t, CStreamDeleter>;

// Sets five of the row's 83 columns. Column 3 is added last and holds only an empty string, so the
// row covers a set column without text as well as integer and text columns.
RowPtr makeRow(int32_t family, const char* name, int32_t observed) {
  RowPtr row(ixo_evt_createTableRow(83));
  ixo_evt_addTableCol(row.get(), ixo_evt_getTableAttributeName(0), family, nullptr);
  ixo_evt_addTableCol(row.get(), ixo_evt_getTableAttributeName(1), 1, nullptr);
  ixo_evt_addTableCol(row.get(), ixo_evt_getTableAttributeName(8), 0, name);
  ixo_evt_addTableCol(row.get(), ixo_evt_getTableAttributeName(26), observed, nullptr);
  ixo_evt_addTableCol(row.get(), ixo_evt_getTableAttributeName(3), 0, "");
  return row;
}

// Three events: one naming no consumer, one with an empty name among
// three, one with a single consumer.
struct Batch {
  // Kept next to the bytes so that a row read back can be compared with the row that went in.
  std::vector<RowPtr> rows;
  std::string bytes;
};

// The builder answers the index of each added event, here 0, 1 and 2. Row 0 passes a null name
// list, which is accepted because its count is 0. The finished buffer is copied into a string and
// then released with ixo_free, so the batch owns everything it returns.
Batch makeBatch(int32_t order) {
  Batch b;
  b.rows.push_back(makeRow(2, "apache/Fixed/Quor.Application/alpha", 512));
  b.rows.push_back(makeRow(1, "web/ResGroup/Quor.ResourceGroup", 4));
  b.rows.push_back(makeRow(2, "ip?1/Float/Quor.ServiceIP", 256));
  // Column 82 is the last of the 83, and its 1023 characters must survive the round trip. A length
  // of 1024 is refused in the TextTooLongForAColumn case.
  ixo_evt_setTableRowStrVal(b.rows[2].get(), 82, std::string(1023, 'x').c_str());
  // The empty second name is stored as an entry of its own: the cursor sees four entries in this
  // row, while consumersOf reports three names.
  const char* second[] = {"VEK", "", "RUK", "Pelmor"};
  const char* third[] = {"RUK"};
  ixo_evt_builder_t* builder = ixo_evt_createBuilder();
  EXPECT_EQ(ixo_evt_builderAddEvent(builder, b.rows[0].get(), nullptr, 0), 0);
  EXPECT_EQ(ixo_evt_builderAddEvent(builder, b.rows[1].get(), second, 4), 1);
  EXPECT_EQ(ixo_evt_builderAddEvent(builder, b.rows[2].get(), third, 1), 2);
  EXPECT_EQ(ixo_evt_builderEventCount(builder), 3);
  void* buf = nullptr;
  size_t len = 0;
  EXPECT_EQ(ixo_evt_builderFinish(builder, order, &buf, &len), 0);
  b.bytes.assign(static_cast<const char*>(buf), len);
  ixo_free(buf);
  ixo_evt_deleteBuilder(builder);
  return b;
}

// The consumer walk the publisher makes over table 1.
std::string consumersOf(const ixo_cstream_t* cs, int32_t r, int32_t* count) {
  std::string list;
  *count = 0;
  // The cursor belongs to this call alone, so threads can walk one shared stream at the same time.
  ixo_cursor_t* cur = ixo_createCursor(cs);
  if (ixo_getTableDesc(cur, IXO_EVT_TABLE_CONSUMERS) == nullptr) {
    ixo_deleteCursor(cur);
    return "no table";
  }
  // Selecting the table already puts the cursor on row 0, so row r takes r steps. For r = 3 in a
  // three-row table the third step fails, the cursor is dropped, and the calls below get null,
  // which they answer with 0, giving an empty list.
  for (int32_t i = 0; i < r && cur != nullptr; ++i) {
    if (!ixo_cursorNextRow(cur)) {
      ixo_deleteCursor(cur);
      cur = nullptr;
    }
  }
  // Entries have to be positioned explicitly after a row is reached; until then
  // ixo_cursorValidVarRpt answers 0 and the loop would not run.
  ixo_cursorFirstVarRpt(cur);
  while (ixo_cursorValidVarRpt(cur)) {
    ixo_dec_col_t* col = ixo_dec_allocate_col(cur);
    // Entries of length 0 are passed over and not counted, so "VEK", "", "RUK", "Pelmor" gives
    // "VEK RUK Pelmor" and a count of 3.
    if (col != nullptr && col->length > 0) {
      if (!list.empty()) list += ' ';
      list += col->data;
      ++*count;
    }
    // Each decoded column is a separate allocation and is released before the cursor moves on.
    ixo_dec_delete_col(col);
    ixo_cursorNextVarRpt(cur);
  }
  ixo_deleteCursor(cur);
  return list;
}

class EvtStreamOrder : public ::testing::TestWithParam<int32_t> {};

// Runs once per byte order. The source buffer is wiped after the stream is made, and the stream is
// deleted after preprocessing, so the later reads can succeed only if the compact stream depends
// on neither.
TEST_P(EvtStreamOrder, BuiltBatchReadsBackThroughTablesAndCursors) {
  Batch b = makeBatch(GetParam());
  ASSERT_EQ(ixo_get_qxt_size(b.bytes.data()), b.bytes.size());
  ixo_stream_t* s = ixo_allocateStreamFromBuffer(b.bytes.data(), ixo_get_qxt_size(b.bytes.data()));
  ASSERT_NE(s, nullptr);
  // The stream holds its own copy: the engine may reuse its buffer.
  std::fill(b.bytes.begin(), b.bytes.end(), '\0');
  CStreamPtr cs(ixo_preprocessStream(s->start, s->maxSize, nullptr));
  ASSERT_NE(cs, nullptr);
  ixo_deleteStream(s);

  EXPECT_EQ(ixo_getTableNumber(cs.get()), 2);
  EXPECT_EQ(ixo_getTableRowNumber(cs.get(), IXO_EVT_TABLE_EVENTS), 3);
  EXPECT_EQ(ixo_getTableRowNumber(cs.get(), IXO_EVT_TABLE_CONSUMERS), 3);
  // Only tables 0 and 1 exist; an unknown table number gives -1, which differs from the 0 of an
  // empty table.
  EXPECT_EQ(ixo_getTableRowNumber(cs.get(), 2), -1);

  RowPtr row(ixo_evt_createTableRow(83));
  for (int32_t r = 0; r < 3; ++r) {
    // Column 40 is set in none of the batch rows. Planting a value there before each read makes
    // the comparison fail unless the read clears what the row held before.
    ixo_evt_addTableCol(row.get(), ixo_evt_getTableAttributeName(40), 99, "stale");
    ASSERT_EQ(ixo_evt_getEventTableRow(cs.get(), IXO_EVT_TABLE_EVENTS, r, row.get()), 0);
    // Compares the whole struct, so unused columns and the bytes behind each text must match too,
    // not just the values that were set.
    EXPECT_EQ(std::memcmp(row.get(), b.rows[static_cast<size_t>(r)].get(), sizeof *row), 0) << r;
  }

  // Starts at -1 so that the 0 expected for row 0 has to be written by the walk.
  int32_t count = -1;
  EXPECT_EQ(consumersOf(cs.get(), 0, &count), "");
  EXPECT_EQ(count, 0);
  EXPECT_EQ(consumersOf(cs.get(), 1, &count), "VEK RUK Pelmor");
  EXPECT_EQ(count, 3);
  EXPECT_EQ(consumersOf(cs.get(), 2, &count), "RUK");
  EXPECT_EQ(count, 1);
  EXPECT_EQ(consumersOf(cs.get(), 3, &count), "") << "a row past the end gives no names";
}

// The returned text becomes the suffix of the test name, so it must be unique per parameter.
INSTANTIATE_TEST_SUITE_P(Orders, EvtStreamOrder, ::testing::Values(IXO_BYTE_ORDER_LITTLE, IXO_BYTE_ORDER_BIG),
                         [](const ::testing::TestParamInfo<int32_t>& i) {
                           return i.param == IXO_BYTE_ORDER_BIG ? std::string("Big") : std::string("Little");
                         });

// Follows one cursor through its states: no table, row 0, the four entries of row 1, then the last
// row. The order of the calls matters, as each expectation depends on the position left by the one
// before.
TEST(EvtStream, CursorStepsAndCounts) {
  Batch b = makeBatch(IXO_BYTE_ORDER_LITTLE);
  CStreamPtr cs(ixo_preprocessStream(b.bytes.data(), b.bytes.size(), nullptr));
  ASSERT_NE(cs, nullptr);
  ixo_cursor_t* cur = ixo_createCursor(cs.get());
  EXPECT_EQ(ixo_getTableDesc(cur, 7), nullptr);
  // The failed lookup selected no table, so there is no row to step to.
  EXPECT_EQ(ixo_cursorNextRow(cur), 0);
  const ixo_table_desc_t* d = ixo_getTableDesc(cur, IXO_EVT_TABLE_CONSUMERS);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->tableId, 1);
  EXPECT_EQ(d->kind, IXO_TABLE_KIND_REPEATED);
  EXPECT_EQ(d->rowCount, 3);
  // Row 0 is current straight after the table is selected, and its event was added without
  // consumers.
  EXPECT_EQ(ixo_getVarRptNumber(cur), 0);
  EXPECT_EQ(ixo_cursorNextRow(cur), 1);
  EXPECT_EQ(ixo_getVarRptNumber(cur), 4);
  EXPECT_EQ(ixo_cursorValidVarRpt(cur), 0) << "not positioned before FirstVarRpt";
  EXPECT_EQ(ixo_dec_allocate_col(cur), nullptr);
  // Returns the number of entries in the row, not just success, and moves to the first one.
  EXPECT_EQ(ixo_cursorFirstVarRpt(cur), 4);
  ixo_dec_col_t* col = ixo_dec_allocate_col(cur);
  ASSERT_NE(col, nullptr);
  EXPECT_EQ(col->length, 3);
  EXPECT_STREQ(col->data, "VEK");
  ixo_dec_delete_col(col);
  EXPECT_EQ(ixo_cursorNextVarRpt(cur), 1);
  col = ixo_dec_allocate_col(cur);
  ASSERT_NE(col, nullptr);
  // An empty name is decoded as a column of length 0 with an empty string, unlike the null given
  // when the cursor is on no entry.
  EXPECT_EQ(col->length, 0);
  EXPECT_STREQ(col->data, "");
  ixo_dec_delete_col(col);
  // Two more steps reach entries 2 and 3. The step after the last entry gives 0, and so does a
  // repeated one.
  EXPECT_EQ(ixo_cursorNextVarRpt(cur), 1);
  EXPECT_EQ(ixo_cursorNextVarRpt(cur), 1);
  EXPECT_EQ(ixo_cursorNextVarRpt(cur), 0);
  EXPECT_EQ(ixo_cursorNextVarRpt(cur), 0);
  EXPECT_EQ(ixo_cursorNextRow(cur), 1);
  EXPECT_EQ(ixo_cursorNextRow(cur), 0);
  EXPECT_EQ(ixo_cursorFirstVarRpt(cur), 1) << "a failed step leaves the cursor on the last row";

  ASSERT_NE(ixo_getTableDesc(cur, IXO_EVT_TABLE_EVENTS), nullptr);
  EXPECT_EQ(ixo_cursorFirstVarRpt(cur), 0) << "event rows have no repeated entries";
  ixo_deleteCursor(cur);
}

// Covers a table of the wrong kind, row numbers at either side of the range 0 to 2, and null
// arguments. The final comparison with a fresh row shows that a refused read writes nothing to the
// caller's row.
TEST(EvtStream, RowsAreReadOnlyFromEventTables) {
  Batch b = makeBatch(IXO_BYTE_ORDER_LITTLE);
  CStreamPtr cs(ixo_preprocessStream(b.bytes.data(), b.bytes.size(), nullptr));
  RowPtr row(ixo_evt_createTableRow(83));
  RowPtr before(ixo_evt_createTableRow(83));
  EXPECT_EQ(ixo_evt_getEventTableRow(cs.get(), IXO_EVT_TABLE_CONSUMERS, 0, row.get()), -1);
  EXPECT_EQ(ixo_evt_getEventTableRow(cs.get(), IXO_EVT_TABLE_EVENTS, 3, row.get()), -1);
  EXPECT_EQ(ixo_evt_getEventTableRow(cs.get(), IXO_EVT_TABLE_EVENTS, -1, row.get()), -1);
  EXPECT_EQ(ixo_evt_getEventTableRow(nullptr, 0, 0, row.get()), -1);
  EXPECT_EQ(ixo_evt_getEventTableRow(cs.get(), 0, 0, nullptr), -1);
  EXPECT_EQ(std::memcmp(row.get(), before.get(), sizeof *row), 0);
}

// Finishing a builder without events is valid and still writes both tables. An empty table can be
// selected, and the walk at row 0 then finds no entries.
TEST(EvtStream, EmptyBatchHasTwoEmptyTables) {
  ixo_evt_builder_t* builder = ixo_evt_createBuilder();
  void* buf = nullptr;
  size_t len = 0;
  ASSERT_EQ(ixo_evt_builderFinish(builder, IXO_BYTE_ORDER_LITTLE, &buf, &len), 0);
  CStreamPtr cs(ixo_preprocessStream(buf, len, nullptr));
  ixo_free(buf);
  ixo_evt_deleteBuilder(builder);
  ASSERT_NE(cs, nullptr);
  EXPECT_EQ(ixo_getTableNumber(cs.get()), 2);
  EXPECT_EQ(ixo_getTableRowNumber(cs.get(), 0), 0);
  int32_t count = -1;
  EXPECT_EQ(consumersOf(cs.get(), 0, &count), "");
  EXPECT_EQ(count, 0);
}

TEST(EvtStream, BuilderRefusesBadInputAndClears) {
  ixo_evt_builder_t* builder = ixo_evt_createBuilder();
  RowPtr row(ixo_evt_createTableRow(83));
  EXPECT_EQ(ixo_evt_builderAddEvent(builder, nullptr, nullptr, 0), -1);
  // A null name list goes only with a count of 0; a positive or negative count is refused.
  EXPECT_EQ(ixo_evt_builderAddEvent(builder, row.get(), nullptr, 1), -1);
  EXPECT_EQ(ixo_evt_builderAddEvent(builder, row.get(), nullptr, -1), -1);
  // Fills the text with no terminating NUL, so it has no end within the column. The builder
  // refuses such a row and the event count stays 0.
  std::memset(row->colTable[5].strVal, 'a', IXO_EVT_COL_STR_SIZE);
  EXPECT_EQ(ixo_evt_builderAddEvent(builder, row.get(), nullptr, 0), -1);
  EXPECT_EQ(ixo_evt_builderEventCount(builder), 0);
  ixo_evt_resetTableRow(row.get());
  // A null name inside the list is accepted, unlike a null list with a count of 1.
  const char* names[] = {nullptr};
  EXPECT_EQ(ixo_evt_builderAddEvent(builder, row.get(), names, 1), 0);
  EXPECT_EQ(ixo_evt_builderEventCount(builder), 1);
  ixo_evt_builderClear(builder);
  EXPECT_EQ(ixo_evt_builderEventCount(builder), 0);
  void* buf = nullptr;
  size_t len = 0;
  // An unknown byte order is refused when the batch is finished, and the caller's pointer stays
  // null.
  EXPECT_EQ(ixo_evt_builderFinish(builder, IXO_BYTE_ORDER_UNKNOWN, &buf, &len), -1);
  EXPECT_EQ(buf, nullptr);
  ixo_evt_deleteBuilder(builder);
}

// The handler is the address of a plain int, so it can be stored and returned but not called.
// Preprocessing must therefore leave it alone.
TEST(EvtStream, TraceHandlerIsOnlyKept) {
  Batch b = makeBatch(IXO_BYTE_ORDER_LITTLE);
  int handler = 0;
  CStreamPtr cs(ixo_preprocessStream(b.bytes.data(), b.bytes.size(), &handler));
  EXPECT_EQ(ixo_cstreamGetTraceHandler(cs.get()), &handler);
  ixo_cstreamSetTraceHandler(cs.get(), nullptr);
  EXPECT_EQ(ixo_cstreamGetTraceHandler(cs.get()), nullptr);
}

// Rebuilds the batch with an extra NOTE section in front and the original sections copied behind
// it. The table count stays 2, so tables are numbered by the sections the reader knows and not by
// their position in the container.
TEST(EvtStream, UnknownSectionsAreSkipped) {
  Batch b = makeBatch(IXO_BYTE_ORDER_LITTLE);
  ixo_qxt_head_t head;
  ASSERT_EQ(ixo_qxt_readHead(b.bytes.data(), b.bytes.size(), &head), IXO_QXT_OK);
  ixo_qxt_writer_t* w = ixo_qxt_createWriter(IXO_QXT_KIND_EVENT_DATA, IXO_BYTE_ORDER_LITTLE);
  ixo_qxt_addTextSection(w, IXO_QXT_TAG('N', 'O', 'T', 'E'), "from a newer writer");
  size_t off = 0;
  ixo_qxt_section_t s;
  while (ixo_qxt_nextSection(b.bytes.data(), &head, &off, &s) == 1) {
    ixo_qxt_addSection(w, s.tag, s.data, s.length);
  }
  std::string bytes = brinel_test::finish(w);
  ixo_qxt_deleteWriter(w);
  CStreamPtr cs(ixo_preprocessStream(bytes.data(), bytes.size(), nullptr));
  ASSERT_NE(cs, nullptr);
  EXPECT_EQ(ixo_getTableNumber(cs.get()), 2);
}

// Offsets inside the first batch, little-endian: head 28, first section's
// tag and length 8, then the table's kind and row count 8, then row 0.
constexpr size_t kTable0 = 28 + 8;
// Row 0 starts at 28 + 8 + 8 = 44. A row opens with 12 bytes, of which the first two words are the
// column total and the number of set columns. Each set column follows as 12 bytes, with its number
// first and its text length at offset 8, and then the text.
constexpr size_t kRow0 = kTable0 + 8;

// One way to damage a good batch. Cases that call fixCheck restore the XOR check after the edit,
// so the refusal must come from the layout rules and not from the checksum.
struct Corruption {
  const char* what;
  void (*plant)(std::string&);
};
// GoogleTest finds this by argument lookup and uses it to print the parameter; otherwise it would
// dump the struct's bytes.
void PrintTo(const Corruption& c, std::ostream* os) { *os << qn_test::caseName(c.what); }

// The first five cases leave the check as it is; the later ones change one field each and repair
// it.
Corruption kCorruptions[] = {
    {"Zeros", [](std::string& b) { std::fill(b.begin(), b.end(), '\0'); }},
    {"Random",
     [](std::string& b) {
       // The fixed seed gives the same bytes on every run, so a failure can be repeated.
       std::mt19937 rng(7);
       for (char& c : b) c = static_cast<char>(rng());
     }},
    {"TornTail", [](std::string& b) { b.resize(b.size() - 8); }},
    {"OnlyHead", [](std::string& b) { b.resize(20); }},
    {"FlippedByte", [](std::string& b) { b[b.size() / 2] ^= 0x40; }},
    {"WrongKind",
     [](std::string& b) {
       put32(b, 4, IXO_QXT_KIND_LOGIC_DECK, IXO_BYTE_ORDER_LITTLE);
       fixCheck(b);
     }},
    {"UnknownTableKind",
     [](std::string& b) {
       put32(b, kTable0, 9, IXO_BYTE_ORDER_LITTLE);
       fixCheck(b);
     }},
    {"RowCountTooLarge",
     [](std::string& b) {
       put32(b, kTable0 + 4, 0x40000000u, IXO_BYTE_ORDER_LITTLE);
       fixCheck(b);
     }},
    {"RowCountTooSmall",
     [](std::string& b) {
       // Two rows are declared where three are stored, so the bytes of the third belong to no row.
       // Leftover bytes in a table are refused just like missing ones.
       put32(b, kTable0 + 4, 2, IXO_BYTE_ORDER_LITTLE);
       fixCheck(b);
     }},
    {"ColNumZero",
     [](std::string& b) {
       put32(b, kRow0, 0, IXO_BYTE_ORDER_LITTLE);
       fixCheck(b);
     }},
    {"ColUsedAboveColNum",
     [](std::string& b) {
       // The row has 83 columns, so 84 set columns is one more than can exist.
       put32(b, kRow0 + 4, 84, IXO_BYTE_ORDER_LITTLE);
       fixCheck(b);
     }},
    {"ColumnOutsideRow",
     [](std::string& b) {
       // Column numbers run from 0 to 82, which makes 83 the first one outside.
       put32(b, kRow0 + 12, 83, IXO_BYTE_ORDER_LITTLE);
       fixCheck(b);
     }},
    {"ColumnsOutOfOrder",
     [](std::string& b) {
       // Row 0's second column (1) written as column 0 again.
       put32(b, kRow0 + 12 + 12, 0, IXO_BYTE_ORDER_LITTLE);
       fixCheck(b);
     }},
    {"TextLengthPastSection",
     [](std::string& b) {
       put32(b, kRow0 + 12 + 8, 0x00FFFFFFu, IXO_BYTE_ORDER_LITTLE);
       fixCheck(b);
     }},
    {"TextTooLongForAColumn",
     [](std::string& b) {
       // Still inside the section, because row 2 alone holds 1023 bytes of text further on. The
       // case therefore differs from the one above, where the length runs past the end.
       put32(b, kRow0 + 12 + 8, 1024, IXO_BYTE_ORDER_LITTLE);
       fixCheck(b);
     }},
    {"NulInsideText",
     [](std::string& b) {
       // Row 0, column 8 ("apache/..."): fourth set column, after three
       // integer-only columns 0, 1, 3 of 12 bytes each.
       size_t text = kRow0 + 12 + 3 * 12 + 12;
       // The offset is 44 + 12 + 36 + 12 = 104. Columns are written in ascending order, not in the
       // order added, so column 3 comes before column 8. The assertion catches a layout change
       // that would make the edit hit another byte.
       ASSERT_EQ(b[text], 'a');
       b[text + 1] = '\0';
       fixCheck(b);
     }},
    {"EntryLengthPastSection",
     [](std::string& b) {
       ixo_qxt_head_t head;
       ASSERT_EQ(ixo_qxt_readHead(b.data(), b.size(), &head), IXO_QXT_OK);
       size_t off = 0;
       ixo_qxt_section_t s;
       ixo_qxt_nextSection(b.data(), &head, &off, &s);
       // The second call leaves s on the consumer table. Its data pointer lies inside b, so
       // subtracting the start gives an offset that put32 can use.
       ixo_qxt_nextSection(b.data(), &head, &off, &s);
       size_t table1 = static_cast<size_t>(s.data - reinterpret_cast<const unsigned char*>(b.data()));
       // Row 0 has no entries; row 1's first entry length follows its count.
       put32(b, table1 + 8 + 4 + 4, 0x7FFFFFF0u, IXO_BYTE_ORDER_LITTLE);
       fixCheck(b);
     }},
};

class EvtStreamGarbage : public ::testing::TestWithParam<Corruption> {};

// The batch is accepted before the edit, so the refusal afterwards can be put down to the planted
// damage.
TEST_P(EvtStreamGarbage, PreprocessRefusesIt) {
  Batch b = makeBatch(IXO_BYTE_ORDER_LITTLE);
  ASSERT_NE(CStreamPtr(ixo_preprocessStream(b.bytes.data(), b.bytes.size(), nullptr)), nullptr);
  GetParam().plant(b.bytes);
  EXPECT_EQ(ixo_preprocessStream(b.bytes.data(), b.bytes.size(), nullptr), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Cases, EvtStreamGarbage, ::testing::ValuesIn(kCorruptions),
                         [](const ::testing::TestParamInfo<Corruption>& i) {
                           // The case name becomes part of the test name, so each must be unique
                           // and hold only letters, digits or underscores.
                           return std::string(i.param.what);
                         });

TEST(EvtStream, PreprocessRefusesWhatCannotBeRead) {
  EXPECT_EQ(ixo_preprocessStream(nullptr, 100, nullptr), nullptr);
  Batch b = makeBatch(IXO_BYTE_ORDER_LITTLE);
  EXPECT_EQ(ixo_preprocessStream(b.bytes.data(), b.bytes.size() - 1, nullptr), nullptr);
  // One byte less than the 28-byte head.
  EXPECT_EQ(ixo_preprocessStream(b.bytes.data(), 27, nullptr), nullptr);
  EXPECT_EQ(ixo_get_qxt_size(nullptr), 0u);
  // Without a readable mark the size is reported as 0, the same answer as for null.
  std::string zeros(64, '\0');
  EXPECT_EQ(ixo_get_qxt_size(zeros.data()), 0u);
  EXPECT_EQ(ixo_allocateStreamFromBuffer(nullptr, 10), nullptr);
  EXPECT_EQ(ixo_allocateStreamFromBuffer(zeros.data(), 0), nullptr);
  EXPECT_EQ(ixo_getTableNumber(nullptr), 0);
  EXPECT_EQ(ixo_getTableRowNumber(nullptr, 0), -1);
  EXPECT_EQ(ixo_createCursor(nullptr), nullptr);
  // The cursor calls answer null with 0 and the delete calls accept it, which consumersOf relies
  // on when it runs past the last row.
  EXPECT_EQ(ixo_cursorFirstVarRpt(nullptr), 0);
  EXPECT_EQ(ixo_cursorValidVarRpt(nullptr), 0);
  EXPECT_EQ(ixo_cursorNextVarRpt(nullptr), 0);
  EXPECT_EQ(ixo_cursorNextRow(nullptr), 0);
  EXPECT_EQ(ixo_getTableDesc(nullptr, 0), nullptr);
  ixo_deleteCursor(nullptr);
  ixo_dec_delete_col(nullptr);
  ixo_deleteCStream(nullptr);
  ixo_deleteStream(nullptr);
}

// Four threads read one finished stream without a lock. Each has its own row and makes its own
// cursors; only the compact stream is shared.
TEST(EvtStream, CompleteStreamIsReadByThreadsAtOnce) {
  Batch b = makeBatch(IXO_BYTE_ORDER_LITTLE);
  CStreamPtr cs(ixo_preprocessStream(b.bytes.data(), b.bytes.size(), nullptr));
  ASSERT_NE(cs, nullptr);
  std::vector<std::thread> threads;
  // Each thread writes only its own slot, and the slots are read after the joins.
  std::vector<int> failures(4, 0);
  for (size_t t = 0; t < 4; ++t) {
    // The index is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      RowPtr row(ixo_evt_createTableRow(83));
      for (int i = 0; i < 200; ++i) {
        int32_t count = 0;
        if (consumersOf(cs.get(), 1, &count) != "VEK RUK Pelmor") ++failures[t];
        if (ixo_evt_getEventTableRow(cs.get(), 0, i % 3, row.get()) != 0) ++failures[t];
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int f : failures) EXPECT_EQ(f, 0);
}

}  // namespace

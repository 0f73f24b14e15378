// Engine event data: complete streams, tables, cursors and the builder.
#include "ixo_evt_stream.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "brinel_internal.h"

namespace {

// One indexed table section. Each offset in rows counts from the start of the stream's data and
// points at the first word of that row; desc.kind decides how the words there are read.
struct Table {
  ixo_table_desc_t desc;
  std::vector<size_t> rows;  // offset of each row in the copy
};

// A bounds-checked reader over one section's payload.
class Reader {
 public:
  // Expects begin <= end. The methods advance pos_ only after checking the remaining length, so
  // pos_ never passes end_ and end_ - pos_ cannot wrap below zero.
  Reader(const unsigned char* base, size_t begin, size_t end, int32_t order)
      : base_(base), pos_(begin), end_(end), order_(order) {}
  bool u32(uint32_t* v) {
    if (end_ - pos_ < 4) return false;
    *v = brinel::loadU32(base_ + pos_, order_);
    pos_ += 4;
    return true;
  }
  // Skips len bytes and their padding; answers where they start.
  bool bytes(uint32_t len, size_t* at) {
    // Rounds up to whole words: 5 becomes 8, while 8 stays 8. The sum is formed in size_t, so
    // where that is wider than 32 bits a length near UINT32_MAX does not wrap to a small number.
    size_t padded = (static_cast<size_t>(len) + 3) / 4 * 4;
    if (end_ - pos_ < padded) return false;
    *at = pos_;
    pos_ += padded;
    return true;
  }
  size_t pos() const { return pos_; }
  bool atEnd() const { return pos_ == end_; }

 private:
  const unsigned char* base_;
  size_t pos_;
  size_t end_;
  int32_t order_;
};

// Texts are handed out as C strings, where an embedded NUL would hide the rest, so the index
// functions refuse such texts.
bool hasNul(const unsigned char* p, size_t n) { return std::memchr(p, '\0', n) != nullptr; }

}  // namespace

// A stream owns its copy of the data, and the tables refer to it by offset. The methods here check
// no bounds; they rely on offsets that indexStream has already walked.
struct _ixo_cstream {
  std::string data;
  int32_t order = IXO_BYTE_ORDER_LITTLE;
  std::vector<Table> tables;
  void* traceHandler = nullptr;

  const unsigned char* bytes() const { return reinterpret_cast<const unsigned char*>(data.data()); }
  uint32_t u32(size_t off) const { return brinel::loadU32(bytes() + off, order); }
};

// A cursor borrows its stream, which must outlive it. Table and row are -1 while nothing is
// selected. entryOffset has meaning only while ixo_cursorValidVarRpt answers 1.
struct _ixo_cursor {
  const _ixo_cstream* cs;
  int32_t table = -1;
  int32_t row = -1;
  int32_t entryCount = 0;
  int32_t entry = -1;      // current repeated entry, -1 for none
  size_t entryOffset = 0;  // offset of the current entry's length word
};

// Collects events as owned copies until ixo_evt_builderFinish encodes them. An event holds only
// its set columns, in ascending order, along with its consumer names.
struct _ixo_evt_builder {
  struct Event {
    int32_t colNum;
    int32_t colUsed;
    struct Col {
      int32_t col;
      int32_t intVal;
      std::string text;
    };
    std::vector<Col> cols;
    std::vector<std::string> consumers;
  };
  std::vector<Event> events;
};

namespace {

// Walks the rows and records where each begins. A row is colNum, colUsed and the number of set
// columns, followed by column number, value, text length and padded text for each of those. The
// checks here are what let ixo_evt_getEventTableRow copy without any of its own.
bool indexEventRows(const _ixo_cstream& cs, Reader& r, uint32_t rowCount, Table& t) {
  for (uint32_t n = 0; n < rowCount; ++n) {
    size_t at = r.pos();
    uint32_t colNum, colUsed, nSet;
    if (!r.u32(&colNum) || !r.u32(&colUsed) || !r.u32(&nSet)) return false;
    if (colNum < 1 || colNum > IXO_EVT_MAX_COLUMNS || colUsed > colNum || nSet > colNum) {
      return false;
    }
    int64_t last = -1;
    for (uint32_t k = 0; k < nSet; ++k) {
      uint32_t col, intVal, len;
      size_t textAt;
      if (!r.u32(&col) || !r.u32(&intVal) || !r.u32(&len)) return false;
      // Column numbers must rise strictly: 3, 7 passes, while 7, 3 and 3, 3 fail, so no column is
      // given twice. The bound by colNum keeps the later index into colTable inside the array.
      if (col >= colNum || static_cast<int64_t>(col) <= last) return false;
      // The length must be below the field size, which leaves one byte for the terminator that
      // ixo_evt_getEventTableRow adds.
      if (len >= IXO_EVT_COL_STR_SIZE || !r.bytes(len, &textAt)) return false;
      if (hasNul(cs.bytes() + textAt, len)) return false;
      last = col;
    }
    t.rows.push_back(at);
  }
  return true;
}

// Records the start of each row, which is an entry count followed by that many length words with
// padded text. The count needs no limit of its own, because each entry uses at least one word and
// the reader fails once the section is used up.
bool indexRepeated(const _ixo_cstream& cs, Reader& r, uint32_t rowCount, Table& t) {
  for (uint32_t n = 0; n < rowCount; ++n) {
    size_t at = r.pos();
    uint32_t count;
    if (!r.u32(&count)) return false;
    for (uint32_t k = 0; k < count; ++k) {
      uint32_t len;
      size_t textAt;
      if (!r.u32(&len) || !r.bytes(len, &textAt)) return false;
      if (hasNul(cs.bytes() + textAt, len)) return false;
    }
    t.rows.push_back(at);
  }
  return true;
}

// Checks the header, takes over its byte order and indexes the table sections in the order they
// appear. False means the whole stream is unusable; cs may then hold some tables already, and
// ixo_preprocessStream deletes it.
bool indexStream(_ixo_cstream& cs) {
  ixo_qxt_head_t head;
  if (ixo_qxt_readHead(cs.data.data(), cs.data.size(), &head) != IXO_QXT_OK) return false;
  if (head.kind != IXO_QXT_KIND_EVENT_DATA) return false;
  cs.order = head.byteOrder;
  // Keeps the table numbers, which are int32_t, from overflowing.
  if (head.sectionCount > static_cast<uint32_t>(INT32_MAX)) return false;
  size_t off = 0;
  ixo_qxt_section_t sec;
  while (ixo_qxt_nextSection(cs.data.data(), &head, &off, &sec) == 1) {
    // Sections this reader does not know are left alone, so a newer writer
    // can add some without breaking older readers.
    if (sec.tag != IXO_QXT_SEC_TABLE) continue;
    size_t begin = static_cast<size_t>(sec.data - cs.bytes());
    Reader r(cs.bytes(), begin, begin + sec.length, cs.order);
    uint32_t kind, rowCount;
    if (!r.u32(&kind) || !r.u32(&rowCount)) return false;
    // Each row takes at least one word, which bounds the count before any
    // allocation.
    if (rowCount > sec.length / 4) return false;
    Table t;
    t.desc.tableId = static_cast<int32_t>(cs.tables.size());
    t.desc.kind = static_cast<int32_t>(kind);
    t.desc.rowCount = static_cast<int32_t>(rowCount);
    t.rows.reserve(rowCount);
    // A table of an unknown kind leaves ok false and fails the stream, unlike a section with an
    // unknown tag, which is skipped.
    bool ok = false;
    if (kind == IXO_TABLE_KIND_EVENT_ROWS) {
      ok = indexEventRows(cs, r, rowCount, t);
    } else if (kind == IXO_TABLE_KIND_REPEATED) {
      ok = indexRepeated(cs, r, rowCount, t);
    }
    // The rows must fill the section exactly; left-over bytes mean that the counts and the data
    // disagree.
    if (!ok || !r.atEnd()) return false;
    cs.tables.push_back(std::move(t));
  }
  return true;
}

// Answers null for a null stream or a number out of range. That includes the -1 of a cursor with
// no table selected, so the cursor functions need no separate test.
const Table* tableOf(const _ixo_cstream* cs, int32_t table) {
  if (cs == nullptr || table < 0 || static_cast<size_t>(table) >= cs->tables.size()) return nullptr;
  return &cs->tables[static_cast<size_t>(table)];
}

// Writes one row in the layout indexEventRows reads. The columns must already be in ascending
// order, as ixo_evt_builderAddEvent collects them.
void encodeEvent(std::string& out, const _ixo_evt_builder::Event& e, int32_t o) {
  brinel::appendU32(out, static_cast<uint32_t>(e.colNum), o);
  brinel::appendU32(out, static_cast<uint32_t>(e.colUsed), o);
  brinel::appendU32(out, static_cast<uint32_t>(e.cols.size()), o);
  for (const auto& c : e.cols) {
    brinel::appendU32(out, static_cast<uint32_t>(c.col), o);
    brinel::appendU32(out, static_cast<uint32_t>(c.intVal), o);
    brinel::appendU32(out, static_cast<uint32_t>(c.text.size()), o);
    out += c.text;
    // Pads by the total size of out, which matches the padding by text length in Reader::bytes
    // only because everything before the text is already a multiple of four bytes.
    brinel::padTo4(out);
  }
}

void encodeConsumers(std::string& out, const _ixo_evt_builder::Event& e, int32_t o) {
  brinel::appendU32(out, static_cast<uint32_t>(e.consumers.size()), o);
  for (const auto& name : e.consumers) {
    brinel::appendU32(out, static_cast<uint32_t>(name.size()), o);
    out += name;
    brinel::padTo4(out);
  }
}

}  // namespace

extern "C" {

// Takes no size, so the caller must make sure that the mark and the length word can be read.
// Answers 0 for null or an unknown mark, otherwise the declared length without checking it.
uint32_t ixo_get_qxt_size(const void* buffer) {
  if (buffer == nullptr) return 0;
  const auto* b = static_cast<const unsigned char*>(buffer);
  int32_t o = brinel::byteOrderOfMark(b);
  if (o == IXO_BYTE_ORDER_UNKNOWN) return 0;
  return brinel::loadU32(b + IXO_QXT_LENGTH_OFFSET, o);
}

ixo_stream_t* ixo_allocateStreamFromBuffer(const void* buffer, size_t size) {
  // The last test keeps the sum passed to malloc from wrapping to a small block.
  if (buffer == nullptr || size == 0 || size > SIZE_MAX - sizeof(ixo_stream_t)) return nullptr;
  // One block holds the stream and its copy, so ixo_free releases it too.
  auto* s = static_cast<ixo_stream_t*>(std::malloc(sizeof(ixo_stream_t) + size));
  if (s == nullptr) return nullptr;
  auto* copy = reinterpret_cast<unsigned char*>(s + 1);
  std::memcpy(copy, buffer, size);
  s->start = copy;
  s->maxSize = size;
  s->pos = 0;
  s->byteOrder = IXO_BYTE_ORDER_UNKNOWN;
  s->owned = 1;
  return s;
}

// Copies and indexes the buffer, so the caller may release its own afterwards. Only the declared
// length is copied; bytes after it up to maxSize are ignored. Answers null on any failure.
ixo_cstream_t* ixo_preprocessStream(const void* start, size_t maxSize, void* traceHandler) {
  // The size test has to come before ixo_get_qxt_size, which reads header words without knowing
  // how many bytes there are.
  if (start == nullptr || maxSize < IXO_QXT_HEAD_SIZE) return nullptr;
  uint32_t declared = ixo_get_qxt_size(start);
  if (declared < IXO_QXT_HEAD_SIZE || declared > maxSize) return nullptr;
  auto* cs = new (std::nothrow) _ixo_cstream;
  if (cs == nullptr) return nullptr;
  // Running out of memory while copying or indexing becomes a null answer, so that exception does
  // not leave a function with C linkage.
  try {
    cs->data.assign(static_cast<const char*>(start), declared);
    if (!indexStream(*cs)) {
      delete cs;
      return nullptr;
    }
  } catch (const std::bad_alloc&) {
    delete cs;
    return nullptr;
  }
  cs->traceHandler = traceHandler;
  return cs;
}

void ixo_cstreamSetTraceHandler(ixo_cstream_t* cstream, void* traceHandler) {
  if (cstream != nullptr) cstream->traceHandler = traceHandler;
}

void* ixo_cstreamGetTraceHandler(const ixo_cstream_t* cstream) {
  return cstream == nullptr ? nullptr : cstream->traceHandler;
}

void ixo_deleteCStream(ixo_cstream_t* cstream) { delete cstream; }

void ixo_deleteStream(ixo_stream_t* stream) { std::free(stream); }

int32_t ixo_getTableNumber(const ixo_cstream_t* cstream) {
  return cstream == nullptr ? 0 : static_cast<int32_t>(cstream->tables.size());
}

// Answers -1 for a missing table, which tells it apart from an existing table with 0 rows.
int32_t ixo_getTableRowNumber(const ixo_cstream_t* cstream, int32_t table) {
  const Table* t = tableOf(cstream, table);
  return t == nullptr ? -1 : t->desc.rowCount;
}

// Fills the caller's row from row r of an event table; columns not in the stream get the reset
// values. Answers -1 for a table of another kind or a row out of range, and leaves the row
// untouched then.
int ixo_evt_getEventTableRow(const ixo_cstream_t* cstream, int32_t table, int32_t r,
                             ixo_evt_table_row_t* row) {
  const Table* t = tableOf(cstream, table);
  if (t == nullptr || row == nullptr || t->desc.kind != IXO_TABLE_KIND_EVENT_ROWS) return -1;
  if (r < 0 || r >= t->desc.rowCount) return -1;
  // Offsets and lengths were checked by ixo_preprocessStream.
  size_t off = t->rows[static_cast<size_t>(r)];
  // The order matters: the reset reads colNum to decide whether to keep it, and it sets colUsed to
  // 0, so colUsed can only be filled in afterwards.
  row->colNum = static_cast<int32_t>(cstream->u32(off));
  ixo_evt_resetTableRow(row);
  row->colUsed = static_cast<int32_t>(cstream->u32(off + 4));
  uint32_t nSet = cstream->u32(off + 8);
  off += 12;
  for (uint32_t k = 0; k < nSet; ++k) {
    uint32_t col = cstream->u32(off);
    _ixo_evt_table_col& c = row->colTable[col];
    c.intVal = static_cast<int32_t>(cstream->u32(off + 4));
    uint32_t len = cstream->u32(off + 8);
    std::memcpy(c.strVal, cstream->bytes() + off + 12, len);
    c.strVal[len] = '\0';
    // Steps over three words and the padded text: a text of 5 bytes takes 12 + 8 = 20.
    off += 12 + (static_cast<size_t>(len) + 3) / 4 * 4;
  }
  return 0;
}

ixo_cursor_t* ixo_createCursor(const ixo_cstream_t* cstream) {
  if (cstream == nullptr) return nullptr;
  auto* c = new (std::nothrow) _ixo_cursor;
  if (c != nullptr) c->cs = cstream;
  return c;
}

// Selects a table and places the cursor on its first row, dropping the current entry. An invalid
// table number clears the selection. The description belongs to the stream, not to the caller.
const ixo_table_desc_t* ixo_getTableDesc(ixo_cursor_t* cursor, int32_t table) {
  if (cursor == nullptr) return nullptr;
  cursor->entry = -1;
  cursor->entryCount = 0;
  const Table* t = tableOf(cursor->cs, table);
  if (t == nullptr) {
    cursor->table = -1;
    cursor->row = -1;
    return nullptr;
  }
  cursor->table = table;
  // An empty table has no current row, and ixo_cursorNextRow then answers 0 at once.
  cursor->row = t->desc.rowCount > 0 ? 0 : -1;
  return &t->desc;
}

// Since ixo_getTableDesc already stands on row 0, a loop handles the current row before it calls
// this. At the last row it answers 0 and the cursor stays where it is. After a move,
// ixo_cursorFirstVarRpt must be called again to reach the entries.
int ixo_cursorNextRow(ixo_cursor_t* cursor) {
  if (cursor == nullptr) return 0;
  const Table* t = tableOf(cursor->cs, cursor->table);
  if (t == nullptr || cursor->row < 0 || cursor->row + 1 >= t->desc.rowCount) return 0;
  ++cursor->row;
  cursor->entry = -1;
  cursor->entryCount = 0;
  return 1;
}

int32_t ixo_getVarRptNumber(const ixo_cursor_t* cursor) {
  if (cursor == nullptr || cursor->row < 0) return 0;
  const Table* t = tableOf(cursor->cs, cursor->table);
  if (t == nullptr || t->desc.kind != IXO_TABLE_KIND_REPEATED) return 0;
  uint32_t n = cursor->cs->u32(t->rows[static_cast<size_t>(cursor->row)]);
  return n > static_cast<uint32_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(n);
}

// Goes to the first entry of the current row and answers the number of entries. A count of 0 also
// covers a missing table or row, so the table looked up below exists.
int32_t ixo_cursorFirstVarRpt(ixo_cursor_t* cursor) {
  if (cursor == nullptr) return 0;
  int32_t n = ixo_getVarRptNumber(cursor);
  cursor->entryCount = n;
  if (n == 0) {
    cursor->entry = -1;
    return 0;
  }
  const Table* t = tableOf(cursor->cs, cursor->table);
  cursor->entry = 0;
  // Skips the row's count word, so the offset points at the length word of the first entry.
  cursor->entryOffset = t->rows[static_cast<size_t>(cursor->row)] + 4;
  return n;
}

int ixo_cursorValidVarRpt(const ixo_cursor_t* cursor) {
  return cursor != nullptr && cursor->entry >= 0 && cursor->entry < cursor->entryCount ? 1 : 0;
}

// After the last entry, entry equals entryCount and the cursor is no longer valid. Further calls
// stop at the first test and read nothing from the stream.
int ixo_cursorNextVarRpt(ixo_cursor_t* cursor) {
  if (!ixo_cursorValidVarRpt(cursor)) return 0;
  uint32_t len = cursor->cs->u32(cursor->entryOffset);
  cursor->entryOffset += 4 + (static_cast<size_t>(len) + 3) / 4 * 4;
  ++cursor->entry;
  return ixo_cursorValidVarRpt(cursor);
}

// Copies the current entry into memory of its own, with a terminator that length does not count.
// The copy stays usable after the cursor and stream are gone; ixo_dec_delete_col releases both
// blocks.
ixo_dec_col_t* ixo_dec_allocate_col(const ixo_cursor_t* cursor) {
  if (!ixo_cursorValidVarRpt(cursor)) return nullptr;
  uint32_t len = cursor->cs->u32(cursor->entryOffset);
  if (len > static_cast<uint32_t>(INT32_MAX)) return nullptr;
  auto* col = static_cast<ixo_dec_col_t*>(std::malloc(sizeof(ixo_dec_col_t)));
  if (col == nullptr) return nullptr;
  col->data = static_cast<char*>(std::malloc(static_cast<size_t>(len) + 1));
  if (col->data == nullptr) {
    std::free(col);
    return nullptr;
  }
  std::memcpy(col->data, cursor->cs->bytes() + cursor->entryOffset + 4, len);
  col->data[len] = '\0';
  col->length = static_cast<int32_t>(len);
  return col;
}

void ixo_dec_delete_col(ixo_dec_col_t* col) {
  if (col == nullptr) return;
  std::free(col->data);
  std::free(col);
}

void ixo_deleteCursor(ixo_cursor_t* cursor) { delete cursor; }

ixo_evt_builder_t* ixo_evt_createBuilder(void) { return new (std::nothrow) _ixo_evt_builder; }

// Copies the row and the consumer names, so the caller may reuse them, and answers the index of
// the new event. A null name among the consumers becomes an empty one and keeps its place.
int32_t ixo_evt_builderAddEvent(ixo_evt_builder_t* builder, const ixo_evt_table_row_t* row,
                                const char* const* consumers, int32_t consumerCount) {
  if (builder == nullptr || row == nullptr || consumerCount < 0) return -1;
  if (consumerCount > 0 && consumers == nullptr) return -1;
  if (ixo_evt_checkTableRow(row) != 0) return -1;
  if (builder->events.size() >= static_cast<size_t>(INT32_MAX)) return -1;
  try {
    _ixo_evt_builder::Event e;
    e.colNum = row->colNum;
    e.colUsed = row->colUsed;
    for (int32_t n = 0; n < row->colNum; ++n) {
      const _ixo_evt_table_col& c = row->colTable[n];
      // Unset columns are not stored. The reader resets its row before filling it, which brings
      // back the same -1 and empty text.
      if (c.intVal == -1 && c.strVal[0] == '\0') continue;
      e.cols.push_back({n, c.intVal, std::string(c.strVal)});
    }
    for (int32_t k = 0; k < consumerCount; ++k) {
      e.consumers.emplace_back(consumers[k] == nullptr ? "" : consumers[k]);
    }
    // The event is added only when complete, so running out of memory earlier leaves the builder
    // as it was.
    builder->events.push_back(std::move(e));
  } catch (const std::bad_alloc&) {
    return -1;
  }
  return static_cast<int32_t>(builder->events.size() - 1);
}

int32_t ixo_evt_builderEventCount(const ixo_evt_builder_t* builder) {
  return builder == nullptr ? 0 : static_cast<int32_t>(builder->events.size());
}

// Encodes the collected events without changing the builder, so it can be finished again, for
// example in the other byte order. Events stay until ixo_evt_builderClear.
int ixo_evt_builderFinish(const ixo_evt_builder_t* builder, int32_t byteOrder, void** buffer,
                          size_t* length) {
  if (builder == nullptr || buffer == nullptr || length == nullptr) return -1;
  ixo_qxt_writer_t* w = ixo_qxt_createWriter(IXO_QXT_KIND_EVENT_DATA, byteOrder);
  if (w == nullptr) return -1;
  int rc = -1;
  try {
    // Two tables are built side by side: row n of the first holds the columns of event n, and row
    // n of the second its consumers. Both start with their kind and the same row count, even when
    // there are no events.
    std::string events, consumers;
    auto count = static_cast<uint32_t>(builder->events.size());
    brinel::appendU32(events, IXO_TABLE_KIND_EVENT_ROWS, byteOrder);
    brinel::appendU32(events, count, byteOrder);
    brinel::appendU32(consumers, IXO_TABLE_KIND_REPEATED, byteOrder);
    brinel::appendU32(consumers, count, byteOrder);
    for (const auto& e : builder->events) {
      encodeEvent(events, e, byteOrder);
      encodeConsumers(consumers, e, byteOrder);
    }
    // Section lengths are 32-bit, so the sizes are compared before the casts could cut them.
    if (events.size() <= UINT32_MAX && consumers.size() <= UINT32_MAX &&
        ixo_qxt_addSection(w, IXO_QXT_SEC_TABLE, events.data(), static_cast<uint32_t>(events.size())) == 0 &&
        ixo_qxt_addSection(w, IXO_QXT_SEC_TABLE, consumers.data(), static_cast<uint32_t>(consumers.size())) ==
            0) {
      rc = ixo_qxt_finish(w, buffer, length);
    }
  } catch (const std::bad_alloc&) {
    rc = -1;
  }
  ixo_qxt_deleteWriter(w);
  return rc;
}

// Indexes answered by ixo_evt_builderAddEvent start at 0 again after this.
void ixo_evt_builderClear(ixo_evt_builder_t* builder) {
  if (builder != nullptr) builder->events.clear();
}

void ixo_evt_deleteBuilder(ixo_evt_builder_t* builder) { delete builder; }

}  // extern "C"

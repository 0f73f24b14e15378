/*
 * Gives access to an encoded event stream and copies its rows out. createQXTAccess() has to
 * succeed before the table and row methods are used, as they all read the decoded stream it sets
 * up. The stream, its input and the trace handler belong to the object until deleteQXTAccess().
 * releasePubData() ends that access and frees the object itself.
 */
#include "publisher/PubData.h"

#include <cstring>
#include <string>

#include "ixo_handlers.h"
#include "publisher/pub_msg.h"

namespace {
constexpr std::size_t kConsumerListSize = IXO_EVT_COL_STR_SIZE;  // 1023 characters and the terminator
constexpr int kConsumerCol = 2;
}  // namespace

const ixo_state_status_t* PubData::getStatus(const ixo_state_status_t* table, int size, int value) {
  if (table == nullptr || size <= 0) return nullptr;
  for (int i = 0; i < size; ++i)
    if (table[i].num == value) return &table[i];
  // A value that is not in the table is shown as its first entry, so callers get null only for a
  // missing or empty table.
  return &table[0];
}

void PubData::printQXTTableRow(const ixo_evt_table_row_t* row) {
  std::string buffer(IXO_EVT_PRINTABLE_ROW_SIZE, '\0');
  ixo_evt_getPrintableTableRow(row, buffer.data(), buffer.size());
  std::string text = "PubData::printQXTTableRow(): ";
  // c_str() stops at the first terminator; appending the string itself would add the zero padding
  // too.
  text += buffer.c_str();
  publisher_trace(text.c_str());
}

// Returns 0 on success and 1 on failure, and drops any earlier access first. At least 12 bytes
// must be there before the size is read from the data, and that size may not exceed what is
// available.
int PubData::createQXTAccess(const void* data, std::size_t available) {
  deleteQXTAccess();
  if (data == nullptr || available < 12) return 1;
  const std::uint32_t size = ixo_get_qxt_size(data);
  if (size == 0 || size > available) return 1;
  iv_inputStream = ixo_allocateStreamFromBuffer(data, size);
  if (iv_inputStream == nullptr) return 1;
  iv_traceHandler = ixo_createTraceHandler(nullptr, nullptr, 0, 0);
  iv_completeStream = ixo_preprocessStream(iv_inputStream->start, iv_inputStream->maxSize, iv_traceHandler);
  if (iv_completeStream == nullptr) {
    deleteQXTAccess();
    return 1;
  }
  ixo_cstreamSetTraceHandler(iv_completeStream, iv_traceHandler);
  return 0;
}

void PubData::deleteQXTAccess() {
  // The decoded stream was given the trace handler, so the handler goes last. The pointers are
  // nulled to make a second call harmless.
  if (iv_completeStream != nullptr) ixo_deleteCStream(iv_completeStream);
  if (iv_inputStream != nullptr) ixo_deleteStream(iv_inputStream);
  if (iv_traceHandler != nullptr) ixo_deleteTraceHandler(static_cast<ixo_trace_handler*>(iv_traceHandler));
  iv_completeStream = nullptr;
  iv_inputStream = nullptr;
  iv_traceHandler = nullptr;
}

int PubData::getNumberTables() const { return ixo_getTableNumber(iv_completeStream); }

int PubData::getNumberRows(int table) const { return ixo_getTableRowNumber(iv_completeStream, table); }

int PubData::getQXTTableRow(ixo_evt_table_row_t* row, int table, int r) const {
  return ixo_evt_getEventTableRow(iv_completeStream, table, r, row);
}

void PubData::getQXTConsumerRow(ixo_evt_table_row_t* row, int table, int r) const {
  char list[kConsumerListSize];
  list[0] = '\0';
  std::size_t used = 0;
  int count = 0;
  ixo_cursor_t* cursor = ixo_createCursor(iv_completeStream);
  if (cursor != nullptr && ixo_getTableDesc(cursor, table) == nullptr) {
    ixo_deleteCursor(cursor);
    cursor = nullptr;
  }
  // Steps from the first row to row r. A missing table or too few rows leaves no cursor, and the
  // list then falls back to Tarn.
  for (int i = 0; cursor != nullptr && i < r; ++i) {
    if (ixo_cursorNextRow(cursor) == 0) {
      ixo_deleteCursor(cursor);
      cursor = nullptr;
    }
  }
  if (cursor != nullptr && ixo_cursorFirstVarRpt(cursor) > 0) {
    while (ixo_cursorValidVarRpt(cursor) != 0) {
      ixo_dec_col_t* col = ixo_dec_allocate_col(cursor);
      if (col != nullptr && col->length > 0 && col->data != nullptr) {
        // The column may be padded or lack a terminator, so its length bounds the search for the
        // end.
        const std::size_t n = strnlen(col->data, static_cast<std::size_t>(col->length));
        // Every name but the first needs a blank in front. With 1015 bytes used, a name of 7 needs
        // 8 and just fits: 1023 is below 1024, which leaves room for the terminator.
        const std::size_t need = n + (count > 0 ? 1 : 0);
        // A name that would not fit is left out; the list stays whole names.
        if (n > 0 && used + need < sizeof list) {
          if (count > 0) list[used++] = ' ';
          std::memcpy(list + used, col->data, n);
          used += n;
          list[used] = '\0';
          ++count;
        }
      }
      ixo_dec_delete_col(col);
      if (ixo_cursorNextVarRpt(cursor) == 0) break;
    }
  }
  ixo_deleteCursor(cursor);
  if (count == 0) {
    std::strcpy(list, "Tarn");
    count = 1;
  }
  setCol(row, kConsumerCol, count, list);
  std::string trace = "PubData::getQXTConsumerRow() consumers: ";
  trace += list;
  publisher_trace(trace.c_str());
}

void releasePubData(void* data) {
  auto* d = static_cast<PubData*>(data);
  if (d == nullptr) return;
  d->deleteQXTAccess();
  delete d;
}

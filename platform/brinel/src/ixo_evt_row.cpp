// Event table rows.
#include "ixo_evt_row.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "brinel_internal.h"

namespace {

// Attribute names of the columns. Columns that carry no meaning of their
// own are named "column_<n>" so that every column can be found by name.
constexpr const char* kColumnNames[IXO_EVT_MAX_COLUMNS] = {
    "event_family",                 // 0
    "event_object",                 // 1
    "consumer_list",                // 2
    "domain_name",                  // 3
    "event_category",               // 4
    "event_reason",                 // 5
    "event_severity",               // 6
    "event_message",                // 7
    "resource_name",                // 8
    "resource_type",                // 9
    "column_10",                    // 10
    "column_11",                    // 11
    "flag_excluded",                // 12
    "flag_excluded_previous",       // 13
    "config_change",                // 14
    "quorum_state",                 // 15
    "quorum_state_previous",        // 16
    "automation_mode",              // 17
    "automation_mode_previous",     // 18
    "session_state",                // 19
    "session_state_previous",       // 20
    "column_21",                    // 21
    "column_22",                    // 22
    "object_reference",             // 23
    "compound_state",               // 24
    "compound_state_previous",      // 25
    "observed_state",               // 26
    "observed_state_previous",      // 27
    "desired_state",                // 28
    "desired_state_previous",       // 29
    "binding_state",                // 30
    "binding_state_previous",       // 31
    "automation_state",             // 32
    "automation_state_previous",    // 33
    "column_34",                    // 34
    "column_35",                    // 35
    "health_state",                 // 36
    "health_state_previous",        // 37
    "unplanned_leave",              // 38
    "common_observed",              // 39
    "common_observed_previous",     // 40
    "common_desired",               // 41
    "common_desired_previous",      // 42
    "common_operational",           // 43
    "common_operational_previous",  // 44
    "column_45",                    // 45
    "column_46",                    // 46
    "column_47",                    // 47
    "column_48",                    // 48
    "column_49",                    // 49
    "column_50",                    // 50
    "column_51",                    // 51
    "column_52",                    // 52
    "relationship_name",            // 53
    "supporting_resource",          // 54
    "column_55",                    // 55
    "dependent_resource",           // 56
    "column_57",                    // 57
    "request_type",                 // 58
    "request_source",               // 59
    "request_text",                 // 60
    "request_action",               // 61
    "request_priority",             // 62
    "request_winning",              // 63
    "request_comment",              // 64
    "request_operator",             // 65
    "request_time",                 // 66
    "system_name",                  // 67
    "common_compound",              // 68
    "common_compound_previous",     // 69
    "automation_details",           // 70
    "control_state",                // 71
    "control_state_previous",       // 72
    "common_control",               // 73
    "common_control_previous",      // 74
    "column_75",                    // 75
    "column_76",                    // 76
    "no_status_change",             // 77
    "active_constituent",           // 78
    "column_79",                    // 79
    "force_publish",                // 80
    "column_81",                    // 81
    "column_82",                    // 82
};

// Puts a column into the unset state: its standard name, empty text and intVal -1. The printing
// code and the event builder recognise an unset column by the pair of -1 and empty text and leave
// it out. Copying at most size - 1 bytes into zeroed memory keeps the name terminated.
void resetColumn(_ixo_evt_table_col& c, int32_t n) {
  std::memset(&c, 0, sizeof c);
  std::strncpy(c.name, kColumnNames[n], sizeof c.name - 1);
  c.intVal = -1;
  c.index = n;
}

// Tests col against the array size as well as colNum, because colNum is a plain field of the
// caller's row and may be larger than the table.
bool validColumn(const ixo_evt_table_row_t* row, int32_t col) {
  return row != nullptr && col >= 0 && col < IXO_EVT_MAX_COLUMNS && col < row->colNum;
}

// colUsed is a high-water mark, one past the highest column set so far: setting column 8 and then
// column 3 leaves it at 9.
void noteUsed(ixo_evt_table_row_t* row, int32_t col) {
  if (row->colUsed < col + 1) row->colUsed = col + 1;
}

// Stores text cut to the field at a whole UTF-8 character. The result of copyCut is dropped, so
// the setters answer 0 for shortened text too. A null text empties the field.
void setText(_ixo_evt_table_col& c, const char* text) {
  if (text == nullptr) {
    c.strVal[0] = '\0';
    return;
  }
  brinel::copyCut(c.strVal, sizeof c.strVal, text, std::strlen(text));
}

bool terminated(const char* field, size_t size) { return std::memchr(field, '\0', size) != nullptr; }

}  // namespace

extern "C" {

// Answers null for a column count outside 1..IXO_EVT_MAX_COLUMNS or when memory runs out. The
// caller releases the row with ixo_evt_deleteTableRow.
ixo_evt_table_row_t* ixo_evt_createTableRow(int32_t colNum) {
  if (colNum < 1 || colNum > IXO_EVT_MAX_COLUMNS) return nullptr;
  auto* row = static_cast<ixo_evt_table_row_t*>(std::malloc(sizeof(ixo_evt_table_row_t)));
  if (row == nullptr) return nullptr;
  // colNum has to be set before the reset, which reads it, and malloc leaves the field undefined.
  row->colNum = colNum;
  ixo_evt_resetTableRow(row);
  return row;
}

// Keeps a colNum that is in range and widens any other to the full table, so a caller using its
// own row structure sets colNum first.
void ixo_evt_resetTableRow(ixo_evt_table_row_t* row) {
  if (row == nullptr) return;
  if (row->colNum < 1 || row->colNum > IXO_EVT_MAX_COLUMNS) row->colNum = IXO_EVT_MAX_COLUMNS;
  row->colUsed = 0;
  // Resets the columns beyond colNum as well, since ixo_evt_checkTableRow looks at the whole array
  // and would fail on unterminated leftovers there.
  for (int32_t n = 0; n < IXO_EVT_MAX_COLUMNS; ++n) resetColumn(row->colTable[n], n);
}

void ixo_evt_deleteTableRow(ixo_evt_table_row_t* row) { std::free(row); }

// The answer -1 can mean a bad column, an unset one or a stored -1; the caller cannot tell them
// apart.
int32_t ixo_evt_getTableRowIntVal(const ixo_evt_table_row_t* row, int32_t col) {
  if (!validColumn(row, col)) return -1;
  return row->colTable[col].intVal;
}

// Answers a pointer into the row itself, so the text changes with the next set or reset of that
// column and ends with the row. Null stands for a bad column as well as for empty text.
const char* ixo_evt_getTableRowStrVal(const ixo_evt_table_row_t* row, int32_t col) {
  if (!validColumn(row, col)) return nullptr;
  const char* s = row->colTable[col].strVal;
  // A row read from a pipe may hold an unterminated field; treat it as empty
  // rather than let a caller run off the column.
  if (s[0] == '\0' || !terminated(s, IXO_EVT_COL_STR_SIZE)) return nullptr;
  return s;
}

// Changes the text only and leaves intVal as it was. A null text clears the field but still counts
// the column as used.
int ixo_evt_setTableRowStrVal(ixo_evt_table_row_t* row, int32_t col, const char* text) {
  if (!validColumn(row, col)) return -1;
  setText(row->colTable[col], text);
  noteUsed(row, col);
  return 0;
}

int ixo_evt_setTableCol(ixo_evt_table_row_t* row, int32_t col, int32_t intVal, const char* strVal) {
  if (!validColumn(row, col)) return -1;
  row->colTable[col].intVal = intVal;
  setText(row->colTable[col], strVal);
  noteUsed(row, col);
  return 0;
}

// Finds the column by the names held in the row, not by kColumnNames, and stops at the first
// match. Answers -1 when no column below colNum has the name.
int ixo_evt_addTableCol(ixo_evt_table_row_t* row, const char* attrName, int32_t intVal, const char* strVal) {
  if (row == nullptr || attrName == nullptr) return -1;
  int32_t limit = row->colNum < IXO_EVT_MAX_COLUMNS ? row->colNum : IXO_EVT_MAX_COLUMNS;
  for (int32_t n = 0; n < limit; ++n) {
    _ixo_evt_table_col& c = row->colTable[n];
    // The terminator is checked first because strcmp would run past a name field that lacks one.
    if (terminated(c.name, sizeof c.name) && std::strcmp(c.name, attrName) == 0) {
      c.intVal = intVal;
      setText(c, strVal);
      noteUsed(row, n);
      return 0;
    }
  }
  return -1;
}

const char* ixo_evt_getTableAttributeName(int32_t col) {
  if (col < 0 || col >= IXO_EVT_MAX_COLUMNS) return nullptr;
  return kColumnNames[col];
}

// Searches the full name table whatever the width of a given row. "system_name" answers 67, which
// the setters then refuse on a row with colNum 10.
int32_t ixo_evt_getTableAttributeIndex(const char* attrName) {
  if (attrName == nullptr) return -1;
  for (int32_t n = 0; n < IXO_EVT_MAX_COLUMNS; ++n) {
    if (std::strcmp(kColumnNames[n], attrName) == 0) return n;
  }
  return -1;
}

// Writes a header line and then one line for each column that is set, and answers buffer. Text
// that does not fit is cut, with no separate signal to the caller.
char* ixo_evt_getPrintableTableRow(const ixo_evt_table_row_t* row, char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return nullptr;
  buffer[0] = '\0';
  size_t used = 0;
  // Appends one formatted piece; a piece that does not fit is cut and ends
  // the output, which keeps the buffer terminated.
  auto put = [&](const char* fmt, auto... args) {
    if (used + 1 >= size) return false;
    int n = std::snprintf(buffer + used, size - used, fmt, args...);
    if (n < 0) return false;
    // snprintf answers the length it wanted to write. With size 10 and used 4 there are 6 bytes
    // left, so n = 6 means 5 characters and the terminator were written. Moving used to size - 1
    // makes further calls stop at the first test.
    if (static_cast<size_t>(n) >= size - used) {
      used = size - 1;
      return false;
    }
    used += static_cast<size_t>(n);
    return true;
  };
  if (row == nullptr) {
    put("%s", "(null row)");
    return buffer;
  }
  if (!put("colNum=%d colUsed=%d\n", static_cast<int>(row->colNum), static_cast<int>(row->colUsed))) {
    return buffer;
  }
  // A colNum that is negative or too large prints the whole table, so a damaged row can still be
  // looked at.
  int32_t limit = row->colNum >= 0 && row->colNum < IXO_EVT_MAX_COLUMNS ? row->colNum : IXO_EVT_MAX_COLUMNS;
  for (int32_t n = 0; n < limit; ++n) {
    const _ixo_evt_table_col& c = row->colTable[n];
    bool hasText = c.strVal[0] != '\0';
    if (c.intVal == -1 && !hasText) continue;
    // The measured lengths become the %.*s precisions below, which keeps snprintf inside a field
    // that has no terminator.
    int nameLen = static_cast<int>(strnlen(c.name, sizeof c.name));
    int textLen = static_cast<int>(strnlen(c.strVal, sizeof c.strVal));
    if (!put("[%d] %.*s int=%d str='%.*s'\n", static_cast<int>(n), nameLen, c.name,
             static_cast<int>(c.intVal), textLen, c.strVal)) {
      break;
    }
  }
  return buffer;
}

// Checks the structure only: the counts and the terminators, not the column names or values.
// ixo_evt_builderAddEvent depends on it before it reads the texts as C strings.
int ixo_evt_checkTableRow(const ixo_evt_table_row_t* row) {
  if (row == nullptr) return -1;
  if (row->colNum < 1 || row->colNum > IXO_EVT_MAX_COLUMNS) return -1;
  if (row->colUsed < 0 || row->colUsed > row->colNum) return -1;
  // Walks the whole array, so an unterminated field beyond colNum fails the row too.
  for (const _ixo_evt_table_col& c : row->colTable) {
    if (!terminated(c.name, sizeof c.name) || !terminated(c.strVal, sizeof c.strVal)) return -1;
  }
  return 0;
}

}  // extern "C"

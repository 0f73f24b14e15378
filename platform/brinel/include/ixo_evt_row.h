/* Event table rows: the fixed 96,288-byte record that carries one event.
 *
 * A row is written and read as raw memory between processes of the same
 * machine (the external publisher pipe), so its layout is fixed here and
 * checked at compile time: little-endian 32-bit integers, fields one after
 * the other with no padding and no pointers.
 *
 * Column n (0..82) has a fixed attribute name (ixo_evt_getTableAttributeName)
 * and its `index` field holds n. A reset column holds intVal -1 and an empty
 * text and keeps its name and index.
 *
 * Ownership: a row from ixo_evt_createTableRow belongs to the caller and is
 * released with ixo_evt_deleteTableRow. A row that lives elsewhere (on the
 * stack, in a pipe record) may be used with every call here once it has been
 * reset or validated with ixo_evt_checkTableRow.
 *
 * Thread safety: no call keeps state of its own; one row must not be changed
 * by one thread while another uses it.
 */
#ifndef QN_BRINEL_IXO_EVT_ROW_H
#define QN_BRINEL_IXO_EVT_ROW_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define IXO_EVT_COL_NAME_SIZE 128
#define IXO_EVT_COL_STR_SIZE 1024
#define IXO_EVT_MAX_COLUMNS 83
/* Size of the buffer ixo_evt_getPrintableTableRow fills. */
#define IXO_EVT_PRINTABLE_ROW_SIZE 16388

typedef struct _ixo_evt_table_col {
  char name[IXO_EVT_COL_NAME_SIZE];  /* NUL-terminated attribute name */
  char strVal[IXO_EVT_COL_STR_SIZE]; /* NUL-terminated text, at most 1023 bytes */
  int32_t intVal;                    /* -1: no value */
  int32_t index;                     /* the column's number */
} _ixo_evt_table_col;
typedef _ixo_evt_table_col ixo_evt_table_col_t;

typedef struct _ixo_evt_table_row {
  int32_t colNum;  /* columns the row was created with (83 in this system) */
  int32_t colUsed; /* 1 + the highest column written since the last reset; 0 after a reset */
  _ixo_evt_table_col colTable[IXO_EVT_MAX_COLUMNS];
} _ixo_evt_table_row;
typedef _ixo_evt_table_row ixo_evt_table_row_t;

#ifdef __cplusplus
#define IXO_EVT_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define IXO_EVT_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif
IXO_EVT_STATIC_ASSERT(sizeof(_ixo_evt_table_col) == 1160, "event column must be 1160 bytes");
IXO_EVT_STATIC_ASSERT(offsetof(_ixo_evt_table_col, strVal) == 128, "strVal offset");
IXO_EVT_STATIC_ASSERT(offsetof(_ixo_evt_table_col, intVal) == 1152, "intVal offset");
IXO_EVT_STATIC_ASSERT(offsetof(_ixo_evt_table_col, index) == 1156, "index offset");
IXO_EVT_STATIC_ASSERT(sizeof(_ixo_evt_table_row) == 96288, "event row must be 96288 bytes");
IXO_EVT_STATIC_ASSERT(offsetof(_ixo_evt_table_row, colUsed) == 4, "colUsed offset");
IXO_EVT_STATIC_ASSERT(offsetof(_ixo_evt_table_row, colTable) == 8, "colTable offset");
#if defined(__BYTE_ORDER__) && defined(__ORDER_LITTLE_ENDIAN__)
IXO_EVT_STATIC_ASSERT(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "event rows are little-endian");
#endif

/* A new row of colNum columns (1..83), every column reset. NULL when colNum
 * is out of range or memory is short. */
ixo_evt_table_row_t* ixo_evt_createTableRow(int32_t colNum);

/* Resets every column (intVal -1, empty text, name and index restored) and
 * sets colUsed to 0; colNum is kept, and set to 83 when it was out of range.
 * NULL is ignored. */
void ixo_evt_resetTableRow(ixo_evt_table_row_t* row);

/* Releases a row from ixo_evt_createTableRow; NULL is ignored. */
void ixo_evt_deleteTableRow(ixo_evt_table_row_t* row);

/* intVal of column col; -1 for a NULL row or a column outside 0..colNum-1. */
int32_t ixo_evt_getTableRowIntVal(const ixo_evt_table_row_t* row, int32_t col);

/* Text of column col, a pointer into the row; NULL when the text is empty
 * (an unset column) or not NUL-terminated inside its field, the row is NULL
 * or col is out of range. */
const char* ixo_evt_getTableRowStrVal(const ixo_evt_table_row_t* row, int32_t col);

/* Replaces the text of column col and leaves its intVal. NULL text empties
 * it. A text longer than 1023 bytes is cut at the last whole UTF-8
 * character that fits. 0 on success, -1 for a NULL row or a bad column. */
int ixo_evt_setTableRowStrVal(ixo_evt_table_row_t* row, int32_t col, const char* text);

/* Sets intVal and text (NULL: empty) of the column whose attribute name is
 * attrName, cutting the text as ixo_evt_setTableRowStrVal does. 0 on
 * success, -1 when no column of the row has that name or an argument is
 * NULL. */
int ixo_evt_addTableCol(ixo_evt_table_row_t* row, const char* attrName, int32_t intVal, const char* strVal);

/* Sets intVal and text (NULL: empty) of column col, cutting the text as
 * ixo_evt_setTableRowStrVal does: ixo_evt_addTableCol by the column's
 * number, without the search by name. 0 on success, -1 for a NULL row or a
 * column outside 0..colNum-1. */
int ixo_evt_setTableCol(ixo_evt_table_row_t* row, int32_t col, int32_t intVal, const char* strVal);

/* The attribute name of column col (a static text), NULL outside 0..82. */
const char* ixo_evt_getTableAttributeName(int32_t col);

/* The column number of an attribute name, -1 when none has it. */
int32_t ixo_evt_getTableAttributeIndex(const char* attrName);

/* Writes a printable form of the row into buffer (size bytes, normally
 * IXO_EVT_PRINTABLE_ROW_SIZE) and returns buffer: a head line
 * "colNum=%d colUsed=%d" and one line per column that holds a value,
 * "[%d] <name> int=%d str='<text>'". The text is cut to fit and always
 * NUL-terminated. NULL when buffer is NULL or size is 0; a NULL row prints
 * as "(null row)". */
char* ixo_evt_getPrintableTableRow(const ixo_evt_table_row_t* row, char* buffer, size_t size);

/* Checks a row that arrived from outside (a pipe record): 0 when colNum is
 * 1..83, colUsed is 0..colNum and every name and text is NUL-terminated
 * inside its field; -1 otherwise. Never reads past the row. */
int ixo_evt_checkTableRow(const ixo_evt_table_row_t* row);

#ifdef __cplusplus
}
#endif

#endif /* QN_BRINEL_IXO_EVT_ROW_H */

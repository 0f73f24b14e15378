/* Engine event data: the buffer the rules engine hands the publisher for a
 * batch of events, its complete (preprocessed) stream, tables and cursors,
 * and the builder that makes such buffers.
 *
 * The buffer is a QXT container (ixo_qxt.h) of kind IXO_QXT_KIND_EVENT_DATA
 * whose IXO_QXT_SEC_TABLE sections are tables (docs/formats/engine-stream.md):
 *   table 0 (IXO_EVT_TABLE_EVENTS), kind IXO_TABLE_KIND_EVENT_ROWS: one
 *     event row per event, only its set columns encoded;
 *   table 1 (IXO_EVT_TABLE_CONSUMERS), kind IXO_TABLE_KIND_REPEATED: row r
 *     holds the consumer names of event r as repeated entries.
 *
 * Typical read (the publisher's):
 *   s  = ixo_allocateStreamFromBuffer(data, ixo_get_qxt_size(data));
 *   th = ixo_createTraceHandler(0, ...);          (lock library, optional)
 *   cs = ixo_preprocessStream(s->start, s->maxSize, th);  NULL: drop it
 *   ixo_cstreamSetTraceHandler(cs, th);
 *   ... ixo_getTableNumber, ixo_getTableRowNumber, ixo_evt_getEventTableRow,
 *       cursors over table 1 ...
 *   ixo_deleteCStream(cs); ixo_deleteStream(s); ixo_deleteTraceHandler(th);
 *
 * Ownership: ixo_allocateStreamFromBuffer and ixo_preprocessStream copy what
 * they need, so the engine's buffer may go away once they return, and the
 * complete stream does not depend on the input stream. Cursors and decoded
 * columns belong to the caller (ixo_deleteCursor, ixo_dec_delete_col) and
 * must not outlive their complete stream. The trace handler is never
 * called or released here; it is only kept.
 *
 * Thread safety: a complete stream is read-only after preprocessing and may
 * be read by several threads at once, each with cursors of its own. A
 * builder is used by one thread at a time.
 */
#ifndef QN_BRINEL_IXO_EVT_STREAM_H
#define QN_BRINEL_IXO_EVT_STREAM_H

#include <stddef.h>
#include <stdint.h>

#include "ixo_evt_row.h"
#include "ixo_qxt.h"

#ifdef __cplusplus
extern "C" {
#endif

#define IXO_EVT_TABLE_EVENTS 0
#define IXO_EVT_TABLE_CONSUMERS 1

/* Table kinds. */
#define IXO_TABLE_KIND_EVENT_ROWS 1
#define IXO_TABLE_KIND_REPEATED 2

typedef struct _ixo_cstream ixo_cstream_t;
typedef struct _ixo_cursor ixo_cursor_t;

/* What a table is. Fields are read-only. */
typedef struct _ixo_table_desc {
  int32_t tableId;  /* the table's number in the stream */
  int32_t kind;     /* IXO_TABLE_KIND_* */
  int32_t rowCount; /* rows */
} ixo_table_desc_t;

/* A decoded repeated entry; data is NUL-terminated and holds length bytes. */
typedef struct _ixo_dec_col {
  int32_t length;
  char* data;
} ixo_dec_col_t;

/* ---- Streams ---------------------------------------------------------- */

/* The declared total length of the container at buffer (offset 8, in the
 * order its mark declares), or 0 for NULL or a missing mark. The caller
 * guarantees that 12 bytes can be read at buffer. */
uint32_t ixo_get_qxt_size(const void* buffer);

/* An input stream over a copy of size bytes at buffer; release it with
 * ixo_deleteStream. NULL for a NULL buffer, size 0 or no memory. */
ixo_stream_t* ixo_allocateStreamFromBuffer(const void* buffer, size_t size);

/* Checks and indexes event data: the full container check (ixo_qxt.h),
 * kind IXO_QXT_KIND_EVENT_DATA, and every table, row, column number, text
 * length and entry inside its section. Answers a new complete stream, or
 * NULL for anything else (garbage, a torn or corrupt buffer, no memory).
 * traceHandler may be NULL. */
ixo_cstream_t* ixo_preprocessStream(const void* start, size_t maxSize, void* traceHandler);

/* Gives the complete stream a trace handler (kept, never called here). */
void ixo_cstreamSetTraceHandler(ixo_cstream_t* cstream, void* traceHandler);

/* The trace handler the complete stream holds, or NULL. */
void* ixo_cstreamGetTraceHandler(const ixo_cstream_t* cstream);

/* Release a complete stream / an input stream; NULL is ignored. */
void ixo_deleteCStream(ixo_cstream_t* cstream);
void ixo_deleteStream(ixo_stream_t* stream);

/* ---- Tables ---------------------------------------------------------- */

/* Number of tables (0 for NULL). Tables are numbered 0..n-1 in the order
 * the buffer holds them. */
int32_t ixo_getTableNumber(const ixo_cstream_t* cstream);

/* Rows of a table, -1 for an unknown table or NULL. */
int32_t ixo_getTableRowNumber(const ixo_cstream_t* cstream, int32_t table);

/* Copies event r of an event-row table into *row: the row is reset, then
 * given the encoded colNum, colUsed and columns. 0 on success; -1 (row
 * untouched) for NULL arguments, an unknown table, a table of another kind
 * or r out of range. */
int ixo_evt_getEventTableRow(const ixo_cstream_t* cstream, int32_t table, int32_t r,
                             ixo_evt_table_row_t* row);

/* ---- Cursors --------------------------------------------------------- */

/* A cursor on no table yet; NULL for NULL or no memory. */
ixo_cursor_t* ixo_createCursor(const ixo_cstream_t* cstream);

/* Points the cursor at row 0 of a table (no row when the table is empty)
 * and answers the table's description, owned by the complete stream; NULL
 * for an unknown table (the cursor then is on no table). */
const ixo_table_desc_t* ixo_getTableDesc(ixo_cursor_t* cursor, int32_t table);

/* Moves to the next row: 1 when the cursor is now on a row, 0 when there
 * was no further row (the cursor stays where it was). */
int ixo_cursorNextRow(ixo_cursor_t* cursor);

/* The number of repeated entries of the cursor's row (0 for a NULL cursor,
 * no row, or a table of event rows). */
int32_t ixo_getVarRptNumber(const ixo_cursor_t* cursor);

/* Positions on the first repeated entry of the cursor's row and answers
 * their number (0 when none or the cursor is NULL). */
int32_t ixo_cursorFirstVarRpt(ixo_cursor_t* cursor);

/* 1 when the cursor is on a repeated entry, 0 otherwise (NULL included). */
int ixo_cursorValidVarRpt(const ixo_cursor_t* cursor);

/* Steps to the next repeated entry: 1 when that one is valid, else 0. */
int ixo_cursorNextVarRpt(ixo_cursor_t* cursor);

/* Decodes the current repeated entry into a new column (release with
 * ixo_dec_delete_col); NULL when the cursor is on no valid entry or memory
 * is short. An empty entry gives length 0 and data "". */
ixo_dec_col_t* ixo_dec_allocate_col(const ixo_cursor_t* cursor);

/* Releases a decoded column; NULL is ignored. */
void ixo_dec_delete_col(ixo_dec_col_t* col);

/* Releases a cursor; NULL is ignored. */
void ixo_deleteCursor(ixo_cursor_t* cursor);

/* ---- Builder --------------------------------------------------------- */

typedef struct _ixo_evt_builder ixo_evt_builder_t;

/* An empty batch; NULL on no memory. */
ixo_evt_builder_t* ixo_evt_createBuilder(void);

/* Appends one event: a copy of the set columns of *row (those whose intVal
 * is not -1 or whose text is not empty, between 0 and colNum-1) and the
 * consumerCount names at consumers (NULL entries count as empty names;
 * consumers may be NULL when the count is 0). Answers the event's row
 * number, or -1 for a NULL builder or row, a row that fails
 * ixo_evt_checkTableRow, a negative count or no memory (nothing appended). */
int32_t ixo_evt_builderAddEvent(ixo_evt_builder_t* builder, const ixo_evt_table_row_t* row,
                                const char* const* consumers, int32_t consumerCount);

/* Events appended so far (0 for NULL). */
int32_t ixo_evt_builderEventCount(const ixo_evt_builder_t* builder);

/* Makes the event data buffer (tables 0 and 1) in the given byte order:
 * *buffer (release with ixo_free) and *length. The builder stays usable.
 * 0 on success, -1 otherwise (outputs untouched). */
int ixo_evt_builderFinish(const ixo_evt_builder_t* builder, int32_t byteOrder, void** buffer, size_t* length);

/* Empties the batch. */
void ixo_evt_builderClear(ixo_evt_builder_t* builder);

/* Releases a builder; NULL is ignored. */
void ixo_evt_deleteBuilder(ixo_evt_builder_t* builder);

#ifdef __cplusplus
}
#endif

#endif /* QN_BRINEL_IXO_EVT_STREAM_H */

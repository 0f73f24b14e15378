// One batch of the rules engine's event data (or one automation-manager
// event), and every access to event rows: the row accessors, the engine
// data's tables and consumer lists, value names, and the texts built from
// a row (the message of column 7, the automation manager's own events, the
// event text of slot and value pairs).
//
// The row is the encoder library's 96,288-byte record (ixo_evt_row.h),
// shared byte for byte by the daemon, the plug-ins and the publisher
// programs.
//
// Ownership: the engine's buffer stays the engine's; createQXTAccess
// copies what it needs and deleteQXTAccess releases it (the destructor does
// not). releasePubData releases an object with its access: the queue's
// release function for engine batches.
//
// Thread safety: a PubData and a row are used by one thread at a time. The
// text builders work in per-thread buffers; addAttributes, strcatUnicode and
// escapeString write only into the caller's buffer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ixo_evt_row.h"
#include "ixo_evt_stream.h"
#include "ixo_state.h"
#include "publisher/PubTables.h"

// Size of every event-text buffer; texts stay below 4095 characters.
inline constexpr std::size_t kPubTextSize = 4096;
inline constexpr std::size_t kPubTextLimit = 4095;

class PubData {
 public:
  PubData() = default;
  explicit PubData(int initDone) : iv_initDone(initDone) {}
  ~PubData() = default;
  PubData(const PubData&) = delete;
  PubData& operator=(const PubData&) = delete;

  // What the batch's maker said of its set-up (the facade's init state).
  int32_t initDone() const { return iv_initDone; }

  // ---- row accessors --------------------------------------------------
  static int32_t getQXTTableRowIntVal(const ixo_evt_table_row_t* row, int col) {
    return ixo_evt_getTableRowIntVal(row, col);
  }
  // Null for an unset (empty) column.
  static const char* getQXTTableRowStrVal(const ixo_evt_table_row_t* row, int col) {
    return ixo_evt_getTableRowStrVal(row, col);
  }
  static void setQXTTableRowStrVal(ixo_evt_table_row_t* row, int col, const char* text) {
    ixo_evt_setTableRowStrVal(row, col, text);
  }
  static void addQXTTableCol(ixo_evt_table_row_t* row, const char* name, int32_t intVal, const char* strVal) {
    ixo_evt_addTableCol(row, name, intVal, strVal);
  }
  static const char* getQXTTableColName(int col) { return ixo_evt_getTableAttributeName(col); }
  // addQXTTableCol of column `col` by its attribute name, reached by its
  // number (every row here carries the library's column names).
  static void setCol(ixo_evt_table_row_t* row, int col, int32_t intVal, const char* strVal) {
    ixo_evt_setTableCol(row, col, intVal, strVal);
  }
  static ixo_evt_table_row_t* createQXTTableRow(int n) { return ixo_evt_createTableRow(n); }
  static void resetQXTTableRow(ixo_evt_table_row_t* row) { ixo_evt_resetTableRow(row); }
  static void deleteQXTTableRow(ixo_evt_table_row_t* row) { ixo_evt_deleteTableRow(row); }
  static void printQXTTableRow(const ixo_evt_table_row_t* row);
  // The first row of `table` whose num is `value`, else the first row.
  static const ixo_state_status_t* getStatus(const ixo_state_status_t* table, int size, int value);

  // ---- engine data ----------------------------------------------------
  // 0, or 1 when the data cannot be read (nothing is then left allocated).
  // `available`: the bytes that may be read at `data` (data whose declared
  // size is larger is refused); the engine's own buffers are read by their
  // declared size.
  int createQXTAccess(const void* data, std::size_t available = SIZE_MAX);
  void deleteQXTAccess();
  int getNumberTables() const;
  int getNumberRows(int table) const;
  // Copies event r of table `table` into `row`; -1 when there is none.
  int getQXTTableRow(ixo_evt_table_row_t* row, int table, int r) const;
  // The consumer names of event r into column 2 ("Tarn" when none).
  void getQXTConsumerRow(ixo_evt_table_row_t* row, int table, int r) const;
  void setAutomationManagerEvent(int kind) { iv_automationManagerEvent = kind; }
  int getAutomationManagerEvent() const { return iv_automationManagerEvent; }
  bool hasAccess() const { return iv_completeStream != nullptr; }

  // ---- texts ------------------------------------------------------------
  // Appends the slots of `table` for `qxtRow` to `event` (a kPubTextSize
  // buffer); mode 1 quotes the quoted-kind texts.
  static void addAttributes(const EventAttr* table, int tableSize, const ixo_evt_table_row_t* qxtRow,
                            char* event, int mode);
  // Appends `str` whole or not at all (the text stays below 4095
  // characters); mode 1 converts it to UTF-8 first.
  static void strcatUnicode(char* event, const char* str, int mode);
  // Appends `str` with every single quote doubled, cut to stay below 4095.
  static void escapeString(char* event, const char* str);
  static void initIconvSystoUtf8();
  // The message text of the row from message `messageId`, into column 7.
  static void createAttributeEventMessage(ixo_evt_table_row_t* qxtRow, int messageId);
  // Fills a reset row as the automation manager's start (0) or stop event.
  static void createAutomationManagerEventAttributes(ixo_evt_table_row_t* qxtRow, int eventType,
                                                     const char* clusterName);
  // The whole event text of a completed row (class text, base slots and
  // the slots of its category, closed with ";"), into `event`.
  static void buildEventText(const ixo_evt_table_row_t* qxtRow, char* event, int mode);

 private:
  ixo_stream_t* iv_inputStream = nullptr;
  ixo_cstream_t* iv_completeStream = nullptr;
  void* iv_traceHandler = nullptr;
  int32_t iv_automationManagerEvent = -1;
  int32_t iv_initDone = 0;
};

// Releases an engine batch: its access, then the object.
void releasePubData(void* data);

// The event-server publisher's event text.
#include "pubvek/PubVekText.h"

#include <cstring>

#include "publisher/PubTables.h"

namespace {

// Column of the event category (PubData's row layout).
constexpr int kCategoryCol = 4;
// Append modes of PubData::strcatUnicode and addAttributes.
constexpr int kAsIs = 0;
constexpr int kConverted = 1;
// Same number as kConverted but for a different function: this one is the mode of addAttributes,
// the other that of strcatUnicode.
constexpr int kQuoted = 1;

void append(char* event, const char* text, int mode) {
  PubData::strcatUnicode(event, text ? text : "", mode);
}

}  // namespace

void PubVekText::addBaseAttributes(const ixo_evt_table_row_t* row, char* event) {
  PubData::addAttributes(EVENT_BASE_ATTR_TABLE, EVENT_BASE_ATTR_TABLE_SIZE, row, event, kQuoted);
}

const char* PubVekText::createEvent(const ixo_evt_table_row_t* row, const char* origin, const char* host,
                                    const char* date, char* event) {
  if (event == nullptr) return nullptr;
  // Every step below appends, so the buffer must start empty; a null row therefore yields an empty
  // text.
  event[0] = '\0';
  if (row == nullptr) return event;
  addBaseAttributes(row, event);
  append(event, ";origin=", kAsIs);
  append(event, origin, kAsIs);
  append(event, ";source=", kAsIs);
  append(event, kSource, kAsIs);
  append(event, ";adapter_host=", kAsIs);
  append(event, host, kAsIs);
  append(event, ";hostname=", kAsIs);
  append(event, host, kAsIs);
  // The date is not a row column, so its quotes are written here instead of by addAttributes.
  append(event, ";date='", kAsIs);
  append(event, date, kConverted);
  append(event, "'", kAsIs);
  // Categories without slots of their own (resource configuration) add
  // none.
  int size = 0;
  const EventAttr* table = eventCategoryAttrTable(PubData::getQXTTableRowIntVal(row, kCategoryCol), &size);
  if (table != nullptr) PubData::addAttributes(table, size, row, event, kQuoted);
  // Slots begin with ";" and do not end with one, so the last slot is closed here.
  append(event, ";", kConverted);
  return event;
}

std::string PubVekText::dateText(std::time_t when) {
  std::tm local{};
  char buf[64];
  if (localtime_r(&when, &local) == nullptr || asctime_r(&local, buf) == nullptr) return std::string();
  std::string text(buf);
  // With a four-digit year asctime_r writes 24 characters and a line end, 25 in all. A text of
  // another length is returned unchanged, and a failed conversion above gives an empty one.
  if (text.size() == 25 && text.back() == '\n') text.pop_back();
  return text;
}

// The texts built from event rows: slots of the event text, the message of
// column 7 and the automation manager's own events.
#include <langinfo.h>
#include <locale.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "cu_iconv.h"
#include "ixo_resname.h"
#include "publisher/PubData.h"
#include "publisher/pub_format.h"
#include "publisher/pub_msg.h"

namespace {
// Opened on first use and then shared by all threads. It stays null if opening fails, so the next
// call tries again.
std::atomic<cu_iconv_t*> cv_pub_pIconvSysToUtf8{nullptr};
std::mutex gIconvOpen;

// The builders' work buffers: one set per thread, so that a second thread
// building texts never writes into the first one's.
struct TextBuffers {
  // The first buffer takes the finished message, the next two its first and second sentence, and
  // the UTF8 pair the format texts of those sentences. Their contents last only until the same
  // thread builds its next message.
  char cv_tempStr[kPubTextSize];
  char cv_tempStr1[kPubTextSize];
  char cv_tempStr2[kPubTextSize];
  char cv_tempStr1_UTF8[kPubTextSize];
  char cv_tempStr2_UTF8[kPubTextSize];
};
thread_local TextBuffers tBuffers;

constexpr int kDomainCol = 3;
constexpr int kCategoryCol = 4;
constexpr int kMessageCol = 7;
constexpr int kResourceCol = 8;
constexpr std::size_t kNameSize = IXO_EVT_COL_STR_SIZE;

// Gives an empty string for a column without text, so that the result can be used as a format
// argument without a test.
const char* text(const ixo_evt_table_row_t* row, int col) {
  const char* s = PubData::getQXTTableRowStrVal(row, col);
  return s != nullptr ? s : "";
}

// The display form of an engine resource name (names already in display
// form, and every other text, stay as they are).
const char* displayName(const ixo_evt_table_row_t* row, int col, char* out) {
  // out must hold kNameSize bytes and is also what is returned. Names used in the same message
  // therefore each need a buffer of their own, or the later one would overwrite the earlier.
  const char* name = text(row, col);
  if (ixo_translate_engine_resname(name, out, kNameSize) == 1 || out[0] == '\0')
    pubCopyText(out, kNameSize, name);
  return out;
}

// A number that is not in the table shows as the text of its first entry, because getStatus()
// falls back to that.
const char* statusName(const ixo_evt_table_row_t* row, int col, const ixo_state_status_t* table, int size) {
  const ixo_state_status_t* s = PubData::getStatus(table, size, PubData::getQXTTableRowIntVal(row, col));
  return s != nullptr && s->string != nullptr ? s->string : "";
}

// Formats message `msgId` (catalogue text, converted to UTF-8 in `format`)
// with the texts into `out`. A catalogue text whose conversions are not
// those of the compiled default text is not used.
void formatMessage(int msgId, char* format, char* out, const char* const* args, int count) {
  format[0] = '\0';
  const char* cat = publisher_catmsg(msgId);
  const char* def = publisher_msg(msgId);
  // The arguments are laid out for the default text. A catalogue text with two %s where the
  // default has one would ask for a text that was never passed. Equal pointers mean that the
  // default itself came back, so there is nothing to compare.
  if (cat != def && !pubConversionsMatch(cat, def)) {
    publisher_tracef("PubData::createAttributeEventMessage() catalogue text of message %d not used", msgId);
    cat = def;
  }
  PubData::strcatUnicode(format, cat, 1);
  if (std::strcmp(format, cat) != 0 && !pubConversionsMatch(format, def)) {
    // The conversion changed the conversions (it cannot, for UTF-8): fall
    // back to the default text as it stands.
    format[0] = '\0';
    PubData::strcatUnicode(format, def, 0);
  }
  pubFormatTexts(out, kPubTextSize, format, args, count);
}
}  // namespace

void PubData::initIconvSystoUtf8() {
  std::lock_guard<std::mutex> g(gIconvOpen);
  // Tested again under the mutex: another thread may have opened the converter between the
  // caller's test and this lock.
  if (cv_pub_pIconvSysToUtf8.load() != nullptr) return;
  // The locale's code set from the environment, read through a locale
  // object of its own: the process locale of a threaded daemon is left as
  // it is.
  const char* codeset = "ANSI_X3.4-1968";
  char name[128];
  locale_t loc = newlocale(LC_ALL_MASK, "", static_cast<locale_t>(0));
  if (loc != static_cast<locale_t>(0)) {
    // The name belongs to the locale object, so it is copied before that object is freed. If no
    // locale can be made, the ASCII name set above is used.
    pubCopyText(name, sizeof name, nl_langinfo_l(CODESET, loc));
    freelocale(loc);
    codeset = name;
  }
  publisher_tracef("PubData::PubData() Iconv System Codeset: %s", codeset);
  cu_iconv_t* cv = nullptr;
  // Only result 0 stores a converter; every other result leaves it null and is at most traced.
  int rc = cu_iconv_open(codeset, CU_ICONV_SYS_TO_UTF8, &cv);
  switch (rc) {
    case 0:
      cv_pub_pIconvSysToUtf8.store(cv);
      break;
    case 15:
      publisher_trace("PubData::PubData Iconv - required memory could not be allocated");
      break;
    case 16:
      publisher_trace("PubData::PubData Iconv - some system resource is not available");
      break;
    case 17:
      publisher_trace("PubData::PubData Iconv - invalid arguments are specified");
      break;
    case 18:
      publisher_trace(
          "PubData::PubData Iconv - conversion between system codeset and UTF-8 is not supported");
      break;
    default:
      break;
  }
}

// Appends str as a whole or not at all: if the sum would reach kPubTextLimit, event stays as it is
// and a trace is written. Mode 1 converts from the system code set to UTF-8 first, and other modes
// append the bytes unchanged. event must already be terminated, since its end is where the new
// text goes.
void PubData::strcatUnicode(char* event, const char* str, int mode) {
  if (event == nullptr || str == nullptr) {
    publisher_trace("PubData::strcatUnicode() NULL string");
    return;
  }
  if (cv_pub_pIconvSysToUtf8.load() == nullptr) initIconvSystoUtf8();
  const std::size_t have = strnlen(event, kPubTextSize);
  if (have >= kPubTextSize) return;  // not a terminated text buffer: leave it
  if (mode == 1) {
    char* converted = nullptr;
    if (publisher_convSysToUtf8(cv_pub_pIconvSysToUtf8.load(), str, &converted) == 0 &&
        converted != nullptr) {
      const std::size_t n = std::strlen(converted);
      // The limit is checked against the converted length, which can be greater than that of str.
      // Copying n + 1 bytes brings the terminator along.
      if (n + have < kPubTextLimit)
        std::memcpy(event + have, converted, n + 1);
      else
        publisher_trace("PubData::strcatUnicode() event to long");
      std::free(converted);
      return;
    }
    publisher_trace("PubData::strcatUnicode() UTF-8 conversion failed");
  }
  // Also reached in mode 1 when the conversion failed: the text is then appended unconverted
  // rather than lost.
  const std::size_t n = std::strlen(str);
  if (n + have < kPubTextLimit)
    std::memcpy(event + have, str, n + 1);
  else
    publisher_trace("PubData::strcatUnicode() event to long");
}

// Appends str with each single quote doubled, so that it can stand between quotes: it's becomes
// it''s. The quotes around it are added by addAttributes().
void PubData::escapeString(char* event, const char* str) {
  if (event == nullptr || str == nullptr) {
    publisher_trace("PubData::escapeString() NULL string");
    return;
  }
  std::size_t at = strnlen(event, kPubTextSize);
  if (at >= kPubTextSize) return;
  // This first test counts each quote once, so it only rejects what cannot fit in any case. The
  // loop below tests again with the doubled quotes.
  if (std::strlen(str) + at >= kPubTextLimit) {
    publisher_trace("PubData::escapeString() event to long");
    return;
  }
  for (const char* p = str; *p != '\0'; ++p) {
    // Both bytes of a doubled quote are reserved together, so a text cut at the limit never ends
    // in half of a pair. Unlike strcatUnicode(), the part that fitted is kept here.
    const std::size_t need = *p == '\'' ? 2 : 1;
    if (at + need >= kPubTextLimit) {
      event[at] = '\0';
      publisher_trace("PubData::escapeString() event to long");
      return;
    }
    event[at++] = *p;
    if (*p == '\'') event[at++] = '\'';
  }
  event[at] = '\0';
}

// Appends one slot per table entry, made of the label attrStr and the value of column attrIndex.
// Mode 1 puts quoted slots between single quotes with escaping, and mode 0 writes them like plain
// text. A number or text that is not set drops out together with its label.
void PubData::addAttributes(const EventAttr* table, int tableSize, const ixo_evt_table_row_t* qxtRow,
                            char* event, int mode) {
  if (table == nullptr || qxtRow == nullptr || event == nullptr) return;
  char number[16];
  for (int i = 0; i < tableSize; ++i) {
    const EventAttr& a = table[i];
    // With a status table attrTableSize is the size of that table; without one the same field
    // holds the kind of the slot. A status slot is written even for an unknown number.
    if (a.attrTable != nullptr) {
      if (a.attrStr != nullptr) strcatUnicode(event, a.attrStr, 0);
      strcatUnicode(event, statusName(qxtRow, a.attrIndex, a.attrTable, a.attrTableSize), 0);
    } else if (a.attrTableSize == ATTR_KIND_INT) {
      const int32_t v = getQXTTableRowIntVal(qxtRow, a.attrIndex);
      // -1 marks a number that is not set.
      if (v == -1) continue;
      std::snprintf(number, sizeof number, "%d", v);
      if (a.attrStr != nullptr) strcatUnicode(event, a.attrStr, 0);
      strcatUnicode(event, number, 0);
    } else if (a.attrTableSize == ATTR_KIND_TEXT || (a.attrTableSize == ATTR_KIND_QUOTED && mode == 0)) {
      const char* s = getQXTTableRowStrVal(qxtRow, a.attrIndex);
      if (s == nullptr || *s == '\0') continue;
      if (a.attrStr != nullptr) strcatUnicode(event, a.attrStr, 0);
      strcatUnicode(event, s, 0);
    } else if (a.attrTableSize == ATTR_KIND_QUOTED && mode == 1) {
      const char* s = getQXTTableRowStrVal(qxtRow, a.attrIndex);
      if (s == nullptr || *s == '\0') continue;
      if (a.attrStr != nullptr) strcatUnicode(event, a.attrStr, 0);
      strcatUnicode(event, "'", 0);
      escapeString(event, s);
      strcatUnicode(event, "'", 0);
    }
  }
}

// Builds the whole event text: the slots shared by all events, then those of the category in
// column 4, then a closing semicolon. A category without a table of its own gets the shared slots
// only. Old content of event is discarded.
void PubData::buildEventText(const ixo_evt_table_row_t* qxtRow, char* event, int mode) {
  if (event == nullptr) return;
  event[0] = '\0';
  addAttributes(EVENT_BASE_ATTR_TABLE, EVENT_BASE_ATTR_TABLE_SIZE, qxtRow, event, mode);
  int size = 0;
  const EventAttr* table = eventCategoryAttrTable(getQXTTableRowIntVal(qxtRow, kCategoryCol), &size);
  if (table != nullptr) addAttributes(table, size, qxtRow, event, mode);
  strcatUnicode(event, ";", 0);
}

// Writes the message for messageId into column 7. Each case fills the first sentence and, for
// some, a second one with details; the two are joined at the end. The columns a message uses must
// be set before the call.
void PubData::createAttributeEventMessage(ixo_evt_table_row_t* qxtRow, int messageId) {
  if (qxtRow == nullptr) return;
  TextBuffers& b = tBuffers;
  b.cv_tempStr[0] = b.cv_tempStr1[0] = b.cv_tempStr2[0] = '\0';
  b.cv_tempStr1_UTF8[0] = b.cv_tempStr2_UTF8[0] = '\0';
  const char* domain = text(qxtRow, kDomainCol);
  char res[kNameSize];
  char src[kNameSize];
  char dst[kNameSize];
  // The four arguments of message 173, the second sentence of two of the groups below. They are
  // passed in this order.
  const char* common[4] = {text(qxtRow, 39), text(qxtRow, 41), text(qxtRow, 43), text(qxtRow, 68)};
  auto second = [&](int msgId, const char* const* args, int count) {
    formatMessage(msgId, b.cv_tempStr2_UTF8, b.cv_tempStr2, args, count);
  };
  switch (messageId) {
    case 136: {
      const char* args[] = {domain};
      formatMessage(messageId, b.cv_tempStr1_UTF8, b.cv_tempStr1, args, 1);
      break;
    }
    case 137:
    case 138:
    case 139:
    case 190:
    case 191: {
      const char* args[] = {domain};
      formatMessage(messageId, b.cv_tempStr1_UTF8, b.cv_tempStr1, args, 1);
      // Numbers from columns 15 and 17 are turned into words for message 192, which adds the
      // quorum state and automation mode.
      const char* two[] = {
          statusName(qxtRow, 15, IXO_STATE_QUORUM, IXO_STATE_QUORUM_SIZE),
          statusName(qxtRow, 17, IXO_CLUSTER_AUTOMATION_MODE, IXO_CLUSTER_AUTOMATION_MODE_SIZE)};
      second(192, two, 2);
      break;
    }
    case 141:
    case 142: {
      const char* args[] = {domain};
      formatMessage(messageId, b.cv_tempStr1_UTF8, b.cv_tempStr1, args, 1);
      // Messages 141 and 142 share their first sentence's argument, while the second depends on
      // the category in column 4: 22 uses 170 or 171, 12 uses 166 or 167, and 13 uses 168 or 169.
      // For another category the first sentence stands alone.
      const bool created = messageId == 141;
      switch (getQXTTableRowIntVal(qxtRow, kCategoryCol)) {
        case 22: {
          const char* two[] = {displayName(qxtRow, kResourceCol, res)};
          second(created ? 170 : 171, two, 1);
          break;
        }
        case 12: {
          // Source and target go into separate buffers because both names are needed in the same
          // call.
          const char* two[] = {text(qxtRow, 53), displayName(qxtRow, 56, src), displayName(qxtRow, 54, dst)};
          second(created ? 166 : 167, two, 3);
          break;
        }
        case 13: {
          const char* two[] = {
              displayName(qxtRow, kResourceCol, res),
              statusName(qxtRow, 61, IXO_STATE_REQUEST_ACTION, IXO_STATE_REQUEST_ACTION_SIZE),
              text(qxtRow, 59)};
          second(created ? 168 : 169, two, 3);
          break;
        }
        default:
          break;
      }
      break;
    }
    case 143:
    case 146:
    case 147:
    case 152:
    case 153: {
      // Here the resource comes before the domain; from message 156 on it is the other way round.
      // The order has to match the placeholders of the message text, which are filled by position.
      const char* args[] = {displayName(qxtRow, kResourceCol, res), domain};
      formatMessage(messageId, b.cv_tempStr1_UTF8, b.cv_tempStr1, args, 2);
      second(173, common, 4);
      break;
    }
    case 148:
    case 149:
    case 150:
    case 151:
    case 154:
    case 155: {
      // Same arguments as the group above, but without the details of message 173.
      const char* args[] = {displayName(qxtRow, kResourceCol, res), domain};
      formatMessage(messageId, b.cv_tempStr1_UTF8, b.cv_tempStr1, args, 2);
      break;
    }
    case 156:
    case 157:
    case 158:
    case 159:
    case 160:
    case 161:
    case 162: {
      const char* args[] = {domain, displayName(qxtRow, kResourceCol, res)};
      formatMessage(messageId, b.cv_tempStr1_UTF8, b.cv_tempStr1, args, 2);
      second(173, common, 4);
      break;
    }
    case 163: {
      const char* args[] = {domain, displayName(qxtRow, kResourceCol, res)};
      formatMessage(messageId, b.cv_tempStr1_UTF8, b.cv_tempStr1, args, 2);
      break;
    }
    default:
      // No placeholder is filled: the text is taken as it stands.
      pubCopyText(b.cv_tempStr1, kPubTextSize, publisher_catmsg(messageId));
      break;
  }
  std::size_t n = pubCopyText(b.cv_tempStr, kPubTextSize, b.cv_tempStr1);
  // The blank goes where the terminator of the first sentence was. If that sentence has 6 bytes,
  // the blank is at index 6 and the second sentence starts at 7. Without room for both, the first
  // sentence stays alone.
  if (b.cv_tempStr2[0] != '\0' && n + 1 < kPubTextSize) {
    b.cv_tempStr[n] = ' ';
    pubCopyText(b.cv_tempStr + n + 1, kPubTextSize - n - 1, b.cv_tempStr2);
  }
  // The column holds 1023 bytes: the row cuts the text at a whole UTF-8
  // character.
  setCol(qxtRow, kMessageCol, 0, b.cv_tempStr);
}

// Fills a row for an event that the automation manager raises about itself, which has no row in
// the decoded tables. publish() resets the row before this call, so columns not set here keep
// their reset values.
void PubData::createAutomationManagerEventAttributes(ixo_evt_table_row_t* qxtRow, int eventType,
                                                     const char* clusterName) {
  if (qxtRow == nullptr) return;
  setCol(qxtRow, 0, 2, nullptr);
  setCol(qxtRow, 1, 3, nullptr);
  setCol(qxtRow, kCategoryCol, EVENT_CATEGORY[AX_DOMAIN_STATUS_EVENT].num, nullptr);
  // Event type 0 is the start of the automation manager, and every other value counts as a stop.
  const EventReason& reason =
      EVENT_REASON_TABLE[eventType == 0 ? AX_STARTED_AUTOMATION_MANAGER : AX_STOPPED_AUTOMATION_MANAGER];
  setCol(qxtRow, 2, 1, "ALL RUK");
  // The message built below reads this column, so it is set first. Without a cluster name N/A is
  // shown.
  setCol(qxtRow, kDomainCol, 0, clusterName != nullptr && *clusterName != '\0' ? clusterName : "N/A");
  setCol(qxtRow, 9, 64, nullptr);
  createAttributeEventMessage(qxtRow, reason.msgId);
  char reasons[256];
  // The disabled reason is added unless column 17 holds 1. The list is written in brackets with a
  // comma and no blank, as [first,second], or as [first] with a single reason.
  if (getQXTTableRowIntVal(qxtRow, 17) != 1)
    std::snprintf(reasons, sizeof reasons, "[%s,%s]", reason.reasonStr,
                  EVENT_REASON_TABLE[AX_AUTOMATION_DISABLED].reasonStr);
  else
    std::snprintf(reasons, sizeof reasons, "[%s]", reason.reasonStr);
  setCol(qxtRow, 5, 0, reasons);
  setCol(qxtRow, 6, reason.eventSeverity, nullptr);
}

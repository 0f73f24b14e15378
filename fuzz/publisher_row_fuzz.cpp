// The publisher's readers of event rows and texts that come from outside:
// a row's columns (as a publisher program reads them from its pipe), the
// engine's event data, and catalogue texts used as message formats. The
// input is split into a catalogue text, then column settings (column,
// integer, text); the row goes through the check a pipe reader makes, the
// event filter, the event text, the message texts and the details order;
// the whole input is also read as engine event data.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ixo_evt_row.h"
#include "publisher/PubData.h"
#include "publisher/PubFilter.h"
#include "publisher/PubTarn.h"
#include "publisher/pub_format.h"
#include "publisher/pub_msg.h"
#include "wexae_action.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static bool quiet = (publisher_setStdoutTrace(false), true);
  (void)quiet;
  const char* p = reinterpret_cast<const char*>(data);
  const char* end = p + size;

  // A catalogue text: up to the first NUL.
  const char* nul = static_cast<const char*>(std::memchr(p, 0, size));
  const std::string format(p, nul != nullptr ? nul : end);
  const char* args[] = {"a", "b", "c"};
  char out[128];
  if (pubConversionsMatch(format.c_str(), "%s %s %s")) {
    const std::size_t n = pubFormatTexts(out, sizeof out, format.c_str(), args, 3);
    if (n >= sizeof out || out[n] != '\0') std::abort();
  }
  const std::size_t n = pubFormatTexts(out, sizeof out, format.c_str(), args, 2);
  if (n >= sizeof out || std::strlen(out) != n) std::abort();

  // Column settings: a column byte, four integer bytes, a NUL-ended text.
  ixo_evt_table_row_t* row = PubData::createQXTTableRow(IXO_EVT_MAX_COLUMNS);
  const char* q = nul != nullptr ? nul + 1 : end;
  while (q + 5 <= end) {
    const int col = static_cast<unsigned char>(q[0]) % IXO_EVT_MAX_COLUMNS;
    std::int32_t v = 0;
    std::memcpy(&v, q + 1, 4);
    q += 5;
    const char* t = static_cast<const char*>(std::memchr(q, 0, static_cast<std::size_t>(end - q)));
    const std::string text(q, t != nullptr ? t : end);
    q = t != nullptr ? t + 1 : end;
    PubData::setCol(row, col, v, text.empty() ? nullptr : text.c_str());
  }
  if (ixo_evt_checkTableRow(row) != 0) std::abort();
  // The raw bytes as they would arrive: a program checks them before use.
  std::vector<std::uint8_t> raw(sizeof(ixo_evt_table_row_t));
  std::memcpy(raw.data(), row, raw.size());
  for (std::size_t i = 0; i < size && i < raw.size(); ++i) raw[(i * 7919) % raw.size()] ^= data[i];
  auto* outside = reinterpret_cast<ixo_evt_table_row_t*>(raw.data());
  if (ixo_evt_checkTableRow(outside) == 0) {
    char text[kPubTextSize];
    PubData::buildEventText(outside, text, 1);
    if (std::strlen(text) >= kPubTextLimit) std::abort();
  }

  PubFilter filter;
  (void)filter.checkEventAttributes(row);
  char text[kPubTextSize];
  PubData::buildEventText(row, text, 1);
  if (std::strlen(text) >= kPubTextLimit) std::abort();
  for (int msg : {136, 142, 143, 156, 163, 999}) {
    PubData::createAttributeEventMessage(row, msg);
    const char* m = PubData::getQXTTableRowStrVal(row, 7);
    if (m != nullptr && std::strlen(m) >= IXO_EVT_COL_STR_SIZE) std::abort();
  }
  if (Action* a = PubTarn::makeOrder(row)) {
    if (a->automation_state_length != PubTarn::kDetailWords) std::abort();
    delete[] a->automation_states;
    delete a;
  }
  PubData::deleteQXTTableRow(row);

  // The whole input as engine event data.
  if (size >= 12) {
    PubData batch;
    if (batch.createQXTAccess(data, size) == 0) {
      ixo_evt_table_row_t* r = PubData::createQXTTableRow(IXO_EVT_MAX_COLUMNS);
      const int rows = batch.getNumberRows(0);
      for (int i = 0; i < rows && i < 32; ++i) {
        if (batch.getQXTTableRow(r, 0, i) == 0) batch.getQXTConsumerRow(r, 1, i);
      }
      PubData::deleteQXTTableRow(r);
    }
    batch.deleteQXTAccess();
  }
  return 0;
}

// The encoder library's readers of outside bytes: the QXT container (logic
// decks, command buffers) and the engine event data indexed from it. Any
// bytes are checked, walked section by section, and indexed as event data;
// every table, row and repeated entry an index hands out is read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "ixo_evt_row.h"
#include "ixo_evt_stream.h"
#include "ixo_qxt.h"
#include "qxt_fit.h"
#include "seed_writer.h"

namespace {

void walkSections(const std::vector<std::uint8_t>& b) {
  ixo_qxt_head_t head{};
  if (ixo_qxt_readHead(b.data(), b.size(), &head) != 0) return;
  std::size_t offset = 0;
  ixo_qxt_section_t section{};
  std::uint32_t seen = 0;
  while (ixo_qxt_nextSection(b.data(), &head, &offset, &section) == 1) {
    if (section.data < b.data() || section.data + section.length > b.data() + b.size()) std::abort();
    if (++seen > head.sectionCount) std::abort();
  }
}

void readEventData(const std::vector<std::uint8_t>& b) {
  ixo_cstream_t* cs = ixo_preprocessStream(b.data(), b.size(), nullptr);
  if (cs == nullptr) return;
  ixo_cursor_t* cursor = ixo_createCursor(cs);
  ixo_evt_table_row_t* row = ixo_evt_createTableRow(1);
  const std::int32_t tables = ixo_getTableNumber(cs);
  for (std::int32_t t = 0; t < tables; ++t) {
    const std::int32_t rows = ixo_getTableRowNumber(cs, t);
    for (std::int32_t r = 0; r < rows && r < 64; ++r) (void)ixo_evt_getEventTableRow(cs, t, r, row);
    if (ixo_getTableDesc(cursor, t) == nullptr) std::abort();
    int steps = 0;
    do {
      for (ixo_cursorFirstVarRpt(cursor); ixo_cursorValidVarRpt(cursor); ixo_cursorNextVarRpt(cursor)) {
        ixo_dec_col_t* col = ixo_dec_allocate_col(cursor);
        if (col == nullptr || col->length < 0 || col->data[col->length] != '\0') std::abort();
        ixo_dec_delete_col(col);
      }
    } while (ixo_cursorNextRow(cursor) == 1 && ++steps < 256);
  }
  ixo_evt_deleteTableRow(row);
  ixo_deleteCursor(cursor);
  ixo_deleteCStream(cs);
}

}  // namespace

// Seeds from the encoder library's writer: a logic deck and a command
// buffer of every command, in both byte orders, as built (choice bit 0 off).
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  const std::string dir = qnfuzz::firstCorpusDir(*argc, *argv);
  const std::int32_t orders[] = {IXO_BYTE_ORDER_LITTLE, IXO_BYTE_ORDER_BIG};
  for (const std::int32_t order : orders) {
    const std::string suffix = order == IXO_BYTE_ORDER_BIG ? "-big" : "-little";
    qnfuzz::writeSeed(dir, "made-deck" + suffix,
                      qnfuzz::qxtBuilt(0, IXO_QXT_KIND_LOGIC_DECK, order, IXO_QXT_SEC_STAMP, {"fuzz-deck 1"},
                                       IXO_QXT_SEC_LEVEL, 3));
    qnfuzz::writeSeed(dir, "made-commands" + suffix,
                      qnfuzz::qxtBuilt(0, IXO_QXT_KIND_COMMAND_BUFFER, order, IXO_QXT_SEC_COMMAND,
                                       {"stamp", "resources *", "show r1", "evaluate", "nonsense"}));
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The choice byte's bits 2-3 pick the kind the head is fitted for.
  const std::uint32_t kinds[] = {IXO_QXT_KIND_LOGIC_DECK, IXO_QXT_KIND_COMMAND_BUFFER,
                                 IXO_QXT_KIND_EVENT_DATA, IXO_QXT_KIND_EVENT_DATA};
  const std::vector<std::uint8_t> b = qnfuzz::qxtFit(data, size, kinds[(data[0] >> 2) & 3]);
  (void)ixo_checkWorkitem(b.data(), b.size());
  walkSections(b);
  readEventData(b);
  if (b.size() >= 12) (void)ixo_get_qxt_size(b.data());
  if (ixo_stream_t* s = ixo_createStreamFromBuffer(b.data(), b.size())) {
    if (ixo_decByteOrder(s) != IXO_BYTE_ORDER_UNKNOWN) {
      std::int32_t v = 0;
      for (std::size_t at = 0; at < b.size() + 8; at += 4) (void)ixo_decIntA(s, at, &v);
    }
    ixo_free(s);
  }
  return 0;
}

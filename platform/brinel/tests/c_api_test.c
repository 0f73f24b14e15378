/* The public headers and a round trip, compiled as C11: the publisher's C
 * code calls the library exactly like this. */
#include <string.h>

#include "brinel.h"

/* Sends one row through builder, container and stream, then translates the name read back. Each
   failing stage has its own result from 1 to 6, and 0 means success. Later stages run only while
   rc is 0, but the cleanup of builder, buffer and row runs either way. */
int brinel_c_round_trip(void) {
  ixo_evt_table_row_t* row = ixo_evt_createTableRow(83);
  if (row == NULL) return 1;
  int rc = 0;
  if (ixo_evt_addTableCol(row, ixo_evt_getTableAttributeName(8), 0, "web/ResGroup/Quor.ResourceGroup") != 0)
    rc = 2;
  const char* consumers[] = {"VEK", "RUK"};
  ixo_evt_builder_t* b = ixo_evt_createBuilder();
  void* buf = NULL;
  size_t len = 0;
  if (rc == 0 && (ixo_evt_builderAddEvent(b, row, consumers, 2) != 0 ||
                  ixo_evt_builderFinish(b, IXO_BYTE_ORDER_LITTLE, &buf, &len) != 0)) {
    rc = 3;
  }
  ixo_evt_deleteBuilder(b);
  if (rc == 0) {
    ixo_stream_t* s = ixo_allocateStreamFromBuffer(buf, ixo_get_qxt_size(buf));
    ixo_cstream_t* cs = s ? ixo_preprocessStream(s->start, s->maxSize, NULL) : NULL;
    /* The row is reused for reading, so it is cleared first. Otherwise the name set at the top
       could satisfy the comparison below without having been decoded. */
    ixo_evt_resetTableRow(row);
    if (cs == NULL || ixo_evt_getEventTableRow(cs, IXO_EVT_TABLE_EVENTS, 0, row) != 0) {
      rc = 4;
    } else {
      char display[256];
      const char* name = ixo_evt_getTableRowStrVal(row, 8);
      if (name == NULL || ixo_translate_engine_resname(name, display, sizeof display) != 0 ||
          strcmp(display, "Quor.ResourceGroup:web") != 0) {
        rc = 5;
      }
    }
    ixo_deleteCStream(cs);
    ixo_deleteStream(s);
  }
  ixo_free(buf);
  ixo_evt_deleteTableRow(row);
  ixo_state_status_t st;
  if (rc == 0 && (ixo_state_getCommonControlState(4096, &st) != 0 || st.num != 4096)) rc = 6;
  return rc;
}

/* Event text normalising, UTF-8 marking and conversion, and scanning of
 * buffers that hold several events.
 *
 * An event text ends with ";END" "\n" 0x01; a text that leaves in UTF-8
 * begins with the marker byte 0x03. New texts returned here are allocated
 * (caller frees with free()); memory exhaustion ends the process.
 * Thread safety: the functions work on their arguments only, except the
 * once-per-process switch of the default code set in vek_utf8_setup_r,
 * which runs during handle creation before events flow.
 */
#ifndef VEK_NORMALIZE_H
#define VEK_NORMALIZE_H

#include <stddef.h>

#include "kuv_codeset.h"
#include "vek_config.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VEK_EVENT_TERMINATOR ";END\n\x01"
#define VEK_EVENT_TERMINATOR_LEN 6
#define VEK_EVENT_DELIMITER 0x01
#define VEK_UTF8_MARKER 0x03

/* A new normalised text, or null when len is 0 or the text already ends
 * with the terminator. */
char* vek_normalize_msg(const char* text, size_t len);
/* The older form with "END\n\x01". */
char* vek_normalize_msg_1(const char* text, size_t len);

/* Conversion to UTF-8 from `cs` (null: the default code set); null text
 * gives a new empty text. */
char* vek_to_utf8_l(const char* text, size_t len, const kuv_cs* cs);
char* vek_to_utf8(const char* text, const kuv_cs* cs);

/* Code sets of a handle: *local_cs from the operating system's code-set
 * name, *server_cs from Pre37ServerEncoding when Pre37Server matches "YES"
 * in `info`; once per process the default code set becomes "UTF8". */
void vek_utf8_setup_r(const AgentInfo* info, kuv_cs** local_cs, kuv_cs** server_cs);
/* Frees both code sets and clears the cells. */
void vek_utf8_release_r(kuv_cs** local_cs, kuv_cs** server_cs);

/* From UTF-8 to server_cs, or to local_cs when server_cs is null; a null
 * text gives a new empty text. */
char* vek_to_server_encoding_r(const kuv_cs* server_cs, const kuv_cs* local_cs, const char* utf8, size_t len);

/* The text itself when it begins with 0x03, else a new marked copy; null for
 * a null text. */
char* vek_prepend_utf8_byte_to_msg_l(char* text, size_t len);
char* vek_prepend_utf8_byte_to_msg(char* text);
/* Null when the text is null or already marked, else a new marked copy. */
char* vek_prepend_utf8byte_tomsg_l(const char* text, size_t len);

/* What leaves for the server: with `pre37` the server encoding, else the
 * marked text (vek_prep_*: may return `text` itself; vek_prepare_*: null
 * when already marked). */
char* vek_prep_utf8_msg_r(int pre37, const kuv_cs* server_cs, const kuv_cs* local_cs, char* text, size_t len);
char* vek_prepare_utf8_msg_r(int pre37, const kuv_cs* server_cs, const kuv_cs* local_cs, const char* text,
                             size_t len);

/* The same for a delivery handle: its localCodeSet and serverCodeSet, and
 * Pre37Server of its configuration. A null handle has no code sets of its
 * own (the default code set is used) and no Pre37Server. */
void vek_utf8_init(VekHandle* handle);
void vek_utf8_cleanup(VekHandle* handle);
char* vek_to_server_encoding_l(VekHandle* handle, const char* utf8, size_t len);
char* vek_to_server_encoding(VekHandle* handle, const char* utf8);
char* vek_prep_utf8_msg_l(VekHandle* handle, char* text, size_t len);
char* vek_prep_utf8_msg(VekHandle* handle, char* text);
char* vek_prepare_utf8_msg_l(VekHandle* handle, const char* text, size_t len);

/* Scanning buffers of 0x01-terminated events. */
int ed_scan_n(const char* buffer, size_t len);
long ed_scanner(void* ignored, char* buffer, long len, long start, char** event, long* event_len);
long ed_scan(void* ignored, char* buffer, long len, long start, char** event, long* event_len);
int ed_scan_for_n(const char* buffer, int n, long len, const char** start, long* size);
char* ed_scan_get_n(const char* buffer, int n, long len, long* size);

#ifdef __cplusplus
}
#endif

#endif

/* Received payloads into events. An event is a run of bytes ending with the
 * delimiter 0x01 (counted in its length); scanning stops at a zero byte or
 * at the end of the length, and bytes behind the last delimiter are not
 * part of any event. Events shorter than EVMSG_MIN_EVENT bytes are dropped.
 *
 * A payload that begins with the UTF-8 marker 0x03 is UTF-8 already (the
 * marker is dropped); any other payload is converted from the code-set
 * service's default code set to UTF-8 first (handle_utf8).
 *
 * Ownership: evmsg_evaluate takes the payload buffer (allocated with
 * malloc/big_malloc) and returns the buffer with the kept events, or null
 * after releasing it; evmsg_evaluate_wb leaves the payload alone and
 * returns a new buffer. Results are zero-terminated and released with free.
 *
 * Thread safety: none needed; the functions touch only their arguments.
 */
#ifndef EDC_EVMSG_H
#define EDC_EVMSG_H

#ifdef __cplusplus
extern "C" {
#endif

#define EVMSG_MODULE "ed_evmsg"
#define EVMSG_MIN_EVENT 5
#define EVMSG_BLOCK 128
#define EVMSG_UTF8_MARKER 0x03
#define EDC_IPC_MSG_DELIMITOR 0x01
#define EDC_IPC_FLD_DELIMITOR 0x02
#define EDC_IPC_SUBFLD_DELIMITOR 0x05
/* evmsg_evaluate_int flag: an event is longer than the limit. */
#define EVMSG_FLAG_TOO_LONG 0x2

/* Drops the marker, or replaces *payload by its UTF-8 conversion (a new
 * buffer of 3 * length + 2 bytes; the old one is freed). *length follows.
 * 0, or -1 when memory runs out (the payload is then left as it was). */
int handle_utf8(char** payload, long* length);
/* handle_utf8, then evmsg_evaluate_nobuff; see the ownership rule above.
 * The limit is not applied. */
char* evmsg_evaluate(char* payload, long length, int limit, long* size);
/* In place: dropped events are removed by moving the rest down; *size is
 * the total length of the kept events, which stay in order at the start;
 * a zero byte follows them when the buffer has room (*size < length).
 * Returns payload. */
char* evmsg_evaluate_nobuff(char* payload, long length, int limit, long* size);
/* Copies the kept events into a new buffer; events longer than a limit
 * above 0 are dropped too. Null when nothing was kept or memory ran out. */
char* evmsg_evaluate_wb(const char* payload, long length, int limit, long* size);
/* handle_utf8 on the payload cells, then checks the events: 1 when one is
 * longer than a limit above 0 (flag EVMSG_FLAG_TOO_LONG) or flag bit 0 or 2
 * is set, else 0. */
int evmsg_evaluate_int(char** payload, long* length, int limit, int* flags);

#ifdef __cplusplus
}
#endif

#endif

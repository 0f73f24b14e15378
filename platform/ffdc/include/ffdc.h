/* First-failure capture: error-log templates written to the system log.
 *
 * A program describes its operator-visible events in a table of templates
 * (fc_error_template_t rows, e.g. fc_errtbl_Morvane[]). To log one it builds
 * the text from a template, the detail data and the message catalogue with
 * fc_mk_syslog_msg_1, then writes it with fc_log_error_1, which stamps it with
 * a new first-failure identifier and the caller's place and hands it to
 * syslog(3) (facility LOG_DAEMON).
 *
 * The system-log record (one line, at most FC_MAX_SYSLOG_RECORD bytes):
 *   <component> <product> [<ffdc id>] <text> (error 0x<error id hex8>,
 *   <file> <version> line <line>[, detail file <detail file>])
 * for example
 *   Morvane MOXA [0065a1b2c3000123000001] MORVANE_2621_402_ER: 2621-402 ...
 *   Error id 3 (error 0x00000000, main.cpp 1.4 line 210)
 * Control characters in any field are written as blanks, so a record is
 * always one line.
 *
 * Log events: FC_LOG_EVENT_ERROR (1) is logged with priority LOG_ERR,
 * FC_LOG_EVENT_INFO (2) with LOG_INFO, FC_LOG_EVENT_WARNING (4) with
 * LOG_WARNING; any other value with LOG_ERR.
 *
 * The system log is reached through one seam (fc_set_syslog_seam), which
 * tests replace to capture records instead of writing the system log.
 *
 * Thread safety: every call may be made from any thread, except
 * fc_set_syslog_seam (set-up and tear-down only).
 */
#ifndef QN_FFDC_H
#define QN_FFDC_H

#include <nl_types.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Results. */
#define FC_SUCCESS 0
#define FC_INIT_ALREADY 42 /* fc_init: capture was already set up in this process (usable) */
#define FC_EINVAL 1        /* a null template, buffer or text, a bad length or flags */
#define FC_NO_SYSLOG 2     /* the system log cannot be reached: nothing was written */
#define FC_TRUNCATED 3     /* fc_mk_syslog_msg: the text was cut to fit (it is usable) */

/* Detail types. */
#define FC_ERROR_DETAIL_HEX 0 /* the bytes in hexadecimal */
#define FC_ERROR_DETAIL_DEC                                                                     \
  1                             /* a signed integer of 1, 2, 4 or 8 bytes in this host's order; \
                                   other lengths are shown in hexadecimal */
#define FC_ERROR_DETAIL_ALPHA 2 /* a text, up to its terminating zero */

/* Log events. */
#define FC_LOG_EVENT_ERROR 1
#define FC_LOG_EVENT_INFO 2
#define FC_LOG_EVENT_WARNING 4

/* The longest system-log text, its terminating zero included. */
#define FC_MAX_SYSLOG_MSG 946
/* The longest whole record handed to the system log, zero included. */
#define FC_MAX_SYSLOG_RECORD 2048
/* Size of a first-failure identifier: 22 hexadecimal digits and the zero. */
#define FC_EID_SIZE 23

typedef char fc_eid_t[FC_EID_SIZE];

/* One detail of a template: `length` bytes of the detail data, shown after
 * the label (catalogue message set_number/msg_number, default_msg). */
typedef struct fc_error_detail {
  int32_t length;
  int32_t set_number;
  int32_t msg_number;
  const char* default_msg;
  int32_t detail_type; /* FC_ERROR_DETAIL_* */
} fc_error_detail_t;

/* One error-log template. The description is catalogue message
 * desc_set_number/desc_msg_number with desc_default_msg as its default. */
typedef struct fc_error_template {
  uint32_t error_id;
  const char* error_label;
  int32_t desc_set_number;
  int32_t desc_msg_number;
  const char* desc_default_msg;
  int32_t number_detail;                 /* entries of error_detail */
  const fc_error_detail_t* error_detail; /* may be NULL when number_detail is 0 */
} fc_error_template_t;

/* Sets up first-failure capture. `flags` must be 0. Returns FC_SUCCESS,
 * FC_INIT_ALREADY when an earlier call succeeded (both mean capture is
 * usable), FC_EINVAL for other flags, or FC_NO_SYSLOG when the system log
 * cannot be reached (a later call tries again). */
int fc_init_1(int flags);
int fc_init(int flags);

/* Builds the system-log text of a template into `buf` (`buf_len` bytes, of
 * which at most FC_MAX_SYSLOG_MSG are used, the zero included):
 *   <label>: <description>[ <detail label> <detail value>]...
 * Each detail takes the next `length` bytes of `detail_data` (fewer when
 * `detail_len` runs out; a detail with no bytes left is not shown). Texts come
 * from the catalogue `catd` when it has them (a catd of (nl_catd)-1 means no
 * catalogue), else from the template's defaults; they are never used as
 * formats. A text too long is cut at a character boundary (UTF-8).
 * Returns FC_SUCCESS, FC_TRUNCATED (text cut, still usable) or FC_EINVAL
 * (null template or buffer, buf_len < 1; `buf` is then the empty text when
 * there is one). */
int fc_mk_syslog_msg_1(const fc_error_template_t* tmpl, const void* detail_data, int detail_len, char* buf,
                       int buf_len, nl_catd catd);
int fc_mk_syslog_msg(const fc_error_template_t* tmpl, const void* detail_data, int detail_len, char* buf,
                     int buf_len, nl_catd catd);

/* Writes one error-log record to the system log (layout above). `text` is cut
 * to FC_MAX_SYSLOG_MSG - 1 bytes; a null text logs the detail data in
 * hexadecimal instead (at most 64 bytes of it). `fc_id_out` (may be NULL)
 * receives the record's first-failure identifier, or the empty text when
 * nothing was written. `reserved1` and `reserved2` are not used (pass 0).
 * Null component, product, file or version texts are written as "-".
 * fc_init_1 need not have been called: until capture is set up, each call
 * checks first that the system log can be reached.
 * Returns FC_SUCCESS, or FC_NO_SYSLOG (nothing written). */
int fc_log_error_1(fc_eid_t fc_id_out, int reserved1, const char* component, const char* product,
                   const char* file, const char* version, int line, int reserved2, int log_event,
                   uint32_t error_id, const void* detail_data, int detail_len, const char* detail_file,
                   const char* text);
int fc_log_error(fc_eid_t fc_id_out, int reserved1, const char* component, const char* product,
                 const char* file, const char* version, int line, int reserved2, int log_event,
                 uint32_t error_id, const void* detail_data, int detail_len, const char* detail_file,
                 const char* text);

/* The seam to the system log. `usable` answers whether records can be
 * written (non-zero: yes); `write` writes one record with a syslog(3)
 * priority. The real one connects to the system log socket for `usable` and
 * calls syslog(3) for `write`. */
typedef struct fc_syslog_seam {
  int (*usable)(void* ctx);
  void (*write)(void* ctx, int priority, const char* record);
  void* ctx;
} fc_syslog_seam_t;

/* Replaces the seam (copied) and forgets whether fc_init succeeded; NULL
 * restores the real system log. Only while no other thread logs. */
void fc_set_syslog_seam(const fc_syslog_seam_t* seam);

#ifdef __cplusplus
}
#endif

#endif /* QN_FFDC_H */

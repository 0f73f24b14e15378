/* Packaged errors: cu_error_t and the calls that make, show and release one.
 *
 * A packaged error names a message of a message catalogue (catalogue file
 * name, set, message number), carries the default text that stands in when
 * the catalogue or the message is not there, and the typed arguments that
 * fill the text's conversions. Texts use printf conversions, either all
 * positional ("%1$s", "%2$d") or all in order ("%s", "%i"); "%%" is a
 * percent sign.
 *
 * Ownership: every cu_error_t made here is owned by whoever receives it and
 * is released with cu_rel_error_1 (or cu_rel_error); all its texts are copies
 * owned by the error. Message texts from cu_get_errmsg_1 are released with
 * cu_rel_errmsg_1.
 *
 * Thread safety: every call may be made from any thread; distinct errors are
 * independent, and one error may be read by several threads at once.
 */
#ifndef QN_CU_ERROR_H
#define QN_CU_ERROR_H

#include <stdarg.h>
#include <stdint.h>

#include "cu_status.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The type of one argument, and so which member of its value is used. */
typedef enum cu_error_arg_type {
  CU_ERROR_ARG_INT = 0,       /* int ("%d", "%i", "%u", "%x", "%o", "%c", with "h"/"hh") */
  CU_ERROR_ARG_LONG = 1,      /* long ("%ld", also "z", "j", "t") */
  CU_ERROR_ARG_LONG_LONG = 2, /* long long ("%lld", "q") */
  CU_ERROR_ARG_DOUBLE = 3,    /* double ("%f", "%e", "%g", "%a") */
  CU_ERROR_ARG_RESERVED = 4,  /* never made here; shown as nothing */
  CU_ERROR_ARG_CHAR_STR = 5,  /* text ("%s"); a copy owned by the error, may be NULL */
  CU_ERROR_ARG_VOID_PTR = 6,  /* pointer ("%p"); only its value is kept */
  /* Keeps the type 32 bits wide, so that any value received from elsewhere
   * can be held and checked. */
  CU_ERROR_ARG_TYPE_32BIT = 0x7fffffff
} cu_error_arg_type_t;

/* An argument value: 8 bytes whatever the type. */
typedef union cu_error_arg_value {
  int32_t cu_arg_int;
  long cu_arg_long;
  long long cu_arg_long_long;
  double cu_arg_double;
  char* cu_arg_char_str;
  void* cu_arg_void_ptr;
  uint64_t cu_arg_reserved;
} cu_error_arg_value_t;

typedef struct cu_error_arg {
  cu_error_arg_type_t cu_arg_type;
  cu_error_arg_value_t cu_arg_value;
} cu_error_arg_t;

/* The packaged error. Fields may be read directly; make and change errors
 * only through the calls below. */
typedef struct cu_error {
  int32_t cu_error_id;     /* the framework error identifier the maker chose */
  char* cu_ffdc_id;        /* first-failure identifier, or NULL */
  char* cu_msg_cat;        /* catalogue file name ("Quor.Morvane.cat"), or NULL */
  int32_t cu_msg_set;      /* set number in the catalogue */
  int32_t cu_msg_num;      /* message number in the set */
  char* cu_msg_default;    /* default text, or NULL */
  uint32_t cu_arg_cnt;     /* number of entries in cu_args */
  cu_error_arg_t* cu_args; /* the arguments by position (cu_args[0] fills "%1$") */
} cu_error_t;

#if defined(__cplusplus)
static_assert(sizeof(cu_error_arg_value_t) == 8, "argument values are 8 bytes");
#else
_Static_assert(sizeof(cu_error_arg_value_t) == 8, "argument values are 8 bytes");
#endif

/* Packages an error. The argument types are taken from the conversions of
 * `msg_default`, and the variadic arguments must match them in number and
 * type, in position order ("%1$" first). Texts are copied.
 * Returns the new error, or NULL (0) when the default text's conversions
 * cannot be used (mixed positional and plain forms, a position left out,
 * a position above 64, one position with two types, "%n", "*" widths, wide
 * or long double conversions) or memory runs out; nothing is left behind on
 * failure.
 * A NULL `msg_default` packages an error without arguments. */
cu_error_t* cu_pkg_error_1(int32_t error_id, const char* ffdc_id, const char* msg_cat, int32_t msg_set,
                           int32_t msg_num, const char* msg_default, ...);
cu_error_t* cu_vpkg_error_1(int32_t error_id, const char* ffdc_id, const char* msg_cat, int32_t msg_set,
                            int32_t msg_num, const char* msg_default, va_list args);

/* The same calls under their older names. */
cu_error_t* cu_pkg_error(int32_t error_id, const char* ffdc_id, const char* msg_cat, int32_t msg_set,
                         int32_t msg_num, const char* msg_default, ...);
cu_error_t* cu_vpkg_error(int32_t error_id, const char* ffdc_id, const char* msg_cat, int32_t msg_set,
                          int32_t msg_num, const char* msg_default, va_list args);

/* Packages an error from arguments already typed (an error that came from
 * another process, or one being copied): `args` (`arg_cnt` entries) are
 * copied, texts included. Returns NULL when an argument type is unknown,
 * there are more than 64 arguments, or memory runs out. */
cu_error_t* cu_apkg_error_1(int32_t error_id, const char* ffdc_id, const char* msg_cat, int32_t msg_set,
                            int32_t msg_num, const char* msg_default, uint32_t arg_cnt,
                            const cu_error_arg_t* args);

/* A deep copy of `error` (NULL for NULL or when memory runs out). */
cu_error_t* cu_dup_error_1(const cu_error_t* error);

/* Releases an error and everything it owns. NULL is ignored. */
void cu_rel_error_1(cu_error_t* error);
void cu_rel_error(cu_error_t* error);

/* The error's message text: the catalogue's text for its set and message
 * (catalogues as in cu_catalog.h), or its default text when there is no
 * catalogue, no such message, or the catalogue's text does not take the
 * error's arguments the way the default text does; then filled with the
 * arguments. An error without any text gives the empty text.
 * On success returns CU_OK and sets `*msg` to a new text (release with
 * cu_rel_errmsg_1); else returns CU_EINVAL (NULL error or `msg`) or
 * CU_ENOMEM and sets `*msg` (when given) to NULL. */
int cu_get_errmsg_1(const cu_error_t* error, char** msg);
int cu_get_errmsg(const cu_error_t* error, char** msg);

/* Releases a text from cu_get_errmsg_1. NULL is ignored. */
void cu_rel_errmsg_1(char* msg);
void cu_rel_errmsg(char* msg);

#ifdef __cplusplus
}
#endif

#endif /* QN_CU_ERROR_H */

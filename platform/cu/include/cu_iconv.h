/* Code-set conversion between the system code set and UTF-8, on iconv.
 *
 * Thread safety: a converter may be used by several threads at once (each
 * conversion holds the converter's own lock); open and close are the
 * owner's, and no conversion may run while the converter is closed.
 */
#ifndef QN_CU_ICONV_H
#define QN_CU_ICONV_H

#include "cu_status.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct cu_iconv cu_iconv_t;

/* Directions for cu_iconv_open. */
#define CU_ICONV_SYS_TO_UTF8 4 /* from `codeset` to UTF-8 */
#define CU_ICONV_UTF8_TO_SYS 5 /* from UTF-8 to `codeset` */

/* Opens a converter between `codeset` (as nl_langinfo(CODESET) names it)
 * and UTF-8 in the direction `flags` gives. Returns CU_OK with `*cv` set, or
 * CU_ENOMEM (15), CU_ERESOURCE (16, e.g. no file descriptors), CU_EINVAL (17:
 * NULL or empty code set, NULL `cv`, another `flags` value) or
 * CU_ENOTSUPPORTED (18: the C library cannot convert between the two);
 * `*cv` (when given) is then NULL. */
int cu_iconv_open(const char* codeset, int flags, cu_iconv_t** cv);

/* Closes a converter; NULL is ignored. */
void cu_iconv_close(cu_iconv_t* cv);

/* Converts the text `in` (terminated by a zero byte). Returns CU_OK with
 * `*out` set to a new text, terminated, that the caller frees with free();
 * or CU_EINVAL (NULL argument, or `in` holds a sequence that is not valid in
 * the source code set or has no form in the target one) or CU_ENOMEM, and
 * `*out` is left untouched. */
int cu_iconv_str(cu_iconv_t* cv, const char* in, char** out);

#ifdef __cplusplus
}
#endif

#endif /* QN_CU_ICONV_H */

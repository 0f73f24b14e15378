/* Message catalogues.
 *
 * Catalogues are compiled from message sources with gencat at build time
 * (qn_message_catalog in QnCatalog.cmake) and installed as
 *     /usr/sbin/moxa/msgs/<locale>/<name>       (e.g. .../msgs/C/Quor.Morvane.cat)
 * under the path root (qn/root_path.h; the folder is qn::paths::kMessageCatalogDir). A catalogue is looked up
 * for the messages locale (LC_MESSAGES with NL_CAT_LOCALE, else the LANG variable) in the forms
 * "de_DE.UTF-8@euro", "de_DE.UTF-8", "de_DE", "de", and then "C". A bare catalogue name is never looked up in
 * the current directory or through NLSPATH; a name with a slash must be an absolute path, which is resolved
 * under the path root.
 *
 * Where no catalogue or no message is found, the compiled default text
 * serves: every packaged error carries its own (cu_error.h), and the tables
 * made by qn_message_catalog give a program the default text of each message.
 *
 * Thread safety: all calls may be made from any thread.
 */
#ifndef QN_CU_CATALOG_H
#define QN_CU_CATALOG_H

#include <nl_types.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The locale folder tried last, which holds the catalogues as built. */
#define CU_CATALOG_DEFAULT_LOCALE "C"

/* Opens catalogue `name` ("Quor.Morvane.cat") as described above; `flag` is
 * NL_CAT_LOCALE or 0 as for catopen. Returns the descriptor (close it with
 * catclose) or (nl_catd)-1 with errno set: EINVAL for a NULL or empty name, a
 * relative name with a slash, or ".."; ENOENT when no catalogue is found. */
nl_catd cu_catopen_1(const char* name, int flag);

/* The path of the catalogue cu_catopen_1 would open, into `out` (`out_len`
 * bytes with the terminator). Returns 0, or -1 with errno as cu_catopen_1
 * (ENAMETOOLONG when the path does not fit; `out` is then empty). */
int cu_catalog_path_1(const char* name, int flag, char* out, size_t out_len);

/* The default text of message `num` of a compiled table of `count` entries
 * (index = message number): the entry, or `badid` when `num` is outside
 * 1..count-1 or the table has no text for it. */
const char* cu_msgtbl_text_1(const char* const* table, size_t count, const char* badid, int num);

#ifdef __cplusplus
}
#endif

#endif /* QN_CU_CATALOG_H */

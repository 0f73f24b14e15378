/* Resource names between the engine's form and the administrator's.
 *
 * Engine form: name "/" kind "/" class ["/" node], where every "/" of the
 * real name is written "?" and kind is one of the engine's kind words
 * ("Fixed", "CleanupFix", "Float", "Concurrent", "CleanupAnchor",
 * "ResGroup", "Equivalency", "Node"). Example:
 * "app?data/Fixed/Quor.Application/node01".
 *
 * Display form: class ":" name [":" node], with the real name:
 * "Quor.Application:app/data:node01".
 *
 * Thread safety: pure functions; output goes only to the caller's buffer.
 */
#ifndef QN_BRINEL_IXO_RESNAME_H
#define QN_BRINEL_IXO_RESNAME_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Writes the display form of an engine name into out (outSize bytes,
 * always NUL-terminated when outSize > 0).
 * 0: translated. 1: not an engine name (no "/" or one at the start, fewer
 * than three fields, an unknown kind word, an empty class); out holds the
 * input unchanged. -1: NULL argument or outSize 0 (nothing written), or the
 * result did not fit (out holds it cut at a whole UTF-8 character). */
int ixo_translate_engine_resname(const char* engineName, char* out, size_t outSize);

/* Turns a name an administrator gives to the diagnosis into the engine's
 * naming, into out (as above).
 *  - "Cluster" stays "Cluster"; "ALL" in any case becomes "all".
 *  - A display form class:name[:node] (text before the first "/" or the
 *    whole text holds a ":" and no "/" precedes the first ":") becomes
 *    name with "/" written "?", "/", the kind word, "/", class, and "/"
 *    node when there is one. The kind word: "Fixed" with a node,
 *    "ResGroup" for class Quor.ResourceGroup, "Equivalency" for
 *    Quor.Equivalency, "Node" for Quor.PeerNode, otherwise "Float".
 *    Splitting: class ends at the first ":", node begins after the last
 *    ":" when there are two or more. A trailing diagnosis suffix ("/vars",
 *    "/hist", "/reqs", "/votes", "/bind", "/block", "/all", "/exit",
 *    "/trace", "/rtrace") is kept apart and appended again; "/" inside the
 *    name then still reads as part of the name.
 *  - Anything else (an engine name, with or without a suffix) is copied
 *    unchanged.
 * 0: translated or copied. -1: NULL argument, outSize 0, or the result did
 * not fit (cut as above). */
int ixo_translate_zenor_resname(const char* name, char* out, size_t outSize);

#ifdef __cplusplus
}
#endif

#endif /* QN_BRINEL_IXO_RESNAME_H */

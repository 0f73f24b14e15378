// The path root. Every absolute path the system names ("/var/qn/...",
// "/usr/sbin/moxa/...", "/etc/Sarvo/...") is resolved here, under the
// environment variable QN_ROOT (default "/"), so that several simulated nodes
// can live on one host, each under its own root. Nothing else joins a root
// and a path by hand.
//
// Thread safety: the root is read from the environment on every call, so a
// test may change QN_ROOT between calls (not while other threads resolve).
#pragma once

#include <stddef.h>

#ifdef __cplusplus
#include <string>
#include <string_view>

namespace qn {
// The current root without a trailing slash ("" for "/").
std::string root();
// `absolutePath` under the root. A relative path is returned unchanged.
// "..", "." and repeated slashes in the path are kept out of the result so
// that a resolved path never leaves the root.
std::string rootPath(std::string_view absolutePath);
}  // namespace qn

extern "C" {
#endif

// C form of qn::rootPath: writes the resolved path into `out` (at most
// `outLen` bytes with its terminator). Returns 0, or -1 (errno ENAMETOOLONG)
// when the result does not fit; `out` is then an empty text.
int cu_root_path(const char* absolutePath, char* out, size_t outLen);

#ifdef __cplusplus
}
#endif

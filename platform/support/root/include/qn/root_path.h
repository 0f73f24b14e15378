/* The path root. Every absolute path the system names ("/var/qn/...",
 * "/usr/sbin/moxa/...", "/etc/Sarvo/...") is resolved here, under the
 * environment variable QN_ROOT (default "/"), so that several simulated nodes
 * can live on one host, each under its own root. Nothing else joins a root
 * and a path by hand.
 *
 * Plain C (library qn_root), so that the C libraries resolve paths the same
 * way the C++ rooms do; the C++ forms below are thin wrappers of the C one.
 *
 * Thread safety: the root is read from the environment on every call, so a
 * test may change QN_ROOT between calls (not while other threads resolve).
 */
#ifndef QN_ROOT_PATH_H
#define QN_ROOT_PATH_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* `absolutePath` under the root, written into `out` (at most `outLen` bytes
 * with its terminator). A relative path is copied unchanged. "..", "." and
 * repeated slashes in the root and the path are kept out of the result, and
 * ".." in the path never climbs into the root, so that a resolved path never
 * leaves the root. Returns 0, or -1 with errno ENAMETOOLONG when the result
 * does not fit (EINVAL without a buffer, ENOMEM when out of memory); `out`
 * is then an empty text. A null path counts as "". */
int cu_root_path(const char* absolutePath, char* out, size_t outLen);

#ifdef __cplusplus
}

#include <cerrno>
#include <string>
#include <string_view>

namespace qn {

// `absolutePath` under the root (see cu_root_path).
inline std::string rootPath(std::string_view absolutePath) {
  const std::string in(absolutePath);
  std::string out(in.size() + 64, '\0');
  while (cu_root_path(in.c_str(), out.data(), out.size() + 1) != 0) {
    // Only a short buffer is worth another try; the root grows it.
    if (errno != ENAMETOOLONG) return std::string();
    out.resize(out.size() * 2);
  }
  out.resize(std::char_traits<char>::length(out.c_str()));
  return out;
}

// The current root without a trailing slash ("" for "/").
inline std::string root() {
  std::string r = rootPath("/");
  if (r == "/") r.clear();
  return r;
}

}  // namespace qn
#endif

#endif

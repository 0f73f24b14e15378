/*
 * Maps absolute paths below the folder named by QN_ROOT, which is read anew for each absolute
 * path. The root and the path are each normalised by components and then joined, and cu_root_path
 * hands the result to C callers, with errno set on failure.
 */
#include "qn/root_path.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace qn {

namespace {

// Splits a path into its components, dropping empty ones and "."; ".."
// removes the component before it and never climbs above the start.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t pos = 0;
  // The last part ends at path.size(), after which pos becomes size + 1 and ends the loop.
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    std::string_view part = path.substr(pos, next - pos);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    pos = next + 1;
  }
  return parts;
}

}  // namespace

std::string root() {
  const char* env = std::getenv("QN_ROOT");
  if (env == nullptr || *env == '\0') return "";
  std::string r;
  for (auto part : components(env)) {
    r.append("/").append(part);
  }
  return r;
}

std::string rootPath(std::string_view absolutePath) {
  if (absolutePath.empty() || absolutePath.front() != '/') return std::string(absolutePath);
  std::string result = root();
  // The path is resolved before it is joined, so its ".." cannot remove parts of the root: with
  // QN_ROOT=/r, /a/../../b becomes /r/b.
  for (auto part : components(absolutePath)) {
    result.append("/").append(part);
  }
  if (result.empty()) result.push_back('/');
  return result;
}

}  // namespace qn

extern "C" int cu_root_path(const char* absolutePath, char* out, size_t outLen) {
  if (out == nullptr || outLen == 0) {
    errno = EINVAL;
    return -1;
  }
  std::string r = qn::rootPath(absolutePath ? absolutePath : "");
  if (r.size() + 1 > outLen) {
    out[0] = '\0';
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(out, r.c_str(), r.size() + 1);
  return 0;
}

#include "qn/root_path.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

/* Appends the components of `path` to `buf` (which holds `*len` bytes) as
 * "/part" each, dropping empty ones and "."; ".." removes the component
 * before it but never one at or below `floor`, the length at the start. The
 * caller sized `buf` for every component of `path` plus a terminator. */
static void append_components(char* buf, size_t* len, const char* path) {
  const size_t floor = *len;
  const char* p = path;
  while (*p != '\0') {
    const char* end = strchr(p, '/');
    if (end == NULL) end = p + strlen(p);
    const size_t n = (size_t)(end - p);
    if (n == 2 && p[0] == '.' && p[1] == '.') {
      while (*len > floor && buf[*len - 1] != '/') --*len;
      if (*len > floor) --*len;
    } else if (n != 0 && !(n == 1 && p[0] == '.')) {
      buf[(*len)++] = '/';
      memcpy(buf + *len, p, n);
      *len += n;
    }
    p = *end == '/' ? end + 1 : end;
  }
  buf[*len] = '\0';
}

int cu_root_path(const char* absolutePath, char* out, size_t outLen) {
  if (out == NULL || outLen == 0) {
    errno = EINVAL;
    return -1;
  }
  const char* path = absolutePath != NULL ? absolutePath : "";
  if (path[0] != '/') {
    const size_t n = strlen(path);
    if (n + 1 > outLen) {
      out[0] = '\0';
      errno = ENAMETOOLONG;
      return -1;
    }
    memcpy(out, path, n + 1);
    return 0;
  }
  const char* root = getenv("QN_ROOT");
  if (root == NULL) root = "";
  /* Every component takes at most its own bytes and one slash, so the work
   * buffer holds the whole result before it is known to fit; ".." may make
   * the result shorter than an intermediate state. */
  const size_t cap = strlen(root) + strlen(path) + 3;
  char* buf = malloc(cap);
  if (buf == NULL) {
    out[0] = '\0';
    errno = ENOMEM;
    return -1;
  }
  size_t len = 0;
  buf[0] = '\0';
  append_components(buf, &len, root);
  append_components(buf, &len, path);
  if (len == 0) buf[len++] = '/';
  buf[len] = '\0';
  if (len + 1 > outLen) {
    free(buf);
    out[0] = '\0';
    errno = ENAMETOOLONG;
    return -1;
  }
  memcpy(out, buf, len + 1);
  free(buf);
  return 0;
}

/*
 * Turns a set of node ids into a small text file and back, strictly enough that each set has one
 * accepted spelling. Writing sorts and formats the ids, fills a temporary file and renames it over
 * the real one. Reading checks the opened file's type, owner and mode before its content, then
 * hands the text to the parser. Failures come back as a reason in words, and reading keeps a
 * missing file apart from an unusable one.
 */
#include "moxa_gscl/GSAdmittedNodes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace moxa_gscl {
namespace {

bool fail(std::string* why, std::string text) {
  if (why) *why = std::move(text);
  return false;
}

}  // namespace

// Writes *out only when the whole text was accepted, so a refused text leaves the caller's list as
// it was.
bool parseAdmittedNodes(std::string_view text, std::vector<std::uint32_t>* out, std::string* why) {
  if (text.size() > kGSAdmittedNodesMaxBytes) return fail(why, "longer than any list of nodes");
  const std::string_view form = kGSAdmittedNodesForm;
  if (text.substr(0, form.size()) != form || text.size() == form.size() || text[form.size()] != '\n')
    return fail(why, "the first line is not \"" + std::string(form) + "\"");
  std::string_view rest = text.substr(form.size() + 1);
  if (rest.substr(0, 5) != "nodes") return fail(why, "no line \"nodes\"");
  rest.remove_prefix(5);
  std::vector<std::uint32_t> ids;
  while (!rest.empty() && rest.front() == ' ') {
    rest.remove_prefix(1);
    std::uint64_t v = 0;
    std::size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') {
      v = v * 10 + static_cast<std::uint64_t>(rest[digits] - '0');
      // Checked after each digit: v is at most 4294967295 before the next one, so v * 10 + 9
      // cannot wrap 64 bits however long the digit string is.
      if (v > 0xFFFFFFFFull) return fail(why, "a node id past 4294967295");
      ++digits;
    }
    if (digits == 0) return fail(why, "a node id is not a number");
    if (digits > 1 && rest[0] == '0') return fail(why, "a node id with a leading zero");
    if (v == 0) return fail(why, "node id 0");
    if (!ids.empty() && v <= ids.back()) return fail(why, "the node ids are not ascending without repeats");
    if (ids.size() == kGSAdmittedNodesMax) return fail(why, "more node ids than any domain has");
    ids.push_back(static_cast<std::uint32_t>(v));
    rest.remove_prefix(digits);
  }
  // Exactly one newline must be left. "nodes\n" passes with no ids, while "nodes 1 \n" has already
  // failed above, as its last space has no digits after it.
  if (rest != "\n") return fail(why, "the line \"nodes\" does not end with its ids");
  *out = std::move(ids);
  return true;
}

// Brings ids in any order into the form the parser takes, leaving out repeats and 0: {3, 0, 1, 3}
// gives the line "nodes 1 3".
std::string formatAdmittedNodes(std::vector<std::uint32_t> ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::string text = std::string(kGSAdmittedNodesForm) + "\nnodes";
  for (std::uint32_t id : ids)
    if (id != 0) text += " " + std::to_string(id);
  return text + "\n";
}

AdmittedNodesFile readAdmittedNodesFile(const std::string& path) {
  AdmittedNodesFile f;
  // O_NOFOLLOW makes a symbolic link as the last path component an error, and O_NONBLOCK keeps the
  // open from hanging on a FIFO. Only ENOENT leaves the initial status.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno != ENOENT) {
      f.status = AdmittedNodesStatus::Unusable;
      f.why = std::string("cannot open it: ") + std::strerror(errno);
    }
    return f;
  }
  // Unusable until proven otherwise: the branches below only fill in the reason, and only a
  // successful parse changes the status to Read.
  f.status = AdmittedNodesStatus::Unusable;
  struct stat st {};
  std::string text;
  if (::fstat(fd, &st) != 0) {
    f.why = std::string("cannot stat it: ") + std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    f.why = "not a regular file";
  } else if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    f.why = "owned by uid " + std::to_string(st.st_uid) + ", neither root nor this process's user";
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    f.why = "writable by group or others";
  } else {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        f.why = std::string("cannot read it: ") + std::strerror(errno);
        break;
      }
      if (n == 0) {
        if (parseAdmittedNodes(text, &f.nodes, &f.why)) f.status = AdmittedNodesStatus::Read;
        break;
      }
      text.append(buf, static_cast<std::size_t>(n));
      // Checked per block, so a huge or growing file costs at most one buffer beyond the limit.
      if (text.size() > kGSAdmittedNodesMaxBytes) {
        f.why = "longer than any list of nodes";
        break;
      }
    }
  }
  ::close(fd);
  return f;
}

bool writeAdmittedNodesFile(const std::string& path, const std::vector<std::uint32_t>& ids,
                            std::string* why) {
  const std::string text = formatAdmittedNodes(ids);
  // In the same directory, so the rename replaces the old file in one step and readers see either
  // the old or the new list. A leftover from an interrupted write is removed first, since O_EXCL
  // would fail on it.
  const std::string temp = path + ".new";
  ::unlink(temp.c_str());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return fail(why, "cannot create " + temp + ": " + std::strerror(errno));
  // Whatever the umask, readers take only a file nobody else may write.
  bool ok = ::fchmod(fd, 0644) == 0;
  std::size_t done = 0;
  while (ok && done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // Flushed before the rename, so the final name does not come to stand for content not yet on
  // disk.
  ok = ok && ::fsync(fd) == 0;
  // Kept now because close and unlink may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (!ok) {
    ::unlink(temp.c_str());
    return fail(why, "cannot write " + temp + ": " + std::strerror(err));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(temp.c_str());
    return fail(why, "cannot rename " + temp + " to " + path + ": " + std::strerror(e));
  }
  return true;
}

}  // namespace moxa_gscl

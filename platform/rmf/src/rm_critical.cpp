/*
 * Keeps the set of online critical resources and turns it into a small text file that can be read
 * back. RMCriticalReport::set changes the set under mu_ and then publishes a fresh snapshot to the
 * sink under publishMu_. RMFormatCriticalFile and RMParseCriticalFile are the two directions of
 * the text form: a magic line, then a writer line and resource lines. RMWriteCriticalFile puts
 * that text in place by a rename. When both mutexes are needed, publishMu_ is taken before mu_.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include <tarn/tn_constants.h>

#include "moxa_rmf/RMCriticalReport.h"

namespace moxa_rmf2v {
namespace {

constexpr char kMagic[] = "qn-critical";
constexpr char kWriter[] = "writer";
constexpr char kResource[] = "resource";

// Printable ASCII without the blank, which separates fields and is allowed for on its own by the
// parser.
bool isVisible(char c) { return c > 0x20 && c < 0x7f; }

// Accepts plain decimal digits up to max; a sign, a blank or an empty field fails, and out is then
// left unwritten.
bool parseNumber(std::string_view t, std::uint64_t max, std::uint64_t* out) {
  // 20 digits are enough for the largest 64-bit value, 18446744073709551615.
  if (t.empty() || t.size() > 20) return false;
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return false;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. For max 4294967295 and v 429496729, a next digit 5
    // passes, as (max - 5) / 10 is 429496729, while 6 gives 429496728 and is refused.
    if (v > (max - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

// The first field of `line` and the rest after the blanks that follow it.
std::string_view firstField(std::string_view line, std::string_view* rest) {
  // A line without a blank is one field with an empty rest. A line that starts with a blank has an
  // empty first field, which the parser then refuses as an unknown entry.
  std::size_t i = line.find(' ');
  if (i == std::string_view::npos) {
    *rest = {};
    return line;
  }
  std::string_view head = line.substr(0, i);
  while (i < line.size() && line[i] == ' ') ++i;
  *rest = line.substr(i);
  return head;
}

std::string lineError(std::size_t n, const std::string& why) {
  return "line " + std::to_string(n) + ": " + why;
}

}  // namespace

bool RMIsCriticalOnlineState(std::uint32_t opState) {
  // The manual mode bit is masked off first, so a state compares equal with or without it.
  switch (opState & ~static_cast<std::uint32_t>(TARN_OPSTATE_MANUAL_MODE)) {
    case TARN_OPSTATE_ONLINE:
    // The pending and stuck states count as online too, so a resource on its way down is still
    // critical until it has left them.
    case TARN_OPSTATE_PENDING_ONLINE:
    case TARN_OPSTATE_PENDING_OFFLINE:
    case TARN_OPSTATE_STUCK_ONLINE:
      return true;
    default:
      return false;
  }
}

std::string RMFormatCriticalFile(const RMCriticalFile& file) {
  // The parser insists on exactly this first line's fields, so the two must change together.
  std::string text = std::string(kMagic) + " 1\n";
  text += std::string(kWriter) + " " + std::to_string(file.pid) + " " + std::to_string(file.startTime) + "\n";
  for (const RMCriticalEntry& e : file.entries)
    text += std::string(kResource) + " " + e.className + " " + e.handle + "\n";
  return text;
}

bool RMParseCriticalFile(std::string_view text, RMCriticalFile* out, std::string* error) {
  *out = RMCriticalFile{};
  // Size limits come before parsing, so an oversized file costs no work per line.
  if (text.size() > kRMCriticalMaxFile) {
    *error = "the file is larger than " + std::to_string(kRMCriticalMaxFile) + " bytes";
    return false;
  }
  // A missing line end marks a cut-off file. The loop relies on this test too: find then has a
  // '\n' to meet for each line, and end is never npos.
  if (!text.empty() && text.back() != '\n') {
    *error = "the last line has no line end";
    return false;
  }
  bool haveMagic = false, haveWriter = false;
  std::size_t n = 0, pos = 0;
  while (pos < text.size()) {
    const std::size_t end = text.find('\n', pos);
    const std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    ++n;
    if (line.size() > kRMCriticalMaxLine) {
      *error = lineError(n, "the line is too long");
      return false;
    }
    for (char c : line)
      if (!isVisible(c) && c != ' ') {
        *error = lineError(n, "the line holds a control or non-ASCII byte");
        return false;
      }
    std::string_view rest;
    const std::string_view key = firstField(line, &rest);
    // The magic must come first; writer and resource lines may follow in either order.
    if (!haveMagic) {
      if (key != kMagic || rest != "1") {
        *error = lineError(n, "the first line must be \"qn-critical 1\"");
        return false;
      }
      haveMagic = true;
    } else if (key == kWriter) {
      std::string_view start;
      const std::string_view pid = firstField(rest, &start);
      std::uint64_t p = 0, t = 0;
      // The pid must fit 32 bits, while the start time may use the full 64.
      if (haveWriter || !parseNumber(pid, 0xffffffffu, &p) || !parseNumber(start, ~0ull, &t)) {
        *error = lineError(
            n, haveWriter ? "a second writer line" : "the writer line needs a pid and a start time");
        return false;
      }
      out->pid = static_cast<std::uint32_t>(p);
      out->startTime = t;
      haveWriter = true;
    } else if (key == kResource) {
      std::string_view handle;
      // The class name ends at the first blank; the handle is the whole remainder and may hold
      // blanks itself.
      const std::string_view cls = firstField(rest, &handle);
      if (cls.empty() || handle.empty()) {
        *error = lineError(n, "a resource line needs a class name and a handle");
        return false;
      }
      // Tested before the push, so the list stops at exactly kRMCriticalMaxEntries.
      if (out->entries.size() >= kRMCriticalMaxEntries) {
        *error = lineError(n, "more than " + std::to_string(kRMCriticalMaxEntries) + " resources");
        return false;
      }
      out->entries.push_back(RMCriticalEntry{std::string(cls), std::string(handle)});
    } else {
      *error = lineError(n, "unknown entry \"" + std::string(key) + "\"");
      return false;
    }
  }
  // An empty text passes the loop untouched and is caught here. On a failure, out may hold the
  // entries read so far, so callers must go by the return value.
  if (!haveMagic || !haveWriter) {
    *error = !haveMagic ? "the file is empty" : "the writer line is missing";
    return false;
  }
  return true;
}

bool RMWriteCriticalFile(const std::string& path, const RMCriticalFile& file, std::string* error) {
  // The temporary file sits beside the target, so rename stays within one file system and a reader
  // sees the old file or the new one. The pid keeps two processes from sharing a temporary name.
  const std::string tmp = path + ".tmp." + std::to_string(::getpid());
  const std::string text = RMFormatCriticalFile(file);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    *error = tmp + ": " + std::strerror(errno);
    return false;
  }
  std::size_t done = 0;
  // write may take part of the text, so the loop goes on from done; an interrupted call is
  // repeated.
  while (done < text.size()) {
    const ssize_t w = ::write(fd, text.data() + done, text.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      *error = tmp + ": " + std::strerror(errno);
      ::close(fd);
      ::unlink(tmp.c_str());
      return false;
    }
    done += static_cast<std::size_t>(w);
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    *error = path + ": " + std::strerror(errno);
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

// Returns 0 when the process is gone or its entry can't be parsed. Together with the pid, the
// start time tells a process from a later one that got the same pid.
std::uint64_t RMProcessStartTime(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name (field 2) may hold blanks and parentheses: the fields
  // after it follow the last ')'.
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 1));
  std::string f;
  // Fields 3 .. 22: the start time is the twentieth after the name.
  for (int i = 3; i <= 22; ++i)
    if (!(fields >> f)) return 0;
  std::uint64_t v = 0;
  return parseNumber(f, ~0ull, &v) ? v : 0;
}

void RMCriticalReport::setSink(Sink sink) {
  // Holding publishMu_ over the swap and the first call keeps a concurrent publish from reaching
  // the new sink ahead of it.
  qn::MutexLock p(publishMu_);
  sink_ = std::move(sink);
  if (sink_) sink_(snapshot());
}

bool RMCriticalReport::set(const qn_resource_handle& handle, const char* className, bool online) {
  {
    qn::MutexLock lk(mu_);
    const auto it = online_.find(handle);
    // Returns false when nothing changes, so repeating a state causes no publish.
    if (online == (it != online_.end())) return false;
    if (online)
      online_.emplace(handle, className != nullptr ? className : "");
    else
      online_.erase(it);
  }
  // mu_ is released by now, because snapshot takes it again.
  publish();
  return true;
}

std::size_t RMCriticalReport::count() const {
  qn::MutexLock lk(mu_);
  return online_.size();
}

std::vector<RMCriticalEntry> RMCriticalReport::entries() const { return snapshot().entries; }

RMCriticalFile RMCriticalReport::snapshot() const {
  RMCriticalFile f;
  f.pid = static_cast<std::uint32_t>(::getpid());
  qn::MutexLock lk(mu_);
  for (const auto& [h, cls] : online_) {
    char text[CU_RSRC_HNDL_STR5_LEN];
    cu_rsrc_hndl_to_str5_1(&h, text, sizeof text);
    f.entries.push_back(RMCriticalEntry{cls, text});
  }
  return f;
}

void RMCriticalReport::publish() {
  // The snapshot is taken inside publishMu_, so when two threads change the set at once, the last
  // call to the sink carries both changes.
  qn::MutexLock p(publishMu_);
  if (sink_) sink_(snapshot());
}

}  // namespace moxa_rmf2v

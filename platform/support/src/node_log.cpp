/*
 * Writes log lines to an optional size-capped file and to syslog, or to a replacement sink when
 * one is set. nodeLog hands a line straight to writeLine, which bounds, escapes and delivers it;
 * nodeLogFrom first counts it against a window kept for its tag and source, and holds it back past
 * the burst. What was held back returns as one summary line once the window is over, which is
 * noticed only by a later logging or flush call, as no timer runs here. Both paths share one
 * process-wide state, with one lock for the output and another for the windows.
 */
#include "qn/node_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <vector>

#include "qn/clock.h"
#include "qn/mutex.h"
#include "qn/text_escape.h"

namespace qn {
namespace {

// Sources kept apart at most; past this, new sources share one window, so a
// flood of distinct names cannot grow the table.
constexpr std::size_t kMaxSources = 1024;
constexpr char kOtherSources[] = "other sources";

// `lines` stops at the burst and `dropped` counts on from there; `priority` means something only
// once `dropped` is above 0.
struct Window {
  MonoTime start;
  std::size_t lines = 0;
  std::size_t dropped = 0;
  int priority = 0;
};

// The two locks are not held together: limits are read under `mu` before `rateMu` is taken, and
// summaries are written after it is released.
struct NodeLogState {
  Mutex mu;
  int fd QN_GUARDED_BY(mu) = -1;
  std::string path QN_GUARDED_BY(mu);
  std::uint64_t size QN_GUARDED_BY(mu) = 0;
  NodeLogLimits limits QN_GUARDED_BY(mu);
  // Shared, so that writeLine can call the function outside the lock while another thread replaces
  // it.
  std::shared_ptr<std::function<void(int, const std::string&)>> sink QN_GUARDED_BY(mu);

  Mutex rateMu;
  std::map<std::string, Window> windows QN_GUARDED_BY(rateMu);  // tag + '\0' + source
};

// Never destroyed: threads may log while the process ends.
NodeLogState& state() {
  static NodeLogState* s = new NodeLogState;
  return *s;
}

// The mask strips facility bits that may be combined with the level.
const char* levelName(int priority) {
  switch (priority & LOG_PRIMASK) {
    case LOG_EMERG:
      return "emerg";
    case LOG_ALERT:
      return "alert";
    case LOG_CRIT:
      return "crit";
    case LOG_ERR:
      return "error";
    case LOG_WARNING:
      return "warning";
    case LOG_NOTICE:
      return "notice";
    case LOG_INFO:
      return "info";
    default:
      return "debug";
  }
}

int openLog(const std::string& path, bool truncate) {
  return ::open(path.c_str(),
                O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | (truncate ? O_TRUNC : 0), 0640);
}

// The file goes to "<file>.1" (replacing the one before) and a new one is
// begun, when `bytes` more would take it past the cap.
void rotateIfFull(NodeLogState& s, std::size_t bytes) QN_REQUIRES(s.mu) {
  // An empty file is not rotated, so a line longer than the cap is still written. With a cap of
  // 1000 and 950 bytes in the file, 50 more stay and 51 rotate.
  if (s.size == 0 || s.size + bytes <= s.limits.maxFileBytes) return;
  const std::string old = s.path + ".1";
  if (::rename(s.path.c_str(), old.c_str()) != 0) {
    // Cannot move it aside (a read-only folder?): begin again in place
    // rather than grow without end.
    if (::ftruncate(s.fd, 0) == 0) s.size = 0;
    return;
  }
  // Opened before the old descriptor is closed, so `s.fd` stays usable if this fails.
  const int fd = openLog(s.path, true);
  if (fd < 0) return;  // lines go on into the ".1" file; the next rotation tries again
  ::close(s.fd);
  s.fd = fd;
  s.size = 0;
}

// The escaped, bounded line to every place a line goes.
void writeLine(int priority, const std::string& rawLine) {
  NodeLogState& s = state();
  std::shared_ptr<std::function<void(int, const std::string&)>> sink;
  std::string line;
  {
    MutexLock lk(s.mu);
    // The limit counts raw bytes; escaping afterwards can lengthen the line. A newline becomes a
    // backslash and an n, so one message stays one line.
    line = escapeText(boundedField(rawLine, s.limits.maxLineBytes));
    sink = s.sink;
    if (!sink && s.fd >= 0) {
      const std::string out = nodeLogTimeStamp() + " " + levelName(priority) + " " + line + "\n";
      rotateIfFull(s, out.size());
      // One write per line; a full disk loses the line, never the daemon.
      const ssize_t n = ::write(s.fd, out.data(), out.size());
      if (n > 0) s.size += static_cast<std::uint64_t>(n);
    }
  }
  // Called without `mu`, so a sink may itself ask for the limits or the file state without waiting
  // on its own thread.
  if (sink) {
    (*sink)(priority, line);
    return;
  }
  ::syslog(priority, "%s", line.c_str());
}

std::string tagged(const char* tag, const std::string& text) {
  return (tag != nullptr && *tag != '\0') ? std::string(tag) + ": " + text : text;
}

// The first pass only measures and uses up `args`, hence the copy for the second. The extra byte
// holds the terminator and is trimmed again. Empty output or a format error gives an empty string.
std::string formatted(const char* fmt, va_list args) {
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, fmt, args);
  std::string text;
  if (n > 0) {
    text.resize(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(text.data(), text.size(), fmt, again);
    text.resize(static_cast<std::size_t>(n));
  }
  va_end(again);
  return text;
}

struct Summary {
  int priority;
  std::string line;
};

// Ends the windows that are over at `now`, with a summary for each that
// left lines out.
void endWindows(NodeLogState& s, MonoTime now, std::chrono::seconds length, std::vector<Summary>* out)
    QN_REQUIRES(s.rateMu) {
  for (auto it = s.windows.begin(); it != s.windows.end();) {
    if (now - it->second.start < length) {
      ++it;
      continue;
    }
    if (it->second.dropped > 0) {
      // The tag comes from a C string and holds no NUL, so the first one is the separator even if
      // the source contains others.
      const std::size_t cut = it->first.find('\0');
      const std::string tag = it->first.substr(0, cut);
      const std::string source = it->first.substr(cut + 1);
      out->push_back(
          {it->second.priority,
           tagged(tag.c_str(), source + ": " + std::to_string(it->second.dropped) +
                                   " more like this in the last " + std::to_string(length.count()) + " s")});
    }
    it = s.windows.erase(it);
  }
}

}  // namespace

// An empty path turns the file off and succeeds. A failed open returns false and also closes the
// file used until then. Existing content is kept and counts towards the cap.
bool setNodeLogFile(const std::string& path, std::string* error) {
  int fd = -1;
  std::uint64_t size = 0;
  if (!path.empty()) {
    fd = openLog(path, false);
    if (fd < 0) {
      if (error != nullptr) *error = path + ": " + std::strerror(errno);
    } else {
      struct stat st {};
      if (::fstat(fd, &st) == 0) size = static_cast<std::uint64_t>(st.st_size);
    }
  }
  NodeLogState& s = state();
  MutexLock lk(s.mu);
  if (s.fd >= 0) ::close(s.fd);
  s.fd = fd;
  s.path = fd >= 0 ? path : std::string();
  s.size = size;
  return path.empty() || fd >= 0;
}

bool nodeLogHasFile() {
  NodeLogState& s = state();
  MutexLock lk(s.mu);
  return s.fd >= 0;
}

void setNodeLogLimits(const NodeLogLimits& limits) {
  NodeLogState& s = state();
  MutexLock lk(s.mu);
  s.limits = limits;
}

NodeLogLimits nodeLogLimits() {
  NodeLogState& s = state();
  MutexLock lk(s.mu);
  return s.limits;
}

// An empty function removes the sink, and lines go to the file and syslog again.
void setNodeLogSink(std::function<void(int, const std::string&)> sink) {
  NodeLogState& s = state();
  MutexLock lk(s.mu);
  s.sink = sink ? std::make_shared<std::function<void(int, const std::string&)>>(std::move(sink)) : nullptr;
}

std::string nodeLogTimeStamp() {
  const auto now = clock().wallNow();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms < 0 ? ms + 1000 : ms));
  return buf;
}

// Works on any path and leaves the logger's own state alone. A missing file, a symbolic link or a
// file of exactly `maxBytes` counts as success; only a failed rename returns false.
bool rotateLogFile(const std::string& path, std::uint64_t maxBytes) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return true;
  if (static_cast<std::uint64_t>(st.st_size) <= maxBytes) return true;
  return ::rename(path.c_str(), (path + ".1").c_str()) == 0;
}

void flushNodeLog() {
  NodeLogState& s = state();
  const std::chrono::seconds length = nodeLogLimits().window;
  std::vector<Summary> summaries;
  {
    MutexLock lk(s.rateMu);
    if (s.windows.empty()) return;
    endWindows(s, clock().now(), length, &summaries);
  }
  for (const Summary& sum : summaries) writeLine(sum.priority, sum.line);
}

// Not rate limited. Summaries already due are written ahead of the new line.
void nodeLog(int priority, const char* tag, const std::string& text) {
  flushNodeLog();
  writeLine(priority, tagged(tag, text));
}

void nodeLogf(int priority, const char* tag, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  const std::string text = formatted(fmt, args);
  va_end(args);
  nodeLog(priority, tag, text);
}

// With a burst of 3, five lines in one window give three written and two counted, later summed up
// as "2 more like this". Later lines do not extend the window, which runs from its first line.
void nodeLogFrom(int priority, const char* tag, const std::string& source, const std::string& text) {
  NodeLogState& s = state();
  const NodeLogLimits limits = nodeLogLimits();
  std::vector<Summary> summaries;
  bool write = true;
  {
    MutexLock lk(s.rateMu);
    const MonoTime now = clock().now();
    if (!s.windows.empty()) endWindows(s, now, limits.window, &summaries);
    // Long sources share a window when their kept beginning and the count of bytes cut off are
    // both equal.
    std::string key = std::string(tag != nullptr ? tag : "") + '\0' + boundedField(source, 64);
    // A source already in the table keeps its own window when the table is full; new ones share
    // one per tag.
    if (s.windows.size() >= kMaxSources && s.windows.count(key) == 0) {
      key = std::string(tag != nullptr ? tag : "") + '\0' + kOtherSources;
    }
    auto [it, fresh] = s.windows.try_emplace(key);
    if (fresh) it->second.start = now;
    Window& w = it->second;
    if (w.lines >= limits.burst) {
      // A lower number is more urgent: an error (3) replaces a warning (4).
      ++w.dropped;
      // The summary carries the most urgent level it stands for.
      if (w.dropped == 1 || (priority & LOG_PRIMASK) < (w.priority & LOG_PRIMASK)) w.priority = priority;
      write = false;
    } else {
      ++w.lines;
    }
  }
  // The old window's summary goes out before the line that begins the next one.
  for (const Summary& sum : summaries) writeLine(sum.priority, sum.line);
  if (write) writeLine(priority, tagged(tag, text));
}

void nodeLogFromf(int priority, const char* tag, const std::string& source, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  const std::string text = formatted(fmt, args);
  va_end(args);
  nodeLogFrom(priority, tag, source, text);
}

}  // namespace qn

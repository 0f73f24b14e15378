#include "qn/node_log.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "qn/clock.h"
#include "qn/mutex.h"

namespace qn {
namespace {

struct NodeLogState {
  Mutex mu;
  int fd QN_GUARDED_BY(mu) = -1;
  std::shared_ptr<std::function<void(int, const std::string&)>> sink QN_GUARDED_BY(mu);
};

// Never destroyed: threads may log while the process ends.
NodeLogState& state() {
  static NodeLogState* s = new NodeLogState;
  return *s;
}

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

}  // namespace

bool setNodeLogFile(const std::string& path, std::string* error) {
  int fd = -1;
  if (!path.empty()) {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0640);
    if (fd < 0) {
      if (error != nullptr) *error = path + ": " + std::strerror(errno);
    }
  }
  NodeLogState& s = state();
  MutexLock lk(s.mu);
  if (s.fd >= 0) ::close(s.fd);
  s.fd = fd;
  return path.empty() || fd >= 0;
}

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

void nodeLog(int priority, const char* tag, const std::string& text) {
  const std::string line = (tag != nullptr && *tag != '\0') ? std::string(tag) + ": " + text : text;
  NodeLogState& s = state();
  std::shared_ptr<std::function<void(int, const std::string&)>> sink;
  {
    MutexLock lk(s.mu);
    sink = s.sink;
    if (!sink && s.fd >= 0) {
      const std::string out = nodeLogTimeStamp() + " " + levelName(priority) + " " + line + "\n";
      // One write per line; a full disk loses the line, never the daemon.
      [[maybe_unused]] const ssize_t n = ::write(s.fd, out.data(), out.size());
    }
  }
  if (sink) {
    (*sink)(priority, line);
    return;
  }
  ::syslog(priority, "%s", line.c_str());
}

void nodeLogf(int priority, const char* tag, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, fmt, args);
  va_end(args);
  std::string text;
  if (n > 0) {
    text.resize(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(text.data(), text.size(), fmt, again);
    text.resize(static_cast<std::size_t>(n));
  }
  va_end(again);
  nodeLog(priority, tag, text);
}

}  // namespace qn

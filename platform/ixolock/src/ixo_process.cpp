#include "ixo_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The whole of a small /proc file (empty when it cannot be read).
bool readProcFile(const std::string& path, std::string* out) {
  out->clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out->append(buf, static_cast<std::size_t>(n));
    // A command line longer than this says nothing more to the check.
    if (out->size() > 64 * 1024) break;
  }
  ::close(fd);
  return true;
}

// The real user id and whether the process has ended (zombie or dead),
// from its status file; false when it is gone.
bool statusOf(const std::string& dir, uid_t* uid, bool* ended) {
  std::string status;
  if (!readProcFile(dir + "/status", &status) || status.empty()) return false;
  bool haveUid = false;
  *ended = false;
  std::size_t at = 0;
  while (at < status.size()) {
    std::size_t end = status.find('\n', at);
    if (end == std::string::npos) end = status.size();
    const std::string line = status.substr(at, end - at);
    if (line.compare(0, 6, "State:") == 0) {
      const std::size_t p = line.find_first_not_of(" \t", 6);
      *ended = p != std::string::npos && (line[p] == 'Z' || line[p] == 'X');
    } else if (line.compare(0, 4, "Uid:") == 0) {
      char* stop = nullptr;
      const unsigned long v = std::strtoul(line.c_str() + 4, &stop, 10);
      if (stop != line.c_str() + 4) {
        *uid = static_cast<uid_t>(v);
        haveUid = true;
      }
    }
    at = end + 1;
  }
  return haveUid;
}

// Whether the command line (NUL-separated arguments) is `wanted`, or
// begins with it followed by a blank, once its arguments are joined by
// single blanks.
bool commandLineMatches(const std::string& raw, const char* wanted) {
  std::string joined = raw;
  while (!joined.empty() && joined.back() == '\0') joined.pop_back();
  for (char& c : joined)
    if (c == '\0') c = ' ';
  const std::size_t n = std::strlen(wanted);
  if (joined.size() < n || joined.compare(0, n, wanted) != 0) return false;
  return joined.size() == n || joined[n] == ' ';
}

}  // namespace

extern "C" int ixo_checkcommand(const char* processString, uid_t uid, pid_t pid, int flags) {
  if (flags != 0 || pid < 0) return IXO_PROCESS_UNKNOWN;
  if (pid != 0) {
    uid_t owner = 0;
    bool ended = false;
    const std::string dir = "/proc/" + std::to_string(pid);
    if (!statusOf(dir, &owner, &ended)) return IXO_PROCESS_NOT_FOUND;
    return !ended && owner == uid ? IXO_PROCESS_FOUND : IXO_PROCESS_NOT_FOUND;
  }
  if (processString == nullptr || processString[0] == '\0') return IXO_PROCESS_UNKNOWN;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return IXO_PROCESS_UNKNOWN;
  int answer = IXO_PROCESS_NOT_FOUND;
  const pid_t self = ::getpid();
  while (const dirent* e = ::readdir(proc)) {
    if (!std::isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
    char* stop = nullptr;
    const long p = std::strtol(e->d_name, &stop, 10);
    if (stop == nullptr || *stop != '\0' || p <= 0 || p == self) continue;
    const std::string dir = std::string("/proc/") + e->d_name;
    uid_t owner = 0;
    bool ended = false;
    if (!statusOf(dir, &owner, &ended) || ended || owner != uid) continue;
    std::string cmdline;
    if (!readProcFile(dir + "/cmdline", &cmdline) || cmdline.empty()) continue;
    if (commandLineMatches(cmdline, processString)) {
      answer = IXO_PROCESS_FOUND;
      break;
    }
  }
  ::closedir(proc);
  return answer;
}

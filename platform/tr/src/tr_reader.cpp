#include "moxa_base/CTraceReader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "qn/root_path.h"
#include "tr.h"
#include "tr_file.h"

namespace moxa_base {

namespace {

constexpr std::string_view kCutMark = " [cut]\n";

// O_NONBLOCK: something other than a file in the trace's place (a FIFO)
// must not hold the reader up; it is refused below.
int openHalf(const std::string& path, int* error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    *error = errno;
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) return fd;
  *error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  ::close(fd);
  return -1;
}

bool sameFile(int a, int b) {
  struct stat sa, sb;
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The length of `text` cut to at most `max` bytes without splitting a UTF-8
// character.
std::size_t cutLength(std::string_view text, std::size_t max) {
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return n;
}

}  // namespace

CTraceReader::~CTraceReader() { closeHalves(); }

void CTraceReader::closeHalves() {
  if (current_ >= 0) ::close(current_);
  if (older_ >= 0) ::close(older_);
  current_ = older_ = -1;
}

int CTraceReader::open(const char* path) {
  if (path == nullptr || path[0] != '/' || current_ >= 0 || older_ >= 0) return TR_E_ARGUMENT;
  const std::string resolved = qn::rootPath(path);
  if (resolved.empty() || resolved.size() + tr_detail::kOldSuffix.size() >= TR_MAX_PATH) return TR_E_TOO_LONG;
  int olderError = 0;
  current_ = openHalf(resolved, &error_);
  older_ = openHalf(resolved + std::string(tr_detail::kOldSuffix), &olderError);
  if (current_ >= 0 && older_ >= 0 && sameFile(current_, older_)) {
    // Wrapped between the two opens: the file opened first is now the
    // older half, and it holds everything before the new file.
    ::close(older_);
    older_ = -1;
  }
  if (current_ < 0 && older_ < 0) return TR_E_FILE;
  error_ = 0;
  return TR_OK;
}

bool CTraceReader::forEachLine(const std::function<bool(std::string_view line)>& line) {
  const bool ok = (older_ < 0 || readHalf(older_, line)) && (current_ < 0 || readHalf(current_, line));
  closeHalves();
  return ok;
}

bool CTraceReader::readHalf(int fd, const std::function<bool(std::string_view)>& line) {
  std::string pending;  // the start of the line being read
  bool cut = false;     // the line being read was already handed on cut
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return true;  // an unfinished tail stays out
    if (n < 0) {
      if (errno == EINTR) continue;
      error_ = errno;
      return false;
    }
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      const std::size_t end = chunk.find('\n');
      const std::string_view piece = chunk.substr(0, end == std::string_view::npos ? chunk.size() : end + 1);
      chunk.remove_prefix(piece.size());
      const bool whole = piece.back() == '\n';
      if (cut) {
        cut = !whole;
        continue;
      }
      if (pending.size() + piece.size() - (whole ? 1 : 0) > kMaxLine) {
        pending.append(piece);
        pending.resize(cutLength(pending, kMaxLine));
        pending.append(kCutMark);
        if (!line(pending)) return false;
        pending.clear();
        cut = !whole;
        continue;
      }
      if (!whole) {
        pending.append(piece);
      } else if (pending.empty()) {
        if (!line(piece)) return false;
      } else {
        pending.append(piece);
        if (!line(pending)) return false;
        pending.clear();
      }
    }
  }
}

}  // namespace moxa_base

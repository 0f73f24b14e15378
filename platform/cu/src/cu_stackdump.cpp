#include "cu_stackdump.h"

#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS, SIGTRAP};
constexpr int kMaxFrames = 64;

std::atomic<bool> enabled{false};

// Only async-signal-safe calls below: write(2) and backtrace, which was
// called once at enable time so that it does not load anything here.
void writeText(const char* s) {
  size_t len = std::strlen(s);
  while (len > 0) {
    ssize_t n = write(STDERR_FILENO, s, len);
    if (n <= 0) return;
    s += n;
    len -= static_cast<size_t>(n);
  }
}

void writeNumber(long v) {
  char buf[24];
  char* p = buf + sizeof buf;
  *--p = '\0';
  bool negative = v < 0;
  unsigned long u = negative ? 0ul - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
  do {
    *--p = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (negative) *--p = '-';
  writeText(p);
}

const char* signalName(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGILL:
      return "SIGILL";
    case SIGFPE:
      return "SIGFPE";
    case SIGABRT:
      return "SIGABRT";
    case SIGSYS:
      return "SIGSYS";
    case SIGTRAP:
      return "SIGTRAP";
    default:
      return "signal";
  }
}

void onFatalSignal(int sig, siginfo_t*, void*) {
  const int savedErrno = errno;
  writeText("Fatal signal ");
  writeNumber(sig);
  writeText(" (");
  writeText(signalName(sig));
  writeText(") in process ");
  writeNumber(static_cast<long>(getpid()));
  writeText("; stack:\n");
  void* frames[kMaxFrames];
  int n = backtrace(frames, kMaxFrames);
  backtrace_symbols_fd(frames, n, STDERR_FILENO);
  writeText("End of stack\n");
  // Default action again, then the same signal: it is delivered when this
  // handler returns (it is blocked while the handler runs), and a fault
  // raised by an instruction happens again on return in any case.
  signal(sig, SIG_DFL);
  raise(sig);
  errno = savedErrno;
}

}  // namespace

extern "C" int cu_stackdump_enable_1(void) {
  bool expected = false;
  if (!enabled.compare_exchange_strong(expected, true)) return CU_OK;
  void* warm[2];
  (void)backtrace(warm, 2);

  static char* altStack = nullptr;
  const size_t altSize = 64 * 1024;
  altStack = static_cast<char*>(malloc(altSize));  // kept for the life of the process
  if (altStack != nullptr) {
    stack_t ss;
    std::memset(&ss, 0, sizeof ss);
    ss.ss_sp = altStack;
    ss.ss_size = altSize;
    if (sigaltstack(&ss, nullptr) != 0) {
      free(altStack);
      altStack = nullptr;
    }
  }
  int rc = CU_OK;
  for (int sig : kSignals) {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = onFatalSignal;
    sa.sa_flags = SA_SIGINFO | (altStack != nullptr ? SA_ONSTACK : 0);
    sigemptyset(&sa.sa_mask);
    if (sigaction(sig, &sa, nullptr) != 0) rc = CU_ERESOURCE;
  }
  return rc;
}

// The command the runner benchmark starts to time the runner's hops: it
// writes two CLOCK_MONOTONIC times in nanoseconds, "<first> <last>\n", to
// the file its argument names; <first> is read as its first act, <last>
// just before it writes and exits. Linked statically, so the loader adds
// next to nothing before the first time is read.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

namespace {
long long nowNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}
}  // namespace

int main(int argc, char** argv) {
  const long long first = nowNs();
  if (argc < 2) return 2;
  const int fd = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return 3;
  char line[64];
  const long long last = nowNs();
  const int n = std::snprintf(line, sizeof line, "%lld %lld\n", first, last);
  const bool ok = n > 0 && write(fd, line, static_cast<std::size_t>(n)) == n;
  _exit(ok ? 0 : 4);
}

// Helpers of the socket transport's tests: frames built by hand, a poll
// seam that moves the library's virtual clock instead of waiting, a
// temporary root with a fresh configuration, and bounded readiness waits.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ed_threads.h"
#include "eipc.h"
#include "vek_config_internal.h"
#include "vek_config.h"

namespace edsock {

namespace fs = std::filesystem;

inline std::string Frame(std::string_view payload, std::string_view tag = EIPC_TAG_DATA, uint32_t kind = 0,
                         uint32_t code = 0) {
  std::string f(tag);
  auto put = [&f](uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) f.push_back(static_cast<char>((v >> s) & 0xff));
  };
  uint32_t len = static_cast<uint32_t>(payload.size());
  put(code), put(0), put(0), put(kind), put(0), put(len), put(len < 4 ? len : 4);
  f.append(payload);
  return f;
}

// In place of poll(2): looks without waiting and, when nothing is ready,
// sleeps through the library's clock seam (instant under a virtual clock in
// auto mode) for the wait asked for. Counts the waits that were asked for.
struct VirtualPoll {
  VirtualPoll() {
    count() = 0;
    eipc_set_poll(&Poll);
  }
  ~VirtualPoll() { eipc_set_poll(nullptr); }
  static int& count() {
    static int n = 0;
    return n;
  }
  static int Poll(struct pollfd* fds, nfds_t n, int timeout_ms) {
    int rc = ::poll(fds, n, 0);
    if (rc != 0 || timeout_ms == 0) return rc;
    if (timeout_ms < 0) return ::poll(fds, n, -1);
    ++count();
    doSleepMs(static_cast<uint32_t>(timeout_ms) * 1000u);
    return ::poll(fds, n, 0);
  }
};

// A bounded real-time wait for something another thread or process does.
inline bool WaitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

inline bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

// A temporary root (QN_ROOT) and an empty process-wide configuration.
class TempRoot {
 public:
  TempRoot() {
    char tmpl[] = "/tmp/edc_sock_XXXXXX";
    if (::mkdtemp(tmpl)) dir_ = tmpl;
    ::setenv("QN_ROOT", dir_.c_str(), 1);
    vek_config_reset();
    vek_agent_init(nullptr);
  }
  ~TempRoot() {
    vek_config_reset();
    ::unsetenv("QN_ROOT");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const fs::path& dir() const { return dir_; }
  std::string Write(const std::string& name, const std::vector<std::string>& lines) const {
    fs::path p = dir_ / name;
    std::ofstream out(p);
    for (const auto& l : lines) out << l << "\n";
    return p.string();
  }

 private:
  fs::path dir_;
};

}  // namespace edsock

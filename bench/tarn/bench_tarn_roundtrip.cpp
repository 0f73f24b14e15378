// A local Tarn query beside a bare Unix-socket round trip, each between two
// processes: a child process runs moxad's server and a resource manager
// with one resource (and an echo for the bare round trips); this process is
// the client. Each run times N bare round trips, then N queries (or, with
// --alternate, one of each in turn, so that both see the same load of a
// shared host). Prints, run by run, the first round trip of each kind apart
// from the later ones (their median and mean) and the ratio of the medians;
// the first run is the cold one.
//
//   bench_tarn_roundtrip [N] [--runs=R] [--alternate]   (defaults 2000, 3)
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "moxa_rmf/RMClassDef.h"
#include "moxa_rmf/RMRccp.h"
#include "moxa_rmf/RMRcp.h"
#include "moxa_rmf/RMRmcp.h"
#include "tarn/QUIV.h"
#include "tarn/ResourceManagerLink.h"
#include "tarn/TarnServer.h"

namespace {

using namespace moxa_rmf2v;
using Clock = std::chrono::steady_clock;

constexpr char kClass[] = "Quor.BenchTrip";
const moxa_rmf::RMPersAttrDefs kAttrs[] = {
    {"ResourceHandle", QN_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0x32, {0x06}},
    {"Name", QN_CHAR_PTR, nullptr, nullptr, 0, 0x07, {0x06}},
};
const std::uint8_t kInvalid[] = {0x01};
const moxa_rmf::RMClassDef kDef = {kClass,  0x3d, kInvalid, nullptr, nullptr, nullptr, 0,       kAttrs, 2,
                                   nullptr, 0,    nullptr,  0,       nullptr, 0,       nullptr, 0};

class Rccp : public RMRccp {
 public:
  explicit Rccp(RMRmcp* r) : RMRccp(&kDef, r, 0) {}
  RMRcp* createRCP(const qn_resource_handle* h, const rm_attribute_value*, std::uint32_t) override {
    return new RMRcp(h, this);
  }
};
class Rmcp : public RMRmcp {
 public:
  Rmcp() : RMRmcp("Quor.BenchTripRMd", 1, nullptr, 0, 0) {}
  ~Rmcp() override { cleanup(); }
};

// The child: server, manager and echo, until its parent closes `control`.
[[noreturn]] void serve(int control, int echo) {
  tarn::TarnServerConfig config;
  config.local = tarn::TarnNode{1, 0x11, "node1"};
  RMNodeIdentity id;
  id.clusterName = config.clusterName;
  id.nodeName = config.local.nodeName;
  id.nodeNumber = config.local.nodeNumber;
  id.nodeId = config.local.nodeId;
  RMSetNodeIdentity(id);
  std::string error;
  auto server = std::make_unique<tarn::TarnServer>(config);
  if (!server->start(&error)) {
    std::fprintf(stderr, "server: %s\n", error.c_str());
    _exit(2);
  }
  auto rmcp = std::make_unique<Rmcp>();
  new Rccp(rmcp.get());
  rmcp->start(nullptr);
  auto link = tarn::ResourceManagerLink::connect(rmcp.get(), {kClass}, &error);
  if (!link) {
    std::fprintf(stderr, "manager: %s\n", error.c_str());
    _exit(2);
  }
  std::thread echoer([echo] {
    char buf[256];
    for (;;) {
      const ssize_t n = ::read(echo, buf, sizeof buf);
      if (n <= 0) return;
      if (::write(echo, buf, static_cast<std::size_t>(n)) != n) return;
    }
  });
  const char ready = 'r';
  if (::write(control, &ready, 1) != 1) _exit(2);
  char c;
  while (::read(control, &c, 1) > 0) {
  }
  ::shutdown(echo, SHUT_RDWR);
  echoer.join();
  link.reset();
  rmcp.reset();
  server.reset();
  _exit(0);
}

struct Figures {
  double first = 0;
  double median = 0;
  double mean = 0;
};

Figures figures(std::vector<double> us) {
  Figures f;
  if (us.empty()) return f;
  f.first = us.front();
  std::vector<double> later(us.begin() + 1, us.end());
  if (later.empty()) later.push_back(f.first);
  f.mean = std::accumulate(later.begin(), later.end(), 0.0) / static_cast<double>(later.size());
  std::nth_element(later.begin(), later.begin() + static_cast<long>(later.size() / 2), later.end());
  f.median = later[later.size() / 2];
  return f;
}

double since(Clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

// One bare round trip of `size` bytes through the echo.
bool bareTrip(int fd, const char* msg, char* back, std::size_t size, std::vector<double>* us) {
  const auto t0 = Clock::now();
  if (::write(fd, msg, size) != static_cast<ssize_t>(size)) return false;
  std::size_t got = 0;
  while (got < size) {
    const ssize_t r = ::read(fd, back + got, size - got);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  us->push_back(since(t0));
  return true;
}

// A whole decimal number and nothing else ("1x" or "4k" is not one).
bool wholeNumber(const char* text, int* out) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < INT_MIN || v > INT_MAX) return false;
  *out = static_cast<int>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int n = 2000;
  int runs = 3;
  bool alternate = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--alternate") {
      alternate = true;
    } else if (arg.rfind("--runs=", 0) == 0 && wholeNumber(arg.c_str() + 7, &runs)) {
      runs = std::max(1, runs);
    } else if (wholeNumber(arg.c_str(), &n)) {
      n = std::max(2, n);
    } else {
      std::fprintf(
          stderr,
          "bench_tarn_roundtrip: not a count: %s\nbench_tarn_roundtrip [N] [--runs=R] [--alternate]\n",
          arg.c_str());
      return 1;
    }
  }
  char tmpl[] = "/tmp/bench_tarn_trip_XXXXXX";
  const std::string root = ::mkdtemp(tmpl);
  ::setenv("QN_ROOT", root.c_str(), 1);
  int control[2], echo[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, control) != 0 ||
      ::socketpair(AF_UNIX, SOCK_STREAM, 0, echo) != 0) {
    std::perror("socketpair");
    return 2;
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(control[0]);
    ::close(echo[0]);
    serve(control[1], echo[1]);
  }
  ::close(control[1]);
  ::close(echo[1]);
  char ready = 0;
  if (::read(control[0], &ready, 1) != 1) {
    std::fprintf(stderr, "the server process did not come up\n");
    return 2;
  }

  int rc = 0;
  {
    // As moxa's queries do: synchronous requests, no dispatch thread.
    QUIVSessionV1 session(QUIVTrace::QUIV_TRACE_LEVEL_FYI, nullptr, 0, TN_SESSION_OPTS_SR_SCOPE);
    tn_attribute_t a{};
    a.tn_at_name = const_cast<char*>("Name");
    a.tn_at_dtype = QN_CHAR_PTR;
    a.tn_at_value.str = const_cast<char*>("trip");
    QUIVDefineResourceRequestV1 define(kClass, &a, 1);
    QUIVDefineResourceResponseV1 defined;
    session.submitRequest(&define, &defined);
    const qn_resource_handle handle = defined.getResponse(0)->tn_rsrc_hndl;
    const char* names[] = {"Name"};
    auto query = [&](std::vector<double>* us) {
      const auto t0 = Clock::now();
      QUIVQueryPersistentRsrcAttrsRequestV1 q(handle, names, 1);
      QUIVQueryResourceResponseV1 r;
      session.submitRequest(&q, &r);
      us->push_back(since(t0));
      if (r.getErrorNumber() == 0) return true;
      std::fprintf(stderr, "query failed: %s\n", r.getErrorMessage());
      return false;
    };
    char msg[96] = {};
    char back[96];
    std::printf("%d round trips of each kind per run, between two processes (microseconds)\n", n);
    std::printf("%-6s %-22s %10s %10s %10s %8s\n", "run", "", "first", "median", "mean", "ratio");
    for (int run = 1; run <= runs && rc == 0; ++run) {
      std::vector<double> bare, tarnTrips;
      if (alternate) {
        // One of each kind in turn: both see the same load of a shared host.
        for (int i = 0; i < n && rc == 0; ++i) {
          if (!bareTrip(echo[0], msg, back, sizeof msg, &bare)) rc = 2;
          if (rc == 0 && !query(&tarnTrips)) rc = 1;
        }
      } else {
        for (int i = 0; i < n && rc == 0; ++i) {
          if (!bareTrip(echo[0], msg, back, sizeof msg, &bare)) rc = 2;
        }
        for (int i = 0; i < n && rc == 0; ++i) {
          if (!query(&tarnTrips)) rc = 1;
        }
      }
      const Figures fb = figures(bare), ft = figures(tarnTrips);
      std::printf("%-6d %-22s %10.1f %10.1f %10.1f\n", run, "bare Unix socket", fb.first, fb.median, fb.mean);
      std::printf("%-6d %-22s %10.1f %10.1f %10.1f %8.2f\n", run, "Tarn query via moxad", ft.first, ft.median,
                  ft.mean, ft.median / fb.median);
    }
    session.close();
  }
  ::close(echo[0]);
  ::close(control[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  std::filesystem::remove_all(root);

  return rc;
}

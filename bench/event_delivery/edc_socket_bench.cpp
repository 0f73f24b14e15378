// Events per second from a delivery handle to the event-server stand-in on
// loopback, connection-oriented (one connection for the whole run) and
// connectionless (a connect per event), for 200-byte event texts. Each
// iteration is one vek_put_event; the server's store is kept in memory.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "qn/eventd/event_server.h"
#include "vek_api.h"

namespace fs = std::filesystem;

namespace {

// Pads to one character short of `size` and then closes the quote: for 200 the loop stops at 199.
// A size below the fixed prefix gives the prefix and the quote, longer than asked.
std::string EventText(size_t size) {
  std::string text =
      "Arvolen_Resource_Status_Change;severity=WARNING;ax_event_reason=[OpState];"
      "ax_resource_name='Quor.Application:web:n1';ax_resource_type=Fixed;msg='";
  while (text.size() + 1 < size) text += 'x';
  text += "'";
  return text;
}

// Owns a server, a configuration file in a temporary root and the handle that connects the two. If
// the server does not start, the constructor returns early and handle() stays null, which callers
// must test before they put.
class SocketFixture {
 public:
  explicit SocketFixture(bool connection_oriented) {
    char tmpl[] = "/tmp/edc_sock_bench_XXXXXX";
    root_ = mkdtemp(tmpl);
    setenv("QN_ROOT", root_.c_str(), 1);
    std::string error;
    server_ = std::make_unique<qn::eventd::EventServer>(qn::eventd::Options{});
    if (!server_->start(&error)) return;
    std::string config = (root_ / "vek.conf").string();
    std::ofstream out(config);
    // The port is known only from the running server, so the configuration is written after
    // start(). Without the ConnectionMode line the handle uses its default mode, the
    // connectionless case.
    out << "BufferEvents=NO\nTransportList=s\nsType=SOCKET\nsChannels=c\ncServerLocation=127.0.0.1\n"
        << "cPort=" << server_->port() << "\n"
        << (connection_oriented ? "ConnectionMode=co\n" : "");
    // Closing flushes the text to disk before the handle's creation reads the file.
    out.close();
    handle_ = vek_create_handle_c(config.c_str(), nullptr, 0, 0, 2, VEK_DELIVERY_MODE_SEND);
  }
  // The handle goes before the server, so the sender is finished while its peer still exists.
  ~SocketFixture() {
    vek_destroy_handle(handle_);
    server_.reset();
    unsetenv("QN_ROOT");
    fs::remove_all(root_);
  }
  VekHandle* handle() const { return handle_; }
  qn::eventd::EventServer& server() { return *server_; }

 private:
  fs::path root_;
  std::unique_ptr<qn::eventd::EventServer> server_;
  VekHandle* handle_ = nullptr;
};

// Each call builds a new server, so the frame count starts at zero and covers this run only.
void PutToLoopbackServer(benchmark::State& state, bool connection_oriented) {
  SocketFixture f(connection_oriented);
  if (!f.handle()) {
    state.SkipWithError("no delivery handle");
    return;
  }
  const std::string text = EventText(200);
  for (auto _ : state) {
    if (vek_put_event(f.handle(), text.c_str()) <= 0) {
      state.SkipWithError("an event was not delivered");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  // Every event reached the server (outside the timed loop).
  f.server().waitForFrames(static_cast<size_t>(state.iterations()), std::chrono::seconds(30));
  // A plain total, not a rate. If the wait above runs into its 30 seconds, the missing events show
  // as a value below the iteration count.
  state.counters["received"] = static_cast<double>(f.server().stats().frames);
}

void BM_SocketPutConnectionOriented(benchmark::State& state) { PutToLoopbackServer(state, true); }
void BM_SocketPutConnectionless(benchmark::State& state) { PutToLoopbackServer(state, false); }

BENCHMARK(BM_SocketPutConnectionOriented);
BENCHMARK(BM_SocketPutConnectionless);

}  // namespace

BENCHMARK_MAIN();

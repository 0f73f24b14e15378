// Events per second over TLS from a delivery handle to the event-server
// stand-in on loopback, against the same run in the clear: one
// connection-oriented session for the whole run, 200-byte event texts.
// The certificates are made when the benchmark starts.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "ed_vtl.h"
#include "qn/eventd/event_server.h"
#include "vek_api.h"
#include "vtl_test_pki.h"

namespace fs = std::filesystem;

namespace {

// Runs the same server and handle setup with or without TLS, so that the difference between the
// two results is the cost of TLS. As long as the server has not started, handle() is null.
class SslFixture {
 public:
  explicit SslFixture(bool secured) {
    char tmpl[] = "/tmp/edc_ssl_bench_XXXXXX";
    root_ = mkdtemp(tmpl);
    setenv("QN_ROOT", root_.c_str(), 1);
    qn::eventd::Options opt;
    if (secured) {
      // The library path is set before the server and the handle are created, the two users of TLS
      // here.
      ed_vtl_set_library_path(VTL7SSL_PATH);
      vtltest::Cert ca = vtltest::MakeAuthority("Bench Authority");
      vtltest::Cert leaf = vtltest::MakeLeaf(ca, "server", {"localhost"}, {"127.0.0.1"});
      vtltest::WriteKeystore((root_ / "etc/vek/client").string(), {&ca}, nullptr);
      opt.tlsCertFile = (root_ / "server.pem").string();
      opt.tlsKeyFile = (root_ / "server.key").string();
      // The options carry only paths, so both files must exist before the server is started with
      // them.
      vtltest::WriteFile(opt.tlsCertFile, leaf.certPem());
      vtltest::WriteFile(opt.tlsKeyFile, leaf.keyPem());
    }
    server_ = std::make_unique<qn::eventd::EventServer>(opt);
    std::string error;
    if (!server_->start(&error)) return;
    std::string config = (root_ / "vek.conf").string();
    std::ofstream out(config);
    // Only the transport type and the keystore line differ between the two runs; both keep one
    // connection open. The keystore path is written without the temporary root, which QN_ROOT
    // supplies.
    out << "BufferEvents=NO\nTransportList=s\nsType=" << (secured ? "SSL" : "SOCKET")
        << "\nsChannels=c\ncServerLocation=127.0.0.1\nConnectionMode=co\n"
        << "cPort=" << server_->port() << "\n"
        << (secured ? "cSSLKeystore=/etc/vek/client\n" : "");
    out.close();
    handle_ = vek_create_handle_c(config.c_str(), nullptr, 0, 0, 2, VEK_DELIVERY_MODE_SEND);
  }
  // Handle first, then server, and the directory last, since it holds the certificates and the
  // configuration both were set up from.
  ~SslFixture() {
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

// Shared body of both benchmarks. Certificates, server and handle are made before the loop, so
// their cost is not measured.
void Put(benchmark::State& state, bool secured) {
  SslFixture f(secured);
  if (!f.handle()) {
    state.SkipWithError("no delivery handle");
    return;
  }
  std::string text = "Arvolen_Resource_Status_Change;severity=WARNING;msg='";
  while (text.size() + 1 < 200) text += 'x';
  // The padding stops at 199 characters, so the closing quote makes exactly 200.
  text += "'";
  for (auto _ : state) {
    if (vek_put_event(f.handle(), text.c_str()) <= 0) {
      state.SkipWithError("an event was not delivered");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  // A successful put does not show that the server has read the event, so the count is taken only
  // after waiting for one frame per iteration, for 30 seconds at most.
  f.server().waitForFrames(static_cast<size_t>(state.iterations()), std::chrono::seconds(30));
  state.counters["received"] = static_cast<double>(f.server().stats().frames);
}

void BM_PutOverTls(benchmark::State& state) { Put(state, true); }
void BM_PutInTheClear(benchmark::State& state) { Put(state, false); }

BENCHMARK(BM_PutOverTls);
BENCHMARK(BM_PutInTheClear);

}  // namespace

BENCHMARK_MAIN();

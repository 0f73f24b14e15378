/*
 * A thread made by start sends one pre-built hello to each node number that `nodes` returns, then
 * waits up to two seconds on cv_ and repeats. stop sets stopping_ under mu_, wakes the wait and
 * joins.
 */
#include "PeerPinger.h"

#include <chrono>
#include <string>

#include "tarn/TarnWire.h"

namespace tarn {

namespace {
constexpr auto kProbePeriod = std::chrono::seconds(2);
}

void PeerPinger::start(PeerLink* peer, std::function<std::vector<std::uint32_t>()> nodes) {
  {
    std::lock_guard<std::mutex> g(mu_);
    stopping_ = false;
  }
  thread_ = std::thread([this, peer, nodes = std::move(nodes)] { run(peer, nodes); });
}

void PeerPinger::stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> g(mu_);
    stopping_ = true;
    cv_.notify_all();
  }
  thread_.join();
}

void PeerPinger::run(PeerLink* peer, const std::function<std::vector<std::uint32_t>()>& nodes) {
  wire::Writer w;
  encode(w, wire::Hello{wire::kRolePeer, "moxad"});
  const auto bytes = wire::frame(wire::kHello, w.out);
  std::unique_lock<std::mutex> g(mu_);
  while (!stopping_) {
    // Sending without the lock lets stop set the flag during a slow send. A failed send is
    // dropped; the next round tries again.
    g.unlock();
    for (std::uint32_t n : nodes()) {
      std::string e;
      peer->send(n, bytes.data(), bytes.size(), &e);
    }
    g.lock();
    cv_.wait_for(g, kProbePeriod, [this] { return stopping_; });
  }
}

}  // namespace tarn

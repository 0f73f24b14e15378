// A scriptable stand-in for a server behind a handle's transport: it takes
// the place of the send operation of the handle's transports and refuses,
// stalls or accepts what it is given, recording what it accepted.
//
// One fake serves the whole process (transport operations are plain
// function pointers); create it before the handle and keep it until the
// handle is destroyed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <qn/clock.h>

#include "ed_tc.h"
#include "vek_handle.h"
#include "vek_transport.h"

namespace edtest {

class FakeTransport {
 public:
  enum Mode { kAccept, kRefuse, kStall };

  FakeTransport() { instance() = this; }
  ~FakeTransport() {
    Release();
    instance() = nullptr;
  }

  // Puts the fake in place of the send operation of every activated
  // transport of the handle. Install before the first event is put.
  void Install(VekHandle* handle) {
    TransportController* tc = handle->transportController;
    for (int seq = 1; tc && seq <= TC_numTransports(tc); seq++) {
      Transport_t* t = TC_get_transport_byseq(tc, seq);
      if (t && t->ops.send) t->ops.send = &FakeTransport::Send;
    }
  }

  void SetMode(Mode mode) {
    std::lock_guard<std::mutex> lock(mu_);
    mode_ = mode;
    cv_.notify_all();
  }
  // Refuses the next n sends, then works as the mode says.
  void RefuseNext(int n) {
    std::lock_guard<std::mutex> lock(mu_);
    refuse_next_ = n;
  }
  // Accepts the next n sends, then refuses every later one.
  void AcceptOnly(int n) {
    std::lock_guard<std::mutex> lock(mu_);
    accept_budget_ = n;
  }
  // Ends a stall: the stalled send and later ones are accepted.
  void Release() { SetMode(kAccept); }

  std::vector<std::string> Received() const {
    std::lock_guard<std::mutex> lock(mu_);
    return received_;
  }
  size_t ReceivedCount() const {
    std::lock_guard<std::mutex> lock(mu_);
    return received_.size();
  }
  long ReceivedBytes() const {
    std::lock_guard<std::mutex> lock(mu_);
    return received_bytes_;
  }
  // Blocks until at least `bytes` were accepted in all.
  void WaitForBytes(long bytes) const {
    std::unique_lock<std::mutex> lock(mu_);
    received_cv_.wait(lock, [&] { return received_bytes_ >= bytes; });
  }
  // When each accepted payload arrived, on qn::clock().
  std::vector<qn::MonoTime> AcceptTimes() const {
    std::lock_guard<std::mutex> lock(mu_);
    return accept_times_;
  }
  int Attempts() const {
    std::lock_guard<std::mutex> lock(mu_);
    return attempts_;
  }
  int Stalled() const {
    std::lock_guard<std::mutex> lock(mu_);
    return stalled_;
  }
  // Drops the record of what was received (benchmarks).
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    received_.clear();
    accept_times_.clear();
    received_bytes_ = 0;
  }
  void KeepPayloads(bool keep) {
    std::lock_guard<std::mutex> lock(mu_);
    keep_ = keep;
  }

 private:
  static FakeTransport*& instance() {
    static FakeTransport* self = nullptr;
    return self;
  }
  static int Send(TransportInfo*, TransportData* data) {
    FakeTransport* self = instance();
    if (!self || !data) return 0;
    std::unique_lock<std::mutex> lock(self->mu_);
    self->attempts_++;
    if (self->refuse_next_ > 0) {
      self->refuse_next_--;
      return 0;
    }
    if (self->mode_ == kStall) {
      self->stalled_++;
      self->cv_.wait(lock, [self] { return self->mode_ != kStall; });
    }
    if (self->mode_ == kRefuse) return 0;
    if (self->accept_budget_ == 0) return 0;
    if (self->accept_budget_ > 0) self->accept_budget_--;
    if (self->keep_) {
      self->received_.emplace_back(data->data, static_cast<size_t>(data->length));
      self->accept_times_.push_back(qn::clock().now());
    }
    self->received_bytes_ += data->length;
    self->received_cv_.notify_all();
    return static_cast<int>(data->length);
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  mutable std::condition_variable received_cv_;
  Mode mode_ = kAccept;
  int refuse_next_ = 0;
  int accept_budget_ = -1;
  int attempts_ = 0;
  int stalled_ = 0;
  bool keep_ = true;
  long received_bytes_ = 0;
  std::vector<std::string> received_;
  std::vector<qn::MonoTime> accept_times_;
};

}  // namespace edtest

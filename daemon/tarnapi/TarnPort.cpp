#include "morvane/tarnapi/TarnPort.h"

#include "morvane/tarnapi/CompCB.h"

#include <atomic>
#include <utility>

#include "morvane/core/CoreSession.h"
#include "morvane/classes/TarnMessages.h"
#include "morvane/shell/Threads.h"
#include "morvane/tarnapi/TarnObjectRegistrations.h"

QUIVSessionV1* gpQUIVSession = nullptr;

namespace {
std::atomic<TarnPort*> gPort{nullptr};
std::atomic<TarnSessionLostHandler> gSessionLost{nullptr};

// The dispatch loop WKThread runs.
class SessionDispatch final : public TarnSessionDispatch {
 public:
  explicit SessionDispatch(QUIVSessionV1* s) : s_(s) {}
  void dispatchAndStay() override {
    try {
      s_->dispatchAndStay();
    } catch (const QUIVNoSessionV1&) {
      // Whatever is still waiting for an answer will not get one: the
      // automation hears so before the dispatch thread gives up.
      if (TarnSessionLostHandler lost = gSessionLost.exchange(nullptr)) lost();
      throw;
    }
  }

 private:
  QUIVSessionV1* s_;
};
}  // namespace

TarnPort* tarnPort() { return gPort.load(); }
void setTarnPort(TarnPort* port) { gPort.store(port); }
void setTarnSessionLostHandler(TarnSessionLostHandler handler) { gSessionLost.store(handler); }

QuivSessionPort::~QuivSessionPort() {
  qn::MutexLock lk(mu_);
  for (auto& [index, group] : groups_) delete group;
  groups_.clear();
}

unsigned QuivSessionPort::newGroup() {
  auto* group = new QUIVCommandGroupV1(session_, TN_CMD_GRP_OPTS_NONE);
  qn::MutexLock lk(mu_);
  groups_[group->getIndex()] = group;
  return group->getIndex();
}

QUIVCommandGroupV1* QuivSessionPort::find(unsigned group) {
  qn::MutexLock lk(mu_);
  auto it = groups_.find(group);
  return it != groups_.end() ? it->second : nullptr;
}

void QuivSessionPort::submitRequest(unsigned group, QUIVRequestRootV1* request,
                                    QUIVResponseBaseV1* response) {
  session_->submitRequest(group, request, response);
}

bool QuivSessionPort::isGroupEmpty(unsigned group) {
  QUIVCommandGroupV1* g = find(group);
  return g == nullptr || g->isGroupEmpty();
}

void QuivSessionPort::sendCommandGroup(unsigned group, QUIVCompletionCallbackV1* callback) {
  session_->sendCommandGroup(group, callback);
}

// The group object was made here for the group; nothing else frees it.
void QuivSessionPort::finishedCommandGroup(unsigned group) {
  session_->finishedCommandGroup(group, true);
  QUIVCommandGroupV1* g = nullptr;
  {
    qn::MutexLock lk(mu_);
    auto it = groups_.find(group);
    if (it != groups_.end()) {
      g = it->second;
      groups_.erase(it);
    }
  }
  delete g;
}

void openTarnSession(ZENOR* core) {
  (void)core;
  ZENOR_initializeDefaultResponses();
  gpQUIVSession = new QUIVSessionV1(QUIVTrace::QUIV_TRACE_LEVEL_FYI, nullptr, 0, TN_SESSION_OPTS_SR_SCOPE);
  setTarnPort(new QuivSessionPort(gpQUIVSession));
  // Process-wide for the daemon's life, like the session itself.
  new WKThread(new SessionDispatch(gpQUIVSession));
  tarnTrace(1, "Tarn session opened");
}

void installTarnSessionOpener() { setCoreSessionOpener(&openTarnSession); }

namespace {
// The layer takes over the objects' registrations as soon as it is in the
// program (before main).
[[maybe_unused]] const bool kRegistrationsInstalled = (installTarnObjectRegistrations(), true);
}  // namespace

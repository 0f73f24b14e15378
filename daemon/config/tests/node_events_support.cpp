// The engine queue and timer helpers of the node-event tests, kept apart
// from the client's headers.
#include <mutex>
#include <vector>

#include "morvane/shell/TimeBlock.h"
#include "morvane/shell/UpdCtl.h"
#include "morvane/shell/WEXAQ.h"
#include "morvane/shell/WorkBlock.h"
#include "morvane/shell/Worker.h"
#include "morvane/core/ZENOR.h"

namespace {
class CountingQueue : public WEXAQ {
 public:
  void enqueue(WorkBlock* work, bool) override {
    if (work == nullptr) return;
    {
      std::lock_guard<std::mutex> g(m);
      if (work->getReason() == INCLUDE_NODE && !work->parm.b && work->parm3.b) ++includes;
    }
    // The queue owns what it is given, so the item goes back to gpUpdCtl here, after its fields
    // were read and outside the lock.
    if (gpUpdCtl != nullptr) gpUpdCtl->deleteResWork(work);
  }
  std::mutex m;
  int includes = 0;
};
CountingQueue* gQueue = nullptr;
UpdCtl* gPools = nullptr;
TimeBlock* gConfigTimer = nullptr;
}  // namespace

void installQueue() {
  // The pools are published before the queue, because enqueue returns its items through gpUpdCtl.
  gPools = new UpdCtl();
  gpUpdCtl = gPools;
  gQueue = new CountingQueue();
  gpWEXAQ = gQueue;
}

// Each global is cleared before its object is deleted, and the queue goes before the pools it
// returns items to.
void removeQueue() {
  gpWEXAQ = nullptr;
  delete gQueue;
  gQueue = nullptr;
  gpUpdCtl = nullptr;
  delete gPools;
  gPools = nullptr;
  gConfigTimer = nullptr;
}

int queuedIncludes() {
  std::lock_guard<std::mutex> g(gQueue->m);
  return gQueue->includes;
}

void resetQueue() {
  std::lock_guard<std::mutex> g(gQueue->m);
  gQueue->includes = 0;
}

void startConfigTimer(ZENOR* core) {
  gConfigTimer = gpUpdCtl->newResTime(60, core);
  // The reason is set before the timer starts, and the core is then given the same timer that
  // configTimerPending tests.
  gConfigTimer->reason = ZENOR::kTimerConfigStartup;
  gpTimerWorkerThread->startTimer(gConfigTimer, false);
  core->setCFGSDT(gConfigTimer);
}

bool configTimerPending() {
  return gConfigTimer != nullptr && gpTimerWorkerThread->testTimer(gConfigTimer, false);
}

#include "morvane/shell/Worker.h"

#include <cerrno>

#include "morvane/shell/DaemonTrace.h"
#include "ixo_time.h"
#include "moxa_base/CTraceManager.h"

namespace {
constexpr std::uint32_t kTpWorkerStart = 1210;
constexpr std::uint32_t kTpWorkerWork = 1211;
constexpr std::uint32_t kTpWorkerTimer = 1212;
constexpr std::uint32_t kTpWorkerEnd = 1213;

void traceId(std::uint32_t point) {
  if (moxa_base::CTraceComponent* tr = pTrace) tr->recordId(kCatInfo, 2, point);
}
}  // namespace

Worker* gpTimerWorkerThread = nullptr;
Worker* gpEngineTimerWorkerThread = nullptr;
Worker* gpSubscriberThread = nullptr;

Worker::Worker() : moxa_base::CRunnable(0, 0, 1, nullptr) { start(nullptr); }

Worker::~Worker() { stopAndJoin(); }

time_t Worker::wallSecond() {
  struct timespec ts;
  ixo_getCurrentTime(&ts, 0, 0);
  return ts.tv_sec;
}

void Worker::stopAndJoin() {
  stopping.store(true);
  stop();
  its_Work_CV.signal();
  join();
}

void Worker::scheduleWork(WorkBlock* pWork, bool locked) {
  pWork->upRef(locked);
  its_Work_CV.lock();
  if (listWorkQ.empty()) its_Work_CV.signal();
  listWorkQ.push_back(pWork);
  its_Work_CV.unlock();
}

void Worker::startTimer(TimeBlock* pTimer, bool locked) {
  pTimer->upRef(locked);
  its_Work_CV.lock();
  listTimeQ.add(pTimer);
  its_Work_CV.unlock();
}

void Worker::cancelTimer(TimeBlock* pTimer, bool locked) {
  its_Work_CV.lock();
  const bool unlinked = listTimeQ.remove(pTimer);
  its_Work_CV.unlock();
  // Outside the worker lock: the drop may destroy the owner, whose teardown
  // may cancel further timers on this worker.
  if (unlinked) pTimer->decRef(locked);
}

bool Worker::testTimer(TimeBlock* pTimer, bool lock) {
  its_Work_CV.lock();
  const bool listed = listTimeQ.contains(pTimer);
  if (listed && lock) pTimer->locked = true;
  its_Work_CV.unlock();
  return listed;
}

void Worker::unLockTimer(TimeBlock* pTimer) {
  its_Work_CV.lock();
  if (listTimeQ.contains(pTimer)) pTimer->locked = false;
  its_Work_CV.unlock();
}

bool Worker::adjustTimer(TimeBlock* pTimer, int TO) {
  if (pTimer == nullptr) return false;
  its_Work_CV.lock();
  const bool listed = listTimeQ.contains(pTimer);
  if (listed) pTimer->setTime(TO);
  its_Work_CV.unlock();
  return listed;
}

void Worker::processWorkblocks() {
  while (!listWorkQ.empty()) {
    WorkBlock* w = listWorkQ.front();
    listWorkQ.pop_front();
    its_Work_CV.unlock();
    if (moxa_base::CTraceComponent* tr = pTrace)
      tr->recordString(kCatInfo, 3, kTpWorkerWork, "type %d reason %d", static_cast<int>(w->getType()),
                       w->getReason());
    w->doWork();
    its_Work_CV.lock();
  }
}

void Worker::processTimeblocks(time_t now) {
  // Each search starts again at the head: a handler may have changed the
  // list, and a timer it started that is already due fires in this pass.
  while (TimeBlock* t = listTimeQ.takeFirstDue(now)) {
    its_Work_CV.unlock();
    if (moxa_base::CTraceComponent* tr = pTrace)
      tr->recordValue(kCatInfo, 3, kTpWorkerTimer, static_cast<std::uint32_t>(t->getReason()));
    t->doTime();
    its_Work_CV.lock();
  }
}

void* Worker::run(void*) {
  traceId(kTpWorkerStart);
  running.store(true);
  // The next timer pass is due at this second. It stays fixed while work
  // arrives, so that a busy worker still runs its timers once it has passed.
  time_t passDue = wallSecond() + kTimerPassSeconds;
  its_Work_CV.lock();
  while (!stopping.load() && !testSyncSignals()) {
    bool timerPass = false;
    if (listWorkQ.empty()) {
      const struct timespec deadline = {passDue, 0};
      const int rc = its_Work_CV.timedWait(&deadline);
      if (stopping.load()) break;
      timerPass = rc == ETIMEDOUT;
    }
    if (!timerPass) {
      processWorkblocks();
      timerPass = wallSecond() >= passDue;
    }
    if (timerPass) {
      const time_t now = wallSecond();
      processTimeblocks(now > passDue ? now : passDue);
      passDue = wallSecond() + kTimerPassSeconds;
    }
  }
  its_Work_CV.unlock();
  traceId(kTpWorkerEnd);
  return nullptr;
}

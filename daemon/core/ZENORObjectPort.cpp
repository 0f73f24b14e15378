// The core object as the objects' way out: their work items, engine calls
// and registry updates go to the update controller, the engine queue and
// the workers of this process.
#include "morvane/core/ZENOR.h"
#include "morvane/shell/UpdCtl.h"
#include "morvane/shell/WEXAQ.h"
#include "morvane/shell/WorkBlock.h"
#include "morvane/shell/Worker.h"

// The objects name the update controller's answers with the port's own
// constants: they must be the same numbers.
static_assert(ObjectCore::kUpdInvalid == upd_seam::kInvalid && ObjectCore::kUpdOwned == upd_seam::kOwned &&
              ObjectCore::kUpdSuccessful == upd_seam::kSuccessful &&
              ObjectCore::kUpdSent == upd_seam::kSent && ObjectCore::kUpdPending == upd_seam::kPending &&
              ObjectCore::kUpdQueued == upd_seam::kQueued && ObjectCore::kUpdFailed == upd_seam::kFailed &&
              ObjectCore::kUpdCancel == upd_seam::kCancel);
static_assert(ObjectCore::kCommandUpd == upd_seam::kCommandUpd && ObjectCore::kTarnUpd == upd_seam::kTarnUpd);

namespace {

// Every value other than kTimer selects the engine timer worker. The result is null while that
// worker does not exist.
Worker* workerOf(ObjectCore::WorkerThread which) {
  return which == ObjectCore::WorkerThread::kTimer ? gpTimerWorkerThread : gpEngineTimerWorkerThread;
}

}  // namespace

bool ZENOR::engineEnabled() const { return gpWEXAQ != nullptr && gpWEXAQ->enabled(); }

// False means nothing was queued, so whatever parm points to is still the caller's to release. The
// globals are copied first so that the pointer tested is the one used.
bool ZENOR::queueWork(WorkOwner* owner, int selector, bool locked, workparm_t parm) {
  UpdCtl* pools = gpUpdCtl;
  WEXAQ* queue = gpWEXAQ;
  if (pools == nullptr || queue == nullptr) return false;
  WorkBlock* work = pools->newResWork(owner, selector);
  if (work == nullptr) return false;
  // Set before enqueue, because the queue's thread may take the item at once; do not touch work
  // afterwards.
  work->parm = parm;
  queue->enqueue(work, locked);
  return true;
}

// Without a queue the answer is 1 and no call is made.
int ZENOR::engineCall(const WexaCall& call, unsigned mode) {
  WEXAQ* queue = gpWEXAQ;
  return queue != nullptr ? queue->invokeWEXA(call, mode) : 1;
}

// False means no queue took the object, so the caller still has to dispose of it. True says only
// that the request was handed over.
bool ZENOR::deleteAfterEngine(WorkOwner* obj) {
  WEXAQ* queue = gpWEXAQ;
  if (queue == nullptr) return false;
  queue->deleteMe(obj);
  return true;
}

// Tests the same two pointers as scheduleWork, which can still return false if no work block is to
// be had.
bool ZENOR::hasWorker(WorkerThread which) const { return workerOf(which) != nullptr && gpUpdCtl != nullptr; }

bool ZENOR::scheduleWork(WorkerThread which, WorkOwner* owner, int reason, bool locked, workparm_t parm,
                         workparm_t parm2) {
  Worker* worker = workerOf(which);
  UpdCtl* pools = gpUpdCtl;
  if (worker == nullptr || pools == nullptr) return false;
  WorkBlock* work = pools->newResWork(owner, reason);
  if (work == nullptr) return false;
  // Both parameters must be in place before the worker gets the block, since its thread may run it
  // immediately.
  work->parm = parm;
  work->parm2 = parm2;
  worker->scheduleWork(work, locked);
  return true;
}

// Null when there is no update controller, so callers must test the result before filling it in.
UpdObj* ZENOR::newUpdObj(int kind) {
  return gpUpdCtl != nullptr ? gpUpdCtl->newUpdObj(kind, nullptr) : nullptr;
}

// A missing controller is answered with kUpdInvalid, here and in the three calls below, so callers
// handle it like any other update result.
int ZENOR::bgnUpdate(UpdObj* update) {
  return gpUpdCtl != nullptr ? gpUpdCtl->bgnUpdate(update) : kUpdInvalid;
}

int ZENOR::endUpdate(UpdObj* update) {
  return gpUpdCtl != nullptr ? gpUpdCtl->endUpdate(update) : kUpdInvalid;
}

int ZENOR::CMDComplete(UpdObj* update) {
  return gpUpdCtl != nullptr ? gpUpdCtl->CMDComplete(update) : kUpdInvalid;
}

int ZENOR::cancelUpd(UpdObj* update) {
  return gpUpdCtl != nullptr ? gpUpdCtl->cancelUpd(update) : kUpdInvalid;
}

// Without a controller this does nothing, and the update object is not released.
void ZENOR::deleteUpdObj(UpdObj* update) {
  if (gpUpdCtl != nullptr) gpUpdCtl->deleteUpdObj(update);
}

// The registry is reached through the controller, so fetch it anew instead of keeping the pointer
// beyond the controller's life.
moxa_rmf2v::RMVerUpd* ZENOR::registry() const { return gpUpdCtl != nullptr ? gpUpdCtl->registry() : nullptr; }

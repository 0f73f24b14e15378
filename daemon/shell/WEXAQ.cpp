/*
 * A work queue that runs no work: enqueue() gives each block straight back to UpdCtl and
 * startQueue() sets the failed state, while a factory can supply another queue. Owners due for
 * deletion are collected per thread by deleteMe() and freed when that same thread calls
 * runDeleteList().
 */
#include "morvane/shell/WEXAQ.h"

#include <vector>

#include "morvane/shell/WorkOwner.h"
#include "morvane/shell/UpdCtl.h"

WEXAQ* gpWEXAQ = nullptr;
ZENOR_WEXA* gpWEXA = nullptr;
std::atomic<bool> gWEXAQ{false};

// The queue takes the block over; it may be gone on return, so the caller must not use it again.
void WEXAQ::enqueue(WorkBlock* work, bool /*locked*/) {
  if (work == nullptr) return;
  if (!enabled()) {
    if (gpUpdCtl != nullptr) gpUpdCtl->deleteResWork(work);
    return;
  }
  // No engine to run the item: give it back all the same.
  if (gpUpdCtl != nullptr) gpUpdCtl->deleteResWork(work);
}

int WEXAQ::invokeWEXA(const WexaCall& /*call*/, unsigned /*mode*/) { return 1; }

namespace {
thread_local std::vector<WorkOwner*> tDeleteList;
}  // namespace

void WEXAQ::deleteMe(WorkOwner* obj) {
  if (obj != nullptr) tDeleteList.push_back(obj);
}

void WEXAQ::runDeleteList() {
  std::vector<WorkOwner*> list;
  // Swapped out first: a destructor that calls deleteMe() then adds to the emptied list, not to
  // the one being walked, and that object waits for the next run.
  list.swap(tDeleteList);
  for (WorkOwner* obj : list) delete obj;
}

std::size_t WEXAQ::deleteListSize() { return tDeleteList.size(); }

void WEXAQ::startQueue() { state_.store(kStateFailed); }

int ZENOR_WEXA::getDiagnostics(const char* /*name*/, int /*kind*/, IFile* /*file*/) { return 0; }

namespace {
std::atomic<EngineNamer> gNamer{nullptr};
std::atomic<WexaqFactory> gWexaqFactory{nullptr};
}  // namespace

int ZENOR_WEXA::getName2(ResBase* res, IString& resName, IString* pClassName, bool old, bool sim,
                         bool cleanup) {
  EngineNamer namer = gNamer.load();
  // With no namer installed the result is 1 and resName is left as it was.
  if (namer == nullptr) return 1;
  return namer(res, resName, pClassName, old, sim, cleanup);
}

void setEngineNamer(EngineNamer namer) { gNamer.store(namer); }

void setWexaqFactory(WexaqFactory factory) { gWexaqFactory.store(factory); }

WEXAQ* makeWEXAQ() {
  WexaqFactory factory = gWexaqFactory.load();
  return factory != nullptr ? factory() : new WEXAQ();
}

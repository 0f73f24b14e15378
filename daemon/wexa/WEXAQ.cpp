#include "WEXAQ.h"

#include "UpdCtl.h"

WEXAQ* gpWEXAQ = nullptr;
ZENOR_WEXA* gpWEXA = nullptr;
std::atomic<bool> gWEXAQ{false};

void WEXAQ::enqueue(WorkBlock* work, bool /*locked*/) {
  if (work == nullptr) return;
  if (!enabled()) {
    if (gpUpdCtl != nullptr) gpUpdCtl->deleteResWork(work);
    return;
  }
  // No engine to run the item: give it back all the same.
  if (gpUpdCtl != nullptr) gpUpdCtl->deleteResWork(work);
}

int WEXAQ::invokeWEXA(wexa_calls_t /*selector*/, unsigned /*mode*/, ...) { return 1; }

bool WEXAQ::deleteMe(void* /*obj*/) { return false; }

void WEXAQ::startQueue() { state_.store(kStateFailed); }

int ZENOR_WEXA::getDiagnostics(const char* /*name*/, int /*kind*/, IFile* /*file*/) { return 0; }

void ZENOR_WEXA::getName2(ResBase* /*res*/, IString& /*resName*/, IString* /*pClassName*/,
                          bool /*old*/, bool /*sim*/, bool /*cleanup*/) {}

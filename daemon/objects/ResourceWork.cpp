// The work items a managed resource runs on the worker threads.
#include "Resource.h"
#include "WorkBlock.h"

void Resource::doWork(WorkBlock* work) {
  if (work == nullptr) return;
  switch (work->getReason()) {
    case RSRC_WORK_REPORTED_STATE:
      setReportedState(work->parm.s, work->parm2.ms, TARN_OPSTATE_UNKNOWN);
      break;
    case RSRC_WORK_CANCEL_TIMEOUTS:
      // In the order given: the kinds name the time-outs that a state just
      // reached ends.
      cancelTimeOut(static_cast<RESOURCE_TO>(work->parm.i));
      cancelTimeOut(static_cast<RESOURCE_TO>(work->parm2.i));
      cancelTimeOut(static_cast<RESOURCE_TO>(work->parm3.i));
      break;
    default:
      break;
  }
}

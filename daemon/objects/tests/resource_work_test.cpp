// A managed resource's own work items.
#include <gtest/gtest.h>

#include <vector>

#include "Resource.h"
#include "WorkBlock.h"

namespace {

// Records which running time-outs were cancelled, in order.
class CancelProbe : public Resource {
 public:
  CancelProbe() : Resource(RSRC_FLOATING) {}
  bool cancelMaxTO() override { return note(MAXIMUM_TO); }
  bool cancelOnlineTO() override { return note(ONLINE_TO); }
  bool cancelPendingTO() override { return note(PENDING_TO); }
  bool cancelOfflineTO() override { return note(OFFLINE_TO); }
  bool cancelResetTO() override { return note(RESET_TO); }
  bool cancelCleanupTO() override { return note(CLEANUP_TO); }
  std::vector<RESOURCE_TO> cancelled;

 private:
  bool note(RESOURCE_TO k) {
    cancelled.push_back(k);
    return true;
  }
};

WorkBlock item(int reason) {
  WorkBlock w;
  w.reason = reason;
  return w;
}

TEST(ResourceWork, CancelReasonCancelsTheNamedKindsInOrderAndSkipsNone) {
  CancelProbe r;
  WorkBlock w = item(RSRC_WORK_CANCEL_TIMEOUTS);
  w.parm.i = PENDING_TO;
  w.parm2.i = RESOURCE_TO_NONE;
  w.parm3.i = ONLINE_TO;
  r.doWork(&w);
  EXPECT_EQ(r.cancelled, (std::vector<RESOURCE_TO>{PENDING_TO, ONLINE_TO}));
}

TEST(ResourceWork, ReportedStateReasonStoresTheEngineMoveState) {
  Resource r(RSRC_FLOATING);
  WorkBlock w = item(RSRC_WORK_REPORTED_STATE);
  w.parm.s = TARN_OPSTATE_ONLINE;
  w.parm2.ms = QN_MOVESTATE_FAILED;
  r.doWork(&w);
  EXPECT_EQ(r.getReportedMoveState().moveState, static_cast<std::uint32_t>(QN_MOVESTATE_FAILED));
  // The resource's own state is not changed by the engine's view of it.
  EXPECT_EQ(r.getResState(), TARN_OPSTATE_UNKNOWN);
}

TEST(ResourceWork, OtherReasonsDoNothing) {
  CancelProbe r;
  for (int reason : {1, 8, 42, -1}) {
    WorkBlock w = item(reason);
    w.parm.i = ONLINE_TO;
    r.doWork(&w);
  }
  r.doWork(nullptr);
  EXPECT_TRUE(r.cancelled.empty());
}

}  // namespace

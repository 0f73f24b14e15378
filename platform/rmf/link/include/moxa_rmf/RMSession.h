// The session a resource manager's control point hands out
// (RMRmcp::getRMSession): a Tarn client session that runs its own dispatch
// thread, so its answers and events are delivered without the program
// calling dispatchAndStay.
#pragma once

#include <memory>
#include <thread>

#include "tarn/QUIV.h"

namespace moxa_rmf {

class RMSession : public QUIVSessionV1 {
 public:
  // Throws QUIVNoSessionV1 when moxad cannot be reached.
  RMSession();
  ~RMSession() override;

 private:
  std::thread dispatcher_;
};

}  // namespace moxa_rmf

// RMMonitor: samples dynamic counter and quantity attributes of a class's
// control points at their reporting interval, by asking the control point to
// report the attribute (reportDynAttributeValues with that id and no
// response), which notifies the clients.
//
// Ownership: a class control point owns its monitor; the monitor only points
// to control points. stopMonitoring (or the control point's removal through
// stopAll) must happen before a control point is destroyed.
// Thread safety: every member may be called from any thread, also from
// inside a sample (a report that stops or restarts its own sampling); the
// sampling runs on the monitor's own schedule thread. One attribute of one
// control point has at most one sampling, whatever starts race.
#pragma once

#include <cstdint>
#include <map>
#include <utility>

#include <qn/mutex.h>

#include "moxa_rmf/RMSchedule.h"
#include "moxa_rmf/qn_value.h"

namespace moxa_rmf2v {

class RMRccp;
class RMRcp;

class RMMonitor {
 public:
  RMMonitor();
  ~RMMonitor();
  RMMonitor(const RMMonitor&) = delete;
  RMMonitor& operator=(const RMMonitor&) = delete;

  // Starts sampling attribute `id` every `intervalSeconds` (0 or less: 1
  // second); a running sampling of the same attribute gets the new interval.
  void startMonitoring(RMRccp* rccp, std::int32_t intervalSeconds, rm_attribute_id_t id, int flags);
  void startMonitoring(RMRcp* rcp, std::int32_t intervalSeconds, rm_attribute_id_t id, int flags);
  void stopMonitoring(RMRccp* rccp, rm_attribute_id_t id);
  void stopMonitoring(RMRcp* rcp, rm_attribute_id_t id);
  // Stops every sampling of one control point (waits for a running sample).
  void stopAll(const void* controlPoint);

  std::size_t samplingCount() const;

 private:
  struct Sampling {
    RMRccp* rccp;
    RMRcp* rcp;
    rm_attribute_id_t id;
    std::int32_t interval;
    RMOperationHandle op;
    RMMonitor* monitor;
    struct timespec due;  // of the last sample armed
    // No longer listed, stopped from inside its own sample: the sample
    // frees it when it ends.
    bool retired;
  };
  using Key = std::pair<const void*, rm_attribute_id_t>;
  static void sample(void* arg);
  void start(RMRccp* rccp, RMRcp* rcp, std::int32_t interval, rm_attribute_id_t id);
  void stop(const void* cp, rm_attribute_id_t id);
  // Ends a sampling that is no longer listed: removes its pending sample or
  // waits for the running one, then frees it.
  void retire(Sampling* s);
  // Arms the next sample one interval after the last one (samples missed
  // while the thread was busy are skipped, not run in a burst).
  void arm(Sampling* s, bool first) QN_REQUIRES(mu_);

  mutable qn::Mutex mu_;
  std::map<Key, Sampling*> samplings_ QN_GUARDED_BY(mu_);
  RMSchedule schedule_;
};

}  // namespace moxa_rmf2v

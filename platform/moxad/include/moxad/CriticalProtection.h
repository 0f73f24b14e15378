// Critical-resource protection of a node: a node that holds an online
// critical resource (the resource managers' reports, RMCriticalReport.h)
// must not go on running it when its side of the domain loses quorum (the
// other side, which has quorum, starts it there) or when its moxad ends
// (nothing would stop it any more). The domain's method (the domain
// definition's "protection", Quor.PeerNode's CritRsrcProtMethod) says what
// happens then:
//
//   HARD_RESET_MODE, HALT_MODE          the machine is reset / halted at once
//                                       (MachineControl.h)
//   HARD_RESET_WITH_SYNC_MODE,
//   HALT_WITH_SYNC_MODE                 the same after a sync of the file
//                                       systems
//   RESTART_MOXA_MODE                   moxad and its managers are ended and
//                                       moxad runs again
//   NOOP_MODE                           nothing is done; each case is logged
//   DISABLE_MODE                        nothing is watched
//   OVERRIDE_BY_CLASS_MODE              no class gives a method of its own:
//                                       as HARD_RESET_MODE
//
// The start line in the system log names the method (NOOP_MODE and
// DISABLE_MODE say that critical resources are not protected); each
// protection is logged with its reason and the resources it was for.
//
// Quorum: a side "loses quorum" when a view without quorum follows one
// with quorum; the node is protected at once when a critical resource is
// online then, and, while it stays without quorum, also when one comes
// online later (looked at every `recheck`). A node that never had quorum
// since its moxad started holds none (nothing is started without quorum).
// The look again is for the methods that act (reset, halt, restart);
// NOOP_MODE logs each loss once.
//
// Thread safety: every member may be called from any thread; protect()
// runs on the caller's thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "moxa_rmf2v/DomainDefinition.h"
#include "moxad/MachineControl.h"
#include "qn/mutex.h"
#include "tarn/MembershipSource.h"

namespace moxad {

using moxa_rmf2v::CritRsrcProtMethod;

// The critical resources online on this node: every manager's report.
struct CriticalResources {
  std::size_t count = 0;
  std::vector<std::string> resources;  // "<class> <handle>"
  std::vector<std::string> problems;   // reports that cannot be read
};
// Reads every report in `dir` (a real path). A report that cannot be read
// counts as one critical resource online (the node cannot tell that none
// is) and is named in `problems`.
CriticalResources readCriticalResources(const std::string& dir);
// Removes the reports in `dir` whose writer no longer runs (another process
// now has its pid, or none): the machine was reset or rebooted since. Names
// each removed report through `log`.
void dropStaleCriticalReports(const std::string& dir, const MachineLog& log);

struct ProtectionOptions {
  CritRsrcProtMethod method = moxa_rmf2v::kDefaultCritRsrcProtMethod;
  MachineControl* machine = nullptr;  // not owned
  std::function<CriticalResources()> critical;
  // RESTART_MOXA_MODE (does not return when it succeeds).
  std::function<void()> restartMoxad;
  // Called before the machine is reset or halted and before moxad restarts:
  // from then on nothing of the node may be started again (moxad's own
  // subsystem controller would restart what the reset ends).
  std::function<void()> holdStarts;
  MachineLog log;
  // How often a node without quorum looks again (on qn::clock()).
  std::chrono::milliseconds recheck{1000};
};

class CriticalProtection {
 public:
  explicit CriticalProtection(ProtectionOptions options);
  ~CriticalProtection();
  CriticalProtection(const CriticalProtection&) = delete;
  CriticalProtection& operator=(const CriticalProtection&) = delete;

  enum class Action { None, Logged, Reset, Halt, RestartMoxad };

  // The start line (the method, and whether the machine is real).
  void announce();
  // A new membership view.
  void quorumChanged(bool known, bool quorate);
  // moxad ends (its end signal): protects when a critical resource is
  // online (RESTART_MOXA_MODE only logs: moxad was asked to end). Returns
  // what it did (when it returns).
  Action moxadEnding();
  // Protects for `reason` when a critical resource is online now.
  Action protect(const std::string& reason);

  // The method's action (the table above), whatever is online.
  static Action actionOf(CritRsrcProtMethod method);

 private:
  void watch();

  const ProtectionOptions o_;
  qn::Mutex mu_;
  std::condition_variable cv_;
  bool hadQuorum_ QN_GUARDED_BY(mu_) = false;
  bool lost_ QN_GUARDED_BY(mu_) = false;
  bool quit_ QN_GUARDED_BY(mu_) = false;
  std::thread watcher_;
};

// A membership source that hands every view to the protection before the
// listener (moxad's Tarn server) has it.
class ProtectedMembership : public tarn::MembershipSource, private tarn::MembershipListener {
 public:
  ProtectedMembership(tarn::MembershipSource& inner, CriticalProtection& protection)
      : inner_(inner), protection_(protection) {}
  bool start(tarn::MembershipListener* listener, std::string* error) override;
  void stop() override { inner_.stop(); }
  tarn::MembershipView current() const override { return inner_.current(); }
  bool started() const { return started_; }

 private:
  void membershipChanged(const tarn::MembershipView& view) override;
  tarn::MembershipSource& inner_;
  CriticalProtection& protection_;
  tarn::MembershipListener* listener_ = nullptr;
  bool started_ = false;
};

}  // namespace moxad

// The update controller: serialises every change of the replicated
// configuration. One update runs at a time; its owner begins it
// (bgnUpdate), stages changes in the versioned registry (registry()), ends
// it (endUpdate) and the controller sends the staged changes to every peer
// as one message, which every member applies and commits once all
// approved (applyUpd, called by the peer protocol). On a node that is the
// only member the change is committed locally and announced by a state
// proposal. The others queue, and the begin slot passes in stamp order.
//
// The command-update contract (every class control point on the master):
//   1. u = newUpdObj(COMMAND_UPD)
//   2. bgnUpdate(u): UPD_INVALID_RC or UPD_CANCEL_RC: deleteUpdObj(u), refuse
//      the command (nothing was staged); UPD_OWNED_RC: go on (may block
//      while earlier updates run).
//   3. stage through registry(); on an error cancelUpd(u), deleteUpdObj(u).
//   4. endUpdate(u) blocks until every peer voted: UPD_SUCCESSFUL_RC means
//      committed on every node, commit call-backs run; anything else: not
//      in force.
//   5. after answering the caller: CMDComplete(u), deleteUpdObj(u).
// An internal synchronous update (newUpdObj(Tarn_UPD)) does the same
// without CMDComplete; endUpdate answers UPD_PENDING_RC (sent when the
// running protocol ends) or UPD_SENT_RC. A bound one (newUpdObj(Tarn_UPD,
// object) with setTarnParms) never blocks: UPD_QUEUED_RC, then BGN_DONE
// and END_DONE work items on the timer worker.
//
// Every protocol ends: the peer group's time limit ends a protocol whose
// vote never comes with a reject, and the owner gets UPD_FAILED_RC.
//
// Registry failures: after the first exception of the registry every
// update is refused (UPD_INVALID_RC) until the daemon restarts; the first
// one writes a system-log entry naming the cause.
//
// Saved configurations: a node that receives a configuration with save
// keeps the one it replaces in "<base>.<high>_<low>" (the replaced
// version's two 32-bit words), at most 16 of them, the oldest removed
// first.
//
// Thread safety: all operations from any thread. The update lock
// (getUpdateLock) guards the controller's state and every UpdObj; it is
// not held while the registry or the peer group are called.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "morvane/shell/AllocationList.h"
#include "morvane/shell/UpdCtl.h"
#include "morvane/shell/WorkBlock.h"
#include "morvane/update/UpdCodes.h"
#include "morvane/update/UpdHost.h"
#include "morvane/update/UpdObj.h"

namespace moxa_rmf2v {
class RMVerUpd;
}
namespace moxa_rmf {
class RMTree;
}

// At most this many saved old configurations are kept.
inline constexpr unsigned kMaxOldConfigs = 16;
// Length of a round of a command update that waits for a running protocol.
inline constexpr unsigned kEndWaitRoundMs = 100;

class UpdController : public UpdCtl {
 public:
  // The registry and its tree must outlive the controller; the host too.
  UpdController(moxa_rmf2v::RMVerUpd* registry, moxa_rmf::RMTree* tree, UpdHost* host);
  ~UpdController() override;

  moxa_rmf2v::RMVerUpd* registry() const override { return reg_; }

  // ---- pools ----
  UpdObj* newUpdObj(int kind, void* object = nullptr) override;
  void deleteUpdObj(UpdObj* update) override;
  WorkBlock* newUpdWork(UpdObj* update, int reason);
  void deleteUpdWork(WorkBlock* work) override;

  // ---- updates ----
  int bgnUpdate(UpdObj* update) override;
  int endUpdate(UpdObj* update) override;
  int CMDComplete(UpdObj* update) override;
  int cancelUpd(UpdObj* update) override;
  void startUpdates();
  void UpdComplete(int vote);
  // The peer protocol's step for a configuration or change message: the
  // vote this node casts (`vote` null or continue: apply; approve:
  // commit; reject: abort). `error` gets the registry's text when a step
  // failed.
  int applyUpd(std::uint32_t msgId, const void* data, std::uint32_t length, int vote, std::string* error,
               bool save);
  // The same for the peer protocol's adapter (through the shell's seam).
  int applyUpd(std::uint32_t msgId, const void* data, std::uint32_t length, int vote, bool save) override {
    return applyUpd(msgId, data, length, vote, nullptr, save);
  }
  bool getAppliedCVN(std::uint64_t* out) override { return getCVN(out, true) == 1; }
  bool getCommittedCVN(std::uint64_t* out) override { return getCVN(out, false) == 1; }
  bool getConfigDigest(std::uint64_t* out, bool applied) override;
  // The whole configuration; false when the registry has none or failed.
  bool getConfig(std::vector<std::uint8_t>* out) override;
  // 1 and the version on success, 0 (version 0) when the registry failed.
  int getCVN(std::uint64_t* out, bool applied);
  std::uint64_t getCVN(bool lock) override;

  // ---- observers (tests, dumps) ----
  bool updatesInvalid();
  long counter();
  std::size_t queued();
  bool idle();
  // The name a saved configuration of `version` gets.
  std::string oldConfigName(std::uint64_t version);

  // Called by UpdObj::descheduled.
  void releaseBound(UpdObj* update);

  // A fault point for tests of crashes: called on every member between its
  // application of a change it did not send and the commit, with the
  // point's name ("before-commit"). Null: none. Set once, at start-up.
  using FaultHook = void (*)(const char* point);
  static void setFaultHook(FaultHook hook);

 private:
  struct Deferred {
    std::vector<WorkBlock*> work;
  };
  Ixo_Mutex& lock_;

  int beginOwnerLocked(UpdObj* u, Deferred* d) QN_REQUIRES(lock_);
  bool refusedLocked(const UpdObj* u) QN_REQUIRES(lock_);
  bool commandAllowedLocked() QN_REQUIRES(lock_);
  bool internalAllowedLocked() QN_REQUIRES(lock_);
  void nextBgnLocked(Deferred* d) QN_REQUIRES(lock_);
  void scheduleLocked(UpdObj* u, int reason, Deferred* d) QN_REQUIRES(lock_);
  void cancelLocked(UpdObj* u, bool* cancelled, Deferred* d) QN_REQUIRES(lock_);
  bool clearStagedLocked(Deferred* d) QN_REQUIRES(lock_);
  void registryFailedLocked(const std::string& cause, Deferred* d) QN_REQUIRES(lock_);
  void flush(Deferred* d) QN_EXCLUDES(lock_);
  int sendUpdate(int kind, UpdObj* u) QN_EXCLUDES(lock_);
  void saveOldConfig();

  moxa_rmf2v::RMVerUpd* reg_;
  moxa_rmf::RMTree* tree_;
  UpdHost* host_;

  bool its_InBgn QN_GUARDED_BY(lock_) = false;
  bool its_InEnd QN_GUARDED_BY(lock_) = false;
  bool its_Hold QN_GUARDED_BY(lock_) = false;
  bool its_Pending QN_GUARDED_BY(lock_) = false;
  bool its_InProtocol QN_GUARDED_BY(lock_) = false;
  bool its_UpdInvalid QN_GUARDED_BY(lock_) = false;
  bool its_InCmd QN_GUARDED_BY(lock_) = false;
  long its_Ctr QN_GUARDED_BY(lock_) = 0;
  int its_BufType QN_GUARDED_BY(lock_) = COMMAND_UPD;
  int its_ProtType QN_GUARDED_BY(lock_) = COMMAND_UPD;
  std::deque<UpdObj*> its_BgnList QN_GUARDED_BY(lock_);
  UpdObj* its_pUpd QN_GUARDED_BY(lock_) = nullptr;
  UpdObj* its_pUpd2 QN_GUARDED_BY(lock_) = nullptr;
  std::vector<std::uint8_t> its_pOldConfig QN_GUARDED_BY(lock_);
  bool its_HaveOldConfig QN_GUARDED_BY(lock_) = false;
  std::uint64_t its_OldCVN QN_GUARDED_BY(lock_) = 0;
  // The buffer this node sent and that is out with the peers: how a
  // member tells its own message from another's.
  std::vector<std::uint8_t> sent_ QN_GUARDED_BY(lock_);
  // The tree stays mounted from an apply to its commit or abort.
  bool applied_ QN_GUARDED_BY(lock_) = false;
  bool loggedFailure_ QN_GUARDED_BY(lock_) = false;

  AllocationList<UpdObj> updPool_{20};
  AllocationList<WorkBlock> updWorkPool_{20};
};

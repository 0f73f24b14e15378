// The update controller, in its least form.
//
// The peer group and replication are not built yet. This form holds the
// update lock that the list dump reports on and the give-back operations of
// the work pools as overridable calls; its own versions keep nothing (the
// pools come with the real controller), so tests and later code can put a
// recording or pooling controller in gpUpdCtl.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <cstdint>
#include <unordered_set>
#include <vector>

#include "ixolock.h"

class WorkBlock;
class TimeBlock;
class WorkOwner;
class UpdObj;
namespace moxa_rmf2v {
class RMVerUpd;
}

// The answers of the update operations below (the update controller's
// upd_rc_t, morvane/update/UpdCodes.h, which checks that they agree).
namespace upd_seam {
inline constexpr int kInvalid = 0;
inline constexpr int kOwned = 1;
inline constexpr int kSuccessful = 2;
inline constexpr int kSent = 3;
inline constexpr int kPending = 4;
inline constexpr int kQueued = 5;
inline constexpr int kFailed = 6;
inline constexpr int kCancel = 7;
// The update kinds (upd_type_t).
inline constexpr int kCommandUpd = 0;
inline constexpr int kTarnUpd = 1;
}  // namespace upd_seam

class UpdCtl {
 public:
  UpdCtl() = default;
  virtual ~UpdCtl();
  UpdCtl(const UpdCtl&) = delete;
  UpdCtl& operator=(const UpdCtl&) = delete;

  // A work item for an automation object with the reason `reason`. This
  // form makes a new one each time and keeps note of it, so that
  // deleteResWork frees the items it made (and only those).
  virtual WorkBlock* newResWork(WorkOwner* owner, int reason);
  // Give a work item or timer back to its pool; this form frees the items
  // newResWork made and leaves every other item where it was made.
  virtual void deleteResWork(WorkBlock* work);
  // The committed configuration version number of the registry (0 in this
  // form: nothing is committed yet). `lock`: take the update lock for it.
  virtual std::uint64_t getCVN(bool lock);
  // The same, false (and 0) when the registry could not be read.
  virtual bool getCommittedCVN(std::uint64_t* out) {
    *out = getCVN(true);
    return true;
  }
  virtual void deleteUpdWork(WorkBlock* work);
  // The stored configuration as the peer protocol moves it. This form
  // holds none: no configuration to send, no applied version, and every
  // configuration or change it is given is refused (vote 3). The update
  // controller (daemon/update) answers them from the versioned registry.
  virtual bool getConfig(std::vector<std::uint8_t>* /*out*/) { return false; }
  virtual bool getAppliedCVN(std::uint64_t* /*out*/) { return false; }
  // A digest of the stored configuration (`applied`: of the one the applied
  // change makes), naming its content where equal versions may differ.
  virtual bool getConfigDigest(std::uint64_t* /*out*/, bool /*applied*/) { return false; }
  virtual int applyUpd(std::uint32_t /*msgId*/, const void* /*data*/, std::uint32_t /*length*/, int /*vote*/,
                       bool /*save*/) {
    return 3;
  }
  // A timer for an automation object, expiring `seconds` from now (not
  // started). This form makes a new one each time and keeps note of it, so
  // that deleteResTime frees the timers it made (and only those).
  virtual TimeBlock* newResTime(int seconds, WorkOwner* owner);
  virtual void deleteResTime(TimeBlock* timer);

  // ---- updates of the replicated configuration ----
  // The update controller (daemon/update) answers these, so that the rooms
  // below it open, stage and end updates through gpUpdCtl (the contract is
  // UpdController's). This form replicates nothing: it makes no update
  // object (null), refuses every begin (kInvalid) and has no registry.
  // Every operation takes a null update and answers kInvalid for it.
  virtual UpdObj* newUpdObj(int kind, void* object = nullptr);
  virtual void deleteUpdObj(UpdObj* update);
  virtual int bgnUpdate(UpdObj* update);
  virtual int endUpdate(UpdObj* update);
  virtual int CMDComplete(UpdObj* update);
  virtual int cancelUpd(UpdObj* update);
  // The versioned registry the updates stage into (null: none).
  virtual moxa_rmf2v::RMVerUpd* registry() const;

  // The lock held while an update is carried out.
  Ixo_Mutex& getUpdateLock() { return its_UpdateLock; }

 private:
  Ixo_Mutex its_UpdateLock;
  Ixo_Mutex made_mutex_;
  std::unordered_set<WorkBlock*> made_ QN_GUARDED_BY(made_mutex_);
  std::unordered_set<TimeBlock*> madeTimers_ QN_GUARDED_BY(made_mutex_);
};

extern UpdCtl* gpUpdCtl;

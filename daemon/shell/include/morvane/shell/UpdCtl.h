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
  virtual void deleteUpdWork(WorkBlock* work);
  // The stored configuration as the peer protocol moves it. This form
  // holds none: no configuration to send, no applied version, and every
  // configuration or change it is given is refused (vote 3). The update
  // controller (daemon/update) answers them from the versioned registry.
  virtual bool getConfig(std::vector<std::uint8_t>* /*out*/) { return false; }
  virtual bool getAppliedCVN(std::uint64_t* /*out*/) { return false; }
  virtual int applyUpd(std::uint32_t /*msgId*/, const void* /*data*/, std::uint32_t /*length*/, int /*vote*/,
                       bool /*save*/) {
    return 3;
  }
  // A timer for an automation object, expiring `seconds` from now (not
  // started). This form makes a new one each time and keeps note of it, so
  // that deleteResTime frees the timers it made (and only those).
  virtual TimeBlock* newResTime(int seconds, WorkOwner* owner);
  virtual void deleteResTime(TimeBlock* timer);

  // The lock held while an update is carried out.
  Ixo_Mutex& getUpdateLock() { return its_UpdateLock; }

 private:
  Ixo_Mutex its_UpdateLock;
  Ixo_Mutex made_mutex_;
  std::unordered_set<WorkBlock*> made_ QN_GUARDED_BY(made_mutex_);
  std::unordered_set<TimeBlock*> madeTimers_ QN_GUARDED_BY(made_mutex_);
};

extern UpdCtl* gpUpdCtl;

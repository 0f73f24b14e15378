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

#include "ixolock.h"

class WorkBlock;
class TimeBlock;

class UpdCtl {
 public:
  UpdCtl() = default;
  virtual ~UpdCtl() = default;
  UpdCtl(const UpdCtl&) = delete;
  UpdCtl& operator=(const UpdCtl&) = delete;

  // Give a work item or timer back to its pool; this form drops nothing and
  // frees nothing (the caller's item stays where it was made).
  virtual void deleteResWork(WorkBlock* work);
  virtual void deleteUpdWork(WorkBlock* work);
  virtual void deleteResTime(TimeBlock* timer);

  // The lock held while an update is carried out.
  Ixo_Mutex& getUpdateLock() { return its_UpdateLock; }

 private:
  Ixo_Mutex its_UpdateLock;
};

extern UpdCtl* gpUpdCtl;

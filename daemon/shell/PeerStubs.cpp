/*
 * Holds process-wide pointers, makes groups through a replaceable factory and does the block
 * bookkeeping of UpdCtl. Work blocks and timers are recorded in made_ and madeTimers_ under one
 * mutex; the delete calls free only what is on record, and the destructor frees the rest. The
 * update calls change nothing and give fixed answers.
 */
#include "morvane/shell/Group.h"
#include "morvane/shell/UpdCtl.h"
#include "morvane/shell/TimeBlock.h"
#include "morvane/shell/WorkBlock.h"
#include "morvane/shell/ZENORMigration.h"

#include <atomic>

UpdCtl* gpUpdCtl = nullptr;
Group* gpGroup = nullptr;
ZENORMigration* gpZENORMigration = nullptr;

namespace {
Group* plainGroup() { return new Group(); }
std::atomic<GroupFactory> gGroupFactory{&plainGroup};
}  // namespace

void setGroupFactory(GroupFactory factory) {
  // Null brings the plain factory back, so makeGroup never calls through a null pointer.
  gGroupFactory.store(factory != nullptr ? factory : &plainGroup);
}
Group* makeGroup() { return gGroupFactory.load()(); }

UpdCtl::~UpdCtl() {
  made_mutex_.lock();
  for (WorkBlock* w : made_) delete w;
  made_.clear();
  for (TimeBlock* t : madeTimers_) delete t;
  madeTimers_.clear();
  made_mutex_.unlock();
}

WorkBlock* UpdCtl::newResWork(WorkOwner* owner, int reason) {
  auto* w = new WorkBlock();
  w->init(owner, reason);
  made_mutex_.lock();
  made_.insert(w);
  made_mutex_.unlock();
  return w;
}

// A pointer not on record, null included, is ignored. If two threads pass the same block, one of
// them sees the erase succeed and deletes it, outside the lock.
void UpdCtl::deleteResWork(WorkBlock* work) {
  made_mutex_.lock();
  bool ours = made_.erase(work) != 0;
  made_mutex_.unlock();
  if (ours) delete work;
}

std::uint64_t UpdCtl::getCVN(bool /*lock*/) { return 0; }
void UpdCtl::deleteUpdWork(WorkBlock* /*work*/) {}
TimeBlock* UpdCtl::newResTime(int seconds, WorkOwner* owner) {
  auto* t = new TimeBlock();
  t->init(seconds, owner);
  made_mutex_.lock();
  madeTimers_.insert(t);
  made_mutex_.unlock();
  return t;
}

void UpdCtl::deleteResTime(TimeBlock* timer) {
  made_mutex_.lock();
  bool ours = madeTimers_.erase(timer) != 0;
  made_mutex_.unlock();
  if (ours) delete timer;
}

UpdObj* UpdCtl::newUpdObj(int /*kind*/, void* /*object*/) { return nullptr; }
void UpdCtl::deleteUpdObj(UpdObj* /*update*/) {}
// newUpdObj hands out no object, so there is no update to begin, end or cancel and the answer is
// kInvalid.
int UpdCtl::bgnUpdate(UpdObj* /*update*/) { return upd_seam::kInvalid; }
int UpdCtl::endUpdate(UpdObj* /*update*/) { return upd_seam::kInvalid; }
int UpdCtl::CMDComplete(UpdObj* /*update*/) { return upd_seam::kInvalid; }
int UpdCtl::cancelUpd(UpdObj* /*update*/) { return upd_seam::kInvalid; }
moxa_rmf2v::RMVerUpd* UpdCtl::registry() const { return nullptr; }

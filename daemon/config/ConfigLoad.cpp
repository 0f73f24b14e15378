#include "morvane/config/ConfigLoad.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "morvane/classes/TarnMessages.h"
#include "morvane/core/ZENOR.h"
#include "morvane/objects/Resource.h"
#include "morvane/shell/SysLog.h"
#include "morvane/shell/TimeBlock.h"
#include "morvane/shell/UpdCtl.h"
#include "morvane/shell/WorkBlock.h"
#include "morvane/shell/Worker.h"

namespace zenor_config {
namespace {

std::atomic<ClassBuilders*> gBuilders{nullptr};
// Loads that hold their update now.
std::atomic<int> gLoadsInUpdate{0};
// System-log entry of a class left out of the load because its manager
// gave no answer ("2621-513 Querying for class attributes failed.", with
// the class's name).
constexpr int kSysLogClassLeftOut = kTmplClsQueryFailed;
constexpr char kLoadRevision[] = "1.1";

// Carries one step of the load on the timer worker, as work or as a timer.
class LoadStep final : public ResBase {
 public:
  explicit LoadStep(std::function<void()> step) : step_(std::move(step)) {}
  void doWork(WorkBlock* work) override {
    if (work != nullptr) run();
  }
  void doTime(TimeBlock* timer) override {
    if (gpUpdCtl != nullptr && timer != nullptr) gpUpdCtl->deleteResTime(timer);
    run();
  }

 private:
  void run() {
    std::function<void()> s = std::move(step_);
    step_ = nullptr;
    // The item's or timer's reference goes after this returns; marked, the
    // carrier then goes.
    markDeleted();
    if (s) s();
  }
  std::function<void()> step_;
};

class WorkerScheduler final : public LoadScheduler {
 public:
  void next(std::function<void()> step, int seconds) override {
    Worker* worker = gpTimerWorkerThread;
    if (worker == nullptr || gpUpdCtl == nullptr) {
      step();
      return;
    }
    auto* carrier = new LoadStep(std::move(step));
    if (seconds <= 0) {
      if (WorkBlock* w = gpUpdCtl->newResWork(carrier, 1)) {
        worker->scheduleWork(w, false);
        return;
      }
    } else if (TimeBlock* t = gpUpdCtl->newResTime(seconds, carrier)) {
      worker->startTimer(t, false);
      return;
    }
    carrier->doWork(nullptr);
    carrier->deleteSelf();
  }
};

// One load: its steps in order, each scheduled after the one before.
class Load : public std::enable_shared_from_this<Load> {
 public:
  Load(ZENOR& core, LoadScheduler& sched) : core_(core), sched_(sched) {}

  void start() {
    tarnTrace(1, "verifyConfig: loading the stored configuration");
    if (core_.isMaster() && gpUpdCtl != nullptr) {
      update_ = gpUpdCtl->newUpdObj(upd_seam::kTarnUpd, nullptr);
      const int rc = gpUpdCtl->bgnUpdate(update_);
      begun_ = rc == upd_seam::kOwned;
      if (begun_) gLoadsInUpdate.fetch_add(1);
      if (!begun_ && update_ != nullptr) {
        gpUpdCtl->deleteUpdObj(update_);
        update_ = nullptr;
      }
    }
    then([self = shared_from_this()] { self->readClasses(); }, 0);
  }

 private:
  void then(std::function<void()> step, int seconds) { sched_.next(std::move(step), seconds); }
  ClassBuilders* builders() { return gBuilders.load(); }

  void readClasses() {
    ClassBuilders* b = builders();
    while (b != nullptr && classIndex_ < std::size(kLoadClasses)) {
      const char* name = kLoadClasses[classIndex_];
      const ClassBuilders::ClassAnswer a = b->readClass(name);
      if (a == ClassBuilders::CLASS_SILENT && ++attempts_ < kClassAttempts) {
        const int wait = std::min(kClassRetryCapSeconds, kClassRetrySeconds << std::min(attempts_ - 1, 3));
        tarnTrace(1, "verifyConfig: class %s gives no answer, asked again in %d s", name, wait);
        then([self = shared_from_this()] { self->readClasses(); }, wait);
        return;
      }
      if (a == ClassBuilders::CLASS_UNKNOWN) {
        // A domain runs the managers it needs: a class that none of them
        // serves is no error, and has no resources to build.
        tarnTrace(1, "verifyConfig: class %s is not installed, so it has no resources to build.", name);
        leftOut_.push_back(name);
      } else if (a != ClassBuilders::CLASS_OK) {
        // The class query's own message, naming the class: its manager
        // runs but did not answer, so its resources are not built.
        tarnTrace(1, "verifyConfig: class %s gave no answer, so its resources are not built.", name);
        log_sysmsg(kSysLogClassLeftOut, __FILE__, __LINE__, kLoadRevision, 1, name,
                   static_cast<int>(std::strlen(name)) + 1, nullptr);
        leftOut_.push_back(name);
      }
      ++classIndex_;
      attempts_ = 0;
    }
    then([self = shared_from_this()] { self->build(); }, 0);
  }

  void build() {
    if (ClassBuilders* b = builders()) {
      b->serveCommands();
      b->buildEquivalencies();
      b->buildGroups();
      b->buildParallelGroups();
      // The rebuild of managed resources may wait; the load goes on as a
      // step of its own once it has ended.
      b->buildManagedResourcesThen(
          [self = shared_from_this()] { self->then([self] { self->waitFirstStates(); }, 0); });
      return;
    }
    waitFirstStates();
  }

  void waitFirstStates() {
    if (core_.getCount(LISTINVALID) == 0 || rounds_ >= kFirstStateRounds) {
      finish();
      return;
    }
    ++rounds_;
    then(
        [self = shared_from_this()] {
          self->promoteValid();
          self->waitFirstStates();
        },
        kFirstStateSeconds);
  }

  // Resources that became valid leave the invalid list for the managed ones.
  void promoteValid() {
    std::vector<ResBase*> now;
    for (ResBase* o = core_.getFirst(LISTINVALID, false); o != nullptr; o = core_.getNext(LISTINVALID, false))
      now.push_back(o);
    for (ResBase* o : now) {
      if (!o->isValid() || o->getKind(true) != RESOURCE) continue;
      auto* r = static_cast<Resource*>(o);
      core_.removeThis(LISTINVALID, r);
      core_.enqueue(LISTMGDRSRC, r);
      r->decInvalidCnt(false);
      if (r->getInError()) {
        r->setInError(false);
        r->decInvalidCnt(false);
      }
    }
  }

  void finish() {
    if (ClassBuilders* b = builders()) {
      b->readControlSettings();
      b->buildRelationships();
    }
    if (begun_ && update_ != nullptr) {
      gLoadsInUpdate.fetch_sub(1);
      gpUpdCtl->endUpdate(update_);
      gpUpdCtl->deleteUpdObj(update_);
      update_ = nullptr;
    }
    tarnTrace(1, "verifyConfig: stored configuration loaded (%zu classes left out)", leftOut_.size());
    if (gpUpdCtl != nullptr && gpTimerWorkerThread != nullptr) {
      if (WorkBlock* w = gpUpdCtl->newResWork(&core_, ZENOR::kWorkEnterConfig))
        gpTimerWorkerThread->scheduleWork(w, false);
    }
  }

  ZENOR& core_;
  LoadScheduler& sched_;
  UpdObj* update_ = nullptr;
  bool begun_ = false;
  std::size_t classIndex_ = 0;
  int attempts_ = 0;
  int rounds_ = 0;
  std::vector<std::string> leftOut_;
};

}  // namespace

LoadScheduler& timerWorkerScheduler() {
  static auto* s = new WorkerScheduler();
  return *s;
}

void setClassBuilders(ClassBuilders* builders) { gBuilders.store(builders); }
ClassBuilders* classBuilders() { return gBuilders.load(); }
bool loadHoldsUpdate() { return gLoadsInUpdate.load() > 0; }

void verifyConfig(ZENOR& core, LoadScheduler* scheduler) {
  if (!core.claimVerifiedConfig()) {
    tarnTrace(2, "verifyConfig: loaded already");
    return;
  }
  auto load = std::make_shared<Load>(core, scheduler != nullptr ? *scheduler : timerWorkerScheduler());
  load->start();
}

}  // namespace zenor_config

// The start-up rebuild of managed resources: its phases with an owned
// resource that exists, one answered as not existing and one without an
// answer; the rows it may delete; the bounded wait; and work items that end
// after the rebuild.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ffdc.h"
#include "morvane/config/ConfigLoad.h"
#include "morvane/objects/RG.h"
#include "morvane/objects/Resource.h"
#include "morvane/rsrc/RsrcBuilders.h"
#include "morvane/rsrc/RsrcManagedResource.h"
#include "morvane/rsrc/RsrcManagedResourceRebuild.h"
#include "morvane/shell/SysLog.h"
#include "morvane/shell/Worker.h"
#include "moxa_rmf/RMCachedTable.h"
#include "qn/clock.h"
#include "rel_fixture.h"

namespace {

using namespace morvane_rsrc;

class MRRebuild : public reltest::RelFixture {
 protected:
  void SetUp() override {
    RelFixture::SetUp();
    rccp_ = new ManagedResourceRccp(rmcp_.get(), &where_);
    g_ = group("g");
    ManagedResourceRebuildHooks h;
    h.schedule = [this](std::function<void()> task) {
      if (deferred_) {
        std::lock_guard<std::mutex> lk(mu_);
        later_.push_back(std::move(task));
      } else {
        task();
      }
    };
    h.validate = [this](const qn_resource_handle* hs, std::int32_t* states, std::uint32_t n) {
      ++validations_;
      for (std::uint32_t i = 0; i < n; ++i) {
        auto it = answers_.find(key(hs[i]));
        states[i] = it != answers_.end() ? it->second : 0;
        // Not published yet: "does not exist" for its first answers.
        if (auto late = unpublishedFor_.find(key(hs[i])); late != unpublishedFor_.end() && late->second > 0) {
          --late->second;
          states[i] = -1;
        }
      }
    };
    h.registerEvents = [this](Resource* r) { registered_.push_back(key(*r->getRsrcHndl())); };
    // A wait resumes at once: the whole rebuild runs inside the call.
    h.after = [this](int seconds, std::function<void()> step) {
      pauses_.push_back(seconds);
      step();
    };
    h.waitLimitSeconds = 5;
    hooks_ = h;
    setManagedResourceRebuildHooks(h);
  }
  void TearDown() override {
    runLater();
    setManagedResourceRebuildHooks({});
    zenor_config::setClassBuilders(nullptr);
    RelFixture::TearDown();
  }
  static std::string key(const qn_resource_handle& h) {
    return std::string(reinterpret_cast<const char*>(&h), sizeof(h));
  }
  void runLater() {
    std::vector<std::function<void()>> tasks;
    {
      std::lock_guard<std::mutex> lk(mu_);
      tasks.swap(later_);
    }
    for (auto& t : tasks) t();
  }
  // A stored membership in group g of an owned application resource; the
  // owned handle.
  // The owned resource is known to the core already (as the Tarn layer
  // would have registered it).
  qn_resource_handle store(const char* name, bool floating = false) {
    Resource* r = floating ? floatingResource(name) : resource(name);
    qn_resource_handle owned = *r->getRsrcHndl();
    qn_resource_handle row = rccp_->makeResourceHandles(1, 0, 1);
    storeRow(kObjManagedResource, row, {rh(2, &owned), str(4, "g")});
    rows_[name] = row;
    owned_[name] = owned;
    return owned;
  }
  // As resource() makes one, with a floating handle.
  Resource* floatingResource(const char* name) {
    auto* r = new Resource(RSRC_FLOATING);
    qn_resource_handle h = handle(cfgtest::kAppClass);
    h.header = static_cast<decltype(h.header)>(h.header & ~CU_RSRC_FIXED_BIT);
    r->setRsrcHndl(&h);
    r->setName(name);
    r->setClassInfo(cls(cfgtest::kAppClass));
    core_->enqueue(LISTMGDRSRC, r);
    resources_.push_back(r);
    return r;
  }
  bool stored(const char* name) {
    const char* column = "ManagedResource";
    rm_attribute_value v{};
    qn_value_t key{};
    key.rh = &rows_[name];
    try {
      rccp_->getTable()->getKeyedValues(QN_RSRC_HANDLE_PTR, key, &column, 1, &v);
    } catch (const std::exception&) {
      return false;
    }
    RMFreeAttributeValues(&v, 1, 0);
    return true;
  }
  Resource* built(const char* name) {
    ResBase* o = core_->findRsrcByRH(LISTMGDRSRC, &owned_[name], false);
    if (o == nullptr || o->getKind(true) != RESOURCE) return nullptr;
    auto* r = static_cast<Resource*>(o);
    return r->isMgdRes() && r->getRG() == g_ ? r : nullptr;
  }
  // The master's load of the stored configuration, through the builders.
  void load() {
    RsrcBuilders builders(rmcp_.get(), core_);
    RelFixture::load(builders);
  }

  ManagedResourceRccp* rccp_ = nullptr;
  ManagedResourceRebuildHooks hooks_;
  RG* g_ = nullptr;
  std::map<std::string, std::int32_t> answers_;
  std::map<std::string, int> unpublishedFor_;
  std::vector<std::string> registered_;
  std::vector<int> pauses_;
  int validations_ = 0;
  bool deferred_ = false;
  std::mutex mu_;
  std::vector<std::function<void()>> later_;
  std::map<std::string, qn_resource_handle> rows_, owned_;
};

TEST_F(MRRebuild, AnEmptyTableEndsAtOnce) {
  EXPECT_FALSE(rccp_->createRsrcDone());
  rccp_->rebuildManaged(true);
  EXPECT_TRUE(rccp_->createRsrcDone());
  EXPECT_EQ(rccp_->getNrOfResources(), 0u);
  EXPECT_EQ(validations_, 0);
  EXPECT_TRUE(pauses_.empty());
}

TEST_F(MRRebuild, OnlyADefinitiveAnswerDeletesTheRowAndOnlyInTheMastersLoad) {
  answers_[key(store("exists"))] = 1;
  answers_[key(store("gone"))] = -1;
  store("silent");  // no answer for it
  load();
  EXPECT_TRUE(rccp_->createRsrcDone());
  EXPECT_EQ(rccp_->getNrOfResources(), 3u);
  EXPECT_EQ(validations_, 1);
  EXPECT_FALSE(stored("gone"));
  EXPECT_EQ(built("gone"), nullptr);
  EXPECT_TRUE(stored("exists"));
  EXPECT_NE(built("exists"), nullptr);
  // No answer: the row stays and the membership is built.
  EXPECT_TRUE(stored("silent"));
  EXPECT_NE(built("silent"), nullptr);
  EXPECT_EQ(registered_.size(), 2u);
  EXPECT_EQ(rccp_->getNrOfRegResources(), 2u);
}

// A floating resource has no publisher while its manager's group leader
// moves: "does not exist" then is asked again, one second apart, up to the
// bound; a fixed one's answer counts at once.
TEST_F(MRRebuild, AFloatingMemberNotFoundIsAskedAgainUntilItIsPublishedOrTheBoundEnds) {
  hooks_.floatingWaitSeconds = 3;
  setManagedResourceRebuildHooks(hooks_);
  const qn_resource_handle late = store("late", true);
  answers_[key(late)] = 1;
  unpublishedFor_[key(late)] = 2;
  answers_[key(store("fixedGone"))] = -1;
  load();
  EXPECT_TRUE(rccp_->createRsrcDone());
  EXPECT_EQ(validations_, 3);
  EXPECT_EQ(pauses_, (std::vector<int>{1, 1}));
  ASSERT_NE(built("late"), nullptr);
  EXPECT_FALSE(built("late")->getInError());
  EXPECT_TRUE(stored("late"));
  EXPECT_FALSE(stored("fixedGone"));
  EXPECT_EQ(registered_, (std::vector<std::string>{key(late)}));
}

TEST_F(MRRebuild, AFloatingMemberStillNotFoundAtTheBoundCountsAsGone) {
  hooks_.floatingWaitSeconds = 3;
  setManagedResourceRebuildHooks(hooks_);
  answers_[key(store("gone", true))] = -1;
  load();
  EXPECT_TRUE(rccp_->createRsrcDone());
  EXPECT_EQ(validations_, 4);
  EXPECT_EQ(pauses_, (std::vector<int>{1, 1, 1}));
  EXPECT_FALSE(stored("gone"));
  EXPECT_EQ(built("gone"), nullptr);
  EXPECT_TRUE(registered_.empty());
}

TEST_F(MRRebuild, ADefinitiveAnswerOutsideTheMastersLoadKeepsTheRowAndBuildsTheMembershipInError) {
  answers_[key(store("gone"))] = -1;
  answers_[key(store("exists"))] = 1;
  rccp_->createRsrc();  // the master, but no load holds an update
  EXPECT_TRUE(stored("gone"));
  Resource* gone = built("gone");
  Resource* exists = built("exists");
  ASSERT_NE(gone, nullptr);
  ASSERT_NE(exists, nullptr);
  // In error: the validity row of 2621-021 and one invalid count more than
  // a member of the same class that exists.
  EXPECT_TRUE(gone->getInError());
  EXPECT_TRUE(gone->hasConfigValidity(21));
  EXPECT_FALSE(exists->getInError());
  EXPECT_FALSE(exists->hasConfigValidity(21));
  EXPECT_EQ(gone->getInvalidCt(), exists->getInvalidCt() + 1);
  // Only the member that exists is registered for its events.
  EXPECT_EQ(registered_, (std::vector<std::string>{key(owned_["exists"])}));
  // Another node's rebuild keeps the row too.
  core_->setMaster(false);
  rccp_->rebuildManaged(false);
  EXPECT_TRUE(stored("gone"));
  EXPECT_EQ(registered_.size(), 1u);
}

TEST_F(MRRebuild, ASilentValidationIsWaitedForWithBackOffThenTheRebuildGoesOn) {
  store("late");
  deferred_ = true;  // neither validation nor registration runs meanwhile
  rccp_->rebuildManaged(true);
  EXPECT_TRUE(rccp_->createRsrcDone());
  // Back-off up to the limit, once for validation and once for the
  // registration that was queued.
  EXPECT_EQ(pauses_, (std::vector<int>{1, 2, 2, 1, 2, 2}));
  EXPECT_TRUE(stored("late"));
  EXPECT_NE(built("late"), nullptr);
  // The work items end after the rebuild: they write into state that
  // still lives.
  runLater();
  EXPECT_EQ(validations_, 1);
  EXPECT_EQ(registered_.size(), 1u);
}

TEST_F(MRRebuild, ARebuildThatStartsWhileAnEarlierOneWaitsSupersedesIt) {
  store("late");
  std::vector<std::function<void()>> waiting;
  ManagedResourceRebuildHooks h = hooks_;
  h.after = [&](int, std::function<void()> step) { waiting.push_back(std::move(step)); };
  setManagedResourceRebuildHooks(h);
  deferred_ = true;  // the first rebuild's validation does not answer
  bool firstEnded = false, secondEnded = false;
  rccp_->rebuildManaged(true, [&] { firstEnded = true; });
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_FALSE(firstEnded);
  deferred_ = false;  // the second one's is answered at once
  rccp_->rebuildManaged(true, [&] { secondEnded = true; });
  EXPECT_TRUE(secondEnded);
  EXPECT_TRUE(rccp_->createRsrcDone());
  Resource* built = this->built("late");
  ASSERT_NE(built, nullptr);
  ASSERT_EQ(registered_.size(), 1u);
  // The first one's wait ends: it lets its caller go on and builds nothing.
  std::function<void()> step = std::move(waiting.front());
  waiting.clear();
  step();
  EXPECT_TRUE(firstEnded);
  EXPECT_TRUE(waiting.empty());
  EXPECT_EQ(this->built("late"), built);
  EXPECT_EQ(registered_.size(), 1u);
  EXPECT_TRUE(rccp_->createRsrcDone());
}

// The system-log records written while it lives.
class SysLogRecords {
 public:
  SysLogRecords() {
    fc_syslog_seam_t seam{[](void*) { return 1; },
                          [](void* ctx, int, const char* record) {
                            auto* self = static_cast<SysLogRecords*>(ctx);
                            std::lock_guard<std::mutex> lk(self->mu_);
                            self->records_.emplace_back(record);
                          },
                          this};
    fc_set_syslog_seam(&seam);
    doSysMsgLogging.store(true);
  }
  ~SysLogRecords() {
    doSysMsgLogging.store(false);
    fc_set_syslog_seam(nullptr);
  }
  int containing(const std::string& text) {
    std::lock_guard<std::mutex> lk(mu_);
    int n = 0;
    for (const std::string& r : records_) n += r.find(text) != std::string::npos ? 1 : 0;
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> records_;
};

TEST_F(MRRebuild, TheRebuildWaitsOnTimersSoTheTimerWorkerRunsOtherWorkAndTheLimitEndsTheWaitWithALogEntry) {
  store("late");
  deferred_ = true;  // neither validation nor registration answers
  ManagedResourceRebuildHooks h = hooks_;
  h.after = nullptr;  // the daemon's: a timer on the timer worker
  setManagedResourceRebuildHooks(h);
  SysLogRecords log;
  qn::ScopedVirtualClock clock;
  Worker* savedTimer = gpTimerWorkerThread;
  auto timer = std::make_unique<Worker>();
  ASSERT_TRUE(updtest::eventually([&] { return timer->isRunning(); }));
  gpTimerWorkerThread = timer.get();

  // The rebuild starts on the timer worker, as the load starts it; work
  // queued after it runs while the rebuild waits, without time moving.
  std::atomic<bool> ended{false};
  std::atomic<bool> otherWorkRan{false};
  zenor_config::timerWorkerScheduler().next([&] { rccp_->createRsrcThen([&] { ended.store(true); }); }, 0);
  zenor_config::timerWorkerScheduler().next([&] { otherWorkRan.store(true); }, 0);
  EXPECT_TRUE(updtest::eventually([&] { return otherWorkRan.load(); }));
  EXPECT_FALSE(ended.load());
  EXPECT_FALSE(rccp_->createRsrcDone());

  // Time moves on pass by pass: the limit (5 s) ends the validation's wait
  // and then the registration's, each with its entry; the daemon goes on.
  for (int pass = 0; pass < 20 && !ended.load(); ++pass) {
    ASSERT_TRUE(clock->waitForWaiters(1));
    clock->advance(std::chrono::seconds(Worker::kTimerPassSeconds));
    ASSERT_TRUE(clock->waitIdle());
  }
  EXPECT_TRUE(ended.load());
  EXPECT_TRUE(rccp_->createRsrcDone());
  EXPECT_EQ(log.containing("validation of the stored memberships gave no answer in 5 s"), 1);
  EXPECT_EQ(log.containing("0 of 1 event registrations ended in 5 s"), 1);
  EXPECT_TRUE(stored("late"));
  EXPECT_NE(built("late"), nullptr);

  gpTimerWorkerThread = savedTimer;
  timer->stopAndJoin();
}

}  // namespace

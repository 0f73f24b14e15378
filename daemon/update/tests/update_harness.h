// Helpers of the update controller's tests: a registry per member (its own
// database in a temporary root), a class of three columns, a host that
// records what the controller asked of the daemon, and a work runner that
// plays the timer worker.
#pragma once

#include <ftw.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "moxa_rmf/RMClassRecords.h"
#include "moxa_rmf/RMTree.h"
#include "moxa_rmf/RMVerUpd.h"
#include "moxa_rmf/RMVerUpdHost.h"
#include "morvane/update/UpdController.h"

namespace updtest {

// A fresh folder for the members' databases and saved configurations.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/qn_update_test_XXXXXX";
    const char* d = ::mkdtemp(tmpl);
    if (d == nullptr) std::abort();
    dir_ = d;
  }
  ~TempDir() {
    ::nftw(
        dir_.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
  }
  std::string file(const std::string& name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
};

inline const moxa_rmf::RMPersAttrDefs kRows[] = {
    {"ResourceHandle", QN_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0x32, {2}},
    {"Name", QN_CHAR_PTR, nullptr, nullptr, 0, 0x07, {2}},
    {"Priority", QN_UINT32, nullptr, nullptr, 0, 0x0b, {2}},
};
inline const moxa_rmf::RMClassDef kThingDef = {
    "Quor.UpdThing", 0x15, nullptr, nullptr, nullptr, nullptr, 0,       kRows, 3,
    nullptr,         0,    nullptr, 0,       nullptr, 0,       nullptr, 0};
constexpr std::uint32_t kThing = 2;
inline const moxa_rmf::RMVerUpdObject kObjects[] = {{0xff, kThing, &kThingDef}};

inline qn_resource_handle handleOf(std::uint32_t n) {
  qn_resource_handle h{};
  h.header = (7u << 16) | 0x4000u;
  h.id2 = 1;
  h.id4 = n;
  return h;
}

// One member's registry: its tree, the updater and the commit call-backs
// it saw (one line per call-back).
class Registry : public moxa_rmf::RMVerUpdHost {
 public:
  // `objects`: the classes the registry keeps (the test class by default).
  explicit Registry(const std::string& file, const moxa_rmf::RMVerUpdObject* objects = kObjects,
                    std::uint32_t count = 1)
      : tree_(file) {
    tree_.mountTree();
    upd_ = std::make_unique<moxa_rmf2v::RMVerUpd>(objects, count, this, "UT", nullptr);
    tree_.unmountTree();
  }
  moxa_rmf::RMTree* verUpdTree(const char*) override { return &tree_; }
  void newResourceCommitted(const moxa_rmf::RMVerUpdObject&, const qn_resource_handle& h,
                            const rm_attribute_value*, std::uint32_t) override {
    add("new " + std::to_string(h.id4));
  }
  void chgResourceCommitted(const moxa_rmf::RMVerUpdObject&, const qn_resource_handle& h,
                            const rm_attribute_value*, std::uint32_t) override {
    add("chg " + std::to_string(h.id4));
  }
  void delResourceCommitted(const moxa_rmf::RMVerUpdObject&, const qn_resource_handle& h) override {
    add("del " + std::to_string(h.id4));
  }
  void chgClassCommitted(const moxa_rmf::RMVerUpdObject&, const rm_attribute_value* values,
                         std::uint32_t count) override {
    add("class");
    std::function<void(const rm_attribute_value*, std::uint32_t)> hook;
    {
      std::lock_guard<std::mutex> lk(m_);
      hook = onClass_;
    }
    if (hook) hook(values, count);
  }
  // What a class change's commit also calls (the class's own call-back).
  void onClassCommitted(std::function<void(const rm_attribute_value*, std::uint32_t)> hook) {
    std::lock_guard<std::mutex> lk(m_);
    onClass_ = std::move(hook);
  }
  moxa_rmf2v::RMVerUpd& upd() { return *upd_; }
  moxa_rmf::RMTree& tree() { return tree_; }
  std::vector<std::string> commits() {
    std::lock_guard<std::mutex> lk(m_);
    return commits_;
  }
  // The whole configuration as bytes: equal on members that hold the same.
  std::vector<std::uint8_t> dump() {
    void* b = nullptr;
    std::uint32_t n = 0;
    upd_->bldChanges(&b, &n);
    std::vector<std::uint8_t> out(static_cast<std::uint8_t*>(b), static_cast<std::uint8_t*>(b) + n);
    std::free(b);
    return out;
  }

 private:
  void add(const std::string& s) {
    std::lock_guard<std::mutex> lk(m_);
    commits_.push_back(s);
  }
  moxa_rmf::RMTree tree_;
  std::unique_ptr<moxa_rmf2v::RMVerUpd> upd_;
  std::mutex m_;
  std::vector<std::string> commits_;
  std::function<void(const rm_attribute_value*, std::uint32_t)> onClass_;
};

// Stages one new row: handle n, a name and a priority.
inline void stageAdd(moxa_rmf2v::RMVerUpd& upd, std::uint32_t n, std::uint32_t priority = 1) {
  qn_resource_handle h = handleOf(n);
  const std::string name = "thing" + std::to_string(n);
  rm_attribute_value v[3];
  std::memset(v, 0, sizeof v);
  v[0].rm_attribute_id = 0;
  v[0].rm_data_type = QN_RSRC_HANDLE_PTR;
  v[0].rm_value.rh = &h;
  v[1].rm_attribute_id = 1;
  v[1].rm_data_type = QN_CHAR_PTR;
  v[1].rm_value.str = const_cast<char*>(name.c_str());
  v[2].rm_attribute_id = 2;
  v[2].rm_data_type = QN_UINT32;
  v[2].rm_value.u32 = priority;
  upd.addResource(kThing, &h, v, 3);
}

// Commits one new row (as stageAdd makes it) in this registry alone, outside
// any update controller: a member's configuration made while it was away.
inline void commitAlone(Registry& reg, std::uint32_t n) {
  reg.tree().mountTree();
  stageAdd(reg.upd(), n);
  const void* b = nullptr;
  std::uint32_t len = 0;
  reg.upd().getUpdates(&b, &len);
  reg.upd().applyUpdates(b, len);
  reg.upd().commitUpdates();
  reg.upd().clearUpdates();
  reg.tree().unmountTree();
}

// Runs update work items in order on its own thread, like the timer worker.
class WorkRunner {
 public:
  WorkRunner() : thread_([this] { run(); }) {}
  ~WorkRunner() {
    {
      std::lock_guard<std::mutex> lk(m_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void schedule(WorkBlock* w) {
    {
      std::lock_guard<std::mutex> lk(m_);
      q_.push_back(w);
    }
    cv_.notify_all();
  }
  bool idle() {
    std::lock_guard<std::mutex> lk(m_);
    return q_.empty() && !busy_;
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lk(m_);
    for (;;) {
      cv_.wait(lk, [&] { return stop_ || !q_.empty(); });
      if (q_.empty()) return;
      WorkBlock* w = q_.front();
      q_.pop_front();
      busy_ = true;
      lk.unlock();
      auto* owner = static_cast<UpdObj*>(static_cast<UpdWorkOwner*>(w->getObj()));
      UpdController* ctl = owner->controller();
      owner->doUpd(w->getReason());
      ctl->deleteUpdWork(w);
      lk.lock();
      busy_ = false;
    }
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<WorkBlock*> q_;
  bool busy_ = false;
  bool stop_ = false;
  std::thread thread_;
};

// Waits (a real-time safety bound only) until pred() holds.
inline bool eventually(const std::function<bool()>& pred) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A host that records what the controller asked; the peer group is this
// node alone unless `members` says otherwise.
class RecordingHost : public UpdHost {
 public:
  explicit RecordingHost(WorkRunner* runner) : runner_(runner) {}
  bool isMaster() override { return master.load(); }
  bool updAllowed(bool) override { return allowed.load(); }
  bool inConfigQuorum() override { return quorate.load(); }
  bool getUpdInvalid() override { return false; }
  int providerCount() override { return members.load(); }
  bool preventJoin() override { return !joinRunning.load(); }
  void allowJoin() override { ++allowJoins; }
  void sendState(std::uint64_t v) override {
    std::lock_guard<std::mutex> lk(m_);
    states_.push_back(v);
  }
  bool sendDeltas(const void* d, std::uint32_t n) override {
    std::lock_guard<std::mutex> lk(m_);
    deltas_.emplace_back(static_cast<const std::uint8_t*>(d), static_cast<const std::uint8_t*>(d) + n);
    return true;
  }
  void scheduleWork(WorkBlock* w) override { runner_->schedule(w); }
  std::string savedConfigBase() override { return base; }
  void logRegistryFailure(const std::string& cause) override {
    std::lock_guard<std::mutex> lk(m_);
    logs_.push_back(cause);
  }
  std::vector<std::uint64_t> states() {
    std::lock_guard<std::mutex> lk(m_);
    return states_;
  }
  std::vector<std::vector<std::uint8_t>> deltas() {
    std::lock_guard<std::mutex> lk(m_);
    return deltas_;
  }
  std::vector<std::string> logs() {
    std::lock_guard<std::mutex> lk(m_);
    return logs_;
  }
  std::atomic<bool> master{true};
  std::atomic<bool> allowed{true};
  std::atomic<bool> quorate{true};
  std::atomic<int> members{1};
  std::atomic<bool> joinRunning{false};
  std::atomic<int> allowJoins{0};
  std::string base;

 private:
  WorkRunner* runner_;
  std::mutex m_;
  std::vector<std::uint64_t> states_;
  std::vector<std::vector<std::uint8_t>> deltas_;
  std::vector<std::string> logs_;
};

// What a bound update's continuation saw: "begin <code>" and "end <code>"
// at BGN_DONE (it stages row `row` and ends the update), "done <code>" at
// END_DONE.
struct StepLog {
  std::mutex m;
  std::vector<std::string> seen;
  std::atomic<std::uint32_t> row{50};
  void add(const std::string& s) {
    std::lock_guard<std::mutex> lk(m);
    seen.push_back(s);
  }
  std::vector<std::string> all() {
    std::lock_guard<std::mutex> lk(m);
    return seen;
  }
  void clear() {
    std::lock_guard<std::mutex> lk(m);
    seen.clear();
  }
};
inline StepLog gSteps;

inline void recordingStep(UpdObj* u, int reason) {
  if (reason != BGN_DONE) {
    gSteps.add(std::string("done ") + updRcName(u->getRC()));
    return;
  }
  gSteps.add(std::string("begin ") + updRcName(u->getRC()));
  if (u->getRC() != UPD_OWNED_RC) return;
  stageAdd(*u->controller()->registry(), gSteps.row.load());
  gSteps.add(std::string("end ") + updRcName(u->controller()->endUpdate(u)));
}

}  // namespace updtest

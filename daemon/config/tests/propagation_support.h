// What the propagation tests add to the configuration fixture: a versioned
// registry of the four definition classes (the columns the propagation
// writes at their ids) behind an update seam that begins every update, an
// engine queue that records the work it is given, and the master's role.
// The registry's commits are recorded: a test seeds rows, runs an
// operation, commits what it staged and reads what changed.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "config_verify_support.h"
#include "moxa_rmf/RMTree.h"
#include "moxa_rmf/RMVerUpd.h"
#include "moxa_rmf/RMVerUpdHost.h"
#include "morvane/shell/WEXAQ.h"

namespace cfgtest {

// One committed change: "new", "chg" (with the attribute ids and, for a
// handle array, its length) or "del", of an object type and handle.
struct Commit {
  std::string what;
  std::uint32_t type = 0;
  qn_resource_handle handle{};
  std::vector<std::uint32_t> attrs;
  int arrayLength = -1;
};

class RecordingRegistry : public moxa_rmf::RMVerUpdHost {
 public:
  explicit RecordingRegistry(const std::string& file);
  moxa_rmf::RMTree* verUpdTree(const char*) override { return &tree_; }
  void newResourceCommitted(const moxa_rmf::RMVerUpdObject& o, const qn_resource_handle& h,
                            const rm_attribute_value* v, std::uint32_t n) override;
  void chgResourceCommitted(const moxa_rmf::RMVerUpdObject& o, const qn_resource_handle& h,
                            const rm_attribute_value* v, std::uint32_t n) override;
  void delResourceCommitted(const moxa_rmf::RMVerUpdObject& o, const qn_resource_handle& h) override;
  void chgClassCommitted(const moxa_rmf::RMVerUpdObject&, const rm_attribute_value*, std::uint32_t) override {
  }
  moxa_rmf2v::RMVerUpd& upd() { return *upd_; }
  // Stages a row of `type` with its handle alone.
  void seed(std::uint32_t type, const qn_resource_handle& h);
  // Applies and commits what is staged; the commits it made.
  std::vector<Commit> commit();

 private:
  moxa_rmf::RMTree tree_;
  std::unique_ptr<moxa_rmf2v::RMVerUpd> upd_;
  std::vector<Commit> seen_;
};

// The seam of a master that may always update.
class OpenUpdates : public UpdCtl {
 public:
  explicit OpenUpdates(moxa_rmf2v::RMVerUpd* reg) : reg_(reg) {}
  UpdObj* newUpdObj(int, void*) override { return reinterpret_cast<UpdObj*>(&token_); }
  int bgnUpdate(UpdObj* u) override {
    ++begun;
    return u != nullptr ? upd_seam::kOwned : upd_seam::kInvalid;
  }
  int endUpdate(UpdObj*) override {
    ++ended;
    return upd_seam::kSent;
  }
  int cancelUpd(UpdObj*) override { return upd_seam::kCancel; }
  moxa_rmf2v::RMVerUpd* registry() const override { return reg_; }
  int begun = 0;
  int ended = 0;

 private:
  moxa_rmf2v::RMVerUpd* reg_;
  int token_ = 0;
};

// The engine work offered, in order: (selector, object, parm.b).
class RecordingQueue : public WEXAQ {
 public:
  struct Item {
    int selector;
    ResBase* obj;
    bool parmB;
  };
  RecordingQueue() { state_.store(kStateActive); }
  void enqueue(WorkBlock* work, bool locked) override;
  std::vector<Item> items;
};

class PropagationFixture : public ConfigFixture {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Forgets an object the test undefines (the fixture does not delete it).
  void forget(ResBase* obj);
  // A managed member of `g` with a managed-resource handle of its own.
  Resource* managed(const char* name, RG* g, std::uint32_t type = 0);
  std::vector<RecordingQueue::Item> work(int selector, ResBase* obj = nullptr);

  std::unique_ptr<RecordingRegistry> reg_;
  std::unique_ptr<OpenUpdates> upd_;
  RecordingQueue queue_;
  WEXAQ* coreQueue_ = nullptr;
};

}  // namespace cfgtest

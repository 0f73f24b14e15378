// One master alone: its registry of the control class, its update
// controller (which commits locally) and the control class's logic over a
// fake core. The registry's class commits reach the class's call-back.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "control_fakes.h"
#include "moxa_rmf/RMCachedTable.h"
#include "morvane/control/ControlActions.h"
#include "morvane/control/ControlSettings.h"
#include "update_harness.h"

namespace ctltest {

class SingleMaster : public ::testing::Test {
 protected:
  SingleMaster()
      : reg_(dir_.file("n1.db"), kControlObjects),
        host_(&runner_),
        ctl_(&reg_.upd(), &reg_.tree(), &host_),
        cleanup_(core_, &ctl_, &notifier_),
        settings_(core_, &ctl_, cleanup_, &notifier_, &opFlagsInRegistry_),
        actions_(core_, cleanup_) {
    reg_.onClassCommitted([this](const rm_attribute_value* v, std::uint32_t n) {
      commitsSawFlagUpdates_ = core_.flagUpdates.load();
      settings_.chgClassCommitted(v, n);
    });
  }
  ~SingleMaster() override { reg_.onClassCommitted(nullptr); }

  // One set request.
  void set(FakeResponse& r, std::vector<rm_attribute_value> values) {
    settings_.setClassAttributeValues(r, values.data(), static_cast<std::uint32_t>(values.size()));
  }
  // A stored value of the class row (pointer values freed by the caller).
  rm_attribute_value stored(std::uint32_t id) {
    moxa_rmf::RMCachedTable* t = openControlClassTable(&reg_.tree());
    rm_attribute_value v{};
    const char* const col[] = {controlClassRows()[id].pName};
    t->getClassValues(col, 1, &v);
    reg_.tree().closeTable(t);
    return v;
  }
  std::uint64_t committed() { return reg_.upd().getCommittedVersion(); }

  updtest::TempDir dir_;
  updtest::Registry reg_;
  updtest::WorkRunner runner_;
  updtest::RecordingHost host_;
  UpdController ctl_;
  FakeCore core_;
  FakeNotifier notifier_;
  std::atomic<std::uint32_t> opFlagsInRegistry_{0};
  std::atomic<int> commitsSawFlagUpdates_{-1};
  ControlCleanupList cleanup_;
  ControlSettings settings_;
  ControlActions actions_;
};

}  // namespace ctltest

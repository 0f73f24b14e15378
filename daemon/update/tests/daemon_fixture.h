// One daemon's own objects in a test: the core object, its peer group on
// the in-process bus (a GSGroup of node 1) with the versioned registry and
// the update controller made through the daemon's hook, over a registry
// file in a temporary root (QN_ROOT).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "morvane/config/ControlClassSettings.h"
#include "morvane/core/ZENOR.h"
#include "morvane/objects/Node.h"
#include "morvane/peer/GSGroup.h"
#include "morvane/peer/GroupProvider.h"
#include "morvane/peer/PeerInstall.h"
#include "morvane/shell/CoreSeam.h"
#include "morvane/shell/Group.h"
#include "morvane/shell/ZENORMigration.h"
#include "morvane/update/DaemonUpdates.h"
#include "morvane/update/UpdController.h"
#include "moxa_rmf/RMVerUpd.h"
#include "moxa_rmf/RMCachedTable.h"
#include "moxa_rmf/RMTree.h"
#include "moxa_rmf/RMVerUpdHost.h"
#include "peer_harness.h"
#include "update_harness.h"

namespace updtest {

// The registry's host as the control point would be: the tree, and the
// class commits counted.
class TreeHost : public moxa_rmf::RMVerUpdHost {
 public:
  explicit TreeHost(const std::string& file) : tree(file) {}
  moxa_rmf::RMTree* verUpdTree(const char*) override { return &tree; }
  void newResourceCommitted(const moxa_rmf::RMVerUpdObject&, const qn_resource_handle&,
                            const rm_attribute_value*, std::uint32_t) override {}
  void chgResourceCommitted(const moxa_rmf::RMVerUpdObject&, const qn_resource_handle&,
                            const rm_attribute_value*, std::uint32_t) override {}
  void delResourceCommitted(const moxa_rmf::RMVerUpdObject&, const qn_resource_handle&) override {}
  void chgClassCommitted(const moxa_rmf::RMVerUpdObject& o, const rm_attribute_value*,
                         std::uint32_t) override {
    if (o.id == kControlObjectType) ++classCommits;
  }
  moxa_rmf::RMTree tree;
  std::atomic<int> classCommits{0};
};

// The control class's writer of the active version as the tests install
// it (the daemon's is the control class's own): "v.r.m.f" and a time, in
// one internal update.
inline int writeActiveVersion(std::uint32_t active, std::uint32_t inRegistry) {
  UpdController* ctl = daemonUpdController();
  if (ctl == nullptr || active == inRegistry) return UPD_INVALID_RC;
  UpdObj* u = ctl->newUpdObj(Tarn_UPD);
  int rc = ctl->bgnUpdate(u);
  if (rc == UPD_OWNED_RC) {
    const std::string text = ZENORMigration::versionText(active);
    qn_sd_element_t elements[2] = {};
    elements[0].data_type = QN_CHAR_PTR;
    elements[0].value.str = const_cast<char*>(text.c_str());
    elements[1].data_type = QN_CHAR_PTR;
    elements[1].value.str = const_cast<char*>("now");
    std::vector<std::uint8_t> bytes(sizeof(qn_structured_data) + sizeof elements);
    auto* sd = reinterpret_cast<qn_structured_data*>(bytes.data());
    sd->element_count = 2;
    std::memcpy(sd->elements, elements, sizeof elements);
    rm_attribute_value v{};
    v.rm_attribute_id = kCtlActiveVersion;
    v.rm_data_type = QN_SD_PTR;
    v.rm_value.sd = sd;
    try {
      ctl->registry()->chgClass(kControlObjectType, &v, 1);
      rc = ctl->endUpdate(u);
    } catch (const std::exception&) {
      ctl->cancelUpd(u);
      rc = UPD_CANCEL_RC;
    }
  }
  ctl->deleteUpdObj(u);
  return rc;
}

class DaemonNodeFixture : public peertest::PeerFixture {
 protected:
  void SetUp() override {
    setenv("QN_ROOT", dir_.file("").c_str(), 1);
    if (!versionFileText_.empty()) {
      const std::string folder = dir_.file("usr/sbin/moxa/share/Quor.Morvane");
      ASSERT_EQ(0, std::system(("mkdir -p '" + folder + "'").c_str()));
      FILE* f = std::fopen((folder + "/version").c_str(), "w");
      ASSERT_NE(nullptr, f);
      std::fputs(versionFileText_.c_str(), f);
      std::fclose(f);
    }
    host_ = std::make_unique<TreeHost>(dir_.file("registry.db"));
    const std::string base = dir_.file("oldConfig");
    gpGroup = new GSGroup(config(1));
    PeerGroupMadeHook updates = daemonUpdatesHook([this, base] {
      DaemonRegistrySource s;
      s.host = host_.get();
      s.clusterName = "Trio";
      s.savedConfigBase = base;
      return s;
    });
    installPeerGroup(nullptr, [this, updates](const PeerGroupParts& parts) {
      CorePeerAdapter::Hooks hooks = updates(parts);
      hooks.masterChanged = masterChanged_;
      return hooks;
    });
    core_ = new ZENOR(nullptr);
    gpZENOR.store(core_);
    gpZenorCore.store(core_);
    setActiveVersionWriter(&writeActiveVersion);
  }
  void TearDown() override {
    if (beforeCoreGoes_) beforeCoreGoes_();
    if (auto* p = dynamic_cast<GroupProvider*>(core_->getProvider())) p->goodbyeGroup();
    gpGroup->Quit();
    // The members met were given pseudo nodes, which the core object does
    // not delete.
    for (ResBase* n = core_->enumerate(true, LISTNODE, true); n != nullptr;
         n = core_->enumerate(false, LISTNODE, true))
      delete static_cast<Node*>(n);
    gpZenorCore.store(nullptr);
    delete core_;
    delete gpGroup;
    gpGroup = nullptr;
    resetDaemonUpdates();
    setActiveVersionWriter(nullptr);
    ZENOR::setProviderFactory(nullptr);
    ZENOR::setPeerActions(nullptr, nullptr);
    unsetenv("QN_ROOT");
  }
  GroupProvider& provider() { return *dynamic_cast<GroupProvider*>(core_->getProvider()); }
  // Joins alone: the first member forms the group and is its master.
  void joinAlone() {
    core_->Join();
    ASSERT_TRUE(signal_.waitFor([&] {
      return core_->isJoined() && core_->isMaster() && provider().getMemberCt() == 1 &&
             provider().inProgress() == 0;
    }));
  }
  std::uint32_t storedActiveVersion() {
    moxa_rmf::RMCachedTable* table = openControlClassTable(&host_->tree);
    const std::uint32_t v = readActiveVersionClassAttr(table);
    host_->tree.closeTable(table);
    return v;
  }

  updtest::TempDir dir_;
  std::unique_ptr<TreeHost> host_;
  ZENOR* core_ = nullptr;
  // Set before SetUp runs: what mastership changes start, and what must
  // end before the core object goes.
  std::function<void(bool)> masterChanged_;
  // The installed version file's text ("" for none: the built-in version).
  std::string versionFileText_;
  std::function<void()> beforeCoreGoes_;
};

}  // namespace updtest

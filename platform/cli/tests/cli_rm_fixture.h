// A Tarn server and one resource manager in the test process, under a
// temporary root, for the moxa commands that the tests run in the process
// too. The manager keeps its resources in a registry (which answers
// selections); its class is the test's own (`Rccp`).
//
// Thread safety: as TempRootTest; the manager's threads run between
// set-up and tear-down, which stops them before the root goes.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "cli_test_fixture.h"
#include "moxa_cli/RsrcCommand.h"
#include "moxa_rmf/RMRccp.h"
#include "moxa_rmf/RMRcp.h"
#include "moxa_rmf/RMRegistryStore.h"
#include "moxa_rmf/RMResponse.h"
#include "moxa_rmf/RMRmcp.h"
#include "moxa_rmf/RMTree.h"
#include "tarn/ResourceManagerLink.h"
#include "tarn/TarnServer.h"

namespace moxa_cli::clitest {

// Offline (2) until told otherwise; reports its operational state and
// publishes each change.
class StateRcp : public moxa_rmf2v::RMRcp {
 public:
  StateRcp(const qn_resource_handle* h, moxa_rmf2v::RMRccp* rccp) : RMRcp(h, rccp) {}
  void reportDynAttributeValues(const rm_attribute_id_t*, std::uint32_t,
                                moxa_rmf2v::RMAttributeValueResponse* r) override {
    rm_attribute_value v{};
    v.rm_data_type = QN_UINT32;
    v.rm_value.u32 = state_.load();
    if (r != nullptr) r->addAttributeValues(&v, 1);
  }
  void setState(std::uint32_t s) {
    state_.store(s);
    rm_attribute_value v{};
    v.rm_data_type = QN_UINT32;
    v.rm_value.u32 = s;
    notifyDynamicResourceAttrsModified(&v, 1);
  }

 private:
  std::atomic<std::uint32_t> state_{2};
};

class RegistryRmcp : public moxa_rmf2v::RMRmcp {
 public:
  RegistryRmcp(const char* name, moxa_rmf::RMTree* tree) : RMRmcp(name, 1, nullptr, 0, 0), tree_(tree) {
    setResourceStore(std::make_shared<moxa_rmf2v::RMRegistryResourceStore>(tree));
  }
  ~RegistryRmcp() override { cleanup(); }
  moxa_rmf::RMTree* getTree() override { return tree_; }

 private:
  moxa_rmf::RMTree* const tree_;
};

template <class Rccp>
class ServedManagerTest : public TempRootTest {
 protected:
  // `domain`: the domain definition to write first, or null for none.
  ServedManagerTest(std::string rootPrefix, const char* managerName, const char* className,
                    const char* domain = nullptr)
      : TempRootTest(std::move(rootPrefix)),
        managerName_(managerName),
        className_(className),
        domain_(domain) {}

  void SetUp() override {
    TempRootTest::SetUp();
    if (HasFatalFailure()) return;
    if (domain_ != nullptr) writeFile("var/qn/cfg/domain", domain_);
    startServer();
    if (HasFatalFailure()) return;
    tree_ = std::make_unique<moxa_rmf::RMTree>(root_ + "/registry.db");
    rmcp_ = std::make_unique<RegistryRmcp>(managerName_, tree_.get());
    rccp_ = new Rccp(rmcp_.get());
    ASSERT_EQ(rmcp_->start(nullptr), 0);
    std::string error;
    link_ = tarn::ResourceManagerLink::connect(rmcp_.get(), {className_}, &error);
    ASSERT_TRUE(link_) << error;
  }
  // A new server in place of the running one (as `configure` now says),
  // the manager linked to it again; its resources stay.
  void restartServer() {
    link_.reset();
    server_.reset();
    startServer();
    if (HasFatalFailure()) return;
    std::string error;
    link_ = tarn::ResourceManagerLink::connect(rmcp_.get(), {className_}, &error);
    ASSERT_TRUE(link_) << error;
  }
  void TearDown() override {
    link_.reset();
    rmcp_.reset();
    tree_.reset();
    server_.reset();
    TempRootTest::TearDown();
  }

  CommandResult rsrc(const std::vector<std::string>& args) { return runInProcess(runRsrc, args); }
  // The server's settings before it starts (another node's, a membership).
  virtual void configure(tarn::TarnServerConfig*) {}

 private:
  void startServer() {
    tarn::TarnServerConfig config;
    config.local = tarn::TarnNode{1, 0x11, "n1"};
    configure(&config);
    if (HasFatalFailure()) return;
    server_ = std::make_unique<tarn::TarnServer>(config);
    std::string error;
    ASSERT_TRUE(server_->start(&error)) << error;
  }

 protected:
  std::unique_ptr<tarn::TarnServer> server_;
  std::unique_ptr<moxa_rmf::RMTree> tree_;
  std::unique_ptr<RegistryRmcp> rmcp_;
  Rccp* rccp_ = nullptr;  // owned by the manager
  std::unique_ptr<tarn::ResourceManagerLink> link_;

 private:
  const char* const managerName_;
  const char* const className_;
  const char* const domain_;
};

}  // namespace moxa_cli::clitest

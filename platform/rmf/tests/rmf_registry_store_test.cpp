// Stored rows in the node's registry: a defined resource is there after the
// resource manager starts again.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "moxa_rmf/RMDispatcher.h"
#include "moxa_rmf/RMErrors.h"
#include "moxa_rmf/RMRegistryStore.h"
#include "moxa_rmf/RMTree.h"
#include "moxa_rmf/RMVerUpd.h"
#include "rmf_test_class.h"

namespace {

using namespace moxa_rmf2v;
using namespace rmf_test;
namespace fs = std::filesystem;

constexpr auto kWait = std::chrono::seconds(20);

// A program's control point that keeps the cluster's tree, as the recovery
// daemon's does: the versioned updater writes into it.
class TreeWidgetRmcp : public WidgetRmcp {
 public:
  TreeWidgetRmcp(Calls* calls, moxa_rmf::RMTree* tree) : WidgetRmcp(calls), tree_(tree) {}
  moxa_rmf::RMTree* getTree() override { return tree_; }

 private:
  moxa_rmf::RMTree* const tree_;
};

// Each test gets its own temporary directory, named by QN_ROOT and holding registry.db. startRm
// and stopRm may be paired several times in one test: the directory outlives each pair, so what a
// second start finds was read from the file. calls_ also outlives a restart and keeps counting
// until a test resets it.
class RegistryStore : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/rmf_reg_XXXXXX";
    // mkdtemp writes the generated name over the X's, so the template is a writable array and dir_
    // copies it only after the call.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("QN_ROOT", dir_.c_str(), 1);
    // This variable is shared by the whole test program and read whenever a widget is made. A
    // value left over from another test would give these widgets a foreign target node.
    gRedirectNextRcp = 0;
  }
  void TearDown() override {
    stopRm();
    unsetenv("QN_ROOT");
    fs::remove_all(dir_);
  }
  void startRm() {
    // The control point and the store keep plain pointers to the tree, so the tree is made first
    // and destroyed last. Call stopRm before a second startRm: this assignment would otherwise
    // destroy the old tree under a live control point.
    tree_ = std::make_unique<moxa_rmf::RMTree>(dir_ + "/registry.db");
    rmcp_ = std::make_unique<TreeWidgetRmcp>(&calls_, tree_.get());
    // The store has to be set before the class control point is made, because WidgetRccp's
    // constructor already calls createRCPs, and that is when stored rows turn into resource
    // control points.
    rmcp_->setResourceStore(std::make_shared<RMRegistryResourceStore>(tree_.get()));
    // As a program's start does: its class control point is up before the
    // first command.
    rmcp_->getRccpForCommand("Qn.Widget", nullptr);
    ASSERT_EQ(rmcp_->startCallbackThread(), 0);
  }
  void stopRm() {
    rmcp_.reset();  // the store (and its tables) go with the control point
    tree_.reset();
  }
  RMDispatcher& d() { return rmcp_->getDispatcher(); }

  std::string dir_;
  Calls calls_;
  // Declared before rmcp_, so that implicit destruction, which runs in reverse order, also removes
  // the control point first.
  std::unique_ptr<moxa_rmf::RMTree> tree_;
  std::unique_ptr<WidgetRmcp> rmcp_;
};

TEST_F(RegistryStore, DefinedResourceIsThereAfterRestart) {
  startRm();
  rm_attribute_value v[] = {text(kName, "kept")};
  RMDefineResourceResponse r;
  d().defineResource("Qn.Widget", v, 1, nullptr, &r);
  ASSERT_TRUE(r.waitComplete(kWait));
  ASSERT_EQ(r.getError(), nullptr);
  auto answers = r.getAnswers();
  ASSERT_EQ(answers.size(), 1u);
  // Copied by value: the answers are released on the next line, while h is needed across both
  // restarts.
  const qn_resource_handle h = answers[0].handle;
  RMReleaseAnswers(answers);
  stopRm();

  // Zeroed so that the count checked below belongs to the restart alone: one stored row, one
  // createRCP call.
  calls_.createRcp = 0;
  startRm();
  // Size was not given in the definition, so its default of 7 is expected next to the stored name.
  rm_attribute_id_t ids[] = {kName, kSize};
  RMAttributeValueResponse g;
  d().getResourceAttributes(&h, ids, 2, &g);
  ASSERT_TRUE(g.waitComplete(kWait));
  EXPECT_EQ(calls_.createRcp.load(), 1);
  auto vals = g.getValues();
  ASSERT_EQ(vals.size(), 2u);
  EXPECT_STREQ(vals[0].rm_value.str, "kept");
  EXPECT_EQ(vals[1].rm_value.u32, kDefaultSize);
  RMFreeAttributeValues(vals.data(), 2, 0);

  // A selection goes to the registry's parser.
  RMEnumResourcesResponse e;
  d().enumerateResources("Qn.Widget", "Name==\"kept\"", &e);
  ASSERT_TRUE(e.waitComplete(kWait));
  auto hs = e.getHandles();
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_TRUE(cu_rsrcs_are_same(&hs[0], &h));
  // The expression lacks its right-hand operand. The request must still complete, carrying an
  // error, and not leave the caller waiting.
  RMEnumResourcesResponse bad;
  d().enumerateResources("Qn.Widget", "Name==", &bad);
  ASSERT_TRUE(bad.waitComplete(kWait));
  cu_error_t* err = bad.getError();
  EXPECT_NE(err, nullptr);
  cu_rel_error_1(err);

  // Removal is stored too.
  RMUndefineResourcesResponse u;
  d().undefineResources("Qn.Widget", &h, 1, nullptr, &u);
  ASSERT_TRUE(u.waitComplete(kWait));
  // Restarting drops what was held in memory, so the empty enumeration below shows that the row
  // has left the file too.
  stopRm();
  startRm();
  RMEnumResourcesResponse none;
  d().enumerateResources("Qn.Widget", nullptr, &none);
  ASSERT_TRUE(none.waitComplete(kWait));
  EXPECT_TRUE(none.getHandles().empty());
}

TEST_F(RegistryStore, OpenClusterTreeUsesTheInstalledRegistry) {
  startRm();
  RMInstallRegistry();
  moxa_rmf::RMTree* t = rmcp_->openClusterTree("IW");
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(fs::exists(t->databaseFile()));
  // rfind with position 0 can match only at the start, so a result of 0 means that the file lies
  // under the test's directory.
  EXPECT_EQ(t->databaseFile().rfind(dir_, 0), 0u);
  delete t;
  EXPECT_EQ(rmcp_->openClusterTree("../bad"), nullptr);
}

TEST_F(RegistryStore, CommittedVersionedChangesMakeAndRemoveControlPoints) {
  startRm();
  RMRccp* rccp = rmcp_->findRccpByName("Qn.Widget");
  ASSERT_NE(rccp, nullptr);
  const moxa_rmf::RMVerUpdObject objects[] = {{0xff, 1, &kWidgetDef}};
  tree_->mountTree();
  // The control point itself is the updater's host.
  RMVerUpd upd(objects, 1, rmcp_.get(), rmcp_->getClusterName(), nullptr);
  tree_->unmountTree();

  qn_resource_handle h = rccp->makeResourceHandles(0, 0, 1);
  rm_attribute_value hv{};
  hv.rm_attribute_id = kHandle;
  hv.rm_data_type = QN_RSRC_HANDLE_PTR;
  hv.rm_value.rh = &h;
  rm_attribute_value v[] = {hv, text(kName, "staged")};
  // One round of the updater: take the staged changes as a buffer, apply and commit them with the
  // tree mounted, then clear them so the next round starts empty. clearUpdates comes last, after
  // the buffer has been used.
  auto commit = [&] {
    const void* buf = nullptr;
    std::uint32_t len = 0;
    upd.getUpdates(&buf, &len);
    ASSERT_NE(buf, nullptr);
    tree_->mountTree();
    upd.applyUpdates(buf, len);
    upd.commitUpdates();
    tree_->unmountTree();
    upd.clearUpdates();
  };
  upd.addResource(1, &h, v, 2);
  EXPECT_EQ(rccp->findRcpByHandle(&h), nullptr);  // staged only
  commit();
  ASSERT_NE(rccp->findRcpByHandle(&h), nullptr);
  EXPECT_EQ(upd.getCallbackFailures(), 0u);

  upd.delResource(1, &h);
  commit();
  EXPECT_EQ(rccp->findRcpByHandle(&h), nullptr);
}

TEST_F(RegistryStore, AControlPointWithoutATreeIsRefusedAsHost) {
  WidgetRmcp plain(&calls_);  // getTree() answers null
  const moxa_rmf::RMVerUpdObject objects[] = {{0xff, 1, &kWidgetDef}};
  // A catch block is used so that the error code can be checked as well as the throw itself.
  try {
    RMVerUpd upd(objects, 1, &plain, plain.getClusterName(), nullptr);
    ADD_FAILURE() << "an updater was made without a tree";
  } catch (const moxa_rmf::RMRegistryError& e) {
    EXPECT_EQ(e.errc(), moxa_rmf::RM_REG_BAD_ARGUMENT) << e.what();
  }
}

// A class whose first class attribute is not "Variety": the rows' store and
// the versioned updater open its class table the same way.
const moxa_rmf::RMPersAttrDefs kModeFirstClass[] = {
    {"Mode", QN_UINT32, nullptr, nullptr, 0, 0x0b, {0x02}},
    {"Variety", QN_UINT32, nullptr, nullptr, 0, 0x20, {0x02}},
};
// Shares the widget's resource attributes but reverses its class attributes: here Mode has id 0
// and Variety id 1.
const moxa_rmf::RMClassDef kModeFirstDef = {
    "Qn.ModeFirst",
    0x15,
    nullptr,
    nullptr,
    nullptr,
    kModeFirstClass,
    2,
    kWidgetRes,
    kAttrCount,
    nullptr,
    0,
    nullptr,
    0,
    nullptr,
    0,
    nullptr,
    0,
};

TEST_F(RegistryStore, RowsStoreAndUpdaterAgreeOnTheClassTable) {
  startRm();
  // A second store on the same tree writes the class row directly, so no control point for this
  // class is needed.
  RMRegistryResourceStore rows(tree_.get());
  rm_attribute_value mode{};
  mode.rm_attribute_id = 0;
  mode.rm_data_type = QN_UINT32;
  mode.rm_value.u32 = 3;
  rows.changeClass(kModeFirstDef, &mode, 1);
  const moxa_rmf::RMVerUpdObject objects[] = {{0xff, 7, &kModeFirstDef}};
  tree_->mountTree();
  std::unique_ptr<RMVerUpd> upd;
  // The class table already exists, made through the rows' store, and the updater has to accept it
  // as it is. Reading Mode back as 3 afterwards shows that opening it left the row intact.
  EXPECT_NO_THROW(upd = std::make_unique<RMVerUpd>(objects, 1, rmcp_.get(), "IW", nullptr));
  tree_->unmountTree();
  RMValueList back = rows.readClass(kModeFirstDef);
  const rm_attribute_value* m = back.find(0);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->rm_value.u32, 3u);
}

}  // namespace

// The daemon's start-up builders: the load calls each class's rebuild
// through its class control point, found by class name, in dependency
// order; a class without a control point is passed over and a rebuild that
// fails does not stop the classes after it.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "morvane/config/ConfigLoad.h"
#include "morvane/core/ControlClassPort.h"
#include "morvane/rsrc/RsrcBuilders.h"
#include "morvane/rsrc/RsrcClassDefs.h"
#include "morvane/rsrc/RsrcRccp.h"
#include "rel_fixture.h"

namespace {

using namespace morvane_rsrc;

// A class control point whose rebuild only records its class.
class Recorder : public RsrcRccp {
 public:
  Recorder(const moxa_rmf::RMClassDef* def, std::uint32_t type, moxa_rmf2v::RMRmcp* rmcp, RsrcCore* core,
           std::vector<std::string>* steps, bool fails = false)
      : RsrcRccp(def, type, rmcp, core, true), steps_(steps), fails_(fails) {}
  void createRsrc() override {
    steps_->push_back(def().pClassName);
    if (!zenor_config::loadHoldsUpdate()) steps_->push_back("(outside the load's update)");
    if (fails_) throw std::runtime_error("rebuild failed");
  }

 private:
  std::vector<std::string>* const steps_;
  const bool fails_;
};

class Settings : public ControlClassPort {
 public:
  explicit Settings(std::vector<std::string>* steps) : steps_(steps) {}
  void updateResourceReplicationState(ResBase*) override {}
  void saveStateReplication(void*) override {}
  void readClassAttr() override { steps_->push_back("settings"); }
  void setClusterState(std::uint32_t, int) override {}
  void updateClusterStateBits(std::uint32_t, std::uint32_t) override {}
  std::uint32_t getClusterState() override { return 0; }

 private:
  std::vector<std::string>* const steps_;
};

class Builders : public reltest::RelFixture {
 protected:
  void TearDown() override {
    zenor_config::setClassBuilders(nullptr);
    setControlClassPort(nullptr);
    RelFixture::TearDown();
  }
  void make(const moxa_rmf::RMClassDef& def, RsrcObjectType type, bool fails = false) {
    new Recorder(&def, type, rmcp_.get(), &where_, &steps_, fails);  // the framework's control point owns it
  }
  std::vector<std::string> steps_;
  Settings settings_{&steps_};
};

TEST_F(Builders, TheLoadRebuildsTheClassesInDependencyOrder) {
  // Made in another order than the one they are built in.
  make(managedRelationshipClassDef, kObjManagedRelationship);
  make(managedResourceClassDef, kObjManagedResource);
  make(parallelResourceClassDef, kObjParallelResource);
  make(resourceGroupClassDef, kObjResourceGroup);
  make(equivalencyClassDef, kObjEquivalency);
  setControlClassPort(&settings_);
  RsrcBuilders builders(rmcp_.get(), core_);
  load(builders);
  EXPECT_EQ(steps_,
            (std::vector<std::string>{"Quor.Equivalency", "Quor.ResourceGroup", "Quor.ParallelResource",
                                      "Quor.ManagedResource", "settings", "Quor.ManagedRelationship"}));
}

TEST_F(Builders, AMissingClassIsPassedOverAndAFailedRebuildDoesNotStopTheRest) {
  make(equivalencyClassDef, kObjEquivalency, true);
  make(managedRelationshipClassDef, kObjManagedRelationship);
  RsrcBuilders builders(rmcp_.get(), core_);
  load(builders);
  // No groups, parallel groups, managed resources or control class here.
  EXPECT_EQ(steps_, (std::vector<std::string>{"Quor.Equivalency", "Quor.ManagedRelationship"}));
  EXPECT_FALSE(zenor_config::loadHoldsUpdate());
}

TEST_F(Builders, AClassIsKnownOrUnknownToTheLoad) {
  RsrcBuilders builders(rmcp_.get(), core_);
  EXPECT_EQ(builders.readClass("Quor.Application"), zenor_config::ClassBuilders::CLASS_OK);
  EXPECT_EQ(builders.readClass("Quor.NoSuchClass"), zenor_config::ClassBuilders::CLASS_UNKNOWN);
}

TEST(BuildersInstall, InstallingKeepsTheBuildersAlreadyInstalled) {
  struct None : zenor_config::ClassBuilders {
    ClassAnswer readClass(const char*) override { return CLASS_OK; }
    void serveCommands() override {}
    void buildEquivalencies() override {}
    void buildGroups() override {}
    void buildParallelGroups() override {}
    void buildManagedResources() override {}
    void readControlSettings() override {}
    void buildRelationships() override {}
  } none;
  zenor_config::setClassBuilders(&none);
  installRsrcBuilders();
  EXPECT_EQ(zenor_config::classBuilders(), &none);
  zenor_config::setClassBuilders(nullptr);
  installRsrcBuilders();
  EXPECT_NE(dynamic_cast<RsrcBuilders*>(zenor_config::classBuilders()), nullptr);
  zenor_config::setClassBuilders(nullptr);
}

}  // namespace

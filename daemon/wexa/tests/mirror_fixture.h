// A bridge with its engine, the cluster resource and two nodes, and the
// objects a mirror test builds, destroyed with the fixture (relationships
// first, then resources, then groups with their roots and companions).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "morvane/objects/Equivalency.h"
#include "morvane/objects/ManagedRelationship.h"
#include "morvane/objects/Node.h"
#include "morvane/objects/RG.h"
#include "morvane/objects/Resource.h"
#include "morvane/wexa/WexaBridge.h"
#include "morvane/wexa/WexaObserver.h"
#include "wexa_test_support.h"

namespace wexa_test {

// Writes the engine's model out as text when the sequence it is asked for
// ends its work item, after the push and before the engine evaluates.
class DumpingBridge : public WexaBridge {
 public:
  using WexaBridge::WexaBridge;
  bool capture = false;
  std::string captured;
  // Set: the drain keeps "role id name" of each order it takes, and hands
  // the observations to `observer` (when given).
  bool keepOrders = false;
  std::vector<std::string> seenOrders;
  WexaObserver* observer = nullptr;

 protected:
  int endWorkitem(char** output) override;
  bool getActions(ActionList* actions) override;
};

// The model's text with object addresses replaced by "@" and the engine's
// own "%" variables left out.
std::string readableModel(const std::string& text);

class MirrorFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  Node* node(const char* name);
  RG* group(const char* name, std::uint32_t memberLocation, tarn_opstate_t nominal,
            std::vector<ResBase*> allowed);
  // A fixed resource on `on` (null: none), valid.
  Resource* fixed(const char* name, Node* on);
  // A floating or concurrent resource on `nodes` with one constituent per
  // node, named as the resource.
  Resource* aggregate(const char* name, std::uint32_t type, std::vector<Node*> nodes);
  Equivalency* equivalency(const char* name, std::vector<ResBase*> members, ResSelPolicy policy = ANY);
  // A parallel-resource group (registry object type 6), online, on
  // `allowed`, with `recoveryPolicy` and fixed members added in the order
  // given, each with its Ordering.
  struct OrderedMember {
    const char* name;
    Node* on;
    std::uint32_t ordering;
  };
  RG* parallelGroup(const char* name, std::vector<ResBase*> allowed, std::uint32_t recoveryPolicy,
                    std::vector<OrderedMember> members);
  // Adds `member` (a nested group by its companion) to `container`.
  static void add(RG* container, ResBase* member);
  // A relationship from `source` (a group by its companion) to `targets`.
  ManagedRelationship* relate(ResBase* source, Relationship rel, Conditional cond,
                              std::vector<ResBase*> targets);

  // One sequence that pushes the chain.
  void push();
  // The same in two steps: the push inside the open sequence, then its end.
  void openPush();
  void closePush();
  IxoResource* find(const std::string& name) { return IXOfindResource(bridge.engine(), name.c_str()); }
  Ixo_Int var(const std::string& res, const char* name);
  std::string text(const std::string& res, const char* name);
  // "rel>target" of the relationships that start at `res`, in making order.
  std::vector<std::string> out(const std::string& res);
  // The engine's model as text, object addresses replaced by "@".
  std::string model();

  RecordingHost host;
  std::vector<std::unique_ptr<Node>> nodes_;
  std::vector<RG*> groups_;
  std::vector<std::unique_ptr<Resource>> resources_;
  std::vector<std::unique_ptr<Equivalency>> equivalencies_;
  std::vector<std::unique_ptr<ManagedRelationship>> relationships_;
  DumpingBridge bridge{host};
  // False: SetUp leaves its sequence (cluster set-up and nodes) open.
  bool closeSetUp = true;
  Node* alpha = nullptr;
  Node* beta = nullptr;
};

// A group "web" on alpha holding the fixed resource "apache" on alpha
// (handle {0x2000, 7, 8, 9, 10}), pushed, with a sequence left open until
// TearDown (which frees the orders it leaves).
class WebFixture : public MirrorFixture {
 protected:
  static constexpr char kWeb[] = "web/ResGroup/Quor.ResourceGroup";
  static constexpr char kApache[] = "apache/Fixed/Unknown/alpha";
  void SetUp() override;
  void TearDown() override;

  RG* web = nullptr;
  Resource* apache = nullptr;
};

}  // namespace wexa_test

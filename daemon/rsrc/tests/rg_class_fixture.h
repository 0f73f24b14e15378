// The group classes in process, on a real core object: the core with its
// default objects and class slots (cfgtest::ConfigFixture), a registry tree
// in the test's folder, a framework control point over it that is also the
// versioned registry's host (so a commit makes the resource control point
// and calls the class's commit call-back, as in the daemon), and an update
// controller of a peer group of one member (every update commits locally,
// on the calling thread's endUpdate).
//
// The class control points made with makeClass belong to the framework
// control point. Group objects the classes build are undefined again at
// the end of the test, before the core's own objects go.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config_verify_support.h"
#include "morvane/rsrc/RsrcResourceGroup.h"
#include "moxa_rmf/RMRcpList_MT.h"
#include "moxa_rmf/RMResponse.h"
#include "moxa_rmf/RMTree.h"
#include "moxa_rmf/RMVerUpd.h"
#include "rsrc_fixture.h"
#include "update_harness.h"

class Equivalency;
class Node;
class RG;

namespace rgtest {

// The answer of one handle: its error id (0 for none) and its text.
struct HandleResult {
  qn_resource_handle handle{};
  int code = 0;
  std::string text;
};
std::vector<HandleResult> answers(const moxa_rmf2v::RMDefineResourceResponse& r);
std::vector<HandleResult> answers(const moxa_rmf2v::RMUndefineResourcesResponse& r);

// A value of attribute `id` (the pointers stay the caller's).
rm_attribute_value u32(rm_attribute_id_t id, std::uint32_t v);
rm_attribute_value text(rm_attribute_id_t id, const char* s);
rm_attribute_value handleValue(rm_attribute_id_t id, const qn_resource_handle* h);
rm_attribute_value arrayValue(rm_attribute_id_t id, qn_data_type_t type, const qn_array_t* a);
bool isZero(const qn_resource_handle& h);

class RgClassFixture : public cfgtest::ConfigFixture {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Waits for the answers a test double still delivers on threads of its
  // own (an object the answer releases is deleted there): called while
  // tearing down, before what they reach goes.
  virtual void awaitAnswers() {}

  // The core as a master that accepts commands: in the configuration and
  // its quorum, in the cluster and session, master of itself.
  void allowCommands();
  // This node as another member (commands go to the master 0x1234).
  void becomeOtherNode();
  // A class control point over the fixture's registry (T is
  // ResourceGroupRccp, ParallelResourceRccp or a test's subclass); the
  // framework control point owns it.
  template <typename T>
  T* makeClass() {
    return new T(rmcp_.get(), morvane_rsrc::coreRsrcView(core_));
  }
  // Defines a group through `rccp` with these values; the response is
  // complete on return.
  void define(morvane_rsrc::ResourceGroupRccp* rccp, moxa_rmf2v::RMDefineResourceResponse& r,
              std::vector<rm_attribute_value> values);
  // The group object of a name in the core's group list, or null.
  RG* groupNamed(const char* name);
  // The group object a resource control point of `rccp` links to.
  RG* groupOf(morvane_rsrc::ResourceGroupRccp* rccp, const qn_resource_handle& h);
  // Stores a row straight into the class's resource table (as a stored
  // configuration holds it; no update, no object) and makes its control
  // point: the start-up state before the rebuild.
  qn_resource_handle storeRow(morvane_rsrc::ResourceGroupRccp* rccp, std::vector<rm_attribute_value> values);
  // Commits a new row of object type `objType` as a change from the master
  // reaches another member (applied, then committed through the versioned
  // registry, whose call-backs reach the class). Its handle.
  qn_resource_handle commitFromMaster(morvane_rsrc::ResourceGroupRccp* rccp, std::uint32_t objType,
                                      std::vector<rm_attribute_value> values);
  // Commits the removal of a row the same way.
  void commitRemovalFromMaster(std::uint32_t objType, const qn_resource_handle& h);
  // The number of rows of the class's resource table.
  std::uint32_t storedRows(morvane_rsrc::ResourceGroupRccp* rccp);

  std::unique_ptr<moxa_rmf::RMTree> tree_;
  std::unique_ptr<rsrc_test::TreeRmcp> rmcp_;
  std::unique_ptr<moxa_rmf2v::RMVerUpd> reg_;
  std::unique_ptr<updtest::WorkRunner> runner_;
  std::unique_ptr<updtest::RecordingHost> host_;
  std::unique_ptr<UpdController> ctl_;
  moxa_rmf2v::RMRcpList_MT rcpTable_;
  // Two peer nodes and the equivalency of both, the allowed node of the
  // groups the tests define.
  Node* node1_ = nullptr;
  Node* node2_ = nullptr;
  Equivalency* peers_ = nullptr;
  std::uint32_t rowSerial_ = 500;
};

}  // namespace rgtest

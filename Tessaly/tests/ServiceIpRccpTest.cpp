// The service address class on the control point of node 1 of a
// three-node domain, without a Tarn server, through the framework's
// dispatcher: definitions, changes, removal, the class action and the
// class table.
#include <gtest/gtest.h>

#include <cstring>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <moxa_rmf/RMDispatcher.h>

#include "tessaly/ServiceIpClassDef.h"
#include "tessaly/ServiceIpRccp.h"
#include "tessaly/ServiceIpRcp.h"
#include "tessaly/AddressValues.h"
#include "tessaly_fixture.h"

namespace {

using namespace tessaly_test;

// The application class's fixture, with the service address class beside it.
class ServiceIpRccpTest : public TessalyFixture {
 protected:
  // The base fixture runs first because the class below is built on its rmcp_, and the static data
  // is set up before the constructor runs.
  void SetUp() override {
    TessalyFixture::SetUp();
    ServiceIpRccp::initStaticData();
    ipRccp_ = new ServiceIpRccp(&ServiceIPClassDef, rmcp_.get(), 0);
  }

  // A resource fixed to node 1 (this node) with `more` beside its name.
  std::vector<rm_attribute_value> fixedIp(const char* name, const char* address,
                                          std::vector<rm_attribute_value> more, std::uint64_t node = kNode1) {
    // The four attributes of a fixed resource come first and `more` is appended as it is. An id
    // given in both places would appear twice, so a test that wants to override one of the four
    // has to replace it in the result.
    std::vector<rm_attribute_value> v = {text(kIpAttrName, name), arrays_.u64s(kIpAttrNodeIDs, {node}),
                                         u32(kIpAttrResourceType, 0), text(kIpAttrIPAddress, address)};
    v.insert(v.end(), more.begin(), more.end());
    return v;
  }
  // Defines a resource through the dispatcher and folds the two places an error can come from into
  // one: the error of the whole response, or else the first attribute error. It returns the handle
  // of the first answer, or a zeroed handle when there is none.
  qn_resource_handle defineIp(std::vector<rm_attribute_value> v, cu_error_t** error = nullptr) {
    RMDefineResourceResponse r;
    d().defineResource(kServiceIPClassName, v.data(), static_cast<std::uint32_t>(v.size()), nullptr, &r);
    settle(r);
    cu_error_t* e = r.getError();
    if (e == nullptr) {
      for (const RMIdAnswer& a : r.getAttributeErrors()) {
        if (e == nullptr) {
          e = a.error;
        } else {
          // Just one error is handed on, so further attribute errors are released here.
          cu_rel_error_1(a.error);
        }
      }
    }
    // A caller that passes `error` expects a refusal and takes over whatever is stored there, null
    // included. Without it the definition has to succeed, and an unexpected error is printed
    // before it is released.
    if (error != nullptr) {
      *error = e;
    } else {
      EXPECT_EQ(e, nullptr) << textOfError(e);
      cu_rel_error_1(e);
    }
    auto a = r.getAnswers();
    // The handle is copied out before the answers are released.
    qn_resource_handle h = a.empty() ? qn_resource_handle{} : a[0].handle;
    RMReleaseAnswers(a);
    return h;
  }
  // Message number of a refused definition, 0 when it was accepted.
  int defineMsg(std::vector<rm_attribute_value> v) {
    cu_error_t* e = nullptr;
    defineIp(std::move(v), &e);
    return msgOf(e);
  }
  // Removes one resource and returns the first error among the answers, or null. The caller owns
  // that error.
  cu_error_t* undefineIp(const qn_resource_handle& h) {
    RMUndefineResourcesResponse r;
    d().undefineResources(kServiceIPClassName, &h, 1, nullptr, &r);
    settle(r);
    auto a = r.getAnswers();
    cu_error_t* first = nullptr;
    // Swapping leaves a null in the answer, so the release below does not free the error that is
    // returned.
    for (auto& x : a)
      if (x.error != nullptr && first == nullptr) std::swap(first, x.error);
    RMReleaseAnswers(a);
    return first;
  }
  // Null when the class has no control point for the handle, which is how the tests see that a
  // resource is gone.
  ServiceIpRcp* ipRcp(const qn_resource_handle& h) {
    return dynamic_cast<ServiceIpRcp*>(ipRccp_->findRcpByHandle(&h));
  }
  // configCoordinationAll with `input`: the message of its error (0: none)
  // and its Status.
  std::pair<int, std::uint32_t> coordinate(qn_structured_data* input) {
    RMActionResponse r;
    d().invokeClassAction(kServiceIPClassName, 0, input, &r);
    settle(r);
    // The helper takes over the input and frees it after settle, when the action no longer needs
    // it. A null input is fine, since free accepts it.
    std::free(input);
    const int msg = msgOf(r.getError());
    qn_structured_data* out = r.getOutput();
    // The output must be exactly one 32-bit value; otherwise the status stays 0, so a missing or
    // misshapen output cannot pass for the expected 1.
    const std::uint32_t status =
        out != nullptr && out->element_count == 1 && out->elements[0].data_type == QN_UINT32
            ? out->elements[0].value.u32
            : 0;
    std::free(out);
    return {msg, status};
  }

  ServiceIpRccp* ipRccp_ = nullptr;
};

// Follows the attributes of a resource of this node into its control point: as text, and as the
// parsed address and mask.
TEST_F(ServiceIpRccpTest, ADefinitionMakesALocalControlPointWithTheAddressValues) {
  const qn_resource_handle h =
      defineIp(fixedIp("ip1", "192.0.2.10", {text(kIpAttrNetMask, "255.255.255.0")}));
  ServiceIpRcp* r = ipRcp(h);
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(r->isLocal());
  EXPECT_EQ(r->getName(), "ip1");
  EXPECT_EQ(r->getNetMask(), "255.255.255.0");
  const ServiceIpAddress a = r->getAddress();
  EXPECT_EQ(a.ipAddr, "192.0.2.10");
  EXPECT_EQ(a.ipAddrNum.ifs_family, AF_INET);
  EXPECT_EQ(ifs_sa_4or6_toString(&a.netMaskNum), "255.255.255.0");
  // No protection mode was given in the definition, so 1 is the default.
  EXPECT_EQ(r->getProtectionMode(), 1u);
}

// Node 1 also holds a control point for a resource of node 2, but with an empty name and an
// address of family 0. A caller has to ask isLocal before it relies on the address values.
TEST_F(ServiceIpRccpTest, AnotherNodesResourceKeepsOnlyItsMask) {
  const qn_resource_handle h = defineIp(fixedIp(
      "ip2", "192.0.2.11", {text(kIpAttrNetMask, "255.255.0.0"), u32(kIpAttrProtectionMode, 0)}, kNode2));
  ServiceIpRcp* r = ipRcp(h);
  ASSERT_NE(r, nullptr);
  EXPECT_FALSE(r->isLocal());
  EXPECT_EQ(r->getName(), "");
  EXPECT_EQ(r->getNetMask(), "255.255.0.0");
  EXPECT_EQ(r->getAddress().ipAddrNum.ifs_family, 0);
  EXPECT_EQ(r->getProtectionMode(), 0u);
}

TEST_F(ServiceIpRccpTest, DefinitionChecksRunThroughTheFramework) {
  struct Case {
    const char* what;
    std::vector<rm_attribute_value> more;
    const char* address;
    int msg;
  };
  const std::vector<Case> cases = {
      {"mask and prefix",
       {text(kIpAttrNetMask, "255.255.255.0"), u32(kIpAttrNetPrefix, 24)},
       "192.0.2.20",
       12},
      {"IPv4 without mask or prefix", {}, "192.0.2.21", 12},
      {"IPv6 with an empty mask", {text(kIpAttrNetMask, "")}, "2001:db8::21", 12},
      {"resource type 2", {u32(kIpAttrNetPrefix, 24), u32(kIpAttrResourceType, 2)}, "192.0.2.22", 60},
      {"protection mode 2", {u32(kIpAttrNetPrefix, 24), u32(kIpAttrProtectionMode, 2)}, "192.0.2.23", 20},
      {"an address with a slash", {u32(kIpAttrNetPrefix, 24)}, "192.0.2.24/24", 13},
  };
  for (const Case& c : cases) {
    std::vector<rm_attribute_value> v = fixedIp("bad", c.address, {});
    for (const auto& m : c.more) {
      // fixedIp already set the resource type to 0, so the case with type 2 has to overwrite that
      // value instead of adding a second one with the same id. Ids not yet in the list are
      // appended.
      bool replaced = false;
      for (auto& x : v)
        if (x.rm_attribute_id == m.rm_attribute_id) x = m, replaced = true;
      if (!replaced) v.push_back(m);
    }
    EXPECT_EQ(defineMsg(v), c.msg) << c.what;
  }
  // A refused definition leaves no control point behind.
  EXPECT_EQ(ipRccp_->getRcpCount(), 0u);
}

TEST_F(ServiceIpRccpTest, ASecondResourceOfOneAddressIsRefusedButAFloatingOneDefinesItsConstituents) {
  defineIp(fixedIp("first", "192.0.2.30", {u32(kIpAttrNetPrefix, 24)}));
  // The second resource is on node 2 and is still refused: the address has to be unique over the
  // nodes, not just within one.
  EXPECT_EQ(defineMsg(fixedIp("again", "192.0.2.30", {u32(kIpAttrNetPrefix, 24)}, kNode2)), 13);
  // Its constituents carry the aggregate's address: not a duplicate.
  std::vector<rm_attribute_value> floating = {
      text(kIpAttrName, "float"), arrays_.u64s(kIpAttrNodeIDs, {kNode1, kNode2}), u32(kIpAttrResourceType, 1),
      text(kIpAttrIPAddress, "192.0.2.31"), u32(kIpAttrNetPrefix, 24)};
  defineIp(floating);
  EXPECT_EQ(ipRccp_->getRcpCount(), 4u);  // first, the aggregate and two constituents
}

TEST_F(ServiceIpRccpTest, AChangeIsCheckedAndCommitted) {
  const qn_resource_handle h = defineIp(fixedIp("ip", "192.0.2.40", {text(kIpAttrNetMask, "255.255.255.0")}));
  // The new prefix is checked together with the mask that is already stored, not by itself. The
  // pair breaks the rule of one or the other, and the message quotes the stored mask.
  cu_error_t* e = set(h, {u32(kIpAttrNetPrefix, 24)});
  EXPECT_NE(textOfError(e).find("\"255.255.255.0\""), std::string::npos) << textOfError(e);
  EXPECT_EQ(msgOf(e), 12);
  // Two attributes go in one change, and both have to be seen afterwards.
  EXPECT_EQ(msgOf(set(h, {text(kIpAttrName, "renamed"), text(kIpAttrNetMask, "255.255.0.0")})), 0);
  ServiceIpRcp* r = ipRcp(h);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->getName(), "renamed");
  EXPECT_EQ(r->getNetMask(), "255.255.0.0");
  // The parsed mask has to follow the text, since getAddress hands out the number as well.
  const ServiceIpAddress changed = r->getAddress();
  EXPECT_EQ(ifs_sa_4or6_toString(&changed.netMaskNum), "255.255.0.0");
  // Not plumbed on this node: the new address is only taken.
  EXPECT_EQ(msgOf(set(h, {text(kIpAttrIPAddress, "192.0.2.41")})), 0);
  EXPECT_EQ(r->getAddress().ipAddr, "192.0.2.41");
  // No failed online is logged: with no alias to move, the change does not try to plumb the new
  // address.
  EXPECT_EQ(logErrorCount(kTmplIpOnlineFail), 0u);
}

TEST_F(ServiceIpRccpTest, ARemovalOfAnAddressThatIsNotPlumbedPasses) {
  const qn_resource_handle h = defineIp(fixedIp("ip", "192.0.2.50", {u32(kIpAttrNetPrefix, 24)}));
  // The counterpart with the address on an interface is in the network namespace test, where the
  // removal is refused with 24.
  EXPECT_EQ(msgOf(undefineIp(h)), 0);
  EXPECT_EQ(ipRccp_->findRcpByHandle(&h), nullptr);
}

TEST_F(ServiceIpRccpTest, ConfigCoordinationAll) {
  // The input starts with an operation and a domain name; operation 1 adds a node name and a node
  // number. Refused with 26 are operation 3, a node number of 0 and no input at all.
  EXPECT_EQ(coordinate(RMMakeSdImm(2, QN_UINT32, 3u, QN_CHAR_PTR, "dom")).first, 26);
  EXPECT_EQ(coordinate(RMMakeSdImm(4, QN_UINT32, 1u, QN_CHAR_PTR, "dom", QN_CHAR_PTR, "beta", QN_UINT64,
                                   std::uint64_t{0}))
                .first,
            26);
  EXPECT_EQ(coordinate(nullptr).first, 26);
  // Another node: answered without looking at the resources.
  auto other =
      coordinate(RMMakeSdImm(4, QN_UINT32, 1u, QN_CHAR_PTR, "dom", QN_CHAR_PTR, "beta", QN_UINT64, kNode2));
  EXPECT_EQ(other, (std::pair<int, std::uint32_t>{0, 1}));
  // This node, nothing online.
  defineIp(fixedIp("ip", "192.0.2.60", {u32(kIpAttrNetPrefix, 24)}));
  // Operation 0 does look at the resources. The one defined here is not online, so the check
  // passes with status 1.
  EXPECT_EQ(coordinate(RMMakeSdImm(2, QN_UINT32, 0u, QN_CHAR_PTR, "dom")),
            (std::pair<int, std::uint32_t>{0, 1}));
}

TEST_F(ServiceIpRccpTest, AnUnknownClassActionIsRefused) {
  RMActionResponse r;
  // Number 0 is the class action used by the coordination test; 1 is not one of the class's
  // actions.
  d().invokeClassAction(kServiceIPClassName, 1, nullptr, &r);
  settle(r);
  cu_error_t* e = r.getError();
  EXPECT_NE(e, nullptr);
  // The error belongs to the test once it is fetched, so it is released after the comparison.
  cu_rel_error_1(e);
}

TEST_F(ServiceIpRccpTest, TheClassTableHoldsTheClass) {
  cu_error_t* e = nullptr;
  // A writable array, because createRCCP does not take the name as a constant.
  char name[] = "Quor.ServiceIP";
  // Asking for a class that is already there gives back the same object and no error, not a second
  // control point for it.
  EXPECT_EQ(rmcp_->createRCCP(name, &e), ipRccp_);  // the existing one
  EXPECT_EQ(e, nullptr);
  const ResourceClassEntry* row = nullptr;
  // Looks the class up by name, so the test does not depend on its position in the table.
  for (int i = 0; i < numberOfClasses; ++i)
    if (std::string(resourceClasses[i].pName) == kServiceIPClassName) row = &resourceClasses[i];
  ASSERT_NE(row, nullptr);
  // The row has to point at this class's own init function; a copied row with another one would
  // still match by name.
  EXPECT_EQ(row->pFunc, &initServiceIP);
}

// Removes the other of two resources when it hears the first OpState of
// one of them, and keeps the handles it heard OpState of afterwards.
class RemovingSink : public RMEventSink {
 public:
  // The handles are copied, so they can still be compared after one of the resources is gone.
  RemovingSink(ServiceIpRccp* rccp, qn_resource_handle a, qn_resource_handle b) : rccp_(rccp), a_(a), b_(b) {}
  void attributesChanged(const char* className, const qn_resource_handle* handle, bool persistent,
                         const rm_attribute_value*, std::uint32_t) override {
    // Persistent attributes and other classes are ignored, so what counts below is a dynamic
    // change of a service address.
    if (persistent || std::string(className) != kServiceIPClassName) return;
    std::lock_guard<std::mutex> hold(mu_);
    // The first event decides: the resource it speaks of stays and the other one is deleted, in
    // the middle of the walk that raised the event. The deletion runs with mu_ held and std::mutex
    // is not recursive, so it must not lead back into this sink on the same thread.
    if (removed_ == nullptr) {
      removed_ = cu_rsrcs_are_same(handle, &a_) ? &b_ : &a_;
      rccp_->deleteRcp(removed_);
      return;
    }
    // From the second event on, one about the deleted resource means the walk visited it after its
    // removal.
    if (cu_rsrcs_are_same(handle, removed_)) ++heardOfRemoved_;
  }
  int heardOfRemoved() {
    std::lock_guard<std::mutex> hold(mu_);
    return heardOfRemoved_;
  }

 private:
  ServiceIpRccp* const rccp_;
  const qn_resource_handle a_, b_;
  std::mutex mu_;
  // Points at a_ or b_ of this sink; null until the first event.
  const qn_resource_handle* removed_ = nullptr;
  int heardOfRemoved_ = 0;
};

// A resource removed while the interface check walks the class (a removal
// committed meanwhile) is not visited afterwards.
// An address on an entry that is down and cannot be stripped (no such
// interface here): the resource is offline, and the failure reaches the
// watch, which keeps its previous list and so strips again next time.
TEST_F(ServiceIpRccpTest, AStripThatFailsSetsTheStateAndIsPassedOn) {
  const qn_resource_handle h = defineIp(fixedIp("ipd", "192.0.2.80", {u32(kIpAttrNetPrefix, 24)}));
  ServiceIpRcp* r = ipRcp(h);
  ASSERT_NE(r, nullptr);
  // The resource starts as online, so that the offline state at the end can only come from the
  // call under test.
  r->setOpState(TARN_OPSTATE_ONLINE);
  // One record by hand: an alias that is down and carries the resource's address. That makes
  // updateOpState try to strip it, which fails because there is no interface called qnnoif9.
  auto* l = static_cast<ifs_info_array*>(std::calloc(1, sizeof(ifs_info_array) + sizeof(ifs_info)));
  l->ifs_count = 1;
  std::strncpy(l->ifs_entries[0].ifs_name, "qnnoif9:1", CU_IFS_NAME_MAX);
  l->ifs_entries[0].ifs_is_alias = 1;
  l->ifs_entries[0].ifs_flags = 0;  // down
  ASSERT_EQ(setupIpAddress("192.0.2.80", nullptr, &l->ifs_entries[0].ifs_addr), 0);
  ASSERT_EQ(setupIpAddress("255.255.255.0", nullptr, &l->ifs_entries[0].ifs_netmask), 0);
  IfsList list(l);
  EXPECT_ANY_THROW(r->updateOpState(list.get()));
  // The state is set although the call threw. An error that came out before the state was stored
  // would leave the resource online with its address down.
  EXPECT_EQ(r->getOpState(), TARN_OPSTATE_OFFLINE);
}

TEST_F(ServiceIpRccpTest, TheInterfaceCheckSkipsAResourceRemovedDuringItsWalk) {
  const qn_resource_handle a = defineIp(fixedIp("ipa", "192.0.2.70", {u32(kIpAttrNetPrefix, 24)}));
  const qn_resource_handle b = defineIp(fixedIp("ipb", "192.0.2.71", {u32(kIpAttrNetPrefix, 24)}));
  ASSERT_NE(ipRcp(a), nullptr);
  ASSERT_NE(ipRcp(b), nullptr);
  // Neither address is plumbed: the check sets both offline.
  ipRcp(a)->setOpState(TARN_OPSTATE_ONLINE);
  // Both states are set before the sink is installed. Otherwise these two calls could be heard as
  // the first event and delete a resource before the walk begins.
  ipRcp(b)->setOpState(TARN_OPSTATE_ONLINE);
  RemovingSink sink(ipRccp_, a, b);
  rmcp_->setEventSink(&sink);
  ipRccp_->doNetIfCheck(true);
  // The sink is a local object, so it is taken out before it goes out of scope.
  rmcp_->setEventSink(nullptr);
  EXPECT_EQ(sink.heardOfRemoved(), 0);
  // Which of the two is gone depends on the order of the walk, so the test accepts either.
  EXPECT_TRUE(ipRcp(a) == nullptr || ipRcp(b) == nullptr);
}

}  // namespace

// A service address brought online and offline through the framework's
// dispatcher, on a veth pair in a private network namespace. The namespace
// is entered before the control points are made, so the framework's
// threads (made after) share it.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ServiceIpNetns.h"
#include "tessaly/ServiceIpClassDef.h"
#include "tessaly/ServiceIpRccp.h"
#include "tessaly/ServiceIpRcp.h"
#include "tessaly_fixture.h"

namespace {

using namespace tessaly_test;
using tessaly::testing::ServiceIpNetns;

// Adds a private network namespace around the base fixture. It is entered first and left last, so
// the control points and their threads live inside it.
class ServiceIpRcpNetnsTest : public TessalyFixture {
 protected:
  void SetUp() override {
    ns_ = std::make_unique<ServiceIpNetns>();
    // The skip returns from SetUp at once, so the base fixture is not set up and rmcp_ stays
    // empty.
    if (!ns_->ok()) GTEST_SKIP() << "no private network namespace: " << ns_->error();
    TessalyFixture::SetUp();
    ServiceIpRccp::initStaticData();
    ipRccp_ = new ServiceIpRccp(&ServiceIPClassDef, rmcp_.get(), 0);
  }
  void TearDown() override {
    // GoogleTest calls TearDown after a skipped SetUp too; then there is no base fixture to take
    // down.
    if (rmcp_) TessalyFixture::TearDown();
    // The namespace is given up after the base fixture is down, because the framework's threads
    // were made inside it.
    ns_.reset();
  }

  // Defines a resource of this node with a /24 prefix and expects success. A test of a refused
  // definition has to build its own request.
  qn_resource_handle defineIp(const char* name, const char* address) {
    std::vector<rm_attribute_value> v = {text(kIpAttrName, name), arrays_.u64s(kIpAttrNodeIDs, {kNode1}),
                                         u32(kIpAttrResourceType, 0), text(kIpAttrIPAddress, address),
                                         u32(kIpAttrNetPrefix, 24)};
    RMDefineResourceResponse r;
    d().defineResource(kServiceIPClassName, v.data(), static_cast<std::uint32_t>(v.size()), nullptr, &r);
    settle(r);
    EXPECT_EQ(msgOf(r.getError()), 0);
    auto a = r.getAnswers();
    // An empty answer gives a zeroed handle, and the handle is copied before the answers are
    // released.
    qn_resource_handle h = a.empty() ? qn_resource_handle{} : a[0].handle;
    RMReleaseAnswers(a);
    return h;
  }
  // Returns the number of the first error among the answers, or 0. The number is read before the
  // release, so there is no error for the caller to free.
  int undefineMsg(const qn_resource_handle& h) {
    RMUndefineResourcesResponse r;
    d().undefineResources(kServiceIPClassName, &h, 1, nullptr, &r);
    settle(r);
    auto a = r.getAnswers();
    int msg = 0;
    for (auto& x : a)
      if (x.error != nullptr && msg == 0) msg = x.error->cu_msg_num;
    RMReleaseAnswers(a);
    return msg;
  }
  // The names of the entries that carry `text`.
  static std::vector<std::string> carriers(const char* text) {
    // The list comes from the system and not from the control point, so a test sees what is really
    // plumbed.
    ifs_info_array* raw = nullptr;
    (void)cu_ifs_getaddrs_2(&raw, kServiceIpIfsOptions);
    // The list is released when l goes out of scope. If reading it failed and left a null, the
    // loop does not run and the result is empty.
    IfsList l(raw);
    // The prefix is there to make a complete address; the comparison below uses the address number
    // alone, so an alias matches whatever its mask.
    ServiceIpAddress a = makeServiceIpAddress(text, nullptr, 24);
    std::vector<std::string> names;
    for (std::uint32_t i = 0; l && i < l->ifs_count; ++i)
      if (cmpifs_sa_4or6(&l->ifs_entries[i].ifs_addr, &a.ipAddrNum) == 1)
        names.push_back(l->ifs_entries[i].ifs_name);
    return names;
  }

  std::unique_ptr<ServiceIpNetns> ns_;
  ServiceIpRccp* ipRccp_ = nullptr;
};

TEST_F(ServiceIpRcpNetnsTest, OnlineThroughTheControlPointPlumbsAnAliasThatBlocksRemovalUntilOffline) {
  const qn_resource_handle h = defineIp("svc", "10.1.1.50");
  // The log count is taken before the online, so the check is for one more entry and does not
  // depend on what was logged earlier.
  const auto onlines = logErrorCount(kTmplIpOnline);
  {
    RMSimpleResponse r;
    d().online(&h, nullptr, 0, nullptr, &r);
    settle(r);
    EXPECT_EQ(msgOf(r.getError()), 0);
  }
  EXPECT_EQ(carriers("10.1.1.50"), (std::vector<std::string>{"eth0:0"}));
  EXPECT_EQ(logErrorCount(kTmplIpOnline), onlines + 1);
  // The state the interfaces show, as a forced check of the watch sets it.
  auto* r = dynamic_cast<ServiceIpRcp*>(ipRccp_->findRcpByHandle(&h));
  ASSERT_NE(r, nullptr);
  // Passing true forces the check without waiting for the watch; the state is then read from the
  // interfaces.
  ipRccp_->doNetIfCheck(true);
  EXPECT_EQ(r->getOpState(), TARN_OPSTATE_ONLINE);

  // While the alias is plumbed the removal is refused with 24. The resource stays defined, so it
  // can be taken offline below.
  EXPECT_EQ(undefineMsg(h), 24);
  {
    RMSimpleResponse o;
    d().offline(&h, 0, nullptr, &o);
    settle(o);
    EXPECT_EQ(msgOf(o.getError()), 0);
  }
  EXPECT_TRUE(carriers("10.1.1.50").empty());
  // Going offline takes away the alias and leaves the interface's own address in place.
  EXPECT_EQ(carriers("10.1.1.1"), (std::vector<std::string>{"eth0"}));
  // The same removal passes now that no interface carries the address.
  EXPECT_EQ(undefineMsg(h), 0);
}

// With OpState monitored the watch runs every period on the class's
// scheduler: a link set down loses the alias's address and the resource
// goes offline within one period; once the link is back an online brings
// it online again, also within one period.
TEST_F(ServiceIpRcpNetnsTest, TheWatchTakesADownLinksAddressAndFollowsTheLinkBack) {
  using namespace std::chrono_literals;
  const qn_resource_handle h = defineIp("watched", "10.1.1.60");
  auto* r = dynamic_cast<ServiceIpRcp*>(ipRccp_->findRcpByHandle(&h));
  ASSERT_NE(r, nullptr);
  // Used twice: for the first online and for the one after the link is back.
  auto online = [&] {
    RMSimpleResponse on;
    d().online(&h, nullptr, 0, nullptr, &on);
    settle(on);
    return msgOf(on.getError());
  };
  ASSERT_EQ(online(), 0);
  rm_monitoring_data md{0, 0};
  RMAttributeValueResponse started;
  d().startMonitoringResource(&h, &md, 1, &started);
  settle(started);
  // Monitoring one resource is what starts the watch of the class; the count goes back to 0 at the
  // end.
  ASSERT_EQ(ipRccp_->monCount(), 1);
  // The class's scheduler works on other threads, so the state is read after it has gone idle.
  ASSERT_TRUE(vc_->waitIdle());
  EXPECT_EQ(r->getOpState(), TARN_OPSTATE_ONLINE);
  // Moves the test's clock on by one period and waits until the work this causes is done, so no
  // real time has to pass. A failed ASSERT in here leaves the lambda, not the test.
  auto period = [&] {
    vc_->advance(std::chrono::seconds(NetIfWatch::kPeriodSeconds));
    ASSERT_TRUE(vc_->waitIdle());
  };

  ASSERT_TRUE(ns_->ip({"link", "set", "eth0", "down"}));
  period();
  EXPECT_EQ(r->getOpState(), TARN_OPSTATE_OFFLINE);
  // The watch did more than change the state: it also stripped the alias from the link that is
  // down. The control point is offline and the address is free to be plumbed again.
  EXPECT_TRUE(carriers("10.1.1.60").empty());
  EXPECT_EQ(carriers("10.1.1.1"), (std::vector<std::string>{"eth0"}));  // the base stays

  ASSERT_TRUE(ns_->ip({"link", "set", "eth0", "up"}));
  period();
  EXPECT_EQ(r->getOpState(), TARN_OPSTATE_OFFLINE);  // nothing brings it back by itself
  ASSERT_EQ(online(), 0);
  // The online plumbs the address, and the state follows with the next round of the watch.
  period();
  EXPECT_EQ(r->getOpState(), TARN_OPSTATE_ONLINE);
  // Number 0 is free again because the old alias was stripped; had it stayed, the new one would be
  // eth0:1.
  EXPECT_EQ(carriers("10.1.1.60"), (std::vector<std::string>{"eth0:0"}));

  rm_attribute_id_t id = 0;
  RMAttributeIdResponse stopped;
  d().stopMonitoringResource(&h, &id, 1, &stopped);
  settle(stopped);
  EXPECT_EQ(ipRccp_->monCount(), 0);
}

// A supporting network interface (another manager's class, known through
// Tarn) names the interface, whatever the subnet would choose.
TEST_F(ServiceIpRcpNetnsTest, ASupportingNetworkInterfaceChoosesTheInterface) {
  ASSERT_TRUE(ns_->ip({"link", "add", "eth1", "type", "veth", "peer", "name", "peer1"}));
  ASSERT_TRUE(ns_->ip({"link", "set", "eth1", "up"}));
  ASSERT_TRUE(ns_->ip({"addr", "add", "10.2.2.1/24", "dev", "eth1"}));
  ipRccp_->setTarnLookups(lookups_);
  const qn_resource_handle nic{0x8003, 9, 9, 9, 9};
  {
    // The lock ends with this block. Held over the online call, it could block the lookups that
    // the call makes through the same object.
    std::lock_guard<std::mutex> lk(lookups_->mu);
    lookups_->classes[FakeTarnLookups::key(nic)] = "Quor.NetworkInterface";
    // The interface is found in two steps: the class of the handle, then the text of its Name
    // attribute, here eth1.
    lookups_->texts[FakeTarnLookups::key(nic) + "/Name"] = "eth1";
  }
  const qn_resource_handle h = defineIp("onnic", "10.1.1.70");
  RMSimpleResponse on;
  // The supporter is passed as the one entry of the online request's resource list.
  d().online(&h, &nic, 1, nullptr, &on);
  settle(on);
  EXPECT_EQ(msgOf(on.getError()), 0);
  EXPECT_EQ(carriers("10.1.1.70"), (std::vector<std::string>{"eth1:0"}));
}

TEST_F(ServiceIpRcpNetnsTest, OnlineWithoutASubnetFailsWithMessage14AndForcesTheNextCheck) {
  const qn_resource_handle h = defineIp("far", "192.0.2.9");
  const auto fails = logErrorCount(kTmplIpOnlineFail);
  RMSimpleResponse r;
  d().online(&h, nullptr, 0, nullptr, &r);
  settle(r);
  EXPECT_EQ(msgOf(r.getError()), 14);
  EXPECT_EQ(logErrorCount(kTmplIpOnlineFail), fails + 1);
  // The failed online leaves the flag set on the class, not on the resource.
  EXPECT_TRUE(ipRccp_->getForceOpStateUpdate());
}

TEST_F(ServiceIpRcpNetnsTest, ABaseAddressIsRefusedAsAServiceAddress) {
  std::vector<rm_attribute_value> v = {text(kIpAttrName, "base"), arrays_.u64s(kIpAttrNodeIDs, {kNode1}),
                                       u32(kIpAttrResourceType, 0), text(kIpAttrIPAddress, "10.1.1.1"),
                                       u32(kIpAttrNetPrefix, 24)};
  RMDefineResourceResponse r;
  d().defineResource(kServiceIPClassName, v.data(), static_cast<std::uint32_t>(v.size()), nullptr, &r);
  settle(r);
  EXPECT_EQ(msgOf(r.getError()), 23);
}

}  // namespace

namespace {

TEST_F(ServiceIpRcpNetnsTest, ACommittedNewAddressMovesThePlumbedAlias) {
  const qn_resource_handle h = defineIp("move", "10.1.1.60");
  RMSimpleResponse r;
  d().online(&h, nullptr, 0, nullptr, &r);
  settle(r);
  ASSERT_EQ(msgOf(r.getError()), 0);
  // The starting point has to hold, or the later check for a moved alias would prove nothing.
  ASSERT_EQ(carriers("10.1.1.60"), (std::vector<std::string>{"eth0:0"}));
  // A prefix-only IPv4 resource names its prefix again with a new address.
  std::vector<rm_attribute_value> change = {text(kIpAttrIPAddress, "10.1.1.61"), u32(kIpAttrNetPrefix, 24)};
  RMAttributeIdResponse c;
  d().setResourceAttributes(&h, change.data(), static_cast<std::uint32_t>(change.size()), &c);
  settle(c);
  auto answers = c.getAnswers();
  // The change can succeed as a whole and still carry an error for one attribute, so each answer
  // is looked at.
  for (auto& a : answers) EXPECT_EQ(a.error, nullptr) << textOfError(a.error);
  RMReleaseAnswers(answers);
  EXPECT_TRUE(carriers("10.1.1.60").empty());
  // The new address has number 0 as well, so the old alias no longer held that number when the new
  // one was set up. Otherwise it would be eth0:1.
  EXPECT_EQ(carriers("10.1.1.61"), (std::vector<std::string>{"eth0:0"}));
}

}  // namespace

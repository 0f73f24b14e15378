// A managed resource's control point on one master whose changes commit:
// attribute changes and the quorum a Subscription change needs, the two
// actions, and the automation details the engine bridge writes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <numeric>
#include <thread>
#include <vector>

#include "mr_fixture.h"
#include "morvane/objects/Request.h"
#include "morvane/rsrc/RsrcEngineRequests.h"
#include "morvane/rsrc/RsrcResourceGroup.h"
#include "morvane/shell/Worker.h"

namespace {

using namespace morvane_rsrc;
using mrtest::handleValue;
using mrtest::text;
using mrtest::u32;

class MRRcp : public mrtest::MRFixture {
 protected:
  void SetUp() override {
    MRFixture::SetUp();
    group_ = makeGroup("g");
    app_ = member("app");
    const auto d = place(app_, "g");
    ASSERT_EQ(0, d.error);
    handle_ = d.handle;
    rcp_ = rcpOf(handle_);
    ASSERT_NE(nullptr, rcp_);
  }
  // The error ids each attribute id was answered with (none: accepted).
  std::map<rm_attribute_id_t, std::vector<std::int32_t>> change(std::vector<rm_attribute_value> values,
                                                                bool* redirected = nullptr) {
    moxa_rmf2v::RMAttributeIdResponse r;
    rcp_->setAttributeValues(&r, values.data(), static_cast<std::uint32_t>(values.size()));
    EXPECT_TRUE(r.isComplete());
    if (redirected != nullptr) *redirected = r.isRedirected();
    return rsrc_test::idCodes(r);
  }
  struct Acted {
    int error = 0;
    bool redirected = false;
    std::vector<unsigned char> binary;  // the first element of the output
    std::uint32_t returnCode = 99;
  };
  Acted act(std::int32_t id, const qn_structured_data* input) {
    moxa_rmf2v::RMActionResponse r;
    rcp_->invokeAction(&r, id, input);
    Acted a;
    EXPECT_TRUE(r.isComplete());
    a.redirected = r.isRedirected();
    cu_error_t* e = r.getError();
    a.error = mrtest::errorId(e);
    if (e != nullptr) cu_rel_error_1(e);
    if (qn_structured_data* out = r.getOutput()) {
      const qn_binary_t* b = out->elements[0].value.bin;
      if (b != nullptr) a.binary.assign(b->data, b->data + b->length);
      if (out->element_count > 1) a.returnCode = out->elements[1].value.u32;
      std::free(out);
    }
    return a;
  }
  std::uint32_t storedU32(rm_attribute_id_t id) {
    qn_data_type_t type{};
    qn_value_t v{};
    EXPECT_TRUE(stored(handle_, id, &type, &v));
    return v.u32;
  }
  std::uint32_t storedRequests() {
    qn_data_type_t type{};
    qn_value_t v{};
    if (!stored(handle_, kMRRequests, &type, &v) || v.array == nullptr) return 0;
    const std::uint32_t n = v.array->element_count;
    RMFreeValue(type, &v);
    return n;
  }

  RG* group_ = nullptr;
  Resource* app_ = nullptr;
  qn_resource_handle handle_{};
  ManagedResourceRcp* rcp_ = nullptr;
};

TEST_F(MRRcp, ARefusedAttributeLeavesTheWholeChangeUnapplied) {
  const qn_resource_handle other{};
  auto codes = change({u32(kMRMandatory, 0), handleValue(kMRResourceHandle, &other), u32(kMRVariety, 2)});
  EXPECT_EQ((std::vector<std::int32_t>{0x10005}), codes[kMRResourceHandle]);
  EXPECT_EQ((std::vector<std::int32_t>{0x10005}), codes[kMRVariety]);
  EXPECT_EQ(0u, codes.count(kMRMandatory));
  EXPECT_EQ(1u, app_->getMandatory());
  EXPECT_EQ(1u, storedU32(kMRMandatory));
  codes = change({u32(kMROrdering, 1), u32(kMROrdering, 2), u32(12, 0), text(kMRInstances, "x")});
  EXPECT_EQ((std::vector<std::int32_t>{0x18004}), codes[kMROrdering]);
  EXPECT_EQ((std::vector<std::int32_t>{0x10006}), codes[12]);
  EXPECT_EQ((std::vector<std::int32_t>{0x10014}), codes[kMRInstances]);
  EXPECT_EQ(0u, app_->getOrdering());
  EXPECT_EQ(0u, storedU32(kMROrdering));
}

TEST_F(MRRcp, AnAcceptedChangeIsStoredAndApplied) {
  EXPECT_TRUE(change({u32(kMROrdering, 3), u32(kMRMandatory, 0)}).empty());
  EXPECT_EQ(3u, app_->getOrdering());
  EXPECT_EQ(0u, app_->getMandatory());
  EXPECT_EQ(3u, storedU32(kMROrdering));
  EXPECT_EQ(0u, storedU32(kMRMandatory));
  EXPECT_TRUE(change({u32(kMRRecoveryPolicy, 1)}).empty());
  EXPECT_EQ(1u, app_->getRecoveryPolicy());
  gActiveZENOR_VN.store(0x03020100);
  EXPECT_EQ((std::vector<std::int32_t>{128}), change({u32(kMRRecoveryPolicy, 0)})[kMRRecoveryPolicy]);
  EXPECT_EQ(1u, app_->getRecoveryPolicy());
  EXPECT_TRUE(ctl_->idle());
}

TEST_F(MRRcp, ASubscriptionAloneNeedsNoConfigurationQuorumButEveryOtherCheck) {
  const rm_attribute_value subscription{kMRSubscription, QN_SD_PTR_ARRAY, {.array = nullptr}};
  core_->setInConfigQuorum(false);
  core_->updateQuorumState(HAS_QUORUM);
  EXPECT_TRUE(change({subscription}).empty());
  // Anything else there is refused for quorum.
  EXPECT_EQ((std::vector<std::int32_t>{10}), change({u32(kMROrdering, 1)})[0]);
  EXPECT_EQ((std::vector<std::int32_t>{10}), change({subscription, u32(kMROrdering, 1)})[0]);
  EXPECT_EQ(0u, app_->getOrdering());
  // A replication error refuses a subscription too.
  core_->setUpdInvalid(true);
  EXPECT_EQ((std::vector<std::int32_t>{11}), change({subscription})[0]);
  core_->setUpdInvalid(false);
  // Without operational quorum it needs the configuration quorum.
  core_->updateQuorumState(NO_QUORUM);
  EXPECT_EQ((std::vector<std::int32_t>{10}), change({subscription})[0]);
  // Another node redirects what it allows.
  core_->updateQuorumState(HAS_QUORUM);
  core_->setMaster(false);
  bool redirected = false;
  change({subscription}, &redirected);
  EXPECT_TRUE(redirected);
}

TEST_F(MRRcp, ChangesAreRefusedBeforeInitialisationAndWithoutAResource) {
  core_->setInConfig(false);
  EXPECT_EQ((std::vector<std::int32_t>{9}), change({u32(kMROrdering, 1)})[0]);
  core_->setInConfig(true);
  rcp_->setpRsrc(nullptr);
  EXPECT_EQ((std::vector<std::int32_t>{31}), change({u32(kMROrdering, 1)})[0]);
  rcp_->setpRsrc(app_);
}

qn_structured_data* submitInput(std::uint32_t action, const char* source, bool withNodes) {
  if (withNodes) {
    qn_value_t id{};
    id.u64 = 0;
    qn_array_t* nodes = RMMakeArray(QN_UINT64_ARRAY, &id, 0);
    qn_structured_data* sd = RMMakeSdImm(6, QN_UINT32, 1u, QN_UINT32, action, QN_CHAR_PTR, source,
                                         QN_UINT64_ARRAY, nodes, QN_CHAR_PTR, "operator", QN_CHAR_PTR, "why");
    std::free(nodes);
    return sd;
  }
  return RMMakeSdImm(5, QN_UINT32, 1u, QN_UINT32, action, QN_CHAR_PTR, source, QN_CHAR_PTR, "operator",
                     QN_CHAR_PTR, "why");
}

TEST_F(MRRcp, ASubmitRequestWithoutNodesIsCommittedWithTheMastersToken) {
  qn_structured_data* in = submitInput(REQ_OFFLINE, "Operator", false);
  const auto a = act(kMRActSubmitRequest, in);
  std::free(in);
  ASSERT_EQ(0, a.error);
  EXPECT_EQ(0u, a.returnCode);
  ASSERT_EQ(16u, a.binary.size());
  std::uint64_t node = 0;
  std::memcpy(&node, a.binary.data(), sizeof node);
  EXPECT_EQ(mrtest::kMasterId, node);
  // Committed through the registry: the row holds the list, and the
  // commit call-back gave it to the resource.
  EXPECT_EQ(1u, storedRequests());
  const RequestList held = app_->copyRequests();
  ASSERT_EQ(1u, held.size());
  EXPECT_EQ(static_cast<std::uint32_t>(REQ_OFFLINE), held.front().action);
  EXPECT_EQ(0, std::memcmp(&held.front().token, a.binary.data(), 16));

  // The same request again leaves the list as it is: an empty token.
  in = submitInput(REQ_OFFLINE, "Operator", true);
  const auto again = act(kMRActSubmitRequest, in);
  std::free(in);
  EXPECT_EQ(0, again.error);
  EXPECT_TRUE(again.binary.empty());
  EXPECT_EQ(0u, again.returnCode);
  EXPECT_EQ(1u, app_->copyRequests().size());
  EXPECT_TRUE(ctl_->idle());
}

// Operational flag 0x10 clear: the request takes the groups' peer path
// (refused with 2621-013 while no sender is installed) and is answered
// with its token once this node applied it; the registry is not written.
TEST_F(MRRcp, WithoutTheRegistryFlagASubmitRequestGoesToThePeers) {
  core_->setOperationalFlags(0x4);
  qn_structured_data* in = submitInput(REQ_OFFLINE, "Operator", false);
  EXPECT_EQ(13, act(kMRActSubmitRequest, in).error);
  struct Loop {
    Resource* target;
    std::thread delivery;
  } loop{app_, {}};
  morvane_rsrc::ResourceGroupRcp::setRequestSender(
      [](const std::vector<unsigned char>& msg, void* ctx) {
        auto* l = static_cast<Loop*>(ctx);
        RequestPayload p;
        if (!decodeRequestPayload(msg.data(), msg.size(), true, &p)) return false;
        l->delivery = std::thread([l, p] { l->target->modifyRequest(p, true, false); });
        return true;
      },
      &loop);
  const auto a = act(kMRActSubmitRequest, in);
  morvane_rsrc::ResourceGroupRcp::setRequestSender(nullptr, nullptr);
  if (loop.delivery.joinable()) loop.delivery.join();
  std::free(in);
  ASSERT_EQ(0, a.error);
  ASSERT_EQ(16u, a.binary.size());
  std::uint64_t node = 0;
  std::memcpy(&node, a.binary.data(), sizeof node);
  EXPECT_EQ(mrtest::kMasterId, node);
  ASSERT_EQ(1u, app_->copyRequests().size());
  EXPECT_EQ(0, std::memcmp(&app_->copyRequests().front().token, a.binary.data(), 16));
  EXPECT_EQ(0u, storedRequests());
}

TEST_F(MRRcp, ASubmitRequestThatFailsItsChecksStoresNothing) {
  qn_structured_data* in = submitInput(42, "Operator", false);
  EXPECT_EQ(0x1000f, act(kMRActSubmitRequest, in).error);
  std::free(in);
  EXPECT_EQ(0x1000f, act(kMRActSubmitRequest, nullptr).error);
  EXPECT_EQ(0u, storedRequests());
  EXPECT_TRUE(app_->copyRequests().empty());
}

TEST_F(MRRcp, ListRequestTakesOption1Or2OrNone) {
  // Valid, as the registration of its events would make it.
  app_->setValid(true, false);
  qn_structured_data* in = submitInput(REQ_ONLINE, "Operator", false);
  ASSERT_EQ(0, act(kMRActSubmitRequest, in).error);
  std::free(in);
  struct Case {
    bool input;
    std::uint32_t option;
    int error;
  };
  for (const Case& c : {Case{false, 0, 0}, Case{true, 1, 0}, Case{true, 2, 0}, Case{true, 0, 0x1000f},
                        Case{true, 3, 0x1000f}}) {
    SCOPED_TRACE(c.option);
    qn_structured_data* option = c.input ? RMMakeSdImm(1, QN_UINT32, c.option) : nullptr;
    const auto a = act(kMRActListRequest, option);
    std::free(option);
    EXPECT_EQ(c.error, a.error);
    if (c.error == 0) {
      const std::string listed(a.binary.begin(), a.binary.end());
      EXPECT_NE(std::string::npos, listed.find("source::Operator")) << listed;
      EXPECT_EQ(c.option == 2, listed.find("nodes::") != std::string::npos) << listed;
    }
  }
  // An object that is not valid lists nothing.
  app_->setValid(false, false);
  EXPECT_TRUE(act(kMRActListRequest, nullptr).binary.empty());
  EXPECT_EQ(0x1000e, act(2, nullptr).error);
}

TEST_F(MRRcp, ActionsOnAnotherNodeAreRedirectedEvenWhileCommandsAreRefused) {
  core_->setMaster(false);
  core_->setInConfig(false);
  EXPECT_TRUE(act(kMRActSubmitRequest, nullptr).redirected);
  EXPECT_TRUE(act(kMRActListRequest, nullptr).redirected);
}

TEST_F(MRRcp, EveryAutomationWordGivenIsPlaced) {
  std::uint32_t words[11];
  std::iota(words, words + 11, 101u);
  rcp_->setAutoDetails(words, "constituent", 11);
  AutoDetails d = rcp_->getAutoDetails();
  for (int i = 0; i < 11; ++i) EXPECT_EQ(101u + i, d.words[i]) << i;
  EXPECT_EQ("constituent", d.constituent);
  // Fewer words leave the others as they were.
  const std::uint32_t three[] = {7, 8, 9};
  rcp_->setAutoDetails(three, nullptr, 3);
  d = rcp_->getAutoDetails();
  EXPECT_EQ(7u, d.words[0]);
  EXPECT_EQ(104u, d.words[3]);
  EXPECT_EQ(111u, d.words[10]);
  // The value as reported: words 7 on in elements 9 to 12.
  qn_structured_data* sd = d.makeSd();
  ASSERT_EQ(13u, sd->element_count);
  EXPECT_EQ(108u, sd->elements[9].value.u32);
  EXPECT_EQ(111u, sd->elements[12].value.u32);
  std::free(sd);

  rcp_->setActiveRequest("req");
  EXPECT_EQ("req", rcp_->getAutoDetails().request);
  // Once the row is deleted the details are no longer taken, but the
  // active request is.
  rcp_->doNotPublish();
  rcp_->setAutoDetails(words, "later", 2);
  EXPECT_EQ("", rcp_->getAutoDetails().constituent);
  EXPECT_EQ(7u, rcp_->getAutoDetails().words[0]);
  rcp_->setActiveRequest("again");
  EXPECT_EQ("again", rcp_->getAutoDetails().request);
  // A control point no longer listed is not touched.
  table_.erase(rcp_, true, false);
  rcp_->setActiveRequest("gone");
  EXPECT_EQ("again", rcp_->getAutoDetails().request);
}

}  // namespace

namespace {

// A lock the engine made on the resource comes back through its control
// point (on the core object's engine timer worker): staged as the row's
// Requests, stored on the resource by the commit, and published as the
// control point's active request.
TEST_F(MRRcp, ALockTheEngineMadeIsStoredThroughTheRowAndPublishedAsTheActiveRequest) {
  morvane_rsrc::installEngineRequests(rmcp_.get());
  request lock(REQ_LOCK, 2, "Automation", true);
  lock.comments = "LockedByFailureOf app ";
  lock.flag = kReqFlagNew;
  RequestList notes;
  notes.push_back(lock);
  {
    // A worker of the test's own, joined (its item run to the end) before
    // the fixture's controller goes.
    Worker* const saved = gpEngineTimerWorkerThread;
    Worker worker;
    gpEngineTimerWorkerThread = &worker;
    app_->flagResourceRequest(std::move(notes));
    EXPECT_EQ("Automation", rcp_->getAutoDetails().request);
    EXPECT_TRUE(updtest::eventually([&] { return app_->copyRequests().size() == 1; }));
    worker.stopAndJoin();
    gpEngineTimerWorkerThread = saved;
  }
  morvane_rsrc::uninstallEngineRequests();
  EXPECT_EQ(1u, storedRequests());
  const RequestList held = app_->copyRequests();
  ASSERT_EQ(1u, held.size());
  EXPECT_EQ(static_cast<std::uint32_t>(REQ_LOCK), held.front().action);
  EXPECT_EQ("LockedByFailureOf app ", held.front().comments.value_or(""));
}

TEST_F(MRRcp, TheEnginesDetailsOfAResourceReachItsMembershipsControlPoint) {
  const std::int32_t states[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  EXPECT_TRUE(rccp_->deliverAutoDetails(app_, states, 11, "node1"));
  const morvane_rsrc::AutoDetails d = rcp_->getAutoDetails();
  EXPECT_EQ(1u, d.words[0]);
  EXPECT_EQ(11u, d.words[10]);
  EXPECT_EQ("node1", d.constituent);
  Resource* loose = member("loose");
  EXPECT_FALSE(rccp_->deliverAutoDetails(loose, states, 3, "x"));
  EXPECT_FALSE(rccp_->deliverAutoDetails(nullptr, states, 3, "x"));
}

}  // namespace

// The resource control point of groups as the daemon serves it: changes
// under the trees' locks and the code-level gates, the request actions and
// their token, the request list committed on every node, and the values the
// object model and the engine bridge push in.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "morvane/objects/Request.h"
#include "moxa_rmf/RMDispatcher.h"
#include "moxa_rmf/RMErrors.h"
#include "moxa_rmf/RMResponse.h"
#include "qn/node_log.h"
#include "rg_rcp_fixture.h"

namespace {

using morvane_rsrc::ResourceGroupRcp;
using moxa_rmf2v::RMActionResponse;
using moxa_rmf2v::RMAttributeIdResponse;
using moxa_rmf2v::RMAttributeValueResponse;
using rgrcp_test::kMasterId;
using rsrc_test::idCodes;

// These ids index the group's stored row. defineGroup writes kPriority as 0 and kNominal as 1, so
// the tests below start from those values, and a test that expects a change has to write something
// else.
constexpr rm_attribute_id_t kName = 2, kPriority = 4, kAllowed = 5, kNominal = 6, kExcluded = 7,
                            kSubscription = 8, kRequests = 12, kForce = 13;

rm_attribute_value u32(rm_attribute_id_t id, std::uint32_t v) { return rmf_test::u32(id, v); }
// Only the pointer is put into the value, so the caller keeps the array, must hold it until the
// change has been answered, and frees it afterwards.
rm_attribute_value array(rm_attribute_id_t id, qn_data_type_t type, qn_array_t* a) {
  rm_attribute_value v{};
  v.rm_attribute_id = id;
  v.rm_data_type = type;
  v.rm_value.array = a;
  return v;
}

// SubmitRequest input: {Priority, Action, Source, Nodes, UserID, Comments}.
struct SubmitIn {
  // The empty node array is freed as soon as the structure is built, so the structure has to carry
  // its own copy of it. One std::free in the destructor then releases the whole input, which is
  // why a SubmitIn must outlive each action it is passed to.
  explicit SubmitIn(std::uint32_t action, const char* source = "Operator") {
    qn_array_t* nodes = RMMakeArray(QN_UINT64_ARRAY, nullptr, 0);
    sd = RMMakeSdImm(6, QN_UINT32, 0u, QN_UINT32, action, QN_CHAR_PTR, source, QN_UINT64_ARRAY, nodes,
                     QN_CHAR_PTR, "operator1", QN_CHAR_PTR, "maintenance");
    std::free(nodes);
  }
  ~SubmitIn() { std::free(sd); }
  qn_structured_data* sd = nullptr;
};

class GroupRcp : public rgrcp_test::RgRcpFixture {
 protected:
  // Sends the values as one change and returns the answered error codes by attribute id. An empty
  // map means that everything was taken without remark. Code that refuses the change as a whole
  // answers under id 0, which is also the id of the handle, so {0, {31}} does not have to concern
  // the handle.
  std::map<rm_attribute_id_t, std::vector<std::int32_t>> change(ResourceGroupRcp* rcp,
                                                                std::vector<rm_attribute_value> values) {
    RMAttributeIdResponse r;
    rcp->setAttributeValues(&r, values.data(), static_cast<std::uint32_t>(values.size()));
    EXPECT_TRUE(r.isComplete() || r.isRedirected());
    return idCodes(r);
  }
  // The stored value of a u32 column of the group's row.
  std::uint32_t stored(ResourceGroupRcp* rcp, rm_attribute_id_t id) {
    RMAttributeValueResponse r;
    rcp->getAttributeValues(&r, &id, 1);
    rsrc_test::Answers a;
    rsrc_test::collect(r, a);
    // Anything but exactly one answered value becomes 0xFFFFFFFF, so a failed read cannot pass for
    // the 0 that several tests expect.
    return a.values.size() == 1 ? a.values[0].rm_value.u32 : 0xFFFFFFFFu;
  }
  // Runs an action; its output (the caller frees it) and its error text.
  qn_structured_data* act(ResourceGroupRcp* rcp, std::int32_t id, const qn_structured_data* in,
                          std::string* error) {
    RMActionResponse r;
    rcp->invokeAction(&r, id, in);
    EXPECT_TRUE(r.isComplete());
    // The error belongs to the caller once it is fetched, so its text is copied out before the
    // release. The output likewise has to live on after the response, which ends with this method.
    cu_error_t* e = r.getError();
    if (error != nullptr) *error = cfgtest::text(e);
    if (e != nullptr) cu_rel_error_1(e);
    return r.getOutput();
  }
  // For actions that are expected to fail: it answers the error's number instead of its text, and
  // 0 if there was no error at all.
  std::int32_t actionErrorId(ResourceGroupRcp* rcp, std::int32_t id, const qn_structured_data* in) {
    RMActionResponse r;
    rcp->invokeAction(&r, id, in);
    EXPECT_TRUE(r.isComplete());
    cu_error_t* e = r.getError();
    const std::int32_t code = e != nullptr ? e->cu_error_id : 0;
    if (e != nullptr) cu_rel_error_1(e);
    return code;
  }
};

// ---- SubmitRequest and the request list ----

TEST_F(GroupRcp, SubmitRequestAnswersTheMastersTokenAndEveryNodeStoresTheCommittedList) {
  ResourceGroupRcp* g = defineGroup("web");
  ASSERT_NE(g, nullptr);
  // The peer joins with the group's row and has an object of its own.
  peer_->receiveConfiguration(*master_);
  // The order matters: peerGroup looks the control point up by its handle, and on the peer that
  // exists only once the master's row has been committed there.
  ResourceGroupRcp* onPeer = peerGroup(*g->getResourceHandle(), "web.peer");
  ASSERT_NE(onPeer, nullptr);

  SubmitIn in(REQ_ONLINE);
  std::string error;
  qn_structured_data* out = act(g, 0, in.sd, &error);
  ASSERT_NE(out, nullptr) << error;
  ASSERT_EQ(2u, out->element_count);
  ASSERT_EQ(QN_BINARY_PTR, out->elements[0].data_type);
  const qn_binary_t* token = out->elements[0].value.bin;
  ASSERT_EQ(16u, token->length);
  std::uint64_t first = 0;
  // The token is 16 bytes long and its first eight are the id of the node that issued it, in this
  // machine's byte order, so a plain copy into a 64-bit integer gives kMasterId.
  std::memcpy(&first, token->data, sizeof first);
  EXPECT_EQ(kMasterId, first);
  EXPECT_EQ(0u, out->elements[1].value.u32);
  std::free(out);

  // The list reaches the master's object through its own commit.
  ASSERT_TRUE(settled());
  RequestList onMaster = g->getpRG()->copyRequests();
  ASSERT_EQ(1u, onMaster.size());
  EXPECT_EQ(kMasterId, onMaster.front().token.nodeID);
  EXPECT_EQ(REQ_ONLINE, onMaster.front().action);

  // And the peer's through the commit it receives.
  EXPECT_TRUE(onPeer->getpRG()->copyRequests().empty());
  // Nothing passes between the two registries by itself. The peer's list was still empty after the
  // master had committed, and is filled by the commit that this call runs on the peer.
  peer_->receiveConfiguration(*master_);
  RequestList peerList = onPeer->getpRG()->copyRequests();
  ASSERT_EQ(1u, peerList.size());
  EXPECT_EQ(kMasterId, peerList.front().token.nodeID);
  // Equal times show that the peer stores the very request the master stamped, and did not make a
  // token of its own when the commit arrived.
  EXPECT_EQ(onMaster.front().token.time[0], peerList.front().token.time[0]);
  EXPECT_EQ(onMaster.front().token.time[1], peerList.front().token.time[1]);
}

TEST_F(GroupRcp, AParallelResourcesRequestsAreStagedUnderItsOwnObjectType) {
  ResourceGroupRcp* p = defineGroup("batch", true);
  ASSERT_NE(p, nullptr);
  // A parallel resource is served by the same control point type as a group, so the object id is
  // what tells the two apart when a row is staged.
  EXPECT_EQ(morvane_rsrc::kObjParallelResource, p->getMyObjectId());
  SubmitIn in(REQ_OFFLINE);
  std::string error;
  qn_structured_data* out = act(p, 0, in.sd, &error);
  ASSERT_NE(out, nullptr) << error;
  std::free(out);
  ASSERT_TRUE(settled());
  // Staged under the group class's type the row would not be found, and
  // nothing would come back.
  ASSERT_EQ(1u, p->getpRG()->copyRequests().size());
}

TEST_F(GroupRcp, ARepeatedRequestStoresNothingNewAndAnswersAnEmptyToken) {
  ResourceGroupRcp* g = defineGroup("db");
  ASSERT_NE(g, nullptr);
  SubmitIn in(REQ_ONLINE);
  std::string error;
  std::free(act(g, 0, in.sd, &error));
  ASSERT_TRUE(settled());
  // The version is read after the first request has settled. Taken earlier, it could miss that
  // commit, and the comparison below would fail although the repeat stored nothing.
  const std::uint64_t cvn = ctl_->getCVN(true);
  qn_structured_data* out = act(g, 0, in.sd, &error);
  ASSERT_NE(out, nullptr) << error;
  // A repeat is no error: the output still comes back with its elements, but the token has length
  // 0 instead of 16. The caller can tell from this that no new request was made.
  EXPECT_EQ(0u, out->elements[0].value.bin->length);
  std::free(out);
  ASSERT_TRUE(settled());
  EXPECT_EQ(cvn, ctl_->getCVN(true));
  EXPECT_EQ(1u, g->getpRG()->copyRequests().size());
}

TEST_F(GroupRcp, ARefusedRequestIsAnsweredWithTheChecksMessage) {
  ResourceGroupRcp* g = defineGroup("app");
  ASSERT_NE(g, nullptr);
  // The source given here is the text that the message shows in brackets. No request was ever
  // submitted for this group, so there is nothing for that source to cancel.
  SubmitIn cancel(REQ_CANCEL, "Operator");
  std::string error;
  EXPECT_EQ(nullptr, act(g, 0, cancel.sd, &error));
  EXPECT_EQ("2621-027 There is no previous request from source [Operator]. Cancellation failed.\n", error);
  // A move of an offline group.
  SubmitIn move(REQ_MOVE);
  EXPECT_EQ(nullptr, act(g, 0, move.sd, &error));
  // A find result of 0 means that the text begins with this message number. The wording after it
  // is left open.
  EXPECT_EQ(0u, error.find("2621-063"));
}

TEST_F(GroupRcp, WithoutTheRegistryFlagTheRequestGoesToThePeersAndIsAnsweredOnceApplied) {
  ResourceGroupRcp* g = defineGroup("peerpath");
  ASSERT_NE(g, nullptr);
  // SetUp stores 0x10 | 0x4, which is 0x14. Storing 0x4 alone drops 0x10, and with it the path
  // through the registry that the other tests use.
  core_->setOperationalFlags(0x4);
  SubmitIn in(REQ_ONLINE);
  std::string error;
  // No way to the peers: refused, nothing waits.
  EXPECT_EQ(nullptr, act(g, 0, in.sd, &error));
  EXPECT_EQ(0u, error.find("2621-012")) << error;
  // The message, as every node (this one included) applies it: on the
  // peer protocol's thread, while the sender waits.
  struct Loop {
    RG* group;
    std::uint64_t sentToken = 0;
    std::thread delivery;
  } loop{g->getpRG(), 0, {}};
  // The sender is a plain function with a context pointer, so the lambda captures nothing and
  // reaches its state through &loop. Returning true reports the message as sent, after which the
  // action waits until the request has been applied to the group.
  ResourceGroupRcp::setRequestSender(
      [](const std::vector<unsigned char>& msg, void* ctx) {
        auto* l = static_cast<Loop*>(ctx);
        RequestPayload p;
        if (!decodeRequestPayload(msg.data(), msg.size(), true, &p)) return false;
        l->sentToken = p.token.nodeID;
        // The payload is captured by value because this function returns while the thread may
        // still be reading it. The Loop object is only pointed to, and stays valid because the
        // thread is joined before the test ends.
        l->delivery = std::thread([l, p] { l->group->modifyRequest(p, true, true); });
        return true;
      },
      &loop);
  qn_structured_data* out = act(g, 0, in.sd, &error);
  // The sender is removed and the thread joined before the first ASSERT. A failing ASSERT leaves
  // the test at once, and destroying a thread that is still joinable would terminate the whole
  // test program.
  ResourceGroupRcp::setRequestSender(nullptr, nullptr);
  if (loop.delivery.joinable()) loop.delivery.join();
  ASSERT_NE(out, nullptr) << error;
  ASSERT_EQ(16u, out->elements[0].value.bin->length);
  std::uint64_t first = 0;
  std::memcpy(&first, out->elements[0].value.bin->data, sizeof first);
  EXPECT_EQ(kMasterId, first);
  EXPECT_EQ(kMasterId, loop.sentToken);
  std::free(out);
  // No wait for the update controller is needed here: the delivery thread put the request into the
  // object, and it has already been joined.
  EXPECT_EQ(1u, g->getpRG()->copyRequests().size());
}

// The UserID text is whatever the caller wrote; beside it the request keeps
// the uid moxad saw for the caller, on every node the list reaches, in the
// audit line and in ListRequest's answer.
TEST_F(GroupRcp, ARequestKeepsTheCallersUidBesideTheUserIdItWrote) {
  ResourceGroupRcp* g = defineGroup("audited");
  ASSERT_NE(g, nullptr);
  peer_->receiveConfiguration(*master_);
  ResourceGroupRcp* onPeer = peerGroup(*g->getResourceHandle(), "audited.peer");
  ASSERT_NE(onPeer, nullptr);
  std::vector<std::string> lines;
  // The sink writes to a local vector by reference, so it has to be taken out again before any
  // ASSERT can leave the test. It is set after the peer's first configuration and removed right
  // after the action, so that the one line counted below comes from the submission.
  qn::setNodeLogSink([&](int, const std::string& line) { lines.push_back(line); });
  qn_array_t* nodes = RMMakeArray(QN_UINT64_ARRAY, nullptr, 0);
  qn_structured_data* in =
      RMMakeSdImm(6, QN_UINT32, 0u, QN_UINT32, static_cast<std::uint32_t>(REQ_ONLINE), QN_CHAR_PTR,
                  "Operator", QN_UINT64_ARRAY, nodes, QN_CHAR_PTR, "root", QN_CHAR_PTR, "forged");
  std::free(nodes);
  std::string error;
  {
    // The caller's identity holds for this block only. The braces end it right after the action,
    // so the commits and the listing further down do not run under uid 4321.
    moxa_rmf2v::RMCallerScope caller(moxa_rmf2v::RMCaller{4321, 100});
    std::free(act(g, 0, in, &error));
  }
  std::free(in);
  qn::setNodeLogSink(nullptr);
  EXPECT_TRUE(error.empty()) << error;
  ASSERT_TRUE(settled());
  const RequestList onMaster = g->getpRG()->copyRequests();
  ASSERT_EQ(1u, onMaster.size());
  EXPECT_EQ("root", onMaster.front().userID.value_or(""));
  // A request without a uid would show up as 0 here and fail, since the expected value is 4321.
  EXPECT_EQ(4321u, onMaster.front().callerUid.value_or(0));
  peer_->receiveConfiguration(*master_);
  const RequestList onThePeer = onPeer->getpRG()->copyRequests();
  ASSERT_EQ(1u, onThePeer.size());
  EXPECT_EQ(4321u, onThePeer.front().callerUid.value_or(0)) << "the uid travels with the list";

  ASSERT_EQ(1u, lines.size());
  EXPECT_NE(lines[0].find("on audited: action 0"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("UserID \"root\", from uid 4321"), std::string::npos) << lines[0];

  qn_structured_data* listed = act(g, 1, nullptr, &error);
  ASSERT_NE(listed, nullptr) << error;
  const qn_binary_t* b = listed->elements[0].value.bin;
  // The listing comes back as a binary value, so the string is built from its length and does not
  // count on a terminating zero.
  const std::string text(reinterpret_cast<const char*>(b->data), b->length);
  std::free(listed);
  EXPECT_NE(text.find("::UserID::root::Comments::forged::CallerUID::4321\n"), std::string::npos) << text;
}

// A client that writes the Requests attribute itself cannot name a
// caller's uid: only seven elements a request are taken from it.
TEST(RequestsValue, AClientCannotWriteTheCallersUid) {
  request r(REQ_ONLINE, 0, "Operator", false);
  r.userID = "root";
  // Zero is set on purpose: a uid that is present but 0 must not be taken for a missing one. It
  // still adds the eighth element, and reading it back with 99 as the fallback gives 0 only if the
  // uid was really there.
  r.callerUid = 0;
  qn_array_t* value = toRequestsValue({r});
  ASSERT_NE(value, nullptr);
  ASSERT_EQ(8u, value->elements[0].sd->element_count);
  // checkRequests answers the index of the first element it rejects, and -1 if it takes them all.
  // Here the only request, at index 0, is rejected for its eight elements; without the uid it has
  // seven and the answer is -1.
  EXPECT_EQ(0, checkRequests(value)) << "eight elements are the daemon's own";
  request back;
  ASSERT_TRUE(requestFromValue(value->elements[0], &back));
  EXPECT_EQ(0u, back.callerUid.value_or(99));
  qn_value_t freed{};
  freed.array = value;
  // The array holds structures of its own, so it is released through RMFreeValue with its type,
  // where the empty arrays elsewhere need just std::free.
  RMFreeValue(QN_SD_PTR_ARRAY, &freed);
  r.callerUid.reset();
  value = toRequestsValue({r});
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(7u, value->elements[0].sd->element_count);
  EXPECT_EQ(-1, checkRequests(value));
  freed.array = value;
  RMFreeValue(QN_SD_PTR_ARRAY, &freed);
}

// ---- the other actions ----

TEST_F(GroupRcp, ListRequestTakesOptionOneOrTwoOrNone) {
  ResourceGroupRcp* g = defineGroup("list");
  ASSERT_NE(g, nullptr);
  SubmitIn in(REQ_ONLINE);
  std::string error;
  std::free(act(g, 0, in.sd, &error));
  ASSERT_TRUE(settled());

  // Option 3 is the first number above the two allowed ones, so the refusal comes from the range
  // check and not from a malformed structure.
  qn_structured_data* bad = RMMakeSdImm(1, QN_UINT32, 3u);
  EXPECT_EQ(nullptr, act(g, 1, bad, &error));
  std::free(bad);
  EXPECT_EQ("2621-301 Input to the \"ListRequest\" action is not valid.\n", error);

  qn_structured_data* none = act(g, 1, nullptr, &error);
  ASSERT_NE(none, nullptr) << error;
  const qn_binary_t* b = none->elements[0].value.bin;
  const std::string listed(reinterpret_cast<const char*>(b->data), b->length);
  // Input left out altogether is valid and gives the same text as listRequest(false) on the
  // group's object.
  EXPECT_EQ(g->getpRG()->listRequest(false), listed);
  EXPECT_FALSE(listed.empty());
  std::free(none);

  // The action is gated by the active level as a whole: the same call that has just succeeded is
  // now refused. The level need not be set back here, because TearDown stores the saved one.
  gActiveZENOR_VN.store(0x01010000);
  EXPECT_EQ(nullptr, act(g, 1, nullptr, &error));
  EXPECT_EQ("2621-026 This functionality is not supported by current active version of the cluster.\n",
            error);
}

TEST_F(GroupRcp, SubscribeUnsubscribeAndUnknownActionsAreAnsweredAsNotServed) {
  ResourceGroupRcp* g = defineGroup("subs");
  ASSERT_NE(g, nullptr);
  // The group is bound and this node is the master, so nothing else stands in the way. The numbers
  // 2 and 3 get the same answer as 7 and -1.
  for (std::int32_t id : {2, 3, 7, -1})
    EXPECT_EQ(moxa_rmf::RM_E_ACTION_ID, actionErrorId(g, id, nullptr)) << id;
}

TEST_F(GroupRcp, ActionsAndChangesOfAGroupWithoutItsObjectAreRefused) {
  ResourceGroupRcp* g = defineGroup("unbound");
  ASSERT_NE(g, nullptr);
  RG* object = g->getpRG();
  g->setpRG(nullptr);
  SubmitIn in(REQ_ONLINE);
  std::string error;
  EXPECT_EQ(nullptr, act(g, 0, in.sd, &error));
  EXPECT_EQ(0u, error.find("2621-031"));
  EXPECT_EQ(nullptr, act(g, 1, nullptr, &error));
  EXPECT_EQ(0u, error.find("2621-031"));
  // The refusal is answered under id 0 and not under kPriority, because it concerns the whole
  // change: without the object no attribute is looked at.
  EXPECT_EQ(change(g, {u32(kPriority, 3)}),
            (std::map<rm_attribute_id_t, std::vector<std::int32_t>>{{0, {31}}}));
  g->setpRG(object);
}

TEST_F(GroupRcp, ANodeThatIsNotTheMasterRedirectsChangesAndActions) {
  ResourceGroupRcp* g = defineGroup("away");
  ASSERT_NE(g, nullptr);
  // Only the master flag is cleared. The master's id stays as SetUp stored it, and that is the
  // node both answers must name.
  core_->setMaster(false);
  RMAttributeIdResponse w;
  const rm_attribute_value bad = u32(40, 1);  // not even looked at
  g->setAttributeValues(&w, &bad, 1);
  EXPECT_TRUE(w.isRedirected());
  EXPECT_EQ(kMasterId, w.getRedirectNodeId());
  SubmitIn in(REQ_ONLINE);
  // The response is made here instead of in act(), which expects a completed answer and does not
  // show the redirect.
  RMActionResponse a;
  g->invokeAction(&a, 0, in.sd);
  EXPECT_TRUE(a.isRedirected());
  EXPECT_EQ(kMasterId, a.getRedirectNodeId());
  core_->setMaster(true);
}

// ---- attribute changes ----

struct GateCase {
  // Also becomes the last part of the test's name, so it must be unique among the cases and made
  // of letters, digits or underscores only.
  const char* what;
  rm_attribute_id_t id;
  // The lowest active level that takes the attribute. The test runs at this level and at the one
  // just below.
  std::uint32_t level;
  std::int32_t belowCode;
  const char* belowText;
};

class CodeGates : public GroupRcp, public ::testing::WithParamInterface<GateCase> {};

TEST_P(CodeGates, BelowTheLevelRefusedAtTheLevelTaken) {
  const GateCase& c = GetParam();
  ResourceGroupRcp* g = defineGroup("gated");
  ASSERT_NE(g, nullptr);
  // The excluded list is an array of handles, the other two are arrays of structures. With the
  // wrong type the answer could be about the type and not about the level.
  const qn_data_type_t type = c.id == kExcluded ? QN_RSRC_HANDLE_PTR_ARRAY : QN_SD_PTR_ARRAY;
  qn_array_t* empty = RMMakeArray(type, nullptr, 0);
  const std::uint64_t before = ctl_->getCVN(true);

  // Subtracting one gives the highest level that must still refuse: 0x01020004 becomes 0x01020003,
  // and 0x01020000 becomes 0x0101FFFF.
  gActiveZENOR_VN.store(c.level - 1);
  RMAttributeIdResponse below;
  rm_attribute_value v = array(c.id, type, empty);
  g->setAttributeValues(&below, &v, 1);
  auto answers = below.getAnswers();
  ASSERT_EQ(1u, answers.size()) << c.what;
  EXPECT_EQ(static_cast<std::int32_t>(c.id), answers[0].id);
  EXPECT_EQ(c.belowCode, answers[0].error->cu_error_id) << c.what;
  EXPECT_EQ(c.belowText, cfgtest::text(answers[0].error)) << c.what;
  moxa_rmf2v::RMReleaseAnswers(answers);
  EXPECT_EQ(before, ctl_->getCVN(true)) << "nothing staged below the level";

  gActiveZENOR_VN.store(c.level);
  // The same value is sent again, so only the level differs between the two changes. It still
  // points to the empty array, which is why that is freed last.
  EXPECT_TRUE(change(g, {v}).empty()) << c.what;
  // Even an empty list is a change that gets committed, so the version moves on.
  EXPECT_NE(before, ctl_->getCVN(true)) << c.what;
  std::free(empty);
}

INSTANTIATE_TEST_SUITE_P(
    Group, CodeGates,
    ::testing::Values(
        GateCase{
            "ExcludedList", kExcluded, 0x01020000, 60,
            "2621-060 ExcludedList is not supported for Resource Group in the current active version of the "
            "cluster.\n"},
        GateCase{
            "Subscription", kSubscription, 0x01020004, 68,
            "2621-068 Subscription is not supported for Resource Group in the current active version of the "
            "cluster.\n"},
        GateCase{
            "Requests", kRequests, 0x03010001, 70,
            "2621-070 Requests are not supported for Resource Group in the current active version of the "
            "cluster.\n"}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(GroupRcp, APriorityAndAllowedNodeChangeOfBusyTreesIsRefusedWithoutForceAndTakenWithIt) {
  ResourceGroupRcp* g = defineGroup("online");
  ASSERT_NE(g, nullptr);
  g->getpRG()->getRoot()->setDefined(true);
  // From here the queue answers 1 to a lock request without force, which refuses it, and 0 to one
  // with force.
  queue_.busy.store(true);
  EXPECT_EQ(change(g, {u32(kPriority, 7)}),
            (std::map<rm_attribute_id_t, std::vector<std::int32_t>>{{kPriority, {14}}}));
  EXPECT_EQ(0u, stored(g, kPriority));
  EXPECT_EQ(0u, g->getpRG()->getPriority());
  EXPECT_FALSE(g->getpRG()->getRoot()->isLock());

  // The handle is copied into a local because the attribute value keeps just its address, which
  // has to stay valid during the change.
  const qn_resource_handle allowed = *core_->getDefaultEqu()->getRsrcHndl();
  EXPECT_TRUE(
      change(g, {u32(kPriority, 7), RgRcpFixture::handleValue(kAllowed, &allowed), u32(kForce, 1)}).empty());
  EXPECT_EQ(7u, stored(g, kPriority));
  EXPECT_EQ(7u, g->getpRG()->getPriority());
  // One call was refused and one was forced. The second change touches two attributes that need
  // the lock and still asks for it once.
  EXPECT_EQ(2, queue_.lockCalls.load());
  // Handed back to the engine after the change.
  EXPECT_FALSE(g->getpRG()->getRoot()->isLock());
}

TEST_F(GroupRcp, ANominalStateChangeQueuesItsWorkWithoutATreeLock) {
  ResourceGroupRcp* g = defineGroup("nominal");
  ASSERT_NE(g, nullptr);
  g->getpRG()->getRoot()->setDefined(true);
  // The trees are busy and no force is given, so an attempt to lock them would be counted and
  // refused. The change can succeed only if none is made.
  queue_.busy.store(true);
  EXPECT_TRUE(change(g, {u32(kNominal, 0)}).empty());
  EXPECT_EQ(0, queue_.lockCalls.load());
  EXPECT_EQ(1, queue_.modifyWork.load());
  EXPECT_EQ(0u, stored(g, kNominal));
  // The object was made offline, so this shows that the change reached it. The row holds 0 for
  // this state, while the object answers with its own constant.
  EXPECT_EQ(TARN_OPSTATE_ONLINE, g->getpRG()->getNominalState());
}

TEST_F(GroupRcp, ALongNameIsWarnedAboutAndTakenAndTheHandleCannotBeChanged) {
  ResourceGroupRcp* g = defineGroup("short");
  ASSERT_NE(g, nullptr);
  const std::string longName(200, 'n');
  // An answered code does not have to mean a refusal: 219 comes back for the name, yet the object
  // carries all 200 characters afterwards.
  EXPECT_EQ(change(g, {rmf_test::text(kName, longName.c_str())}),
            (std::map<rm_attribute_id_t, std::vector<std::int32_t>>{{kName, {219}}}));
  EXPECT_EQ(longName, g->getpRG()->getNameConst());
  // The handle written is the one the group already has, so the refusal is about the attribute
  // itself and not about a differing value.
  const qn_resource_handle h = *g->getResourceHandle();
  EXPECT_EQ(change(g, {RgRcpFixture::handleValue(0, &h)}),
            (std::map<rm_attribute_id_t, std::vector<std::int32_t>>{{0, {moxa_rmf::RM_E_ATTR_READ_ONLY}}}));
}

TEST_F(GroupRcp, OutsideTheConfigurationQuorumOnlyASubscriptionChangeIsTaken) {
  ResourceGroupRcp* g = defineGroup("quorum");
  ASSERT_NE(g, nullptr);
  core_->setInConfigQuorum(false);
  // The code comes back under id 0: the quorum is checked for the change as a whole, and priority
  // is not among the attributes let through.
  EXPECT_EQ(change(g, {u32(kPriority, 2)}),
            (std::map<rm_attribute_id_t, std::vector<std::int32_t>>{{0, {10}}}));
  qn_array_t* empty = RMMakeArray(QN_SD_PTR_ARRAY, nullptr, 0);
  EXPECT_TRUE(change(g, {array(kSubscription, QN_SD_PTR_ARRAY, empty)}).empty());
  std::free(empty);
  core_->setInConfigQuorum(true);
}

TEST_F(GroupRcp, ARequestsValueRejectedByTheCheckNamesItsElement) {
  ResourceGroupRcp* g = defineGroup("reqs");
  ASSERT_NE(g, nullptr);
  // A request has seven elements when a client writes it; this one has a single integer. The list
  // keeps a copy, so the original can be freed before the change is sent.
  qn_structured_data* wrong = RMMakeSdImm(1, QN_UINT32, 1u);
  qn_value_t e[1];
  e[0].sd = wrong;
  qn_array_t* list = RMMakeArray(QN_SD_PTR_ARRAY, e, 1);
  std::free(wrong);
  RMAttributeIdResponse r;
  rm_attribute_value v = array(kRequests, QN_SD_PTR_ARRAY, list);
  g->setAttributeValues(&r, &v, 1);
  auto answers = r.getAnswers();
  ASSERT_EQ(1u, answers.size());
  EXPECT_EQ(71, answers[0].error->cu_error_id);
  // The 0 after the attribute's name is the position of the rejected element in the list, the same
  // index that checkRequests answers.
  EXPECT_EQ("2621-071 Value of attribute Requests: 0 for resource group is not valid.\n",
            cfgtest::text(answers[0].error));
  moxa_rmf2v::RMReleaseAnswers(answers);
  qn_value_t lv{};
  lv.array = list;
  RMFreeValue(QN_SD_PTR_ARRAY, &lv);
}

// ---- values pushed in ----

TEST_F(GroupRcp, DynamicValuesAreReadAsPushedAndLockStateOnlyFromItsLevel) {
  ResourceGroupRcp* g = defineGroup("dyn");
  ASSERT_NE(g, nullptr);
  // Dynamic attributes are numbered apart from the columns of the row: 4 is the priority there,
  // but the move status here.
  for (rm_attribute_id_t id = 1; id <= 6; ++id) g->setMonitoringFlag(id, true);
  qn_value_t v{};
  v.u32 = TARN_OPSTATE_ONLINE;
  g->setDynAttrValue(1, v);
  v.str = const_cast<char*>("top");
  g->setDynAttrValue(2, v);
  v.str = const_cast<char*>("no allowed node");
  g->setDynAttrValue(5, v);
  gActiveZENOR_VN.store(0x02020000);
  v.u32 = 1;
  g->setDynAttrValue(6, v);
  // Reads one dynamic value into the caller's Answers and is true only if exactly one came back.
  // Each block below brings a fresh Answers, so no value of an earlier read can be mistaken for
  // this one.
  auto read = [&](rm_attribute_id_t id, rsrc_test::Answers& a) {
    RMAttributeValueResponse r;
    g->reportDynAttributeValues(&id, 1, &r);
    rsrc_test::collect(r, a);
    return a.values.size() == 1;
  };
  {
    rsrc_test::Answers a;
    ASSERT_TRUE(read(6, a));
    EXPECT_EQ(0u, a.values[0].rm_value.u32) << "below 2.3.0.0";
  }
  gActiveZENOR_VN.store(0x02030000);
  g->setDynAttrValue(6, v);
  {
    rsrc_test::Answers a;
    ASSERT_TRUE(read(6, a));
    EXPECT_EQ(1u, a.values[0].rm_value.u32);
  }
  {
    rsrc_test::Answers a;
    ASSERT_TRUE(read(1, a));
    EXPECT_EQ(static_cast<std::uint32_t>(TARN_OPSTATE_ONLINE), a.values[0].rm_value.u32);
  }
  {
    rsrc_test::Answers a;
    ASSERT_TRUE(read(2, a));
    EXPECT_STREQ("top", a.values[0].rm_value.str);
  }
  {
    rsrc_test::Answers a;
    ASSERT_TRUE(read(5, a));
    EXPECT_STREQ("no allowed node", a.values[0].rm_value.str);
  }
  // The move status is the class's default until the object model stores
  // another (a copy is kept).
  {
    rsrc_test::Answers a;
    ASSERT_TRUE(read(4, a));
    EXPECT_EQ(2u, a.values[0].rm_value.sd->element_count);
    EXPECT_EQ(16u, a.values[0].rm_value.sd->elements[1].value.bin->length);
  }
  qn_structured_data* moved = RMMakeSdImm(2, QN_UINT32, 1u, QN_BINARY_PTR, nullptr);
  v.sd = moved;
  g->setDynAttrValue(4, v);
  // Freed before the value is read, so what comes back below cannot be the caller's own block.
  std::free(moved);
  {
    rsrc_test::Answers a;
    ASSERT_TRUE(read(4, a));
    EXPECT_EQ(1u, a.values[0].rm_value.sd->elements[0].value.u32);
  }
}

TEST_F(GroupRcp, AutomationDetailsPlaceEveryWordAndStopOnceTheRowIsDeletedOrTheControlPointLeftTheTable) {
  ResourceGroupRcp* g = defineGroup("auto");
  ASSERT_NE(g, nullptr);
  g->setMonitoringFlag(3, true);
  const std::uint32_t words[11] = {100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110};
  g->setAutoDetails(words, "member1", 11);
  g->setActiveRequest("Operator online");
  // The pointer returned leads into the Answers passed in, so that has to outlive every use of the
  // structure. This is why each block declares it before the call.
  auto details = [&](rsrc_test::Answers& a) -> const qn_structured_data* {
    const rm_attribute_id_t id = 3;
    RMAttributeValueResponse r;
    g->reportDynAttributeValues(&id, 1, &r);
    rsrc_test::collect(r, a);
    return a.values.size() == 1 ? a.values[0].rm_value.sd : nullptr;
  };
  {
    rsrc_test::Answers a;
    const qn_structured_data* sd = details(a);
    ASSERT_NE(sd, nullptr);
    ASSERT_EQ(13u, sd->element_count);
    for (std::uint32_t i = 0; i < 7; ++i) EXPECT_EQ(100 + i, sd->elements[i].value.u32) << i;
    EXPECT_STREQ("member1", sd->elements[7].value.str);
    EXPECT_STREQ("Operator online", sd->elements[8].value.str);
    // Eleven words and two texts make thirteen elements. Words 0 to 6 keep their places, the texts
    // take 7 and 8, and the rest move up by two: element 9 holds word 7, which is 107, and element
    // 12 holds word 10, which is 110. Hence 98 + i.
    for (std::uint32_t i = 9; i < 13; ++i) EXPECT_EQ(98 + i, sd->elements[i].value.u32) << i;
  }
  // Out of the table (the control point is going): the active request is
  // no longer taken either.
  table_.erase(g, true, false);
  g->setActiveRequest("too late");
  {
    rsrc_test::Answers a;
    const qn_structured_data* sd = details(a);
    ASSERT_NE(sd, nullptr);
    EXPECT_STREQ("Operator online", sd->elements[8].value.str);
  }
  // Back in the table, so that the details below are held off by doNotPublish alone and not by the
  // missing table entry.
  table_.push_back(g);
  g->doNotPublish();
  // All zeros, so if these details were taken, element 0 would read 0 instead of the 100 stored
  // first.
  const std::uint32_t later[11] = {};
  g->setAutoDetails(later, "gone", 11);
  {
    rsrc_test::Answers a;
    const qn_structured_data* sd = details(a);
    ASSERT_NE(sd, nullptr);
    EXPECT_EQ(100u, sd->elements[0].value.u32);
    EXPECT_STREQ("member1", sd->elements[7].value.str);
  }
}

}  // namespace

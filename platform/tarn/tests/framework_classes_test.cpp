// The classes moxad serves itself, through the framework's control point on
// the server's own connection: the domain and every node of it are
// enumerated, selected and queried like any manager's resources, their
// states follow the membership view (events included), the listings name
// moxad as their manager, and every change is refused after the access
// check.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <qn/attr_names.h>

#include "tarn/QUIV.h"
#include "tarn/TarnServer.h"

namespace {

using namespace std::chrono_literals;

constexpr char kDomain[] = "Quor.PeerDomain";
constexpr char kNode[] = "Quor.PeerNode";

// A membership the test moves.
class Membership : public tarn::MembershipSource {
 public:
  // Keeps the listener for later calls of set and reports success; the view the server begins with
  // is read through current.
  bool start(tarn::MembershipListener* l, std::string*) override {
    std::lock_guard<std::mutex> g(m_);
    listener_ = l;
    return true;
  }
  void stop() override {
    std::lock_guard<std::mutex> g(m_);
    listener_ = nullptr;
  }
  tarn::MembershipView current() const override {
    std::lock_guard<std::mutex> g(m_);
    return view_;
  }
  // Replaces the view and tells the listener while m_ is held. stop therefore cannot clear the
  // listener in the middle of a notification, but a listener must not call current or stop from
  // within membershipChanged on the same thread: the mutex is not recursive.
  void set(std::vector<std::uint32_t> online, bool quorate) {
    std::lock_guard<std::mutex> g(m_);
    view_.onlineNodes = std::move(online);
    view_.quorate = quorate;
    view_.known = true;
    if (listener_ != nullptr) listener_->membershipChanged(view_);
  }

 private:
  mutable std::mutex m_;
  tarn::MembershipListener* listener_ = nullptr;
  // The tests start from this view: nodes 1 and 2 online, node 3 not, with quorum.
  tarn::MembershipView view_{{1, 2}, true, true};
};

// Events of one registration.
class Events : public QUIVEventCallbackV1 {
 public:
  // Runs while the session dispatches, on another thread than the test's, hence the lock.
  // Attributes other than OpState are passed over, so an event without it adds no state.
  void handleCallback(QUIVResponseBaseV1* r) override {
    tn_event_2_t* e = static_cast<QUIVEventResponseV1*>(r)->getEvent();
    std::lock_guard<std::mutex> g(m_);
    for (std::uint32_t i = 0; i < e->tn_attr_count; ++i) {
      if (std::strcmp(e->tn_attrs[i].tn_at_name, qn::attr::kOpState) == 0)
        states_.push_back(e->tn_attrs[i].tn_at_value.u32);
    }
    cv_.notify_all();
  }
  // True once an event carried `state`.
  bool waitFor(std::uint32_t state) {
    // The whole history is searched, so a state that arrived before the call counts too, and
    // waiting again for a state already seen returns at once. After 10 seconds without it the
    // result is false.
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, 10s, [&] {
      for (std::uint32_t s : states_)
        if (s == state) return true;
      return false;
    });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::uint32_t> states_;
};

// Takes the registration's error out of the response when it is processed. err starts at 99, so a
// response that was never processed cannot pass for a successful one.
class RegAnswer : public QUIVRegistrationResponseV1 {
 public:
  int processResponse() override {
    err = getResponse(0)->tn_error.tn_errnum;
    return 0;
  }
  std::uint32_t err = 99;
};

class FrameworkClasses : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tarn_framework_XXXXXX";
    // mkdtemp writes the generated name into its argument, which is why tmpl is a writable array
    // and not a pointer to a literal.
    root_ = ::mkdtemp(tmpl);
    ::setenv("QN_ROOT", root_.c_str(), 1);
    tarn::TarnServerConfig config;
    config.clusterName = "dom";
    config.local = tarn::TarnNode{1, 0x11, "node1"};
    // The number, the id and the name differ for each node, so a test can tell which of them a
    // value came from: node 3 has the id 0x33 and the name "node3".
    config.nodes = {config.local, tarn::TarnNode{2, 0x22, "node2"}, tarn::TarnNode{3, 0x33, "node3"}};
    // The quorum type 4, the protection method 3 and the version are read back by
    // ValuesComeFromTheConfigurationAndTheView; change them together.
    config.quorumType = 4;
    config.critRsrcProtMethod = 3;
    config.version = "9.8.7.6";
    // Only the address is passed. membership_ is a member of the fixture and must outlive the
    // server, which TearDown destroys explicitly.
    config.membership = &membership_;
    config.membershipFallback = false;
    server_ = std::make_unique<tarn::TarnServer>(config);
    std::string error;
    ASSERT_TRUE(server_->start(&error)) << error;
    session_ = std::make_unique<QUIVSessionV1>(QUIVTrace::QUIV_TRACE_LEVEL_FYI, nullptr, 0,
                                               TN_SESSION_OPTS_SR_SCOPE);
    // Events are delivered by a thread of their own, so that a test can block in Events::waitFor.
    // The exception for a lost session is caught because one that leaves a thread's function ends
    // the process.
    dispatcher_ = std::thread([this] {
      try {
        session_->dispatchAndStay();
      } catch (const QUIVNoSessionV1&) {
      }
    });
  }
  // The order matters: closing the session lets the dispatcher finish, the join makes sure that it
  // no longer uses session_, and only then are the session, the server and the directory removed.
  // The two checks cover a SetUp that stopped before the session or the thread existed.
  void TearDown() override {
    if (session_) session_->close();
    if (dispatcher_.joinable()) dispatcher_.join();
    session_.reset();
    server_.reset();
    std::filesystem::remove_all(root_);
  }

  // The handles are copied, because the response that holds them ends with this function. The list
  // is empty both after an error and when nothing matches, so a test has to look at err to tell
  // the two apart.
  std::vector<qn_resource_handle> enumerate(const char* cls, const char* selection, std::uint32_t* err) {
    QUIVEnumerateResourcesRequestV1 req(cls, selection);
    QUIVEnumerateResourcesResponseV1 resp;
    session_->submitRequest(&req, &resp);
    *err = resp.getErrorNumber();
    std::vector<qn_resource_handle> out;
    if (*err != 0 || resp.getResponseCount() == 0) return out;
    const auto* r = resp.getResponse(0);
    for (std::uint32_t i = 0; i < r->tn_rsrc_handle_count; ++i) out.push_back(r->tn_rsrc_hndl[i]);
    return out;
  }
  // The node names a persistent selection query answers, in any order.
  std::set<std::string> names(const char* selection) {
    // A single attribute is asked for, and a record that does not carry exactly one is left out,
    // so that it shows up as a missing name in the comparison.
    const char* wanted[] = {qn::attr::kName};
    QUIVQueryPersistentSelectAttrsRequestV1 q(kNode, selection, wanted, 1);
    QUIVQueryResourceResponseV1 r;
    session_->submitRequest(&q, &r);
    EXPECT_EQ(r.getErrorNumber(), 0u) << r.getErrorMessage();
    std::set<std::string> out;
    for (std::uint32_t i = 0; i < r.getResponseCount(); ++i) {
      const auto* rec = r.getResponse(i);
      if (rec->tn_attr_count == 1) out.insert(rec->tn_attrs[0].tn_at_value.str);
    }
    return out;
  }
  // One dynamic attribute of the resource named `name` of `cls`.
  std::uint32_t state(const char* cls, const std::string& selection, const char* attribute) {
    // The selection must match exactly one resource. Otherwise the result is 0xffff, which none of
    // the tests expects as a state, so a failed query is not mistaken for a value.
    const char* wanted[] = {attribute};
    QUIVQueryDynamicSelectAttrsRequestV1 q(cls, selection.c_str(), wanted, 1);
    QUIVQueryResourceResponseV1 r;
    session_->submitRequest(&q, &r);
    EXPECT_EQ(r.getResponseCount(), 1u) << r.getErrorMessage();
    if (r.getResponseCount() != 1 || r.getResponse(0)->tn_attr_count != 1) return 0xffff;
    return r.getResponse(0)->tn_attrs[0].tn_at_value.u32;
  }

  std::string root_;
  Membership membership_;
  std::unique_ptr<tarn::TarnServer> server_;
  std::unique_ptr<QUIVSessionV1> session_;
  std::thread dispatcher_;
};

TEST_F(FrameworkClasses, TheDomainAndEveryNodeAreEnumeratedAndSelected) {
  std::uint32_t err = 0;
  // All three configured nodes are counted, although node 3 is not online in the starting view.
  EXPECT_EQ(enumerate(kNode, nullptr, &err).size(), 3u);
  EXPECT_EQ(err, 0u);
  EXPECT_EQ(enumerate(kDomain, nullptr, &err).size(), 1u);
  EXPECT_EQ(names(nullptr), (std::set<std::string>{"node1", "node2", "node3"}));
  EXPECT_EQ(names("Name==\"node2\""), (std::set<std::string>{"node2"}));
  // The % stands for any rest of the name, so all three nodes match.
  EXPECT_EQ(names("Name like 'node%'"), (std::set<std::string>{"node1", "node2", "node3"}));
  // A selection over the states too, as the registrations read them.
  EXPECT_EQ(names("OpState==1"), (std::set<std::string>{"node1", "node2"}));
  // What does not parse, or names no attribute, is an error, not nothing.
  enumerate(kNode, "Name==", &err);
  EXPECT_EQ(err, TN_E_BAD_EXPRESSION);
  // This selection parses, unlike the one before it, and fails only on the attribute's name; the
  // two mistakes have to give different errors.
  enumerate(kNode, "Colour==\"red\"", &err);
  EXPECT_EQ(err, TN_E_NO_SUCH_ATTRIBUTE);
}

TEST_F(FrameworkClasses, ValuesComeFromTheConfigurationAndTheView) {
  // The answer is read by position: the values below are expected in the order of this array.
  const char* wanted[] = {qn::attr::kName, qn::attr::kNodeList, qn::attr::kNodeIDs, qn::attr::kMOXAVersion};
  QUIVQueryPersistentSelectAttrsRequestV1 q(kNode, "Name==\"node3\"", wanted, 4);
  QUIVQueryResourceResponseV1 r;
  session_->submitRequest(&q, &r);
  ASSERT_EQ(r.getResponseCount(), 1u) << r.getErrorMessage();
  const auto* rec = r.getResponse(0);
  ASSERT_EQ(rec->tn_attr_count, 4u);
  EXPECT_STREQ(rec->tn_attrs[0].tn_at_value.str, "node3");
  // NodeList and NodeIDs are arrays even for a single node. For node3 they hold its number, 3, and
  // its id, 0x33.
  ASSERT_EQ(rec->tn_attrs[1].tn_at_value.array->element_count, 1u);
  EXPECT_EQ(rec->tn_attrs[1].tn_at_value.array->elements[0].u32, 3u);
  EXPECT_EQ(rec->tn_attrs[2].tn_at_value.array->elements[0].u64, 0x33u);
  EXPECT_STREQ(rec->tn_attrs[3].tn_at_value.str, "9.8.7.6");

  // Attributes of the class and not of one node, so one record answers for all of them, with the 4
  // and the 3 set in SetUp.
  const char* classWanted[] = {qn::attr::kQuorumType, qn::attr::kCritRsrcProtMethod};
  QUIVQueryPersistentClassAttrsRequestV1 cq(kNode, classWanted, 2);
  QUIVQueryResourceClassResponseV1 cr;
  session_->submitRequest(&cq, &cr);
  ASSERT_EQ(cr.getResponseCount(), 1u) << cr.getErrorMessage();
  ASSERT_EQ(cr.getResponse(0)->tn_attr_count, 2u);
  EXPECT_EQ(cr.getResponse(0)->tn_attrs[0].tn_at_value.u32, 4u);
  EXPECT_EQ(cr.getResponse(0)->tn_attrs[1].tn_at_value.u32, 3u);

  // Node 2 is in the starting view and reads 1, while node 3 is not and reads 2. The domain has
  // quorum in that view, which reads as 0.
  EXPECT_EQ(state(kNode, "Name==\"node2\"", qn::attr::kOpState), 1u);
  EXPECT_EQ(state(kNode, "Name==\"node3\"", qn::attr::kOpUsabilityState), 2u);
  EXPECT_EQ(state(kDomain, "", qn::attr::kOpQuorumState), 0u);
  EXPECT_EQ(state(kDomain, "", qn::attr::kOpState), 1u);
}

// A view change reaches the watchers and later queries; the latest view
// wins when several follow each other.
TEST_F(FrameworkClasses, StatesFollowTheMembershipView) {
  Events events;
  const char* wanted[] = {qn::attr::kOpState};
  // Immediate evaluation brings the current state without a change, so the 2 of the offline node 3
  // can be awaited before the view is touched. The 1 that follows can then only come from the new
  // view.
  QUIVEventRegSelectRequestV1 req(TN_REG_OPTS_IMMED_EVAL, kNode, "Name==\"node3\"", wanted, 1,
                                  "OpState!=OpState@P", nullptr, &events);
  RegAnswer a;
  session_->submitRequest(&req, &a);
  ASSERT_EQ(a.err, 0u);
  ASSERT_TRUE(events.waitFor(2));
  membership_.set({1, 2, 3}, true);
  ASSERT_TRUE(events.waitFor(1));
  EXPECT_EQ(state(kNode, "Name==\"node3\"", qn::attr::kOpState), 1u);
  // Even rounds leave node 1 alone online and odd rounds add node 2. The last round, 19, is odd,
  // so node 2 is online when the loop ends and the call after it has to turn it off once more.
  // None of these views has quorum.
  for (int i = 0; i < 20; ++i)
    membership_.set(i % 2 == 0 ? std::vector<std::uint32_t>{1} : std::vector<std::uint32_t>{1, 2}, false);
  membership_.set({1}, false);
  // Queries are answered after the view work queued before them (one
  // command at a time per thread; wait for the last state to land).
  std::uint32_t s = 0xffff;
  // Asks again up to 200 times with 10 ms between, about two seconds besides the queries
  // themselves, and stops as soon as node 2 reads 2.
  for (int i = 0; i < 200 && s != 2u; ++i) {
    s = state(kNode, "Name==\"node2\"", qn::attr::kOpState);
    if (s != 2u) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(s, 2u);
  // Without quorum the domain reads 2, where the starting view gave 0.
  EXPECT_EQ(state(kDomain, "", qn::attr::kOpQuorumState), 2u);
}

// What a container registers for the resources of its selection, on every
// class: the configuration changes, with the class's persistent attributes.
TEST_F(FrameworkClasses, ANodeSelectionCanBeWatchedForConfigurationChanges) {
  Events events;
  const char* wanted[] = {qn::attr::kName, qn::attr::kNodeIDs};
  // The registration only has to be accepted: the test changes no configuration and waits for no
  // event.
  QUIVEventRegSelectRequestV1 req(TN_REG_OPTS_IMMED_EVAL, kNode, "Name like \"node%\"", wanted, 2,
                                  "ConfigChanged", nullptr, &events);
  RegAnswer a;
  session_->submitRequest(&req, &a);
  EXPECT_EQ(a.err, 0u);
  std::uint32_t err = 0;
  // ConfigChanged can also be used in a selection. It reads 0 for each of the three nodes, so all
  // of them are found.
  EXPECT_EQ(enumerate(kNode, "ConfigChanged==0", &err).size(), 3u);
  EXPECT_EQ(err, 0u);
}

TEST_F(FrameworkClasses, ListingsNameMoxadAsTheirManager) {
  const char* classes[] = {kDomain, kNode};
  QUIVQdefResClassRequestV1 q(classes, 0, 2);
  QUIVQdefResClassResponseV1 r;
  session_->submitRequest(&q, &r);
  // One record per class asked for. The assertion stops the test before the loop reads a record
  // that is not there.
  ASSERT_EQ(r.getResponseCount(), 2u) << r.getErrorMessage();
  for (std::uint32_t i = 0; i < 2; ++i) {
    EXPECT_EQ(r.getResponse(i)->tn_error.tn_errnum, 0u);
    EXPECT_STREQ(r.getResponse(i)->tn_rm_name, "moxad");
  }
}

// Root passes the access check; the classes then refuse every change.
TEST_F(FrameworkClasses, EveryChangeIsRefused) {
  std::uint32_t err = 0;
  // The handle is needed by the set, online and undefine requests below, so the test stops if it
  // was not found.
  const auto nodes = enumerate(kNode, "Name==\"node1\"", &err);
  ASSERT_EQ(nodes.size(), 1u);
  // One attribute serves both the define and the set request. The casts are there because the
  // fields of the C structure are not const.
  tn_attribute_t name{};
  name.tn_at_name = const_cast<char*>(qn::attr::kName);
  name.tn_at_dtype = QN_CHAR_PTR;
  name.tn_at_value.str = const_cast<char*>("node4");
  {
    // Each request has a block and a response of its own, so no error number can carry over from
    // the one before.
    QUIVDefineResourceRequestV1 req(kNode, &name, 1);
    QUIVDefineResourceResponseV1 resp;
    session_->submitRequest(&req, &resp);
    EXPECT_EQ(resp.getErrorNumber(), TN_E_NOT_AUTHORIZED) << resp.getErrorMessage();
  }
  {
    QUIVSetResAttrRequestV1 req(nodes[0], &name, 1);
    QUIVSetResAttrResponseV1 resp;
    session_->submitRequest(&req, &resp);
    EXPECT_EQ(resp.getErrorNumber(), TN_E_NOT_AUTHORIZED) << resp.getErrorMessage();
  }
  {
    QUIVOnlineRequestV1 req(&nodes[0], nullptr, 0, nullptr);
    QUIVOnlineResponseV1 resp;
    session_->submitRequest(&req, &resp);
    EXPECT_EQ(resp.getErrorNumber(), TN_E_NOT_AUTHORIZED) << resp.getErrorMessage();
  }
  {
    QUIVUndefineResourceRequestV1 req(nodes[0]);
    QUIVUndefineResourceResponseV1 resp;
    session_->submitRequest(&req, &resp);
    EXPECT_EQ(resp.getErrorNumber(), TN_E_NOT_AUTHORIZED) << resp.getErrorMessage();
  }
  // The refusals must also have had no effect: a node4 that was defined after all would make four,
  // and an undefined node1 would leave two.
  EXPECT_EQ(enumerate(kNode, nullptr, &err).size(), 3u);
}

}  // namespace

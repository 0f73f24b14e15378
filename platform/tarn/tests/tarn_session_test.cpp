// Client, server and resource manager in one process: a moxad Tarn server on
// a socket under a temporary root, a resource manager on the framework's
// control points connected through its link, and client sessions. Checks
// the client's rules (dispatch thread, group completion, immediate
// evaluation, no event after unregistration), routing, peer credentials
// and the loss of the serving manager.
#include <ostream>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include <qn/clock.h>
#include <qn/root_path.h>

#include "tarn/ClientSession.h"
#include "tarn/TarnWire.h"
#include "moxa_rmf/RMClassDef.h"
#include "moxa_rmf/RMErrors.h"
#include "moxa_rmf/RMDispatcher.h"
#include "moxa_rmf/RMRccp.h"
#include "moxa_rmf/RMRcp.h"
#include "moxa_rmf/RMResponse.h"
#include "moxa_rmf/RMRmcp.h"
#include "tarn/QUIV.h"
#include "moxa_rmf/ResourceManagerLink.h"
#include "tarn/TarnServer.h"
#include "qn_test/case_name.h"

namespace {

using namespace moxa_rmf2v;

constexpr char kClass[] = "Quor.Test";

const moxa_rmf::RMPersAttrDefs kAttrs[] = {
    {"ResourceHandle", QN_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0x32, {0x06}},
    {"Name", QN_CHAR_PTR, nullptr, nullptr, 0, 0x07, {0x06}},
    {"AutoMonitor", QN_UINT32, nullptr, nullptr, 0, 0x03, {0x06}},
};
const moxa_rmf::RMDynAttrDefs kDyn[] = {{"OpState", QN_UINT32, nullptr, TARN_STATE, 1, {0x06}}};
const moxa_rmf::RMDynAttrDefs kDynClass[] = {{"Members", QN_UINT32, nullptr, TARN_STATE, 1, {0x06}}};
const moxa_rmf::RMActionDefs kActions[] = {
    {"Block", nullptr, nullptr, 1, {0x06}, moxa_rmf::RM_ACTION_CHANGES_STATE}};
const std::uint8_t kInvalid[] = {0x01};
const moxa_rmf::RMClassDef kDef = {kClass,    0x3d, kInvalid, nullptr, nullptr, nullptr, 0,        kAttrs, 3,
                                   kDynClass, 1,    kDyn,     1,       nullptr, 0,       kActions, 1};
// A second class of the same manager, for the fixture that serves both.
constexpr char kOtherClass[] = "Quor.TestOther";
const moxa_rmf::RMClassDef kOtherDef = {kOtherClass, 0x3d,    kInvalid, nullptr,   nullptr, nullptr,
                                        0,           kAttrs,  3,        kDynClass, 1,       kDyn,
                                        1,           nullptr, 0,        kActions,  1};

// Released by the test: lets a "Block" action end.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool entered = false;
  bool open = false;
};
Gate gGate;

class TestRcp : public RMRcp {
 public:
  TestRcp(const qn_resource_handle* h, RMRccp* rccp) : RMRcp(h, rccp) {}
  void reportDynAttributeValues(const rm_attribute_id_t*, std::uint32_t,
                                RMAttributeValueResponse* r) override {
    rm_attribute_value v{};
    v.rm_data_type = QN_UINT32;
    v.rm_value.u32 = state_.load();
    if (r != nullptr) r->addAttributeValues(&v, 1);
  }
  void invokeAction(RMActionResponse* r, std::int32_t, const qn_structured_data*) override {
    std::unique_lock<std::mutex> g(gGate.m);
    gGate.entered = true;
    gGate.cv.notify_all();
    gGate.cv.wait(g, [] { return gGate.open; });
    r->complete();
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

class TestRccp : public RMRccp {
 public:
  explicit TestRccp(RMRmcp* rmcp, const moxa_rmf::RMClassDef* def = &kDef) : RMRccp(def, rmcp, 0) {}
  RMRcp* createRCP(const qn_resource_handle* h, const rm_attribute_value*, std::uint32_t) override {
    return new TestRcp(h, this);
  }
  // The class's one dynamic attribute, "Members", reported while monitored.
  void reportDynAttributeValues(const rm_attribute_id_t* ids, std::uint32_t count,
                                RMAttributeValueResponse* r) override {
    for (std::uint32_t i = 0; i < count; ++i) {
      if (ids[i] != 0 || !testMonitoringFlag(0)) continue;
      rm_attribute_value v{};
      v.rm_attribute_id = 0;
      v.rm_data_type = QN_UINT32;
      v.rm_value.u32 = members.load();
      if (r != nullptr)
        r->addAttributeValues(&v, 1);
      else
        notifyDynamicClassAttrsModified(&v, 1);
    }
  }
  std::atomic<std::uint32_t> members{7};
};

class TestRmcp : public RMRmcp {
 public:
  TestRmcp() : RMRmcp("Fixture.EchoRMd", 1, nullptr, 0, 0) {}
  ~TestRmcp() override { cleanup(); }
};

// Events and the thread they came on.
class Recorder : public QUIVEventCallbackV1 {
 public:
  void handleCallback(QUIVResponseBaseV1* r) override {
    tn_event_2_t* e = static_cast<QUIVEventResponseV1*>(r)->getEvent();
    std::lock_guard<std::mutex> g(m);
    Seen s;
    s.flags = e->tn_event_flags;
    s.errnum = e->tn_error.tn_errnum;
    s.thread = std::this_thread::get_id();
    for (std::uint32_t i = 0; i < e->tn_attr_count; ++i) {
      if (std::strcmp(e->tn_attrs[i].tn_at_name, "OpState") == 0) s.opState = e->tn_attrs[i].tn_at_value.u32;
    }
    seen.push_back(s);
    cv.notify_all();
  }
  struct Seen {
    std::uint32_t flags = 0;
    std::uint32_t errnum = 0;
    std::uint32_t opState = 0xffff;
    std::thread::id thread;
  };
  bool waitFor(std::size_t n) {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, std::chrono::seconds(10), [&] { return seen.size() >= n; });
  }
  // The i-th event, read under the lock: more may come while a case looks.
  Seen at(std::size_t i) {
    std::lock_guard<std::mutex> g(m);
    return seen.at(i);
  }
  std::mutex m;
  std::condition_variable cv;
  std::vector<Seen> seen;
};

class RegResp : public QUIVRegistrationResponseV1 {
 public:
  int processResponse() override {
    id = getResponse(0)->tn_registration_id;
    err = getResponse(0)->tn_error.tn_errnum;
    return 0;
  }
  tn_registration_id_t id = 0;
  std::uint32_t err = 99;
};

class TarnSession : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tarn_session_XXXXXX";
    root_ = ::mkdtemp(tmpl);
    ::setenv("QN_ROOT", root_.c_str(), 1);
    tarn::TarnServerConfig config;
    config.local = tarn::TarnNode{1, 0x11, "node1"};
    configure(config);
    server_ = std::make_unique<tarn::TarnServer>(config);
    std::string error;
    ASSERT_TRUE(server_->start(&error)) << error;
    rmcp_ = std::make_unique<TestRmcp>();
    rccp_ = new TestRccp(rmcp_.get());
    if (servesOtherClass()) new TestRccp(rmcp_.get(), &kOtherDef);
    ASSERT_EQ(rmcp_->start(nullptr), 0);
    link_ = tarn::ResourceManagerLink::connect(
        rmcp_.get(),
        servesOtherClass() ? std::vector<std::string>{kClass, kOtherClass} : std::vector<std::string>{kClass},
        &error);
    ASSERT_TRUE(link_) << error;
    session_ = std::make_unique<QUIVSessionV1>(QUIVTrace::QUIV_TRACE_LEVEL_FYI, nullptr, 0,
                                               TN_SESSION_OPTS_SR_SCOPE);
    dispatcher_ = std::thread([this] {
      dispatchThread_ = std::this_thread::get_id();
      try {
        session_->dispatchAndStay();
      } catch (const QUIVNoSessionV1&) {
      }
    });
    waitForDispatcher();
    handle_ = define("a");
  }
  void TearDown() override {
    {
      std::lock_guard<std::mutex> g(gGate.m);
      gGate.open = true;
      gGate.cv.notify_all();
    }
    if (session_) session_->close();
    if (dispatcher_.joinable()) dispatcher_.join();
    session_.reset();
    link_.reset();
    rmcp_.reset();
    server_.reset();
    std::filesystem::remove_all(root_);
    gGate.entered = gGate.open = false;
  }

  // The dispatch thread runs: an empty group's completion came through it.
  // (One-shot answers run on the caller while no dispatch thread runs.)
  void waitForDispatcher() {
    struct Done : QUIVCompletionCallbackV1 {
      void handleCallback(QUIVResponseBaseV1*) override {
        std::lock_guard<std::mutex> g(m);
        called = true;
        cv.notify_all();
      }
      std::mutex m;
      std::condition_variable cv;
      bool called = false;
    } done;
    QUIVCommandGroupV1 group(session_.get(), TN_CMD_GRP_OPTS_NONE);
    session_->sendCommandGroup(group.getIndex(), &done);
    std::unique_lock<std::mutex> g(done.m);
    ASSERT_TRUE(done.cv.wait_for(g, std::chrono::seconds(10), [&] { return done.called; }));
    g.unlock();
    session_->finishedCommandGroup(group.getIndex(), true);
  }

  // Whether the manager also serves kOtherClass.
  virtual bool servesOtherClass() const { return false; }
  virtual void configure(tarn::TarnServerConfig& /*config*/) {}

  qn_resource_handle define(const char* name, const char* cls = kClass) {
    tn_attribute_t a{};
    a.tn_at_name = const_cast<char*>("Name");
    a.tn_at_dtype = QN_CHAR_PTR;
    a.tn_at_value.str = const_cast<char*>(name);
    QUIVDefineResourceRequestV1 req(cls, &a, 1);
    QUIVDefineResourceResponseV1 resp;
    session_->submitRequest(&req, &resp);
    EXPECT_EQ(resp.getErrorNumber(), 0u) << resp.getErrorMessage();
    return resp.getResponse(0)->tn_rsrc_hndl;
  }
  TestRcp* rcp(const qn_resource_handle& h) { return static_cast<TestRcp*>(rccp_->findRcpByHandle(&h)); }

  std::string root_;
  std::unique_ptr<tarn::TarnServer> server_;
  std::unique_ptr<TestRmcp> rmcp_;
  TestRccp* rccp_ = nullptr;
  std::unique_ptr<tarn::ResourceManagerLink> link_;
  std::unique_ptr<QUIVSessionV1> session_;
  std::thread dispatcher_;
  std::thread::id dispatchThread_;
  qn_resource_handle handle_{};
};

// The same on virtual time from before the first thread starts until the
// last has ended: every thread of the session, the link and the control
// point waits through the clock, so the clock must outlive them all.
class TarnSessionOnVirtualTime : public TarnSession {
 protected:
  qn::ScopedVirtualClock vc_;
};

TEST_F(TarnSession, QueryAndSetThroughTheManager) {
  const char* names[] = {"Name"};
  QUIVQueryPersistentRsrcAttrsRequestV1 q(handle_, names, 1);
  QUIVQueryResourceResponseV1 qr;
  session_->submitRequest(&q, &qr);
  ASSERT_EQ(qr.getErrorNumber(), 0u) << qr.getErrorMessage();
  ASSERT_EQ(qr.getResponse(0)->tn_attr_count, 1u);
  EXPECT_STREQ(qr.getResponse(0)->tn_attrs[0].tn_at_value.str, "a");

  tn_attribute_t a{};
  a.tn_at_name = const_cast<char*>("AutoMonitor");
  a.tn_at_dtype = QN_UINT32;
  a.tn_at_value.u32 = 1;
  QUIVSetResAttrRequestV1 s(handle_, &a, 1);
  QUIVSetResAttrResponseV1 sr;
  session_->submitRequest(&s, &sr);
  EXPECT_EQ(sr.getErrorNumber(), 0u) << sr.getErrorMessage();

  const char* unknown[] = {"NoSuch"};
  QUIVQueryPersistentRsrcAttrsRequestV1 bad(handle_, unknown, 1);
  QUIVQueryResourceResponseV1 br;
  session_->submitRequest(&bad, &br);
  EXPECT_EQ(br.getErrorNumber(), TN_E_NO_SUCH_ATTRIBUTE);
}

// A class's dynamic attributes are declared to moxad and read through the
// manager: the definition lists them, and a query answers their values.
TEST_F(TarnSession, DynamicClassAttributesAreDeclaredAndRead) {
  QUIVQdefDAttrRequestV1 def(kClass, 0, 0, nullptr, 0);
  QUIVQdefDAttrResponseV1 dr;
  session_->submitRequest(&def, &dr);
  ASSERT_EQ(dr.getResponseCount(), 1u);
  ASSERT_NE(dr.getResponse(0)->tn_program_name, nullptr);
  EXPECT_STREQ(dr.getResponse(0)->tn_program_name, "Members");
  EXPECT_EQ(dr.getResponse(0)->tn_at_dtype, QN_UINT32);

  const char* names[] = {"Members"};
  QUIVQueryDynamicClassAttrsRequestV1 q(kClass, names, 1);
  QUIVQueryResourceClassResponseV1 qr;
  session_->submitRequest(&q, &qr);
  ASSERT_EQ(qr.getResponseCount(), 1u);
  ASSERT_EQ(qr.getResponse(0)->tn_error.tn_errnum, 0u) << qr.getResponse(0)->tn_error.tn_error_msg;
  ASSERT_EQ(qr.getResponse(0)->tn_attr_count, 1u);
  EXPECT_STREQ(qr.getResponse(0)->tn_attrs[0].tn_at_name, "Members");
  EXPECT_EQ(qr.getResponse(0)->tn_attrs[0].tn_at_value.u32, 7u);

  const char* unknown[] = {"NoSuch"};
  QUIVQueryDynamicClassAttrsRequestV1 bad(kClass, unknown, 1);
  QUIVQueryResourceClassResponseV1 br;
  session_->submitRequest(&bad, &br);
  ASSERT_EQ(br.getResponseCount(), 1u);
  EXPECT_EQ(br.getResponse(0)->tn_error.tn_errnum, TN_E_NO_SUCH_ATTRIBUTE);
}

// A selection the manager cannot evaluate (this one has no registry to
// evaluate any) answers its error, never an empty success.
TEST_F(TarnSession, FailedSelectionQueryReachesTheClient) {
  const char* names[] = {"Name"};
  for (const char* selection : {"Name==\"a\"", "Name=="}) {
    QUIVQueryPersistentSelectAttrsRequestV1 q(kClass, selection, names, 1);
    QUIVQueryResourceResponseV1 r;
    session_->submitRequest(&q, &r);
    ASSERT_EQ(r.getResponseCount(), 1u) << selection;
    EXPECT_NE(r.getResponse(0)->tn_error.tn_errnum, 0u) << selection;
  }
  QUIVQueryPersistentSelectAttrsRequestV1 all(kClass, nullptr, names, 1);
  QUIVQueryResourceResponseV1 ar;
  session_->submitRequest(&all, &ar);
  ASSERT_EQ(ar.getResponseCount(), 1u);
  EXPECT_EQ(ar.getResponse(0)->tn_error.tn_errnum, 0u) << ar.getResponse(0)->tn_error.tn_error_msg;
  EXPECT_STREQ(ar.getResponse(0)->tn_attrs[0].tn_at_value.str, "a");
}

// An answer larger than a frame may carry is refused as an error; the
// manager that made it stays connected.
TEST_F(TarnSession, OversizedAnswerIsAnErrorNotALostManager) {
  for (char c = 'a'; c < 'a' + 17; ++c) define((std::string(1000000, 'x') + c).c_str());
  const char* names[] = {"Name"};
  QUIVQueryPersistentSelectAttrsRequestV1 all(kClass, nullptr, names, 1);
  QUIVQueryResourceResponseV1 ar;
  session_->submitRequest(&all, &ar);
  ASSERT_GE(ar.getResponseCount(), 1u);
  EXPECT_EQ(ar.getResponse(0)->tn_error.tn_errnum, TN_E_PROTOCOL);
  QUIVQueryPersistentRsrcAttrsRequestV1 q(handle_, names, 1);
  QUIVQueryResourceResponseV1 qr;
  session_->submitRequest(&q, &qr);
  EXPECT_EQ(qr.getErrorNumber(), 0u) << qr.getErrorMessage();
}

// The C interface reads the same answers.
TEST_F(TarnSession, CInterfaceQueriesAndEnumerates) {
  tn_session_t s = nullptr;
  ASSERT_EQ(tn_start_session(nullptr, 0, TN_SESSION_OPTS_SR_SCOPE, &s), 0);
  tn_enumerate_resp_t* e = nullptr;
  std::uint32_t n = 0;
  ASSERT_EQ(tn_enumerate_resources_bp_1(s, &e, &n, kClass, nullptr), 0);
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(e->tn_rsrc_handle_count, 1u);
  const char* names[] = {"OpState"};
  tn_query_resp_t* q = nullptr;
  ASSERT_EQ(tn_query_d_handle_bp(s, &q, &e->tn_rsrc_hndl[0], names, 1), 0);
  ASSERT_EQ(q->tn_attr_count, 1u);
  EXPECT_EQ(q->tn_attrs[0].tn_at_value.u32, 2u);
  tn_free_response_1(q);
  tn_free_response_1(e);
  tn_free_response_1(e);  // a second free does nothing
  ASSERT_EQ(tn_enumerate_resources_bp(s, &e, &n, "Quor.PeerDomain", nullptr), 0);
  EXPECT_EQ(e->tn_rsrc_handle_count, 1u);
  tn_free_response(e);
  EXPECT_EQ(tn_end_session(s), 0);
}

// One validation of handles of two classes: each class answers for its
// own handles, and a handle that names no resource is refused.
class TarnSessionTwoClasses : public TarnSession {
 protected:
  bool servesOtherClass() const override { return true; }
};

TEST_F(TarnSessionTwoClasses, AValidationOfHandlesOfTwoClassesAsksEachClass) {
  const qn_resource_handle other = define("b", kOtherClass);
  ASSERT_NE(cu_get_resource_class_id(&other), cu_get_resource_class_id(&handle_));
  qn_resource_handle missing = other;
  missing.id4 += 1000;
  const qn_resource_handle hs[] = {handle_, other, missing};
  QUIVValidateRHRequestV1 req(hs, 3);
  QUIVValidateRHResponseV1 resp;
  session_->submitRequest(&req, &resp);
  // Each handle's answer, by its index in hs (99: none came).
  std::vector<std::uint32_t> errors(3, 99);
  for (std::uint32_t i = 0; i < resp.getResponseCount(); ++i)
    for (std::size_t k = 0; k < 3; ++k)
      if (cu_rsrcs_are_same(&resp.getResponse(i)->tn_rsrc_hndl, &hs[k]))
        errors[k] = resp.getResponse(i)->tn_error.tn_errnum;
  EXPECT_EQ(errors[0], 0u);
  EXPECT_EQ(errors[1], 0u);
  EXPECT_NE(errors[2], 0u);
  EXPECT_NE(errors[2], 99u);
}

// Rules 1 and 2: the completion runs once, after every answer, on the
// dispatch thread; processResponse runs inside it.
TEST_F(TarnSession, GroupCompletesOnceAfterAllAnswersOnTheDispatchThread) {
  struct Resp : QUIVValidateRHResponseV1 {
    int processIndividualResponse(tn_validate_resp_t* a, std::uint32_t, void*) override {
      errs.push_back(a->tn_error.tn_errnum);
      thread = std::this_thread::get_id();
      return 0;
    }
    std::vector<std::uint32_t> errs;
    std::thread::id thread;
  };
  struct Done : QUIVCompletionCallbackV1 {
    void handleCallback(QUIVResponseBaseV1* group) override {
      group->processResponse();
      std::lock_guard<std::mutex> g(m);
      ++calls;
      cv.notify_all();
    }
    std::mutex m;
    std::condition_variable cv;
    int calls = 0;
  };
  qn_resource_handle missing = handle_;
  missing.id4 += 1000;
  const qn_resource_handle hs[] = {handle_, missing};
  QUIVCommandGroupV1 group(session_.get(), TN_CMD_GRP_OPTS_NONE);
  QUIVValidateRHRequestV1 r1(hs, 2);
  QUIVValidateRHRequestV1 r2(hs, 1);
  Resp a1, a2;
  session_->submitRequest(group.getIndex(), &r1, &a1);
  session_->submitRequest(group.getIndex(), &r2, &a2);
  EXPECT_FALSE(group.isGroupEmpty());
  Done done;
  session_->sendCommandGroup(group.getIndex(), &done);
  {
    std::unique_lock<std::mutex> g(done.m);
    ASSERT_TRUE(done.cv.wait_for(g, std::chrono::seconds(10), [&] { return done.calls == 1; }));
  }
  session_->finishedCommandGroup(group.getIndex(), true);
  EXPECT_EQ(done.getCommandGroup(), &group);
  EXPECT_EQ(a1.errs, (std::vector<std::uint32_t>{0, TN_E_NO_SUCH_RESOURCE}));
  EXPECT_EQ(a2.errs, (std::vector<std::uint32_t>{0}));
  EXPECT_EQ(a1.thread, dispatchThread_);
  // An empty group completes too.
  QUIVCommandGroupV1 empty(session_.get(), TN_CMD_GRP_OPTS_NONE);
  Done none;
  session_->sendCommandGroup(empty.getIndex(), &none);
  std::unique_lock<std::mutex> g(none.m);
  EXPECT_TRUE(none.cv.wait_for(g, std::chrono::seconds(10), [&] { return none.calls == 1; }));
}

// Rules 3 and 4: an immediate first event with the current value, then an
// event when the expression turns true, none after the unregistration.
TEST_F(TarnSession, ImmediateEvaluationChangeAndUnregistration) {
  Recorder rec;
  const char* names[] = {"OpState"};
  QUIVEventRegHandleRequestV1 req(TN_REG_OPTS_IMMED_EVAL, handle_, names, 1, "OpState!=OpState@P", nullptr,
                                  &rec);
  RegResp resp;
  session_->submitRequest(&req, &resp);
  ASSERT_EQ(resp.err, 0u);
  ASSERT_TRUE(rec.waitFor(1));
  EXPECT_NE(rec.seen[0].flags & TN_EVENT_IMMED_EVAL, 0u);
  EXPECT_EQ(rec.seen[0].opState, 2u);
  rcp(handle_)->setState(1);
  ASSERT_TRUE(rec.waitFor(2));
  EXPECT_EQ(rec.seen[1].opState, 1u);
  EXPECT_EQ(rec.seen[1].thread, dispatchThread_);

  QUIVUnregEventRequestV1 un(resp.id);
  QUIVUnregEventResponseV1 ur;
  session_->submitRequest(&un, &ur);
  EXPECT_EQ(ur.getErrorNumber(), 0u);
  const std::size_t before = rec.seen.size();
  rcp(handle_)->setState(3);
  // A later registration's event proves the change went by.
  Recorder other;
  QUIVEventRegHandleRequestV1 req2(TN_REG_OPTS_IMMED_EVAL, handle_, names, 1, "OpState!=OpState@P", nullptr,
                                   &other);
  RegResp resp2;
  session_->submitRequest(&req2, &resp2);
  ASSERT_TRUE(other.waitFor(1));
  EXPECT_EQ(other.seen[0].opState, 3u);
  std::lock_guard<std::mutex> g(rec.m);
  EXPECT_EQ(rec.seen.size(), before);
}

// The serving manager goes away with a request open: the request is
// answered with an error and the registrations hear of it.
TEST_F(TarnSession, ManagerLossAnswersPendingAndNotifies) {
  Recorder rec;
  const char* names[] = {"OpState"};
  QUIVEventRegHandleRequestV1 req(TN_REG_OPTS_IMMED_EVAL, handle_, names, 1, "OpState!=OpState@P", nullptr,
                                  &rec);
  RegResp resp;
  session_->submitRequest(&req, &resp);
  ASSERT_TRUE(rec.waitFor(1));
  std::uint32_t err = 0;
  std::thread caller([&] {
    QUIVInvokeActionRequestV1 a(handle_, "Block", nullptr);
    QUIVActionResponseV1 ar;
    session_->submitRequest(&a, &ar);
    err = ar.getErrorNumber();
  });
  {
    std::unique_lock<std::mutex> g(gGate.m);
    ASSERT_TRUE(gGate.cv.wait_for(g, std::chrono::seconds(10), [] { return gGate.entered; }));
  }
  std::thread closer([&] { link_->close(); });
  caller.join();
  EXPECT_EQ(err, TN_E_RM_UNAVAILABLE);
  ASSERT_TRUE(rec.waitFor(2));
  EXPECT_EQ(rec.seen[1].errnum, TN_E_RM_UNAVAILABLE);
  {
    std::lock_guard<std::mutex> g(gGate.m);
    gGate.open = true;
    gGate.cv.notify_all();
  }
  closer.join();
  // Another session still works.
  QUIVEnumerateResourcesRequestV1 e("Quor.PeerNode", nullptr);
  QUIVEnumerateResourcesResponseV1 er;
  session_->submitRequest(&e, &er);
  EXPECT_EQ(er.getErrorNumber(), 0u);
  EXPECT_EQ(er.getResponse(0)->tn_rsrc_handle_count, 1u);
}

// An action that runs longer than the manager's wait: its answer comes
// when the control point completes it, never earlier (the response the
// control point still holds stays alive until then).
TEST_F(TarnSessionOnVirtualTime, LongActionIsAnsweredWhenItCompletes) {
  std::mutex m;
  std::condition_variable cv;
  bool answered = false;
  bool gateOpenAtAnswer = false;
  std::uint32_t err = 99;
  std::thread caller([&] {
    QUIVInvokeActionRequestV1 a(handle_, "Block", nullptr);
    QUIVActionResponseV1 ar;
    session_->submitRequest(&a, &ar);
    bool open = false;
    {
      std::lock_guard<std::mutex> g(gGate.m);
      open = gGate.open;
    }
    std::lock_guard<std::mutex> g(m);
    answered = true;
    gateOpenAtAnswer = open;
    err = ar.getErrorNumber();
    cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> g(gGate.m);
    ASSERT_TRUE(gGate.cv.wait_for(g, std::chrono::seconds(10), [] { return gGate.entered; }));
  }
  // Past the manager's limit for a command: it is said in the system log,
  // and still answered only when the control point completes it.
  vc_->advance(std::chrono::minutes(5));
  {
    // An early answer would come at once; none is due while the gate holds.
    std::unique_lock<std::mutex> g(m);
    cv.wait_for(g, std::chrono::milliseconds(300), [&] { return answered; });
  }
  {
    std::lock_guard<std::mutex> g(gGate.m);
    gGate.open = true;
    gGate.cv.notify_all();
  }
  caller.join();
  EXPECT_TRUE(gateOpenAtAnswer);
  EXPECT_EQ(err, 0u);
}

// A frame with a wrong length closes only its own connection.
TEST_F(TarnSession, MalformedFrameClosesOnlyItsConnection) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, server_->socketPath().c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  tarn::wire::Writer w;
  w.u32(tarn::wire::kMagic);
  w.u16(tarn::wire::kVersion);
  w.u16(tarn::wire::kHello);
  w.u32(0xffffffffu);
  ASSERT_TRUE(tarn::wire::writeAll(fd, w.out));
  char c = 0;
  EXPECT_EQ(::recv(fd, &c, 1, 0), 0);  // closed by moxad
  ::close(fd);
  const char* names[] = {"Name"};
  QUIVQueryPersistentRsrcAttrsRequestV1 q(handle_, names, 1);
  QUIVQueryResourceResponseV1 qr;
  session_->submitRequest(&q, &qr);
  EXPECT_EQ(qr.getErrorNumber(), 0u);
}

// The framework's classes: the peer domain and its node.
TEST_F(TarnSession, FrameworkClasses) {
  const char* names[] = {"Name", "OpQuorumState"};
  QUIVQueryPersistentSelectAttrsRequestV1 q("Quor.PeerNode", nullptr, names, 1);
  QUIVQueryResourceResponseV1 qr;
  session_->submitRequest(&q, &qr);
  ASSERT_EQ(qr.getResponseCount(), 1u);
  EXPECT_STREQ(qr.getResponse(0)->tn_attrs[0].tn_at_value.str, "node1");
  char* name = session_->getClassNameById(cu_get_resource_class_id(&handle_));
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(name, kClass);
  std::free(name);
}

}  // namespace

namespace {

// A raw connection speaking the wire protocol (a fake manager or client).
class Raw {
 public:
  explicit Raw(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    timeval tv{10, 0};  // a test that goes wrong fails instead of hanging
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Raw() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool ok() const { return ok_; }
  // Whether the server closed the connection (a read sees its end, not the
  // read's time limit).
  bool closedByServer() {
    std::uint8_t buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0) return true;
      if (n < 0 && errno != EINTR) return false;
    }
  }
  bool send(tarn::wire::FrameType t, const tarn::wire::Writer& w) {
    return tarn::wire::writeAll(fd_, tarn::wire::frame(t, w.out));
  }
  bool next(std::uint16_t* type, std::vector<std::uint8_t>* body) {
    std::string why;
    std::uint8_t buf[4096];
    for (;;) {
      if (fr_.next(type, body, &why)) return true;
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      fr_.feed(buf, static_cast<std::size_t>(n));
    }
  }
  bool hello(tarn::wire::Role role) {
    tarn::wire::Writer w;
    tarn::wire::encode(w, tarn::wire::Hello{role, "raw"});
    std::uint16_t t = 0;
    std::vector<std::uint8_t> b;
    return send(tarn::wire::kHello, w) && next(&t, &b) && t == tarn::wire::kHelloAck;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  tarn::wire::FrameReader fr_;
};

// A manager on `rm` serves "Quor.Fake" (class id 0x9abc) once the server
// took its declaration.
bool serveFakeClass(Raw& rm) {
  tarn::wire::ClassDecl decl;
  decl.className = "Quor.Fake";
  decl.classId = 0x9abc;
  decl.actions = {"Start", "List"};
  decl.readingActions = {"List"};
  decl.classActions = {"Stop", "Peek"};
  decl.readingClassActions = {"Peek"};
  tarn::wire::Writer w;
  w.u32(1);
  tarn::wire::encode(w, decl);
  std::uint16_t type = 0;
  std::vector<std::uint8_t> body;
  return rm.send(tarn::wire::kRmClass, w) && rm.next(&type, &body) && type == tarn::wire::kAnswer;
}

// A manager that comes back republishes its resources before it serves
// their class again. Their new state reaches the clients only once it
// serves it: a client that acts on that state (an online order for a
// resource now offline) finds the manager, not "no such resource".
TEST_F(TarnSession, AManagerThatCameBackReportsItsResourcesOnceItServesTheirClass) {
  Recorder rec;
  const char* names[] = {"OpState"};
  QUIVEventRegHandleRequestV1 req(TN_REG_OPTS_IMMED_EVAL, handle_, names, 1, "OpState!=OpState@P", nullptr,
                                  &rec);
  RegResp resp;
  session_->submitRequest(&req, &resp);
  ASSERT_EQ(resp.err, 0u);
  // The registration ends before `rec` does, however the case ends: the
  // session's dispatcher may still have events for it.
  struct Unregister {
    QUIVSessionV1* session;
    tn_registration_id_t id;
    ~Unregister() {
      QUIVUnregEventRequestV1 un(id);
      QUIVUnregEventResponseV1 ur;
      session->submitRequest(&un, &ur);
    }
  } unregister{session_.get(), resp.id};
  ASSERT_TRUE(rec.waitFor(1));
  rcp(handle_)->setState(1);
  ASSERT_TRUE(rec.waitFor(2));
  ASSERT_EQ(rec.at(1).opState, 1u);
  link_->close();
  ASSERT_TRUE(rec.waitFor(3));
  ASSERT_EQ(rec.at(2).errnum, TN_E_RM_UNAVAILABLE);

  // The manager again, its resource offline now.
  Raw rm(server_->socketPath());
  ASSERT_TRUE(rm.ok() && rm.hello(tarn::wire::kRoleManager));
  tarn::wire::ResourceState s;
  s.className = kClass;
  s.handle = handle_;
  qn_value_t offline{};
  offline.u32 = 2;
  s.attrs.push_back(tarn::wire::Attr{"OpState", 0, tarn::wire::OwnedValue(QN_UINT32, offline)});
  tarn::wire::Writer defined;
  tarn::wire::encode(defined, s);
  ASSERT_TRUE(rm.send(tarn::wire::kRmDefined, defined));
  // Its other class declared: the report before it was taken in.
  ASSERT_TRUE(serveFakeClass(rm));
  // A later registration's first event: what rec would have heard of the
  // report came before it.
  Recorder later;
  QUIVEventRegHandleRequestV1 req2(TN_REG_OPTS_IMMED_EVAL, handle_, names, 1, "OpState!=OpState@P", nullptr,
                                   &later);
  RegResp resp2;
  session_->submitRequest(&req2, &resp2);
  ASSERT_TRUE(later.waitFor(1));
  {
    std::lock_guard<std::mutex> g(rec.m);
    EXPECT_EQ(rec.seen.size(), 3u) << "a state told while no manager serves the class";
  }

  // The class served again: the state comes, and a command on the resource
  // goes to the manager.
  tarn::wire::ClassDecl decl;
  decl.className = kClass;
  decl.classId = static_cast<std::uint32_t>(cu_get_resource_class_id(&handle_));
  decl.attrs.push_back({"OpState", 0, QN_UINT32, 0, 0, 0});
  decl.actions = {"Block"};
  tarn::wire::Writer w;
  w.u32(2);
  tarn::wire::encode(w, decl);
  std::uint16_t type = 0;
  std::vector<std::uint8_t> body;
  ASSERT_TRUE(rm.send(tarn::wire::kRmClass, w) && rm.next(&type, &body));
  ASSERT_EQ(type, tarn::wire::kAnswer);
  ASSERT_TRUE(rec.waitFor(4));
  EXPECT_EQ(rec.at(3).errnum, 0u);
  EXPECT_EQ(rec.at(3).opState, 2u);

  std::uint32_t err = 0;
  std::thread caller([&] {
    QUIVInvokeActionRequestV1 a(handle_, "Block", nullptr);
    QUIVActionResponseV1 ar;
    session_->submitRequest(&a, &ar);
    err = ar.getErrorNumber();
  });
  // Whatever else the server asks of the manager first, the action comes
  // (each read is bounded).
  bool reached = false;
  while (!reached && rm.next(&type, &body)) {
    std::uint32_t fwd = 0;
    tarn::wire::Command cmd;
    std::string why;
    reached = type == tarn::wire::kRequest && tarn::wire::decodeTagged(body, &fwd, &cmd, &why) &&
              cmd.kind == tarn::wire::kAction;
  }
  EXPECT_TRUE(reached) << "the action did not reach the manager";
  rm.close();
  caller.join();
  EXPECT_NE(err, TN_E_NO_SUCH_RESOURCE);
}

// What a returning manager holds back is bounded: one that goes on
// reporting resources of a class it never serves is closed, not kept
// growing; within the bound its reports all come once it serves the class.
class TarnSessionHeldLimit : public TarnSession {
 protected:
  void configure(tarn::TarnServerConfig& config) override { config.heldReportsPerManager = 3; }
};

TEST_F(TarnSessionHeldLimit, AManagerHoldingMoreThanTheBoundIsClosedAndWithinItNothingIsLost) {
  link_->close();
  auto report = [&](Raw& rm, tarn::wire::FrameType type, std::uint32_t opState) {
    tarn::wire::ResourceState s;
    s.className = kClass;
    s.handle = handle_;
    qn_value_t v{};
    v.u32 = opState;
    s.attrs.push_back(tarn::wire::Attr{"OpState", 0, tarn::wire::OwnedValue(QN_UINT32, v)});
    tarn::wire::Writer w;
    tarn::wire::encode(w, s);
    return rm.send(type, w);
  };
  {
    Raw rm(server_->socketPath());
    ASSERT_TRUE(rm.ok() && rm.hello(tarn::wire::kRoleManager));
    ASSERT_TRUE(report(rm, tarn::wire::kRmDefined, 2));
    ASSERT_TRUE(report(rm, tarn::wire::kRmChanged, 1));
    ASSERT_TRUE(report(rm, tarn::wire::kRmChanged, 2));
    ASSERT_TRUE(report(rm, tarn::wire::kRmChanged, 1));
    EXPECT_TRUE(rm.closedByServer()) << "a fourth held report was taken";
  }
  // The same held up to the bound reach the engine when the class is served,
  // the last one last.
  Raw rm(server_->socketPath());
  ASSERT_TRUE(rm.ok() && rm.hello(tarn::wire::kRoleManager));
  ASSERT_TRUE(report(rm, tarn::wire::kRmDefined, 2));
  ASSERT_TRUE(report(rm, tarn::wire::kRmChanged, 1));
  ASSERT_TRUE(report(rm, tarn::wire::kRmChanged, 2));
  tarn::wire::ClassDecl decl;
  decl.className = kClass;
  decl.classId = static_cast<std::uint32_t>(cu_get_resource_class_id(&handle_));
  decl.attrs.push_back({"OpState", 0, QN_UINT32, 0, 0, 0});
  tarn::wire::Writer w;
  w.u32(2);
  tarn::wire::encode(w, decl);
  std::uint16_t type = 0;
  std::vector<std::uint8_t> body;
  ASSERT_TRUE(rm.send(tarn::wire::kRmClass, w) && rm.next(&type, &body));
  ASSERT_EQ(type, tarn::wire::kAnswer);
  Recorder rec;
  const char* names[] = {"OpState"};
  QUIVEventRegHandleRequestV1 req(TN_REG_OPTS_IMMED_EVAL, handle_, names, 1, "OpState!=OpState@P", nullptr,
                                  &rec);
  RegResp resp;
  session_->submitRequest(&req, &resp);
  ASSERT_EQ(resp.err, 0u);
  ASSERT_TRUE(rec.waitFor(1));
  EXPECT_EQ(rec.at(0).opState, 2u);
  QUIVUnregEventRequestV1 un(resp.id);
  QUIVUnregEventResponseV1 ur;
  session_->submitRequest(&un, &ur);
}

// The user of a command is the client's peer uid, whatever its frame says.
TEST_F(TarnSession, CommandCarriesThePeerUidNotTheClaimedOne) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  Raw rm(server_->socketPath());
  ASSERT_TRUE(rm.ok() && rm.hello(tarn::wire::kRoleManager));
  ASSERT_TRUE(serveFakeClass(rm));
  std::uint16_t type = 0;
  std::vector<std::uint8_t> body;

  ::chmod(root_.c_str(), 0755);  // the other user reaches the socket
  const std::string path = server_->socketPath();
  const pid_t child = fork();
  if (child == 0) {
    // Group root (the socket is root's, mode 0660), user nobody.
    if (::setgid(0) != 0 || ::setuid(65534) != 0) _exit(2);
    Raw c(path);
    if (!c.ok() || !c.hello(tarn::wire::kRoleClient)) _exit(3);
    tarn::wire::Command cmd;
    cmd.kind = tarn::wire::kEnumerate;
    cmd.className = "Quor.Fake";
    cmd.uid = 0;  // a lie
    cmd.gid = 0;
    tarn::wire::Writer cw;
    cw.u32(7);
    tarn::wire::encode(cw, cmd);
    if (!c.send(tarn::wire::kRequest, cw)) _exit(4);
    std::uint16_t t = 0;
    std::vector<std::uint8_t> b;
    _exit(c.next(&t, &b) && t == tarn::wire::kAnswer ? 0 : 5);
  }
  ASSERT_TRUE(rm.next(&type, &body));
  ASSERT_EQ(type, tarn::wire::kRequest);
  std::uint32_t tag = 0;
  tarn::wire::Command got;
  std::string why;
  ASSERT_TRUE(tarn::wire::decodeTagged(body, &tag, &got, &why)) << why;
  EXPECT_EQ(got.uid, 65534u);
  EXPECT_EQ(got.gid, 0u);
  tarn::wire::Writer aw;
  aw.u32(tag);
  tarn::wire::encode(aw, std::vector<tarn::wire::AnswerRecord>(1));
  ASSERT_TRUE(rm.send(tarn::wire::kAnswer, aw));
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A manager that is not root may not serve classes.
TEST_F(TarnSession, NonRootManagerIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a manager as another user";
  ::chmod(root_.c_str(), 0755);
  const std::string path = server_->socketPath();
  const pid_t child = fork();
  if (child == 0) {
    if (::setgid(0) != 0 || ::setuid(65534) != 0) _exit(2);
    Raw c(path);
    if (!c.ok()) _exit(3);
    _exit(c.hello(tarn::wire::kRoleManager) ? 4 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A membership source whose view stays: this node alone, without quorum.
class WithoutQuorum : public tarn::MembershipSource {
 public:
  bool start(tarn::MembershipListener*, std::string*) override { return true; }
  void stop() override {}
  tarn::MembershipView current() const override {
    tarn::MembershipView v;
    v.onlineNodes = {1};
    v.quorate = false;
    v.known = true;
    return v;
  }
};

// Without the domain's quorum a node changes no definition, starts, stops
// or resets no resource and runs no action that changes state: each is
// refused with TN_E_NO_QUORUM before it reaches the manager; what only reads
// still does.
TEST(TarnServerQuorum, ChangesOnlineOfflineResetAndStateChangingActionsAreRefusedWithoutQuorum) {
  char tmpl[] = "/tmp/tarn_quorum_XXXXXX";
  const std::string root = ::mkdtemp(tmpl);
  ::setenv("QN_ROOT", root.c_str(), 1);
  WithoutQuorum membership;
  tarn::TarnServerConfig config;
  config.local = tarn::TarnNode{1, 0x11, "node1"};
  config.nodes = {config.local, tarn::TarnNode{2, 0x22, "node2"}, tarn::TarnNode{3, 0x33, "node3"}};
  config.membership = &membership;
  config.membershipFallback = false;
  {
    tarn::TarnServer server(config);
    std::string error;
    ASSERT_TRUE(server.start(&error)) << error;
    Raw rm(server.socketPath());
    ASSERT_TRUE(rm.ok() && rm.hello(tarn::wire::kRoleManager));
    ASSERT_TRUE(serveFakeClass(rm));
    std::uint16_t type = 0;
    std::vector<std::uint8_t> body;

    Raw client(server.socketPath());
    ASSERT_TRUE(client.ok() && client.hello(tarn::wire::kRoleClient));
    auto ask = [&](std::uint16_t kind, std::uint32_t tag, const char* action = "") {
      tarn::wire::Command cmd;
      cmd.kind = kind;
      cmd.action = action;
      cmd.className = "Quor.Fake";
      cmd.handles.push_back(qn_resource_handle{});
      tarn::wire::Writer w;
      w.u32(tag);
      tarn::wire::encode(w, cmd);
      return client.send(tarn::wire::kRequest, w);
    };
    auto answer = [&](std::uint32_t* tag, std::vector<tarn::wire::AnswerRecord>* recs) {
      std::uint16_t t = 0;
      std::vector<std::uint8_t> b;
      std::string why;
      return client.next(&t, &b) && t == tarn::wire::kAnswer && tarn::wire::decodeTagged(b, tag, recs, &why);
    };
    const struct {
      const char* name;
      std::uint16_t kind;
      const char* action;
    } refused[] = {{"define", tarn::wire::kDefine, ""},
                   {"undefine", tarn::wire::kUndefine, ""},
                   {"set", tarn::wire::kSetRsrc, ""},
                   {"online", tarn::wire::kOnline, ""},
                   {"offline", tarn::wire::kOffline, ""},
                   {"reset", tarn::wire::kReset, ""},
                   {"an action that changes state", tarn::wire::kAction, "Start"},
                   {"a class action that changes state", tarn::wire::kClassAction, "Stop"},
                   {"an action the class does not declare", tarn::wire::kAction, "Unknown"}};
    std::uint32_t tag = 10;
    for (const auto& r : refused) {
      SCOPED_TRACE(r.name);
      ASSERT_TRUE(ask(r.kind, ++tag, r.action));
      std::uint32_t got = 0;
      std::vector<tarn::wire::AnswerRecord> recs;
      ASSERT_TRUE(answer(&got, &recs));
      EXPECT_EQ(got, tag);
      ASSERT_EQ(recs.size(), 1u);
      EXPECT_EQ(recs[0].errnum, TN_E_NO_QUORUM) << recs[0].message;
    }
    // A listing, and the actions the class marks as only reading, go on to
    // the manager: the first of them is the first command it sees.
    const struct {
      const char* name;
      std::uint16_t kind;
      const char* action;
    } passed[] = {{"a listing", tarn::wire::kEnumerate, ""},
                  {"an action that reads", tarn::wire::kAction, "List"},
                  {"a class action that reads", tarn::wire::kClassAction, "Peek"}};
    for (const auto& p : passed) {
      SCOPED_TRACE(p.name);
      ASSERT_TRUE(ask(p.kind, ++tag, p.action));
      ASSERT_TRUE(rm.next(&type, &body));
      ASSERT_EQ(type, tarn::wire::kRequest);
      std::uint32_t fwd = 0;
      tarn::wire::Command seen;
      std::string why;
      ASSERT_TRUE(tarn::wire::decodeTagged(body, &fwd, &seen, &why)) << why;
      EXPECT_EQ(seen.kind, p.kind);
      EXPECT_EQ(seen.action, p.action);
      tarn::wire::Writer aw;
      aw.u32(fwd);
      tarn::wire::encode(aw, std::vector<tarn::wire::AnswerRecord>(1));
      ASSERT_TRUE(rm.send(tarn::wire::kAnswer, aw));
      std::uint32_t got = 0;
      std::vector<tarn::wire::AnswerRecord> recs;
      ASSERT_TRUE(answer(&got, &recs));
      EXPECT_EQ(got, tag);
      ASSERT_EQ(recs.size(), 1u);
      EXPECT_EQ(recs[0].errnum, 0u) << recs[0].message;
    }
  }
  std::filesystem::remove_all(root);
}

}  // namespace

namespace {

// Immediate evaluation of a selection: one first event per matching
// resource, none when nothing matches.
struct SelectionCase {
  const char* name;
  const char* selection;
  std::size_t firstEvents;
};
void PrintTo(const SelectionCase& c, std::ostream* os) { *os << qn_test::caseName(c.name); }

class TarnSelection : public TarnSession, public ::testing::WithParamInterface<SelectionCase> {};

TEST_P(TarnSelection, FirstEventPerMatchingResource) {
  define("b");
  define("c");
  Recorder rec;
  RegResp r;
  QUIVEventRegSelectRequestV1 req(TN_REG_OPTS_IMMED_EVAL, kClass, GetParam().selection, nullptr, 0,
                                  "OpState!=OpState@P", nullptr, &rec);
  session_->submitRequest(&req, &r);
  ASSERT_EQ(r.err, 0u);
  // Any first event comes before the answer of a later request.
  const char* names[] = {"Name"};
  QUIVQueryPersistentRsrcAttrsRequestV1 q(handle_, names, 1);
  QUIVQueryResourceResponseV1 qr;
  session_->submitRequest(&q, &qr);
  std::lock_guard<std::mutex> g(rec.m);
  EXPECT_EQ(rec.seen.size(), GetParam().firstEvents);
  for (const auto& s : rec.seen) EXPECT_NE(s.flags & TN_EVENT_IMMED_EVAL, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TarnSelection,
    ::testing::Values(SelectionCase{"All", "", 3}, SelectionCase{"Like", "Name like '%'", 3},
                      SelectionCase{"One", "Name==\"b\"", 1}, SelectionCase{"None", "Name==\"zz\"", 0}),
    [](const ::testing::TestParamInfo<SelectionCase>& i) { return std::string(i.param.name); });

// Unregistration while changes stream in: once the unregistration's answer
// has been processed (on the dispatch thread) no event reaches the callback.
TEST_F(TarnSession, NoEventAfterTheUnregistrationsAnswer) {
  struct Guarded : QUIVEventCallbackV1 {
    void handleCallback(QUIVResponseBaseV1*) override {
      if (done.load()) late.fetch_add(1);
      seen.fetch_add(1);
    }
    std::atomic<bool> done{false};
    std::atomic<int> late{0};
    std::atomic<int> seen{0};
  } cb;
  struct UnregResp : QUIVUnregEventResponseV1 {
    int processResponse() override {
      flag->store(true);  // the dispatch thread: ordered with the callbacks
      return 0;
    }
    std::atomic<bool>* flag = nullptr;
  };
  RegResp r;
  QUIVEventRegHandleRequestV1 req(TN_REG_OPTS_NONE, handle_, nullptr, 0, "OpState!=OpState@P", nullptr, &cb);
  session_->submitRequest(&req, &r);
  ASSERT_EQ(r.err, 0u);
  std::atomic<bool> stop{false};
  std::thread changer([&] {
    std::uint32_t v = 10;
    while (!stop.load()) rcp(handle_)->setState(++v);
  });
  while (cb.seen.load() < 50) std::this_thread::yield();
  QUIVUnregEventRequestV1 un(r.id);
  UnregResp ur;
  ur.flag = &cb.done;
  session_->submitRequest(&un, &ur);
  EXPECT_EQ(ur.getErrorNumber(), 0u);
  // A later round trip: any event still in flight would have come by now.
  const char* names[] = {"Name"};
  QUIVQueryPersistentRsrcAttrsRequestV1 q(handle_, names, 1);
  QUIVQueryResourceResponseV1 qr;
  session_->submitRequest(&q, &qr);
  stop.store(true);
  changer.join();
  EXPECT_EQ(cb.late.load(), 0);
}

// The unregistration sent from an event callback (so answered on the
// dispatch thread itself) while an event of that registration already
// waits in the dispatch queue: that event is dropped, not delivered after
// the answer.
TEST_F(TarnSession, NoQueuedEventAfterAnUnregistrationFromACallback) {
  struct Unregistering : QUIVEventCallbackV1 {
    void handleCallback(QUIVResponseBaseV1*) override {
      if (done) {
        ++late;
        return;
      }
      if (id == 0) return;
      // A change whose event is read before the query's answer.
      rsrc->setState(7);
      const char* names[] = {"Name"};
      QUIVQueryPersistentRsrcAttrsRequestV1 q(handle, names, 1);
      QUIVQueryResourceResponseV1 qr;
      session->submitRequest(&q, &qr);
      QUIVUnregEventRequestV1 un(id);
      QUIVUnregEventResponseV1 ur;
      session->submitRequest(&un, &ur);
      err = ur.getErrorNumber();
      std::lock_guard<std::mutex> g(m);
      done = true;
      cv.notify_all();
    }
    QUIVSessionV1* session = nullptr;
    TestRcp* rsrc = nullptr;
    qn_resource_handle handle{};
    std::atomic<tn_registration_id_t> id{0};
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    int late = 0;  // the dispatch thread's own
    std::uint32_t err = 99;
  } cb;
  cb.session = session_.get();
  cb.rsrc = rcp(handle_);
  cb.handle = handle_;
  RegResp r;
  QUIVEventRegHandleRequestV1 req(TN_REG_OPTS_NONE, handle_, nullptr, 0, "OpState!=OpState@P", nullptr, &cb);
  session_->submitRequest(&req, &r);
  ASSERT_EQ(r.err, 0u);
  cb.id.store(r.id);
  rcp(handle_)->setState(5);
  {
    std::unique_lock<std::mutex> g(cb.m);
    ASSERT_TRUE(cb.cv.wait_for(g, std::chrono::seconds(10), [&] { return cb.done; }));
  }
  // Queued after what waited: once it ran, everything before it did.
  waitForDispatcher();
  EXPECT_EQ(cb.err, 0u);
  EXPECT_EQ(cb.late, 0);
}

// Re-arm: after the expression fired it fires again only once the re-arm
// expression has been true.
TEST_F(TarnSession, RearmExpressionGatesTheNextEvent) {
  Recorder rec;
  RegResp r;
  const char* names[] = {"OpState"};
  QUIVEventRegHandleRequestV1 req(TN_REG_OPTS_NONE, handle_, names, 1, "OpState==1", "OpState==2", &rec);
  session_->submitRequest(&req, &r);
  ASSERT_EQ(r.err, 0u);
  auto settle = [&] {
    const char* n[] = {"Name"};
    QUIVQueryPersistentRsrcAttrsRequestV1 q(handle_, n, 1);
    QUIVQueryResourceResponseV1 qr;
    session_->submitRequest(&q, &qr);
  };
  rcp(handle_)->setState(1);  // fires
  settle();
  rcp(handle_)->setState(3);
  rcp(handle_)->setState(1);  // not re-armed: nothing
  settle();
  rcp(handle_)->setState(2);  // re-arms (an event with TN_EVENT_RE_ARM)
  rcp(handle_)->setState(1);  // fires again
  settle();
  std::lock_guard<std::mutex> g(rec.m);
  std::size_t fired = 0;
  for (const auto& s : rec.seen) {
    if ((s.flags & TN_EVENT_RE_ARM) == 0) ++fired;
  }
  EXPECT_EQ(fired, 2u);
}

}  // namespace

namespace {

// A second server on the same root does not take the socket over.
TEST_F(TarnSession, SecondServerOnTheSameRootIsRefused) {
  tarn::TarnServerConfig config;
  config.local = tarn::TarnNode{1, 0x11, "node1"};
  tarn::TarnServer second(config);
  std::string error;
  EXPECT_FALSE(second.start(&error));
  EXPECT_NE(error.find("another moxad"), std::string::npos) << error;
  const char* names[] = {"Name"};
  QUIVQueryPersistentRsrcAttrsRequestV1 q(handle_, names, 1);
  QUIVQueryResourceResponseV1 qr;
  session_->submitRequest(&q, &qr);
  EXPECT_EQ(qr.getErrorNumber(), 0u);
}

}  // namespace

namespace {

// Attribute changes flow while the link closes: closing waits for the
// control point's calls already under way through the link, so none of
// them runs on a link that is gone (a stress loop; the sanitizers see a
// call that outlives it).
TEST_F(TarnSession, ClosingTheLinkWhileChangesFlow) {
  TestRcp* r = rcp(handle_);
  ASSERT_NE(r, nullptr);
  for (int round = 0; round < 20; ++round) {
    std::atomic<bool> stop{false};
    std::atomic<std::uint32_t> calls{0};
    std::vector<std::thread> publishers;
    for (int p = 0; p < 3; ++p) {
      publishers.emplace_back([&] {
        for (std::uint32_t i = 0; !stop.load(); ++i) {
          r->setState(i % 4);
          calls.fetch_add(1);
        }
      });
    }
    while (calls.load() < 30) std::this_thread::yield();
    link_.reset();
    stop.store(true);
    for (auto& t : publishers) t.join();
    // moxad takes the class back once it has seen the old link go; until
    // then it refuses the class as another manager's.
    std::string error;
    for (int attempt = 0; attempt < 2000 && !link_; ++attempt) {
      link_ = tarn::ResourceManagerLink::connect(rmcp_.get(), {kClass}, &error);
      if (!link_) std::this_thread::yield();
    }
    ASSERT_TRUE(link_) << error;
  }
  // The last link serves.
  const char* names[] = {"Name"};
  QUIVQueryPersistentRsrcAttrsRequestV1 q(handle_, names, 1);
  QUIVQueryResourceResponseV1 qr;
  session_->submitRequest(&q, &qr);
  EXPECT_EQ(qr.getErrorNumber(), 0u);
}

}  // namespace

namespace {

using tarn::wire::FrameReader;
using tarn::wire::Writer;

// Reads whole frames from a blocking socket (with a receive time-out set, so
// that a test that goes wrong fails instead of hanging).
bool readFrame(int fd, FrameReader& fr, std::uint16_t* type, std::vector<std::uint8_t>* body) {
  std::string why;
  std::uint8_t buf[4096];
  for (;;) {
    if (fr.next(type, body, &why)) return true;
    if (!why.empty()) return false;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    fr.feed(buf, static_cast<std::size_t>(n));
  }
}

// A manager's link to a stand-in moxad the test speaks for: it takes the
// hello and the class, then sends the requests each test makes up.
class LinkToFakeMoxad : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tarn_link_XXXXXX";
    root_ = ::mkdtemp(tmpl);
    ::setenv("QN_ROOT", root_.c_str(), 1);
    const std::string path = qn::rootPath(tarn::kTarnSocketPath);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listenFd_, 4), 0);
    timeval tv{10, 0};
    ::setsockopt(listenFd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    bool greeted = false;
    std::thread moxad([&] { greeted = greet(); });
    rmcp_ = std::make_unique<TestRmcp>();
    new TestRccp(rmcp_.get());  // the control point deletes it
    ASSERT_EQ(rmcp_->start(nullptr), 0);
    std::string error;
    link_ = tarn::ResourceManagerLink::connect(rmcp_.get(), {kClass}, &error);
    moxad.join();
    ASSERT_TRUE(greeted);
    ASSERT_TRUE(link_) << error;
  }
  void TearDown() override {
    link_.reset();
    rmcp_.reset();
    for (int fd : {fd_, clientFd_, listenFd_}) {
      if (fd >= 0) ::close(fd);
    }
    std::filesystem::remove_all(root_);
  }
  // A connection's hello and its acknowledgement.
  static bool accept(int listenFd, FrameReader& fr, int* fd) {
    *fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (*fd < 0) return false;
    timeval tv{10, 0};
    ::setsockopt(*fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::uint16_t type = 0;
    std::vector<std::uint8_t> body;
    if (!readFrame(*fd, fr, &type, &body) || type != tarn::wire::kHello) return false;
    Writer ack;
    tarn::wire::encode(ack, tarn::wire::HelloAck{0, 1, "node1", "IW"});
    return tarn::wire::writeAll(*fd, tarn::wire::frame(tarn::wire::kHelloAck, ack.out));
  }
  // moxad's side of the link's start: the manager's hello, the hello of its
  // own client session, then the class.
  bool greet() {
    FrameReader clientReader;
    if (!accept(listenFd_, fr_, &fd_) || !accept(listenFd_, clientReader, &clientFd_)) return false;
    std::uint16_t type = 0;
    std::vector<std::uint8_t> body;
    if (!readFrame(fd_, fr_, &type, &body) || type != tarn::wire::kRmClass) return false;
    std::uint32_t tag = 0;
    tarn::wire::ClassDecl decl;
    std::string why;
    if (!tarn::wire::decodeTagged(body, &tag, &decl, &why)) return false;
    return answer(tag, {tarn::wire::AnswerRecord{}});
  }
  bool answer(std::uint32_t tag, const std::vector<tarn::wire::AnswerRecord>& recs) {
    Writer w;
    w.u32(tag);
    tarn::wire::encode(w, recs);
    return tarn::wire::writeAll(fd_, tarn::wire::frame(tarn::wire::kAnswer, w.out));
  }
  bool request(const std::vector<std::uint8_t>& body) {
    return tarn::wire::writeAll(fd_, tarn::wire::frame(tarn::wire::kRequest, body));
  }
  // The next answer from the manager (frames of other types are skipped).
  bool nextAnswer(std::uint32_t* tag, std::vector<tarn::wire::AnswerRecord>* recs) {
    std::uint16_t type = 0;
    std::vector<std::uint8_t> body;
    while (readFrame(fd_, fr_, &type, &body)) {
      if (type != tarn::wire::kAnswer) continue;
      std::string why;
      return tarn::wire::decodeTagged(body, tag, recs, &why);
    }
    return false;
  }

  std::string root_;
  int listenFd_ = -1;
  int fd_ = -1;        // the manager's connection
  int clientFd_ = -1;  // its client session's
  FrameReader fr_;
  std::unique_ptr<TestRmcp> rmcp_;
  std::unique_ptr<tarn::ResourceManagerLink> link_;
};

// A request whose body is `tag` and an enumeration of the test class.
// moxad names the caller (root unless said); the manager refuses one it
// cannot identify.
std::vector<std::uint8_t> enumeration(std::uint32_t tag, std::uint32_t uid = 0) {
  tarn::wire::Command cmd;
  cmd.kind = tarn::wire::kEnumerate;
  cmd.className = kClass;
  cmd.uid = uid;
  cmd.gid = uid;
  Writer w;
  w.u32(tag);
  tarn::wire::encode(w, cmd);
  return w.out;
}

struct BadRequest {
  const char* name;
  std::vector<std::uint8_t> (*body)();
  bool answered;  // false: the connection is closed instead
};

void PrintTo(const BadRequest& c, std::ostream* os) { *os << c.name; }

constexpr std::uint32_t kBadTag = 0x5150;

const BadRequest kBadRequests[] = {
    {"UnknownKind",
     [] {
       auto b = enumeration(kBadTag);
       b[4] = 0x63;  // kind 99
       b[5] = 0;
       return b;
     },
     true},
    {"Truncated",
     [] {
       auto b = enumeration(kBadTag);
       b.resize(b.size() - 3);
       return b;
     },
     true},
    {"BytesOver",
     [] {
       auto b = enumeration(kBadTag);
       b.push_back(0);
       return b;
     },
     true},
    {"TagOnly",
     [] {
       return std::vector<std::uint8_t>{0x50, 0x51, 0, 0};
     },
     true},
    {"TooShortForATag",
     [] {
       return std::vector<std::uint8_t>{0x50, 0x51, 0};
     },
     false},
    {"Empty", [] { return std::vector<std::uint8_t>{}; }, false},
};

// The caller moxad names on the wire is the one the manager's dispatcher
// checks: a user in neither of the domain's groups is refused with the
// framework's permission error, root is served.
TEST_F(LinkToFakeMoxad, TheCallerOnTheWireIsChecked) {
  constexpr std::uint32_t kStranger = 54321;  // in no group of this host
  ASSERT_TRUE(request(enumeration(41, kStranger)));
  std::uint32_t tag = 0;
  std::vector<tarn::wire::AnswerRecord> recs;
  ASSERT_TRUE(nextAnswer(&tag, &recs));
  EXPECT_EQ(tag, 41u);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].errnum, static_cast<std::uint32_t>(moxa_rmf::RM_E_PERMISSION)) << recs[0].message;
  EXPECT_NE(recs[0].message.find("54321"), std::string::npos) << recs[0].message;
  ASSERT_TRUE(request(enumeration(42)));
  ASSERT_TRUE(nextAnswer(&tag, &recs));
  EXPECT_EQ(tag, 42u);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].errnum, 0u) << recs[0].message;
}

class LinkBadRequest : public LinkToFakeMoxad, public ::testing::WithParamInterface<BadRequest> {};

// A request the manager cannot decode is answered with the protocol error
// when its tag can be read, and the link goes on serving; one without a tag
// ends the connection, so moxad answers its clients at once instead of
// letting them wait for their time-out.
TEST_P(LinkBadRequest, IsAnsweredOrEndsTheConnection) {
  ASSERT_TRUE(request(GetParam().body()));
  if (GetParam().answered) {
    std::uint32_t tag = 0;
    std::vector<tarn::wire::AnswerRecord> recs;
    ASSERT_TRUE(nextAnswer(&tag, &recs));
    EXPECT_EQ(tag, kBadTag);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].errnum, TN_E_PROTOCOL);
    EXPECT_NE(recs[0].message.find("cannot decode"), std::string::npos) << recs[0].message;
    // The next request is served as usual.
    ASSERT_TRUE(request(enumeration(77)));
    ASSERT_TRUE(nextAnswer(&tag, &recs));
    EXPECT_EQ(tag, 77u);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].errnum, 0u) << recs[0].message;
    EXPECT_TRUE(link_->isConnected());
    return;
  }
  char c = 0;
  EXPECT_EQ(::recv(fd_, &c, 1, 0), 0);  // closed by the manager
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (link_->isConnected() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  EXPECT_FALSE(link_->isConnected());
}

INSTANTIATE_TEST_SUITE_P(Requests, LinkBadRequest, ::testing::ValuesIn(kBadRequests),
                         [](const ::testing::TestParamInfo<BadRequest>& i) { return i.param.name; });

}  // namespace

namespace {

std::size_t openDescriptors() {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

// A membership source that runs and says when it is stopped.
class CountingMembership : public tarn::MembershipSource {
 public:
  explicit CountingMembership(bool starts) : starts_(starts) {}
  bool start(tarn::MembershipListener*, std::string* error) override {
    ++starts;
    if (!starts_) *error = "refused by the test";
    return starts_;
  }
  void stop() override { ++stops; }
  tarn::MembershipView current() const override {
    tarn::MembershipView v;
    v.onlineNodes = {1};
    v.quorate = true;
    v.known = true;
    return v;
  }
  int starts = 0;
  int stops = 0;

 private:
  bool starts_;
};

enum class StartFault { PeerLink, Membership, WakePipe };

struct StartCase {
  const char* name;
  StartFault fault;
};

void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class TarnServerStart : public ::testing::TestWithParam<StartCase> {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tarn_start_XXXXXX";
    root_ = ::mkdtemp(tmpl);
    ::setenv("QN_ROOT", root_.c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::string root_;
};

// A start that fails part way gives back everything it made: no
// descriptor, no socket file, no running membership source; the next start
// on the same root serves.
TEST_P(TarnServerStart, AFailedStartLeavesNothingBehind) {
  CountingMembership membership(GetParam().fault != StartFault::Membership);
  tarn::TarnServerConfig config;
  config.local = tarn::TarnNode{1, 0x11, "node1"};
  config.membership = &membership;
  config.membershipFallback = false;
  if (GetParam().fault == StartFault::PeerLink) {
    config.usePeerLink = true;
    config.peerLink.localNodeNumber = 1;
    config.peerLink.localNodeName = "node1";
    config.peerLink.caFile = root_ + "/no-such-ca.pem";
    config.peerLink.certFile = root_ + "/no-such-cert.pem";
    config.peerLink.keyFile = root_ + "/no-such-key.pem";
  }
  const std::string socket = qn::rootPath(tarn::kTarnSocketPath);
  {
    tarn::TarnServer server(config);
    std::string error;
    const std::size_t before = openDescriptors();
    bool started = true;
    if (GetParam().fault == StartFault::WakePipe) {
      // Room for the listening socket only: the lowest free descriptor is
      // the last one allowed, so the wake pipe cannot be made.
      rlimit old{};
      ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
      const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      ASSERT_GE(lowest, 0);
      ::close(lowest);
      rlimit tight = old;
      tight.rlim_cur = static_cast<rlim_t>(lowest) + 1;
      ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
      started = server.start(&error);
      ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
      EXPECT_NE(error.find("pipe2"), std::string::npos) << error;
    } else {
      started = server.start(&error);
    }
    EXPECT_FALSE(started);
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(openDescriptors(), before);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(socket))) << socket;
    EXPECT_EQ(membership.stops, membership.starts == 1 && GetParam().fault == StartFault::PeerLink ? 1 : 0);
  }
  tarn::TarnServerConfig plain;
  plain.local = tarn::TarnNode{1, 0x11, "node1"};
  tarn::TarnServer server(plain);
  std::string error;
  EXPECT_TRUE(server.start(&error)) << error;
}

INSTANTIATE_TEST_SUITE_P(Faults, TarnServerStart,
                         ::testing::Values(StartCase{"PeerLink", StartFault::PeerLink},
                                           StartCase{"Membership", StartFault::Membership},
                                           StartCase{"WakePipe", StartFault::WakePipe}),
                         [](const ::testing::TestParamInfo<StartCase>& i) { return i.param.name; });

}  // namespace

namespace {

// The error numbers a client receives for a refused registration, as the
// table in docs/formats/tarn-expressions.md gives them.
struct RefusedExpression {
  const char* name;
  const char* selection;  // null: by handle
  std::string expression;
  std::uint32_t errnum;
};
void PrintTo(const RefusedExpression& c, std::ostream* os) { *os << qn_test::caseName(c.name); }

class TarnRefusedExpression : public TarnSession, public ::testing::WithParamInterface<RefusedExpression> {};

TEST_P(TarnRefusedExpression, CarriesTheDocumentedErrorNumber) {
  const RefusedExpression& p = GetParam();
  Recorder rec;
  RegResp resp;
  if (p.selection == nullptr) {
    QUIVEventRegHandleRequestV1 req(TN_REG_OPTS_IMMED_EVAL, handle_, nullptr, 0, p.expression.c_str(),
                                    nullptr, &rec);
    session_->submitRequest(&req, &resp);
  } else {
    QUIVEventRegSelectRequestV1 req(TN_REG_OPTS_IMMED_EVAL, kClass, p.selection, nullptr, 0,
                                    p.expression.c_str(), nullptr, &rec);
    session_->submitRequest(&req, &resp);
  }
  EXPECT_EQ(resp.err, p.errnum);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TarnRefusedExpression,
    ::testing::Values(
        RefusedExpression{"Syntax", nullptr, "OpState !=", TN_E_BAD_EXPRESSION},
        RefusedExpression{"Empty", nullptr, " ", TN_E_BAD_EXPRESSION},
        RefusedExpression{"UnknownAttribute", nullptr, "Bogus == 1", TN_E_NO_SUCH_ATTRIBUTE},
        RefusedExpression{"FieldOtherThanState", nullptr, "OpState.Target == 1", TN_E_NO_SUCH_ATTRIBUTE},
        RefusedExpression{"TypeMismatch", nullptr, "Name > 3", TN_E_BAD_EXPRESSION},
        RefusedExpression{"TooDeep", nullptr, std::string(70, '!') + "OpState", TN_E_BAD_EXPRESSION},
        RefusedExpression{"SelectionSyntax", "Name ==", "OpState == 1", TN_E_BAD_EXPRESSION},
        RefusedExpression{"SelectionUnknownAttribute", "Bogus = 1", "OpState == 1", TN_E_NO_SUCH_ATTRIBUTE}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

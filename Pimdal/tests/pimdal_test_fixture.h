// A test resource manager on a virtual clock: the control point of a node of
// a three-node domain, the class "Quor.Test" with a fake group view, the
// Tarn event path of the process (pimdal_tarn_events.h) and an event sink
// behind it that records every state change the class publishes.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <cu_handle.h>
#include <moxa_rmf/RMDispatcher.h>
#include <moxa_rmf/RMResourceStore.h>
#include <qn/clock.h>

#include "pimdal/PimdalMessages.h"
#include "pimdal/PimdalRmcp.h"
#include "pimdal/TestClassDef.h"
#include "pimdal/TestRccp.h"
#include "pimdal/TestRcp.h"
#include "pimdal_tarn_events.h"

namespace pimdal_test {

using namespace pimdal;
using namespace moxa_rmf2v;
using namespace std::chrono_literals;

inline constexpr std::uint64_t kNode1 = 0x1001, kNode2 = 0x1002, kNode3 = 0x1003;
inline constexpr auto kWait = std::chrono::seconds(20);

// The three nodes of the tests' domain; this process is node 1.
inline void setThreeNodeIdentity() {
  RMNodeIdentity id;
  id.clusterName = "testdom";
  id.nodeName = "n1";
  id.nodeNumber = 1;
  id.nodeId = kNode1;
  id.nodes = {{1, kNode1, "n1"}, {2, kNode2, "n2"}, {3, kNode3, "n3"}};
  RMSetNodeIdentity(id);
}

class FakeGroup : public PimdalGroupView {
 public:
  int readiness(int) override { return 0; }
  std::uint64_t getGroupLeaderNodeId() override { return leader.load(); }
  bool isGroupMember(std::uint32_t n) override {
    std::lock_guard<std::mutex> lk(mu);
    return members.count(n) != 0;
  }
  std::atomic<std::uint64_t> leader{kNode1};
  std::mutex mu;
  std::set<std::uint32_t> members{1, 2, 3};
};

// One published change of a dynamic attribute.
struct Change {
  qn_resource_handle handle;
  rm_attribute_id_t id;
  std::uint32_t value;  // OpState / OpQuorumState, or the packed MoveState
};

class RecordingSink : public RMEventSink {
 public:
  void attributesChanged(const char*, const qn_resource_handle* handle, bool persistent,
                         const rm_attribute_value* values, std::uint32_t count) override {
    if (persistent || handle == nullptr) return;
    std::lock_guard<std::mutex> lk(mu_);
    for (std::uint32_t i = 0; i < count; ++i) {
      const rm_attribute_value& v = values[i];
      std::uint32_t x = v.rm_value.u32;
      if (v.rm_data_type == QN_SD_PTR)
        x = v.rm_value.sd != nullptr ? v.rm_value.sd->elements[0].value.u32 : 0;
      changes_.push_back({*handle, v.rm_attribute_id, x});
    }
    cv_.notify_all();
  }
  // The values of attribute `id` of `h` in the order they were published.
  std::vector<std::uint32_t> history(const qn_resource_handle& h, rm_attribute_id_t id) {
    std::lock_guard<std::mutex> lk(mu_);
    std::vector<std::uint32_t> out;
    for (const auto& c : changes_)
      if (c.id == id && cu_rsrcs_are_same(&c.handle, &h)) out.push_back(c.value);
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Change> changes_;
};

// Waits (real time, bounded) until `pred` holds.
inline bool eventually(const std::function<bool()>& pred) {
  const auto end = std::chrono::steady_clock::now() + kWait;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(200us);
  }
  return true;
}

inline rm_attribute_value u32(rm_attribute_id_t id, std::uint32_t v) {
  rm_attribute_value a{};
  a.rm_attribute_id = id;
  a.rm_data_type = QN_UINT32;
  a.rm_value.u32 = v;
  return a;
}
inline rm_attribute_value text(rm_attribute_id_t id, const char* s) {
  rm_attribute_value a{};
  a.rm_attribute_id = id;
  a.rm_data_type = QN_CHAR_PTR;
  a.rm_value.str = const_cast<char*>(s);
  return a;
}

// The message number of an error (0 for none); releases it.
inline int msgOf(cu_error_t* e) {
  const int n = e != nullptr ? e->cu_msg_num : 0;
  cu_rel_error_1(e);
  return n;
}

class PimdalFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pimdal_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("QN_ROOT", root_.c_str(), 1);
    makePimdalTrace();
    setThreeNodeIdentity();
    rmcp_ = std::make_unique<PimdalRmcp>(kPimdalName, 1, nullptr, 0, 2);
    rmcp_->setEventSink(&events_);
    PimdalServices s;
    s.group = &group_;
    s.events = &events_;
    rmcp_->setServices(s);
    rccp_ = new TestRccp(&TestClassDef, rmcp_.get(), 0, s);
    ASSERT_EQ(rmcp_->startCallbackThread(), 0);
  }
  void TearDown() override {
    rmcp_.reset();  // the class control point goes with it
    unsetenv("QN_ROOT");
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  RMDispatcher& d() { return rmcp_->getDispatcher(); }

  // Defines a resource; the handle, or the all-zero handle with `*error`.
  qn_resource_handle define(std::vector<rm_attribute_value> v, cu_error_t** error = nullptr) {
    RMDefineResourceResponse r;
    d().defineResource(kTestClassName, v.data(), static_cast<std::uint32_t>(v.size()), nullptr, &r);
    settle(r);
    cu_error_t* e = r.getError();
    if (error != nullptr) {
      *error = e;
    } else {
      EXPECT_EQ(e, nullptr);
      cu_rel_error_1(e);
    }
    auto a = r.getAnswers();
    qn_resource_handle h = a.empty() ? qn_resource_handle{} : a[0].handle;
    RMReleaseAnswers(a);
    return h;
  }
  // A floating resource (type 1) with the times given.
  qn_resource_handle defineTest(const char* name, std::uint32_t type, std::uint32_t start, std::uint32_t stop,
                                std::vector<rm_attribute_value> more = {}) {
    std::vector<rm_attribute_value> v = {text(kAttrName, name), u32(kAttrResourceType, type),
                                         u32(kAttrTimeToStart, start), u32(kAttrTimeToStop, stop)};
    v.insert(v.end(), more.begin(), more.end());
    return define(v);
  }
  TestRcp* rcp(const qn_resource_handle& h) { return dynamic_cast<TestRcp*>(rccp_->findRcpByHandle(&h)); }

  // Waits until a command has answered. The limit is counted in real time:
  // a test may drive the virtual clock faster than the command runs, and a
  // response must never go out of scope while its command still holds it,
  // so a command that does not answer within a minute ends the test program.
  template <class Response>
  static void settle(Response& r) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!r.waitComplete(kWait)) {
      if (std::chrono::steady_clock::now() > end) {
        std::fprintf(stderr, "a command did not answer within a minute\n");
        std::_Exit(1);
      }
    }
  }
  using Op = std::function<void(RMSimpleResponse*)>;
  // Runs a command; its error (null: success).
  cu_error_t* command(const Op& op) {
    RMSimpleResponse r;
    op(&r);
    settle(r);
    return r.getError();
  }
  cu_error_t* online(const qn_resource_handle& h) {
    return command([&](RMSimpleResponse* r) { d().online(&h, nullptr, 0, nullptr, r); });
  }
  cu_error_t* offline(const qn_resource_handle& h) {
    return command([&](RMSimpleResponse* r) { d().offline(&h, 0, nullptr, r); });
  }
  cu_error_t* reset(const qn_resource_handle& h) {
    return command([&](RMSimpleResponse* r) { d().reset(&h, nullptr, r); });
  }
  // Sets attributes; the error of the first refused value (null: none).
  cu_error_t* set(const qn_resource_handle& h, std::vector<rm_attribute_value> v) {
    RMAttributeIdResponse r;
    d().setResourceAttributes(&h, v.data(), static_cast<std::uint32_t>(v.size()), &r);
    settle(r);
    auto a = r.getAnswers();
    cu_error_t* first = nullptr;
    for (auto& x : a)
      if (x.error != nullptr && first == nullptr) std::swap(first, x.error);
    RMReleaseAnswers(a);
    return first;
  }
  struct ActionResult {
    cu_error_t* error;
    bool redirected;
    std::uint64_t node;
  };
  ActionResult action(const qn_resource_handle& h, std::int32_t id, const qn_structured_data* in = nullptr) {
    RMActionResponse r;
    d().invokeResourceAction(&h, id, in, &r);
    settle(r);
    return {r.getError(), r.isRedirected(), r.getRedirectNodeId()};
  }
  int actionMsg(const qn_resource_handle& h, std::int32_t id, const qn_structured_data* in = nullptr) {
    ActionResult a = action(h, id, in);
    EXPECT_FALSE(a.redirected);
    return msgOf(a.error);
  }

  // Moves the virtual clock and returns once the scheduler has taken its
  // turn with the new time: the steps that time made due have run, and a
  // step still pending has seen the time and waits on. The settling form
  // then waits until `r` has no step left.
  void advance(qn::Duration dt) {
    vc_->advance(dt);
    ASSERT_TRUE(vc_->waitIdle()) << "the scheduler did not come back to its wait";
  }
  void advanceAndSettle(qn::Duration dt, TestRcp* r) {
    advance(dt);
    EXPECT_TRUE(eventually([&] { return r->pendingSteps() == 0; }));
  }

  qn::ScopedVirtualClock vc_;  // before the control point: its scheduler waits on it
  std::string root_;
  RecordingSink sink_;
  FakeGroup group_;
  TarnTestEvents events_{[this](const qn_resource_handle& h) { return rcp(h); }, &sink_};
  std::unique_ptr<PimdalRmcp> rmcp_;
  TestRccp* rccp_ = nullptr;
};

}  // namespace pimdal_test

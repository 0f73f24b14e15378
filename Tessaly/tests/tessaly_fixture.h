// The application class on the control point of node 1 of a three-node
// domain, without a Tarn server: the version watch has no session and its
// level is set by the test (setActiveVersion).
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <cu_error.h>
#include <moxa_rmf/RMDispatcher.h>
#include <moxa_rmf/RMErrors.h>
#include <qn/clock.h>

#include "tessaly/ActiveZenorVersion.h"
#include "tessaly/ApplicationClassDef.h"
#include "tessaly/ApplicationRccp.h"
#include "tessaly/ApplicationRcp.h"
#include "tessaly/TarnLookups.h"
#include "tessaly/TessalyMessages.h"
#include "tessaly/TessalyRmcp.h"

namespace tessaly_test {

using namespace tessaly;
using namespace moxa_rmf2v;

inline constexpr std::uint64_t kNode1 = 0x2001, kNode2 = 0x2002, kNode3 = 0x2003;
inline constexpr auto kWait = std::chrono::seconds(20);

inline void setThreeNodeIdentity() {
  RMNodeIdentity id;
  id.clusterName = "tydom";
  id.nodeName = "alpha";
  id.nodeNumber = 1;
  id.nodeId = kNode1;
  id.nodes = {{1, kNode1, "alpha"}, {2, kNode2, "beta"}, {3, kNode3, "gamma"}};
  RMSetNodeIdentity(id);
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

// Owns the arrays the values point at.
struct Arrays {
  ~Arrays() {
    for (qn_array* a : made) std::free(a);
  }
  rm_attribute_value u64s(rm_attribute_id_t id, std::vector<std::uint64_t> v) {
    std::vector<qn_value_t> e(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) e[i].u64 = v[i];
    qn_array* a = RMMakeArray(QN_UINT64_ARRAY, e.data(), static_cast<std::uint32_t>(e.size()));
    made.push_back(a);
    rm_attribute_value out{};
    out.rm_attribute_id = id;
    out.rm_data_type = QN_UINT64_ARRAY;
    out.rm_value.array = a;
    return out;
  }
  rm_attribute_value texts(rm_attribute_id_t id, std::vector<const char*> v) {
    std::vector<qn_value_t> e(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) e[i].str = const_cast<char*>(v[i]);
    qn_array* a = RMMakeArray(QN_CHAR_PTR_ARRAY, e.data(), static_cast<std::uint32_t>(e.size()));
    made.push_back(a);
    rm_attribute_value out{};
    out.rm_attribute_id = id;
    out.rm_data_type = QN_CHAR_PTR_ARRAY;
    out.rm_value.array = a;
    return out;
  }
  std::vector<qn_array*> made;
};

// One entry per persistent attribute, as the framework hands a definition
// to validateDefineParms (QN_UNKNOWN: not given), filled from `given`.
inline std::vector<rm_attribute_value> fullRow(const std::vector<rm_attribute_value>& given) {
  std::vector<rm_attribute_value> row(kApplicationPersResAttrCount);
  for (std::uint32_t i = 0; i < row.size(); ++i) {
    row[i] = rm_attribute_value{};
    row[i].rm_attribute_id = i;
  }
  for (const auto& v : given) row[v.rm_attribute_id] = v;
  return row;
}

// The message id of an error (0 for none); releases it.
inline int msgOf(cu_error_t* e) {
  const int n = e != nullptr ? e->cu_msg_num : 0;
  cu_rel_error_1(e);
  return n;
}
inline std::string textOfError(const cu_error_t* e) {
  char* t = nullptr;
  if (e == nullptr || cu_get_errmsg_1(const_cast<cu_error_t*>(e), &t) != 0 || t == nullptr) return "";
  std::string s = t;
  cu_rel_errmsg_1(t);
  return s;
}

// What a class would ask of other managers through Tarn, answered by the
// test: class names and Name texts by handle, and the health registrations
// it keeps (their events are delivered by the test).
class FakeTarnLookups : public TessalyTarnLookups {
 public:
  std::string classNameOf(const qn_resource_handle& h) override {
    std::lock_guard<std::mutex> lk(mu);
    auto it = classes.find(key(h));
    return it != classes.end() ? it->second : "";
  }
  TextQuery queryText(const qn_resource_handle& h, const char* attr, const char*, const char*,
                      std::string* value, std::uint32_t* errnum) override {
    std::lock_guard<std::mutex> lk(mu);
    if (answerError != 0) {
      *errnum = answerError;
      return TextQuery::kAnswerError;
    }
    auto it = texts.find(key(h) + "/" + attr);
    if (it == texts.end()) return TextQuery::kOther;
    *value = it->second;
    return TextQuery::kText;
  }
  cu_error_t* registerHealthEvents(const char* className, const std::string& selection,
                                   std::function<void(const tn_event_2_t*)> onEvent,
                                   std::uint64_t* id) override {
    std::lock_guard<std::mutex> lk(mu);
    if (refuse) return moxa_rmf::RMPkgCommonError(moxa_rmf::RM_E_REQUEST_FAILED, 17, "refused");
    *id = ++lastId;
    registrations[*id] = {className, selection, std::move(onEvent)};
    return nullptr;
  }
  cu_error_t* unregisterHealthEvents(std::uint64_t id) override {
    std::lock_guard<std::mutex> lk(mu);
    registrations.erase(id);
    return nullptr;
  }
  // Delivers a HealthState event to every registration.
  void healthEvent(std::uint32_t state) {
    std::vector<std::function<void(const tn_event_2_t*)>> targets;
    {
      std::lock_guard<std::mutex> lk(mu);
      for (auto& [id, r] : registrations) targets.push_back(r.onEvent);
    }
    char name[] = "HealthState";
    tn_attribute_t a{};
    a.tn_at_name = name;
    a.tn_at_dtype = QN_UINT32;
    a.tn_at_value.u32 = state;
    tn_event_2_t e{};
    e.tn_attrs = &a;
    e.tn_attr_count = 1;
    for (auto& t : targets) t(&e);
  }
  static std::string key(const qn_resource_handle& h) {
    return std::to_string(h.header) + "." + std::to_string(h.id1) + "." + std::to_string(h.id2) + "." +
           std::to_string(h.id3) + "." + std::to_string(h.id4);
  }
  struct Registration {
    std::string className, selection;
    std::function<void(const tn_event_2_t*)> onEvent;
  };
  std::mutex mu;
  std::map<std::string, std::string> classes, texts;
  std::map<std::uint64_t, Registration> registrations;
  std::uint32_t answerError = 0;
  bool refuse = false;
  std::uint64_t lastId = 0;
};

class TessalyFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tessaly_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("QN_ROOT", root_.c_str(), 1);
    makeTessalyTrace();
    setThreeNodeIdentity();
    rmcp_ = std::make_unique<TessalyRmcp>(kTessalyName, 1, nullptr, 0, 2);
    rmcp_->setActiveZenorVersion(std::make_unique<ActiveZenorVersion>(nullptr));
    rccp_ = new ApplicationRccp(&ApplicationClassDef, rmcp_.get(), 0);
    rccp_->setTarnLookups(lookups_);
    ASSERT_EQ(rmcp_->startCallbackThread(), 0);
  }
  void TearDown() override {
    rmcp_.reset();
    unsetenv("QN_ROOT");
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  RMDispatcher& d() { return rmcp_->getDispatcher(); }
  void setLevel(const char* v) { rmcp_->getActiveZenorVersion()->setActiveVersion(v); }

  // Waits (a minute at most, in real time) for the response to complete,
  // then for the command thread to let go of it. The completion is waited
  // for on a condition of the test's own: a wait on the virtual clock would
  // not end while the test holds the time still. A response that never
  // completes ends the test program, which then says so, rather than
  // hanging it.
  template <class Response>
  static void settle(Response& r) {
    struct Done {
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
    };
    auto done = std::make_shared<Done>();
    r.setCompletionCallback([done](moxa_rmf2v::RMResponse&) {
      std::lock_guard<std::mutex> lk(done->mu);
      done->done = true;
      done->cv.notify_all();
    });
    {
      std::unique_lock<std::mutex> lk(done->mu);
      if (!done->cv.wait_for(lk, std::chrono::minutes(1), [&] { return done->done; })) {
        std::fprintf(stderr, "a response was not completed within a minute\n");
        std::_Exit(1);
      }
    }
    // Complete: what is left is the command thread's return.
    EXPECT_TRUE(r.waitComplete(kWait));
  }

  // The required attributes of a resource fixed to `node`, with `more` in
  // place of (or beside) them.
  std::vector<rm_attribute_value> fixedApp(const char* name, std::uint64_t node,
                                           std::vector<rm_attribute_value> more = {}) {
    std::vector<rm_attribute_value> v = {text(kAttrName, name),
                                         arrays_.u64s(kAttrNodeIDs, {node}),
                                         u32(kAttrResourceType, 0),
                                         text(kAttrStartCommand, "/bin/true start"),
                                         text(kAttrStopCommand, "/bin/true stop"),
                                         text(kAttrMonitorCommand, "/bin/true"),
                                         text(kAttrUserName, "root")};
    for (const auto& m : more) {
      bool replaced = false;
      for (auto& x : v)
        if (x.rm_attribute_id == m.rm_attribute_id) {
          x = m;
          replaced = true;
        }
      if (!replaced) v.push_back(m);
    }
    return v;
  }
  // Defines a resource; the handle, or the all-zero handle with `*error`.
  qn_resource_handle define(std::vector<rm_attribute_value> v, cu_error_t** error = nullptr) {
    RMDefineResourceResponse r;
    d().defineResource(kApplicationClassName, v.data(), static_cast<std::uint32_t>(v.size()), nullptr, &r);
    settle(r);
    cu_error_t* e = r.getError();
    if (error != nullptr) {
      *error = e;
    } else {
      EXPECT_EQ(e, nullptr) << textOfError(e);
      cu_rel_error_1(e);
    }
    auto a = r.getAnswers();
    qn_resource_handle h = a.empty() ? qn_resource_handle{} : a[0].handle;
    RMReleaseAnswers(a);
    return h;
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
  cu_error_t* undefine(const qn_resource_handle& h, const qn_structured_data* options = nullptr) {
    RMUndefineResourcesResponse r;
    d().undefineResources(kApplicationClassName, &h, 1, options, &r);
    settle(r);
    auto a = r.getAnswers();
    cu_error_t* first = nullptr;
    for (auto& x : a)
      if (x.error != nullptr && first == nullptr) std::swap(first, x.error);
    RMReleaseAnswers(a);
    return first;
  }
  // Waits (bounded, in real time) until `path` exists: the command under
  // test has reached the point the test needs.
  static bool waitForFile(const std::string& path) {
    for (int i = 0; i < 200000; ++i) {
      if (std::filesystem::exists(path)) return true;
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return false;
  }
  // An executable script under the test's root; its path is the command.
  std::string script(const std::string& name, const std::string& body) {
    const std::string path = root_ + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body;
    chmod(path.c_str(), 0755);
    return path;
  }
  static std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  ApplicationRcp* rcp(const qn_resource_handle& h) {
    return dynamic_cast<ApplicationRcp*>(rccp_->findRcpByHandle(&h));
  }

  qn::ScopedVirtualClock vc_;
  std::string root_;
  Arrays arrays_;
  std::shared_ptr<FakeTarnLookups> lookups_ = std::make_shared<FakeTarnLookups>();
  std::unique_ptr<TessalyRmcp> rmcp_;
  ApplicationRccp* rccp_ = nullptr;
};

}  // namespace tessaly_test

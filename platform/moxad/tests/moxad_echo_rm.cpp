// Fixture.EchoRM: a resource manager written only for the controller's tests,
// on the framework's daemon base and control points. It serves one class,
// "Fixture.TestThing" (attributes ResourceHandle, Name, Variety and Start, the
// dynamic attribute Count, the actions Bump and Reset), defines its two
// things at start in the framework's (in-memory) store, and runs as a real
// process under moxad.
//
// Arguments (from the subsystem list):
//   --fail-start      end with exit code 3 before the daemon object exists
//   --rejoin          end with exit code 75 (to rejoin its group) before the
//                     daemon object exists
//   --init-throw      mainInitThread throws (the framework ends the daemon)
//   --no-restart N    the init thread ends the daemon with exitNoRestart(N)
//   --ignore-stop     the stop request is answered but not carried out
//   --hang-reset      the action Reset never ends (a request left open when
//                     the manager is killed)
// Without a domain definition (cluster name "IW") the init thread ends the
// daemon with exitNoRestart(255), as the system's managers do. Once its
// things exist it serves its class through moxad's Tarn server when one is
// there (the controller's own tests run without one). Bump reports the new
// Count to the watchers.
//
// Requests: 776 writes the things to the named file ("-no file-" when none
// is named), 777 writes the class definition, 780 runs the action Bump on
// every thing through the framework's dispatch interface; the rest is the
// framework's.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "moxa_base/CException.h"
#include "moxa_base/CTraceManager.h"
#include "moxa_rmf/RMClassDef.h"
#include "moxa_rmf/RMDispatcher.h"
#include "moxa_rmf/RMMonitor.h"
#include "moxa_rmf/RMRccp.h"
#include "moxa_rmf/RMRcp.h"
#include "moxa_rmf/RMResponse.h"
#include "moxa_rmf/RMRmcp.h"
#include "moxa_rmf2v/RMDaemonGbl.h"
#include "moxa_rmf/ResourceManagerLink.h"

namespace {

using namespace moxa_rmf2v;

constexpr char kName[] = "Fixture.EchoRM";
constexpr char kClassName[] = "Fixture.TestThing";
constexpr char kDefaultSpec[] = "*:Errors=255,_RMF:Info=2,_TRM:Info=1";
constexpr char kMaxSpec[] = "*:*=255";
constexpr char kNoFile[] = "-no file-";
constexpr char kStatusText[] = "Fixture.EchoRM serves %s: %zu things, 100%% of them %d-ready\n";
constexpr short kRequestDump = 776;
constexpr short kRequestDiag = 777;
constexpr short kRequestBump = 780;
constexpr auto kCommandWait = std::chrono::seconds(20);

// ---------------------------------------------------------------- the class

enum ThingAttr : rm_attribute_id_t { kAttrHandle = 0, kAttrName = 1, kAttrVariety = 2, kAttrStart = 3 };
enum ThingAction : std::int32_t { kActionBump = 0, kActionReset = 1 };

const std::uint32_t kDefaultStart = 1;
std::atomic<bool> gHangReset{false};
const std::uint8_t kInvalidAtDefine[] = {0x01};   // ResourceHandle
const std::uint8_t kRequiredAtDefine[] = {0x02};  // Name

const moxa_rmf::RMPersAttrDefs kThingAttrs[] = {
    {"ResourceHandle", QN_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0x32, {0x06}},
    {"Name", QN_CHAR_PTR, nullptr, nullptr, 0, 0x07, {0x06}},
    {"Variety", QN_UINT32, nullptr, nullptr, 0, 0x0b, {0x06}},
    {"Start", QN_UINT32, nullptr, &kDefaultStart, 1, 0x0b, {0x06}},
};
const moxa_rmf::RMPersAttrDefs kThingClassAttrs[] = {
    {"Variety", QN_UINT32, nullptr, nullptr, 0, 0x20, {0x02}},
};
const moxa_rmf::RMDynAttrDefs kThingDynAttrs[] = {
    {"Count", QN_UINT32, nullptr, TARN_COUNTER, 1, {0x06}},
};
const moxa_rmf::RMActionDefs kThingActions[] = {
    {"Bump", nullptr, nullptr, 1, {0x06}, moxa_rmf::RM_ACTION_CHANGES_STATE},
    {"Reset", nullptr, nullptr, 1, {0x06}, moxa_rmf::RM_ACTION_CHANGES_STATE},
};
const moxa_rmf::RMClassDef kThingDef = {
    kClassName,
    0x3d,
    kInvalidAtDefine,
    kRequiredAtDefine,
    nullptr,
    kThingClassAttrs,
    1,
    kThingAttrs,
    4,
    nullptr,
    0,
    kThingDynAttrs,
    1,
    nullptr,
    0,
    kThingActions,
    2,
};

class ThingRccp;

class ThingRcp : public RMAgRcp {
 public:
  ThingRcp(const qn_resource_handle* handle, RMRccp* rccp, std::string name, std::uint32_t start,
           std::uint32_t variety)
      : RMAgRcp(handle, rccp, 0, nullptr, RM_RESOURCE_FLOATING, 0, variety),
        name_(std::move(name)),
        count_(start),
        start_(start) {
    setOpState(TARN_OPSTATE_OFFLINE);
  }

  void invokeAction(RMActionResponse* r, std::int32_t id, const qn_structured_data*) override {
    if (id == kActionReset && gHangReset.load()) {
      for (;;) pause();  // left open on purpose: the test kills the process
    }
    if (id == kActionBump) ++count_;
    if (id == kActionReset) count_ = start_;
    r->complete();
    rm_attribute_value v{};
    v.rm_attribute_id = 0;
    v.rm_data_type = QN_UINT32;
    v.rm_value.u32 = count_.load();
    if (testMonitoringFlag(0)) notifyDynamicResourceAttrsModified(&v, 1);
  }
  void reportDynAttributeValues(const rm_attribute_id_t* ids, std::uint32_t count,
                                RMAttributeValueResponse* r) override {
    std::vector<rm_attribute_value> out;
    for (std::uint32_t i = 0; i < count; ++i) {
      if (ids[i] != 0) continue;
      rm_attribute_value v{};
      v.rm_attribute_id = 0;
      v.rm_data_type = QN_UINT32;
      v.rm_value.u32 = count_.load();
      out.push_back(v);
    }
    if (out.empty()) return;
    if (r != nullptr) {
      r->addAttributeValues(out.data(), static_cast<std::uint32_t>(out.size()));
    } else {
      notifyDynamicResourceAttrsModified(out.data(), static_cast<std::uint32_t>(out.size()));
    }
  }

  const std::string& name() const { return name_; }
  std::uint32_t count() const { return count_.load(); }

 private:
  const std::string name_;
  std::atomic<std::uint32_t> count_;
  const std::uint32_t start_;
};

class ThingRccp : public RMAgRccp {
 public:
  explicit ThingRccp(RMRmcp* rmcp) : RMAgRccp(&kThingDef, rmcp, 0) { createRCPs(); }

  RMRcp* createRCP(const qn_resource_handle* handle, const rm_attribute_value* values,
                   std::uint32_t count) override {
    std::string name;
    std::uint32_t start = kDefaultStart;
    std::uint32_t variety = 1;
    for (std::uint32_t i = 0; i < count; ++i) {
      const rm_attribute_value& v = values[i];
      if (v.rm_attribute_id == kAttrName && v.rm_data_type == QN_CHAR_PTR && v.rm_value.str) {
        name = v.rm_value.str;
      }
      if (v.rm_attribute_id == kAttrStart && v.rm_data_type == QN_UINT32) start = v.rm_value.u32;
      if (v.rm_attribute_id == kAttrVariety && v.rm_data_type == QN_UINT32) variety = v.rm_value.u32;
    }
    return new ThingRcp(handle, this, name, start, variety);
  }
  void validateDefineParms(const rm_attribute_value*, std::uint32_t, const qn_structured_data*,
                           cu_error_t** error) override {
    *error = nullptr;
  }

  // The things, by name.
  std::vector<ThingRcp*> things() {
    std::vector<ThingRcp*> out;
    for (RMRcp* rcp : getRcps()) {
      if (auto* t = dynamic_cast<ThingRcp*>(rcp)) out.push_back(t);
    }
    std::sort(out.begin(), out.end(), [](ThingRcp* a, ThingRcp* b) { return a->name() < b->name(); });
    return out;
  }
};

class TestRmcp : public RMRmcpGbl {
 public:
  TestRmcp() : RMRmcpGbl(kName, 1, nullptr, 0, 2) {}
  ~TestRmcp() override { cleanup(); }
  RMRccp* createRCCP(char* className, cu_error_t** error) override {
    if (std::strcmp(className, kClassName) == 0) {
      if (RMRccp* existing = findRccpByName(className)) return existing;
      return new ThingRccp(this);
    }
    return RMRmcpGbl::createRCCP(className, error);
  }
};

// ---------------------------------------------------------------- the daemon

struct Options {
  bool initThrow = false;
  bool noRestart = false;
  int noRestartCode = 0;
  bool ignoreStop = false;
};

rm_attribute_value textValue(rm_attribute_id_t id, const char* s) {
  rm_attribute_value a{};
  a.rm_attribute_id = id;
  a.rm_data_type = QN_CHAR_PTR;
  a.rm_value.str = const_cast<char*>(s);
  return a;
}

rm_attribute_value u32Value(rm_attribute_id_t id, std::uint32_t v) {
  rm_attribute_value a{};
  a.rm_attribute_id = id;
  a.rm_data_type = QN_UINT32;
  a.rm_value.u32 = v;
  return a;
}

class TestDaemon : public RMDaemonGbl {
 public:
  explicit TestDaemon(const Options& options)
      : RMDaemonGbl(kName, 0x40000, 0x500000, kDefaultSpec, kMaxSpec, 1), options_(options) {}

  void mainInitThread(void* token) override {
    auto* rmcp = static_cast<TestRmcp*>(token);
    if (std::strcmp(getClusterName(), "IW") == 0) exitNoRestart(255);
    if (options_.noRestart) exitNoRestart(options_.noRestartCode);
    if (options_.initThrow) throw moxa_base::CException(5, "the test asked the init thread to fail");
    auto* rccp = new ThingRccp(rmcp);
    if (rmcp->startCallbackThread() != 0) throw moxa_base::CException(5, "no callback thread");
    define(rmcp, "Thing1", 1);
    define(rmcp, "Thing2", 2);
    rmcp_ = rmcp;
    rccp_ = rccp;
    std::string error;
    link_ = tarn::ResourceManagerLink::connect(rmcp, {kClassName}, &error);
    // The '%' signs must reach the requester as they are.
    char text[256];
    std::snprintf(text, sizeof text, kStatusText, kClassName, rccp->things().size(), 42);
    std::string shown = text;
    shown += "100% verbatim %d %s\n";
    setStatusString(shown.c_str());
  }

  void stopNormal() override {
    if (options_.ignoreStop) {
      dae_inform_printf("Fixture.EchoRM ignores the stop\n");
      return;
    }
    RMDaemonGbl::stopNormal();
  }

  // Ends the link to moxad once nothing sends through it any more: no
  // command thread and no sampling of a counter left. Called after
  // handleKDR, which has waited for the init thread.
  void closeLink() {
    if (TestRmcp* rmcp = rmcp_.load()) rmcp->stop();
    if (ThingRccp* rccp = rccp_.load()) {
      if (RMMonitor* monitor = rccp->getMonitor()) {
        for (ThingRcp* t : rccp->things()) monitor->stopAll(static_cast<RMRcp*>(t));
        monitor->stopAll(static_cast<RMRccp*>(rccp));
      }
    }
    link_.reset();
  }

  int otherRequest(short request, short parm1, short parm2, const void* parm3, int size) override {
    if (request == kRequestDump || request == kRequestDiag) return dump(request, parm3, size);
    if (request == kRequestBump) {
      ThingRccp* rccp = rccp_.load();
      if (rccp == nullptr) {
        dae_inform_printf("Fixture.EchoRM is still starting\n");
        return 0;
      }
      std::size_t done = 0;
      for (ThingRcp* t : rccp->things()) {
        RMActionResponse r;
        rmcp_.load()->getDispatcher().invokeResourceAction(t->getResourceHandle(), kActionBump, nullptr, &r);
        if (r.waitComplete(kCommandWait) && r.getError() == nullptr) ++done;
      }
      dae_inform_printf("Bumped %zu things\n", done);
      return 0;
    }
    return RMDaemonGbl::otherRequest(request, parm1, parm2, parm3, size);
  }

 private:
  static void define(TestRmcp* rmcp, const char* name, std::uint32_t start) {
    const rm_attribute_value values[] = {textValue(kAttrName, name), u32Value(kAttrStart, start)};
    RMDefineResourceResponse r;
    rmcp->getDispatcher().defineResource(kClassName, values, 2, nullptr, &r);
    if (!r.waitComplete(kCommandWait) || r.getError() != nullptr) {
      throw moxa_base::CException(5, std::string("cannot define ") + name);
    }
    auto answers = r.getAnswers();
    RMReleaseAnswers(answers);
  }

  int dump(short request, const void* parm3, int size) {
    const char* file = parm3 != nullptr && size > 0 ? static_cast<const char*>(parm3) : kNoFile;
    dae_inform_printf("Query all EchoRM %s and store result in file [%s]\n",
                      request == kRequestDump ? "resources" : "classes", file);
    FILE* out = std::fopen(file, "w");
    if (out == nullptr) {
      dae_inform_printf("Could not open file for writing\n");
      return 0;
    }
    if (request == kRequestDump) {
      ThingRccp* rccp = rccp_.load();
      const std::vector<ThingRcp*> things = rccp != nullptr ? rccp->things() : std::vector<ThingRcp*>{};
      std::fprintf(out, "Total entries in list of things %zu\n", things.size());
      for (ThingRcp* t : things) std::fprintf(out, "Thing %s Count %u\n", t->name().c_str(), t->count());
    } else {
      std::fprintf(out, "Class %s\n", kThingDef.pClassName);
      for (const auto& a : kThingAttrs) std::fprintf(out, "Attribute %s\n", a.pName);
      for (const auto& a : kThingDynAttrs) std::fprintf(out, "Dynamic attribute %s\n", a.pName);
      for (const auto& a : kThingActions) std::fprintf(out, "Action %s\n", a.pName);
    }
    std::fclose(out);
    return 0;
  }

  const Options options_;
  std::unique_ptr<tarn::ResourceManagerLink> link_;  // written once by the init thread
  std::atomic<TestRmcp*> rmcp_{nullptr};
  std::atomic<ThingRccp*> rccp_{nullptr};
};

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--fail-start") == 0) return 3;
    if (std::strcmp(argv[i], "--rejoin") == 0) return 75;
    if (std::strcmp(argv[i], "--init-throw") == 0) options.initThrow = true;
    if (std::strcmp(argv[i], "--ignore-stop") == 0) options.ignoreStop = true;
    if (std::strcmp(argv[i], "--hang-reset") == 0) gHangReset.store(true);
    if (std::strcmp(argv[i], "--no-restart") == 0 && i + 1 < argc) {
      options.noRestart = true;
      char* end = nullptr;
      const long code = std::strtol(argv[++i], &end, 10);
      if (end == argv[i] || *end != '\0' || code < 0 || code > 255) return 2;
      options.noRestartCode = static_cast<int>(code);
    }
  }
  try {
    static const tr_category_description rows[] = {{0, "Errors", 1, 1}, {1, "Info", 1, 0}};
    moxa_base::CTraceComponent* trace = moxa_base::CTraceManager::newComponent("_TRM", rows, 2);
    if (trace == nullptr) throw moxa_base::CException(22, "no trace component");
    auto daemon = std::make_unique<TestDaemon>(options);
    auto rmcp = std::make_unique<TestRmcp>();
    daemon->startInitThread(rmcp.get());
    trace->recordId(1, 1, 1);
    const int rc = daemon->handleKDR(0);
    // The link first, while the control point it watches still exists,
    // then the daemon (its destructor waits for the init thread, which may
    // still use the control point), then the control point.
    daemon->closeLink();
    daemon.reset();
    rmcp.reset();
    trace->recordValue(1, 1, 2, static_cast<unsigned>(rc));
    return rc;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Cannot start resource manager %s due to exception %s, see trace file\n", kName,
                 e.what());
    return 1;
  }
}

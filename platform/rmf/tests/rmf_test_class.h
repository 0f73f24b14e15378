// A tiny resource class for the framework's tests: "Qn.Widget", five
// persistent resource attributes, two dynamic ones (a state and a counter),
// one class action and two resource actions.
#pragma once

#include <atomic>
#include <cstdint>

#include "moxa_rmf/RMClassDef.h"
#include "moxa_rmf/RMRccp.h"
#include "moxa_rmf/RMRcp.h"
#include "moxa_rmf/RMRmcp.h"

namespace rmf_test {

// The values are positions in kWidgetRes, so a new attribute has to go into the enum and the table
// at the same place, with kAttrCount raised to match.
enum WidgetAttr : rm_attribute_id_t {
  kHandle = 0,   // ResourceHandle, read-only, not definable
  kName = 1,     // Name, required
  kVariety = 2,  // Variety
  kSize = 3,     // Size, u32, default 7
  kSecret = 4,   // Secret, text of variety 2 only
  kLabel = 5,    // Label, read-only text
  kAttrCount = 6,
};

inline const std::uint32_t kDefaultSize = 7;
// One bit per attribute id: kHandle is 0, giving 0x01, and kName is 1, giving 0x02.
inline const std::uint8_t kInvalid[] = {0x01};   // ResourceHandle
inline const std::uint8_t kRequired[] = {0x02};  // Name
// The same scheme for varieties, where bit n stands for variety n: 1 << 1 is 0x02, and adding 1 <<
// 2 gives 0x06. The masks in braces in the tables below read the same way, so Secret's 0x04 is
// variety 2 alone.
inline const std::uint8_t kV1[8] = {0x02};       // variety 1
inline const std::uint8_t kV12[8] = {0x06};      // varieties 1 and 2

inline const moxa_rmf::RMPersAttrDefs kWidgetRes[kAttrCount] = {
    {"ResourceHandle", QN_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0x32, {0x06}},
    {"Name", QN_CHAR_PTR, nullptr, nullptr, 0, 0x07, {0x06}},
    {"Variety", QN_UINT32, nullptr, nullptr, 0, 0x0b, {0x06}},
    {"Size", QN_UINT32, nullptr, &kDefaultSize, 1, 0x0b, {0x06}},
    {"Secret", QN_CHAR_PTR, nullptr, nullptr, 0, 0x0b, {0x04}},
    {"Label", QN_CHAR_PTR, nullptr, nullptr, 0, 0x21, {0x06}},
};
// Class attributes are numbered separately from resource attributes: here Variety is 0 and Mode is
// 1.
inline const moxa_rmf::RMPersAttrDefs kWidgetClass[] = {
    {"Variety", QN_UINT32, nullptr, nullptr, 0, 0x20, {0x02}},
    {"Mode", QN_UINT32, nullptr, nullptr, 0, 0x0b, {0x02}},
};
inline const moxa_rmf::RMDynAttrDefs kWidgetDynClass[] = {
    {"ResourceDefined", QN_NONE, nullptr, TARN_QUANTUM, 1, {0x02}},
};
// Dynamic attributes have their own ids too. reportDynAttributeValues relies on OpState being 0.
inline const moxa_rmf::RMDynAttrDefs kWidgetDynRes[] = {
    {"OpState", QN_UINT32, nullptr, TARN_STATE, 1, {0x06}},
    {"Ticks", QN_UINT32, nullptr, TARN_COUNTER, 1, {0x06}},
};
inline const moxa_rmf::RMActionDefs kWidgetClassActions[] = {
    {"Ping", nullptr, nullptr, 1, {0x02}, moxa_rmf::RM_ACTION_READS_ONLY},
};
// The position is the action id: invokeAction redirects id 1, "Elsewhere", and completes the
// others.
inline const moxa_rmf::RMActionDefs kWidgetResActions[] = {
    {"Poke", nullptr, nullptr, 1, {0x06}, moxa_rmf::RM_ACTION_CHANGES_STATE},
    {"Elsewhere", nullptr, nullptr, 1, {0x06}, moxa_rmf::RM_ACTION_CHANGES_STATE},
};

// Each table is followed by its length. The compiler does not compare the two, so adding a row to
// a table means changing the count here as well.
inline const moxa_rmf::RMClassDef kWidgetDef = {
    "Qn.Widget", 0x3d,
    kInvalid,    kRequired,
    nullptr,     kWidgetClass,
    2,           kWidgetRes,
    kAttrCount,  kWidgetDynClass,
    1,           kWidgetDynRes,
    2,           kWidgetClassActions,
    1,           kWidgetResActions,
    2,
};

// Attribute values for requests (the text is not copied).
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
  // The field is a plain char pointer, so const is cast away. Tests pass string literals, which
  // nobody may write to through it.
  a.rm_value.str = const_cast<char*>(s);
  return a;
}

class WidgetRcp;

// Counts what reached the class.
struct Calls {
  // Atomic, because a count may be raised on one of the control point's threads while the test
  // reads it.
  std::atomic<int> validateDefine{0};
  std::atomic<int> defineApplied{0};
  std::atomic<int> createRcp{0};
  std::atomic<int> setValues{0};
  std::atomic<int> actions{0};
  std::atomic<int> reports{0};
};

class WidgetRccp : public moxa_rmf2v::RMAgRccp {
 public:
  // createRCPs is called here and not left to a base constructor, because virtual calls reach this
  // class's createRCP only once the bases are built. calls_ is set by then too, and createRCP uses
  // it.
  WidgetRccp(moxa_rmf2v::RMRmcp* rmcp, Calls* calls) : RMAgRccp(&kWidgetDef, rmcp, 0), calls_(calls) {
    createRCPs();
  }
  moxa_rmf2v::RMRcp* createRCP(const qn_resource_handle* handle, const rm_attribute_value* values,
                               std::uint32_t count) override;
  void validateDefineParms(const rm_attribute_value*, std::uint32_t, const qn_structured_data*,
                           cu_error_t** error) override {
    ++calls_->validateDefine;
    *error = nullptr;
  }
  void newResourceApplied(const qn_resource_handle*, const rm_attribute_value*, std::uint32_t,
                          const qn_structured_data*) override {
    ++calls_->defineApplied;
  }
  void invokeClassAction(moxa_rmf2v::RMActionResponse* r, std::int32_t, const qn_structured_data*) override {
    ++calls_->actions;
    r->complete();
  }
  Calls* calls_;
};

class WidgetRcp : public moxa_rmf2v::RMAgRcp {
 public:
  WidgetRcp(const qn_resource_handle* h, WidgetRccp* rccp, std::uint32_t variety, std::uint64_t redirectTo)
      : RMAgRcp(h, rccp, 0, nullptr, moxa_rmf2v::RM_RESOURCE_FLOATING, 0, variety),
        calls_(rccp->calls_),
        redirectTo_(redirectTo) {
    setOpState(TARN_OPSTATE_OFFLINE);
  }
  void setAttributeValues(moxa_rmf2v::RMAttributeIdResponse* r, const rm_attribute_value* v,
                          std::uint32_t n) override {
    // Counts values, not requests: setting three attributes at once adds 3. The base class does
    // the actual setting.
    calls_->setValues += static_cast<int>(n);
    RMAgRcp::setAttributeValues(r, v, n);
  }
  void invokeAction(moxa_rmf2v::RMActionResponse* r, std::int32_t id, const qn_structured_data*) override {
    ++calls_->actions;
    if (id == 1) {
      // The redirect already completes the response, so the method returns before complete, which
      // would be refused.
      r->redirect(0x4242);
      return;
    }
    r->complete();
  }
  std::uint64_t getTargetNodeId() override { return redirectTo_.load(); }
  void reportDynAttributeValues(const rm_attribute_id_t* ids, std::uint32_t count,
                                moxa_rmf2v::RMAttributeValueResponse* r) override {
    // Counted before the filter, so a call that ends up reporting nothing still shows.
    ++calls_->reports;
    std::vector<rm_attribute_value> out;
    for (std::uint32_t i = 0; i < count; ++i) {
      // Attributes that are not monitored are left out. If none remain, the method returns without
      // an answer or a notification.
      if (!testMonitoringFlag(ids[i])) continue;
      rm_attribute_value v{};
      v.rm_attribute_id = ids[i];
      v.rm_data_type = QN_UINT32;
      // fetch_add returns the old value, so Ticks reads 0, 1, 2 and so on, and successive reports
      // differ.
      v.rm_value.u32 = ids[i] == 0 ? static_cast<std::uint32_t>(getOpState()) : ticks_.fetch_add(1);
      out.push_back(v);
    }
    if (out.empty()) return;
    // With a response the values answer a query; without one they go out as a notification.
    if (r != nullptr)
      r->addAttributeValues(out.data(), static_cast<std::uint32_t>(out.size()));
    else
      notifyDynamicResourceAttrsModified(out.data(), static_cast<std::uint32_t>(out.size()));
  }
  void doOnline(const qn_resource_handle*, std::uint32_t) override {
    setOpState(TARN_OPSTATE_PENDING_ONLINE);
    // With the flag off the resource stays pending online and opComplete is not called, so a test
    // can look at the unfinished operation.
    if (completeAtOnce_) {
      setOpState(TARN_OPSTATE_ONLINE);
      opComplete(nullptr);
    }
  }
  void doOffline() override {
    setOpState(TARN_OPSTATE_OFFLINE);
    opComplete(nullptr);
  }
  void doReset() override { throw std::runtime_error("reset exploded"); }

  Calls* calls_;
  std::atomic<std::uint64_t> redirectTo_;
  std::atomic<bool> completeAtOnce_{true};
  std::atomic<std::uint32_t> ticks_{0};
};

// Copied into each widget when it is made; a later change affects only widgets made afterwards.
inline std::atomic<std::uint64_t> gRedirectNextRcp{0};

// The tests' node: one node outside any domain, set before any control point
// is made, so that no test reads the machine's own domain definition.
inline const bool kTestNodeIdentitySet = [] {
  moxa_rmf2v::RMNodeIdentity id;
  id.nodeName = "testnode";
  id.nodeNumber = 1;
  id.nodeId = 0x1111222233334444ull;
  moxa_rmf2v::RMSetNodeIdentity(id);
  return true;
}();

// Defined down here because it needs the complete WidgetRcp, which in turn uses WidgetRccp.
inline moxa_rmf2v::RMRcp* WidgetRccp::createRCP(const qn_resource_handle* handle,
                                                const rm_attribute_value* values, std::uint32_t count) {
  ++calls_->createRcp;
  // Stays 0 when no Variety value is given; if there are several, the last one counts.
  std::uint32_t variety = 0;
  for (std::uint32_t i = 0; i < count; ++i)
    if (values[i].rm_attribute_id == kVariety) variety = values[i].rm_value.u32;
  return new WidgetRcp(handle, this, variety, gRedirectNextRcp.load());
}

// The program's control point: serves "Qn.Widget" on request.
class WidgetRmcp : public moxa_rmf2v::RMRmcpGbl {
 public:
  explicit WidgetRmcp(Calls* calls) : RMRmcpGbl("Qn.WidgetRM", 1, nullptr, 0, 2), calls_(calls) {}
  // cleanup runs here, while this class's overrides and members still exist; from the base
  // destructor virtual calls would no longer reach them.
  ~WidgetRmcp() override { cleanup(); }
  moxa_rmf2v::RMRccp* createRCCP(char* className, cu_error_t** error) override {
    // Counts requests for other class names too, which are then left to the base class.
    ++createRccpCalls;
    if (std::string(className) == "Qn.Widget") return new WidgetRccp(this, calls_);
    return RMRmcpGbl::createRCCP(className, error);
  }
  Calls* calls_;
  std::atomic<int> createRccpCalls{0};
};

}  // namespace rmf_test

// The Tarn event path inside a test process, without moxad: the control
// point's attribute changes (its event sink) feed the Tarn server's event
// engine, and the aggregates' registrations are made on that engine, so the
// class's OpState events are evaluated exactly as the node's Tarn server
// evaluates them (selection, expression, previous values). Events are handed
// to the callbacks on the thread that published the change, after the
// engine call returned, as the Tarn session would hand them over.
//
// A resource enters the engine when the class defines it, with its
// AggregateResource and OpState read from its control point (resources
// without one on this node stay out: nothing here publishes their changes).
//
// Thread safety: every member may be called from any thread. A callback
// runs without any lock of this object held; unregisterEvent waits for the
// deliveries of that registration under way, so it must not be called from
// inside that registration's callback.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <moxa_rmf/RMRcp.h>
#include <moxa_rmf/RMRmcp.h>
#include <qn/attr_names.h>
#include <tarn/EventEngine.h>

#include "pimdal/PimdalSeams.h"
#include "pimdal/TestClassDef.h"

namespace pimdal_test {

class TarnTestEvents : public moxa_rmf2v::RMEventSink, public pimdal::PimdalEventRegistrar {
 public:
  using RcpOf = std::function<moxa_rmf2v::RMAgRcp*(const qn_resource_handle&)>;

  // `rcpOf` finds a resource's control point on this node (null: none);
  // `next` (may be null) hears every call of the sink after the engine.
  explicit TarnTestEvents(RcpOf rcpOf, moxa_rmf2v::RMEventSink* next = nullptr)
      : rcpOf_(std::move(rcpOf)), next_(next) {
    std::vector<tarn::AttributeDef> defs;
    const moxa_rmf::RMClassDef& d = pimdal::TestClassDef;
    for (std::uint32_t i = 0; i < d.persResAttrCount; ++i)
      defs.push_back({d.pPersResAttrs[i].pName, d.pPersResAttrs[i].dataType, true});
    for (std::uint32_t i = 0; i < d.dynResAttrCount; ++i)
      defs.push_back({d.pDynResAttrs[i].pName, d.pDynResAttrs[i].dataType, false});
    engine_.defineClass(pimdal::kTestClassName, defs);
  }

  // ---- RMEventSink ----
  void attributesChanged(const char* className, const qn_resource_handle* handle, bool persistent,
                         const rm_attribute_value* values, std::uint32_t count) override {
    if (handle != nullptr) {
      tarn::Attributes attrs;
      for (std::uint32_t i = 0; i < count; ++i) {
        const char* name = attrName(persistent, values[i].rm_attribute_id);
        if (name != nullptr) attrs.push_back({name, tarn::Value(values[i].rm_data_type, values[i].rm_value)});
      }
      deliver(engine_.attributesChanged(*handle, attrs));
    }
    if (next_ != nullptr) next_->attributesChanged(className, handle, persistent, values, count);
  }
  // Whether the node published `handle` as a resource it answers for (and
  // did not withdraw it since).
  bool defined(const qn_resource_handle& handle) {
    std::lock_guard<std::mutex> lk(mu_);
    return published_.count(keyOf(handle)) != 0;
  }

  void resourceDefined(const char* className, const qn_resource_handle& handle) override {
    {
      std::lock_guard<std::mutex> lk(mu_);
      published_.insert(keyOf(handle));
    }
    if (moxa_rmf2v::RMAgRcp* rcp = rcpOf_(handle)) {
      tarn::Attributes attrs;
      attrs.push_back({pimdal::kAttrNameAggregateResource, tarn::Value::handle(*rcp->getAggregateHandle())});
      attrs.push_back({qn::attr::kOpState, tarn::Value::u32(static_cast<std::uint32_t>(rcp->getOpState()))});
      deliver(engine_.resourceDefined(className, handle, attrs));
    }
    if (next_ != nullptr) next_->resourceDefined(className, handle);
  }
  void resourceUndefined(const char* className, const qn_resource_handle& handle) override {
    {
      std::lock_guard<std::mutex> lk(mu_);
      published_.erase(keyOf(handle));
    }
    deliver(engine_.resourceUndefined(handle));
    if (next_ != nullptr) next_->resourceUndefined(className, handle);
  }

  // ---- PimdalEventRegistrar ----
  pimdal::PimdalRegResult registerEvent(const char* className, std::uint32_t options, const char* selection,
                                        const char* expression,
                                        std::shared_ptr<pimdal::PimdalEventCallback> callback) override {
    tarn::RegistrationRequest req;
    req.options = options;
    req.expression = expression != nullptr ? expression : "";
    // Registered before the engine answers, so that the first events of the
    // registration find their callback.
    std::unique_lock<std::mutex> lk(mu_);
    tarn::Outcome o = engine_.registerSelection(className != nullptr ? className : "",
                                                selection != nullptr ? selection : "", req);
    pimdal::PimdalRegResult r;
    r.errorNumber = static_cast<int>(o.errnum);
    r.message = o.message;
    if (!o.ok()) return r;
    r.registrationId = o.id;
    regs_[o.id].callback = std::move(callback);
    lk.unlock();
    deliver(std::move(o));
    return r;
  }
  pimdal::PimdalRegResult unregisterEvent(std::uint64_t id) override {
    tarn::Outcome o = engine_.unregister(static_cast<tarn::RegistrationId>(id));
    pimdal::PimdalRegResult r;
    r.errorNumber = static_cast<int>(o.errnum);
    r.message = o.message;
    // A delivery under way still uses the callback: wait until it ended, so
    // that the caller may destroy what the callback refers to.
    std::unique_lock<std::mutex> lk(mu_);
    auto it = regs_.find(id);
    if (it == regs_.end()) return r;
    idle_.wait(lk, [&] { return it->second.busy == 0; });
    regs_.erase(it);
    return r;
  }

  std::size_t registrationCount() const { return engine_.registrationCount(); }

 private:
  struct Registration {
    std::shared_ptr<pimdal::PimdalEventCallback> callback;
    int busy = 0;
  };

  static const char* attrName(bool persistent, rm_attribute_id_t id) {
    const moxa_rmf::RMClassDef& d = pimdal::TestClassDef;
    if (persistent) return id < d.persResAttrCount ? d.pPersResAttrs[id].pName : nullptr;
    return id < d.dynResAttrCount ? d.pDynResAttrs[id].pName : nullptr;
  }

  void deliver(tarn::Outcome&& o) {
    for (tarn::Event& e : o.events) {
      std::shared_ptr<pimdal::PimdalEventCallback> cb;
      {
        std::lock_guard<std::mutex> lk(mu_);
        auto it = regs_.find(e.registrationId);
        if (it == regs_.end()) continue;
        ++it->second.busy;
        cb = it->second.callback;
      }
      pimdal::PimdalEvent ev;
      ev.handle = e.handle;
      for (const tarn::NamedValue& a : e.attrs) {
        pimdal::PimdalEventAttr attr;
        attr.name = a.name;
        attr.type = a.value.type();
        // Scalars only, as the Tarn client hands them to the class.
        if (!RMIsPointerType(attr.type)) attr.value = a.value.raw();
        ev.attributes.push_back(std::move(attr));
      }
      try {
        cb->handleCallback(ev);
      } catch (...) {
        // A callback's failure stays its own; the other registrations still hear the event.
      }
      std::lock_guard<std::mutex> lk(mu_);
      auto it = regs_.find(e.registrationId);
      if (it != regs_.end()) --it->second.busy;
      idle_.notify_all();
    }
  }

  const RcpOf rcpOf_;
  moxa_rmf2v::RMEventSink* const next_;
  tarn::EventEngine engine_;
  std::mutex mu_;
  std::condition_variable idle_;
  std::map<std::uint64_t, Registration> regs_;
  std::set<std::vector<std::uint32_t>> published_;

  static std::vector<std::uint32_t> keyOf(const qn_resource_handle& h) {
    return {h.header, h.id1, h.id2, h.id3, h.id4};
  }
};

}  // namespace pimdal_test

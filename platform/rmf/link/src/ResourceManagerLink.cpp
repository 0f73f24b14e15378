#include "moxa_rmf/ResourceManagerLink.h"

#include <syslog.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <cu_error.h>
#include <cu_handle.h>

#include "tarn/ClientSession.h"
#include "tarn/TarnWire.h"
#include "moxa_rmf/RMClassDef.h"
#include "moxa_rmf/RMDispatcher.h"
#include "moxa_rmf/RMRccp.h"
#include "moxa_rmf/RMResponse.h"
#include "moxa_rmf/RMRmcp.h"
#include "moxa_rmf/RMSession.h"
#include "tarn/tn.h"

namespace tarn {

using namespace wire;
using namespace moxa_rmf2v;

namespace {

constexpr auto kCommandWait = std::chrono::seconds(60);

// What the manager says of a request from moxad it cannot read.
constexpr const char* kRequestNotDecoded = "a request the resource manager cannot decode: ";
constexpr const char* kRequestWithoutTag = "a request from moxad too short to carry its tag";
constexpr const char* kRefusedFormat =
    "tarn: the resource manager %s refuses request %u from moxad: it does not decode (%s)";
constexpr const char* kClosingFormat =
    "tarn: the resource manager %s closes its connection to moxad: %s";
constexpr int kWorkers = 4;

void setError(AnswerRecord& r, const cu_error_t* e) {
  if (e == nullptr) return;
  r.errnum = static_cast<std::uint32_t>(e->cu_error_id);
  if (r.errnum == 0) r.errnum = TN_E_INVALID_ARGUMENT;
  char* msg = nullptr;
  if (cu_get_errmsg_1(e, &msg) == 0 && msg != nullptr) {
    r.message = msg;
    cu_rel_errmsg_1(msg);
  } else if (e->cu_msg_default != nullptr) {
    r.message = e->cu_msg_default;
  }
  if (e->cu_ffdc_id != nullptr) r.ffdcId = e->cu_ffdc_id;
}

// Waits for a command's response. The control point holds the response
// until it has completed it, so it is never let go earlier: a command that
// runs past the usual wait is said in the system log and waited for.
void settle(RMResponse& r) {
  if (r.waitComplete(kCommandWait)) return;
  syslog(LOG_WARNING, "tarn: a command of the resource manager runs longer than %lld seconds",
         static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kCommandWait).count()));
  r.waitComplete();
}

AnswerRecord failed(std::uint32_t errnum, const std::string& msg = {}) {
  AnswerRecord r;
  r.errnum = errnum;
  r.message = msg.empty() ? tn_error_text(errnum) : msg;
  return r;
}

}  // namespace

class ResourceManagerLinkImpl : public RMEventSink {
 public:
  ResourceManagerLinkImpl(RMRmcp* rmcp) : rmcp_(rmcp) {}
  ~ResourceManagerLinkImpl() override { close(); }

  bool connect(const std::vector<std::string>& classNames, std::string* error);
  void close();
  bool connected() const { return session_ && session_->isOpen(); }

  // RMEventSink
  void attributesChanged(const char* className, const qn_resource_handle* handle, bool persistent,
                         const rm_attribute_value* values, std::uint32_t count) override;
  void resourceDefined(const char* className, const qn_resource_handle& handle) override;
  void resourceUndefined(const char* className, const qn_resource_handle& handle) override;

 private:
  struct Work {
    std::uint32_t tag = 0;
    Command cmd;
    bool publish = false;  // publish a new resource instead
  };
  const moxa_rmf::RMClassDef* def(const std::string& cls) {
    auto it = defs_.find(cls);
    return it != defs_.end() ? it->second : nullptr;
  }
  // A request from moxad that does not decode: answered with the protocol
  // error when its tag can be read (true); else false, with `*refusal`
  // saying why the connection ends.
  bool refuseRequest(const std::vector<std::uint8_t>& body, const std::string& why,
                     std::string* refusal);
  void post(Work w);
  void worker();
  std::vector<AnswerRecord> run(const Command& c);
  void publish(const std::string& cls, const qn_resource_handle& h);
  std::vector<Attr> named(const moxa_rmf::RMClassDef& d, bool classAttrs, bool persistent,
                          const std::vector<rm_attribute_value>& values);
  bool ids(const moxa_rmf::RMClassDef& d, bool classAttrs, bool persistent,
           const std::vector<std::string>& names, std::vector<rm_attribute_id_t>* out,
           AnswerRecord* err);
  bool values(const moxa_rmf::RMClassDef& d, bool classAttrs, const std::vector<Attr>& in,
              std::vector<rm_attribute_value>* out, AnswerRecord* err);
  AnswerRecord queryRsrc(const moxa_rmf::RMClassDef& d, const std::string& cls,
                         const qn_resource_handle& h, bool persistent,
                         const std::vector<std::string>& names);

  RMRmcp* const rmcp_;
  std::unique_ptr<ClientSession> session_;
  std::unique_ptr<moxa_rmf::RMSession> rmSession_;
  std::map<std::string, const moxa_rmf::RMClassDef*> defs_;  // written before the hook runs

  std::mutex publishMu_;  // before mu_
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Work> queue_;
  bool stop_ = false;
  std::vector<std::thread> workers_;
  // The latest dynamic values by resource (answers of dynamic queries).
  std::map<std::vector<std::uint32_t>, std::map<std::string, OwnedValue>> dynamic_;
  std::set<std::vector<std::uint32_t>> published_;
};

static std::vector<std::uint32_t> key(const qn_resource_handle& h) {
  return {h.header, h.id1, h.id2, h.id3, h.id4};
}

bool ResourceManagerLinkImpl::connect(const std::vector<std::string>& classNames,
                                      std::string* error) {
  for (const auto& name : classNames) {
    cu_error_t* e = nullptr;
    std::string copy = name;
    RMRccp* rccp = rmcp_->getRccpForCommand(copy.data(), &e);
    if (rccp == nullptr || rccp->getClassDef() == nullptr) {
      if (e != nullptr) cu_rel_error(e);
      *error = "the program serves no class " + name;
      return false;
    }
    defs_[name] = rccp->getClassDef();
  }
  try {
    session_ = std::make_unique<ClientSession>("", kRoleManager, rmcp_->getResourceManagerName());
  } catch (const std::exception& e) {
    *error = e.what();
    return false;
  }
  session_->setFrameHook(
      [this](std::uint16_t type, std::vector<std::uint8_t>& body, std::string* refusal) {
        if (type != kRequest) return true;
        Work w;
        std::string why;
        if (decodeTagged(body, &w.tag, &w.cmd, &why)) {
          post(std::move(w));
          return true;
        }
        return refuseRequest(body, why, refusal);
      },
      nullptr);
  for (int i = 0; i < kWorkers; ++i) workers_.emplace_back([this] { worker(); });
  rmcp_->setEventSink(this);
  if (rmcp_->getRMSession() == nullptr) {
    try {
      rmSession_ = std::make_unique<moxa_rmf::RMSession>();
      rmcp_->setRMSession(rmSession_.get());
    } catch (const std::exception&) {
      // The manager serves without a client session of its own.
    }
  }
  // The resources first, then the classes: once moxad routes a class's
  // commands, registrations on its resources find them.
  for (const auto& [name, d] : defs_) {
    RMEnumResourcesResponse r;
    rmcp_->getDispatcher().enumerateResources(name.c_str(), nullptr, &r);
    settle(r);
    for (const auto& h : r.getHandles()) publish(name, h);
  }
  for (const auto& [name, d] : defs_) {
    ClassDecl decl;
    decl.className = name;
    decl.classId = rmcp_->getClassId(name.c_str());
    decl.properties = d->properties;
    for (std::uint32_t i = 0; i < d->persResAttrCount; ++i) {
      const auto& a = d->pPersResAttrs[i];
      decl.attrs.push_back({a.pName, i, static_cast<std::uint32_t>(a.dataType), a.properties, 1, 0});
    }
    for (std::uint32_t i = 0; i < d->dynResAttrCount; ++i) {
      const auto& a = d->pDynResAttrs[i];
      decl.attrs.push_back({a.pName, i, static_cast<std::uint32_t>(a.dataType), a.properties, 0, 0});
    }
    for (std::uint32_t i = 0; i < d->persClassAttrCount; ++i) {
      const auto& a = d->pPersClassAttrs[i];
      decl.attrs.push_back({a.pName, i, static_cast<std::uint32_t>(a.dataType), a.properties, 1, 1});
    }
    for (std::uint32_t i = 0; i < d->resActionCount; ++i) decl.actions.push_back(d->pResActions[i].pName);
    for (std::uint32_t i = 0; i < d->classActionCount; ++i) {
      decl.classActions.push_back(d->pClassActions[i].pName);
    }
    Writer w;
    const std::uint32_t tag = session_->newRawTag(0);
    w.u32(tag);
    encode(w, decl);
    session_->sendFrame(kRmClass, w.out);
    auto a = session_->waitRaw(tag);
    if (a->errnum() != 0) {
      *error = std::string("moxad refused the class ") + name + ": " + a->message();
      return false;
    }
  }
  return true;
}

void ResourceManagerLinkImpl::close() {
  // The connection first: moxad answers what is still open at once, even
  // while a command of a worker is still running, and a change being sent
  // to moxad fails at once instead of waiting for room on the socket.
  if (session_) session_->close();
  // Then the sink: setEventSink returns once no control point's call to
  // this link is still under way, so none reaches it after it is gone.
  if (rmcp_->getEventSink() == this) rmcp_->setEventSink(nullptr);
  if (rmSession_ && rmcp_->getRMSession() == rmSession_.get()) rmcp_->setRMSession(nullptr);
  {
    std::lock_guard<std::mutex> g(mu_);
    stop_ = true;
    cv_.notify_all();
  }
  for (auto& t : workers_) t.join();
  workers_.clear();
  rmSession_.reset();
}

bool ResourceManagerLinkImpl::refuseRequest(const std::vector<std::uint8_t>& body,
                                            const std::string& why, std::string* refusal) {
  Reader r(body.data(), body.size());
  std::uint32_t tag = 0;
  if (!r.u32(&tag)) {
    *refusal = kRequestWithoutTag;
    syslog(LOG_WARNING, kClosingFormat, rmcp_->getResourceManagerName(), refusal->c_str());
    return false;
  }
  syslog(LOG_WARNING, kRefusedFormat, rmcp_->getResourceManagerName(), tag, why.c_str());
  Writer out;
  out.u32(tag);
  encode(out, std::vector<AnswerRecord>{failed(TN_E_PROTOCOL, kRequestNotDecoded + why)});
  session_->sendFrame(kAnswer, out.out);
  return true;
}

void ResourceManagerLinkImpl::post(Work w) {
  std::lock_guard<std::mutex> g(mu_);
  queue_.push_back(std::move(w));
  cv_.notify_one();
}

void ResourceManagerLinkImpl::worker() {
  for (;;) {
    Work w;
    {
      std::unique_lock<std::mutex> g(mu_);
      cv_.wait(g, [&] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      w = std::move(queue_.front());
      queue_.pop_front();
    }
    if (w.publish) {
      publish(w.cmd.className, w.cmd.handles.front());
      continue;
    }
    std::vector<AnswerRecord> recs = run(w.cmd);
    Writer out;
    out.u32(w.tag);
    // moxad refuses a frame above the limit by closing the connection.
    const bool encoded = encode(out, recs);
    if (!encoded || out.out.size() > kMaxBody) {
      out.out.clear();
      out.u32(w.tag);
      encode(out, std::vector<AnswerRecord>{failed(
                      TN_E_PROTOCOL, encoded ? "the answer is larger than a frame may carry" : "")});
    }
    session_->sendFrame(kAnswer, out.out);
  }
}

std::vector<Attr> ResourceManagerLinkImpl::named(const moxa_rmf::RMClassDef& d, bool classAttrs,
                                                 bool persistent,
                                                 const std::vector<rm_attribute_value>& vals) {
  std::vector<Attr> out;
  for (const auto& v : vals) {
    const char* name = nullptr;
    if (classAttrs) {
      if (persistent && v.rm_attribute_id < d.persClassAttrCount) name = d.pPersClassAttrs[v.rm_attribute_id].pName;
      if (!persistent && v.rm_attribute_id < d.dynClassAttrCount) name = d.pDynClassAttrs[v.rm_attribute_id].pName;
    } else {
      if (persistent && v.rm_attribute_id < d.persResAttrCount) name = d.pPersResAttrs[v.rm_attribute_id].pName;
      if (!persistent && v.rm_attribute_id < d.dynResAttrCount) name = d.pDynResAttrs[v.rm_attribute_id].pName;
    }
    if (name == nullptr) continue;
    out.push_back(Attr{name, v.rm_attribute_id, OwnedValue(v.rm_data_type, v.rm_value)});
  }
  return out;
}

bool ResourceManagerLinkImpl::ids(const moxa_rmf::RMClassDef& d, bool classAttrs, bool persistent,
                                  const std::vector<std::string>& names,
                                  std::vector<rm_attribute_id_t>* out, AnswerRecord* err) {
  std::uint32_t n = 0;
  auto nameAt = [&](std::uint32_t i) -> const char* {
    if (classAttrs) return persistent ? d.pPersClassAttrs[i].pName : d.pDynClassAttrs[i].pName;
    return persistent ? d.pPersResAttrs[i].pName : d.pDynResAttrs[i].pName;
  };
  if (classAttrs) n = persistent ? d.persClassAttrCount : d.dynClassAttrCount;
  else n = persistent ? d.persResAttrCount : d.dynResAttrCount;
  if (names.empty()) {
    for (std::uint32_t i = 0; i < n; ++i) out->push_back(i);
    return true;
  }
  for (const auto& name : names) {
    bool found = false;
    for (std::uint32_t i = 0; i < n && !found; ++i) {
      if (name == nameAt(i)) {
        out->push_back(i);
        found = true;
      }
    }
    if (!found) {
      *err = failed(TN_E_NO_SUCH_ATTRIBUTE, "the class " + std::string(d.pClassName) +
                                                " has no attribute " + name);
      return false;
    }
  }
  return true;
}

bool ResourceManagerLinkImpl::values(const moxa_rmf::RMClassDef& d, bool classAttrs,
                                     const std::vector<Attr>& in,
                                     std::vector<rm_attribute_value>* out, AnswerRecord* err) {
  for (const auto& a : in) {
    std::vector<rm_attribute_id_t> one;
    if (!ids(d, classAttrs, true, {a.name}, &one, err)) return false;
    rm_attribute_value v{};
    v.rm_attribute_id = one.front();
    v.rm_data_type = a.value.type();
    v.rm_value = a.value.value();
    out->push_back(v);
  }
  return true;
}

AnswerRecord ResourceManagerLinkImpl::queryRsrc(const moxa_rmf::RMClassDef& d,
                                                const std::string& cls,
                                                const qn_resource_handle& h, bool persistent,
                                                const std::vector<std::string>& names) {
  AnswerRecord r;
  r.handle = h;
  r.className = cls;
  std::vector<rm_attribute_id_t> wanted;
  if (!ids(d, false, persistent, names, &wanted, &r)) {
    r.handle = h;
    return r;
  }
  if (persistent) {
    RMAttributeValueResponse resp;
    rmcp_->getDispatcher().getResourceAttributes(&h, wanted.data(),
                                                 static_cast<std::uint32_t>(wanted.size()), &resp);
    settle(resp);
    auto errs = resp.getErrors();
    if (!errs.empty() && errs.size() == wanted.size()) setError(r, errs.front().error);
    RMReleaseAnswers(errs);
    auto vals = resp.getValues();
    r.attrs = named(d, false, true, vals);
    RMFreeAttributeValues(vals.data(), static_cast<std::uint32_t>(vals.size()), 0);
    return r;
  }
  std::lock_guard<std::mutex> g(mu_);
  auto it = dynamic_.find(key(h));
  if (it == dynamic_.end()) {
    AnswerRecord f = failed(TN_E_NO_SUCH_RESOURCE);
    f.handle = h;
    return f;
  }
  for (rm_attribute_id_t id : wanted) {
    const char* name = d.pDynResAttrs[id].pName;
    auto v = it->second.find(name);
    if (v != it->second.end()) r.attrs.push_back(Attr{name, id, v->second});
  }
  return r;
}

std::vector<AnswerRecord> ResourceManagerLinkImpl::run(const Command& c) {
  const moxa_rmf::RMClassDef* d = def(c.className);
  if (d == nullptr) return {failed(TN_E_NO_SUCH_CLASS)};
  RMDispatcher& disp = rmcp_->getDispatcher();
  const char* cls = c.className.c_str();
  const qn_resource_handle* h = c.handles.empty() ? nullptr : &c.handles.front();
  const qn_structured_data* input = c.input.type() == QN_SD_PTR ? c.input.value().sd : nullptr;
  AnswerRecord err;
  switch (c.kind) {
    case kValidate: {
      RMValidateResourceHandlesResponse r;
      disp.validateResourceHandles(cls, c.handles.data(), static_cast<std::uint32_t>(c.handles.size()), &r);
      settle(r);
      auto answers = r.getAnswers();
      std::vector<AnswerRecord> out;
      for (auto& a : answers) {
        AnswerRecord rec;
        rec.handle = a.handle;
        if (a.error != nullptr) {
          setError(rec, a.error);
          rec.errnum = TN_E_NO_SUCH_RESOURCE;
        }
        out.push_back(std::move(rec));
      }
      RMReleaseAnswers(answers);
      return out;
    }
    case kEnumerate: {
      RMEnumResourcesResponse r;
      disp.enumerateResources(cls, c.selection.empty() ? nullptr : c.selection.c_str(), &r);
      settle(r);
      AnswerRecord rec;
      cu_error_t* e = r.getError();
      setError(rec, e);
      if (e != nullptr) cu_rel_error(e);
      rec.handles = r.getHandles();
      return {rec};
    }
    case kQueryPRsrc:
    case kQueryDRsrc:
      if (h == nullptr) return {failed(TN_E_INVALID_ARGUMENT)};
      return {queryRsrc(*d, c.className, *h, c.kind == kQueryPRsrc, c.names)};
    case kQueryPSelect:
    case kQueryDSelect: {
      RMEnumResourcesResponse r;
      disp.enumerateResources(cls, c.selection.empty() ? nullptr : c.selection.c_str(), &r);
      settle(r);
      // A selection the manager could not evaluate is its error, not an
      // empty answer.
      if (cu_error_t* e = r.getError()) {
        AnswerRecord rec;
        rec.className = c.className;
        setError(rec, e);
        cu_rel_error(e);
        return {rec};
      }
      std::vector<AnswerRecord> out;
      for (const auto& hh : r.getHandles()) {
        out.push_back(queryRsrc(*d, c.className, hh, c.kind == kQueryPSelect, c.names));
      }
      return out;
    }
    case kQueryPClass: {
      std::vector<rm_attribute_id_t> wanted;
      if (!ids(*d, true, true, c.names, &wanted, &err)) return {err};
      RMAttributeValueResponse r;
      disp.getClassAttributes(cls, wanted.data(), static_cast<std::uint32_t>(wanted.size()), &r);
      settle(r);
      AnswerRecord rec;
      rec.className = c.className;
      auto vals = r.getValues();
      rec.attrs = named(*d, true, true, vals);
      RMFreeAttributeValues(vals.data(), static_cast<std::uint32_t>(vals.size()), 0);
      return {rec};
    }
    case kSetRsrc:
    case kSetClass: {
      std::vector<rm_attribute_value> vals;
      if (!values(*d, c.kind == kSetClass, c.attrs, &vals, &err)) return {err};
      RMAttributeIdResponse r;
      if (c.kind == kSetClass) {
        disp.setClassAttributes(cls, vals.data(), static_cast<std::uint32_t>(vals.size()), &r);
      } else {
        if (h == nullptr) return {failed(TN_E_INVALID_ARGUMENT)};
        disp.setResourceAttributes(h, vals.data(), static_cast<std::uint32_t>(vals.size()), &r);
      }
      settle(r);
      AnswerRecord rec;
      if (h != nullptr) rec.handle = *h;
      auto answers = r.getAnswers();
      for (auto& a : answers) {
        if (a.error != nullptr && rec.errnum == 0) setError(rec, a.error);
      }
      RMReleaseAnswers(answers);
      return {rec};
    }
    case kDefine: {
      std::vector<rm_attribute_value> vals;
      if (!values(*d, false, c.attrs, &vals, &err)) return {err};
      RMDefineResourceResponse r;
      disp.defineResource(cls, vals.data(), static_cast<std::uint32_t>(vals.size()), nullptr, &r);
      settle(r);
      AnswerRecord rec;
      cu_error_t* e = r.getError();
      setError(rec, e);
      if (e != nullptr) cu_rel_error(e);
      auto answers = r.getAnswers();
      const bool made = !answers.empty();
      if (made) rec.handle = answers.front().handle;
      RMReleaseAnswers(answers);
      // Registrations made after the answer find the new resource.
      if (made && rec.errnum == 0) publish(c.className, rec.handle);
      return {rec};
    }
    case kUndefine: {
      RMUndefineResourcesResponse r;
      disp.undefineResources(cls, c.handles.data(), static_cast<std::uint32_t>(c.handles.size()), nullptr, &r);
      settle(r);
      std::vector<AnswerRecord> out;
      auto answers = r.getAnswers();
      for (auto& a : answers) {
        AnswerRecord rec;
        rec.handle = a.handle;
        setError(rec, a.error);
        out.push_back(std::move(rec));
      }
      RMReleaseAnswers(answers);
      if (out.empty()) out.push_back(AnswerRecord{});
      return out;
    }
    case kOnline:
    case kOffline:
    case kReset: {
      if (h == nullptr) return {failed(TN_E_INVALID_ARGUMENT)};
      RMSimpleResponse r;
      if (c.kind == kOnline) disp.online(h, nullptr, 0, input, &r);
      if (c.kind == kOffline) disp.offline(h, c.options, input, &r);
      if (c.kind == kReset) disp.reset(h, input, &r);
      settle(r);
      AnswerRecord rec;
      rec.handle = *h;
      cu_error_t* e = r.getError();
      setError(rec, e);
      if (e != nullptr) cu_rel_error(e);
      return {rec};
    }
    case kAction:
    case kClassAction: {
      const bool classAction = c.kind == kClassAction;
      const std::uint32_t n = classAction ? d->classActionCount : d->resActionCount;
      std::int32_t id = -1;
      for (std::uint32_t i = 0; i < n && id < 0; ++i) {
        const char* name = classAction ? d->pClassActions[i].pName : d->pResActions[i].pName;
        if (c.action == name) id = static_cast<std::int32_t>(i);
      }
      if (id < 0) return {failed(TN_E_NO_SUCH_ACTION, "the class " + c.className + " has no action " + c.action)};
      RMActionResponse r;
      if (classAction) {
        disp.invokeClassAction(cls, id, input, &r);
      } else {
        if (h == nullptr) return {failed(TN_E_INVALID_ARGUMENT)};
        disp.invokeResourceAction(h, id, input, &r);
      }
      settle(r);
      AnswerRecord rec;
      if (h != nullptr) rec.handle = *h;
      cu_error_t* e = r.getError();
      setError(rec, e);
      if (e != nullptr) cu_rel_error(e);
      if (qn_structured_data* out = r.getOutput()) {
        qn_value_t v{};
        v.sd = out;
        rec.output = OwnedValue::adopt(QN_SD_PTR, v);
      }
      return {rec};
    }
    default:
      return {failed(TN_E_INVALID_ARGUMENT, "a command the resource manager does not serve")};
  }
}

void ResourceManagerLinkImpl::publish(const std::string& cls, const qn_resource_handle& h) {
  const moxa_rmf::RMClassDef* d = def(cls);
  if (d == nullptr || !session_) return;
  // Once per resource, and finished before a second caller returns: the
  // answer of a definition waits for it.
  std::lock_guard<std::mutex> once(publishMu_);
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!published_.insert(key(h)).second) return;
  }
  ResourceState s;
  s.className = cls;
  s.handle = h;
  std::vector<rm_attribute_id_t> pids;
  for (std::uint32_t i = 0; i < d->persResAttrCount; ++i) pids.push_back(i);
  {
    RMAttributeValueResponse r;
    rmcp_->getDispatcher().enableResourceNotification(&h, pids.data(), static_cast<std::uint32_t>(pids.size()), &r);
    settle(r);
    RMAttributeValueResponse g;
    rmcp_->getDispatcher().getResourceAttributes(&h, pids.data(), static_cast<std::uint32_t>(pids.size()), &g);
    settle(g);
    auto vals = g.getValues();
    s.attrs = named(*d, false, true, vals);
    RMFreeAttributeValues(vals.data(), static_cast<std::uint32_t>(vals.size()), 0);
  }
  if (d->dynResAttrCount > 0) {
    std::vector<rm_monitoring_data> mon;
    for (std::uint32_t i = 0; i < d->dynResAttrCount; ++i) mon.push_back({i, 0});
    RMAttributeValueResponse r;
    rmcp_->getDispatcher().startMonitoringResource(&h, mon.data(), static_cast<std::uint32_t>(mon.size()), &r);
    settle(r);
    auto vals = r.getValues();
    auto dyn = named(*d, false, false, vals);
    RMFreeAttributeValues(vals.data(), static_cast<std::uint32_t>(vals.size()), 0);
    std::lock_guard<std::mutex> g(mu_);
    auto& cache = dynamic_[key(h)];
    for (auto& a : dyn) {
      cache[a.name] = a.value;
      s.attrs.push_back(std::move(a));
    }
  } else {
    std::lock_guard<std::mutex> g(mu_);
    dynamic_[key(h)];
  }
  Writer w;
  if (encode(w, s)) session_->sendFrame(kRmDefined, w.out);
}

void ResourceManagerLinkImpl::attributesChanged(const char* className,
                                                const qn_resource_handle* handle, bool persistent,
                                                const rm_attribute_value* vals,
                                                std::uint32_t count) {
  const moxa_rmf::RMClassDef* d = def(className != nullptr ? className : "");
  if (d == nullptr || !session_) return;
  ResourceState s;
  s.className = className;
  if (handle != nullptr) s.handle = *handle;
  s.classAttrs = handle == nullptr ? 1 : 0;
  s.attrs = named(*d, handle == nullptr, persistent, std::vector<rm_attribute_value>(vals, vals + count));
  if (handle != nullptr && !persistent) {
    std::lock_guard<std::mutex> g(mu_);
    auto& cache = dynamic_[key(*handle)];
    for (const auto& a : s.attrs) cache[a.name] = a.value;
  }
  Writer w;
  if (encode(w, s)) session_->sendFrame(kRmChanged, w.out);
}

void ResourceManagerLinkImpl::resourceDefined(const char* className, const qn_resource_handle& handle) {
  if (def(className != nullptr ? className : "") == nullptr) return;
  // Published from a worker: the definition's command thread must not wait
  // on the class's own commands.
  Work w;
  w.publish = true;
  w.cmd.className = className;
  w.cmd.handles.push_back(handle);
  post(std::move(w));
}

void ResourceManagerLinkImpl::resourceUndefined(const char* className, const qn_resource_handle& handle) {
  if (def(className != nullptr ? className : "") == nullptr || !session_) return;
  {
    std::lock_guard<std::mutex> g(mu_);
    dynamic_.erase(key(handle));
    published_.erase(key(handle));
  }
  ResourceState s;
  s.className = className;
  s.handle = handle;
  Writer w;
  if (encode(w, s)) session_->sendFrame(kRmUndefined, w.out);
}

// ---------------------------------------------------------------- public

std::unique_ptr<ResourceManagerLink> ResourceManagerLink::connect(
    RMRmcp* rmcp, const std::vector<std::string>& classNames, std::string* error) {
  auto impl = std::make_unique<ResourceManagerLinkImpl>(rmcp);
  if (!impl->connect(classNames, error)) return nullptr;
  return std::unique_ptr<ResourceManagerLink>(new ResourceManagerLink(std::move(impl)));
}

ResourceManagerLink::ResourceManagerLink(std::unique_ptr<ResourceManagerLinkImpl> impl)
    : impl_(std::move(impl)) {}
ResourceManagerLink::~ResourceManagerLink() { close(); }
void ResourceManagerLink::close() {
  if (impl_) impl_->close();
}
bool ResourceManagerLink::isConnected() const { return impl_ && impl_->connected(); }

}  // namespace tarn

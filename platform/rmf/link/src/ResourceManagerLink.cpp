#include "moxa_rmf/ResourceManagerLink.h"

#include <syslog.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include <cu_error.h>
#include <cu_handle.h>
#include <qn/clock.h>
#include <qn/mutex.h>
#include <qn/thread_annotations.h>

#include "tarn/ClientSession.h"
#include "tarn/TarnWire.h"
#include "moxa_rmf/RMAccess.h"
#include "moxa_rmf/RMClassDef.h"
#include "moxa_rmf/RMDispatcher.h"
#include "moxa_rmf/RMErrors.h"
#include "moxa_rmf2v/DomainDefinition.h"
#include "moxa_rmf/RMRccp.h"
#include "moxa_rmf/RMResponse.h"
#include "moxa_rmf/RMRmcp.h"
#include "moxa_rmf/RMSession.h"
#include "tarn/tn.h"

namespace tarn {

using namespace wire;
using namespace moxa_rmf2v;

namespace {

// A command still unanswered after this long is said in the system log (once)
// and still answered when its control point completes it.
constexpr auto kCommandWait = std::chrono::seconds(60);

// What the manager says of a request from moxad it cannot read.
constexpr const char* kRequestNotDecoded = "a request the resource manager cannot decode: ";
constexpr const char* kRequestWithoutTag = "a request from moxad too short to carry its tag";
constexpr const char* kRefusedFormat =
    "tarn: the resource manager %s refuses request %u from moxad: it does not decode (%s)";
constexpr const char* kClosingFormat = "tarn: the resource manager %s closes its connection to moxad: %s";
constexpr const char* kLongFormat =
    "tarn: a command of the resource manager %s runs longer than %lld seconds (request %u)";

void setError(AnswerRecord& r, const cu_error_t* e) {
  if (e == nullptr) return;
  r.errnum = static_cast<std::uint32_t>(e->cu_error_id);
  if (r.errnum == 0) r.errnum = TN_E_INVALID_ARGUMENT;
  r.message = moxa_rmf::RMErrorText(e);
  if (e->cu_ffdc_id != nullptr) r.ffdcId = e->cu_ffdc_id;
  if (r.errnum == TN_E_RUNS_ON_NODE) r.id = RMRunsOnNode(e);
}

// The options a forced removal reaches its class with: the framework's
// structure of one element, {QN_UINT32 1}. A plain removal gets none.
class ForcedRemoval {
 public:
  ForcedRemoval() {
    auto* sd = reinterpret_cast<qn_structured_data*>(bytes_);
    sd->element_count = 1;
    sd->elements[0].data_type = QN_UINT32;
    sd->elements[0].value.u32 = 1;
  }
  const qn_structured_data* get() const { return reinterpret_cast<const qn_structured_data*>(bytes_); }

 private:
  alignas(qn_structured_data) unsigned char bytes_[sizeof(qn_structured_data) + sizeof(qn_sd_element_t)] = {};
};

// The error of a response that has one (released here).
void takeError(AnswerRecord& r, cu_error_t* e) {
  setError(r, e);
  if (e != nullptr) cu_rel_error(e);
}

// Waits for a response on a thread that is not a command thread (the
// connecting thread). The control point holds the response until it has
// completed it, so it is never let go earlier.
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

std::vector<std::uint32_t> key(const qn_resource_handle& h) { return {h.header, h.id1, h.id2, h.id3, h.id4}; }

}  // namespace

std::uint32_t RMRunsOnNode(const cu_error_t* e) {
  if (e == nullptr || static_cast<std::uint32_t>(e->cu_error_id) != TN_E_RUNS_ON_NODE || e->cu_arg_cnt == 0 ||
      e->cu_args == nullptr)
    return 0;
  const cu_error_arg_t& last = e->cu_args[e->cu_arg_cnt - 1];
  if (last.cu_arg_type != CU_ERROR_ARG_INT || last.cu_arg_value.cu_arg_int <= 0) return 0;
  return static_cast<std::uint32_t>(last.cu_arg_value.cu_arg_int);
}

// Commands from moxad are not handed to threads of the link's own: the
// frame's reader gives each to the dispatcher, which runs it on a command
// thread of the control point, and the completion of its response (on the
// thread that completes it) answers moxad or issues the command's next step.
// No thread waits for a control point; a watch thread only notes, in the
// system log, commands that run past kCommandWait.
class ResourceManagerLinkImpl : public RMEventSink {
 public:
  explicit ResourceManagerLinkImpl(RMRmcp* rmcp) : rmcp_(rmcp) {}
  ~ResourceManagerLinkImpl() override { close(); }

  // `session` null: a connection of its own to moxad's socket, checked
  // against the domain definition's groups; else that session and `access`.
  bool connect(const std::vector<std::string>& classNames, std::unique_ptr<ClientSession> session,
               std::shared_ptr<const RMAccessPolicy> access, std::string* error);
  void close();
  bool connected() const { return session_ && session_->isOpen(); }

  // RMEventSink
  void attributesChanged(const char* className, const qn_resource_handle* handle, bool persistent,
                         const rm_attribute_value* values, std::uint32_t count) override;
  void resourceDefined(const char* className, const qn_resource_handle& handle) override;
  void resourceUndefined(const char* className, const qn_resource_handle& handle) override;

 private:
  // One command from moxad, from its frame to its answer.
  struct Flight {
    std::uint32_t tag = 0;
    Command cmd;
    const moxa_rmf::RMClassDef* def = nullptr;
  };
  using FlightPtr = std::shared_ptr<Flight>;
  using Then = std::function<void()>;

  // A publication of a resource to moxad: under way, or done.
  // A publication of a resource whose monitoring the control point sent to
  // another node (this node was not its owner then) holds no values here:
  // once this node owns the resource (a takeover), publishing it again
  // starts its monitoring here.
  struct Publication {
    bool done = false;
    bool monitored = false;     // its dynamic values are reported here
    std::vector<Then> waiting;  // run once it is done
  };

  const moxa_rmf::RMClassDef* def(const std::string& cls) {
    auto it = defs_.find(cls);
    return it != defs_.end() ? it->second : nullptr;
  }
  // A resource's record says the node that owns it, as this manager knows
  // it, so that moxad keeps that node's answer when two nodes answer.
  void sayOwner(const std::string& cls, AnswerRecord& r) {
    auto it = rccps_.find(cls);
    if (r.errnum == 0 && it != rccps_.end()) r.id = it->second->ownerNodeOf(r.handle);
  }
  // Whether the class knows a control point of `h` (the resource exists
  // here).
  bool knowsResource(const std::string& cls, const qn_resource_handle& h) {
    auto it = rccps_.find(cls);
    return it != rccps_.end() && it->second->findRcpByHandle(&h) != nullptr;
  }
  // Whether the dynamic values of `h` are held here: reported since its
  // monitoring started here, or by changes, and not by a publication whose
  // monitoring went to another node.
  bool holdsValues(const qn_resource_handle& h) QN_REQUIRES(mu_) {
    auto p = published_.find(key(h));
    if (p != published_.end() && p->second.done && !p->second.monitored) return false;
    return dynamic_.count(key(h)) != 0;
  }
  // A resource of the class that this node owns (it answers for it) and
  // whose dynamic values it does not hold: its monitoring has to start
  // here before a query can answer it.
  bool ownedWithoutValues(const std::string& cls, const qn_resource_handle& h) {
    {
      qn::MutexLock lk(mu_);
      if (holdsValues(h)) return false;
    }
    auto it = rccps_.find(cls);
    if (it == rccps_.end() || it->second->findRcpByHandle(&h) == nullptr) return false;
    const std::uint32_t owner = it->second->ownerNodeOf(h);
    return owner != 0 && owner == rmcp_->getNodeNumber();
  }
  // The error a class answered beside a new resource's handle: a warning
  // when the class knows the resource now (it is defined: the record
  // keeps errnum 0 and carries the text), else the definition's failure.
  void takeHandleAnswerError(const std::string& cls, AnswerRecord& rec, const cu_error_t* e) {
    if (e == nullptr) return;
    if (!knowsResource(cls, rec.handle)) return setError(rec, e);
    rec.message = moxa_rmf::RMErrorText(e);
    if (e->cu_ffdc_id != nullptr) rec.ffdcId = e->cu_ffdc_id;
  }
  // A request from moxad that does not decode: answered with the protocol
  // error when its tag can be read (true); else false, with `*refusal`
  // saying why the connection ends.
  bool refuseRequest(const std::vector<std::uint8_t>& body, const std::string& why, std::string* refusal);

  // Issues one dispatcher call with a response of type R made here: `issue`
  // hands it to the dispatcher, `done` reads it once complete (on the
  // completing thread) and goes on with the command. The response is freed
  // when the framework lets go of it.
  template <class R, class Issue, class Done>
  void dispatch(Issue issue, Done done);

  void start(std::uint32_t tag, Command cmd);
  void begin(const FlightPtr& f);
  void finish(const FlightPtr& f, std::vector<AnswerRecord> recs);
  // A control point that redirected the command to another node: the
  // command is answered TN_E_RUNS_ON_NODE with that node (true), never as
  // done here.
  bool finishRedirected(const FlightPtr& f, const RMResponse& r);
  void queryPersistent(const FlightPtr& f, const qn_resource_handle& h,
                       std::function<void(AnswerRecord)> then);
  AnswerRecord queryDynamic(const moxa_rmf::RMClassDef& d, const std::string& cls,
                            const qn_resource_handle& h, const std::vector<std::string>& names);
  void querySelect(const FlightPtr& f, std::vector<qn_resource_handle> handles);

  // Publishes a resource to moxad once; `then` (may be empty) runs when the
  // publication is done, also for a caller that finds it under way.
  void publish(const std::string& cls, const qn_resource_handle& h, Then then);
  void publishDynamic(const moxa_rmf::RMClassDef* d, const qn_resource_handle& h,
                      const std::shared_ptr<ResourceState>& state);
  void published(const qn_resource_handle& h, const ResourceState& state, bool monitored);

  std::vector<Attr> named(const moxa_rmf::RMClassDef& d, bool classAttrs, bool persistent,
                          const std::vector<rm_attribute_value>& values);
  bool ids(const moxa_rmf::RMClassDef& d, bool classAttrs, bool persistent,
           const std::vector<std::string>& names, std::vector<rm_attribute_id_t>* out, AnswerRecord* err);
  bool values(const moxa_rmf::RMClassDef& d, bool classAttrs, const std::vector<Attr>& in,
              std::vector<rm_attribute_value>* out, AnswerRecord* err);

  void watch();

  RMRmcp* const rmcp_;
  std::unique_ptr<ClientSession> session_;
  std::unique_ptr<moxa_rmf::RMSession> rmSession_;
  std::map<std::string, const moxa_rmf::RMClassDef*> defs_;  // written before the hook runs
  std::map<std::string, RMRccp*> rccps_;                     // likewise

  qn::Mutex mu_;
  std::condition_variable idle_;     // open_ reached 0 while closing
  std::condition_variable watchCv_;  // the first command after an idle time, or stop_
  // Responses handed to the dispatcher and not yet let go, and the
  // publications under way: close() waits for both to end.
  int open_ QN_GUARDED_BY(mu_) = 0;
  // Commands not yet answered, by tag: when each began, and whether it was
  // said in the system log.
  std::map<std::uint32_t, std::pair<qn::MonoTime, bool>> flights_ QN_GUARDED_BY(mu_);
  bool watching_ QN_GUARDED_BY(mu_) = false;  // the watch thread waits on the clock
  bool stop_ QN_GUARDED_BY(mu_) = false;
  std::thread watch_;
  // The latest dynamic values by resource (answers of dynamic queries).
  std::map<std::vector<std::uint32_t>, std::map<std::string, OwnedValue>> dynamic_ QN_GUARDED_BY(mu_);
  std::map<std::vector<std::uint32_t>, Publication> published_ QN_GUARDED_BY(mu_);
};

bool ResourceManagerLinkImpl::connect(const std::vector<std::string>& classNames,
                                      std::unique_ptr<ClientSession> session,
                                      std::shared_ptr<const RMAccessPolicy> access, std::string* error) {
  const bool ownSession = session == nullptr;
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
    rccps_[name] = rccp;
  }
  if (ownSession) {
    try {
      session_ = std::make_unique<ClientSession>("", kRoleManager, rmcp_->getResourceManagerName());
    } catch (const std::exception& e) {
      *error = e.what();
      return false;
    }
  } else {
    session_ = std::move(session);
    rmcp_->getDispatcher().setAccessPolicy(std::move(access));
  }
  // Who may do what: the groups the domain's definition names (or the
  // usual ones), looked up now.
  if (ownSession) {
    const DomainReadResult domain = readDomainDefinition();
    std::string clientGroup, adminGroup;
    if (domain.status == DomainReadStatus::Ok) {
      clientGroup = domain.domain.clientGroup;
      adminGroup = domain.domain.adminGroup;
    }
    rmcp_->getDispatcher().setAccessPolicy(
        std::make_shared<const RMAccessPolicy>(RMAccessPolicy::byNames(clientGroup, adminGroup)));
  }
  watch_ = std::thread([this] { watch(); });
  session_->setFrameHook(
      [this](std::uint16_t type, std::vector<std::uint8_t>& body, std::string* refusal) {
        if (type != kRequest) return true;
        std::uint32_t tag = 0;
        Command cmd;
        std::string why;
        if (decodeTagged(body, &tag, &cmd, &why)) {
          start(tag, std::move(cmd));
          return true;
        }
        return refuseRequest(body, why, refusal);
      },
      nullptr);
  rmcp_->setEventSink(this);
  if (ownSession && rmcp_->getRMSession() == nullptr) {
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
    const auto handles = r.getHandles();
    std::mutex m;
    std::condition_variable cv;
    std::size_t left = handles.size();
    for (const auto& h : handles) {
      publish(name, h, [&] {
        std::lock_guard<std::mutex> g(m);
        if (--left == 0) cv.notify_all();
      });
    }
    std::unique_lock<std::mutex> g(m);
    cv.wait(g, [&] { return left == 0; });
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
    for (std::uint32_t i = 0; i < d->dynClassAttrCount; ++i) {
      const auto& a = d->pDynClassAttrs[i];
      decl.attrs.push_back({a.pName, i, static_cast<std::uint32_t>(a.dataType), a.properties, 0, 1});
    }
    for (std::uint32_t i = 0; i < d->resActionCount; ++i) {
      decl.actions.push_back(d->pResActions[i].pName);
      if (d->pResActions[i].effect == moxa_rmf::RM_ACTION_READS_ONLY)
        decl.readingActions.push_back(d->pResActions[i].pName);
    }
    for (std::uint32_t i = 0; i < d->classActionCount; ++i) {
      decl.classActions.push_back(d->pClassActions[i].pName);
      if (d->pClassActions[i].effect == moxa_rmf::RM_ACTION_READS_ONLY)
        decl.readingClassActions.push_back(d->pClassActions[i].pName);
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
  // while a command is still running, and a change being sent to moxad
  // fails at once instead of waiting for room on the socket.
  if (session_) session_->close();
  // Then the sink: setEventSink returns once no control point's call to
  // this link is still under way, so none reaches it after it is gone.
  if (rmcp_->getEventSink() == this) rmcp_->setEventSink(nullptr);
  if (rmSession_ && rmcp_->getRMSession() == rmSession_.get()) rmcp_->setRMSession(nullptr);
  {
    // The commands under way reach this link when they complete: wait for
    // them (a command runs as long as its control point takes).
    qn::MutexLock lk(mu_);
    stop_ = true;
    watchCv_.notify_all();
    while (open_ != 0) lk.wait(idle_);
  }
  if (watch_.joinable()) watch_.join();
  rmSession_.reset();
}

bool ResourceManagerLinkImpl::refuseRequest(const std::vector<std::uint8_t>& body, const std::string& why,
                                            std::string* refusal) {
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

template <class R, class Issue, class Done>
void ResourceManagerLinkImpl::dispatch(Issue issue, Done done) {
  auto* r = new R();
  {
    qn::MutexLock lk(mu_);
    ++open_;
  }
  r->setCompletionCallback([this, done = std::move(done)](RMResponse& resp) mutable {
    try {
      done(static_cast<R&>(resp));
    } catch (const std::exception& e) {
      syslog(LOG_ERR, "tarn: the resource manager %s cannot answer a command: %s",
             rmcp_->getResourceManagerName(), e.what());
    }
  });
  r->setLetGoCallback([this, r] {
    delete r;
    qn::MutexLock lk(mu_);
    if (--open_ == 0 && stop_) idle_.notify_all();
  });
  issue(r);
}

void ResourceManagerLinkImpl::start(std::uint32_t tag, Command cmd) {
  auto f = std::make_shared<Flight>();
  f->tag = tag;
  f->cmd = std::move(cmd);
  f->def = def(f->cmd.className);
  {
    qn::MutexLock lk(mu_);
    flights_[tag] = {qn::clock().now(), false};
    // The watch thread is told only when it is not looking already, so
    // that a command costs it nothing.
    if (!watching_) watchCv_.notify_one();
  }
  try {
    begin(f);
  } catch (const std::exception& e) {
    finish(f, {failed(TN_E_NO_MEMORY, e.what())});
  }
}

bool ResourceManagerLinkImpl::finishRedirected(const FlightPtr& f, const RMResponse& r) {
  if (!r.isRedirected()) return false;
  const std::uint32_t node = rmcp_->getNodeNumber(r.getRedirectNodeId());
  AnswerRecord rec = failed(TN_E_RUNS_ON_NODE, "the command runs on node " + std::to_string(node));
  if (!f->cmd.handles.empty()) rec.handle = f->cmd.handles.front();
  rec.id = node;
  finish(f, {std::move(rec)});
  return true;
}

void ResourceManagerLinkImpl::finish(const FlightPtr& f, std::vector<AnswerRecord> recs) {
  Writer out;
  out.u32(f->tag);
  // moxad refuses a frame above the limit by closing the connection.
  const bool encoded = encode(out, recs);
  if (!encoded || out.out.size() > kMaxBody) {
    out.out.clear();
    out.u32(f->tag);
    encode(out, std::vector<AnswerRecord>{
                    failed(TN_E_PROTOCOL, encoded ? "the answer is larger than a frame may carry" : "")});
  }
  session_->sendFrame(kAnswer, out.out);
  qn::MutexLock lk(mu_);
  flights_.erase(f->tag);
}

void ResourceManagerLinkImpl::begin(const FlightPtr& f) {
  const Command& c = f->cmd;
  const moxa_rmf::RMClassDef* d = f->def;
  if (d == nullptr) return finish(f, {failed(TN_E_NO_SUCH_CLASS)});
  // Checked against the caller moxad names (its client's peer credentials).
  RMDispatcher disp = rmcp_->getDispatcher().forCaller(RMCaller{c.uid, c.gid});
  const char* cls = c.className.c_str();
  const qn_resource_handle* h = c.handles.empty() ? nullptr : &c.handles.front();
  const qn_structured_data* input = c.input.type() == QN_SD_PTR ? c.input.value().sd : nullptr;
  const auto n = [](const auto& v) { return static_cast<std::uint32_t>(v.size()); };
  AnswerRecord err;
  switch (c.kind) {
    case kValidate:
      return dispatch<RMValidateResourceHandlesResponse>(
          [&](auto* r) { disp.validateResourceHandles(cls, c.handles.data(), n(c.handles), r); },
          [this, f](RMValidateResourceHandlesResponse& r) {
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
            finish(f, std::move(out));
          });
    case kEnumerate:
      return dispatch<RMEnumResourcesResponse>(
          [&](auto* r) {
            disp.enumerateResources(cls, c.selection.empty() ? nullptr : c.selection.c_str(), r);
          },
          [this, f](RMEnumResourcesResponse& r) {
            AnswerRecord rec;
            takeError(rec, r.getError());
            rec.handles = r.getHandles();
            finish(f, {std::move(rec)});
          });
    case kQueryPRsrc:
      if (h == nullptr) return finish(f, {failed(TN_E_INVALID_ARGUMENT)});
      return queryPersistent(f, *h, [this, f](AnswerRecord rec) { finish(f, {std::move(rec)}); });
    case kQueryDRsrc:
      if (h == nullptr) return finish(f, {failed(TN_E_INVALID_ARGUMENT)});
      if (ownedWithoutValues(c.className, *h)) {
        // Its monitoring starts here first; the answer is what it reports.
        const qn_resource_handle handle = *h;
        return publish(c.className, handle, [this, f, handle] {
          finish(f, {queryDynamic(*f->def, f->cmd.className, handle, f->cmd.names)});
        });
      }
      return finish(f, {queryDynamic(*d, c.className, *h, c.names)});
    case kQueryPSelect:
    case kQueryDSelect:
      return dispatch<RMEnumResourcesResponse>(
          [&](auto* r) {
            disp.enumerateResources(cls, c.selection.empty() ? nullptr : c.selection.c_str(), r);
          },
          [this, f](RMEnumResourcesResponse& r) {
            // A selection the manager could not evaluate is its error, not
            // an empty answer.
            if (cu_error_t* e = r.getError()) {
              AnswerRecord rec;
              rec.className = f->cmd.className;
              takeError(rec, e);
              return finish(f, {std::move(rec)});
            }
            querySelect(f, r.getHandles());
          });
    case kQueryPClass: {
      std::vector<rm_attribute_id_t> wanted;
      if (!ids(*d, true, true, c.names, &wanted, &err)) return finish(f, {err});
      return dispatch<RMAttributeValueResponse>(
          [&](auto* r) { disp.getClassAttributes(cls, wanted.data(), n(wanted), r); },
          [this, f](RMAttributeValueResponse& r) {
            AnswerRecord rec;
            rec.className = f->cmd.className;
            auto vals = r.getValues();
            rec.attrs = named(*f->def, true, true, vals);
            RMFreeAttributeValues(vals.data(), static_cast<std::uint32_t>(vals.size()), 0);
            finish(f, {std::move(rec)});
          });
    }
    case kQueryDClass: {
      // A class's dynamic values are what its monitoring reports: starting
      // it answers with the current values (a class that reports only on
      // one node redirects there), and later changes reach moxad as they
      // happen.
      std::vector<rm_attribute_id_t> wanted;
      if (!ids(*d, true, false, c.names, &wanted, &err)) return finish(f, {err});
      std::vector<rm_monitoring_data> mon;
      for (rm_attribute_id_t id : wanted) mon.push_back({id, 0});
      return dispatch<RMAttributeValueResponse>(
          [&](auto* r) { disp.startMonitoringClass(cls, mon.data(), n(mon), r); },
          [this, f](RMAttributeValueResponse& r) {
            if (finishRedirected(f, r)) return;
            AnswerRecord rec;
            rec.className = f->cmd.className;
            auto errs = r.getErrors();
            auto vals = r.getValues();
            if (vals.empty() && !errs.empty()) setError(rec, errs.front().error);
            RMReleaseAnswers(errs);
            rec.attrs = named(*f->def, true, false, vals);
            RMFreeAttributeValues(vals.data(), static_cast<std::uint32_t>(vals.size()), 0);
            finish(f, {std::move(rec)});
          });
    }
    case kSetRsrc:
    case kSetClass: {
      std::vector<rm_attribute_value> vals;
      if (!values(*d, c.kind == kSetClass, c.attrs, &vals, &err)) return finish(f, {err});
      if (c.kind == kSetRsrc && h == nullptr) return finish(f, {failed(TN_E_INVALID_ARGUMENT)});
      return dispatch<RMAttributeIdResponse>(
          [&](auto* r) {
            if (c.kind == kSetClass)
              disp.setClassAttributes(cls, vals.data(), n(vals), r);
            else
              disp.setResourceAttributes(h, vals.data(), n(vals), r);
          },
          [this, f](RMAttributeIdResponse& r) {
            if (finishRedirected(f, r)) return;
            AnswerRecord rec;
            if (!f->cmd.handles.empty()) rec.handle = f->cmd.handles.front();
            auto answers = r.getAnswers();
            for (auto& a : answers) {
              if (a.error != nullptr && rec.errnum == 0) setError(rec, a.error);
            }
            RMReleaseAnswers(answers);
            finish(f, {std::move(rec)});
          });
    }
    case kDefine: {
      std::vector<rm_attribute_value> vals;
      if (!values(*d, false, c.attrs, &vals, &err)) return finish(f, {err});
      return dispatch<RMDefineResourceResponse>(
          [&](auto* r) { disp.defineResource(cls, vals.data(), n(vals), nullptr, r); },
          [this, f](RMDefineResourceResponse& r) {
            // A class whose definitions only one node makes names it.
            if (finishRedirected(f, r)) return;
            AnswerRecord rec;
            takeError(rec, r.getError());
            auto answers = r.getAnswers();
            const bool made = !answers.empty();
            if (made) {
              rec.handle = answers.front().handle;
              if (rec.errnum == 0) takeHandleAnswerError(f->cmd.className, rec, answers.front().error);
            }
            RMReleaseAnswers(answers);
            if (!made && rec.errnum == 0) {
              // No handle and no error is no definition: never a success.
              return finish(f, {failed(TN_E_PROTOCOL, "the resource manager answered no handle")});
            }
            if (!made || rec.errnum != 0) return finish(f, {std::move(rec)});
            // Registrations made after the answer find the new resource.
            const qn_resource_handle handle = rec.handle;
            publish(f->cmd.className, handle,
                    [this, f, rec = std::move(rec)]() mutable { finish(f, {std::move(rec)}); });
          });
    }
    case kUndefine: {
      const ForcedRemoval force;
      const qn_structured_data* options = (c.options & TN_UNDEFINE_OPTS_FORCE) != 0 ? force.get() : nullptr;
      return dispatch<RMUndefineResourcesResponse>(
          [&](auto* r) { disp.undefineResources(cls, c.handles.data(), n(c.handles), options, r); },
          [this, f](RMUndefineResourcesResponse& r) {
            if (finishRedirected(f, r)) return;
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
            finish(f, std::move(out));
          });
    }
    case kOnline:
    case kOffline:
    case kReset:
      if (h == nullptr) return finish(f, {failed(TN_E_INVALID_ARGUMENT)});
      return dispatch<RMSimpleResponse>(
          [&](auto* r) {
            if (c.kind == kOnline) disp.online(h, nullptr, 0, input, r);
            if (c.kind == kOffline) disp.offline(h, c.options, input, r);
            if (c.kind == kReset) disp.reset(h, input, r);
          },
          [this, f](RMSimpleResponse& r) {
            if (finishRedirected(f, r)) return;
            AnswerRecord rec;
            rec.handle = f->cmd.handles.front();
            takeError(rec, r.getError());
            finish(f, {std::move(rec)});
          });
    case kAction:
    case kClassAction: {
      const bool classAction = c.kind == kClassAction;
      const std::uint32_t count = classAction ? d->classActionCount : d->resActionCount;
      std::int32_t id = -1;
      for (std::uint32_t i = 0; i < count && id < 0; ++i) {
        const char* name = classAction ? d->pClassActions[i].pName : d->pResActions[i].pName;
        if (c.action == name) id = static_cast<std::int32_t>(i);
      }
      if (id < 0) {
        return finish(
            f, {failed(TN_E_NO_SUCH_ACTION, "the class " + c.className + " has no action " + c.action)});
      }
      if (!classAction && h == nullptr) return finish(f, {failed(TN_E_INVALID_ARGUMENT)});
      return dispatch<RMActionResponse>(
          [&](auto* r) {
            if (classAction)
              disp.invokeClassAction(cls, id, input, r);
            else
              disp.invokeResourceAction(h, id, input, r);
          },
          [this, f](RMActionResponse& r) {
            if (finishRedirected(f, r)) return;
            AnswerRecord rec;
            if (!f->cmd.handles.empty()) rec.handle = f->cmd.handles.front();
            takeError(rec, r.getError());
            if (qn_structured_data* out = r.getOutput()) {
              qn_value_t v{};
              v.sd = out;
              rec.output = OwnedValue::adopt(QN_SD_PTR, v);
            }
            finish(f, {std::move(rec)});
          });
    }
    default:
      return finish(f, {failed(TN_E_INVALID_ARGUMENT, "a command the resource manager does not serve")});
  }
}

void ResourceManagerLinkImpl::queryPersistent(const FlightPtr& f, const qn_resource_handle& h,
                                              std::function<void(AnswerRecord)> then) {
  RMDispatcher disp = rmcp_->getDispatcher().forCaller(RMCaller{f->cmd.uid, f->cmd.gid});
  AnswerRecord r;
  r.handle = h;
  r.className = f->cmd.className;
  std::vector<rm_attribute_id_t> wanted;
  if (!ids(*f->def, false, true, f->cmd.names, &wanted, &r)) {
    r.handle = h;
    return then(std::move(r));
  }
  const auto count = static_cast<std::uint32_t>(wanted.size());
  dispatch<RMAttributeValueResponse>(
      [&](auto* resp) { disp.getResourceAttributes(&h, wanted.data(), count, resp); },
      [this, f, count, r = std::move(r), then = std::move(then)](RMAttributeValueResponse& resp) mutable {
        auto errs = resp.getErrors();
        if (!errs.empty() && errs.size() == count) setError(r, errs.front().error);
        RMReleaseAnswers(errs);
        auto vals = resp.getValues();
        r.attrs = named(*f->def, false, true, vals);
        RMFreeAttributeValues(vals.data(), static_cast<std::uint32_t>(vals.size()), 0);
        sayOwner(f->cmd.className, r);
        then(std::move(r));
      });
}

AnswerRecord ResourceManagerLinkImpl::queryDynamic(const moxa_rmf::RMClassDef& d, const std::string& cls,
                                                   const qn_resource_handle& h,
                                                   const std::vector<std::string>& names) {
  AnswerRecord r;
  r.handle = h;
  r.className = cls;
  std::vector<rm_attribute_id_t> wanted;
  if (!ids(d, false, false, names, &wanted, &r)) {
    r.handle = h;
    return r;
  }
  bool cached = false;
  {
    qn::MutexLock lk(mu_);
    auto it = dynamic_.find(key(h));
    if (holdsValues(h)) {
      cached = true;
      for (rm_attribute_id_t id : wanted) {
        const char* name = d.pDynResAttrs[id].pName;
        auto v = it->second.find(name);
        if (v != it->second.end()) r.attrs.push_back(Attr{name, id, v->second});
      }
    }
  }
  // A resource whose control point came with a replicated commit was never
  // published here: the class knows it, and its values are the owner's to
  // give (the record names the owner, whose answer moxad keeps). Asked
  // outside the link's lock: the class takes its own.
  if (!cached && !knowsResource(cls, h)) {
    AnswerRecord f = failed(TN_E_NO_SUCH_RESOURCE);
    f.handle = h;
    return f;
  }
  sayOwner(cls, r);
  if (!cached && r.id != 0 && r.id == rmcp_->getNodeNumber()) {
    // The owner without values: an empty record would read as the true
    // state. Its monitoring is started (again) here and the caller hears
    // that the values are not there yet.
    publish(cls, h, nullptr);
    AnswerRecord f = failed(TN_E_VALUE_NOT_AVAILABLE,
                            "the dynamic attributes of the resource have no values on its node yet: its "
                            "monitoring is starting");
    f.handle = h;
    f.id = r.id;
    return f;
  }
  return r;
}

void ResourceManagerLinkImpl::querySelect(const FlightPtr& f, std::vector<qn_resource_handle> handles) {
  if (f->cmd.kind == kQueryDSelect || handles.empty()) {
    std::vector<AnswerRecord> out;
    for (const auto& hh : handles) out.push_back(queryDynamic(*f->def, f->cmd.className, hh, f->cmd.names));
    return finish(f, std::move(out));
  }
  // Every resource at once; the last answer in sends them all, in the
  // order of the enumeration.
  struct Gather {
    std::vector<AnswerRecord> recs;
    std::atomic<std::size_t> left{0};
  };
  auto g = std::make_shared<Gather>();
  g->recs.resize(handles.size());
  g->left = handles.size();
  for (std::size_t i = 0; i < handles.size(); ++i) {
    queryPersistent(f, handles[i], [this, f, g, i](AnswerRecord rec) {
      g->recs[i] = std::move(rec);
      if (g->left.fetch_sub(1, std::memory_order_acq_rel) == 1) finish(f, std::move(g->recs));
    });
  }
}
bool ResourceManagerLinkImpl::ids(const moxa_rmf::RMClassDef& d, bool classAttrs, bool persistent,
                                  const std::vector<std::string>& names, std::vector<rm_attribute_id_t>* out,
                                  AnswerRecord* err) {
  std::uint32_t n = 0;
  auto nameAt = [&](std::uint32_t i) -> const char* {
    if (classAttrs) return persistent ? d.pPersClassAttrs[i].pName : d.pDynClassAttrs[i].pName;
    return persistent ? d.pPersResAttrs[i].pName : d.pDynResAttrs[i].pName;
  };
  if (classAttrs)
    n = persistent ? d.persClassAttrCount : d.dynClassAttrCount;
  else
    n = persistent ? d.persResAttrCount : d.dynResAttrCount;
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
      *err = failed(TN_E_NO_SUCH_ATTRIBUTE,
                    "the class " + std::string(d.pClassName) + " has no attribute " + name);
      return false;
    }
  }
  return true;
}

bool ResourceManagerLinkImpl::values(const moxa_rmf::RMClassDef& d, bool classAttrs,
                                     const std::vector<Attr>& in, std::vector<rm_attribute_value>* out,
                                     AnswerRecord* err) {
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

std::vector<Attr> ResourceManagerLinkImpl::named(const moxa_rmf::RMClassDef& d, bool classAttrs,
                                                 bool persistent,
                                                 const std::vector<rm_attribute_value>& vals) {
  std::vector<Attr> out;
  for (const auto& v : vals) {
    const char* name = nullptr;
    if (classAttrs) {
      if (persistent && v.rm_attribute_id < d.persClassAttrCount)
        name = d.pPersClassAttrs[v.rm_attribute_id].pName;
      if (!persistent && v.rm_attribute_id < d.dynClassAttrCount)
        name = d.pDynClassAttrs[v.rm_attribute_id].pName;
    } else {
      if (persistent && v.rm_attribute_id < d.persResAttrCount)
        name = d.pPersResAttrs[v.rm_attribute_id].pName;
      if (!persistent && v.rm_attribute_id < d.dynResAttrCount)
        name = d.pDynResAttrs[v.rm_attribute_id].pName;
    }
    if (name == nullptr) continue;
    out.push_back(Attr{name, v.rm_attribute_id, OwnedValue(v.rm_data_type, v.rm_value)});
  }
  return out;
}

void ResourceManagerLinkImpl::publish(const std::string& cls, const qn_resource_handle& h, Then then) {
  const moxa_rmf::RMClassDef* d = def(cls);
  if (d == nullptr || !session_) {
    if (then) then();
    return;
  }
  bool done = false;
  Then now;  // `then`, when the publication is done already
  {
    qn::MutexLock lk(mu_);
    auto [it, first] = published_.try_emplace(key(h));
    // Once per resource; a caller that finds it under way goes on when it
    // is done. One whose monitoring went to another node is made again.
    bool start = first;
    if (it->second.done && !it->second.monitored) {
      it->second.done = false;
      start = true;
    }
    done = it->second.done;
    if (done) {
      now = std::move(then);
    } else {
      if (then) it->second.waiting.push_back(std::move(then));
      if (!start) return;
      ++open_;  // the publication itself, until published()
    }
  }
  if (done) {
    if (now) now();
    return;
  }
  // Notifications on, the persistent values, then (for a class with
  // dynamic attributes) monitoring, whose answer carries their values.
  auto state = std::make_shared<ResourceState>();
  state->className = cls;
  state->handle = h;
  auto pids = std::make_shared<std::vector<rm_attribute_id_t>>();
  for (std::uint32_t i = 0; i < d->persResAttrCount; ++i) pids->push_back(i);
  const auto count = static_cast<std::uint32_t>(pids->size());
  dispatch<RMAttributeValueResponse>(
      [&](auto* r) { rmcp_->getDispatcher().enableResourceNotification(&h, pids->data(), count, r); },
      [this, d, h, state, pids, count](RMAttributeValueResponse&) {
        dispatch<RMAttributeValueResponse>(
            [&](auto* r) { rmcp_->getDispatcher().getResourceAttributes(&h, pids->data(), count, r); },
            [this, d, h, state](RMAttributeValueResponse& g) {
              auto vals = g.getValues();
              state->attrs = named(*d, false, true, vals);
              RMFreeAttributeValues(vals.data(), static_cast<std::uint32_t>(vals.size()), 0);
              publishDynamic(d, h, state);
            });
      });
}

void ResourceManagerLinkImpl::publishDynamic(const moxa_rmf::RMClassDef* d, const qn_resource_handle& h,
                                             const std::shared_ptr<ResourceState>& state) {
  if (d->dynResAttrCount == 0) {
    {
      qn::MutexLock lk(mu_);
      dynamic_[key(h)];
    }
    return published(h, *state, true);
  }
  std::vector<rm_monitoring_data> mon;
  for (std::uint32_t i = 0; i < d->dynResAttrCount; ++i) mon.push_back({i, 0});
  dispatch<RMAttributeValueResponse>(
      [&](auto* r) {
        rmcp_->getDispatcher().startMonitoringResource(&h, mon.data(), static_cast<std::uint32_t>(mon.size()),
                                                       r);
      },
      [this, d, h, state](RMAttributeValueResponse& r) {
        // A control point that sends its monitoring to another node (the
        // owner), or that refuses every attribute, reported nothing: its
        // values are not held here, so no empty cache answers for them.
        auto errs = r.getErrors();
        auto vals = r.getValues();
        const bool monitored = !r.isRedirected() && !(vals.empty() && !errs.empty());
        RMReleaseAnswers(errs);
        auto dyn = named(*d, false, false, vals);
        RMFreeAttributeValues(vals.data(), static_cast<std::uint32_t>(vals.size()), 0);
        if (monitored) {
          qn::MutexLock lk(mu_);
          auto& cache = dynamic_[key(h)];
          for (auto& a : dyn) {
            cache[a.name] = a.value;
            state->attrs.push_back(std::move(a));
          }
        }
        published(h, *state, monitored);
      });
}

void ResourceManagerLinkImpl::published(const qn_resource_handle& h, const ResourceState& state,
                                        bool monitored) {
  Writer w;
  if (encode(w, state)) session_->sendFrame(kRmDefined, w.out);
  std::vector<Then> waiting;
  {
    qn::MutexLock lk(mu_);
    auto it = published_.find(key(h));
    if (it != published_.end()) {
      it->second.done = true;
      it->second.monitored = monitored;
      waiting.swap(it->second.waiting);
    }
  }
  for (auto& then : waiting) then();
  qn::MutexLock lk(mu_);
  if (--open_ == 0 && stop_) idle_.notify_all();
}

void ResourceManagerLinkImpl::attributesChanged(const char* className, const qn_resource_handle* handle,
                                                bool persistent, const rm_attribute_value* vals,
                                                std::uint32_t count) {
  const moxa_rmf::RMClassDef* d = def(className != nullptr ? className : "");
  if (d == nullptr || !session_) return;
  ResourceState s;
  s.className = className;
  if (handle != nullptr) s.handle = *handle;
  s.classAttrs = handle == nullptr ? 1 : 0;
  s.attrs = named(*d, handle == nullptr, persistent, std::vector<rm_attribute_value>(vals, vals + count));
  if (handle != nullptr && !persistent) {
    qn::MutexLock lk(mu_);
    auto& cache = dynamic_[key(*handle)];
    for (const auto& a : s.attrs) cache[a.name] = a.value;
  }
  Writer w;
  if (encode(w, s)) session_->sendFrame(kRmChanged, w.out);
}

void ResourceManagerLinkImpl::resourceDefined(const char* className, const qn_resource_handle& handle) {
  // Its steps go to the command threads behind the definition's own: the
  // definition's command thread does not wait for them.
  if (def(className != nullptr ? className : "") != nullptr) publish(className, handle, nullptr);
}

void ResourceManagerLinkImpl::resourceUndefined(const char* className, const qn_resource_handle& handle) {
  if (def(className != nullptr ? className : "") == nullptr || !session_) return;
  {
    qn::MutexLock lk(mu_);
    dynamic_.erase(key(handle));
    auto it = published_.find(key(handle));
    // One still under way finishes on its own; a later definition of the
    // same handle publishes anew.
    if (it != published_.end() && it->second.done) published_.erase(it);
  }
  ResourceState s;
  s.className = className;
  s.handle = handle;
  Writer w;
  if (encode(w, s)) session_->sendFrame(kRmUndefined, w.out);
}

void ResourceManagerLinkImpl::watch() {
  qn::MutexLock lk(mu_);
  while (!stop_) {
    if (flights_.empty()) {
      watching_ = false;
      lk.wait(watchCv_);
      continue;
    }
    watching_ = true;
    // The oldest command not yet said decides when to look again.
    const qn::MonoTime now = qn::clock().now();
    qn::MonoTime next = now + kCommandWait;
    for (auto& [tag, flight] : flights_) {
      auto& [began, said] = flight;
      if (said) continue;
      if (now - began >= kCommandWait) {
        said = true;
        syslog(LOG_WARNING, kLongFormat, rmcp_->getResourceManagerName(),
               static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kCommandWait).count()),
               tag);
      } else if (began + kCommandWait < next) {
        next = began + kCommandWait;
      }
    }
    lk.waitUntil(watchCv_, next);
  }
}
// ---------------------------------------------------------------- public

std::unique_ptr<ResourceManagerLink> ResourceManagerLink::connect(RMRmcp* rmcp,
                                                                  const std::vector<std::string>& classNames,
                                                                  std::string* error) {
  auto impl = std::make_unique<ResourceManagerLinkImpl>(rmcp);
  if (!impl->connect(classNames, nullptr, nullptr, error)) return nullptr;
  return std::unique_ptr<ResourceManagerLink>(new ResourceManagerLink(std::move(impl)));
}

std::unique_ptr<ResourceManagerLink> ResourceManagerLink::connect(
    RMRmcp* rmcp, const std::vector<std::string>& classNames, std::unique_ptr<ClientSession> session,
    std::shared_ptr<const RMAccessPolicy> access, std::string* error) {
  auto impl = std::make_unique<ResourceManagerLinkImpl>(rmcp);
  if (!impl->connect(classNames, std::move(session), std::move(access), error)) return nullptr;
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

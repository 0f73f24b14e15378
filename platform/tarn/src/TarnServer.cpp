#include "tarn/TarnServer.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <set>
#include <thread>

#include <cu_handle.h>
#include <qn/root_path.h>

#include "ClientSession.h"
#include "TarnWire.h"
#include "tarn/EventEngine.h"
#include "tarn/tn.h"

namespace tarn {

using namespace wire;

namespace {

constexpr const char* kPeerDomainClass = "Quor.PeerDomain";
constexpr const char* kPeerNodeClass = "Quor.PeerNode";
constexpr std::uint16_t kPeerDomainClassId = 0x0001;
constexpr std::uint16_t kPeerNodeClassId = 0x0002;
constexpr const char* kAttrName = "Name";
constexpr const char* kAttrOpState = "OpState";
constexpr const char* kAttrOpQuorumState = "OpQuorumState";
constexpr const char* kAttrNodeList = "NodeList";
constexpr const char* kAttrNodeIDs = "NodeIDs";
constexpr const char* kAttrVersion = "MOXAVersion";
constexpr const char* kAttrClassVersions = "ClassVersions";
constexpr const char* kAttrUsability = "OpUsabilityState";
constexpr const char* kAttrQuorumType = "QuorumType";
constexpr const char* kAttrCritRsrc = "CritRsrcProtMethod";
// OpQuorumState values.
constexpr std::uint32_t kQuorumHas = 0;
constexpr std::uint32_t kQuorumNone = 2;

Attr u32Attr(const char* name, std::uint32_t v) {
  qn_value_t q{};
  q.u32 = v;
  return Attr{name, 0, OwnedValue(QN_UINT32, q)};
}
Attr textAttr(const char* name, const std::string& s) {
  qn_value_t q{};
  q.str = const_cast<char*>(s.c_str());
  return Attr{name, 0, OwnedValue(QN_CHAR_PTR, q)};
}
Attr arrayAttr(const char* name, qn_data_type_t type, const std::vector<qn_value_t>& elems) {
  qn_array_t* a = RMMakeArray(type, elems.data(), static_cast<std::uint32_t>(elems.size()));
  qn_value_t q{};
  q.array = a;
  return Attr{name, 0, a != nullptr ? OwnedValue::adopt(type, q) : OwnedValue()};
}

tarn::Value toValue(const OwnedValue& v) { return tarn::Value(v.type(), v.value()); }
OwnedValue fromValue(const tarn::Value& v) { return OwnedValue(v.type(), v.raw()); }

tarn::Attributes toAttributes(const std::vector<Attr>& in) {
  tarn::Attributes out;
  for (const auto& a : in) {
    if (!a.value.empty()) out.push_back(tarn::NamedValue{a.name, toValue(a.value)});
  }
  return out;
}

std::uint32_t mapEngineError(std::uint32_t e) {
  switch (e) {
    case 0: return 0;
    case kErrNoSuchResource: return TN_E_NO_SUCH_RESOURCE;
    case kErrNoSuchRegistration: return TN_E_NO_SUCH_REGISTRATION;
    case kErrNoSuchClass: return TN_E_NO_SUCH_CLASS;
    case kErrUnknownAttribute: return TN_E_NO_SUCH_ATTRIBUTE;
    case kErrBadArgument: return TN_E_INVALID_ARGUMENT;
    default: return TN_E_BAD_EXPRESSION;
  }
}

struct HandleLess {
  bool operator()(const qn_resource_handle& a, const qn_resource_handle& b) const {
    return cu_rsrcs_compare_1(&a, &b) < 0;
  }
};

}  // namespace

struct TarnServer::Impl {
  struct Conn {
    int fd = -1;
    std::uint64_t id = 0;
    std::uint32_t uid = 0xffffffffu;
    std::uint32_t gid = 0xffffffffu;
    std::int32_t pid = 0;
    bool hello = false;
    std::uint32_t role = 0;
    std::string name;
    FrameReader reader;
    std::set<RegistrationId> regs;
  };
  struct ServedClass {
    std::uint64_t conn = 0;  // 0: served by the server itself
    ClassDecl decl;
  };
  struct Forward {
    std::uint64_t client = 0;
    std::uint32_t clientTag = 0;
    std::uint64_t rm = 0;
    std::uint16_t kind = 0;
  };
  struct Reg {
    std::uint64_t conn = 0;
    std::string className;
  };

  explicit Impl(TarnServerConfig c) : config(std::move(c)) {}

  TarnServerConfig config;
  std::string path;
  int listenFd = -1;
  int wakeRead = -1;
  int wakeWrite = -1;
  std::thread thread;
  std::atomic<bool> stopping{false};

  // Owned by the server thread.
  std::map<std::uint64_t, std::unique_ptr<Conn>> conns;
  std::uint64_t nextConn = 1;
  std::map<std::string, ServedClass> classes;
  std::map<std::uint32_t, std::string> classById;
  std::map<std::uint32_t, Forward> forwards;
  std::uint32_t nextTag = 1;
  std::map<RegistrationId, Reg> regs;
  std::vector<Event> queued;  // events made by the current step
  std::unique_ptr<EventEngine> engine;
  qn_resource_handle domainHandle{};
  std::map<std::uint32_t, qn_resource_handle> nodeHandles;  // by node number
  std::map<qn_resource_handle, std::string, HandleLess> frameworkResources;
  MembershipView view;

  // ---- framework classes ----
  std::vector<Attr> domainAttrs() const;
  std::vector<Attr> nodeAttrs(const TarnNode& n) const;
  void defineFramework();
  void applyView(const MembershipView& v);

  // ---- I/O ----
  void loop();
  void accept();
  void readable(Conn& c);
  void closeConn(std::uint64_t id, const std::string& why);
  bool send(Conn& c, FrameType type, const std::vector<std::uint8_t>& body);
  void answer(Conn& c, std::uint32_t tag, const std::vector<AnswerRecord>& recs);
  void answerError(Conn& c, std::uint32_t tag, std::uint32_t errnum, const std::string& msg);
  void flushEvents();

  // ---- frames ----
  bool handle(Conn& c, std::uint16_t type, std::vector<std::uint8_t>& body, std::string* why);
  void command(Conn& c, std::uint32_t tag, Command cmd);
  void frameworkCommand(Conn& c, std::uint32_t tag, const Command& cmd);
  void registration(Conn& c, std::uint32_t tag, const Command& cmd);
  std::string classOf(const Command& cmd) const;
};

// ---------------------------------------------------------------- framework

std::vector<Attr> TarnServer::Impl::domainAttrs() const {
  std::uint32_t q = kQuorumNone;
  if (view.known) q = view.quorate ? kQuorumHas : kQuorumNone;
  const bool inDomain = config.clusterName != "IW";
  return {textAttr(kAttrName, config.clusterName), u32Attr(kAttrOpState, inDomain ? 1u : 2u),
          u32Attr(kAttrOpQuorumState, q)};
}

std::vector<Attr> TarnServer::Impl::nodeAttrs(const TarnNode& n) const {
  bool online = false;
  for (std::uint32_t o : view.onlineNodes) online = online || o == n.nodeNumber;
  qn_value_t id{};
  id.u64 = n.nodeId;
  qn_value_t num{};
  num.u32 = n.nodeNumber;
  std::vector<Attr> out;
  out.push_back(textAttr(kAttrName, n.nodeName));
  out.push_back(arrayAttr(kAttrNodeList, QN_UINT32_ARRAY, {num}));
  out.push_back(arrayAttr(kAttrNodeIDs, QN_UINT64_ARRAY, {id}));
  out.push_back(textAttr(kAttrVersion, config.version));
  out.push_back(arrayAttr(kAttrClassVersions, QN_CHAR_PTR_ARRAY, {}));
  out.push_back(u32Attr(kAttrOpState, online ? 1u : 2u));
  out.push_back(u32Attr(kAttrUsability, online ? 1u : 2u));
  return out;
}

void TarnServer::Impl::defineFramework() {
  ClassDecl d;
  d.className = kPeerDomainClass;
  d.classId = kPeerDomainClassId;
  d.attrs = {{kAttrName, 0, QN_CHAR_PTR, 0, 1, 0},
             {kAttrOpState, 0, QN_UINT32, 0, 0, 0},
             {kAttrOpQuorumState, 1, QN_UINT32, 0, 0, 0}};
  classes[kPeerDomainClass] = ServedClass{0, d};
  classById[kPeerDomainClassId] = kPeerDomainClass;
  ClassDecl n;
  n.className = kPeerNodeClass;
  n.classId = kPeerNodeClassId;
  n.attrs = {{kAttrName, 0, QN_CHAR_PTR, 0, 1, 0},
             {kAttrNodeList, 1, QN_UINT32_ARRAY, 0, 1, 0},
             {kAttrNodeIDs, 2, QN_UINT64_ARRAY, 0, 1, 0},
             {kAttrVersion, 3, QN_CHAR_PTR, 0, 1, 0},
             {kAttrClassVersions, 4, QN_CHAR_PTR_ARRAY, 0, 1, 0},
             {kAttrOpState, 0, QN_UINT32, 0, 0, 0},
             {kAttrUsability, 1, QN_UINT32, 0, 0, 0},
             {kAttrQuorumType, 0, QN_UINT32, 0, 1, 1},
             {kAttrCritRsrc, 1, QN_UINT32, 0, 1, 1}};
  n.classValues.push_back(u32Attr(kAttrQuorumType, config.quorumType));
  n.classValues.push_back(u32Attr(kAttrCritRsrc, config.critRsrcProtMethod));
  classes[kPeerNodeClass] = ServedClass{0, n};
  classById[kPeerNodeClassId] = kPeerNodeClass;

  std::vector<AttributeDef> defs;
  for (const auto& a : n.attrs) {
    if (a.classAttr == 0) defs.push_back({a.name, static_cast<qn_data_type_t>(a.dataType), a.persistent != 0});
  }
  engine->defineClass(kPeerNodeClass, defs, toAttributes(n.classValues));
  defs.clear();
  for (const auto& a : d.attrs) defs.push_back({a.name, static_cast<qn_data_type_t>(a.dataType), a.persistent != 0});
  engine->defineClass(kPeerDomainClass, defs);

  cu_mk_resource_handle_1(kPeerDomainClassId, 0, 0, 0, 1, &domainHandle);
  frameworkResources[domainHandle] = kPeerDomainClass;
  engine->resourceDefined(kPeerDomainClass, domainHandle, toAttributes(domainAttrs()));
  for (const TarnNode& node : config.nodes) {
    qn_resource_handle h{};
    cu_mk_resource_handle_1(kPeerNodeClassId, node.nodeId, 1, 0, node.nodeNumber, &h);
    nodeHandles[node.nodeNumber] = h;
    frameworkResources[h] = kPeerNodeClass;
    engine->resourceDefined(kPeerNodeClass, h, toAttributes(nodeAttrs(node)));
  }
}

void TarnServer::Impl::applyView(const MembershipView& v) {
  view = v;
  for (const TarnNode& node : config.nodes) {
    auto attrs = nodeAttrs(node);
    std::vector<Attr> dyn;
    for (auto& a : attrs) {
      if (a.name == kAttrOpState || a.name == kAttrUsability) dyn.push_back(std::move(a));
    }
    engine->attributesChanged(nodeHandles[node.nodeNumber], toAttributes(dyn));
  }
  auto d = domainAttrs();
  engine->attributesChanged(domainHandle, toAttributes({d[2]}));
}

// ---------------------------------------------------------------- I/O

bool TarnServer::Impl::send(Conn& c, FrameType type, const std::vector<std::uint8_t>& body) {
  return writeAll(c.fd, frame(type, body));
}

void TarnServer::Impl::answer(Conn& c, std::uint32_t tag, const std::vector<AnswerRecord>& recs) {
  Writer w;
  w.u32(tag);
  if (!encode(w, recs)) {
    answerError(c, tag, TN_E_PROTOCOL, "an answer that cannot be encoded");
    return;
  }
  send(c, kAnswer, w.out);
}

void TarnServer::Impl::answerError(Conn& c, std::uint32_t tag, std::uint32_t errnum,
                                   const std::string& msg) {
  std::vector<AnswerRecord> recs(1);
  recs[0].errnum = errnum;
  recs[0].message = msg.empty() ? tn_error_text(errnum) : msg;
  Writer w;
  w.u32(tag);
  encode(w, recs);
  send(c, kAnswer, w.out);
}

void TarnServer::Impl::flushEvents() {
  std::vector<Event> events;
  events.swap(queued);
  timeval tv{};
  ::gettimeofday(&tv, nullptr);
  for (Event& e : events) {
    auto it = regs.find(e.registrationId);
    if (it == regs.end()) continue;
    auto cit = conns.find(it->second.conn);
    if (cit == conns.end()) continue;
    WireEvent ev;
    ev.regId = e.registrationId;
    ev.flags = e.flags;
    ev.timeSec = static_cast<std::uint64_t>(tv.tv_sec);
    ev.timeUsec = static_cast<std::uint32_t>(tv.tv_usec);
    ev.handle = e.handle;
    ev.className = e.className;
    ev.nodeName = config.local.nodeName;
    ev.classEvent = (e.handle.header == 0 && e.handle.id1 == 0 && e.handle.id2 == 0 &&
                     e.handle.id3 == 0 && e.handle.id4 == 0)
                        ? 1
                        : 0;
    for (auto& a : e.attrs) ev.attrs.push_back(Attr{a.name, 0, fromValue(a.value)});
    Writer w;
    if (!encode(w, ev)) continue;
    send(*cit->second, kEvent, w.out);
  }
}

void TarnServer::Impl::loop() {
  while (!stopping.load()) {
    std::vector<pollfd> fds;
    std::vector<std::uint64_t> ids;
    fds.push_back({wakeRead, POLLIN, 0});
    fds.push_back({listenFd, POLLIN, 0});
    for (auto& [id, c] : conns) {
      fds.push_back({c->fd, POLLIN, 0});
      ids.push_back(id);
    }
    const int rc = ::poll(fds.data(), fds.size(), -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      syslog(LOG_ERR, "tarn: poll: %s", std::strerror(errno));
      return;
    }
    if (fds[0].revents != 0) return;
    if (fds[1].revents & POLLIN) accept();
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (fds[i + 2].revents == 0) continue;
      auto it = conns.find(ids[i]);
      if (it != conns.end()) readable(*it->second);
    }
  }
}

void TarnServer::Impl::accept() {
  const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    ::close(fd);
    return;
  }
  auto c = std::make_unique<Conn>();
  c->fd = fd;
  c->id = nextConn++;
  c->uid = cred.uid;
  c->gid = cred.gid;
  c->pid = cred.pid;
  conns[c->id] = std::move(c);
}

void TarnServer::Impl::readable(Conn& c) {
  std::uint8_t buf[65536];
  const ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (n <= 0) {
    closeConn(c.id, "");
    return;
  }
  c.reader.feed(buf, static_cast<std::size_t>(n));
  std::uint16_t type = 0;
  std::vector<std::uint8_t> body;
  std::string why;
  const std::uint64_t id = c.id;
  while (c.reader.next(&type, &body, &why)) {
    std::string bad;
    if (!handle(c, type, body, &bad)) {
      flushEvents();
      closeConn(id, bad);
      return;
    }
    flushEvents();
    if (conns.find(id) == conns.end()) return;
  }
  if (!why.empty()) closeConn(id, "malformed frame: " + why);
}

void TarnServer::Impl::closeConn(std::uint64_t id, const std::string& why) {
  auto it = conns.find(id);
  if (it == conns.end()) return;
  std::unique_ptr<Conn> c = std::move(it->second);
  conns.erase(it);
  if (!why.empty()) {
    syslog(LOG_WARNING, "tarn: closing the connection of pid %d (uid %u, %s): %s", c->pid, c->uid,
           c->name.c_str(), why.c_str());
  }
  ::close(c->fd);
  // Its registrations end.
  for (RegistrationId r : c->regs) {
    engine->unregister(r);
    regs.erase(r);
  }
  queued.clear();
  // Requests it forwarded are answered no more; requests it served fail.
  std::set<std::string> lostClasses;
  for (auto cit = classes.begin(); cit != classes.end();) {
    if (cit->second.conn == id) {
      lostClasses.insert(cit->first);
      classById.erase(cit->second.decl.classId);
      cit = classes.erase(cit);
    } else {
      ++cit;
    }
  }
  for (auto fit = forwards.begin(); fit != forwards.end();) {
    if (fit->second.client == id) {
      fit->second.client = 0;  // the answer is dropped when it comes
      ++fit;
    } else if (fit->second.rm == id) {
      auto client = conns.find(fit->second.client);
      if (client != conns.end()) {
        answerError(*client->second, fit->second.clientTag, TN_E_RM_UNAVAILABLE,
                    "the resource manager " + c->name + " went away");
      }
      fit = forwards.erase(fit);
    } else {
      ++fit;
    }
  }
  if (lostClasses.empty()) return;
  timeval tv{};
  ::gettimeofday(&tv, nullptr);
  for (auto& [rid, reg] : regs) {
    if (lostClasses.count(reg.className) == 0) continue;
    auto client = conns.find(reg.conn);
    if (client == conns.end()) continue;
    WireEvent ev;
    ev.regId = rid;
    ev.errnum = TN_E_RM_UNAVAILABLE;
    ev.message = "the resource manager " + c->name + " went away";
    ev.timeSec = static_cast<std::uint64_t>(tv.tv_sec);
    ev.timeUsec = static_cast<std::uint32_t>(tv.tv_usec);
    ev.className = reg.className;
    ev.nodeName = config.local.nodeName;
    Writer w;
    encode(w, ev);
    send(*client->second, kEvent, w.out);
  }
}

// ---------------------------------------------------------------- frames

bool TarnServer::Impl::handle(Conn& c, std::uint16_t type, std::vector<std::uint8_t>& body,
                              std::string* why) {
  if (!c.hello) {
    Hello h;
    if (type != kHello || !decodeBody(body, &h, why)) {
      if (why->empty()) *why = "the first frame is not a hello";
      return false;
    }
    if (h.role != kRoleClient && h.role != kRoleManager) {
      *why = "unknown role " + std::to_string(h.role);
      return false;
    }
    // Only root may serve classes: a manager's answers are trusted.
    if (h.role == kRoleManager && c.uid != 0 && c.uid != ::geteuid()) {
      *why = "a resource manager that does not run as root";
      return false;
    }
    c.hello = true;
    c.role = h.role;
    c.name = h.name;
    HelloAck ack;
    ack.nodeNumber = config.local.nodeNumber;
    ack.nodeName = config.local.nodeName;
    ack.clusterName = config.clusterName;
    Writer w;
    encode(w, ack);
    send(c, kHelloAck, w.out);
    return true;
  }
  switch (type) {
    case kRequest: {
      std::uint32_t tag = 0;
      Command cmd;
      if (!decodeTagged(body, &tag, &cmd, why)) return false;
      command(c, tag, std::move(cmd));
      return true;
    }
    case kAnswer: {
      if (c.role != kRoleManager) {
        *why = "an answer from a client";
        return false;
      }
      std::uint32_t tag = 0;
      std::vector<AnswerRecord> recs;
      if (!decodeTagged(body, &tag, &recs, why)) return false;
      auto it = forwards.find(tag);
          if (it == forwards.end() || it->second.rm != c.id) return true;  // late or foreign: dropped
      const Forward f = it->second;
      forwards.erase(it);
      auto client = conns.find(f.client);
      if (client != conns.end()) answer(*client->second, f.clientTag, recs);
      return true;
    }
    case kRmClass: {
      if (c.role != kRoleManager) {
        *why = "a class from a client";
        return false;
      }
      std::uint32_t tag = 0;
      ClassDecl d;
      if (!decodeTagged(body, &tag, &d, why)) return false;
      auto it = classes.find(d.className);
      if (d.className.empty() || (it != classes.end() && it->second.conn != c.id)) {
        answerError(c, tag, TN_E_INVALID_ARGUMENT,
                    "the class " + d.className + " is served by another resource manager");
        return true;
      }
      std::vector<AttributeDef> defs;
      for (const auto& a : d.attrs) {
        if (a.classAttr == 0) {
          defs.push_back({a.name, static_cast<qn_data_type_t>(a.dataType), a.persistent != 0});
        }
      }
      Outcome o = engine->defineClass(d.className, defs, toAttributes(d.classValues));
      classById[d.classId] = d.className;
      const std::string name = d.className;
      classes[name] = ServedClass{c.id, std::move(d)};
      answer(c, tag, {AnswerRecord{}});
      return true;
    }
    case kRmDefined:
    case kRmUndefined:
    case kRmChanged: {
      if (c.role != kRoleManager) {
        *why = "a resource report from a client";
        return false;
      }
      ResourceState s;
      if (!decodeBody(body, &s, why)) return false;
      auto it = classes.find(s.className);
      if (it == classes.end() || it->second.conn != c.id) return true;  // not its class: ignored
      if (type == kRmDefined) {
        Outcome o = engine->resourceDefined(s.className, s.handle, toAttributes(s.attrs));
        // Known already (the manager came back): its values are news.
        if (!o.ok()) engine->attributesChanged(s.handle, toAttributes(s.attrs));
      } else if (type == kRmUndefined) {
        engine->resourceUndefined(s.handle);
      } else if (s.classAttrs != 0) {
        engine->classAttributesChanged(s.className, toAttributes(s.attrs));
      } else {
        engine->attributesChanged(s.handle, toAttributes(s.attrs));
      }
      return true;
    }
    default:
      *why = "an unexpected frame of type " + std::to_string(type);
      return false;
  }
}

std::string TarnServer::Impl::classOf(const Command& cmd) const {
  if (!cmd.className.empty()) return cmd.className;
  if (cmd.handles.empty()) return {};
  auto it = classById.find(cu_get_resource_class_id(&cmd.handles.front()));
  return it != classById.end() ? it->second : std::string();
}

void TarnServer::Impl::command(Conn& c, std::uint32_t tag, Command cmd) {
  // The caller's identity is the socket's, whatever the frame says.
  cmd.uid = c.uid;
  cmd.gid = c.gid;
  switch (cmd.kind) {
    case kClassName: {
      AnswerRecord r;
      auto it = classById.find(cmd.classId);
      if (it == classById.end()) {
        r.errnum = TN_E_NO_SUCH_CLASS;
        r.message = tn_error_text(TN_E_NO_SUCH_CLASS);
      } else {
        r.className = it->second;
      }
      answer(c, tag, {r});
      return;
    }
    case kQdefClass: {
      std::vector<AnswerRecord> recs;
      auto add = [&](const std::string& name) {
        AnswerRecord r;
        auto it = classes.find(name);
        if (it == classes.end()) {
          r.errnum = TN_E_NO_SUCH_CLASS;
          r.message = tn_error_text(TN_E_NO_SUCH_CLASS);
          r.className = name;
        } else {
          r.className = name;
          r.classId = it->second.decl.classId;
          r.properties = it->second.decl.properties;
          auto cit = conns.find(it->second.conn);
          r.name = cit != conns.end() ? cit->second->name : "moxad";
        }
        recs.push_back(std::move(r));
      };
      if (cmd.names.empty()) {
        for (const auto& [name, sc] : classes) add(name);
      } else {
        for (const auto& n : cmd.names) add(n);
      }
      answer(c, tag, recs);
      return;
    }
    case kQdefPAttr:
    case kQdefDAttr: {
      auto it = classes.find(cmd.className);
      if (it == classes.end()) {
        answerError(c, tag, TN_E_NO_SUCH_CLASS, "");
        return;
      }
      const bool persistent = cmd.kind == kQdefPAttr;
      const bool resourceAttrs = cmd.options != 0;
      std::vector<AnswerRecord> recs;
      for (const auto& a : it->second.decl.attrs) {
        if ((a.persistent != 0) != persistent || (a.classAttr == 0) != resourceAttrs) continue;
        if (!cmd.names.empty()) {
          bool wanted = false;
          for (const auto& n : cmd.names) wanted = wanted || n == a.name;
          if (!wanted) continue;
        }
        AnswerRecord r;
        r.name = a.name;
        r.id = a.id;
        r.dataType = a.dataType;
        r.properties = a.properties;
        recs.push_back(std::move(r));
      }
      answer(c, tag, recs);
      return;
    }
    case kRegHandle:
    case kRegSelect:
    case kRegClass:
    case kUnreg:
      registration(c, tag, cmd);
      return;
    default:
      break;
  }
  const std::string cls = classOf(cmd);
  auto it = classes.find(cls);
  if (it == classes.end()) {
    answerError(c, tag, cmd.handles.empty() ? TN_E_NO_SUCH_CLASS : TN_E_NO_SUCH_RESOURCE, "");
    return;
  }
  if (it->second.conn == 0) {
    frameworkCommand(c, tag, cmd);
    return;
  }
  auto rm = conns.find(it->second.conn);
  if (rm == conns.end()) {
    answerError(c, tag, TN_E_RM_UNAVAILABLE, "");
    return;
  }
  const std::uint32_t fwd = nextTag++;
  if (cmd.className.empty()) cmd.className = cls;
  Writer w;
  w.u32(fwd);
  if (!encode(w, cmd)) {
    answerError(c, tag, TN_E_INVALID_ARGUMENT, "");
    return;
  }
  forwards[fwd] = Forward{c.id, tag, rm->first, cmd.kind};
  if (!send(*rm->second, kRequest, w.out)) {
    // The manager's end is seen by the loop, which answers this request.
  }
}

void TarnServer::Impl::frameworkCommand(Conn& c, std::uint32_t tag, const Command& cmd) {
  const std::string cls = classOf(cmd);
  auto selected = [&](const qn_resource_handle& h) {
    if (cmd.selection.empty()) return true;
    // The framework's classes take the one selection their callers use:
    // Name=="x" (or Name like '%').
    const Value name = engine->currentValue(h, kAttrName);
    const std::string& sel = cmd.selection;
    if (sel.find("like") != std::string::npos) return true;
    const auto q1 = sel.find('"');
    const auto q2 = sel.rfind('"');
    if (name.type() != QN_CHAR_PTR || q1 == std::string::npos || q2 <= q1) return false;
    return sel.substr(q1 + 1, q2 - q1 - 1) == name.raw().str;
  };
  std::vector<qn_resource_handle> all;
  for (const auto& [h, c2] : frameworkResources) {
    if (c2 == cls) all.push_back(h);
  }
  auto known = [&](const qn_resource_handle& h) { return frameworkResources.count(h) != 0; };
  auto attrsOf = [&](const qn_resource_handle& h, bool persistent) {
    AnswerRecord r;
    r.handle = h;
    r.className = cls;
    const auto& decl = classes[cls].decl;
    for (const auto& a : decl.attrs) {
      if ((a.persistent != 0) != persistent || a.classAttr != 0) continue;
      if (!cmd.names.empty()) {
        bool wanted = false;
        for (const auto& n : cmd.names) wanted = wanted || n == a.name;
        if (!wanted) continue;
      }
      const Value v = engine->currentValue(h, a.name);
      if (v.type() != QN_UNKNOWN) r.attrs.push_back(Attr{a.name, a.id, fromValue(v)});
    }
    return r;
  };
  std::vector<AnswerRecord> recs;
  switch (cmd.kind) {
    case kValidate:
      for (const auto& h : cmd.handles) {
        AnswerRecord r;
        r.handle = h;
        if (!known(h)) {
          r.errnum = TN_E_NO_SUCH_RESOURCE;
          r.message = tn_error_text(TN_E_NO_SUCH_RESOURCE);
        }
        recs.push_back(std::move(r));
      }
      break;
    case kEnumerate: {
      AnswerRecord r;
      for (const auto& h : all) {
        if (selected(h)) r.handles.push_back(h);
      }
      recs.push_back(std::move(r));
      break;
    }
    case kQueryPRsrc:
    case kQueryDRsrc:
      if (cmd.handles.empty() || !known(cmd.handles.front())) {
        answerError(c, tag, TN_E_NO_SUCH_RESOURCE, "");
        return;
      }
      recs.push_back(attrsOf(cmd.handles.front(), cmd.kind == kQueryPRsrc));
      break;
    case kQueryPSelect:
    case kQueryDSelect:
      for (const auto& h : all) {
        if (selected(h)) recs.push_back(attrsOf(h, cmd.kind == kQueryPSelect));
      }
      break;
    case kQueryPClass: {
      AnswerRecord r;
      r.className = cls;
      for (const auto& a : classes[cls].decl.classValues) {
        bool wanted = cmd.names.empty();
        for (const auto& n : cmd.names) wanted = wanted || n == a.name;
        if (wanted) r.attrs.push_back(a);
      }
      recs.push_back(std::move(r));
      break;
    }
    default:
      answerError(c, tag, TN_E_NOT_AUTHORIZED, "the framework's classes cannot be changed this way");
      return;
  }
  answer(c, tag, recs);
}

void TarnServer::Impl::registration(Conn& c, std::uint32_t tag, const Command& cmd) {
  if (cmd.kind == kUnreg) {
    auto it = regs.find(cmd.regId);
    if (it == regs.end() || it->second.conn != c.id) {
      answerError(c, tag, TN_E_NO_SUCH_REGISTRATION, "");
      return;
    }
    engine->unregister(cmd.regId);
    regs.erase(it);
    c.regs.erase(cmd.regId);
    AnswerRecord r;
    r.id = cmd.regId;
    answer(c, tag, {r});
    return;
  }
  RegistrationRequest req;
  req.options = cmd.options;
  req.attributeNames = cmd.names;
  req.expression = cmd.expression;
  req.rearmExpression = cmd.rearm;
  Outcome o;
  std::string cls;
  if (cmd.kind == kRegHandle) {
    if (cmd.handles.empty()) {
      answerError(c, tag, TN_E_INVALID_ARGUMENT, "");
      return;
    }
    cls = classOf(cmd);
    o = engine->registerHandle(cmd.handles.front(), req);
  } else if (cmd.kind == kRegSelect) {
    cls = cmd.className;
    o = engine->registerSelection(cmd.className, cmd.selection, req);
  } else {
    cls = cmd.className;
    o = engine->registerClass(cmd.className, req);
  }
  AnswerRecord r;
  if (!o.ok()) {
    r.errnum = mapEngineError(o.errnum);
    r.message = o.message;
    queued.clear();
    answer(c, tag, {r});
    return;
  }
  regs[o.id] = Reg{c.id, cls};
  c.regs.insert(o.id);
  r.id = o.id;
  // The answer goes before the registration's first events (queued).
  answer(c, tag, {r});
}

// ---------------------------------------------------------------- public

TarnServer::TarnServer(TarnServerConfig config) : impl_(std::make_unique<Impl>(std::move(config))) {}
TarnServer::~TarnServer() { stop(); }

std::string TarnServer::socketPath() const { return impl_->path; }

bool TarnServer::start(std::string* error) {
  Impl& s = *impl_;
  s.path = s.config.socketPath.empty() ? qn::rootPath(kTarnSocketPath) : s.config.socketPath;
  // The folder: every missing level, root's own.
  for (std::size_t at = 1; (at = s.path.find('/', at)) != std::string::npos; ++at) {
    ::mkdir(s.path.substr(0, at).c_str(), 0755);
  }
  ::unlink(s.path.c_str());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (s.path.size() >= sizeof addr.sun_path) {
    *error = "socket path too long: " + s.path;
    return false;
  }
  std::memcpy(addr.sun_path, s.path.c_str(), s.path.size() + 1);
  s.listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s.listenFd < 0 || ::bind(s.listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::chmod(s.path.c_str(), 0660) != 0 || ::listen(s.listenFd, 64) != 0) {
    *error = "cannot serve " + s.path + ": " + std::strerror(errno);
    if (s.listenFd >= 0) ::close(s.listenFd);
    s.listenFd = -1;
    return false;
  }
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    *error = std::string("pipe2: ") + std::strerror(errno);
    return false;
  }
  s.wakeRead = p[0];
  s.wakeWrite = p[1];
  s.engine = std::make_unique<EventEngine>([&s](std::vector<Event>&& events) {
    for (auto& e : events) s.queued.push_back(std::move(e));
  });
  if (s.config.nodes.empty()) s.config.nodes.push_back(s.config.local);
  MembershipView v;
  if (s.config.membership != nullptr) {
    v = s.config.membership->current();
  } else {
    v.onlineNodes = {s.config.local.nodeNumber};
    v.quorate = 2 * 1 > s.config.nodes.size();
    v.known = true;
  }
  s.view = v;
  s.defineFramework();
  s.queued.clear();
  s.thread = std::thread([&s] { s.loop(); });
  return true;
}

void TarnServer::stop() {
  Impl& s = *impl_;
  if (!s.thread.joinable()) return;
  s.stopping.store(true);
  const char c = 0;
  (void)!::write(s.wakeWrite, &c, 1);
  s.thread.join();
  for (auto& [id, c2] : s.conns) ::close(c2->fd);
  s.conns.clear();
  ::close(s.listenFd);
  ::close(s.wakeRead);
  ::close(s.wakeWrite);
  ::unlink(s.path.c_str());
}

}  // namespace tarn

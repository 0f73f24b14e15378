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

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <set>
#include <system_error>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <cu_handle.h>
#include <qn/root_path.h>

#include "ClientSession.h"
#include "SelectionMerge.h"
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
// Most a connection may have waiting to be written before it is closed.
constexpr std::size_t kMaxQueued = 64u << 20;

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

AnswerRecord errorRecord(std::uint32_t errnum, const std::string& message) {
  AnswerRecord r;
  r.errnum = errnum;
  r.message = message;
  return r;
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
    std::uint32_t peerNode = 0;  // a peer moxad's requests (no socket of its own)
    std::vector<std::uint8_t> out;  // written as the socket takes it
    std::size_t outPos = 0;
    bool overflow = false;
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
    std::uint64_t fan = 0;  // non-zero: the local part of a fan-out
  };
  struct Reg {
    std::uint64_t conn = 0;
    std::string className;
    std::uint32_t proxy = 0;  // the local part of a proxied registration
  };
  // A command sent to several nodes (or to one other node): its parts'
  // answers are merged into the client's one answer.
  struct FanOut {
    std::uint64_t client = 0;
    std::uint32_t clientTag = 0;
    std::uint16_t kind = 0;
    std::size_t outstanding = 0;
    std::vector<AnswerRecord> recs;
    std::vector<AnswerRecord> errors;
    std::size_t okParts = 0;
    std::uint32_t proxy = 0;  // registrations: the client's id
  };
  struct Part {
    std::uint64_t fan = 0;
    std::uint32_t node = 0;
  };
  // A registration whose parts live on other nodes (and maybe here): the
  // client sees one id; events wait until the client has the answer.
  struct Proxy {
    std::uint64_t conn = 0;
    bool answered = false;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> parts;  // (node, id); node 0: here
    std::vector<WireEvent> buffered;
  };
  class PeerHandler : public PeerLinkHandler {
   public:
    explicit PeerHandler(Impl* s) : s_(s) {}
    void peerFrame(std::uint32_t node, std::vector<std::uint8_t> frame) override {
      s_->post(Inbound{node, 0, std::move(frame)});
    }
    void peerUp(std::uint32_t node) override { s_->post(Inbound{node, 1, {}}); }
    void peerDown(std::uint32_t node) override { s_->post(Inbound{node, 2, {}}); }

   private:
    Impl* s_;
  };
  class ViewListener : public MembershipListener {
   public:
    explicit ViewListener(Impl* s) : s_(s) {}
    void membershipChanged(const MembershipView& v) override {
      std::lock_guard<std::mutex> g(s_->inboxMu);
      s_->pendingView = v;
      s_->hasPendingView = true;
      s_->wake();
    }

   private:
    Impl* s_;
  };
  struct Inbound {
    std::uint32_t node = 0;
    int what = 0;  // 0 frame, 1 up, 2 down
    std::vector<std::uint8_t> frame;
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

  // Other nodes.
  std::unique_ptr<PeerHandler> peerHandler;
  std::unique_ptr<PeerLink> peer;
  std::map<std::uint32_t, std::uint64_t> peerConns;  // node -> its virtual connection
  std::set<std::uint32_t> peersUp;
  std::map<std::uint64_t, FanOut> fanOuts;
  std::uint64_t nextFan = 1;
  std::map<std::uint32_t, Part> peerParts;  // tag sent to a peer
  std::map<std::uint32_t, Proxy> proxies;
  std::uint32_t nextProxy = 0x80000001u;
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> proxyByPart;
  std::unique_ptr<ViewListener> viewListener;
  std::thread pinger;
  std::mutex pingMu;
  std::condition_variable pingCv;

  // Filled by other threads, taken by the server thread.
  std::mutex inboxMu;
  std::deque<Inbound> inbox;
  MembershipView pendingView;
  bool hasPendingView = false;

  void wake() {
    const char b = 1;
    (void)!::write(wakeWrite, &b, 1);
  }
  void post(Inbound in) {
    std::lock_guard<std::mutex> g(inboxMu);
    inbox.push_back(std::move(in));
    wake();
  }
  void takeInbox();
  void peerFrame(std::uint32_t node, std::vector<std::uint8_t>& frame);
  void peerLinkChanged(std::uint32_t node, bool up);
  Conn* peerConn(std::uint32_t node);
  void interimView();
  std::uint32_t nodeOfHandle(const qn_resource_handle& h) const;
  bool isFramework(const std::string& cls) const { return cls == kPeerDomainClass || cls == kPeerNodeClass; }
  std::vector<std::uint32_t> otherNodes() const;
  bool startFanOut(Conn& c, std::uint32_t tag, const Command& cmd, const std::vector<std::uint32_t>& nodes,
                   bool includeLocal);
  void localPart(std::uint64_t fan, const Command& cmd, Conn& c);
  void partDone(std::uint64_t fan, std::uint32_t node, std::vector<AnswerRecord> recs);
  void finishFanOut(std::uint64_t fan);
  void proxyEvent(std::uint32_t proxy, WireEvent ev);
  void dropProxy(std::uint32_t proxy, bool tellPeers);
  std::vector<AnswerRecord> frameworkRecords(const Command& cmd, bool* ok, std::uint32_t* errnum);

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
  void flush(Conn& c);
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
  const auto bytes = frame(type, body);
  if (c.peerNode != 0) {
    std::string error;
    return peer && peer->send(c.peerNode, bytes.data(), bytes.size(), &error);
  }
  // Queued and written as the peer reads: a client that stops reading never
  // stalls the server, and one that falls too far behind is closed.
  if (c.out.size() - c.outPos + bytes.size() > kMaxQueued) {
    c.overflow = true;
    return false;
  }
  c.out.insert(c.out.end(), bytes.begin(), bytes.end());
  flush(c);
  return true;
}

void TarnServer::Impl::flush(Conn& c) {
  while (c.outPos < c.out.size()) {
    const ssize_t n = ::send(c.fd, c.out.data() + c.outPos, c.out.size() - c.outPos,
                             MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      c.outPos += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    c.outPos = c.out.size();  // the peer is gone: the read side sees it
    break;
  }
  if (c.outPos == c.out.size()) {
    c.out.clear();
    c.outPos = 0;
  } else if (c.outPos > (1u << 20)) {
    c.out.erase(c.out.begin(), c.out.begin() + static_cast<std::ptrdiff_t>(c.outPos));
    c.outPos = 0;
  }
}

void TarnServer::Impl::answer(Conn& c, std::uint32_t tag, const std::vector<AnswerRecord>& recs) {
  Writer w;
  w.u32(tag);
  if (!encode(w, recs)) {
    answerError(c, tag, TN_E_PROTOCOL, "an answer that cannot be encoded");
    return;
  }
  // The other end refuses a frame above the limit by closing the connection.
  if (w.out.size() > kMaxBody) {
    answerError(c, tag, TN_E_PROTOCOL, "the answer is larger than a frame may carry");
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
    if (it->second.proxy != 0) {
      proxyEvent(it->second.proxy, std::move(ev));
      continue;
    }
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
    std::vector<std::uint64_t> overflowed;
    for (auto& [id, c] : conns) {
      if (c->overflow) overflowed.push_back(id);
      if (c->fd < 0) continue;
      const short events = static_cast<short>(POLLIN | (c->outPos < c->out.size() ? POLLOUT : 0));
      fds.push_back({c->fd, events, 0});
      ids.push_back(id);
    }
    for (std::uint64_t id : overflowed) {
      closeConn(id, "it does not read what it is sent (more than " + std::to_string(kMaxQueued >> 20) +
                        " MiB waiting)");
    }
    if (!overflowed.empty()) continue;
    const int rc = ::poll(fds.data(), fds.size(), -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      syslog(LOG_ERR, "tarn: poll: %s", std::strerror(errno));
      return;
    }
    if (fds[0].revents != 0) {
      char buf[256];
      (void)!::read(wakeRead, buf, sizeof buf);
      if (stopping.load()) return;
      takeInbox();
      flushEvents();
    }
    if (fds[1].revents & POLLIN) accept();
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (fds[i + 2].revents == 0) continue;
      auto it = conns.find(ids[i]);
      if (it != conns.end() && (fds[i + 2].revents & POLLOUT)) flush(*it->second);
      it = conns.find(ids[i]);
      if (it != conns.end() && (fds[i + 2].revents & ~POLLOUT)) readable(*it->second);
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
  if (c->fd >= 0) ::close(c->fd);
  // Its registrations end, here and on the other nodes.
  for (RegistrationId r : c->regs) {
    engine->unregister(r);
    regs.erase(r);
  }
  std::vector<std::uint32_t> itsProxies;
  for (auto& [pid, p] : proxies) {
    if (p.conn == id) itsProxies.push_back(pid);
  }
  for (std::uint32_t pid : itsProxies) dropProxy(pid, true);
  for (auto& [fid, f] : fanOuts) {
    if (f.client == id) f.client = 0;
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
    } else if (fit->second.rm == id && fit->second.fan != 0) {
      const std::uint64_t fan = fit->second.fan;
      fit = forwards.erase(fit);
      partDone(fan, 0, {errorRecord(TN_E_RM_UNAVAILABLE, "the resource manager " + c->name + " went away")});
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
    if (reg.proxy != 0) {
      // The client knows the registration by its proxy's id.
      proxyEvent(reg.proxy, std::move(ev));
      continue;
    }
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
      if (c.role != kRoleManager && c.peerNode == 0) {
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
      if (f.fan != 0) {
        partDone(f.fan, 0, std::move(recs));
        return true;
      }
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
      // A manager publishes its resources before it registers their class;
      // a class another manager serves is not its to report.
      auto it = classes.find(s.className);
      if (it != classes.end() && it->second.conn != c.id) return true;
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
  // The caller's identity is the socket's, whatever the frame says; a peer
  // moxad (its certificate checked) carries its own client's.
  const bool fromPeer = c.peerNode != 0;
  if (!fromPeer) {
    cmd.uid = c.uid;
    cmd.gid = c.gid;
  }
  const bool spread = !fromPeer && peer && !otherNodes().empty();
  switch (cmd.kind) {
    case kClassName: {
      AnswerRecord r;
      auto it = classById.find(cmd.classId);
      if (it == classById.end() && spread) {
        startFanOut(c, tag, cmd, {otherNodes().front()}, false);
        return;
      }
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
      if (spread) {
        startFanOut(c, tag, cmd, otherNodes(), true);
        return;
      }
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
      if (it == classes.end() && spread) {
        startFanOut(c, tag, cmd, {otherNodes().front()}, false);
        return;
      }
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
  if (spread && !isFramework(cls)) {
    // A resource of another node goes there; a definition for another node
    // too; what asks about every resource asks every node.
    std::uint32_t target = 0;
    if (!cmd.handles.empty()) target = nodeOfHandle(cmd.handles.front());
    if (cmd.kind == kDefine && cmd.nodeNumber != 0) target = cmd.nodeNumber;
    if (target != 0 && target != config.local.nodeNumber) {
      startFanOut(c, tag, cmd, {target}, false);
      return;
    }
    if (cmd.kind == kEnumerate || cmd.kind == kQueryPSelect || cmd.kind == kQueryDSelect) {
      startFanOut(c, tag, cmd, otherNodes(), it != classes.end());
      return;
    }
    if (it == classes.end() && cmd.handles.empty()) {
      startFanOut(c, tag, cmd, {otherNodes().front()}, false);
      return;
    }
  }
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
  bool ok = true;
  std::uint32_t errnum = 0;
  auto recs = frameworkRecords(cmd, &ok, &errnum);
  if (!ok) {
    answerError(c, tag, errnum,
                errnum == TN_E_NOT_AUTHORIZED ? "the framework's classes cannot be changed this way" : "");
    return;
  }
  answer(c, tag, recs);
}

std::vector<AnswerRecord> TarnServer::Impl::frameworkRecords(const Command& cmd, bool* ok,
                                                             std::uint32_t* errnum) {
  *ok = true;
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
        *ok = false;
        *errnum = TN_E_NO_SUCH_RESOURCE;
        return {};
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
      *ok = false;
      *errnum = TN_E_NOT_AUTHORIZED;
      return {};
  }
  return recs;
}

void TarnServer::Impl::registration(Conn& c, std::uint32_t tag, const Command& cmd) {
  const bool spread = c.peerNode == 0 && peer && !otherNodes().empty();
  if (cmd.kind == kUnreg && proxies.count(cmd.regId) != 0) {
    if (proxies[cmd.regId].conn != c.id) {
      answerError(c, tag, TN_E_NO_SUCH_REGISTRATION, "");
      return;
    }
    dropProxy(cmd.regId, true);
    AnswerRecord r;
    r.id = cmd.regId;
    answer(c, tag, {r});
    return;
  }
  if (spread && cmd.kind != kUnreg) {
    const std::string cls = classOf(cmd);
    if (!isFramework(cls)) {
      std::uint32_t target = 0;
      if (cmd.kind == kRegHandle && !cmd.handles.empty()) target = nodeOfHandle(cmd.handles.front());
      if (target != 0 && target != config.local.nodeNumber) {
        startFanOut(c, tag, cmd, {target}, false);
        return;
      }
      if (cmd.kind == kRegSelect) {
        startFanOut(c, tag, cmd, otherNodes(), classes.count(cls) != 0);
        return;
      }
    }
  }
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

// ---------------------------------------------------------------- other nodes

std::uint32_t TarnServer::Impl::nodeOfHandle(const qn_resource_handle& h) const {
  const std::uint64_t id = cu_get_resource_node_id_1(&h);
  for (const TarnNode& n : config.nodes) {
    if (n.nodeId == id) return n.nodeNumber;
  }
  return 0;  // not a node of the domain: here
}

std::vector<std::uint32_t> TarnServer::Impl::otherNodes() const {
  std::vector<std::uint32_t> out;
  for (const TarnNode& n : config.nodes) {
    if (n.nodeNumber != config.local.nodeNumber) out.push_back(n.nodeNumber);
  }
  return out;
}

TarnServer::Impl::Conn* TarnServer::Impl::peerConn(std::uint32_t node) {
  auto it = peerConns.find(node);
  if (it != peerConns.end()) {
    auto c = conns.find(it->second);
    if (c != conns.end()) return c->second.get();
  }
  auto c = std::make_unique<Conn>();
  c->id = nextConn++;
  c->peerNode = node;
  c->hello = true;
  c->role = kRolePeer;
  c->uid = 0;
  c->gid = 0;
  c->name = "moxad of node " + std::to_string(node);
  Conn* raw = c.get();
  peerConns[node] = c->id;
  conns[c->id] = std::move(c);
  return raw;
}

void TarnServer::Impl::takeInbox() {
  std::deque<Inbound> in;
  MembershipView v;
  bool view = false;
  {
    std::lock_guard<std::mutex> g(inboxMu);
    in.swap(inbox);
    view = hasPendingView;
    hasPendingView = false;
    v = pendingView;
  }
  if (view) {
    applyView(v);
    // Out before the frames: a failed registration or a closed peer
    // connection among them clears what is still queued.
    flushEvents();
  }
  for (Inbound& i : in) {
    if (i.what == 0) {
      peerFrame(i.node, i.frame);
    } else {
      peerLinkChanged(i.node, i.what == 1);
    }
    flushEvents();
  }
}

void TarnServer::Impl::interimView() {
  MembershipView v;
  v.known = true;
  v.onlineNodes.push_back(config.local.nodeNumber);
  for (std::uint32_t n : peersUp) v.onlineNodes.push_back(n);
  std::sort(v.onlineNodes.begin(), v.onlineNodes.end());
  v.quorate = 2 * v.onlineNodes.size() > config.nodes.size();
  applyView(v);
}

void TarnServer::Impl::peerLinkChanged(std::uint32_t node, bool up) {
  if (up) {
    peersUp.insert(node);
  } else {
    peersUp.erase(node);
    // What was open on the link is lost.
    std::vector<std::pair<std::uint32_t, Part>> lost;
    for (auto& [tag, part] : peerParts) {
      if (part.node == node) lost.emplace_back(tag, part);
    }
    for (auto& [tag, part] : lost) {
      peerParts.erase(tag);
      partDone(part.fan, node, {errorRecord(TN_E_NODE_UNREACHABLE, tn_error_text(TN_E_NODE_UNREACHABLE))});
    }
    // Registrations through it hear of it once; their part there is gone.
    for (auto& [pid, p] : proxies) {
      bool had = false;
      for (auto it = p.parts.begin(); it != p.parts.end();) {
        if (it->first == node) {
          proxyByPart.erase(*it);
          it = p.parts.erase(it);
          had = true;
        } else {
          ++it;
        }
      }
      if (!had) continue;
      WireEvent ev;
      ev.regId = pid;
      ev.errnum = TN_E_NODE_UNREACHABLE;
      ev.message = "the link to node " + std::to_string(node) + " is down";
      ev.nodeName = config.local.nodeName;
      proxyEvent(pid, std::move(ev));
    }
    // The peer's own registrations here end with its link.
    auto pc = peerConns.find(node);
    if (pc != peerConns.end()) {
      closeConn(pc->second, "");
      peerConns.erase(node);
    }
  }
  if (config.membership == nullptr) interimView();
}

void TarnServer::Impl::peerFrame(std::uint32_t node, std::vector<std::uint8_t>& bytes) {
  FrameReader fr;
  fr.feed(bytes.data(), bytes.size());
  std::uint16_t type = 0;
  std::vector<std::uint8_t> body;
  std::string why;
  if (!fr.next(&type, &body, &why)) {
    syslog(LOG_WARNING, "tarn: a malformed frame from node %u: %s", node,
           why.empty() ? "torn" : why.c_str());
    return;
  }
  if (!peersUp.count(node)) peerLinkChanged(node, true);
  switch (type) {
    case kHello:
      return;  // a probe
    case kRequest: {
      std::uint32_t tag = 0;
      Command cmd;
      if (!decodeTagged(body, &tag, &cmd, &why)) break;
      command(*peerConn(node), tag, std::move(cmd));
      return;
    }
    case kAnswer: {
      std::uint32_t tag = 0;
      std::vector<AnswerRecord> recs;
      if (!decodeTagged(body, &tag, &recs, &why)) break;
      auto it = peerParts.find(tag);
      if (it == peerParts.end() || it->second.node != node) return;  // late: dropped
      const Part part = it->second;
      peerParts.erase(it);
      partDone(part.fan, node, std::move(recs));
      return;
    }
    case kEvent: {
      WireEvent ev;
      if (!decodeBody(body, &ev, &why)) break;
      auto it = proxyByPart.find({node, ev.regId});
      if (it == proxyByPart.end()) return;  // unregistered: dropped
      const std::uint32_t pid = it->second;
      ev.regId = pid;
      proxyEvent(pid, std::move(ev));
      return;
    }
    default:
      why = "an unexpected frame of type " + std::to_string(type);
      break;
  }
  syslog(LOG_WARNING, "tarn: a frame from node %u refused: %s", node, why.c_str());
}

bool TarnServer::Impl::startFanOut(Conn& c, std::uint32_t tag, const Command& cmd,
                                   const std::vector<std::uint32_t>& nodes, bool includeLocal) {
  const std::uint64_t id = nextFan++;
  FanOut& f = fanOuts[id];
  f.client = c.id;
  f.clientTag = tag;
  f.kind = cmd.kind;
  f.outstanding = nodes.size() + (includeLocal ? 1 : 0);
  const bool isReg = cmd.kind == kRegHandle || cmd.kind == kRegSelect || cmd.kind == kRegClass;
  if (isReg) {
    f.proxy = nextProxy++;
    proxies[f.proxy].conn = c.id;
  }
  if (f.outstanding == 0) {
    finishFanOut(id);
    return true;
  }
  for (std::uint32_t node : nodes) {
    const std::uint32_t t = nextTag++;
    Writer w;
    w.u32(t);
    encode(w, cmd);
    peerParts[t] = Part{id, node};
    const auto bytes = frame(kRequest, w.out);
    std::string error;
    if (!peer || !peer->send(node, bytes.data(), bytes.size(), &error)) {
      peerParts.erase(t);
      partDone(id, node, {errorRecord(TN_E_NODE_UNREACHABLE, "node " + std::to_string(node) +
                                                              " cannot be reached: " + error)});
    }
    if (fanOuts.count(id) == 0) return true;
  }
  if (includeLocal) localPart(id, cmd, c);
  return true;
}

void TarnServer::Impl::localPart(std::uint64_t fan, const Command& cmd, Conn& c) {
  const std::string cls = classOf(cmd);
  auto it = classes.find(cls);
  if (cmd.kind == kQdefClass) {
    std::vector<AnswerRecord> recs;
    for (const auto& [name, sc] : classes) {
      if (!cmd.names.empty() && std::find(cmd.names.begin(), cmd.names.end(), name) == cmd.names.end()) continue;
      AnswerRecord r;
      r.className = name;
      r.classId = sc.decl.classId;
      r.properties = sc.decl.properties;
      auto cit = conns.find(sc.conn);
      r.name = cit != conns.end() ? cit->second->name : "moxad";
      recs.push_back(std::move(r));
    }
    partDone(fan, 0, std::move(recs));
    return;
  }
  if (cmd.kind == kRegSelect || cmd.kind == kRegHandle || cmd.kind == kRegClass) {
    RegistrationRequest req;
    req.options = cmd.options;
    req.attributeNames = cmd.names;
    req.expression = cmd.expression;
    req.rearmExpression = cmd.rearm;
    Outcome o = cmd.kind == kRegSelect ? engine->registerSelection(cmd.className, cmd.selection, req)
                                       : engine->registerClass(cmd.className, req);
    AnswerRecord r;
    if (!o.ok()) {
      queued.clear();
      r.errnum = mapEngineError(o.errnum);
      r.message = o.message;
    } else {
      r.id = o.id;
      regs[o.id] = Reg{c.id, cls, fanOuts[fan].proxy};
      c.regs.insert(o.id);
    }
    partDone(fan, 0, {r});
    return;
  }
  if (it == classes.end()) {
    partDone(fan, 0, {errorRecord(TN_E_NO_SUCH_CLASS, tn_error_text(TN_E_NO_SUCH_CLASS))});
    return;
  }
  if (it->second.conn == 0) {
    bool ok = true;
    std::uint32_t errnum = 0;
    auto recs = frameworkRecords(cmd, &ok, &errnum);
    if (!ok) recs = {errorRecord(errnum, tn_error_text(errnum))};
    partDone(fan, 0, std::move(recs));
    return;
  }
  auto rm = conns.find(it->second.conn);
  if (rm == conns.end()) {
    partDone(fan, 0, {errorRecord(TN_E_RM_UNAVAILABLE, tn_error_text(TN_E_RM_UNAVAILABLE))});
    return;
  }
  Command fwdCmd = cmd;
  if (fwdCmd.className.empty()) fwdCmd.className = cls;
  const std::uint32_t t = nextTag++;
  Writer w;
  w.u32(t);
  encode(w, fwdCmd);
  forwards[t] = Forward{0, 0, rm->first, cmd.kind, fan};
  send(*rm->second, kRequest, w.out);
}

void TarnServer::Impl::partDone(std::uint64_t fan, std::uint32_t node, std::vector<AnswerRecord> recs) {
  auto it = fanOuts.find(fan);
  if (it == fanOuts.end()) return;
  FanOut& f = it->second;
  const bool isReg = f.proxy != 0;
  bool partOk = true;
  for (const auto& r : recs) partOk = partOk && r.errnum == 0;
  if (partOk) ++f.okParts;
  for (auto& r : recs) {
    if (isReg && r.errnum == 0) {
      proxies[f.proxy].parts.emplace_back(node, r.id);
      proxyByPart[{node, r.id}] = f.proxy;
    } else if (r.errnum != 0 && (f.kind == kEnumerate || f.kind == kQueryPSelect ||
                                 f.kind == kQueryDSelect || f.kind == kQdefClass || isReg)) {
      f.errors.push_back(std::move(r));
    } else {
      f.recs.push_back(std::move(r));
    }
  }
  if (--f.outstanding == 0) finishFanOut(fan);
}

void TarnServer::Impl::finishFanOut(std::uint64_t fan) {
  FanOut f = std::move(fanOuts[fan]);
  fanOuts.erase(fan);
  std::vector<AnswerRecord> out;
  auto firstError = [&]() {
    return f.errors.empty() ? errorRecord(TN_E_NO_SUCH_CLASS, tn_error_text(TN_E_NO_SUCH_CLASS))
                            : f.errors.front();
  };
  switch (f.kind) {
    case kEnumerate: {
      if (f.recs.empty()) {
        out.push_back(firstError());
        break;
      }
      AnswerRecord merged;
      for (auto& r : f.recs) merged.handles.insert(merged.handles.end(), r.handles.begin(), r.handles.end());
      out.push_back(std::move(merged));
      break;
    }
    case kQueryPSelect:
    case kQueryDSelect:
      out = mergeSelectionAnswers(std::move(f.recs), std::move(f.errors), f.okParts,
                                  errorRecord(TN_E_NO_SUCH_CLASS, tn_error_text(TN_E_NO_SUCH_CLASS)));
      break;
    case kQdefClass: {
      std::set<std::string> seen;
      for (auto& r : f.recs) {
        if (seen.insert(r.className).second) out.push_back(std::move(r));
      }
      if (out.empty()) out.push_back(firstError());
      break;
    }
    default:
      if (f.proxy != 0) {
        Proxy& p = proxies[f.proxy];
        if (p.parts.empty()) {
          proxies.erase(f.proxy);
          out.push_back(firstError());
        } else {
          AnswerRecord r;
          r.id = f.proxy;
          out.push_back(std::move(r));
        }
      } else {
        out = std::move(f.recs);
        if (out.empty()) out.push_back(firstError());
      }
      break;
  }
  auto client = conns.find(f.client);
  if (client == conns.end()) {
    if (f.proxy != 0 && proxies.count(f.proxy) != 0) dropProxy(f.proxy, true);
    return;
  }
  answer(*client->second, f.clientTag, out);
  if (f.proxy != 0 && proxies.count(f.proxy) != 0) {
    // The answer went first: now the events that waited for it.
    Proxy& p = proxies[f.proxy];
    p.answered = true;
    std::vector<WireEvent> waiting;
    waiting.swap(p.buffered);
    for (auto& ev : waiting) proxyEvent(f.proxy, std::move(ev));
  }
}

void TarnServer::Impl::proxyEvent(std::uint32_t pid, WireEvent ev) {
  auto it = proxies.find(pid);
  if (it == proxies.end()) return;
  ev.regId = pid;
  if (!it->second.answered) {
    it->second.buffered.push_back(std::move(ev));
    return;
  }
  auto client = conns.find(it->second.conn);
  if (client == conns.end()) return;
  Writer w;
  if (encode(w, ev)) send(*client->second, kEvent, w.out);
}

void TarnServer::Impl::dropProxy(std::uint32_t pid, bool tellPeers) {
  auto it = proxies.find(pid);
  if (it == proxies.end()) return;
  for (const auto& [node, rid] : it->second.parts) {
    proxyByPart.erase({node, rid});
    if (node == 0) {
      engine->unregister(rid);
      regs.erase(rid);
      auto c = conns.find(it->second.conn);
      if (c != conns.end()) c->second->regs.erase(rid);
    } else if (tellPeers && peer) {
      Command un;
      un.kind = kUnreg;
      un.regId = rid;
      Writer w;
      w.u32(0);  // nobody waits for this answer
      encode(w, un);
      const auto bytes = frame(kRequest, w.out);
      std::string error;
      peer->send(node, bytes.data(), bytes.size(), &error);
    }
  }
  proxies.erase(it);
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
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (s.path.size() >= sizeof addr.sun_path) {
    *error = "socket path too long: " + s.path;
    return false;
  }
  std::memcpy(addr.sun_path, s.path.c_str(), s.path.size() + 1);
  // A socket that answers belongs to a moxad that runs: never take it over.
  {
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool taken = probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (probe >= 0) ::close(probe);
    if (taken) {
      *error = "another moxad serves " + s.path;
      return false;
    }
  }
  // From here on a failure gives back everything made so far (the socket
  // and its file, the wake pipe, the membership source, the peer link and
  // its prober), so a moxad that retries does not run out of descriptors
  // and no stale socket file is left.
  bool bound = false;
  bool membershipStarted = false;
  auto abandon = [&](const std::string& why) {
    *error = why;
    if (s.pinger.joinable()) {
      s.stopping.store(true);
      {
        std::lock_guard<std::mutex> g(s.pingMu);
        s.pingCv.notify_all();
      }
      s.pinger.join();
      s.stopping.store(false);
    }
    if (s.peer) s.peer->stop();
    s.peer.reset();
    s.peerHandler.reset();
    if (membershipStarted) s.config.membership->stop();
    s.viewListener.reset();
    s.engine.reset();
    for (int* fd : {&s.listenFd, &s.wakeRead, &s.wakeWrite}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
    if (bound) ::unlink(s.path.c_str());
    return false;
  };
  ::unlink(s.path.c_str());
  s.listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s.listenFd < 0) return abandon("cannot serve " + s.path + ": " + std::strerror(errno));
  bound = ::bind(s.listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (!bound || ::chmod(s.path.c_str(), 0660) != 0 || ::listen(s.listenFd, 64) != 0) {
    return abandon("cannot serve " + s.path + ": " + std::strerror(errno));
  }
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return abandon(std::string("pipe2: ") + std::strerror(errno));
  s.wakeRead = p[0];
  s.wakeWrite = p[1];
  s.engine = std::make_unique<EventEngine>([&s](std::vector<Event>&& events) {
    for (auto& e : events) s.queued.push_back(std::move(e));
  });
  if (s.config.nodes.empty()) s.config.nodes.push_back(s.config.local);
  // The membership source first: when it cannot run, either the peer links
  // count instead (said in the system log) or the server does not start.
  if (s.config.membership != nullptr) {
    s.viewListener = std::make_unique<Impl::ViewListener>(&s);
    std::string why;
    membershipStarted = s.config.membership->start(s.viewListener.get(), &why);
    if (!membershipStarted) {
      if (!s.config.membershipFallback) return abandon("the membership source does not run: " + why);
      syslog(LOG_WARNING, "tarn: the membership source does not run (%s): node membership and quorum come from the peer links",
             why.c_str());
      s.config.membership = nullptr;
      s.viewListener.reset();
    }
  }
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
  try {
    if (s.config.usePeerLink) {
      s.peerHandler = std::make_unique<Impl::PeerHandler>(&s);
      s.peer = makePeerLink(s.config.peerLink, s.peerHandler.get());
      std::string why;
      if (!s.peer->start(&why)) return abandon("cannot start the peer link: " + why);
      // Probes keep the interim membership current: a link comes up with
      // the first frame either way.
      s.pinger = std::thread([&s] {
        Writer w;
        encode(w, Hello{kRolePeer, "moxad"});
        const auto bytes = frame(kHello, w.out);
        std::unique_lock<std::mutex> g(s.pingMu);
        while (!s.stopping.load()) {
          g.unlock();
          for (std::uint32_t n : s.otherNodes()) {
            std::string e;
            s.peer->send(n, bytes.data(), bytes.size(), &e);
          }
          g.lock();
          s.pingCv.wait_for(g, std::chrono::seconds(2), [&s] { return s.stopping.load(); });
        }
      });
    }
    s.thread = std::thread([&s] { s.loop(); });
  } catch (const std::system_error& e) {
    return abandon(std::string("cannot start the server's threads: ") + e.what());
  }
  return true;
}

void TarnServer::stop() {
  Impl& s = *impl_;
  if (!s.thread.joinable()) return;
  s.stopping.store(true);
  {
    std::lock_guard<std::mutex> g(s.pingMu);
    s.pingCv.notify_all();
  }
  if (s.pinger.joinable()) s.pinger.join();
  if (s.config.membership != nullptr) s.config.membership->stop();
  if (s.peer) s.peer->stop();
  const char c = 0;
  (void)!::write(s.wakeWrite, &c, 1);
  s.thread.join();
  for (auto& [id, c2] : s.conns) {
    if (c2->fd >= 0) ::close(c2->fd);
  }
  s.conns.clear();
  ::close(s.listenFd);
  ::close(s.wakeRead);
  ::close(s.wakeWrite);
  ::unlink(s.path.c_str());
}

}  // namespace tarn

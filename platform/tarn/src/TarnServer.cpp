#include "tarn/TarnServer.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <system_error>

#include <qn/node_log.h>
#include <qn/root_path.h>
#include <qn/text_escape.h>

#include "FrameworkClasses.h"
#include "HandleRoute.h"
#include "moxa_rmf/RMAccess.h"
#include "SocketAccess.h"
#include "TarnServerImpl.h"
#include "tarn/ClientSession.h"

namespace tarn {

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
    const ssize_t n =
        ::send(c.fd, c.out.data() + c.outPos, c.out.size() - c.outPos, MSG_NOSIGNAL | MSG_DONTWAIT);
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

void TarnServer::Impl::answerError(Conn& c, std::uint32_t tag, std::uint32_t errnum, const std::string& msg) {
  std::vector<AnswerRecord> recs(1);
  recs[0].errnum = errnum;
  recs[0].message = msg.empty() ? tn_error_text(errnum) : msg;
  Writer w;
  w.u32(tag);
  encode(w, recs);
  send(c, kAnswer, w.out);
}

bool TarnServer::Impl::holdsFor(std::uint64_t conn, const std::string& cls, std::uint16_t type,
                                const qn_resource_handle& h) const {
  // A resource the engine knows, published again: its manager came back.
  if (type == kRmDefined && engine->hasResource(h)) return true;
  // A later report of this manager on that class follows what it holds.
  return heldByClass.count({conn, cls}) != 0;
}

bool TarnServer::Impl::hold(std::uint64_t conn, std::uint16_t type, ResourceState&& s, std::string* why) {
  std::size_t& all = heldByConn[conn];
  const std::size_t limit = config.heldReportsPerManager;
  if (limit != 0 && all >= limit) {
    *why = "it reported " + std::to_string(all) + " resources of classes it does not serve, at most " +
           std::to_string(limit) + " are held until it serves them";
    return false;
  }
  ++all;
  ++heldByClass[{conn, s.className}];
  heldReports.push_back(HeldReport{conn, type, std::move(s)});
  return true;
}

template <typename Pred>
void TarnServer::Impl::dropHeld(std::uint64_t conn, Pred drop) {
  auto all = heldByConn.find(conn);
  if (all == heldByConn.end()) return;
  std::erase_if(heldReports, [&](HeldReport& r) {
    if (r.conn != conn) return false;
    // Looked up first: `drop` may take the report.
    auto cls = heldByClass.find({conn, r.state.className});
    if (!drop(r)) return false;
    if (cls != heldByClass.end() && --cls->second == 0) heldByClass.erase(cls);
    --all->second;
    return true;
  });
  if (all->second == 0) heldByConn.erase(all);
}

void TarnServer::Impl::releaseHeld(std::uint64_t conn, const std::string& cls) {
  if (heldByClass.count({conn, cls}) == 0) return;
  std::vector<HeldReport> now;
  dropHeld(conn, [&](HeldReport& r) {
    if (r.state.className != cls) return false;
    now.push_back(std::move(r));
    return true;
  });
  for (const HeldReport& r : now) {
    const ResourceState& s = r.state;
    if (r.type == kRmDefined) {
      Outcome o = engine->resourceDefined(s.className, s.handle, toAttributes(s.attrs));
      if (!o.ok()) engine->attributesChanged(s.handle, toAttributes(s.attrs));
    } else if (s.classAttrs != 0) {
      engine->classAttributesChanged(s.className, toAttributes(s.attrs));
    } else {
      engine->attributesChanged(s.handle, toAttributes(s.attrs));
    }
  }
}

void TarnServer::Impl::flushEvents() {
  std::vector<Event> events;
  events.swap(queued);
  timeval tv{};
  ::gettimeofday(&tv, nullptr);
  // Local parts of floating resources' registrations that this node's
  // manager gave up: moved once the events are out (partGone).
  std::vector<std::uint32_t> givenUp;
  for (Event& e : events) {
    auto it = regs.find(e.registrationId);
    if (it == regs.end()) continue;
    if (peer && it->second.proxy != 0 && (e.flags & kEventUnassignUndef) != 0 &&
        floatingProxy(it->second.proxy)) {
      givenUp.push_back(it->second.proxy);
      continue;
    }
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
    ev.classEvent = (e.handle.header == 0 && e.handle.id1 == 0 && e.handle.id2 == 0 && e.handle.id3 == 0 &&
                     e.handle.id4 == 0)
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
  for (std::uint32_t pid : givenUp) partGone(pid, 0, true);
}

void TarnServer::Impl::loop() {
  while (!stopping.load()) {
    // Overdue frames go first, so nothing below watches a closed descriptor.
    std::optional<qn::Duration> wait = expireFrames();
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
    // Deadlines are on qn::clock(): the wait is cut into short slices so a
    // virtual clock's deadline is seen soon after a test moves it.
    if (const auto paused = acceptGuard.pausedUntil()) {
      fds[1].fd = -1;
      const qn::Duration left = *paused - qn::clock().now();
      if (!wait || left < *wait) wait = left;
    }
    int timeoutMs = -1;
    if (wait) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*wait).count();
      timeoutMs = static_cast<int>(std::clamp<long long>(ms, 1, 100));
    }
    // A peer part's answer deadline (the same clock, at most a second).
    if (const int partMs = partTimeoutMs(); partMs >= 0 && (timeoutMs < 0 || partMs < timeoutMs)) {
      timeoutMs = partMs;
    }
    if (const int retryMs = regRetryTimeoutMs(); retryMs >= 0 && (timeoutMs < 0 || retryMs < timeoutMs)) {
      timeoutMs = retryMs;
    }
    const int rc = ::poll(fds.data(), fds.size(), timeoutMs);
    if (rc < 0) {
      if (errno == EINTR) continue;
      qn::nodeLogf(LOG_ERR, "tarn", "poll: %s", std::strerror(errno));
      return;
    }
    if (fds[0].revents != 0) {
      char buf[256];
      (void)!::read(wakeRead, buf, sizeof buf);
      if (stopping.load()) return;
      takeInbox();
      flushEvents();
    }
    if (fds[1].fd >= 0 && (fds[1].revents & POLLIN)) accept();
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (fds[i + 2].revents == 0) continue;
      auto it = conns.find(ids[i]);
      if (it != conns.end() && (fds[i + 2].revents & POLLOUT)) flush(*it->second);
      it = conns.find(ids[i]);
      if (it != conns.end() && (fds[i + 2].revents & ~POLLOUT)) readable(*it->second);
    }
    if (!peerParts.empty()) expireParts();
    if (!regRetries.empty()) runRegRetries();
    if (!moveRetries.empty()) runMoveRetries();
  }
}

void TarnServer::Impl::accept() {
  for (;;) {
    const qn::AcceptGuard::Result r = acceptGuard.accept(listenFd, SOCK_CLOEXEC);
    if (r.episodeStarted) {
      qn::nodeLogf(
          LOG_ERR, "tarn",
          "cannot accept connections (%s): each new one is closed at once until descriptors are free",
          std::strerror(r.error));
    }
    if (r.episodeEnded) {
      qn::nodeLogf(LOG_NOTICE, "tarn", "accepting connections again; %lu were closed meanwhile", r.shed);
    }
    if (r.again) return;
    if (r.fd >= 0 && !admit(r.fd)) ::close(r.fd);
  }
}

// The connection's user from its peer credentials, and the limit of
// connections per user. False: refused (logged); the caller closes it.
bool TarnServer::Impl::admit(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    qn::nodeLogf(LOG_WARNING, "tarn", "refused a connection: its credentials cannot be read (%s)",
                 std::strerror(errno));
    return false;
  }
  const std::string source = "uid " + std::to_string(cred.uid);
  if (inDescriptorReserve(fd) && !mayUseReserve(cred.uid, cred.gid)) {
    qn::nodeLogFromf(LOG_WARNING, "tarn", source,
                     "refused a connection of pid %d (uid %u): descriptors are running out; the last %zu are "
                     "kept for root and the administrators",
                     cred.pid, cred.uid, config.descriptorReserve);
    return false;
  }
  std::size_t& held = connsByUid[cred.uid];
  const std::size_t limit = cred.uid == 0 ? config.connectionsRoot : config.connectionsPerUid;
  if (limit != 0 && held >= limit) {
    qn::nodeLogFromf(LOG_WARNING, "tarn", source,
                     "refused a connection of pid %d (uid %u): the user holds %zu connections, at most %zu",
                     cred.pid, cred.uid, held, limit);
    if (held == 0) connsByUid.erase(cred.uid);
    return false;
  }
  ++held;
  auto c = std::make_unique<Conn>();
  c->fd = fd;
  c->id = nextConn++;
  c->uid = cred.uid;
  c->gid = cred.gid;
  c->pid = cred.pid;
  // Its hello is due as a frame begun is: a connection that never says
  // hello would hold its descriptor for ever.
  c->frameSince = qn::clock().now();
  conns[c->id] = std::move(c);
  return true;
}

// The kernel gives the lowest free descriptor, so `fd` means every one
// below it is taken: near the limit when it falls among the last
// `descriptorReserve` of the soft limit.
bool TarnServer::Impl::inDescriptorReserve(int fd) const {
  if (config.descriptorReserve == 0) return false;
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return false;
  return static_cast<rlim_t>(fd) + config.descriptorReserve >= rl.rlim_cur;
}

bool TarnServer::Impl::mayUseReserve(std::uint32_t uid, std::uint32_t gid) const {
  if (uid == 0 || uid == static_cast<std::uint32_t>(::geteuid())) return true;
  return reservePolicy != nullptr && reservePolicy->allows(moxa_rmf2v::RMCaller{uid, gid}, true);
}

std::optional<qn::Duration> TarnServer::Impl::expireFrames() {
  // The clock is read only while a frame or a hello is due: a server
  // between frames leaves it alone (a test may switch clocks while clients
  // are idle).
  const bool anyBegun =
      std::any_of(conns.begin(), conns.end(), [](const auto& e) { return e.second->frameSince.has_value(); });
  if (!anyBegun) return std::nullopt;
  const qn::MonoTime now = qn::clock().now();
  const qn::Duration limit = config.frameDeadline;
  std::optional<qn::Duration> next;
  std::vector<std::pair<std::uint64_t, std::size_t>> overdue;
  for (auto& [id, c] : conns) {
    if (!c->frameSince) continue;
    const qn::Duration left = *c->frameSince + limit - now;
    if (left <= qn::Duration::zero()) {
      overdue.emplace_back(id, c->reader.pending());
    } else if (!next || left < *next) {
      next = left;
    }
  }
  const std::string ms =
      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()) + " ms";
  for (const auto& [id, bytes] : overdue) {
    auto it = conns.find(id);
    if (it != conns.end() && !it->second->hello && bytes == 0) {
      closeConn(id, "no hello within " + ms);
      continue;
    }
    closeConn(id, "no whole frame within " + ms + " (" + std::to_string(bytes) +
                      (bytes < kHeaderSize ? " bytes of a frame header)" : " bytes of a frame)"));
  }
  return next;
}

void TarnServer::Impl::readable(Conn& c) {
  std::uint8_t buf[65536];
  const ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (n < 0 && errno != ECONNRESET) {
    closeConn(c.id, std::string("cannot read: ") + std::strerror(errno));
    return;
  }
  if (n <= 0) {
    // Between frames an end is a client's ordinary goodbye; inside one it is a drop.
    const std::size_t bytes = c.reader.pending();
    closeConn(c.id, bytes == 0
                        ? std::string()
                        : "the connection ended inside a frame (" + std::to_string(bytes) +
                              (bytes < kHeaderSize ? " bytes of a frame header)" : " bytes of a frame)"));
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
  if (!why.empty()) {
    closeConn(id, "malformed frame: " + why);
    return;
  }
  if (c.reader.pending() == 0) {
    if (c.hello) c.frameSince.reset();  // before its hello, the hello's deadline holds
  } else if (!c.frameSince) {
    c.frameSince = qn::clock().now();
  }
}

void TarnServer::Impl::closeConn(std::uint64_t id, const std::string& why) {
  auto it = conns.find(id);
  if (it == conns.end()) return;
  std::unique_ptr<Conn> c = std::move(it->second);
  conns.erase(it);
  if (!why.empty()) {
    qn::nodeLogFromf(LOG_WARNING, "tarn", "uid " + std::to_string(c->uid),
                     "closing the connection of pid %d (uid %u, %s): %s", c->pid, c->uid,
                     c->name.empty() ? "no hello yet" : qn::boundedField(c->name).c_str(), why.c_str());
  }
  if (c->fd >= 0) ::close(c->fd);
  if (c->fd >= 0 && !c->framework) {
    auto held = connsByUid.find(c->uid);
    if (held != connsByUid.end() && --held->second == 0) connsByUid.erase(held);
  }
  // What it held back for a class it never served again is dropped: the
  // clients were told the manager went away, and that still holds.
  dropHeld(id, [](HeldReport&) { return true; });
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
    c.frameSince.reset();  // the hello's deadline is met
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
      if (client == conns.end()) return true;
      if (f.redirectable && followRedirect(f.client, f.clientTag, f.redirectable, recs, true)) return true;
      answer(*client->second, f.clientTag, recs);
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
      classes[name] = ServedClass{c.id, std::move(d), c.framework};
      releaseHeld(c.id, name);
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
      if (it == classes.end() && type != kRmUndefined && holdsFor(c.id, s.className, type, s.handle)) {
        return hold(c.id, type, std::move(s), why);
      }
      if (type == kRmUndefined) {
        dropHeld(c.id, [&](HeldReport& r) {
          return std::memcmp(&r.state.handle, &s.handle, sizeof s.handle) == 0;
        });
      }
      if (type == kRmDefined) {
        Outcome o = engine->resourceDefined(s.className, s.handle, toAttributes(s.attrs));
        // Known already (the manager came back): its values are news.
        if (!o.ok()) engine->attributesChanged(s.handle, toAttributes(s.attrs));
      } else if (type == kRmUndefined) {
        carryOver(s.handle, s.className);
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
  const bool changes =
      needsQuorum(cmd.kind) || actionNeedsQuorum(cmd, it != classes.end() ? &it->second.decl : nullptr);
  if (changes && !servedByServer(cls) && !(view.known && view.quorate)) {
    // Definitions are replicated to every node; a side without quorum
    // that took them would hold what the quorate side never saw, and one
    // that started or stopped resources would act beside it. The node
    // asked and the node that would act each go by their own view.
    answerError(c, tag, TN_E_NO_QUORUM, "");
    return;
  }
  // A validation names handles of any classes: each class's manager
  // answers for its own.
  if (cmd.kind == kValidate && splitByClassAndNode(c, tag, cmd, spread)) return;
  if (spread && !servedByServer(cls)) {
    // A resource of another node goes there; a definition for another node
    // too; what asks about every resource asks every node.
    std::uint32_t target = 0;
    if (!cmd.handles.empty()) target = nodeOfHandle(cmd.handles.front(), it != classes.end());
    if (cmd.kind == kDefine && cmd.nodeNumber != 0) target = cmd.nodeNumber;
    if (target != 0 && target != config.local.nodeNumber) {
      startFanOut(c, tag, cmd, {target}, false, redirectableCopy(cmd, fromPeer));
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
  forwards[fwd] = Forward{c.id, tag, rm->first, cmd.kind, 0, redirectableCopy(cmd, fromPeer)};
  if (!send(*rm->second, kRequest, w.out)) {
    // The manager's end is seen by the loop, which answers this request.
  }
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
    if (!servedByServer(cls)) {
      std::uint32_t target = 0;
      if (cmd.kind == kRegHandle && !cmd.handles.empty()) {
        // A floating resource's events come from the node whose manager
        // publishes it; once its maker is gone that is this node when it
        // is published here, else whichever live node publishes it: every
        // one is asked and the registration holds where it was taken.
        const qn_resource_handle& h = cmd.handles.front();
        const bool publishedHere = engine->hasResource(h);
        if (makerGone(h) && !publishedHere) {
          // No other node to ask: the maker's, as unreachable (below).
          if (const std::vector<std::uint32_t> others = answeringOthers(); !others.empty()) {
            askFloating(c, tag, cmd, others, false);
            return;
          }
        }
        target = nodeOfHandle(h, publishedHere);
        // Its maker is no surer a publisher than any other node: its
        // manager gives a floating resource up when its group's leader is
        // elsewhere (the maker's moxad started again). Made here and not
        // published here, the others that answer are asked; made on a live
        // node, that node is asked first, then the others (askElsewhere).
        if (cu_rsrc_is_fixed_1(&h) == 0) {
          if (target == config.local.nodeNumber && !publishedHere) {
            if (const std::vector<std::uint32_t> others = answeringOthers(); !others.empty()) {
              askFloating(c, tag, cmd, others, false);
              return;
            }
          } else if (target != 0 && target != config.local.nodeNumber && !makerGone(h)) {
            askFloating(c, tag, cmd, {target}, false);
            return;
          }
        }
      }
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
  // Registrations are evaluated here; those on the framework's classes are
  // checked by the framework's dispatcher, as its commands are.
  if (const std::string own = classOf(cmd); servedByServer(own) && framework) {
    if (auto refusal = framework->registrationRefusal(cmd, own)) {
      answer(c, tag, {*std::move(refusal)});
      return;
    }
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
  regs[o.id] = Reg{c.id, cls, 0, nullptr};
  if (cmd.kind == kRegHandle && c.peerNode == 0 && cu_rsrc_is_fixed_1(&cmd.handles.front()) == 0)
    regs[o.id].floating = std::make_shared<const Command>(cmd);
  c.regs.insert(o.id);
  r.id = o.id;
  // The answer goes before the registration's first events (queued).
  answer(c, tag, {r});
}

// ---------------------------------------------------------------- public

TarnServer::TarnServer(TarnServerConfig config) : impl_(std::make_unique<Impl>(std::move(config))) {}
TarnServer::~TarnServer() { stop(); }

std::string TarnServer::socketPath() const { return impl_->path; }

bool TarnServer::waitForResource(const qn_resource_handle& handle, std::chrono::milliseconds bound) const {
  const EventEngine* engine = impl_->engine.get();
  return engine != nullptr && engine->waitForResource(handle, qn::clock().now() + bound);
}

bool TarnServer::waitForPeer(std::uint32_t node, bool answers, std::chrono::milliseconds bound) const {
  Impl& s = *impl_;
  const qn::MonoTime deadline = qn::clock().now() + bound;
  std::unique_lock<std::mutex> g(s.answeringMu);
  for (;;) {
    if ((s.answering.count(node) != 0) == answers) return true;
    if (qn::clock().waitUntil(s.answeringCv, g, deadline) == std::cv_status::timeout)
      return (s.answering.count(node) != 0) == answers;
  }
}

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
  int frameworkFd = -1;
  auto abandon = [&](const std::string& why) {
    *error = why;
    // The framework's link first: it ends its connection to the server.
    s.framework.reset();
    if (frameworkFd >= 0) ::close(frameworkFd);
    if (s.thread.joinable()) {
      s.stopping.store(true);
      s.wake();
      s.thread.join();
      s.stopping.store(false);
    }
    for (auto& [id, c] : s.conns) {
      if (c->fd >= 0) ::close(c->fd);
    }
    s.conns.clear();
    s.classes.clear();
    s.classById.clear();
    s.pinger.stop();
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
  // Non-blocking: the loop accepts until the backlog is empty.
  s.listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s.listenFd < 0) return abandon("cannot serve " + s.path + ": " + std::strerror(errno));
  bound = ::bind(s.listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  std::string shareWarning;
  if (!bound || !shareSocket(s.path, s.config.socketGroups, &shareWarning) || ::listen(s.listenFd, 64) != 0) {
    return abandon("cannot serve " + s.path + ": " + std::strerror(errno));
  }
  if (!shareWarning.empty())
    qn::nodeLogf(LOG_WARNING, "tarn", "%s: %s", s.path.c_str(), shareWarning.c_str());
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
      qn::nodeLogf(
          LOG_WARNING, "tarn",
          "the membership source does not run (%s): node membership and quorum come from the peer links",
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
  s.sourceView = v;
  s.reservePolicy = s.config.access ? s.config.access : domainAccessPolicy();
  try {
    s.framework = std::make_unique<FrameworkClasses>(s.config);
  } catch (const std::exception& e) {
    return abandon(std::string("cannot make the framework's classes: ") + e.what());
  }
  {
    std::string why;
    if (!s.openFrameworkConn(&frameworkFd, &why)) return abandon(why);
  }
  s.framework->viewChanged(v);
  try {
    if (s.config.usePeerLink) {
      s.peerHandler = std::make_unique<Impl::PeerHandler>(&s);
      s.peer = makePeerLink(s.config.peerLink, s.peerHandler.get());
      std::string why;
      if (!s.peer->start(&why)) return abandon("cannot start the peer link: " + why);
      // Probes keep the interim membership current: a link comes up with
      // the first frame either way.
      s.pinger.start(s.peer.get(), [&s] { return s.otherNodes(); });
      // Nobody is on the links yet: the other nodes join the view as their
      // links come up.
      if (s.config.membership != nullptr) s.linkedView();
      s.queued.clear();
    }
    s.thread = std::thread([&s] { s.loop(); });
  } catch (const std::system_error& e) {
    return abandon(std::string("cannot start the server's threads: ") + e.what());
  }
  // The framework's classes over the server's own connection, before any
  // client is told the server runs.
  std::string why;
  const int fd = frameworkFd;
  frameworkFd = -1;  // the framework's now, whatever happens
  if (!s.framework->start(fd, s.config.access, &why)) {
    return abandon("cannot serve the framework's classes: " + why);
  }
  return true;
}

bool TarnServer::Impl::openFrameworkConn(int* fd, std::string* why) {
  int sp[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp) != 0) {
    *why = std::string("socketpair: ") + std::strerror(errno);
    return false;
  }
  auto c = std::make_unique<Conn>();
  c->fd = sp[0];
  c->id = nextConn++;
  c->uid = static_cast<std::uint32_t>(::geteuid());
  c->gid = static_cast<std::uint32_t>(::getegid());
  c->pid = ::getpid();
  c->framework = true;
  conns[c->id] = std::move(c);
  *fd = sp[1];
  return true;
}

void TarnServer::stop() {
  Impl& s = *impl_;
  if (!s.thread.joinable()) return;
  s.stopping.store(true);
  s.pinger.stop();
  if (s.config.membership != nullptr) s.config.membership->stop();
  if (s.peer) s.peer->stop();
  const char c = 0;
  (void)!::write(s.wakeWrite, &c, 1);
  s.thread.join();
  // Then the framework's link: a write of its own still under way fails
  // once it shuts its end, and its clients hear of no manager going away.
  s.framework.reset();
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

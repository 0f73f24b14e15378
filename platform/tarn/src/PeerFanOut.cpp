// The other nodes of the domain, seen from the Tarn server: their virtual
// connections over the peer links, commands and registrations sent to them
// (fan-outs, whose parts' answers merge into the client's one answer), the
// proxied registrations whose events come from there, and the interim
// membership the links give.
#include <sys/time.h>
#include <syslog.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "HandleRoute.h"
#include "SelectionMerge.h"
#include "TarnServerImpl.h"

namespace tarn {

// ---------------------------------------------------------------- other nodes

std::uint32_t TarnServer::Impl::namedNode(const qn_resource_handle& h) const {
  return definingNode(h, config.nodes);
}

bool TarnServer::Impl::makerGone(const qn_resource_handle& h) const {
  return floatingOfAGoneNode(h, config.nodes, config.local.nodeNumber,
                             [this](std::uint32_t node) { return answersNow(node); });
}

std::uint32_t TarnServer::Impl::nodeOfHandle(const qn_resource_handle& h, bool servedHere) const {
  // A fixed resource lives on the node its handle names; a floating one
  // only was made there, and every node's manager of its class holds it.
  // While the node that made it can be reached it is asked as before; once
  // it is gone a live node answers, or every command about the resource
  // would fail as unreachable for as long as that node stays away.
  return nodeServingHandle(h, config.nodes, config.local.nodeNumber, servedHere, otherNodes(),
                           [this](std::uint32_t node) { return answersNow(node); });
}

bool TarnServer::Impl::answersNow(std::uint32_t node) const {
  if (node == config.local.nodeNumber) return true;
  return peer != nullptr && peersUp.count(node) != 0 && inView(node);
}

void TarnServer::Impl::publishAnswering() {
  std::set<std::uint32_t> now;
  for (std::uint32_t n : otherNodes())
    if (answersNow(n)) now.insert(n);
  {
    std::lock_guard<std::mutex> g(answeringMu);
    if (now == answering) return;
    answering = std::move(now);
  }
  answeringCv.notify_all();
}

std::vector<std::uint32_t> TarnServer::Impl::answeringOthers() const {
  std::vector<std::uint32_t> out = otherNodes();
  std::erase_if(out, [&](std::uint32_t n) { return !answersNow(n); });
  return out;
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
    sourceView = v;
    linkedView();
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
  std::vector<std::uint32_t> orphaned;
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
      abandonPart(tag, part);
      partDone(part.fan, node, {errorRecord(TN_E_NODE_UNREACHABLE, tn_error_text(TN_E_NODE_UNREACHABLE))});
    }
    // Registrations through it hear of it once; their part there is gone
    // (sent again when the node can be asked again: restoreParts). A
    // floating resource's registration held nowhere else goes on where the
    // resource is published on the nodes that still answer (moveProxy).
    for (auto& [pid, p] : proxies) {
      p.refusedRestores.erase(node);  // a new link, new tries
      bool had = false;
      for (auto it = p.parts.begin(); it != p.parts.end();) {
        if (it->first == node) {
          proxyByPart.erase(*it);
          lostParts[node].push_back(it->second);
          it = p.parts.erase(it);
          had = true;
        } else {
          ++it;
        }
      }
      if (!had) continue;
      if (p.parts.empty() && !p.moving && floatingProxy(pid)) orphaned.push_back(pid);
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
  if (config.membership == nullptr) {
    interimView();
  } else {
    linkedView();
  }
  publishAnswering();
  restoreParts();
  const qn::MonoTime until = qn::clock().now() + kFloatingRegWait;
  for (std::uint32_t pid : orphaned) moveProxy(pid, node, false, until);
}

void TarnServer::Impl::linkedView() {
  MembershipView v = sourceView;
  if (peer) {
    // corosync admits any machine that has its key; a node whose moxad was
    // refused on the peer links (a certificate of another domain's
    // authority) or cannot be reached there is not a member of this domain.
    const std::uint32_t self = config.local.nodeNumber;
    std::erase_if(v.onlineNodes, [&](std::uint32_t n) { return n != self && peersUp.count(n) == 0; });
    v.quorate = v.quorate && 2 * v.onlineNodes.size() > config.nodes.size();
  }
  if (v.known == view.known && v.quorate == view.quorate && v.onlineNodes == view.onlineNodes) return;
  applyView(v);
  expireParts();
  restoreParts();
}

bool TarnServer::Impl::inView(std::uint32_t node) const {
  if (config.membership == nullptr || !view.known) return true;
  return std::find(view.onlineNodes.begin(), view.onlineNodes.end(), node) != view.onlineNodes.end();
}

std::string TarnServer::Impl::nodeLabel(std::uint32_t node) const {
  for (const TarnNode& n : config.nodes) {
    if (n.nodeNumber == node && !n.nodeName.empty()) return "node " + n.nodeName;
  }
  return "node " + std::to_string(node);
}

void TarnServer::Impl::partUnanswered(std::uint32_t tag, const std::string& why) {
  auto it = peerParts.find(tag);
  if (it == peerParts.end()) return;
  const Part part = it->second;
  peerParts.erase(it);
  abandonPart(tag, part);
  syslog(LOG_WARNING, "tarn: %s", why.c_str());
  partDone(part.fan, part.node, {errorRecord(TN_E_NODE_UNREACHABLE, why)});
}

void TarnServer::Impl::expireParts() {
  const qn::MonoTime now = qn::clock().now();
  std::vector<std::pair<std::uint32_t, std::string>> ended;
  for (const auto& [tag, part] : peerParts) {
    if (!inView(part.node)) {
      ended.emplace_back(tag, nodeLabel(part.node) + " left the domain's membership before it answered");
    } else if (now >= part.deadline) {
      ended.emplace_back(tag, nodeLabel(part.node) + " did not answer within " +
                                  std::to_string(config.peerAnswerMs) + " ms");
    }
  }
  for (const auto& [tag, why] : ended) partUnanswered(tag, why);
  if (!ended.empty()) flushEvents();
}

int TarnServer::Impl::partTimeoutMs() const {
  if (peerParts.empty()) return -1;
  qn::MonoTime first = peerParts.begin()->second.deadline;
  for (const auto& [tag, part] : peerParts) first = std::min(first, part.deadline);
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(first - qn::clock().now()).count();
  // At most a second at a time, so that a clock moved on by a test is seen.
  return static_cast<int>(std::clamp<long long>(left, 0, 1000));
}

void TarnServer::Impl::peerFrame(std::uint32_t node, std::vector<std::uint8_t>& bytes) {
  FrameReader fr;
  fr.feed(bytes.data(), bytes.size());
  std::uint16_t type = 0;
  std::vector<std::uint8_t> body;
  std::string why;
  if (!fr.next(&type, &body, &why)) {
    syslog(LOG_WARNING, "tarn: a malformed frame from node %u: %s", node, why.empty() ? "torn" : why.c_str());
    return;
  }
  if (!peersUp.count(node)) peerLinkChanged(node, true);
  switch (type) {
    case kHello:
      // A probe: the node answers, so the parts it refused a moment ago
      // (its managers were not up yet) are tried again.
      if (answersNow(node)) restorePartsTo(node);
      return;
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
      if (it == peerParts.end() || it->second.node != node) {
        // Late: dropped, but a registration it made is not left there.
        auto given = abandonedRegParts.find(tag);
        if (given == abandonedRegParts.end() || given->second != node) return;
        abandonedRegParts.erase(given);
        for (const AnswerRecord& r : recs)
          if (r.errnum == 0 && r.id != 0) unregisterAt(node, r.id);
        return;
      }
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
      // Its manager there gave the floating resource up: it goes on where
      // the resource is published now.
      if ((ev.flags & kEventUnassignUndef) != 0 && partGone(pid, node, true)) return;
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
                                   const std::vector<std::uint32_t>& nodes, bool includeLocal,
                                   std::shared_ptr<const Command> redirectable,
                                   std::shared_ptr<ElsewhereAsk> elsewhere) {
  const std::uint64_t id = nextFan++;
  FanOut& f = fanOuts[id];
  f.client = c.id;
  f.clientTag = tag;
  f.kind = cmd.kind;
  f.redirectable = std::move(redirectable);
  if (elsewhere) {
    elsewhere->asked.insert(elsewhere->asked.end(), nodes.begin(), nodes.end());
    if (includeLocal) elsewhere->asked.push_back(config.local.nodeNumber);
  }
  f.elsewhere = std::move(elsewhere);
  f.outstanding = nodes.size() + (includeLocal ? 1 : 0);
  const bool isReg = cmd.kind == kRegHandle || cmd.kind == kRegSelect || cmd.kind == kRegClass;
  if (isReg) {
    f.proxy = nextProxy++;
    Proxy& p = proxies[f.proxy];
    p.conn = c.id;
    p.cmd = std::make_shared<const Command>(cmd);
    p.covers.insert(nodes.begin(), nodes.end());
  }
  if (f.outstanding == 0) {
    finishFanOut(id);
    return true;
  }
  const qn::MonoTime deadline = qn::clock().now() + std::chrono::milliseconds(config.peerAnswerMs);
  for (std::uint32_t node : nodes) {
    peerPart(id, node, cmd, deadline);
    if (fanOuts.count(id) == 0) return true;
  }
  if (includeLocal) localPart(id, cmd, c);
  return true;
}

void TarnServer::Impl::peerPart(std::uint64_t fan, std::uint32_t node, const Command& cmd,
                                qn::MonoTime deadline) {
  if (!inView(node)) {
    partDone(fan, node,
             {errorRecord(TN_E_NODE_UNREACHABLE, nodeLabel(node) + " is not in the domain's membership")});
    return;
  }
  const std::uint32_t t = nextTag++;
  Writer w;
  w.u32(t);
  encode(w, cmd);
  peerParts[t] = Part{fan, node, deadline};
  const auto bytes = frame(kRequest, w.out);
  std::string error;
  if (!peer || !peer->send(node, bytes.data(), bytes.size(), &error)) {
    peerParts.erase(t);
    partDone(fan, node,
             {errorRecord(TN_E_NODE_UNREACHABLE,
                          "node " + std::to_string(node) + " cannot be reached: " + error)});
  }
}

bool TarnServer::Impl::splitByClassAndNode(Conn& c, std::uint32_t tag, const Command& cmd, bool spread) {
  // One part per class and serving node, in the order of their first
  // handle.
  struct Group {
    std::string cls;
    std::uint32_t node = 0;  // 0: here
    std::vector<qn_resource_handle> handles;
  };
  std::vector<Group> groups;
  for (const qn_resource_handle& h : cmd.handles) {
    auto known = classById.find(cu_get_resource_class_id(&h));
    const std::string cls = known != classById.end() ? known->second : std::string();
    std::uint32_t node = spread && !servedByServer(cls) ? nodeOfHandle(h, classes.count(cls) != 0) : 0;
    if (node == config.local.nodeNumber) node = 0;
    auto g = std::find_if(groups.begin(), groups.end(),
                          [&](const Group& x) { return x.cls == cls && x.node == node; });
    if (g == groups.end()) g = groups.insert(groups.end(), Group{cls, node, {}});
    g->handles.push_back(h);
  }
  if (groups.size() < 2) return false;
  const std::uint64_t id = nextFan++;
  FanOut& f = fanOuts[id];
  f.client = c.id;
  f.clientTag = tag;
  f.kind = cmd.kind;
  f.outstanding = groups.size();
  const qn::MonoTime deadline = qn::clock().now() + std::chrono::milliseconds(config.peerAnswerMs);
  for (Group& g : groups) {
    Command part = cmd;
    part.handles = std::move(g.handles);
    part.className = g.cls;
    if (g.node != 0)
      peerPart(id, g.node, part, deadline);
    else
      localPart(id, part, c);
    if (fanOuts.count(id) == 0) return true;
  }
  return true;
}

void TarnServer::Impl::localPart(std::uint64_t fan, const Command& cmd, Conn& c) {
  const std::string cls = classOf(cmd);
  auto it = classes.find(cls);
  if (cmd.kind == kQdefClass) {
    std::vector<AnswerRecord> recs;
    for (const auto& [name, sc] : classes) {
      if (!cmd.names.empty() && std::find(cmd.names.begin(), cmd.names.end(), name) == cmd.names.end())
        continue;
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
    Outcome o;
    if (cmd.kind == kRegSelect)
      o = engine->registerSelection(cmd.className, cmd.selection, req);
    else if (cmd.kind == kRegHandle && !cmd.handles.empty())
      o = engine->registerHandle(cmd.handles.front(), req);
    else
      o = engine->registerClass(cmd.className, req);
    AnswerRecord r;
    if (!o.ok()) {
      queued.clear();
      r.errnum = mapEngineError(o.errnum);
      r.message = o.message;
    } else {
      r.id = o.id;
      regs[o.id] = Reg{c.id, cls, fanOuts[fan].proxy, nullptr};
      c.regs.insert(o.id);
    }
    partDone(fan, 0, {r});
    return;
  }
  if (it == classes.end()) {
    partDone(fan, 0, {errorRecord(TN_E_NO_SUCH_CLASS, tn_error_text(TN_E_NO_SUCH_CLASS))});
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
  forwards[t] = Forward{0, 0, rm->first, cmd.kind, fan, nullptr};
  send(*rm->second, kRequest, w.out);
}

void TarnServer::Impl::askFloating(Conn& c, std::uint32_t tag, const Command& cmd,
                                   const std::vector<std::uint32_t>& nodes, bool includeLocal) {
  auto ask = std::make_shared<ElsewhereAsk>();
  ask->cmd = std::make_shared<const Command>(cmd);
  ask->until = qn::clock().now() + kFloatingRegWait;
  startFanOut(c, tag, cmd, nodes, includeLocal, nullptr, std::move(ask));
}

bool TarnServer::Impl::askElsewhere(const FanOut& f) {
  if (!f.elsewhere || !f.elsewhere->cmd || f.elsewhere->cmd->handles.empty() || f.errors.empty())
    return false;
  bool refused = false;  // a node answered that it holds no such resource
  for (const AnswerRecord& e : f.errors) {
    if (e.errnum != TN_E_NO_SUCH_RESOURCE && e.errnum != TN_E_NODE_UNREACHABLE) return false;
    refused = refused || e.errnum == TN_E_NO_SUCH_RESOURCE;
  }
  auto client = conns.find(f.client);
  if (client == conns.end()) return false;
  const std::vector<std::uint32_t>& asked = f.elsewhere->asked;
  auto wasAsked = [&](std::uint32_t n) { return std::find(asked.begin(), asked.end(), n) != asked.end(); };
  std::vector<std::uint32_t> others = answeringOthers();
  std::erase_if(others, wasAsked);
  const bool here =
      !wasAsked(config.local.nodeNumber) && engine->hasResource(f.elsewhere->cmd->handles.front());
  if (!others.empty() || here) {
    startFanOut(*client->second, f.clientTag, *f.elsewhere->cmd, others, here, nullptr,
                std::make_shared<ElsewhereAsk>(*f.elsewhere));
    return true;
  }
  // Nodes that could not be asked say nothing of a move: their answer stands.
  if (!refused || qn::clock().now() >= f.elsewhere->until) return false;
  auto again = std::make_shared<ElsewhereAsk>(*f.elsewhere);
  again->asked.clear();
  regRetries.push_back(
      RegRetry{f.client, f.clientTag, std::move(again), qn::clock().now() + kFloatingRegPause});
  return true;
}

void TarnServer::Impl::runRegRetries() {
  const qn::MonoTime now = qn::clock().now();
  std::vector<RegRetry> due;
  for (auto it = regRetries.begin(); it != regRetries.end();) {
    if (it->due <= now) {
      due.push_back(std::move(*it));
      it = regRetries.erase(it);
    } else {
      ++it;
    }
  }
  for (RegRetry& r : due) {
    auto client = conns.find(r.client);
    if (client == conns.end()) continue;  // its client went meanwhile
    const bool here = engine->hasResource(r.ask->cmd->handles.front());
    const std::vector<std::uint32_t> others = answeringOthers();
    if (others.empty() && !here) {
      if (now < r.ask->until) {
        r.due = now + kFloatingRegPause;
        regRetries.push_back(std::move(r));
      } else {
        answerError(*client->second, r.clientTag, TN_E_NO_SUCH_RESOURCE, "");
      }
      continue;
    }
    startFanOut(*client->second, r.clientTag, *r.ask->cmd, others, here, nullptr, r.ask);
  }
}

int TarnServer::Impl::regRetryTimeoutMs() const {
  if (regRetries.empty() && moveRetries.empty()) return -1;
  qn::MonoTime first = !regRetries.empty() ? regRetries.front().due : moveRetries.front().due;
  for (const RegRetry& r : regRetries) first = std::min(first, r.due);
  for (const MoveRetry& r : moveRetries) first = std::min(first, r.due);
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(first - qn::clock().now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 100));
}

void TarnServer::Impl::partDone(std::uint64_t fan, std::uint32_t node, std::vector<AnswerRecord> recs) {
  auto it = fanOuts.find(fan);
  if (it == fanOuts.end()) return;
  FanOut& f = it->second;
  if (f.restore) {
    const std::uint32_t pid = f.proxy;
    fanOuts.erase(it);
    auto p = proxies.find(pid);
    bool notThere = false;
    for (const AnswerRecord& r : recs) {
      if (r.errnum != 0) {
        if (p == proxies.end() || r.errnum == TN_E_NODE_UNREACHABLE) continue;  // sent again when it is back
        notThere = notThere || r.errnum == TN_E_NO_SUCH_RESOURCE;
        // Refused there: most often a moxad that started again before its
        // managers. Tried again at the node's next probes, for a while.
        const unsigned tries = ++p->second.refusedRestores[node];
        if (tries == 1 || tries == kRestoreTries) {
          syslog(LOG_INFO, "tarn: a registration's part was refused by %s%s: %s", nodeLabel(node).c_str(),
                 tries == 1 ? " (tried again while it probes)" : ", not tried again",
                 r.message.empty() ? tn_error_text(r.errnum) : r.message.c_str());
        }
      } else if (p == proxies.end()) {
        unregisterAt(node, r.id);  // its client unregistered meanwhile
      } else {
        p->second.parts.emplace_back(node, r.id);
        p->second.refusedRestores.erase(node);
        proxyByPart[{node, r.id}] = pid;
      }
    }
    // A floating resource's node came back, but its manager there no longer
    // publishes it (its group's leader is another node since the heal):
    // the registration goes on where it is published.
    if (notThere && p != proxies.end() && p->second.parts.empty() && !p->second.moving && floatingProxy(pid))
      moveProxy(pid, node, false, qn::clock().now() + kFloatingRegWait);
    return;
  }
  const bool isReg = f.proxy != 0;
  bool partOk = true;
  for (const auto& r : recs) partOk = partOk && r.errnum == 0;
  if (partOk) ++f.okParts;
  for (auto& r : recs) {
    if (isReg && r.errnum == 0) {
      proxies[f.proxy].parts.emplace_back(node, r.id);
      proxyByPart[{node, r.id}] = f.proxy;
    } else if (r.errnum != 0 && (f.kind == kEnumerate || f.kind == kQueryPSelect || f.kind == kQueryDSelect ||
                                 f.kind == kQdefClass || isReg)) {
      // A node that refused the registration (its class or resource is not
      // there) is not asked again; one that could not be reached is, when
      // it comes back.
      if (isReg && r.errnum != TN_E_NODE_UNREACHABLE) {
        auto p = proxies.find(f.proxy);
        if (p != proxies.end()) p->second.covers.erase(node);
      }
      f.errors.push_back(std::move(r));
    } else {
      f.recs.push_back(std::move(r));
      f.recNodes.push_back(node != 0 ? node : config.local.nodeNumber);
    }
  }
  if (--f.outstanding == 0) finishFanOut(fan);
}

void TarnServer::Impl::finishFanOut(std::uint64_t fan) {
  FanOut f = std::move(fanOuts[fan]);
  fanOuts.erase(fan);
  if (f.carried) {
    finishCarry(f);
    return;
  }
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
      // A resource two nodes name (an aggregate whose group has two
      // leaders for a while) is named once.
      std::set<qn_resource_handle, HandleLess> seen;
      for (auto& r : f.recs) {
        for (const auto& h : r.handles) {
          if (seen.insert(h).second) merged.handles.push_back(h);
        }
      }
      out.push_back(std::move(merged));
      // The nodes that did not answer follow, so the client can say which.
      for (auto& e : f.errors) {
        if (e.errnum == TN_E_NODE_UNREACHABLE) out.push_back(std::move(e));
      }
      break;
    }
    case kQueryPSelect:
    case kQueryDSelect: {
      std::vector<NodeRow> rows;
      rows.reserve(f.recs.size());
      for (std::size_t i = 0; i < f.recs.size(); ++i)
        rows.push_back(NodeRow{f.recNodes[i], std::move(f.recs[i])});
      out = mergeSelectionAnswers(std::move(rows), std::move(f.errors), f.okParts,
                                  errorRecord(TN_E_NO_SUCH_CLASS, tn_error_text(TN_E_NO_SUCH_CLASS)));
      break;
    }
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
          if (askElsewhere(f)) return;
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
  if (f.redirectable && followRedirect(f.client, f.clientTag, f.redirectable, out, false)) return;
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

void TarnServer::Impl::carryOver(const qn_resource_handle& h, const std::string& cls) {
  if (cu_rsrc_is_fixed_1(&h) != 0 || !peer) return;
  const std::vector<std::uint32_t> others = answeringOthers();
  if (others.empty()) return;
  std::vector<RegistrationId> moving;
  for (const auto& [rid, reg] : regs) {
    if (reg.proxy == 0 && reg.floating && std::memcmp(&reg.floating->handles.front(), &h, sizeof h) == 0)
      moving.push_back(rid);
  }
  const qn::MonoTime deadline = qn::clock().now() + std::chrono::milliseconds(config.peerAnswerMs);
  for (RegistrationId rid : moving) {
    const Reg reg = regs[rid];
    engine->unregister(rid);
    regs.erase(rid);
    auto c = conns.find(reg.conn);
    if (c == conns.end()) continue;
    c->second->regs.erase(rid);
    // The client knows the registration by its id here: that id becomes
    // the proxy's (the engine's ids stay below the proxies' own).
    Proxy& p = proxies[rid];
    p.conn = reg.conn;
    p.cmd = reg.floating;
    p.covers.insert(others.begin(), others.end());
    const std::uint64_t id = nextFan++;
    FanOut& f = fanOuts[id];
    f.client = reg.conn;
    f.kind = kRegHandle;
    f.proxy = rid;
    f.carried = true;
    f.carriedHandle = h;
    f.carriedClass = cls;
    f.outstanding = others.size();
    for (std::uint32_t node : others) {
      peerPart(id, node, *reg.floating, deadline);
      if (fanOuts.count(id) == 0) break;
    }
  }
}

void TarnServer::Impl::finishCarry(FanOut& f) {
  auto p = proxies.find(f.proxy);
  if (p == proxies.end()) return;
  if (!p->second.parts.empty()) {
    endMove(f.proxy);
    return;
  }
  if (f.moving) {
    moveNotTaken(f.proxy, f.movedFrom, f.moveHeardUndef, f.moveUntil);
    return;
  }
  // No node holds it: the client hears what it would have heard here.
  undefinedForClient(f.proxy, f.carriedHandle, f.carriedClass);
}

void TarnServer::Impl::undefinedForClient(std::uint32_t pid, const qn_resource_handle& h,
                                          const std::string& cls) {
  auto p = proxies.find(pid);
  if (p == proxies.end()) return;
  const std::uint64_t conn = p->second.conn;
  proxies.erase(p);
  auto client = conns.find(conn);
  if (client == conns.end()) return;
  timeval tv{};
  ::gettimeofday(&tv, nullptr);
  WireEvent ev;
  ev.regId = pid;
  ev.flags = kEventUnassign | kEventUnassignUndef;
  ev.timeSec = static_cast<std::uint64_t>(tv.tv_sec);
  ev.timeUsec = static_cast<std::uint32_t>(tv.tv_usec);
  ev.handle = h;
  ev.className = cls;
  ev.nodeName = config.local.nodeName;
  Writer w;
  if (encode(w, ev)) send(*client->second, kEvent, w.out);
}

void TarnServer::Impl::endMove(std::uint32_t pid) {
  auto p = proxies.find(pid);
  if (p == proxies.end()) return;
  p->second.moving = false;
  p->second.answered = true;
  std::vector<WireEvent> waiting;
  waiting.swap(p->second.buffered);
  for (auto& ev : waiting) proxyEvent(pid, std::move(ev));
}

bool TarnServer::Impl::floatingProxy(std::uint32_t pid) const {
  auto it = proxies.find(pid);
  if (it == proxies.end() || !it->second.cmd) return false;
  const Command& c = *it->second.cmd;
  return c.kind == kRegHandle && !c.handles.empty() && cu_rsrc_is_fixed_1(&c.handles.front()) == 0;
}

bool TarnServer::Impl::partGone(std::uint32_t pid, std::uint32_t node, bool heardUndef) {
  if (!peer || !floatingProxy(pid)) return false;
  Proxy& p = proxies[pid];
  for (auto it = p.parts.begin(); it != p.parts.end();) {
    if (it->first != node) {
      ++it;
      continue;
    }
    proxyByPart.erase(*it);
    if (node == 0) {
      engine->unregister(it->second);
      regs.erase(it->second);
      if (auto c = conns.find(p.conn); c != conns.end()) c->second->regs.erase(it->second);
    } else {
      unregisterAt(node, it->second);  // it stays there until it is unregistered
    }
    it = p.parts.erase(it);
  }
  // Two leaders of its group for a while: the other's events go on.
  if (!p.parts.empty()) return true;
  if (p.moving) return true;
  moveProxy(pid, node == 0 ? config.local.nodeNumber : node, heardUndef,
            qn::clock().now() + kFloatingRegWait);
  return true;
}

void TarnServer::Impl::moveProxy(std::uint32_t pid, std::uint32_t from, bool heardUndef, qn::MonoTime until) {
  auto it = proxies.find(pid);
  if (it == proxies.end()) return;
  Proxy& p = it->second;
  auto client = conns.find(p.conn);
  if (client == conns.end()) {
    dropProxy(pid, true);
    return;
  }
  p.moving = true;
  p.answered = false;  // the events wait for the move's end
  const qn_resource_handle h = p.cmd->handles.front();
  std::vector<std::uint32_t> nodes = answeringOthers();
  std::erase(nodes, from);
  const bool here = from != config.local.nodeNumber && engine->hasResource(h);
  if (nodes.empty() && !here) {
    moveNotTaken(pid, from, heardUndef, until);
    return;
  }
  p.covers.clear();
  p.covers.insert(nodes.begin(), nodes.end());
  // Evaluated at once where it lands: the client hears the state it may
  // have missed while the resource moved.
  Command again = *p.cmd;
  again.options |= kRegOptsImmedEval;
  const std::uint64_t id = nextFan++;
  FanOut& f = fanOuts[id];
  f.client = p.conn;
  f.kind = kRegHandle;
  f.proxy = pid;
  f.carried = true;
  f.carriedHandle = h;
  f.carriedClass = classOf(again);
  f.moving = true;
  f.moveHeardUndef = heardUndef;
  f.movedFrom = from;
  f.moveUntil = until;
  f.outstanding = nodes.size() + (here ? 1 : 0);
  const qn::MonoTime deadline = qn::clock().now() + std::chrono::milliseconds(config.peerAnswerMs);
  for (std::uint32_t node : nodes) {
    peerPart(id, node, again, deadline);
    if (fanOuts.count(id) == 0) return;
  }
  if (here) localPart(id, again, *client->second);
}

void TarnServer::Impl::moveNotTaken(std::uint32_t pid, std::uint32_t from, bool heardUndef,
                                    qn::MonoTime until) {
  auto p = proxies.find(pid);
  if (p == proxies.end()) return;
  const qn::MonoTime now = qn::clock().now();
  if (now < until) {
    moveRetries.push_back(MoveRetry{pid, from, heardUndef, until, now + kFloatingRegPause});
    return;
  }
  if (heardUndef) {
    // Published nowhere since its manager withdrew it: undefined for its client.
    const qn_resource_handle h = p->second.cmd->handles.front();
    undefinedForClient(pid, h, classOf(*p->second.cmd));
    return;
  }
  // It went with its node (or that node refused it): sent there again when
  // that node comes back (restoreParts).
  p->second.covers.insert(from);
  endMove(pid);
}

void TarnServer::Impl::runMoveRetries() {
  const qn::MonoTime now = qn::clock().now();
  std::vector<MoveRetry> due;
  for (auto it = moveRetries.begin(); it != moveRetries.end();) {
    if (it->due <= now) {
      due.push_back(*it);
      it = moveRetries.erase(it);
    } else {
      ++it;
    }
  }
  for (const MoveRetry& r : due) {
    auto p = proxies.find(r.proxy);
    if (p == proxies.end() || !p->second.moving) continue;
    if (!p->second.parts.empty()) {  // a node that came back took it meanwhile
      endMove(r.proxy);
      continue;
    }
    moveProxy(r.proxy, r.from, r.heardUndef, r.until);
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
    } else if (tellPeers) {
      unregisterAt(node, rid);
    }
  }
  proxies.erase(it);
}

void TarnServer::Impl::unregisterAt(std::uint32_t node, std::uint32_t rid) {
  if (!peer) return;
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

void TarnServer::Impl::abandonPart(std::uint32_t tag, const Part& part) {
  auto f = fanOuts.find(part.fan);
  if (f == fanOuts.end() || f->second.proxy == 0) return;
  abandonedRegParts[tag] = part.node;
  // Tags grow: the oldest go first once there are many nobody answered.
  while (abandonedRegParts.size() > 4096) abandonedRegParts.erase(abandonedRegParts.begin());
}

bool TarnServer::Impl::partPending(std::uint32_t pid, std::uint32_t node) const {
  for (const auto& [tag, part] : peerParts) {
    if (part.node != node) continue;
    auto f = fanOuts.find(part.fan);
    if (f != fanOuts.end() && f->second.proxy == pid) return true;
  }
  return false;
}

void TarnServer::Impl::restoreParts() {
  if (!peer) return;
  for (std::uint32_t node : answeringOthers()) restorePartsTo(node);
}

void TarnServer::Impl::restorePartsTo(std::uint32_t node) {
  // What the node may still hold of the parts lost with its link goes
  // first, so that no registration is there twice (a link that went on
  // this side only). A node that restarted holds none of them: the
  // unregistrations find nothing there.
  if (auto lost = lostParts.find(node); lost != lostParts.end()) {
    const std::vector<std::uint32_t> ids = std::move(lost->second);
    lostParts.erase(lost);
    for (std::uint32_t rid : ids) unregisterAt(node, rid);
  }
  std::vector<std::uint32_t> due;
  for (const auto& [pid, p] : proxies) {
    if (!p.cmd || p.covers.count(node) == 0) continue;
    if (auto refused = p.refusedRestores.find(node);
        refused != p.refusedRestores.end() && refused->second >= kRestoreTries)
      continue;
    const bool held =
        std::any_of(p.parts.begin(), p.parts.end(), [node](const auto& part) { return part.first == node; });
    if (!held && !partPending(pid, node)) due.push_back(pid);
  }
  const qn::MonoTime deadline = qn::clock().now() + std::chrono::milliseconds(config.peerAnswerMs);
  for (std::uint32_t pid : due) {
    const Proxy& p = proxies.at(pid);
    // Evaluated at once there: the client hears the current state of what
    // that node holds, which it may have missed while it was away.
    Command again = *p.cmd;
    again.options |= kRegOptsImmedEval;
    const std::uint64_t id = nextFan++;
    FanOut& f = fanOuts[id];
    f.client = p.conn;
    f.kind = again.kind;
    f.proxy = pid;
    f.restore = true;
    f.outstanding = 1;
    peerPart(id, node, again, deadline);
  }
}

}  // namespace tarn

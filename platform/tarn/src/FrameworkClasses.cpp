// The classes the Tarn server serves itself, "Quor.PeerDomain" and
// "Quor.PeerNode": their declarations, their resources (the domain and each
// of its nodes, whatever node they run on), their values from the
// membership view, and the commands on them.
#include <algorithm>

#include "TarnServerImpl.h"

namespace tarn {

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
  frameworkAccess = config.access ? config.access : domainAccessPolicy();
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
    if (a.classAttr == 0)
      defs.push_back({a.name, static_cast<qn_data_type_t>(a.dataType), a.persistent != 0});
  }
  engine->defineClass(kPeerNodeClass, defs, toAttributes(n.classValues));
  defs.clear();
  for (const auto& a : d.attrs)
    defs.push_back({a.name, static_cast<qn_data_type_t>(a.dataType), a.persistent != 0});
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
  if (auto refusal = frameworkAccessRefusal(frameworkAccess.get(), cmd, cls, ::geteuid()))
    return {*std::move(refusal)};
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

}  // namespace tarn

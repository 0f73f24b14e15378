/*
 * Serves the peer domain and its nodes as two resource classes, through a control point that runs
 * inside the server and links back to it as a manager over a ClientSession. The constructor builds
 * the classes and resources from the configuration, whose values then stay fixed. Just the states
 * move: viewChanged() keeps the newest membership view and has publish() turn it into states,
 * which go to the watchers through the link. Definitions, removals, changes, online, offline and
 * reset are refused. start() must publish the states before it links, and stop() closes the link
 * before the control point.
 */
#include "FrameworkClasses.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

#include <cu_error.h>
#include <cu_handle.h>
#include <qn/attr_names.h>

#include "moxa_rmf/RMAccess.h"
#include "moxa_rmf/RMClassDef.h"
#include "moxa_rmf/RMDispatcher.h"
#include "moxa_rmf/RMErrors.h"
#include "moxa_rmf/RMRccp.h"
#include "moxa_rmf/RMRcp.h"
#include "moxa_rmf/RMResourceStore.h"
#include "moxa_rmf/RMRmcp.h"
#include "moxa_rmf/ResourceManagerLink.h"
#include "moxa_rmf2v/DomainDefinition.h"
#include "tarn/ClientSession.h"
#include "tarn/EventEngine.h"
#include "tarn/tn.h"

namespace tarn {

using namespace moxa_rmf2v;
using moxa_rmf::RMClassDef;
using moxa_rmf::RMDynAttrDefs;
using moxa_rmf::RMPersAttrDefs;
using wire::AnswerRecord;
using wire::Attr;
using wire::OwnedValue;
namespace attr = qn::attr;

namespace {

// OpState and OpQuorumState values.
constexpr std::uint32_t kStateOnline = 1;
constexpr std::uint32_t kStateOffline = 2;
constexpr std::uint32_t kHasQuorum = 0;
// Also reported while the membership view is not yet known, see publish().
constexpr std::uint32_t kNoQuorum = 2;

// Every row has variety 1, the only one these resources have; no row is
// marked read-only, so that a change reaches the control point's refusal.
const RMPersAttrDefs kDomainAttrs[] = {{attr::kName, QN_CHAR_PTR, nullptr, nullptr, 0, 0, {0x02}}};
// A row's position is the attribute's id, and the same index is used in states_ and in the arrays
// given to setStates(): 0 is OpState, 1 is OpQuorumState. Reordering the rows would swap the
// reported values.
const RMDynAttrDefs kDomainStates[] = {{attr::kOpState, QN_UINT32, nullptr, TARN_STATE, 0, {0x02}},
                                       {attr::kOpQuorumState, QN_UINT32, nullptr, TARN_STATE, 0, {0x02}}};
const RMClassDef kDomainDef = {
    kPeerDomainClass, 0, nullptr, nullptr, nullptr, nullptr, 0, kDomainAttrs, 1, nullptr, 0,
    kDomainStates,    2, nullptr, 0,       nullptr, 0};

const RMPersAttrDefs kNodeAttrs[] = {
    {attr::kName, QN_CHAR_PTR, nullptr, nullptr, 0, 0, {0x02}},
    {attr::kNodeList, QN_UINT32_ARRAY, nullptr, nullptr, 0, 0, {0x02}},
    {attr::kNodeIDs, QN_UINT64_ARRAY, nullptr, nullptr, 0, 0, {0x02}},
    {attr::kMOXAVersion, QN_CHAR_PTR, nullptr, nullptr, 0, 0, {0x02}},
    {attr::kClassVersions, QN_CHAR_PTR_ARRAY, nullptr, nullptr, 0, 0, {0x02}}};
// After the two states, the configuration-change attribute every class of
// managed resources has, so that a container selecting nodes registers for
// them as for any other class; a node's configuration is fixed while the
// server runs, so it stays 0.
constexpr char kConfigChanged[] = "ConfigChanged";
const RMDynAttrDefs kNodeStates[] = {{attr::kOpState, QN_UINT32, nullptr, TARN_STATE, 0, {0x02}},
                                     {attr::kOpUsabilityState, QN_UINT32, nullptr, TARN_STATE, 0, {0x02}},
                                     {kConfigChanged, QN_UINT32, nullptr, TARN_STATE, 0, {0x02}}};
const RMPersAttrDefs kNodeClassAttrs[] = {
    {attr::kQuorumType, QN_UINT32, nullptr, nullptr, 0, 0, {0x02}},
    {attr::kCritRsrcProtMethod, QN_UINT32, nullptr, nullptr, 0, 0, {0x02}}};
// The counts 2, 5 and 3 are the lengths of the class, persistent and dynamic tables above; a row
// added to a table needs its count raised here.
const RMClassDef kNodeDef = {kPeerNodeClass,
                             0,
                             nullptr,
                             nullptr,
                             nullptr,
                             kNodeClassAttrs,
                             2,
                             kNodeAttrs,
                             5,
                             nullptr,
                             0,
                             kNodeStates,
                             3,
                             nullptr,
                             0,
                             nullptr,
                             0};

// Both classes have two states, each a word; a node's class has the
// configuration-change word after them.
constexpr std::uint32_t kStates = 2;
// states_ has kStates slots; a further row in a table must fail here instead of being reported as
// 0 unnoticed.
static_assert(sizeof kDomainStates / sizeof kDomainStates[0] == kStates);
static_assert(sizeof kNodeStates / sizeof kNodeStates[0] == kStates + 1);

// The caller owns the error and releases it with cu_rel_error_1.
cu_error_t* notAuthorized() {
  return cu_pkg_error_1(static_cast<std::int32_t>(TN_E_NOT_AUTHORIZED), nullptr, nullptr, 0, 0,
                        "the framework's classes cannot be changed this way");
}

// Every value of a change refused.
void refuseEach(RMAttributeIdResponse* r, const rm_attribute_value* values, std::uint32_t count) {
  // One error serves all the values and is released once, after the loop. With a count of 0 the
  // response is just completed.
  cu_error_t* e = notAuthorized();
  for (std::uint32_t i = 0; i < count; ++i)
    r->addResponse(static_cast<std::int32_t>(values[i].rm_attribute_id), e);
  cu_rel_error_1(e);
  r->complete();
}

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
  // When the array cannot be made, the attribute gets an empty value, which rowOf() and values()
  // leave out. Otherwise adopt() hands the new array to the value, so it is not freed here.
  qn_array_t* a = RMMakeArray(type, elems.data(), static_cast<std::uint32_t>(elems.size()));
  qn_value_t q{};
  q.array = a;
  return Attr{name, 0, a != nullptr ? OwnedValue::adopt(type, q) : OwnedValue()};
}

// The values as rows take them: each attribute's id is its position.
std::vector<rm_attribute_value> rowOf(const std::vector<Attr>& attrs) {
  std::vector<rm_attribute_value> out;
  for (std::uint32_t i = 0; i < attrs.size(); ++i) {
    // A value left out does not move the others: of five attributes with the third empty, the rows
    // have the ids 0, 1, 3 and 4.
    if (attrs[i].value.empty()) continue;
    rm_attribute_value v{};
    v.rm_attribute_id = i;
    v.rm_data_type = attrs[i].value.type();
    v.rm_value = attrs[i].value.value();
    out.push_back(v);
  }
  return out;
}

// A resource of the two classes: its persistent values (fixed while the
// server runs, kept in the control point's store) and its two states.
class FrameworkRcp : public RMRcp {
 public:
  FrameworkRcp(const qn_resource_handle& h, RMRccp* rccp, std::vector<Attr> persistent)
      : RMRcp(&h, rccp), persistent_(std::move(persistent)) {}

  void reportDynAttributeValues(const rm_attribute_id_t* ids, std::uint32_t count,
                                RMAttributeValueResponse* r) override {
    const std::uint32_t known = getRccp()->getClassDef()->dynResAttrCount;
    for (std::uint32_t i = 0; i < count; ++i) {
      // Ids beyond the class's table are passed over. A node's id 2, ConfigChanged, is in the
      // table but has no slot in states_, so it reads 0.
      if (ids[i] >= known) continue;
      rm_attribute_value v{};
      v.rm_attribute_id = ids[i];
      v.rm_data_type = QN_UINT32;
      v.rm_value.u32 = ids[i] < kStates ? states_[ids[i]].load() : 0;
      if (r != nullptr) r->addAttributeValues(&v, 1);
    }
  }
  void setAttributeValues(RMAttributeIdResponse* r, const rm_attribute_value* values,
                          std::uint32_t count) override {
    refuseEach(r, values, count);
  }
  void online(RMSimpleResponse* r, const qn_resource_handle*, std::uint32_t,
              const qn_structured_data*) override {
    refuse(r);
  }
  void offline(RMSimpleResponse* r, std::uint32_t, const qn_structured_data*) override { refuse(r); }
  void reset(RMSimpleResponse* r, const qn_structured_data*) override { refuse(r); }

  // Sets the states; those that changed (every one with `all`) go to the
  // watchers through the link, when one is installed.
  void setStates(const std::uint32_t (&states)[kStates], bool all) {
    std::vector<rm_attribute_value> told;
    for (std::uint32_t id = 0; id < kStates; ++id) {
      // The exchange stands first so that the new state is stored whatever `all` says. Going from
      // {2, 2} to {1, 2} tells the watchers of id 0 alone; with `all` both ids are told. The slots
      // are atomic, so a read on another thread needs no lock.
      if (states_[id].exchange(states[id]) == states[id] && !all) continue;
      rm_attribute_value v{};
      v.rm_attribute_id = id;
      v.rm_data_type = QN_UINT32;
      v.rm_value.u32 = states[id];
      told.push_back(v);
    }
    if (!told.empty())
      notifyDynamicResourceAttrsModified(told.data(), static_cast<std::uint32_t>(told.size()));
  }
  // Every value, by name, for a selection.
  Attributes values(const RMClassDef& def) const {
    Attributes out;
    for (const auto& a : persistent_) {
      if (!a.value.empty()) out.push_back(NamedValue{a.name, Value(a.value.type(), a.value.value())});
    }
    for (std::uint32_t id = 0; id < def.dynResAttrCount; ++id)
      out.push_back(
          NamedValue{def.pDynResAttrs[id].pName, Value::u32(id < kStates ? states_[id].load() : 0)});
    return out;
  }
  const std::vector<Attr>& persistent() const { return persistent_; }

 private:
  static void refuse(RMSimpleResponse* r) {
    cu_error_t* e = notAuthorized();
    r->complete(e);
    cu_rel_error_1(e);
  }

  const std::vector<Attr> persistent_;
  // Until the first publish both slots hold 2, which is offline and, in the domain's second slot,
  // no quorum.
  std::atomic<std::uint32_t> states_[kStates] = {kStateOffline, kStateOffline};
};

class FrameworkRccp : public RMRccp {
 public:
  FrameworkRccp(const RMClassDef* def, RMRmcp* rmcp) : RMRccp(def, rmcp, 0) {}

  // A resource of its own, stored and entered.
  FrameworkRcp* add(const qn_resource_handle& h, std::vector<Attr> persistent) {
    // The row is built and stored before `persistent` is moved into the resource, which leaves the
    // vector unusable here.
    const auto row = rowOf(persistent);
    getRmcp()->getResourceStore().addResource(*getClassDef(), h, row.data(),
                                              static_cast<std::uint32_t>(row.size()));
    auto* rcp = new FrameworkRcp(h, this, std::move(persistent));
    addRcp(rcp);
    return rcp;
  }

  // Evaluates the selection over the current values. rcps and values are filled in the same order,
  // so an index in `matching` names the resource at that place in rcps. The cast holds because
  // add() enters nothing but FrameworkRcp objects. A null selection is passed on as an empty one.
  void enumerateSelectResources(RMEnumResourcesResponse* response, const char* selection) override {
    const RMClassDef& def = *getClassDef();
    std::vector<AttributeDef> attrs;
    for (std::uint32_t i = 0; i < def.persResAttrCount; ++i)
      attrs.push_back({def.pPersResAttrs[i].pName, def.pPersResAttrs[i].dataType, true});
    for (std::uint32_t i = 0; i < def.dynResAttrCount; ++i)
      attrs.push_back({def.pDynResAttrs[i].pName, def.pDynResAttrs[i].dataType, false});
    const std::vector<RMRcp*> rcps = getRcps();
    std::vector<Attributes> values;
    for (RMRcp* r : rcps) values.push_back(static_cast<FrameworkRcp*>(r)->values(def));
    std::vector<std::size_t> matching;
    const Outcome o = EventEngine::select(selection != nullptr ? selection : "", attrs, values, &matching);
    if (!o.ok()) {
      const std::uint32_t num =
          o.errnum == kErrUnknownAttribute ? TN_E_NO_SUCH_ATTRIBUTE : TN_E_BAD_EXPRESSION;
      // The message goes in as an argument of the format, so a percent sign from the client's
      // expression is printed as it is.
      cu_error_t* e =
          cu_pkg_error_1(static_cast<std::int32_t>(num), nullptr, nullptr, 0, 0, "%1$s", o.message.c_str());
      response->fail(e);
      cu_rel_error_1(e);
      return;
    }
    for (std::size_t i : matching) response->addResourceHandle(rcps[i]->getResourceHandle());
    response->complete();
  }
  void defineResource(RMDefineResourceResponse* response, const rm_attribute_value*, std::uint32_t,
                      const qn_structured_data*) override {
    cu_error_t* e = notAuthorized();
    response->fail(e);
    cu_rel_error_1(e);
  }
  void undefineResources(RMUndefineResourcesResponse* response, const qn_resource_handle* handles,
                         std::uint32_t count, const qn_structured_data*) override {
    cu_error_t* e = notAuthorized();
    for (std::uint32_t i = 0; i < count; ++i) response->addHandleResponse(&handles[i], e);
    cu_rel_error_1(e);
    response->complete();
  }
  void setClassAttributeValues(RMAttributeIdResponse* response, const rm_attribute_value* values,
                               std::uint32_t count) override {
    refuseEach(response, values, count);
  }
};

}  // namespace

std::shared_ptr<const RMAccessPolicy> domainAccessPolicy() {
  const DomainReadResult domain = readDomainDefinition();
  std::string clientGroup, adminGroup;
  if (domain.status == DomainReadStatus::Ok) {
    clientGroup = domain.domain.clientGroup;
    adminGroup = domain.domain.adminGroup;
  }
  return std::make_shared<const RMAccessPolicy>(RMAccessPolicy::byNames(clientGroup, adminGroup));
}

struct FrameworkClasses::Impl {
  // nodeNumbers follows the order of config.nodes, as does `nodes`, which the FrameworkClasses
  // constructor fills; publish() relies on both having the same index.
  explicit Impl(const TarnServerConfig& c)
      : inDomain(c.clusterName != kRMNoDomainClusterName), nodeNumbers([&] {
          std::vector<std::uint32_t> n;
          for (const TarnNode& node : c.nodes) n.push_back(node.nodeNumber);
          return n;
        }()) {}

  // Takes the latest view and sets every state from it (under publishMu,
  // so that the last publication is of the latest view).
  void publish(bool all) {
    // publishMu is taken before viewMu. The latter is held just for the copy, so viewChanged()
    // does not wait while states are being sent out.
    std::lock_guard<std::mutex> p(publishMu);
    MembershipView v;
    {
      std::lock_guard<std::mutex> g(viewMu);
      v = latest;
    }
    const std::uint32_t quorum = v.known && v.quorate ? kHasQuorum : kNoQuorum;
    domain->setStates({inDomain ? kStateOnline : kStateOffline, quorum}, all);
    // Both states of a node follow its presence in the view: with nodes 1, 2 and 3 and a view of 1
    // and 3, node 2 gets {2, 2} and the others {1, 1}. A number in the view that is not configured
    // has no effect.
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      bool online = false;
      for (std::uint32_t o : v.onlineNodes) online = online || o == nodeNumbers[i];
      const std::uint32_t s = online ? kStateOnline : kStateOffline;
      nodes[i]->setStates({s, s}, all);
    }
  }

  const bool inDomain;
  const std::vector<std::uint32_t> nodeNumbers;  // of nodes[i]
  std::unique_ptr<RMRmcp> rmcp;
  FrameworkRccp* nodeClass = nullptr;  // the control point owns both
  FrameworkRcp* domain = nullptr;      // their classes own these
  std::vector<FrameworkRcp*> nodes;
  std::vector<Attr> nodeClassValues;
  // Declared after rmcp and so destroyed before it, since the link works on that control point.
  std::unique_ptr<ResourceManagerLink> link;

  std::mutex viewMu;
  MembershipView latest;
  std::mutex publishMu;
};

FrameworkClasses::FrameworkClasses(const TarnServerConfig& config) : impl_(std::make_unique<Impl>(config)) {
  Impl& s = *impl_;
  s.rmcp = std::make_unique<RMRmcp>(kFrameworkManagerName, 1, nullptr, 0, 0);
  s.rmcp->setClassId(kPeerDomainClass, kPeerDomainClassId);
  s.rmcp->setClassId(kPeerNodeClass, kPeerNodeClassId);
  auto* domainClass = new FrameworkRccp(&kDomainDef, s.rmcp.get());
  s.nodeClass = new FrameworkRccp(&kNodeDef, s.rmcp.get());

  qn_resource_handle h{};
  // The handles are made from class ids, node ids and node numbers alone, so the same
  // configuration gives the same handles after a restart.
  cu_mk_resource_handle_1(kPeerDomainClassId, 0, 0, 0, 1, &h);
  s.domain = domainClass->add(h, {textAttr(attr::kName, config.clusterName)});
  for (const TarnNode& node : config.nodes) {
    cu_mk_resource_handle_1(kPeerNodeClassId, node.nodeId, 1, 0, node.nodeNumber, &h);
    qn_value_t id{};
    id.u64 = node.nodeId;
    qn_value_t num{};
    num.u32 = node.nodeNumber;
    // The values must stand in the order of kNodeAttrs, because rowOf() takes the position as the
    // attribute's id; nodeClassValues below depends on kNodeClassAttrs in the same way.
    // ClassVersions is given as an array without elements.
    s.nodes.push_back(s.nodeClass->add(
        h, {textAttr(attr::kName, node.nodeName), arrayAttr(attr::kNodeList, QN_UINT32_ARRAY, {num}),
            arrayAttr(attr::kNodeIDs, QN_UINT64_ARRAY, {id}), textAttr(attr::kMOXAVersion, config.version),
            arrayAttr(attr::kClassVersions, QN_CHAR_PTR_ARRAY, {})}));
  }
  s.nodeClassValues.push_back(u32Attr(attr::kQuorumType, config.quorumType));
  s.nodeClassValues.push_back(u32Attr(attr::kCritRsrcProtMethod, config.critRsrcProtMethod));
  const auto row = rowOf(s.nodeClassValues);
  s.rmcp->getResourceStore().changeClass(kNodeDef, row.data(), static_cast<std::uint32_t>(row.size()));
}

FrameworkClasses::~FrameworkClasses() { stop(); }

// Takes over fd: it is closed here when the service does not start, and from then on by the
// ClientSession, also when its hello exchange fails. On false, `error` says why, and stop() still
// ends a service that had started.
bool FrameworkClasses::start(int fd, std::shared_ptr<const RMAccessPolicy> access, std::string* error) {
  Impl& s = *impl_;
  // The states before anything reads them: the link publishes each
  // resource with them.
  s.publish(false);
  if (s.rmcp->start(nullptr) != 0) {
    ::close(fd);
    *error = "the framework's command service does not start";
    return false;
  }
  std::unique_ptr<ClientSession> session;
  try {
    // Blocks until the hello is answered, so the other end of fd must be served by another thread
    // meanwhile.
    session = std::make_unique<ClientSession>(fd, wire::kRoleManager, kFrameworkManagerName);
  } catch (const std::exception& e) {
    *error = std::string("the framework's classes cannot reach the server: ") + e.what();
    return false;
  }
  s.link = ResourceManagerLink::connect(s.rmcp.get(), {kPeerDomainClass, kPeerNodeClass}, std::move(session),
                                        access ? std::move(access) : domainAccessPolicy(), error);
  if (!s.link) return false;
  // What the link does not carry when it links a class: the class's own
  // values, and a view that changed while it published the resources.
  const auto row = rowOf(s.nodeClassValues);
  s.nodeClass->notifyPersistentClassAttrsModified(row.data(), static_cast<std::uint32_t>(row.size()));
  // With `false`, a view that came during the linking could go unheard: its states are stored
  // already, so they would compare as unchanged and nobody would be told.
  s.publish(true);
  return true;
}

// The link goes first, so that no more commands reach the control point through it while it stops.
// A second call finds no link and skips that part.
void FrameworkClasses::stop() {
  Impl& s = *impl_;
  if (s.link) s.link->close();
  s.link.reset();
  if (s.rmcp) s.rmcp->stop();
}

// Stores the view and leaves the publishing to the control point's service, so the caller does not
// wait for watchers. Each delivery reads the newest view: after two quick changes the first may
// publish the second view already, and the next then finds nothing changed.
void FrameworkClasses::viewChanged(const MembershipView& view) {
  Impl& s = *impl_;
  {
    std::lock_guard<std::mutex> g(s.viewMu);
    s.latest = view;
  }
  // Commands given before the service starts wait for it.
  s.rmcp->deliver([&s] { s.publish(false); }, [] {});
}

std::optional<AnswerRecord> FrameworkClasses::registrationRefusal(const wire::Command& cmd,
                                                                  const std::string& cls) const {
  // The control point's own dispatcher is asked on behalf of the caller's uid and gid, so a
  // registration meets the access rules the classes' other commands meet there. A null error means
  // it may go ahead.
  const RMDispatcher d = impl_->rmcp->getDispatcher().forCaller(RMCaller{cmd.uid, cmd.gid});
  cu_error_t* e = d.checkAccess(RMCommandKind::Register, false, cls.c_str());
  if (e == nullptr) return std::nullopt;
  AnswerRecord r;
  r.errnum = static_cast<std::uint32_t>(e->cu_error_id);
  r.message = moxa_rmf::RMErrorText(e);
  cu_rel_error_1(e);
  return r;
}

}  // namespace tarn

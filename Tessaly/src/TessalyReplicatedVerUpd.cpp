#include "tessaly/TessalyReplicatedVerUpd.h"

#include <cstdio>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

#include <cu_handle.h>
#include <moxa_gscl/GSCorosyncBus.h>
#include <moxa_gscl/GSTypes.h>
#include <moxa_rmf/RMAgVerUpd.h>
#include <moxa_rmf/RMClassRecords.h>
#include <moxa_rmf/RMRccp.h>
#include <moxa_rmf/RMRegistryStore.h>
#include <moxa_rmf/RMTree.h>
#include <moxa_rmf/RMVerUpdHost.h>
#include <qn/mutex.h>

#include "tessaly/TessalyMessages.h"
#include "tessaly/TessalyRmcp.h"

namespace tessaly {

namespace {

// The object type the class's rows are staged under.
constexpr std::uint32_t kRowObjectType = 1;

enum class ChangeKind { Add, Change, Delete, Class };

// A change this node's own command sent: its commit call-back here is the
// command's to act on, not the group's.
struct OwnChange {
  ChangeKind kind;
  qn_resource_handle handle;
  bool operator<(const OwnChange& o) const {
    if (kind != o.kind) return kind < o.kind;
    return cu_rsrcs_compare_1(&handle, &o.handle) < 0;
  }
};

}  // namespace

// What the object and the store share: the tree, the controller with its
// dispatch threads, the updater and the host it calls back.
struct TessalyReplicatedVerUpd::Core : public moxa_rmf::RMVerUpdHost {
  Core(TessalyRmcp* rmcp, std::shared_ptr<moxa_rmf::RMTree> tree, const moxa_rmf::RMClassDef* classDef,
       std::shared_ptr<TessalyGroupServices> services)
      : services(std::move(services)),
        nodeNumber(rmcp->getNodeNumber()),
        nodeId(rmcp->getNodeId()),
        classDef(classDef),
        objects{{0xff, kRowObjectType, classDef}},
        clusterName_(rmcp->getClusterName()),
        numNodes_(rmcp->getNumNodes()),
        rmcp_(rmcp),
        tree_(std::move(tree)) {}

  // The group says goodbye (no call-back reaches this object afterwards)
  // before the shared connection may go, whose dispatch threads run on for
  // the other groups; a membership call-back that runs until the goodbye
  // asks `group` for the leader.
  ~Core() override {
    agu.reset();
    services.reset();
  }

  void start(const char* suffix) {
    agu = std::make_unique<moxa_rmf2v::RMAgVerUpd>(objects, 1, this, clusterName_.c_str(),
                                                   &services->controller(), classDef->pClassName, numNodes_,
                                                   suffix);
    group = agu.get();
    agu->setMembershipListener([this] { membershipChanged(); });
    membershipChanged();
  }

  // The aggregates are answered by the group leader: when leadership moves
  // here this node publishes them, when it moves away it withdraws them, so
  // exactly one node answers for each.
  void membershipChanged() {
    const bool leads = leaderHere();
    qn::MutexLock lk(hostMu_);
    if (leads == leads_) return;
    leads_ = leads;
    if (rmcp_ == nullptr) return;
    std::vector<moxa_rmf2v::RMStoredResource> rows;
    try {
      rows = moxa_rmf2v::RMRegistryResourceStore(tree_.get()).loadResources(*classDef);
    } catch (const std::exception&) {
      return;
    }
    auto sink = rmcp_->useEventSink();
    if (!sink) return;  // the link publishes what this node answers for when it connects
    for (const auto& r : rows) {
      if (cu_rsrc_is_fixed_1(&r.handle) != 0) continue;
      if (leads)
        sink->resourceDefined(classDef->pClassName, r.handle);
      else
        sink->resourceUndefined(classDef->pClassName, r.handle);
    }
  }

  // ---- RMVerUpdHost: the commits reach the control point, except the
  // ones this node's own commands made (they carry on with them) ----
  moxa_rmf::RMTree* verUpdTree(const char*) override { return tree_.get(); }
  void newResourceCommitted(const moxa_rmf::RMVerUpdObject& object, const qn_resource_handle& handle,
                            const rm_attribute_value* values, std::uint32_t count) override {
    qn::MutexLock lk(hostMu_);
    if (rmcp_ == nullptr || consumeOwn(ChangeKind::Add, handle)) return;
    rmcp_->newResourceCommitted(object, handle, values, count);
    if (auto sink = rmcp_->useEventSink(); sink && owns(handle))
      sink->resourceDefined(classDef->pClassName, handle);
  }
  void chgResourceCommitted(const moxa_rmf::RMVerUpdObject& object, const qn_resource_handle& handle,
                            const rm_attribute_value* values, std::uint32_t count) override {
    qn::MutexLock lk(hostMu_);
    if (rmcp_ == nullptr || consumeOwn(ChangeKind::Change, handle)) return;
    rmcp_->chgResourceCommitted(object, handle, values, count);
  }
  void delResourceCommitted(const moxa_rmf::RMVerUpdObject& object,
                            const qn_resource_handle& handle) override {
    qn::MutexLock lk(hostMu_);
    if (rmcp_ == nullptr || consumeOwn(ChangeKind::Delete, handle)) return;
    rmcp_->delResourceCommitted(object, handle);
    if (auto sink = rmcp_->useEventSink(); sink && owns(handle))
      sink->resourceUndefined(classDef->pClassName, handle);
  }
  void chgClassCommitted(const moxa_rmf::RMVerUpdObject& object, const rm_attribute_value* values,
                         std::uint32_t count) override {
    qn::MutexLock lk(hostMu_);
    if (rmcp_ == nullptr || consumeOwn(ChangeKind::Class, qn_resource_handle{})) return;
    rmcp_->chgClassCommitted(object, values, count);
  }

  // A fixed resource is its node's; the others are the group leader's.
  bool owns(const qn_resource_handle& handle) const {
    if (cu_rsrc_is_fixed_1(&handle) != 0) return cu_get_resource_node_id_1(&handle) == nodeId;
    return leaderHere();
  }

  // The node number of the owner as this node knows it (0: not known).
  std::uint32_t ownerOf(const qn_resource_handle& handle) const {
    if (cu_rsrc_is_fixed_1(&handle) != 0) return owns(handle) ? nodeNumber : 0;
    const std::int64_t leader = group->getLeaderNodeNumber();
    return leader > 0 ? static_cast<std::uint32_t>(leader) : 0;
  }

  bool leaderHere() const {
    const std::int64_t leader = group->getLeaderNodeNumber();
    return leader > 0 && static_cast<std::uint32_t>(leader) == nodeNumber;
  }

  // No call-back reaches the control point after this returns.
  void detach() {
    qn::MutexLock lk(hostMu_);
    rmcp_ = nullptr;
  }

  // Sends one staged change of this node's command; this node's commit
  // call-back for it is skipped (it may come before or after sendUpdates
  // returns). Throws when the group did not commit it.
  void send(ChangeKind kind, const qn_resource_handle& handle) QN_REQUIRES(writeMu) {
    {
      qn::MutexLock lk(hostMu_);
      own_.insert({kind, handle});
    }
    std::string why;
    const int rc = agu->sendUpdates(&why);
    if (rc != moxa_rmf2v::RM_AGU_OK) {
      agu->clearUpdates();
      qn::MutexLock lk(hostMu_);
      auto it = own_.find({kind, handle});
      if (it != own_.end()) own_.erase(it);
      // A refusal for want of quorum is the answer the caller must read, not
      // an unexpected error.
      if (rc == moxa_rmf2v::RM_AGU_NO_QUORUM)
        TYDException("TessalyReplicatedVerUpd::send", __LINE__, __FILE__, kErrIdNoQuorum, kMsgNoQuorum,
                     why.c_str());
      throw std::runtime_error("the change was not committed on the class's group" +
                               (why.empty() ? std::string() : ": " + why));
    }
  }

  std::shared_ptr<TessalyGroupServices> services;
  const std::uint32_t nodeNumber;
  const std::uint64_t nodeId;
  const moxa_rmf::RMClassDef* const classDef;
  const moxa_rmf::RMVerUpdObject objects[1];
  std::unique_ptr<moxa_rmf2v::RMAgVerUpd> agu;
  // The same group, named also while `agu` destroys it.
  moxa_rmf2v::RMAgVerUpd* group = nullptr;
  // One change is staged and sent at a time.
  qn::Mutex writeMu;

 private:
  bool consumeOwn(ChangeKind kind, const qn_resource_handle& handle) QN_REQUIRES(hostMu_) {
    auto it = own_.find({kind, handle});
    if (it == own_.end()) return false;
    own_.erase(it);
    return true;
  }

  const std::string clusterName_;
  const std::uint32_t numNodes_;
  qn::Mutex hostMu_;
  TessalyRmcp* rmcp_ QN_GUARDED_BY(hostMu_);
  bool leads_ QN_GUARDED_BY(hostMu_) = false;
  std::multiset<OwnChange> own_ QN_GUARDED_BY(hostMu_);
  const std::shared_ptr<moxa_rmf::RMTree> tree_;
};

namespace {

// Reads from this node's registry; writes through the group.
class GroupStore final : public moxa_rmf2v::RMResourceStore {
 public:
  GroupStore(std::shared_ptr<TessalyReplicatedVerUpd::Core> core, moxa_rmf::RMTree* tree)
      : core_(std::move(core)), local_(tree) {}
  ~GroupStore() override { core_->detach(); }

  std::vector<moxa_rmf2v::RMStoredResource> loadResources(const moxa_rmf::RMClassDef& def) override {
    return local_.loadResources(def);
  }
  bool readResource(const moxa_rmf::RMClassDef& def, const qn_resource_handle& handle,
                    moxa_rmf2v::RMStoredResource& out) override {
    return local_.readResource(def, handle, out);
  }
  void addResource(const moxa_rmf::RMClassDef& def, const qn_resource_handle& handle,
                   const rm_attribute_value* values, std::uint32_t count) override {
    qn::MutexLock lk(core_->writeMu);
    checkClass(def);
    moxa_rmf2v::RMStoredResource existing;
    if (local_.readResource(def, handle, existing))
      throw std::runtime_error("the resource is defined already");
    core_->agu->addResource(kRowObjectType, &handle, values, count);
    core_->send(ChangeKind::Add, handle);
  }
  void changeResource(const moxa_rmf::RMClassDef& def, const qn_resource_handle& handle,
                      const rm_attribute_value* values, std::uint32_t count) override {
    qn::MutexLock lk(core_->writeMu);
    checkClass(def);
    moxa_rmf2v::RMStoredResource existing;
    if (!local_.readResource(def, handle, existing)) throw std::runtime_error("the resource is not defined");
    core_->agu->chgResource(kRowObjectType, &handle, values, count);
    core_->send(ChangeKind::Change, handle);
  }
  bool deleteResource(const moxa_rmf::RMClassDef& def, const qn_resource_handle& handle) override {
    qn::MutexLock lk(core_->writeMu);
    checkClass(def);
    moxa_rmf2v::RMStoredResource existing;
    if (!local_.readResource(def, handle, existing)) return false;
    core_->agu->delResource(kRowObjectType, &handle);
    core_->send(ChangeKind::Delete, handle);
    return true;
  }
  moxa_rmf2v::RMValueList readClass(const moxa_rmf::RMClassDef& def) override {
    return local_.readClass(def);
  }
  void changeClass(const moxa_rmf::RMClassDef& def, const rm_attribute_value* values,
                   std::uint32_t count) override {
    qn::MutexLock lk(core_->writeMu);
    checkClass(def);
    core_->agu->chgClass(kRowObjectType, values, count);
    core_->send(ChangeKind::Class, qn_resource_handle{});
  }
  std::vector<qn_resource_handle> selectResources(const moxa_rmf::RMClassDef& def,
                                                  const char* selection) override {
    return local_.selectResources(def, selection);
  }

 private:
  // Only the group's own class is replicated here.
  void checkClass(const moxa_rmf::RMClassDef& def) const {
    if (&def != core_->classDef) throw std::runtime_error("not a class of this update group");
  }

  const std::shared_ptr<TessalyReplicatedVerUpd::Core> core_;
  moxa_rmf2v::RMRegistryResourceStore local_;
};

}  // namespace

TessalyGroupServices::TessalyGroupServices(std::uint32_t nodeNumber, moxa_gscl::GSBusFactory busFactory) {
  moxa_gscl_V1::GSControllerConfig cfg;
  cfg.nodeNumber = nodeNumber;
  cfg.busFactory = std::move(busFactory);
  const int rc = controller_.initialise(cfg);
  if (rc != moxa_gscl_V1::HA_GS_OK)
    throw std::runtime_error(std::string("group services: ") + moxa_gscl::gscl_rc_name(rc));
  for (auto& t : threads_)
    t = std::thread([this] {
      while (controller_.dispatch(1) == moxa_gscl_V1::HA_GS_OK) {
      }
    });
}

TessalyGroupServices::~TessalyGroupServices() {
  controller_.quit();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

TessalyReplicatedVerUpd::TessalyReplicatedVerUpd(TessalyRmcp* rmcp, std::shared_ptr<moxa_rmf::RMTree> tree,
                                                 moxa_gscl::GSBusFactory busFactory,
                                                 const moxa_rmf::RMClassDef* classDef, const char* suffix) {
  if (!tree) throw std::runtime_error("no registry tree");
  if (classDef == nullptr) throw std::runtime_error("no class definition");
  nodes_ = rmcp->getNodes();
  moxa_rmf::RMTree* t = tree.get();
  auto services = rmcp->useGroupServices(
      [&] { return std::make_shared<TessalyGroupServices>(rmcp->getNodeNumber(), std::move(busFactory)); });
  core_ = std::make_shared<Core>(rmcp, std::move(tree), classDef, std::move(services));
  core_->start(suffix);
  store_ = std::make_shared<GroupStore>(core_, t);
}

TessalyReplicatedVerUpd::~TessalyReplicatedVerUpd() {
  // The others see this member leave rather than fail; a store still held
  // by the control point then refuses its writes (not a member).
  core_->agu->leave();
}

int TessalyReplicatedVerUpd::readiness(int) { return core_->agu->readiness(-1); }

std::uint64_t TessalyReplicatedVerUpd::getGroupLeaderNodeId() {
  const std::int64_t n = core_->agu->getLeaderNodeNumber();
  for (const auto& node : nodes_)
    if (n > 0 && node.nodeNumber == static_cast<std::uint32_t>(n)) return node.nodeId;
  return 0;
}

bool TessalyReplicatedVerUpd::isGroupMember(std::uint32_t nodeNumber) {
  return core_->agu->isMember(nodeNumber);
}

bool TessalyReplicatedVerUpd::answersFor(const qn_resource_handle& handle) const {
  return core_->owns(handle);
}

void TessalyReplicatedVerUpd::answerForOwnResources(moxa_rmf2v::RMAgRccp* rccp) {
  rccp->setAnswerFilter([this](const qn_resource_handle& h) { return answersFor(h); });
  // Each answer names its owner, so that moxad keeps the leader's when two
  // nodes answer for one aggregate (two leaders for a while after a heal).
  rccp->setOwnerOf([this](const qn_resource_handle& h) { return core_->ownerOf(h); });
}

void TessalyReplicatedVerUpd::serveClassOf(TessalyRmcp* rmcp) {
  rmcp->setClassResourceStore(core_->classDef->pClassName, replicatedStore());
}

std::shared_ptr<moxa_rmf2v::RMResourceStore> TessalyReplicatedVerUpd::replicatedStore() {
  if (store_) {
    storeSeen_ = store_;
    return std::move(store_);
  }
  return storeSeen_.lock();
}

std::unique_ptr<TessalyVerUpd> makeReplicatedVerUpd(TessalyRmcp* rmcp, moxa_gscl::GSBusFactory busFactory,
                                                    const moxa_rmf::RMClassDef* classDef, const char* suffix,
                                                    std::string* why) {
  try {
    if (!busFactory) throw std::runtime_error("this program is built without corosync");
    moxa_rmf2v::RMInstallRegistry();
    std::shared_ptr<moxa_rmf::RMTree> tree(rmcp->openClusterTree(nullptr));
    if (!tree) throw std::runtime_error("the node's registry cannot be opened");
    auto verUpd = std::make_unique<TessalyReplicatedVerUpd>(rmcp, std::move(tree), std::move(busFactory),
                                                            classDef, suffix);
    verUpd->serveClassOf(rmcp);
    return verUpd;
  } catch (const std::exception& e) {
    if (why != nullptr) *why = e.what();
    return nullptr;
  }
}

std::unique_ptr<TessalyVerUpd> makeDefaultVerUpd(TessalyRmcp* rmcp, const moxa_rmf::RMClassDef* classDef,
                                                 const char* suffix) {
  std::string why;
  if (auto verUpd = makeReplicatedVerUpd(rmcp, moxa_gscl::GSCorosyncBus::factory(), classDef, suffix, &why)) {
    if (pTrace != nullptr)
      pTrace->recordString(kCatInfo, 1, kTpInitStep, "%s replicated through group services",
                           classDef->pClassName);
    return verUpd;
  }
  if (pTrace != nullptr)
    pTrace->recordString(kCatErrors, 1, kTpInitStep, "no group services: %s", why.c_str());
  std::fprintf(stderr,
               "%s: group services cannot be reached (%s); definitions of %s are kept on this node only\n",
               kTessalyName, why.c_str(), classDef->pClassName);
  return std::make_unique<TessalyLocalVerUpd>(rmcp);
}

}  // namespace tessaly

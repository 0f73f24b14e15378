#include "pimdal/PimdalGroup.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <cu_handle.h>
#include <moxa_gscl/GSTypes.h>
#include <moxa_rmf/RMAgVerUpd.h>
#include <moxa_rmf/RMRegistryStore.h>
#include <moxa_rmf/RMRmcp.h>
#include <moxa_rmf/RMTree.h>
#include <moxa_rmf/RMVerUpdHost.h>
#include <qn/mutex.h>

#include <moxa_gscl/GSCorosyncBus.h>

#include "pimdal/PimdalMessages.h"
#include "pimdal/PimdalRmcp.h"
#include "pimdal/TestClassDef.h"
#include "pimdal/TestRcp.h"

namespace pimdal {

namespace {

// The class's rows, and the aggregates' last states.
constexpr std::uint32_t kStateObjectType = 2;
const moxa_rmf::RMVerUpdObject kTestObjects[] = {{0xff, kTestObjectType, &TestClassDef},
                                                 {0xff, kStateObjectType, &AggregateStateDef}};
constexpr auto kStateRetryPause = std::chrono::seconds(1);

std::vector<std::uint32_t> keyOf(const qn_resource_handle& h) {
  return {h.header, h.id1, h.id2, h.id3, h.id4};
}

enum class ChangeKind { Add, Change, Delete, Class };

struct OwnChange {
  ChangeKind kind;
  qn_resource_handle handle;
  bool operator<(const OwnChange& o) const {
    if (kind != o.kind) return kind < o.kind;
    return cu_rsrcs_compare_1(&handle, &o.handle) < 0;
  }
};

}  // namespace

// What the group view and the store share: the tree, the controller with
// its dispatch threads, the updater and the host it calls back.
struct PimdalReplicatedGroup::Core : public moxa_rmf::RMVerUpdHost {
  Core(PimdalRmcp* rmcp, std::shared_ptr<moxa_rmf::RMTree> tree)
      : nodeNumber_(rmcp->getNodeNumber()),
        nodeId_(rmcp->getNodeId()),
        numNodes_(rmcp->getNumNodes()),
        clusterName_(rmcp->getClusterName()),
        rmcp_(rmcp),
        tree_(std::move(tree)) {}

  ~Core() override {
    {
      qn::MutexLock lk(stateMu_);
      stateStop_ = true;
    }
    stateCv_.notify_all();
    if (stateWriter_.joinable()) stateWriter_.join();
    controller.quit();
    for (auto& t : threads)
      if (t.joinable()) t.join();
    agu.reset();
  }

  void start(moxa_gscl::GSBusFactory factory) {
    moxa_gscl_V1::GSControllerConfig cfg;
    cfg.nodeNumber = nodeNumber_;
    cfg.busFactory = std::move(factory);
    const int rc = controller.initialise(cfg);
    if (rc != moxa_gscl_V1::HA_GS_OK)
      throw std::runtime_error(std::string("group services: ") + moxa_gscl::gscl_rc_name(rc));
    for (auto& t : threads)
      t = std::thread([this] {
        while (controller.dispatch(1) == moxa_gscl_V1::HA_GS_OK) {
        }
      });
    agu = std::make_unique<moxa_rmf2v::RMAgVerUpd>(kTestObjects, 2, this, clusterName_.c_str(), &controller,
                                                   kTestClassName, numNodes_, kGroupSuffix);
    agu->setMembershipListener([this] { membershipChanged(); });
    stateWriter_ = std::thread([this] { writeStates(); });
    membershipChanged();
  }

  // ---- the aggregates' states (kept by the leader, read by the next) ----
  void noteAggregateState(const qn_resource_handle& handle, std::uint32_t opState) {
    if (!leading_.load()) return;
    {
      qn::MutexLock lk(stateMu_);
      pendingStates_[keyOf(handle)] = {handle, opState};
    }
    stateCv_.notify_all();
  }

  // The state kept for `aggregate`; false when none is.
  bool keptState(const qn_resource_handle& aggregate, std::uint32_t* opState) {
    try {
      moxa_rmf2v::RMStoredResource row;
      if (!moxa_rmf2v::RMRegistryResourceStore(tree_.get()).readResource(AggregateStateDef, aggregate, row))
        return false;
      const rm_attribute_value* v = row.values.find(kStateAttrOpState);
      if (v == nullptr || v->rm_data_type != QN_UINT32) return false;
      *opState = v->rm_value.u32;
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }

  // Commits one state through the group; false to try again later.
  bool writeState(const qn_resource_handle& handle, std::uint32_t opState) {
    qn::MutexLock lk(writeMu);
    std::uint32_t kept = 0;
    const bool have = keptState(handle, &kept);
    if (have && kept == opState) return true;
    qn_resource_handle h = handle;
    rm_attribute_value v[2]{};
    v[0].rm_attribute_id = kStateAttrResourceHandle;
    v[0].rm_data_type = QN_RSRC_HANDLE_PTR;
    v[0].rm_value.rh = &h;
    v[1].rm_attribute_id = kStateAttrOpState;
    v[1].rm_data_type = QN_UINT32;
    v[1].rm_value.u32 = opState;
    try {
      if (have)
        agu->chgResource(kStateObjectType, &h, &v[1], 1);
      else
        agu->addResource(kStateObjectType, &h, v, 2);
    } catch (const std::exception&) {
      return true;  // a row the store refuses would be refused again
    }
    if (agu->sendUpdates(nullptr) == moxa_rmf2v::RM_AGU_OK) return true;
    agu->clearUpdates();
    return false;
  }

  void writeStates() {
    for (;;) {
      std::map<std::vector<std::uint32_t>, std::pair<qn_resource_handle, std::uint32_t>> batch;
      {
        qn::MutexLock lk(stateMu_);
        lk.wait(stateCv_,
                [&]() QN_NO_THREAD_SAFETY_ANALYSIS { return stateStop_ || !pendingStates_.empty(); });
        if (stateStop_) return;
        batch.swap(pendingStates_);
      }
      bool failed = false;
      for (auto& [key, entry] : batch) {
        if (!failed && leading_.load() && !writeState(entry.first, entry.second)) failed = true;
        if (!failed) continue;
        // Kept for the next round unless a newer state came meanwhile.
        qn::MutexLock lk(stateMu_);
        pendingStates_.emplace(key, entry);
      }
      if (!failed) continue;
      qn::MutexLock lk(stateMu_);
      lk.waitUntil(stateCv_, qn::clock().now() + kStateRetryPause,
                   [&]() QN_NO_THREAD_SAFETY_ANALYSIS { return stateStop_; });
      if (stateStop_) return;
    }
  }

  // The leader's aggregates go on from the kept states: a pending step
  // that the former owner did not end runs again here.
  void takeOver(const std::vector<moxa_rmf2v::RMStoredResource>& rows) QN_REQUIRES(hostMu_) {
    moxa_rmf2v::RMRccp* rccp = rmcp_->findRccpByName(kTestClassName);
    if (rccp == nullptr) return;
    for (const auto& r : rows) {
      if (cu_rsrc_is_fixed_1(&r.handle) != 0) continue;
      std::uint32_t kept = 0;
      if (!keptState(r.handle, &kept)) continue;
      moxa_rmf2v::RMRcp* rcp = rccp->findAndReserveRcp(&r.handle);
      if (rcp == nullptr) continue;
      if (auto* test = dynamic_cast<TestRcp*>(rcp)) test->adoptOpState(kept);
      rcp->unreserve();
    }
  }

  // The floating resources (aggregates) are answered by the group leader:
  // when leadership moves here (the leader's manager restarted, or this
  // node's group lost a merge), this node publishes them; when it moves
  // away, it withdraws them, so exactly one node answers for each.
  void membershipChanged() {
    const std::int64_t leader = agu->getLeaderNodeNumber();
    const bool leads = leader > 0 && static_cast<std::uint32_t>(leader) == nodeNumber_;
    qn::MutexLock lk(hostMu_);
    if (leads == leads_) return;
    leads_ = leads;
    leading_.store(leads);
    if (rmcp_ == nullptr) return;
    std::vector<moxa_rmf2v::RMStoredResource> rows;
    try {
      rows = moxa_rmf2v::RMRegistryResourceStore(tree_.get()).loadResources(TestClassDef);
    } catch (const std::exception&) {
      return;
    }
    if (leads) takeOver(rows);
    auto sink = rmcp_->useEventSink();
    // Without a link yet, the link publishes what this node answers for
    // when it connects.
    if (!sink) return;
    for (const auto& r : rows) {
      if (cu_rsrc_is_fixed_1(&r.handle) != 0) continue;
      if (leads)
        sink->resourceDefined(kTestClassName, r.handle);
      else
        sink->resourceUndefined(kTestClassName, r.handle);
    }
  }

  bool leading() const { return leading_.load(); }

  // One line for the daemon's status: whether this manager can serve.
  std::string statusLine() {
    const int ready = agu->readiness(-1);
    const std::string group = agu->getGroupName();
    if (ready < 0)
      return std::string(kPimdalName) + " cannot serve " + kTestClassName + ": not a member of its group \"" +
             group + "\" (group services lost or not reached yet; joining again)\n";
    bool linked = false;
    {
      qn::MutexLock lk(hostMu_);
      linked = rmcp_ != nullptr && rmcp_->hasLink();
    }
    // A member whose class is not yet on this node's Tarn server serves no
    // command asked here: moxad sends those to another node meanwhile.
    if (!linked)
      return std::string(kPimdalName) + " cannot serve " + kTestClassName + " yet: a member of the group \"" +
             group + "\", not yet linked to this node's Tarn server\n";
    const std::int64_t leader = agu->getLeaderNodeNumber();
    std::string line = std::string(kPimdalName) + " serves " + kTestClassName + ": member of the group \"" +
                       group + "\" with " + std::to_string(ready) + " members, leader node " +
                       std::to_string(leader);
    // Commands that read are answered; a change needs a majority.
    if (static_cast<std::uint32_t>(ready) < agu->getQuorum())
      line += "; changes are refused: no quorum (a change needs " + std::to_string(agu->getQuorum()) +
              " of the domain's " + std::to_string(agu->getNumNodes()) + " nodes in the group)";
    return line + "\n";
  }

  // ---- RMVerUpdHost: the commits reach the control point, except the
  // ones this node's own commands made (they carry on with them) ----
  moxa_rmf::RMTree* verUpdTree(const char*) override { return tree_.get(); }
  void newResourceCommitted(const moxa_rmf::RMVerUpdObject& object, const qn_resource_handle& handle,
                            const rm_attribute_value* values, std::uint32_t count) override {
    if (object.pClassDef == &AggregateStateDef) return;
    qn::MutexLock lk(hostMu_);
    if (rmcp_ == nullptr || consumeOwn(ChangeKind::Add, handle)) return;
    rmcp_->newResourceCommitted(object, handle, values, count);
    if (auto sink = rmcp_->useEventSink(); sink && owns(handle))
      sink->resourceDefined(kTestClassName, handle);
  }
  void chgResourceCommitted(const moxa_rmf::RMVerUpdObject& object, const qn_resource_handle& handle,
                            const rm_attribute_value* values, std::uint32_t count) override {
    if (object.pClassDef == &AggregateStateDef) return;
    qn::MutexLock lk(hostMu_);
    if (rmcp_ == nullptr || consumeOwn(ChangeKind::Change, handle)) return;
    rmcp_->chgResourceCommitted(object, handle, values, count);
  }
  void delResourceCommitted(const moxa_rmf::RMVerUpdObject& object,
                            const qn_resource_handle& handle) override {
    if (object.pClassDef == &AggregateStateDef) return;
    qn::MutexLock lk(hostMu_);
    if (rmcp_ == nullptr || consumeOwn(ChangeKind::Delete, handle)) return;
    rmcp_->delResourceCommitted(object, handle);
    if (auto sink = rmcp_->useEventSink(); sink && owns(handle))
      sink->resourceUndefined(kTestClassName, handle);
  }
  void chgClassCommitted(const moxa_rmf::RMVerUpdObject& object, const rm_attribute_value* values,
                         std::uint32_t count) override {
    qn::MutexLock lk(hostMu_);
    if (rmcp_ == nullptr || consumeOwn(ChangeKind::Class, qn_resource_handle{})) return;
    rmcp_->chgClassCommitted(object, values, count);
  }

  // A fixed resource is its node's; the others are the group leader's.
  bool owns(const qn_resource_handle& handle) const {
    if (cu_rsrc_is_fixed_1(&handle) != 0) return cu_get_resource_node_id_1(&handle) == nodeId_;
    return leaderHere();
  }

  // The node that owns `handle` as this node knows it (0: not known): a
  // fixed resource's is its node, an aggregate's the group's leader.
  std::uint32_t ownerOf(const qn_resource_handle& handle) const {
    if (cu_rsrc_is_fixed_1(&handle) != 0) return owns(handle) ? nodeNumber_ : 0;
    const std::int64_t leader = agu->getLeaderNodeNumber();
    return leader > 0 ? static_cast<std::uint32_t>(leader) : 0;
  }

  // Whether the group's leader is this node now (it runs the aggregates).
  bool leaderHere() const {
    const std::int64_t leader = agu->getLeaderNodeNumber();
    return leader > 0 && static_cast<std::uint32_t>(leader) == nodeNumber_;
  }

  // No call-back reaches the control point after this returns.
  void detach() {
    qn::MutexLock lk(hostMu_);
    rmcp_ = nullptr;
  }

  // Sends one staged change of this node's command; the commit call-back of
  // this node for it is skipped (before or after sendUpdates returns).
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
        TYDException("PimdalGroup::send", __LINE__, __FILE__, kErrIdNoQuorum, kMsgNoQuorum, why.c_str());
      throw std::runtime_error("the change was not committed on the class's group" +
                               (why.empty() ? std::string() : ": " + why));
    }
  }

  moxa_gscl_V1::GSController controller;
  std::thread threads[2];
  std::unique_ptr<moxa_rmf2v::RMAgVerUpd> agu;
  // One change is staged and sent at a time.
  qn::Mutex writeMu;

 private:
  bool consumeOwn(ChangeKind kind, const qn_resource_handle& handle) QN_REQUIRES(hostMu_) {
    auto it = own_.find({kind, handle});
    if (it == own_.end()) return false;
    own_.erase(it);
    return true;
  }

  const std::uint32_t nodeNumber_;
  const std::uint64_t nodeId_;
  const std::uint32_t numNodes_;
  const std::string clusterName_;
  qn::Mutex hostMu_;
  PimdalRmcp* rmcp_ QN_GUARDED_BY(hostMu_);
  bool leads_ QN_GUARDED_BY(hostMu_) = false;
  // leads_, for the resources' threads (they must not wait for hostMu_).
  std::atomic<bool> leading_{false};
  qn::Mutex stateMu_;
  std::condition_variable stateCv_;
  std::map<std::vector<std::uint32_t>, std::pair<qn_resource_handle, std::uint32_t>> pendingStates_
      QN_GUARDED_BY(stateMu_);
  bool stateStop_ QN_GUARDED_BY(stateMu_) = false;
  std::thread stateWriter_;
  std::multiset<OwnChange> own_ QN_GUARDED_BY(hostMu_);
  const std::shared_ptr<moxa_rmf::RMTree> tree_;
};

namespace {

// Reads from this node's registry; writes through the group.
class ReplicatedStore final : public moxa_rmf2v::RMResourceStore {
 public:
  explicit ReplicatedStore(std::shared_ptr<PimdalReplicatedGroup::Core> core, moxa_rmf::RMTree* tree)
      : core_(std::move(core)), local_(tree) {}
  ~ReplicatedStore() override { core_->detach(); }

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
    moxa_rmf2v::RMStoredResource existing;
    if (local_.readResource(def, handle, existing))
      throw std::runtime_error("the resource is defined already");
    core_->agu->addResource(objectOf(def), &handle, values, count);
    core_->send(ChangeKind::Add, handle);
  }
  void changeResource(const moxa_rmf::RMClassDef& def, const qn_resource_handle& handle,
                      const rm_attribute_value* values, std::uint32_t count) override {
    qn::MutexLock lk(core_->writeMu);
    moxa_rmf2v::RMStoredResource existing;
    if (!local_.readResource(def, handle, existing)) throw std::runtime_error("the resource is not defined");
    core_->agu->chgResource(objectOf(def), &handle, values, count);
    core_->send(ChangeKind::Change, handle);
  }
  bool deleteResource(const moxa_rmf::RMClassDef& def, const qn_resource_handle& handle) override {
    qn::MutexLock lk(core_->writeMu);
    moxa_rmf2v::RMStoredResource existing;
    if (!local_.readResource(def, handle, existing)) return false;
    core_->agu->delResource(objectOf(def), &handle);
    core_->send(ChangeKind::Delete, handle);
    return true;
  }
  moxa_rmf2v::RMValueList readClass(const moxa_rmf::RMClassDef& def) override {
    return local_.readClass(def);
  }
  void changeClass(const moxa_rmf::RMClassDef& def, const rm_attribute_value* values,
                   std::uint32_t count) override {
    qn::MutexLock lk(core_->writeMu);
    core_->agu->chgClass(objectOf(def), values, count);
    core_->send(ChangeKind::Class, qn_resource_handle{});
  }
  std::vector<qn_resource_handle> selectResources(const moxa_rmf::RMClassDef& def,
                                                  const char* selection) override {
    return local_.selectResources(def, selection);
  }

 private:
  // Only the class's own rows are replicated.
  static std::uint32_t objectOf(const moxa_rmf::RMClassDef& def) {
    if (&def != &TestClassDef) throw std::runtime_error("not a class of this resource manager");
    return kTestObjectType;
  }

  const std::shared_ptr<PimdalReplicatedGroup::Core> core_;
  moxa_rmf2v::RMRegistryResourceStore local_;
};

}  // namespace

PimdalReplicatedGroup::PimdalReplicatedGroup(PimdalRmcp* rmcp, std::shared_ptr<moxa_rmf::RMTree> tree,
                                             moxa_gscl::GSBusFactory busFactory) {
  if (!tree) throw std::runtime_error("no registry tree");
  nodes_ = rmcp->getNodes();
  moxa_rmf::RMTree* t = tree.get();
  core_ = std::make_shared<Core>(rmcp, std::move(tree));
  core_->start(std::move(busFactory));
  store_ = std::make_shared<ReplicatedStore>(core_, t);
}

PimdalReplicatedGroup::~PimdalReplicatedGroup() {
  // The others see this member leave rather than fail; a store still held
  // by the control point then refuses its writes (not a member).
  core_->agu->leave();
}

int PimdalReplicatedGroup::readiness(int) { return core_->agu->readiness(-1); }

std::uint64_t PimdalReplicatedGroup::getGroupLeaderNodeId() {
  const std::int64_t n = core_->agu->getLeaderNodeNumber();
  for (const auto& node : nodes_)
    if (n > 0 && node.nodeNumber == static_cast<std::uint32_t>(n)) return node.nodeId;
  return 0;
}

bool PimdalReplicatedGroup::isGroupMember(std::uint32_t nodeNumber) {
  return core_->agu->isMember(nodeNumber);
}

void PimdalReplicatedGroup::noteAggregateState(const qn_resource_handle& aggregate, std::uint32_t opState) {
  core_->noteAggregateState(aggregate, opState);
}

// The node that answers for the aggregates is the one that acts for them.
bool PimdalReplicatedGroup::canActForAggregates() { return core_->leaderHere(); }

bool PimdalReplicatedGroup::leadsAggregates() const { return core_->leading(); }

std::string PimdalReplicatedGroup::statusText() { return core_->statusLine(); }

bool PimdalReplicatedGroup::answersFor(const qn_resource_handle& handle) const { return core_->owns(handle); }

void PimdalReplicatedGroup::answerForOwnResources(moxa_rmf2v::RMAgRccp* rccp) const {
  rccp->setAnswerFilter([this](const qn_resource_handle& h) { return answersFor(h); });
  // Each answer says its owner, so that moxad keeps the leader's when two
  // nodes answer for one aggregate (two leaders for a while after a heal).
  rccp->setOwnerOf([this](const qn_resource_handle& h) { return core_->ownerOf(h); });
}

std::shared_ptr<moxa_rmf2v::RMResourceStore> PimdalReplicatedGroup::replicatedStore() {
  // Handed over once: the control point that holds it decides when the
  // call-backs into it end.
  if (store_) {
    storeSeen_ = store_;
    return std::move(store_);
  }
  return storeSeen_.lock();
}

std::unique_ptr<PimdalGroupView> makeReplicatedGroupView(PimdalRmcp* rmcp, moxa_gscl::GSBusFactory busFactory,
                                                         std::string* why) {
  try {
    if (!busFactory) throw std::runtime_error("this program is built without corosync");
    moxa_rmf2v::RMInstallRegistry();
    std::shared_ptr<moxa_rmf::RMTree> tree(rmcp->openClusterTree(nullptr));
    if (!tree) throw std::runtime_error("the node's registry cannot be opened");
    auto group = std::make_unique<PimdalReplicatedGroup>(rmcp, std::move(tree), std::move(busFactory));
    rmcp->setResourceStore(group->replicatedStore());
    return group;
  } catch (const std::exception& e) {
    if (why != nullptr) *why = e.what();
    return nullptr;
  }
}

moxa_gscl::GSBusFactory pimdalBusFactory() { return moxa_gscl::GSCorosyncBus::factory(); }

}  // namespace pimdal

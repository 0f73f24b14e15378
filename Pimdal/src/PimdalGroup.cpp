#include "pimdal/PimdalGroup.h"

#include <condition_variable>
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

namespace pimdal {

namespace {

const moxa_rmf::RMVerUpdObject kTestObjects[] = {{0xff, kTestObjectType, &TestClassDef}};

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
    agu = std::make_unique<moxa_rmf2v::RMAgVerUpd>(kTestObjects, 1, this, clusterName_.c_str(), &controller,
                                                   kTestClassName, numNodes_, kGroupSuffix);
  }

  // ---- RMVerUpdHost: the commits reach the control point, except the
  // ones this node's own commands made (they carry on with them) ----
  moxa_rmf::RMTree* verUpdTree(const char*) override { return tree_.get(); }
  void newResourceCommitted(const moxa_rmf::RMVerUpdObject& object, const qn_resource_handle& handle,
                            const rm_attribute_value* values, std::uint32_t count) override {
    qn::MutexLock lk(hostMu_);
    if (rmcp_ == nullptr || consumeOwn(ChangeKind::Add, handle)) return;
    rmcp_->newResourceCommitted(object, handle, values, count);
    if (auto sink = rmcp_->useEventSink(); sink && owns(handle)) sink->resourceDefined(kTestClassName, handle);
  }
  void chgResourceCommitted(const moxa_rmf::RMVerUpdObject& object, const qn_resource_handle& handle,
                            const rm_attribute_value* values, std::uint32_t count) override {
    qn::MutexLock lk(hostMu_);
    if (rmcp_ == nullptr || consumeOwn(ChangeKind::Change, handle)) return;
    rmcp_->chgResourceCommitted(object, handle, values, count);
  }
  void delResourceCommitted(const moxa_rmf::RMVerUpdObject& object, const qn_resource_handle& handle) override {
    qn::MutexLock lk(hostMu_);
    if (rmcp_ == nullptr || consumeOwn(ChangeKind::Delete, handle)) return;
    rmcp_->delResourceCommitted(object, handle);
    if (auto sink = rmcp_->useEventSink(); sink && owns(handle)) sink->resourceUndefined(kTestClassName, handle);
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
    if (local_.readResource(def, handle, existing)) throw std::runtime_error("the resource is defined already");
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
  moxa_rmf2v::RMValueList readClass(const moxa_rmf::RMClassDef& def) override { return local_.readClass(def); }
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

bool PimdalReplicatedGroup::isGroupMember(std::uint32_t nodeNumber) { return core_->agu->isMember(nodeNumber); }

bool PimdalReplicatedGroup::answersFor(const qn_resource_handle& handle) const { return core_->owns(handle); }

void PimdalReplicatedGroup::answerForOwnResources(moxa_rmf2v::RMAgRccp* rccp) const {
  rccp->setAnswerFilter([this](const qn_resource_handle& h) { return answersFor(h); });
}

std::shared_ptr<moxa_rmf2v::RMResourceStore> PimdalReplicatedGroup::replicatedStore() { return store_; }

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

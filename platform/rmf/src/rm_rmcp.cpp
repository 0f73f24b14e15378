// The resource manager's control point: node identity, class registry,
// command threads.
#include "moxa_rmf/RMRmcp.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <utility>

#include "moxa_rmf2v/DomainDefinition.h"
#include "moxa_rmf/RMClassRecords.h"
#include "moxa_rmf/RMDispatcher.h"
#include "moxa_rmf/RMErrors.h"
#include "moxa_rmf/RMRccp.h"
#include "moxa_rmf/RMRcp.h"
#include "moxa_rmf/RMResourceStore.h"
#include "qn/paths.h"
#include "qn/root_path.h"
#include "rm_trace.h"

namespace moxa_rmf2v {
namespace {

// Guards the two process-wide settings below. They reach a control point differently: the identity
// is copied into it when it is constructed, so a later RMSetNodeIdentity does not change an
// existing one, while the tree opener is read afresh at each openClusterTree call.
qn::Mutex gMu;
RMNodeIdentity* gIdentity QN_GUARDED_BY(gMu) = nullptr;
RMTreeOpener gTreeOpener QN_GUARDED_BY(gMu) = nullptr;

RMNodeIdentity currentIdentity() {
  {
    qn::MutexLock lk(gMu);
    // Returned by value while the lock is held, since RMSetNodeIdentity deletes the old object
    // when it installs a new one.
    if (gIdentity != nullptr) return *gIdentity;
  }
  RMNodeIdentity id;
  // The node's domain definition under its root. A file that cannot be read
  // or is broken is not "no domain": the control point refuses to start.
  DomainReadResult r = readDomainDefinition();
  if (r.status == DomainReadStatus::Invalid || r.status == DomainReadStatus::IoError)
    throw moxa_rmf::RMOperError("RMRmcp::RMRmcp", __LINE__, __FILE__,
                                ("reading the domain definition (" + r.error + ")").c_str(), 0);
  if (r.status == DomainReadStatus::Ok) {
    id.clusterName = r.domain.clusterName;
    id.nodeNumber = r.domain.localNodeNumber;
    for (const auto& n : r.domain.nodes) {
      id.nodes.push_back({n.number, n.id, n.name});
      if (n.number == r.domain.localNodeNumber) {
        id.nodeId = n.id;
        id.nodeName = n.name;
      }
    }
    return id;
  }
  // Without a domain definition the node stands alone under its host name. The buffer is zeroed
  // and one byte is held back, so a name cut short by gethostname still ends in a null byte.
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) == 0) id.nodeName = host;
  // The node list gets the local node too, so that lookups by number or id work the same with and
  // without a domain.
  id.nodes.push_back({id.nodeNumber, id.nodeId, id.nodeName});
  return id;
}

// 32-bit FNV-1a over the name, folded into 0x8000 to 0xfffe. An empty name leaves the start value:
// 2166136261 % 32767 is 8192, which gives 0xa000. Different names can give the same id; getClassId
// settles that.
std::uint16_t hashedClassId(const char* name) {
  std::uint32_t h = 2166136261u;
  for (const char* p = name; *p != '\0'; ++p) {
    h ^= static_cast<unsigned char>(*p);
    h *= 16777619u;
  }
  return static_cast<std::uint16_t>(0x8000u + h % 0x7fffu);
}

}  // namespace

void RMSetNodeIdentity(const RMNodeIdentity& identity) {
  // The copy is made and completed before the lock is taken, so readers see either the old
  // identity or the finished new one.
  auto* copy = new RMNodeIdentity(identity);
  if (copy->nodes.empty()) copy->nodes.push_back({copy->nodeNumber, copy->nodeId, copy->nodeName});
  qn::MutexLock lk(gMu);
  delete gIdentity;
  gIdentity = copy;
}

RMNodeIdentity RMGetNodeIdentity() { return currentIdentity(); }

void RMSetTreeOpener(RMTreeOpener opener) {
  qn::MutexLock lk(gMu);
  gTreeOpener = opener;
}

// Reading the identity may throw RMOperError, in which case no control point comes into being. The
// class list and its count are not used here.
RMRmcp::RMRmcp(const char* rmName, std::uint32_t version, const void* /*classes*/,
               std::uint32_t /*classCount*/, std::uint32_t flags)
    : rmName_(rmName != nullptr ? rmName : ""),
      version_(version),
      flags_(flags),
      identity_(currentIdentity()),
      scheduler_("RMSchedule"),
      dispatcher_(new RMDispatcher(this)) {
  std::random_device rd;
  qn::MutexLock lk(mu_);
  store_ = std::make_shared<RMMemoryResourceStore>();
  // Handles carry a time in whole seconds and this counter. A random start makes it unlikely that
  // a program restarted within the same second repeats the handles of its last run.
  handleCounter_ = rd();
}

RMRmcp::~RMRmcp() {
  // The command threads are joined first, because a running command may still use the class
  // control points that cleanup() deletes. By now the derived part of the object is gone, so
  // virtual calls made from here reach this class's own versions.
  stop();
  cleanup();
}

// ---- virtual operations ----

void RMRmcp::connectionChanged(rm_conn_changed_t state) {
  RMF_TRACE_ERROR(moxa_rmf::detail::kTpInfo, "%s: connection changed to %d", rmName_.c_str(),
                  static_cast<int>(state));
}

moxa_rmf::RMTree* RMRmcp::getTree() { return nullptr; }

// The default knows no classes: a program that wants control points made on demand by
// getRccpForCommand overrides this.
RMRccp* RMRmcp::createRCCP(char* className, cu_error_t** error) {
  if (error != nullptr) *error = moxa_rmf::RMPkgCommonError(moxa_rmf::RM_E_CLASS_UNKNOWN);
  (void)className;
  return nullptr;
}

void RMRmcp::bindRCCP(RMRccp*) {}
void RMRmcp::unbindRCCP(RMRccp*) {}

// The error stays the caller's: openClusterTree and commandLoop release it after this returns, so
// an override must not release it or keep the pointer.
void RMRmcp::asyncError(rm_async_error_level_t level, int errorId, cu_error_t* error) {
  char* text = nullptr;
  if (error != nullptr) cu_get_errmsg_1(error, &text);
  RMF_TRACE_ERROR(moxa_rmf::detail::kTpAsyncError, "%s: asynchronous error level %d id %d: %s",
                  rmName_.c_str(), static_cast<int>(level), errorId, text != nullptr ? text : "");
  cu_rel_errmsg_1(text);
}

void RMRmcp::TarnMessageReceived(const void*, std::uint32_t) {}

// ---- node and domain ----

std::uint32_t RMRmcp::getNodeNumber() const { return identity_.nodeNumber; }
std::uint64_t RMRmcp::getNodeId() const { return identity_.nodeId; }
const char* RMRmcp::getClusterName() const { return identity_.clusterName.c_str(); }
const char* RMRmcp::getNodeName() const { return identity_.nodeName.c_str(); }
std::uint32_t RMRmcp::getNumNodes() const {
  // A node always counts itself, so an empty list still gives 1.
  return identity_.nodes.empty() ? 1u : static_cast<std::uint32_t>(identity_.nodes.size());
}
bool RMRmcp::isInDomain() const { return identity_.clusterName != kRMNoDomainClusterName; }

std::uint32_t RMRmcp::getNodeNumber(std::uint64_t nodeId) const {
  for (const auto& n : identity_.nodes)
    if (n.nodeId == nodeId) return n.nodeNumber;
  // 0 stands for "no such node".
  return 0;
}

std::uint64_t RMRmcp::getNodeIdOfNumber(std::uint32_t nodeNumber) const {
  for (const auto& n : identity_.nodes)
    if (n.nodeNumber == nodeNumber) return n.nodeId;
  return 0;
}

std::string RMRmcp::getNodeNameOf(std::uint64_t nodeId) const {
  for (const auto& n : identity_.nodes)
    if (n.nodeId == nodeId) return n.nodeName;
  return "";
}

// ---- registry ----

moxa_rmf::RMTree* RMRmcp::openClusterTree(const char* clusterName) {
  // The opener is copied out so that the program's function runs without the global lock, and may
  // itself call functions that take it.
  RMTreeOpener opener;
  {
    qn::MutexLock lk(gMu);
    opener = gTreeOpener;
  }
  cu_error_t* error = nullptr;
  moxa_rmf::RMTree* tree = nullptr;
  if (opener != nullptr) {
    tree = opener(clusterName != nullptr ? clusterName : getClusterName(), &error);
  } else {
    error = moxa_rmf::RMPkgCommonError(moxa_rmf::RM_E_FAILED, "RMRmcp::openClusterTree");
  }
  if (tree == nullptr) {
    // A failure is reported through asyncError as well as by the null result; the caller gets no
    // error object.
    asyncError(RM_ASYNC_ERROR_WARNING, moxa_rmf::RM_E_FAILED, error);
    cu_rel_error_1(error);
  }
  return tree;
}

void RMRmcp::cleanup() {
  // A replicated store calls into the classes when a change made elsewhere
  // commits: it goes, and its call-backs end, before the classes go.
  releaseResourceStores();
  // Destroying a class control point unregisters it; take them one at a
  // time without holding the lock over the destructor.
  for (;;) {
    RMRccp* victim = nullptr;
    {
      qn::MutexLock lk(mu_);
      // The loop reads the map again each time round, because a destructor may have unregistered
      // other entries while the lock was free.
      if (rccpsById_.empty()) return;
      victim = rccpsById_.begin()->second;
      // A class control point the program owns elsewhere must not be
      // destroyed twice: it is taken off the list first.
      rccpsById_.erase(rccpsById_.begin());
    }
    delete victim;
  }
}

// Null or the store already in use changes nothing. A replaced store is kept in replacedStores_,
// not dropped, because getResourceStore hands out plain references that may still be in use.
void RMRmcp::setResourceStore(std::shared_ptr<RMResourceStore> store) {
  qn::MutexLock lk(mu_);
  if (!store || store == store_) return;
  if (store_) replacedStores_.push_back(std::move(store_));
  store_ = std::move(store);
}

void RMRmcp::releaseResourceStores() {
  std::shared_ptr<RMResourceStore> store;
  std::map<std::string, std::shared_ptr<RMResourceStore>> classStores;
  std::vector<std::shared_ptr<RMResourceStore>> replaced;
  {
    qn::MutexLock lk(mu_);
    // A fresh, empty memory store takes the old one's place, so store_ is not null and
    // getResourceStore can still dereference it afterwards.
    store = std::exchange(store_, std::make_shared<RMMemoryResourceStore>());
    classStores.swap(classStores_);
    replaced.swap(replacedStores_);
  }
  // Their ends (outside the lock) may wait for call-backs under way.
}

RMResourceStore& RMRmcp::getResourceStore() {
  qn::MutexLock lk(mu_);
  // The reference outlives a later setResourceStore, which keeps the old store, but not
  // releaseResourceStores, which lets it go.
  return *store_;
}

void RMRmcp::setClassResourceStore(const char* className, std::shared_ptr<RMResourceStore> store) {
  if (className == nullptr || !store) return;
  qn::MutexLock lk(mu_);
  // Indexing creates an empty slot for a new class. It is filled before the lock is released, so
  // getResourceStore does not come upon a null store.
  std::shared_ptr<RMResourceStore>& slot = classStores_[className];
  if (slot == store) return;
  if (slot) replacedStores_.push_back(std::move(slot));
  slot = std::move(store);
}

// A store set for the class by name wins; otherwise the general store serves it.
RMResourceStore& RMRmcp::getResourceStore(const moxa_rmf::RMClassDef& def) {
  qn::MutexLock lk(mu_);
  if (def.pClassName != nullptr) {
    auto it = classStores_.find(def.pClassName);
    if (it != classStores_.end()) return *it->second;
  }
  return *store_;
}

// ---- classes ----

std::uint16_t RMRmcp::getClassId(const char* className) {
  if (className == nullptr) return 0;
  qn::MutexLock lk(mu_);
  auto it = classIds_.find(className);
  if (it != classIds_.end()) return it->second;
  std::uint16_t id = hashedClassId(className);
  for (;;) {
    bool taken = false;
    for (const auto& [name, used] : classIds_) taken = taken || used == id;
    if (!taken) break;
    // Try the next id, wrapping within the hashed range: if 0xfffe is taken, 0x8000 is next.
    // 0xffff is never handed out here.
    id = static_cast<std::uint16_t>(id == 0xfffe ? 0x8000 : id + 1);
  }
  classIds_.emplace(className, id);
  return id;
}

void RMRmcp::setClassId(const char* className, std::uint16_t classId) {
  if (className == nullptr) return;
  qn::MutexLock lk(mu_);
  classIds_[className] = classId;
}

std::string RMRmcp::getClassNameOf(std::uint32_t classId) const {
  qn::MutexLock lk(mu_);
  for (const auto& [name, id] : classIds_)
    if (id == classId) return name;
  return "";
}

void RMRmcp::registerRccp(RMRccp* rccp) {
  {
    qn::MutexLock lk(mu_);
    // A second control point with the same class id takes the entry over from the first, without
    // deleting it.
    rccpsById_[rccp->getClassId()] = rccp;
  }
  // Called without mu_, so that an override may use the registry.
  bindRCCP(rccp);
}

void RMRmcp::unregisterRccp(RMRccp* rccp) {
  bool was = false;
  {
    qn::MutexLock lk(mu_);
    auto it = rccpsById_.find(rccp->getClassId());
    // The pointer is compared too: a control point whose entry was taken over by another must not
    // remove its successor. One that cleanup() has already taken off the list is not found here,
    // so it gets no unbindRCCP call.
    if (it != rccpsById_.end() && it->second == rccp) {
      rccpsById_.erase(it);
      was = true;
    }
  }
  if (was) unbindRCCP(rccp);
}

RMRccp* RMRmcp::findRccpById(std::uint32_t classId) {
  qn::MutexLock lk(mu_);
  auto it = rccpsById_.find(classId);
  // The pointer is returned without any hold on the object; it is good only until the class
  // control point is destroyed.
  return it != rccpsById_.end() ? it->second : nullptr;
}

RMRccp* RMRmcp::findRccpByName(const char* className) {
  if (className == nullptr) return nullptr;
  qn::MutexLock lk(mu_);
  for (const auto& [id, rccp] : rccpsById_)
    if (std::strcmp(rccp->getResourceClassName(), className) == 0) return rccp;
  return nullptr;
}

// Returns the class control point, making it at the first command for its class. With a non-null
// error argument the caller receives null on success, or an error it then owns.
RMRccp* RMRmcp::getRccpForCommand(const char* className, cu_error_t** error) {
  if (error != nullptr) *error = nullptr;
  if (RMRccp* r = findRccpByName(className)) return r;
  if (className == nullptr) {
    if (error != nullptr) *error = moxa_rmf::RMPkgCommonError(moxa_rmf::RM_E_CLASS_UNKNOWN);
    return nullptr;
  }
  // One program call at a time, so that two commands for a new class do not
  // make two class control points.
  qn::MutexLock lk(createMu_);
  // Another thread may have made the control point while this one waited for createMu_, so look
  // once more.
  if (RMRccp* r = findRccpByName(className)) return r;
  // createRCCP takes a writable char*, so it is given a copy of the name. The result is not
  // entered in the registry here: later commands find it only once registerRccp has been called
  // for it.
  std::string name(className);
  cu_error_t* err = nullptr;
  RMRccp* r = nullptr;
  try {
    r = createRCCP(name.data(), &err);
  } catch (...) {
    // An error set before the exception is released, and the exception's own error takes its
    // place.
    cu_rel_error_1(err);
    err = moxa_rmf::RMMapExceptionToError(std::current_exception());
    r = nullptr;
  }
  if (r == nullptr && err == nullptr) err = moxa_rmf::RMPkgCommonError(moxa_rmf::RM_E_CLASS_UNKNOWN);
  if (r != nullptr) {
    // A control point that was made counts as success, even if an error was set along with it.
    cu_rel_error_1(err);
    err = nullptr;
  }
  if (error != nullptr)
    *error = err;
  else
    cu_rel_error_1(err);
  return r;
}

// Fills in count handles and returns 0, or returns -1 before writing any. Node number 0 means the
// local node. A null array is accepted only with a count of 0.
int RMRmcp::makeResourceHandles(std::uint16_t classId, std::uint32_t nodeNumber, std::uint32_t flags,
                                std::uint32_t count, qn_resource_handle* handles) {
  if (handles == nullptr && count != 0) return -1;
  const std::uint64_t nodeId = nodeNumber == 0 ? getNodeId() : getNodeIdOfNumber(nodeNumber);
  if (nodeId == 0) return -1;
  // One time serves the whole call; the handles differ by the counter alone. It is raised under
  // the lock for each handle, so concurrent calls may interleave but do not draw the same value
  // until the 32 bits wrap.
  const struct timespec now = qn::clock().wallTimespec();
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t unique;
    {
      qn::MutexLock lk(mu_);
      unique = ++handleCounter_;
    }
    cu_mk_resource_handle_1(classId, nodeId, (flags & RM_HANDLE_FIXED) != 0,
                            static_cast<std::uint32_t>(now.tv_sec), unique, &handles[i]);
  }
  return 0;
}

// ---- command service ----

int RMRmcp::start(pthread_t* tid) {
  {
    // The lock is let go again before addCommandThreads, which takes it itself.
    qn::MutexLock lk(qmu_);
    if (started_) return -1;
  }
  return addCommandThreads(2, tid);
}

int RMRmcp::addCommandThreads(int n, pthread_t* firstTid) {
  qn::MutexLock lk(qmu_);
  // stop() sets stopping_ and takes the thread list under this same lock, so a batch is either
  // refused here or complete in the list that stop() joins.
  if (stopping_) return -1;
  for (int i = 0; i < n; ++i) {
    // A new thread first waits for qmu_ in commandLoop, so it takes no work until this call has
    // returned the lock.
    threads_.emplace_back([this] { commandLoop(); });
    if (i == 0 && firstTid != nullptr) *firstTid = threads_.back().native_handle();
  }
  // Also set when threads are added without start(); a start() after that returns -1. stop() does
  // not clear it.
  started_ = true;
  qcv_.notify_all();
  return 0;
}

bool RMRmcp::isStarted() const {
  qn::MutexLock lk(qmu_);
  return started_;
}

// Lets the commands under way finish, then refuses those still queued. It must not be called from
// a command thread, which would have to join itself. A second call finds nothing to join or
// refuse.
void RMRmcp::stop() {
  std::vector<std::thread> threads;
  std::deque<Command> left;
  {
    qn::MutexLock lk(qmu_);
    stopping_ = true;
    threads.swap(threads_);
  }
  qcv_.notify_all();
  // Joined without the lock, since each thread needs qmu_ to see stopping_ and leave.
  for (auto& t : threads) t.join();
  {
    qn::MutexLock lk(qmu_);
    // The queue is taken only after the joins, and the refusals run without the lock, so a refuse
    // function may call deliver(), which then refuses at once.
    left.swap(queue_);
  }
  for (auto& c : left)
    if (c.refuse) c.refuse();
}

// A command is either queued for a command thread or, once stopping has begun, refused on the
// calling thread. A queued one ends by running or by being refused in stop(). Without a refuse
// function it is dropped silently.
void RMRmcp::deliver(std::function<void()> work, std::function<void()> refuse) {
  {
    qn::MutexLock lk(qmu_);
    if (!stopping_) {
      queue_.push_back({std::move(work), std::move(refuse)});
      qcv_.notify_one();
      return;
    }
  }
  if (refuse) refuse();
}

void RMRmcp::commandLoop() {
  for (;;) {
    Command c;
    {
      qn::MutexLock lk(qmu_);
      while (queue_.empty() && !stopping_) lk.wait(qcv_);
      // Checked before the queue: once stopping, waiting commands stay there for stop() to refuse
      // instead of being run.
      if (stopping_) return;
      c = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      // Runs without the lock, so a long command does not hold up the other threads or deliver().
      c.work();
    } catch (...) {
      // The dispatcher answers every failure of a control point itself;
      // anything reaching here is a fault of the framework.
      cu_error_t* e = moxa_rmf::RMMapExceptionToError(std::current_exception());
      asyncError(RM_ASYNC_ERROR_WARNING, moxa_rmf::RM_E_EXCEPTION, e);
      cu_rel_error_1(e);
    }
  }
}

// ---- events and session ----

namespace {
// The event-sink uses the calling thread holds, by control point: a change
// of the sink made from within a call of it must not wait for that call.
thread_local std::vector<const RMRmcp*> tlsSinkUses;

std::uint32_t ownSinkUses(const RMRmcp* rmcp) {
  std::uint32_t n = 0;
  for (const RMRmcp* r : tlsSinkUses) n += r == rmcp ? 1u : 0u;
  return n;
}
}  // namespace

// On return no other thread is still using the replaced sink. Say this thread holds one use and
// another thread holds one: sinkUses_ is 2 and own is 1, so oldSinkUses_ becomes 2 and the wait
// ends when the other thread's release brings it down to 1.
void RMRmcp::setEventSink(RMEventSink* sink) {
  const std::uint32_t own = ownSinkUses(this);
  qn::MutexLock lk(mu_);
  sink_ = sink;
  // The uses under way now are of the sink replaced: new ones take the new
  // sink and are not waited for.
  ++sinkEpoch_;
  oldSinkUses_ += sinkUses_;
  sinkUses_ = 0;
  while (oldSinkUses_ > own) lk.wait(oldSinkIdle_);
}

// Gives an empty use when no sink is set; that one is not counted and its release does nothing.
// Otherwise the epoch is noted, so that the end of the use is charged to the right counter even if
// the sink changes meanwhile.
RMEventSinkUse RMRmcp::useEventSink() {
  RMEventSinkUse use;
  qn::MutexLock lk(mu_);
  if (sink_ == nullptr) return use;
  use.rmcp_ = this;
  use.sink_ = sink_;
  use.epoch_ = sinkEpoch_;
  ++sinkUses_;
  tlsSinkUses.push_back(this);
  return use;
}

void RMRmcp::endEventSinkUse(std::uint64_t epoch) {
  // One entry per use is removed, as a thread may hold several. A use must therefore end on the
  // thread that took it: elsewhere its entry would stay behind and spoil that thread's ownSinkUses
  // count.
  for (auto it = tlsSinkUses.begin(); it != tlsSinkUses.end(); ++it) {
    if (*it == this) {
      tlsSinkUses.erase(it);
      break;
    }
  }
  qn::MutexLock lk(mu_);
  // The sink is unchanged since the use began, so the use is still counted in sinkUses_, and no
  // setEventSink is waiting for it.
  if (epoch == sinkEpoch_) {
    --sinkUses_;
    return;
  }
  // A waiter may be waiting for all but its own thread's uses: tell each.
  --oldSinkUses_;
  oldSinkIdle_.notify_all();
}

RMEventSinkUse::RMEventSinkUse(RMEventSinkUse&& o) noexcept
    : rmcp_(o.rmcp_), sink_(o.sink_), epoch_(o.epoch_) {
  // The source is emptied so that the use is ended once, by its new holder.
  o.rmcp_ = nullptr;
  o.sink_ = nullptr;
}

RMEventSinkUse& RMEventSinkUse::operator=(RMEventSinkUse&& o) noexcept {
  if (this != &o) {
    // The use held until now ends before the other is taken over, or it would stay counted and a
    // later setEventSink would wait for it without end.
    release();
    rmcp_ = o.rmcp_;
    sink_ = o.sink_;
    epoch_ = o.epoch_;
    o.rmcp_ = nullptr;
    o.sink_ = nullptr;
  }
  return *this;
}

void RMEventSinkUse::release() {
  if (rmcp_ != nullptr) rmcp_->endEventSinkUse(epoch_);
  rmcp_ = nullptr;
  sink_ = nullptr;
}

RMEventSink* RMRmcp::getEventSink() {
  qn::MutexLock lk(mu_);
  // A bare pointer, not counted as a use: setEventSink does not wait for whoever holds it.
  // useEventSink is the way to call a sink that may be replaced.
  return sink_;
}
moxa_rmf::RMSession* RMRmcp::getRMSession() {
  qn::MutexLock lk(mu_);
  return session_;
}
void RMRmcp::setRMSession(moxa_rmf::RMSession* session) {
  qn::MutexLock lk(mu_);
  session_ = session;
}

// ---- the versioned updater's host ----

namespace {
// The class control point of an object of the updater's list, or null.
RMRccp* classOf(RMRmcp* rmcp, const moxa_rmf::RMVerUpdObject& object) {
  if (object.pClassDef == nullptr || object.pClassDef->pClassName == nullptr) return nullptr;
  return rmcp->findRccpByName(object.pClassDef->pClassName);
}
}  // namespace

moxa_rmf::RMTree* RMRmcp::verUpdTree(const char*) { return getTree(); }

void RMRmcp::newResourceCommitted(const moxa_rmf::RMVerUpdObject& object, const qn_resource_handle& handle,
                                  const rm_attribute_value* values, std::uint32_t count) {
  RMRccp* rccp = classOf(this, object);
  if (rccp == nullptr) return;
  // The object for the new resource is made before the class is told, so the call-back can already
  // find it.
  rccp->createRcpForCommitted(&handle, values, count);
  rccp->newResourceCommitted(&handle, values, count, nullptr);
}

void RMRmcp::chgResourceCommitted(const moxa_rmf::RMVerUpdObject& object, const qn_resource_handle& handle,
                                  const rm_attribute_value* values, std::uint32_t count) {
  RMRccp* rccp = classOf(this, object);
  // The reservation holds the object during the call-back and is given back on both ways out. A
  // change for an unknown class or resource is ignored.
  RMRcp* rcp = rccp != nullptr ? rccp->findAndReserveRcp(&handle) : nullptr;
  if (rcp == nullptr) return;
  try {
    rcp->chgResourceCommitted(values, count, nullptr);
  } catch (...) {
    rcp->unreserve();
    throw;
  }
  rcp->unreserve();
}

void RMRmcp::delResourceCommitted(const moxa_rmf::RMVerUpdObject& object, const qn_resource_handle& handle) {
  RMRccp* rccp = classOf(this, object);
  if (rccp == nullptr) return;
  try {
    rccp->delResourceCommitted(&handle, nullptr);
  } catch (...) {
    // The resource is already gone from the registry, so its object goes too even when the
    // call-back throws. In either case the call-back runs first, while the object still exists.
    rccp->deleteRcp(&handle);
    throw;
  }
  rccp->deleteRcp(&handle);
}

void RMRmcp::chgClassCommitted(const moxa_rmf::RMVerUpdObject& object, const rm_attribute_value* values,
                               std::uint32_t count) {
  if (RMRccp* rccp = classOf(this, object)) rccp->chgClassCommitted(values, count, nullptr);
}

// ---- RMRmcpGbl ----

RMRmcpGbl::RMRmcpGbl(const char* rmName, std::uint32_t version, const void* classes, std::uint32_t classCount,
                     std::uint32_t flags)
    : RMRmcp(rmName, version, classes, classCount, flags) {}

RMRmcpGbl::~RMRmcpGbl() = default;

void RMRmcpGbl::connectSubsystems(RMDaemon* daemon, std::uint32_t) {
  // Stored before the checks below, so the daemon is known even where no critical report is set
  // up.
  daemon_.store(daemon);
  // Only under a node's moxad: a program run by hand (or a test) writes no
  // report into a root that no moxad serves.
  struct stat st {};
  const std::string run = qn::rootPath(qn::paths::kMoxadRunDir);
  if (::stat(run.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  const std::string dir = qn::rootPath(kRMCriticalDir);
  ::mkdir(dir.c_str(), 0755);
  const std::string path = dir + "/" + getResourceManagerName();
  // Read once here and stamped on every report, to tell this process from a later one with the
  // same process id.
  const std::uint64_t started = RMProcessStartTime(static_cast<std::uint32_t>(::getpid()));
  const std::string name = getResourceManagerName();
  // The sink holds copies of the path, start time and name, not a pointer to this control point. A
  // failed write is only traced, and does not disturb whoever changed the report.
  getCriticalReport().setSink([path, started, name](const RMCriticalFile& file) {
    RMCriticalFile f = file;
    f.startTime = started;
    std::string why;
    if (!RMWriteCriticalFile(path, f, &why))
      RMF_TRACE_ERROR(moxa_rmf::detail::kTpCriticalChanged, "%s: the critical report cannot be written: %s",
                      name.c_str(), why.c_str());
  });
}

int RMRmcpGbl::startCallbackThread(pthread_t* tid, moxa_base::CRunnable*) {
  // The call-back thread is one more command thread on the shared queue; the runnable passed in is
  // not used.
  return addCommandThreads(1, tid);
}

}  // namespace moxa_rmf2v

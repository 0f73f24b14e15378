// Doubles for the Tarn client layer's tests: a Tarn port whose groups the
// test completes (late, never, with error answers, or at once on a thread
// of its own so that answers arrive before the requester waits), a core
// with class maps and a verification count, and a managed resource that
// records what it is told.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "morvane/classes/ClassInfo.h"
#include "morvane/tarnapi/TarnCore.h"
#include "morvane/tarnapi/TarnPort.h"
#include "morvane/tarnapi/TarnResource.h"
#include "morvane/tarnapi/TarnResponses.h"

namespace tarntest {

// Hands `records` to a response as its answer.
template <typename Rec>
void answer(QUIVResponseBaseV1* r, Rec* records, std::uint32_t count = 1) {
  // The response classes inherit the Tarn response type and AnswerSink side by side, so this is a
  // cross-cast. It yields null for a response that is not an AnswerSink, so pass only those. The
  // response may delete itself while processing the answer; do not touch `r` after the call.
  dynamic_cast<AnswerSink*>(r)->processAnswer(records, count);
}
inline void answerRegistration(QUIVResponseBaseV1* r, std::uint32_t errnum, std::uint32_t id) {
  tn_registration_resp_t rec{};
  rec.tn_error.tn_errnum = errnum;
  // The message is a string literal behind a cast, so whoever reads the record must neither write
  // to it nor free it. The record itself lives on this stack frame, only until processAnswer
  // returns.
  rec.tn_error.tn_error_msg = const_cast<char*>(errnum != 0 ? "refused" : "");
  rec.tn_registration_id = id;
  answer(r, &rec);
}
inline void answerCommand(QUIVResponseBaseV1* r, std::uint32_t errnum) {
  // Value initialisation leaves every field but the error number zero, so an error answer made
  // here carries a null message, unlike one from answerRegistration.
  tn_command_resp_t rec{};
  rec.tn_error.tn_errnum = errnum;
  answer(r, &rec);
}

// A requester makes a group, submits entries to it and sends it; the double only stores them.
// Answers flow when complete() runs, called by the test or by a thread that sendCommandGroup
// starts once answerOnSend has set an answerer. Requests and responses are borrowed and never
// deleted here; only the references on bundles are the double's own.
class FakeTarn : public TarnPort {
 public:
  struct Entry {
    QUIVRequestRootV1* request;
    QUIVResponseBaseV1* response;
  };
  using Answerer = std::function<void(std::size_t index, const Entry& e)>;

  ~FakeTarn() override {
    // The threads must end first: they still use the groups and the mutexes, and their answers may
    // signal the bundles released next.
    drain();
    for (ConditionBundle* b : bundles_) ConditionBundle::release(b);
  }
  // Waits for the answering threads (before what they answer goes away).
  void drain() {
    std::vector<std::thread> ts;
    {
      std::lock_guard<std::mutex> lk(mu_);
      // The threads are swapped out under the lock but joined without it, because complete() takes
      // mu_ too and a join under the lock would deadlock.
      ts.swap(threads_);
    }
    for (auto& t : ts) t.join();
  }
  unsigned newGroup() override {
    std::lock_guard<std::mutex> lk(mu_);
    // Indexing the map creates the empty group, so groupCount() includes groups that never get an
    // entry. Numbers start at 1.
    groups_[next_];
    return next_++;
  }
  // Keeps a reference on every bundle it sees, and fails the submission
  // numbered `failAt_` (from 1) as a lost session does.
  void submitRequest(unsigned g, QUIVRequestRootV1* req, QUIVResponseBaseV1* resp) override {
    std::lock_guard<std::mutex> lk(mu_);
    // Responses that are no SyncResponse, such as NodeCntResp, have no bundle to keep. This step
    // comes before the failure check, so the bundle of a failed submission is kept as well.
    if (auto* s = dynamic_cast<SyncResponse*>(resp); s != nullptr && s->bundle() != nullptr) {
      // One reference per distinct bundle, however many responses share it, to match the single
      // release in the destructor.
      if (std::find(bundles_.begin(), bundles_.end(), s->bundle()) == bundles_.end()) {
        s->bundle()->upRef();
        bundles_.push_back(s->bundle());
      }
    }
    // The count runs over all groups since the double was made. With failAt_ at 2, the first
    // submission is stored, the second throws before its entry is stored, and the third is stored
    // again. The initial 0 never matches, as the count is at least 1 here.
    if (++submits_ == failAt_) throw QUIVNoSessionV1("the session to moxad is lost");
    groups_[g].entries.push_back({req, resp});
  }
  // `n` is an absolute submission number, not a distance from now: after three submissions, the
  // next one to fail is chosen with 4.
  void failSubmission(int n) {
    std::lock_guard<std::mutex> lk(mu_);
    failAt_ = n;
  }
  // The bundles of the requesters (the double's reference included).
  std::vector<ConditionBundle*> bundles() {
    std::lock_guard<std::mutex> lk(mu_);
    return bundles_;
  }
  bool isGroupEmpty(unsigned g) override {
    std::lock_guard<std::mutex> lk(mu_);
    return groups_[g].entries.empty();
  }
  // Runs on the requester's thread, which holds its bundle's mutex: the
  // pending count it set can be read here without the lock.
  void sendCommandGroup(unsigned g, QUIVCompletionCallbackV1* cb) override QN_NO_THREAD_SAFETY_ANALYSIS {
    std::unique_lock<std::mutex> lk(mu_);
    Group& grp = groups_[g];
    grp.cb = cb;
    grp.sent = true;
    for (const Entry& e : grp.entries) {
      if (auto* s = dynamic_cast<SyncResponse*>(e.response); s != nullptr && s->bundle()) {
        // Slot 0 of the first response that has a bundle is recorded; the group keeps -1 when no
        // response has one.
        grp.pendingAtSend = s->bundle()->aValue[0];
        break;
      }
    }
    sent_.push_back(g);
    cv_.notify_all();
    if (onSend_) {
      Answerer a = onSend_;
      // The new thread blocks on mu_ in complete() until this method returns. An answer that
      // signals also needs the bundle's mutex, so it gets through only once the requester gives
      // that up. The thread works on its own copy of the answerer, so a later answerOnSend does
      // not affect it.
      threads_.emplace_back([this, g, a] { complete(g, a); });
    }
  }
  void finishedCommandGroup(unsigned g) override {
    std::lock_guard<std::mutex> lk(mu_);
    finished_.push_back(g);
  }

  // Completes every group at once on a thread of its own, as it is sent.
  void answerOnSend(Answerer a) {
    std::lock_guard<std::mutex> lk(mu_);
    onSend_ = std::move(a);
  }
  // Waits (bounded) until `n` groups have been sent; their indexes.
  std::vector<unsigned> waitSent(std::size_t n) {
    std::unique_lock<std::mutex> lk(mu_);
    // A time-out is not reported: the list then holds fewer than `n` groups, so the caller must
    // check its size before indexing it.
    cv_.wait_for(lk, std::chrono::seconds(20), [&] { return sent_.size() >= n; });
    return sent_;
  }
  std::vector<Entry> entries(unsigned g) {
    std::lock_guard<std::mutex> lk(mu_);
    // A copy, so the test can answer the entries without holding mu_. The pointers in it may
    // dangle once a response has been answered and released.
    return groups_[g].entries;
  }
  int pendingAtSend(unsigned g) {
    std::lock_guard<std::mutex> lk(mu_);
    return groups_[g].pendingAtSend;
  }
  std::size_t groupCount() {
    std::lock_guard<std::mutex> lk(mu_);
    return groups_.size();
  }
  std::vector<unsigned> finished() {
    std::lock_guard<std::mutex> lk(mu_);
    return finished_;
  }
  // The group's completion on the calling thread (the dispatch thread):
  // each response gets the answer `a` gives it, then the record runs.
  // Completions run one at a time, as on the session's one dispatch thread.
  void complete(unsigned g, const Answerer& a) {
    // dispatchMu_ is taken before mu_ and held for the whole completion. An answerer must
    // therefore not call complete() itself, as the same thread would lock this mutex twice.
    std::lock_guard<std::mutex> dispatch(dispatchMu_);
    QUIVCompletionCallbackV1* cb = nullptr;
    std::vector<Entry> es;
    {
      std::lock_guard<std::mutex> lk(mu_);
      // The group must have been sent: the callback is null until sendCommandGroup stores it.
      cb = groups_[g].cb;
      es = groups_[g].entries;
    }
    // mu_ is already released here, so the callback and the answers can call back into the port,
    // for example finishedCommandGroup, without deadlock.
    GroupAnswer ga(es, a);
    cb->handleCallback(&ga);
  }

 private:
  struct Group {
    std::vector<Entry> entries;
    QUIVCompletionCallbackV1* cb = nullptr;
    bool sent = false;
    int pendingAtSend = -1;
  };
  // Stands in for the response of the whole group. Nothing is answered until the callback calls
  // processResponse, which then goes through the entries in submission order with indexes from 0;
  // an answerer may leave an entry unanswered. It refers to the caller's answerer, so it must not
  // outlive complete().
  class GroupAnswer : public QUIVResponseBaseV1 {
   public:
    GroupAnswer(std::vector<Entry> es, const Answerer& a) : es_(std::move(es)), a_(a) {}
    int processResponse() override {
      for (std::size_t i = 0; i < es_.size(); ++i) a_(i, es_[i]);
      return 0;
    }

   private:
    std::vector<Entry> es_;
    const Answerer& a_;
  };

  std::mutex mu_;
  std::mutex dispatchMu_;
  std::condition_variable cv_;
  std::map<unsigned, Group> groups_;
  std::vector<unsigned> sent_;
  std::vector<unsigned> finished_;
  unsigned next_ = 1;
  int submits_ = 0;
  int failAt_ = 0;
  std::vector<ConditionBundle*> bundles_;
  Answerer onSend_;
  std::vector<std::thread> threads_;
};

class FakeCore : public TarnCore {
 public:
  ~FakeCore() override {
    // The core owns the class infos it is given. Both maps point to the same objects, so they are
    // deleted through byId alone.
    for (auto& [id, c] : byId) delete c;
  }
  ClassInfo* findClassByName(const char* name) override {
    std::lock_guard<std::mutex> lk(mu);
    // The check must precede the lookup, since building the std::string key from a null pointer is
    // undefined.
    if (name == nullptr) return nullptr;
    auto it = byName.find(name);
    return it != byName.end() ? it->second : nullptr;
  }
  ClassInfo* getClsInfo(std::uint16_t id) override {
    std::lock_guard<std::mutex> lk(mu);
    auto it = byId.find(id);
    return it != byId.end() ? it->second : nullptr;
  }
  void addClassInfo(ClassInfo* info) override {
    std::lock_guard<std::mutex> lk(mu);
    byId[info->getClassId()] = info;
    byName[info->getClsName()] = info;
  }
  // `list` indexes the array unchecked and must lie in 0 to 11.
  void setZENORclass(int list, int id) override { slots[list] = id; }
  int getZENORclass(int list) override { return slots[list]; }
  void setHasClsInfo(bool v) override { hasClsInfo = v; }
  void setNodeCnt(int n) override { nodeCnt = n; }
  void incVerifyCnt() override { ++verify; }
  void decVerifyCnt() override { --verify; }
  // The list argument is ignored and only `objects` is searched. findObject() reads `lists`
  // instead, so a test that needs both answers fills both.
  bool hasObject(Lists, const qn_resource_handle* h) override {
    std::lock_guard<std::mutex> lk(mu);
    for (const auto& o : objects) {
      if (cu_rsrcs_are_same(&o, h)) return true;
    }
    return false;
  }
  // Objects by list and handle (opaque pointers the test chooses).
  ResBase* findObject(Lists which, const qn_resource_handle* h) override {
    std::lock_guard<std::mutex> lk(mu);
    for (const auto& [key, obj] : lists) {
      // Entries are compared in filing order, so the first one filed wins when a list and handle
      // occur twice.
      if (key.first == which && cu_rsrcs_are_same(&key.second, h)) return obj;
    }
    return nullptr;
  }
  bool isManagedResource(ResBase* obj) override { return managed.count(obj) != 0; }
  bool groupIsEmpty(ResBase* g) override { return emptyGroups.count(g) != 0; }
  // Objects count as valid unless the test puts them in `invalid`; the managed and empty-group
  // sets work the other way round.
  bool objectValid(ResBase* obj) override { return invalid.count(obj) == 0; }
  TarnResource* newManagedResource(const qn_resource_handle* h, ClassInfo* cls) override;
  void file(Lists which, const qn_resource_handle& h, ResBase* obj) {
    std::lock_guard<std::mutex> lk(mu);
    lists.push_back({{which, h}, obj});
  }
  std::vector<std::pair<std::pair<Lists, qn_resource_handle>, ResBase*>> lists;
  std::set<ResBase*> managed, emptyGroups, invalid;
  std::vector<std::unique_ptr<TarnResource>> made;

  std::mutex mu;
  std::map<std::uint16_t, ClassInfo*> byId;
  std::map<std::string, ClassInfo*> byName;
  std::vector<qn_resource_handle> objects;
  std::atomic<int> slots[12] = {};
  std::atomic<bool> hasClsInfo{false};
  std::atomic<int> nodeCnt{0};
  std::atomic<int> verify{0};
};

// A managed resource that records what the layer tells it.
class RecordingResource : public TarnResource {
 public:
  explicit RecordingResource(ClassInfo* cls = nullptr) : cls_(cls) {}
  // Only an identity to compare or use as a key: this object is no ResBase, so the pointer must
  // never be dereferenced as one.
  ResBase* asObject() override { return reinterpret_cast<ResBase*>(this); }
  ~RecordingResource() override {
    if (error) cu_rel_error_1(error);
    for (auto& [slot, cb] : callbacks) delete cb;
  }
  const qn_resource_handle* getRsrcHndl() override { return &handle; }
  ClassInfo* getClassInfo() override { return cls_; }
  const char* getNameConst() override { return name.c_str(); }
  std::int32_t getKind() override { return kind; }
  void setKind(std::int32_t k) override { kind = k; }
  void setValid(bool v) override { valid = v; }
  void setHasInfo(bool v) override { hasInfo = v; }
  bool holdForEvent() override {
    // Refused requests are counted too, while `holds` rises only on success. After balanced events
    // `holds` is back at 0.
    ++holdsAsked;
    if (refuseHold) return false;
    ++holds;
    return true;
  }
  void releaseFromEvent() override { --holds; }
  void setError(const cu_error_t* e) override {
    std::lock_guard<std::mutex> lk(mu);
    if (error) cu_rel_error_1(error);
    // Keeps its own copy, freed at the next call or in the destructor; the caller's error stays
    // the caller's. A null clears it and still counts as a hand-over.
    error = e != nullptr ? cu_dup_error_1(e) : nullptr;
    ++errorHandOvers;
  }
  void setState(std::uint32_t s) override {
    std::lock_guard<std::mutex> lk(mu);
    states.push_back(s);
    // Same index as `states`, so a test can check that a hold was in place when each state
    // arrived.
    holdsAtState.push_back(holds.load());
  }
  void setOpStateIsInitial(bool v) override { opStateInitial = v; }
  void setMoveState(std::uint32_t packed, const qn_resource_handle*) override {
    moveStates.push_back(packed);
  }
  void setMoveFromNodes(const qn_array_t* nodes) override {
    moveFromCalls++;
    moveFromNull = nodes == nullptr;
  }
  void setOpQuorumState(std::uint32_t v) override { opQuorum = v; }
  void setHealthState(std::uint32_t v) override { healthStates.push_back(v); }
  void setName(const char* n) override { name = n; }
  void setIPVersion(std::uint32_t v) override { ipVersion = v; }
  std::uint32_t getType() override { return type; }
  void setType(std::uint32_t t) override { type = t; }
  bool hasNode() override { return node; }
  int bindFixedNode(std::uint64_t id) override {
    boundTo = id;
    return nodeMatches;
  }
  void initTimeoutValues(const TimeoutInputs& t) override {
    timeoutsSet++;
    timeouts = t;
  }
  void setContainerResource(const qn_resource_handle*, const char*) override { containerSet++; }
  bool setCleanupList(const qn_array_t*) override { return false; }
  bool setNodeList(const qn_array_t*) override { return nodeListChanges; }
  void redefineTrees() override { redefinitions++; }
  void scheduleDeletion() override { deletionScheduled = true; }
  void scheduleRename(const char* n) override { renames.push_back(n); }
  void setRegEvntID(RegEvent_t slot, tn_registration_id_t id, QUIVEventCallbackV1* cb) override {
    std::lock_guard<std::mutex> lk(mu);
    ids[slot] = id;
    auto it = callbacks.find(slot);
    // The slot owns its callback: a different one replaces and deletes the old, while passing the
    // same pointer again only updates the id.
    if (it != callbacks.end() && it->second != cb) delete it->second;
    callbacks[slot] = cb;
  }
  void setRegistered(bool v) override { registered = v; }
  std::uint32_t getRegistrationTO() override { return registrationTO; }
  // Only counts the call; the recorded ids and callbacks stay in place.
  void unreg() override { unregistered++; }
  void leaveManagedList() override { leftList = true; }

  std::mutex mu;
  ClassInfo* cls_;
  qn_resource_handle handle = {0x00050001, 1, 2, 3, 4};
  std::string name = "r1";
  std::atomic<std::int32_t> kind{6};
  std::atomic<bool> valid{false};
  std::atomic<bool> hasInfo{true};
  // Holds taken for events and not yet released; holds asked for.
  std::atomic<int> holds{0};
  std::atomic<int> holdsAsked{0};
  std::atomic<bool> refuseHold{false};
  std::vector<int> holdsAtState;
  cu_error_t* error = nullptr;
  int errorHandOvers = 0;
  std::vector<std::uint32_t> states;
  std::atomic<bool> opStateInitial{true};
  std::vector<std::uint32_t> moveStates;
  int moveFromCalls = 0;
  bool moveFromNull = false;
  std::atomic<std::uint32_t> opQuorum{0};
  std::vector<std::uint32_t> healthStates;
  std::uint32_t ipVersion = 4;
  std::uint32_t type = 0;
  bool node = false;
  std::uint64_t boundTo = 0;
  int nodeMatches = 1;
  int timeoutsSet = 0;
  TimeoutInputs timeouts;
  int containerSet = 0;
  bool nodeListChanges = false;
  int redefinitions = 0;
  bool deletionScheduled = false;
  std::vector<std::string> renames;
  std::map<RegEvent_t, tn_registration_id_t> ids;
  std::map<RegEvent_t, QUIVEventCallbackV1*> callbacks;
  std::atomic<bool> registered{false};
  std::uint32_t registrationTO = 0;
  std::atomic<int> unregistered{0};
  std::atomic<bool> leftList{false};
};

// Defined here because it needs the complete RecordingResource. The core keeps ownership, and the
// returned pointer stays valid as `made` grows, since the vector moves only the unique_ptrs. The
// handle is copied, and hasNode() answers true for these resources, unlike the default.
inline TarnResource* FakeCore::newManagedResource(const qn_resource_handle* h, ClassInfo* cls) {
  auto r = std::make_unique<RecordingResource>(cls);
  r->handle = *h;
  r->node = true;
  std::lock_guard<std::mutex> lk(mu);
  made.push_back(std::move(r));
  return made.back().get();
}

}  // namespace tarntest

// Fakes of the control class's tests: a core that records what the logic
// asked of it, a response that records the answers in order, a notifier,
// and the control class's registry objects.
#pragma once

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "moxa_rmf/RMClassRecords.h"
#include "moxa_rmf/RMVerUpdHost.h"
#include "morvane/config/ControlClassSettings.h"
#include "morvane/classes/StateRecords.h"
#include "morvane/control/ControlCleanupList.h"
#include "morvane/control/ControlCore.h"
#include "morvane/control/ControlResponse.h"
#include "morvane/shell/ZENORError.h"
#include "morvane/update/DaemonUpdates.h"

namespace ctltest {

// Handles differ just in id4 and in the low 16 bits of the header, so tests can name a resource by
// its id4 alone. The default header is 0x00034000.
inline qn_resource_handle handle(std::uint32_t n, std::uint32_t kind = 0x4000) {
  qn_resource_handle h{};
  h.header = (3u << 16) | kind;
  h.id1 = 0x11;
  h.id2 = 0x22;
  h.id3 = 0x33;
  h.id4 = n;
  return h;
}
// Compares the whole handle including the header, so equal id4 values of different kinds are not
// the same.
inline bool same(const qn_resource_handle& a, const qn_resource_handle& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// Keeps a pointer into the rows and not a copy, so controlClassRows() has to return storage that
// outlives the definition.
inline moxa_rmf::RMClassDef controlDef() {
  moxa_rmf::RMClassDef d{};
  d.pClassName = "Quor.ZENORControl";
  d.pPersClassAttrs = controlClassRows().data();
  d.persClassAttrCount = static_cast<std::uint32_t>(controlClassRows().size());
  return d;
}
inline const moxa_rmf::RMClassDef kControlDef = controlDef();
// Holds the address of kControlDef, which therefore has to stay a namespace-scope object.
inline const moxa_rmf::RMVerUpdObject kControlObjects[] = {{0xff, kControlObjectType, &kControlDef}};

// Stands in for the core with fixed or settable answers. Simple settings are atomics that a test
// may read or change while the logic runs on another thread; lists and strings are mostly guarded
// by m, so a test takes m before looking at them.
class FakeCore : public ControlCore {
 public:
  cmd_allowed_t cmdAllowed() override { return allowed.load(); }
  bool isMaster() override { return master.load(); }
  std::uint64_t masterId() override { return 0xabcdef01u; }
  bool inOperationalQuorum() override { return opQuorum.load(); }
  std::uint32_t activeVersion() override { return avn.load(); }
  void setTimeOut(std::uint32_t v) override { timeOut = v; }
  void setRetryCount(std::uint32_t v) override { retryCount = v; }
  void setResourceRestartTimeOut(std::uint32_t v) override { restartTimeOut = v; }
  // The field starts at 7, so a test can tell "never called" from on (1) and off (0).
  void updAutomation(bool on) override { automation = on ? 1 : 0; }
  std::uint32_t operationalFlags() override { return flags.load(); }
  // Returns whether bits 2 and 3 (0xc) changed. From the initial 0x1F98, where those bits give 8,
  // a change to 0x1F90 returns true and one to 0x1F99 returns false. The update is counted in
  // either case.
  bool updOperationalFlags(std::uint32_t f) override {
    ++flagUpdates;
    const std::uint32_t old = flags.exchange(f);
    return (old & 0xcu) != (f & 0xcu);
  }
  bool isNode(const qn_resource_handle& h) override { return (h.header & 0xffff) == 0x1000; }
  void updExcludedNodes(const std::vector<qn_resource_handle>& nodes) override {
    std::lock_guard<std::mutex> lk(m);
    excluded = nodes;
  }
  cu_error_t* validatePublisherList(const char* names, std::string* normalised) override {
    // The one refused list is "Bad". Others come back with " normalised" appended, so a test can
    // see whether the normalised text or the raw input was passed on.
    if (std::strcmp(names, "Bad") == 0) return pkgError(0x1000f, 199, "fake", __LINE__, __FILE__, "");
    *normalised = std::string(names) + " normalised";
    return nullptr;
  }
  void updEnablePublishers(const char* names) override {
    std::lock_guard<std::mutex> lk(m);
    publishers = names;
  }
  bool isManagedResource(const qn_resource_handle& h) override { return (h.header & 0xffff) == 0x4000; }
  void setResourceRow(const qn_resource_handle& h, const StateReplication* row) override {
    std::lock_guard<std::mutex> lk(m);
    // A null row means the resource's row is cleared. It is kept as set == false, since flag 0
    // alone could also come from a real row.
    ownRows.push_back({h, row != nullptr ? row->flag : 0u, row != nullptr});
  }
  void wipeSRData() override { ++wipes; }
  void cleanupListCommitted(const std::vector<StateReplication>& rows) override {
    std::lock_guard<std::mutex> lk(m);
    // Replaces the previous rows, while the event is appended, so their order against answers and
    // exits can be checked.
    bridgeRows = rows;
    events.push_back("bridge rows " + std::to_string(rows.size()));
  }
  std::string clusterName() override { return "dom"; }
  std::vector<std::string> nodeNames() override { return {"n1", "n2", "n3"}; }
  std::vector<std::uint32_t> exclusionComplete() override { return {2, 3}; }
  bool nodeExists(const std::string& n) override { return n == "n1" || n == "n2" || n == "n3"; }
  bool excludeNode(const std::string& n) override {
    std::lock_guard<std::mutex> lk(m);
    // The request is recorded before the answer, so a refused node appears here too.
    askedToExclude.push_back(n);
    return n != refuseNode;
  }
  bool engineRunning() override { return engine.load(); }
  void queueEngineWork(int selector, const qn_resource_handle* object, std::uint32_t value) override {
    std::lock_guard<std::mutex> lk(m);
    // A null object is recorded as 0, so tests should not use id4 0 where the difference matters.
    work.push_back({selector, object != nullptr ? object->id4 : 0u, value});
  }
  void activateEngine(std::uint32_t state) override { activated = static_cast<int>(state); }
  std::uint32_t installedVersion() override { return 0x03020203; }
  bool isCompatible(std::uint32_t v) override { return v != 0x03020100; }
  bool isMOXACompatible(std::uint32_t v) override { return v != 0x03020101; }
  // Starts equal to the total of 3; setting members to 2 gives the case where not all nodes have
  // joined.
  int memberCount() override { return members.load(); }
  int totalNodeCount() override { return 3; }
  void setMigrationTimeOut(std::uint32_t s) override { migrationTimeOut = s; }
  cu_error_t* completeMigration(int force, std::uint32_t version) override {
    // Recorded so a test can check which force value and version got this far; the null result
    // means success.
    migrations.push_back({force, version});
    return nullptr;
  }
  bool diagnoseObject(const qn_resource_handle& h, std::string* text) override {
    // Nodes and managed resources can be diagnosed; for other kinds the text is left untouched.
    if (!isManagedResource(h) && !isNode(h)) return false;
    *text = "diagnosis of " + std::to_string(h.id4);
    return true;
  }
  std::string diagnoseName(const char* name) override {
    std::lock_guard<std::mutex> lk(m);
    diagnosedNames.push_back(name);
    return std::string("diagnosis of ") + name;
  }
  bool logicDeckLoaded() override { return deck.load(); }
  bool executeWorkitem(const std::uint8_t* buffer, std::size_t length,
                       std::vector<std::uint8_t>* output) override {
    std::lock_guard<std::mutex> lk(m);
    // Copies the bytes, so the record stays valid after the caller's buffer is gone.
    executed.emplace_back(buffer, buffer + length);
    *output = {'o', 'k'};
    return true;
  }
  bool simulate(std::list<SimulationEntry>* entries) override {
    std::lock_guard<std::mutex> lk(m);
    // The list is both input and output, so the request is copied before the results overwrite it.
    // With simulationRuns false the caller's entries stay as they were.
    simulated = *entries;
    if (!simulationRuns) return false;
    *entries = simulationResults;
    return true;
  }
  cu_error_t* validateConsumer(const char* consumer) override {
    if (std::strcmp(consumer, "Bad") == 0) return pkgError(0x1000f, 199, "fake", __LINE__, __FILE__, "");
    return nullptr;
  }
  // Kept as the object keeps them: family 0 withdraws the consumer, any
  // other is appended.
  bool addSubscription(const qn_resource_handle& h, const Subscription& s) override {
    if (!isManagedResource(h)) return false;
    std::lock_guard<std::mutex> lk(m);
    std::vector<Subscription>& list = subs[h.id4];
    // Withdrawal removes all entries of that consumer, and withdrawing one that is absent changes
    // nothing. Adding does not look for duplicates, so the same consumer added twice is listed
    // twice.
    if (s.family == 0)
      std::erase_if(list, [&s](const Subscription& have) { return have.consumer == s.consumer; });
    else
      list.push_back(s);
    return true;
  }
  bool subscriptions(const qn_resource_handle& h, std::vector<Subscription>* out) override {
    // False means the handle is no managed resource; a managed one without subscriptions gives
    // true and an empty list.
    if (!isManagedResource(h)) return false;
    std::lock_guard<std::mutex> lk(m);
    *out = subs[h.id4];
    return true;
  }
  // Returns to the caller instead of ending the process, so code after the call still runs in a
  // test.
  void die(int code) override {
    std::lock_guard<std::mutex> lk(m);
    events.push_back("die " + std::to_string(code));
    dieCode = code;
  }

  struct Work {
    int selector;
    std::uint32_t object;
    std::uint32_t value;
  };
  struct OwnRow {
    qn_resource_handle h;
    std::uint32_t flag;
    bool set;
  };
  // The defaults let commands through: allowed, master, in quorum and engine running. A test
  // changes just the condition it is about.
  std::atomic<cmd_allowed_t> allowed{CMD_OK};
  std::atomic<bool> master{true}, opQuorum{true}, engine{true};
  std::atomic<std::uint32_t> avn{0x03020203}, flags{0x1F98};
  std::atomic<std::uint32_t> timeOut{0}, retryCount{0}, restartTimeOut{0}, automation{7};
  // activated and dieCode start at -1 to mean that the call has not happened.
  std::atomic<int> flagUpdates{0}, wipes{0}, activated{-1}, dieCode{-1}, members{3};
  std::atomic<std::uint32_t> migrationTimeOut{0};
  std::mutex m;
  std::vector<qn_resource_handle> excluded;
  std::string publishers;
  std::vector<OwnRow> ownRows;
  std::atomic<bool> deck{true};
  std::vector<std::string> diagnosedNames;
  std::vector<std::vector<std::uint8_t>> executed;
  std::list<SimulationEntry> simulated, simulationResults;
  bool simulationRuns = true;
  std::map<std::uint32_t, std::vector<Subscription>> subs;
  std::vector<StateReplication> bridgeRows;
  std::vector<std::string> askedToExclude;
  std::string refuseNode;
  std::vector<Work> work;
  std::vector<std::pair<int, std::uint32_t>> migrations;
  // Shared with the response: the order of answers and exits.
  std::vector<std::string> events;
};

// Records the answers; errors as "error <id> <error id> <message row>".
class FakeResponse : public ControlResponse {
 public:
  // Without a core the answers are still recorded here, but their order is not. A core that is
  // given must outlive the response.
  explicit FakeResponse(FakeCore* core = nullptr) : core_(core) {}
  ~FakeResponse() override {
    // The outputs are this object's own copies, made in output().
    for (qn_structured_data* o : outputs) std::free(o);
  }
  void redirect(std::uint64_t id) override {
    redirectedTo = id;
    note("redirect");
  }
  void error(std::uint32_t id, const cu_error_t* e) override {
    // A null error is kept with -1 for both numbers, so it still counts as an answer.
    errors.push_back({id, e != nullptr ? e->cu_error_id : -1, e != nullptr ? e->cu_msg_num : -1});
    note("error");
  }
  void value(const rm_attribute_value& v) override {
    // The u32 member is read just for QN_UINT32 and QN_NONE; for other types the union may hold a
    // pointer, so 0 is recorded.
    values.push_back({v.rm_attribute_id, v.rm_data_type,
                      v.rm_data_type == QN_UINT32 || v.rm_data_type == QN_NONE ? v.rm_value.u32 : 0u});
    note("value");
  }
  void output(const qn_structured_data* out) override {
    qn_value_t src{}, dst{};
    // The value union takes a non-const pointer, hence the cast; the data is just the source of
    // the copy. If the copy fails the event is still noted but outputs does not grow.
    src.sd = const_cast<qn_structured_data*>(out);
    if (RMDupValue(QN_SD_PTR, &src, &dst) == 0) outputs.push_back(dst.sd);
    note("output");
  }
  void complete() override {
    ++completes;
    note("complete");
  }
  // Exactly one answer: a redirect alone, or a completion.
  bool answeredOnce() const { return (redirectedTo != 0) != (completes == 1) && completes <= 1; }

  struct Err {
    std::uint32_t id;
    int errorId;
    int row;
  };
  struct Val {
    std::uint32_t id;
    qn_data_type_t type;
    std::uint32_t u32;
  };
  std::vector<Err> errors;
  std::vector<Val> values;
  std::vector<qn_structured_data*> outputs;
  std::uint64_t redirectedTo = 0;
  int completes = 0;

 private:
  void note(const char* what) {
    if (core_ == nullptr) return;
    // Locks the core's mutex, which is not recursive, so answering while holding core_->m on the
    // same thread would deadlock.
    std::lock_guard<std::mutex> lk(core_->m);
    core_->events.push_back(what);
  }
  FakeCore* core_;
};

// Claims interest in whatever id it is asked about, so no notification is held back for want of a
// client.
class FakeNotifier : public ControlNotifier {
 public:
  bool notifying(std::uint32_t) override { return true; }
  void notifyPersistent(const std::vector<std::uint32_t>& ids) override {
    std::lock_guard<std::mutex> lk(m);
    // Ids pile up across calls in order, so a repeated notification shows as a repeated id.
    notified.insert(notified.end(), ids.begin(), ids.end());
  }
  bool monitoring(std::uint32_t) override { return true; }
  void reportDynamic(const rm_attribute_value& v) override {
    std::lock_guard<std::mutex> lk(m);
    // Reads u32 whatever the type, so the recorded number means something just for 32-bit values.
    reported.push_back({v.rm_attribute_id, v.rm_value.u32});
  }
  std::mutex m;
  std::vector<std::uint32_t> notified;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> reported;
};

// A table case's name as a test name.
inline std::string caseName(const char* what) {
  // Test names may hold letters, digits and underscores, so "no engine" becomes "no_engine". Names
  // that differ just in punctuation would collide.
  std::string n = what;
  // The cast below matters because isalnum is undefined for negative char values.
  for (char& ch : n)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
}

inline rm_attribute_value u32Value(std::uint32_t id, std::uint32_t v) {
  rm_attribute_value a{};
  a.rm_attribute_id = id;
  a.rm_data_type = QN_UINT32;
  a.rm_value.u32 = v;
  return a;
}

}  // namespace ctltest

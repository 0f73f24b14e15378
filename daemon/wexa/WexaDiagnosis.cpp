/*
 * Builds the text report on how the engine sees one resource or all that it selects. The entry
 * checks the name, parse splits it into engine name and listing switches, and resourceText then
 * takes the engine lock, finds the resource, writes its status by nature and adds the listings;
 * allResources does the same name by name. Text is collected in a string under the lock and passed
 * on after its release to a WexaDiagReport, which keeps it or writes it to a file. State values
 * are mostly bit-coded, so bitmapping turns them into rows of the name tables.
 */
#include "morvane/wexa/WexaDiagnosis.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <ctime>
#include <new>
#include <string_view>
#include <vector>

#include "morvane/core/ZENOR.h"
#include "morvane/objects/ResBase.h"
#include "morvane/wexa/WexaBridge.h"
#include "moxa_base/CTraceReader.h"
#include "qn/paths.h"
#include "qn/root_path.h"
#include "tr.h"

// ---- the report ----------------------------------------------------------

WexaDiagReport& WexaDiagReport::append(const char* text) {
  // Output goes either to the file or to the string, never to both, so a report with a file keeps
  // no text of its own. Null and empty texts write nothing.
  if (text == nullptr) return *this;
  if (ifile_ != nullptr) {
    const std::size_t n = std::strlen(text);
    if (n != 0) IFile::fwrite(text, 1, static_cast<unsigned>(n), ifile_);
  } else {
    IString::append(text);
  }
  return *this;
}

// Formats into a local string first, so that append alone decides between file and memory.
WexaDiagReport& WexaDiagReport::appendf(const char* format, ...) {
  IString line;
  va_list args;
  va_start(args, format);
  line.vappendf(format, args);
  va_end(args);
  return append(line.c_str());
}

// Drops text and resource but leaves the output file set.
void WexaDiagReport::reset() {
  IString::clear();
  res_ = nullptr;
}

// The text leaves the report with detach and belongs to the caller from then on; a null result is
// reported as lack of memory.
char* WexaDiagReport::readAndReset() {
  char* text = detach();
  if (text == nullptr) throw std::bad_alloc();
  return text;
}

// ---- state-name tables ---------------------------------------------------

namespace {

// Padded to the 15 characters of the other names, so the columns stay aligned.
constexpr char kUnrecognized[] = "Unrecognized!  ";

// Rows and their count travel together because the tables differ in length; appendRow needs the
// count to reject a row outside the table.
struct Table {
  const char* const* rows;
  unsigned count;
};

// Takes the count from the array type, so a table can gain a row without a number to keep in step.
template <std::size_t N>
constexpr Table table(const char* const (&rows)[N]) {
  return Table{rows, static_cast<unsigned>(N)};
}

// Row 0 stands for value 0 and row n + 1 for bit n: 512 is bit 9 and so row 10, Online. The unused
// rows must stay, or the names after them would move to the wrong bit.
constexpr const char* kOs[] = {"Null",           "Unknown",         "NodeGone",       "Offline",
                               "Failed_Offline", "*unused (10x)*",  "*unused (20x)*", "*unused (40x)*",
                               "*unused (80x)*", "Pending_Online",  "Online",         "Degraded",
                               "Stuck_Online",   "Pending_Offline", "Was_Online",     "Ineligible"};
constexpr const char* kDs[] = {"Null", "Online", "Offline", "Force_Offline"};
constexpr const char* kBs[] = {"Null",       "Unbound",     "Bound",   "Unwanted", "Unbindable",
                               "Sacrificed", "Sacrificial", "Waiting", "Check",    "LoopProtection"};
constexpr const char* kAs[] = {"Null", "Unknown", "NodeGone", "Idle",    "Ordered",
                               "Busy", "Denied",  "Problem",  "Internal"};
constexpr const char* kSs[] = {"Null", "Yes", "No", "Inhibited", "Denied"};
constexpr const char* kCs[] = {"Null",     "Problem",      "Denied",   "Inhibited",
                               "Awaiting", "InAutomation", "Degraded", "Satisfactory"};
constexpr const char* kMs[] = {
    "Null",   "None",          "Preparing",      "Ready",           "Ending",          "Timeout",
    "Failed", "Not_Supported", "Unknown (80x)*", "Unknown (100x)*", "Unknown (200x)*", "Unknown (400x)*",
    "Unknown"};
// orderBlock relies on the order here: rows 0 to 2 are the ones it prints without progress and
// reason.
constexpr const char* kOr[] = {"Null",          "None",           "Prep Online",   "Online",
                               "Prep Offline",  "Offline",        "Cancel Online", "Cancel Offline",
                               "Online Prep.d", "Offline Prep.d", "Reset",         "Move Prepare",
                               "Move Complete", "Move Cancel",    "Cleanup"};
constexpr const char* kAc[] = {"None", "Rejected", "Accepted", "Timed Out", "Failed"};
constexpr const char* kAr[] = {"None",          "Inv. Resp.",      "Inv. Action",     "Bad RC",
                               "Lost Quorum",   "Lost Session",    "Lost Node",       "Unreachable",
                               "Retries Excd.", "Bad Action",      "Already Busy",    "Complete",
                               "Timeout",       "RM Error",        "Not Supported",   "Inv. by State",
                               "Const. Act.",   "Off. Ret. Excd.", "Rst. Ret. Excd.", "Online Sent",
                               "Offline Sent"};
constexpr const char* kGc[] = {"None",         "Collocated",     "Affinity",
                               "AntiAffinity", "AntiCollocated", "ServerGroup"};
constexpr const char* kRbq[] = {"None",      "Unknown",        "Not Supported",
                                "No Quorum", "Quorum Pending", "In Quorum"};
// Indexed by the value itself, not by a bit number.
constexpr const char* kRecpol[] = {"0", "1", "2"};

// Every printed name is 15 characters wide.
void appendRow(IString& out, const Table& t, long row) {
  // Rows come from engine data, so both ends are checked: with the three rows of kRecpol, row 3 or
  // a negative row prints the Unrecognized text.
  if (row < 0 || row >= static_cast<long>(t.count))
    out.append(kUnrecognized);
  else
    out.appendf("%-15s", t.rows[row]);
}

// A variable is read as a number here and as a text by vs below; the text may be null, and
// appendText then writes nothing.
Ixo_Int vi(IxoResource* res, const char* name) { return IXOResourceGetVarInt(res, name); }
const char* vs(IxoResource* res, const char* name) { return IXOResourceGetVarStr(res, name); }

void appendText(IString& out, const char* text) {
  if (text != nullptr) out.append(text);
}

// label, row, " - ", the engine's text of the value, end.
void stateLine(IString& out, IxoResource* res, const char* label, const char* var, const Table& t,
               const char* end = "\n") {
  // For a reported value of 512 the line is the label, Online padded to 15 characters, the dash
  // and the engine's own text. Showing both helps when the table has no name for a value.
  out.append(label);
  appendRow(out, t, WexaDiagnosis::bitmapping(vi(res, var)));
  out.append(" - ");
  appendText(out, vs(res, var));
  out.append(end);
}

struct NodeContext {
  Ixo_WEXAE* engine;
  bool online;
};

// The engine keeps a node's state as the node's reported state (Online is
// 512); a resource's node is the target of its RunsOn relationship.
int diagRunsOnNodeOnline(const char* relName, const char* partner, void* context) {
  // Compares the whole name, unlike the prefix tests for the other relationships. A target the
  // engine cannot find, or no engine at all, counts as not online.
  auto* c = static_cast<NodeContext*>(context);
  if (std::strcmp(relName, "RunsOn") != 0) return 1;
  IxoResource* node = c->engine != nullptr ? IXOfindResource(c->engine, partner) : nullptr;
  c->online = node != nullptr && vi(node, "status/reported") == 512;
  return 0;
}

// Whether the node of `res` (a node: itself) is online for the engine. The
// engine sets no correlation value for it; one that is set still counts.
bool nodeOnline(Ixo_WEXAE* engine, IxoResource* res) {
  if (vi(res, "correlation/node/available") == 1) return true;
  if (vi(res, "resource/nature") == 32) return vi(res, "status/reported") == 512;
  // Starts at false, so a resource without a RunsOn relationship is reported as having no online
  // node.
  NodeContext c{engine, false};
  IXOResourceForEachRelationshipPartner(res, IXO_FORWARD, diagRunsOnNodeOnline, &c);
  return c.online;
}

void addReportedStatus(Ixo_WEXAE* engine, IxoResource* res, IString& out) {
  stateLine(out, res, "        Reported: ", "status/reported", table(kOs));
  if (vi(res, "reported/unknown") == 1) out.append("             Reported Unknown!\n");
  if (!nodeOnline(engine, res)) out.append("             Node not Online!\n");
}
void addObservedStatus(IxoResource* res, IString& out) {
  stateLine(out, res, "        Observed: ", "status/observed", table(kOs));
}
void addDesiredStatus(IxoResource* res, IString& out) {
  stateLine(out, res, "         Desired: ", "status/desired", table(kDs));
}
void addNominalStatus(IxoResource* res, IString& out) {
  // The label opens a parenthesis, which the end text closes.
  stateLine(out, res, "        (Nominal: ", "status/desired/default", table(kDs), ")\n");
}
void addAutomationStatus(IxoResource* res, IString& out) {
  stateLine(out, res, "      Automation: ", "status/automation", table(kAs));
}
void addStartableStatus(IxoResource* res, IString& out) {
  stateLine(out, res, "       Startable: ", "status/startable", table(kSs));
}
void addBindingStatus(IxoResource* res, IString& out) {
  // Written out instead of using stateLine because loop protection can accompany another state:
  // 0x102 has bit 1 as its lowest, so the row is Bound, and bit 8 would go unseen without the
  // extra text.
  const Ixo_Int value = vi(res, "status/binding");
  out.append("         Binding: ");
  appendRow(out, table(kBs), WexaDiagnosis::bitmapping(value));
  if ((static_cast<std::uint32_t>(value) & 0x100u) != 0) out.append(" (LoopProtection)");
  out.append(" - ");
  appendText(out, vs(res, "status/binding"));
  out.append("\n");
}
void addCompoundStatus(IxoResource* res, IString& out) {
  stateLine(out, res, "        Compound: ", "status/compound", table(kCs));
}
void addMoveStatus(IxoResource* res, IString& out) {
  out.append("            Move: ");
  // Only the low ten bits are looked up, which limits the rows to 0 to 10; a value with higher
  // bits alone, such as 0x400, reads as Null.
  appendRow(out, table(kMs), WexaDiagnosis::bitmapping(vi(res, "status/move") & 0x3ff));
  out.append(" - ");
  appendText(out, vs(res, "status/move"));
  out.append("\n");
}
void addRecoveryPolicy(IxoResource* res, IString& out) {
  out.append("  RecoveryPolicy: ");
  // The policy is a plain number and skips bitmapping, which would turn 3 into row 1; here 3 lies
  // outside the table and prints as Unrecognized.
  appendRow(out, table(kRecpol), vi(res, "recovery/policy"));
  out.append(" - ");
  appendText(out, vs(res, "recovery/policy"));
  out.append("\n");
}
void addRBQuorum(IxoResource* res, IString& out) {
  stateLine(out, res, "Res.based Quorum: ", "resource/quorum", table(kRbq));
}

// The status lines of fixed resources, aggregates and groups (groups have
// no reported state).
void statusLines(Ixo_WEXAE* engine, IxoResource* res, IString& out, bool reported) {
  out.append("    Status -\n");
  if (reported) addReportedStatus(engine, res, out);
  addObservedStatus(res, out);
  addDesiredStatus(res, out);
  addNominalStatus(res, out);
  addAutomationStatus(res, out);
  addStartableStatus(res, out);
  addBindingStatus(res, out);
  addCompoundStatus(res, out);
  addMoveStatus(res, out);
  addRecoveryPolicy(res, out);
  addRBQuorum(res, out);
}

// Unlike the state values, several bits may be set at once and each known one is named: 0x40000001
// gives "Dirty, Replication done". With none set the label stands alone.
void addCleanupFlag(IxoResource* res, IString& out) {
  static constexpr struct {
    std::uint32_t bit;
    const char* name;
  } kBits[] = {{0x1u, "Dirty"},
               {0x10000000u, "In Stopping"},
               {0x20000000u, "Awaiting replication"},
               {0x40000000u, "Replication done"},
               {0x80000000u, "Replication done (prestart)"}};
  const auto flags = static_cast<std::uint32_t>(vi(res, "flag/cleanup"));
  out.append("    Cleanup Flag: ");
  // Empty before the first name and a comma after it, so the list needs no trimming.
  const char* sep = "";
  for (const auto& b : kBits) {
    if ((flags & b.bit) == 0) continue;
    out.append(sep).append(b.name);
    sep = ", ";
  }
  out.append("\n");
}

// Shared by automation and move orders, which differ only in the variables they are kept in.
void orderBlock(IxoResource* res, IString& out, const char* outstanding, const char* progress,
                const char* reason) {
  out.append("    Orders:\n");
  const unsigned row = WexaDiagnosis::bitmapping(vi(res, outstanding));
  out.append("      Outstanding Order: ");
  appendRow(out, table(kOr), row);
  out.append(" - ");
  appendText(out, vs(res, outstanding));
  out.append("\n");
  // Null, None and Prep Online end here; progress and reason are printed from Online (row 3, value
  // 4) onward.
  if (row < 3) return;
  out.append("          Progress: ");
  appendRow(out, table(kAc), WexaDiagnosis::bitmapping(vi(res, progress)));
  out.append(" - ");
  appendText(out, vs(res, progress));
  out.append("\n            Reason: ");
  appendRow(out, table(kAr), WexaDiagnosis::bitmapping(vi(res, reason)));
  out.append(" - ");
  appendText(out, vs(res, reason));
  out.append("\n");
}
void addOrderDetails(IxoResource* res, IString& out) {
  orderBlock(res, out, "order/automation/outstanding", "order/automation/progress",
             "order/automation/progress/reason");
}
void addMoveOrderDetails(IxoResource* res, IString& out) {
  orderBlock(res, out, "moveorder/automation/outstanding", "moveorder/automation/progress",
             "moveorder/automation/progress/reason");
}

// The flag block of a node, a fixed resource or a group.
enum class FlagKind { Node, Fixed, Group };

void addFlags(IxoResource* res, IString& out, FlagKind kind) {
  out.append("    Flags:\n");
  // The length shows at the end whether a flag was written. It must be taken after the heading, or
  // None would never appear.
  const std::size_t before = out.length();
  if (kind != FlagKind::Group && vi(res, "flag/automation") == 1)
    out.append("      Resource is in Manual mode\n");
  if (kind == FlagKind::Node && vi(res, "node/excluded") == 1) out.append("      Node is excluded\n");
  if (kind != FlagKind::Node && vi(res, "flag/excluded") == 1)
    out.append("      Resources Node is excluded\n");
  if (vi(res, "flag/suspended") == 1) out.append("      Resource recovery is Suspended\n");
  auto lock = static_cast<std::uint32_t>(vi(res, "lock/status"));
  // For nodes and fixed resources the top bit is dropped before the comparison, so 0x80000001
  // still counts as locked down; a group needs the exact value 1 or 2.
  if (kind != FlagKind::Group) lock &= 0x7fffffffu;
  if (lock == 1) out.append("      Resource is locked down\n");
  if (lock == 2) out.append("      Resource is lock down denied!\n");
  if (vi(res, "request/desiredStatus/forceDown") == 1)
    out.append("      Force Down in effect for this resource\n");
  if (kind == FlagKind::Fixed && vi(res, "resource/disallowed") == 1)
    out.append("      Resource disallowed by group membership\n");
  if (kind == FlagKind::Fixed && vi(res, "correlation/resource/orphaned") == 1)
    out.append("      Resource is an orphan (not in a group)\n");
  // A node gets no None line because addNodeStatus goes on with its empty or not-empty line in the
  // same block.
  if (kind != FlagKind::Node && out.length() == before) out.append("      None\n");
}

// ---- relationship listing ------------------------------------------------

struct Prefixes {
  // Two empty lists select nothing, so showing everything needs the separate all flag.
  std::vector<const char*> forward, backward;
  bool all = false;
};

// Selectors are the numbers passed to addRelated: 0 everything, 1 memberships, 2 start, 3 stop, 6
// binding, 7 cluster; others show nothing. The tables are static, so the returned reference stays
// valid. Names match from their first character, which is why bind/HasMember has an entry besides
// HasMember.
const Prefixes& prefixesOf(int selector) {
  static const Prefixes kEvery{{}, {}, true};
  static const Prefixes kMembers{{"HasMember", "bind/HasMember", "Select"},
                                 {"HasMember", "bind/HasMember", "Select"}};
  // Start and stop look in opposite directions: start lists what the resource points to, stop what
  // points to it.
  static const Prefixes kStart{{"StartsAfter", "DependsOn", "RunsOn", "InCluster"}, {}};
  static const Prefixes kStop{{}, {"HasMember", "DependsOn"}};
  static const Prefixes kBinding{{"Collocated", "CollocatedSite", "AntiCollocated", "AntiCollocatedSite",
                                  "Affinity", "AntiAffinity", "IsStartable"},
                                 {"Collocated", "CollocatedSite", "AntiCollocated", "AntiCollocatedSite",
                                  "Affinity", "AntiAffinity", "IsStartable"}};
  static const Prefixes kCluster{{"InCluster", "InMove", "SubscribeEvent"}, {"InCluster", "InMove"}};
  static const Prefixes kNone{};
  switch (selector) {
    case 0:
      return kEvery;
    case 1:
      return kMembers;
    case 2:
      return kStart;
    case 3:
      return kStop;
    case 6:
      return kBinding;
    case 7:
      return kCluster;
    default:
      return kNone;
  }
}

bool startsWith(const char* text, const char* prefix) {
  return text != nullptr && std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

struct RelatedContext {
  WexaBridge* bridge;
  IString* out;
  int selector;
};

// With all set even a null name passes; otherwise a null name matches no prefix.
bool shown(const std::vector<const char*>& prefixes, bool all, const char* relName) {
  if (all) return true;
  for (const char* p : prefixes)
    if (startsWith(relName, p)) return true;
  return false;
}

// Runs once per partner while addRelated walks. A relationship that the selector does not cover is
// passed over without a line, and null names print as empty.
int diagForwardRelationship(const char* relName, const char* partner, void* context) {
  auto* c = static_cast<RelatedContext*>(context);
  c->bridge->log("Entering zenor_wexa.diagForwardRelationship");
  const Prefixes& p = prefixesOf(c->selector);
  if (shown(p.forward, p.all, relName))
    c->out->appendf("     +---%-32s---> %s\n", relName != nullptr ? relName : "",
                    partner != nullptr ? partner : "");
  c->bridge->log("Leaving zenor_wexa.diagForwardRelationship");
  return 1;
}

// Mirrors the forward callback but filters by the backward list, which can differ: for selector 2
// it is empty, so no incoming line appears.
int diagBackwardRelationship(const char* relName, const char* partner, void* context) {
  auto* c = static_cast<RelatedContext*>(context);
  c->bridge->log("Entering zenor_wexa.diagBackwardRelationship");
  const Prefixes& p = prefixesOf(c->selector);
  if (shown(p.backward, p.all, relName))
    c->out->appendf("     <---%-32s---- %s\n", relName != nullptr ? relName : "",
                    partner != nullptr ? partner : "");
  c->bridge->log("Leaving zenor_wexa.diagBackwardRelationship");
  return 1;
}

struct MoveContext {
  Ixo_WEXAE* engine;
  IString* out;
};

// Handles InMove partners only, and reads the up state from the partner, not from the resource
// being reported.
int diagMoveFindNotYetUp(const char* relName, const char* partner, void* context) {
  auto* c = static_cast<MoveContext*>(context);
  if (!startsWith(relName, "InMove")) return 1;
  IxoResource* p = IXOfindResource(c->engine, partner);
  if (p == nullptr) return 1;
  c->out->append("Participating group ").append(partner);
  const Ixo_Int up = vi(p, "correlation/groupIsUp");
  if (up == 0) c->out->append(" is not yet up.\n");
  if (up == 1) c->out->append(" is already up.\n");
  return 1;
}

bool equalsIgnoringCase(const std::string& a, const char* b) {
  const std::size_t n = std::strlen(b);
  if (a.size() != n) return false;
  // The cast to unsigned char is required: std::tolower is undefined for a negative char other
  // than EOF.
  for (std::size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// The engine lock for one stretch of diagnosis work.
// The engine lock for one stretch of diagnosis work; the longest stretch
// is kept in `longest`.
constexpr char kLockRefused[] = "\n  Engine lock not obtained: nothing read.\n";

// Holds the lock for one scope. Obtaining it may fail, so held() has to be asked before the engine
// is read; obtain returns 0 for success.
class DiagLock {
 public:
  DiagLock(Ixo_Lock* lock, std::chrono::nanoseconds& longest,
           const std::function<int(Ixo_Lock*, int)>& obtain) QN_NO_THREAD_SAFETY_ANALYSIS
      : lock_(lock),
        longest_(longest) {
    held_ = obtain(lock_, Ixo_Lock::kModeSequence) == 0;
    // The clock starts after the attempt to obtain the lock, so waiting for it is not counted as
    // holding time.
    start_ = std::chrono::steady_clock::now();
  }
  bool held() const { return held_; }
  ~DiagLock() QN_NO_THREAD_SAFETY_ANALYSIS {
    longest_ = std::max(longest_, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                      std::chrono::steady_clock::now() - start_));
    // Released only if obtained, since the destructor also runs after a refusal.
    if (held_) IxoLockRelease(lock_);
  }
  DiagLock(const DiagLock&) = delete;
  DiagLock& operator=(const DiagLock&) = delete;

 private:
  Ixo_Lock* lock_;
  // Refers to the owner's maximum, which each lock updates when it ends, so the owner must outlive
  // this object.
  std::chrono::nanoseconds& longest_;
  std::chrono::steady_clock::time_point start_;
  bool held_ = false;
};

// The caller receives a malloc buffer and has to free it. n includes the terminating zero, and
// short texts still get 128 bytes: a text of 26 characters needs 27 and receives 128.
char* copyText(const char* text) {
  const std::size_t n = std::strlen(text) + 1;
  auto* out = static_cast<char*>(std::malloc(n < 128 ? 128 : n));
  if (out == nullptr) throw std::bad_alloc();
  std::memcpy(out, text, n);
  return out;
}

// Keeps copies of the names rather than resource pointers, because the list is used after the lock
// is released and a resource may be gone by then.
int collectName(IxoResource* res, void* context) {
  static_cast<std::vector<std::string>*>(context)->emplace_back(IxoResourceGetName(res));
  return 1;
}

}  // namespace

// ---- pieces --------------------------------------------------------------

WexaDiagnosis::WexaDiagnosis(WexaBridge& bridge) : moveInProgress(coreMoveInProgress), bridge_(bridge) {}

// gpZENOR is loaded once, so the pointer tested is the pointer used. No core, no moving resource
// and no name all give the empty string, which the callers read as no move.
std::string WexaDiagnosis::coreMoveInProgress() {
  ZENOR* core = gpZENOR.load();
  ResBase* moving = core != nullptr ? core->getMoveInProgress() : nullptr;
  const char* name = moving != nullptr ? moving->getNameConst() : nullptr;
  return name != nullptr ? name : "";
}

// Gives the number of the lowest set bit, counted from 1, and 0 for no bit: 1 gives 1, 512 gives
// 10, 0x102 gives 2. Zero has to return first because __builtin_ctz is undefined for it. Only the
// low 32 bits count.
unsigned WexaDiagnosis::bitmapping(long value) {
  const auto bits = static_cast<std::uint32_t>(value);
  if (bits == 0) return 0;
  return static_cast<unsigned>(__builtin_ctz(bits)) + 1;
}

// Looks at the last segment only. web/node1/vars becomes web/node1 with kVars, web/node1 stays
// whole because /node1 is no suffix, and a/vars/hist loses just /hist. A service suffix is noted
// in special while the name stays as given.
WexaDiagnosis::Parsed WexaDiagnosis::parse(const std::string& name) {
  static constexpr struct {
    const char* suffix;
    unsigned switches;
  } kSuffixes[] = {{"/vars", kVars}, {"/hist", kHist},   {"/reqs", kReqs}, {"/votes", kVotes},
                   {"/bind", kBind}, {"/block", kBlock}, {"/all", kAll}};
  static constexpr const char* kServices[] = {"/exit", "/core", "/trace", "/rtrace"};
  Parsed p;
  const std::size_t cut = name.rfind('/');
  if (cut == std::string::npos) {
    p.engineName = name;
    return p;
  }
  // Keeps the slash, as the suffixes in both tables start with one.
  const std::string last = name.substr(cut);
  for (const auto& s : kSuffixes) {
    if (last == s.suffix) {
      p.engineName = name.substr(0, cut);
      p.switches = s.switches;
      return p;
    }
  }
  for (const char* s : kServices)
    if (last == s) p.special = s;
  // Any other last segment belongs to the name (a fixed resource's node).
  p.engineName = name;
  return p;
}

// Lists outgoing partners first and incoming ones after them; selector picks the prefixes for both
// directions. A null resource sets a return code and writes nothing.
void WexaDiagnosis::addRelated(IxoResource* res, IString& out, int selector) {
  bridge_.log("Entering zenor_wexa.addRelated()");
  if (res == nullptr) {
    bridge_.setRc(RC_OH_NO, "12535", "AddRelated: Called with null ax_res!");
    bridge_.log("AddRelated: Called with null ax_res!");
    return;
  }
  bridge_.log("AddRelated: Making callbacks");
  RelatedContext c{&bridge_, &out, selector};
  IXOResourceForEachRelationshipPartner(res, IXO_FORWARD, diagForwardRelationship, &c);
  IXOResourceForEachRelationshipPartner(res, IXO_BACKWARD, diagBackwardRelationship, &c);
  bridge_.log("Leaving zenor_wexa.addRelated()");
}

void WexaDiagnosis::addDependencies(IxoResource* res, IString& out) {
  out.append("    Dependencies:\n");
  // 1 is unsatisfied and 2 satisfied; any other value, 0 included, prints as unevaluated.
  const Ixo_Int start = vi(res, "correlation/dependency/start");
  out.append(start == 1   ? "      Start: Unsatisfied\n"
             : start == 2 ? "      Start: Satisfied\n"
                          : "      Start: Unevaluated\n");
  addRelated(res, out, 2);
  const Ixo_Int stop = vi(res, "correlation/dependency/stop");
  out.append(stop == 1   ? "      Stop: Unsatisfied\n"
             : stop == 2 ? "      Stop: Satisfied\n"
                         : "      Stop: Unevaluated\n");
  addRelated(res, out, 3);
}

// Nodes get no binding, move or recovery lines, which is why statusLines is not used.
void WexaDiagnosis::addNodeStatus(IxoResource* res, IString& out) {
  out.append("    Status -\n");
  addReportedStatus(bridge_.engine(), res, out);
  addObservedStatus(res, out);
  addDesiredStatus(res, out);
  addNominalStatus(res, out);
  addAutomationStatus(res, out);
  addStartableStatus(res, out);
  addCompoundStatus(res, out);
  addRBQuorum(res, out);
  addFlags(res, out, FlagKind::Node);
  // Despite the name, 1 means that the node still has active resources.
  out.append(vi(res, "%bd:nodeEmpty") == 1 ? "      Node is not empty (there are active resources)\n"
                                           : "      Node is empty (no active resources)\n");
  // 0 is the usable state here; a value outside 0 to 2 adds no line.
  switch (vi(res, "flag/usable")) {
    case 0:
      out.append("      Node is usable\n");
      break;
    case 1:
      out.append("      Node is being fenced\n");
      break;
    case 2:
      out.append("      Attempt to fence node failed\n");
      break;
    default:
      break;
  }
  out.append("    Static Relationships:\n");
  addRelated(res, out, 0);
}

void WexaDiagnosis::addFixedStatus(IxoResource* res, IString& out) {
  statusLines(bridge_.engine(), res, out, true);
  addCleanupFlag(res, out);
  if (vi(res, "flag/initialized") == 0)
    out.append("      Resource's aggregate has not received the state of all its constituents\n");
  out.append("    Groups and Aggregates:\n");
  addRelated(res, out, 1);
  out.append("    Binding Constraints:\n");
  addRelated(res, out, 6);
  addFlags(res, out, FlagKind::Fixed);
  addOrderDetails(res, out);
  addDependencies(res, out);
  out.append("    Static Relationships:\n");
  addRelated(res, out, 0);
}

void WexaDiagnosis::addMoveProgressStatus(IxoResource* res, IString& out) {
  // moveInProgress is a callable that may be unset, so it is tested before it is called; without a
  // current move nothing is printed.
  if (!moveInProgress || moveInProgress().empty()) return;
  const auto move = static_cast<std::uint32_t>(vi(res, "request/desiredMove"));
  // Both bits are needed: 0x80000002 goes on, 2 alone returns.
  if ((move & 0x2u) == 0 || (move & 0x80000000u) == 0) return;
  out.append("Group has a move request !");
  IxoResource* cluster = IXOfindResource(bridge_.engine(), WexaBridge::kClusterName);
  if (cluster == nullptr) return;
  // Read from the cluster resource, not from the group: 1 lists the participants with their own
  // state, 2 reports all as up, and other values add nothing.
  const Ixo_Int up = vi(cluster, "%bd:groupUp");
  if (up == 1) {
    out.append("All groups participating in move are still not up");
    MoveContext c{bridge_.engine(), &out};
    IXOResourceForEachRelationshipPartner(res, IXO_BACKWARD, diagMoveFindNotYetUp, &c);
  } else if (up == 2) {
    out.append("All groups participating in move are up");
  }
}

void WexaDiagnosis::addGroupStatus(IxoResource* res, IString& out) {
  statusLines(bridge_.engine(), res, out, false);
  addMoveProgressStatus(res, out);
  out.append("    Members and Memberships:\n");
  addRelated(res, out, 1);
  out.append("    Group Constraint: ");
  appendRow(out, table(kGc), bitmapping(vi(res, "group/constraint")));
  out.append("\n  Binding Constraints:\n");
  addRelated(res, out, 6);
  addFlags(res, out, FlagKind::Group);
  addOrderDetails(res, out);
  addDependencies(res, out);
  out.append("    Binding exceptions:\n");
  // Compared at the end to print None when none of the tests below wrote a line. For the two %fd
  // variables the value that counts is 2, for the force-down one it is 1.
  const std::size_t before = out.length();
  if (vi(res, "%fd:membersUnbound") == 2) out.append("      There are unbound members.\n");
  if (vi(res, "request/inForceDown") == 1) out.append("      There are members being forced down.\n");
  if (vi(res, "%fd:membersUnbindable") == 2) out.append("      None of the groups members are bindable!\n");
  if (out.length() == before) out.append("      None\n");
  out.append("    Static Relationships:\n");
  addRelated(res, out, 0);
}

void WexaDiagnosis::addAggregateStatus(IxoResource* res, IString& out) {
  statusLines(bridge_.engine(), res, out, true);
  out.appendf("      Resource has %d constituents\n", static_cast<int>(vi(res, "member/count")));
  if (vi(res, "%bd:allMembersRegistered") == 0) out.append("      Not all constituents are registered !\n");
  // An aggregate shows the orders of its move, whereas groups and fixed resources show automation
  // orders.
  addMoveOrderDetails(res, out);
  out.append("    Constituents and Memberships:\n");
  addRelated(res, out, 1);
  out.append("    Binding Constraints:\n");
  addRelated(res, out, 6);
  out.append("    Binding exceptions:\n");
  const std::size_t before = out.length();
  if (vi(res, "%fd:membersUnbindable") == 2) out.append("      None of the groups members are bindable!\n");
  if (vi(res, "correlation/resource/orphaned") == 1)
    out.append("      Resource is an orphan (not in a group)\n");
  if (out.length() == before) out.append("      None\n");
  out.append("    Static Relationships:\n");
  addRelated(res, out, 0);
}

void WexaDiagnosis::addClusterStatus(IxoResource* res, IString& out) {
  out.append("\nCluster is:\n");
  // This flag and the session flag are set for the bad case: a nonzero value means out of quorum
  // or out of session.
  out.append(vi(res, "flag/quorum") != 0 ? "    Out of quorum!\n" : "    In quorum\n");
  out.append(vi(res, "flag/session") != 0 ? "    Out of session with Tarn!\n" : "    In session with Tarn\n");
  const Ixo_Int mode = vi(res, "flag/mode");
  out.append(mode == 1   ? "    Automated\n"
             : mode == 2 ? "    Being brought Offline\n"
                         : "    Not being automated!\n");
  // As for nodes, 1 stands for not empty.
  out.append(vi(res, "%bd:clusterEmpty") == 1 ? "    Not empty (there are active resources)\n"
                                              : "    Empty (no active resources)\n");
  out.append("\nCluster members:\n");
  addRelated(res, out, 7);
  out.append("Logic Deck\n       Compiled: ");
  appendText(out, vs(res, "attribute/date"));
  out.append(" ");
  appendText(out, vs(res, "attribute/time"));
  out.append("\n   Last Defect: ");
  appendText(out, vs(res, "attribute/lastapar"));
  out.append("\n Version: ");
  appendText(out, vs(res, "attribute/vrm"));
  out.append("\n");
}

// The nature is compared as a whole value, so a combination outside this list is reported as
// unrecognized. Concurrent and floating aggregates and equivalencies share one block and differ in
// the type line only.
void WexaDiagnosis::getDiagStatus(IxoResource* res, IString& out) {
  const Ixo_Int nature = vi(res, "resource/nature");
  switch (nature) {
    case 32:
      out.append("      type: Node\n");
      addNodeStatus(res, out);
      break;
    case 64:
    case 128:
    case 192:
      out.append("      type: Cluster\n");
      addClusterStatus(res, out);
      break;
    case 4:
      out.append("      type: Concurrent Aggregate\n");
      addAggregateStatus(res, out);
      break;
    case 8:
      out.append("      type: ZENOR Resource Group\n");
      addGroupStatus(res, out);
      break;
    case 16:
      out.append("      type: Equivalency\n");
      addAggregateStatus(res, out);
      break;
    case 2:
      out.append("      type: Floating Aggregate\n");
      addAggregateStatus(res, out);
      break;
    case 1:
    case 1025:
    case 2049:
      out.append("      type: Fixed Resource\n");
      addFixedStatus(res, out);
      break;
    default:
      // Goes through 32 unsigned bits, so a negative nature prints as at most eight hex digits: -1
      // gives ffffffff.
      out.appendf("\n  Unrecognized resource nature (%lx)!\n",
                  static_cast<unsigned long>(static_cast<std::uint32_t>(nature)));
      break;
  }
  // Names the moving resource after the status, whichever resource the report is about.
  if (moveInProgress) {
    const std::string moving = moveInProgress();
    if (!moving.empty()) out.appendf("\n Resource %s is being moved.\n", moving.c_str());
  }
}

// ---- entries -------------------------------------------------------------

void WexaDiagnosis::appendListings(IxoResource* res, unsigned switches, bool single, IString& out) {
  // The switches are bits, so one request can ask for more than one listing; the order of the
  // tests is the order in the report.
  if ((switches & kReqs) != 0) getDiagReqs(res, out);
  if ((switches & kVotes) != 0) getDiagVotes(res, out);
  if ((switches & kVars) != 0) getDiagVars(res, out);
  if ((switches & kHist) != 0) getDiagHist(res, out);
  const char* name = IxoResourceGetName(res);
  // Binder results belong to the engine, not to a resource. A report on all resources would repeat
  // them for each one, so there only the cluster resource brings them.
  if ((switches & kBind) != 0 && (single || std::strcmp(name, WexaBridge::kClusterName) == 0))
    getDiagBinder(res, out);
  if (single && (switches & kBlock) != 0) getDiagBlockStart(res, out);
}

// False means only that the engine has no such resource. A refused lock returns true with its own
// text, so the caller does not add that the resource is not loaded. The lock lasts until the
// return, so the whole text comes from a single hold.
bool WexaDiagnosis::resourceText(const std::string& name, unsigned switches, bool single, IString& out) {
  DiagLock lock(bridge_.engineLock(), longestHold_, obtainLock);
  if (!lock.held()) {
    // Another's engine state is not read without the lock.
    out.append(kLockRefused);
    return true;
  }
  IxoResource* res = IXOfindResource(bridge_.engine(), name.c_str());
  if (res == nullptr) return false;
  // A single report has its heading from the caller.
  if (!single) out.append("\n\nDiagnostic: ").append(name.c_str()).append("\n\n");
  getDiagStatus(res, out);
  appendListings(res, switches, single, out);
  return true;
}

// Collects the names under one lock and then reports each resource under its own, so that the lock
// is free between resources instead of being held for the whole report.
void WexaDiagnosis::allResources(unsigned switches, WexaDiagReport& report) {
  std::vector<std::string> names;
  {
    DiagLock lock(bridge_.engineLock(), longestHold_, obtainLock);
    if (!lock.held()) {
      report.append(kLockRefused);
      return;
    }
    Ixo_WEXAE* engine = bridge_.engine();
    // Results below 5 are accepted; from 5 on the method returns with nothing added to the report.
    if (IXOinsClearResourceSelection(engine) >= 5) return;
    const char* const every[] = {"*"};
    const Ixo_String_Array_Structure pattern{1, every};
    if (IXOinsAddByName(engine, &pattern) >= 5) return;
    IXOforEachSelectedResource(engine, collectName, &names);
  }
  // One resource at a time under the lock; the text is written outside it.
  IString text;
  for (const std::string& name : names) {
    if (name == WexaBridge::kAgentName || name == "IxoGlobals") continue;
    // The buffer is reused and must be emptied, or each resource would repeat the ones before it.
    text.clear();
    // A resource that vanished since the names were collected returns false and is skipped.
    if (resourceText(name, switches, false, text)) report.append(text);
  }
}

// Returns a sentence for the report whether the copy succeeds or fails. Paths set in
// daemonTracePath and traceCopyDir take precedence over the directory built from the cluster name.
std::string WexaDiagnosis::traceCopy() {
  // Shared by all instances and atomic: the first two copies made by this process get names ending
  // in .0 and .1, so they differ even within the same second.
  static std::atomic<unsigned> counter{0};
  const std::string cluster = bridge_.host().clusterName();
  const std::string ownDir = std::string(qn::paths::kTraceBase) + "/" + cluster + "/log/tn/Quor.Morvane";
  const std::string source = daemonTracePath.empty() ? ownDir + "/trace" : daemonTracePath;
  const std::string dir = traceCopyDir.empty() ? ownDir : traceCopyDir;
  char stamp[32];
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &tm);
  char leaf[96];
  std::snprintf(leaf, sizeof leaf, "Morv.trace.%s.%ld.%u", stamp, static_cast<long>(getpid()),
                counter.fetch_add(1));
  const std::string target = dir + "/" + leaf;
  // The file is created under the mapped path, while the messages show target.
  const std::string outPath = qn::rootPath(target);
  moxa_base::CTraceReader reader;
  const int rc = reader.open(source.c_str());
  // Only this result has a system error to explain it; other failures, and an empty mapped path,
  // share the next message.
  if (rc == TR_E_FILE)
    return "Trace copy not made: cannot read " + source + ": " + std::strerror(reader.error()) + "\n";
  if (rc != TR_OK || outPath.empty()) return "Trace copy not made: path too long\n";
  // O_EXCL refuses an existing file instead of overwriting it, O_NOFOLLOW refuses a symbolic link
  // as the last path component, and 0600 gives access to the owner alone.
  const int dst = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (dst < 0) return "Trace copy not made: cannot create " + target + ": " + std::strerror(errno) + "\n";
  // The older half of a wrapped trace first, then the file: whole record
  // lines, oldest first.
  bool ok = reader.forEachLine([dst](std::string_view line) {
    // write may take only part of a line: if 60 of 100 bytes go out, the next round sends 40 from
    // offset 60. An interrupted call is repeated; another error or a result of 0 returns false and
    // makes the copy incomplete.
    for (std::size_t done = 0; done < line.size();) {
      const ssize_t w = ::write(dst, line.data() + done, line.size() - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      done += static_cast<std::size_t>(w);
    }
    return true;
  });
  // A write error may show up only at close, so its result counts too.
  if (::close(dst) != 0) ok = false;
  if (!ok) return "Trace copy incomplete: " + target + "\n";
  return "Trace written to " + target + "\n";
}

// A refused request is answered with a text as well, in a buffer the caller owns just like the
// report. When a file is given, the report's text is written there instead of being gathered in
// memory.
char* WexaDiagnosis::getDiagnostics(const char* name, int /*type*/, IFile* file) {
  static constexpr struct {
    const char* log;
    const char* text;
  } kNoEngine{"getDiagnostics: MY_WEXAE pointer not set", "MY_WEXAE Pointer not set!\n"},
      kNullName{"getDiagnostics: Null res_name passed in!", "Null resource name passed as a parameter!\n"},
      kEmptyName{"getDiagnostics: Empty res_name passed in!", "Empty resource name passed as a parameter!\n"},
      kLongName{"getDiagnostics: res_name longer than 255 chars passed in!",
                "Resource name longer than 255 charcaters!\n"};
  const auto refuse = [this](const auto& row) {
    bridge_.log(row.log);
    return copyText(row.text);
  };
  if (bridge_.engine() == nullptr || bridge_.engineLock() == nullptr) return refuse(kNoEngine);
  if (name == nullptr) return refuse(kNullName);
  if (name[0] == '\0') return refuse(kEmptyName);
  // strnlen looks at no more than kMaxName + 1 characters, enough to tell a name of exactly the
  // limit, which passes, from a longer one.
  if (strnlen(name, kMaxName + 1) > kMaxName) return refuse(kLongName);

  const Parsed p = parse(name);
  WexaDiagReport report;
  report.setIFile(file);
  // A service suffix only puts its lines in front; the resource part below is written all the
  // same.
  if (p.special == "/exit" || p.special == "/core") {
    report.appendf("Suffix %s is not available\n", p.special.c_str());
    bridge_.log("getDiagnostics: suffix not available", p.special.c_str());
  } else if (p.special == "/trace") {
    report.append(traceCopy().c_str());
  } else if (p.special == "/rtrace") {
    report.appendf(
        "No node daemon trace: moxad keeps no trace file on this node (its reasons go to the system log and "
        "to %s)\n",
        qn::paths::kMoxadLog);
  }
  // ALL/vars works too: parse has already removed the suffix, and the comparison ignores case.
  if (equalsIgnoringCase(p.engineName, "all")) {
    allResources(p.switches, report);
  } else {
    IString text;
    text.appendf("Resource: %s\n", p.engineName.c_str());
    if (!resourceText(p.engineName, p.switches, true, text)) text.append("\n  Not loaded into the WEXAE.\n");
    // resourceText has released the lock on return, so a slow write to the file does not keep
    // others from the engine.
    report.append(text);
  }
  // The file is the caller's, so the report lets go of it before its text is handed over.
  report.setIFile(nullptr);
  return report.readAndReset();
}

// Turns the object into its engine name and goes on through the entry by name, which makes the
// remaining checks. No file is passed, so the report comes back in the returned buffer.
char* WexaDiagnosis::getDiagnostics(ResBase* obj, int type) {
  if (bridge_.engine() == nullptr) {
    bridge_.log("getDiagnostics: MY_WEXAE pointer not set");
    return copyText("MY_WEXAE Pointer not set!\n");
  }
  if (obj == nullptr) {
    bridge_.log("getDiagnostics: Null resource passed in");
    return copyText("Null resource passed as a parameter!\n");
  }
  IString name;
  ZENOR_WEXA::getName2(obj, name, nullptr, false, false, false);
  return getDiagnostics(name.c_str(), type, nullptr);
}

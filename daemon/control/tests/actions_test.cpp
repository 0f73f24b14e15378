/*
 * Invokes the control class's actions against a core whose fields each test sets, then compares
 * the answer with what the core was asked to do. Most tests go through run(), which reduces an
 * answer to an error row or kOutput, so that a table can hold both outcomes in one column. Inputs
 * are built by small helpers as owned blocks, lent to the action for the call and freed
 * afterwards. Core fields such as engine, avn or refuseNode must be set before the action runs,
 * and its record of queued, executed or simulated work is read after it. The last tests check the
 * handle text parser, the names diagnosed by name, and the class definition tables.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "ixo_qxt.h"
#include "morvane/control/ControlClassDef.h"
#include "settings_fixture.h"
#include "qn_test/case_name.h"
#include "qn_test/handle_print.h"
#include "qn_test/case_print.h"

namespace {

using namespace ctltest;

// Negative, so it cannot be mistaken for one of the error rows the tables expect, which are
// positive.
constexpr int kOutput = -1;  // the action answered an output, no error

// An action input built from (type, value) pairs; owns its block.
struct Input {
  Input() = default;
  explicit Input(qn_structured_data* s) : sd(s) {}
  // The destructor frees sd, so a copy would free the same block twice. The helpers that return a
  // named Input need the move instead.
  Input(const Input&) = delete;
  // The source is set to null, and its destructor then calls free on null, which does nothing.
  Input(Input&& o) noexcept : sd(o.sd) { o.sd = nullptr; }
  // An Input built without a block holds null and stands for an action called with no input.
  ~Input() { std::free(sd); }
  qn_structured_data* sd = nullptr;
};

// Adds to the fixture the one path by which most tests call an action and judge its answer.
class Actions : public SingleMaster {
 protected:
  // Runs the action; the error row answered, or kOutput.
  int run(std::uint32_t id, const Input& in, FakeResponse& r) {
    // The block is only lent: `in` still owns it and frees it after the call, so the answer must
    // not be expected to point into it.
    actions_.invokeClassAction(r, id, in.sd);
    EXPECT_TRUE(r.answeredOnce());
    if (!r.errors.empty()) return r.errors[0].row;
    // EXPECT is used because ASSERT needs a function returning void. A missing output therefore
    // fails here, yet kOutput is still returned and the caller goes on.
    EXPECT_EQ(1u, r.outputs.size());
    return kOutput;
  }
  static std::uint32_t u32Out(const FakeResponse& r, std::uint32_t i = 0) {
    // at(0) throws when no output came, but the element index is not checked; i must be below the
    // output's element_count.
    return r.outputs.at(0)->elements[i].value.u32;
  }
};

// One call of the migration action. `row` and `started` are separate because an output does not
// prove a start: a version that is already active is answered with an output and starts nothing.
struct MigrationCase {
  const char* what;
  std::uint32_t active;
  int members;
  // A function rather than an Input, because the generator copies its cases and Input can only be
  // moved. Each run also gets a block of its own this way.
  std::function<Input()> input;
  int row;  // or kOutput
  bool started;
};

// Googletest finds this overload by the argument's type; without it a failing case would be
// printed as raw bytes. The input function has no readable form and is left out.
void PrintTo(const MigrationCase& c, std::ostream* os) {
  qn_test::printFields(os, "what", c.what, "active", c.active, "members", c.members, "row", c.row, "started",
                       c.started);
}

class Migration : public Actions, public ::testing::WithParamInterface<MigrationCase> {};

TEST_P(Migration, TheArgumentsAreCheckedBeforeAnythingStarts) {
  const MigrationCase& c = GetParam();
  core_.avn = c.active;
  core_.members = c.members;
  FakeResponse r;
  EXPECT_EQ(c.row, run(kActCompleteMigration, c.input(), r)) << c.what;
  // A start is recognised by the core having recorded a migration, independently of what was
  // answered.
  EXPECT_EQ(c.started, !core_.migrations.empty()) << c.what;
  if (c.row == kOutput) {
    // Both kinds of output carry 0: the migration just started and the version already active.
    EXPECT_EQ(0u, u32Out(r)) << c.what;
  }
  // A refusal must leave no trace. A time-out set or flags queued before the last check would show
  // up here.
  if (!c.started) {
    EXPECT_EQ(0u, core_.migrationTimeOut.load()) << c.what;
    EXPECT_TRUE(core_.work.empty()) << c.what;
  }
}

// Element order matters: the force flag as a number first, then the version as text. The cases
// with a wrong type build their input by hand.
Input mig(std::uint32_t force, const char* text) {
  return Input(RMMakeSdImm(2, QN_UINT32, force, QN_CHAR_PTR, text));
}

INSTANTIATE_TEST_SUITE_P(
    Actions, Migration,
    ::testing::Values(
        MigrationCase{"no input", 0x03010000, 3, [] { return Input(); }, 116, false},
        MigrationCase{"already active", 0x03020203, 3, [] { return mig(0, "3.2.2.3"); }, kOutput, false},
        MigrationCase{"sixteen characters", 0x03010000, 3, [] { return mig(0, "3.2.2.3.00000000"); }, 109,
                      false},
        MigrationCase{"zero version", 0x03010000, 3, [] { return mig(0, "0.0.0.0"); }, 116, false},
        MigrationCase{"below the active", 0x03010000, 3, [] { return mig(0, "3.0.0.0"); }, 117, false},
        MigrationCase{"above the installed", 0x03010000, 3, [] { return mig(0, "3.3.0.0"); }, 117, false},
        MigrationCase{"incompatible", 0x03010000, 3, [] { return mig(0, "3.2.1.0"); }, 115, false},
        MigrationCase{"incompatible platform", 0x03010000, 3, [] { return mig(0, "3.2.1.1"); }, 123, false},
        MigrationCase{"members missing", 0x03010000, 2, [] { return mig(0, "3.2.2.3"); }, 119, false},
        MigrationCase{"members missing, forced", 0x03010000, 2, [] { return mig(1, "3.2.2.3"); }, kOutput,
                      true},
        MigrationCase{"force 2", 0x03010000, 3, [] { return mig(2, "3.2.2.3"); }, 109, false},
        MigrationCase{"force as text", 0x03010000, 3,
                      [] { return Input(RMMakeSdImm(2, QN_CHAR_PTR, "0", QN_CHAR_PTR, "3.2.2.3")); }, 109,
                      false},
        MigrationCase{"version as number", 0x03010000, 3,
                      [] { return Input(RMMakeSdImm(2, QN_UINT32, 0u, QN_UINT32, 3u)); }, 116, false},
        MigrationCase{"started", 0x03010000, 3, [] { return mig(0, "3.2.2.3"); }, kOutput, true}),
    [](const auto& info) { return caseName(info.param.what); });

TEST_F(Actions, AStartedMigrationTakesItsTimeOutAndQueuesTheFlagsForTheEngine) {
  core_.avn = 0x02030000;
  // The bits 0x4 and 0x10 are set here and 0x8 is clear, which makes the change to the flags
  // visible in the queued value below.
  core_.flags = 0x1F94;
  FakeResponse r;
  EXPECT_EQ(kOutput, run(kActCompleteMigration,
                         Input(RMMakeSdImm(3, QN_UINT32, 0u, QN_CHAR_PTR, "3.2.2.3", QN_UINT32, 600u)), r));
  // ASSERT, because the next lines index the first migration and would read past an empty list.
  ASSERT_EQ(1u, core_.migrations.size());
  EXPECT_EQ(0, core_.migrations[0].first);
  EXPECT_EQ(0x03020203u, core_.migrations[0].second);
  // The optional third element is the time-out; the two-element inputs of the table above leave it
  // out.
  EXPECT_EQ(600u, core_.migrationTimeOut.load());
  ASSERT_EQ(1u, core_.work.size());
  EXPECT_EQ(kEngineSetOperationalFlags, core_.work[0].selector);
  // 0x1F94 with 0x8 added gives 0x1F9C; the other bits, 0x4 among them, are passed on as they
  // were. The new flags are queued as engine work.
  EXPECT_EQ(0x1F9Cu, core_.work[0].value);
}

// Operation 1 excludes the one node named; 0 and 2 go through the nodes of the cluster and are
// given no node name.
Input coord(std::uint32_t op, const char* cluster, const char* node) {
  return Input(RMMakeSdImm(3, QN_UINT32, op, QN_CHAR_PTR, cluster, QN_CHAR_PTR, node));
}

// `result` counts only when an output is expected; in the rows with an error it is a filler that
// is not compared.
struct CoordCase {
  const char* what;
  std::function<Input()> input;
  const char* refuse;
  int row;                         // or kOutput
  std::uint32_t result;            // Result when answered
  std::vector<std::string> asked;  // nodes asked to be excluded
};

void PrintTo(const CoordCase& c, std::ostream* os) {
  qn_test::printFields(os, "what", c.what, "refuse", c.refuse, "row", c.row, "result", c.result, "asked",
                       c.asked);
}

class Coordination : public Actions, public ::testing::WithParamInterface<CoordCase> {};

TEST_P(Coordination, NodesAreExcludedInOrderUntilOneIsRefused) {
  const CoordCase& c = GetParam();
  core_.refuseNode = c.refuse;
  FakeResponse r;
  EXPECT_EQ(c.row, run(kActConfigCoordination, c.input(), r)) << c.what;
  if (c.row == kOutput) {
    // A node's refusal is not an error of the action: it is answered as an output whose first
    // element is 0 instead of 1.
    EXPECT_EQ(c.result, u32Out(r)) << c.what;
    EXPECT_EQ(QN_CHAR_PTR, r.outputs[0]->elements[1].data_type);
  }
  // Compared for refused inputs too, where the list must be empty: the cluster, node and operation
  // are checked before the core is asked to exclude anything. The comparison also fixes the order.
  EXPECT_EQ(c.asked, core_.askedToExclude) << c.what;
}

// In the stopping case n1 is accepted and n2 refuses, so n3 is not asked: the list is n1, n2 and
// the result 0. Nodes accepted before the refusal stay asked for.
INSTANTIATE_TEST_SUITE_P(
    Actions, Coordination,
    ::testing::Values(
        CoordCase{"one node", [] { return coord(1, "dom", "n2"); }, "", kOutput, 1, {"n2"}},
        CoordCase{"one node refused", [] { return coord(1, "dom", "n2"); }, "n2", kOutput, 0, {"n2"}},
        CoordCase{"an unknown node", [] { return coord(1, "dom", "zz"); }, "", 109, 0, {}},
        CoordCase{"the cluster", [] { return coord(0, "dom", ""); }, "", kOutput, 1, {"n1", "n2", "n3"}},
        CoordCase{
            "the cluster, stopping", [] { return coord(2, "dom", ""); }, "n2", kOutput, 0, {"n1", "n2"}},
        CoordCase{"another cluster", [] { return coord(0, "other", ""); }, "", 109, 0, {}},
        CoordCase{"an empty cluster name", [] { return coord(1, "", "n1"); }, "", 109, 0, {}},
        CoordCase{"an unknown operation", [] { return coord(5, "dom", "n1"); }, "", 109, 0, {}},
        CoordCase{"two elements",
                  [] { return Input(RMMakeSdImm(2, QN_UINT32, 1u, QN_CHAR_PTR, "dom")); },
                  "",
                  109,
                  0,
                  {}}),
    [](const auto& info) { return caseName(info.param.what); });

TEST_F(Actions, TheDirtyBitIsFlippedByTheEngineOrReadFromTheCleanupList) {
  const qn_resource_handle mr = handle(5);
  // Has the same number as mr but another class, so the refusal below can only come from the
  // class.
  const qn_resource_handle node = handle(5, 0x1000);
  // Puts a row for mr in the cleanup list. The returned array belongs to the caller and is freed
  // at once; the query below still finds 0x20000001, since the list keeps its own row.
  qn_array_t* a = cleanup_.prepareStateReplicationUpdate({StateReplication(mr, 1, 2, 0x20000001)});
  ControlCleanupList::freeStateReplication(a);
  auto in = [](const qn_resource_handle& h, std::uint32_t op) {
    return Input(RMMakeSdImm(2, QN_RSRC_HANDLE_PTR, &h, QN_UINT32, op));
  };
  {
    FakeResponse r;
    // Operation 0 is a query: the answer is read from the cleanup list and nothing is queued. The
    // count of one work item after the later flip confirms that for both queries.
    EXPECT_EQ(kOutput, run(kActHandleDirtyBit, in(mr, 0), r));
    EXPECT_EQ(0x20000001u, u32Out(r));
  }
  {
    FakeResponse r;
    EXPECT_EQ(kOutput, run(kActHandleDirtyBit, in(handle(6), 0), r));
    // A managed resource that the list does not know counts as 0, not as an error.
    EXPECT_EQ(0u, u32Out(r)) << "a resource without a row";
  }
  {
    FakeResponse r;
    // An operation other than 0 is passed to the engine queue with its value unchanged. The answer
    // is 0 at once and does not carry the outcome of the flip.
    EXPECT_EQ(kOutput, run(kActHandleDirtyBit, in(mr, 3), r));
    EXPECT_EQ(0u, u32Out(r));
    ASSERT_EQ(1u, core_.work.size());
    EXPECT_EQ(kEngineFlipDirtyBit, core_.work[0].selector);
    EXPECT_EQ(5u, core_.work[0].object);
    EXPECT_EQ(3u, core_.work[0].value);
  }
  {
    FakeResponse r;
    // The first element may also be a name as text instead of a handle.
    EXPECT_EQ(kOutput, run(kActHandleDirtyBit, Input(RMMakeSdImm(2, QN_CHAR_PTR, "web", QN_UINT32, 0u)), r));
    EXPECT_EQ(8u, u32Out(r));
  }
  {
    FakeResponse r;
    EXPECT_EQ(109, run(kActHandleDirtyBit, in(node, 0), r)) << "not a managed resource";
  }
  {
    FakeResponse r;
    // The operation is missing; it is refused rather than taken as 0, the query.
    EXPECT_EQ(109, run(kActHandleDirtyBit, Input(RMMakeSdImm(1, QN_RSRC_HANDLE_PTR, &mr)), r));
  }
  // From here on the engine is stopped, while the one item queued above stays in the list.
  core_.engine = false;
  {
    FakeResponse r;
    EXPECT_EQ(111, run(kActHandleDirtyBit, in(mr, 3), r));
    // Still the single item from the earlier flip: the refused call queued nothing.
    EXPECT_EQ(1u, core_.work.size());
  }
}

TEST_F(Actions, TheEngineIsStartedOrStoppedOnlyWhileItsQueueRuns) {
  {
    FakeResponse r;
    EXPECT_EQ(kOutput, run(kActControlAutomationEngine, Input(RMMakeSdImm(1, QN_UINT32, 2u)), r));
    EXPECT_EQ(2, core_.activated.load());
  }
  {
    FakeResponse r;
    // Text where a number belongs is not refused here: it counts as 0, and the core is called with
    // 0 rather than 2.
    EXPECT_EQ(kOutput, run(kActControlAutomationEngine, Input(RMMakeSdImm(1, QN_CHAR_PTR, "2")), r));
    EXPECT_EQ(0, core_.activated.load());
  }
  core_.engine = false;
  // The call before left 0, a value the action can pass itself; -1 shows that the core was not
  // called at all.
  core_.activated = -1;
  FakeResponse r;
  EXPECT_EQ(111, run(kActControlAutomationEngine, Input(RMMakeSdImm(1, QN_UINT32, 1u)), r));
  EXPECT_EQ(-1, core_.activated.load());
}

TEST_F(Actions, IdentifiersWithoutBehaviourAreAnsweredUnsupported) {
  // 14 is the first identifier past the table, whose rows run from 0 to 13, and 99 lies far beyond
  // it; the others lie inside the table.
  for (std::uint32_t id : {2u, 5u, 6u, 7u, 14u, 99u}) {
    FakeResponse r;
    // Called directly rather than through run(), because the error's identifier is checked and not
    // its row.
    actions_.invokeClassAction(r, id, nullptr);
    ASSERT_EQ(1u, r.errors.size()) << id;
    EXPECT_EQ(0x1000e, r.errors[0].errorId) << id;
    EXPECT_EQ(1, r.completes) << id;
  }
}

TEST_F(Actions, StateChangingActionsPassTheCommandGateAndQueriesStayOpen) {
  // The gate now refuses commands. The loop below passes no input, so row 10 instead of an input
  // or engine error also shows that the gate comes before the input is looked at.
  core_.allowed = CMD_NOT_INQUORUM;
  for (std::uint32_t id : {kActConfigCoordination, kActCompleteMigration, kActControlAutomationEngine,
                           kActZalQXT, kActSubmitSubscription}) {
    FakeResponse r;
    actions_.invokeClassAction(r, id, nullptr);
    ASSERT_EQ(1u, r.errors.size()) << id;
    EXPECT_EQ(10, r.errors[0].row) << id;
  }
  const qn_resource_handle mr = handle(5);
  // One action on both sides of the gate: operation 1 changes state and is refused, while
  // operation 0 only reads and is answered. The decision thus needs the input's operation, not
  // just the action's identifier.
  Input flip(RMMakeSdImm(2, QN_RSRC_HANDLE_PTR, &mr, QN_UINT32, 1u));
  FakeResponse refused;
  EXPECT_EQ(10, run(kActHandleDirtyBit, flip, refused));
  Input query(RMMakeSdImm(2, QN_RSRC_HANDLE_PTR, &mr, QN_UINT32, 0u));
  FakeResponse open;
  EXPECT_EQ(kOutput, run(kActHandleDirtyBit, query, open));
  // Diagnosis, simulation and listing stay open: refused for their input
  // (no input given), not by the gate.
  for (std::uint32_t id : {kActZaldiag, kActZalsimul, kActListSubscription, kActZaldiagHandle}) {
    FakeResponse r;
    // The listing answers a missing handle as it answers a stopped engine.
    EXPECT_EQ(id == kActListSubscription ? 111 : 109, run(id, Input(), r)) << id;
  }
  // Their rows carry the mark the framework's dispatcher checks.
  const auto rows = controlClassActions();
  // ASSERT, because the rows are indexed by action identifier next; a row's position must equal
  // its identifier.
  ASSERT_EQ(14u, rows.size());
  EXPECT_EQ(moxa_rmf::RM_ACTION_CHANGES_STATE, rows[kActZalQXT].effect);
  EXPECT_EQ(QN_BINARY_PTR, rows[kActZalQXT].pSdIn->pElements[0].dataType);
  EXPECT_EQ(moxa_rmf::RM_ACTION_READS_ONLY, rows[kActZaldiag].effect);
  // The action that takes a handle carries the same name as the one that takes text; their
  // identifiers tell them apart.
  EXPECT_STREQ("zaldiag", rows[kActZaldiagHandle].pName);
}

TEST_F(Actions, ANodeThatIsNotMasterRedirectsEveryAction) {
  core_.master = false;
  // Identifier 2 is unsupported on the master, yet it is redirected here, so the master check
  // precedes the check of the identifier. No input is given, and none is needed for a redirect.
  for (std::uint32_t id : {0u, 2u, 4u, 9u, 10u, 12u}) {
    FakeResponse r;
    actions_.invokeClassAction(r, id, nullptr);
    EXPECT_EQ(0xabcdef01u, r.redirectedTo) << id;
    // A redirect is the whole answer; a complete after it would break the rule of ControlResponse.
    EXPECT_EQ(0, r.completes) << id;
  }
}

// ---- diagnosis ----

struct DiagCase {
  const char* what;
  std::uint32_t id;
  std::function<Input()> input;
  bool engine;
  int row;             // or kOutput
  // Null where an error is expected: the test returns before comparing it.
  const char* answer;  // the diagnosis answered
  bool byName;         // asked of the engine by name
};

void PrintTo(const DiagCase& c, std::ostream* os) {
  qn_test::printFields(os, "what", c.what, "id", c.id, "engine", c.engine, "row", c.row, "answer", c.answer,
                       "byName", c.byName);
}

class Diagnosis : public Actions, public ::testing::WithParamInterface<DiagCase> {};

TEST_P(Diagnosis, ANameOrAHandleIsDiagnosedOrRefused) {
  const DiagCase& c = GetParam();
  core_.engine = c.engine;
  FakeResponse r;
  // ASSERT, because a wrong outcome would make the look at the output below meaningless.
  ASSERT_EQ(c.row, run(c.id, c.input(), r)) << c.what;
  // The core's records are read under its mutex, taken only once the action has returned.
  std::lock_guard<std::mutex> lk(core_.m);
  // Checked in both directions, so a handle text or a refused input must not reach the lookup by
  // name.
  EXPECT_EQ(c.byName, !core_.diagnosedNames.empty()) << c.what;
  // Refused cases end here, having no output to read.
  if (c.row != kOutput) return;
  const qn_structured_data* out = r.outputs.at(0);
  ASSERT_EQ(1u, out->element_count) << c.what;
  ASSERT_EQ(QN_CHAR_PTR, out->elements[0].data_type) << c.what;
  EXPECT_STREQ(c.answer, out->elements[0].value.str) << c.what;
}

Input name(const char* n) { return Input(RMMakeSdImm(1, QN_CHAR_PTR, n)); }
Input rh(const qn_resource_handle& h) { return Input(RMMakeSdImm(1, QN_RSRC_HANDLE_PTR, &h)); }
// At namespace scope, so that the case functions, which capture nothing, can use them.
const qn_resource_handle kMr5 = handle(5);
// Names no object: diagnosis answers that it is not recognized, a subscription passes over it, and
// the listing refuses it.
const qn_resource_handle kGone = handle(6, 0x2000);

// Text is tried as a name first: "Cluster" and the path "rg/web" go to the engine by name. "3 4000
// 11 22 33 5" parses as a handle and is diagnosed as object 5. Plain "web" is neither, which is
// still an output and not an error; an empty name or a wrong type gets 109, and a stopped engine
// 111.
INSTANTIATE_TEST_SUITE_P(
    Actions, Diagnosis,
    ::testing::Values(
        DiagCase{"cluster by name", kActZaldiag, [] { return name("Cluster"); }, true, kOutput,
                 "diagnosis of Cluster", true},
        DiagCase{"a path by name", kActZaldiag, [] { return name("rg/web"); }, true, kOutput,
                 "diagnosis of rg/web", true},
        DiagCase{"a handle text", kActZaldiag, [] { return name("3 4000 11 22 33 5"); }, true, kOutput,
                 "diagnosis of 5", false},
        DiagCase{"a handle text of nothing", kActZaldiag, [] { return name("3 2000 11 22 33 6"); }, true,
                 kOutput, kHandleNotRecognized, false},
        DiagCase{"neither", kActZaldiag, [] { return name("web"); }, true, kOutput, kHandleNotRecognized,
                 false},
        DiagCase{"an empty name", kActZaldiag, [] { return name(""); }, true, 109, nullptr, false},
        DiagCase{"a handle for the name", kActZaldiag, [] { return rh(kMr5); }, true, 109, nullptr, false},
        DiagCase{"no engine", kActZaldiag, [] { return name("Cluster"); }, false, 111, nullptr, false},
        DiagCase{"by handle", kActZaldiagHandle, [] { return rh(kMr5); }, true, kOutput, "diagnosis of 5",
                 false},
        DiagCase{"by a handle of nothing", kActZaldiagHandle, [] { return rh(kGone); }, true, kOutput,
                 kHandleNotRecognized, false},
        DiagCase{"by handle without one", kActZaldiagHandle, [] { return name("Cluster"); }, true, 109,
                 nullptr, false},
        DiagCase{"by handle, no engine", kActZaldiagHandle, [] { return rh(kMr5); }, false, 111, nullptr,
                 false}),
    [](const ::testing::TestParamInfo<DiagCase>& i) { return caseName(i.param.what); });

// ---- engine command buffers ----

// A whole command buffer, as bytes.
std::string commandBuffer(const char* command) {
  ixo_qxt_writer_t* w = ixo_qxt_createWriter(IXO_QXT_KIND_COMMAND_BUFFER, IXO_BYTE_ORDER_LITTLE);
  ixo_qxt_addTextSection(w, IXO_QXT_SEC_COMMAND, command);
  void* buf = nullptr;
  size_t len = 0;
  std::string out;
  // Copied by length, as the buffer is binary and may hold zero bytes. When finishing fails the
  // result is an empty string.
  if (ixo_qxt_finish(w, &buf, &len) == 0) out.assign(static_cast<const char*>(buf), len);
  ixo_free(buf);
  ixo_qxt_deleteWriter(w);
  return out;
}

Input binary(const std::string& bytes) {
  qn_binary_t* b = RMMakeBinary(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  Input in(RMMakeSdImm(1, QN_BINARY_PTR, b));
  // Freed as soon as the input is built, which relies on RMMakeSdImm having copied the bytes into
  // its own block.
  std::free(b);
  return in;
}

struct QxtCase {
  const char* what;
  std::function<Input()> input;
  // Both are needed to run a buffer; with either one missing a whole buffer is answered 111.
  bool engine, deck;
  int row;  // or kOutput
};

void PrintTo(const QxtCase& c, std::ostream* os) {
  qn_test::printFields(os, "what", c.what, "engine", c.engine, "deck", c.deck, "row", c.row);
}

class CommandBuffers : public Actions, public ::testing::WithParamInterface<QxtCase> {};

TEST_P(CommandBuffers, OnlyAWholeBufferReachesTheEngine) {
  const QxtCase& c = GetParam();
  core_.engine = c.engine;
  core_.deck = c.deck;
  FakeResponse r;
  ASSERT_EQ(c.row, run(kActZalQXT, c.input(), r)) << c.what;
  std::lock_guard<std::mutex> lk(core_.m);
  // The core must have run exactly one buffer on success and none on a refusal; an error answer
  // alone would not show that the engine was spared.
  ASSERT_EQ(c.row == kOutput ? 1u : 0u, core_.executed.size()) << c.what;
  if (c.row != kOutput) return;
  // The engine has to receive the bytes unchanged, from the first to the last.
  EXPECT_EQ(commandBuffer("list resources"), std::string(core_.executed[0].begin(), core_.executed[0].end()));
  const qn_structured_data* out = r.outputs.at(0);
  ASSERT_EQ(QN_BINARY_PTR, out->elements[0].data_type);
  // Built from pointer and length, since a binary value carries no closing zero to rely on.
  EXPECT_EQ("ok", std::string(reinterpret_cast<const char*>(out->elements[0].value.bin->data),
                              out->elements[0].value.bin->length));
}

INSTANTIATE_TEST_SUITE_P(
    Actions, CommandBuffers,
    ::testing::Values(
        QxtCase{"whole", [] { return binary(commandBuffer("list resources")); }, true, true, kOutput},
        QxtCase{"one byte changed",
                [] {
                  std::string b = commandBuffer("list resources");
                  // Flips a single bit three bytes from the end. The length stays right, so only a
                  // check of the contents can notice it.
                  b[b.size() - 3] ^= 0x20;
                  return binary(b);
                },
                true, true, 109},
        QxtCase{"cut short",
                [] {
                  std::string b = commandBuffer("list resources");
                  // Drops the last four bytes, leaving a start that is intact.
                  return binary(b.substr(0, b.size() - 4));
                },
                true, true, 109},
        QxtCase{"as text", [] { return name("list resources"); }, true, true, 109},
        QxtCase{"two elements",
                [] {
                  const std::string b = commandBuffer("list resources");
                  qn_binary_t* bin = RMMakeBinary(b.data(), static_cast<std::uint32_t>(b.size()));
                  // The buffer itself is whole here, so the 109 comes from the surplus second
                  // element.
                  Input in(RMMakeSdImm(2, QN_BINARY_PTR, bin, QN_UINT32, 1u));
                  std::free(bin);
                  return in;
                },
                true, true, 109},
        QxtCase{"no engine", [] { return binary(commandBuffer("list resources")); }, false, true, 111},
        QxtCase{"no logic deck", [] { return binary(commandBuffer("list resources")); }, true, false, 111}),
    [](const ::testing::TestParamInfo<QxtCase>& i) { return caseName(i.param.what); });

// ---- simulation ----

// Six arrays: names, and the steps, priorities, actions, sources and nodes
// of the first `steps` names.
Input simulation(std::vector<const char*> names, std::uint32_t steps) {
  std::vector<qn_value_t> n, u, src;
  for (const char* x : names) {
    qn_value_t v{};
    // The value type has a non-const text pointer, hence the cast; the text is only read. The
    // pointers stay those of the caller's strings until the input is built.
    v.str = const_cast<char*>(x);
    n.push_back(v);
  }
  for (std::uint32_t i = 0; i < steps; ++i) {
    qn_value_t v{};
    // Numbers start at 1, so two steps give 1 and 2. push_back copies v, so setting str afterwards
    // does not disturb the number already stored.
    v.u32 = i + 1;
    u.push_back(v);
    v.str = const_cast<char*>("op");
    src.push_back(v);
  }
  qn_array_t* an = RMMakeArray(QN_CHAR_PTR_ARRAY, n.data(), static_cast<std::uint32_t>(n.size()));
  qn_array_t* au = RMMakeArray(QN_UINT32_ARRAY, u.data(), steps);
  qn_array_t* as = RMMakeArray(QN_CHAR_PTR_ARRAY, src.data(), steps);
  // One number array serves as steps, priorities and actions, and one text array as sources and
  // nodes. The second entry therefore has step 2, action 2 and node "op". Each array is freed just
  // once below, however often it was passed.
  Input in(RMMakeSdImm(6, QN_CHAR_PTR_ARRAY, an, QN_UINT32_ARRAY, au, QN_UINT32_ARRAY, au, QN_UINT32_ARRAY,
                       au, QN_CHAR_PTR_ARRAY, as, QN_CHAR_PTR_ARRAY, as));
  std::free(an);
  std::free(au);
  std::free(as);
  return in;
}

TEST_F(Actions, ASimulationTakesOneEntryPerNameAndAnswersItsResults) {
  // Of this result the answer carries the name, the 2 and the 6, in three parallel arrays; the 0
  // between them does not appear.
  core_.simulationResults.emplace_back("ZENOR/Group/web", 2u, 0u, 6u, "", "");
  FakeResponse r;
  ASSERT_EQ(kOutput, run(kActZalsimul, simulation({"Quor.ResourceGroup:web:", "Quor.PeerNode:n1:"}, 2), r));
  {
    std::lock_guard<std::mutex> lk(core_.m);
    ASSERT_EQ(2u, core_.simulated.size());
    // The last entry is compared because its step and action are 2, which shows that each name is
    // paired with the numbers at its own index.
    EXPECT_STREQ("Quor.PeerNode:n1:", core_.simulated.back().name);
    EXPECT_EQ(2u, core_.simulated.back().stepnumber);
    EXPECT_EQ(2u, core_.simulated.back().action);
    EXPECT_STREQ("op", core_.simulated.back().nodeName);
  }
  const qn_structured_data* out = r.outputs.at(0);
  ASSERT_EQ(3u, out->element_count);
  EXPECT_STREQ("ZENOR/Group/web", out->elements[0].value.array->elements[0].str);
  EXPECT_EQ(2u, out->elements[1].value.array->elements[0].u32);
  EXPECT_EQ(6u, out->elements[2].value.array->elements[0].u32);
}

TEST_F(Actions, ASimulationWithoutResultsAnswersOneDash) {
  FakeResponse r;
  ASSERT_EQ(kOutput, run(kActZalsimul, simulation({"Quor.PeerNode:n1:"}, 1), r));
  const qn_structured_data* out = r.outputs.at(0);
  // Without results the arrays are not empty: each holds one entry, "-" with two zeros, so a
  // reader finds a first row in either case.
  ASSERT_EQ(1u, out->elements[0].value.array->element_count);
  EXPECT_STREQ("-", out->elements[0].value.array->elements[0].str);
  EXPECT_EQ(0u, out->elements[1].value.array->elements[0].u32);
  EXPECT_EQ(0u, out->elements[2].value.array->elements[0].u32);
}

TEST_F(Actions, ASimulationIsRefusedForShortArraysNoEngineOrARunThatCannotStart) {
  {
    FakeResponse r;
    // Three names but two entries in the other arrays: the lengths must agree, or the missing
    // values would have to be read past the end.
    EXPECT_EQ(109, run(kActZalsimul, simulation({"a", "b", "c"}, 2), r));
  }
  // The engine is up but the run cannot start, which gets the same 111 as a stopped engine.
  core_.simulationRuns = false;
  {
    FakeResponse r;
    EXPECT_EQ(111, run(kActZalsimul, simulation({"a"}, 1), r));
  }
  core_.engine = false;
  FakeResponse r;
  EXPECT_EQ(111, run(kActZalsimul, simulation({"a"}, 1), r));
  std::lock_guard<std::mutex> lk(core_.m);
  // The one entry is from the run that could not start, which got as far as the core. The short
  // arrays and the stopped engine are refused before that.
  EXPECT_EQ(1u, core_.simulated.size());
}

// ---- subscriptions ----

Input subscribe(std::vector<qn_resource_handle> handles, const char* consumer, std::uint32_t family,
                const std::uint64_t* filter) {
  std::vector<qn_value_t> v;
  for (qn_resource_handle& h : handles) {
    qn_value_t x{};
    // Points into `handles`, taken by value and alive until the return. The array and input have
    // to be built before then.
    x.rh = &h;
    v.push_back(x);
  }
  qn_array_t* a = RMMakeArray(QN_RSRC_HANDLE_PTR_ARRAY, v.data(), static_cast<std::uint32_t>(v.size()));
  // Without a filter the input has three elements rather than a fourth set to 0. The count given
  // to RMMakeSdImm must match the pairs that follow, so the two forms are separate calls.
  Input in(filter != nullptr
               ? RMMakeSdImm(4, QN_RSRC_HANDLE_PTR_ARRAY, a, QN_CHAR_PTR, consumer, QN_UINT32, family,
                             QN_UINT64, *filter)
               : RMMakeSdImm(3, QN_RSRC_HANDLE_PTR_ARRAY, a, QN_CHAR_PTR, consumer, QN_UINT32, family));
  std::free(a);
  return in;
}

// The listing's answer, one "consumer family filter" per entry.
std::vector<std::string> listed(const FakeResponse& r) {
  // The answer holds parallel arrays, read at the same index; the length of the first one is used
  // for all three.
  std::vector<std::string> out;
  const qn_structured_data* sd = r.outputs.at(0);
  EXPECT_EQ(3u, sd->element_count);
  const qn_array_t* consumers = sd->elements[0].value.array;
  for (std::uint32_t i = 0; i < consumers->element_count; ++i)
    out.push_back(std::string(consumers->elements[i].str) + " " +
                  std::to_string(sd->elements[1].value.array->elements[i].u32) + " " +
                  std::to_string(sd->elements[2].value.array->elements[i].u64));
  return out;
}

TEST_F(Actions, SubscriptionsFollowTheObjectsRulesAndAreListedInItsOrder) {
  const std::uint64_t seven = 7, nine = 9;
  struct Step {
    const char* consumer;
    std::uint32_t family;
    const std::uint64_t* filter;
    std::vector<std::string> after;  // the object's list afterwards
  };
  // The same consumer and family again stands beside the first; without a
  // filter it is 0; family 0 withdraws the consumer whatever its families.
  const Step steps[] = {
      {"Tarn", 2, &seven, {"Tarn 2 7"}},
      {"Tarn", 2, &nine, {"Tarn 2 7", "Tarn 2 9"}},
      {"Other", 4, nullptr, {"Tarn 2 7", "Tarn 2 9", "Other 4 0"}},
      {"Tarn", 4, nullptr, {"Tarn 2 7", "Tarn 2 9", "Other 4 0", "Tarn 4 0"}},
      {"Tarn", 0, nullptr, {"Other 4 0"}},
  };
  // The steps build on each other, so their order matters: the fourth leaves four entries, and the
  // fifth, with family 0, removes the three of "Tarn" and leaves "Other 4 0".
  for (const Step& step : steps) {
    FakeResponse r, list;
    // A handle that names no object is passed over.
    ASSERT_EQ(kOutput, run(kActSubmitSubscription,
                           subscribe({kGone, kMr5}, step.consumer, step.family, step.filter), r));
    EXPECT_EQ(0u, u32Out(r));
    ASSERT_EQ(kOutput, run(kActListSubscription, rh(kMr5), list));
    // The listing is compared as a whole, which also fixes the order: a new subscription goes to
    // the end and a withdrawal keeps the order of the rest.
    EXPECT_EQ(step.after, listed(list)) << step.consumer << " " << step.family;
  }
}

TEST_F(Actions, ASubscriptionIsRefusedForItsConsumerItsInputOrNoEngine) {
  const std::uint64_t f = 1;
  {
    FakeResponse r;
    EXPECT_EQ(199, run(kActSubmitSubscription, subscribe({kMr5}, "Bad", 2, &f), r));
  }
  {
    FakeResponse r;
    // Input of the wrong shape is answered 111 by the subscription actions, where most of the
    // other actions answer 109.
    EXPECT_EQ(111, run(kActSubmitSubscription, name("Tarn"), r));
  }
  {
    FakeResponse r;
    // A handle without an object is an error for the listing, although submitting a subscription
    // passes over it.
    EXPECT_EQ(111, run(kActListSubscription, rh(kGone), r));
  }
  {
    FakeResponse r;
    EXPECT_EQ(111, run(kActListSubscription, name("Tarn"), r));
  }
  core_.engine = false;
  for (std::uint32_t id : {kActSubmitSubscription, kActListSubscription}) {
    FakeResponse r;
    EXPECT_EQ(111, run(id, id == kActListSubscription ? rh(kMr5) : subscribe({kMr5}, "Tarn", 2, &f), r));
  }
  std::lock_guard<std::mutex> lk(core_.m);
  // None of the refused calls may have left a subscription behind.
  EXPECT_TRUE(core_.subs.empty());
}

// `h` is compared only when `ok` is true; the refused texts leave it empty.
struct HandleTextCase {
  const char* text;
  bool ok;
  qn_resource_handle h;
};

void PrintTo(const HandleTextCase& c, std::ostream* os) {
  qn_test::printFields(os, "text", c.text, "ok", c.ok, "h", c.h);
}

class HandleText : public ::testing::TestWithParam<HandleTextCase> {};

TEST_P(HandleText, SixHexadecimalNumbersMakeAHandle) {
  qn_resource_handle h{};
  EXPECT_EQ(GetParam().ok, parseHandleText(GetParam().text, &h)) << GetParam().text;
  if (GetParam().ok) {
    EXPECT_TRUE(same(GetParam().h, h)) << GetParam().text;
  }
}

// The first two numbers are 16-bit halves of one word: 3 and 4000 give 0x00034000. So "10000" is
// one too large for its half, and "1ffffffff" does not fit the 32 bits of the last number. A 0x
// prefix and surrounding blanks are accepted; five or seven numbers are not.
INSTANTIATE_TEST_SUITE_P(
    Actions, HandleText,
    ::testing::Values(
        HandleTextCase{"3 4000 11 22 33 5", true, {0x00034000, 0x11, 0x22, 0x33, 5}},
        HandleTextCase{" 0x3 0x4000 a b c ffffffff ", true, {0x00034000, 0xa, 0xb, 0xc, 0xffffffff}},
        HandleTextCase{"3 4000 11 22 33", false, {}}, HandleTextCase{"3 4000 11 22 33 5 6", false, {}},
        HandleTextCase{"10000 0 1 2 3 4", false, {}}, HandleTextCase{"3 4000 11 22 33 1ffffffff", false, {}},
        HandleTextCase{"web server", false, {}}, HandleTextCase{"", false, {}}),
    [](const ::testing::TestParamInfo<HandleTextCase>& i) {
      // The outcome is part of the test name, which tells accepted texts from refused ones in the
      // output.
      return qn_test::caseName(i.param.ok ? "handle" : "refused", i.param.text);
    });

TEST(ZaldiagNames, ClusterAllAndPathsAreDiagnosedByName) {
  // The words match in either case and a slash marks a path. The match is on the whole word, so
  // "Clusters" below is not taken for "Cluster".
  for (const char* n : {"Cluster", "cluster", "all", "ALL", "rg/web"}) EXPECT_TRUE(diagnosedByName(n)) << n;
  for (const char* n : {"3 4000 11 22 33 5", "Clusters", "web"}) EXPECT_FALSE(diagnosedByName(n)) << n;
}

}  // namespace

namespace {

TEST(ControlClassDefinition, TheClassHasItsTablesAndNoResources) {
  const moxa_rmf::RMClassDef& d = ZENORControlClassDef();
  EXPECT_STREQ("Quor.ZENORControl", d.pClassName);
  EXPECT_EQ(0x5u, d.properties);
  EXPECT_EQ(12u, d.persClassAttrCount);
  EXPECT_EQ(5u, d.dynClassAttrCount);
  EXPECT_EQ(14u, d.classActionCount);
  EXPECT_EQ(0u, d.persResAttrCount);
  // The attribute tables are indexed by identifier, so a row inserted or moved without its
  // constant would show another name here.
  EXPECT_STREQ("OperationalFlags", d.pPersClassAttrs[kCtlOperationalFlags].pName);
  EXPECT_STREQ("Automating", d.pDynClassAttrs[kCtlDynAutomating].pName);
  EXPECT_EQ(TARN_STATE, d.pDynClassAttrs[kCtlDynAutomating].varType);
  EXPECT_STREQ("handleDirtyBit", d.pClassActions[kActHandleDirtyBit].pName);
}

TEST(ControlClassDefinition, TheHelpOfEveryActionSaysWhatItTakesAndHowLongItLasts) {
  for (std::uint32_t id = 0; id < kControlActionCount; ++id) {
    const std::string help = controlActionHelp(id);
    const char* name = ZENORControlClassDef().pClassActions[id].pName;
    // Help is missing exactly for the rows without a name; a newly named action needs its help
    // text as well.
    EXPECT_EQ(help.empty(), *name == '\0') << id;
    if (!help.empty()) {
      // rfind from position 0 can match only at the start, so this demands that the help begins
      // with the action's name.
      EXPECT_EQ(0u, help.rfind(name, 0)) << id;
    }
  }
  EXPECT_NE(std::string::npos, std::string(controlActionHelp(kActZalQXT)).find("given as a binary"));
  EXPECT_NE(std::string::npos, std::string(controlActionHelp(kActZalQXT)).find("check sum"));
  EXPECT_NE(std::string::npos,
            std::string(controlActionHelp(kActSubmitSubscription)).find("lasts until the master changes"));
  // An identifier past the table gives an empty text rather than null, so callers can build a
  // string from it directly.
  EXPECT_STREQ("", controlActionHelp(99));
}

}  // namespace

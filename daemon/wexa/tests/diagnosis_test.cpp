// The diagnosis report: the text of each kind of engine resource, the
// parsing of names and suffixes, the all-resources mode, the services that
// the report refuses or replaces, and the listings.
#include <gtest/gtest.h>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "mirror_fixture.h"
#include "morvane/wexa/WexaBridge.h"
#include "morvane/wexa/WexaDiagnosis.h"
#include "qn/clock.h"
#include "qn/thread_annotations.h"
#include "wexa_test_support.h"
#include "wexae.h"

namespace {

using wexa_test::RecordingHost;

// The status lines from "Desired" on of a resource whose variables are unset.
const std::string kNullFromDesired =
    "         Desired: Null            - \n"
    "        (Nominal: Null            - )\n"
    "      Automation: Null            - \n"
    "       Startable: Null            - \n"
    "         Binding: Null            - \n"
    "        Compound: Null            - \n"
    "            Move: Null            - \n"
    "  RecoveryPolicy: 0               - \n"
    "Res.based Quorum: None            - \n";

// One engine variable: its number and an optional text. Without a text, nullptr is handed to the
// engine and the report shows nothing after the dash.
struct Var {
  const char* name;
  Ixo_Int value;
  const char* text = nullptr;
};

// Engine resources with exactly the variables a case gives (no logic deck,
// no evaluation), so that every line of the report is known.
class DiagnosisTest : public ::testing::Test {
 protected:
  // Creates a resource inside a configuration update, completes the update, then looks the
  // resource up and sets its variables directly. The engine lock is held throughout and released
  // at the end, so callers must not rely on still holding it.
  void make(const char* name, std::vector<Var> vars) QN_NO_THREAD_SAFETY_ANALYSIS {
    IxoLockObtain(bridge.engineLock(), Ixo_Lock::kModeDirect);
    Ixo_WEXAE* e = bridge.engine();
    IXOinsUpdateConfiguration(e, "Diag", IXO_CONFIG_UPDATE);
    EXPECT_EQ(IXOinsCreateResource(e, name), 0) << name;
    IXOinsCompleteConfiguration(e);
    IxoResource* r = IXOfindResource(e, name);
    for (const Var& v : vars) IXOResourceSetVar(r, v.name, v.value, v.text);
    IxoLockRelease(bridge.engineLock());
  }
  // Adds one relationship between two existing resources. IXOinsAddRelationship names only the
  // target; the source is whatever is selected, which is why the selection is cleared first and
  // then filled with exactly one name. A leftover selection would give the relationship to other
  // resources as well.
  void relate(const char* source, const char* rel, const char* target) QN_NO_THREAD_SAFETY_ANALYSIS {
    IxoLockObtain(bridge.engineLock(), Ixo_Lock::kModeDirect);
    Ixo_WEXAE* e = bridge.engine();
    IXOinsUpdateConfiguration(e, "Diag", IXO_CONFIG_UPDATE);
    IXOinsClearResourceSelection(e);
    const char* names[] = {source};
    const Ixo_String_Array_Structure sel{1, names};
    IXOinsAddByName(e, &sel);
    EXPECT_EQ(IXOinsAddRelationship(e, rel, target), 0) << source << " " << rel << " " << target;
    IXOinsCompleteConfiguration(e);
    IxoLockRelease(bridge.engineLock());
  }
  // Runs one report with a new WexaDiagnosis, no extra switches and no output file, so the text
  // comes back as the answer. That buffer belongs to the caller and is freed here after being
  // copied into a string.
  std::string diag(const std::string& name) {
    WexaDiagnosis d(bridge);
    // The callback reads the fixture's member when the report asks for it, so a test may set
    // moving at any time before calling diag.
    d.moveInProgress = [this] { return moving; };
    char* text = d.getDiagnostics(name.c_str(), 0, nullptr);
    std::string s(text);
    std::free(text);
    return s;
  }
  // Expected line for a relationship seen from its source. The name is padded to 32 columns:
  // DependsOn has 9 characters, so 23 blanks follow before the arrow.
  static std::string fwd(const char* rel, const char* partner) {
    char line[160];
    std::snprintf(line, sizeof line, "     +---%-32s---> %s\n", rel, partner);
    return line;
  }
  // The same line seen from the target: the arrow head is on the left and the partner is the
  // source of the relationship.
  static std::string bwd(const char* rel, const char* partner) {
    char line[160];
    std::snprintf(line, sizeof line, "     <---%-32s---- %s\n", rel, partner);
    return line;
  }

  // Declared before bridge, which is constructed with a reference to it; members are built in this
  // order and destroyed in reverse.
  RecordingHost host;
  WexaBridge bridge{host};
  std::string moving;
};

// Checks the two helpers against literal text, because the larger expectations below are assembled
// from them and would otherwise hide a wrong width.
TEST_F(DiagnosisTest, RelationshipLinesHaveTheirFixedLayout) {
  EXPECT_EQ(fwd("DependsOn", "b"), "     +---DependsOn                       ---> b\n");
  EXPECT_EQ(bwd("HasMember", "g"), "     <---HasMember                       ---- g\n");
}

TEST_F(DiagnosisTest, AFixedResourceReportsEveryLineOfItsSection) {
  make("dep", {{"resource/nature", 1}});
  make("grp", {{"resource/nature", 8}});
  // The numbers are bits, and their meaning depends on the variable: Online is 0x200 for a
  // reported or observed state, 0x1 for a desired state and 0x4 for an outstanding order. Binding
  // 0x102 carries two bits and prints both Bound and LoopProtection, while compound 0x80 has no
  // name and prints Unrecognized!, still followed by its text.
  make("fx", {{"resource/nature", 1},
              {"status/reported", 0x200, "Online"},
              {"reported/unknown", 1},
              {"correlation/node/available", 1},
              {"status/observed", 0x200, "Online"},
              {"status/desired", 0x1, "Online"},
              {"status/desired/default", 0x2},
              {"status/automation", 0x4, "Idle"},
              {"status/startable", 0x1},
              {"status/binding", 0x102, "Bound"},
              {"status/compound", 0x80, "odd"},
              {"status/move", 0x401},
              {"recovery/policy", 1},
              {"flag/cleanup", 0x30000001},
              {"flag/initialized", 0},
              {"flag/automation", 1},
              {"lock/status", static_cast<Ixo_Int>(0x80000001u)},
              {"order/automation/outstanding", 0x4, "ordered"},
              {"order/automation/progress", 0x2},
              {"order/automation/progress/reason", 0x800, "late"},
              {"correlation/dependency/start", 2}});
  // The static section lists relationships in the order they are made here, and the themed
  // sections repeat them by kind. HasMember from grp therefore appears three times: under groups,
  // under the stop dependencies and in the static list.
  relate("fx", "DependsOn", "dep");
  relate("fx", "Collocated", "dep");
  relate("grp", "HasMember", "fx");
  // The whole text is compared, so a changed blank, a moved line or a new line fails. Cleanup flag
  // 0x30000001 has three bits set and gives three words, and a start dependency of 2 reads
  // Satisfied, while the unset stop dependency reads Unevaluated.
  const std::string expected =
      std::string() +
      "Resource: fx\n"
      "      type: Fixed Resource\n"
      "    Status -\n"
      "        Reported: Online          - Online\n"
      "             Reported Unknown!\n"
      "        Observed: Online          - Online\n"
      "         Desired: Online          - Online\n"
      "        (Nominal: Offline         - )\n"
      "      Automation: Idle            - Idle\n"
      "       Startable: Yes             - \n"
      "         Binding: Bound           (LoopProtection) - Bound\n"
      "        Compound: Unrecognized!   - odd\n"
      "            Move: None            - \n"
      "  RecoveryPolicy: 1               - \n"
      "Res.based Quorum: None            - \n"
      "    Cleanup Flag: Dirty, In Stopping, Awaiting replication\n"
      "      Resource's aggregate has not received the state of all its constituents\n"
      "    Groups and Aggregates:\n" +
      bwd("HasMember", "grp") + "    Binding Constraints:\n" + fwd("Collocated", "dep") +
      "    Flags:\n"
      "      Resource is in Manual mode\n"
      "      Resource is locked down\n"
      "    Orders:\n"
      "      Outstanding Order: Online          - ordered\n"
      "          Progress: Accepted        - \n"
      "            Reason: Timeout         - late\n"
      "    Dependencies:\n"
      "      Start: Satisfied\n" +
      fwd("DependsOn", "dep") + "      Stop: Unevaluated\n" + bwd("HasMember", "grp") +
      "    Static Relationships:\n" + fwd("DependsOn", "dep") + fwd("Collocated", "dep") +
      bwd("HasMember", "grp");
  EXPECT_EQ(diag("fx"), expected);
}

// A group has no Reported line and its Binding Constraints heading is indented by two blanks
// instead of four. The lock/status value that prints "locked down" for a fixed resource is set
// here as well, but the expected text has no such line for a group.
TEST_F(DiagnosisTest, AGroupReportsItsConstraintFlagsAndExceptions) {
  make("m", {{"resource/nature", 1}});
  make("g", {{"resource/nature", 8},
             {"status/observed", 0x4, "Offline"},
             {"group/constraint", 0x10},
             {"lock/status", static_cast<Ixo_Int>(0x80000001u)},
             {"flag/excluded", 1},
             {"order/automation/outstanding", 0x2},
             {"%fd:membersUnbound", 2},
             {"request/inForceDown", 1},
             {"correlation/dependency/start", 1},
             {"correlation/dependency/stop", 2}});
  relate("g", "HasMember", "m");
  // The outstanding order has no progress variable, so neither a Progress nor a Reason line
  // follows it. Dependency values 1 and 2 show as Unsatisfied and Satisfied.
  const std::string expected = std::string() +
                               "Resource: g\n"
                               "      type: ZENOR Resource Group\n"
                               "    Status -\n"
                               "        Observed: Offline         - Offline\n" +
                               kNullFromDesired + "    Members and Memberships:\n" + fwd("HasMember", "m") +
                               "    Group Constraint: ServerGroup    \n"
                               "  Binding Constraints:\n"
                               "    Flags:\n"
                               "      Resources Node is excluded\n"
                               "    Orders:\n"
                               "      Outstanding Order: Prep Online     - \n"
                               "    Dependencies:\n"
                               "      Start: Unsatisfied\n"
                               "      Stop: Satisfied\n"
                               "    Binding exceptions:\n"
                               "      There are unbound members.\n"
                               "      There are members being forced down.\n"
                               "    Static Relationships:\n" +
                               fwd("HasMember", "m");
  EXPECT_EQ(diag("g"), expected);
}

// Natures 2, 4 and 16 differ only in their type line; everything after it must be identical. The
// order is given through the moveorder variables and still appears under the ordinary Orders
// heading, with an unset reason printed as None.
TEST_F(DiagnosisTest, AggregatesAndEquivalenciesShareOneSection) {
  struct Case {
    Ixo_Int nature;
    const char* type;
  } cases[] = {{2, "      type: Floating Aggregate\n"},
               {4, "      type: Concurrent Aggregate\n"},
               {16, "      type: Equivalency\n"}};
  for (const Case& c : cases) {
    // The engine keeps the resources of earlier rounds, so the nature is made part of the name:
    // agg2, agg4 and agg16.
    const std::string name = "agg" + std::to_string(c.nature);
    make(name.c_str(), {{"resource/nature", c.nature},
                        {"correlation/node/available", 1},
                        {"member/count", 2},
                        {"%bd:allMembersRegistered", 0},
                        {"moveorder/automation/outstanding", 0x8},
                        {"moveorder/automation/progress", 0x8},
                        {"correlation/resource/orphaned", 1}});
    const std::string expected = "Resource: " + name + "\n" + c.type +
                                 "    Status -\n"
                                 "        Reported: Null            - \n"
                                 "        Observed: Null            - \n" +
                                 kNullFromDesired +
                                 "      Resource has 2 constituents\n"
                                 "      Not all constituents are registered !\n"
                                 "    Orders:\n"
                                 "      Outstanding Order: Prep Offline    - \n"
                                 "          Progress: Failed          - \n"
                                 "            Reason: None            - \n"
                                 "    Constituents and Memberships:\n"
                                 "    Binding Constraints:\n"
                                 "    Binding exceptions:\n"
                                 "      Resource is an orphan (not in a group)\n"
                                 "    Static Relationships:\n";
    EXPECT_EQ(diag(name), expected) << c.type;
  }
}

// "Node not Online!" follows the engine's state of the resource's node
// (the target of its RunsOn relationship; a node's own reported state):
// the engine keeps no correlation value for it, so a constituent on its own
// online node read "Node not Online!" before.
TEST_F(DiagnosisTest, NodeNotOnlineFollowsTheStateOfTheResourcesNode) {
  struct Case {
    const char* name;
    // The value -1 also goes into the node's own status. It has every bit set, 0x200 included, yet
    // the node is expected not to count as online, so testing for that single bit would not be
    // enough.
    Ixo_Int nodeState;  // the node's reported state; -1: no RunsOn
    bool notOnline;
  } cases[] = {{"onAnOnlineNode", 0x200, false},
               {"onAnOfflineNode", 0x2, true},
               {"onAGoneNode", 0x4, true},
               {"withoutANode", -1, true}};
  int k = 0;
  for (const Case& c : cases) {
    const std::string node = "node" + std::to_string(k);
    const std::string res = std::string("c_") + c.name;
    ++k;
    make(node.c_str(), {{"resource/nature", 32}, {"status/reported", c.nodeState, "state"}});
    make(res.c_str(), {{"resource/nature", 1}, {"status/reported", 0x200, "Online"}});
    // The last case leaves the relationship out: a node resource exists but nothing ties it to
    // c_withoutANode, and the line is expected although that resource reports itself Online.
    if (c.nodeState >= 0) relate(res.c_str(), "RunsOn", node.c_str());
    const std::string text = diag(res);
    EXPECT_EQ(text.find("Node not Online!") != std::string::npos, c.notOnline) << c.name << "\n" << text;
    // A node's own section follows its own state.
    const std::string nodeText = diag(node);
    EXPECT_EQ(nodeText.find("Node not Online!") != std::string::npos, c.nodeState != 0x200) << c.name << "\n"
                                                                                            << nodeText;
  }
}

// The shared status block cannot be used for a node, because the Binding, Move and RecoveryPolicy
// lines are missing from its section. The text is therefore written out, with the two node lines
// after the general flags: not empty, then the failed fencing for flag/usable 2.
TEST_F(DiagnosisTest, ANodeHasNoNoneLineAndEndsItsFlagsWithTheNodeLines) {
  make("n1", {{"resource/nature", 32},
              {"status/reported", 0x2, "gone"},
              {"node/excluded", 1},
              {"lock/status", static_cast<Ixo_Int>(0x80000001u)},
              {"%bd:nodeEmpty", 1},
              {"flag/usable", 2}});
  const std::string expected =
      "Resource: n1\n"
      "      type: Node\n"
      "    Status -\n"
      "        Reported: NodeGone        - gone\n"
      "             Node not Online!\n"
      "        Observed: Null            - \n"
      "         Desired: Null            - \n"
      "        (Nominal: Null            - )\n"
      "      Automation: Null            - \n"
      "       Startable: Null            - \n"
      "        Compound: Null            - \n"
      "Res.based Quorum: None            - \n"
      "    Flags:\n"
      "      Node is excluded\n"
      "      Resource is locked down\n"
      "      Node is not empty (there are active resources)\n"
      "      Attempt to fence node failed\n"
      "    Static Relationships:\n";
  EXPECT_EQ(diag("n1"), expected);
}

// Session 1 reads as out of session and mode 1 as automated, so the two flags do not share one
// sense. The deck lines take the texts of the attribute variables, whose numbers stay 0.
TEST_F(DiagnosisTest, TheClusterReportsItsFlagsMembersAndDeck) {
  make("n1", {{"resource/nature", 32}});
  make("Cluster", {{"resource/nature", 192},
                   {"flag/session", 1},
                   {"flag/mode", 1},
                   {"attribute/date", 0, "2026-01-02"},
                   {"attribute/time", 0, "10:11"},
                   {"attribute/lastapar", 0, "none"},
                   {"attribute/vrm", 0, "3.1"}});
  relate("Cluster", "InCluster", "n1");
  // A second relationship to the same node under another name. Only InCluster belongs in the
  // member list, so n1 must appear once.
  relate("Cluster", "Other", "n1");
  // Makes the callback given to the report name a resource, which adds the closing line about the
  // move.
  moving = "web";
  const std::string expected =
      "Resource: Cluster\n"
      "      type: Cluster\n"
      "\nCluster is:\n"
      "    In quorum\n"
      "    Out of session with Tarn!\n"
      "    Automated\n"
      "    Empty (no active resources)\n"
      "\nCluster members:\n" +
      fwd("InCluster", "n1") +
      "Logic Deck\n       Compiled: 2026-01-02 10:11\n   Last Defect: none\n Version: 3.1\n"
      "\n Resource web is being moved.\n";
  EXPECT_EQ(diag("Cluster"), expected);
}

// An unknown nature is printed in hexadecimal, 0x300 as 300, and ends the report there. A name the
// engine does not have gets the same heading with a different sentence, so the two situations can
// be told apart.
TEST_F(DiagnosisTest, UnknownNaturesAndResourcesSayWhatTheyAre) {
  make("odd", {{"resource/nature", 0x300}});
  EXPECT_EQ(diag("odd"), "Resource: odd\n\n  Unrecognized resource nature (300)!\n");
  EXPECT_EQ(diag("nowhere"), "Resource: nowhere\n\n  Not loaded into the WEXAE.\n");
}

// Positions count from 1, which leaves 0 free to mean that no bit is set. 0x6 is binary 110, so
// its lowest bit is the second and the result is 2; 0x100 gives 9, and the highest bit of a 32-bit
// word gives 32.
TEST(DiagnosisBits, BitmappingNamesTheLowestSetBit) {
  EXPECT_EQ(WexaDiagnosis::bitmapping(0), 0u);
  EXPECT_EQ(WexaDiagnosis::bitmapping(1), 1u);
  EXPECT_EQ(WexaDiagnosis::bitmapping(0x6), 2u);
  EXPECT_EQ(WexaDiagnosis::bitmapping(0x100), 9u);
  EXPECT_EQ(WexaDiagnosis::bitmapping(static_cast<long>(0x80000000u)), 32u);
  EXPECT_EQ(WexaDiagnosis::bitmapping(-1), 1u);
}

// A recognised suffix is cut from the name and becomes a switch: vars 1, hist 2, reqs 4, votes 8,
// bind 16, block 32. The suffix all stands for 1 + 2 + 4 + 8 = 15, so it leaves out bind and
// block. Anything else after a slash stays part of the name, which lets apache/web/alpha pass
// whole.
TEST(DiagnosisParse, SuffixesAreWholeLastSegmentsInTheirOwnCase) {
  struct Case {
    const char* name;
    const char* engineName;
    unsigned switches;
    const char* special;
  } cases[] = {
      {"web", "web", 0, ""},
      {"ALL/all", "ALL", 15, ""},
      {"all/vars", "all", 1, ""},
      {"a/b/hist", "a/b", 2, ""},
      {"a/reqs", "a", 4, ""},
      {"a/votes", "a", 8, ""},
      {"a/bind", "a", 16, ""},
      {"a/block", "a", 32, ""},
      {"apache/web/alpha", "apache/web/alpha", 0, ""},
      {"a/Vars", "a/Vars", 0, ""},
      {"a/varsx", "a/varsx", 0, ""},
      {"/vars", "", 1, ""},
      {"a/exit", "a/exit", 0, "/exit"},
      {"a/core", "a/core", 0, "/core"},
      {"a/trace", "a/trace", 0, "/trace"},
      {"a/rtrace", "a/rtrace", 0, "/rtrace"},
  };
  // The special suffixes exit, core, trace and rtrace are reported separately but are not cut off,
  // so the later lookup uses the full a/exit, for example.
  for (const Case& c : cases) {
    const WexaDiagnosis::Parsed p = WexaDiagnosis::parse(c.name);
    EXPECT_EQ(p.engineName, c.engineName) << c.name;
    EXPECT_EQ(p.switches, c.switches) << c.name;
    EXPECT_EQ(p.special, c.special) << c.name;
  }
}

// Null, empty and overlong names each get their own sentence instead of a report. The limit is
// checked from both sides: 256 characters are refused, while 255 are accepted and looked up like
// any other name.
TEST_F(DiagnosisTest, NamesAreCheckedBeforeTheLockIsTaken) {
  WexaDiagnosis d(bridge);
  char* text = d.getDiagnostics(nullptr, 0, nullptr);
  EXPECT_STREQ(text, "Null resource name passed as a parameter!\n");
  std::free(text);
  EXPECT_EQ(diag(""), "Empty resource name passed as a parameter!\n");
  EXPECT_EQ(diag(std::string(256, 'x')), "Resource name longer than 255 charcaters!\n");
  EXPECT_EQ(diag(std::string(255, 'x')),
            "Resource: " + std::string(255, 'x') + "\n\n  Not loaded into the WEXAE.\n");
  EXPECT_EQ(host.count("getDiagnostics: res_name longer than 255 chars passed in!"), 1);
  // One message, although a null name was passed as well: the null case must not be logged as an
  // empty name.
  EXPECT_EQ(host.count("getDiagnostics: Empty res_name passed in!"), 1);
}

TEST_F(DiagnosisTest, ExitAndCoreAreRefusedAndTheDaemonGoesOn) {
  for (const char* suffix : {"/exit", "/core"}) {
    const std::string text = diag(std::string("web") + suffix);
    // The refusal is only a first line. The report goes on with the unstripped name, so web/exit
    // is looked up as a resource and found not loaded.
    EXPECT_EQ(text, std::string("Suffix ") + suffix + " is not available\nResource: web" + suffix +
                        "\n\n  Not loaded into the WEXAE.\n");
    EXPECT_TRUE(host.fatalCodes().empty());
  }
}

// The engine is read only under its lock: a report whose obtain fails
// says so and reads nothing, in either mode.
TEST_F(DiagnosisTest, WithoutTheEngineLockNothingOfTheEngineIsRead) {
  make("n1", {{"resource/nature", 32}});
  WexaDiagnosis d(bridge);
  int obtains = 0;
  // Replaces the obtain step with one that fails at once with a nonzero code and counts the
  // attempts.
  d.obtainLock = [&obtains](Ixo_Lock*, int) {
    ++obtains;
    return EBUSY;
  };
  for (const char* name : {"n1/vars", "all/all"}) {
    char* text = d.getDiagnostics(name, 0, nullptr);
    const std::string report(text);
    std::free(text);
    // n1 does exist, so "Not loaded" would be a false answer here; the absent type and variable
    // lines show that no section was started.
    EXPECT_NE(report.find("Engine lock not obtained: nothing read."), std::string::npos) << name;
    EXPECT_EQ(report.find("type:"), std::string::npos) << report;
    EXPECT_EQ(report.find("Variables:"), std::string::npos) << report;
    EXPECT_EQ(report.find("Not loaded"), std::string::npos) << report;
  }
  // One attempt for each of the two reports: there is no retry, and the all mode asks once for the
  // whole run, not once per resource.
  EXPECT_EQ(obtains, 2);
}

// In the all mode each part opens with a Diagnostic heading and the single-resource heading
// "Resource: " does not occur. The binder results concern the whole cluster, so they are expected
// once even though two resources are listed.
TEST_F(DiagnosisTest, AllModeSkipsTheAgentAndTheGlobalsAndBindsOnlyTheCluster) {
  make("Cluster", {{"resource/nature", 192}});
  make("n1", {{"resource/nature", 32}});
  const std::string all = diag("all/bind");
  EXPECT_EQ(all.find("Diagnostic: ZENOR_Agent/AGT"), std::string::npos);
  EXPECT_EQ(all.find("Diagnostic: IxoGlobals"), std::string::npos);
  EXPECT_EQ(all.find("Resource: "), std::string::npos);
  const auto cluster = all.find("\n\nDiagnostic: Cluster\n\n");
  const auto node = all.find("\n\nDiagnostic: n1\n\n");
  ASSERT_NE(cluster, std::string::npos);
  ASSERT_NE(node, std::string::npos);
  // Binder results once, in the cluster's part (which comes first).
  const auto binder = all.find("Last Binder results:\n\n");
  // The binder text has to lie between the two headings, which places it in the cluster's part;
  // the search from binder + 1 then rules out a second copy under n1.
  EXPECT_GT(binder, cluster);
  EXPECT_LT(binder, node);
  EXPECT_EQ(all.find("Last Binder results:", binder + 1), std::string::npos);
  // Without a suffix both spellings select the all mode. Nothing changes in the engine between the
  // two calls, so the texts must be equal.
  EXPECT_EQ(diag("ALL"), diag("all"));
}

// The suffix all sets switches 15, so the four listings appear, while the binder results and the
// block reasons, with their own switches 16 and 32, stay out.
TEST_F(DiagnosisTest, AllAllListsRequestsVotesVariablesAndHistoryButNoBinder) {
  make("n1", {{"resource/nature", 32}});
  const std::string all = diag("ALL/all");
  for (const char* part : {"Requests:\n\n", "\nEnd of Requests.\n", "Votes:\n\n", "Variables:\n\n",
                           "History:\n\n", "\nEnd of History.\n"})
    EXPECT_NE(all.find(part), std::string::npos) << part;
  EXPECT_EQ(all.find("Last Binder"), std::string::npos);
  EXPECT_EQ(all.find("Resource cannot start"), std::string::npos);
}

TEST_F(DiagnosisTest, ADumpToAFileLeavesTheAnswerEmpty) {
  make("n1", {{"resource/nature", 32}});
  char path[] = "/tmp/qn-diag-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Only the unique name is needed from mkstemp; the file is opened again through IFile, the type
  // the report writes to.
  close(fd);
  IFile* file = IFile::fopen(path, "w", nullptr);
  ASSERT_NE(file, nullptr);
  WexaDiagnosis d(bridge);
  // The switches are given twice here, as 15 and through the suffix. The later comparison with
  // diag, which passes 0, shows that both ways lead to the same text.
  char* answer = d.getDiagnostics("ALL/all", 15, file);
  EXPECT_STREQ(answer, "");
  // Even an empty answer is an allocated string that the caller must free.
  std::free(answer);
  // Closing comes before reading, since buffered output might not yet be in the file.
  IFile::fclose(file);
  std::ifstream in(path);
  std::stringstream got;
  got << in.rdbuf();
  unlink(path);
  EXPECT_EQ(got.str(), diag("ALL/all"));
  EXPECT_NE(got.str().find("Diagnostic: n1"), std::string::npos);
}

// Runs the trace request twice on one source to show that each call makes a file of its own, then
// once on a source that does not exist. The directory is both source and target, so its content at
// the end tells whether a copy was left behind.
TEST_F(DiagnosisTest, TraceIsCopiedIntoANewPrivateFileAndNamed) {
  char dir[] = "/tmp/qn-diag-trace-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string source = std::string(dir) + "/trace";
  // A wrapped trace: the older records are in the ".1" half.
  std::ofstream(source + ".1") << "older record\n";
  std::ofstream(source) << "one record\nanother record\n";
  WexaDiagnosis d(bridge);
  d.daemonTracePath = source;
  d.traceCopyDir = dir;
  std::vector<std::string> copies;
  for (int i = 0; i < 2; ++i) {
    char* text = d.getDiagnostics("web/trace", 0, nullptr);
    const std::string answer(text);
    std::free(text);
    const std::string lead = "Trace written to ";
    ASSERT_EQ(answer.rfind(lead, 0), 0u) << answer;
    // Cuts the path out of the first line. The lead has 17 characters, so a line break at position
    // 57 would give a path of 40 characters.
    const std::string copy = answer.substr(lead.size(), answer.find('\n') - lead.size());
    EXPECT_EQ(copy.rfind(std::string(dir) + "/Morv.trace.", 0), 0u) << copy;
    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link in place of the copy would not pass the
    // mode check by way of its target.
    ASSERT_EQ(lstat(copy.c_str(), &st), 0) << copy;
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream in(copy);
    std::stringstream got;
    got << in.rdbuf();
    // The .1 half must come first for the records to stay in order of time.
    EXPECT_EQ(got.str(), "older record\none record\nanother record\n");
    EXPECT_NE(answer.find("Resource: web/trace\n"), std::string::npos);
    copies.push_back(copy);
  }
  EXPECT_NE(copies[0], copies[1]);
  d.daemonTracePath = std::string(dir) + "/missing";
  char* text = d.getDiagnostics("web/trace", 0, nullptr);
  // Only the beginning is compared, because what follows the last colon is the reason for the
  // failure.
  EXPECT_EQ(std::string(text).rfind("Trace copy not made: cannot read " + d.daemonTracePath + ": ", 0), 0u)
      << text;
  std::free(text);
  // rmdir succeeds only on an empty directory, so both copies and both source halves are removed
  // first; a file left by the failed third call would make it fail.
  for (const auto& c : copies) unlink(c.c_str());
  unlink((source + ".1").c_str());
  unlink(source.c_str());
  EXPECT_EQ(rmdir(dir), 0) << "a copy was left for a trace that could not be read";
}

// The node daemon keeps no trace: "/rtrace" says so.
TEST_F(DiagnosisTest, NodeDaemonTraceIsAnsweredAsNotKept) {
  // This suffix is not cut off either, so after the sentence about the trace the name web/rtrace
  // is looked up as it stands.
  EXPECT_EQ(diag("web/rtrace"),
            "No node daemon trace: moxad keeps no trace file on this node (its reasons go to the system log "
            "and to /var/qn/log/moxad/moxad.log)\nResource: web/rtrace\n\n  Not loaded into the WEXAE.\n");
}

// The request and vote listings by the engine's own requests.
TEST_F(DiagnosisTest, RequestsAndVotesShowTheirActionLines) QN_NO_THREAD_SAFETY_ANALYSIS {
  // Comes before the lock is taken, because make obtains and releases the lock itself.
  make("r", {{"resource/nature", 1}});
  IxoLockObtain(bridge.engineLock(), Ixo_Lock::kModeDirect);
  Ixo_WEXAE* e = bridge.engine();
  // The request is added to the current selection, so the selection is reduced to r alone.
  IXOinsClearResourceSelection(e);
  const char* names[] = {"r"};
  const Ixo_String_Array_Structure sel{1, names};
  IXOinsAddByName(e, &sel);
  IXOinsAddRequest(e, "desiredStatus", "op", "", 8, 5, 0, 0, 0, nullptr);
  // Released before diag, which obtains the lock for its own reading.
  IxoLockRelease(bridge.engineLock());
  // The action 8 and the priority 5 given above come back as 8X and 5X, and the action also gets
  // its name, Online.
  const std::string reqs = diag("r/reqs");
  EXPECT_NE(
      reqs.find(
          "Requests:\n\n     Type: desiredStatus\n   Source: op\n   Action:        8X   (Online)\n Priority: "
          "       5X\n\nEnd of Requests.\n"),
      std::string::npos)
      << reqs;
  // A resource that is not loaded gets neither the heading nor the end line of the listing.
  const std::string empty = diag("nowhere/reqs");
  EXPECT_EQ(empty, "Resource: nowhere\n\n  Not loaded into the WEXAE.\n");
}

// An empty list still has both its frame lines, so a reader can tell "no requests" from a listing
// that was not made.
TEST_F(DiagnosisTest, AResourceWithoutRequestsGivesHeadingAndEnd) {
  make("r", {{"resource/nature", 1}});
  const std::string text = diag("r/reqs");
  EXPECT_NE(text.find("Requests:\n\n\nEnd of Requests.\n"), std::string::npos);
}

TEST_F(DiagnosisTest, VariablesAreListedWithNumberNameAndText) {
  make("r", {{"resource/nature", 1}, {"status/observed", 0x4, "Offline"}});
  const std::string text = diag("r/vars");
  // Variables come in the order they were set. The text is put in parentheses only where there is
  // one, so resource/nature has none.
  EXPECT_NE(
      text.find("Variables:\n\n        1X  resource/nature\n        4X  status/observed (Offline)\n\nEnd of "
                "Variables.\n"),
      std::string::npos)
      << text;
}

// One row of the table: a label for failure messages, the variables of the resource and the text
// the reason list must begin with.
struct BlockCase {
  const char* what;
  std::vector<Var> vars;
  const char* reason;
};

TEST_F(DiagnosisTest, TheBlockReasonTableNamesWhyAResourceDoesNotStart) {
  // Most rows start from observed 0x4, offline, since another observed state is already a reason
  // in itself. Automation 0x10, binding 0x40 and binding 0x2 then each lead to their own sentence.
  // The lonely row has no binding and no relationship, which leaves the missing aggregate or group
  // as the reason.
  const BlockCase cases[] = {
      {"failed", {{"status/observed", 0x8}}, "Resource is failed offline, unknown or ineligible\n"},
      {"ineligible", {{"status/observed", 0x4000}}, "Resource is failed offline, unknown or ineligible\n"},
      {"online", {{"status/observed", 0x200}}, "Resource is already online or still active\n"},
      {"busy",
       {{"status/observed", 0x4}, {"status/automation", 0x10}},
       "Resource is offline, but its automationState indicates an ongoing or failed automation order\n"},
      {"waiting",
       {{"status/observed", 0x4}, {"status/binding", 0x40}},
       "Resource is waiting for some resources to be stopped first\n"},
      {"bound offline",
       {{"status/observed", 0x4}, {"status/binding", 0x2}, {"resource/nature", 1}},
       "Resource is bound and desired to stay offline\n"},
      {"lonely",
       {{"status/observed", 0x4}, {"resource/nature", 1}},
       "Resource is not a constituent of an aggregate nor a group member and hence not startable\n"},
      // A group stops after the binding lines: the binder dump follows at once.
      {"group",
       {{"status/observed", 0x4}, {"status/binding", 0x2}, {"status/desired", 0x1}, {"resource/nature", 8}},
       "Resource is bound and desired to be online, so look at the start dependencies\nLast Binder Results"},
  };
  int i = 0;
  for (const BlockCase& c : cases) {
    const std::string name = "b" + std::to_string(i++);
    make(name.c_str(), c.vars);
    const std::string text = diag(name + "/block");
    const std::string head = "Resource cannot start because of the following reasons:\n\n";
    const auto at = text.find(head);
    ASSERT_NE(at, std::string::npos) << c.what;
    // Compared at the exact place after the heading, so the expected sentence must be the first
    // reason; further reasons may follow it.
    EXPECT_EQ(text.compare(at + head.size(), std::strlen(c.reason), c.reason), 0) << c.what << "\n" << text;
    EXPECT_NE(text.find("Last Binder Results"), std::string::npos) << c.what;
    // The end line must be the last thing in the text: the distance from its start to the end
    // equals its own length only if nothing comes after it.
    EXPECT_EQ(text.size() - text.rfind("\nEnd of Reason List.\n"), std::strlen("\nEnd of Reason List.\n"))
        << c.what;
  }
}

TEST_F(DiagnosisTest, ABlockedSupporterIsNamed) {
  // The supporter is failed, with observed 0x8, and also carries the start dependency variable for
  // DependsOn, the same relationship c has to it below.
  make("dep", {{"resource/nature", 1}, {"status/observed", 0x8}, {"%fc:startDependency/DependsOn", 1}});
  make("agg", {{"resource/nature", 2}, {"status/desired", 1}});
  // c has no desired state of its own. The expected reason speaks of the aggregate's desired
  // state, which is reached through agg's HasMember relationship to c.
  make("c", {{"resource/nature", 1}, {"status/observed", 0x4}});
  relate("agg", "HasMember", "c");
  relate("c", "DependsOn", "dep");
  const std::string text = diag("c/block");
  EXPECT_NE(
      text.find("aggregate desired to be online, so look at the start dependencies\n"
                "Supporting resource dep is failed, ineligible or unknown and blocking startup - run zaldiag "
                "against this resource\n"),
      std::string::npos)
      << text;
  EXPECT_EQ(diag("grp/block").find("Resource cannot start"), std::string::npos);  // not loaded
}

// The report of a mirrored configuration: every kind the mirror makes
// prints its own section.
class MirroredDiagnosisTest : public wexa_test::MirrorFixture {};

// Only web and nodes are handed to defineResource, so the fixed, floating and concurrent sections
// can appear only if the group's members are mirrored along with it.
TEST_F(MirroredDiagnosisTest, EveryMirroredKindHasItsSection) {
  RG* web = group("web", 1, TARN_OPSTATE_ONLINE, {alpha, beta});
  add(web, fixed("apache", alpha));
  add(web, aggregate("ip", RSRC_FLOATING, {alpha, beta}));
  add(web, aggregate("fs", RSRC_CONCURRENT, {alpha, beta}));
  Equivalency* nodes = equivalency("nodes", {alpha, beta});
  bridge.defineResource(web);
  bridge.defineResource(nodes);
  push();
  WexaDiagnosis d(bridge);
  char* text = d.getDiagnostics("ALL/all", 15, nullptr);
  const std::string all(text);
  std::free(text);
  for (const char* type :
       {"      type: Node\n", "      type: Cluster\n", "      type: ZENOR Resource Group\n",
        "      type: Floating Aggregate\n", "      type: Concurrent Aggregate\n",
        "      type: Fixed Resource\n", "      type: Equivalency\n"})
    EXPECT_NE(all.find(type), std::string::npos) << type;
  // This sentence is printed for a nature without a section, so its absence covers every resource
  // in the dump, including those not named in the list above.
  EXPECT_EQ(all.find("Unrecognized resource nature"), std::string::npos);
  EXPECT_EQ(all.find("Diagnostic: ZENOR_Agent/AGT\n"), std::string::npos);
}

}  // namespace

namespace {

// Each work item gives one header. Two records made in the first item share it, and a record from
// the second item, five seconds later on the virtual clock, gets a new one.
TEST_F(DiagnosisTest, HistoryRecordsOfOneKeyShareOneHeader) QN_NO_THREAD_SAFETY_ANALYSIS {
  qn::ScopedVirtualClock clock;
  make("r", {{"resource/nature", 1}});
  make("Cluster", {{"resource/nature", 192}});
  IxoLockObtain(bridge.engineLock(), Ixo_Lock::kModeDirect);
  Ixo_WEXAE* e = bridge.engine();
  IxoResource* r = IXOfindResource(e, "r");
  IXOinsStartWorkitem(e);
  // A record keeps the value of its moment: the first shows 1 with its text, and the second shows
  // 2 without parentheses because the text was replaced by nullptr.
  IXOResourceSetVar(r, "flag/cleanup", 1, "Replicated");
  IXOResourceRecordVariableHistory(r, "flag/cleanup");
  IXOResourceSetVar(r, "flag/cleanup", 2, nullptr);
  IXOResourceRecordVariableHistory(r, "flag/cleanup");
  IXOinsEndWorkitem(e, nullptr, nullptr);
  clock->advance(std::chrono::seconds(5));
  IXOinsStartWorkitem(e);
  IXOResourceRecordVariableHistory(r, "resource/nature");
  IXOinsEndWorkitem(e, nullptr, nullptr);
  IxoLockRelease(bridge.engineLock());

  const std::string text = diag("r/hist");
  // Matches a header by its form: a literal slash and n, eight decimal digits and an X in
  // brackets, then date and time with six decimals. Replacing it with H makes the comparison
  // independent of the actual key and time.
  const std::regex header(R"(/n\[\d{8}X\]  \d\d/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6}\n)");
  const std::string shape = std::regex_replace(text, header, "H\n");
  // The part from Status to History is copied from the report itself, so this check covers only
  // the opening lines and the history listing.
  EXPECT_EQ(shape, "Resource: r\n      type: Fixed Resource\n" +
                       text.substr(text.find("    Status -"),
                                   text.find("History:\n\n") - text.find("    Status -")) +
                       "History:\n\nH\nflag/cleanup = 1 (Replicated)\nflag/cleanup = 2\nH\nresource/nature = "
                       "1\n\nEnd of History.\n")
      << text;
  EXPECT_EQ(diag("r/hist").find("Cluster History"), std::string::npos);
  const std::string cluster = diag("Cluster/hist");
  const auto own = cluster.find("\nEnd of History.\n");
  // The resource's own history must end before the cluster's begins, so the search for the second
  // heading starts at this position. The cluster's end line has another wording and cannot be
  // mistaken for it.
  ASSERT_NE(own, std::string::npos);
  EXPECT_NE(cluster.find("\nCluster History:\n\n", own), std::string::npos);
  EXPECT_EQ(cluster.size() - cluster.rfind("\nEnd of Cluster History.\n"),
            std::strlen("\nEnd of Cluster History.\n"));
}

}  // namespace

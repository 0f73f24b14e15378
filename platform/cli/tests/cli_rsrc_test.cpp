// "moxa rsrc", "moxa action" and "moxa events" against a Tarn server and a
// resource manager in the test process, under a temporary root.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "cli_rm_fixture.h"
#include "moxa_cli/RsrcCommand.h"
#include "moxa_cli/ValueText.h"
#include "moxa_rmf/RMClassDef.h"
#include "moxa_rmf/RMRccp.h"
#include "moxa_rmf/RMRegistryStore.h"
#include "moxa_rmf/RMTree.h"
#include "moxa_rmf/RMRcp.h"
#include "moxa_rmf/RMResponse.h"
#include "moxa_rmf/RMRmcp.h"
#include "tarn/TarnServer.h"

// Runs the command entry points and compares their exit codes, output and error text with exact
// expectations. One class definition backs TestRccp, whose TestRcp resources answer online,
// offline and Echo requests at once, so the next `ls` can read back what a command did. The tests
// on that class define their resources with `mk` first and later pick them out by Name, so the
// order of steps within a test matters. Where MOXA_PROGRAM is defined, one test spawns the built
// program to see how it takes an interrupt. The remaining tests call the value, node, exit code
// and error text functions directly, without a manager.
extern char** environ;

namespace moxa_cli {
namespace {

using namespace moxa_rmf2v;

// Several expected outputs and the misspelt class names below spell this name out, so a change
// here has to be made there too.
constexpr char kClass[] = "Fixture.CliTest";

// The types decide which command lines are refused: Size as QN_UINT32 rejects "lots" and
// 4294967296, and the two Partner attributes take one handle and an array of them. NodeIDs has a
// name and type that isNodeIdAttribute accepts, so it can be given and shown by node name.
const moxa_rmf::RMPersAttrDefs kAttrs[] = {
    {"ResourceHandle", QN_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0x32, {0x06}},
    {"Name", QN_CHAR_PTR, nullptr, nullptr, 0, 0x07, {0x06}},
    {"Size", QN_UINT32, nullptr, nullptr, 0, 0x03, {0x06}},
    {"NodeIDs", QN_UINT64_ARRAY, nullptr, nullptr, 0, 0x03, {0x06}},
    {"Partner", QN_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0x03, {0x06}},
    {"Partners", QN_RSRC_HANDLE_PTR_ARRAY, nullptr, nullptr, 0, 0x03, {0x06}},
};
// OpState has no place in `mk`; here it changes only through setState, either from a request or
// directly from a test.
const moxa_rmf::RMDynAttrDefs kDyn[] = {{"OpState", QN_UINT32, nullptr, TARN_STATE, 1, {0x06}}};
// This table goes into kDef twice, and the tests call Echo both on a selected resource and on the
// class itself.
const moxa_rmf::RMActionDefs kActions[] = {
    {"Echo", nullptr, nullptr, 1, {0x06}, moxa_rmf::RM_ACTION_READS_ONLY}};
const std::uint8_t kInvalid[] = {0x01};
// The counts stand beside the tables and are not derived from them: 6 persistent attributes, 1
// dynamic one and 1 action in each action list. A row added to a table needs its count raised here
// as well.
const moxa_rmf::RMClassDef kDef = {kClass,  0x3d, kInvalid, nullptr, nullptr,  nullptr, 0,        kAttrs, 6,
                                   nullptr, 0,    kDyn,     1,       kActions, 1,       kActions, 1};

class TestRcp : public clitest::StateRcp {
 public:
  using StateRcp::StateRcp;
  // Online and offline answer at once; reset keeps the base's refusal.
  void online(RMSimpleResponse* r, const qn_resource_handle*, std::uint32_t,
              const qn_structured_data*) override {
    // The state changes before the request is answered, so a command that has returned can be
    // followed by a listing that shows 1 (online).
    setState(1);
    r->complete();
  }
  void offline(RMSimpleResponse* r, std::uint32_t, const qn_structured_data*) override {
    setState(2);
    r->complete();
  }
  // The input structure goes back unchanged as the output, so a test sees exactly how its
  // arguments were typed and converted. The action number is ignored, since Echo is the only
  // action.
  void invokeAction(RMActionResponse* r, std::int32_t, const qn_structured_data* input) override {
    r->setOutput(input);
    r->complete();
  }
};

class TestRccp : public RMRccp {
 public:
  explicit TestRccp(RMRmcp* rmcp) : RMRccp(&kDef, rmcp, 0) {}
  RMRcp* createRCP(const qn_resource_handle* h, const rm_attribute_value*, std::uint32_t) override {
    return new TestRcp(h, this);
  }
  // An action without a selection arrives here instead of at a resource; it echoes in the same
  // way.
  void invokeClassAction(RMActionResponse* r, std::int32_t, const qn_structured_data* input) override {
    r->setOutput(input);
    r->complete();
  }
  // While `inUse`, a resource goes only by force: the framework's option
  // structure {QN_UINT32 1}.
  void delResourceApplied(const qn_resource_handle* h, const qn_structured_data* options) override {
    // The tests run from left to right: null options or an empty structure count as not forced,
    // and element 0 is read only once it is known to exist. Its type is checked before the u32
    // member of the value is used.
    const bool forced = options != nullptr && options->element_count >= 1 &&
                        options->elements[0].data_type == QN_UINT32 && options->elements[0].value.u32 == 1;
    // Throwing before the base method is called leaves the resource defined. The text reaches the
    // command's error output, where the test looks for "in use".
    if (inUse.load() && !forced) throw std::runtime_error("the resource is in use");
    RMRccp::delResourceApplied(h, options);
  }
  // Atomic because a test sets it from its own thread while requests may be handled on another.
  std::atomic<bool> inUse{false};
};

using Outcome = clitest::CommandResult;
using clitest::readAll;

// The domain whose node names and numbers stand for node ids.
constexpr char kDomain[] =
    "version 1\ncluster cli\nlocal 1\nnode 1 0x11 n1 127.0.0.1\nnode 2 0x22 n2 127.0.0.1\n";

class RsrcCommandTest : public clitest::ServedManagerTest<TestRccp> {
 protected:
  // By kDomain, n1 has id 0x11 and n2 has id 0x22, which is why the tests expect 17 and 34
  // wherever node ids appear as plain numbers.
  RsrcCommandTest() : ServedManagerTest("qn-cli-rsrc", "Fixture.CliEchoRMd", kClass, kDomain) {}

  // Takes the command function as a parameter, so runAction and runEvents share one way of
  // collecting the exit code and both output streams.
  template <class Fn>
  Outcome run(Fn fn, const std::vector<std::string>& args) {
    return clitest::runInProcess(fn, args);
  }
};

// Each step builds on the one before: two resources are made, b is changed, a is removed, and the
// last removal relies on a being gone.
TEST_F(RsrcCommandTest, MakeListChangeRemove) {
  Outcome r = rsrc({"mk", "-c", kClass, "Name=a", "Size=1"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("Resource of Fixture.CliTest defined: 0x"), std::string::npos) << r.out;
  ASSERT_EQ(rsrc({"mk", "-c", kClass, "Name=b", "Size=2"}).code, 0);

  r = rsrc({"ls", "-c", kClass, "Name", "Size"});
  ASSERT_EQ(r.code, 0) << r.err;
  // Columns are as wide as their widest cell plus two spaces: "Name" takes four characters, so "a"
  // is followed by five spaces.
  EXPECT_NE(r.out.find("Name  Size\na     1\nb     2\n"), std::string::npos) << r.out;

  r = rsrc({"ls", "-c", kClass, "-s", "Name==\"a\"", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("\"Name\":\"a\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"Size\":1"), std::string::npos) << r.out;
  // Checking that b is absent shows that the selection filtered the rows; the two checks before it
  // would also pass on a full listing.
  EXPECT_EQ(r.out.find("\"Name\":\"b\""), std::string::npos) << r.out;

  r = rsrc({"ch", "-c", kClass, "-s", "Name==\"b\"", "Size=7"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("Changed 0x"), std::string::npos) << r.out;
  r = rsrc({"ls", "-c", kClass, "-s", "Name==\"b\"", "Size"});
  EXPECT_NE(r.out.find("Size\n7\n"), std::string::npos) << r.out;

  ASSERT_EQ(rsrc({"rm", "-c", kClass, "-s", "Name==\"a\""}).code, 0);
  r = rsrc({"ls", "-c", kClass, "Name"});
  EXPECT_EQ(r.out, "Name\nb\n");
  // The same removal again selects nothing, and that has an exit code of its own, apart from a
  // removal that was tried and refused.
  r = rsrc({"rm", "-c", kClass, "-s", "Name==\"a\""});
  EXPECT_EQ(r.code, static_cast<int>(ResourceExit::NoMatch)) << r.err;
}

// --force reaches the resource's class as the forced removal's option; a
// removal without it is refused as before, and --force belongs to rm alone.
TEST_F(RsrcCommandTest, RemoveByForceHandsTheClassTheForceOption) {
  ASSERT_EQ(rsrc({"mk", "-c", kClass, "Name=a", "Size=1"}).code, 0);
  // Set only after the resource exists; from here on the class refuses a removal that carries no
  // force option.
  rccp_->inUse = true;
  Outcome r = rsrc({"rm", "-c", kClass, "-s", "Name==\"a\""});
  EXPECT_EQ(r.code, static_cast<int>(ResourceExit::Failed)) << r.err;
  EXPECT_NE(r.err.find("in use"), std::string::npos) << r.err;
  // The refused removal must leave the resource in place, not merely report a failure.
  EXPECT_EQ(rsrc({"ls", "-c", kClass, "Name"}).out, "Name\na\n");

  r = rsrc({"rm", "-c", kClass, "-s", "Name==\"a\"", "--force"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("Removed 0x"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find("no longer automated"), std::string::npos) << r.err;  // a group's note only
  EXPECT_EQ(rsrc({"ls", "-c", kClass, "Name"}).out, "");                     // none left

  // Resource a is already gone here, so a Usage answer rather than NoMatch shows that the
  // misplaced option is refused before the selection counts.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"ch", "-c", kClass, "-s", "Name==\"a\"", "Size=2", "--force"},
        std::vector<std::string>{"offline", "-c", kClass, "-s", "Name==\"a\"", "--force"}}) {
    r = rsrc(args);
    EXPECT_EQ(r.code, static_cast<int>(ResourceExit::Usage)) << args[0];
    EXPECT_NE(r.err.find("an option of another command"), std::string::npos) << r.err;
  }
}

// Handles are given as moxa shows them: one, and an array of them (what a
// managed resource or a relationship is defined with).
// A definition given again (after an answer in doubt) finds the resource
// the first one made: it answers 0 and names it, and defines nothing; one
// with other values goes to the manager as before (this one takes it).
TEST_F(RsrcCommandTest, TheSameDefinitionAgainAnswersThatItIsDefinedIdentically) {
  Outcome first = rsrc({"mk", "-c", kClass, "Name=a", "Size=1", "NodeIDs=n1"});
  ASSERT_EQ(first.code, 0) << first.err;
  Outcome again = rsrc({"mk", "-c", kClass, "Name=a", "Size=1", "NodeIDs=n1"});
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_NE(again.out.find("already defined identically"), std::string::npos) << again.out;
  // What follows the first ": " in the second answer is the handle with its newline. Finding that
  // text in the first answer shows that both name the same resource.
  EXPECT_NE(first.out.find(again.out.substr(again.out.find(": ") + 2)), std::string::npos)
      << "the handle of the first definition: " << first.out << again.out;
  Outcome listed = rsrc({"ls", "-c", kClass, "Name"});
  // Two newlines are the heading and one row; a second resource a would make three.
  EXPECT_EQ(std::count(listed.out.begin(), listed.out.end(), '\n'), 2) << "one resource a\n" << listed.out;
  // One differing value, here Size, is enough to make this a new definition although the Name is
  // the same.
  Outcome other = rsrc({"mk", "-c", kClass, "Name=a", "Size=2", "NodeIDs=n1"});
  EXPECT_EQ(other.code, 0) << other.err;
  EXPECT_NE(other.out.find("Resource of Fixture.CliTest defined: "), std::string::npos) << other.out;
}

// A change whose manager went away may or may not have been made, so it is kept apart from a
// definite failure. When results are combined, Failed outweighs InDoubt and InDoubt outweighs Ok;
// the mixed pair is checked in both orders, so the result cannot depend on which resource answered
// first.
TEST(InDoubtTest, AChangeWhoseManagerWentAwayIsInDoubtAndAFailureOutweighsADoubt) {
  EXPECT_EQ(changeExit(0), ResourceExit::Ok);
  EXPECT_EQ(changeExit(TN_E_RM_UNAVAILABLE), ResourceExit::InDoubt);
  EXPECT_EQ(changeExit(TN_E_NO_SUCH_RESOURCE), ResourceExit::Failed);
  EXPECT_EQ(worseExit(ResourceExit::Ok, ResourceExit::InDoubt), ResourceExit::InDoubt);
  EXPECT_EQ(worseExit(ResourceExit::InDoubt, ResourceExit::Failed), ResourceExit::Failed);
  EXPECT_EQ(worseExit(ResourceExit::Failed, ResourceExit::InDoubt), ResourceExit::Failed);
  EXPECT_EQ(worseExit(ResourceExit::InDoubt, ResourceExit::Ok), ResourceExit::InDoubt);
  // Scripts rely on the number, so both help texts must give 6 for this outcome.
  EXPECT_NE(std::string(kRsrcUsage).find("6 in doubt"), std::string::npos);
  EXPECT_NE(std::string(kActionUsage).find("6 in doubt"), std::string::npos);
}

TEST_F(RsrcCommandTest, HandleAttributesAreGivenAsMoxaShowsThem) {
  Outcome r = rsrc({"mk", "-c", kClass, "Name=a", "Size=1"});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string marker = "defined: ";
  const std::size_t at = r.out.find(marker);
  ASSERT_NE(at, std::string::npos) << r.out;
  // The handle is cut from the answer of `mk`: it starts after "defined: " and ends at the
  // newline. It differs from run to run, so the later expectations are built from this string.
  std::string handle = r.out.substr(at + marker.size());
  handle = handle.substr(0, handle.find('\n'));
  // The same handle is given twice on purpose: the listing below must show both entries, so an
  // array keeps its duplicates.
  r = rsrc({"mk", "-c", kClass, "Name=b", "Size=2", "Partner=" + handle,
            "Partners={" + handle + "," + handle + "}"});
  ASSERT_EQ(r.code, 0) << r.err;
  // Listed, a handle of a resource reads as its class and name; --json and
  // the resource's own handle keep the six words.
  r = rsrc({"ls", "-c", kClass, "-s", "Name==\"b\"", "Partner", "Partners"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The cell "Fixture.CliTest:a" has 17 characters, so the heading "Partner" is padded to 17 and
  // two spaces separate the columns.
  EXPECT_EQ(r.out,
            "Partner            Partners\n"
            "Fixture.CliTest:a  {Fixture.CliTest:a, Fixture.CliTest:a}\n")
      << r.out;
  r = rsrc({"ls", "-c", kClass, "-s", "Name==\"b\"", "Partner", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("\"Partner\":\"" + handle + "\""), std::string::npos) << r.out;
  r = rsrc({"ls", "-c", kClass, "-s", "Name==\"a\"", "ResourceHandle"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "ResourceHandle\n" + handle + "\n");
  // Resource a becomes its own partner, which is accepted: the handle only has to be well formed
  // and of the attribute's type.
  r = rsrc({"ch", "-c", kClass, "-s", "Name==\"a\"", "Partner=" + handle});
  EXPECT_EQ(r.code, 0) << r.err;
  // One word is not a whole handle, so the command line itself is at fault and the answer is Usage
  // rather than Failed.
  r = rsrc({"mk", "-c", kClass, "Name=c", "Partner=0x1"});
  EXPECT_EQ(r.code, static_cast<int>(ResourceExit::Usage)) << r.err;
  EXPECT_NE(r.err.find("is not a resource handle"), std::string::npos) << r.err;
}

TEST_F(RsrcCommandTest, RefusalsCarryTheSystemsTexts) {
  struct Case {
    std::vector<std::string> args;
    ResourceExit code;
    // Looked for anywhere in the error output, so a case may give the whole message or just its
    // telling part.
    std::string why;
  };
  // Usage stands for a command line that is wrong in itself, Failed for one that is well formed
  // but names something the domain does not have. 4294967296 is one more than a QN_UINT32 can
  // hold. "fixture.clitest" shows that class names are case sensitive. No resource is defined
  // here, so the misspelt classes must be reported ahead of an empty selection. `ch` and `rm`
  // without -s are refused instead of applying to every resource.
  const std::vector<Case> cases = {
      {{"mk", "-c", kClass, "Name=a", "Colour=red"},
       ResourceExit::Failed,
       tn_error_text(TN_E_NO_SUCH_ATTRIBUTE)},
      {{"mk", "-c", kClass, "Name=a", "Size=lots"}, ResourceExit::Usage, "is not a value of type QN_UINT32"},
      {{"mk", "-c", kClass, "Name=a", "Size=4294967296"}, ResourceExit::Usage, "QN_UINT32"},
      {{"ls", "-c", "Fixture.NoSuch"},
       ResourceExit::Failed,
       "moxa rsrc: Fixture.NoSuch: unknown class: no running resource manager of the domain serves a class "
       "of that name (0x10009)\n"},
      // A typo is told from a manager that is not running: the class is
      // unknown, and the nearest served name is offered.
      {{"ls", "-c", "Fixture.CliTset"}, ResourceExit::Failed, "; did you mean \"Fixture.CliTest\"?\n"},
      {{"mk", "-c", "fixture.clitest", "Name=a"}, ResourceExit::Failed, "did you mean \"Fixture.CliTest\"?"},
      {{"online", "-c", "Fixture.CliTes", "-s", "Name==\"a\""}, ResourceExit::Failed, "did you mean"},
      {{"ch", "-c", "Fixture.CliTset", "-s", "Name==\"a\"", "Size=1"}, ResourceExit::Failed, "did you mean"},
      {{"rm", "-c", "Fixture.CliTset", "-s", "Name==\"a\""}, ResourceExit::Failed, "did you mean"},
      {{"ch", "-c", kClass, "Size=1"}, ResourceExit::Usage, "give -s SELECTION"},
      {{"rm", "-c", kClass}, ResourceExit::Usage, "give -s SELECTION"},
      {{"ls", "Name"}, ResourceExit::Usage, "give the class with -c CLASS"},
      {{"mv", "-c", kClass}, ResourceExit::Usage, "unknown rsrc command"},
      {{"ls", "-c", kClass, "-e", "x"}, ResourceExit::Usage, "another command"},
  };
  for (const Case& c : cases) {
    const Outcome r = rsrc(c.args);
    EXPECT_EQ(r.code, static_cast<int>(c.code)) << c.args[0] << ": " << r.err;
    EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
  }
}

// Node ids go in as node names, numbers or ids and come back as names;
// a dynamic attribute is listed beside persistent ones.
TEST_F(RsrcCommandTest, NodeIdsAndDynamicAttributesInOneTable) {
  // The list mixes a node name with a node number: n1 gives 0x11 and 2 gives 0x22.
  ASSERT_EQ(rsrc({"mk", "-c", kClass, "Name=a", "NodeIDs=n1,2"}).code, 0);
  // An id that belongs to no node of the domain is still accepted and is listed as 16 hexadecimal
  // digits, since there is no name to show.
  ASSERT_EQ(rsrc({"mk", "-c", kClass, "Name=b", "NodeIDs={0x99}"}).code, 0);
  Outcome r = rsrc({"ls", "-c", kClass, "Name", "NodeIDs", "OpState"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Name  NodeIDs               OpState\n"
            "a     {n1, n2}              2 (offline)\n"
            "b     {0x0000000000000099}  2 (offline)\n")
      << r.out;
  r = rsrc({"ls", "-c", kClass, "-s", "Name==\"a\"", "OpState", "NodeIDs", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  // JSON keeps the numbers, 0x11 as 17 and 0x22 as 34, where the table shows names.
  EXPECT_NE(r.out.find("\"NodeIDs\":[17,34]"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"OpState\":2"), std::string::npos) << r.out;

  r = rsrc({"mk", "-c", kClass, "Name=c", "NodeIDs=n3"});
  EXPECT_EQ(r.code, static_cast<int>(ResourceExit::Usage));
  EXPECT_NE(r.err.find("\"n3\" is no node name of this domain"), std::string::npos) << r.err;
  r = rsrc({"ls", "-c", kClass, "Name", "Colour"});
  EXPECT_EQ(r.code, static_cast<int>(ResourceExit::Failed));
  EXPECT_NE(r.err.find(tn_error_text(TN_E_NO_SUCH_ATTRIBUTE)), std::string::npos) << r.err;
  // An unknown attribute beside a known one prints nothing at all, not even the heading or the
  // Name column.
  EXPECT_EQ(r.out, "");
}

TEST_F(RsrcCommandTest, OnlineOfflineAndResetAnswerPerResource) {
  ASSERT_EQ(rsrc({"mk", "-c", kClass, "Name=a"}).code, 0);
  ASSERT_EQ(rsrc({"mk", "-c", kClass, "Name=b"}).code, 0);
  Outcome r = rsrc({"online", "-c", kClass, "-s", "Name like '%'"});
  ASSERT_EQ(r.code, 0) << r.err;
  // One line for each of the two resources that the selection matched.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << r.out;
  EXPECT_NE(r.out.find("Online request accepted: 0x"), std::string::npos) << r.out;
  r = rsrc({"ls", "-c", kClass, "Name", "OpState"});
  EXPECT_EQ(r.out, "Name  OpState\na     1 (online)\nb     1 (online)\n");

  r = rsrc({"offline", "-c", kClass, "-s", "Name==\"b\"", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("\"request\":\"offline\",\"resources\":[{\"handle\""), std::string::npos) << r.out;
  r = rsrc({"ls", "-c", kClass, "Name", "OpState"});
  EXPECT_EQ(r.out, "Name  OpState\na     1 (online)\nb     2 (offline)\n");

  // The manager refuses a reset: the command says so for each resource.
  r = rsrc({"reset", "-c", kClass, "-s", "Name==\"a\""});
  EXPECT_EQ(r.code, static_cast<int>(ResourceExit::Failed));
  EXPECT_NE(r.err.find(": reset: "), std::string::npos) << r.err;
  // Three different refusals follow: a selection that matches nothing is NoMatch, a missing
  // selection is Usage, and so is an attribute assignment, which a state request does not take.
  EXPECT_EQ(rsrc({"online", "-c", kClass, "-s", "Name==\"zz\""}).code,
            static_cast<int>(ResourceExit::NoMatch));
  EXPECT_EQ(rsrc({"online", "-c", kClass}).code, static_cast<int>(ResourceExit::Usage));
  EXPECT_EQ(rsrc({"offline", "-c", kClass, "-s", "Name==\"a\"", "Size=1"}).code,
            static_cast<int>(ResourceExit::Usage));
}

TEST_F(RsrcCommandTest, ActionsOfResourcesAndOfTheClass) {
  ASSERT_EQ(rsrc({"mk", "-c", kClass, "Name=a"}).code, 0);
  // Types are taken from the text unless given after a colon: 5 and -1.5 become numbers, while
  // t:text names its type. The output shows the values in order without their names.
  Outcome r = run(runAction, {"-c", kClass, "-s", "Name==\"a\"", "Echo", "n=5", "t:text=hi", "f=-1.5"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find(": Echo [5, hi, -1.5]"), std::string::npos) << r.out;
  // Without -s the action goes to the class, and the JSON target is then the class name instead of
  // a resource.
  r = run(runAction, {"-c", kClass, "Echo", "n:int64=-3", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("\"target\":\"Fixture.CliTest\",\"ok\":true,\"output\":[-3]"), std::string::npos)
      << r.out;
  r = run(runAction, {"-c", kClass, "-s", "Name==\"zz\"", "Echo"});
  EXPECT_EQ(r.code, static_cast<int>(ResourceExit::NoMatch));
  r = run(runAction, {"-c", kClass, "Echo", "n:colour=1"});
  EXPECT_EQ(r.code, static_cast<int>(ResourceExit::Usage));
  // A request's Nodes are typed as the domain's node names or numbers
  // (what "action --help" shows for a move); they go as node ids.
  r = run(runAction, {"-c", kClass, "Echo", "Nodes:uint64[]={n2,1}", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("\"output\":[[34,17]]"), std::string::npos) << r.out;
  r = run(runAction, {"-c", kClass, "Echo", "Nodes:uint64[]={n9}"});
  EXPECT_EQ(r.code, static_cast<int>(ResourceExit::Usage));
  EXPECT_NE(r.err.find("\"n9\" is no node name of this domain"), std::string::npos) << r.err;
}

TEST_F(RsrcCommandTest, EventsPrintsEachEventUntilItsCount) {
  ASSERT_EQ(rsrc({"mk", "-c", kClass, "Name=a"}).code, 0);
  int fds[2];
  // A pipe lets the test wait for the first event before it causes the second; with a plain file
  // it could not tell when to go on.
  ASSERT_EQ(::pipe(fds), 0);
  std::FILE* out = ::fdopen(fds[1], "w");
  std::FILE* err = std::tmpfile();
  std::atomic<int> code{-1};
  // The command blocks until it has printed its events, so it needs its own thread. It uses the
  // locals by reference and must be joined before they go out of scope.
  std::thread watcher([&] {
    // The expression holds when OpState differs from its previous value. --immediate adds one
    // event at the start, so a count of 2 is that event and a single change.
    code = runEvents({"-c", kClass, "-s", "Name==\"a\"", "-e", "OpState!=OpState@P", "--immediate", "--count",
                      "2", "--json"},
                     out, err);
    // Closing the write end gives the reader end of file, so fgets returns null instead of waiting
    // if the command ended early.
    std::fclose(out);
  });
  std::FILE* in = ::fdopen(fds[0], "r");
  char line[4096];
  // Waits for a whole line, so it also depends on each event being written out as it happens and
  // not held in a buffer until the end.
  ASSERT_NE(std::fgets(line, sizeof line, in), nullptr) << readAll(err);
  const std::string first = line;
  EXPECT_NE(first.find("\"flags\":[\"immediate\""), std::string::npos) << first;
  EXPECT_NE(first.find("\"OpState\":2"), std::string::npos) << first;

  const std::vector<RMRcp*> rcps = rccp_->getRcps();
  ASSERT_EQ(rcps.size(), 1u);
  RMRcp* found = rcps.front();
  // createRCP makes only TestRcp objects, so the cast holds. The state changes after the first
  // event was read; any earlier, and the immediate event could already show 1.
  static_cast<TestRcp*>(found)->setState(1);
  ASSERT_NE(std::fgets(line, sizeof line, in), nullptr);
  const std::string second = line;
  EXPECT_NE(second.find("\"OpState\":1"), std::string::npos) << second;
  // The exit code is final only after the join.
  watcher.join();
  EXPECT_EQ(code.load(), 0) << readAll(err);
  std::fclose(in);
}

#ifdef MOXA_PROGRAM
// The program watches until it is interrupted, then ends with success.
TEST_F(RsrcCommandTest, EventsProgramEndsCleanlyOnInterrupt) {
  ASSERT_EQ(rsrc({"mk", "-c", kClass, "Name=a"}).code, 0);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output becomes the write end of the pipe, and its copy of the read end is
  // closed, so the test is the only reader.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  // No --count is given, so only the signal ends the watch. The list must end with a null pointer
  // for posix_spawn.
  const char* argv[] = {MOXA_PROGRAM,         "events",      "-c",   kClass, "-e",
                        "OpState!=OpState@P", "--immediate", nullptr};
  pid_t pid = 0;
  // The child gets this process's environment, so environment settings made for the test hold
  // there too.
  ASSERT_EQ(::posix_spawn(&pid, MOXA_PROGRAM, &actions, nullptr, const_cast<char**>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  // The parent has closed its write end, so fgets sees end of file if the child dies before
  // printing anything.
  std::FILE* in = ::fdopen(fds[0], "r");
  char line[4096];
  ASSERT_NE(std::fgets(line, sizeof line, in), nullptr);
  EXPECT_NE(std::string(line).find("OpState=2  [immediate"), std::string::npos) << line;
  // Sent only after the first event was read, which proves that the watch is running; an earlier
  // signal could arrive while the program is still starting.
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A program killed by the signal has not exited in this sense, so this tells an orderly end from
  // the default action of SIGINT.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::fclose(in);
}
#endif

// A missing expression is an error in the command line, while a malformed one gives Failed. Its
// message only has to be present; the wording is not fixed here.
TEST_F(RsrcCommandTest, EventsNeedsAnExpressionAndAValidOne) {
  Outcome r = run(runEvents, {"-c", kClass});
  EXPECT_EQ(r.code, static_cast<int>(ResourceExit::Usage));
  r = run(runEvents, {"-c", kClass, "-e", "OpState >>> 1", "--count", "1"});
  EXPECT_EQ(r.code, static_cast<int>(ResourceExit::Failed)) << r.err;
  EXPECT_FALSE(r.err.empty());
}

// Uses no fixture, so nothing serves the new, empty root that QN_ROOT points to. The variable is
// removed again at the end because it would otherwise carry over to later tests in this process.
TEST(CommandsWithoutMoxad, ReportThatMoxadCannotBeReached) {
  // mkdtemp writes the final name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char tmpl[] = "/tmp/qn-cli-nomoxad-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  ::setenv("QN_ROOT", tmpl, 1);
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  EXPECT_EQ(runRsrc({"ls", "-c", kClass}, out, err), static_cast<int>(ResourceExit::NoSession));
  EXPECT_NE(readAll(err).find("cannot reach this node's moxad"), std::string::npos);
  std::fclose(out);
  ::unsetenv("QN_ROOT");
  std::filesystem::remove_all(tmpl);
}

struct ValueCase {
  qn_data_type_t type;
  const char* text;
  bool ok;
  // Compared only when `ok` is true; refused cases leave it empty.
  const char* shown;
};

// GoogleTest finds this overload by the argument's type and uses it to describe a failing case;
// otherwise it would print the raw bytes of the struct.
void PrintTo(const ValueCase& c, std::ostream* os) {
  *os << "type " << c.type << " \"" << c.text << "\" "
      << (c.ok ? "shown as \"" + std::string(c.shown) + "\"" : "refused");
}

class ValueTextTest : public ::testing::TestWithParam<ValueCase> {};

TEST_P(ValueTextTest, ParsesAndShows) {
  ParsedValue v;
  std::string error;
  const ValueCase& c = GetParam();
  ASSERT_EQ(parseValue(c.type, c.text, &v, &error), c.ok) << c.text << ": " << error;
  if (c.ok) {
    // The shown form is the normal one, not the typed one: "0x10" comes back as 16 and " { 1 , 0x2
    // } " as {1, 2}.
    EXPECT_EQ(formatValue(v.type, v.value), c.shown);
  }
}

// Limits are tried from both sides: -2147483648 fits a QN_INT32 and 2147483648 does not; 1e39 is
// beyond the range of a 32-bit float. Spaces are allowed around array elements but not after a
// single number. Braces may be left out, so "1" is an array of one, but an empty element as in
// "1,,2" is refused. "{}" is an empty array of numbers, yet refused for handles.
INSTANTIATE_TEST_SUITE_P(
    Cases, ValueTextTest,
    ::testing::Values(
        ValueCase{QN_INT32, "-2147483648", true, "-2147483648"}, ValueCase{QN_INT32, "2147483648", false, ""},
        ValueCase{QN_UINT32, "0x10", true, "16"}, ValueCase{QN_UINT32, "-1", false, ""},
        ValueCase{QN_UINT32, "1 ", false, ""},
        ValueCase{QN_UINT64, "18446744073709551615", true, "18446744073709551615"},
        ValueCase{QN_INT64, "9223372036854775808", false, ""}, ValueCase{QN_FLOAT64, "2.5", true, "2.5"},
        ValueCase{QN_FLOAT64, "nan", false, ""}, ValueCase{QN_FLOAT32, "1e39", false, ""},
        ValueCase{QN_CHAR_PTR, "a b", true, "a b"}, ValueCase{QN_RSRC_HANDLE_PTR, "0x1", false, ""},
        ValueCase{QN_UINT32_ARRAY, "1", true, "{1}"}, ValueCase{QN_UINT32_ARRAY, "1,2", true, "{1, 2}"},
        ValueCase{QN_UINT32_ARRAY, " { 1 , 0x2 } ", true, "{1, 2}"},
        ValueCase{QN_UINT32_ARRAY, "{}", true, "{}"}, ValueCase{QN_UINT32_ARRAY, "1,,2", false, ""},
        ValueCase{QN_UINT32_ARRAY, "{1,-2}", false, ""}, ValueCase{QN_INT32_ARRAY, "{1,-2}", true, "{1, -2}"},
        ValueCase{QN_UINT64_ARRAY, "18446744073709551616", false, ""},
        ValueCase{QN_CHAR_PTR_ARRAY, "{a, b c}", true, "{a, b c}"},
        ValueCase{QN_RSRC_HANDLE_PTR_ARRAY, "{}", false, ""}),
    [](const auto& info) { return clitest::caseName(info.index, info.param.text); });

// Node ids by name, number or id; names and numbers need the domain.
struct NodeCase {
  bool inDomain;
  const char* text;
  bool ok;
  // Read only for cases that resolve; for the others it is 0 and not compared.
  std::uint64_t id;
};

void PrintTo(const NodeCase& c, std::ostream* os) {
  *os << "\"" << c.text << "\"" << (c.inDomain ? " with the domain: " : " without a domain: ");
  if (c.ok) {
    *os << "0x" << std::hex << c.id << std::dec;
  } else {
    *os << "refused";
  }
}

class NodeTableTest : public ::testing::TestWithParam<NodeCase> {};

// With the domain, "1" is a node number and gives 0xa1, while "0x99" is taken as an id although no
// node has it; "3" is refused because no node has that number.
TEST_P(NodeTableTest, ResolvesNodeNamesNumbersAndIds) {
  NodeTable table;
  if (GetParam().inDomain) {
    table.nodes = {{1, 0xa1, "n1"}, {2, 0xb2, "n2"}};
  } else {
    // The node list stays empty, so names and numbers cannot be resolved, but an id such as 0x5
    // needs no table and still works.
    table.noDomain = "this node belongs to no peer domain";
  }
  std::uint64_t id = 0;
  std::string error;
  EXPECT_EQ(table.resolve(GetParam().text, &id, &error), GetParam().ok) << error;
  if (GetParam().ok) {
    EXPECT_EQ(id, GetParam().id);
  } else {
    // A refusal has to leave a reason, since the commands print it to the user.
    EXPECT_FALSE(error.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, NodeTableTest,
                         ::testing::Values(NodeCase{true, "n2", true, 0xb2}, NodeCase{true, "1", true, 0xa1},
                                           NodeCase{true, "0x99", true, 0x99}, NodeCase{true, "3", false, 0},
                                           NodeCase{true, "n9", false, 0}, NodeCase{true, "0xzz", false, 0},
                                           NodeCase{false, "n1", false, 0}, NodeCase{false, "1", false, 0},
                                           NodeCase{false, "0x5", true, 5}),
                         [](const auto& info) {
                           // Test names must be unique within the suite; the prefix also shows
                           // which "1" is meant, the one with the domain or the one without.
                           return clitest::caseName(
                               info.index,
                               std::string(info.param.inDomain ? "Domain_" : "NoDomain_") + info.param.text);
                         });

TEST(NodeIdValues, ParsedAndShownThroughTheTable) {
  NodeTable table;
  table.nodes = {{1, 0xa1, "n1"}, {2, 0xb2, "n2"}};
  ParsedValue v;
  std::string error;
  ASSERT_TRUE(parseValue(QN_UINT64_ARRAY, "{n2, 1}", &v, &error, &table)) << error;
  // Checked before the pointer is followed, so a failed conversion ends the test instead of
  // crashing it.
  ASSERT_NE(v.value.array, nullptr);
  ASSERT_EQ(v.value.array->element_count, 2u);
  EXPECT_EQ(v.value.array->elements[0].u64, 0xb2u);
  // The same value is shown in two ways: with the table as names, without it as decimal ids, 0xb2
  // as 178 and 0xa1 as 161. The order typed is kept.
  EXPECT_EQ(formatValue(v.type, v.value, &table), "{n2, n1}");
  EXPECT_EQ(formatValue(v.type, v.value), "{178, 161}");
  // Name and type must both fit: NodeIDs as a QN_UINT32_ARRAY does not count, nor does a QN_UINT64
  // called Name.
  EXPECT_TRUE(isNodeIdAttribute("NodeIDs", QN_UINT64_ARRAY));
  EXPECT_TRUE(isNodeIdAttribute("ActiveNodeID", QN_UINT64));
  EXPECT_FALSE(isNodeIdAttribute("NodeIDs", QN_UINT32_ARRAY));
  EXPECT_FALSE(isNodeIdAttribute("Name", QN_UINT64));
}

TEST(ErrorTexts, EndWithTheNumberOnTheMessagesLine) {
  tn_error_t e{};
  e.tn_errnum = 5;
  // The field is a plain char*, hence the cast; the literal behind it must not be written to.
  e.tn_error_msg = const_cast<char*>("2662-019 refused.\n");
  // The message's own newline is dropped so that the number, in hexadecimal, stands on the same
  // line.
  EXPECT_EQ(errorText(e), "2662-019 refused. (0x5)");
}

// A manager's message may carry a start command's output: it reaches the
// administrator's terminal on one line with its controls spelt out.
TEST(ErrorTexts, OutputFromOutsideIsEscaped) {
  tn_error_t e{};
  e.tn_errnum = 5;
  // A hexadecimal escape in a literal runs on through every following hex digit, so the character
  // after \x1b or \x07 must not be one; here "]" and the next backslash end them.
  e.tn_error_msg = const_cast<char*>("2661-011 start failed: \x1b]0;owned\x07\nforged line\n");
  // The newline inside the message is spelt out as a backslash and n, so "forged line" cannot pass
  // for a line of its own; only the final newline is dropped.
  EXPECT_EQ(errorText(e), "2661-011 start failed: \\x1b]0;owned\\x07\\nforged line (0x5)");
}

}  // namespace
}  // namespace moxa_cli

// A class's own attributes through "moxa rsrc ls" and "moxa rsrc ch", and
// action inputs of every kind an administrator types (handles, binaries,
// arrays), against a class without resources served by a resource manager
// in the test process.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli_rm_fixture.h"
#include "moxa_cli/RsrcCommand.h"
#include "moxa_rmf/RMRccp.h"
#include "moxa_rmf/RMResponse.h"
#include "qn_test/case_print.h"

namespace moxa_cli {
namespace {

using namespace moxa_rmf2v;

constexpr char kClass[] = "Quor.CliSettings";
// Named constants rather than literals, because the attribute table below stores their addresses
// as default values.
const std::uint32_t kOne = 1, kSixty = 60;
// These defaults are what the first test expects to see listed. Variety has a different property
// word from the rest, and the tests expect a change to it to be refused.
const moxa_rmf::RMPersAttrDefs kClassAttrs[] = {
    {"Variety", QN_UINT32, nullptr, &kOne, 1, 0x20, {0x02}},
    {"TimeOut", QN_UINT32, nullptr, &kSixty, 1, 0x1, {0x02}},
    {"Label", QN_CHAR_PTR, nullptr, "none", 1, 0x1, {0x02}},
    {"Nodes", QN_RSRC_HANDLE_PTR_ARRAY, nullptr, nullptr, 0, 0x1, {0x02}},
};
const moxa_rmf::RMDynAttrDefs kDynClass[] = {{"Automating", QN_UINT32, nullptr, TARN_STATE, 1, {0x02}}};
const moxa_rmf::RMActionDefs kActions[] = {
    {"echo", nullptr, nullptr, 3, {0x02}, moxa_rmf::RM_ACTION_READS_ONLY}};
// Each table is followed by its length as a plain number, so adding an attribute or action means
// raising the count beside it: 4 class attributes, 1 dynamic attribute and 1 action.
const moxa_rmf::RMClassDef kDef = {kClass, 0x5,      nullptr, nullptr,   nullptr, kClassAttrs,
                                   4,      nullptr,  0,       kDynClass, 1,       nullptr,
                                   0,      kActions, 1,       nullptr,   0};

// Settings in its class row; its action answers its input as it came.
class SettingsRccp : public RMRccp {
 public:
  explicit SettingsRccp(RMRmcp* rmcp) : RMRccp(&kDef, rmcp, 0) {}
  // Sending the input straight back lets a test compare what was typed with what came through the
  // whole path. The response is completed even when there is no input.
  void invokeClassAction(RMActionResponse* r, std::int32_t, const qn_structured_data* input) override {
    if (input != nullptr) r->setOutput(input);
    r->complete();
  }
};

using Result = clitest::CommandResult;

class ClassAttrsTest : public clitest::ServedManagerTest<SettingsRccp> {
 protected:
  ClassAttrsTest() : ServedManagerTest("qn-cli-class", "Quor.CliSettingsRMd", kClass) {}
  Result action(const std::vector<std::string>& args) { return clitest::runInProcess(runAction, args); }
};

// With no resources to show, a plain "ls" falls back to the class's own attributes, in the order
// of their definition. The dynamic attribute Automating is not among them.
TEST_F(ClassAttrsTest, AClassWithoutResourcesListsItsSettingsOnePerLine) {
  Result r = rsrc({"ls", "-c", kClass});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Attribute  Value\n"
            "Variety    1\n"
            "TimeOut    60\n"
            "Label      none\n"
            "Nodes      {}\n");
  r = rsrc({"ls", "-c", kClass, "Label", "TimeOut", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  // ordered_json keeps the keys as they were printed. The plain json type sorts them, which would
  // put Label first whatever the command did; here Label first proves the asked order, since the
  // definition has TimeOut before it.
  const auto j = nlohmann::ordered_json::parse(r.out);
  EXPECT_EQ(j["class"], kClass);
  EXPECT_EQ(j["attributes"]["TimeOut"], 60);
  EXPECT_EQ(j["attributes"]["Label"], "none");
  // Named, they come in the order asked for.
  EXPECT_EQ(j["attributes"].begin().key(), "Label");
  r = rsrc({"ls", "-c", kClass, "Nothing"});
  EXPECT_EQ(r.code, 3);
  EXPECT_NE(r.err.find("Nothing"), std::string::npos) << r.err;
}

TEST_F(ClassAttrsTest, SettingsAreChangedInOneRequestTypedByTheDefinition) {
  // A handle contains spaces but no commas, so two of them can stand in one braced list and be
  // split at the comma.
  const std::string h1 = "0x0003 0x1000 0x00000011 0x00000022 0x00000033 0x00000001";
  const std::string h2 = "0x0003 0x1000 0x00000011 0x00000022 0x00000033 0x00000002";
  Result r = rsrc({"ch", "-c", kClass, "TimeOut=90", "Label=web tier", "Nodes={" + h1 + ", " + h2 + "}"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Class attributes of Quor.CliSettings changed.\n");
  // Reads the values back with a second command, so the check covers what the manager now holds
  // and not just the success message.
  r = rsrc({"ls", "-c", kClass, "--class-attributes", "TimeOut", "Label", "Nodes"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Attribute  Value\n"
            "TimeOut    90\n"
            "Label      web tier\n"
            "Nodes      {" +
                h1 + ", " + h2 + "}\n");
  // Refusals: a read-only attribute, one the class has not, a value that
  // does not fit.
  r = rsrc({"ch", "-c", kClass, "Variety=2", "--json"});
  // With --json the refusal is reported on stdout as an object with "ok" false, while the exit
  // code still tells of the failure.
  EXPECT_EQ(r.code, 3) << r.out;
  EXPECT_EQ(nlohmann::json::parse(r.out)["ok"], false);
  EXPECT_EQ(rsrc({"ch", "-c", kClass, "Missing=1"}).code, 3);
  r = rsrc({"ch", "-c", kClass, "Nodes={not a handle}"});
  // A value that cannot be read as its type ends with 1, the usage code, unlike the two refusals
  // above, which end with 3.
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("is not a resource handle"), std::string::npos) << r.err;
}

// One action call: the inputs as typed, the exit code expected and, for code 0 only, the echoed
// text. Cases that fail leave shown empty because it is not compared.
struct InputCase {
  const char* what;
  std::vector<std::string> inputs;
  int code;
  const char* shown;  // the echoed output, as moxa shows it
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it must stay
// in the same namespace as InputCase.
void PrintTo(const InputCase& c, std::ostream* os) {
  qn_test::printFields(os, "what", c.what, "inputs", c.inputs, "code", c.code, "shown", c.shown);
}

// Takes the served class from ClassAttrsTest and adds the parameter, so each case runs against the
// same kind of manager as the tests above.
class ActionInputs : public ClassAttrsTest, public ::testing::WithParamInterface<InputCase> {};

TEST_P(ActionInputs, EveryKindOfInputReachesTheAction) {
  const InputCase& c = GetParam();
  std::vector<std::string> args = {"-c", kClass, "echo"};
  args.insert(args.end(), c.inputs.begin(), c.inputs.end());
  const Result r = action(args);
  EXPECT_EQ(r.code, c.code) << c.what << ": " << r.err;
  // The echoed input comes back as structured data, hence the square brackets around every shown
  // value: "Step:uint32[]=1,2" alone would be shown as [{1, 2}].
  if (c.code == 0) {
    EXPECT_EQ(r.out, std::string(kClass) + ": echo " + c.shown + "\n") << c.what;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, ActionInputs,
    ::testing::Values(InputCase{"handle",
                                {"Resource:handle=0x0003 0x4000 0x00000011 0x00000022 0x00000033 0x00000005"},
                                0,
                                "[0x0003 0x4000 0x00000011 0x00000022 0x00000033 0x00000005]"},
                      InputCase{
                          "handle array",
                          {"Nodes:handle[]={0x0003 0x1000 0x00000011 0x00000022 0x00000033 0x00000001}"},
                          0,
                          "[{0x0003 0x1000 0x00000011 0x00000022 0x00000033 0x00000001}]"},
                      InputCase{"number arrays and text arrays",
                                {"Step:uint32[]=1,2", "Name:text[]={a, b}", "Filter:uint64[]={}"},
                                0,
                                "[{1, 2}, {a, b}, {}]"},
                      InputCase{"binary", {"QXTInput:binary=0x0a1bff"}, 0, "[0x0a1bff]"},
                      InputCase{"a bad handle", {"R:handle=web"}, 1, ""},
                      InputCase{"odd hexadecimal", {"B:binary=0xabc"}, 1, ""},
                      InputCase{"no arrays of floats", {"F:float64[]=1.5"}, 1, ""},
                      InputCase{"unknown type", {"X:list=1"}, 1, ""}),
    [](const ::testing::TestParamInfo<InputCase>& i) {
      // Test names may hold only letters, digits and underscores, so "a bad handle" becomes
      // a_bad_handle. Two descriptions that differ only in punctuation would collide.
      std::string n = i.param.what;
      for (char& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

TEST_F(ClassAttrsTest, ABinaryCanBeReadFromAFile) {
  const std::string path = root_ + "/buffer.bin";
  // The length is given explicitly and the stream is binary, so exactly these three bytes reach
  // the file.
  std::ofstream(path, std::ios::binary) << std::string("\x01\x02\x7f", 3);
  const Result r = action({"-c", kClass, "echo", "QXTInput:binary=@" + path});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, std::string(kClass) + ": echo [0x01027f]\n");
  // A file that cannot be read is a mistake in the input, with the same exit code 1 as a malformed
  // value.
  EXPECT_EQ(action({"-c", kClass, "echo", "QXTInput:binary=@" + root_ + "/none"}).code, 1);
}

}  // namespace
}  // namespace moxa_cli

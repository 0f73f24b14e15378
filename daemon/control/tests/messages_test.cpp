// The texts the control class answers with, as a client reads them: each
// message row with its arguments filled in.
#include <gtest/gtest.h>

#include <string>

#include "ControlErrors.h"
#include "control_fakes.h"
#include "qn_test/case_print.h"

namespace {

using namespace control;

// Renders an error through the library's own formatter, so the test sees the catalogue text with
// its arguments in place. No error, a failed call or a null text all give an empty string, which
// matches none of the expected texts and so fails the case.
std::string text(const Error& e) {
  char* t = nullptr;
  if (!e || cu_get_errmsg_1(e.get(), &t) != 0 || t == nullptr) return {};
  // The library allocated the text, so it is copied before the release below; returning t itself
  // would leave a dangling pointer.
  std::string out = t;
  cu_rel_errmsg_1(t);
  return out;
}

// One row of the table: how to build an error and the exact text it must give.
struct MessageCase {
  const char* what;
  // A function and not a ready error, so the error is built when the test runs and not while the
  // table is set up during static initialisation.
  std::function<Error()> make;
  const char* text;
};

// Leaves out make, since a std::function has no readable value to print.
void PrintTo(const MessageCase& c, std::ostream* os) {
  qn_test::printFields(os, "what", c.what, "text", c.text);
}

class ControlMessages : public ::testing::TestWithParam<MessageCase> {};

TEST_P(ControlMessages, ReadAsTheClientReadsThem) {
  // The right side is a std::string, so the characters are compared and not the pointers. The
  // match is exact, down to spacing and the final newline, so a changed message row needs its text
  // changed here too.
  EXPECT_EQ(GetParam().text, text(GetParam().make())) << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(
    Control, ControlMessages,
    ::testing::Values(
        MessageCase{"duplicate", [] { return rowError(kErrDuplicate, kRowDuplicate, "TimeOut"); },
                    "2621-002 Attribute \"TimeOut\" appears in request more than once.\n"},
        MessageCase{"replication failed", [] { return rowError(kErrControl, kRowReplicationFailed); },
                    "2621-008 Failed to update resource because of configuration data replication errors.\n"},
        MessageCase{"too early", [] { return refusal(CMD_TOO_EARLY); },
                    "2621-009 Command not allowed - Quor.Morvane not initialized.\n"},
        MessageCase{"no quorum", [] { return refusal(CMD_NOT_INQUORUM); },
                    "2621-010 Command not allowed - Quor.Morvane not in configuration quorum.\n"},
        MessageCase{"replication error", [] { return refusal(CMD_REPLICATE_ERR); },
                    "2621-011 Command not allowed - node failed configuration data replication.\n"},
        MessageCase{"no replication", [] { return rowError(kErrControl, kRowNoReplication); },
                    "2621-013 Command not allowed - replication can not be started.\n"},
        MessageCase{"migration", [] { return refusal(CMD_MIGRATION_INPROCESS); },
                    "2621-028 Command not allowed - complete migration action in process.\n"},
        MessageCase{"new configuration", [] { return refusal(CMD_NEWCONFIG_INIT_INPROCESS); },
                    "2621-031 Command not allowed - new configuration initialization is in progress.\n"},
        MessageCase{"no operational quorum", [] { return refusal(CMD_NOT_INOPQUORUM); },
                    "2621-032 Command not allowed - Quor.Morvane not in operational quorum.\n"},
        MessageCase{"node not found", [] { return rowError(kErrControl, kRowNodeNotFound); },
                    "2621-300 Node specified by resource handles for excluded nodes could not be found.\n"},
        MessageCase{"action input", [] { return rowError(kErrControl, kRowActionInput, "zalQXT"); },
                    "2621-301 Input to the \"zalQXT\" action is not valid.\n"},
        MessageCase{"invalid value", [] { return rowError(kErrControl, kRowInvalidValue, "RetryCount"); },
                    "2621-302 attribute \"RetryCount\" has an invalid or out of range value.\n"},
        MessageCase{"no engine", [] { return rowError(kErrControl, kRowNoEngine); },
                    "2621-303 The automation engine is not initialized.\n"},
        MessageCase{
            "incompatible", [] { return rowError(kErrControl, kRowIncompatible, "3.2.1.0"); },
            "2621-306 Input to the \"CompleteMigration\" action is not valid. Our IVN is incompatible "
            "to this NewActiveVersion: \"3.2.1.0\"\n"},
        MessageCase{"range", [] { return rowError(kErrControl, kRowVersionRange, "0.0.0.0"); },
                    "2621-307 Input to the \"CompleteMigration\" action is not valid. The range of "
                    "NewActiveVersion is between version \"1.1.1.0\" and version \"256.256.256.256\" - "
                    "\"0.0.0.0\"\n"},
        MessageCase{"order",
                    [] { return rowError(kErrControl, kRowVersionOrder, "4.0.0.0", "3.2.2.3", "3.1.0.0"); },
                    "2621-308 Input to the \"CompleteMigration\" action is not valid. NewActiveVersion "
                    "(\"4.0.0.0\") cannot be higher than IVN (\"3.2.2.3\") or lower than current AVN "
                    "(\"3.1.0.0\").\n"},
        MessageCase{"members", [] { return rowError(kErrControl, kRowMemberCount, 2, 3); },
                    "2621-310 Cannot perform the \"CompleteMigration\" action. Current joined Morvane daemon "
                    "member count (2) is different than the total node count (3). Use force option (\"-f\") "
                    "to override.\n"},
        MessageCase{"moxa", [] { return rowError(kErrControl, kRowMoxaIncompatible, "3.2.1.1"); },
                    "2621-314 Input to the \"CompleteMigration\" action is not valid. Current MOXA active "
                    "version number is incompatible to this NewActiveVersion: \"3.2.1.1\"\n"},
        MessageCase{"node busy", [] { return rowError(kErrControl, kRowNodeBusy, "n2"); },
                    "2621-793 Node \"n2\" cannot be made offline. Arvolen Manager reports that there are "
                    "resources online on this node."},
        MessageCase{"node free", [] { return rowError(kErrControl, kRowNodeFree); },
                    "2621-794 Node can be made offline."}),
    [](const ::testing::TestParamInfo<MessageCase>& i) { return ctltest::caseName(i.param.what); });

}  // namespace

/*
 * Checks the version rules of code migration without a peer group. Table-driven tests cover the
 * packing of versions, their equivalence, the framework level each one needs and the version a
 * joining member takes. The CompleteMigration tests then drive one master through a proposal:
 * Recorder's hooks keep the payload and the order of calls, and the test itself hands the outcome
 * to migrationDecided. The last test compares the two encodings of the proposal.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "morvane/peer/PeerPayloads.h"
#include "morvane/update/CodeMigration.h"
#include "qn_test/case_name.h"
#include "qn_test/case_print.h"

namespace {

// Sets the framework level and leaves the other hooks empty, which is enough for tests that ask
// questions and start no migration.
CodeMigration::Hooks withMoxa(std::uint32_t moxa) {
  CodeMigration::Hooks h;
  h.moxaActiveVersion = [moxa] { return moxa; };
  return h;
}

TEST(CodeMigration, VersionsPackAndPrint) {
  EXPECT_EQ(0x03020203u, cvtVersionToNumeric("3.2.2.3"));
  EXPECT_EQ(0x03020000u, cvtVersionToNumeric("3.2"));
  EXPECT_EQ(0u, cvtVersionToNumeric("x"));
  EXPECT_EQ("1.1", versionText(kInitialAVN));
  EXPECT_EQ("3.2.1.4", versionText(0x03020104));
  EXPECT_EQ(17, numberOfReleases);
  // Strictly ascending ids exclude duplicates and make the nearest lower row unique, which the
  // between-rows cases of MoxaCompatible count on.
  for (int i = 1; i < numberOfReleases; ++i)
    EXPECT_LT(zenor_version_table[i - 1].id, zenor_version_table[i].id) << i;
  for (const auto& row : zenor_version_table)
    EXPECT_EQ(row.id, cvtVersionToNumeric(row.idText)) << row.idText;
  // The one row whose framework level and text differ.
  EXPECT_EQ(0x02040601u, zenor_version_table[1].moxaid);
  EXPECT_STREQ("2.4.6.2", zenor_version_table[1].moxaidText);
}

struct EquivCase {
  std::uint32_t a, b;
  bool same;
};

// GoogleTest finds PrintTo through the argument's namespace, so it must stay beside the struct;
// otherwise a failure shows the case as raw bytes.
void PrintTo(const EquivCase& c, std::ostream* os) {
  qn_test::printFields(os, "a", c.a, "b", c.b, "same", c.same);
}

class EquivVersions : public ::testing::TestWithParam<EquivCase> {};
TEST_P(EquivVersions, Table) {
  EXPECT_EQ(GetParam().same, equivVersions(GetParam().a, GetParam().b))
      << std::hex << GetParam().a << " " << GetParam().b;
}
INSTANTIATE_TEST_SUITE_P(
    Cases, EquivVersions,
    ::testing::Values(EquivCase{0x01010105, 0x0101FF00, true}, EquivCase{0x01010100, 0x01020000, false},
                      EquivCase{0x03020201, 0x03020203, true}, EquivCase{0x03020201, 0x03030000, false},
                      EquivCase{0x01020001, 0x010200ff, true},
                      EquivCase{0x010100ff, 0x010100ff, false},  // below 1.1.1.0
                      EquivCase{0x03020201, 0x03020301, false}),
    [](const ::testing::TestParamInfo<EquivCase>& i) {
      // Test names must be unique within the suite, so a new case needs a pair of numbers not yet
      // in the table.
      return qn_test::caseName(qn_test::hexText(i.param.a), "and", qn_test::hexText(i.param.b));
    });

struct MoxaCase {
  const char* name;
  std::uint32_t version;
  std::uint32_t moxa;
  bool compatible;
};

void PrintTo(const MoxaCase& c, std::ostream* os) {
  qn_test::printFields(os, "name", c.name, "version", c.version, "moxa", c.moxa, "compatible", c.compatible);
}

class MoxaCompatible : public ::testing::TestWithParam<MoxaCase> {};
TEST_P(MoxaCompatible, Table) {
  CodeMigration rules(withMoxa(GetParam().moxa));
  EXPECT_EQ(GetParam().compatible, rules.isMOXACompatible(GetParam().version)) << GetParam().name;
}
INSTANTIATE_TEST_SUITE_P(Cases, MoxaCompatible,
                         ::testing::Values(MoxaCase{"exactRowReached", 0x03020203, 0x03010300, true},
                                           MoxaCase{"exactRowNotReached", 0x03020203, 0x030102ff, false},
                                           // 3.2.1.5 is between rows: the level of 3.2.1.4 (3.1.1.2) counts.
                                           MoxaCase{"betweenRowsUsesLower", 0x03020105, 0x03010102, true},
                                           MoxaCase{"betweenRowsBelowLower", 0x03020105, 0x03010101, false},
                                           MoxaCase{"belowFirstRowUsesFirst", 0x02010000, 0x02040500, true},
                                           MoxaCase{"belowFirstRowNotReached", 0x02010000, 0x020404ff, false},
                                           MoxaCase{"pastLastRow", 0x04000000, 0, true},
                                           // The number, not the text, of the second row.
                                           MoxaCase{"secondRowByNumber", 0x02020001, 0x02040601, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CodeMigration, CompatibleUpToTheInstalledVersionAndTheInitialVersionFollowsTheFramework) {
  CodeMigration rules(0x03020203, "3.2.2.3", withMoxa(0x03010103));
  EXPECT_TRUE(rules.isCompatible(0x03020203));
  EXPECT_FALSE(rules.isCompatible(0x03020204));
  EXPECT_TRUE(rules.isCompatible(0x02020000));
  EXPECT_EQ(0x02020000u, rules.getInitialAVN(true));
  // 3.2.2.3 needs framework 3.1.3.0: the highest the framework allows is 3.2.2.2.
  EXPECT_EQ(0x03020202u, rules.getInitialAVN(false));
  CodeMigration old(0x03020203, "3.2.2.3", withMoxa(0));
  // Framework 0 reaches no row's level, so the choice falls back to the lowest version.
  EXPECT_EQ(0x02020000u, old.getInitialAVN(false));
}

struct JoinCase {
  const char* name;
  std::uint32_t installed;
  // 0 means that the registry holds no version.
  std::uint32_t registry;
  bool groupState;
  // Counts only with groupState set; the values 0 and 1 both stand for a group without a version.
  std::uint32_t group;
  std::uint32_t avn;  // expected when no exit
  int exitTemplate;
  const char* detail;
  bool replicate;
};

void PrintTo(const JoinCase& c, std::ostream* os) {
  qn_test::printFields(os, "name", c.name, "installed", c.installed, "registry", c.registry, "groupState",
                       c.groupState, "group", c.group, "avn", c.avn, "exitTemplate", c.exitTemplate, "detail",
                       c.detail, "replicate", c.replicate);
}

class JoinVersion : public ::testing::TestWithParam<JoinCase> {};
TEST_P(JoinVersion, Table) {
  const JoinCase& c = GetParam();
  CodeMigration rules(c.installed, versionText(c.installed).c_str(), withMoxa(0x03010300));
  const JoinVersionChoice got = verifyZENORVersion(rules, c.registry, c.groupState, c.group, kInitialAVN);
  EXPECT_EQ(c.exitTemplate, got.exitTemplate) << c.name;
  if (c.exitTemplate != 0) {
    EXPECT_EQ(std::string(c.detail), got.detail) << c.name;
  } else {
    EXPECT_EQ(c.avn, got.avn) << c.name;
    EXPECT_EQ(c.replicate, got.replicateNeeded) << c.name;
    EXPECT_EQ(c.avn != kInitialAVN, got.mixVersions) << c.name;
  }
}
INSTANTIATE_TEST_SUITE_P(
    Cases, JoinVersion,
    ::testing::Values(
        JoinCase{"firstMemberTakesTheInitialVersion", 0x03020203, 0, false, 0, 0x03020203, 0, "", true},
        JoinCase{"noRegistryAdoptsTheGroup", 0x03020203, 0, true, 0x03010000, 0x03010000, 0, "", false},
        JoinCase{"noRegistryGroupWithoutValueTakesTheLowest", 0x03020203, 0, true, 1, 0x02020000, 0, "",
                 false},
        JoinCase{"template18InstalledBelowGroup", 0x03020000, 0, true, 0x03020203, 0, 18,
                 "IVN (3.2.0.0), AVN (3.2.2.3)", false},
        JoinCase{"template19RegistryAboveInstalled", 0x03020000, 0x03020203, false, 0, 0, 19,
                 "IVN (3.2.0.0), AVN (3.2.2.3)", false},
        JoinCase{"template20RegistryAboveGroup", 0x03020203, 0x03020203, true, 0x03010000, 0, 20,
                 "AVN (3.2.2.3), GAVN (3.1.0.0)", false},
        JoinCase{"template17LowestAboveInstalled", 0x01020000, 0, true, 0, 0, 17,
                 "IVN (1.2.0.0), AVN (2.2.0.0)", false},
        JoinCase{"registryAloneIsTaken", 0x03020203, 0x03020000, false, 0, 0x03020000, 0, "", false},
        JoinCase{"registryWithGroupTakesTheGroup", 0x03020203, 0x03020000, true, 0x03020100, 0x03020100, 0,
                 "", false},
        JoinCase{"registryWithGroupWithoutValue", 0x03020203, 0x03020000, true, 0, 0x03020000, 0, "", false}),
    [](const auto& info) { return std::string(info.param.name); });

// CompleteMigration on the master, with the protocol's outcome given.
struct Recorder {
  std::vector<std::string> calls;
  std::uint32_t active = 0x03010000;
  std::vector<std::uint8_t> sent;
  // The hooks hold this object's address, so a Recorder must outlive the rules built from it and
  // must not be moved or copied in between.
  CodeMigration::Hooks hooks() {
    CodeMigration::Hooks h;
    h.moxaActiveVersion = [] { return 0x03010300u; };
    h.activeVersion = [this] { return active; };
    h.setActiveVersion = [this](std::uint32_t v) {
      active = v;
      calls.push_back("active " + versionText(v));
    };
    h.updAutomation = [this](int on) { calls.push_back("automation " + std::to_string(on)); };
    h.setInMigration = [this](int on) { calls.push_back("migrating " + std::to_string(on)); };
    h.sendMigrate = [this](const std::vector<std::uint8_t>& p) {
      sent = p;
      calls.push_back("propose");
    };
    h.postMigrationComplete = [this] { calls.push_back("post"); };
    return h;
  }
};

TEST(CompleteMigration, ARejectedMigrationTurnsAutomationBackOnAndKeepsTheOldVersion) {
  Recorder r;
  CodeMigration master(0x03020203, "3.2.2.3", r.hooks());
  // Version 0 leaves the choice to the master, which proposes its installed 3.2.2.3.
  EXPECT_TRUE(master.completeMigration(0, 0).empty());
  EXPECT_EQ(0x03020203u, master.proposedAVN());
  MigrationRequest_t req;
  ASSERT_TRUE(decodeMigrationRequest(r.sent.data(), r.sent.size(), false, &req));
  EXPECT_EQ(36u, r.sent.size());
  EXPECT_EQ(1u, req.version);
  EXPECT_EQ(0x03020203u, req.proposedZENOR_AVN);
  // A member at 3.2.0.0 cannot run it and rejects.
  CodeMigration member(0x03020000, "3.2.0.0", {});
  // Vote 3 rejects and vote 1 approves.
  EXPECT_EQ(3, member.voteOnMigration(req.proposedZENOR_AVN));
  master.migrationDecided(false, req.proposedZENOR_AVN, true);
  EXPECT_EQ(
      (std::vector<std::string>{"automation 0", "migrating 1", "propose", "automation 1", "migrating 0"}),
      r.calls);
  // No "active" line was recorded either: a rejected proposal never reaches setActiveVersion.
  EXPECT_EQ(0x03010000u, r.active);
}

TEST(CompleteMigration, AnApprovedMigrationSwitchesAndQueuesThePostWorkOnTheMaster) {
  Recorder r;
  CodeMigration master(0x03020203, "3.2.2.3", r.hooks());
  master.completeMigration(1, 0x03020200);
  EXPECT_TRUE(master.isForced());
  // Forcing does not lift the limit: the installed version still decides each vote.
  EXPECT_EQ(1, master.voteOnMigration(0x03020200));
  EXPECT_EQ(1, master.voteOnMigration(0x03020203));  // equal to the installed version
  EXPECT_EQ(3, master.voteOnMigration(0x03020204));  // above it
  master.migrationDecided(true, 0x03020200, true);
  EXPECT_EQ(0x03020200u, r.active);
  EXPECT_EQ("post", r.calls.back());
  // Another order of bytes on the wire.
  MigrationRequest_t req;
  auto bytes = r.sent;
  // Reverses each 4-byte word to imitate a sender of the other byte order; the 36 bytes divide
  // evenly into nine words. The true passed to the decoder asks it to swap them back.
  for (std::size_t i = 0; i < bytes.size(); i += 4) std::reverse(bytes.begin() + i, bytes.begin() + i + 4);
  ASSERT_TRUE(decodeMigrationRequest(bytes.data(), bytes.size(), true, &req));
  EXPECT_EQ(0x03020200u, req.proposedZENOR_AVN);
  // One byte short of the full 36 is refused.
  EXPECT_FALSE(decodeMigrationRequest(bytes.data(), 35, false, &req));
}

TEST(MigrationRequest, ThePeersReadTheProposalTheMasterWrote) {
  MigrationRequest_t r;
  r.proposedZENOR_AVN = 0x03030000;
  const auto bytes = encodeMigrationRequest(r);
  // A failed decode becomes 0 and so fails the comparison.
  EXPECT_EQ(0x03030000u, decodeMigrate(bytes.data(), bytes.size(), false).value_or(0));
  // Both encoders must give the same bytes, including the fields left at their defaults, or a
  // change to one would break the other's readers.
  EXPECT_EQ(encodeMigrate(0x03030000), bytes);
}

}  // namespace

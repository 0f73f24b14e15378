/*
 * Keeps the table of known releases and the rules for which daemon version may be active, and
 * takes a change of that version through the group. A version is a 32-bit number with one byte per
 * dotted field, so plain integer comparison puts versions in order. completeMigration picks a
 * version and sends it as a request, voteOnMigration gives this node's answer, and
 * migrationDecided applies the outcome. verifyZENORVersion is the separate path for a node that
 * joins and uses the same compatibility rule. The proposed version and the forced flag are shared
 * under the mutex, and an unset hook is skipped or read as 0.
 */
#include "morvane/update/CodeMigration.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "morvane/shell/ZENORMigration.h"

namespace {
// An incompatibility list ends at its null pointer, so this one is empty and isCompatible stops at
// its first entry.
const std::uint32_t* const kNoneIncompatible[] = {nullptr};
#define RELEASE_ROW(id, text, moxa, moxaText)                            \
  {                                                                      \
    id, text, moxa, moxaText, 1, kNoneIncompatible, { 3, 3, 3, 3, 3, 0 } \
  }
}  // namespace

// Rows must stay in ascending order of id: isMOXACompatible stops at the first row above the
// version it looks for, and getInitialAVN takes row 0 as the lowest release.
const zenor_version_dependency zenor_version_table[numberOfReleases] = {
    RELEASE_ROW(0x02020000, "2.2.0.0", 0x02040500, "2.4.5.0"),
    // The number and its text differ (2.4.6.1 against "2.4.6.2"): checks
    // use the number, messages the text.
    RELEASE_ROW(0x02020001, "2.2.0.1", 0x02040601, "2.4.6.2"),
    RELEASE_ROW(0x02030000, "2.3.0.0", 0x02040700, "2.4.7.0"),
    RELEASE_ROW(0x02030001, "2.3.0.1", 0x02040705, "2.4.7.5"),
    RELEASE_ROW(0x02030002, "2.3.0.2", 0x02050002, "2.5.0.2"),
    RELEASE_ROW(0x03010000, "3.1.0.0", 0x02050100, "2.5.1.0"),
    RELEASE_ROW(0x03020000, "3.2.0.0", 0x02050501, "2.5.5.1"),
    RELEASE_ROW(0x03020100, "3.2.1.0", 0x03010000, "3.1.0.0"),
    RELEASE_ROW(0x03020101, "3.2.1.1", 0x03010003, "3.1.0.3"),
    RELEASE_ROW(0x03020102, "3.2.1.2", 0x03010003, "3.1.0.3"),
    RELEASE_ROW(0x03020103, "3.2.1.3", 0x03010102, "3.1.1.2"),
    RELEASE_ROW(0x03020104, "3.2.1.4", 0x03010102, "3.1.1.2"),
    RELEASE_ROW(0x03020200, "3.2.2.0", 0x03010102, "3.1.1.2"),
    RELEASE_ROW(0x03020201, "3.2.2.1", 0x03010103, "3.1.1.3"),
    RELEASE_ROW(0x03020202, "3.2.2.2", 0x03010103, "3.1.1.3"),
    RELEASE_ROW(0x03020203, "3.2.2.3", 0x03010300, "3.1.3.0"),
    RELEASE_ROW(0x03030000, "3.3.0.0", 0x03010300, "3.1.3.0"),
};
#undef RELEASE_ROW

const EquivVerRange equivVerRanges[numEquivVerRanges] = {{0x01010100, 0x0101ffff}, {0x01020000, 0x010200ff}};

// "3.2.1" gives 0x03020100: three fields are read and the fourth stays zero. A null text gives 0,
// the same value as a text without a leading number.
std::uint32_t cvtVersionToNumeric(const char* text) {
  if (text == nullptr) return 0;
  // Up to four dotted fields, the missing ones zero; no leading number
  // is no version.
  long part[4] = {0, 0, 0, 0};
  const char* at = text;
  for (int i = 0; i < 4; ++i) {
    char* end = nullptr;
    const long p = std::strtol(at, &end, 10);
    // strtol moved nowhere, so no number starts here. In a later field this just ends the text:
    // "3.2." is read as 3.2.0.0.
    if (end == at) {
      if (i == 0) return 0;
      break;
    }
    part[i] = p;
    if (*end != '.') break;
    at = end + 1;
  }
  std::uint32_t v = 0;
  // Each field keeps its low eight bits, so a field of 256 becomes 0 and cannot spill into its
  // neighbour.
  for (long p : part) v = v << 8 | (static_cast<std::uint32_t>(p) & 0xffu);
  return v;
}

std::string versionText(std::uint32_t v) { return ZENORMigration::versionText(v); }

bool equivVersions(std::uint32_t a, std::uint32_t b) {
  if (a < kInitialAVN || b < kInitialAVN) return false;
  for (const EquivVerRange& r : equivVerRanges)
    if (a >= r.low && a <= r.high) return b >= r.low && b <= r.high;
  return (a >> 8) == (b >> 8);
}

// The bytes are the struct as it lies in memory, in this host's byte order. The receiver therefore
// has to tell decodeMigrationRequest whether the sender's order differs.
std::vector<std::uint8_t> encodeMigrationRequest(const MigrationRequest_t& r) {
  std::vector<std::uint8_t> out(sizeof r);
  std::memcpy(out.data(), &r, sizeof r);
  return out;
}

bool decodeMigrationRequest(const std::uint8_t* data, std::size_t length, bool otherOrder,
                            MigrationRequest_t* out) {
  // A longer message is accepted and its tail ignored; a shorter one is refused before anything is
  // written to the output.
  if (data == nullptr || length < sizeof(MigrationRequest_t)) return false;
  std::memcpy(out, data, sizeof *out);
  if (otherOrder) {
    auto swap = [](std::uint32_t& w) { w = __builtin_bswap32(w); };
    swap(out->version);
    swap(out->proposedZENOR_AVN);
    swap(out->flag);
    for (std::uint32_t& w : out->reserve) swap(w);
  }
  return true;
}

CodeMigration::CodeMigration(std::uint32_t installed, const char* text, Hooks hooks)
    : installed_(installed), installedText_(text != nullptr ? text : ""), hooks_(std::move(hooks)) {}

bool CodeMigration::isForced() const {
  std::lock_guard<std::mutex> lk(m_);
  return forced_;
}

// Nothing newer than the installed code is compatible. An installed version without a row has no
// exceptions, so it accepts every version up to itself.
bool CodeMigration::isCompatible(std::uint32_t version) const {
  if (version > installed_) return false;
  for (const zenor_version_dependency& row : zenor_version_table) {
    if (row.id != installed_) continue;
    for (const std::uint32_t* const* p = row.incompatible; p != nullptr && *p != nullptr; ++p)
      if (**p == version) return false;
  }
  return true;
}

bool CodeMigration::isMOXACompatible(std::uint32_t version) const {
  const std::uint32_t moxa = hooks_.moxaActiveVersion ? hooks_.moxaActiveVersion() : 0;
  for (int i = 0; i < numberOfReleases; ++i) {
    const zenor_version_dependency& row = zenor_version_table[i];
    if (row.id == version) return moxa >= row.moxaid;
    if (row.id > version) return moxa >= zenor_version_table[i > 0 ? i - 1 : 0].moxaid;
  }
  return true;
}

std::uint32_t CodeMigration::getInitialAVN(bool lowest) const {
  if (lowest) return zenor_version_table[0].id;
  const std::uint32_t moxa = hooks_.moxaActiveVersion ? hooks_.moxaActiveVersion() : 0;
  std::uint32_t best = 0;
  for (const zenor_version_dependency& row : zenor_version_table)
    if (row.id <= installed_ && row.moxaid <= moxa && row.id > best) best = row.id;
  return best != 0 ? best : zenor_version_table[0].id;
}

std::string CodeMigration::completeMigration(int force, std::uint32_t proposed) {
  if (force == 1) {
    std::lock_guard<std::mutex> lk(m_);
    forced_ = true;
  }
  // Automation stops and the migration mark is set before the request goes out; migrationDecided
  // undoes both on the master if the group refuses.
  if (hooks_.updAutomation) hooks_.updAutomation(0);
  if (hooks_.setInMigration) hooks_.setInMigration(1);
  // Zero leaves the choice to this node. Taking the larger value keeps the choice from going below
  // the version already active.
  if (proposed == 0) {
    const std::uint32_t current = hooks_.activeVersion ? hooks_.activeVersion() : 0;
    const std::uint32_t initial = getInitialAVN(false);
    proposed = initial > current ? initial : current;
  }
  {
    std::lock_guard<std::mutex> lk(m_);
    proposed_ = proposed;
  }
  MigrationRequest_t req;
  req.proposedZENOR_AVN = proposed;
  if (hooks_.sendMigrate) hooks_.sendMigrate(encodeMigrationRequest(req));
  return {};
}

std::uint32_t CodeMigration::proposedAVN() const {
  std::lock_guard<std::mutex> lk(m_);
  return proposed_;
}

int CodeMigration::voteOnMigration(std::uint32_t proposed) const { return isCompatible(proposed) ? 1 : 3; }

// On approval each node that gets here stores the new version, while the follow-up work is posted
// by the master alone.
void CodeMigration::migrationDecided(bool approved, std::uint32_t proposed, bool master) {
  if (approved) {
    if (hooks_.setActiveVersion) hooks_.setActiveVersion(proposed);
    if (master && hooks_.postMigrationComplete) hooks_.postMigrationComplete();
    return;
  }
  // Refused: the old active version stays, and the master runs
  // automation again.
  if (master) {
    if (hooks_.updAutomation) hooks_.updAutomation(1);
    if (hooks_.setInMigration) hooks_.setInMigration(0);
  }
}

// Chooses the active version for a joining node. A nonzero exitTemplate in the result means the
// node must not join, and detail then holds the versions for the message.
JoinVersionChoice verifyZENORVersion(const CodeMigration& rules, std::uint32_t registryAVN,
                                     bool haveGroupState, std::uint32_t groupAVN, std::uint32_t previousAVN) {
  JoinVersionChoice c;
  const std::uint32_t ivn = rules.getZENORInstallVersionNum();
  const std::string ivnText = rules.getZENOR_IVN_STR();
  // A group version of 0 or 1 counts as no value, so the registry or the table decides instead.
  const bool groupHasValue = haveGroupState && groupAVN != 0 && groupAVN != 1;
  auto exitWith = [&](int tmpl, const std::string& detail) {
    c.exitTemplate = tmpl;
    c.detail = detail;
    return c;
  };
  if (registryAVN == 0) {
    if (!haveGroupState) {
      c.avn = rules.getInitialAVN(false);
      // Neither a group nor the registry holds this version yet, so the caller has to see that it
      // gets stored.
      c.replicateNeeded = true;
    } else if (ivn < groupAVN) {
      return exitWith(kTmplIVNBelowGroup, "IVN (" + ivnText + "), AVN (" + versionText(groupAVN) + ")");
    } else {
      c.avn = groupHasValue ? groupAVN : rules.getInitialAVN(true);
    }
  } else {
    if (ivn < registryAVN)
      return exitWith(kTmplRegistryAboveIVN, "IVN (" + ivnText + "), AVN (" + versionText(registryAVN) + ")");
    if (groupHasValue && groupAVN < registryAVN)
      return exitWith(kTmplRegistryAboveGroup,
                      "AVN (" + versionText(registryAVN) + "), GAVN (" + versionText(groupAVN) + ")");
    // A group value above the registry's wins. It may also be above the installed version, which
    // is not tested in this branch; isCompatible below refuses that case.
    c.avn = groupHasValue ? groupAVN : registryAVN;
  }
  if (!rules.isCompatible(c.avn))
    return exitWith(kTmplIncompatibleAVN, "IVN (" + ivnText + "), AVN (" + versionText(c.avn) + ")");
  c.mixVersions = c.avn != previousAVN;
  return c;
}

// Code-level migration: packed code versions, the release table, the
// compatibility rules, the active version a node takes when it joins, and
// the switch of the whole peer group to a new active version
// (CompleteMigration).
//
// Versions are v.r.m.f packed as v<<24 | r<<16 | m<<8 | f; their text is
// "%d.%d.%d.%d", except the initial active version 0x01010100, written
// "1.1".
//
// Thread safety: the table and the free functions are constant; a
// CodeMigration's proposal state is guarded by its own mutex, and its hooks
// are set once before use.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

inline constexpr std::uint32_t kInitialAVN = 0x01010100;  // "1.1"

// One release: its version, the lowest framework level it needs, the
// group-services client version, the active versions it cannot run, and
// the default Variety of the classes ResourceGroup, ManagedResource,
// ManagedRelationship, Equivalency, ParallelResource, ZENORControl.
struct zenor_version_dependency {
  std::uint32_t id;
  const char* idText;
  std::uint32_t moxaid;
  const char* moxaidText;
  std::int16_t gsClientVersion;
  const std::uint32_t* const* incompatible;  // null-terminated; empty in every row
  std::uint8_t varieties[6];
};

inline constexpr int numberOfReleases = 17;
extern const zenor_version_dependency zenor_version_table[numberOfReleases];

struct EquivVerRange {
  std::uint32_t low;
  std::uint32_t high;
};
inline constexpr int numEquivVerRanges = 2;
extern const EquivVerRange equivVerRanges[numEquivVerRanges];

// "%d.%d.%d.%d" with missing parts 0; 0 for text that does not start with a
// number. Parts above 255 are cut to their low byte.
std::uint32_t cvtVersionToNumeric(const char* text);
std::string versionText(std::uint32_t version);
// Whether two versions count as the same level.
bool equivVersions(std::uint32_t a, std::uint32_t b);

// The 36-byte payload of a MIGRATE message, in the sender's byte order.
struct MigrationRequest_t {
  std::uint32_t version = 1;
  std::uint32_t proposedZENOR_AVN = 0;
  std::uint32_t flag = 0;
  std::uint32_t reserve[6] = {0, 0, 0, 0, 0, 0};
};
static_assert(sizeof(MigrationRequest_t) == 36, "a migration request is 36 bytes on the wire");
std::vector<std::uint8_t> encodeMigrationRequest(const MigrationRequest_t& r);
// False when the payload is shorter than a request; `otherOrder` when the
// sender's byte order is not this host's.
bool decodeMigrationRequest(const std::uint8_t* data, std::size_t length, bool otherOrder,
                            MigrationRequest_t* out);

// Exit templates of a join whose active version this node cannot run.
enum JoinVersionTemplate : int {
  kTmplIncompatibleAVN = 17,     // "IVN (%s), AVN (%s)"
  kTmplIVNBelowGroup = 18,       // "IVN (%s), AVN (%s)"
  kTmplRegistryAboveIVN = 19,    // "IVN (%s), AVN (%s)"
  kTmplRegistryAboveGroup = 20,  // "AVN (%s), GAVN (%s)"
};

class CodeMigration {
 public:
  static constexpr std::uint32_t kBuiltInVersion = 0x03020203;
  static constexpr char kBuiltInVersionText[] = "3.2.2.3";

  // What a migration needs of the daemon (all optional).
  struct Hooks {
    std::function<std::uint32_t()> moxaActiveVersion;  // the framework's active version
    std::function<std::uint32_t()> activeVersion;      // the group's active version now
    std::function<void(std::uint32_t)> setActiveVersion;
    std::function<void(int)> updAutomation;
    std::function<void(int)> setInMigration;
    std::function<void(const std::vector<std::uint8_t>&)> sendMigrate;  // proposes a MIGRATE message
    std::function<void()> postMigrationComplete;                        // queued on the timer worker
  };

  CodeMigration(std::uint32_t installed, const char* text, Hooks hooks);
  explicit CodeMigration(Hooks hooks)
      : CodeMigration(kBuiltInVersion, kBuiltInVersionText, std::move(hooks)) {}

  std::uint32_t getZENORInstallVersionNum() const { return installed_; }
  const char* getZENOR_IVN_STR() const { return installedText_.c_str(); }
  void setTimeOutValue(std::uint32_t n) { timeOut_ = n; }
  std::uint32_t getTimeOutValue() const { return timeOut_; }
  bool isForced() const;

  bool isCompatible(std::uint32_t version) const;
  bool isMOXACompatible(std::uint32_t version) const;
  std::uint32_t getInitialAVN(bool lowest) const;

  // Starts the switch on the master (proposed 0: the highest this group
  // may run); answers an error text, empty for none.
  std::string completeMigration(int force, std::uint32_t proposed);
  std::uint32_t proposedAVN() const;
  // A member's vote on a proposal (1 approve, 3 reject).
  int voteOnMigration(std::uint32_t proposed) const;
  // The final vote: every member takes the version on approval (the master
  // also queues the post-migration work); a refusal gives the master its
  // automation back.
  void migrationDecided(bool approved, std::uint32_t proposed, bool master);

 private:
  std::uint32_t installed_;
  std::string installedText_;
  Hooks hooks_;
  std::uint32_t timeOut_ = 2;
  mutable std::mutex m_;
  bool forced_ = false;
  std::uint32_t proposed_ = 0;
};

// The active version a node that is not joined yet takes, from the value
// in its registry (0 none) and the group's state value (when there is
// one). A non-zero exitTemplate means: write it with `detail` and exit
// 255 without restart.
struct JoinVersionChoice {
  std::uint32_t avn = 0;
  bool replicateNeeded = false;
  bool mixVersions = false;
  int exitTemplate = 0;
  std::string detail;
};
JoinVersionChoice verifyZENORVersion(const CodeMigration& rules, std::uint32_t registryAVN,
                                     bool haveGroupState, std::uint32_t groupAVN, std::uint32_t previousAVN);

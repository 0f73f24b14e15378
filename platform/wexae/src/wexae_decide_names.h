// Every text the decision step reads or writes: variable names, request
// types, agent roles, relationship words and order and observation ids.
// The values are the ones the daemon writes and reads back; each is defined
// here once.
#pragma once

#include <cstdint>

namespace wexae::names {

// ---- Resources and roles
inline constexpr const char* kClusterResource = "Cluster";
// The inline keyword lets several source files include this header while sharing one definition of
// each constant. The constants are plain character pointers, so == between one of them and another
// pointer compares addresses; compare the text with strcmp, std::string or std::string_view.
inline constexpr const char* kRoleManager = "ClusterManager";
inline constexpr const char* kRoleObserver = "CMObserver";

// ---- Variables the daemon writes
inline constexpr const char* kNature = "resource/nature";
inline constexpr const char* kReported = "status/reported";
inline constexpr const char* kReportedUnknown = "reported/unknown";
inline constexpr const char* kMode = "flag/mode";
inline constexpr const char* kQuorum = "flag/quorum";
inline constexpr const char* kSession = "flag/session";
inline constexpr const char* kUsable = "flag/usable";
inline constexpr const char* kSuspended = "flag/suspended";
inline constexpr const char* kNodeExcluded = "node/excluded";
inline constexpr const char* kMoveExcluded = "node/move/excluded";
inline constexpr const char* kNodeBlock = "node/block";
inline constexpr const char* kNodeBit = "node/bit";
// This is a stem, not a complete variable name: the index has to be appended. Two character
// pointers can't be joined with +, so build a std::string from the stem first, for example index 3
// gives "node/mask_3".
inline constexpr const char* kMaskPrefix = "node/mask_";  // "node/mask_0" .. "node/mask_4"
inline constexpr const char* kMandatory = "resource/mandatory";
inline constexpr const char* kPolicy = "policy/selection";
inline constexpr const char* kRecovery = "recovery/policy";
inline constexpr const char* kConstraint = "group/constraint";
// This text begins with the whole of kDesired ("status/desired"), so a prefix match on kDesired
// would catch both variables. The same holds for kMoveStatus and kHasCleanup, and for kCleanupFlag
// and kCleanupAsked. Compare whole names.
inline constexpr const char* kDesiredDefault = "status/desired/default";
// The constant's name and its text differ here, so a search for one doesn't find uses of the
// other.
inline constexpr const char* kManual = "flag/automation";
inline constexpr const char* kDisallowed = "resource/disallowed";
inline constexpr const char* kResExcluded = "resource/excluded";
inline constexpr const char* kProgress = "order/automation/progress";
inline constexpr const char* kPublish = "flag/publish";
inline constexpr const char* kIgnoredTarget = "flag/ignoredRelTarget";
inline constexpr const char* kConfigPointer = "config/pointer";
inline constexpr const char* kCleanupFlag = "flag/cleanup";           // also written by the engine
inline constexpr const char* kMoveStatus = "status/move";             // the move-state report
inline constexpr const char* kHasCleanup = "status/move/hasCleanup";  // the class cleans up
inline constexpr const char* kActiveCleanup = "flag/active_cleanup";  // the constituent that drives it
// The tail of this text is exactly kProgress ("order/automation/progress"), so a substring or
// suffix search for kProgress would also hit the move variable. Only a full comparison keeps the
// two apart.
inline constexpr const char* kMoveProgress = "moveorder/automation/progress";
inline constexpr const char* kNodeSite = "node/site";  // nodes with one text form a site

// ---- Variables the engine writes
inline constexpr const char* kObserved = "status/observed";
inline constexpr const char* kDesired = "status/desired";
inline constexpr const char* kBinding = "status/binding";
inline constexpr const char* kAutomation = "status/automation";
inline constexpr const char* kCompound = "status/compound";
inline constexpr const char* kChosen = "flag/chosen";
inline constexpr const char* kOutstanding = "order/automation/outstanding";
inline constexpr const char* kRefused = "order/automation/refused";
inline constexpr const char* kFailedMark = "flag/failed";  // also the order value
inline constexpr const char* kBusy = "request/busy";
inline constexpr const char* kLockStatus = "lock/status";
inline constexpr const char* kMovePhase = "order/move/phase";
inline constexpr const char* kMoveState = "request/desiredMove";
inline constexpr const char* kExcludeState = "request/excluded";
inline constexpr const char* kForceDownFlag = "request/inForceDown";
// The variables starting with "%bd:" take kBdFalse (1) or kBdTrue (2), not 0 and 1. Both are
// nonzero, so compare with the constant instead of testing for truth.
inline constexpr const char* kNodeEmpty = "%bd:nodeEmpty";
inline constexpr const char* kClusterEmpty = "%bd:clusterEmpty";
inline constexpr const char* kInvalidReference = "%bd:hasInvalidReference";
inline constexpr const char* kAutomating = "%bd:isAutomatingResources";
inline constexpr const char* kUninitialized = "%bd:hasUninitializedResources";
inline constexpr const char* kAutolockResource = "correlation/autolock/resfailure";
inline constexpr const char* kAutolockNode = "correlation/autolock/nodefailure";
// The cleanup of an aggregate: which of its orders is outstanding (the
// move prepare or the cleanup reset; 1 after a refusal).
inline constexpr const char* kCleanupPhase = "order/cleanup/phase";
// The cleanup flag last handed to the daemon for replication.
inline constexpr const char* kCleanupAsked = "flag/cleanup/replicating";
// What a Confirm observation asks the daemon to set: the move is complete.
inline constexpr const char* kMoveConfirmed = "order/move/confirmed";

// ---- Order and observation values
inline constexpr const char* kResetNode = "request/reset/node";
inline constexpr const char* kExcludedNodelist = "request/excluded/nodelist";
inline constexpr const char* kMoveToken = "request/desiredMove/token";
inline constexpr const char* kLockForce = "request/lock/force";
inline constexpr const char* kConfirmVar = "flag/confirm";

// ---- Request types and the engine's own request
inline constexpr const char* kReqDesiredStatus = "desiredStatus";
inline constexpr const char* kReqMove = "desiredMove";
inline constexpr const char* kReqExcluded = "excluded";
inline constexpr const char* kReqLock = "lock";
inline constexpr const char* kReqReset = "reset";
inline constexpr const char* kFailureLockSource = "Automation";
inline constexpr const char* kFailureLockComment = "LockedByFailureOf";
inline constexpr std::int32_t kFailureLockPriority = 0x3780000;

// ---- Relationship words (engine names, matched by word and "/" suffix)
inline constexpr const char* kRelHasMember = "HasMember";
inline constexpr const char* kRelSelects = "Selects";
inline constexpr const char* kRelSelectable = "Selectable";
inline constexpr const char* kRelRunsOn = "RunsOn";
inline constexpr const char* kRelCleanUp = "CleanUp";
inline constexpr const char* kRelSubscribe = "SubscribeEvent";

// ---- Order ids of the "ClusterManager" role
inline constexpr unsigned kOrderOnline = 1;
inline constexpr unsigned kOrderOffline = 2;
inline constexpr unsigned kOrderReset = 4;
inline constexpr unsigned kOrderMovePrepare = 8;
inline constexpr unsigned kOrderReplicate = 64;
inline constexpr unsigned kOrderCleanupPost = 256;
inline constexpr unsigned kOrderCleanupReset = 512;
inline constexpr unsigned kOrderResetCleanupTimer = 1024;
inline constexpr unsigned kOrderDisconnect = 4096;
// ---- Observation ids of the "CMObserver" role
inline constexpr unsigned kObsUpdate = 1;
inline constexpr unsigned kObsNodeEmpty = 2;
inline constexpr unsigned kObsClusterEmpty = 4;
inline constexpr unsigned kObsConfirm = 8;
inline constexpr unsigned kObsClusterUpdate = 0x20;
inline constexpr unsigned kObsExcludeFlag = 0x40;
inline constexpr unsigned kObsDisconnect = 0x1000;

// ---- "resource/nature" bits
inline constexpr std::int32_t kNatureFixed = 1;
inline constexpr std::int32_t kNatureFloating = 2;
inline constexpr std::int32_t kNatureConcurrent = 4;
inline constexpr std::int32_t kNatureGroup = 8;
inline constexpr std::int32_t kNatureEquivalency = 16;
inline constexpr std::int32_t kNatureNode = 32;
// Unlike its neighbours this covers two bits, 128 + 64. A nonzero result of nature &
// kNatureCluster means at least one of them is set; to require both, compare the masked result
// with kNatureCluster. For 64 the mask gives 64, which is nonzero but not 192.
inline constexpr std::int32_t kNatureCluster = 192;
inline constexpr std::int32_t kNatureCleanup = 0x400;

// ---- "status/observed"
inline constexpr std::int32_t kObsUnknown = 1;
inline constexpr std::int32_t kObsNodeGone = 2;
inline constexpr std::int32_t kObsOffline = 4;
inline constexpr std::int32_t kObsFailed = 8;
inline constexpr std::int32_t kObsPendingOnline = 0x100;
inline constexpr std::int32_t kObsOnline = 0x200;
inline constexpr std::int32_t kObsDegraded = 0x400;
inline constexpr std::int32_t kObsStuck = 0x800;
inline constexpr std::int32_t kObsPendingOffline = 0x1000;
inline constexpr std::int32_t kObsIneligible = 0x4000;

// ---- "status/desired"
inline constexpr std::int32_t kDesOnline = 1;
inline constexpr std::int32_t kDesOffline = 2;
inline constexpr std::int32_t kDesForceOffline = 4;

// ---- "status/binding"
inline constexpr std::int32_t kBindUnbound = 1;
inline constexpr std::int32_t kBindBound = 2;
inline constexpr std::int32_t kBindUnbindable = 8;
inline constexpr std::int32_t kBindSacrificed = 0x10;
inline constexpr std::int32_t kBindWaiting = 0x40;
inline constexpr std::int32_t kBindLoop = 0x100;

// ---- "status/automation"
inline constexpr std::int32_t kAutoIdle = 4;
inline constexpr std::int32_t kAutoOrdered = 8;
inline constexpr std::int32_t kAutoBusy = 16;
inline constexpr std::int32_t kAutoProblem = 64;

// ---- "status/compound"
inline constexpr std::int32_t kCompProblem = 1;
inline constexpr std::int32_t kCompInhibited = 4;
inline constexpr std::int32_t kCompAwaiting = 8;
inline constexpr std::int32_t kCompInAutomation = 16;
inline constexpr std::int32_t kCompSatisfactory = 64;

// ---- "order/automation/outstanding"
inline constexpr std::int32_t kOutNone = 1;
inline constexpr std::int32_t kOutOnline = 4;
inline constexpr std::int32_t kOutOffline = 16;
inline constexpr std::int32_t kOutReset = 512;

// ---- "order/automation/progress"
inline constexpr std::int32_t kProgRejected = 1;
inline constexpr std::int32_t kProgAccepted = 2;
inline constexpr std::int32_t kProgTimedOut = 4;
inline constexpr std::int32_t kProgFailed = 8;

// ---- "order/move/phase"
inline constexpr std::int32_t kPhaseNone = 1;
inline constexpr std::int32_t kPhasePreparing = 2;
inline constexpr std::int32_t kPhaseStop = 4;
inline constexpr std::int32_t kPhaseStart = 0x10;
inline constexpr std::int32_t kPhaseCompleting = 0x200;

// ---- "flag/cleanup" bits
inline constexpr std::int32_t kCleanDirty = 1;
inline constexpr std::int32_t kCleanAwaiting = 0x20000000;
inline constexpr std::int32_t kCleanReplicated = 0x40000000;
// 0x80000000 is too large for a signed 32-bit integer, hence the unsigned literal and the cast,
// which yields -2147483648. Any flag word with this bit is negative, so test (flags &
// kCleanPrestart) != 0; a > 0 test would fail even when the bit is set.
inline constexpr std::int32_t kCleanPrestart = static_cast<std::int32_t>(0x80000000u);

// ---- "status/move": the move state in the low ten bits
inline constexpr std::int32_t kMoveStateBits = 0x3FF;
inline constexpr std::int32_t kMovePreparing = 2;

// ---- "%bd:" values
inline constexpr std::int32_t kBdFalse = 1;
inline constexpr std::int32_t kBdTrue = 2;

// ---- "policy/selection" bits
inline constexpr std::int32_t kPolOrdered = 1;
inline constexpr std::int32_t kPolFailback = 2;

// ---- "group/constraint"
inline constexpr std::int32_t kConCollocated = 1;
inline constexpr std::int32_t kConAffinity = 2;
inline constexpr std::int32_t kConAntiAffinity = 4;
inline constexpr std::int32_t kConAntiCollocated = 8;

}  // namespace wexae::names

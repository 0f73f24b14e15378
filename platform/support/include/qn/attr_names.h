// Attribute names that more than one room spells: the framework's
// attributes, read by the Tarn server, the resource managers, the command
// line and the recovery daemon alike. Each is defined once here; a room that
// needs a name only it uses keeps it in its own headers.
#pragma once

namespace qn::attr {

// Every resource.
inline constexpr char kName[] = "Name";
inline constexpr char kResourceHandle[] = "ResourceHandle";
inline constexpr char kNodeIDs[] = "NodeIDs";
inline constexpr char kNodeNameList[] = "NodeNameList";
// Resources of the global resource managers.
inline constexpr char kResourceType[] = "ResourceType";
// Dynamic states.
inline constexpr char kOpState[] = "OpState";
inline constexpr char kOpQuorumState[] = "OpQuorumState";
inline constexpr char kOpUsabilityState[] = "OpUsabilityState";
inline constexpr char kHealthState[] = "HealthState";
// The peer node class's own.
inline constexpr char kNodeList[] = "NodeList";
inline constexpr char kMOXAVersion[] = "MOXAVersion";
inline constexpr char kClassVersions[] = "ClassVersions";
inline constexpr char kQuorumType[] = "QuorumType";
inline constexpr char kCritRsrcProtMethod[] = "CritRsrcProtMethod";

}  // namespace qn::attr

// The node's peer-domain definition: cluster name, this node's number, and
// every node of the domain (number, 64-bit node id, name, address, and the
// port its moxad listens on for the other moxads).
//
// It is one text file under the node's root, kDomainDefinitionPath, written by
// "moxa domain create" (through writeDomainDefinition) and read by the daemon
// bases and control points. A node without the file belongs to no peer
// domain: its cluster name is kNoDomainClusterName ("IW"). The file format is
// described in docs/formats/domain.md.
//
// The file comes from outside the process: every field is checked on
// reading, and a file that does not satisfy the format is reported as
// DomainReadStatus::Invalid with the line and the reason (never taken for
// "no domain", which would end the resource managers for good).
//
// Thread safety: all functions are free of shared state; the path is
// resolved under the root (QN_ROOT) at each call.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qn/paths.h"

namespace moxa_rmf2v {

inline constexpr const auto& kDomainDefinitionPath = qn::paths::kDomainDefinition;
inline constexpr char kNoDomainClusterName[] = "IW";

// Limits of the format.
inline constexpr std::size_t kDomainMaxFileSize = 1024 * 1024;
inline constexpr std::size_t kDomainMaxLine = 4096;
inline constexpr std::size_t kDomainMaxClusterName = 64;
inline constexpr std::size_t kDomainMaxNodeName = 255;
inline constexpr std::size_t kDomainMaxAddress = 255;
inline constexpr std::uint32_t kDomainMaxNodeNumber = 65535;
// The peer port of a node whose entry names none (files written before the
// port existed, and nodes that keep the usual port).
inline constexpr std::uint16_t kDomainDefaultPeerPort = 7430;

struct DomainNode {
  std::uint32_t number = 0;                         // 1 .. kDomainMaxNodeNumber, unique in the domain
  std::uint64_t id = 0;                             // non-zero, unique in the domain
  std::string name;                                 // unique in the domain
  std::string address;                              // host name or address literal
  std::uint16_t peerPort = kDomainDefaultPeerPort;  // 1 .. 65535
};

// How a node of the domain is protected when its side loses quorum (or its
// moxad ends) while it holds an online critical resource: the values of
// Quor.PeerNode's class attribute CritRsrcProtMethod.
enum class CritRsrcProtMethod : std::uint32_t {
  OverrideByClass = 0,
  HardReset = 1,
  Halt = 2,
  HardResetWithSync = 3,
  HaltWithSync = 4,
  Noop = 5,
  RestartMoxa = 6,
  Disable = 7,
};
inline constexpr CritRsrcProtMethod kDefaultCritRsrcProtMethod = CritRsrcProtMethod::HardReset;
// "HARD_RESET_MODE" ..., "UNKNOWN CRITICAL RESOURCE PROTECTION METHOD" for
// a value outside the table.
const char* critRsrcProtMethodName(std::uint32_t method);
// A method by its name or its number (0 .. 7); false for anything else.
bool parseCritRsrcProtMethod(std::string_view text, CritRsrcProtMethod* out);

struct DomainDefinition {
  std::string clusterName;
  std::uint32_t localNodeNumber = 0;  // the node this root belongs to
  std::vector<DomainNode> nodes;      // in file order
  // The groups whose members may read (client) and change (admin) through
  // Tarn; empty: the usual names (docs/access.md).
  std::string clientGroup;
  std::string adminGroup;
  // The domain's critical-resource protection method ("protection").
  CritRsrcProtMethod protection = kDefaultCritRsrcProtMethod;

  // The node of that number, or null.
  const DomainNode* findNode(std::uint32_t number) const;
  // This node (never null in a definition that passed validation).
  const DomainNode* localNode() const { return findNode(localNodeNumber); }
};

enum class DomainReadStatus {
  Ok,        // `domain` holds the definition
  NotFound,  // no file: the node belongs to no peer domain
  Invalid,   // the file breaks the format; `error` says where and why
  IoError,   // the file exists but cannot be read; `error` says why
};

struct DomainReadResult {
  DomainReadStatus status = DomainReadStatus::NotFound;
  DomainDefinition domain;
  std::string error;
};

// Reads the definition of the node under the current root.
DomainReadResult readDomainDefinition();
// Reads the definition file at `path` (a path of the real file system).
DomainReadResult readDomainDefinitionFile(const std::string& path);
// Parses the text of a definition file (NotFound is never returned).
DomainReadResult parseDomainDefinition(std::string_view text);

// The empty text when `domain` may be written, else the reason it may not.
std::string validateDomainDefinition(const DomainDefinition& domain);
// The file text of a valid definition (validate first; an invalid one gives
// a text that parseDomainDefinition refuses).
std::string formatDomainDefinition(const DomainDefinition& domain);

// Writes the definition of the node under the current root, replacing the
// file as a whole (temporary file, fsync, rename, fsync of the folder), so
// that a reader finds either the old or the new definition, never a part.
// Creates missing folders. Returns true, or false with `*error` set (an
// invalid definition writes nothing).
bool writeDomainDefinition(const DomainDefinition& domain, std::string* error);
// Removes the definition of the node under the current root (the node then
// belongs to no domain). Returns true also when there was none.
bool removeDomainDefinition(std::string* error);

// The cluster name of the node under the current root: the definition's, or
// kNoDomainClusterName when there is none. An unreadable or invalid file is
// an error, reported through `*error` with an empty result.
std::string readClusterName(std::string* error);

// Whether `name` may be a cluster name: 1 .. kDomainMaxClusterName bytes of
// letters, digits, '.', '_' and '-', not starting with '.' or '-', and not
// kNoDomainClusterName. (It is a folder name in the trace and log paths.)
bool isValidClusterName(std::string_view name);

}  // namespace moxa_rmf2v

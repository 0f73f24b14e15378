// The paths the system names below the path root (QN_ROOT, see
// qn/root_path.h). Each is spelled once here; code resolves it under the root
// before use. Rooms add their own paths here rather than spelling them again.
#pragma once

namespace qn::paths {

// Configuration of the node and its domain.
inline constexpr char kCfgDir[] = "/var/qn/cfg";
inline constexpr char kDomainDefinition[] = "/var/qn/cfg/domain";
inline constexpr char kSubsystems[] = "/var/qn/cfg/subsystems";
inline constexpr char kMoxadConf[] = "/var/qn/cfg/moxad.conf";
// The node is shutting down while its first 8 bytes are "SHUTDOWN".
inline constexpr char kBootShutdownState[] = "/var/qn/cfg/boot_shutdown.state";
inline constexpr char kSslDir[] = "/var/qn/cfg/ssl";
inline constexpr char kSslPrivateDir[] = "/var/qn/cfg/ssl/private";
inline constexpr char kCaCert[] = "/var/qn/cfg/ssl/ca.pem";
inline constexpr char kCaKey[] = "/var/qn/cfg/ssl/private/ca.key";
inline constexpr char kNodeCert[] = "/var/qn/cfg/ssl/node.pem";
inline constexpr char kNodeKey[] = "/var/qn/cfg/ssl/private/node.key";

// Run-time files of the node daemon.
inline constexpr char kRunDir[] = "/var/qn/run";
inline constexpr char kMoxadRunDir[] = "/var/qn/run/moxad";
inline constexpr char kTarnSocket[] = "/var/qn/run/moxad/tarn";
inline constexpr char kControlSocket[] = "/var/qn/run/moxad/control";
inline constexpr char kMoxadPid[] = "/var/qn/run/moxad/moxad.pid";

// A subsystem's working folder is kRunDir + "/<name>"; its output goes to
// kMoxadLogDir + "/<name>.log".

// Logs.
inline constexpr char kMoxadLogDir[] = "/var/qn/log/moxad";
inline constexpr char kMoxadOut[] = "/var/qn/log/moxad/moxad.out";
// moxad's own reasons, time-stamped (beside the system log).
inline constexpr char kMoxadLog[] = "/var/qn/log/moxad/moxad.log";
inline constexpr char kFfdcDir[] = "/var/qn/ffdc";

// The cluster registry's databases (one "<cluster>.db" per domain).
inline constexpr char kRegistryDir[] = "/var/qn/registry";

// The installed message catalogues ("<locale>/<name>.cat").
inline constexpr char kMessageCatalogDir[] = "/usr/sbin/moxa/msgs";

// A subsystem's trace folder is kTraceBase + "/<cluster>/log/tn/<component>";
// kTraceFileFormat names one of its files from the cluster, the component
// and the file (snprintf).
inline constexpr char kTraceBase[] = "/var/qn";
inline constexpr char kTraceFileFormat[] = "/var/qn/%s/log/tn/%s/%s";

// The programs' installed folder.
inline constexpr char kMoxadProgram[] = "/usr/sbin/moxa/bin/moxad";

}  // namespace qn::paths

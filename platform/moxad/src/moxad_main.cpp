// moxad, the node daemon: the Tarn server and the subsystem controller. It
// serves the node under QN_ROOT (default "/") until SIGTERM, SIGINT or
// SIGHUP, then stops its subsystems and the server and ends.
#include <grp.h>
#include <sys/stat.h>
#include <pthread.h>
#include <signal.h>
#include <syslog.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <exception>
#include <string>
#include <vector>

#include <qn/root_path.h>

#include "moxa_rmf/RMAccess.h"
#include "moxa_rmf/RMCriticalReport.h"
#include "moxa_rmf2v/DomainDefinition.h"
#include "moxa_gscl/GSAdmittedNodes.h"
#include "moxad/AuthenticatedNodes.h"
#include "moxad/CriticalProtection.h"
#include "moxad/MoxadSettings.h"
#include "moxad/SubsystemController.h"
#include "tarn/DomainCertificates.h"
#include "tarn/TarnServer.h"
#include "moxa_gscl/CorosyncMembership.h"
#include "qn/node_log.h"
#include "qn/paths.h"

namespace {

// The gids of the domain's client and administrators groups (empty names:
// the defaults), those the system knows, in that order.
std::vector<std::uint32_t> socketGroups(const std::string& clientGroup, const std::string& adminGroup) {
  std::vector<std::uint32_t> out;
  for (const std::string& name :
       {clientGroup.empty() ? std::string(moxa_rmf2v::kRMDefaultClientGroup) : clientGroup,
        adminGroup.empty() ? std::string(moxa_rmf2v::kRMDefaultAdminGroup) : adminGroup}) {
    group g{};
    group* found = nullptr;
    std::vector<char> buf(16384);
    if (::getgrnam_r(name.c_str(), &g, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
      out.push_back(static_cast<std::uint32_t>(found->gr_gid));
    } else {
      qn::nodeLogf(LOG_NOTICE, "moxad", "the group %s does not exist: its members cannot connect to Tarn",
                   name.c_str());
    }
  }
  return out;
}

constexpr char kUsage[] =
    "usage: moxad\n"
    "Serves Tarn on /var/qn/run/moxad/tarn and starts and controls the subsystems listed\n"
    "in /var/qn/cfg/subsystems, with the settings of /var/qn/cfg/moxad.conf (all under QN_ROOT)\n"
    "until it receives SIGTERM, SIGINT or SIGHUP.\n";
}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    const bool help = std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0;
    std::fputs(kUsage, help ? stdout : stderr);
    return help ? 0 : 1;
  }
  // The end signals are taken by sigwait below; every thread started from
  // here on inherits the mask, so none of them is ended by one.
  sigset_t endSignals;
  sigemptyset(&endSignals);
  sigaddset(&endSignals, SIGTERM);
  sigaddset(&endSignals, SIGINT);
  sigaddset(&endSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &endSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  openlog("moxad", LOG_PID, LOG_DAEMON);
  // The reasons also go, time-stamped, to moxad's own file: a host without
  // a system-log daemon keeps them.
  {
    const std::string logFile = qn::rootPath(qn::paths::kMoxadLog);
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(logFile).parent_path(), ec);
    std::string why;
    if (!qn::setNodeLogFile(logFile, &why))
      std::fprintf(stderr, "moxad: cannot write its log: %s\n", why.c_str());
  }

  moxad::MoxadSettings settings;
  std::string settingsError;
  if (!moxad::readSettings("", &settings, &settingsError)) {
    std::fprintf(stderr, "moxad: %s\n", settingsError.c_str());
    return 1;
  }

  // The Tarn server first: the subsystems connect to it as they start.
  tarn::TarnServerConfig tarnConfig;
  const moxa_rmf2v::DomainReadResult domain = moxa_rmf2v::readDomainDefinition();
  if (domain.status == moxa_rmf2v::DomainReadStatus::Ok) {
    tarnConfig.clusterName = domain.domain.clusterName;
    tarn::PeerLinkConfig& link = tarnConfig.peerLink;
    for (const auto& n : domain.domain.nodes) {
      tarn::TarnNode node{n.number, n.id, n.name};
      tarnConfig.nodes.push_back(node);
      if (n.number == domain.domain.localNodeNumber) {
        tarnConfig.local = node;
        link.localNodeNumber = n.number;
        link.localNodeName = n.name;
        link.listenAddress = n.address;
        link.listenPort = n.peerPort;
      } else {
        link.peers.push_back(tarn::PeerAddress{n.number, n.name, n.address, n.peerPort});
      }
    }
    link.caFile = qn::rootPath(tarn::kDomainCaCertPath);
    link.certFile = qn::rootPath(tarn::kNodeCertPath);
    link.keyFile = qn::rootPath(tarn::kNodeKeyPath);
    // A domain of one node needs no links; a node without its certificates
    // serves only itself (and says so).
    std::error_code ec;
    const bool haveCerts = std::filesystem::exists(link.certFile, ec) &&
                           std::filesystem::exists(link.keyFile, ec) &&
                           std::filesystem::exists(link.caFile, ec);
    tarnConfig.usePeerLink = !link.peers.empty() && haveCerts;
    if (!link.peers.empty() && !haveCerts) {
      qn::nodeLogf(LOG_WARNING, "moxad", "no domain certificates under %s: the other nodes cannot be reached",
                   qn::rootPath(qn::paths::kSslDir).c_str());
    }
  } else if (domain.status != moxa_rmf2v::DomainReadStatus::NotFound) {
    std::fprintf(stderr, "moxad: cannot read the domain definition: %s\n", domain.error.c_str());
    return 1;
  } else {
    tarnConfig.local = tarn::TarnNode{1, 1, "localhost"};
  }
  // Critical-resource protection, with the domain's method: a real
  // machine only when the node says it is one, and never under a root of
  // its own (several simulated nodes on one host).
  const std::string givenRoot = qn::root();
  const std::string nodeRoot = givenRoot.empty() ? std::string(1, '/') : givenRoot;
  if (settings.realMachine && nodeRoot != "/") {
    std::fprintf(stderr, "moxad: \"machine real\" needs the node root \"/\" (QN_ROOT is %s)\n",
                 nodeRoot.c_str());
    return 1;
  }
  const bool haveDomain = domain.status == moxa_rmf2v::DomainReadStatus::Ok;
  const moxad::CritRsrcProtMethod method =
      haveDomain ? domain.domain.protection : moxa_rmf2v::kDefaultCritRsrcProtMethod;
  tarnConfig.critRsrcProtMethod = static_cast<std::uint32_t>(method);
  const moxad::MachineLog machineLog = [](int priority, const std::string& line) {
    qn::nodeLog(priority, "moxad", line);
  };
  std::unique_ptr<moxad::MachineControl> machine = moxad::makeSimulatedMachine(
      nodeRoot, haveDomain && domain.domain.localNode() != nullptr ? domain.domain.localNode()->address : "",
      machineLog);
  if (settings.realMachine) machine = moxad::makeRealMachine(machineLog, std::move(machine));
  const std::string criticalDir = qn::rootPath(moxa_rmf2v::kRMCriticalDir);
  {
    std::error_code ec;
    std::filesystem::create_directories(criticalDir, ec);
  }
  moxad::dropStaleCriticalReports(criticalDir, machineLog);
  const std::vector<std::string> args(argv, argv + argc);
  // Made (not started) before the protection, which holds its starts when
  // it resets the node, and ends after it.
  moxad::ControllerOptions controlOptions;
  controlOptions.frameDeadline = std::chrono::milliseconds(settings.frameDeadlineMs);
  controlOptions.connectionsPerUid = settings.connectionsPerUser;
  moxad::SubsystemController controller(std::move(controlOptions));
  moxad::ProtectionOptions protectionOptions;
  protectionOptions.holdStarts = [&controller] { controller.holdStarts(); };
  protectionOptions.method = method;
  protectionOptions.machine = machine.get();
  protectionOptions.critical = [criticalDir] { return moxad::readCriticalResources(criticalDir); };
  protectionOptions.restartMoxad = [args, machineLog] { moxad::restartMoxadProcess(args, machineLog); };
  protectionOptions.log = machineLog;
  moxad::CriticalProtection protection(protectionOptions);
  protection.announce();

  // Root and the members of the domain's two groups may connect; each
  // command is then checked by the manager that serves it.
  tarnConfig.socketGroups = socketGroups(
      domain.status == moxa_rmf2v::DomainReadStatus::Ok ? domain.domain.clientGroup : std::string(),
      domain.status == moxa_rmf2v::DomainReadStatus::Ok ? domain.domain.adminGroup : std::string());
  // Node membership and quorum: corosync's view of the domain's moxads, or
  // (by setting, or when corosync cannot be reached at start) the nodes
  // whose moxad answers over the peer links.
  std::unique_ptr<moxa_gscl::CorosyncMembership> corosyncMembership;
  std::unique_ptr<moxad::ProtectedMembership> protectedMembership;
  // Outside a domain the node is alone: nothing to ask corosync.
  const bool inDomain = domain.status == moxa_rmf2v::DomainReadStatus::Ok;
  if (inDomain && settings.membership != moxad::MembershipMode::PeerLink) {
    moxa_gscl::CorosyncMembershipConfig mc;
    mc.clusterName = tarnConfig.clusterName;
    mc.localNodeNumber = tarnConfig.local.nodeNumber;
    for (const auto& n : tarnConfig.nodes) mc.domainNodes.push_back(n.nodeNumber);
    if (mc.domainNodes.empty()) mc.domainNodes.push_back(mc.localNodeNumber);
    corosyncMembership = std::make_unique<moxa_gscl::CorosyncMembership>(mc);
    protectedMembership = std::make_unique<moxad::ProtectedMembership>(*corosyncMembership, protection);
    tarnConfig.membership = protectedMembership.get();
    tarnConfig.membershipFallback = settings.membership == moxad::MembershipMode::Auto;
  }
  tarnConfig.frameDeadline = std::chrono::milliseconds(settings.frameDeadlineMs);
  tarnConfig.connectionsPerUid = settings.connectionsPerUser;
  tarn::TarnServer tarnServer(tarnConfig);
  std::string tarnError;
  if (!tarnServer.start(&tarnError)) {
    std::fprintf(stderr, "moxad: cannot start the Tarn server: %s\n", tarnError.c_str());
    return 1;
  }

  if (inDomain && (protectedMembership == nullptr || !protectedMembership->started()) &&
      moxad::CriticalProtection::actionOf(method) != moxad::CriticalProtection::Action::None)
    qn::nodeLog(
        LOG_WARNING, "moxad",
        "membership comes from the peer links: a loss of quorum does not protect this node's critical "
        "resources (only the end of moxad does)");

  // The group-services clients on this node admit into the groups they
  // lead the processes of the nodes authenticated here; published before
  // any of them starts.
  moxad::AuthenticatedNodesOptions admission;
  admission.path = qn::rootPath(moxa_gscl::kGSAdmittedNodesPath);
  admission.localNode = tarnConfig.local.nodeNumber;
  for (const auto& n : tarnConfig.nodes) admission.otherNodes.push_back(n.nodeNumber);
  admission.answers = [&tarnServer](std::uint32_t node) {
    return tarnServer.waitForPeer(node, true, std::chrono::milliseconds(0));
  };
  admission.log = machineLog;
  moxad::AuthenticatedNodes authenticated(std::move(admission));
  {
    std::string why;
    if (!authenticated.start(&why))
      std::fprintf(stderr, "moxad: cannot publish the authenticated nodes: %s\n", why.c_str());
  }

  try {
    controller.start();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "moxad: cannot start: %s\n", e.what());
    return 1;
  }
  int sig = 0;
  while (sigwait(&endSignals, &sig) != 0) {
  }
  // Nothing would stop a critical resource of this node once moxad is gone.
  protection.moxadEnding();
  controller.shutdown();
  authenticated.stop();
  tarnServer.stop();
  return 0;
}

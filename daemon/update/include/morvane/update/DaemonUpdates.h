// The daemon's replicated configuration, put together when its peer group
// is made: the versioned registry over the classes the daemon replicates
// (daemonClusterObjects), the update controller on the peer group (it
// becomes gpUpdCtl, so the core object and the peer protocol's adapter use
// it), and the code-level migration. The adapter's hooks it answers: the
// join hold (the controller's local commit), the master's pending internal
// update once the group is in configuration, and the migration vote and
// outcome, the active version a joiner takes (templates 17 to 20 and the
// end without restart when it cannot run it) and the compatibility of a
// state value's; after an approved migration the master's post-migration
// work (ZENOR::postMigrationComplete) writes the new active version
// through the installed writer (setActiveVersionWriter). The migration
// rules take the installed version the core object read and the
// framework's active version from group services.
//
// Where the registry cannot be made (no tree, or stored tables that do not
// fit the rows) the daemon keeps the shell's least controller, which holds
// no configuration and refuses what it is given; the cause is traced and
// written to the system log.
//
// Lifetime: what the hook makes lives as long as the process (the peer
// protocol and the core object keep pointers to it); tests call
// resetDaemonUpdates once the core object and its group are gone.
// Thread safety: the hook runs once, on the thread that makes the core
// object; the accessors may be called from any thread after it ran.
#pragma once

#include <functional>
#include <span>
#include <string>

#include "morvane/peer/PeerInstall.h"

namespace moxa_rmf {
class RMVerUpdHost;
struct RMVerUpdObject;
}  // namespace moxa_rmf
namespace moxa_rmf2v {
class RMVerUpd;
}
class UpdController;
class CodeMigration;
class PeerUpdHost;

// Where tests of crashes put a fault marker (below the path root): a file
// "fault.before-commit" there makes the daemon end as by kill -9 between
// its application of a change and its commit, once.
inline constexpr char kFaultMarkerDir[] = "/var/qn/cfg";

// The object type of the control class in the versioned registry.
inline constexpr std::uint32_t kControlObjectType = 1;

// The classes whose registry rows every daemon of the group holds alike,
// {0xff, object type, class definition}, in object-type order: those the
// resource classes installed (setDaemonClusterObjects), else the control
// class alone.
std::span<const moxa_rmf::RMVerUpdObject> daemonClusterObjects();
// The resource classes install their object list (object types 1 to 6)
// here before the peer group is made; the list must live as long as the
// process. An empty list puts the control class alone back.
void setDaemonClusterObjects(std::span<const moxa_rmf::RMVerUpdObject> objects);

// Where the versioned registry keeps its tables and tells its commits:
// the host gives the tree (verUpdTree) and hears the commit call-backs.
struct DaemonRegistrySource {
  moxa_rmf::RMVerUpdHost* host = nullptr;
  std::string clusterName;
  // The base of the saved old configurations ("" for none).
  std::string savedConfigBase;
};
using DaemonRegistrySourceFn = std::function<DaemonRegistrySource()>;

// The hook for installPeerGroup. `source` empty: the process's control
// point (pRmcp) as host, its cluster name, and the saved configurations
// under the core object's name for them (ZENOR::getSvConfigFn) below the
// path root.
PeerGroupMadeHook daemonUpdatesHook(DaemonRegistrySourceFn source = {});

// What the hook made (null before it ran or where it could not).
UpdController* daemonUpdController();
moxa_rmf2v::RMVerUpd* daemonVerUpd();
CodeMigration* daemonCodeMigration();
PeerUpdHost* daemonUpdHost();

// The writer of the control class's active version: given the active
// version and the one the registry holds (gAVNInRegistry), it stages the
// change in an internal update of daemonUpdController() and answers the
// update's code (UPD_INVALID_RC when there is nothing to write). The
// control class's wiring installs its one (replicateAVN), once at start-up.
using ActiveVersionWriter = std::function<int(std::uint32_t active, std::uint32_t inRegistry)>;
void setActiveVersionWriter(ActiveVersionWriter writer);

// Writes `avn` as the control class's active version through the
// installed writer: on every member once committed. The master calls it
// after an approved migration and when it enters configuration with an
// active version it chose at its join (the first member of a group whose
// registry held none). False when no controller or no writer is there, or
// the update did not go out.
bool replicateActiveVersion(std::uint32_t avn);
// Whether an active version chosen at the join is still to be stored.
bool activeVersionToStore();

// Tests: destroys what the hook made and puts gpUpdCtl back to null.
void resetDaemonUpdates();

// TessalyRmcp: the global resource manager's control point. It answers the
// framework's request for a class control point by name from its class
// table (createRCCP), holds the active-version watch (started once by the
// init thread before any class control point exists), writes the dump of
// the application resources (control request 776), and ends the process
// on a severe asynchronous framework error.
//
// Ownership: the watch, the Tarn link and the class control points belong
// to the control point; its destructor ends the link first, then the
// classes, then the watch.
// Thread safety: as RMRmcpGbl; getActiveZenorVersion may be called from
// any thread once the init thread has started the watch.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <moxa_rmf/RMRmcp.h>
#include <qn/mutex.h>

#include "tessaly/ActiveZenorVersion.h"
#include "tessaly/AggregateHarvester.h"
#include "tessaly/TessalyVerUpd.h"

namespace moxa_rmf {
class RMSession;
}

namespace tessaly {

class ApplicationRccp;
class TessalyGroupServices;
class TessalyRmcp;

struct ResourceClassEntry {
  const char* pName;
  moxa_rmf2v::RMRccp* (*pFunc)(TessalyRmcp* rmcp);
};

// The classes this manager serves, in table order.
extern const ResourceClassEntry resourceClasses[];
extern const int numberOfClasses;

// Texts of the dump (control request 776).
inline constexpr char kDumpNoFile[] = "-no file-";
inline constexpr char kDumpQueryText[] = "Query all Tessaly resources and store result in file [%s]\n";
// A refused file: its name and why (the words moxa ctl reads), then where
// the dump went instead.
inline constexpr char kDumpCannotOpen[] = "Could not open file for writing [%s]: %s\n";
inline constexpr char kDumpElsewhere[] = "Dump written to [%s] instead\n";
inline constexpr char kDumpTotalFormat[] = "\nTotal entries in list of applications %d\n";
inline constexpr char kDumpLineFormat[] = "\nApplication %s OpState %d MoveState %x\n";
inline constexpr std::size_t kDumpLineSize = 500;

// The connection to the node's Tarn server (ends when destroyed).
class TessalyLink {
 public:
  virtual ~TessalyLink() = default;
};

class TessalyRmcp : public moxa_rmf2v::RMRmcpGbl {
 public:
  TessalyRmcp(const char* rmName, std::uint32_t version, const void* classes, std::uint32_t classCount,
              std::uint32_t flags);
  ~TessalyRmcp() override;

  void connectionChanged(moxa_rmf2v::rm_conn_changed_t state) override;
  // The class control point of a class of the table: the existing one, or
  // a new one (2661-004 when it cannot be made); any other name: null and
  // 2661-003. Never throws.
  moxa_rmf2v::RMRccp* createRCCP(char* className, cu_error_t** error) override;
  // SEVERE ends the process at once (abort); other levels are traced.
  void asyncError(moxa_rmf2v::rm_async_error_level_t level, int errorId, cu_error_t* error) override;

  // createRCCP over any class table (the tests give their own).
  moxa_rmf2v::RMRccp* createRccpFrom(const ResourceClassEntry* table, int count, const char* className,
                                     cu_error_t** error);

  // Creates the watch on the control point's Tarn session (or a session of
  // its own when there is none yet). Once only. Without a session, or when
  // the registration is refused (no recovery manager serves its control
  // class), the watch answers from the unknown version and tries again
  // every kVersionWatchRetry until a registration holds; that is traced and
  // said on standard error, and the start goes on.
  void startZenorVersionControl();
  // How often a watch that could not register tries again.
  static constexpr std::chrono::seconds kVersionWatchRetry{5};
  // Gives the watch directly (tests); the control point takes it over.
  void setActiveZenorVersion(std::unique_ptr<ActiveZenorVersion> watch);
  ActiveZenorVersion* getActiveZenorVersion() const { return pActiveZenorVersion.load(); }

  // The dump of control request 776 into `fileName` (null: "-no file-"),
  // opened by the platform's rule for dump files (qn/dump_target.h): a new
  // file of mode 0600 or the daemon's own regular file, never a link, a
  // FIFO or a file of proc, sysfs and the like. A refused file is named in
  // the reply with the reason, and standard output takes the dump.
  void dumpApplications(const char* fileName);
  // The same for a given class control point (null: the output is made
  // and stays empty).
  static void dumpApplicationsOf(ApplicationRccp* rccp, const char* fileName);

  // The version-update object of the application class (lent; the daemon
  // owns it), for the routing of actions.
  void setApplicationVerUpd(TessalyVerUpd* verUpd) { applVerUpd_.store(verUpd); }
  TessalyVerUpd* getApplicationVerUpd() const { return applVerUpd_.load(); }

  // The connection to group services every class group of the manager
  // shares (TessalyReplicatedVerUpd.h): the live one, else the one `make`
  // makes (its exceptions pass on). It goes with its last user.
  std::shared_ptr<TessalyGroupServices> useGroupServices(
      const std::function<std::shared_ptr<TessalyGroupServices>()>& make);

  void setLink(std::unique_ptr<TessalyLink> link);
  bool hasLink();

  // The aggregate harvester (AggregateHarvester.h). regHarvester registers
  // once for new aggregates of each harvestable class, unregHarvester
  // removes what it registered (the destructor calls it), runHarvest
  // schedules one Harvest 3 seconds ahead, Harvest harvests every
  // aggregate, HarvestAggregate one.
  void regHarvester();
  void unregHarvester();
  void runHarvest();
  void Harvest();
  void HarvestAggregate(qn_resource_handle AggRH);
  bool isHarvesterRegistered() const { return harvesterRegistered; }
  // What the harvester asks of Tarn (default: the control point's session).
  void setHarvesterBackend(std::unique_ptr<HarvesterBackend> backend);

 private:
  qn::Mutex groupServicesMu_;
  std::weak_ptr<TessalyGroupServices> groupServices_ QN_GUARDED_BY(groupServicesMu_);
  qn::Mutex linkMu_;
  std::unique_ptr<TessalyLink> link_ QN_GUARDED_BY(linkMu_);
  std::atomic<ActiveZenorVersion*> pActiveZenorVersion{nullptr};
  // One try of a watch that could not register at the start (its retry
  // thread): the framework's session, else one of its own.
  bool retryZenorVersionWatch(ActiveZenorVersion& watch);
  std::unique_ptr<moxa_rmf::RMSession> ownSession_;
  std::atomic<TessalyVerUpd*> applVerUpd_{nullptr};
  HarvesterBackend& harvester();
  std::mutex harvesterMu_;
  std::unique_ptr<HarvesterBackend> harvesterBackend_;
  // The harvester's registrations, one per harvestable class (none are
  // made at start).
  struct CbkEntry {
    std::uint64_t cbkRegId = 0;
    bool registered = false;
  };
  CbkEntry CbkData[4];
  int cbkDataCount = 0;
  bool harvesterRegistered = false;
};

// The control point the init thread was given (null before).
extern std::atomic<TessalyRmcp*> gpRmcp;

moxa_rmf2v::RMRccp* initApplication(TessalyRmcp* rmcp);
moxa_rmf2v::RMRccp* initServiceIP(TessalyRmcp* rmcp);

}  // namespace tessaly

/*
 * Brings the daemon up and down and answers two requests itself. The constructor sets up extra
 * trace files; mainInitThread then checks the cluster, creates the shared objects and lastly asks
 * the installed factory for the core view. otherRequest sends a list dump to dumpLists and an
 * engine diagnosis to diagnose; both load gpZenorCore once and send the not-ready text while it is
 * null. stopNormal leaves the group, stops publishing and ends the process.
 */
#include "morvane/shell/MorvaneDaemon.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>

#include "morvane/shell/CoreSeam.h"
#include "morvane/shell/DaemonTrace.h"
#include "morvane/shell/DumpTarget.h"
#include "morvane/shell/Group.h"
#include "IFile.h"
#include "moxa_rmf/RMRmcp.h"
#include "morvane/shell/SysLog.h"
#include "morvane/shell/UpdCtl.h"
#include "morvane/shell/WEXAQ.h"
#include "ZenorPublisher.h"
#include "moxa_base/CTraceManager.h"
#include "moxa_rmf/RMRcpList_MT.h"

MorvaneDaemon* pRMDaemon = nullptr;
namespace {
// The control point the init thread was started with (the process's own,
// made by the program's main routine).
moxa_rmf2v::RMRmcpGbl* gpRmcp = nullptr;
}  // namespace
std::atomic<ZenorCoreView*> gpZenorCore{nullptr};
std::atomic<bool> gInConfig{false};
moxa_rmf2v::RMRcpList_MT* gpRcpGlobalTable = nullptr;

namespace {
constexpr char kRevision[] = "1.1";
// mainInitThread reads this once per run, so a factory set later has no effect on gpZenorCore.
std::atomic<ZenorCoreFactory> coreFactory{nullptr};

constexpr char kDumpReply[] = "Query all Morv resources and store result in file [%s]\n";
constexpr char kDiagReply[] = "Query all engine resources and store result in file [%s]\n";
constexpr char kNotMaster[] = "Command can be run only on ZAL master node\n";
constexpr char kEngineNotReady[] = "Engine not ready\n";
// A refused file: the reply names it and says why ("Could not open file for
// writing [NAME]: WHY"); a dump then says where it went instead.
constexpr char kCannotOpen[] = "Could not open file for writing [%s]: %s\n";
constexpr char kDumpElsewhere[] = "Dump written to [%s] instead\n";
constexpr char kStored[] = "Results stored";
constexpr char kDiagAll[] = "ALL/all";
constexpr int kDiagKind = 15;
constexpr std::size_t kDumpLine = 500;

// The request data need not end in a zero byte, since the scan stops at size. Eight bytes holding
// "/tmp/d", a zero byte and one more give a name of six characters. Null data or a size of 0 gives
// kNoFile, while data that starts with a zero byte gives an empty name.
std::string requestFileName(const void* data, int size) {
  if (data == nullptr || size <= 0) return MorvaneDaemon::kNoFile;
  const char* text = static_cast<const char*>(data);
  std::size_t n = 0;
  while (n < static_cast<std::size_t>(size) && text[n] != '\0') ++n;
  return std::string(text, n);
}

// The dump's file object and the stream it writes to (owned when the dump
// opened it).
struct DumpFile {
  IFile file;
  // Stays null when the lists go to stdout, so the destructor calls std::fclose just for a stream
  // that openDumpTarget returned.
  std::FILE* owned = nullptr;
  ~DumpFile() {
    IFile::fclose(&file);
    if (owned != nullptr) std::fclose(owned);
  }
};

// The attribute lets GCC and Clang check literal formats against their arguments; the titles that
// dumpNames passes on are not literals at the call, so they need care by hand.
void dumpLine(IFile* file, const char* format, ...) __attribute__((format(printf, 2, 3)));
void dumpLine(IFile* file, const char* format, ...) {
  char line[kDumpLine];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (n < 0) return;
  // vsnprintf returns the length the full text would need, not what it stored. A line of 600
  // characters gives n = 600, and 499 characters are written; the closing zero byte is not part of
  // the output.
  std::size_t len = static_cast<std::size_t>(n) < sizeof line ? static_cast<std::size_t>(n) : sizeof line - 1;
  IFile::fwrite(line, 1, static_cast<unsigned>(len), file);
}

// title is used as the format and gets the entry count as an int, so it needs exactly one %d. An
// empty list still prints its title, with 0.
void dumpNames(IFile* file, const ZenorCoreView& core, ZenorCoreView::DumpList list, const char* title) {
  auto entries = core.dumpEntries(list);
  dumpLine(file, title, static_cast<int>(entries.size()));
  for (const auto& e : entries) {
    if (list == ZenorCoreView::kResourceGroups)
      dumpLine(file, "Name: '%s' : Invalid Count: %d \n", e.name.c_str(), e.invalidCount);
    else
      dumpLine(file, "Name: '%s' \n", e.name.c_str());
  }
}
}  // namespace

void setZenorCoreFactory(ZenorCoreFactory factory) { coreFactory.store(factory); }
ZenorCoreFactory zenorCoreFactory() { return coreFactory.load(); }

MorvaneDaemon::MorvaneDaemon(const char* name, unsigned traceSize, unsigned secondSize,
                             const char* defaultTraceSpec, const char* maxTraceSpec)
    : moxa_rmf2v::RMDaemon(name, traceSize, secondSize, defaultTraceSpec, maxTraceSpec, 1) {
  if (pTrace != nullptr) pTrace->recordId(kCatInfo, 1, kTpDaemonBuilt);
  struct Extra {
    const char* file;
    unsigned size;
    const char* map;
  };
  const Extra extras[] = {{kSummaryTraceFile, kSummaryTraceSize, kSummaryTraceMap},
                          {kPubTraceFile, kPubTraceSize, kPubTraceMap}};
  // Size and map must be set under the same path, which depends on the cluster name; hence it is
  // built once per file and used for both calls.
  for (const Extra& x : extras) {
    char path[kPathBufferSize];
    std::snprintf(path, sizeof path, kTracePathFormat, getClusterName(), kMorvaneName, x.file);
    // The trace library resolves system paths under the node's root itself.
    moxa_base::CTraceManager::setFileSize(path, x.size);
    moxa_base::CTraceManager::setFileMap(path, x.map);
  }
  if (pTrace != nullptr) pTrace->recordId(kCatInfo, 1, kTpTraceFiles);
}

MorvaneDaemon::~MorvaneDaemon() = default;

// The order matters: the table, the group and the cleared flags are in place before the core
// factory runs. gpZenorCore is stored only after the factory returns, so a request that comes
// earlier gets the not-ready text and does not meet a half-built core.
void MorvaneDaemon::mainInitThread(void* token) {
  gpRmcp = static_cast<moxa_rmf2v::RMRmcpGbl*>(token);
  if (pTrace != nullptr) pTrace->recordId(kCatInfo, 1, kTpInitThread);
  const char* cluster = gpRmcp != nullptr ? gpRmcp->getClusterName() : getClusterName();
  // A missing cluster name is handled like kClusterIW. The null test must come first, because a
  // std::string cannot be built from a null pointer.
  if (cluster == nullptr || std::string(cluster) == kClusterIW) {
    if (pTrace != nullptr) pTrace->recordId(kCatInfo, 1, kTpNoDomain);
    log_sysmsg(kTmplNoDomain, __FILE__, __LINE__, kRevision, 1, nullptr, 0, nullptr);
    moxa_rmf2v::RMDaemon* daemon = this;
    // The daemon known to the control point makes the exit when there is one; this object is the
    // fallback.
    if (gpRmcp != nullptr && gpRmcp->getDaemon() != nullptr) daemon = gpRmcp->getDaemon();
    daemon->exitNoRestart(255);
  }
  gpRcpGlobalTable = new moxa_rmf2v::RMRcpList_MT();
  if (pTrace != nullptr) pTrace->recordId(kCatInfo, 1, kTpRcpTable);
  gpGroup = makeGroup();
  gWEXAQ.store(false);
  gInConfig.store(false);
  if (ZenorCoreFactory factory = coreFactory.load(); factory != nullptr) gpZenorCore.store(factory(gpRmcp));
  if (pTrace != nullptr) pTrace->recordId(kCatInfo, 1, kTpInitDone);
}

// Ends the process and does not return to its caller. The group is told goodbye only if the core
// has joined it, and this comes before the publishers are stopped. Each step tests its pointer, so
// a stop during start-up, with no core or publisher yet, still reaches the exit.
void MorvaneDaemon::stopNormal() {
  if (pTrace != nullptr) pTrace->recordId(kCatInfo, 1, kTpStopNormal);
  ZenorCoreView* core = gpZenorCore.load();
  if (core != nullptr && core->isJoined()) {
    if (pTrace != nullptr) pTrace->recordId(kCatInfo, 1, kTpStopLeaveGroup);
    if (Provider* provider = core->getProvider(); provider != nullptr) provider->goodbyeGroup();
  }
  if (gpPubM != nullptr) gpPubM->stopPublish();
  if (pTrace != nullptr) pTrace->recordId(kCatInfo, 1, kTpStopExit);
  std::int32_t code = 0;
  log_sysmsg(kTmplStopped, __FILE__, __LINE__, kRevision, 1, &code, sizeof code, nullptr);
  // Other threads still run: end without static destructors under them.
  std::fflush(nullptr);
  // Unlike exit, _exit does not flush the stdio buffers, so without the fflush just before it
  // buffered output would be lost.
  _exit(0);
}

int MorvaneDaemon::otherRequest(short dae_request, short dae_parm1, short dae_parm2, const void* dae_parm3,
                                int dae_parm3_size) {
  if (pTrace != nullptr) pTrace->recordData(kCatInfo, 2, kTpOtherRequest, &dae_request, sizeof dae_request);
  switch (dae_request) {
    case kRequestDump:
      return dumpLists(dae_parm3, dae_parm3_size);
    case kRequestDiagnosis:
      return diagnose(dae_parm3, dae_parm3_size);
    default:
      // Other requests pass on with their arguments unchanged. The qualified name makes this a
      // direct call of the CDaemon version, not a virtual one that would come back here.
      return moxa_base::CDaemon::otherRequest(dae_request, dae_parm1, dae_parm2, dae_parm3, dae_parm3_size);
  }
}

// Returns 0 on each path, so the requester learns the outcome from the text alone.
int MorvaneDaemon::dumpLists(const void* data, int size) {
  ZenorCoreView* core = gpZenorCore.load();
  if (core == nullptr) {
    dae_inform_printf("%s", kNotReadyText);
    return 0;
  }
  std::string name = requestFileName(data, size);
  DumpTarget target = openDumpTarget(name);
  DumpFile dump;
  dump.owned = target.stream;
  if (dump.owned != nullptr) {
    dae_inform_printf(kDumpReply, name.c_str());
    dump.file.setFile(dump.owned);
  } else {
    // The lists still go out, to the daemon's own output (its log under
    // the controller), and the requester learns both facts.
    dae_inform_printf(kCannotOpen, name.c_str(), target.refusal.c_str());
    dae_inform_printf(kDumpElsewhere, standardOutputTarget().c_str());
    dump.file.setFile(stdout);
  }
  IFile* file = &dump.file;
  // A 0 is printed when there is no update control. The lock holders are read one after another,
  // so the lines need not show the same moment.
  pthread_t updHolder = gpUpdCtl != nullptr ? gpUpdCtl->getUpdateLock().getThreadId() : 0;
  dumpLine(file, "List pending mutexes:\n");
  dumpLine(file, "Update Control Thread ID: %lx\n", static_cast<unsigned long>(updHolder));
  dumpLine(file, "ZENOR lock ID (itsZENORLock): %lx\n", static_cast<unsigned long>(core->zenorLockHolder()));
  dumpLine(file, "ZENOR object lock ID (its_Lock): %lx\n",
           static_cast<unsigned long>(core->objectLockHolder()));
  dumpNames(file, *core, ZenorCoreView::kMgdRsrc, "\nTotal entries in Managed Resource list %d\n");
  dumpNames(file, *core, ZenorCoreView::kResourceGroups, "\nTotal entries in Resource Group list %d\n");
  dumpNames(file, *core, ZenorCoreView::kEquivalencies, "\nTotal entries in Equivalency list %d\n");
  dumpNames(file, *core, ZenorCoreView::kRelationships, "\nTotal entries in Relationship list %d\n");
  // Nodes do not go through dumpNames, because a node may have no name and its line also shows the
  // join state: with joined false it ends in "has not yet joined".
  auto nodes = core->dumpEntries(ZenorCoreView::kNodes);
  dumpLine(file, "\nTotal entries in Node list %d\n", static_cast<int>(nodes.size()));
  for (const auto& n : nodes)
    dumpLine(file, "Node Name: '%s' - has %sjoined\n", n.hasName ? n.name.c_str() : "(null)",
             n.joined ? "" : "not yet ");
  dumpLine(file, "\n");
  return 0;
}

// The checks go from the core to the master role to the engine. The first that fails sends its own
// text and ends the request before a file is opened.
int MorvaneDaemon::diagnose(const void* data, int size) {
  ZenorCoreView* core = gpZenorCore.load();
  if (core == nullptr) {
    dae_inform_printf("%s", kNotReadyText);
    return 0;
  }
  if (!core->isMaster()) {
    dae_inform_printf("%s", kNotMaster);
    return 0;
  }
  if (!gWEXAQ.load() || gpWEXA == nullptr) {
    dae_inform_printf("%s", kEngineNotReady);
    return 0;
  }
  std::string name = requestFileName(data, size);
  // Sent before the open, so a refused file gives this reply and then the reason. Unlike
  // dumpLists, there is no fallback to stdout here.
  dae_inform_printf(kDiagReply, name.c_str());
  DumpTarget target = openDumpTarget(name);
  DumpFile dump;
  dump.owned = target.stream;
  if (dump.owned == nullptr) {
    dae_inform_printf(kCannotOpen, name.c_str(), target.refusal.c_str());
    return 0;
  }
  dump.file.setFile(dump.owned);
  gpWEXA->getDiagnostics(kDiagAll, kDiagKind, &dump.file);
  IFile::fclose(&dump.file);
  dae_inform_printf("%s", kStored);
  return 0;
}

/*
 * Answers a resource manager framework: it makes a control point for a named resource class,
 * traces framework errors, writes the application list to a dump target, and keeps a process-wide
 * watch on the recovery manager's active version. Creation goes through a table that pairs class
 * names with factory functions, and a class already made is found again rather than built twice.
 * The watch sits in an atomic pointer that other code can read, starts empty of knowledge when no
 * session is available, and is then retried. The link and the group services are shared behind a
 * mutex each. Teardown order matters, because the watch may depend on a session owned here.
 */
#include "tessaly/TessalyRmcp.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>

#include <moxa_base/CDaemon.h>
#include <moxa_rmf/RMRccp.h>
#include <moxa_rmf/RMSession.h>
#include <qn/dump_target.h>

#include "tessaly/ApplicationClassDef.h"
#include "tessaly/ApplicationRccp.h"
#include "tessaly/ApplicationRcp.h"
#include "tessaly/ServiceIpClassDef.h"
#include "tessaly/ServiceIpRccp.h"
#include "tessaly/TessalyMessages.h"

namespace tessaly {

// The constructor does not set this pointer; the destructor clears it, and only when it still
// names the object being destroyed.
std::atomic<TessalyRmcp*> gpRmcp{nullptr};

moxa_rmf2v::RMRccp* initApplication(TessalyRmcp* rmcp) {
  return new ApplicationRccp(&ApplicationClassDef, rmcp, 0);
}

moxa_rmf2v::RMRccp* initServiceIP(TessalyRmcp* rmcp) {
  ServiceIpRccp::initStaticData();
  return new ServiceIpRccp(&ServiceIPClassDef, rmcp, 0);
}

// createRccpFrom compares these names exactly, so a new class needs a row here and a factory that
// returns a newly allocated control point.
const ResourceClassEntry resourceClasses[] = {
    {kApplicationClassName, initApplication},
    {kServiceIPClassName, initServiceIP},
};
// Taken from the array itself, so an added row is counted without a second edit.
const int numberOfClasses = static_cast<int>(sizeof resourceClasses / sizeof resourceClasses[0]);

TessalyRmcp::TessalyRmcp(const char* rmName, std::uint32_t version, const void* classes,
                         std::uint32_t classCount, std::uint32_t flags)
    : RMRmcpGbl(rmName, version, classes, classCount, flags) {
  if (pTrace != nullptr) pTrace->recordId(kCatInfo, 1, kTpRmcpCtorIn);
  if (pTrace != nullptr) pTrace->recordId(kCatInfo, 1, kTpRmcpCtorOut);
}

TessalyRmcp::~TessalyRmcp() {
  if (pTrace != nullptr) pTrace->recordId(kCatInfo, 1, kTpRmcpDtorIn);
  setLink(nullptr);  // no command arrives any more
  // No retry of the version watch reaches the framework while it stops.
  if (ActiveZenorVersion* watch = pActiveZenorVersion.load()) watch->stopRetrying();
  stop();
  cleanup();
  unregHarvester();  // nothing unless something registered it
  // The pointer is emptied before the object is deleted, so a load made from here on yields null
  // rather than a dead watch.
  delete pActiveZenorVersion.exchange(nullptr);
  // The watch may have been registered through this session, so the session goes only after the
  // watch is deleted.
  ownSession_.reset();
  TessalyRmcp* self = this;
  // Another instance published in the meantime stays in place. The copy in self is needed because
  // a failed exchange overwrites its first argument.
  gpRmcp.compare_exchange_strong(self, nullptr);
  if (pTrace != nullptr) pTrace->recordId(kCatInfo, 1, kTpRmcpDtorOut);
}

// A connection change is only traced; no state here depends on it.
void TessalyRmcp::connectionChanged(moxa_rmf2v::rm_conn_changed_t state) {
  if (pTrace != nullptr) pTrace->recordValue(kCatErrors, 1, kTpConnIn, static_cast<std::uint32_t>(state));
  if (pTrace != nullptr) pTrace->recordId(kCatErrors, 1, kTpConnOut);
}

// Looks the name up in the table, then returns the control point the class already has or calls
// the row's factory. On return either the pointer is set and *error is null, or the pointer is
// null and *error holds a package saying whether the class is unknown or its creation failed. The
// caller must pass a valid error address, since it is written unconditionally.
moxa_rmf2v::RMRccp* TessalyRmcp::createRccpFrom(const ResourceClassEntry* table, int count,
                                                const char* className, cu_error_t** error) {
  if (pTrace != nullptr) pTrace->recordId(kCatInfo, 1, kTpCreateRccpIn);
  moxa_rmf2v::RMRccp* rccp = nullptr;
  *error = nullptr;
  // strcmp must not get a null pointer; a null name is handled as an empty one and reported the
  // same way.
  const char* name = className != nullptr ? className : "";
  int row = -1;
  // The loop ends at the first match, so of two rows with the same name the earlier one counts.
  for (int i = 0; i < count && row < 0; ++i)
    if (std::strcmp(table[i].pName, name) == 0) row = i;
  if (row < 0) {
    *error = pkg_error(kErrIdClassUnknown, kMsgClassUnknown, "TessalyRmcp::createRCCP", nullptr, name);
  } else {
    // The classes publish process-wide state when they are made: a class
    // that has its control point keeps that one.
    rccp = findRccpByName(name);
    if (rccp == nullptr) {
      // Whatever a factory throws ends here, so the framework sees an error package and no
      // exception crosses createRCCP.
      try {
        rccp = table[row].pFunc(this);
      } catch (...) {
        rccp = nullptr;
        *error = pkg_error(kErrIdCreateFailed, kMsgClassInitFailed, "TessalyRmcp::createRCCP", nullptr, name);
      }
    }
  }
  if (pTrace != nullptr) pTrace->recordId(kCatInfo, 1, kTpCreateRccpOut);
  return rccp;
}

moxa_rmf2v::RMRccp* TessalyRmcp::createRCCP(char* className, cu_error_t** error) {
  return createRccpFrom(resourceClasses, numberOfClasses, className, error);
}

// Records the error first, because the severe level ends the process with abort and nothing could
// be traced afterwards. Other levels return to the caller.
void TessalyRmcp::asyncError(moxa_rmf2v::rm_async_error_level_t level, int errorId, cu_error_t* error) {
  if (pTrace != nullptr)
    pTrace->recordError(kCatErrors, 1, kTpAsyncError, error, "TessalyRmcp::asyncError",
                        static_cast<unsigned>(errorId), "");
  if (level == moxa_rmf2v::RM_ASYNC_ERROR_SEVERE) {
    std::fprintf(stderr, "%s: severe asynchronous error %d (errorLevel != RM_ASYNC_ERROR_SEVERE)\n",
                 kTessalyName, errorId);
    std::abort();
  }
}

// Prefers the framework's session and opens an own one only when there is none. A second call does
// nothing while a watch exists, be it registered or still retrying.
void TessalyRmcp::startZenorVersionControl() {
  if (pActiveZenorVersion.load() != nullptr) return;
  QUIVSessionV1* session = getRMSession();
  if (session == nullptr) {
    try {
      ownSession_ = std::make_unique<moxa_rmf::RMSession>();
      session = ownSession_.get();
    } catch (const std::exception& e) {
      if (pTrace != nullptr)
        pTrace->recordString(kCatErrors, 1, kTpInitStep, "no Tarn session for the version watch: %s",
                             e.what());
    }
  }
  try {
    // A missing session is turned into an exception so that it takes the same retry path as a
    // watch that could not be registered.
    if (session == nullptr) throw std::runtime_error("no Tarn session");
    setActiveZenorVersion(std::make_unique<ActiveZenorVersion>(session));
  } catch (const std::exception& e) {
    // No recovery manager serves its control class on this node (yet): the
    // classes answer from the unknown version meanwhile, which counts the
    // two levels they ask for as available, rather than the manager never
    // starting; the watch tries again until it holds. Said once in the
    // trace and on standard error, and once more when it holds.
    if (pTrace != nullptr)
      pTrace->recordString(kCatErrors, 1, kTpInitStep, "active version not watched yet: %s", e.what());
    std::fprintf(stderr, "%s: the recovery manager's active version is not watched yet (%s); trying again\n",
                 kTessalyName, e.what());
    // A watch without a session stands in, so readers of the global pointer find an object while
    // the retries go on.
    auto watch = std::make_unique<ActiveZenorVersion>(nullptr);
    // Taken before the move below empties the owner. The retry function keeps using this pointer,
    // which is why the destructor calls stopRetrying before it deletes the watch.
    ActiveZenorVersion* w = watch.get();
    setActiveZenorVersion(std::move(watch));
    w->retryUntilWatched(kVersionWatchRetry, [this, w] { return retryZenorVersionWatch(*w); });
  }
}

// One attempt of the retry: false asks for another, true ends it. An own session opened by an
// earlier attempt is kept and used again, so repeated failures to register do not open a new one
// each time.
bool TessalyRmcp::retryZenorVersionWatch(ActiveZenorVersion& watch) {
  QUIVSessionV1* session = getRMSession();
  if (session == nullptr) {
    if (ownSession_ == nullptr) {
      try {
        ownSession_ = std::make_unique<moxa_rmf::RMSession>();
      } catch (const std::exception&) {
        return false;  // moxad not reachable yet
      }
    }
    session = ownSession_.get();
  }
  if (!watch.tryRegister(session)) return false;
  if (pTrace != nullptr) pTrace->recordString(kCatInfo, 1, kTpInitStep, "active version watched");
  std::fprintf(stderr, "%s: the recovery manager's active version is watched\n", kTessalyName);
  return true;
}

// Takes ownership into the raw global pointer. The new watch is visible before the old one is
// deleted, so the pointer never names a deleted object.
void TessalyRmcp::setActiveZenorVersion(std::unique_ptr<ActiveZenorVersion> watch) {
  delete pActiveZenorVersion.exchange(watch.release());
}

namespace {

// write may accept only part of the text, so the rest is offered again. An error or a zero result
// drops what remains without a report.
void writeAll(int fd, const char* text, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, text, n);
    if (w <= 0) return;
    text += w;
    n -= static_cast<std::size_t>(w);
  }
}

void writeLine(int fd, const char* format, ...) __attribute__((format(printf, 2, 3)));
void writeLine(int fd, const char* format, ...) {
  char line[kDumpLineSize];
  va_list ap;
  va_start(ap, format);
  // The result is the length the whole text would have had, which can exceed the buffer; it serves
  // only to detect a format failure, and strlen measures what is really there.
  const int n = std::vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  if (n < 0) return;
  writeAll(fd, line, std::strlen(line));  // a longer line was cut to 499 characters
}

}  // namespace

// Without an application control point, or with one of another type, the cast gives null and the
// dump has no list.
void TessalyRmcp::dumpApplications(const char* fileName) {
  dumpApplicationsOf(dynamic_cast<ApplicationRccp*>(findRccpByName(kApplicationClassName)), fileName);
}

void TessalyRmcp::dumpApplicationsOf(ApplicationRccp* rccp, const char* fileName) {
  const std::string name = fileName != nullptr ? fileName : kDumpNoFile;
  ::dae_inform_printf(kDumpQueryText, name.c_str());
  qn::DumpTarget target = qn::openDumpTarget(name);
  int fd = -1;
  if (target.stream != nullptr) {
    // Lines go straight to the descriptor, bypassing the stream's buffer; the stream is kept only
    // to be closed at the end.
    fd = ::fileno(target.stream);
  } else {
    // The requester learns that the file was refused and why; the lists
    // still go out, to the daemon's own output (its log under moxad).
    ::dae_inform_printf(kDumpCannotOpen, name.c_str(), target.refusal.c_str());
    ::dae_inform_printf(kDumpElsewhere, qn::standardOutputTarget().c_str());
    fd = STDOUT_FILENO;
  }
  if (rccp != nullptr) {
    moxa_rmf2v::RMRcpList_MT& table = rccp->getLocalTable();
    // Held over both the total and the lines, so the count written first agrees with the entries
    // that follow.
    table.lock();
    writeLine(fd, kDumpTotalFormat, static_cast<int>(table.size()));
    for (moxa_rmf2v::RMRcp* r : table) {
      auto* app = static_cast<ApplicationRcp*>(r);
      writeLine(fd, kDumpLineFormat, app->getName().c_str(), static_cast<int>(app->getOpState()),
                app->getMoveState());
    }
    table.unlock();
  }
  // Closes only what was opened for this dump; standard output stays open for the daemon.
  if (target.stream != nullptr) std::fclose(target.stream);
}

// Replaces the link, or removes it when given null. The old one is destroyed on return, after the
// mutex is free, so one of its threads can still call hasLink while it ends.
void TessalyRmcp::setLink(std::unique_ptr<TessalyLink> link) {
  std::unique_ptr<TessalyLink> old;
  {
    qn::MutexLock lk(linkMu_);
    old = std::move(link_);
    link_ = std::move(link);
  }
  // Ended outside the lock: ending waits for the link's own threads.
}

bool TessalyRmcp::hasLink() {
  qn::MutexLock lk(linkMu_);
  return link_ != nullptr;
}

// Hands every caller the same object as long as somebody holds it. Only a weak reference stays
// here, so the services end with their last user and the next call makes new ones. make runs under
// the mutex, which keeps two simultaneous callers from each building a set. A null result is
// returned as it is, and the next call tries again.
std::shared_ptr<TessalyGroupServices> TessalyRmcp::useGroupServices(
    const std::function<std::shared_ptr<TessalyGroupServices>()>& make) {
  qn::MutexLock lk(groupServicesMu_);
  std::shared_ptr<TessalyGroupServices> live = groupServices_.lock();
  if (!live) {
    live = make();
    groupServices_ = live;
  }
  return live;
}

// Picks the node with the lowest number as leader: for nodes 3, 1 and 2 it is the id of node 1.
// Zero in lowest means no node seen yet. If the list yields no id, this node leads.
TessalyLocalVerUpd::TessalyLocalVerUpd(const TessalyRmcp* rmcp) : rmcp_(rmcp) {
  std::uint32_t lowest = 0;
  for (const auto& n : rmcp->getNodes()) {
    if (lowest == 0 || n.nodeNumber < lowest) {
      lowest = n.nodeNumber;
      leader_ = n.nodeId;
    }
  }
  if (leader_ == 0) leader_ = rmcp->getNodeId();
}

bool TessalyLocalVerUpd::isGroupMember(std::uint32_t nodeNumber) {
  for (const auto& n : rmcp_->getNodes())
    if (n.nodeNumber == nodeNumber) return true;
  // The own node counts as a member even when the node list does not name it.
  return nodeNumber == rmcp_->getNodeNumber();
}

}  // namespace tessaly

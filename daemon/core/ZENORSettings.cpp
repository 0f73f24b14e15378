// The core object's settings, gates, names and status text.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "morvane/shell/DaemonTrace.h"
#include "morvane/shell/Group.h"
#include "IString.h"
#include "morvane/shell/MorvaneDaemon.h"
#include "morvane/shell/TimeBlock.h"
#include "morvane/shell/UpdCtl.h"
#include "morvane/shell/Worker.h"
#include "morvane/shell/WorkBlock.h"
#include "morvane/core/ZENOR.h"
#include "morvane/shell/ZENORMigration.h"
#include "ZenorPublisher.h"
#include "ixo_handlers.h"
#include "moxa_base/CTraceManager.h"
#include "moxa_rmf/RMErrors.h"
#include "qn/bytes.h"

namespace {

constexpr std::uint32_t kTpPublishers = 455;
constexpr std::uint32_t kTpExcluded = 452;
constexpr std::uint32_t kTpOpFlags = 456;
constexpr std::uint32_t kTpLogicDeck = 453;
constexpr std::uint32_t kTpDeckLoaded = 458;
constexpr std::uint32_t kTpGetDeckLoaded = 459;
constexpr std::uint32_t kTpSelf = 839;
constexpr std::uint32_t kTpVerifyInc = 1209;
constexpr std::uint32_t kTpVerifyDec = 1210;
constexpr std::uint32_t kTpLog = 1010;
constexpr std::uint32_t kTpEventLog = 1011;
constexpr std::uint32_t kTpAuditLog = 139;
constexpr std::uint32_t kTpValidate = 2195;
constexpr std::uint32_t kTpValidateEnd = 2196;
constexpr std::uint32_t kTpValidateOk = 2200;
constexpr std::uint32_t kTpValidateErr = 2201;
// Work reason of the core object: enter the configuration (master).
constexpr int kReasonEnterConfig = 1;

// Guards its_StatusString, the one buffer that postStatus rebuilds for the whole process.
Ixo_Mutex its_postStatusLock;
IString its_StatusString;

}  // namespace

// Bit 4 takes precedence over bit 8: flags of 12 select the default deck, flags of 8 the kR3Deck
// one, and flags with neither bit leave the deck alone.
void ZENOR::setOperationalFlags(std::uint32_t flags) {
  if ((flags & 4u) != 0)
    setLogicDeck(kDefaultDeck);
  else if ((flags & 8u) != 0)
    setLogicDeck(kR3Deck);
  // Stored after the deck is set, so if setLogicDeck throws, the old flags remain in force.
  its_OperationalFlags.store(flags);
  if (pTrace != nullptr) pTrace->recordValue(kCatInfo, 2, kTpOpFlags, flags);
}

// Null and the empty string both clear the setting. validatePublisherList later passes an empty
// setting on as null.
void ZENOR::setEnablePublishers(const char* names) {
  its_Lock.lock();
  if (names != nullptr && *names != '\0')
    its_Publishers = names;
  else
    its_Publishers.clear();
  its_Lock.unlock();
  if (pTrace != nullptr)
    pTrace->recordString(kCatInfo, 2, kTpPublishers, "%s", names != nullptr && *names != '\0' ? names : " ");
}

std::string ZENOR::getEnablePublishers() {
  its_Lock.lock();
  std::string v = its_Publishers;
  its_Lock.unlock();
  return v;
}

void ZENOR::setLogicDeck(const char* path) {
  // The copy is made before the old path goes, so a failed copy leaves the
  // previous deck in place.
  char* copy = path != nullptr ? strdup(path) : nullptr;
  if (path != nullptr && copy == nullptr)
    throw moxa_rmf::RMOperError("ZENOR::setLogicDeck", __LINE__, __FILE__, "strdup", errno);
  its_Lock.lock();
  // Only the pointers change hands under the lock. Afterwards copy holds the old path, which is
  // freed outside the lock. Readers get a std::string from getLogicDeck, so none of them keeps the
  // freed pointer. A null path leaves no deck set.
  std::swap(copy, its_pDeck);
  its_Lock.unlock();
  std::free(copy);
  if (pTrace != nullptr) pTrace->recordString(kCatInfo, 2, kTpLogicDeck, "%s", path != nullptr ? path : "");
}

std::string ZENOR::getLogicDeck() {
  its_Lock.lock();
  std::string v = its_pDeck != nullptr ? its_pDeck : "";
  its_Lock.unlock();
  return v;
}

void ZENOR::setLogicDeckLoaded() {
  its_Lock.lock();
  its_LogicDeckLoaded = true;
  its_Lock.unlock();
  if (pTrace != nullptr) pTrace->recordId(kCatInfo, 1, kTpDeckLoaded);
}

bool ZENOR::getLogicDeckLoaded() {
  its_Lock.lock();
  bool v = its_LogicDeckLoaded;
  its_Lock.unlock();
  if (pTrace != nullptr) pTrace->recordValue(kCatInfo, 2, kTpGetDeckLoaded, v ? 1 : 0);
  return v;
}

Node* ZENOR::getSelf() const { return gpSelf.load(); }

void ZENOR::statusChanged() { postStatus(); }

void ZENOR::setSelf(Node* node) {
  gpSelf.store(node);
  if (pTrace != nullptr) pTrace->recordId(kCatInfo, 1, kTpSelf);
}

void ZENOR::setItsTime(const char* text) {
  // Text longer than the buffer is cut off and null becomes the empty string; the result is always
  // terminated.
  std::snprintf(its_Time, sizeof its_Time, "%s", text != nullptr ? text : "");
  its_Time_ptr = its_Time;
}

void ZENOR::setMyNodeName(const char* name) {
  its_Lock.lock();
  its_myNodeName = name != nullptr ? name : "";
  its_Lock.unlock();
}

void ZENOR::setMasterName(const char* name) {
  its_Lock.lock();
  its_MasterName = name != nullptr ? name : "";
  its_Lock.unlock();
}

std::string ZENOR::getMasterName() {
  its_Lock.lock();
  std::string v = its_MasterName;
  its_Lock.unlock();
  return v;
}

std::string ZENOR::getMyNodeName() {
  its_Lock.lock();
  std::string v = its_myNodeName;
  its_Lock.unlock();
  return v;
}

// The first gate that is closed decides the answer, so the order of the tests is the order of
// precedence. A node that is outside the configuration and also migrating gets CMD_TOO_EARLY, not
// CMD_MIGRATION_INPROCESS. A master ID of 0 counts as no master yet.
cmd_allowed_t ZENOR::cmdAllowed() const {
  if (!its_InConfig.load() || its_MasterID.load() == 0) return CMD_TOO_EARLY;
  if (!its_InConfigQuorum.load()) return CMD_NOT_INQUORUM;
  if (its_Disconnect.load() || its_UpdInvalid.load()) return CMD_REPLICATE_ERR;
  if (its_InMigration.load()) return CMD_MIGRATION_INPROCESS;
  return CMD_OK;
}

// The same gates in the same order but without the quorum test, for work that may go on without
// configuration quorum. A gate added to cmdAllowed usually belongs here too.
cmd_allowed_t ZENOR::cmdAllowed2() const {
  if (!its_InConfig.load() || its_MasterID.load() == 0) return CMD_TOO_EARLY;
  if (its_Disconnect.load() || its_UpdInvalid.load()) return CMD_REPLICATE_ERR;
  if (its_InMigration.load()) return CMD_MIGRATION_INPROCESS;
  return CMD_OK;
}

// Updates are for the master alone, while it is in the cluster. With checkValidOnly, only the
// validity of the replicated data is looked at beyond that. Otherwise cmdAllowed2 must agree and a
// session must be open; configuration quorum is not required, because cmdAllowed2 does not ask for
// it.
bool ZENOR::updAllowed(bool checkValidOnly) const {
  if (its_InCluster.load() == 0 || !its_Master.load()) return false;
  if (checkValidOnly) return !its_UpdInvalid.load();
  return cmdAllowed2() == CMD_OK && its_InSession.load();
}

// Compares with the active version, which can change while the daemon runs, so callers should ask
// each time instead of keeping the answer.
bool ZENOR::codeEnabled(std::uint32_t version) { return gActiveZENOR_VN.load() >= version; }

const char* ZENOR::getQuorumState(std::uint32_t v) {
  static const char* const names[] = {"HAS_QUORUM", "PENDING_QUORUM", "NO_QUORUM"};
  // The bound must equal the number of names, here 3. The two functions below follow the same
  // pattern with 4 and 8, so a new name needs its bound raised as well.
  return v < 3 ? names[v] : "UNKNOWN QUORUM STATE";
}

const char* ZENOR::getQuorumTypeStr(std::uint32_t v) {
  static const char* const names[] = {"NORMAL_MODE", "QUICK_STARTUP_MODE", "OLVEX_MODE", "BRASK_MODE"};
  return v < 4 ? names[v] : "UNKNOWN QUORUM TYPE";
}

const char* ZENOR::getCritRsrcProtMethodStr(std::uint32_t v) {
  static const char* const names[] = {"OVERRIDE_BY_CLASS_MODE",    "HARD_RESET_MODE",     "HALT_MODE",
                                      "HARD_RESET_WITH_SYNC_MODE", "HALT_WITH_SYNC_MODE", "NOOP_MODE",
                                      "RESTART_MOXA_MODE",         "DISABLE_MODE"};
  return v < 8 ? names[v] : "UNKNOWN CRITICAL RESOURCE PROTECTION METHOD";
}

std::uint16_t ZENOR::swap16(std::uint16_t v) { return qn::bytes::swap(v); }

std::uint32_t ZENOR::swap32(std::uint32_t v) { return qn::bytes::swap(v); }

bool ZENOR::isAFixedRsrc(const qn_resource_handle* handle) {
  // Only the low 16 bits of the header take part in the test. A null handle is not fixed.
  return handle != nullptr && (handle->header & 0xFFFFu & CU_RSRC_FIXED_BIT) != 0;
}

// Checks the names against the enabled publishers through gpPubM. Without a publisher manager
// there is no error and newList is left untouched.
cu_error_t* ZENOR::validatePublisherList(const char* names, char** newList, bool flag) {
  if (pTrace != nullptr) pTrace->recordString(kCatInfo, 1, kTpValidate, "%s", names != nullptr ? names : "");
  std::string enabled = getEnablePublishers();
  cu_error_t* error = nullptr;
  if (gpPubM != nullptr)
    error = gpPubM->validateConsumerList(names, enabled.empty() ? nullptr : enabled.c_str(), newList, flag);
  if (pTrace != nullptr) {
    // *newList is read here even when nothing was written to it, so the caller has to initialise
    // it, to null for instance.
    const char* result = newList != nullptr && *newList != nullptr ? *newList : "";
    pTrace->recordString(kCatInfo, 1, error != nullptr ? kTpValidateErr : kTpValidateOk, "%s", result);
    pTrace->recordId(kCatInfo, 1, kTpValidateEnd);
  }
  return error;
}

// Joins the subscriber names with blanks and has the result checked as a publisher list. The
// strings made here come from strdup and belong to the caller, to be released with free.
cu_error_t* ZENOR::validateSubscribers(const qn_array_t* array, char** newList) {
  if (array == nullptr || array->element_count == 0) {
    if (newList != nullptr) *newList = strdup("");
    return nullptr;
  }
  std::string joined;
  for (std::uint32_t i = 0; i < array->element_count; ++i) {
    const qn_structured_data* sd = array->elements[i].sd;
    const char* text = nullptr;
    // Only the first field of a row counts, and only if it is a string. Other rows add no text but
    // keep their separator: "A", a non-string row and "B" give "A  B" with two blanks.
    if (sd != nullptr && sd->element_count > 0 && sd->elements[0].data_type == QN_CHAR_PTR)
      text = sd->elements[0].value.str;
    if (i > 0) joined += ' ';
    if (text != nullptr) joined += text;
  }
  // Reached with a single row that had no text. The answer is then one blank, which sets it apart
  // from the empty string returned for an empty array.
  if (joined.empty()) {
    if (newList != nullptr) *newList = strdup(" ");
    return nullptr;
  }
  return validatePublisherList(joined.c_str(), newList, false);
}

void ZENOR::setExcludedNodes(const qn_array_t* array) {
  std::vector<qn_resource_handle> copy;
  // The new list is built before the lock is taken, skipping null handles, and then swapped in, so
  // readers see either the old list or the new one in full. A null array empties it.
  if (array != nullptr)
    for (std::uint32_t i = 0; i < array->element_count; ++i)
      if (array->elements[i].rh != nullptr) copy.push_back(*array->elements[i].rh);
  its_Lock.lock();
  its_ExcludedNodes.swap(copy);
  its_Lock.unlock();
  if (pTrace != nullptr) pTrace->recordValue(kCatInfo, 2, kTpExcluded, 0);
}

std::vector<qn_resource_handle> ZENOR::getExcludedNodes() {
  its_Lock.lock();
  std::vector<qn_resource_handle> v = its_ExcludedNodes;
  its_Lock.unlock();
  return v;
}

void ZENOR::log(const char* text) {
  if (pTrace != nullptr) pTrace->recordString(kCatInfo, 2, kTpLog, "%s", text != nullptr ? text : "");
}
void ZENOR::eventlog(const char* text) {
  if (pTrace != nullptr) pTrace->recordString(kCatInfo, 2, kTpEventLog, "%s", text != nullptr ? text : "");
}
void ZENOR::auditlog(const char* text) {
  if (pTrace != nullptr) pTrace->recordString(kCatAudit, 2, kTpAuditLog, "%s", text != nullptr ? text : "");
}

// Opens a round of verification: the count restarts at zero and the timer is the one that
// decVerifyCnt will cancel when the count drops back to zero. inVerify, verifyCnt and its_pRMCSDT
// change together under itsZENORLock.
void ZENOR::startVerify(TimeBlock* timer) {
  itsZENORLock.lock();
  inVerify = true;
  verifyCnt = 0;
  its_pRMCSDT = timer;
  itsZENORLock.unlock();
}

bool ZENOR::isVerifying() {
  itsZENORLock.lock();
  bool v = inVerify;
  itsZENORLock.unlock();
  return v;
}

std::uint32_t ZENOR::getVerifyCnt() {
  itsZENORLock.lock();
  std::uint32_t v = verifyCnt;
  itsZENORLock.unlock();
  return v;
}

// Counts only while a round is open, so a late call after the end changes nothing.
void ZENOR::incVerifyCnt() {
  itsZENORLock.lock();
  if (inVerify) {
    ++verifyCnt;
    if (pTrace != nullptr) pTrace->recordValue(kCatInfo, 2, kTpVerifyInc, verifyCnt);
  }
  itsZENORLock.unlock();
}

// Ends one verification. With a count of 2, the first call leaves 1 and just returns; the second
// reaches 0, closes the round, cancels the timer and schedules the step that enters the
// configuration.
void ZENOR::decVerifyCnt() {
  itsZENORLock.lock();
  if (!inVerify) {
    itsZENORLock.unlock();
    return;
  }
  // Never goes below zero, since the count is unsigned and would wrap around.
  if (verifyCnt > 0) --verifyCnt;
  TimeBlock* timer = nullptr;
  // The round closes only if the timer is still there and testTimer accepts it. Otherwise inVerify
  // stays true.
  if (verifyCnt == 0 && its_pRMCSDT != nullptr && gpTimerWorkerThread != nullptr &&
      gpTimerWorkerThread->testTimer(its_pRMCSDT, false)) {
    timer = its_pRMCSDT;
    // Clearing the pointer and inVerify under the lock means that only one thread can leave with
    // the timer, so it is cancelled once and the work is scheduled once.
    its_pRMCSDT = nullptr;
    inVerify = false;
  }
  // Copied under the lock because the trace below is written after its release.
  std::uint32_t count = verifyCnt;
  itsZENORLock.unlock();
  if (pTrace != nullptr) pTrace->recordValue(kCatInfo, 2, kTpVerifyDec, count);
  if (timer == nullptr) return;
  // The timer's reference and the work item's are taken and dropped with no
  // core lock held.
  gpTimerWorkerThread->cancelTimer(timer, false);
  // deleteResTime must follow cancelTimer, which still uses the timer. The scheduled work carries
  // kReasonEnterConfig, which tells the core object what to do when it runs.
  if (gpUpdCtl != nullptr) {
    gpUpdCtl->deleteResTime(timer);
    gpTimerWorkerThread->scheduleWork(gpUpdCtl->newResWork(this, kReasonEnterConfig), false);
  }
}

// Only replaces the pointer. A timer set before is not cancelled, so stopCFGSDT has to come first
// if one may be running.
void ZENOR::setCFGSDT(TimeBlock* timer) {
  itsZENORLock.lock();
  its_pCFGSDT = timer;
  itsZENORLock.unlock();
}

// The pointer is taken over under the lock and the timer cancelled after it, as in decVerifyCnt,
// so of two callers only one cancels. If testTimer does not accept the timer, the pointer stays
// and nothing happens.
void ZENOR::stopCFGSDT() {
  itsZENORLock.lock();
  TimeBlock* timer = its_pCFGSDT;
  bool pending =
      timer != nullptr && gpTimerWorkerThread != nullptr && gpTimerWorkerThread->testTimer(timer, false);
  if (pending) its_pCFGSDT = nullptr;
  itsZENORLock.unlock();
  if (!pending) return;
  gpTimerWorkerThread->cancelTimer(timer, false);
  if (gpUpdCtl != nullptr) gpUpdCtl->deleteResTime(timer);
}

// Only exactly 1 is "TRUE"; any other value, such as 2 or -1, gives "FALSE". Callers therefore
// convert their bool to 1 or 0.
const char* printBoolean(int value) { return value == 1 ? "TRUE" : "FALSE"; }

// Builds the whole status text from the present state. Values are fetched one by one through their
// getters, not under one common lock, so a change during the build can show in some lines and not
// in others.
std::string ZENOR::statusText() {
  IString s;
  s.setLimit(kStatusLimit);
  const int joined = its_pZENORgrp != nullptr ? its_pZENORgrp->getMemberCt() : 0;
  const std::uint64_t cvn = getOurCVN();
  const auto low = static_cast<unsigned>(cvn & 0xFFFFFFFFu);
  const auto high = static_cast<unsigned>(cvn >> 32);
  const std::string myName = getMyNodeName();
  const std::string masterName = getMasterName();
  const int total = getTotalNodeCnt();
  // True when the joined members are no more than half of all nodes although the node is in
  // quorum. With 4 nodes and 2 joined, 4 >= 4 holds; with 5 nodes and 3 joined, 5 >= 6 does not.
  const bool jeopardy = total >= 2 * joined && isInConfigQuorum();
  s.append("\n   My Node Name         : ").append(myName.c_str()).append("\n");
  s.append("   Master Node Name     : ").append(masterName.c_str());
  s.appendf(" (node number =  %u)\n", getMasterNodeNum());
  s.append("   Our IVN              : ")
      .append(gpZENORMigration != nullptr ? gpZENORMigration->getZENOR_IVN_STR() : "")
      .append("\n");
  // The version in force now (a migration or the peers' configuration
  // changes it after the start), not the text of the daemon's start.
  const std::uint32_t avn = gActiveZENOR_VN.load();
  const std::string avnText = avn == kDefaultActiveVersion ? std::string(kDefaultActiveVersionText)
                                                           : ZENORMigration::versionText(avn);
  s.append("   Our AVN              : ").append(avnText.c_str()).append("\n");
  // The low half is printed first, then the high half, then the low half again in parentheses. A
  // CVN of 0x0000000100000002 shows as 0000000200000001 (00000002).
  s.appendf("   Our CVN              : %08x%08x (%08x)\n", low, high, low);
  s.appendf("   Total Node Count     : %d\n", total);
  s.appendf("   Joined Member Count  : %d\n", joined);
  s.appendf("   Config Quorum Count  : %d\n", getQuorumCt());
  s.appendf("   Startup Quorum Count : %d\n", getStartupQuorumCt());
  s.append("   Operational Quorum State: ").append(getQuorumState(getOpQuorumState())).append("\n");
  s.append("   In Config Quorum     : ").append(printBoolean(isInConfigQuorum() ? 1 : 0)).append("\n");
  s.append("   In Config State      : ").append(printBoolean(isInConfig() ? 1 : 0)).append("\n");
  s.append("   In Jeopardy          : ").append(printBoolean(jeopardy ? 1 : 0));
  // The flag is stored as "invalid" but shown as "valid", so 0 and 1 are reversed here on purpose
  // of the label.
  s.append("\n   Replication valid    : ").append(printBoolean(getUpdInvalid() ? 0 : 1));
  s.append("\n   Disconnect           : ").append(printBoolean(getDisconnect() ? 1 : 0));
  s.append("\n   AsyncError           : ").append(printBoolean(getAsyncError() ? 1 : 0));
  s.append("\n   Mixed Endianness     : ").append(printBoolean(getMixedEndianness() ? 1 : 0));
  return s.c_str();
}

// Rebuilds the status text and hands it to the daemon. Before the core object exists there is
// nothing to show and the call returns at once.
void postStatus() {
  ZENOR* core = gpZENOR;
  if (core == nullptr) return;
  its_postStatusLock.lock();
  its_StatusString.setLimit(kStatusLimit);
  its_StatusString.clear();
  // statusText takes its_Lock for the names while its_postStatusLock is held, so the order is
  // its_postStatusLock first and a caller should not hold its_Lock.
  its_StatusString.append(core->statusText().c_str());
  // The text is shown verbatim: a "%" in a node name is no format directive.
  if (pRMDaemon != nullptr) pRMDaemon->setStatusString(its_StatusString.c_str());
  its_postStatusLock.unlock();
}

#include "morvane/wexa/CoreWexaHost.h"

#include <cstring>

#include "morvane/core/ZENOR.h"
#include "morvane/objects/RG.h"
#include "morvane/shell/DaemonTrace.h"
#include "morvane/shell/SysLog.h"
#include "morvane/shell/ZENOR_die.h"
#include "morvane/wexa/EngineNames.h"
#include "morvane/wexa/EngineTrace.h"
#include "morvane/wexa/WexaQueue.h"
#include "morvane/wexa/WexaWork.h"
#include "moxa_base/CTraceManager.h"
#include "qn/root_path.h"

namespace {
constexpr std::uint32_t kTpBridgeLine = 2300;
constexpr std::uint32_t kTpBridgeAudit = 2301;
constexpr std::uint32_t kTpQueueState = 2302;
constexpr int kTmplBadEngineAnswer = 16;
constexpr char kRevision[] = "1.1";
}  // namespace

std::string CoreWexaHost::clusterName() { return gMyClusterName; }

std::uint32_t CoreWexaHost::operationalFlags() {
  ZENOR* core = gpZENOR.load();
  return core != nullptr ? core->getOperationalFlags() : 0;
}

bool CoreWexaHost::codeEnabled(std::uint32_t version) { return ZENOR::codeEnabled(version); }

const ResBase* CoreWexaHost::defaultGroup() {
  ZENOR* core = gpZENOR.load();
  return core != nullptr ? core->getDefaultRG() : nullptr;
}

std::string CoreWexaHost::logicDeckPath() {
  ZENOR* core = gpZENOR.load();
  return qn::rootPath(core != nullptr ? core->getLogicDeck() : std::string(kDefaultDeck));
}

void CoreWexaHost::setLogicDeckLoaded() {
  if (ZENOR* core = gpZENOR.load()) core->setLogicDeckLoaded();
}

void CoreWexaHost::reportQueueState(unsigned state) {
  if (pTrace != nullptr) pTrace->recordValue(kCatInfo, 1, kTpQueueState, state);
}

void CoreWexaHost::log(const char* line) {
  if (pTrace != nullptr) pTrace->recordString(kCatInfo, 2, kTpBridgeLine, "%s", line);
}

void CoreWexaHost::auditlog(const char* line) {
  if (pTrace != nullptr) pTrace->recordString(kCatAudit, 2, kTpBridgeAudit, "%s", line);
}

void CoreWexaHost::badEngineAnswer(const char* detail) {
  const int length = detail != nullptr ? static_cast<int>(std::strlen(detail)) + 1 : 0;
  log_sysmsg(kTmplBadEngineAnswer, __FILE__, __LINE__, kRevision, 1, detail, length, nullptr);
}

void CoreWexaHost::systemLog(int entry) {
  log_sysmsg(entry, __FILE__, __LINE__, kRevision, 1, nullptr, 0, nullptr);
}

void CoreWexaHost::fatalStop(int code, const char* text) { ZENOR_die(code, __LINE__, __FILE__, text); }

void installWexaBridge() {
  installEngineNamer();
  installWexaWork();
  registerEngineTrace();
  setWexaqFactory([]() -> WEXAQ* {
    static CoreWexaHost host;
    return new WexaQueue(host);
  });
}

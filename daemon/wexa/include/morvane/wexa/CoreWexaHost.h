// The engine bridge's host in the daemon: the core object (gpZENOR) for the
// settings and the deck, the daemon's trace, the system log and the fatal
// exit. Each call reads gpZENOR afresh and does without while it is null.
//
// Thread safety: every call may be made from any thread.
#pragma once

#include "morvane/wexa/WexaHost.h"

class CoreWexaHost : public WexaHost {
 public:
  std::string clusterName() override;
  std::uint32_t operationalFlags() override;
  bool codeEnabled(std::uint32_t version) override;
  const ResBase* defaultGroup() override;
  std::string logicDeckPath() override;
  void setLogicDeckLoaded() override;
  void reportQueueState(unsigned state) override;
  void log(const char* line) override;
  void auditlog(const char* line) override;
  void badEngineAnswer(const char* detail) override;
  void systemLog(int entry) override;
  void fatalStop(int code, const char* text) override;
};

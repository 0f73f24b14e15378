// A bridge host for the benchmarks: says nothing, and reads the logic deck
// from `deckPath` (empty: none).
#pragma once

#include <string>

#include "morvane/wexa/WexaHost.h"

class QuietHost : public WexaHost {
 public:
  explicit QuietHost(std::string deckPath = {}) : deckPath_(std::move(deckPath)) {}
  std::string clusterName() override { return "bench"; }
  std::uint32_t operationalFlags() override { return 0x1F98; }
  bool codeEnabled(std::uint32_t) override { return true; }
  const ResBase* defaultGroup() override { return nullptr; }
  std::string logicDeckPath() override { return deckPath_; }
  void setLogicDeckLoaded() override {}
  void reportQueueState(unsigned) override {}
  void log(const char*) override {}
  void auditlog(const char*) override {}
  void badEngineAnswer(const char*) override {}
  void systemLog(int) override {}
  void fatalStop(int, const char*) override {}

 private:
  std::string deckPath_;
};

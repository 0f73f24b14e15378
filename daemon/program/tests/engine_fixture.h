// One daemon's core object on the in-process bus with the engine bridge
// installed as the program installs it, and the built logic deck under the
// temporary root. Mastership starts the engine (engineFollowsMastership);
// the queue thread ends before the core object goes.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>

#include "daemon_fixture.h"
#include "morvane/wexa/CoreWexaHost.h"
#include "morvane/wexa/WexaQueue.h"
#include "morvane/wexa/WexaWork.h"

namespace enginetest {

class EngineDaemonFixture : public updtest::DaemonNodeFixture {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    const fs::path bin = fs::path(dir_.file("")) / "usr/sbin/moxa/bin";
    fs::create_directories(bin);
    fs::copy_file(fs::path(QN_BUILT_DECK_DIR) / "ZENOR_LOGIC.QXT", bin / "ZENOR_LOGIC.QXT");
    installWexaBridge();
    masterChanged_ = &engineFollowsMastership;
    beforeCoreGoes_ = [this] {
      if (beforeEngineStops_) beforeEngineStops_();
      stopEngineQueueThread();
      if (afterEngineStops_) afterEngineStops_();
    };
    DaemonNodeFixture::SetUp();
    // The engine names its cluster after the domain, which the core object
    // takes from the control point (none here).
    std::snprintf(gMyClusterName, sizeof gMyClusterName, "%s", "Trio");
  }
  void TearDown() override {
    DaemonNodeFixture::TearDown();
    setWexaqFactory(nullptr);
    setWexaWorkHandler(nullptr);
    gMyClusterName[0] = '\0';
  }

  // Run before the queue thread ends, and once it has ended (before the
  // core object goes).
  std::function<void()> beforeEngineStops_;
  std::function<void()> afterEngineStops_;
};

}  // namespace enginetest

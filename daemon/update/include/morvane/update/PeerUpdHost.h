// UpdHost on the peer group: the controller's messages and state
// proposals go through the daemon's peer protocol (ZENORPeer), the member
// count comes from its provider, and the rest from the hooks given (the
// core object's answers, the timer worker, the saved-configuration name
// and the system log).
//
// Joins: preventJoin answers false while a join protocol runs, else marks
// joins held until allowJoin; the peer protocol reads joinsHeld() to hold a
// join proposal of its own back.
//
// Thread safety: as UpdHost; the hooks are set once, before use.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "morvane/update/UpdHost.h"

class ZENORPeer;
class GroupProvider;

class PeerUpdHost : public UpdHost {
 public:
  struct Hooks {
    std::function<bool()> isMaster;
    std::function<bool(bool)> updAllowed;
    std::function<bool()> inConfigQuorum;
    std::function<bool()> getUpdInvalid;
    std::function<void(WorkBlock*)> schedule;
    std::function<std::string()> savedConfigBase;
    std::function<void(const std::string&)> log;
  };
  // `peer` and `provider` must outlive the host.
  PeerUpdHost(ZENORPeer* peer, GroupProvider* provider, Hooks hooks);

  bool isMaster() override;
  bool updAllowed(bool internal) override;
  bool inConfigQuorum() override;
  bool getUpdInvalid() override;
  int providerCount() override;
  bool preventJoin() override;
  void allowJoin() override;
  void sendState(std::uint64_t version) override;
  bool sendDeltas(const void* data, std::uint32_t length) override;
  void scheduleWork(WorkBlock* work) override;
  std::string savedConfigBase() override;
  void logRegistryFailure(const std::string& cause) override;

  bool joinsHeld() const { return held_.load(); }

 private:
  ZENORPeer* peer_;
  GroupProvider* provider_;
  Hooks hooks_;
  std::atomic<bool> held_{false};
};

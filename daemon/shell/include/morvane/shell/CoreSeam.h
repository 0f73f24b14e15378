// What the process shell needs of the core object, until the core object is
// built: whether the daemon has joined the peer group and through which
// provider, whether this node is the master, and what the list dump reads.
//
// gpZenorCore is null until the init thread's core factory has made the core
// object; it is set once and never cleared while the daemon runs.
#pragma once

#include <pthread.h>

#include <atomic>
#include <string>
#include <vector>

#include "morvane/shell/Group.h"

class ZenorCoreView {
 public:
  // One object of a list as the dump shows it.
  struct DumpEntry {
    std::string name;
    bool hasName = true;   // nodes: false shows "(null)"
    int invalidCount = 0;  // resource groups
    bool joined = false;   // nodes
  };
  enum DumpList { kMgdRsrc, kResourceGroups, kEquivalencies, kRelationships, kNodes };

  virtual ~ZenorCoreView() = default;
  virtual bool isJoined() const = 0;
  virtual Provider* getProvider() = 0;
  virtual bool isMaster() const = 0;
  // Holders of the core object's two locks (0: none).
  virtual pthread_t zenorLockHolder() const = 0;
  virtual pthread_t objectLockHolder() const = 0;
  // The objects of one list, read under the list's lock.
  virtual std::vector<DumpEntry> dumpEntries(DumpList list) const = 0;
};

extern std::atomic<ZenorCoreView*> gpZenorCore;

// Makes the core object and runs its start-up configuration on the init
// thread; returns the core object (may be null: no core object yet). The
// default factory makes none.
using ZenorCoreFactory = ZenorCoreView* (*)(void* rmcp);
void setZenorCoreFactory(ZenorCoreFactory factory);
ZenorCoreFactory zenorCoreFactory();

// What the automation would do: a simulation of steps of events (a node or
// resource going online, offline or failing) against the engine's current
// state. The run saves the engine's complete state, feeds the events in step
// by step, lets the engine evaluate after each, records every order it gives
// instead of carrying it out, feeds the effect of each order back as if it
// had been carried out, and finally brings the saved state back.
//
// Safety: the live state is only changed once the engine has verified its
// snapshot; a snapshot that fails ends the run before any event is fed in
// (the engine then refuses every change, so the live state stays as it was).
// The restore brings the verified snapshot back as the live model: no pass of
// the engine runs over the restored state, so it stays exactly as it was
// before the run (its agent queue included). Passes are bounded.
// Nothing is carried out and nothing is published: the engine's publishing
// and request callbacks are not called during the run.
//
// Locking: the run holds the engine lock (mode 2) from start to end; the
// queue thread's sequences wait for it.
//
// Thread safety: any thread that does not hold the engine lock; one run at
// a time per bridge (the lock serialises runs).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <vector>

#include "morvane/classes/StateRecords.h"
#include "morvane/wexa/WexaRc.h"
#include "wexae.h"

class ResBase;
class WexaBridge;

class WexaSimulation {
 public:
  // 0 no run; 1 the current step is being evaluated; 2 it settled; 3 the run
  // is ending. Read by the bridge's callbacks that must not act while a run
  // goes on.
  static std::atomic<unsigned> simulationMode;
  static bool simulating() { return simulationMode.load() != 0; }

  // At most this many engine passes per run; a run that has not settled by
  // then ends as if it had (log "Simulation pass limit reached"), the
  // engine restored as after any run.
  static constexpr unsigned kMaxPasses = 256;
  unsigned maxPasses = kMaxPasses;

  explicit WexaSimulation(WexaBridge& bridge);

  // Finds a daemon object by class ("Quor.PeerNode", "Quor.ResourceGroup",
  // any other: a managed resource), name and node name (empty: none).
  // Defaults to the core object's lists.
  std::function<ResBase*(const std::string& cls, const std::string& name, const std::string& node)>
      findObject;
  // The snapshot file (a system path, resolved under the path root).
  std::string snapshotPath = "/var/qn/WEXA";

  // Input actions: 1 and 2 an operator's online and offline request (with
  // the entry's source), 5 failed offline, 6 online, 7 offline (nothing for
  // groups), 8 the resource marked busy; moves and locks (3, 4) are not
  // simulated.
  // Runs `entries` (input: names "class:name:ignored"); on return the list
  // holds the recorded orders {engine name, step, 5 failed, 6 online,
  // 7 offline or reset, 0 other}. RC_NOGO when the engine lock could not be
  // had or the snapshot failed: the list is then left as it was.
  WEXA_RC startSimulation(std::list<SimulationEntry>* entries, bool noEval);

  unsigned passes() const { return passes_; }
  bool passLimitReached() const { return limitReached_; }

 private:
  struct Entry {
    std::string name;
    std::uint32_t step;
    std::uint32_t action;
    std::string source;
  };
  void nextSimulationStep();
  void inject(const Entry& e);
  void enterRequest(const Entry& e, Ixo_Int value);
  // Takes every order of the agent queue into the output; whether any came.
  bool drainOrders();
  void generateSimOrder(const std::string& name, std::uint32_t action, bool feedBack);
  void endRun();
  void pushInput(Entry e);
  Entry popInput();

  WexaBridge& bridge_;
  std::uint32_t step_ = 0, maxStep_ = 0;
  std::vector<Entry> input_;  // a heap: the smallest step first
  std::vector<Entry> output_;
  std::list<char*> loopProtection_;
  unsigned passes_ = 0;
  bool limitReached_ = false;
};

// What the control class "Quor.ZENORControl" lends the core object and the
// rooms below the resource classes. The class's control point installs its
// port when it is made and takes it out when it goes; until then every use
// is skipped.
//
// Through the port the object registry gives a managed resource that is
// entered its own row of the replicated cleanup list, the timer worker
// writes a prepared cleanup list (work reason 10 of the core object), the
// start-up load applies the stored settings of the class, and the peer
// protocol and the engine bridge write the cluster-state word the class
// reports as "Automating".
//
// Thread safety: installed before commands are served and read from any
// thread; every operation may be called from any thread. Lock order: the
// cleanup list's lock before the registry's list locks and an object's
// lock (updateResourceReplicationState runs before ZENOR::enqueue takes its
// list lock).
#pragma once

#include <cstdint>

#include "moxa_rmf/qn_value.h"

class ResBase;

class ControlClassPort {
 public:
  virtual ~ControlClassPort() = default;
  // Gives `res` (a managed resource) its own copy of its cleanup-list row,
  // or clears it when the list has none.
  virtual void updateResourceReplicationState(ResBase* res) = 0;
  // Writes a cleanup-list array the class prepared (taken: freed there) as
  // one internal update. May block in the update controller.
  virtual void saveStateReplication(void* array) = 0;
  // Applies every stored setting of the class to the core object.
  virtual void readClassAttr() = 0;
  // mode 0 replaces the word; 1 takes the value's bits above the low four
  // and keeps the old low four; 2 takes the value's low four bits only.
  virtual void setClusterState(std::uint32_t value, int mode) = 0;
  // Replaces only the bits of `mask` with those of `bits`, in one step, so
  // that writers of different bits (the engine queue's state, the engine's
  // summary, the configuration quorum) never undo each other.
  virtual void updateClusterStateBits(std::uint32_t mask, std::uint32_t bits) = 0;
  virtual std::uint32_t getClusterState() = 0;
};

// Frees a cleanup-list array of the class's form: an array of structured
// values each made as one block (RMMakeSdImm).
void freeStateReplicationArray(qn_array_t* array);

// Null uninstalls.
void setControlClassPort(ControlClassPort* port);
ControlClassPort* controlClassPort();

// The cluster-state word's parts: the engine queue's state (low four
// bits), the engine's summary of the cluster (empty, invalid reference,
// automating, uninitialised resources) and the bit that says the peer
// group reaches the configuration quorum (written on the master after each
// membership change).
inline constexpr std::uint32_t kClusterStateQueue = 0xf;
inline constexpr std::uint32_t kClusterStateEngine = 0x10 | 0x20 | 0x40 | 0x100;
inline constexpr std::uint32_t kClusterStateConfigQuorum = 0x200;

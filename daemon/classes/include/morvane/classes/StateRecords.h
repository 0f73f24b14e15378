// Small value records of the object model: the replicated automation state
// of a resource, subscription entries, simulation steps and the typed
// request of an action's command group.
#pragma once

#include <cstdint>
#include <list>

#include <cu_handle.h>

class QUIVRequestRootV1;

// The automation state of one resource as the rules-engine bridge last saw
// it. 32 bytes; a plain value.
class StateReplication {
 public:
  StateReplication() = default;
  StateReplication(const qn_resource_handle& rh, std::uint32_t observed, std::uint32_t desired,
                   std::uint32_t f)
      : rsrcHndl(rh), observedState(observed), desiredState(desired), flag(f) {}
  void clone(const StateReplication& other) { *this = other; }
  void erase() { *this = StateReplication(); }
  bool isNull() const;
  bool operator!=(const StateReplication& other) const;
  // The trace text, bounded by `size`; returns what snprintf returns.
  int toString(char* buffer, int size) const;

  qn_resource_handle rsrcHndl = {0, 0, 0, 0, 0};
  std::uint32_t observedState = 0;
  std::uint32_t desiredState = 0;
  std::uint32_t flag = 0;
};
static_assert(sizeof(StateReplication) == 32, "a state replication record is 32 bytes");

class StateRepList : public std::list<StateReplication> {
 public:
  // The first entry with that handle, else end().
  iterator findRH(const qn_resource_handle& rh);
};

inline constexpr int kConsumerLength = 20;

struct subscription {
  subscription() { clear(); }
  void clear();
  subscription& operator=(const subscription& other);
  subscription(const subscription& other) { *this = other; }
  // Equal consumers and families; the filter and the operation do not count.
  bool operator==(const subscription& other) const;

  char Consumer[kConsumerLength];
  std::uint32_t EventFamily;
  std::uint64_t EventFilter;
  std::uint32_t InternalOperation;
};

// One step of a simulation run. Owns its texts.
class SimulationEntry {
 public:
  SimulationEntry(const char* name, std::uint32_t step, std::uint32_t action);
  SimulationEntry(const char* name, std::uint32_t step, std::uint32_t action, const char* source);
  SimulationEntry(const char* name, std::uint32_t step, std::uint32_t priority, std::uint32_t action,
                  const char* source);
  SimulationEntry(const char* name, std::uint32_t step, std::uint32_t priority, std::uint32_t action,
                  const char* source, const char* nodeName);
  SimulationEntry(const SimulationEntry& other) { clone(other); }
  SimulationEntry& operator=(const SimulationEntry& other) {
    clone(other);
    return *this;
  }
  ~SimulationEntry();
  void clone(const SimulationEntry& other);
  std::uint32_t size() const;
  std::uint32_t sizeAsOutput() const;
  // The highest step sorts first.
  friend bool operator<(const SimulationEntry& a, const SimulationEntry& b) {
    return a.stepnumber > b.stepnumber;
  }

  char* name = nullptr;
  std::uint32_t stepnumber = 0;
  std::uint32_t priority = 0;
  std::uint32_t action = 0;
  char* source = nullptr;
  char* nodeName = nullptr;
};

// One request of an action's command group, with its request kind.
class typedObject_t {
 public:
  typedObject_t(std::uint32_t t, QUIVRequestRootV1* o) : type(t), object(o) {}
  // Deletes the request for the kinds 1 to 8; other kinds stay.
  void eraseRequest();

  std::uint32_t type;
  QUIVRequestRootV1* object;
};

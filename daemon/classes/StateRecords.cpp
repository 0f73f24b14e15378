/*
 * Small records for replicated resource state, event subscriptions, simulation steps and typed
 * requests, with their comparing, copying and freeing. Handles are compared through
 * cu_rsrcs_are_same. A simulation entry owns private copies of its texts, any of which may be
 * null.
 */
#include "morvane/classes/StateRecords.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "tarn/QUIVRequests.h"

bool StateReplication::isNull() const {
  return rsrcHndl.header == 0 && rsrcHndl.id1 == 0 && rsrcHndl.id2 == 0 && rsrcHndl.id3 == 0 &&
         rsrcHndl.id4 == 0 && observedState == 0 && desiredState == 0 && flag == 0;
}

bool StateReplication::operator!=(const StateReplication& o) const {
  return cu_rsrcs_are_same(&rsrcHndl, &o.rsrcHndl) == 0 || observedState != o.observedState ||
         desiredState != o.desiredState || flag != o.flag;
}

// Returns what snprintf returns: the length of the full text, which can exceed the buffer while
// the text written is cut short. An unusable buffer gives 0.
int StateReplication::toString(char* buffer, int size) const {
  if (buffer == nullptr || size <= 0) return 0;
  return std::snprintf(buffer, static_cast<std::size_t>(size),
                       "SR: this=0x%lx RH=0x%lx %lx %lx %lx flag=0x%lx",
                       reinterpret_cast<unsigned long>(this), static_cast<unsigned long>(rsrcHndl.id1),
                       static_cast<unsigned long>(rsrcHndl.id2), static_cast<unsigned long>(rsrcHndl.id3),
                       static_cast<unsigned long>(rsrcHndl.id4), static_cast<unsigned long>(flag));
}

// Searches from the front and returns the first match, or end() if there is none, so callers must
// test before using the result.
StateRepList::iterator StateRepList::findRH(const qn_resource_handle& rh) {
  for (auto it = begin(); it != end(); ++it) {
    if (cu_rsrcs_are_same(&it->rsrcHndl, &rh) != 0) return it;
  }
  return end();
}

void subscription::clear() {
  std::memset(Consumer, 0, sizeof Consumer);
  EventFamily = 0;
  EventFilter = 0;
  InternalOperation = 0;
}

subscription& subscription::operator=(const subscription& o) {
  std::memcpy(Consumer, o.Consumer, sizeof Consumer);
  EventFamily = o.EventFamily;
  EventFilter = o.EventFilter;
  InternalOperation = o.InternalOperation;
  return *this;
}

// The filter and the internal operation are not compared, so subscriptions that differ only in
// these are equal.
bool subscription::operator==(const subscription& o) const {
  return std::strncmp(Consumer, o.Consumer, sizeof Consumer) == 0 && EventFamily == o.EventFamily;
}

namespace {
char* dupText(const char* s) {
  if (s == nullptr) return nullptr;
  char* copy = strdup(s);
  if (copy == nullptr) throw std::bad_alloc();
  return copy;
}
std::uint32_t lengthOf(const char* s) { return s != nullptr ? std::strlen(s) : 0; }
}  // namespace

// The shorter constructors all delegate to the longest one. Without a priority argument the
// priority is 0, and the third argument is then the action, not the priority.
SimulationEntry::SimulationEntry(const char* n, std::uint32_t step, std::uint32_t a)
    : SimulationEntry(n, step, 0, a, nullptr, nullptr) {}
SimulationEntry::SimulationEntry(const char* n, std::uint32_t step, std::uint32_t a, const char* src)
    : SimulationEntry(n, step, 0, a, src, nullptr) {}
SimulationEntry::SimulationEntry(const char* n, std::uint32_t step, std::uint32_t prio, std::uint32_t a,
                                 const char* src)
    : SimulationEntry(n, step, prio, a, src, nullptr) {}
SimulationEntry::SimulationEntry(const char* n, std::uint32_t step, std::uint32_t prio, std::uint32_t a,
                                 const char* src, const char* node)
    : name(dupText(n)),
      stepnumber(step),
      priority(prio),
      action(a),
      source(dupText(src)),
      nodeName(dupText(node)) {}

SimulationEntry::~SimulationEntry() {
  std::free(name);
  std::free(source);
  std::free(nodeName);
}

// Copies first, then frees the old texts, so cloning from itself is safe.
void SimulationEntry::clone(const SimulationEntry& o) {
  if (this == &o) return;
  // dupText may throw, so no field is touched until all three copies exist.
  char* n = dupText(o.name);
  char* s = dupText(o.source);
  char* nn = dupText(o.nodeName);
  std::free(name);
  std::free(source);
  std::free(nodeName);
  name = n;
  source = s;
  nodeName = nn;
  stepnumber = o.stepnumber;
  priority = o.priority;
  action = o.action;
}

// Text lengths leave out the terminating zero, and a null text counts as 0: a name of three
// characters with no source or node gives 27.
std::uint32_t SimulationEntry::size() const {
  return 24 + lengthOf(name) + lengthOf(source) + lengthOf(nodeName);
}

std::uint32_t SimulationEntry::sizeAsOutput() const { return 12 + lengthOf(name); }

void typedObject_t::eraseRequest() {
  // Only types 1 to 8 have their object deleted here; for others the pointer is left as it is.
  // Clearing the pointer afterwards makes a second call harmless.
  if (type >= 1 && type <= 8 && object != nullptr) {
    delete object;
    object = nullptr;
  }
}

/*
 * Holds the move state of a resource and converts it to and from one packed word, in which the
 * state, six flags and an order number each have their own bits. The move target is not part of
 * that word and travels beside it as a handle. To show the target by name, the text functions call
 * a replaceable namer: the installed one, else the default, which names nothing.
 */
#include "morvane/classes/MoveState.h"

#include <atomic>
#include <cstdio>

namespace {

bool noNamer(const qn_resource_handle*, std::string*) { return false; }

std::atomic<zenor_movestate_t::TargetNamer> gDefaultNamer{&noNamer};
std::atomic<zenor_movestate_t::TargetNamer> gNamer{nullptr};

}  // namespace

void zenor_movestate_t::setDefaultTargetNamer(TargetNamer namer) {
  gDefaultNamer.store(namer != nullptr ? namer : &noNamer);
}

void zenor_movestate_t::setTargetNamer(TargetNamer namer) { gNamer.store(namer); }

void zenor_movestate_t::set(const zenor_movestate_t& other) {
  moveState = other.moveState;
  hasMovePrepare = other.hasMovePrepare;
  hasMoveComplete = other.hasMoveComplete;
  hasMoveCancel = other.hasMoveCancel;
  hasCleanup = other.hasCleanup;
  isIneligible = other.isIneligible;
  isDirty = other.isDirty;
  order = other.order;
  target = other.target;
}

// Unpacks what toInt packs. A null handle clears the target to zeros, which TargetNameAsString
// reports as no target.
void zenor_movestate_t::set(unsigned packed, const qn_resource_handle* t) {
  moveState = static_cast<qn_movestate_t>(packed & kMsStateMask);
  hasMovePrepare = (packed & kMsMovePrepare) != 0;
  hasMoveComplete = (packed & kMsMoveComplete) != 0;
  hasMoveCancel = (packed & kMsMoveCancel) != 0;
  hasCleanup = (packed & kMsCleanup) != 0;
  isIneligible = (packed & kMsIneligible) != 0;
  isDirty = (packed & kMsDirty) != 0;
  order = static_cast<std::uint8_t>((packed & kMsOrderMask) >> kMsOrderShift);
  if (t != nullptr) {
    target = *t;
  } else {
    target = {0, 0, 0, 0, 0};
  }
}

std::uint32_t zenor_movestate_t::getNonState() const {
  std::uint32_t v = 0;
  if (hasMovePrepare) v |= kMsMovePrepare;
  if (hasMoveComplete) v |= kMsMoveComplete;
  if (hasMoveCancel) v |= kMsMoveCancel;
  if (hasCleanup) v |= kMsCleanup;
  if (isIneligible) v |= kMsIneligible;
  if (isDirty) v |= kMsDirty;
  // The mask comes after the shift, so an order too large for its field loses its high bits
  // instead of spilling into the flags.
  v |= (static_cast<std::uint32_t>(order) << kMsOrderShift) & kMsOrderMask;
  return v;
}

std::uint32_t zenor_movestate_t::toInt() const {
  return getNonState() | (static_cast<std::uint32_t>(moveState) & kMsStateMask);
}

std::uint32_t zenor_movestate_t::toInt_StateAndHasCleanup() const {
  return getNonState() | (static_cast<std::uint32_t>(moveState) & (kMsStateMask | kMsCleanup));
}

// The target is not compared: two states that differ only there are equal.
bool zenor_movestate_t::operator==(const zenor_movestate_t& o) const {
  return moveState == o.moveState && hasMovePrepare == o.hasMovePrepare &&
         hasMoveComplete == o.hasMoveComplete && hasMoveCancel == o.hasMoveCancel &&
         hasCleanup == o.hasCleanup && isIneligible == o.isIneligible && isDirty == o.isDirty &&
         order == o.order;
}

std::string zenor_movestate_t::TargetAsString() const {
  char buf[96];
  // The header is printed as two halves, low half first: 0x00020001 gives 0x0001 0x0002.
  std::snprintf(buf, sizeof buf, "0x%4.4lx 0x%4.4lx 0x%8.8lx 0x%8.8lx 0x%8.8lx 0x%8.8lx",
                static_cast<unsigned long>(target.header & 0xFFFF),
                static_cast<unsigned long>(target.header >> 16), static_cast<unsigned long>(target.id1),
                static_cast<unsigned long>(target.id2), static_cast<unsigned long>(target.id3),
                static_cast<unsigned long>(target.id4));
  return buf;
}

std::string zenor_movestate_t::TargetNameAsString() const {
  // Only the four ids decide whether there is a target; the header is ignored.
  if (target.id1 == 0 && target.id2 == 0 && target.id3 == 0 && target.id4 == 0) {
    return kMoveTargetNone;
  }
  std::string name;
  // Loaded once into a local, so the pointer tested for null is the one called, even if another
  // thread changes the namer in between.
  TargetNamer namer = gNamer.load();
  if (namer == nullptr) namer = gDefaultNamer.load();
  if (!namer(&target, &name)) return kMoveTargetUnresolved;
  return name;
}

#include "morvane/wexa/NodeSlots.h"

NodeMask NodeMask::all() {
  NodeMask m;
  m.words.fill(static_cast<Ixo_Int>(0xFFFFFFFFu));
  return m;
}

std::uint32_t NodeSlots::bitOf(int slot) {
  const int r = slot % 32;
  return r == 0 ? 0x80000000u : (1u << (r - 1));
}

int NodeSlots::slotOf(const Node* node) const {
  if (node == nullptr) return 0;
  for (int s = kFirstSlot; s <= kLastSlot; ++s)
    if (slots_[s] == node) return s;
  return 0;
}

int NodeSlots::assign(Node* node) {
  if (node == nullptr) return 0;
  // Its own slot first: a node defined again after a lower slot was freed
  // would otherwise sit in two slots, and the one left behind would outlive
  // the node once it is deleted.
  if (const int own = slotOf(node); own != 0) return own;
  for (int s = kFirstSlot; s <= kLastSlot; ++s) {
    if (slots_[s] == nullptr) {
      slots_[s] = node;
      return s;
    }
  }
  return 0;
}

int NodeSlots::release(const Node* node) {
  const int s = slotOf(node);
  if (s != 0) slots_[s] = nullptr;
  return s;
}

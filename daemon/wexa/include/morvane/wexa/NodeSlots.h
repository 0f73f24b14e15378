// Engine node slots and node masks.
//
// Each node the engine knows gets a slot from 1 to 159; slot s lies in block
// s / 32 (0 to 4) and owns one bit of that block's word: slot s with
// r = s mod 32 between 1 and 31 has bit 2^(r-1), and the first slot of
// blocks 1 to 4 (32, 64, 96, 128) has bit 0x80000000, the one bit no other
// slot of its block uses. A resource's node mask holds five words, word b
// the bits of its nodes in block b.
//
// Thread safety: none of its own; the bridge uses the table under the
// engine lock.
#pragma once

#include <array>
#include <cstdint>

#include "wexae_types.h"

class Node;

struct NodeMask {
  std::array<Ixo_Int, 5> words{};
  static NodeMask all();
  friend bool operator==(const NodeMask&, const NodeMask&) = default;
};

class NodeSlots {
 public:
  static constexpr int kFirstSlot = 1;
  static constexpr int kLastSlot = 159;
  static constexpr int kSlotCount = 162;

  static int blockOf(int slot) { return slot / 32; }
  static std::uint32_t bitOf(int slot);

  // The node's slot: its own when it has one, else the first free one from
  // 1 up (now its own). 0 when every slot up to 159 is taken.
  int assign(Node* node);
  // Frees the node's slot; 0 when it had none, else the slot it had.
  int release(const Node* node);
  // The node's slot, 0 when it has none.
  int slotOf(const Node* node) const;
  Node* at(int slot) const { return slot >= 0 && slot < kSlotCount ? slots_[slot] : nullptr; }

 private:
  std::array<Node*, kSlotCount> slots_{};
};

// A set of pointers in one open-addressed room: the decision step's "tops
// already decided" set, filled with a few thousand tops every decision.
//
// Why: a node-based hashed set asked the C library for a block per top and
// a bucket array per decision, tens of thousands of small blocks on the way
// to rest. This one keeps its room from one use to the next (clear() only
// empties it) and allocates when it grows, which a steady cluster stops
// doing after its first decision.
//
// Linear probing over a power of two slots, at most half taken; null is
// never a member. No erase: the set is filled, read and cleared.
//
// Thread safety: none; the engine lock guards the decision step.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace wexae::decide {

class PointerSet {
 public:
  // True when `p` was not in the set (it is now).
  bool insert(const void* p) {
    if (2 * (count_ + 1) > slots_.size()) grow();
    std::size_t i = slotOf(p);
    while (slots_[i] != nullptr) {
      if (slots_[i] == p) return false;
      i = (i + 1) & (slots_.size() - 1);
    }
    slots_[i] = p;
    ++count_;
    return true;
  }
  std::size_t count(const void* p) const {
    if (count_ == 0) return 0;
    for (std::size_t i = slotOf(p); slots_[i] != nullptr; i = (i + 1) & (slots_.size() - 1)) {
      if (slots_[i] == p) return 1;
    }
    return 0;
  }
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // Empties the set; the room stays.
  void clear() {
    if (count_ == 0) return;
    std::fill(slots_.begin(), slots_.end(), nullptr);
    count_ = 0;
  }

 private:
  std::size_t slotOf(const void* p) const {
    const auto v = reinterpret_cast<std::uintptr_t>(p);
    return static_cast<std::size_t>((v * 0x9E3779B97F4A7C15ULL) >> 20) & (slots_.size() - 1);
  }
  void grow() {
    std::vector<const void*> old(slots_.empty() ? 64 : 2 * slots_.size(), nullptr);
    old.swap(slots_);
    count_ = 0;
    for (const void* p : old) {
      if (p != nullptr) insert(p);
    }
  }
  std::vector<const void*> slots_;
  std::size_t count_ = 0;
};

}  // namespace wexae::decide

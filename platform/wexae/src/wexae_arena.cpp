// A model's room for small objects (wexae_arena.h).
#include "wexae_arena.h"

#include <sys/mman.h>

#include <cstdint>
#include <new>

namespace wexae {

// Frees the blocks whole, without visiting the objects in them. Pieces above kLargest are not
// recorded here, so each needs its own deallocate.
Arena::~Arena() {
  ::operator delete(first_);
  for (void* b : blocks_) munmap(b, kBlock);
}

void Arena::newBlock() {
  // The first block comes from the heap, so a small model maps nothing.
  if (first_ == nullptr) {
    first_ = ::operator new(kFirstBlock);
    next_ = static_cast<char*>(first_);
    end_ = next_ + kFirstBlock;
    return;
  }
  // Room is made before the mapping, so push_back cannot throw and lose the block.
  blocks_.reserve(blocks_.size() + 1);
  // Twice the size, then the aligned block kept and the rest given back:
  // a huge page needs an aligned range.
  void* raw = mmap(nullptr, 2 * kBlock, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  // Rounds up, which needs a power of two. With kBlock 0x10000 and start 0x18000, the block is
  // 0x20000 and 0x8000 bytes go back on each side.
  const std::uintptr_t aligned = (start + kBlock - 1) & ~(kBlock - 1);
  if (aligned > start) munmap(raw, aligned - start);
  const std::uintptr_t tail = aligned + kBlock;
  if (start + 2 * kBlock > tail) munmap(reinterpret_cast<void*>(tail), start + 2 * kBlock - tail);
  char* block = reinterpret_cast<char*>(aligned);
  // A wish: without huge pages to give, small ones serve.
  madvise(block, kBlock, MADV_HUGEPAGE);
  blocks_.push_back(block);
  next_ = block;
  end_ = block + kBlock;
}

void* Arena::allocate(std::size_t bytes) {
  if (bytes == 0) bytes = 1;
  if (bytes > kLargest) return ::operator new(bytes);
  const std::size_t c = classOf(bytes);
  if (Free* f = free_[c]) {
    free_[c] = f->next;
    return f;
  }
  const std::size_t size = c * kAlign;
  // What is left of the old block is not used again.
  if (static_cast<std::size_t>(end_ - next_) < size) newBlock();
  void* p = next_;
  next_ += size;
  return p;
}

// `bytes` must be the size asked for, since no size is stored with the piece.
void Arena::deallocate(void* p, std::size_t bytes) noexcept {
  if (p == nullptr) return;
  if (bytes == 0) bytes = 1;
  if (bytes > kLargest) {
    ::operator delete(p);
    return;
  }
  const std::size_t c = classOf(bytes);
  // The link is written into the freed piece itself.
  Free* f = static_cast<Free*>(p);
  f->next = free_[c];
  free_[c] = f;
}

void* Arena::allocate(Arena* arena, std::size_t bytes) {
  return arena != nullptr ? arena->allocate(bytes) : ::operator new(bytes);
}

void Arena::deallocate(Arena* arena, void* p, std::size_t bytes) noexcept {
  if (arena != nullptr) {
    arena->deallocate(p, bytes);
  } else {
    ::operator delete(p);
  }
}

}  // namespace wexae

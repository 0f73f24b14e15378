// Room for a model's many small objects (its resources, their variable
// tables and relationships, the nodes of its name index, the decision
// step's items: what the engine makes by the ten thousand), carved from
// large blocks instead of one heap block each.
//
// Why: at ten thousand resources the model build made some half a million
// small blocks, and most of its time went to touching fresh pages one at a
// time. The first block is a small one from the heap (a small model, such
// as a test's, stays within it and reuses the heap's pages); the later
// ones are two megabytes each, mapped apart and advised as huge pages, so
// the kernel maps them whole where it has such pages to give.
//
// A request is rounded up to a multiple of kAlign and served from a free
// list of that size (what deallocate() gave back), else from the current
// block; requests above kLargest go to the heap. Memory given back stays
// with the arena for its own later requests; the blocks go back to the
// system when the arena goes, so everything allocated here must be done
// with by then.
//
// Thread safety: none; the engine lock guards a model and its arena.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

namespace wexae {

class Arena {
 public:
  static constexpr std::size_t kAlign = 16;
  static constexpr std::size_t kLargest = 8192;

  Arena() = default;
  ~Arena();
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  // `bytes` of room aligned to kAlign; throws std::bad_alloc when the
  // system has none to give.
  void* allocate(std::size_t bytes);
  // Gives back what allocate(bytes) answered, with the same `bytes`.
  void deallocate(void* p, std::size_t bytes) noexcept;
  // Blocks taken so far, the first one counted (a test's count).
  std::size_t blocks() const { return (first_ != nullptr ? 1 : 0) + blocks_.size(); }

  // The same through an arena that may be null (then the heap serves).
  static void* allocate(Arena* arena, std::size_t bytes);
  static void deallocate(Arena* arena, void* p, std::size_t bytes) noexcept;

 private:
  static constexpr std::size_t kFirstBlock = std::size_t{64} << 10;
  static constexpr std::size_t kBlock = std::size_t{2} << 20;
  struct Free {
    Free* next;
  };
  static std::size_t classOf(std::size_t bytes) { return (bytes + kAlign - 1) / kAlign; }
  void newBlock();

  std::array<Free*, kLargest / kAlign + 1> free_{};
  char* next_ = nullptr;  // in the current block
  char* end_ = nullptr;
  void* first_ = nullptr;      // kFirstBlock bytes from the heap
  std::vector<void*> blocks_;  // each kBlock bytes, aligned to kBlock
};

// A standard allocator over an arena (null: the heap), for the node-based
// containers of a model's objects. Containers that share an arena compare
// equal and may splice between them.
template <class T>
class ArenaAllocator {
 public:
  using value_type = T;
  ArenaAllocator() = default;
  explicit ArenaAllocator(Arena* arena) : arena_(arena) {}
  template <class U>
  ArenaAllocator(const ArenaAllocator<U>& o) : arena_(o.arena()) {}  // NOLINT: rebinding converts
  T* allocate(std::size_t n) { return static_cast<T*>(Arena::allocate(arena_, n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { Arena::deallocate(arena_, p, n * sizeof(T)); }
  Arena* arena() const { return arena_; }
  template <class U>
  bool operator==(const ArenaAllocator<U>& o) const {
    return arena_ == o.arena();
  }

 private:
  Arena* arena_ = nullptr;
};

}  // namespace wexae

// The model's structure: resources, configurations, relationships, members,
// selection, variables and history.
#include "wexae_model.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

#include "qn/bytes.h"
#include "qn/clock.h"
#include "wexae_internal.h"

namespace wexae {

// ---- Interned names and compact per-resource containers

const std::string& NameTable::intern(std::string_view name) {
  // Each name is kept once, and the address of that string stands for it from then on. Its id is
  // given in order of arrival, while its rank follows the order of the names, so tables sorted by
  // rank are sorted by name without comparing text.
  if (const std::string* known = lookup(name)) return *known;
  // A variable table keeps a name's number in four bytes.
  if (byId_.size() == UINT32_MAX) throw std::length_error("too many names");
  // Room is made before the name enters the set, so the two push_backs below cannot fail and leave
  // a name without its places by id.
  byId_.reserve(byId_.size() + 1);
  rankById_.reserve(rankById_.size() + 1);
  // The id is the index that the push_back below fills. byId_ and slots_ keep the element's
  // address, so names_ must not move its elements.
  const auto it = names_.emplace(name, this, static_cast<std::uint32_t>(byId_.size())).first;
  byId_.push_back(&*it);
  rankById_.push_back(0);
  // The new rank goes halfway between the neighbours': 100 and 200 give 150. At either end 0 or
  // UINT64_MAX stands in for the neighbour. Between 100 and 101 there is no room, and all ranks
  // are spread anew.
  const std::uint64_t below = it == names_.begin() ? 0 : std::prev(it)->rank;
  const auto next = std::next(it);
  const std::uint64_t above = next == names_.end() ? UINT64_MAX : next->rank;
  if (above - below >= 2) {
    it->rank = below + (above - below) / 2;
    rankById_[it->id] = it->rank;
  } else {
    spreadRanks();
  }
  // Keeps the slots at most half full, so a probe is sure to meet an empty one, which is what ends
  // lookup()'s loop. The size starts at 64 and doubles, staying the power of two that the mask
  // needs; the 33rd name makes it 128.
  if (2 * names_.size() > slots_.size()) {
    std::vector<const Interned*> old(std::max<std::size_t>(64, 2 * slots_.size()), nullptr);
    old.swap(slots_);
    for (const Interned* n : old) {
      if (n != nullptr) place(n);
    }
  }
  place(&*it);
  return *it;
}

std::uint64_t NameTable::hashOf(std::string_view name) {
  // The first and the last eight bytes and the length: names that share
  // all three only meet in the same probe sequence.
  std::uint64_t head = 0, tail = 0;
  // For 8 to 15 bytes head and tail overlap, which does no harm. A shorter name fits into head
  // whole, and tail stays 0.
  if (name.size() >= 8) {
    std::memcpy(&head, name.data(), sizeof head);
    std::memcpy(&tail, name.data() + name.size() - sizeof tail, sizeof tail);
  } else {
    for (std::size_t i = 0; i < name.size(); ++i) {
      head |= static_cast<std::uint64_t>(static_cast<unsigned char>(name[i])) << (8 * i);
    }
  }
  std::uint64_t h = (head ^ (tail * 0x9E3779B97F4A7C15ULL) ^ name.size()) * 0xFF51AFD7ED558CCDULL;
  // The table takes its slot from the low bits, so the high half is folded into them.
  return h ^ (h >> 32);
}

// The name must not be in the table yet and a slot must be free; nothing here checks either.
void NameTable::place(const Interned* name) {
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = hashOf(*name) & mask;
  while (slots_[i] != nullptr) i = (i + 1) & mask;
  slots_[i] = name;
}

// Linear probing: the first empty slot proves that the name was never placed. The length is
// compared before the bytes, and the hash is computed the same way as in place().
const std::string* NameTable::lookup(std::string_view name) const {
  if (slots_.empty()) return nullptr;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hashOf(name) & mask;; i = (i + 1) & mask) {
    const Interned* n = slots_[i];
    if (n == nullptr) return nullptr;
    if (n->size() == name.size() && std::memcmp(n->data(), name.data(), name.size()) == 0) return n;
  }
}

// Finds a name by the address of its text, which spares hashing the text again. The text at that
// address must therefore never change, as holds for a string literal. Misses are remembered too,
// with the number of names at that time.
const std::string* NameTable::lookupConstant(const char* name) const {
  auto slotOf = [](const char* p, std::size_t mask) {
    const auto v = reinterpret_cast<std::uintptr_t>(p);
    return static_cast<std::size_t>((v * 0x9E3779B97F4A7C15ULL) >> 40) & mask;
  };
  std::size_t at = 0;
  if (!constants_.empty()) {
    const std::size_t mask = constants_.size() - 1;
    for (at = slotOf(name, mask);; at = (at + 1) & mask) {
      const Constant& c = constants_[at];
      if (c.text == nullptr) break;
      if (c.text != name) continue;
      // A name not interned stays so while no name is added.
      if (c.name != nullptr || c.namesAt == names_.size()) return c.name;
      // The remembered miss is out of date because names were added since; the text is looked up
      // again and the answer kept with the new count.
      c.name = static_cast<const Interned*>(lookup(name));
      c.namesAt = names_.size();
      return c.name;
    }
  }
  const auto* found = static_cast<const Interned*>(lookup(name));
  // An empty table always passes this test, since 2 * 1 is more than 0, so there is a slot to
  // write to below. Growing moves the entries, which makes the free slot found above worthless; it
  // is searched again.
  if (2 * (constantsUsed_ + 1) > constants_.size()) {
    std::vector<Constant> old(std::max<std::size_t>(128, 2 * constants_.size()));
    old.swap(constants_);
    const std::size_t mask = constants_.size() - 1;
    for (const Constant& c : old) {
      if (c.text == nullptr) continue;
      std::size_t i = slotOf(c.text, mask);
      while (constants_[i].text != nullptr) i = (i + 1) & mask;
      constants_[i] = c;
    }
    at = slotOf(name, mask);
    while (constants_[at].text != nullptr) at = (at + 1) & mask;
  }
  constants_[at] = Constant{name, found, names_.size()};
  ++constantsUsed_;
  return found;
}

// Spaces the ranks evenly, leaving room on both sides: three names get about a quarter, a half and
// three quarters of the range. The order of the names does not change, so variable tables sorted
// by rank stay sorted.
void NameTable::spreadRanks() {
  const std::uint64_t step = UINT64_MAX / (names_.size() + 1);
  std::uint64_t rank = 0;
  // The rank is stored twice, in the name and by id, and both must agree: VarTable::lower() takes
  // the wanted rank from the name and compares it with those by id.
  for (const Interned& n : names_) rankById_[n.id] = n.rank = rank += step;
}

// The first eight bytes as a big-endian number, so that comparing two keys as integers orders them
// as comparing the bytes would. "ab" gives 0x6162000000000000. Names with equal keys may still
// differ further on.
std::uint64_t NameTable::keyOf(std::string_view name) {
  if (name.size() >= 8) {
    if constexpr (std::endian::native == std::endian::little) {
      std::uint64_t raw = 0;
      std::memcpy(&raw, name.data(), sizeof raw);
      return __builtin_bswap64(raw);
    } else {
      return qn::bytes::loadBe64(name.data());
    }
  }
  std::uint64_t key = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    key |= static_cast<std::uint64_t>(static_cast<unsigned char>(name[i])) << (56 - 8 * i);
  }
  return key;
}

// An own text is one block: its length in four bytes, the characters and a closing zero. A null p_
// is the empty text, and a set low bit marks a block that belongs to a TextPool.
void VarText::assign(std::string_view s) {
  if (s.empty()) {
    release();
    return;
  }
  const std::uint32_t n = static_cast<std::uint32_t>(s.size());
  // A shared block is never written to, since other variables may show the same one. memmove is
  // used because s may be a view into this very text.
  if (p_ != nullptr && !shared() && size() == n) {
    // Same length: written in place (a caller's old pointer sees the new
    // text, as it did with a std::string).
    std::memmove(p_ + sizeof n, s.data(), n);
    return;
  }
  // The new block is filled before the old one is released, so s may still point into the old
  // text.
  char* fresh = new char[sizeof n + n + 1];
  std::memcpy(fresh, &n, sizeof n);
  std::memcpy(fresh + sizeof n, s.data(), n);
  fresh[sizeof n + n] = '\0';
  release();
  p_ = fresh;
}

// Falls back to an own copy when the pool declines the text, so the result reads the same either
// way.
void VarText::assignShared(TextPool& pool, std::string_view s) {
  const char* p = s.empty() ? nullptr : pool.share(s);
  if (p == nullptr) {
    assign(s);
    return;
  }
  release();
  // Pool addresses are multiples of eight, which leaves the low bit free as the mark for a shared
  // text. raw() must be used to reach the characters from here on.
  p_ = reinterpret_cast<char*>(reinterpret_cast<std::uintptr_t>(p) | 1);
}

// A shared block is the pool's and just let go. For the empty text delete[] gets null, which does
// nothing.
void VarText::release() {
  if (!shared()) delete[] p_;
  p_ = nullptr;
}

std::size_t VarText::size() const {
  if (p_ == nullptr) return 0;
  std::uint32_t n = 0;
  std::memcpy(&n, raw(), sizeof n);
  return n;
}

const char* VarText::c_str() const { return p_ == nullptr ? "" : raw() + sizeof(std::uint32_t); }

namespace {

// Eight bytes at a time: every variable's text passes here.
std::uint64_t textHash(std::string_view s) {
  // The length goes into the hash because the tail is padded with zeros: "a" and "a" followed by a
  // zero byte would otherwise give the same words.
  std::uint64_t h = s.size() * 0x9E3779B97F4A7C15ULL;
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w = 0;
    std::memcpy(&w, s.data() + i, sizeof w);
    h = (h ^ w) * 0xFF51AFD7ED558CCDULL;
    h ^= h >> 32;
  }
  std::uint64_t tail = 0;
  // Copies the 0 to 7 bytes that are left over; the rest of the word stays zero.
  std::memcpy(&tail, s.data() + i, s.size() - i);
  h = (h ^ tail) * 0xC4CEB9FE1A85EC53ULL;
  return h ^ (h >> 29);
}

// Goes by the stored length and not by the closing zero, so a text with zero bytes inside is
// compared whole.
std::string_view pooled(const char* p) {
  std::uint32_t n = 0;
  std::memcpy(&n, p, sizeof n);
  return std::string_view(p + sizeof n, n);
}

}  // namespace

// Hands out the next part of the current block, rounded up to eight bytes: "abc" takes 4 + 3 + 1 =
// 8, "abcd" takes 9 and gets 16. When the block has too little left, the rest is given up and a
// new one begun. A text once placed does not move.
char* TextPool::room(std::size_t bytes) {
  bytes = (bytes + 7) & ~std::size_t{7};  // the low bit of every text's address stays free
  if (used_ + bytes > kBlock) {
    blocks_.push_back(std::make_unique<char[]>(kBlock));
    used_ = 0;
  }
  char* at = blocks_.back().get() + used_;
  used_ += bytes;
  return at;
}

// Returns the pool's copy of the text, made on first use. Null means that the text is too long, or
// that it is new and the pool has reached kMost; the caller then keeps its own copy.
const char* TextPool::share(std::string_view s) {
  if (s.size() > kLongest) return nullptr;
  const std::uint64_t h = textHash(s);
  if (!slots_.empty()) {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = h & mask; slots_[i] != nullptr; i = (i + 1) & mask) {
      if (pooled(slots_[i]) == s) return slots_[i];
    }
  }
  // Tested after the search, so a full pool still shares the texts it already has.
  if (count_ >= kMost) return nullptr;
  // At most half of the slots are used, so the probes end at an empty one. The size starts at 1024
  // and doubles, as the mask needs a power of two. The stored texts stay in place; just their
  // addresses are put into new slots.
  if (2 * (count_ + 1) > slots_.size()) {
    std::vector<const char*> old(std::max<std::size_t>(1024, 2 * slots_.size()), nullptr);
    old.swap(slots_);
    const std::size_t mask = slots_.size() - 1;
    for (const char* p : old) {
      if (p == nullptr) continue;
      std::size_t i = textHash(pooled(p)) & mask;
      while (slots_[i] != nullptr) i = (i + 1) & mask;
      slots_[i] = p;
    }
  }
  const auto n = static_cast<std::uint32_t>(s.size());
  char* p = room(sizeof n + n + 1);
  std::memcpy(p, &n, sizeof n);
  std::memcpy(p + sizeof n, s.data(), n);
  p[sizeof n + n] = '\0';
  // Computed anew, since the table may have grown after the search above.
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = h & mask;
  while (slots_[i] != nullptr) i = (i + 1) & mask;
  slots_[i] = p;
  ++count_;
  return p;
}

// The first size_ places hold constructed variables and the rest is raw memory, so the destructors
// run for those alone. The ids are plain integers in the same block and need none.
VarTable::~VarTable() {
  for (std::uint32_t i = 0; i < size_; ++i) values_[i].~Variable();
  Arena::deallocate(arena_, values_, room_ * kEntryBytes);
}

VarTable::Entry VarTable::entryAt(std::uint32_t i) const {
  return Entry{&names_->nameOf(ids()[i]), values_[i]};
}

// Binary search by rank for the name's position, or for the place where it belongs if it is
// absent. The id tells the rank directly, so no text is read.
std::uint32_t VarTable::lower(const std::string& interned) const {
  const std::uint64_t rank = NameTable::rankOf(interned);
  const std::uint64_t* ranks = names_->ranksById();
  const std::uint32_t* first = ids();
  return static_cast<std::uint32_t>(
      std::lower_bound(first, first + size_, rank,
                       [ranks](std::uint32_t id, std::uint64_t r) { return ranks[id] < r; }) -
      first);
}

std::uint32_t VarTable::at(const std::string* interned) const {
  // A name never interned is no variable's: the table is not searched.
  if (interned == nullptr || size_ == 0) return size_;
  // Many tables hold the same names at the same positions, so a name's last position is tried
  // first. It is a mere hint: the id at that position must match, and a wrong hint costs no more
  // than the search.
  const std::uint32_t id = NameTable::idOf(*interned);
  std::uint8_t& place = NameTable::placeOf(*interned, size_);
  if (place < size_ && ids()[place] == id) return place;
  const std::uint32_t pos = lower(*interned);
  if (pos == size_ || ids()[pos] != id) return size_;
  // The hint is a single byte, so a position from kNoPlace up is not remembered.
  if (pos < NameTable::kNoPlace) place = static_cast<std::uint8_t>(pos);
  return pos;
}

// Inserts v at pos, which must be what lower() gave for this name, or the order by rank that the
// searches rely on is lost. References to other variables of the table do not survive this call.
Variable& VarTable::grow(std::uint32_t pos, const std::string& interned, Variable v) {
  const std::uint32_t id = NameTable::idOf(interned);
  if (size_ == room_) {
    // The resources of a configuration carry two or three dozen variables:
    // room for that many at once spares the table its doublings from one.
    const std::uint32_t room = room_ == 0 ? kFirstRoom : 2 * room_;
    // One block holds `room` variables followed by `room` ids. Where the ids start thus depends on
    // the room, and ids() must be read for the old block before values_ and room_ change.
    auto* fresh = static_cast<Variable*>(Arena::allocate(arena_, room * kEntryBytes));
    auto* freshIds = reinterpret_cast<std::uint32_t*>(fresh + room);
    const std::uint32_t* oldIds = ids();
    for (std::uint32_t i = 0; i < size_; ++i) {
      // Leaves a gap at pos: with three entries and pos 1, the old places 0, 1 and 2 go to 0, 2
      // and 3.
      const std::uint32_t to = i < pos ? i : i + 1;
      new (&fresh[to]) Variable(std::move(values_[i]));
      freshIds[to] = oldIds[i];
      values_[i].~Variable();
    }
    Arena::deallocate(arena_, values_, room_ * kEntryBytes);
    values_ = fresh;
    room_ = room;
    // The gap is raw memory in the fresh block, so the variable is constructed there and not
    // assigned.
    new (&values_[pos]) Variable(std::move(v));
    ids()[pos] = id;
    ++size_;
    return values_[pos];
  }
  std::uint32_t* idAt = ids();
  if (pos == size_) {
    new (&values_[size_]) Variable(std::move(v));
  } else {
    // The place past the end is raw and needs a construction; the others exist and are assigned.
    // With four entries and pos 1, value 3 is constructed at 4, then 2 and 1 move to 3 and 2, and
    // v goes to 1.
    new (&values_[size_]) Variable(std::move(values_[size_ - 1]));
    std::move_backward(values_ + pos, values_ + size_ - 1, values_ + size_);
    values_[pos] = std::move(v);
    std::memmove(idAt + pos + 1, idAt + pos, (size_ - pos) * sizeof(std::uint32_t));
  }
  idAt[pos] = id;
  ++size_;
  return values_[pos];
}

// Closes the gap by moving the later entries down, which keeps their order. With four entries and
// pos 1, values 2 and 3 go to 1 and 2, and the moved-from value at 3 is destroyed.
void VarTable::eraseAt(std::uint32_t pos) {
  std::move(values_ + pos + 1, values_ + size_, values_ + pos);
  std::uint32_t* idAt = ids();
  std::memmove(idAt + pos, idAt + pos + 1, (size_ - pos - 1) * sizeof(std::uint32_t));
  --size_;
  values_[size_].~Variable();
}

Variable* VarTable::find(std::string_view name) {
  // names_ is set by slot() or insert(), so an empty table has to return before using it.
  if (size_ == 0) return nullptr;
  const std::uint32_t pos = at(names_->lookup(name));
  return pos != size_ ? &values_[pos] : nullptr;
}

const Variable* VarTable::find(std::string_view name) const {
  return const_cast<VarTable*>(this)->find(name);
}

// Like find(), but `name` is remembered by its address and must meet the rule of
// NameTable::lookupConstant.
Variable* VarTable::findConstant(const char* name) {
  if (size_ == 0) return nullptr;
  const std::uint32_t pos = at(names_->lookupConstant(name));
  return pos != size_ ? &values_[pos] : nullptr;
}

const Variable* VarTable::findConstant(const char* name) const {
  if (size_ == 0) return nullptr;
  const std::uint32_t pos = at(names_->lookupConstant(name));
  return pos != size_ ? &values_[pos] : nullptr;
}

// Finds the variable or adds an empty one, and tells which through `added` if that is not null.
// The reference holds until a variable is next added to or erased from this table.
Variable& VarTable::slot(NameTable& names, std::string_view name, bool* added) {
  // Ids are numbers of one NameTable, so a table must be given the same one on each call.
  names_ = &names;
  const std::string& interned = names.intern(name);
  std::uint8_t& place = NameTable::placeOf(interned, size_);
  if (place < size_ && ids()[place] == NameTable::idOf(interned)) {
    if (added != nullptr) *added = false;
    return values_[place];
  }
  const std::uint32_t pos = lower(interned);
  const bool absent = pos == size_ || ids()[pos] != NameTable::idOf(interned);
  if (added != nullptr) *added = absent;
  if (absent) return grow(pos, interned, Variable{});
  return values_[pos];
}

// A variable that is already there keeps its value; v is then dropped and the result is false.
bool VarTable::insert(NameTable& names, std::string_view name, Variable v) {
  names_ = &names;
  const std::string& interned = names.intern(name);
  const std::uint32_t pos = lower(interned);
  if (pos != size_ && ids()[pos] == NameTable::idOf(interned)) return false;
  grow(pos, interned, std::move(v));
  return true;
}

bool VarTable::eraseConstant(const char* name) {
  if (size_ == 0) return false;
  const std::uint32_t pos = at(names_->lookupConstant(name));
  if (pos == size_) return false;
  eraseAt(pos);
  return true;
}

bool VarTable::erase(std::string_view name) {
  if (size_ == 0) return false;
  const std::uint32_t pos = at(names_->lookup(name));
  if (pos == size_) return false;
  eraseAt(pos);
  return true;
}

// A resource without history has no deque, and readers get one shared empty one. make() creates
// the real one on the first write.
const std::deque<HistoryRecord>& History::records() const {
  static const std::deque<HistoryRecord> none;
  return records_ ? *records_ : none;
}

std::deque<HistoryRecord>& History::make() {
  if (!records_) records_ = std::make_unique<std::deque<HistoryRecord>>();
  return *records_;
}

void History::adopt(std::deque<HistoryRecord> records) {
  // Empty records leave the pointer null, as for a resource that never had any.
  if (records.empty()) {
    records_.reset();
  } else {
    records_ = std::make_unique<std::deque<HistoryRecord>>(std::move(records));
  }
}

// Gives the address of the one stored copy of an equal list, so resources with the same links
// share it. The argument is copied if it is new, which lets callers pass the scratch list and use
// it again.
const NameTable::LinkList* NameTable::share(const LinkList& links) {
  auto known = linkLists_.find(links);
  return &*(known != linkLists_.end() ? known : linkLists_.insert(links).first);
}

const NameTable::NameList* NameTable::share(const NameList& names) {
  auto known = nameLists_.find(names);
  return &*(known != nameLists_.end() ? known : nameLists_.insert(names).first);
}

const NameTable::LinkList& LinkSet::list() const {
  static const NameTable::LinkList kNone;
  return links_ != nullptr ? *links_ : kNone;
}

// The current list may be shared with other resources, so it is not changed: a new one is built
// with the link in its sorted place and shared in turn. The order is what the binary searches here
// and in count() need.
void LinkSet::insert(NameTable& names, std::string_view agent, std::string_view role) {
  const Link key{agent, role};
  const NameTable::LinkList& now = list();
  auto it = std::lower_bound(now.begin(), now.end(), key);
  if (it != now.end() && *it == key) return;
  NameTable::LinkList& next = names.linkScratch();
  next.assign(now.begin(), it);
  // The views must point at interned names, because the list outlives the caller's strings.
  next.emplace_back(names.intern(agent), names.intern(role));
  next.insert(next.end(), it, now.end());
  links_ = names.share(next);
}

std::size_t LinkSet::count(const Link& link) const {
  return std::binary_search(begin(), end(), link) ? 1 : 0;
}

const NameTable::NameList& NameSet::list() const {
  static const NameTable::NameList kNone;
  return names_ != nullptr ? *names_ : kNone;
}

// Works as LinkSet::insert does: the shared list stays as it is, and a sorted copy with the new
// name takes its place for this set.
void NameSet::insert(NameTable& names, std::string_view name) {
  const NameTable::NameList& now = list();
  auto it = std::lower_bound(now.begin(), now.end(), name);
  if (it != now.end() && *it == name) return;
  NameTable::NameList& next = names.nameScratch();
  next.assign(now.begin(), it);
  next.emplace_back(names.intern(name));
  next.insert(next.end(), it, now.end());
  names_ = names.share(next);
}

Model::Model(Ixo_WEXAE* e) : engine(e) {}

}  // namespace wexae

// The variables and relationships draw their memory from the model's arena, so the arena must
// outlive the resource. Without a model both are given a null arena.
IxoResource::IxoResource(wexae::Model* m, std::string n)
    : model(m),
      name(std::move(n)),
      vars(m != nullptr ? &m->arena : nullptr),
      out(wexae::ArenaAllocator<wexae::Relationship>(m != nullptr ? &m->arena : nullptr)) {}

namespace {

// A resource's room begins with the arena it came from (null: the heap),
// so that delete finds it.
constexpr std::size_t kResourceHead = wexae::Arena::kAlign;

std::size_t resourceRoom() { return kResourceHead + sizeof(IxoResource); }

}  // namespace

// Takes kResourceHead bytes more than the object needs and returns the address behind them. As the
// head is as long as the arena's alignment, the object stays aligned.
void* IxoResource::operator new(std::size_t size, wexae::Arena* arena) {
  static_assert(sizeof(wexae::Arena*) <= kResourceHead);
  (void)size;  // always sizeof(IxoResource): nothing derives from it
  auto* room = static_cast<char*>(wexae::Arena::allocate(arena, resourceRoom()));
  std::memcpy(room, &arena, sizeof(wexae::Arena*));
  return room + kResourceHead;
}

// The language calls this form by itself if the constructor throws after the operator new above;
// an ordinary delete uses the other one.
void IxoResource::operator delete(void* p, wexae::Arena* arena) noexcept {
  wexae::Arena::deallocate(arena, static_cast<char*>(p) - kResourceHead, resourceRoom());
}

void IxoResource::operator delete(void* p) noexcept {
  if (p == nullptr) return;
  char* room = static_cast<char*>(p) - kResourceHead;
  wexae::Arena* arena = nullptr;
  std::memcpy(&arena, room, sizeof(wexae::Arena*));
  wexae::Arena::deallocate(arena, room, resourceRoom());
}

namespace wexae {

Model::~Model() {
  // Relationships point across resources: take every resource's outgoing
  // ones down first so no list is left pointing into a freed resource.
  for (auto& [name, res] : resources) {
    res->outIndex.reset();  // its keys view the relationships' names
    res->out.clear();
    res->in.clear();
  }
}

// configPos is the resource's index in the list, so that remove() needs no search. A resource that
// already has a position is left where it is.
void Configuration::add(IxoResource* res) {
  if (res->configPos != IxoResource::kNoConfigPos) return;
  res->configPos = resources.size();
  resources.push_back(res);
}

// Fills the gap with the last resource, so the order of the list is not kept: removing B from A,
// B, C, D gives A, D, C, and D's position becomes 1. Nothing happens if res is not at its position
// in this configuration.
void Configuration::remove(IxoResource* res) {
  const std::size_t at = res->configPos;
  if (at == IxoResource::kNoConfigPos || at >= resources.size() || resources[at] != res) return;
  resources[at] = resources.back();
  resources[at]->configPos = at;
  resources.pop_back();
  // Comes last because, if res was itself the last one, the assignment above has just written its
  // position again.
  res->configPos = IxoResource::kNoConfigPos;
}

// Ends at the name or at an empty slot, both returned as they are, since an empty slot is null.
// The slot depends on the name, so a resource's name must not change while it is in the index.
IxoResource* ResourceIndex::find(std::string_view name) const {
  if (slots_.empty()) return nullptr;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hashOf(name) & mask;; i = (i + 1) & mask) {
    IxoResource* r = slots_[i];
    if (r == nullptr || r->name == name) return r;
  }
}

void ResourceIndex::place(IxoResource* res) {
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = hashOf(res->name) & mask;
  while (slots_[i] != nullptr) i = (i + 1) & mask;
  slots_[i] = res;
}

// Refuses a second resource of the same name. The table is kept at most half full and its size a
// power of two, which find() relies on to end.
bool ResourceIndex::insert(IxoResource* res) {
  if (find(res->name) != nullptr) return false;
  if (2 * (count_ + 1) > slots_.size()) {
    std::vector<IxoResource*> old(std::max<std::size_t>(64, 2 * slots_.size()), nullptr);
    old.swap(slots_);
    for (IxoResource* r : old) {
      if (r != nullptr) place(r);
    }
  }
  place(res);
  ++count_;
  return true;
}

// Removes by address, not by name. Simply emptying the slot would cut the probe run, and entries
// behind it would no longer be found, so those are moved up.
void ResourceIndex::erase(const IxoResource* res) {
  if (slots_.empty()) return;
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = hashOf(res->name) & mask;
  while (slots_[i] != res) {
    if (slots_[i] == nullptr) return;  // not in the table
    i = (i + 1) & mask;
  }
  slots_[i] = nullptr;
  --count_;
  // The later entries of the run that would no longer be found move back.
  for (std::size_t j = (i + 1) & mask; slots_[j] != nullptr; j = (j + 1) & mask) {
    const std::size_t home = hashOf(slots_[j]->name) & mask;
    // Stays when its home lies cyclically in (i, j].
    const bool stays = i < j ? (home > i && home <= j) : (home > i || home <= j);
    // With the gap at 5 and an entry at 7, a home of 6 stays, while a home of 5 or 4 must move,
    // since its probe would stop at the gap. Around the end of 64 slots, with the gap at 62 and an
    // entry at 1, homes 63, 0 and 1 stay.
    if (stays) continue;
    slots_[i] = slots_[j];
    slots_[j] = nullptr;
    i = j;
  }
}

IxoResource* Model::find(std::string_view name) const { return index.find(name); }

// The map owns the resource and the index finds it, so both must hold it. The name must be free:
// both callers look it up first.
IxoResource* Model::adopt(std::unique_ptr<IxoResource> owned) {
  IxoResource* res = owned.get();
  index.insert(res);
  resources.emplace(res->name, std::move(owned));
  return res;
}

// Makes the configuration on first use. The object is held by pointer, so its address stays good
// while others are added.
Configuration* Model::configuration(const std::string& name) {
  auto& slot = configs[name];
  if (!slot) {
    slot = std::make_unique<Configuration>();
    slot->name = name;
  }
  return slot.get();
}

Transaction* Model::currentTransaction() { return transactions.empty() ? nullptr : &transactions.back(); }

namespace {

// Made or kept since the replace `tx` opened.
bool touchedIn(const IxoResource* res, const Transaction& tx) {
  // makeSeq counts makes and keeps together. For a replace opened at 10, a resource made at 7 and
  // kept at 11 is touched, one last made and kept at 10 or before is not.
  return res->madeSeq > tx.startMakeSeq || res->keptSeq > tx.startMakeSeq;
}

}  // namespace

// Searches from the innermost transaction outwards, since the replace may lie beneath others that
// were opened later.
Transaction* Model::openReplaceOf(const Configuration* config) {
  for (auto it = transactions.rbegin(); it != transactions.rend(); ++it) {
    if (it->config == config && it->mode == IXO_CONFIG_REPLACE) return &*it;
  }
  return nullptr;
}

namespace {

// Records what a resource looks like to the others before it is made again; settleRemade() takes a
// second one afterwards and compares them.
std::unique_ptr<RemadeShape> shapeOf(const IxoResource* res) {
  auto shape = std::make_unique<RemadeShape>();
  for (const Relationship& rel : res->out) shape->out.push_back({rel.name, rel.target, rel.config});
  shape->members.assign(res->members.begin(), res->members.end());
  for (IxoResource* g : res->memberOf)
    shape->memberOf.emplace_back(g, g->memberIndex.at(const_cast<IxoResource*>(res))->config);
  std::sort(shape->memberOf.begin(), shape->memberOf.end());
  shape->agentLinks = res->agentLinks;
  shape->triggers = res->triggers;
  shape->memberPolicies = res->memberPolicies.get();
  shape->isGroup = res->isGroup;
  shape->groupType = res->groupType;
  shape->hasGroupPolicy = res->hasGroupPolicy;
  shape->groupPolicy = res->groupPolicy;
  shape->groupPolicyValue = res->groupPolicyValue;
  return shape;
}

}  // namespace

// Makes the resource in the current transaction and leaves it as the sole selected one. It fails
// without a transaction or for a built-in. A resource of another configuration is selected but not
// changed; one of the same configuration may be cleared and built anew.
int Model::make(const std::string& name, bool group, const std::string& groupType) {
  Transaction* tx = currentTransaction();
  if (tx == nullptr) return IXO_RC_BAD_STATE;
  IxoResource* res = find(name);
  if (res == nullptr) {
    res = adopt(std::unique_ptr<IxoResource>(new (&arena) IxoResource(this, name)));
    res->config = tx->config;
    tx->config->add(res);
    if (Transaction* replace = openReplaceOf(tx->config)) ++replace->touched;
    globalEvent("Created " + name + " in " + tx->config->name);
  } else if (res->builtin) {
    return IXO_RC_BAD_ARGUMENT;
  } else if (res->config != tx->config) {
    // Made by another configuration: it stays that configuration's.
    clearSelection();
    select(res);
    return IXO_RC_OK;
  } else {
    Transaction* replace = openReplaceOf(res->config);
    // A resource counts once per replace, so this must be asked before madeSeq is raised below.
    if (replace != nullptr && !touchedIn(res, *replace)) ++replace->touched;
    // Just the first make since the replace opened clears the old state. With the replace opened
    // at 10 and madeSeq 7, the state is dropped and madeSeq rises past 10, so a second make adds
    // to what the first one built.
    if (replace != nullptr && res->madeSeq <= replace->startMakeSeq) {
      // The shape must be taken before the drop, as it is the former state that settleRemade()
      // compares with.
      if (!remaking(res)) remade.emplace(res, shapeOf(res));
      dropConfigState(res, res->config);
    }
  }
  res->madeSeq = ++makeSeq;
  if (group) {
    res->isGroup = true;
    res->groupType = groupType;
  } else if (res->isGroup) {
    while (!res->members.empty()) removeMember(res, res->members.front().member);
    res->isGroup = false;
    res->groupType.clear();
    res->hasGroupPolicy = false;
    res->memberPolicies.reset();
  }
  markShapeChanged(res);
  clearSelection();
  select(res);
  return IXO_RC_OK;
}

// A built-in belongs to no configuration and needs no transaction. An existing resource of that
// name is returned as it is.
IxoResource* Model::makeBuiltin(const std::string& name) {
  IxoResource* res = find(name);
  if (res != nullptr) return res;
  res = adopt(std::unique_ptr<IxoResource>(new (&arena) IxoResource(this, name)));
  res->builtin = true;
  return res;
}

// Takes away what `config` gave the resource. Relationships and memberships of other
// configurations stay; agent links, triggers and policies carry no configuration and go
// altogether. Variables are not touched.
void Model::dropConfigState(IxoResource* res, const Configuration* config) {
  for (auto it = res->out.begin(); it != res->out.end();) {
    // Taken before the removal, which makes `it` invalid.
    auto next = std::next(it);
    if (it->config == config) removeRelationship(res, it);
    it = next;
  }
  for (auto it = res->members.begin(); it != res->members.end();) {
    auto next = std::next(it);
    if (it->config == config) removeMember(res, it->member);
    it = next;
  }
  // The groups are gathered first because removeMember() erases from res->memberOf, the set being
  // walked here.
  std::vector<IxoResource*> groups;
  for (IxoResource* g : res->memberOf) {
    auto pos = g->memberIndex.find(res);
    if (pos != g->memberIndex.end() && pos->second->config == config) groups.push_back(g);
  }
  for (IxoResource* g : groups) removeMember(g, res);
  res->agentLinks.clear();
  res->triggers.clear();
  res->memberPolicies.reset();
  res->hasGroupPolicy = false;
  markShapeChanged(res);
}

// Counts the resource as touched by the open replace without clearing its state, as make() would.
// False means that it has no configuration or that no replace of it is open.
bool Model::keep(IxoResource* res) {
  Transaction* replace = res->config != nullptr ? openReplaceOf(res->config) : nullptr;
  if (replace == nullptr) return false;
  if (!touchedIn(res, *replace)) ++replace->touched;
  res->keptSeq = ++makeSeq;
  return true;
}

void Model::settleRemade(const Configuration* config) {
  // The entries leave `remade` before anything is marked: while a resource counts as being made
  // again, markShapeChanged() holds back the new shape generation.
  std::vector<std::pair<IxoResource*, std::unique_ptr<RemadeShape>>> settled;
  for (auto it = remade.begin(); it != remade.end();) {
    if (it->first->config == config) {
      settled.emplace_back(const_cast<IxoResource*>(it->first), std::move(it->second));
      it = remade.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& [res, before] : settled) {
    std::unique_ptr<RemadeShape> now = shapeOf(res);
    // Made again just as it was: the shape generation stays, and the neighbours are not marked.
    if (*now == *before) continue;
    // Everything the change can bear on, as the drop and the push would
    // have marked it.
    markShapeChanged(res);
    // Both shapes are walked, since a neighbour that was lost and one that was gained are each
    // affected.
    for (const RemadeShape* shape : {before.get(), now.get()}) {
      for (const RemadeShape::Out& o : shape->out) markShapeChanged(o.target);
      for (const Membership& m : shape->members) markShapeChanged(m.member);
      for (const auto& [g, c] : shape->memberOf) markShapeChanged(g);
    }
  }
}

bool RemadeShape::forget(const IxoResource* gone) {
  // Comparing the total before and after tells whether something went; `lost` is set just in that
  // case.
  const std::size_t had = out.size() + members.size() + memberOf.size();
  std::erase_if(out, [gone](const Out& o) { return o.target == gone; });
  std::erase_if(members, [gone](const Membership& m) { return m.member == gone; });
  std::erase_if(memberOf, [gone](const auto& g) { return g.first == gone; });
  if (out.size() + members.size() + memberOf.size() == had) return false;
  lost = true;
  return true;
}

// Undoes each place that points to the resource, and frees it in the last line. The pointer must
// not be used after this call.
void Model::destroy(IxoResource* res) {
  decide::noteGone(*this, res);  // while its relationships still tell what it was
  if (!remade.empty()) {
    // The held shapes must not keep its address: another resource may be
    // made there before the completion compares them.
    remade.erase(res);
    for (auto& [held, shape] : remade) shape->forget(res);
  }
  while (!res->out.empty()) removeRelationship(res, res->out.begin());
  while (!res->in.empty()) {
    // The relationship is stored with its source, so it has to be found there and removed from
    // that side. This also shortens res->in, which ends the loop.
    Relationship* rel = res->in.front();
    IxoResource* src = rel->source;
    removeRelationship(src, src->findOut(rel->name, res));
  }
  while (!res->members.empty()) removeMember(res, res->members.front().member);
  while (!res->memberOf.empty()) removeMember(*res->memberOf.begin(), res);
  unselect(res);
  std::erase(agentSelection, res);
  ++shapeGeneration;
  if (decideCache) {
    // The resources counted on a node that goes would keep its address in
    // the counts (and hand it to the next decision): they are on no node
    // now. Nodes go seldom; the walk is paid only then.
    if (decide::isNode(res)) {
      for (auto& [name, other] : resources)
        if (other->leaf.node == res) decide::forgetPlacement(decideCache.get(), other.get());
    }
    decide::forgetResource(decideCache.get(), res);
  }
  // `changed` holds plain pointers, so the entry must go before the resource is freed.
  if (res->dirtyPos) {
    changed.erase(*res->dirtyPos);
    res->dirtyPos.reset();
  }
  if (res->config != nullptr) {
    Transaction* replace = openReplaceOf(res->config);
    // Takes back the count that make() or keep() added, so `touched` does not include a resource
    // that is gone.
    if (replace != nullptr && touchedIn(res, *replace) && replace->touched > 0) --replace->touched;
    res->config->remove(res);
  }
  // The event and the index both read res->name, so they come before the erase that frees it. That
  // erase goes by position, not by a name that dies with the entry.
  globalEvent("Deleted " + res->name);
  index.erase(res);
  resources.erase(resources.find(res->name));
}

// Name and target together identify a relationship of src. Adding it a second time just hands it
// to `config`, with no second entry and no mark.
Relationship* Model::addRelationship(IxoResource* src, const std::string& name, IxoResource* tgt,
                                     Configuration* config) {
  auto found = src->findOut(name, tgt);
  if (found != src->out.end()) {
    found->config = config;
    return &*found;
  }
  src->out.emplace_back(names.intern(name));
  auto it = std::prev(src->out.end());
  Relationship& rel = *it;
  rel.id = ++relSeq;
  rel.source = src;
  rel.target = tgt;
  rel.config = config;
  // The target keeps this element's address, so elements of `out` must stay where they are when
  // others come and go.
  tgt->in.push_back(&rel);
  // Comes after the target is set, because the index key is made from name and target.
  src->indexOut(it);
  markShapeChanged(src, tgt);
  return &rel;
}

void Model::removeRelationship(IxoResource* src, IxoResource::OutPos it) {
  IxoResource* tgt = it->target;
  // The target's list and the index are cleared through `it`, so the erase that ends the
  // relationship comes after both.
  tgt->in.erase(&*it);
  src->unindexOut(it);
  src->out.erase(it);
  markShapeChanged(src, tgt);
}

bool Model::contains(const IxoResource* group, const IxoResource* member) const {
  // Whether `member` is `group` or holds it, directly or further down.
  std::vector<const IxoResource*> work{member};
  std::unordered_set<const IxoResource*> seen;
  while (!work.empty()) {
    const IxoResource* r = work.back();
    work.pop_back();
    if (r == group) return true;
    // A resource can be reached through several groups, or through a ring of them; visiting it
    // once keeps the walk finite.
    if (!seen.insert(r).second) continue;
    for (const Membership& m : r->members) work.push_back(m.member);
  }
  return false;
}

// A membership is held in three places that must agree: the group's list, its index into that
// list, and the member's set of groups. If it exists already, it just passes to `config` and the
// result is false.
bool Model::addMember(IxoResource* group, IxoResource* member, Configuration* config) {
  auto found = group->memberIndex.find(member);
  if (found != group->memberIndex.end()) {
    found->second->config = config;
    return false;
  }
  std::list<Membership>& members = group->members.make();
  members.push_back(Membership{member, config});
  group->memberIndex.make().emplace(member, std::prev(members.end()));
  member->memberOf.make().insert(group);
  markShapeChanged(group, member);
  return true;
}

// Takes the membership out of the three places addMember() filled, the list first, as its position
// comes from the index entry. Nothing happens if there is no such membership.
void Model::removeMember(IxoResource* group, IxoResource* member) {
  auto found = group->memberIndex.find(member);
  if (found == group->memberIndex.end()) return;
  group->members.make().erase(found->second);
  group->memberIndex.erase(member);
  member->memberOf.erase(group);
  markShapeChanged(group, member);
}

// selPos is the resource's position in the list: it prevents a second entry and lets unselect()
// remove it without a search.
void Model::select(IxoResource* res) {
  if (res->selPos) return;
  selection.push_back(res);
  res->selPos = std::prev(selection.end());
}

void Model::unselect(IxoResource* res) {
  if (!res->selPos) return;
  selection.erase(*res->selPos);
  res->selPos.reset();
}

void Model::clearSelection() {
  // Each resource must lose its position, or select() would later take it for selected and skip
  // it.
  for (IxoResource* r : selection) r->selPos.reset();
  selection.clear();
}

// A copy, so a caller can walk it while the selection changes.
std::vector<IxoResource*> Model::selected() const {
  return std::vector<IxoResource*>(selection.begin(), selection.end());
}

void Model::markChanged(IxoResource* res) {
  // Cleared even if the resource is already listed, as the memo may have been filled again since
  // it was first marked.
  res->memo.kindKnown = false;
  res->memo.settingsKnown = false;
  if (res->dirtyPos) return;
  changed.push_back(res);
  res->dirtyPos = std::prev(changed.end());
}

void Model::markShapeChanged(IxoResource* res) {
  // For a resource being made again the new generation waits for settleRemade(), which raises it
  // if the shape really differs.
  if (remaking(res)) {
    markChanged(res);
    return;
  }
  ++shapeGeneration;
  markChanged(res);
}

void Model::markShapeChanged(IxoResource* a, IxoResource* b) {
  // A link that a resource being made again drops or makes is weighed at
  // the replace's completion; its other end is left alone until then.
  if (remaking(a) || remaking(b)) {
    if (remaking(a)) markChanged(a);
    if (remaking(b)) markChanged(b);
    return;
  }
  markShapeChanged(a);
  markShapeChanged(b);
}

namespace {

// The variables a decision's kept components are built from (a resource's
// kind, a group's constraint, which members lead a collocated group).
bool shapeVariable(std::string_view name) {
  return name == "resource/nature" || name == "group/constraint" || name == "resource/mandatory";
}

}  // namespace

// A null text means no text and differs from an empty one, for which hasText is true. Setting what
// is already there marks nothing, so repeating a value gives the decision no change to look at.
void Model::setVar(IxoResource* res, std::string_view name, Ixo_Int number, const char* text) {
  Variable& v = res->vars.slot(names, name);
  const bool same =
      v.number == number && v.hasText == (text != nullptr) && (text == nullptr || v.text == text);
  if (same) return;
  v.number = number;
  v.hasText = text != nullptr;
  if (text != nullptr) {
    v.text.assignShared(texts, text);
  } else {
    v.text.clear();
  }
  // The variables named in shapeVariable() bear on how resources are grouped, so a change to one
  // also outdates the kept components.
  if (shapeVariable(name)) ++shapeGeneration;
  markChanged(res);
}

// Records written during an open work item share its time; outside one, each gets the current
// time.
void Model::stampRecord(HistoryRecord& rec) const {
  rec.number = static_cast<std::uint32_t>(workItem);
  if (workItemOpen) {
    rec.seconds = workItemSeconds;
    rec.micros = workItemMicros;
  } else {
    wallStamp(rec.seconds, rec.micros);
  }
}

void Model::recordHistory(IxoResource* res, std::uint32_t value, std::string message) {
  HistoryRecord rec;
  stampRecord(rec);
  rec.value = value;
  rec.message = std::move(message);
  std::deque<HistoryRecord>& history = res->history.make();
  history.push_back(std::move(rec));
  // Drops the oldest record once the limit is passed; historyIndex goes on counting regardless.
  if (history.size() > kResourceHistoryLimit) history.pop_front();
  ++historyIndex;
}

void Model::globalEvent(std::string message) {
  HistoryRecord rec;
  stampRecord(rec);
  rec.message = std::move(message);
  globalHistory.push_back(std::move(rec));
  if (globalHistory.size() > kGlobalHistoryLimit) globalHistory.pop_front();
}

void wallStamp(std::uint32_t& seconds, std::uint32_t& micros) {
  auto since = qn::clock().wallNow().time_since_epoch();
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
  // A clock set before 1970 gives 0, since the fields are unsigned. Otherwise 1500000 microseconds
  // become 1 second and 500000 microseconds.
  if (us < 0) us = 0;
  seconds = static_cast<std::uint32_t>(us / 1000000);
  micros = static_cast<std::uint32_t>(us % 1000000);
}

}  // namespace wexae

// Uses the index if the resource has one, else walks the list. Returns out.end() when there is no
// such relationship, so callers must compare before they use it.
IxoResource::OutPos IxoResource::findOut(std::string_view relName, const IxoResource* target) {
  if (outIndex) {
    auto found = outIndex->find(wexae::RelKey{relName, target});
    return found == outIndex->end() ? out.end() : found->second;
  }
  for (auto it = out.begin(); it != out.end(); ++it) {
    if (it->target == target && it->name == relName) return it;
  }
  return out.end();
}

// Call it once the relationship is in `out`. Short lists are left without an index; when the list
// first exceeds kOutIndexed, the index is built from all of it, the new one included, and is then
// kept up one by one.
void IxoResource::indexOut(OutPos pos) {
  if (outIndex) {
    outIndex->emplace(wexae::RelKey{pos->name, pos->target}, pos);
  } else if (out.size() > kOutIndexed) {
    outIndex = std::make_unique<std::unordered_map<wexae::RelKey, OutPos, wexae::RelKeyHash>>();
    for (auto it = out.begin(); it != out.end(); ++it) {
      outIndex->emplace(wexae::RelKey{it->name, it->target}, it);
    }
  }
}

// Must run before the relationship is erased, as the key is made from its name and target.
void IxoResource::unindexOut(OutPos pos) {
  if (outIndex) outIndex->erase(wexae::RelKey{pos->name, pos->target});
}

const wexae::Variable* IxoResource::findVar(std::string_view n) const { return vars.find(n); }

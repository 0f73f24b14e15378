// The engine's model: what an instance holds behind the calls of wexae.h.
//
// Callers outside the engine use wexae.h only. This header is for the
// engine's own units, its decision step and its tests: it shows the
// structure and offers the seams the decision step uses (enqueueing orders,
// the set of resources changed since the last evaluation).
//
// Indexes: resources by name (ordered, so "*" walks in name order),
// relationships per source (in making order; a source with many also has a
// (name, target) index) and per target, group members per group with a
// reverse set per member,
// the resources per configuration. Every single-resource change costs what
// that resource's own data costs; only a replace's completion and "*" walk
// a whole configuration or model.
//
// Thread safety: as wexae.h; the engine lock guards everything here.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "wexae_arena.h"
#include "wexae_types.h"

namespace wexae {

class Model;

namespace decide {
// What the decision step keeps between decisions (src/wexae_decide.h).
class Cache;
struct CacheDeleter {
  void operator()(Cache* cache) const;
};
// Drops what the cache knows of a resource that goes.
void forgetResource(Cache* cache, IxoResource* res);
// Whether `res` is a node to the decision step: the resources placed on a
// node that goes are placed on none first (forgetPlacement).
bool isNode(const IxoResource* res);
// The resource counts as placed on no node from now on.
void forgetPlacement(Cache* cache, IxoResource* res);
// A resource goes: the next decision tells the daemon, which then lets go
// of the object the resource stood for.
void noteGone(Model& model, IxoResource* res);
}  // namespace decide

// Names the engine itself gives.
inline constexpr const char* kGlobalsResource = "IxoGlobals";
inline constexpr const char* kConfigPointerVar = "config/pointer";
inline constexpr const char* kLockStatusVar = "lock/status";
inline constexpr const char* kLockRequestType = "lock";

inline constexpr std::size_t kResourceHistoryLimit = 64;
inline constexpr std::size_t kGlobalHistoryLimit = 512;

struct Configuration {
  std::string name;
  // Its resources, in no particular order; each knows its place here
  // (IxoResource::configPos), so one leaves without a search.
  std::vector<IxoResource*> resources;
  void add(IxoResource* res);  // nothing when it is here already
  void remove(IxoResource* res);
};

// Names a model meets again and again (variable, role, trigger and
// relationship names): one copy each, kept for the model's life, so a
// resource holds a pointer instead of its own string.
//
// Each interned name has a rank: a number that orders interned names as
// the names sort. Ranks are spread over the 64 bits and a new name takes
// the middle of its neighbours' gap (all are spread anew, order kept, in
// the rare case that no gap is left), so a variable table finds an entry
// by comparing numbers only.
class NameTable {
 public:
  NameTable() = default;
  NameTable(const NameTable&) = delete;
  NameTable& operator=(const NameTable&) = delete;
  // The table's copy of `name`; its address stays fixed while the table lives.
  const std::string& intern(std::string_view name);
  // The table's copy of `name`, or null when it was never interned (then
  // no variable of the model has that name). Only reads the table.
  const std::string* lookup(std::string_view name) const;
  // The same for a name given as the address of a text that stays there,
  // unchanged, for the program's life (the engine's own name constants):
  // found by that address alone.
  const std::string* lookupConstant(const char* name) const;
  // The table's copy of a sorted list of (agent, role) links or of names,
  // each a view of a name interned here: resources linked alike (most of a
  // configuration) hold one list between them. It stays for the table's life.
  using LinkList = std::vector<std::pair<std::string_view, std::string_view>>;
  using NameList = std::vector<std::string_view>;
  const LinkList* share(const LinkList& links);
  const NameList* share(const NameList& names);
  // Room the link and name sets build their next list in (see share()).
  LinkList& linkScratch() { return linkScratch_; }
  NameList& nameScratch() { return nameScratch_; }
  // The rank of an interned name (see above).
  static std::uint64_t rankOf(const std::string& interned) {
    return static_cast<const Interned&>(interned).rank;
  }
  // An interned name's number: names are numbered from 0 as they are
  // interned, and the number stays for the table's life.
  static std::uint32_t idOf(const std::string& interned) { return static_cast<const Interned&>(interned).id; }
  // Where an interned name was last found in a variable table of `entries`
  // entries (taken modulo kPlaceSizes; kNoPlace: not yet). Resources of one
  // kind carry the same names, so in tables of one size a name mostly
  // stands at one place: a look-up tries it before it searches. The engine
  // lock guards it with the rest of the model.
  static constexpr std::size_t kPlaceSizes = 64;
  static constexpr std::uint8_t kNoPlace = 0xFF;
  static std::uint8_t& placeOf(const std::string& interned, std::uint32_t entries) {
    return static_cast<const Interned&>(interned).places[entries % kPlaceSizes];
  }
  const std::string& nameOf(std::uint32_t id) const { return *byId_[id]; }
  // Each number's rank, indexed by number (valid until the next intern()).
  const std::uint64_t* ranksById() const { return rankById_.data(); }
  // The table that interned `interned`.
  static const NameTable& tableOf(const std::string& interned) {
    return *static_cast<const Interned&>(interned).table;
  }
  // The first eight bytes of an interned name as one number that sorts as
  // the name does (shorter names padded with zero bytes).
  static std::uint64_t keyOf(const std::string& interned) {
    return static_cast<const Interned&>(interned).key;
  }
  static std::uint64_t keyOf(std::string_view name);

 private:
  struct Interned : std::string {
    Interned(std::string_view s, const NameTable* t, std::uint32_t n)
        : std::string(s), key(keyOf(s)), table(t), id(n) {}
    std::uint64_t key;
    mutable std::uint64_t rank = 0;
    const NameTable* table;
    std::uint32_t id;
    mutable std::array<std::uint8_t, kPlaceSizes> places = filledPlaces();
    static constexpr std::array<std::uint8_t, kPlaceSizes> filledPlaces() {
      std::array<std::uint8_t, kPlaceSizes> p{};
      p.fill(kNoPlace);
      return p;
    }
  };
  struct Less {
    using is_transparent = void;
    bool operator()(const Interned& a, const Interned& b) const { return a.compare(b) < 0; }
    bool operator()(const Interned& a, std::string_view b) const { return std::string_view(a) < b; }
    bool operator()(std::string_view a, const Interned& b) const { return a < std::string_view(b); }
  };
  void spreadRanks();
  static std::uint64_t hashOf(std::string_view name);
  void place(const Interned* name);
  std::set<Interned, Less> names_;
  // By number, and each one's rank (kept in step by spreadRanks()).
  std::vector<const Interned*> byId_;
  std::vector<std::uint64_t> rankById_;
  // Ordered by the names' addresses: a list holds interned names only, so
  // two lists are alike when they view the same copies.
  struct ByAddress {
    static auto address(std::string_view v) { return reinterpret_cast<std::uintptr_t>(v.data()); }
    static auto address(const std::pair<std::string_view, std::string_view>& l) {
      return std::make_pair(address(l.first), address(l.second));
    }
    template <class List>
    bool operator()(const List& a, const List& b) const {
      return std::lexicographical_compare(
          a.begin(), a.end(), b.begin(), b.end(),
          [](const auto& x, const auto& y) { return address(x) < address(y); });
    }
  };
  LinkList linkScratch_;
  NameList nameScratch_;
  std::set<LinkList, ByAddress> linkLists_;
  std::set<NameList, ByAddress> nameLists_;
  // An open-addressed index of names_ (a power of two slots, at most half
  // of them taken): the hash and the probe cost a few instructions where
  // the ordered set compares characters at every level.
  std::vector<const Interned*> slots_;
  // By the address of a constant name (lookupConstant), open-addressed as
  // slots_; an interned name keeps its address, so entries never go stale.
  // The engine lock guards them with the rest of the model.
  struct Constant {
    const char* text = nullptr;
    mutable const Interned* name = nullptr;  // null: not interned when last looked up
    mutable std::size_t namesAt = 0;         // names_.size() then
  };
  mutable std::vector<Constant> constants_;
  mutable std::size_t constantsUsed_ = 0;
};

// Texts that many variables of a model hold alike ("Unknown at Config
// load", "Replicated", ...): one copy each, length first as VarText keeps
// them, kept for the model's life. A model's variables take their texts
// from here; the pool takes texts up to kLongest bytes and kMost of them
// (texts that keep changing, such as tokens, would otherwise fill it), and
// beyond that a variable keeps a copy of its own.
class TextPool {
 public:
  static constexpr std::size_t kLongest = 64;
  static constexpr std::size_t kMost = std::size_t{1} << 16;
  TextPool() = default;
  TextPool(const TextPool&) = delete;
  TextPool& operator=(const TextPool&) = delete;
  // The pool's copy of `s`, or null when it takes no more (or not `s`).
  const char* share(std::string_view s);

 private:
  static constexpr std::size_t kBlock = 64 * 1024;
  char* room(std::size_t bytes);
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::size_t used_ = kBlock;       // in the last block
  std::vector<const char*> slots_;  // open-addressed, a power of two, at most half taken
  std::size_t count_ = 0;
};

// A variable's text, length first: on the heap, or shared from its model's
// TextPool. Its characters stay where they are until the text is replaced
// or cleared, even when the variable itself moves (IXOResourceGetVarStr
// hands them out); a shared text stays for the model's life.
class VarText {
 public:
  VarText() = default;
  VarText(const VarText& o) { assign(o.view()); }
  VarText(VarText&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  VarText& operator=(const VarText& o) {
    if (this != &o) assign(o.view());
    return *this;
  }
  VarText& operator=(VarText&& o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  VarText& operator=(std::string_view s) {
    assign(s);
    return *this;
  }
  ~VarText() { release(); }

  void clear() { release(); }
  std::size_t size() const;
  bool empty() const { return size() == 0; }
  std::string_view view() const { return std::string_view(c_str(), size()); }
  const char* c_str() const;
  std::string str() const { return std::string(view()); }
  operator std::string_view() const { return view(); }
  friend bool operator==(const VarText& a, std::string_view b) { return a.view() == b; }
  // `s` from `pool` when it takes it, else a copy of its own. Only texts of
  // the pool's own model (copies into another model are copies).
  void assignShared(TextPool& pool, std::string_view s);

 private:
  void assign(std::string_view s);
  void release();
  bool shared() const { return (reinterpret_cast<std::uintptr_t>(p_) & 1) != 0; }
  const char* raw() const {
    return reinterpret_cast<const char*>(reinterpret_cast<std::uintptr_t>(p_) & ~std::uintptr_t{1});
  }
  char* p_ = nullptr;  // null: empty; the low bit set: shared (the pool's)
};

struct Variable {
  Ixo_Int number = 0;
  bool hasText = false;
  VarText text;
};

// A resource's variables, kept in name order in one room of the model's
// arena: the values, then each value's name as its number in the model's
// name table (NameTable::idOf), four bytes apiece. Finding costs a hashed
// look-up of the name in the name table and a binary search on the names'
// ranks over the numbers, adding or dropping one moves the ones after it;
// a resource has a few dozen.
class VarTable {
 public:
  // What a walk over the table sees: the interned name and its value.
  struct Entry {
    const std::string* name;
    const Variable& value;
  };
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Entry;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Entry;
    const_iterator() = default;
    const_iterator(const VarTable* table, std::uint32_t at) : table_(table), at_(at) {}
    Entry operator*() const { return table_->entryAt(at_); }
    const_iterator& operator++() {
      ++at_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator was = *this;
      ++at_;
      return was;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.at_ == b.at_; }

   private:
    const VarTable* table_ = nullptr;
    std::uint32_t at_ = 0;
  };

  // `arena` null: the heap serves (a resource made without a model).
  explicit VarTable(Arena* arena = nullptr) : arena_(arena) {}
  ~VarTable();
  VarTable(const VarTable&) = delete;
  VarTable& operator=(const VarTable&) = delete;

  Variable* find(std::string_view name);
  const Variable* find(std::string_view name) const;
  // `name` as for NameTable::lookupConstant.
  Variable* findConstant(const char* name);
  const Variable* findConstant(const char* name) const;
  // The variable `name`, added empty when absent (`added` tells which).
  // Every call on one table names the same `names`.
  Variable& slot(NameTable& names, std::string_view name, bool* added = nullptr);
  // Adds `name`; false when it is there already.
  bool insert(NameTable& names, std::string_view name, Variable v);
  bool erase(std::string_view name);
  // `name` as for NameTable::lookupConstant.
  bool eraseConstant(const char* name);
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size_); }

 private:
  static constexpr std::uint32_t kFirstRoom = 32;
  static constexpr std::size_t kEntryBytes = sizeof(Variable) + sizeof(std::uint32_t);
  std::uint32_t* ids() const { return reinterpret_cast<std::uint32_t*>(values_ + room_); }
  Entry entryAt(std::uint32_t i) const;
  // The position of the first entry whose name ranks at or after `interned`.
  std::uint32_t lower(const std::string& interned) const;
  // The position of the entry named `name` (an interned name or null), or
  // size_ when there is none.
  std::uint32_t at(const std::string* interned) const;
  // Puts `v` named `interned` at `pos`; answers it.
  Variable& grow(std::uint32_t pos, const std::string& interned, Variable v);
  void eraseAt(std::uint32_t pos);
  Variable* values_ = nullptr;  // room_ values, then room_ name numbers
  std::uint32_t size_ = 0;
  std::uint32_t room_ = 0;
  Arena* arena_;
  const NameTable* names_ = nullptr;  // the table's names; set by the first addition
};

struct HistoryRecord {
  std::uint32_t number = 0;
  std::uint32_t seconds = 0;
  std::uint32_t micros = 0;
  std::uint32_t value = 0;
  std::string message;
};

// A container of a resource made on its first use: most resources are no
// group and no group's member, and an empty standard container costs some
// fifty bytes. Reads of one never made see an empty container.
template <class C>
class OnDemand {
 public:
  using const_iterator = typename C::const_iterator;
  const C& get() const { return p_ ? *p_ : none(); }
  C& make() {
    if (!p_) p_ = std::make_unique<C>();
    return *p_;
  }
  void reset() { p_.reset(); }
  bool empty() const { return !p_ || p_->empty(); }
  std::size_t size() const { return p_ ? p_->size() : 0; }
  const_iterator begin() const { return get().begin(); }
  const_iterator end() const { return get().end(); }
  const auto& front() const { return get().front(); }
  template <class K>
  const_iterator find(const K& key) const {
    return get().find(key);
  }
  template <class K>
  const auto& at(const K& key) const {
    return get().at(key);
  }
  // Drops `key` (a set's or map's); nothing when never made.
  template <class K>
  void erase(const K& key) {
    if (p_) p_->erase(key);
  }

 private:
  static const C& none() {
    static const C kNone;
    return kNone;
  }
  std::unique_ptr<C> p_;
};

// A resource's history, made on its first record: most resources never
// get one, and an empty deque already costs several hundred bytes.
class History {
 public:
  const std::deque<HistoryRecord>& records() const;
  std::deque<HistoryRecord>& make();
  void adopt(std::deque<HistoryRecord> records);
  std::size_t size() const { return records_ ? records_->size() : 0; }
  bool empty() const { return size() == 0; }

 private:
  std::unique_ptr<std::deque<HistoryRecord>> records_;
};

// (agent, role) links and trigger names of a resource: sorted vectors of
// views of interned names, in the order the former string sets kept.
class LinkSet {
 public:
  using Link = std::pair<std::string_view, std::string_view>;
  void insert(NameTable& names, std::string_view agent, std::string_view role);
  void clear() { links_ = nullptr; }
  std::size_t size() const { return list().size(); }
  std::size_t count(const Link& link) const;
  std::vector<Link>::const_iterator begin() const { return list().begin(); }
  std::vector<Link>::const_iterator end() const { return list().end(); }
  friend bool operator==(const LinkSet& a, const LinkSet& b) { return a.list() == b.list(); }

 private:
  const NameTable::LinkList& list() const;
  const NameTable::LinkList* links_ = nullptr;  // the name table's shared list; null: none
};

class NameSet {
 public:
  void insert(NameTable& names, std::string_view name);
  void clear() { names_ = nullptr; }
  std::size_t size() const { return list().size(); }
  std::vector<std::string_view>::const_iterator begin() const { return list().begin(); }
  std::vector<std::string_view>::const_iterator end() const { return list().end(); }
  // The same names as `set` (which is in the same order).
  friend bool operator==(const NameSet& a, const std::set<std::string>& set) {
    return std::equal(a.begin(), a.end(), set.begin(), set.end());
  }
  friend bool operator==(const NameSet& a, const NameSet& b) { return a.list() == b.list(); }

 private:
  const NameTable::NameList& list() const;
  const NameTable::NameList* names_ = nullptr;  // the name table's shared list; null: none
};

struct Relationship {
  // `name` is the model's interned copy (NameTable::intern): a model holds
  // a relationship name once, however many relationships carry it.
  explicit Relationship(const std::string& interned) : name(interned) {}
  std::uint64_t id = 0;  // making order across the model
  const std::string& name;
  IxoResource* source = nullptr;
  IxoResource* target = nullptr;
  Configuration* config = nullptr;  // tag: the transaction that added it
  // Its neighbours in target->in (InList).
  Relationship* inPrev = nullptr;
  Relationship* inNext = nullptr;
  // The decision step's reading of the name (which never changes): -1 not
  // read yet, 0 an automation rule, 1 structure.
  mutable std::int8_t structural = -1;
};

// The relationships that end at a resource, in making order, linked through
// the relationships themselves (Relationship::inPrev, inNext): a resource
// that many relationships reach (a cluster, a node) costs no list node per
// relationship. Ownership stays with the source's `out`.
class InList {
 public:
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Relationship*;
    using difference_type = std::ptrdiff_t;
    using pointer = Relationship* const*;
    using reference = Relationship* const&;
    const_iterator() = default;
    explicit const_iterator(Relationship* at) : at_(at) {}
    reference operator*() const { return at_; }
    const_iterator& operator++() {
      at_ = at_->inNext;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator was = *this;
      ++*this;
      return was;
    }
    friend bool operator==(const const_iterator&, const const_iterator&) = default;

   private:
    Relationship* at_ = nullptr;
  };
  InList() = default;
  InList(const InList&) = delete;
  InList& operator=(const InList&) = delete;
  const_iterator begin() const { return const_iterator(first_); }
  const_iterator end() const { return const_iterator(); }
  bool empty() const { return first_ == nullptr; }
  std::size_t size() const { return count_; }
  Relationship* front() const { return first_; }
  void push_back(Relationship* rel) {
    rel->inPrev = last_;
    rel->inNext = nullptr;
    (last_ != nullptr ? last_->inNext : first_) = rel;
    last_ = rel;
    ++count_;
  }
  void erase(Relationship* rel) {
    (rel->inPrev != nullptr ? rel->inPrev->inNext : first_) = rel->inNext;
    (rel->inNext != nullptr ? rel->inNext->inPrev : last_) = rel->inPrev;
    rel->inPrev = rel->inNext = nullptr;
    --count_;
  }
  // Forgets every relationship (they are being destroyed with their sources).
  void clear() {
    first_ = last_ = nullptr;
    count_ = 0;
  }

 private:
  Relationship* first_ = nullptr;
  Relationship* last_ = nullptr;
  std::size_t count_ = 0;
};

// The key of a source's relationship index. Its name views the indexed
// relationship's own name (which lives as long as the entry), so a
// relationship holds its name once; a look-up may view any string.
struct RelKey {
  std::string_view name;
  const IxoResource* target;
  bool operator==(const RelKey& o) const { return target == o.target && name == o.name; }
};
struct RelKeyHash {
  std::size_t operator()(const RelKey& k) const {
    return std::hash<std::string_view>()(k.name) ^ (std::hash<const void*>()(k.target) << 1);
  }
};

struct Membership {
  IxoResource* member = nullptr;
  Configuration* config = nullptr;
  friend bool operator==(const Membership&, const Membership&) = default;
};

struct MemberPolicy {
  Ixo_Int first = 0;
  Ixo_Int second = 0;
  friend bool operator==(const MemberPolicy&, const MemberPolicy&) = default;
};

// What a resource made again in a replace had before its first make
// dropped its configuration's part. The replace's completion compares it
// with what the push made again: only a resource whose shape differs
// counts as a change of the model's shape, so a push that makes unchanged
// trees again keeps the decision step's components and leaves the nodes
// and other targets untouched.
struct RemadeShape {
  struct Out {
    std::string name;
    IxoResource* target = nullptr;
    Configuration* config = nullptr;
    friend bool operator==(const Out&, const Out&) = default;
  };
  std::vector<Out> out;
  std::vector<Membership> members;
  std::vector<std::pair<IxoResource*, Configuration*>> memberOf;  // sorted
  LinkSet agentLinks;
  NameSet triggers;
  std::map<std::string, MemberPolicy> memberPolicies;
  bool isGroup = false;
  std::string groupType;
  bool hasGroupPolicy = false;
  Ixo_Int groupPolicy = 0;
  Ixo_Int groupPolicyValue = 0;
  // A resource it named was deleted meanwhile (and left out of it): it
  // differs from any shape made anew.
  bool lost = false;
  friend bool operator==(const RemadeShape&, const RemadeShape&) = default;
  // Leaves `gone` out; true when it named it.
  bool forget(const IxoResource* gone);
};

struct Transaction {
  Configuration* config = nullptr;
  int mode = IXO_CONFIG_UPDATE;
  std::uint64_t startMakeSeq = 0;  // resources made after this were made in it
  // A replace: how many resources of its configuration it made or kept, each
  // once, so that its completion finds nothing to delete without looking at
  // every resource when all were. Trusted only while `counted` (not after a
  // snapshot, nor with another replace of the same configuration open).
  std::size_t touched = 0;
  bool counted = true;
  bool keepRest = false;  // IXOinsKeepRest: nothing it did not make goes
};

struct OrderValue {
  Ixo_Int number = 0;
  std::optional<std::string> text;
};

struct BinderLine {
  std::string text;
};

// What the daemon is told of a resource that went (Model::gone): the order
// or observation, and the values it carries (the resource's own
// "config/pointer" and nature among them, read before it went).
struct GoneResource {
  std::string name;
  const char* role = nullptr;
  unsigned id = 0;
  std::map<std::string, OrderValue> values;
};

}  // namespace wexae

namespace wexae {

// What the decision step read of a resource's own configuration (its kind
// and the settings it takes as they are), kept from one decision to the
// next: every change from outside passes Model::markChanged, which drops
// it. The decision step never writes the variables it holds.
struct DecideMemo {
  bool kindKnown = false;
  bool settingsKnown = false;
  std::uint8_t kind = 0;
  bool mandatory = true;
  bool observer = false;
  bool manager = false;
  bool manual = false;
  bool disallowed = false;
  bool anyMask = false;
  bool hasRecovery = false;
  std::int32_t policy = 0;
  std::int32_t recovery = 0;
  std::int32_t constraint = 0;
  std::uint32_t mask[5] = {0, 0, 0, 0, 0};
  IxoResource* node = nullptr;  // the "RunsOn" target
  // A fixed resource's reports: the observed state its "status/reported"
  // and "reported/unknown" give, and "resource/excluded".
  std::int32_t reportObserved = 1;
  bool excluded = false;
  // A node's facts in the decision step's component run `factsAt` are the
  // entry `facts` points at there (the component's, which keeps it in place
  // while it lives); `touchedAt` the decision that counted it as touched
  // last. Kept by stamps, so no map is asked for them.
  std::uint64_t factsAt = 0;
  std::uint64_t touchedAt = 0;
  const void* facts = nullptr;
};

// What the decision step last counted of a fixed resource for the cluster
// and node summaries (decide::Cache keeps the sums).
struct DecideLeaf {
  IxoResource* node = nullptr;
  bool counted = false;
  bool active = false;
  bool uninitialized = false;
};

}  // namespace wexae

class IxoResource {
 public:
  // `model` may be null (a resource of no model, for a test).
  IxoResource(wexae::Model* model, std::string name);
  IxoResource(const IxoResource&) = delete;
  IxoResource& operator=(const IxoResource&) = delete;
  // A model's resources are made in its arena: `new (&model->arena)
  // IxoResource(model, name)`. One made by a plain new lives on the heap;
  // delete finds where either came from.
  static void* operator new(std::size_t size, wexae::Arena* arena);
  static void* operator new(std::size_t size) { return operator new(size, nullptr); }
  static void operator delete(void* p, wexae::Arena* arena) noexcept;  // a constructor that threw
  static void operator delete(void* p) noexcept;

  wexae::Model* model;
  const std::string name;
  wexae::Configuration* config = nullptr;  // null for the engine's built-ins
  bool builtin = false;

  bool isGroup = false;
  std::string groupType;  // "Zenor", "Server" or "Move"
  bool hasGroupPolicy = false;
  Ixo_Int groupPolicy = 0;
  Ixo_Int groupPolicyValue = 0;
  wexae::OnDemand<std::map<std::string, wexae::MemberPolicy>> memberPolicies;  // by member name

  wexae::VarTable vars;
  wexae::History history;
  std::vector<std::unique_ptr<IxoRequest>> requests;
  wexae::LinkSet agentLinks;  // (agent, role)
  wexae::NameSet triggers;

  // Owned, in making order; the nodes in the model's arena.
  using OutList = std::list<wexae::Relationship, wexae::ArenaAllocator<wexae::Relationship>>;
  OutList out;
  using OutPos = OutList::iterator;
  // The outgoing relationship (name, target), or out.end(). A resource
  // with few looks along its list; one with many keeps a hashed index,
  // made when the list grows past kOutIndexed.
  OutPos findOut(std::string_view relName, const IxoResource* target);
  // Keeps the index in step: after `pos` joined out, before it leaves.
  void indexOut(OutPos pos);
  void unindexOut(OutPos pos);
  static constexpr std::size_t kOutIndexed = 16;
  std::unique_ptr<std::unordered_map<wexae::RelKey, OutPos, wexae::RelKeyHash>> outIndex;
  wexae::InList in;  // in making order

  wexae::OnDemand<std::list<wexae::Membership>> members;  // a group's members
  wexae::OnDemand<std::unordered_map<IxoResource*, std::list<wexae::Membership>::iterator>> memberIndex;
  wexae::OnDemand<std::unordered_set<IxoResource*>> memberOf;

  std::uint64_t madeSeq = 0;  // when it was last created or made again
  std::uint64_t keptSeq = 0;  // when a replace last kept it as it is
  static constexpr std::size_t kNoConfigPos = SIZE_MAX;
  std::size_t configPos = kNoConfigPos;                       // in config->resources
  std::optional<std::list<IxoResource*>::iterator> selPos;    // in the selection
  std::optional<std::list<IxoResource*>::iterator> dirtyPos;  // in the changed set

  const wexae::Variable* findVar(std::string_view n) const;
  // `n` as for NameTable::lookupConstant.
  const wexae::Variable* findVarConstant(const char* n) const { return vars.findConstant(n); }

  mutable wexae::DecideMemo memo;
  wexae::DecideLeaf leaf;
};

class IxoRequest {
 public:
  IxoResource* resource = nullptr;
  std::string type;
  std::string source;
  std::string comment;
  Ixo_Int value = 0;
  Ixo_Int priority = 0;
  Ixo_Int third = 0;
  Ixo_Int fourth = 0;
  Ixo_Int fifth = 0;
  std::uint64_t placed = 0;  // placing order across the model
  std::vector<std::pair<std::string, wexae::OrderValue>> variables;
};

class IxoVote {
 public:
  const IxoRequest* request = nullptr;
  IxoResource* onResource = nullptr;  // the resource the vote bears on
};

class AgentOrder {
 public:
  std::string role;
  unsigned id = 0;
  std::string name;
  std::map<std::string, wexae::OrderValue> values;
};

class AgentQueue {
 public:
  std::string agent;
  std::deque<std::unique_ptr<AgentOrder>> orders;
  bool heldByEngine = true;   // released by delete_Ixo_WEXAE
  bool heldByCaller = false;  // taken by IXOgetAgentQueue, released by delete_AgentQueue
};

class IxoBinderResults {
 public:
  std::uint64_t evaluation = 0;
  std::uint32_t seconds = 0;
  std::uint32_t changedResources = 0;
  std::vector<wexae::BinderLine> lines;
};

namespace wexae {

// The whole model state of one instance: what a snapshot saves and a
// restore brings back. The instance's deck, agent definitions and queue
// objects live beside it (Ixo_WEXAE).
// The model's resources by name: an open-addressed table of the resources
// themselves (a power of two slots, at most half taken, linear probing; an
// entry erased moves the later ones of its run back), each found by its own
// name. No node per resource, and a look-up reads the slot and the name.
class ResourceIndex {
 public:
  IxoResource* find(std::string_view name) const;
  // Adds `res` unless a resource of its name is there; false then.
  bool insert(IxoResource* res);
  void erase(const IxoResource* res);

 private:
  static std::size_t hashOf(std::string_view name) { return std::hash<std::string_view>()(name); }
  void place(IxoResource* res);
  std::vector<IxoResource*> slots_;
  std::size_t count_ = 0;
};

class Model {
 public:
  explicit Model(Ixo_WEXAE* engine);
  ~Model();
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  Ixo_WEXAE* engine;

  // ---- lookups
  IxoResource* find(std::string_view name) const;
  // Adds a resource to both name indexes; answers it.
  IxoResource* adopt(std::unique_ptr<IxoResource> res);
  Configuration* configuration(const std::string& name);  // made on first use
  Transaction* currentTransaction();
  // The innermost open replace of `config`, or null.
  Transaction* openReplaceOf(const Configuration* config);

  // ---- resources
  // Creates or makes again; see IXOinsCreateResource.
  int make(const std::string& name, bool group, const std::string& groupType);
  IxoResource* makeBuiltin(const std::string& name);
  void destroy(IxoResource* res);
  // Drops what `res` had under `config` (first make in a replace).
  void dropConfigState(IxoResource* res, const Configuration* config);
  // Keeps `res` as it is through the open replace of its configuration
  // (not deleted at its completion, nothing dropped). False when no
  // replace of its configuration is open.
  bool keep(IxoResource* res);
  // The completion of a replace of `config`: each resource of it made
  // again counts as changed only where its shape differs from before.
  void settleRemade(const Configuration* config);

  // ---- relationships and members
  Relationship* addRelationship(IxoResource* src, const std::string& name, IxoResource* tgt,
                                Configuration* config);
  void removeRelationship(IxoResource* src, IxoResource::OutPos it);
  bool addMember(IxoResource* group, IxoResource* member, Configuration* config);
  void removeMember(IxoResource* group, IxoResource* member);
  bool contains(const IxoResource* group, const IxoResource* member) const;

  // ---- selections
  void select(IxoResource* res);
  void unselect(IxoResource* res);
  void clearSelection();
  std::vector<IxoResource*> selected() const;

  // ---- variables and history
  void setVar(IxoResource* res, std::string_view name, Ixo_Int number, const char* text);
  void markChanged(IxoResource* res);
  // The same for a change of the model's shape (resources made or gone,
  // relationships, members, agent links, a variable the shape is read
  // from): the decision step's kept components no longer hold.
  void markShapeChanged(IxoResource* res);
  // The same for both ends of a relationship or membership.
  void markShapeChanged(IxoResource* a, IxoResource* b);
  // Whether `res` was made again in an open replace and its shape changes
  // are held until the replace completes (settleRemade).
  bool remaking(const IxoResource* res) const { return !remade.empty() && remade.count(res) != 0; }
  void recordHistory(IxoResource* res, std::uint32_t value, std::string message);
  void globalEvent(std::string message);
  void stampRecord(HistoryRecord& rec) const;

  // ---- requests
  std::uint64_t nextPlaced() { return ++placeSeq; }

  // ---- data
  // Declared before the resources: they point into them, and their
  // variable tables live in the arena.
  Arena arena;
  NameTable names;
  TextPool texts;
  // By name: ordered for "*" and patterns, hashed for every single lookup.
  // Both keys view each resource's own name (it lives as long as its entry).
  // The ordered index's nodes live in the arena.
  using ResourceMap =
      std::map<std::string_view, std::unique_ptr<IxoResource>, std::less<>,
               ArenaAllocator<std::pair<const std::string_view, std::unique_ptr<IxoResource>>>>;
  ResourceMap resources{ResourceMap::allocator_type(&arena)};
  ResourceIndex index;
  std::map<std::string, std::unique_ptr<Configuration>> configs;
  std::list<IxoResource*> selection;
  std::vector<IxoResource*> agentSelection;
  std::vector<Transaction> transactions;
  std::list<IxoResource*> changed;  // resources changed since the last evaluation
  // Resources made again in an open replace, with their shape before.
  std::unordered_map<const IxoResource*, std::unique_ptr<RemadeShape>> remade;
  std::string clusterName;
  unsigned codeLevel = 0;
  unsigned traceLevel = 0;
  bool suspendResetLoopProtection = false;
  std::map<std::string, Ixo_Int> loopProtection;
  std::deque<HistoryRecord> globalHistory;
  IxoBinderResults binder;
  std::string binderLog;
  // Resources deleted since the last evaluation, for the daemon (in the
  // order they went); handed out by the next decision.
  std::vector<GoneResource> gone;

  std::uint64_t makeSeq = 0;
  std::uint64_t relSeq = 0;
  std::uint64_t placeSeq = 0;
  std::uint64_t generation = 0;  // completed transactions
  std::uint64_t workItem = 0;    // work items begun
  std::uint32_t workItemSeconds = 0;
  std::uint32_t workItemMicros = 0;
  bool workItemOpen = false;
  std::uint64_t evaluations = 0;
  std::uint64_t historyIndex = 0;
  std::uint64_t shapeGeneration = 0;  // counts markShapeChanged

  // The decision step's counters; not part of a snapshot: a model brought
  // back starts without them and its first decision looks at everything.
  std::unique_ptr<decide::Cache, decide::CacheDeleter> decideCache;
};

}  // namespace wexae

class Ixo_WEXAE {
 public:
  Ixo_WEXAE();
  ~Ixo_WEXAE();
  Ixo_WEXAE(const Ixo_WEXAE&) = delete;
  Ixo_WEXAE& operator=(const Ixo_WEXAE&) = delete;

  std::unique_ptr<wexae::Model> model;

  // The logic deck (kept across re-initialisation).
  bool deckLoaded = false;
  std::string deckStamp;
  std::uint32_t deckLevel = 0;

  // Software agents in definition order, each with its queue.
  std::vector<AgentQueue*> queues;
  AgentQueue* queueOf(std::string_view agent) const;

  // Simulation store.
  std::optional<std::vector<std::uint8_t>> snapshot;  // verified bytes
  std::unique_ptr<wexae::Model> loaded;               // built by Load
  std::vector<std::pair<std::string, std::vector<std::unique_ptr<AgentOrder>>>> loadedOrders;
  bool frozen = false;
  const void* checkedFile = nullptr;  // the snapshot file read in this run
  bool fileMatched = false;           // it held the snapshot itself
  std::string initLoadTexts[4];
  // Test seam: the next snapshot fails its verification.
  bool failNextSnapshot = false;

  // Re-creates the built-in resources in the current model.
  void makeBuiltins();

  // The seam through which the decision step hands orders to an agent: the
  // order names `resource` and carries a copy of its "config/pointer"
  // variable (when it has one) next to `values`. `agent` null: the first
  // software agent. False when there is no such agent.
  bool enqueueOrder(const char* agent, const char* role, unsigned id, IxoResource* resource,
                    std::map<std::string, wexae::OrderValue> values = {});
  // The same for an order that names no resource (`name` as given).
  bool enqueueOrder(const char* agent, const char* role, unsigned id, const std::string& name,
                    std::map<std::string, wexae::OrderValue> values);
};

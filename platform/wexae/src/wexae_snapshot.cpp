// The snapshot of a whole model: a byte form that a simulation keeps in
// memory and writes to its file (docs/formats/engine-snapshot.md).
#include <algorithm>
#include <cstring>
#include <ctime>

#include "wexae_internal.h"
#include "wexae_model.h"

namespace wexae {

namespace {

constexpr std::uint32_t kMagic = 0x4E535857;  // "WXSN" in the file
// Version 2 carries when a replace last kept each resource; a version 1
// snapshot still reads (its resources as never kept).
constexpr std::uint32_t kVersion = 2;
constexpr std::uint32_t kOldestVersion = 1;

// The stamp is the payload's first string. The checksum does not cover the head, so comparing the
// stamp with the head's version is what ties the two together.
const char* formatStamp(std::uint32_t version) {
  return version == 1 ? "wexae-snapshot-1" : "wexae-snapshot-2";
}
// An open replace after IXOinsKeepRest, as its transaction's mode.
constexpr std::int32_t kReplaceKeepingRest = 3;

// Gives the layout and size of the head. The struct itself is not copied to or from the bytes:
// serialize and checkHead handle the fields one at a time, in this order.
struct FileHead {
  std::uint32_t magic;
  std::uint32_t version;
  std::uint64_t payloadLength;
  std::uint64_t checksum;
  std::uint64_t reserved;
};
static_assert(sizeof(FileHead) == 32, "snapshot head is 32 bytes");
constexpr std::size_t kHeadSize = sizeof(FileHead);

// 64-bit FNV-1a: xor the byte in, then multiply, wrapping modulo 2^64. An empty input gives the
// starting value. Changing a constant or the order of the two steps makes existing snapshots fail
// their checksum.
std::uint64_t fnv1a(const std::uint8_t* p, std::size_t n) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (std::size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= 0x100000001b3ULL;
  }
  return h;
}

// Builds the byte form, lowest byte first whatever the host's byte order: u32(2) gives 02 00 00
// 00.
class Writer {
 public:
  std::vector<std::uint8_t> bytes;
  void u8(std::uint8_t v) { bytes.push_back(v); }
  void u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void i32(Ixo_Int v) { u32(static_cast<std::uint32_t>(v)); }
  // Length first, then the bytes without a terminator: "ab" gives 02 00 00 00 61 62. An empty
  // string thus takes 4 bytes, which the minimum record sizes in getPayload build on.
  void str(std::string_view s) {
    u32(static_cast<std::uint32_t>(s.size()));
    bytes.insert(bytes.end(), s.begin(), s.end());
  }
  void count(std::size_t n) { u32(static_cast<std::uint32_t>(n)); }
};

// Every read checks the bounds; a failed read leaves `ok` false for good.
class Reader {
 public:
  Reader(const std::uint8_t* p, std::size_t n) : p_(p), n_(n) {}
  bool ok = true;
  bool atEnd() const { return pos_ == n_; }
  // take() has already moved pos_ past the value, so the reads here index back from it.
  std::uint8_t u8() { return take(1) ? p_[pos_ - 1] : 0; }
  std::uint32_t u32() {
    if (!take(4)) return 0;
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= std::uint32_t(p_[pos_ - 4 + i]) << (8 * i);
    return v;
  }
  std::uint64_t u64() {
    if (!take(8)) return 0;
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= std::uint64_t(p_[pos_ - 8 + i]) << (8 * i);
    return v;
  }
  Ixo_Int i32() { return static_cast<Ixo_Int>(u32()); }
  std::string str() {
    const std::uint32_t len = u32();
    // After a failed length read len is 0, but take() still refuses because ok is false.
    if (!take(len)) return {};
    return std::string(reinterpret_cast<const char*>(p_ + pos_ - len), len);
  }
  // A count of records each at least `minBytes` long: bounded by what is
  // left, so a corrupt count cannot make the reader allocate without end.
  std::uint32_t count(std::size_t minBytes) {
    const std::uint32_t c = u32();
    // Dividing what is left avoids the overflow that multiplying the count could bring. With 40
    // bytes left and records of at least 20, a count of 2 passes and 3 fails.
    if (ok && minBytes > 0 && c > (n_ - pos_) / minBytes) ok = false;
    return ok ? c : 0;
  }

 private:
  bool take(std::size_t k) {
    // pos_ never passes n_, so the subtraction cannot wrap, whereas pos_ + k could for a huge k. A
    // refused read leaves pos_ where it was.
    if (!ok || k > n_ - pos_) {
      ok = false;
      return false;
    }
    pos_ += k;
    return true;
  }
  const std::uint8_t* p_;
  std::size_t n_;
  std::size_t pos_ = 0;
};

// The text is written even when hasText is false, so each record has the same four parts and takes
// at least 4 + 4 + 1 + 4 = 13 bytes, the minimum its readers pass to count().
void putVar(Writer& w, std::string_view name, Ixo_Int number, bool hasText, std::string_view text) {
  w.str(name);
  w.i32(number);
  w.u8(hasText ? 1 : 0);
  w.str(text);
}

void putHistory(Writer& w, const std::deque<HistoryRecord>& records) {
  w.count(records.size());
  for (const HistoryRecord& h : records) {
    w.u32(h.number);
    w.u32(h.seconds);
    w.u32(h.micros);
    w.u32(h.value);
    w.str(h.message);
  }
}

bool getHistory(Reader& r, std::deque<HistoryRecord>& records) {
  // Four u32 fields and an empty message: 16 + 4 = 20 bytes.
  const std::uint32_t n = r.count(20);
  for (std::uint32_t i = 0; i < n && r.ok; ++i) {
    HistoryRecord h;
    h.number = r.u32();
    h.seconds = r.u32();
    h.micros = r.u32();
    h.value = r.u32();
    h.message = r.str();
    records.push_back(std::move(h));
  }
  return r.ok;
}

void putOrderValue(Writer& w, const std::string& name, const OrderValue& v) {
  // An unset text goes out as an empty string with flag 0, and getOrderValue then leaves it unset,
  // so unset and empty stay distinct.
  putVar(w, name, v.number, v.text.has_value(), v.text.value_or(std::string()));
}

bool getOrderValue(Reader& r, std::string& name, OrderValue& v) {
  name = r.str();
  v.number = r.i32();
  const bool hasText = r.u8() != 0;
  std::string text = r.str();
  if (hasText) v.text = std::move(text);
  return r.ok;
}

// The order of writes is the format, and getPayload must read in the same order. Configurations
// come first and resources next, because later sections refer to them by index or name.
// IXOsimulationRecordSnapshot serializes the reloaded copy and demands equal bytes, so a field
// written here but not restored there makes every snapshot with a non-default value fail.
void putPayload(Writer& w, const Model& m, const OrdersView& orders, std::uint32_t version) {
  w.str(formatStamp(version));
  w.str(m.clusterName);
  w.u32(m.codeLevel);
  w.u32(m.traceLevel);
  w.u8(m.suspendResetLoopProtection ? 1 : 0);
  w.u64(m.makeSeq);
  w.u64(m.relSeq);
  w.u64(m.placeSeq);
  w.u64(m.generation);
  w.u64(m.workItem);
  w.u32(m.workItemSeconds);
  w.u32(m.workItemMicros);
  w.u8(m.workItemOpen ? 1 : 0);
  w.u64(m.evaluations);
  w.u64(m.historyIndex);

  std::map<const Configuration*, std::uint32_t> cfgIndex;
  w.count(m.configs.size());
  for (const auto& [name, cfg] : m.configs) {
    // The right side of an assignment is evaluated first, so the size is taken before the new key
    // goes in: the first configuration gets 0, the second 1. The reader's cfgs vector ends up with
    // the same positions.
    cfgIndex[cfg.get()] = static_cast<std::uint32_t>(cfgIndex.size());
    w.str(name);
  }
  // No configuration is written as -1. at() throws for one that is not in m.configs, so a pointer
  // held elsewhere in the model must be listed there.
  auto cfg = [&](const Configuration* c) { return c == nullptr ? -1 : Ixo_Int(cfgIndex.at(c)); };

  w.count(m.resources.size());
  for (const auto& [name, res] : m.resources) {
    w.str(name);
    w.i32(cfg(res->config));
    w.u8(res->builtin ? 1 : 0);
    w.u8(res->isGroup ? 1 : 0);
    w.str(res->groupType);
    w.u8(res->hasGroupPolicy ? 1 : 0);
    w.i32(res->groupPolicy);
    w.i32(res->groupPolicyValue);
    w.count(res->memberPolicies.size());
    for (const auto& [member, p] : res->memberPolicies) {
      w.str(member);
      w.i32(p.first);
      w.i32(p.second);
    }
    w.count(res->vars.size());
    for (const auto& [vn, v] : res->vars) putVar(w, *vn, v.number, v.hasText, v.text);
    putHistory(w, res->history.records());
    w.count(res->requests.size());
    for (const auto& q : res->requests) {
      w.str(q->type);
      w.str(q->source);
      w.str(q->comment);
      w.i32(q->value);
      w.i32(q->priority);
      w.i32(q->third);
      w.i32(q->fourth);
      w.i32(q->fifth);
      w.u64(q->placed);
      w.count(q->variables.size());
      for (const auto& [vn, v] : q->variables) putOrderValue(w, vn, v);
    }
    w.count(res->agentLinks.size());
    for (const auto& [agent, role] : res->agentLinks) {
      w.str(agent);
      w.str(role);
    }
    w.count(res->triggers.size());
    for (std::string_view t : res->triggers) w.str(t);
    w.u64(res->madeSeq);
    // The version test must match the one in getPayload, or each field after this one is read from
    // the wrong place.
    if (version >= 2) w.u64(res->keptSeq);
  }

  // The count goes ahead of the records, so the groups are counted in a pass of their own. Its
  // test for empty members must agree with the skip in the loop below.
  std::size_t groups = 0;
  for (const auto& [name, res] : m.resources) groups += res->members.empty() ? 0 : 1;
  w.count(groups);
  for (const auto& [name, res] : m.resources) {
    if (res->members.empty()) continue;
    w.str(name);
    w.count(res->members.size());
    for (const Membership& mb : res->members) {
      w.str(mb.member->name);
      w.i32(cfg(mb.config));
    }
  }

  // Relationships hang on their source resource, so they are gathered and sorted by id to be added
  // back in id order. With ids 1 and 4 on one source and 2 on another, the file holds 1, 2, 4.
  std::vector<const Relationship*> rels;
  for (const auto& [name, res] : m.resources) {
    for (const Relationship& rel : res->out) rels.push_back(&rel);
  }
  std::sort(rels.begin(), rels.end(), [](auto* a, auto* b) { return a->id < b->id; });
  w.count(rels.size());
  for (const Relationship* rel : rels) {
    w.u64(rel->id);
    w.str(rel->source->name);
    w.str(rel->name);
    w.str(rel->target->name);
    w.i32(cfg(rel->config));
  }

  w.count(m.selection.size());
  for (const IxoResource* r : m.selection) w.str(r->name);
  w.count(m.agentSelection.size());
  for (const IxoResource* r : m.agentSelection) w.str(r->name);
  w.count(m.transactions.size());
  for (const Transaction& t : m.transactions) {
    w.i32(cfg(t.config));
    // keepRest has no field of its own: it travels as mode 3, and getPayload splits it again.
    w.i32(t.keepRest ? kReplaceKeepingRest : t.mode);
    w.u64(t.startMakeSeq);
  }
  w.count(m.changed.size());
  for (const IxoResource* r : m.changed) w.str(r->name);
  w.count(m.loopProtection.size());
  for (const auto& [name, count] : m.loopProtection) {
    w.str(name);
    w.i32(count);
  }
  putHistory(w, m.globalHistory);
  w.u64(m.binder.evaluation);
  w.u32(m.binder.seconds);
  w.u32(m.binder.changedResources);
  w.count(m.binder.lines.size());
  for (const BinderLine& l : m.binder.lines) w.str(l.text);
  w.str(m.binderLog);

  // Orders come from the caller's view, not from the model, so the same code writes the engine's
  // queues and a freshly loaded set.
  w.count(orders.size());
  for (const auto& [agent, list] : orders) {
    w.str(agent);
    w.count(list.size());
    for (const AgentOrder* o : list) {
      w.str(o->role);
      w.u32(o->id);
      w.str(o->name);
      w.count(o->values.size());
      for (const auto& [vn, v] : o->values) putOrderValue(w, vn, v);
    }
  }
}

// Reads what putPayload wrote into a fresh model. Any inconsistency (an
// unknown name, a duplicate, a bad index) rejects the whole snapshot.
bool getPayload(Reader& r, Model& m, LoadedOrders& orders, std::uint32_t version) {
  if (r.str() != formatStamp(version)) return false;
  m.clusterName = r.str();
  m.codeLevel = r.u32();
  m.traceLevel = r.u32();
  m.suspendResetLoopProtection = r.u8() != 0;
  m.makeSeq = r.u64();
  m.relSeq = r.u64();
  m.placeSeq = r.u64();
  m.generation = r.u64();
  m.workItem = r.u64();
  m.workItemSeconds = r.u32();
  m.workItemMicros = r.u32();
  m.workItemOpen = r.u8() != 0;
  m.evaluations = r.u64();
  m.historyIndex = r.u64();

  std::vector<Configuration*> cfgs;
  // The count is read once, in the loop's initialiser. Each loop below also stops when a read
  // fails, and the minimum passed to count() is the size of a record with empty strings and lists,
  // or less.
  for (std::uint32_t i = 0, n = r.count(4); i < n && r.ok; ++i) {
    const std::string name = r.str();
    // A repeated name would yield one configuration for two indexes.
    if (m.configs.count(name) != 0) return false;
    cfgs.push_back(m.configuration(name));
  }
  auto cfg = [&](Ixo_Int i, Configuration*& out) {
    if (i == -1) {
      out = nullptr;
      return true;
    }
    if (i < 0 || static_cast<std::size_t>(i) >= cfgs.size()) return false;
    out = cfgs[i];
    return true;
  };
  auto res = [&](const std::string& name) { return m.find(name); };

  for (std::uint32_t i = 0, n = r.count(4); i < n && r.ok; ++i) {
    std::string name = r.str();
    // A failed read also gives an empty name, so both are refused before a resource is made.
    if (!r.ok || name.empty() || m.find(name) != nullptr) return false;
    // The resource is built in the model's own arena and handed to the model at once, so a later
    // return false leaves it to be released with the model.
    IxoResource* x = m.adopt(std::unique_ptr<IxoResource>(new (&m.arena) IxoResource(&m, name)));
    if (!cfg(r.i32(), x->config)) return false;
    // The link is kept from both ends: the resource points to its configuration, and the
    // configuration is told of the resource.
    if (x->config != nullptr) x->config->add(x);
    x->builtin = r.u8() != 0;
    x->isGroup = r.u8() != 0;
    x->groupType = r.str();
    x->hasGroupPolicy = r.u8() != 0;
    x->groupPolicy = r.i32();
    x->groupPolicyValue = r.i32();
    // An empty name and two numbers: 4 + 4 + 4 = 12 bytes.
    for (std::uint32_t k = 0, c = r.count(12); k < c && r.ok; ++k) {
      std::string member = r.str();
      MemberPolicy p;
      p.first = r.i32();
      p.second = r.i32();
      x->memberPolicies.make()[member] = p;
    }
    for (std::uint32_t k = 0, c = r.count(13); k < c && r.ok; ++k) {
      std::string vn = r.str();
      Variable v;
      v.number = r.i32();
      v.hasText = r.u8() != 0;
      v.text = r.str();
      if (!x->vars.insert(m.names, vn, std::move(v))) return false;
    }
    std::deque<HistoryRecord> history;
    if (!getHistory(r, history)) return false;
    x->history.adopt(std::move(history));
    // Three strings, five numbers and the u64: 12 + 20 + 8 = 40. The variable count adds 4 more,
    // but a lower bound is enough here.
    for (std::uint32_t k = 0, c = r.count(40); k < c && r.ok; ++k) {
      auto q = std::make_unique<IxoRequest>();
      // The back pointer is not in the bytes; IXORequestIsLocked and IXOVoteGetOwnerResource
      // follow it.
      q->resource = x;
      q->type = r.str();
      q->source = r.str();
      q->comment = r.str();
      q->value = r.i32();
      q->priority = r.i32();
      q->third = r.i32();
      q->fourth = r.i32();
      q->fifth = r.i32();
      q->placed = r.u64();
      for (std::uint32_t j = 0, vc = r.count(13); j < vc && r.ok; ++j) {
        std::string vn;
        OrderValue v;
        getOrderValue(r, vn, v);
        q->variables.emplace_back(std::move(vn), std::move(v));
      }
      x->requests.push_back(std::move(q));
    }
    for (std::uint32_t k = 0, c = r.count(8); k < c && r.ok; ++k) {
      std::string agent = r.str();
      std::string role = r.str();
      x->agentLinks.insert(m.names, agent, role);
    }
    for (std::uint32_t k = 0, c = r.count(4); k < c && r.ok; ++k) x->triggers.insert(m.names, r.str());
    x->madeSeq = r.u64();
    // Without it a replace open in the snapshot would delete what it kept
    // before the snapshot was taken.
    if (version >= 2) x->keptSeq = r.u64();
  }
  // The loops above end quietly on a failed read, so the failure is caught here before names are
  // looked up.
  if (!r.ok) return false;

  // Members wait until every resource exists, since a group may name a resource written after it.
  for (std::uint32_t i = 0, n = r.count(8); i < n && r.ok; ++i) {
    IxoResource* g = res(r.str());
    if (g == nullptr) return false;
    for (std::uint32_t k = 0, c = r.count(8); k < c && r.ok; ++k) {
      IxoResource* member = res(r.str());
      Configuration* c2 = nullptr;
      // The tests run left to right, so the index is read after the member's name and the member
      // is added only when both are good.
      if (member == nullptr || !cfg(r.i32(), c2) || !m.addMember(g, member, c2)) return false;
    }
  }
  // Adding relationships may move the counter, so the value from the snapshot is held here and put
  // back after the loop.
  const std::uint64_t relSeq = m.relSeq;
  // The id, three strings and the configuration index: 8 + 12 + 4 = 24 bytes.
  for (std::uint32_t i = 0, n = r.count(24); i < n && r.ok; ++i) {
    const std::uint64_t id = r.u64();
    IxoResource* src = res(r.str());
    const std::string name = r.str();
    IxoResource* tgt = res(r.str());
    Configuration* c2 = nullptr;
    if (!r.ok || src == nullptr || tgt == nullptr || name.empty() || !cfg(r.i32(), c2)) return false;
    // The same name between the same two resources may appear once; a second one rejects the
    // snapshot.
    if (src->findOut(name, tgt) != src->out.end()) return false;
    Relationship* rel = m.addRelationship(src, name, tgt, c2);
    // The saved id replaces the one given on adding, so ids are the same after a restore.
    rel->id = id;
  }
  m.relSeq = relSeq;
  for (std::uint32_t i = 0, n = r.count(4); i < n && r.ok; ++i) {
    IxoResource* x = res(r.str());
    // selPos is set on a resource already in the selection, so a repeated name is refused. The
    // agent selection below has no such test.
    if (x == nullptr || x->selPos) return false;
    m.select(x);
  }
  for (std::uint32_t i = 0, n = r.count(4); i < n && r.ok; ++i) {
    IxoResource* x = res(r.str());
    if (x == nullptr) return false;
    m.agentSelection.push_back(x);
  }
  // Index, mode and sequence number: 4 + 4 + 8 = 16 bytes. A transaction must have a
  // configuration, so -1 is refused here although it is valid elsewhere.
  for (std::uint32_t i = 0, n = r.count(16); i < n && r.ok; ++i) {
    Transaction t;
    if (!cfg(r.i32(), t.config) || t.config == nullptr) return false;
    t.mode = r.i32();
    t.startMakeSeq = r.u64();
    // Mode 3 is split back into a replace with keepRest before the check below, which knows just
    // the two public modes.
    if (t.mode == kReplaceKeepingRest) {
      t.mode = IXO_CONFIG_REPLACE;
      t.keepRest = true;
    }
    if (t.mode != IXO_CONFIG_UPDATE && t.mode != IXO_CONFIG_REPLACE) return false;
    // The counts of what the replace made are not carried.
    t.counted = false;
    m.transactions.push_back(t);
  }
  // The changed set as it was, not as rebuilding it made it.
  for (IxoResource* x : m.changed) x->dirtyPos.reset();
  // The positions are reset before the list is cleared; a stale dirtyPos would make the loop below
  // take its resource for a duplicate.
  m.changed.clear();
  for (std::uint32_t i = 0, n = r.count(4); i < n && r.ok; ++i) {
    IxoResource* x = res(r.str());
    if (x == nullptr || x->dirtyPos) return false;
    m.markChanged(x);
  }
  for (std::uint32_t i = 0, n = r.count(8); i < n && r.ok; ++i) {
    std::string name = r.str();
    m.loopProtection[name] = r.i32();
  }
  if (!getHistory(r, m.globalHistory)) return false;
  m.binder.evaluation = r.u64();
  m.binder.seconds = r.u32();
  m.binder.changedResources = r.u32();
  for (std::uint32_t i = 0, n = r.count(4); i < n && r.ok; ++i) m.binder.lines.push_back({r.str()});
  m.binderLog = r.str();

  for (std::uint32_t i = 0, n = r.count(8); i < n && r.ok; ++i) {
    std::string agent = r.str();
    std::vector<std::unique_ptr<AgentOrder>> list;
    // Role, id, name and value count: 4 + 4 + 4 + 4 = 16 bytes.
    for (std::uint32_t k = 0, c = r.count(16); k < c && r.ok; ++k) {
      auto o = std::make_unique<AgentOrder>();
      o->role = r.str();
      o->id = r.u32();
      o->name = r.str();
      for (std::uint32_t j = 0, vc = r.count(13); j < vc && r.ok; ++j) {
        std::string vn;
        OrderValue v;
        getOrderValue(r, vn, v);
        o->values.emplace(std::move(vn), std::move(v));
      }
      list.push_back(std::move(o));
    }
    orders.emplace_back(std::move(agent), std::move(list));
  }
  // Bytes left over mean that writer and reader disagree on the layout, so they reject the
  // snapshot as a short read does.
  return r.ok && r.atEnd();
}

// Sets payload and n to the part after the head, pointing into bytes, which must outlive them. The
// size is tested first, because the length comparison subtracts kHeadSize and would wrap on a
// shorter input. The reserved field is not looked at.
bool checkHead(const std::vector<std::uint8_t>& bytes, const std::uint8_t*& payload, std::size_t& n,
               std::uint32_t& version) {
  if (bytes.size() < kHeadSize) return false;
  Reader h(bytes.data(), kHeadSize);
  const std::uint32_t magic = h.u32();
  version = h.u32();
  const std::uint64_t length = h.u64();
  const std::uint64_t sum = h.u64();
  if (magic != kMagic || version < kOldestVersion || version > kVersion || length != bytes.size() - kHeadSize)
    return false;
  payload = bytes.data() + kHeadSize;
  n = bytes.size() - kHeadSize;
  return fnv1a(payload, n) == sum;
}

}  // namespace

// The view borrows the orders, so the queues must not change until it has been used. A queue
// without orders still gets an entry.
OrdersView ordersOf(const Ixo_WEXAE& engine) {
  OrdersView view;
  for (const AgentQueue* q : engine.queues) {
    std::vector<const AgentOrder*> list;
    for (const auto& o : q->orders) list.push_back(o.get());
    view.emplace_back(q->agent, std::move(list));
  }
  return view;
}

// Gives loaded orders the same shape as the engine's queues, so a reloaded copy can be serialized
// and compared byte for byte.
OrdersView ordersOf(const LoadedOrders& orders) {
  OrdersView view;
  for (const auto& [agent, list] : orders) {
    std::vector<const AgentOrder*> l;
    for (const auto& o : list) l.push_back(o.get());
    view.emplace_back(agent, std::move(l));
  }
  return view;
}

std::vector<std::uint8_t> serialize(const Model& model, const OrdersView& orders) {
  return serialize(model, orders, kVersion);
}

// The payload is built first, because its length and checksum go into the head ahead of it. An
// older version can be asked for: version 1 leaves out keptSeq and carries its own stamp.
std::vector<std::uint8_t> serialize(const Model& model, const OrdersView& orders, std::uint32_t version) {
  Writer payload;
  putPayload(payload, model, orders, version);
  Writer out;
  out.u32(kMagic);
  out.u32(version);
  out.u64(payload.bytes.size());
  out.u64(fnv1a(payload.bytes.data(), payload.bytes.size()));
  out.u64(0);
  out.bytes.insert(out.bytes.end(), payload.bytes.begin(), payload.bytes.end());
  // A member of a local is not moved by a plain return, so without std::move the whole buffer
  // would be copied.
  return std::move(out.bytes);
}

// Builds into locals and hands them over at the end, so on false the caller's model and orders are
// unchanged. The engine may be null, as describe passes it.
bool deserialize(const std::vector<std::uint8_t>& bytes, Ixo_WEXAE* engine, std::unique_ptr<Model>& model,
                 LoadedOrders& orders) {
  const std::uint8_t* payload = nullptr;
  std::size_t n = 0;
  std::uint32_t version = 0;
  if (!checkHead(bytes, payload, n, version)) return false;
  auto m = std::make_unique<Model>(engine);
  LoadedOrders o;
  Reader r(payload, n);
  if (!getPayload(r, *m, o, version)) return false;
  model = std::move(m);
  orders = std::move(o);
  return true;
}

// Loads the whole snapshot into a temporary model, so it accepts just what deserialize accepts and
// costs as much. The texts are copies and outlive that model; on false they are left as they were.
bool describe(const std::vector<std::uint8_t>& bytes, std::string texts[4], Ixo_Int& resources) {
  std::unique_ptr<Model> m;
  LoadedOrders o;
  if (!deserialize(bytes, nullptr, m, o)) return false;
  texts[0] = m->clusterName;
  Reader head(bytes.data(), kHeadSize);
  // Steps over the magic so that the next read is the version, which deserialize has already
  // checked.
  head.u32();
  texts[1] = formatStamp(head.u32());
  char when[32] = "";
  const std::time_t t = static_cast<std::time_t>(m->workItemSeconds);
  std::tm tm{};
  // The work item's time stands for the creation time: 0 seconds gives 1970-01-01 00:00:00 UTC. If
  // the conversion fails, the text stays empty.
  if (gmtime_r(&t, &tm) != nullptr) std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S UTC", &tm);
  texts[2] = when;
  // The caller may pass texts from an earlier call, and the names are appended below, so the old
  // list has to go first.
  texts[3].clear();
  for (const auto& [name, cfg] : m->configs) {
    if (!texts[3].empty()) texts[3] += ",";
    texts[3] += name;
  }
  resources = static_cast<Ixo_Int>(m->resources.size());
  return true;
}

}  // namespace wexae

// The model's structure: resources, configurations, relationships, members,
// selection, variables and history.
#include "wexae_model.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>
#include <utility>

#include "qn/bytes.h"
#include "qn/clock.h"
#include "wexae_internal.h"

namespace wexae {

// ---- Interned names and compact per-resource containers

const std::string& NameTable::intern(std::string_view name) {
  if (const std::string* known = lookup(name)) return *known;
  const auto it = names_.emplace(name, this).first;
  const std::uint64_t below = it == names_.begin() ? 0 : std::prev(it)->rank;
  const auto next = std::next(it);
  const std::uint64_t above = next == names_.end() ? UINT64_MAX : next->rank;
  if (above - below >= 2) {
    it->rank = below + (above - below) / 2;
  } else {
    spreadRanks();
  }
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
  if (name.size() >= 8) {
    std::memcpy(&head, name.data(), sizeof head);
    std::memcpy(&tail, name.data() + name.size() - sizeof tail, sizeof tail);
  } else {
    for (std::size_t i = 0; i < name.size(); ++i) {
      head |= static_cast<std::uint64_t>(static_cast<unsigned char>(name[i])) << (8 * i);
    }
  }
  std::uint64_t h = (head ^ (tail * 0x9E3779B97F4A7C15ULL) ^ name.size()) * 0xFF51AFD7ED558CCDULL;
  return h ^ (h >> 32);
}

void NameTable::place(const Interned* name) {
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = hashOf(*name) & mask;
  while (slots_[i] != nullptr) i = (i + 1) & mask;
  slots_[i] = name;
}

const std::string* NameTable::lookup(std::string_view name) const {
  if (slots_.empty()) return nullptr;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hashOf(name) & mask;; i = (i + 1) & mask) {
    const Interned* n = slots_[i];
    if (n == nullptr) return nullptr;
    if (n->size() == name.size() && std::memcmp(n->data(), name.data(), name.size()) == 0) return n;
  }
}

void NameTable::spreadRanks() {
  const std::uint64_t step = UINT64_MAX / (names_.size() + 1);
  std::uint64_t rank = 0;
  for (const Interned& n : names_) n.rank = rank += step;
}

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

void VarText::assign(std::string_view s) {
  if (s.empty()) {
    release();
    return;
  }
  const std::uint32_t n = static_cast<std::uint32_t>(s.size());
  if (p_ != nullptr && size() == n) {
    // Same length: written in place (a caller's old pointer sees the new
    // text, as it did with a std::string).
    std::memmove(p_ + sizeof n, s.data(), n);
    return;
  }
  char* fresh = new char[sizeof n + n + 1];
  std::memcpy(fresh, &n, sizeof n);
  std::memcpy(fresh + sizeof n, s.data(), n);
  fresh[sizeof n + n] = '\0';
  release();
  p_ = fresh;
}

void VarText::release() {
  delete[] p_;
  p_ = nullptr;
}

std::size_t VarText::size() const {
  if (p_ == nullptr) return 0;
  std::uint32_t n = 0;
  std::memcpy(&n, p_, sizeof n);
  return n;
}

const char* VarText::c_str() const { return p_ == nullptr ? "" : p_ + sizeof(std::uint32_t); }

std::vector<VarTable::Entry>::iterator VarTable::lower(const std::string& interned) {
  const std::uint64_t rank = NameTable::rankOf(interned);
  return std::lower_bound(entries_.begin(), entries_.end(), rank,
                          [](const Entry& e, std::uint64_t r) { return NameTable::rankOf(*e.name) < r; });
}

std::vector<VarTable::Entry>::iterator VarTable::grow(std::vector<Entry>::iterator at, Entry e) {
  // The resources of a configuration carry two or three dozen variables:
  // room for that many at once spares the vector its doublings from one.
  if (entries_.capacity() == 0) {
    entries_.reserve(kFirstRoom);
    at = entries_.begin();
  }
  return entries_.insert(at, std::move(e));
}

std::vector<VarTable::Entry>::iterator VarTable::at(std::string_view name) {
  // A name never interned is no variable's: the table is not searched.
  if (entries_.empty()) return entries_.end();
  const std::string* interned = NameTable::tableOf(*entries_.front().name).lookup(name);
  if (interned == nullptr) return entries_.end();
  auto it = lower(*interned);
  return it != entries_.end() && it->name == interned ? it : entries_.end();
}

Variable* VarTable::find(std::string_view name) {
  auto it = at(name);
  return it != entries_.end() ? &it->value : nullptr;
}

const Variable* VarTable::find(std::string_view name) const {
  return const_cast<VarTable*>(this)->find(name);
}

Variable& VarTable::slot(NameTable& names, std::string_view name, bool* added) {
  const std::string& interned = names.intern(name);
  auto it = lower(interned);
  const bool absent = it == entries_.end() || it->name != &interned;
  if (added != nullptr) *added = absent;
  if (absent) it = grow(it, Entry{&interned, Variable{}});
  return it->value;
}

bool VarTable::insert(NameTable& names, std::string_view name, Variable v) {
  const std::string& interned = names.intern(name);
  auto it = lower(interned);
  if (it != entries_.end() && it->name == &interned) return false;
  grow(it, Entry{&interned, std::move(v)});
  return true;
}

bool VarTable::erase(std::string_view name) {
  auto it = at(name);
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

const std::deque<HistoryRecord>& History::records() const {
  static const std::deque<HistoryRecord> none;
  return records_ ? *records_ : none;
}

std::deque<HistoryRecord>& History::make() {
  if (!records_) records_ = std::make_unique<std::deque<HistoryRecord>>();
  return *records_;
}

void History::adopt(std::deque<HistoryRecord> records) {
  if (records.empty()) {
    records_.reset();
  } else {
    records_ = std::make_unique<std::deque<HistoryRecord>>(std::move(records));
  }
}

void LinkSet::insert(NameTable& names, std::string_view agent, std::string_view role) {
  const Link key{agent, role};
  auto it = std::lower_bound(links_.begin(), links_.end(), key);
  if (it != links_.end() && *it == key) return;
  links_.insert(it, Link{names.intern(agent), names.intern(role)});
}

std::size_t LinkSet::count(const Link& link) const {
  return std::binary_search(links_.begin(), links_.end(), link) ? 1 : 0;
}

void NameSet::insert(NameTable& names, std::string_view name) {
  auto it = std::lower_bound(names_.begin(), names_.end(), name);
  if (it != names_.end() && *it == name) return;
  names_.insert(it, std::string_view(names.intern(name)));
}

Model::Model(Ixo_WEXAE* e) : engine(e) {}

Model::~Model() {
  // Relationships point across resources: take every resource's outgoing
  // ones down first so no list is left pointing into a freed resource.
  for (auto& [name, res] : resources) {
    res->outIndex.reset();  // its keys view the relationships' names
    res->out.clear();
    res->in.clear();
  }
}

IxoResource* Model::find(std::string_view name) const {
  auto it = index.find(name);
  return it == index.end() ? nullptr : it->second;
}

IxoResource* Model::adopt(std::unique_ptr<IxoResource> owned) {
  IxoResource* res = owned.get();
  index.emplace(std::string_view(res->name), res);
  resources.emplace(res->name, std::move(owned));
  return res;
}

Configuration* Model::configuration(const std::string& name) {
  auto& slot = configs[name];
  if (!slot) {
    slot = std::make_unique<Configuration>();
    slot->name = name;
  }
  return slot.get();
}

Transaction* Model::currentTransaction() { return transactions.empty() ? nullptr : &transactions.back(); }

Transaction* Model::openReplaceOf(const Configuration* config) {
  for (auto it = transactions.rbegin(); it != transactions.rend(); ++it) {
    if (it->config == config && it->mode == IXO_CONFIG_REPLACE) return &*it;
  }
  return nullptr;
}

int Model::make(const std::string& name, bool group, const std::string& groupType) {
  Transaction* tx = currentTransaction();
  if (tx == nullptr) return IXO_RC_BAD_STATE;
  IxoResource* res = find(name);
  if (res == nullptr) {
    res = adopt(std::make_unique<IxoResource>(this, name));
    res->config = tx->config;
    tx->config->resources.insert(res);
    globalEvent("Created " + name + " in " + tx->config->name);
  } else if (res->builtin) {
    return IXO_RC_BAD_ARGUMENT;
  } else if (res->config != tx->config) {
    // Made by another configuration: it stays that configuration's.
    clearSelection();
    select(res);
    return IXO_RC_OK;
  } else {
    const Transaction* replace = openReplaceOf(res->config);
    if (replace != nullptr && res->madeSeq <= replace->startMakeSeq) {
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
    res->memberPolicies.clear();
  }
  markShapeChanged(res);
  clearSelection();
  select(res);
  return IXO_RC_OK;
}

IxoResource* Model::makeBuiltin(const std::string& name) {
  IxoResource* res = find(name);
  if (res != nullptr) return res;
  res = adopt(std::make_unique<IxoResource>(this, name));
  res->builtin = true;
  return res;
}

void Model::dropConfigState(IxoResource* res, const Configuration* config) {
  for (auto it = res->out.begin(); it != res->out.end();) {
    auto next = std::next(it);
    if (it->config == config) removeRelationship(res, it);
    it = next;
  }
  for (auto it = res->members.begin(); it != res->members.end();) {
    auto next = std::next(it);
    if (it->config == config) removeMember(res, it->member);
    it = next;
  }
  std::vector<IxoResource*> groups;
  for (IxoResource* g : res->memberOf) {
    auto pos = g->memberIndex.find(res);
    if (pos != g->memberIndex.end() && pos->second->config == config) groups.push_back(g);
  }
  for (IxoResource* g : groups) removeMember(g, res);
  res->agentLinks.clear();
  res->triggers.clear();
  res->memberPolicies.clear();
  res->hasGroupPolicy = false;
  markShapeChanged(res);
}

void Model::destroy(IxoResource* res) {
  while (!res->out.empty()) removeRelationship(res, res->out.begin());
  while (!res->in.empty()) {
    Relationship* rel = res->in.front();
    IxoResource* src = rel->source;
    removeRelationship(src, src->findOut(rel->name, res));
  }
  while (!res->members.empty()) removeMember(res, res->members.front().member);
  while (!res->memberOf.empty()) removeMember(*res->memberOf.begin(), res);
  unselect(res);
  std::erase(agentSelection, res);
  ++shapeGeneration;
  if (decideCache) decide::forgetResource(decideCache.get(), res);
  if (res->dirtyPos) {
    changed.erase(*res->dirtyPos);
    res->dirtyPos.reset();
  }
  if (res->config != nullptr) res->config->resources.erase(res);
  globalEvent("Deleted " + res->name);
  index.erase(std::string_view(res->name));
  resources.erase(resources.find(res->name));
}

Relationship* Model::addRelationship(IxoResource* src, const std::string& name, IxoResource* tgt,
                                     Configuration* config) {
  auto found = src->findOut(name, tgt);
  if (found != src->out.end()) {
    found->config = config;
    return &*found;
  }
  src->out.emplace_back();
  auto it = std::prev(src->out.end());
  Relationship& rel = *it;
  rel.id = ++relSeq;
  rel.name = name;
  rel.source = src;
  rel.target = tgt;
  rel.config = config;
  tgt->in.push_back(&rel);
  rel.inPos = std::prev(tgt->in.end());
  src->indexOut(it);
  markShapeChanged(src);
  markShapeChanged(tgt);
  return &rel;
}

void Model::removeRelationship(IxoResource* src, std::list<Relationship>::iterator it) {
  IxoResource* tgt = it->target;
  tgt->in.erase(it->inPos);
  src->unindexOut(it);
  src->out.erase(it);
  markShapeChanged(src);
  markShapeChanged(tgt);
}

bool Model::contains(const IxoResource* group, const IxoResource* member) const {
  // Whether `member` is `group` or holds it, directly or further down.
  std::vector<const IxoResource*> work{member};
  std::unordered_set<const IxoResource*> seen;
  while (!work.empty()) {
    const IxoResource* r = work.back();
    work.pop_back();
    if (r == group) return true;
    if (!seen.insert(r).second) continue;
    for (const Membership& m : r->members) work.push_back(m.member);
  }
  return false;
}

bool Model::addMember(IxoResource* group, IxoResource* member, Configuration* config) {
  auto found = group->memberIndex.find(member);
  if (found != group->memberIndex.end()) {
    found->second->config = config;
    return false;
  }
  group->members.push_back(Membership{member, config});
  group->memberIndex.emplace(member, std::prev(group->members.end()));
  member->memberOf.insert(group);
  markShapeChanged(group);
  markShapeChanged(member);
  return true;
}

void Model::removeMember(IxoResource* group, IxoResource* member) {
  auto found = group->memberIndex.find(member);
  if (found == group->memberIndex.end()) return;
  group->members.erase(found->second);
  group->memberIndex.erase(found);
  member->memberOf.erase(group);
  markShapeChanged(group);
  markShapeChanged(member);
}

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
  for (IxoResource* r : selection) r->selPos.reset();
  selection.clear();
}

std::vector<IxoResource*> Model::selected() const {
  return std::vector<IxoResource*>(selection.begin(), selection.end());
}

void Model::markChanged(IxoResource* res) {
  res->memo.kindKnown = false;
  res->memo.settingsKnown = false;
  if (res->dirtyPos) return;
  changed.push_back(res);
  res->dirtyPos = std::prev(changed.end());
}

void Model::markShapeChanged(IxoResource* res) {
  ++shapeGeneration;
  markChanged(res);
}

namespace {

// The variables a decision's kept components are built from (a resource's
// kind, a group's constraint, which members lead a collocated group).
bool shapeVariable(std::string_view name) {
  return name == "resource/nature" || name == "group/constraint" || name == "resource/mandatory";
}

}  // namespace

void Model::setVar(IxoResource* res, std::string_view name, Ixo_Int number, const char* text) {
  Variable& v = res->vars.slot(names, name);
  const bool same =
      v.number == number && v.hasText == (text != nullptr) && (text == nullptr || v.text == text);
  v.number = number;
  v.hasText = text != nullptr;
  if (text != nullptr) {
    v.text = text;
  } else {
    v.text.clear();
  }
  if (!same) {
    if (shapeVariable(name)) ++shapeGeneration;
    markChanged(res);
  }
}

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
  if (us < 0) us = 0;
  seconds = static_cast<std::uint32_t>(us / 1000000);
  micros = static_cast<std::uint32_t>(us % 1000000);
}

}  // namespace wexae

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

void IxoResource::unindexOut(OutPos pos) {
  if (outIndex) outIndex->erase(wexae::RelKey{pos->name, pos->target});
}

const wexae::Variable* IxoResource::findVar(std::string_view n) const { return vars.find(n); }

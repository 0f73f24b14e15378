// The event-registration engine: resource table, registrations, events.
#include "tarn/EventEngine.h"

#include <array>
#include <condition_variable>
#include <map>
#include <set>
#include <utility>

#include <qn/mutex.h>
#include <qn/thread_annotations.h>

#include "TarnExpression.h"

namespace tarn {

namespace {

using HandleKey = std::array<std::uint32_t, 5>;

// Copies the five words of a handle, in order, into an array whose built-in ordering lets it serve
// as a key in maps and sets. handleOf() is the inverse and relies on the same member order, so the
// two must change together.
HandleKey keyOf(const qn_resource_handle& h) { return {h.header, h.id1, h.id2, h.id3, h.id4}; }
qn_resource_handle handleOf(const HandleKey& k) { return {k[0], k[1], k[2], k[3], k[4]}; }
// With this key a class registration keeps its state in the same `targets` map as the other kinds,
// so immediate() and evaluate() need no special case for it.
const HandleKey kClassKey{};  // the one target of a registration on class attributes

// `seq` 0 means never set: the engine's counter is incremented before use, so real changes start
// at 1. An attribute reported for the first time therefore gets an empty `prev` of type
// QN_UNKNOWN.
struct AttrSlot {
  Value cur;
  Value prev;
  std::uint64_t seq = 0;  // the change that last set it
};

// Attribute values of a resource, or the class attributes of a class.
struct Table {
  std::map<std::string, AttrSlot> attrs;
  // A slot belongs to the latest change exactly when its `seq` equals this. The numbers come from
  // one counter shared by the whole engine, so within a table they rise but may skip.
  std::uint64_t lastSeq = 0;  // the latest change applied
};

// What an expression sees: the table's values; "@P" and "changed" refer to
// the table's latest change, or to nothing for an immediate evaluation.
class TableSource final : public expr::AttributeSource {
 public:
  // Keeps a reference to the table and hands out pointers into its slots, so it must not outlive
  // the table, and the table must not change during an evaluation.
  TableSource(const Table& t, bool immediate) : t_(t), immediate_(immediate) {}
  expr::ValueRef current(const std::string& name) const override {
    const AttrSlot* s = find(name);
    if (s == nullptr) return {};
    return {s->cur.type(), &s->cur.raw()};
  }
  expr::ValueRef previous(const std::string& name) const override {
    const AttrSlot* s = find(name);
    if (s == nullptr) return {};
    // For an attribute the latest change did not touch, the previous value is the current one. If
    // change 7 takes A from 1 to 2 and change 8 sets only B, then during change 8 the previous
    // value of A is 2, not 1.
    const Value& v = changed(*s) ? s->prev : s->cur;
    return {v.type(), &v.raw()};
  }
  bool changedNow(const std::string& name) const override {
    const AttrSlot* s = find(name);
    return s != nullptr && changed(*s);
  }

 private:
  const AttrSlot* find(const std::string& name) const {
    auto it = t_.attrs.find(name);
    return it == t_.attrs.end() ? nullptr : &it->second;
  }
  // An immediate evaluation has no change behind it, so nothing counts as changed and previous()
  // gives current values.
  bool changed(const AttrSlot& s) const { return !immediate_ && s.seq == t_.lastSeq; }
  const Table& t_;
  bool immediate_;
};

// `handleRegs` holds ids that must exist in State::regs, because resourceChanged() and
// resourceUndefined() look them up with at(), which throws for an unknown key.
struct Resource {
  std::string cls;
  qn_resource_handle handle{};
  Table table;
  std::set<RegistrationId> handleRegs;
};

// `types` is filled from definitions and from the values resources report, `classTypes` only from
// class attribute values. The sets are indexes by which a change finds what it affects; each
// registration id in them must also be in State::regs, and each handle in State::resources.
struct ClassEntry {
  std::map<std::string, qn_data_type_t> types;       // resource attributes
  std::map<std::string, qn_data_type_t> classTypes;  // class attributes
  Table classAttrs;
  std::set<HandleKey> resources;
  std::set<RegistrationId> selectionRegs;
  std::set<RegistrationId> classRegs;
};

enum class RegKind { kHandle, kSelection, kClass };

// The state is kept per target, so under one selection a resource that has fired can wait for its
// re-arm while the others are still armed.
struct Target {
  bool armed = true;  // false: fired, waiting for the re-arm expression
};

// `targets` is what the registration watches now: the one resource of a handle registration until
// that is undefined, the resources currently matching a selection, or kClassKey for a class.
// `handle` stays set after the target is gone, so that unregister() can still look up the
// resource.
struct Registration {
  RegistrationId id = 0;
  RegKind kind = RegKind::kHandle;
  std::string cls;
  HandleKey handle{};  // kHandle
  bool hasSelection = false;
  expr::Expression selection;
  expr::Expression expression;
  expr::Expression rearm;
  std::vector<std::string> carry;
  std::size_t requested = 0;  // the first `requested` of `carry` were asked for by name
  std::map<HandleKey, Target> targets;
};

Outcome failure(std::uint32_t errnum, std::string message) {
  Outcome o;
  o.errnum = errnum;
  o.message = std::move(message);
  return o;
}

// The callers run this before they take the lock or touch a table, so a refused call leaves no
// part of its values behind. An empty list passes.
bool validValues(const Attributes& values, Outcome* err) {
  for (const auto& nv : values) {
    if (nv.name.empty()) {
      *err = failure(kErrBadArgument, "an attribute without a name");
      return false;
    }
    if (nv.value.type() == QN_UNKNOWN) {
      *err = failure(kErrBadArgument, "attribute \"" + nv.name + "\" has no usable value");
      return false;
    }
  }
  return true;
}

// Applies one change to a table; returns the names it carried.
std::vector<std::string> apply(Table& t, const Attributes& values, std::uint64_t seq) {
  std::vector<std::string> names;
  // Set even for an empty list, after which no slot counts as changed.
  t.lastSeq = seq;
  for (const auto& nv : values) {
    AttrSlot& s = t.attrs[nv.name];
    // Only the first mention of a name in one change moves the current value to `prev`. With A at
    // 4 and a change carrying A=5 and A=6, A ends with prev 4 and cur 6, and its name is returned
    // once. Without the test prev would be 5, a value that no event ever showed. A value equal to
    // the old one still counts as a change.
    if (s.seq != seq) {
      s.prev = std::move(s.cur);
      s.seq = seq;
      names.push_back(nv.name);
    }
    s.cur = nv.value;
  }
  return names;
}

// Lets callers skip expressions that a change cannot concern: it is true as soon as one changed
// name is read by the expression, and false for an empty list.
bool namesAny(const expr::Expression& e, const std::vector<std::string>& changed) {
  for (const auto& n : changed)
    if (e.names(n)) return true;
  return false;
}

}  // namespace

// Everything the engine knows, behind one mutex. The public calls take the lock and work on it
// here; `sink` needs no guard because it is not written after construction.
struct EventEngine::State {
  qn::Mutex mu;
  std::condition_variable defined;  // a resource was defined (waitForResource)
  EventSink sink;                   // set once at construction
  std::uint64_t seq QN_GUARDED_BY(mu) = 0;
  RegistrationId nextId QN_GUARDED_BY(mu) = 1;
  std::map<HandleKey, Resource> resources QN_GUARDED_BY(mu);
  std::map<std::string, ClassEntry> classes QN_GUARDED_BY(mu);
  std::map<RegistrationId, std::unique_ptr<Registration>> regs QN_GUARDED_BY(mu);

  // Last step of the calls that can produce events. The sink runs while the caller still holds the
  // mutex, which keeps events in the order of the changes. With a sink installed the answer's
  // `events` stays empty.
  Outcome finish(Outcome o, std::vector<Event>&& events) QN_REQUIRES(mu) {
    if (sink && !events.empty()) {
      sink(std::move(events));
    } else {
      o.events = std::move(events);
    }
    return o;
  }

  // Builds one event from the table as it stands, so the table must already hold the new values
  // and must still exist. Handle and class name come from the key and the registration, not from a
  // Resource, which lets it serve class events too.
  void event(const Registration& r, std::uint32_t flags, const HandleKey& key, const Table& t,
             std::vector<Event>* out) {
    Event e;
    e.registrationId = r.id;
    e.flags = flags;
    e.handle = handleOf(key);
    e.className = r.cls;
    e.attrs.reserve(r.carry.size());
    for (std::size_t i = 0; i < r.carry.size(); ++i) {
      auto it = t.attrs.find(r.carry[i]);
      if (it == t.attrs.end()) {
        // Only the first `requested` names were asked for. An absent attribute that merely an
        // expression reads is left out without a flag.
        if (i < r.requested) e.flags |= kEventMissingPattr;
        continue;
      }
      e.attrs.push_back(NamedValue{r.carry[i], it->second.cur});
    }
    out->push_back(std::move(e));
  }

  // The first event of a new target of a registration.
  void immediate(Registration& r, Target& target, const HandleKey& key, const Table& t,
                 std::vector<Event>* out) {
    TableSource src(t, true);
    bool hit = r.expression.evaluate(src);
    // A true first evaluation counts as a firing, so with a re-arm expression the target starts
    // disarmed. Without one it stays armed. A false result also makes an event, with flags 4 | 2 =
    // 6.
    if (hit && !r.rearm.empty()) target.armed = false;
    event(r, kEventImmedEval | (hit ? 0u : kEventExprFalse), key, t, out);
  }

  // A change of a target's attributes: the expression when armed, else the
  // re-arm expression, each only when the change touched what it reads.
  void evaluate(Registration& r, Target& target, const HandleKey& key, const Table& t,
                const std::vector<std::string>& changed, std::vector<Event>* out) {
    TableSource src(t, false);
    // Either the expression or the re-arm expression is looked at, never both for one change. With
    // "above 90" and re-arm "below 70", the values 95, 80, 60, 92 give an event, nothing, a re-arm
    // event and an event. Without a re-arm expression the target is never disarmed, and each
    // relevant change that leaves the expression true makes an event.
    if (target.armed) {
      if (!namesAny(r.expression, changed) || !r.expression.evaluate(src)) return;
      if (!r.rearm.empty()) target.armed = false;
      event(r, 0, key, t, out);
    } else {
      if (!namesAny(r.rearm, changed) || !r.rearm.evaluate(src)) return;
      target.armed = true;
      event(r, kEventReArm, key, t, out);
    }
  }

  // Evaluated as immediate, so membership depends on the present values alone and not on which
  // change brought them. Without a selection every resource matches.
  bool matches(const Registration& r, const Table& t) {
    return !r.hasSelection || r.selection.evaluate(TableSource(t, true));
  }

  // Parses and checks a request's expressions and fills the registration.
  bool prepare(const RegistrationRequest& req, const expr::SchemaLookup& schema, Registration* r,
               Outcome* err) {
    // Refuses any bit other than kRegOptsImmedEval: options 3 leave 3 & ~2 = 1 and fail.
    if ((req.options & ~kRegOptsImmedEval) != 0) {
      *err = failure(kErrBadArgument, "unknown registration options " + std::to_string(req.options));
      return false;
    }
    expr::ParseError pe;
    if (req.expression.find_first_not_of(" \t\r\n") == std::string::npos) {
      *err = failure(kErrExpressionSyntax, "the event expression is empty");
      return false;
    }
    // The parse must succeed before the check against the schema runs; `pe` then describes
    // whichever of the two failed.
    if (!r->expression.parse(req.expression, expr::Mode::kEvent, &pe) || !r->expression.check(schema, &pe)) {
      *err = failure(pe.errnum, "event expression: " + pe.message);
      return false;
    }
    // A blank re-arm expression is skipped rather than parsed, so `rearm` stays empty, which is
    // what immediate() and evaluate() test before they disarm a target.
    if (req.rearmExpression.find_first_not_of(" \t\r\n") != std::string::npos &&
        (!r->rearm.parse(req.rearmExpression, expr::Mode::kEvent, &pe) || !r->rearm.check(schema, &pe))) {
      *err = failure(pe.errnum, "re-arm expression: " + pe.message);
      return false;
    }
    std::set<std::string> seen;
    for (const auto& n : req.attributeNames) {
      qn_data_type_t t;
      if (n.empty() || !schema(n, &t)) {
        *err = failure(kErrUnknownAttribute, "unknown attribute \"" + n + "\" in the attribute list");
        return false;
      }
      // Repeated names are carried once, at their first position. Asking for A, B, A with
      // expressions that read B and C gives `carry` A, B, C and `requested` 2.
      if (seen.insert(n).second) r->carry.push_back(n);
    }
    // Must be taken before the expressions' own names are appended, since event() uses it to tell
    // the two groups apart.
    r->requested = r->carry.size();
    for (const auto* e : {&r->expression, &r->rearm})
      for (const auto& n : e->attributeNames())
        if (seen.insert(n).second) r->carry.push_back(n);
    return true;
  }

  // After the counter wraps, the loop steps over 0 and over ids still registered, so an id is
  // never shared by two live registrations.
  RegistrationId allocateId() QN_REQUIRES(mu) {
    while (nextId == 0 || regs.count(nextId) != 0) ++nextId;
    return nextId++;
  }

  // The returned function refers to `types` without copying it, so the map must outlive it. The
  // registering calls meet this by holding the lock while they use it.
  static expr::SchemaLookup lookupIn(const std::map<std::string, qn_data_type_t>& types) {
    return [&types](const std::string& name, qn_data_type_t* type) {
      auto it = types.find(name);
      if (it == types.end()) return false;
      *type = it->second;
      return true;
    };
  }

  static void learnTypes(std::map<std::string, qn_data_type_t>& types, const Attributes& values) {
    for (const auto& nv : values) {
      auto& t = types[nv.name];
      // The first known type stays: a later value of another type does not alter what expressions
      // are checked against.
      if (t == QN_UNKNOWN) t = nv.value.type();
    }
  }

  // Every registration of the class that watches one resource, after a
  // change of its attributes.
  void resourceChanged(Resource& res, const std::vector<std::string>& changed, std::vector<Event>* out)
      QN_REQUIRES(mu) {
    HandleKey key = keyOf(res.handle);
    for (RegistrationId id : res.handleRegs) {
      Registration& r = *regs.at(id);
      // A missing target means there is nothing to watch, so the registration is passed over.
      auto it = r.targets.find(key);
      if (it != r.targets.end()) evaluate(r, it->second, key, res.table, changed, out);
    }
    ClassEntry& c = classes.at(res.cls);
    for (RegistrationId id : c.selectionRegs) {
      Registration& r = *regs.at(id);
      auto it = r.targets.find(key);
      bool member = it != r.targets.end();
      // Membership can only move when the change touched an attribute the selection reads;
      // otherwise the earlier result stands and no evaluation is spent on it.
      if (r.hasSelection && namesAny(r.selection, changed)) {
        bool now = matches(r, res.table);
        if (now && !member) {
          r.targets.emplace(key, Target{});
          event(r, kEventAssignResource, key, res.table, out);
          // Joining is the only event for this change; the event expression is first evaluated at
          // a later one. A resource that left and comes back gets a new, armed target.
          continue;
        }
        if (!now && member) {
          r.targets.erase(it);
          event(r, kEventUnassign | kEventUnassignNoMatch, key, res.table, out);
          // `it` is invalid after the erase, so the code below must not be reached.
          continue;
        }
      }
      if (member) evaluate(r, it->second, key, res.table, changed, out);
    }
  }

  void classChanged(ClassEntry& c, const Attributes& values, std::vector<Event>* out) QN_REQUIRES(mu) {
    learnTypes(c.classTypes, values);
    // The new values go in before any registration is evaluated, so all of them see the same
    // state.
    std::vector<std::string> changed = apply(c.classAttrs, values, ++seq);
    for (RegistrationId id : c.classRegs) {
      Registration& r = *regs.at(id);
      auto it = r.targets.find(kClassKey);
      if (it != r.targets.end()) evaluate(r, it->second, kClassKey, c.classAttrs, changed, out);
    }
  }

  Outcome add(std::unique_ptr<Registration> r, const RegistrationRequest& req) QN_REQUIRES(mu) {
    r->id = allocateId();
    // Taken before the pointer is moved into the map; the object itself stays where it is, so the
    // reference remains good.
    Registration& reg = *r;
    regs.emplace(reg.id, std::move(r));
    std::vector<Event> events;
    if ((req.options & kRegOptsImmedEval) != 0) {
      // Targets come in key order, so the first events of a selection are ordered by handle. The
      // callers fill `targets` beforehand and enter the id into its index set afterwards, all
      // under one lock.
      for (auto& [key, target] : reg.targets) {
        const Table& t =
            reg.kind == RegKind::kClass ? classes.at(reg.cls).classAttrs : resources.at(key).table;
        immediate(reg, target, key, t, &events);
      }
    }
    Outcome o;
    o.id = reg.id;
    return finish(std::move(o), std::move(events));
  }
};

EventEngine::EventEngine(EventSink sink) : state_(std::make_unique<State>()) {
  state_->sink = std::move(sink);
}

EventEngine::~EventEngine() = default;

Outcome EventEngine::defineClass(const std::string& className, const std::vector<AttributeDef>& attrs,
                                 const Attributes& classAttrs) {
  if (className.empty()) return failure(kErrBadArgument, "a class without a name");
  for (const auto& d : attrs)
    if (d.name.empty() || (d.type != QN_UNKNOWN && !RMIsValidDataType(d.type)))
      return failure(kErrBadArgument,
                     "unusable attribute definition \"" + d.name + "\" of class " + className);
  Outcome err;
  if (!validValues(classAttrs, &err)) return err;
  State& s = *state_;
  qn::MutexLock lock(s.mu);
  // Creates the class or extends an existing one; attributes not named in this call are kept.
  ClassEntry& c = s.classes[className];
  for (const auto& d : attrs)
    if (d.type != QN_UNKNOWN || c.types.count(d.name) == 0) c.types[d.name] = d.type;
  std::vector<Event> events;
  // Evaluates class registrations made earlier, so extending a known class can produce events.
  if (!classAttrs.empty()) s.classChanged(c, classAttrs, &events);
  return s.finish(Outcome{}, std::move(events));
}

Outcome EventEngine::classAttributesChanged(const std::string& className, const Attributes& values) {
  Outcome err;
  if (!validValues(values, &err)) return err;
  State& s = *state_;
  qn::MutexLock lock(s.mu);
  auto it = s.classes.find(className);
  if (it == s.classes.end()) return failure(kErrNoSuchClass, "no class \"" + className + "\"");
  std::vector<Event> events;
  s.classChanged(it->second, values, &events);
  return s.finish(Outcome{}, std::move(events));
}

Outcome EventEngine::resourceDefined(const std::string& className, const qn_resource_handle& handle,
                                     const Attributes& values) {
  if (className.empty()) return failure(kErrBadArgument, "a resource without a class");
  if (cu_rsrcs_are_same(&handle, cu_ptr_invld_rsrc_hndl))
    return failure(kErrBadArgument, "the null resource handle");
  Outcome err;
  if (!validValues(values, &err)) return err;
  State& s = *state_;
  qn::MutexLock lock(s.mu);
  HandleKey key = keyOf(handle);
  auto found = s.resources.find(key);
  if (found != s.resources.end())
    return failure(kErrBadArgument, "resource already defined (class " + found->second.cls + ")");
  // A resource of an unknown class creates the class here, and learnTypes() gives it the
  // attributes of this resource.
  ClassEntry& c = s.classes[className];
  State::learnTypes(c.types, values);
  Resource& res = s.resources[key];
  res.cls = className;
  res.handle = handle;
  // Waiters need the mutex to go on, so although the values are applied below, they cannot see the
  // resource without them.
  s.defined.notify_all();
  apply(res.table, values, ++s.seq);
  c.resources.insert(key);
  std::vector<Event> events;
  // Only selections are visited: a handle registration needs a defined resource, so a new one has
  // none. Matching resources are announced, but the event expression is not evaluated.
  for (RegistrationId id : c.selectionRegs) {
    Registration& r = *s.regs.at(id);
    if (!s.matches(r, res.table)) continue;
    r.targets.emplace(key, Target{});
    s.event(r, kEventAssignResource | kEventAssignNewResource, key, res.table, &events);
  }
  return s.finish(Outcome{}, std::move(events));
}

Outcome EventEngine::attributesChanged(const qn_resource_handle& handle, const Attributes& values) {
  Outcome err;
  if (!validValues(values, &err)) return err;
  State& s = *state_;
  qn::MutexLock lock(s.mu);
  auto it = s.resources.find(keyOf(handle));
  if (it == s.resources.end()) return failure(kErrNoSuchResource, "no such resource");
  Resource& res = it->second;
  // Attributes reported for the first time become known to the class, so later registrations may
  // name them.
  State::learnTypes(s.classes.at(res.cls).types, values);
  std::vector<std::string> changed = apply(res.table, values, ++s.seq);
  std::vector<Event> events;
  // An empty list of values succeeds but evaluates nothing.
  if (!changed.empty()) s.resourceChanged(res, changed, &events);
  return s.finish(Outcome{}, std::move(events));
}

Outcome EventEngine::resourceUndefined(const qn_resource_handle& handle) {
  State& s = *state_;
  qn::MutexLock lock(s.mu);
  HandleKey key = keyOf(handle);
  auto it = s.resources.find(key);
  if (it == s.resources.end()) return failure(kErrNoSuchResource, "no such resource");
  Resource& res = it->second;
  ClassEntry& c = s.classes.at(res.cls);
  std::vector<Event> events;
  const std::uint32_t gone = kEventUnassign | kEventUnassignUndef;
  for (RegistrationId id : res.handleRegs) {
    Registration& r = *s.regs.at(id);
    // The registration stays until its owner unregisters it; it has nothing left to watch.
    if (r.targets.erase(key) != 0) s.event(r, gone, key, res.table, &events);
  }
  for (RegistrationId id : c.selectionRegs) {
    Registration& r = *s.regs.at(id);
    // erase() returns 0 for a resource the selection did not hold, so only registrations that were
    // watching it get the event.
    if (r.targets.erase(key) != 0) s.event(r, gone, key, res.table, &events);
  }
  // Comes after the loops because their events read `res.table`, and `res` dies with the entry.
  // The class and its learned types remain.
  c.resources.erase(key);
  s.resources.erase(it);
  return s.finish(Outcome{}, std::move(events));
}

Outcome EventEngine::registerHandle(const qn_resource_handle& handle, const RegistrationRequest& req) {
  State& s = *state_;
  qn::MutexLock lock(s.mu);
  HandleKey key = keyOf(handle);
  auto it = s.resources.find(key);
  if (it == s.resources.end()) return failure(kErrNoSuchResource, "no such resource");
  Resource& res = it->second;
  auto r = std::make_unique<Registration>();
  r->kind = RegKind::kHandle;
  r->cls = res.cls;
  r->handle = key;
  Outcome err;
  // A refusal returns before anything is stored; the unfinished registration is simply destroyed.
  if (!s.prepare(req, State::lookupIn(s.classes.at(res.cls).types), r.get(), &err)) return err;
  r->targets.emplace(key, Target{});
  Outcome o = s.add(std::move(r), req);
  res.handleRegs.insert(o.id);
  return o;
}

Outcome EventEngine::registerSelection(const std::string& className, const std::string& selection,
                                       const RegistrationRequest& req) {
  State& s = *state_;
  qn::MutexLock lock(s.mu);
  auto cit = s.classes.find(className);
  if (cit == s.classes.end()) return failure(kErrNoSuchClass, "no class \"" + className + "\"");
  ClassEntry& c = cit->second;
  auto r = std::make_unique<Registration>();
  r->kind = RegKind::kSelection;
  r->cls = className;
  auto schema = State::lookupIn(c.types);
  if (selection.find_first_not_of(" \t\r\n") != std::string::npos) {
    expr::ParseError pe;
    if (!r->selection.parse(selection, expr::Mode::kSelection, &pe) || !r->selection.check(schema, &pe)) {
      // The parser reports syntax errors with one number for both kinds of text; for a selection
      // it is turned into the selection's own number, and other errors pass through.
      std::uint32_t num = pe.errnum == kErrExpressionSyntax ? kErrSelectionSyntax : pe.errnum;
      return failure(num, "selection: " + pe.message);
    }
    r->hasSelection = true;
  }
  Outcome err;
  if (!s.prepare(req, schema, r.get(), &err)) return err;
  // Resources that match now become targets without an assign event. The caller hears of them at
  // once only with kRegOptsImmedEval.
  for (const HandleKey& key : c.resources)
    if (s.matches(*r, s.resources.at(key).table)) r->targets.emplace(key, Target{});
  Outcome o = s.add(std::move(r), req);
  c.selectionRegs.insert(o.id);
  return o;
}

Outcome EventEngine::registerClass(const std::string& className, const RegistrationRequest& req) {
  State& s = *state_;
  qn::MutexLock lock(s.mu);
  auto cit = s.classes.find(className);
  if (cit == s.classes.end()) return failure(kErrNoSuchClass, "no class \"" + className + "\"");
  ClassEntry& c = cit->second;
  auto r = std::make_unique<Registration>();
  r->kind = RegKind::kClass;
  r->cls = className;
  Outcome err;
  // Checked against `classTypes`, so the expressions may name only class attributes that have
  // already been given a value.
  if (!s.prepare(req, State::lookupIn(c.classTypes), r.get(), &err)) return err;
  r->targets.emplace(kClassKey, Target{});
  Outcome o = s.add(std::move(r), req);
  c.classRegs.insert(o.id);
  return o;
}

Outcome EventEngine::unregister(RegistrationId id) {
  State& s = *state_;
  qn::MutexLock lock(s.mu);
  auto it = s.regs.find(id);
  if (it == s.regs.end()) return failure(kErrNoSuchRegistration, "no registration " + std::to_string(id));
  Registration& r = *it->second;
  if (r.kind == RegKind::kHandle) {
    // The resource may have been undefined since, and then there is no index entry left to remove.
    auto res = s.resources.find(r.handle);
    if (res != s.resources.end()) res->second.handleRegs.erase(id);
  } else {
    auto c = s.classes.find(r.cls);
    if (c != s.classes.end())
      (r.kind == RegKind::kSelection ? c->second.selectionRegs : c->second.classRegs).erase(id);
  }
  // Must come last: `r` refers into this entry, and the index sets must not keep an id that regs
  // no longer has.
  s.regs.erase(it);
  Outcome o;
  o.id = id;
  return o;
}

std::size_t EventEngine::registrationCount() const {
  State& s = *state_;
  qn::MutexLock lock(s.mu);
  return s.regs.size();
}

// Returns a deep copy, so the result stays usable after the lock is released and the resource
// changes or goes.
Value EventEngine::currentValue(const qn_resource_handle& handle, const std::string& name) const {
  State& s = *state_;
  qn::MutexLock lock(s.mu);
  auto it = s.resources.find(keyOf(handle));
  if (it == s.resources.end()) return Value();
  auto a = it->second.table.attrs.find(name);
  return a == it->second.table.attrs.end() ? Value() : a->second.cur;
}

bool EventEngine::hasResource(const qn_resource_handle& handle) const {
  State& s = *state_;
  qn::MutexLock lock(s.mu);
  return s.resources.count(keyOf(handle)) != 0;
}

bool EventEngine::waitForResource(const qn_resource_handle& handle, qn::MonoTime deadline) const {
  State& s = *state_;
  const HandleKey key = keyOf(handle);
  qn::MutexLock lock(s.mu);
  // Rechecked after each wake-up, since the condition is signalled for every resource defined and
  // can also wake without cause. A resource already there gives true at once, even when the
  // deadline has passed.
  while (s.resources.count(key) == 0) {
    // Looks once more after a timeout, because the resource may have been defined between the
    // deadline and getting the mutex back.
    if (lock.waitUntil(s.defined, deadline) == std::cv_status::timeout) return s.resources.count(key) != 0;
  }
  return true;
}

// Only parses: no class is involved, so a text accepted here can still be refused at registration
// for an unknown attribute.
Outcome EventEngine::checkExpression(const std::string& expression) {
  expr::Expression e;
  expr::ParseError pe;
  if (!e.parse(expression, expr::Mode::kEvent, &pe)) return failure(pe.errnum, pe.message);
  return Outcome{};
}

Outcome EventEngine::checkSelection(const std::string& selection) {
  // A blank selection is valid and means every resource, as in registerSelection().
  if (selection.find_first_not_of(" \t\r\n") == std::string::npos) return Outcome{};
  expr::Expression e;
  expr::ParseError pe;
  if (!e.parse(selection, expr::Mode::kSelection, &pe))
    return failure(pe.errnum == kErrExpressionSyntax ? kErrSelectionSyntax : pe.errnum, pe.message);
  return Outcome{};
}

Outcome EventEngine::select(const std::string& selection, const std::vector<AttributeDef>& attrs,
                            const std::vector<Attributes>& resources, std::vector<std::size_t>* matching) {
  // Cleared first, so a refused selection leaves the list empty rather than with old positions.
  matching->clear();
  const bool all = selection.find_first_not_of(" \t\r\n") == std::string::npos;
  expr::Expression e;
  if (!all) {
    std::map<std::string, qn_data_type_t> types;
    // When a name is defined twice, the last type counts.
    for (const auto& d : attrs) types[d.name] = d.type;
    expr::ParseError pe;
    if (!e.parse(selection, expr::Mode::kSelection, &pe) || !e.check(State::lookupIn(types), &pe)) {
      const std::uint32_t num = pe.errnum == kErrExpressionSyntax ? kErrSelectionSyntax : pe.errnum;
      return failure(num, "selection: " + pe.message);
    }
  }
  for (std::size_t i = 0; i < resources.size(); ++i) {
    Table t;
    // Each resource gets its own temporary table. Change number 1 is enough, as it differs from
    // the 0 of a fresh slot.
    apply(t, resources[i], 1);
    // Evaluated as immediate, just as matches() does, so the same values give the same answer as a
    // registration by selection.
    if (all || e.evaluate(TableSource(t, true))) matching->push_back(i);
  }
  return Outcome{};
}

}  // namespace tarn

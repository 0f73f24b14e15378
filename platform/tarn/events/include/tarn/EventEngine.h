// The event-registration engine of moxad's Tarn server: a table of the
// resources the managers publish (current and previous value of every
// attribute), the registrations clients make on them (by handle, by
// selection string over a class, by class on class attributes) and the
// events each change produces.
//
// Pure library: no I/O, no threads of its own. The server feeds it the
// definitions and attribute changes it receives from the resource managers
// and hands the resulting events to the clients' queues.
//
// Thread safety: every member function may be called from any thread; one
// internal mutex serialises them. The event sink, when one is installed, is
// called with that mutex held (so events reach it in the order the engine
// made them, and none for a registration after unregister() returned); it
// must not call back into the engine and should only queue the events.
//
// Expressions and selection strings: docs/formats/tarn-expressions.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <moxa_rmf/qn_value.h>
#include <qn/clock.h>

namespace tarn {

// ---- Registration options and event flags (the values clients see) ----
inline constexpr std::uint32_t kRegOptsNone = 0;
inline constexpr std::uint32_t kRegOptsImmedEval = 2;  // evaluate at once: first events

inline constexpr std::uint32_t kEventReArm = 1;      // the re-arm expression turned true
inline constexpr std::uint32_t kEventExprFalse = 2;  // first event of a false expression
inline constexpr std::uint32_t kEventImmedEval = 4;  // first event of a registration
inline constexpr std::uint32_t kEventRefresh = 8;
inline constexpr std::uint32_t kEventMissingPattr = 16;      // a requested attribute is absent
inline constexpr std::uint32_t kEventUnassign = 32;          // left the registration
inline constexpr std::uint32_t kEventUnassignUndef = 64;     // ... because it was undefined
inline constexpr std::uint32_t kEventUnassignNoMatch = 128;  // ... because it no longer matches
inline constexpr std::uint32_t kEventUnassignNoGroup = 256;
inline constexpr std::uint32_t kEventQueryEvent = 512;
inline constexpr std::uint32_t kEventAssignResource = 1024;     // newly matches a selection
inline constexpr std::uint32_t kEventAssignNewResource = 2048;  // ... and was newly defined
inline constexpr std::uint32_t kEventFirstEvent = 0x40000000;

// ---- Error numbers of engine results (0: success) ----
inline constexpr std::uint32_t kErrNoSuchRegistration = 34;   // unregister of an unknown id
inline constexpr std::uint32_t kErrNoSuchResource = 0x10008;  // handle not defined
inline constexpr std::uint32_t kErrExpressionSyntax = 0x20001;
inline constexpr std::uint32_t kErrUnknownAttribute = 0x20002;
inline constexpr std::uint32_t kErrTypeMismatch = 0x20003;
inline constexpr std::uint32_t kErrTooComplex = 0x20004;  // longer or deeper than the limits
inline constexpr std::uint32_t kErrSelectionSyntax = 0x20005;
inline constexpr std::uint32_t kErrNoSuchClass = 0x20006;
inline constexpr std::uint32_t kErrBadArgument = 0x20007;  // empty name, bad option, duplicate

// Limits on an expression or a selection string.
inline constexpr std::size_t kMaxExpressionLength = 4096;  // bytes
inline constexpr unsigned kMaxExpressionDepth = 64;        // nested operators and parentheses

using RegistrationId = std::uint32_t;  // never 0

// An owned deep copy of one framework value (type code and value). A value
// whose copy failed (memory, unusable type) has type QN_UNKNOWN.
class Value {
 public:
  Value() = default;
  // Deep copy of `value` of `type`.
  Value(qn_data_type_t type, const qn_value_t& value);
  static Value u32(std::uint32_t v);
  static Value i32(std::int32_t v);
  static Value u64(std::uint64_t v);
  static Value i64(std::int64_t v);
  static Value f64(double v);
  static Value text(const std::string& v);
  static Value handle(const qn_resource_handle& v);
  // Takes ownership of a packed block made by the framework (RMMakeSd ...).
  static Value adopt(qn_data_type_t type, qn_value_t value);

  Value(const Value& other);
  Value& operator=(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(Value&& other) noexcept;
  ~Value();

  qn_data_type_t type() const { return type_; }
  // The value; pointers stay owned by this object.
  const qn_value_t& raw() const { return value_; }
  bool operator==(const Value& other) const;

 private:
  qn_data_type_t type_ = QN_UNKNOWN;
  qn_value_t value_{};
};

struct NamedValue {
  std::string name;
  Value value;
};
using Attributes = std::vector<NamedValue>;

struct AttributeDef {
  std::string name;
  qn_data_type_t type = QN_UNKNOWN;
  bool persistent = true;
};

struct Event {
  RegistrationId registrationId = 0;
  std::uint32_t flags = 0;
  qn_resource_handle handle{};  // all zero for an event on class attributes
  std::string className;
  // Current values of the registration's requested attributes, in the
  // order asked, then of the attributes its expressions read that were not
  // asked for. A requested attribute the resource lacks is left out and
  // sets kEventMissingPattr.
  Attributes attrs;
};

// What every call answers. errnum 0: success; else `message` says why and
// the engine is unchanged.
struct Outcome {
  std::uint32_t errnum = 0;
  std::string message;
  RegistrationId id = 0;  // registrations: the new id
  // Events the call produced, in order; empty when a sink is installed
  // (they went to the sink).
  std::vector<Event> events;
  bool ok() const { return errnum == 0; }
};

// Receives the events of one call, in order, with the engine mutex held.
// Must not throw and must not call the engine.
using EventSink = std::function<void(std::vector<Event>&& events)>;

struct RegistrationRequest {
  std::uint32_t options = kRegOptsNone;     // kRegOptsNone or kRegOptsImmedEval
  std::vector<std::string> attributeNames;  // attributes to carry; empty: the expressions'
  std::string expression;                   // required
  std::string rearmExpression;              // optional
};

class EventEngine {
 public:
  explicit EventEngine(EventSink sink = nullptr);
  ~EventEngine();
  EventEngine(const EventEngine&) = delete;
  EventEngine& operator=(const EventEngine&) = delete;

  // ---- The resource table (fed by the server) ----

  // Declares (or extends) a class: its attribute definitions and class
  // attribute values. Optional: a resource of an unknown class defines the
  // class from the resource's own attributes. Class attribute values given
  // here count as a change for registrations by class.
  Outcome defineClass(const std::string& className, const std::vector<AttributeDef>& attrs,
                      const Attributes& classAttrs = {});
  Outcome classAttributesChanged(const std::string& className, const Attributes& values);

  // A new resource with all its attributes (persistent and dynamic).
  // Selections it matches get kEventAssignResource|kEventAssignNewResource.
  // A handle already defined is refused (kErrBadArgument): undefine first.
  Outcome resourceDefined(const std::string& className, const qn_resource_handle& handle,
                          const Attributes& values);
  // New values of some attributes of a defined resource: the previous value
  // of each named attribute becomes its "@P" value.
  Outcome attributesChanged(const qn_resource_handle& handle, const Attributes& values);
  // The resource is gone: handle registrations and selections that held it
  // get kEventUnassign|kEventUnassignUndef; its handle registrations end.
  Outcome resourceUndefined(const qn_resource_handle& handle);

  // ---- Registrations ----
  // Expressions are checked against the class's attributes (those defined
  // and those its resources have reported); a registration by selection or
  // by class needs the class to be known (kErrNoSuchClass). With
  // kRegOptsImmedEval the answer carries (or the sink receives) the first
  // events: kEventImmedEval, plus kEventExprFalse when the expression does
  // not hold; one per target (the resource, each matching resource, the
  // class), none when a selection matches nothing. Later events come when a
  // change of an attribute an expression reads leaves it true.

  Outcome registerHandle(const qn_resource_handle& handle, const RegistrationRequest& req);
  // An empty selection matches every resource of the class.
  Outcome registerSelection(const std::string& className, const std::string& selection,
                            const RegistrationRequest& req);
  Outcome registerClass(const std::string& className, const RegistrationRequest& req);
  // After it returns no event for `id` is produced.
  Outcome unregister(RegistrationId id);

  // ---- Reading ----
  std::size_t registrationCount() const;
  // The current value of one attribute (QN_UNKNOWN type when not there).
  Value currentValue(const qn_resource_handle& handle, const std::string& name) const;
  // Whether the resource is defined in the table (a manager here published it).
  bool hasResource(const qn_resource_handle& handle) const;
  // Waits until the resource is defined in the table; false when it still
  // is not at `deadline` (qn::clock()). Any thread.
  bool waitForResource(const qn_resource_handle& handle, qn::MonoTime deadline) const;

  // Checks an expression without registering (errnum 0 when usable).
  static Outcome checkExpression(const std::string& expression);
  static Outcome checkSelection(const std::string& selection);
  // The positions in `resources` (each one resource's values) that
  // `selection` matches, in order; every one for an empty selection. The
  // selection is checked against `attrs`, the class's attributes; errnum is
  // set, as registerSelection sets it, when it cannot be used.
  static Outcome select(const std::string& selection, const std::vector<AttributeDef>& attrs,
                        const std::vector<Attributes>& resources, std::vector<std::size_t>* matching);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tarn

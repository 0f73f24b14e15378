/*
 * Drives the event engine from outside: resources are defined, registrations are made with an
 * event expression and an optional re-arm expression, changes are fed in, and the events handed
 * back in the outcomes are compared with what is expected. Table rows, for accepted and for
 * refused registrations, run against a fixture of three resources. Separate tests look at the
 * attributes an event carries, structured fields, class attributes and bad feeds. The last test
 * uses a sink and several threads to check that unregister() is final.
 */
#include "tarn/EventEngine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

namespace tarn {
namespace {

const char* const kClass = "Quor.Test";

// Builds a handle that differs only in n. record() reads the number back from id3, so r4 in a step
// and r4 in an expected event are the same resource.
qn_resource_handle rh(std::uint32_t n) {
  qn_resource_handle h{};
  cu_mk_resource_handle_1(5, 1, 0, n, 0, &h);
  return h;
}

// Values written as "Name=text OpState=2": a number is a u32, else a text.
Attributes parseAttrs(std::istringstream& in) {
  Attributes out;
  std::string word;
  while (in >> word) {
    auto eq = word.find('=');
    std::string name = word.substr(0, eq), v = word.substr(eq + 1);
    // Only an all-digit word becomes a number: OpState=2 gives a u32, while a sign or a decimal
    // point makes a text. An empty value is an empty text.
    bool num = !v.empty() && v.find_first_not_of("0123456789") == std::string::npos;
    out.push_back({name, num ? Value::u32(static_cast<std::uint32_t>(std::stoul(v))) : Value::text(v)});
  }
  return out;
}

// Three resources: r1 alpha (online, floating), r2 beta (offline, fixed),
// r3 gamma (online, floating).
class EngineFixture {
 public:
  EngineFixture() {
    engine.defineClass(kClass, {{"Name", QN_CHAR_PTR, true},
                                {"ResourceType", QN_UINT32, true},
                                {"OpState", QN_UINT32, false},
                                {"HealthState", QN_UINT32, false}});
    define(1, "Name=alpha ResourceType=1 OpState=1 HealthState=5");
    define(2, "Name=beta ResourceType=0 OpState=2 HealthState=5");
    define(3, "Name=gamma ResourceType=1 OpState=1 HealthState=5");
  }
  void define(std::uint32_t n, const std::string& attrs) {
    std::istringstream in(attrs);
    record(engine.resourceDefined(kClass, rh(n), parseAttrs(in)));
  }
  // One step: "r1 OpState=2", "def r4 Name=x", "undef r2", "unreg".
  void step(const std::string& s, RegistrationId id) {
    // The first word picks the call, and what is left in the stream goes to parseAttrs(). A failed
    // ASSERT_* leaves only step(), so the calling test goes on with its next step.
    std::istringstream in(s);
    std::string first;
    in >> first;
    if (first == "unreg") {
      ASSERT_TRUE(engine.unregister(id).ok());
    } else if (first == "def" || first == "undef") {
      std::string r;
      in >> r;
      std::uint32_t n = static_cast<std::uint32_t>(std::stoul(r.substr(1)));
      if (first == "def") {
        record(engine.resourceDefined(kClass, rh(n), parseAttrs(in)));
      } else {
        record(engine.resourceUndefined(rh(n)));
      }
    } else {
      Outcome o = engine.attributesChanged(rh(static_cast<std::uint32_t>(std::stoul(first.substr(1)))),
                                           parseAttrs(in));
      ASSERT_TRUE(o.ok()) << o.message;
      record(std::move(o));
    }
  }
  void record(Outcome o) {
    // Flags 4 on resource 1 become "4@r1". Appending keeps the order in which the events came, and
    // the comparison depends on that order.
    for (auto& e : o.events) seen.push_back(std::to_string(e.flags) + "@r" + std::to_string(e.handle.id3));
  }

  EventEngine engine;
  std::vector<std::string> seen;
};

enum class By { kHandle, kSelection };

struct RegCase {
  const char* name;
  By by;
  const char* selection;  // kSelection; kHandle: r1
  // With IMM the registration itself yields an event for each selected resource, whether the
  // expression is true (4) or false (6). HandleNoImmediate has a true expression and still gets
  // nothing, because no attribute has been reported since.
  std::uint32_t options;
  // Evaluated when an attribute it reads is reported, even with the same value. In
  // TrueAtEveryChangeItReads, OpState=3 sent twice gives two events and HealthState=1 gives none.
  // With OpState!=OpState@P a repeated 2 gives none, since current and previous are then equal.
  const char* expression;
  // Empty means no re-arm, and the expression stays watched. Otherwise the two take turns: in
  // ReArm, OpState=3 fires (0), the second 3 is tested only against OpState == 1 and stays silent,
  // 1 fires the re-arm (1), the second 1 is silent, and 3 fires again. A true immediate evaluation
  // counts as the first firing, as ImmediateTrueDisarms shows.
  const char* rearm;
  // Fed in order after the registration. In AssignAndUnassign the selection is OpState == 1, so r2
  // enters when its OpState becomes 1 and r1 leaves when its own becomes 2; r5 is defined with 2
  // and never enters.
  std::vector<std::string> steps;
  // In that case the flags are 1024 for r2 entering, 160 for r1 leaving, 3072 for r4 defined as a
  // match, and 96 for r3 and r2 undefined while selected.
  std::vector<std::string> expected;  // "<flags>@r<n>", first events included
};

// gtest finds this overload by argument-dependent lookup and prints the name instead of the
// object's raw bytes when a row fails.
void PrintTo(const RegCase& c, std::ostream* os) { *os << c.name; }

class Registrations : public ::testing::TestWithParam<RegCase> {};

TEST_P(Registrations, ProduceTheExpectedEvents) {
  const RegCase& c = GetParam();
  EngineFixture f;
  f.seen.clear();
  RegistrationRequest req;
  req.options = c.options;
  req.expression = c.expression;
  req.rearmExpression = c.rearm;
  Outcome o = c.by == By::kHandle ? f.engine.registerHandle(rh(1), req)
                                  : f.engine.registerSelection(kClass, c.selection, req);
  ASSERT_TRUE(o.ok()) << o.message;
  ASSERT_NE(o.id, 0u);
  f.record(o);
  for (const auto& s : c.steps) f.step(s, o.id);
  EXPECT_EQ(f.seen, c.expected);
}

constexpr std::uint32_t IMM = kRegOptsImmedEval;

// The lists are compared whole, so a surplus event fails a row as much as an absent one.
// HandleResourceUndefined pins that a handle registration falls silent with its resource: after
// undef r1, a new r1 under the same handle and its OpState change bring no event. The lambda puts
// the row's name into the test's name, so names must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Cases, Registrations,
    ::testing::Values(
        RegCase{"HandleImmediateTrue", By::kHandle, "", IMM, "OpState == 1", "", {}, {"4@r1"}},
        RegCase{"HandleImmediateFalse", By::kHandle, "", IMM, "OpState!=OpState@P", "", {}, {"6@r1"}},
        RegCase{"HandleNoImmediate", By::kHandle, "", 0, "OpState == 1", "", {}, {}},
        RegCase{
            "SelectionMatchesNone", By::kSelection, "Name==\"zzz\"", IMM, "OpState!=OpState@P", "", {}, {}},
        RegCase{
            "SelectionMatchesOne", By::kSelection, "Name==\"beta\"", IMM, "OpState == 2", "", {}, {"4@r2"}},
        RegCase{"SelectionMatchesSeveral",
                By::kSelection,
                "ResourceType=1",
                IMM,
                "OpState!=OpState@P",
                "",
                {},
                {"6@r1", "6@r3"}},
        RegCase{"SelectionEmptyMatchesAll",
                By::kSelection,
                "",
                IMM,
                "OpState == 1",
                "",
                {},
                {"4@r1", "6@r2", "4@r3"}},
        RegCase{"SelectionLike",
                By::kSelection,
                "Name like '%a' && ResourceType==1",
                IMM,
                "OpState == 1",
                "",
                {},
                {"4@r1", "4@r3"}},
        RegCase{"PreviousValue",
                By::kHandle,
                "",
                0,
                "OpState!=OpState@P",
                "",
                {"r1 OpState=2", "r1 OpState=2", "r1 HealthState=6", "r1 OpState=1"},
                {"0@r1", "0@r1"}},
        RegCase{"TrueAtEveryChangeItReads",
                By::kHandle,
                "",
                0,
                "OpState == 3",
                "",
                {"r1 OpState=3", "r1 OpState=3", "r1 HealthState=1", "r1 OpState=1"},
                {"0@r1", "0@r1"}},
        RegCase{"ReArm",
                By::kHandle,
                "",
                0,
                "OpState == 3",
                "OpState == 1",
                {"r1 OpState=3", "r1 OpState=3", "r1 OpState=1", "r1 OpState=1", "r1 OpState=3"},
                {"0@r1", "1@r1", "0@r1"}},
        RegCase{"ImmediateTrueDisarms",
                By::kHandle,
                "",
                IMM,
                "OpState == 1",
                "OpState != 1",
                {"r1 OpState=1", "r1 OpState=2", "r1 OpState=1"},
                {"4@r1", "1@r1", "0@r1"}},
        RegCase{"OtherResourcesDoNotReachAHandleRegistration",
                By::kHandle,
                "",
                0,
                "OpState!=OpState@P",
                "",
                {"r2 OpState=1", "r3 OpState=2"},
                {}},
        RegCase{"AssignAndUnassign",
                By::kSelection,
                "OpState == 1",
                0,
                "HealthState!=HealthState@P",
                "",
                {"r2 OpState=1", "r1 OpState=2", "r3 HealthState=0", "def r4 Name=delta OpState=1",
                 "def r5 Name=eps OpState=2", "undef r3", "undef r2"},
                {"1024@r2", "160@r1", "0@r3", "3072@r4", "96@r3", "96@r2"}},
        RegCase{"HandleResourceUndefined",
                By::kHandle,
                "",
                0,
                "OpState!=OpState@P",
                "",
                {"undef r1", "def r1 Name=again OpState=1", "r1 OpState=2"},
                {"96@r1"}},
        RegCase{"NoEventAfterUnregister",
                By::kSelection,
                "",
                0,
                "OpState!=OpState@P",
                "",
                {"r1 OpState=2", "unreg", "r1 OpState=3", "def r4 OpState=1", "undef r2"},
                {"0@r1"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EventEngine, EventsCarryTheRequestedAndTheExpressionAttributes) {
  EngineFixture f;
  RegistrationRequest req;
  req.options = kRegOptsImmedEval;
  req.attributeNames = {"Name", "ResourceType", "Name"};
  // Nothing has changed yet, so current and previous are equal and the expression is false. The
  // immediate event comes all the same.
  req.expression = "OpState!=OpState@P";
  Outcome o = f.engine.registerHandle(rh(1), req);
  ASSERT_TRUE(o.ok()) << o.message;
  ASSERT_EQ(o.events.size(), 1u);
  const Event& e = o.events[0];
  EXPECT_EQ(e.registrationId, o.id);
  EXPECT_EQ(e.className, kClass);
  qn_resource_handle h1 = rh(1);
  EXPECT_TRUE(cu_rsrcs_are_same(&e.handle, &h1) != 0);
  // The second Name is dropped, and OpState is added after the requested names because the
  // expression reads it.
  ASSERT_EQ(e.attrs.size(), 3u);
  EXPECT_EQ(e.attrs[0].name, "Name");
  EXPECT_STREQ(e.attrs[0].value.raw().str, "alpha");
  EXPECT_EQ(e.attrs[1].name, "ResourceType");
  EXPECT_EQ(e.attrs[2].name, "OpState");
  EXPECT_EQ(e.attrs[2].value.raw().u32, 1u);

  // A resource without one of the requested attributes: left out, flagged.
  f.engine.resourceDefined(kClass, rh(9), {{"OpState", Value::u32(1)}});
  // r1 to r3 match through Name. r9 has no Name, so only the second half of the || lets it in.
  Outcome s = f.engine.registerSelection(kClass, "Name like '%' || OpState == 1", req);
  ASSERT_TRUE(s.ok()) << s.message;
  ASSERT_EQ(s.events.size(), 4u);
  // This event belongs to r9: it lacks Name and ResourceType, so the flag is set and OpState is
  // the single attribute left.
  EXPECT_EQ(s.events[3].flags, kEventImmedEval | kEventExprFalse | kEventMissingPattr);
  EXPECT_EQ(s.events[3].attrs.size(), 1u);
}

TEST(EventEngine, MoveStateFieldAndAggregateSelection) {
  // There is no defineClass() here: the resources alone make the class and its attributes known,
  // enough for the expression and the selection to be accepted.
  EventEngine engine;
  qn_resource_handle agg = rh(100);
  char text[CU_RSRC_HNDL_STR_LEN];
  ASSERT_NE(cu_rsrc_hndl_to_str_1(&agg, text, sizeof text), nullptr);
  auto move = [](std::uint32_t st) {
    return Value::adopt(QN_SD_PTR, qn_value_t{.sd = RMMakeSdImm(1, QN_UINT32, st)});
  };
  engine.resourceDefined(kClass, rh(1), {{"AggregateResource", Value::handle(agg)}, {"MoveState", move(0)}});
  engine.resourceDefined(kClass, rh(2),
                         {{"AggregateResource", Value::handle(rh(101))}, {"MoveState", move(0)}});
  RegistrationRequest req;
  req.options = kRegOptsImmedEval;
  req.expression = "MoveState.State!=MoveState.State@P";
  // The handle is compared through its text form, so the selection takes in r1, whose aggregate is
  // rh(100), and leaves out r2 with rh(101).
  Outcome o = engine.registerSelection(kClass, std::string("AggregateResource == \"") + text + "\"", req);
  ASSERT_TRUE(o.ok()) << o.message;
  ASSERT_EQ(o.events.size(), 1u);
  EXPECT_EQ(o.events[0].handle.id3, 1u);
  // A new SD with the same State is no change: the expression compares the field's number, 0 with
  // 0, and not the pointers.
  EXPECT_TRUE(engine.attributesChanged(rh(1), {{"MoveState", move(0)}}).events.empty());
  Outcome c = engine.attributesChanged(rh(1), {{"MoveState", move(2)}});
  ASSERT_EQ(c.events.size(), 1u);
  EXPECT_EQ(c.events[0].flags, 0u);
  EXPECT_TRUE(engine.attributesChanged(rh(2), {{"MoveState", move(2)}}).events.empty());
}

TEST(EventEngine, ClassRegistrationWatchesClassAttributes) {
  EventEngine engine;
  // The third argument gives attributes of the class itself. No resource is defined in this test,
  // and the registration works without one.
  engine.defineClass("Quor.PeerNode", {{"Name", QN_CHAR_PTR, true}}, {{"QuorumType", Value::u32(0)}});
  RegistrationRequest req;
  req.options = kRegOptsImmedEval;
  req.expression = "QuorumType != QuorumType@P";
  Outcome o = engine.registerClass("Quor.PeerNode", req);
  ASSERT_TRUE(o.ok()) << o.message;
  ASSERT_EQ(o.events.size(), 1u);
  EXPECT_EQ(o.events[0].flags, kEventImmedEval | kEventExprFalse);
  EXPECT_TRUE(cu_rsrcs_are_same(&o.events[0].handle, cu_ptr_invld_rsrc_hndl) != 0);
  Outcome c = engine.classAttributesChanged("Quor.PeerNode", {{"QuorumType", Value::u32(2)}});
  ASSERT_EQ(c.events.size(), 1u);
  EXPECT_EQ(c.events[0].attrs[0].value.raw().u32, 2u);
  EXPECT_EQ(engine.classAttributesChanged("Quor.None", {}).errnum, kErrNoSuchClass);
}

struct BadRegistration {
  const char* name;
  By by;
  const char* selection;
  RegistrationRequest req;
  std::uint32_t errnum;
};

void PrintTo(const BadRegistration& c, std::ostream* os) { *os << c.name; }

class RefusedRegistrations : public ::testing::TestWithParam<BadRegistration> {};

TEST_P(RefusedRegistrations, AnswerAnErrorAndLeaveNothing) {
  const BadRegistration& c = GetParam();
  EngineFixture f;
  Outcome o = c.by == By::kHandle ? f.engine.registerHandle(rh(1), c.req)
                                  : f.engine.registerSelection(kClass, c.selection, c.req);
  EXPECT_EQ(o.errnum, c.errnum) << o.message;
  EXPECT_FALSE(o.message.empty());
  EXPECT_EQ(o.id, 0u);
  EXPECT_TRUE(o.events.empty());
  EXPECT_EQ(f.engine.registrationCount(), 0u);
}

RegistrationRequest req(const char* expr, std::uint32_t options = 0, std::vector<std::string> names = {},
                        const char* rearm = "") {
  RegistrationRequest r;
  r.expression = expr;
  r.options = options;
  r.attributeNames = std::move(names);
  r.rearmExpression = rearm;
  return r;
}

// 11 characters and 4090 blanks make 4101, past the 4096 named in the table. It lives at namespace
// scope because the row stores just the c_str() pointer, which must stay valid until the test
// runs.
const std::string kLongSelection = "Name == 'a'" + std::string(4090, ' ');

// Takes a std::string, which keeps an embedded NUL and its length. The const char* of req() would
// end at the first NUL.
RegistrationRequest withExpression(const std::string& expr) {
  RegistrationRequest r;
  r.expression = expr;
  return r;
}

// The number depends on where the mistake is: bad syntax gives kErrExpressionSyntax in an event
// expression and kErrSelectionSyntax in a selection, while unknown attributes and excess size
// share one number. NulByte passes 13 as the length, the 12 characters of OpState == 1 and the
// NUL, which must not be taken as the end of the text. LongerThan4096 has 12 + 4090 = 4102
// characters, so trailing blanks count.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedRegistrations,
    ::testing::Values(
        BadRegistration{"EmptyExpression", By::kHandle, "", req("  "), kErrExpressionSyntax},
        BadRegistration{"Syntax", By::kHandle, "", req("OpState !="), kErrExpressionSyntax},
        BadRegistration{"UnknownAttribute", By::kHandle, "", req("Bogus != Bogus@P"), kErrUnknownAttribute},
        BadRegistration{"TypeMismatch", By::kHandle, "", req("Name > 3"), kErrTypeMismatch},
        BadRegistration{"BadReArm", By::kHandle, "", req("OpState == 1", 0, {}, "OpState =="),
                        kErrExpressionSyntax},
        BadRegistration{"UnknownCarriedAttribute", By::kHandle, "", req("OpState == 1", 0, {"Nope"}),
                        kErrUnknownAttribute},
        BadRegistration{"UnknownOption", By::kHandle, "", req("OpState == 1", 1), kErrBadArgument},
        BadRegistration{"SelectionSyntax", By::kSelection, "Name ==", req("OpState == 1"),
                        kErrSelectionSyntax},
        BadRegistration{"SelectionPrevious", By::kSelection, "OpState@P == 1", req("OpState == 1"),
                        kErrSelectionSyntax},
        BadRegistration{"SelectionUnknownAttribute", By::kSelection, "Bogus = 1", req("OpState == 1"),
                        kErrUnknownAttribute},
        BadRegistration{"SelectionTooDeep", By::kSelection,
                        "((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((Name==\"a\""
                        "))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))))",
                        req("OpState == 1"), kErrTooComplex},
        // Each row of the table of checks in docs/formats/tarn-expressions.md.
        BadRegistration{"NulByte", By::kHandle, "", withExpression(std::string("OpState == 1\0", 13)),
                        kErrExpressionSyntax},
        BadRegistration{"FieldOtherThanState", By::kHandle, "", req("OpState.Target == 1"),
                        kErrUnknownAttribute},
        BadRegistration{"TextAlone", By::kHandle, "", req("'alpha'"), kErrTypeMismatch},
        BadRegistration{"TextWithNumber", By::kHandle, "", req("OpState == 'one'"), kErrTypeMismatch},
        BadRegistration{"LongerThan4096", By::kHandle, "",
                        withExpression("OpState == 1" + std::string(4090, ' ')), kErrTooComplex},
        BadRegistration{"NotsDeeperThan64", By::kHandle, "", withExpression(std::string(70, '!') + "OpState"),
                        kErrTooComplex},
        BadRegistration{"SelectionTooLong", By::kSelection, kLongSelection.c_str(), req("OpState == 1"),
                        kErrTooComplex}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EventEngine, RefusesUnknownTargetsAndBadFeeds) {
  EngineFixture f;
  EXPECT_EQ(f.engine.registerHandle(rh(77), req("OpState == 1")).errnum, kErrNoSuchResource);
  EXPECT_EQ(f.engine.registerSelection("Quor.None", "", req("OpState == 1")).errnum, kErrNoSuchClass);
  EXPECT_EQ(f.engine.registerClass("Quor.None", req("X == 1")).errnum, kErrNoSuchClass);
  EXPECT_EQ(f.engine.unregister(12345).errnum, kErrNoSuchRegistration);
  EXPECT_EQ(f.engine.attributesChanged(rh(77), {{"OpState", Value::u32(1)}}).errnum, kErrNoSuchResource);
  EXPECT_EQ(f.engine.resourceUndefined(rh(77)).errnum, kErrNoSuchResource);
  EXPECT_EQ(f.engine.resourceDefined(kClass, rh(1), {}).errnum, kErrBadArgument);
  EXPECT_EQ(f.engine.resourceDefined(kClass, *cu_ptr_invld_rsrc_hndl, {}).errnum, kErrBadArgument);
  EXPECT_EQ(f.engine.attributesChanged(rh(1), {{"", Value::u32(1)}}).errnum, kErrBadArgument);
  EXPECT_EQ(f.engine.attributesChanged(rh(1), {{"OpState", Value()}}).errnum, kErrBadArgument);
  EXPECT_EQ(f.engine.currentValue(rh(1), "OpState").raw().u32, 1u);  // untouched by the refusals
  Outcome id = f.engine.registerHandle(rh(1), req("OpState == 1"));
  ASSERT_TRUE(id.ok());
  EXPECT_TRUE(f.engine.unregister(id.id).ok());
  EXPECT_EQ(f.engine.unregister(id.id).errnum, kErrNoSuchRegistration);
}

// Changes from several threads while registrations come and go: once
// unregister() has returned, the sink never sees that id again.
TEST(EventEngine, NoEventReachesTheSinkAfterUnregisterReturns) {
  std::mutex mu;
  std::set<RegistrationId> dead;
  std::atomic<int> late{0};
  std::atomic<long> delivered{0};
  EventEngine engine([&](std::vector<Event>&& events) {
    std::lock_guard<std::mutex> lock(mu);
    for (const auto& e : events) {
      // An id gets into dead after unregister() has returned, so an event delivered while that
      // call is still running is not counted as late.
      if (dead.count(e.registrationId) != 0) ++late;
      ++delivered;
    }
  });
  for (std::uint32_t n = 1; n <= 4; ++n) engine.resourceDefined(kClass, rh(n), {{"OpState", Value::u32(0)}});
  std::atomic<bool> stop{false};
  std::vector<std::thread> feeders;
  for (std::uint32_t n = 1; n <= 4; ++n) {
    feeders.emplace_back([&, n] {
      std::uint32_t v = 0;
      while (!stop) engine.attributesChanged(rh(n), {{"OpState", Value::u32(++v)}});
    });
  }
  for (int i = 0; i < 300; ++i) {
    // Even rounds register r1 or r3 by handle, since i % 4 is then 0 or 2; odd rounds select all
    // four resources.
    Outcome a = i % 2 == 0
                    ? engine.registerHandle(rh(1 + i % 4), req("OpState!=OpState@P", kRegOptsImmedEval))
                    : engine.registerSelection(kClass, "", req("OpState!=OpState@P"));
    ASSERT_TRUE(a.ok()) << a.message;
    std::this_thread::yield();
    ASSERT_TRUE(engine.unregister(a.id).ok());
    // Taken after unregister() has returned: holding mu during that call could block a sink call
    // it may be waiting for.
    std::lock_guard<std::mutex> lock(mu);
    dead.insert(a.id);
  }
  stop = true;
  // The feeders must be joined before the final counts are read and before the engine they use
  // goes out of scope.
  for (auto& t : feeders) t.join();
  EXPECT_EQ(late.load(), 0);
  // Without this, a sink that is never called would pass.
  EXPECT_GT(delivered.load(), 0);
  EXPECT_EQ(engine.registrationCount(), 0u);
}

}  // namespace
}  // namespace tarn

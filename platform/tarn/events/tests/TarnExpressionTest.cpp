/*
 * Tests the expression language without the engine, in the three stages a text goes through:
 * parse() builds an Expression or refuses the text with a number and a message, check() compares
 * its names and types with a schema, and evaluate() answers true or false from an AttributeSource.
 * FakeSource plays the part of a resource that has just changed. Tables cover the stages in event
 * and selection mode, and a run of random token strings then takes them together.
 */
#include "TarnExpression.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "tarn/EventEngine.h"

namespace tarn::expr {
namespace {

struct Slot {
  Value cur, prev;
  // While this is false, prev is ignored and the previous value is the current one.
  bool changed = false;
};

class FakeSource : public AttributeSource {
 public:
  std::map<std::string, Slot> slots;
  ValueRef current(const std::string& n) const override { return ref(n, false); }
  ValueRef previous(const std::string& n) const override { return ref(n, true); }
  bool changedNow(const std::string& n) const override {
    auto it = slots.find(n);
    return it != slots.end() && it->second.changed;
  }

 private:
  // An unknown name gives an empty ValueRef. Otherwise the result points into the slot, so it
  // holds only while that slot is left alone. HealthState shows the unchanged case: prev holds 0
  // but previous() answers 5, which makes HealthState != HealthState@P false.
  ValueRef ref(const std::string& n, bool prev) const {
    auto it = slots.find(n);
    if (it == slots.end()) return {};
    const Value& v = prev && it->second.changed ? it->second.prev : it->second.cur;
    return {v.type(), &v.raw()};
  }
};

Value moveState(std::uint32_t state) {
  return Value::adopt(QN_SD_PTR, qn_value_t{.sd = RMMakeSdImm(1, QN_UINT32, state)});
}

qn_resource_handle aggregate() {
  // As text this handle reads 0x4000 0x0005 0x00000001 0x00000002 0x0000002a 0x00000007: the
  // 64-bit number is split into two words, 42 becomes 0x2a and 7 comes last. The selection rows on
  // AggregateResource depend on it.
  qn_resource_handle h{};
  cu_mk_resource_handle_1(5, 0x100000002ull, 1, 42, 7, &h);
  return h;
}

// OpState 1 -> 2 in this change; HealthState 5 unchanged; and others.
FakeSource sample() {
  FakeSource s;
  s.slots["OpState"] = {Value::u32(2), Value::u32(1), true};
  s.slots["HealthState"] = {Value::u32(5), Value::u32(0), false};
  s.slots["Name"] = {Value::text("web01"), Value::text("web00"), true};
  s.slots["Big"] = {Value::u64(5000000000ull), Value(), false};
  s.slots["Neg"] = {Value::i32(-7), Value(), false};
  s.slots["Load"] = {Value::f64(0.75), Value(), false};
  s.slots["MoveState"] = {moveState(3), moveState(1), true};
  s.slots["ConfigChanged"] = {Value::u32(1), Value::u32(1), true};
  qn_value_t none{};
  none.u32 = 1;
  // A QN_NONE value that is not marked as changed: used alone it is false, although the union
  // holds 1.
  s.slots["ResourceDefined"] = {Value(QN_NONE, none), Value(QN_NONE, none), false};
  s.slots["AggregateResource"] = {Value::handle(aggregate()), Value(), false};
  s.slots["ResourceType"] = {Value::u32(1), Value(), false};
  return s;
}

struct EvalCase {
  const char* text;
  Mode mode;
  bool expected;
};

void PrintTo(const EvalCase& c, std::ostream* os) { *os << c.text; }

class ExpressionEval : public ::testing::TestWithParam<EvalCase> {};

TEST_P(ExpressionEval, EvaluatesAsDocumented) {
  const EvalCase& c = GetParam();
  Expression e;
  ParseError err;
  ASSERT_TRUE(e.parse(c.text, c.mode, &err)) << c.text << ": " << err.message;
  EXPECT_EQ(e.evaluate(sample()), c.expected) << c.text;
}

constexpr Mode E = Mode::kEvent;
constexpr Mode S = Mode::kSelection;

// Name < "web1" holds because web01 differs at the fourth character, 0 before 1. Load == 7.5e-1
// can use == since 0.75 is exact in binary. An absent attribute makes its comparison false even
// with !=, as OpQuorumState != 9999 shows, so !(Missing == 1) is true. A like pattern must cover
// the whole text: 'web_1' matches web01, 'web' does not.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExpressionEval,
    ::testing::Values(
        EvalCase{"OpState != OpState@P", E, true}, EvalCase{"HealthState != HealthState@P", E, false},
        EvalCase{"OpState@P == 1 && OpState == 2", E, true},
        EvalCase{"OpState == 1 || HealthState >= 5", E, true}, EvalCase{"!(OpState == 2)", E, false},
        EvalCase{"!!(OpState == 2)", E, true}, EvalCase{"OpState == 0x2", E, true},
        EvalCase{"OpState < 2 || OpState > 2", E, false}, EvalCase{"OpState <= 2 && OpState >= 2", E, true},
        EvalCase{"Big > 4294967296", E, true}, EvalCase{"Neg < -6 && Neg >= -7", E, true},
        EvalCase{"Load > 0.5 && Load < 1", E, true}, EvalCase{"Load == 7.5e-1", E, true},
        EvalCase{"Name == \"web01\"", E, true}, EvalCase{"Name != Name@P", E, true},
        EvalCase{"Name < \"web1\"", E, true}, EvalCase{"Name == \"we\\\"b\"", E, false},
        EvalCase{"MoveState.State != MoveState.State@P", E, true},
        EvalCase{"MoveState.State!=MoveState.State@P && MoveState.State == 3", E, true},
        EvalCase{"MoveState != MoveState@P", E, true}, EvalCase{"ConfigChanged", E, true},
        EvalCase{"ResourceDefined", E, false}, EvalCase{"Missing == 1", E, false},
        EvalCase{"!(Missing == 1)", E, true}, EvalCase{"OpQuorumState != 9999", E, false},
        EvalCase{"ResourceType=1", S, true}, EvalCase{"ResourceType==1 && Name=\"web01\"", S, true},
        EvalCase{"Name like '%'", S, true}, EvalCase{"Name like 'web%'", S, true},
        EvalCase{"Name like 'web_1'", S, true}, EvalCase{"Name like '_eb%1'", S, true},
        EvalCase{"Name like 'web'", S, false}, EvalCase{"Name LIKE '%02'", S, false},
        EvalCase{"Name like '%' && ResourceType=0", S, false},
        EvalCase{"AggregateResource == \"0x4000 0x0005 0x00000001 0x00000002 0x0000002a 0x00000007\"", S,
                 true},
        EvalCase{"AggregateResource != \"0x4000 0x0005 0x00000001 0x00000002 0x0000002a 0x00000008\"", S,
                 true}));

struct BadCase {
  // A std::string and not a const char*, so that the row with an embedded NUL keeps its 13
  // characters.
  std::string text;
  Mode mode;
  std::uint32_t errnum;
};

// Cut to 60 characters, since one row runs past kMaxExpressionLength.
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.text.substr(0, 60); }

class ExpressionParseError : public ::testing::TestWithParam<BadCase> {};

TEST_P(ExpressionParseError, IsRefusedWithItsNumber) {
  const BadCase& c = GetParam();
  Expression e;
  ParseError err;
  EXPECT_FALSE(e.parse(c.text, c.mode, &err)) << c.text;
  EXPECT_EQ(err.errnum, c.errnum) << c.text << ": " << err.message;
  EXPECT_FALSE(err.message.empty());
  // A refused text must not leave a half-built expression that could be evaluated.
  EXPECT_TRUE(e.empty());
}

// The same text can be right in one mode and wrong in the other: = and like belong to selections,
// @P to events. parse() gives kErrExpressionSyntax for a selection too, while the engine's tests
// expect kErrSelectionSyntax from registerSelection(), so the number changes above this layer. The
// field .Target is refused here, before a schema is seen. The long row is 12 characters over
// kMaxExpressionLength, trailing blanks included.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExpressionParseError,
    ::testing::Values(
        BadCase{"", E, kErrExpressionSyntax}, BadCase{"OpState ==", E, kErrExpressionSyntax},
        BadCase{"== 1", E, kErrExpressionSyntax}, BadCase{"(OpState == 1", E, kErrExpressionSyntax},
        BadCase{"OpState == 1)", E, kErrExpressionSyntax}, BadCase{"OpState = 1", E, kErrExpressionSyntax},
        BadCase{"Name like 'x'", E, kErrExpressionSyntax},
        BadCase{"OpState == OpState@P", S, kErrExpressionSyntax},
        BadCase{"Name == 'abc", E, kErrExpressionSyntax}, BadCase{"OpState === 1", E, kErrExpressionSyntax},
        BadCase{"1 < OpState < 3", E, kErrExpressionSyntax},
        BadCase{"OpState == 1 & HealthState == 2", E, kErrExpressionSyntax},
        BadCase{"OpState == 1 &&", E, kErrExpressionSyntax},
        BadCase{"OpState == 99999999999999999999999", E, kErrExpressionSyntax},
        BadCase{"OpState == 1x", E, kErrExpressionSyntax}, BadCase{"OpState == - ", E, kErrExpressionSyntax},
        BadCase{"OpState@Q == 1", E, kErrExpressionSyntax},
        BadCase{"MoveState.Target == 1", E, kErrUnknownAttribute},
        BadCase{std::string(100, '(') + "OpState==1" + std::string(100, ')'), E, kErrTooComplex},
        BadCase{std::string(100, '!') + "OpState", E, kErrTooComplex},
        BadCase{"OpState == 1" + std::string(kMaxExpressionLength, ' '), E, kErrTooComplex},
        BadCase{std::string("OpState == 1\0", 13), E, kErrExpressionSyntax}));

struct CheckCase {
  const char* text;
  Mode mode;
  std::uint32_t errnum;  // 0: accepted
};

void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.text; }

class ExpressionCheck : public ::testing::TestWithParam<CheckCase> {};

TEST_P(ExpressionCheck, ChecksNamesAndTypes) {
  const CheckCase& c = GetParam();
  std::map<std::string, qn_data_type_t> types = {
      {"OpState", QN_UINT32},       {"Name", QN_CHAR_PTR},    {"AggregateResource", QN_RSRC_HANDLE_PTR},
      {"NodeIDs", QN_UINT64_ARRAY}, {"MoveState", QN_SD_PTR}, {"Later", QN_UNKNOWN}};
  // False says the name is unknown, which must give kErrUnknownAttribute. Later is found with
  // QN_UNKNOWN, a known name without a settled type, and passes against a text.
  SchemaLookup schema = [&](const std::string& n, qn_data_type_t* t) {
    auto it = types.find(n);
    if (it == types.end()) return false;
    *t = it->second;
    return true;
  };
  Expression e;
  ParseError err;
  ASSERT_TRUE(e.parse(c.text, c.mode, &err)) << err.message;
  EXPECT_EQ(e.check(schema, &err), c.errnum == 0) << c.text;
  // On accepted rows this demands that neither parse() nor check() has set a number in err.
  EXPECT_EQ(err.errnum, c.errnum) << c.text << ": " << err.message;
}

// Arrays and handles compare for equality but not for order: NodeIDs != NodeIDs@P passes, NodeIDs
// < NodeIDs@P does not. A text set against a handle must itself read as a handle. A lone text
// attribute such as Name is no condition.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExpressionCheck,
    ::testing::Values(
        CheckCase{"OpState != OpState@P", E, 0}, CheckCase{"NodeIDs != NodeIDs@P", E, 0},
        CheckCase{"MoveState.State != MoveState.State@P", E, 0}, CheckCase{"Later == \"x\"", E, 0},
        CheckCase{"AggregateResource == \"0x4000 0x0005 0x1 0x2 0x3 0x4\"", S, 0},
        CheckCase{"Name like '%'", S, 0}, CheckCase{"Nope == 1", E, kErrUnknownAttribute},
        CheckCase{"OpState == 1 || Nope@P == 1", E, kErrUnknownAttribute},
        CheckCase{"Name == 1", E, kErrTypeMismatch}, CheckCase{"OpState like 'x'", S, kErrTypeMismatch},
        CheckCase{"Name like Name", S, kErrTypeMismatch},
        CheckCase{"AggregateResource < \"0x4000 0x0005 0x1 0x2 0x3 0x4\"", S, kErrTypeMismatch},
        CheckCase{"AggregateResource == \"not a handle\"", S, kErrTypeMismatch},
        CheckCase{"AggregateResource == 5", S, kErrTypeMismatch},
        CheckCase{"NodeIDs == 1", E, kErrTypeMismatch}, CheckCase{"NodeIDs < NodeIDs@P", E, kErrTypeMismatch},
        CheckCase{"OpState.State == 1", E, kErrTypeMismatch}, CheckCase{"Name", E, kErrTypeMismatch},
        CheckCase{"\"text\"", E, kErrTypeMismatch}));

// Random token soup: every input either parses or is refused with a number
// and a message; what parses also checks and evaluates without harm.
TEST(ExpressionFuzz, NeverCrashesAndAlwaysExplains) {
  const char* pieces[] = {"OpState",   "Name",
                          "MoveState", ".State",
                          ".",         "@P",
                          "@",         "==",
                          "=",         "!=",
                          "<",         "<=",
                          ">",         ">=",
                          "like",      "&&",
                          "||",        "&",
                          "|",         "!",
                          "(",         ")",
                          "1",         "-",
                          "0x1f",      "1.5e3",
                          "\"a\"",     "'b''c'",
                          "\"",        "'",
                          " ",         "%",
                          "\\",        "9999999999999999999999",
                          "Missing"};
  // The fixed seed makes each run produce the same 20000 texts, so a failure can be repeated.
  std::mt19937 rng(20261215);
  SchemaLookup any = [](const std::string&, qn_data_type_t* t) {
    *t = QN_UNKNOWN;
    return true;
  };
  FakeSource src = sample();
  int parsed = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    // Gives 0 to 11 pieces; 0 makes the empty text, which is refused.
    int n = static_cast<int>(rng() % 12);
    for (int k = 0; k < n; ++k) text += pieces[rng() % std::size(pieces)];
    Mode mode = (rng() & 1) != 0 ? Mode::kEvent : Mode::kSelection;
    Expression e;
    ParseError err;
    if (e.parse(text, mode, &err)) {
      ++parsed;
      // Evaluation follows whatever check() answers, so evaluate() has to cope with mismatched
      // types as well.
      ParseError cerr;
      (void)e.check(any, &cerr);
      (void)e.evaluate(src);
    } else {
      ASSERT_NE(err.errnum, 0u) << text;
      ASSERT_FALSE(err.message.empty()) << text;
    }
  }
  // Guards against a generator whose texts are nearly all refused, which would leave check() and
  // evaluate() untried.
  EXPECT_GT(parsed, 100);
}

}  // namespace
}  // namespace tarn::expr

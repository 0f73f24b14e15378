/*
 * Exercises event filtering from the bottom up: cutting text into tokens, building a FilterOrEvent
 * from them, then applying whole lists of filters and pre-filters through a handle. The lexer and
 * parser cases need nothing but a string, while the list cases share a fixture whose AgentInfo
 * holds the lists and the mode flags. There a filter is added first, the mode is chosen where it
 * matters, and the result is read as 1 for a discarded event and 0 for a kept one. A parse result
 * has to be released even when an error was flagged, because the parser still hands back what it
 * could read.
 */
#include "ed_agent_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vek_handle.h"

namespace {

using Tokens = std::vector<std::pair<VekTokenKind, std::string>>;

// Collects kind and text of each token until the end token, which is not stored. The text is
// copied into `out` before the next call, and the error flag is read before the state is freed.
Tokens Lex(const std::string& text, int allow_regex, int* error = nullptr) {
  LexerState s;
  initLexerState_l(&s, text.data(), text.size());
  Tokens out;
  for (;;) {
    VekTokenKind k = getNextToken_l(&s, allow_regex);
    if (k == VEK_TOKEN_END) break;
    out.emplace_back(k, s.token);
  }
  if (error) *error = s.error;
  freeLexerState(&s);
  return out;
}

constexpr VekTokenKind S = VEK_TOKEN_STRING;
constexpr VekTokenKind R = VEK_TOKEN_REGEX;
constexpr VekTokenKind E = VEK_TOKEN_EQUAL;
constexpr VekTokenKind C = VEK_TOKEN_SEMICOLON;

// Blanks around an unquoted word are dropped but inner ones stay, so " My Class  " gives "My
// Class". A doubled quote inside quotes stands for one quote: 'it''s' gives it's.
TEST(FilterLexer, TokensOfAFilter) {
  Tokens expected{{S, "Class"}, {E, "="}, {S, "My Class"}, {C, ";"}, {S, "sev"}, {E, "="},
                  {R, "^Crit"}, {C, ";"}, {S, "msg"},      {E, "="}, {S, "it's"}};
  int error = 1;
  EXPECT_EQ(Lex("  Class = My Class  ; sev=re:'^Crit';msg='it''s'", 1, &error), expected);
  EXPECT_EQ(error, 0);
}

// With allow_regex 0 the literal stays one string token, prefix and quotes included, and the
// semicolon inside it does not split it.
TEST(FilterLexer, RegexLiteralIsAStringWhenNotAllowed) {
  Tokens expected{{S, "x"}, {C, ";"}, {S, "v"}, {E, "="}, {S, "re:'a;b'"}};
  EXPECT_EQ(Lex("x;v=re:'a;b'", 0), expected);
}

// The text holds a single backslash before the quote. It stays in the token because the expression
// compiler needs it there, reading "\c" as a literal c.
TEST(FilterLexer, BackslashKeepsAQuoteInsideARegex) {
  Tokens expected{{R, "it\\'s"}};
  EXPECT_EQ(Lex("re:'it\\'s'", 1), expected);
}

// Neither a leading "r" nor a "re:" without a quote after it may start a regex token.
TEST(FilterLexer, RThatDoesNotStartALiteralIsAWord) {
  Tokens expected{{S, "red"}, {E, "="}, {S, "re:x"}};
  EXPECT_EQ(Lex("red=re:x", 1), expected);
}

// Without a closing quote the token runs to the end of the text and keeps its opening quote, so
// the semicolon in it is no separator. A regex literal falls back to a string token with its
// "re:'" prefix.
TEST(FilterLexer, UnterminatedQuoteGivesRawTextAndFlag) {
  int error = 0;
  Tokens expected{{S, "a"}, {E, "="}, {S, "'open ; end"}};
  EXPECT_EQ(Lex("a='open ; end", 1, &error), expected);
  EXPECT_EQ(error, 1);
  EXPECT_EQ(Lex("re:'open", 1, &error), (Tokens{{S, "re:'open"}}));
  EXPECT_EQ(error, 1);
}

// One long token is unquoted and the next, longer one is quoted, so both ways of reading are
// covered. The short "z" at the end shows that nothing of the longer tokens is left behind.
TEST(FilterLexer, LongTokensGetTheirOwnBuffer) {
  std::string big(5000, 'x');
  std::string bigger(9000, 'y');
  Tokens expected{{S, big}, {C, ";"}, {S, bigger}, {C, ";"}, {S, "z"}};
  EXPECT_EQ(Lex(big + ";'" + bigger + "';z", 1), expected);
}

// The third argument 1 asks for filter rules. An attribute has either a value or a compiled regex
// with its source text, and the slot after the last attribute has a null name, which is why
// capacity must stay above count.
TEST(FilterParser, FilterAttributes) {
  int error = 1;
  std::string text = "Class=re:'^Arvolen_';severity=CRITICAL;msg='a ''b'''";
  FilterOrEvent* f = parseFilterOrEvent(text.data(), text.size(), 1, &error);
  EXPECT_EQ(error, 0);
  ASSERT_EQ(f->count, 3);
  EXPECT_STREQ(f->attrs[0].name, "Class");
  EXPECT_EQ(f->attrs[0].value, nullptr);
  EXPECT_NE(f->attrs[0].regex, nullptr);
  EXPECT_STREQ(f->attrs[0].regexText, "^Arvolen_");
  EXPECT_STREQ(f->attrs[1].name, "severity");
  EXPECT_STREQ(f->attrs[1].value, "CRITICAL");
  EXPECT_STREQ(f->attrs[2].value, "a 'b'");
  EXPECT_EQ(f->attrs[3].name, nullptr);
  EXPECT_GT(f->capacity, f->count);
  deleteFilterOrEvent(f);
}

// Class plus s0 to s19 makes 21 attributes, so the array must grow to a capacity of 32. Slot 20
// then holds the value of s19, and slot 21 must still be the end marker.
TEST(FilterParser, ArrayGrowsKeepingTheEndSlot) {
  std::string text = "Class=A";
  for (int i = 0; i < 20; i++) text += ";s" + std::to_string(i) + "=" + std::to_string(i);
  int error = 1;
  FilterOrEvent* f = parseFilterOrEvent(text.data(), text.size(), 1, &error);
  EXPECT_EQ(error, 0);
  ASSERT_EQ(f->count, 21);
  EXPECT_EQ(f->capacity, 32);
  EXPECT_STREQ(f->attrs[20].value, "19");
  EXPECT_EQ(f->attrs[21].name, nullptr);
  deleteFilterOrEvent(f);
}

// `error` and `count` are independent: attributes read before or even at a fault may still be
// counted.
struct SyntaxCase {
  const char* text;
  int error;
  int count;
};

// GoogleTest finds this overload through the namespace of the parameter type, so it has to stay
// beside SyntaxCase. It makes a failing row show its text.
void PrintTo(const SyntaxCase& c, std::ostream* os) { *os << "\"" << c.text << "\""; }

class FilterSyntaxTable : public ::testing::TestWithParam<SyntaxCase> {};

// `error` starts at -1, which no row expects, so a parser that leaves it unwritten fails. The
// result is used without a null check, so each row also relies on an object coming back after an
// error.
TEST_P(FilterSyntaxTable, ParsesOrRefuses) {
  const SyntaxCase& c = GetParam();
  int error = -1;
  FilterOrEvent* f = parseFilterOrEvent(c.text, std::string(c.text).size(), 1, &error);
  EXPECT_EQ(error, c.error);
  EXPECT_EQ(f->count, c.count);
  deleteFilterOrEvent(f);
}

// An unfinished last pair is dropped quietly: "Class=A;b=" keeps 1 attribute with no error. A
// semicolon completes an empty value, so "Class=;" counts 1 where "Class=" counts 0. A filter that
// does not begin with the exact name Class is an error with 0 attributes. A regex that fails to
// compile is an error yet still counts, as in "Class=A;s=re:'(x'" with 2, while an open quote in a
// value is accepted as raw text.
INSTANTIATE_TEST_SUITE_P(Texts, FilterSyntaxTable,
                         ::testing::Values(SyntaxCase{"Class=A", 0, 1}, SyntaxCase{"Class=", 0, 0},
                                           SyntaxCase{"Class=A;", 0, 1}, SyntaxCase{"Class=A;b", 0, 1},
                                           SyntaxCase{"Class=A;b=", 0, 1}, SyntaxCase{"Class=;", 0, 1},
                                           SyntaxCase{"class=A", 1, 0}, SyntaxCase{"sev=A", 1, 0},
                                           SyntaxCase{"Class A", 1, 0}, SyntaxCase{"'Class=A", 1, 0},
                                           SyntaxCase{"Class=A=B", 1, 1}, SyntaxCase{"Class=A;=B", 1, 1},
                                           SyntaxCase{"Class=re:'a**'", 1, 1},
                                           SyntaxCase{"Class=A;s=re:'(x'", 1, 2},
                                           SyntaxCase{"Class=A;s='open", 0, 2}));

// The kept value is the bare expression, without "re:" and quotes. "a**" is refused by the
// compiler as a nested multiplier, so `regex` stays null.
TEST(FilterParser, RegexThatFailsToCompileKeepsItsTextAsValue) {
  int error = 0;
  std::string text = "Class=re:'a**'";
  FilterOrEvent* f = parseFilterOrEvent(text.data(), text.size(), 1, &error);
  EXPECT_EQ(error, 1);
  ASSERT_EQ(f->count, 1);
  EXPECT_STREQ(f->attrs[0].value, "a**");
  EXPECT_EQ(f->attrs[0].regex, nullptr);
  deleteFilterOrEvent(f);
}

// With 0 as third argument the text is an event. Its first word has no name of its own and is
// stored as the value of a slot named Class, so filters can compare the class like any other slot.
TEST(FilterParser, EventStartsWithItsClassName) {
  int error = 1;
  std::string text = "Arvolen_Resource_Status_Change;severity=WARNING;msg='it''s down';date='Mon Jan'";
  FilterOrEvent* e = parseFilterOrEvent(text.data(), text.size(), 0, &error);
  EXPECT_EQ(error, 0);
  ASSERT_EQ(e->count, 4);
  EXPECT_STREQ(e->attrs[0].name, "Class");
  EXPECT_STREQ(e->attrs[0].value, "Arvolen_Resource_Status_Change");
  EXPECT_STREQ(e->attrs[2].value, "it's down");
  EXPECT_STREQ(e->attrs[3].value, "Mon Jan");
  deleteFilterOrEvent(e);
}

// The second "=" in "msg=x=y" sets the error, but reading resumes at the next semicolon. The
// damaged slot still occupies index 1, so sev is found at index 2.
TEST(FilterParser, DamagedEventStillYieldsLaterSlots) {
  int error = 0;
  std::string text = "Cls;msg=x=y;sev=WARNING";
  FilterOrEvent* e = parseFilterOrEvent(text.data(), text.size(), 0, &error);
  EXPECT_EQ(error, 1);
  ASSERT_EQ(e->count, 3);
  EXPECT_STREQ(e->attrs[2].name, "sev");
  EXPECT_STREQ(e->attrs[2].value, "WARNING");
  deleteFilterOrEvent(e);
}

// A fixture with its own AgentInfo; no code-set conversion unless asked.
class FilterList : public ::testing::Test {
 protected:
  // Runs before each test, so no filter list carries over from another one. The handle only
  // borrows `info_`, which TearDown frees.
  void SetUp() override {
    info_ = agent_info_new();
    agent_setenv(info_, VEK_KEY_NO_UTF8_CONVERSION, "YES");
    handle_.agentInfo = info_;
  }
  void TearDown() override { agent_info_free(info_); }
  // Returns 1 when the event is to be discarded and 0 when it is kept. The length is passed along
  // with the text.
  int Discard(const std::string& event, int kind = VEK_FILTER_SUBMISSION) {
    return common_filter_event_l(&handle_, event.data(), event.size(), kind);
  }
  AgentInfo* info_ = nullptr;
  VekHandle handle_{};
};

struct MatchCase {
  const char* filter;
  const char* event;
  int match;
};

void PrintTo(const MatchCase& c, std::ostream* os) { *os << c.filter << " vs " << c.event; }

// FilterList is already a GoogleTest fixture, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class FilterMatchTable : public FilterList, public ::testing::WithParamInterface<MatchCase> {};

// Each row is checked in both modes on one list. With filter_in 0 a match is discarded, with
// filter_in 1 everything but a match is, so a row with match 1 must give 1 and then 0.
TEST_P(FilterMatchTable, OutModeDiscardsMatches) {
  const MatchCase& c = GetParam();
  ASSERT_EQ(vek_add_filter(info_, c.filter, VEK_FILTER_SUBMISSION), 0);
  info_->filter_in = 0;
  EXPECT_EQ(Discard(c.event), c.match);
  info_->filter_in = 1;
  EXPECT_EQ(Discard(c.event), 1 - c.match);
}

// Every attribute of the filter must fit the event, in whatever order the event lists them, and a
// slot the event lacks is no match. Comparison is case-sensitive. When a name occurs twice in the
// event its first slot decides, so "A;x=2;x=1" does not fit x=1. In an event "re:'1'" is plain
// text, so it fails the digits-only expression.
INSTANTIATE_TEST_SUITE_P(
    Cases, FilterMatchTable,
    ::testing::Values(MatchCase{"Class=Arvolen_Resource_Status_Change",
                                "Arvolen_Resource_Status_Change;severity=WARNING", 1},
                      MatchCase{"Class=Arvolen_Resource_Status_Change",
                                "Arvolen_Relationship_Change;severity=WARNING", 0},
                      MatchCase{"Class=arvolen_resource_status_change", "Arvolen_Resource_Status_Change", 0},
                      MatchCase{"Class=A;severity=CRITICAL", "A;severity=CRITICAL", 1},
                      MatchCase{"Class=A;severity=CRITICAL", "A;severity=WARNING", 0},
                      MatchCase{"Class=A;node=n1", "A;severity=WARNING", 0},
                      MatchCase{"Class=A;severity=re:'^Crit'", "A;severity=Critical", 1},
                      MatchCase{"Class=A;severity=re:'^Crit'", "A;severity=NotCritical", 0},
                      MatchCase{"Class=A;severity=re:'Crit'", "A;severity=NotCritical", 1},
                      MatchCase{"Class=re:'_Status_'", "Arvolen_Resource_Status_Change", 1},
                      MatchCase{"Class=re:'_Status_'", "Arvolen_Resource_Change", 0},
                      MatchCase{"Class=A;msg='it''s down'", "A;msg='it''s down'", 1},
                      MatchCase{"Class=A;msg='it''s down'", "A;msg='its down'", 0},
                      MatchCase{"Class=My Class;x=1", "My Class  ;x=1", 1},
                      MatchCase{"Class=A;x=1;y=2", "A;y=2;x=1", 1}, MatchCase{"Class=A;x=1;y=2", "A;x=1", 0},
                      MatchCase{"Class=A;x=1", "A;x=2;x=1", 0},
                      MatchCase{"Class=A;x=re:'^[0-9]+$'", "A;x=re:'1'", 0},
                      MatchCase{"Class=A;x=re:'^[0-9]+$'", "A;x=123", 1}));

// Attributes within one filter are joined by "and", so "B;sev=2" passes neither filter and is
// kept. The mode is left as agent_info_new set it, and the results rely on matches being
// discarded.
TEST_F(FilterList, FiltersOfOneListAreJoinedByOr) {
  ASSERT_EQ(vek_add_filter(info_, "Class=A", 0), 0);
  ASSERT_EQ(vek_add_filter(info_, "Class=B;sev=1", 0), 0);
  EXPECT_EQ(Discard("A;sev=2"), 1);
  EXPECT_EQ(Discard("B;sev=1"), 1);
  EXPECT_EQ(Discard("B;sev=2"), 0);
  EXPECT_EQ(Discard("C"), 0);
}

// "Class=" is accepted but adds nothing, while a refused filter returns -1 and leaves nothing in
// the list. The list may not exist yet at that point, so both a null pointer and a count of 0 are
// accepted.
TEST_F(FilterList, AddFilterResults) {
  EXPECT_EQ(vek_add_filter(info_, "Class=", 0), 0);
  EXPECT_EQ(vek_add_filter(info_, "sev=CRITICAL", 0), -1);
  EXPECT_EQ(vek_add_filter(info_, "Class=A;sev=re:'x**'", 0), -1);
  EXPECT_EQ(vek_add_filter(info_, nullptr, 0), -1);
  EXPECT_TRUE(info_->vek_event_filters == nullptr || info_->vek_event_filters->count == 0);
  EXPECT_EQ(vek_add_filter(info_, "Class=A", VEK_FILTER_CACHE), 0);
  ASSERT_NE(info_->vek_event_cache_filters, nullptr);
  EXPECT_EQ(info_->vek_event_cache_filters->count, 1);
}

// An empty list matches no event, so mode 1 discards everything and mode 0 keeps everything.
TEST_F(FilterList, EmptyListFollowsTheMode) {
  info_->filter_in = 1;
  EXPECT_EQ(Discard("A"), 1);
  info_->filter_in = 0;
  EXPECT_EQ(Discard("A"), 0);
}

TEST_F(FilterList, KindSelectsTheList) {
  ASSERT_EQ(vek_add_filter(info_, "Class=A", VEK_FILTER_CACHE), 0);
  EXPECT_EQ(Discard("A", VEK_FILTER_CACHE), 1);
  EXPECT_EQ(Discard("A", VEK_FILTER_SUBMISSION), 0);
}

// Passing null takes back the "YES" from SetUp, so these events go through the conversion. They
// are plain ASCII and must match as before.
TEST_F(FilterList, ConvertedThroughTheCodeSetWhenAsked) {
  agent_setenv(info_, VEK_KEY_NO_UTF8_CONVERSION, nullptr);
  ASSERT_EQ(vek_add_filter(info_, "Class=A;sev=re:'^Crit'", 0), 0);
  EXPECT_EQ(Discard("A;sev=Critical"), 1);
  EXPECT_EQ(Discard("A;sev=Warning"), 0);
}

// A copied filter must own its compiled expression. The original list is deleted before the copy
// is matched, so a shared pointer would be used after its release.
TEST_F(FilterList, CopyRecompilesExpressions) {
  ASSERT_EQ(vek_add_filter(info_, "Class=A;sev=re:'^Crit'", 0), 0);
  SList* target = SL_Create();
  SL_Walk2(info_->vek_event_filters, vek_filter_walk_copy, target);
  ASSERT_EQ(target->count, 1);
  auto* orig = static_cast<FilterOrEvent*>(info_->vek_event_filters->items[0]);
  auto* copy = static_cast<FilterOrEvent*>(target->items[0]);
  ASSERT_NE(copy->attrs[1].regex, nullptr);
  EXPECT_NE(copy->attrs[1].regex, orig->attrs[1].regex);
  std::string ev = "A;sev=Critical";
  // The parser also takes a null error pointer when the caller does not want the flag.
  FilterOrEvent* event = parseFilterOrEvent(ev.data(), ev.size(), 0, nullptr);
  SL_DelAll(info_->vek_event_filters, vek_filter_delete);
  // Cleared so that `info_` does not carry a pointer to deleted filters into TearDown.
  info_->vek_event_filters = nullptr;
  EXPECT_EQ(vek_filter_matches(copy, event), 1);
  deleteFilterOrEvent(event);
  SL_DelAll(target, vek_filter_delete);
}

// The numbers are filter and attribute, both counted from 1. A compiled expression prints as SET
// rather than as an address, which keeps the output the same on each run.
TEST_F(FilterList, PrintFormat) {
  ASSERT_EQ(vek_add_filter(info_, "Class=A;sev=re:'^C'", 0), 0);
  testing::internal::CaptureStdout();
  SL_Walk(info_->vek_event_filters, vek_filter_walk_print);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "filter [01.01]  n:[Class] v:[A] r:[NULL] e:[NULL]\n"
            "filter [01.02]  n:[sev] v:[NULL] r:[^C] e:[SET]\n");
}

// Even threads use the submission list and odd ones the cache list, with conversion switched on so
// that it runs concurrently too. Both lists are filled before the threads start. Each thread
// counts mismatches in its own element of `wrong`, which needs no lock and is read only after the
// joins.
TEST_F(FilterList, SubmissionAndCacheFilteringRunConcurrently) {
  agent_setenv(info_, VEK_KEY_NO_UTF8_CONVERSION, nullptr);
  ASSERT_EQ(vek_add_filter(info_, "Class=A;sev=re:'^(Crit|Fatal)'", VEK_FILTER_SUBMISSION), 0);
  ASSERT_EQ(vek_add_filter(info_, "Class=re:'^B';node=re:'n[0-9]+$'", VEK_FILTER_CACHE), 0);
  std::vector<std::thread> threads;
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; i++) {
        if (t % 2 == 0) {
          wrong[t] += Discard("A;sev=Critical") != 1;
          wrong[t] += Discard("A;sev=Warning") != 0;
        } else {
          wrong[t] += Discard("Bx;node=n12", VEK_FILTER_CACHE) != 1;
          wrong[t] += Discard("Bx;node=m12", VEK_FILTER_CACHE) != 0;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int w : wrong) EXPECT_EQ(w, 0);
}

// ---- pre-filters ----

class PreFilterList : public FilterList {
 protected:
  // Hides the Discard of the base fixture, so the tests below ask about an event source instead of
  // event text.
  int Discard(const char* source) {
    VekPreFilterQuery q{source, 0};
    return common_pre_filter_event(&handle_, &q);
  }
  // Needs a list that already holds record `i`, as nothing is checked here. The record stays owned
  // by the list.
  VekPreFilter* Record(int i) { return static_cast<VekPreFilter*>(info_->vek_pre_filters->items[i]); }
};

// The alias is expanded when the pre-filter is added, not when a query is made, so a query for
// "FRS" itself does not match and is discarded in mode 1. A query without a source is kept in that
// mode.
TEST_F(PreFilterList, FrsAliasAndQueriesWithoutSource) {
  ASSERT_EQ(vek_add_prefilter(info_, "Source=FRS"), 0);
  ASSERT_EQ(info_->vek_pre_filters->count, 1);
  EXPECT_STREQ(Record(0)->sources[0], "File Replication Service");
  EXPECT_EQ(Record(0)->event_ids[0], -1);
  info_->pre_filter_in = 1;
  EXPECT_EQ(Discard("File Replication Service"), 0);
  EXPECT_EQ(Discard(nullptr), 0);
  EXPECT_EQ(Discard("FRS"), 1);
  EXPECT_EQ(Discard("Other"), 1);
  info_->pre_filter_in = 0;
  EXPECT_EQ(Discard("File Replication Service"), 1);
  EXPECT_EQ(Discard("Other"), 0);
}

// Too many sources do not fail the call: the first 16 are stored, and s17 and s18 are each
// reported on stderr. Slot 16 must be null, so the array needs room for an end marker after 16
// values.
TEST_F(PreFilterList, SixteenSourcesKeptTheRestReported) {
  std::string text = "Source=";
  for (int i = 1; i <= 18; i++) text += (i > 1 ? "," : "") + std::string("s") + std::to_string(i);
  testing::internal::CaptureStderr();
  ASSERT_EQ(vek_add_prefilter(info_, text.c_str()), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "PreFilter: number of Source values exceeds 16.\n"
            "           Value 's17' ignored.\n"
            "PreFilter: number of Source values exceeds 16.\n"
            "           Value 's18' ignored.\n");
  EXPECT_STREQ(Record(0)->sources[15], "s16");
  EXPECT_EQ(Record(0)->sources[16], nullptr);
}

// In the second text the later Source segment replaces the earlier one, leaving b and c without a,
// and the odd segments between them do not make the call fail. An unsupported name or a lower-case
// "source" returns -1 and adds no record, so the count stays 1.
TEST_F(PreFilterList, SegmentRules) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(vek_add_prefilter(info_, ""), 0);
  EXPECT_EQ(vek_add_prefilter(info_, "Source=a;==;  ;Source=b,c"), 0);
  EXPECT_EQ(vek_add_prefilter(info_, "Source=a;Event=1"), -1);
  EXPECT_EQ(vek_add_prefilter(info_, "source=a"), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "PreFilter:contains illegal character.\n"
            "PreFilter:contains illegal character.\n"
            "PreFilter:contains illegal character.\n");
  ASSERT_EQ(info_->vek_pre_filters->count, 1);
  EXPECT_STREQ(Record(0)->sources[0], "b");
  EXPECT_STREQ(Record(0)->sources[1], "c");
  EXPECT_EQ(Record(0)->sources[2], nullptr);
}

// The short "y" after 2000 characters shows that reading goes on correctly past the long value.
TEST_F(PreFilterList, LongTextsAreNotCut) {
  std::string text = "Source=" + std::string(2000, 'x') + ",y";
  ASSERT_EQ(vek_add_prefilter(info_, text.c_str()), 0);
  EXPECT_EQ(std::string(Record(0)->sources[0]).size(), 2000u);
  EXPECT_STREQ(Record(0)->sources[1], "y");
}

// "=x" is accepted as a record with no sources. Such a record sets no condition, so even mode 1
// discards nothing.
TEST_F(PreFilterList, RecordWithoutSourcesMatchesEverything) {
  ASSERT_EQ(vek_add_prefilter(info_, "=x"), 0);
  info_->pre_filter_in = 1;
  EXPECT_EQ(Discard("anything"), 0);
}

TEST_F(PreFilterList, EmptyListFollowsTheMode) {
  info_->pre_filter_in = 1;
  EXPECT_EQ(Discard("a"), 1);
  info_->pre_filter_in = 0;
  EXPECT_EQ(Discard("a"), 0);
}

// The copy prints the expanded name, so the alias needs no second lookup. The numbers are record
// and source, both counted from 1.
TEST_F(PreFilterList, CopyAndPrint) {
  ASSERT_EQ(vek_add_prefilter(info_, "Source=a,FRS"), 0);
  SList* target = SL_Create();
  SL_Walk2(info_->vek_pre_filters, vek_pre_filter_walk_copy, target);
  ASSERT_EQ(target->count, 1);
  testing::internal::CaptureStdout();
  SL_Walk(target, vek_pre_filter_walk_print);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[01:001] source [a]\n"
            "[01:002] source [File Replication Service]\n");
  // The copied list belongs to the test and not to `info_`, so it is released here.
  SL_DelAll(target, vek_pre_filter_delete);
}

}  // namespace

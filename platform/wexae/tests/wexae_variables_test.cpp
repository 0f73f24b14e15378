// Variables, their history, the engine's global history and the binder
// dump the diagnosis prints.
#include <algorithm>
#include <chrono>
#include <cstdio>

#include "qn/clock.h"
#include "wexae_test_util.h"

namespace wexae_test {
namespace {

// A copy of one history record; the message is held as a string so that it outlasts the walk.
struct HistoryRow {
  unsigned number, seconds, micros, value, index;
  std::string message;
};

// Collects the records in walk order, oldest first. The callback's text argument before the
// message is not kept.
std::vector<HistoryRow> historyOf(IxoResource* r) {
  std::vector<HistoryRow> rows;
  IXOResourceForEachHistoryMsg(
      r,
      [](unsigned n, unsigned s, unsigned us, unsigned v, unsigned i, const char*, const char* msg,
         void* ctx) {
        static_cast<std::vector<HistoryRow>*>(ctx)->push_back({n, s, us, v, i, msg});
        return 1;
      },
      &rows);
  return rows;
}

// Provides one committed resource, `app`, in `r`. The tests set its variables directly, with no
// transaction open.
class VariableTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    ASSERT_EQ(IXOinsUpdateConfiguration(e, kResources, IXO_CONFIG_UPDATE), 0);
    r = make("app");
    ASSERT_EQ(IXOinsCompleteConfiguration(e), 0);
  }
  IxoResource* r = nullptr;
};

TEST_F(VariableTest, AnAbsentVariableReadsZeroAndNoText) {
  EXPECT_EQ(IXOResourceGetVarInt(r, "lock/count"), 0);
  EXPECT_EQ(IXOResourceGetVarStr(r, "lock/count"), nullptr);
  // Reading from a null resource counts as reading an absent variable, whereas setting on one is
  // refused.
  EXPECT_EQ(IXOResourceGetVarInt(nullptr, "x"), 0);
}

// Texts many resources hold alike are one copy in the model; a text handed
// out stays readable, unchanged, when its variable is set again.
TEST_F(VariableTest, TextsAreSharedAndStayWhereTheyWereHandedOut) {
  // `SetUp` has closed its transaction, so creating a second resource needs a new one.
  ASSERT_EQ(IXOinsUpdateConfiguration(e, kResources, IXO_CONFIG_UPDATE), 0);
  IxoResource* other = make("db");
  ASSERT_EQ(IXOinsCompleteConfiguration(e), 0);
  ASSERT_EQ(IXOResourceSetVar(r, "status/reported", 1, "Unknown at Config load"), 0);
  ASSERT_EQ(IXOResourceSetVar(other, "status/observed", 1, "Unknown at Config load"), 0);
  const char* first = IXOResourceGetVarStr(r, "status/reported");
  // Compares the pointers, not the characters: two variables of different names on different
  // resources share one copy.
  EXPECT_EQ(first, IXOResourceGetVarStr(other, "status/observed"));
  // Same length, other text: the pool's copy is not written over.
  ASSERT_EQ(IXOResourceSetVar(r, "status/reported", 4, "Offline at Config load"), 0);
  EXPECT_STREQ(first, "Unknown at Config load");
  EXPECT_STREQ(IXOResourceGetVarStr(other, "status/observed"), "Unknown at Config load");
  EXPECT_STREQ(IXOResourceGetVarStr(r, "status/reported"), "Offline at Config load");
  // A long text is a copy of the variable's own; the same length written
  // again goes into that copy, as a std::string's would.
  const std::string longText(wexae::TextPool::kLongest + 1, 'a');
  ASSERT_EQ(IXOResourceSetVar(r, "flag/auditlog", 1, longText.c_str()), 0);
  ASSERT_EQ(IXOResourceSetVar(other, "flag/auditlog", 1, longText.c_str()), 0);
  const char* own = IXOResourceGetVarStr(r, "flag/auditlog");
  // One character over the pool's limit, so each variable keeps a copy of its own.
  EXPECT_NE(own, IXOResourceGetVarStr(other, "flag/auditlog"));
  const std::string otherLong(wexae::TextPool::kLongest + 1, 'b');
  ASSERT_EQ(IXOResourceSetVar(r, "flag/auditlog", 1, otherLong.c_str()), 0);
  // Here the pointer stays and its content changes. A long text handed out earlier therefore shows
  // the new value once its variable is set again, unlike the short one above.
  EXPECT_EQ(own, IXOResourceGetVarStr(r, "flag/auditlog"));
  EXPECT_EQ(std::string(own), otherLong);
}

// The pool takes so many texts and no more; later ones are copies, and
// every text still reads back.
TEST(TextPoolTest, TakesAtMostItsShareAndNoLongTexts) {
  wexae::TextPool pool;
  // One character too long for the pool; null tells the caller to keep a copy of its own.
  EXPECT_EQ(pool.share(std::string(wexae::TextPool::kLongest + 1, 'x')), nullptr);
  const char* one = pool.share("token 0");
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(pool.share("token 0"), one);
  // Starts at 1 because "token 0" is already in. That makes exactly `kMost` texts, and the next
  // new one is turned away.
  for (std::size_t i = 1; i < wexae::TextPool::kMost; ++i) {
    ASSERT_NE(pool.share("token " + std::to_string(i)), nullptr) << i;
  }
  EXPECT_EQ(pool.share("one too many"), nullptr);
  EXPECT_EQ(pool.share("token 0"), one);  // what it holds it still hands out
  wexae::VarText t;
  // The pool is full and gives null, so `VarText` has to hold this text itself. The next
  // assignment goes from that copy back to a shared text.
  t.assignShared(pool, "one too many");
  EXPECT_EQ(t.view(), "one too many");
  t.assignShared(pool, "token 7");
  EXPECT_EQ(t.view(), "token 7");
}

TEST_F(VariableTest, NumberAndText) {
  ASSERT_EQ(IXOResourceSetVar(r, "status/automation", 4, "Idle"), 0);
  EXPECT_EQ(IXOResourceGetVarInt(r, "status/automation"), 4);
  EXPECT_STREQ(IXOResourceGetVarStr(r, "status/automation"), "Idle");
  // Setting only the number also drops the text, so no stale "Idle" stays beside the 8.
  ASSERT_EQ(IXOResourceSetVarInt(r, "status/automation", 8), 0);
  EXPECT_EQ(IXOResourceGetVarInt(r, "status/automation"), 8);
  EXPECT_EQ(IXOResourceGetVarStr(r, "status/automation"), nullptr);
  // All 32 bits must survive the way in and out. The comparison is made unsigned, so it does not
  // depend on how `Ixo_Int` shows the top bit.
  ASSERT_EQ(IXOResourceSetVar(r, "node/mask_0", static_cast<Ixo_Int>(0xFFFFFFFFu), nullptr), 0);
  EXPECT_EQ(static_cast<std::uint32_t>(IXOResourceGetVarInt(r, "node/mask_0")), 0xFFFFFFFFu);
  EXPECT_EQ(IXOResourceSetVar(r, "", 1, nullptr), IXO_RC_BAD_ARGUMENT);
  EXPECT_EQ(IXOResourceSetVar(nullptr, "x", 1, nullptr), IXO_RC_BAD_ARGUMENT);
}

TEST_F(VariableTest, AnEmptyTextIsATextNotItsAbsence) {
  // Empty and absent must stay apart: the getter gives a pointer to "" here and null for a
  // variable without text.
  ASSERT_EQ(IXOResourceSetVar(r, "resource/exclude/list", 0, ""), 0);
  const char* t = IXOResourceGetVarStr(r, "resource/exclude/list");
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(t, "");
}

// A text handed out stays readable while other variables of the resource
// come and go around it (they are kept side by side and move).
TEST_F(VariableTest, ATextHandedOutOutlivesChangesToOtherVariables) {
  const std::string longText(100, 'x');
  IXOResourceSetVar(r, "m/short", 1, "Idle");
  IXOResourceSetVar(r, "m/long", 2, longText.c_str());
  const char* shortText = IXOResourceGetVarStr(r, "m/short");
  const char* kept = IXOResourceGetVarStr(r, "m/long");
  // The names under "a/" sort before "m/" and those under "z/" after it, so the 128 new variables
  // arrive on both sides of the two whose texts are held.
  for (int i = 0; i < 64; ++i) {
    IXOResourceSetVar(r, ("a/" + std::to_string(i)).c_str(), i, "before");
    IXOResourceSetVar(r, ("z/" + std::to_string(i)).c_str(), i, "after");
  }
  EXPECT_STREQ(shortText, "Idle");
  EXPECT_EQ(std::string(kept), longText);
  EXPECT_EQ(IXOResourceGetVarStr(r, "m/long"), kept);
}

TEST_F(VariableTest, WalkInNameOrder) {
  // Set against name order, so the expected rows show that the walk sorts and does not follow the
  // order of setting.
  IXOResourceSetVar(r, "status/observed", 1, "Unknown");
  IXOResourceSetVar(r, "config/token", 3, nullptr);
  std::vector<std::string> rows;
  IXOResourceForEachVariable(
      r,
      [](const char* n, Ixo_Int v, const char* t, void* ctx) {
        // A null text adds nothing to the row; passing it on to a string would be undefined.
        static_cast<std::vector<std::string>*>(ctx)->push_back(std::string(n) + "=" + std::to_string(v) +
                                                               (t ? std::string(" ") + t : ""));
        return 1;
      },
      &rows);
  EXPECT_EQ(rows, (std::vector<std::string>{"config/token=3", "status/observed=1 Unknown"}));
}

// The model's name table orders names by rank; names that come in order
// use up the gaps between ranks (each new one takes half of what is left)
// until the ranks are spread anew. Names also share long beginnings and
// ends, so that they meet in the name index.
TEST_F(VariableTest, ManyNamesInAnyOrderWalkInNameOrderAndKeepTheirValues) {
  ASSERT_EQ(IXOinsUpdateConfiguration(e, kResources, IXO_CONFIG_UPDATE), 0);
  IxoResource* rising = make("rising");
  IxoResource* falling = make("falling");
  IxoResource* mixed = make("mixed");
  ASSERT_EQ(IXOinsCompleteConfiguration(e), 0);
  constexpr int kNames = 300;
  // The number is padded to three digits so that text order equals number order; unpadded, 10
  // would sort before 9. A name takes 35 characters and fits the buffer.
  auto name = [](int i) {
    char text[48];
    std::snprintf(text, sizeof text, "status/observed/%03d/status/observed", i);
    return std::string(text);
  };
  // The two resources bring in names from both ends: 000 and 299, then 001 and 298. They meet in
  // the middle after 150 rounds, and from there on each sets names the other has already used.
  for (int i = 0; i < kNames; ++i) {
    IXOResourceSetVarInt(rising, name(i).c_str(), i);
    IXOResourceSetVarInt(falling, name(kNames - 1 - i).c_str(), kNames - 1 - i);
  }
  for (int i = 0; i < kNames; ++i) {
    // Jumps through the names in steps of 7 and wraps round: i = 42 gives 294, i = 43 gives 1.
    const int k = (i * 7) % kNames;  // 7 and 300 share no factor: every name once
    IXOResourceSetVarInt(mixed, name(k).c_str(), k);
  }
  for (IxoResource* res : {rising, falling, mixed}) {
    std::vector<std::string> names;
    IXOResourceForEachVariable(
        res,
        [](const char* n, Ixo_Int, const char*, void* ctx) {
          static_cast<std::vector<std::string>*>(ctx)->push_back(n);
          return 1;
        },
        &names);
    // The expected order comes from sorting the walked names themselves; the loop below then
    // checks that each name still leads to its own value.
    std::vector<std::string> sorted = names;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(names, sorted);
    for (int i = 0; i < kNames; ++i) {
      EXPECT_EQ(IXOResourceGetVarInt(res, name(i).c_str()), i) << name(i);
    }
    // One past the last name set, and alike in all but the number, so it must read as absent.
    EXPECT_EQ(IXOResourceGetVarInt(res, "status/observed/300/status/observed"), 0);
  }
}

TEST_F(VariableTest, HistoryRecordsTheCurrentValue) {
  // Time moves only by the `advance` calls below, which makes the differences in seconds exact.
  qn::ScopedVirtualClock clock;
  // The variable has not been set yet, so there is no value to record.
  EXPECT_EQ(IXOResourceRecordVariableHistory(r, "flag/cleanup"), IXO_RC_UNKNOWN_NAME);
  ASSERT_EQ(IXOinsStartWorkitem(e), 0);
  IXOResourceSetVar(r, "flag/cleanup", 1, "Replicated");
  ASSERT_EQ(IXOResourceRecordVariableHistory(r, "flag/cleanup"), 0);
  // Time passes inside the open work item, yet both of its records must carry the same second.
  clock->advance(std::chrono::seconds(5));
  // 0x40000001 is 1073741825, the decimal form the message must show. With no text set, the part
  // in brackets is left out.
  IXOResourceSetVar(r, "flag/cleanup", 0x40000001, nullptr);
  ASSERT_EQ(IXOResourceRecordVariableHistory(r, "flag/cleanup"), 0);
  ASSERT_EQ(IXOinsEndWorkitem(e, nullptr, nullptr), 0);
  clock->advance(std::chrono::seconds(5));
  ASSERT_EQ(IXOinsStartWorkitem(e), 0);
  IXOResourceSetVar(r, "status/automation", 4, "Idle");
  IXOResourceRecordVariableHistory(r, "status/automation");
  IXOinsEndWorkitem(e, nullptr, nullptr);

  const auto rows = historyOf(r);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].message, "flag/cleanup = 1 (Replicated)");
  EXPECT_EQ(rows[1].message, "flag/cleanup = 1073741825");
  EXPECT_EQ(rows[1].value, 0x40000001u);
  EXPECT_EQ(rows[2].message, "status/automation = 4 (Idle)");
  // One work item, one key: the diagnosis prints one header for both.
  EXPECT_EQ(rows[0].number, rows[1].number);
  EXPECT_EQ(rows[0].seconds, rows[1].seconds);
  EXPECT_NE(rows[1].number, rows[2].number);
  // Five seconds passed within the first work item and five more before the second began.
  EXPECT_EQ(rows[2].seconds, rows[0].seconds + 10);
}

TEST_F(VariableTest, HistoryKeepsTheLatestRecords) {
  IXOResourceSetVar(r, "n", 0, nullptr);
  for (int i = 0; i < 100; ++i) {
    IXOResourceSetVarInt(r, "n", i);
    IXOResourceRecordVariableHistory(r, "n");
  }
  const auto rows = historyOf(r);
  ASSERT_EQ(rows.size(), wexae::kResourceHistoryLimit);
  // The oldest records give way. Values 0 to 99 were recorded, so with a limit of 20, say, 80 to
  // 99 would remain, the oldest in front.
  EXPECT_EQ(rows.front().value, 100u - wexae::kResourceHistoryLimit);
  EXPECT_EQ(rows.back().value, 99u);
}

TEST_F(VariableTest, GlobalHistoryTellsWhatTheModelDid) {
  std::vector<std::string> msgs;
  IXOforEachGlobalHistoryMsg(
      e,
      [](unsigned, unsigned, unsigned, unsigned, unsigned, const char*, const char* m, void* ctx) {
        static_cast<std::vector<std::string>*>(ctx)->push_back(m);
        return 1;
      },
      &msgs);
  // These three come from the fixture's setup alone: defining the agent, creating `app` and
  // completing the transaction. Opening the transaction leaves no record.
  EXPECT_EQ(msgs, (std::vector<std::string>{"Software agent defined: ZENOR_Agent/AGT",
                                            "Created app in ZENOR Resources",
                                            "Configuration ZENOR Resources updated"}));
}

TEST_F(VariableTest, TheBinderDumpListsWhatChanged) {
  IString text;
  dump_bp(IXOgetLastBinderResults(e), text, "Last Binder Results");
  EXPECT_STREQ(text.c_str(), "Last Binder Results: no evaluation yet\n");
  // The first evaluation reports `app` as changed because it was created since the instance began;
  // the second has nothing new to report.
  ASSERT_EQ(IXOinsEvaluate(e), 0);
  // Emptied so that the comparison sees this dump alone.
  text.clear();
  dump_bp(IXOgetLastBinderResults(e), text, "Last Binder Results");
  EXPECT_STREQ(text.c_str(), "Last Binder Results: evaluation 1, 1 changed resources\n  changed: app\n");
  EXPECT_STREQ(IXOgetLastBinderLog(e),
               "Evaluation 1: 1 changed resources, 0 visited in 0 components, 0 orders, 0 observations");
  ASSERT_EQ(IXOinsEvaluate(e), 0);
  text.clear();
  dump_bp(IXOgetLastBinderResults(e), text, "Last Binder Results");
  EXPECT_STREQ(text.c_str(), "Last Binder Results: evaluation 2, 0 changed resources\n  nothing changed\n");
}

TEST_F(VariableTest, AnUnchangedValueDoesNotCountAsAChange) {
  IXOResourceSetVar(r, "status/observed", 4, "Offline");
  // Takes up the creation of `app` and the first setting, so the next evaluation can count only
  // what the repeated setting causes.
  IXOinsEvaluate(e);
  IXOResourceSetVar(r, "status/observed", 4, "Offline");
  IXOinsEvaluate(e);
  EXPECT_EQ(IXOgetLastBinderResults(e)->changedResources, 0u);
}

}  // namespace
}  // namespace wexae_test

// Requests keyed by (type, source), the votes they give, and the listings
// the diagnosis prints from them.
#include "wexae_test_util.h"

namespace wexae_test {
namespace {

// Both groups are made and the transaction is completed before any test runs, so the tests also
// show that requests, unlike relationships, need no open transaction.
class RequestTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    ASSERT_EQ(IXOinsUpdateConfiguration(e, kResources, IXO_CONFIG_UPDATE), 0);
    web = makeGroup("Zenor", "web");
    db = makeGroup("Zenor", "db");
    ASSERT_EQ(IXOinsCompleteConfiguration(e), 0);
  }

  // Places one request on whatever is selected. The comment and the flag words are fixed so that
  // tests vary only type, source, value, priority and variables, and the return code is passed on
  // so refusals can be checked.
  int add(const char* type, const char* source, Ixo_Int value, Ixo_Int priority,
          const Ixo_Variable_Array_Structure* vars = nullptr) {
    return IXOinsAddRequest(e, type, source, "Request Online", value, priority, 0x40000100, 0, 0, vars);
  }

  // "type/source value priority" per request, in listing order.
  std::vector<std::string> listing(IxoResource* r) {
    // The callback is a plain function and cannot capture, so the list travels through ctx. It
    // answers 1 for each request, and the walk goes on to the end.
    std::vector<std::string> out;
    IXOforEachRequest(
        r,
        [](IxoRequest* q, void* ctx) {
          static_cast<std::vector<std::string>*>(ctx)->push_back(
              std::string(IXORequestGetType(q)) + "/" + IXORequestGetSource(q) + " " +
              std::to_string(IXORequestGetOrderId(q)) + " " + std::to_string(IXORequestGetPriority(q)));
          return 1;
        },
        &out);
    return out;
  }

  IxoResource* web = nullptr;
  IxoResource* db = nullptr;
};

TEST_F(RequestTest, TheSameTypeAndSourceReplacesTheOldRequest) {
  select({"web"});
  ASSERT_EQ(add("desiredStatus", "zenor", 8, 0x740000), 0);
  ASSERT_EQ(add("lock", "zenor", 1, 1), 0);
  ASSERT_EQ(add("desiredStatus", "Operator", 4, 0x1728000), 0);
  // This has the same type and source as the first request. It takes over that request's place at
  // the head of the list, with value 4 for 8 and 0x720000, printed as 7471104, for 0x740000.
  ASSERT_EQ(add("desiredStatus", "zenor", 4, 0x720000), 0);
  EXPECT_EQ(listing(web), (std::vector<std::string>{"desiredStatus/zenor 4 7471104", "lock/zenor 1 1",
                                                    "desiredStatus/Operator 4 24281088"}));
  EXPECT_EQ(web->requests[0]->comment, "Request Online");
}

TEST_F(RequestTest, PlacedOnEverySelectedResource) {
  select({"web", "db"});
  Ixo_Variable_Structure vars[] = {{"request/desiredStatus/operator", 1, "root"},
                                   {"request/desiredStatus/override", 1, ""}};
  Ixo_Variable_Array_Structure array{2, vars};
  ASSERT_EQ(add("desiredStatus", "Operator", 8, 0x1728000, &array), 0);
  // db is looked at closely, and the comparison at the end shows that web received the same
  // request.
  ASSERT_EQ(db->requests.size(), 1u);
  ASSERT_EQ(db->requests[0]->variables.size(), 2u);
  EXPECT_EQ(db->requests[0]->variables[0].first, "request/desiredStatus/operator");
  EXPECT_EQ(db->requests[0]->variables[0].second.text.value_or("-"), "root");
  EXPECT_EQ(listing(web), listing(db));
}

TEST_F(RequestTest, RemovalNamesOnlyThePair) {
  select({"web"});
  add("desiredStatus", "zenor", 8, 0x740000);
  add("desiredStatus", "Operator", 8, 0x1728000);
  EXPECT_EQ(IXOinsRemoveRequest(e, "desiredStatus", "zenor"), 0);
  EXPECT_EQ(listing(web), (std::vector<std::string>{"desiredStatus/Operator 8 24281088"}));
  // The pair is already gone, so a second removal has nothing to do. It answers with its own code,
  // apart from the one for an empty selection below.
  EXPECT_EQ(IXOinsRemoveRequest(e, "desiredStatus", "zenor"), IXO_RC_NOTHING);
  IXOinsClearResourceSelection(e);
  EXPECT_EQ(IXOinsRemoveRequest(e, "desiredStatus", "Operator"), IXO_RC_BAD_STATE);
  EXPECT_EQ(add("desiredStatus", "Operator", 8, 1), IXO_RC_BAD_STATE);
}

TEST_F(RequestTest, BadRequestsAreRefused) {
  select({"web"});
  EXPECT_EQ(add("", "zenor", 8, 1), IXO_RC_BAD_ARGUMENT);
  EXPECT_EQ(add("desiredStatus", nullptr, 8, 1), IXO_RC_BAD_ARGUMENT);
  Ixo_Variable_Structure unnamed[] = {{nullptr, 1, "x"}};
  Ixo_Variable_Array_Structure array{1, unnamed};
  EXPECT_EQ(add("desiredStatus", "zenor", 8, 1, &array), IXO_RC_BAD_ARGUMENT);
  // The array announces two variables but has no storage for them, so it is refused instead of
  // being read.
  Ixo_Variable_Array_Structure missing{2, nullptr};
  EXPECT_EQ(add("desiredStatus", "zenor", 8, 1, &missing), IXO_RC_BAD_ARGUMENT);
  // web stayed selected throughout, so an empty list shows that no refused request was placed even
  // in part.
  EXPECT_TRUE(web->requests.empty());
}

TEST_F(RequestTest, ALockRequestIsLockedOnceGranted) {
  select({"web"});
  add("lock", "zenor", 1, 1);
  add("desiredStatus", "zenor", 8, 0x740000);
  std::vector<int> locked;
  auto collect = [&] {
    // The list is emptied first because collect runs three times into the same vector.
    locked.clear();
    IXOforEachRequest(
        web,
        [](IxoRequest* q, void* ctx) {
          static_cast<std::vector<int>*>(ctx)->push_back(IXORequestIsLocked(q));
          return 1;
        },
        &locked);
  };
  collect();
  EXPECT_EQ(locked, (std::vector<int>{0, 0}));
  // 0x80000001 has the top bit set over the value 1 and still counts as granted, while 2 further
  // down does not. Only the lock request follows this variable; desiredStatus stays 0.
  IXOResourceSetVarInt(web, "lock/status", static_cast<Ixo_Int>(0x80000001u));
  collect();
  EXPECT_EQ(locked, (std::vector<int>{1, 0}));
  IXOResourceSetVarInt(web, "lock/status", 2);
  collect();
  EXPECT_EQ(locked, (std::vector<int>{0, 0}));
}

TEST_F(RequestTest, TheHighestPriorityVoteOfATypeWins) {
  select({"web"});
  add("desiredStatus", "zenor", 8, 0x740000);
  add("desiredStatus", "Operator", 4, 0x1728000);
  add("desiredStatus", "Automation", 8, 0x1728000);  // same priority, later
  add("lock", "zenor", 1, 0);
  struct Row {
    std::string text;
  };
  std::vector<std::string> rows;
  // The callback needs both the list to fill and the resource whose vote is asked about, so the
  // two travel together in one struct.
  struct Ctx {
    IxoResource* r;
    std::vector<std::string>* rows;
  } ctx{web, &rows};
  IXOforEachVote(
      web,
      [](IxoVote* v, void* p) {
        auto* c = static_cast<Ctx*>(p);
        c->rows->push_back(std::string(IXOVoteGetType(v)) + "/" + IXOVoteGetSource(v) + " " +
                           std::to_string(IXOVoteGetOrderId(v)) + " " + IXOVoteGetOwnerResource(v) + " " +
                           (IXOVoteIsWinning(v, c->r) ? "wins" : "-"));
        return 1;
      },
      &ctx);
  // Operator and Automation share priority 0x1728000, and the one added first wins. Types are
  // judged apart, so the lock wins with priority 0 as the only vote of its type.
  EXPECT_EQ(rows,
            (std::vector<std::string>{"desiredStatus/zenor 8 web -", "desiredStatus/Operator 4 web wins",
                                      "desiredStatus/Automation 8 web -", "lock/zenor 1 web wins"}));
}

}  // namespace
}  // namespace wexae_test

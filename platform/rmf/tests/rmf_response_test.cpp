// Responses complete once; errors and the common error table.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "moxa_rmf/RMErrors.h"
#include "moxa_rmf/RMResponse.h"

namespace {

using namespace moxa_rmf2v;

// The first completion wins. The later complete and redirect return false, raise the refused count
// to 2 and do not run the callback again.
TEST(RmfResponse, CompletesExactlyOnce) {
  RMSimpleResponse r;
  int callbacks = 0;
  r.setCompletionCallback([&](RMResponse&) { ++callbacks; });
  cu_error_t* e = moxa_rmf::RMPkgCommonError(moxa_rmf::RM_E_STATE);
  EXPECT_TRUE(r.complete(e));
  EXPECT_FALSE(r.complete(nullptr));
  EXPECT_FALSE(r.redirect(5));
  EXPECT_EQ(r.refusedCount(), 2);
  EXPECT_EQ(callbacks, 1);
  cu_error_t* got = r.getError();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->cu_error_id, moxa_rmf::RM_E_STATE);  // the refused completion changed nothing
  EXPECT_FALSE(r.isRedirected());
  // Two releases for two references: complete does not take over the caller's error, and getError
  // hands out one that the caller must release.
  cu_rel_error_1(got);
  cu_rel_error_1(e);
}

TEST(RmfResponse, AnswersAfterCompletionAreRefused) {
  RMAttributeIdResponse r;
  EXPECT_TRUE(r.addResponse(3, nullptr));
  EXPECT_TRUE(r.complete());
  // The late answer is counted as refused and not stored, so the list still holds only the one for
  // id 3.
  EXPECT_FALSE(r.addResponse(4, nullptr));
  auto a = r.getAnswers();
  EXPECT_EQ(a.size(), 1u);
  RMReleaseAnswers(a);
  EXPECT_EQ(r.refusedCount(), 1);
}

TEST(RmfResponse, RedirectCarriesTheNodeId) {
  RMActionResponse r;
  // An id with its top bit set shows that all 64 bits survive unsigned. A redirect is itself a
  // completion, which is why the complete below is refused.
  EXPECT_TRUE(r.redirect(0xfedcba9876543210ull));
  EXPECT_TRUE(r.isComplete());
  EXPECT_TRUE(r.isRedirected());
  EXPECT_EQ(r.getRedirectNodeId(), 0xfedcba9876543210ull);
  EXPECT_FALSE(r.complete());
}

TEST(RmfResponse, RacingCompletionsWinOnce) {
  // Each round races four threads on a fresh response: one must win and the other three be counted
  // as refused. Repeating it gives different interleavings a chance to occur.
  for (int round = 0; round < 50; ++round) {
    RMEnumResourcesResponse r;
    std::atomic<int> wins{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; ++i) ts.emplace_back([&] { wins += r.complete() ? 1 : 0; });
    for (auto& t : ts) t.join();
    EXPECT_EQ(wins.load(), 1);
    EXPECT_EQ(r.refusedCount(), 3);
  }
}

TEST(RmfResponse, ValuesAreCopied) {
  RMAttributeValueResponse r;
  char name[] = "abc";
  rm_attribute_value v{};
  v.rm_attribute_id = 2;
  v.rm_data_type = QN_CHAR_PTR;
  v.rm_value.str = name;
  ASSERT_TRUE(r.addAttributeValues(&v, 1));
  ASSERT_TRUE(r.addAttributeValues(&v, 1));  // the same id twice is two answers
  // Overwriting the caller's buffer after the add shows whether the response kept its own text; it
  // must still read "abc".
  name[0] = 'x';
  auto vals = r.getValues();
  ASSERT_EQ(vals.size(), 2u);
  EXPECT_STREQ(vals[0].rm_value.str, "abc");
  RMFreeAttributeValues(vals.data(), 2, 0);
  // The response is not complete yet, so the refusal below comes from the data type and not from a
  // late add.
  v.rm_data_type = QN_RESERVED_12;  // cannot be copied: refused whole
  EXPECT_FALSE(r.addAttributeValues(&v, 1));
}

TEST(RmfResponse, WaitCompleteTimesOutOnTheClock) {
  qn::ScopedVirtualClock vc;
  RMSimpleResponse r;
  // The helper advances the clock only once someone waits on it. Advancing earlier would move the
  // time before the deadline was set, and the wait would then never reach it. Two seconds is past
  // the limit of one.
  std::thread t([&] {
    while (vc->waiters() == 0) std::this_thread::yield();
    vc->advance(std::chrono::seconds(2));
  });
  EXPECT_FALSE(r.waitComplete(std::chrono::seconds(1)));
  t.join();
}

// ---- errors ----

struct CommonRow {
  std::int32_t id;
  std::int32_t msg;
  const char* prefix;
};

TEST(RmfErrors, CommonErrorTableIsPinned) {
  const CommonRow rows[] = {
      {0x10005, 1, "2690-001 "},  {0x10006, 2, "2690-002 "},  {0x10007, 3, "2690-003 "},
      {0x10008, 4, "2690-004 "},  {0x10009, 5, "2690-005 "},  {0x1000e, 6, "2690-006 "},
      {0x1000f, 7, "2690-007 "},  {0x10014, 8, "2690-008 "},  {0x10015, 9, "2690-009 "},
      {0x18001, 10, "2690-010 "}, {0x18002, 11, "2690-011 "}, {0x18003, 12, "2690-012 "},
      {0x18004, 13, "2690-013 "}, {0x18005, 14, "2690-014 "}, {0x18006, 15, "2690-015 "},
      {0x18028, 16, "2690-016 "}, {0x1802d, 17, "2690-017 "}, {0x1802e, 18, "2690-018 "},
      {0x18007, 19, "2690-019 "}, {0x18008, 20, "2690-020 "}, {0x18009, 21, "2690-021 "},
  };
  // Only the prefix of each text is compared, so the wording may change while id, set and message
  // number may not. The prefix repeats the message number: 0x18028 is message 16 and starts with
  // "2690-016 ".
  for (const auto& row : rows) {
    const char* cat = nullptr;
    std::int32_t set = 0, num = 0;
    const char* text = nullptr;
    // Has to be an ASSERT: after a failed lookup cat and text could still be null, and the
    // comparisons below read them.
    ASSERT_EQ(rm_get_common_error(row.id, &cat, &set, &num, &text), 0) << std::hex << row.id;
    EXPECT_STREQ(cat, "Quor.RMF.cat");
    EXPECT_EQ(set, 1);
    EXPECT_EQ(num, row.msg);
    EXPECT_EQ(std::strncmp(text, row.prefix, std::strlen(row.prefix)), 0) << text;
  }
  // 0x10010 falls in a gap between listed ids. A lookup that finds nothing returns -1, and
  // packaging an unknown id gives null instead of a generic error.
  EXPECT_EQ(rm_get_common_error(0x10010, nullptr, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(moxa_rmf::RMPkgCommonError(0x12345), nullptr);
}

// Uses up the error: the text is copied into a string, then both message and error are released.
// Check any field of e, such as its id, before calling this. A null message becomes an empty
// string.
std::string msgOf(cu_error_t* e) {
  char* m = nullptr;
  EXPECT_EQ(cu_get_errmsg_1(e, &m), 0);
  std::string s = m != nullptr ? m : "";
  cu_rel_errmsg_1(m);
  cu_rel_error_1(e);
  return s;
}

TEST(RmfErrors, ArgumentsFillTheTexts) {
  EXPECT_EQ(msgOf(moxa_rmf::RMPkgCommonError(0x18001, "ActiveZenorVersion")),
            "2690-010 An error occurred in ActiveZenorVersion.\n");
  // The arguments after the id are variadic, so their number, types and order must fit the
  // message: here a number, then a text.
  EXPECT_EQ(msgOf(moxa_rmf::RMPkgCommonError(0x18028, 12, "no such class")),
            "2690-016 The request failed with error 12: no such class\n");
  EXPECT_EQ(msgOf(moxa_rmf::RMPkgAttrDataType("Size", QN_CHAR_PTR, QN_UINT32)),
            "2690-034 The value of attribute \"Size\" is of data type QN_CHAR_PTR; the attribute is of "
            "data type QN_UINT32.\n");
}

TEST(RmfErrors, ExceptionsMapToPackagedErrors) {
  // The arguments are place, line, file, failed call and errno; what() puts the first four
  // together as "ResBase::listRequest: malloc failed (ResBase.cpp:42)".
  moxa_rmf::RMOperError oe("ResBase::listRequest", 42, "ResBase.cpp", "malloc", ENOMEM);
  EXPECT_NE(std::string(oe.what()).find("ResBase::listRequest: malloc failed (ResBase.cpp:42)"),
            std::string::npos);
  cu_error_t* e = moxa_rmf::RMMapExceptionToError(oe);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->cu_error_id, moxa_rmf::RM_E_OPER_FAILED);
  EXPECT_NE(msgOf(e).find("malloc failed in ResBase::listRequest"), std::string::npos);

  // An exception that already carries a packaged error gives that error back with its own id, not
  // wrapped as RM_E_EXCEPTION.
  moxa_base::CErrorException ce(moxa_rmf::RMPkgCommonError(moxa_rmf::RM_E_STATE));
  e = moxa_rmf::RMMapExceptionToError(ce);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->cu_error_id, moxa_rmf::RM_E_STATE);
  cu_rel_error_1(e);

  e = moxa_rmf::RMMapExceptionToError(std::runtime_error("boom"));
  EXPECT_EQ(e->cu_error_id, moxa_rmf::RM_E_EXCEPTION);
  EXPECT_NE(msgOf(e).find("boom"), std::string::npos);

  // A thrown int has no what(), so it can only be passed as an exception_ptr; it must still yield
  // an error.
  e = moxa_rmf::RMMapExceptionToError(std::make_exception_ptr(42));
  EXPECT_EQ(e->cu_error_id, moxa_rmf::RM_E_EXCEPTION);
  cu_rel_error_1(e);

  moxa_rmf::RMNoTrace nt;
  EXPECT_NE(std::string(nt.what()).find("trace"), std::string::npos);
}

}  // namespace

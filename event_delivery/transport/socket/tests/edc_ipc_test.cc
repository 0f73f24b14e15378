// The receive side's pieces: the pool and its safety limit, splitting
// payloads into events, port ranges and the list of accepted senders.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "edc_evmsg.h"
#include "edc_ipc.h"
#include "edc_pool.h"
#include "edc_senders.h"
#include "vek_range.h"

namespace {

// ---- pool ----

TEST(EdcPool, LowWaterMarkIsThePercentageOfTheLimitAtLeastOne) {
  struct Case {
    int limit, percent, mark;
  } cases[] = {{10, 50, 5}, {3, 10, 1}, {80, 99, 79}, {10, 0, 1}, {10, 150, 9}, {0, 50, 0}};
  for (const auto& c : cases) {
    edc_pool* p = EDC_init_pool_safe(8, c.limit, c.percent);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(EDC_pool_low_water(p), c.mark) << c.limit << " " << c.percent;
    EDC_destroy_pool(p);
  }
}

TEST(EdcPool, WaiterAtTheLimitWakesOnlyAtTheLowWaterMark) {
  edc_pool* p = EDC_init_pool_safe(8, 10, 50);
  std::vector<void*> elements;
  for (int i = 0; i < 9; ++i) elements.push_back(EDC_alloc_pool_elt(p));
  EDC_pool_safety_wait(p);  // below the limit: returns at once
  elements.push_back(EDC_alloc_pool_elt(p));
  ASSERT_EQ(EDC_get_pool_count(p), 10);
  std::atomic<int> seen{-1};
  std::thread waiter([&] {
    EDC_pool_safety_wait(p);
    seen = EDC_get_pool_count(p);
  });
  // Freeing down to 5 one at a time: the waiter can only have left at 5.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(EDC_free_pool_elt(p, elements[static_cast<size_t>(i)]), 0);
  waiter.join();
  EXPECT_EQ(seen.load(), 5);
  EDC_destroy_pool(p);
}

TEST(EdcPool, ReleaseEndsTheWaitOfAFullPool) {
  edc_pool* p = EDC_init_pool_safe(8, 3, 10);
  for (int i = 0; i < 3; ++i) EDC_alloc_pool_elt(p);
  std::thread waiter([&] { EDC_pool_safety_wait(p); });
  EDC_pool_safety_release(p);
  waiter.join();
  EDC_destroy_pool(p);
}

TEST(EdcPool, RemovingUnderAnIteratorNeitherSkipsNorRepeats) {
  edc_pool* p = EDC_init_pool(sizeof(int));
  std::vector<int*> e;
  for (int i = 0; i < 4; ++i) {
    e.push_back(static_cast<int*>(EDC_alloc_pool_elt(p)));
    *e.back() = i;
  }
  edc_pool_iter* it = EDC_init_pool_browse(p);
  EXPECT_EQ(EDC_pool_browse_next(it), e[0]);
  EXPECT_EQ(EDC_pool_browse_next(it), e[1]);
  EDC_free_pool_elt(p, e[1]);  // the element returned last
  EXPECT_EQ(EDC_pool_browse_next(it), e[2]);
  EDC_free_pool_elt(p, e[0]);  // one before it
  EXPECT_EQ(EDC_pool_browse_next(it), e[3]);
  EXPECT_EQ(EDC_pool_browse_next(it), nullptr);
  EXPECT_EQ(EDC_free_pool_elt(p, e[1]), -1) << "no longer in the pool";
  EDC_free_pool_iterator(it);
  EDC_destroy_pool(p);
}

// ---- events of a payload ----

struct Split {
  const char* name;
  std::string payload;
  std::string events;  // what is kept, in order
};

class EvmsgSplit : public ::testing::TestWithParam<Split> {};

TEST_P(EvmsgSplit, KeepsWholeEventsOfFiveBytesOrMore) {
  const Split& c = GetParam();
  char* buffer = static_cast<char*>(malloc(c.payload.size() + 1));
  memcpy(buffer, c.payload.data(), c.payload.size());
  buffer[c.payload.size()] = '\0';
  long size = -1;
  char* out = evmsg_evaluate(buffer, static_cast<long>(c.payload.size()), 4096, &size);
  if (c.events.empty()) {
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(size, 0);
  } else {
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::string(out, static_cast<size_t>(size)), c.events);
    EXPECT_EQ(out[size], '\0');
  }
  free(out);
}

INSTANTIATE_TEST_SUITE_P(
    Payloads, EvmsgSplit,
    ::testing::Values(Split{"MarkerDropped", "\x03" "abcdef\x01", "abcdef\x01"},
                      Split{"UnmarkedTextConverted", "abcdef\x01", "abcdef\x01"},
                      Split{"ShortEventRemoved", "\x03" "abc\x01" "twelve bytes\x01", "twelve bytes\x01"},
                      Split{"OnlyShortEvents", "\x03" "ab\x01" "cd\x01", ""},
                      Split{"TailIgnored", "\x03" "event one\x01" "partial", "event one\x01"},
                      Split{"StopsAtZeroByte", std::string("\x03" "event one\x01" "\0" "event two\x01", 22),
                            "event one\x01"},
                      Split{"KeptInOrder", "\x03" "first\x01" "x\x01" "second\x01", "first\x01" "second\x01"}),
    [](const ::testing::TestParamInfo<Split>& info) { return info.param.name; });

TEST(Evmsg, CopyingFormDropsEventsOverTheLimitAndLeavesThePayload) {
  std::string payload = "short event\x01" "a much longer event text\x01" "tin\x01";
  long size = 0;
  char* out = evmsg_evaluate_wb(payload.c_str(), static_cast<long>(payload.size()), 12, &size);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(std::string(out, static_cast<size_t>(size)), "short event\x01");
  EXPECT_EQ(payload, "short event\x01" "a much longer event text\x01" "tin\x01");
  free(out);
  // Growth in whole blocks: 300 bytes of events.
  std::string many;
  for (int i = 0; i < 30; ++i) many += "event0000\x01";
  out = evmsg_evaluate_wb(many.c_str(), static_cast<long>(many.size()), 0, &size);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(std::string(out, static_cast<size_t>(size)), many);
  free(out);
}

TEST(Evmsg, CheckFlagsAnEventOverTheLimit) {
  char* p = strdup("\x03" "0123456789\x01");
  long len = static_cast<long>(strlen(p));
  int flags = -1;
  EXPECT_EQ(evmsg_evaluate_int(&p, &len, 8, &flags), 1);
  EXPECT_EQ(flags, EVMSG_FLAG_TOO_LONG);
  EXPECT_EQ(evmsg_evaluate_int(&p, &len, 64, &flags), 0);
  EXPECT_EQ(flags, 0);
  free(p);
}

// ---- port ranges ----

struct RangeCase {
  const char* text;
  std::vector<std::pair<long, long>> pairs;  // empty: malformed
};

class PortRange : public ::testing::TestWithParam<RangeCase> {};

TEST_P(PortRange, ParsesOrRefuses) {
  const RangeCase& c = GetParam();
  vek_range* r = vek_range_new(c.text);
  EXPECT_EQ(vek_range_valid(c.text), c.pairs.empty() ? 0 : 1);
  if (c.pairs.empty()) {
    EXPECT_EQ(r, nullptr);
    return;
  }
  ASSERT_NE(r, nullptr);
  size_t n = 0;
  for (; r[n].low != 0; ++n) {
    ASSERT_LT(n, c.pairs.size());
    EXPECT_EQ(r[n].low, c.pairs[n].first);
    EXPECT_EQ(r[n].high, c.pairs[n].second);
  }
  EXPECT_EQ(n, c.pairs.size());
  free(r);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, PortRange,
    ::testing::Values(RangeCase{"1024-1030,2000", {{1024, 1030}, {2000, 2000}}}, RangeCase{"5000", {{5000, 5000}}},
                      RangeCase{"1023-1030", {}}, RangeCase{"2000-1030", {}}, RangeCase{"10a24", {}},
                      RangeCase{"1024,,2000", {}}, RangeCase{"-1024", {}}, RangeCase{"1024-", {}},
                      RangeCase{"1024-2000-3000", {}}, RangeCase{"12345678901", {}}, RangeCase{"70000", {}},
                      RangeCase{"", {}}));

TEST(PortRangeWalk, NextPortCrossesPairsAndEnds) {
  vek_range* r = vek_range_new("1024-1030,2000");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(vek_range_first(r), 1024);
  EXPECT_EQ(vek_range_next(r, 1024), 1025);
  EXPECT_EQ(vek_range_next(r, 1030), 2000);
  EXPECT_EQ(vek_range_next(r, 2000), 0);
  EXPECT_EQ(vek_range_next(r, 1500), 0) << "a port in no pair";
  free(r);
}

// ---- senders ----

sockaddr_in V4(const char* text) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, text, &a.sin_addr);
  return a;
}

sockaddr_in6 V6(const char* text) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  inet_pton(AF_INET6, text, &a.sin6_addr);
  return a;
}

TEST(EdcSenders, OnlyNamedAddressesAreAllowedInEitherForm) {
  edc_sender_list* l = edc_sender_list_new(" 127.0.0.1 , ::1,no-such-host.invalid");
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->unresolved, 1);
  sockaddr_in local = V4("127.0.0.1"), other = V4("127.0.0.2");
  sockaddr_in6 mapped = V6("::ffff:127.0.0.1"), six = V6("::1"), stranger = V6("fe80::1");
  EXPECT_EQ(edc_sender_allowed(l, reinterpret_cast<sockaddr*>(&local), sizeof local), 1);
  EXPECT_EQ(edc_sender_allowed(l, reinterpret_cast<sockaddr*>(&mapped), sizeof mapped), 1);
  EXPECT_EQ(edc_sender_allowed(l, reinterpret_cast<sockaddr*>(&six), sizeof six), 1);
  EXPECT_EQ(edc_sender_allowed(l, reinterpret_cast<sockaddr*>(&other), sizeof other), 0);
  EXPECT_EQ(edc_sender_allowed(l, reinterpret_cast<sockaddr*>(&stranger), sizeof stranger), 0);
  edc_sender_list_free(l);
  edc_sender_list* none = edc_sender_list_new(nullptr);
  EXPECT_EQ(edc_sender_allowed(none, reinterpret_cast<sockaddr*>(&local), sizeof local), 0) << "nobody named";
  edc_sender_list_free(none);
}

}  // namespace

// The receive side's pieces: the pool and its safety limit, splitting
// payloads into events, port ranges and the list of accepted senders.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "edc_evmsg.h"
#include "edc_ipc.h"
#include "edc_pool.h"
#include "edc_senders.h"
#include "vek_range.h"
#include "qn_test/case_name.h"
#include "qn_test/case_print.h"

namespace {

// ---- pool ----

TEST(EdcPool, LowWaterMarkIsThePercentageOfTheLimitAtLeastOne) {
  // The mark is limit * percent / 100 rounded down: 80 at 99 percent is 79.2 and gives 79. In the
  // cases with a limit it stays between 1 and limit - 1, so 3 at 10 percent is raised from 0 to 1,
  // and 10 at 150 percent comes down to 9. A limit of 0 has the mark 0.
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

// EDC_pool_safety_wait on a thread of its own. A wait that does not end
// within the bound fails the test, and is then ended by a release, so that
// a lost wake-up shows as a failure, not as a test that hangs.
class PoolWaiter {
 public:
  // Members are initialised in the order of their declaration, and thread_ is declared last, so
  // the promise, the future and seen_ exist before the new thread touches them. Moving thread_ up
  // would let the thread run on members not yet built.
  explicit PoolWaiter(edc_pool* p)
      : pool_(p), done_(returned_.get_future()), thread_([this] {
          EDC_pool_safety_wait(pool_);
          // The count is stored before the promise is fulfilled, so a caller that got true from
          // returnedWithin() reads the final value from seen(), not the initial -1.
          seen_ = EDC_get_pool_count(pool_);
          returned_.set_value();
        }) {}
  ~PoolWaiter() {
    // The join needs the wait to have ended, and a std::thread destroyed while still joinable
    // terminates the process. A wait that ended by itself needs no release, so the pool is then
    // left as it is.
    if (!returned()) EDC_pool_safety_release(pool_);
    thread_.join();
  }
  PoolWaiter(const PoolWaiter&) = delete;
  PoolWaiter& operator=(const PoolWaiter&) = delete;
  bool returnedWithin(std::chrono::seconds bound) {
    // wait_for does not consume the result, so the future can be asked repeatedly: by the test
    // with a long bound and again by the destructor with zero.
    return done_.wait_for(bound) == std::future_status::ready;
  }
  bool returned() { return returnedWithin(std::chrono::seconds(0)); }
  // The pool's count when the wait returned.
  int seen() const { return seen_.load(); }

 private:
  edc_pool* const pool_;
  std::promise<void> returned_;
  std::future<void> done_;
  std::atomic<int> seen_{-1};
  std::thread thread_;
};

// An upper bound that is used up just by a failing run; a wait that ends sets the promise, and the
// test goes on at once.
constexpr std::chrono::seconds kWaitBound{20};

TEST(EdcPool, WaiterAtTheLimitWakesOnlyAtTheLowWaterMark) {
  // Limit 10 at 50 percent puts the low-water mark at 5. Nine elements are one short of the limit,
  // so a wait must not block yet; the tenth element below brings the count to where it does.
  edc_pool* p = EDC_init_pool_safe(8, 10, 50);
  std::vector<void*> elements;
  for (int i = 0; i < 9; ++i) elements.push_back(EDC_alloc_pool_elt(p));
  {
    // The inner scope joins this waiter before the tenth element is allocated, so its wait meets 9
    // elements and not a full pool.
    PoolWaiter below(p);
    EXPECT_TRUE(below.returnedWithin(kWaitBound)) << "a wait below the limit did not return at once";
  }
  elements.push_back(EDC_alloc_pool_elt(p));
  ASSERT_EQ(EDC_get_pool_count(p), 10);
  {
    PoolWaiter waiter(p);
    // Freeing down to 5 one at a time: the waiter can only have left at 5.
    for (int i = 0; i < 5; ++i) ASSERT_EQ(EDC_free_pool_elt(p, elements[static_cast<size_t>(i)]), 0);
    ASSERT_TRUE(waiter.returnedWithin(kWaitBound)) << "the low-water mark did not wake the waiter";
    EXPECT_EQ(waiter.seen(), 5);
  }
  EDC_destroy_pool(p);
}

TEST(EdcPool, ReleaseEndsTheWaitOfAFullPool) {
  // 10 percent of 3 rounds down to 0 and is raised to 1. Nothing is freed in this test, so the
  // count stays at 3 and the mark is not reached: the release has to end the wait.
  edc_pool* p = EDC_init_pool_safe(8, 3, 10);
  for (int i = 0; i < 3; ++i) EDC_alloc_pool_elt(p);
  {
    PoolWaiter waiter(p);
    EDC_pool_safety_release(p);
    EXPECT_TRUE(waiter.returnedWithin(kWaitBound)) << "the release did not end the wait";
  }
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
  // Two elements have been returned, so a plain index would now stand at 2. Removing e[1] moves
  // e[2] down to index 1, and an index left unadjusted would jump to e[3]. Removing e[0] below
  // shifts the remaining elements once more.
  EDC_free_pool_elt(p, e[1]);  // the element returned last
  EXPECT_EQ(EDC_pool_browse_next(it), e[2]);
  EDC_free_pool_elt(p, e[0]);  // one before it
  EXPECT_EQ(EDC_pool_browse_next(it), e[3]);
  EXPECT_EQ(EDC_pool_browse_next(it), nullptr);
  // A second free of the same element is refused with -1, where a successful free gives 0.
  EXPECT_EQ(EDC_free_pool_elt(p, e[1]), -1) << "no longer in the pool";
  EDC_free_pool_iterator(it);
  EDC_destroy_pool(p);
}

// ---- events of a payload ----

struct Split {
  const char* name;
  std::string payload;
  // An empty string stands for "nothing kept"; the test then expects a null result and size 0, not
  // an empty buffer.
  std::string events;  // what is kept, in order
};

// GoogleTest finds this overload through the argument's namespace, so it has to stay beside Split.
// It makes a failing case print its fields by name.
void PrintTo(const Split& c, std::ostream* os) {
  qn_test::printFields(os, "name", c.name, "payload", c.payload, "events", c.events);
}

class EvmsgSplit : public ::testing::TestWithParam<Split> {};

TEST_P(EvmsgSplit, KeepsWholeEventsOfFiveBytesOrMore) {
  const Split& c = GetParam();
  // The payload goes into a malloc block because evmsg_evaluate gets a writable buffer. The test
  // frees just the pointer that comes back, not this block, so the block is handed over with the
  // call.
  char* buffer = static_cast<char*>(malloc(c.payload.size() + 1));
  memcpy(buffer, c.payload.data(), c.payload.size());
  buffer[c.payload.size()] = '\0';
  // Starting at -1 shows that the call really writes the size, also when it keeps nothing and has
  // to report 0.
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

// The literals are split after \x03 and \x01 because a hex escape swallows the hex digits that
// follow: "\x03abc" would be a single escape. The zero-byte case passes its length, 1 + 10 + 1 +
// 10 = 22, since a std::string built from a bare literal would end at the zero. The names become
// test names, so they hold letters only.
INSTANTIATE_TEST_SUITE_P(Payloads, EvmsgSplit,
                         ::testing::Values(Split{"MarkerDropped",
                                                 "\x03"
                                                 "abcdef\x01",
                                                 "abcdef\x01"},
                                           Split{"UnmarkedTextConverted", "abcdef\x01", "abcdef\x01"},
                                           Split{"ShortEventRemoved",
                                                 "\x03"
                                                 "abc\x01"
                                                 "twelve bytes\x01",
                                                 "twelve bytes\x01"},
                                           Split{"OnlyShortEvents",
                                                 "\x03"
                                                 "ab\x01"
                                                 "cd\x01",
                                                 ""},
                                           Split{"TailIgnored",
                                                 "\x03"
                                                 "event one\x01"
                                                 "partial",
                                                 "event one\x01"},
                                           Split{"StopsAtZeroByte",
                                                 std::string("\x03"
                                                             "event one\x01"
                                                             "\0"
                                                             "event two\x01",
                                                             22),
                                                 "event one\x01"},
                                           Split{"KeptInOrder",
                                                 "\x03"
                                                 "first\x01"
                                                 "x\x01"
                                                 "second\x01",
                                                 "first\x01"
                                                 "second\x01"}),
                         [](const ::testing::TestParamInfo<Split>& info) { return info.param.name; });

TEST(Evmsg, CopyingFormDropsEventsOverTheLimitAndLeavesThePayload) {
  std::string payload =
      "short event\x01"
      "a much longer event text\x01"
      "tin\x01";
  long size = 0;
  // The limit of 12 counts the \x01: "short event" has 11 characters and just fits with its
  // terminator. The longer text takes 25 bytes and is dropped as too long, "tin" takes 4 and is
  // dropped as too short.
  char* out = evmsg_evaluate_wb(payload.c_str(), static_cast<long>(payload.size()), 12, &size);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(std::string(out, static_cast<size_t>(size)), "short event\x01");
  EXPECT_EQ(payload,
            "short event\x01"
            "a much longer event text\x01"
            "tin\x01");
  free(out);
  // Growth in whole blocks: 300 bytes of events.
  std::string many;
  // 30 events of 10 bytes make 300. They are evaluated with a limit of 0, which drops none of
  // them, so 0 does not mean "nothing may pass".
  for (int i = 0; i < 30; ++i) many += "event0000\x01";
  out = evmsg_evaluate_wb(many.c_str(), static_cast<long>(many.size()), 0, &size);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(std::string(out, static_cast<size_t>(size)), many);
  free(out);
}

TEST(Evmsg, CheckFlagsAnEventOverTheLimit) {
  // evmsg_evaluate_int receives the addresses of the pointer and the length and may change both,
  // so the text has to be a heap block and the final free uses whatever p then holds.
  char* p = strdup(
      "\x03"
      "0123456789\x01");
  long len = static_cast<long>(strlen(p));
  int flags = -1;
  // The event is 11 bytes with its terminator, over a limit of 8 and under one of 64. The second
  // call must set flags back to 0, so the value tells about the latest call and does not
  // accumulate.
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

void PrintTo(const RangeCase& c, std::ostream* os) {
  qn_test::printFields(os, "text", c.text, "pairs", c.pairs);
}

class PortRange : public ::testing::TestWithParam<RangeCase> {};

TEST_P(PortRange, ParsesOrRefuses) {
  const RangeCase& c = GetParam();
  vek_range* r = vek_range_new(c.text);
  // The check and the parser have to agree on each text: what vek_range_valid refuses,
  // vek_range_new answers with null.
  EXPECT_EQ(vek_range_valid(c.text), c.pairs.empty() ? 0 : 1);
  if (c.pairs.empty()) {
    EXPECT_EQ(r, nullptr);
    return;
  }
  ASSERT_NE(r, nullptr);
  size_t n = 0;
  // The array ends with an entry whose low is 0. The bound check comes before the comparison so
  // that surplus pairs fail the test instead of indexing past c.pairs; missing pairs show in the
  // count after the loop.
  for (; r[n].low != 0; ++n) {
    ASSERT_LT(n, c.pairs.size());
    EXPECT_EQ(r[n].low, c.pairs[n].first);
    EXPECT_EQ(r[n].high, c.pairs[n].second);
  }
  EXPECT_EQ(n, c.pairs.size());
  free(r);
}

// A single port becomes a pair with equal ends, as 2000 becomes {2000, 2000}. The lowest port
// taken is 1024, with 1023 refused, and 70000 lies above the 16-bit port range. One bad part
// refuses the whole text: "1024,,2000" yields no pair at all.
INSTANTIATE_TEST_SUITE_P(Texts, PortRange,
                         ::testing::Values(RangeCase{"1024-1030,2000", {{1024, 1030}, {2000, 2000}}},
                                           RangeCase{"5000", {{5000, 5000}}}, RangeCase{"1023-1030", {}},
                                           RangeCase{"2000-1030", {}}, RangeCase{"10a24", {}},
                                           RangeCase{"1024,,2000", {}}, RangeCase{"-1024", {}},
                                           RangeCase{"1024-", {}}, RangeCase{"1024-2000-3000", {}},
                                           RangeCase{"12345678901", {}}, RangeCase{"70000", {}},
                                           RangeCase{"", {}}),
                         qn_test::indexAndNameBy(&RangeCase::text));

TEST(PortRangeWalk, NextPortCrossesPairsAndEnds) {
  vek_range* r = vek_range_new("1024-1030,2000");
  ASSERT_NE(r, nullptr);
  // The walk goes up inside a pair (1024 to 1025), jumps from the end of one pair to the start of
  // the next (1030 to 2000) and ends with 0 after the last. 0 can serve as the end because ports
  // below 1024 are refused by the parser.
  EXPECT_EQ(vek_range_first(r), 1024);
  EXPECT_EQ(vek_range_next(r, 1024), 1025);
  EXPECT_EQ(vek_range_next(r, 1030), 2000);
  EXPECT_EQ(vek_range_next(r, 2000), 0);
  EXPECT_EQ(vek_range_next(r, 1500), 0) << "a port in no pair";
  free(r);
}

// ---- senders ----

sockaddr_in V4(const char* text) {
  // The port stays 0 in both helpers, and the addresses are still matched below, so a sender is
  // recognised without its port.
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
  // Blanks around an entry are ignored. The .invalid domain is reserved and does not resolve, so
  // this entry is counted in unresolved while the two good ones stay in force.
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

namespace {

// ---- the pool of connections ----

class IpcPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(EDC_IPC_init_safe(&pool_, 0, 50), 0);
    // Port 0 lets the system choose a free port, so tests running side by side do not collide.
    int port = 0;
    server_ = EDC_IPC_create_server(&port, 8);
    ASSERT_NE(server_, nullptr);
    ASSERT_GT(port, 0) << "the chosen port is written into the cell";
    port_ = port;
  }
  // The clients go first, then the pool with the accepted ends, then the listening handle. A test
  // that calls eipc_close on a client still leaves its handle to be destroyed by this loop.
  void TearDown() override {
    for (eipc_handle* c : clients_) eipc_destroy_handle(c);
    EDC_IPC_uninit(&pool_);
    EDC_IPC_destroy_server(server_);
  }
  // A client connection and its accepted end in the pool.
  EDC_IPC_POOL_ELT* Connect(eipc_handle** client) {
    // Connecting and accepting can run on one thread because the kernel completes a TCP connection
    // in the listen queue before it is accepted. port_ is in host order, hence the htons in the
    // call.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int err = 0;
    *client = eipc_create_remote_client(reinterpret_cast<sockaddr*>(&a), sizeof a,
                                        htons(static_cast<uint16_t>(port_)), &err);
    if (!*client) return nullptr;
    // Noted before the accept, so TearDown also destroys the client when the accept fails.
    clients_.push_back(*client);
    eipc_handle* accepted = eipc_timed_accept(server_, nullptr, nullptr, &err);
    return accepted ? EDC_IPC_POOL_add_eipc_handle(pool_, accepted, EDC_KIND_RECEIVER, 7) : nullptr;
  }
  static bool Send(eipc_handle* c, const std::string& payload, int32_t kind = 0) {
    int err = 0;
    return eipc_send(c, payload.data(), static_cast<long>(payload.size()), kind, 0, &err) == 0;
  }

  edc_pool* pool_ = nullptr;
  eipc_handle* server_ = nullptr;
  int port_ = 0;
  std::vector<eipc_handle*> clients_;
};

// The callback receives nothing but the element, so the count lives in a global, which the test
// resets before use.
int g_closed = 0;
void CountClose(EDC_IPC_POOL_ELT*) { ++g_closed; }

TEST_F(IpcPoolTest, ReadyConnectionsGiveTheirEventsAndEndedOnesLeave) {
  eipc_handle* c1 = nullptr;
  eipc_handle* c2 = nullptr;
  EDC_IPC_POOL_ELT* e1 = Connect(&c1);
  EDC_IPC_POOL_ELT* e2 = Connect(&c2);
  ASSERT_TRUE(e1 && e2);
  EXPECT_EQ(e1->marker1, EDC_IPC_MARKER);
  EXPECT_EQ(e2->context, e1->context + 1);
  e2->close_cb = CountClose;
  g_closed = 0;
  struct timeval zero = {0, 0};
  // Both connections are open but silent, so a zero wait must report none ready.
  EXPECT_EQ(EDC_IPC_timedIsReady_q(pool_, &zero), 0);
  ASSERT_TRUE(Send(c2,
                   "\x03"
                   "from two\x01"));
  struct timeval wait = {5, 0};
  ASSERT_EQ(EDC_IPC_timedIsReady_q(pool_, &wait), 1);
  long size = 0;
  char* got = EDC_IPC_recv(pool_, &size);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(std::string(got, static_cast<size_t>(size)), "from two\x01");
  free(got);
  // An end-of-stream frame ends the connection: it leaves the pool.
  ASSERT_TRUE(Send(c2, "bye", EIPC_KIND_END));
  // The end frame makes the connection ready like data does, but the read then gives null. The
  // close callback has run once and the count drops from 2 to 1.
  ASSERT_EQ(EDC_IPC_timedIsReady_q(pool_, &wait), 1);
  EXPECT_EQ(EDC_IPC_recv(pool_, &size), nullptr);
  EXPECT_EQ(g_closed, 1);
  EXPECT_EQ(EDC_get_pool_count(pool_), 1);
  // A partner that closes: its element goes too.
  eipc_close(c1);
  // A closed partner also counts as ready, because end of file makes a socket readable; the read
  // finds it and removes the element.
  ASSERT_EQ(EDC_IPC_timedIsReady_q(pool_, &wait), 1);
  EXPECT_EQ(EDC_IPC_recv(pool_, &size), nullptr);
  EXPECT_EQ(EDC_get_pool_count(pool_), 0);
}

TEST_F(IpcPoolTest, ReadingByKeyTakesOnlyTheMatchingConnections) {
  eipc_handle* c1 = nullptr;
  eipc_handle* c2 = nullptr;
  EDC_IPC_POOL_ELT* e1 = Connect(&c1);
  EDC_IPC_POOL_ELT* e2 = Connect(&c2);
  ASSERT_TRUE(e1 && e2);
  static int key_one = 1;
  // The lambda captures nothing and so converts to the plain function pointer stored in match; the
  // key given to the read arrives as its second argument.
  auto match = [](EDC_IPC_POOL_ELT* e, void* key) { return e->user == *static_cast<int*>(key) ? 1 : 0; };
  e1->user = 1;
  e2->user = 2;
  e1->match = e2->match = match;
  ASSERT_TRUE(Send(c1,
                   "\x03"
                   "for one\x01"));
  ASSERT_TRUE(Send(c2,
                   "\x03"
                   "for two\x01"));
  struct timeval wait = {5, 0};
  // Data was sent on both connections, but one or both may be reported, so the exact number is
  // left open.
  ASSERT_GE(EDC_IPC_timedIsReady_q(pool_, &wait), 1);
  EDC_IPC_POOL_ELT* which = nullptr;
  long size = 0;
  char* got = EDC_IPC_recv_wch(pool_, &key_one, &which, &size);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(which, e1);
  EXPECT_EQ(std::string(got, static_cast<size_t>(size)), "for one\x01");
  free(got);
}

TEST_F(IpcPoolTest, GentleShutdownAsksSendersToStopAndKeepsThem) {
  eipc_handle* c = nullptr;
  ASSERT_NE(Connect(&c), nullptr);
  EDC_IPC_shutdown_pool_gently(pool_);
  EXPECT_EQ(EDC_get_pool_count(pool_), 1);
  struct timeval wait = {5, 0};
  int err = 0;
  // The shutdown request travels from the pool's end to the client, where it is read as a peer
  // reply. The element is still in the pool, so the connection stays usable for the sender to
  // finish.
  EXPECT_EQ(get_peer_response_timed(c, &err, &wait), EIPC_PEER_SHUTDOWN);
}

}  // namespace

/*
 * Exercises the ipc_oqa socket helpers with GoogleTest, from pure address functions up to real
 * loopback connections. Parameterized tables turn text into socket addresses with Addr and compare
 * the helpers' results with expected codes, while the list tests resolve names and then count,
 * clone, match and free the resulting lists. The Sockets fixture keeps one communication area with
 * its flag and error number, which the calls under test fill and TearDown closes and frees.
 * Several cases need the machine's own resolver and loopback interface.
 */
#include "ipc_oqa.h"
#include "qn_test/case_name.h"
#include "qn_test/case_print.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

// Tries IPv4 first, then IPv6. Text that is neither, such as "unix", gives an AF_UNIX address
// whose port argument is dropped, which lets tests supply a family without ports or IP bytes. The
// port is given in host order.
sockaddr_storage Addr(const char* text, uint16_t port = 0) {
  sockaddr_storage ss{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, text, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
  } else if (inet_pton(AF_INET6, text, &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
  } else {
    ss.ss_family = AF_UNIX;
  }
  return ss;
}

// The pointer refers to the caller's storage, so the argument has to be a variable that outlives
// the call under test.
const sockaddr* S(const sockaddr_storage& ss) { return reinterpret_cast<const sockaddr*>(&ss); }

struct CmpCase {
  const char* a;
  const char* b;
  // 0 means equal and 1 means a is greater. -1 means either that a is smaller or that the two
  // cannot be compared, so it need not change sign when a and b are swapped.
  int result;
};

// GoogleTest finds this overload by argument lookup and prints the fields of a failing case
// instead of its raw bytes.
void PrintTo(const CmpCase& c, std::ostream* os) {
  qn_test::printFields(os, "a", c.a, "b", c.b, "result", c.result);
}

class CompareTable : public ::testing::TestWithParam<CmpCase> {};

TEST_P(CompareTable, ComparesAddressBytesAcrossFamilies) {
  auto a = Addr(GetParam().a), b = Addr(GetParam().b);
  EXPECT_EQ(ipc_oqa_sock_cmp_ip_addr(S(a), S(b)), GetParam().result)
      << GetParam().a << " vs " << GetParam().b;
}

// A plain IPv4 address and its IPv6-mapped form compare as equal in both orders. IPv4 against the
// IPv6 loopback gives -1 in both orders, and so does a non-IP family.
INSTANTIATE_TEST_SUITE_P(
    Addresses, CompareTable,
    ::testing::Values(CmpCase{"10.0.0.1", "10.0.0.1", 0}, CmpCase{"10.0.0.1", "10.0.0.2", -1},
                      CmpCase{"10.0.0.2", "10.0.0.1", 1}, CmpCase{"::1", "::1", 0}, CmpCase{"::1", "::2", -1},
                      CmpCase{"10.1.2.3", "::ffff:10.1.2.3", 0}, CmpCase{"::ffff:10.1.2.3", "10.1.2.3", 0},
                      CmpCase{"::ffff:10.1.2.4", "10.1.2.3", 1}, CmpCase{"10.1.2.3", "::1", -1},
                      CmpCase{"::1", "10.1.2.3", -1}, CmpCase{"unix", "10.1.2.3", -1}),
    [](const auto& i) { return qn_test::caseName(i.param.a, "vs", i.param.b); });

TEST(Ports, CompareAndSetInNetworkOrder) {
  auto a = Addr("10.0.0.1", 80), b = Addr("10.0.0.2", 80), c = Addr("::1", 80), d = Addr("10.0.0.1", 81);
  // Unlike the address comparison, 1 here means equal ports, 0 means different ports and -1 means
  // different families. The addresses themselves play no part: a and b differ but share port 80.
  EXPECT_EQ(ipc_oqa_sock_cmp_port(S(a), S(b)), 1);
  EXPECT_EQ(ipc_oqa_sock_cmp_port(S(a), S(d)), 0);
  EXPECT_EQ(ipc_oqa_sock_cmp_port(S(a), S(c)), -1);
  EXPECT_EQ(ipc_oqa_sock_get_port(S(a)), htons(80));
  // The port goes in and comes out in network order, so callers convert on both sides. Passing
  // 5529 without htons would store other bytes on a little-endian host.
  EXPECT_EQ(ipc_oqa_sock_set_port(reinterpret_cast<sockaddr*>(&c), sizeof(sockaddr_in6), htons(5529)), 0);
  EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in6*>(&c)->sin6_port), 5529);
  auto u = Addr("unix");
  // A family without ports is refused by the setter, and the getter answers -1. That is why the
  // getter returns an int: -1 lies outside the 16-bit port range.
  EXPECT_EQ(ipc_oqa_sock_set_port(reinterpret_cast<sockaddr*>(&u), sizeof u, 1), -1);
  EXPECT_EQ(ipc_oqa_sock_get_port(S(u)), -1);
}

TEST(Texts, AddressTextsAndNames) {
  char buf[64];
  auto v6 = Addr("::ffff:1.2.3.4");
  ASSERT_EQ(ipc_oqa_sock_ntop_host(S(v6), sizeof v6, buf, sizeof buf), 0);
  // The mapped form is printed as IPv6 and not shortened to its IPv4 part, although the comparison
  // treats the two as equal.
  EXPECT_STREQ(buf, "::ffff:1.2.3.4");
  auto u = Addr("unix");
  EXPECT_EQ(ipc_oqa_sock_ntop_host(S(u), sizeof u, buf, sizeof buf), -1);
  EXPECT_STREQ(ipc_oqa_get_string_family(AF_INET), "IPv4");
  EXPECT_STREQ(ipc_oqa_get_string_family(AF_INET6), "IPv6");
  EXPECT_STREQ(ipc_oqa_get_string_family(AF_UNSPEC), "Unspecify");
  // These texts are compared letter by letter, so a changed spelling in the library has to be
  // changed here too.
  EXPECT_STREQ(ipc_oqa_get_string_family(AF_UNIX), "Unkwon");
  EXPECT_STREQ(ipc_oqa_get_string_socktype(SOCK_STREAM), "TCP");
  EXPECT_STREQ(ipc_oqa_get_string_socktype(SOCK_DGRAM), "UDP");
  EXPECT_STREQ(ipc_oqa_get_string_socktype(SOCK_RAW), "Unknown sock type!");
  // Holds only on a little-endian machine; the test fails on a big-endian one.
  EXPECT_STREQ(ipc_oqa_get_arch(), "LITTLE ENDIAN");
  // One more than the maximum leaves room for the terminator.
  char host[IPC_OQA_HOST_MAX + 1], serv[IPC_OQA_SERV_MAX + 1];
  auto a = Addr("10.9.8.7", 4321);
  ASSERT_EQ(ipc_oqa_getnameinfo(nullptr, S(a), sizeof(sockaddr_in), host, sizeof host, serv, sizeof serv), 0);
  EXPECT_STREQ(host, "10.9.8.7");
  EXPECT_STREQ(serv, "4321");
}

TEST(Lists, WildcardResolutionSortsIpv6FirstAndCounts) {
  ipc_oqa_addrinfo* list = nullptr;
  int flag = 0, num = 0;
  ASSERT_EQ(ipc_oqa_query_getaddrinfo(nullptr, 5529, AF_UNSPEC, SOCK_STREAM, AI_PASSIVE, &list,
                                      IPC_OQA_SORT_IPV6_FIRST, &flag, &num),
            0);
  ASSERT_NE(list, nullptr);
  // The counts are taken from the list and not fixed in advance, because a host may offer only one
  // of the two families. The checks below then hold either way: one IPv4 and one IPv6 entry give 2
  // entries and 2 families, while a lone IPv4 entry gives 1 and 1.
  int v4 = ipc_oqa_number_of_protocol(list, IPC_OQA_COUNT_IPV4);
  int v6 = ipc_oqa_number_of_protocol(list, IPC_OQA_COUNT_IPV6);
  EXPECT_EQ(ipc_oqa_number_of_protocol(list, IPC_OQA_COUNT_ENTRIES), v4 + v6);
  EXPECT_EQ(ipc_oqa_number_of_protocol(list, IPC_OQA_COUNT_IP), v4 + v6);
  EXPECT_EQ(ipc_oqa_number_of_protocol(list, IPC_OQA_COUNT_FAMILIES), (v4 > 0) + (v6 > 0));
  // Adding the trace bit turns the count into 0, even when the list has IPv4 entries.
  EXPECT_EQ(ipc_oqa_number_of_protocol(list, IPC_OQA_COUNT_TRACE | IPC_OQA_COUNT_IPV4), 0);
  if (v6 > 0) {
    EXPECT_EQ(list->ai_family, AF_INET6);
  }
  // Once an IPv4 entry has been seen, each later one must be IPv4 too. This proves the order
  // without knowing how many entries there are.
  bool seen_v4 = false;
  for (auto* p = list; p; p = p->ai_next) {
    if (p->ai_family == AF_INET) seen_v4 = true;
    if (seen_v4) {
      EXPECT_EQ(p->ai_family, AF_INET) << "IPv6 after IPv4";
    }
    EXPECT_EQ(ntohs(static_cast<uint16_t>(ipc_oqa_sock_get_port(p->ai_addr))), 5529);
  }
  // The clone has its own storage, so both lists are freed separately. Freeing null must be
  // harmless as well.
  ipc_oqa_addrinfo* copy = ipc_oqa_clone_addrinfo(list);
  EXPECT_EQ(ipc_oqa_match_address(IPC_OQA_MATCH_ALL, list, copy, nullptr, nullptr), 1);
  ipc_oqa_freeaddrinfo(copy);
  ipc_oqa_freeaddrinfo(list);
  ipc_oqa_freeaddrinfo(nullptr);
}

TEST(Lists, FailedResolutionReportsTheResolverCode) {
  ipc_oqa_addrinfo* list = nullptr;
  int flag = 0, num = 0;
  int rc =
      ipc_oqa_query_getaddrinfo("no-such-host.invalid", 1, AF_UNSPEC, SOCK_STREAM, 0, &list, 0, &flag, &num);
  EXPECT_NE(rc, 0);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(flag, IPC_OQA_RESOLVE_ERROR_FLAG);
  // The resolver's code is delivered twice, as the return value and through num, while flag tells
  // which kind of error it is.
  EXPECT_EQ(num, rc);
}

TEST(Lists, MatchAnyAndAllPositionByPosition) {
  ipc_oqa_addrinfo *a = nullptr, *b = nullptr, *c = nullptr;
  int f = 0, n = 0;
  ASSERT_EQ(ipc_oqa_query_getaddrinfo("127.0.0.1", 1, AF_INET, SOCK_STREAM, 0, &a, 0, &f, &n), 0);
  // The second list differs from the first in family and port but carries the same IPv4 bytes, so
  // the match below shows that neither family nor port counts.
  ASSERT_EQ(ipc_oqa_query_getaddrinfo("::ffff:127.0.0.1", 2, AF_INET6, SOCK_STREAM, 0, &b, 0, &f, &n), 0);
  ASSERT_EQ(ipc_oqa_query_getaddrinfo("10.0.0.9", 1, AF_INET, SOCK_STREAM, 0, &c, 0, &f, &n), 0);
  sockaddr_storage m{};
  socklen_t ml = 0;
  EXPECT_EQ(ipc_oqa_match_address(IPC_OQA_MATCH_ANY, a, b, reinterpret_cast<sockaddr*>(&m), &ml), 1);
  // The address handed back is the one from the first list: a is IPv4 while b is IPv6.
  EXPECT_EQ(m.ss_family, AF_INET);
  EXPECT_EQ(ipc_oqa_match_address(IPC_OQA_MATCH_ANY, a, c, nullptr, nullptr), 0);
  EXPECT_EQ(ipc_oqa_match_address(IPC_OQA_MATCH_ALL, a, c, nullptr, nullptr), 0);
  // A null second list counts as a full match, whereas an unknown mode such as 7 never matches,
  // not even with lists that agree.
  EXPECT_EQ(ipc_oqa_match_address(IPC_OQA_MATCH_ALL, a, nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(ipc_oqa_match_address(7, a, b, nullptr, nullptr), 0);
  ipc_oqa_freeaddrinfo(a);
  ipc_oqa_freeaddrinfo(b);
  ipc_oqa_freeaddrinfo(c);
}

struct IpcheckCase {
  const char* name;
  const char* address;
  int result;
  const char* text;
};

void PrintTo(const IpcheckCase& c, std::ostream* os) {
  qn_test::printFields(os, "name", c.name, "address", c.address, "result", c.result, "text", c.text);
}

class IpcheckTable : public ::testing::TestWithParam<IpcheckCase> {};

TEST_P(IpcheckTable, AddressBelongsToTheName) {
  auto a = Addr(GetParam().address);
  // Starts with a marker text, so a call that leaves the buffer alone is noticed.
  char text[IPC_OQA_IPCHECK_TEXT_SIZE] = "untouched";
  EXPECT_EQ(oqa_ipcheck(GetParam().name, S(a), text), GetParam().result);
  EXPECT_STREQ(text, GetParam().text);
}

// A loopback peer is accepted even for a name that is a different address. The last case expects
// the resolved address in the text, so it depends on how this machine resolves localhost.
INSTANTIATE_TEST_SUITE_P(
    Names, IpcheckTable,
    ::testing::Values(IpcheckCase{"localhost", "127.0.0.1", OQA_IPCHECK_OK, ""},
                      IpcheckCase{"localhost", "::ffff:127.0.0.1", OQA_IPCHECK_OK, ""},
                      IpcheckCase{"10.1.1.1", "10.1.1.1", OQA_IPCHECK_OK, ""},
                      IpcheckCase{"10.1.1.1", "127.0.0.1", OQA_IPCHECK_OK, ""},
                      IpcheckCase{"10.1.1.1", "::1", OQA_IPCHECK_OK, ""},
                      IpcheckCase{"10.1.1.1", "10.2.2.2", OQA_IPCHECK_ADDRESS_MISMATCH, ""},
                      IpcheckCase{"no-such-host.invalid", "10.2.2.2", OQA_IPCHECK_UNRESOLVED, ""},
                      IpcheckCase{"localhost", "10.9.9.9", OQA_IPCHECK_NO_MATCH, "127.0.0.1"}),
    [](const auto& i) { return qn_test::caseName(i.param.name, "at", i.param.address); });

class Sockets : public ::testing::Test {
 protected:
  // Runs after a failed assertion too. It relies on unused slots holding -1, and closes the
  // descriptors before freeing the area that records them.
  void TearDown() override {
    if (area_) {
      for (int i = 0; i < IPC_OQA_MAX_SOCKETS; ++i)
        if (area_->sockfd[i] >= 0) ::close(area_->sockfd[i]);
      ipc_oqa_free_comarea(&area_);
    }
  }
  ipc_oqa_comarea* area_ = nullptr;
  int flag_ = 0, num_ = 0;
};

TEST_F(Sockets, BindListenAndConnectByName) {
  // Port 0 lets the kernel choose a free port, so parallel runs do not collide. A numeric host
  // yields one address, hence slot 1 stays -1.
  ASSERT_EQ(ipc_oqa_bind("127.0.0.1", 0, AF_UNSPEC, SOCK_STREAM, AI_PASSIVE, 0, &area_, &flag_, &num_), 0);
  ASSERT_NE(area_, nullptr);
  EXPECT_EQ(area_->state[0], IPC_OQA_SLOT_BOUND);
  EXPECT_EQ(area_->sockfd[1], -1);
  ASSERT_EQ(ipc_oqa_listen(area_, 5), 0);
  sockaddr_storage bound{};
  socklen_t bl = 0;
  // The chosen port can be learned only from the bound socket.
  ASSERT_EQ(ipc_oqa_getsockname("test", area_->sockfd[0], reinterpret_cast<sockaddr*>(&bound), &bl), 0);
  int port = ntohs(static_cast<uint16_t>(ipc_oqa_sock_get_port(S(bound))));

  ipc_oqa_comarea* client = nullptr;
  ASSERT_EQ(ipc_oqa_connect("localhost", port, AF_UNSPEC, 0, nullptr, 0, 0, &client, &flag_, &num_), 0);
  EXPECT_EQ(client->state[0], IPC_OQA_SLOT_CONNECTED);
  // The listener is bound to IPv4 loopback alone, so the successful connection must be IPv4 even
  // where localhost also has an IPv6 address.
  EXPECT_EQ(client->family[0], AF_INET);
  EXPECT_EQ(flag_, 0);
  int fd = client->sockfd[0];
  // The descriptor must not be inherited by programs started with exec.
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  sockaddr_storage peer{};
  socklen_t pl = 0;
  EXPECT_EQ(ipc_oqa_getpeername("test", fd, reinterpret_cast<sockaddr*>(&peer), &pl), 0);
  // Closed here because the next connect reuses the client variable, and TearDown looks only at
  // area_.
  ipc_oqa_close(fd);

  // From a given source address.
  ASSERT_EQ(ipc_oqa_connect("127.0.0.1", port, AF_INET, 0, "127.0.0.1", 0, 0, &client, &flag_, &num_), 0);
  ipc_oqa_close(client->sockfd[0]);
  ipc_oqa_free_comarea(&client);
}

TEST_F(Sockets, ConnectFailuresRecordTheirCodes) {
  EXPECT_EQ(ipc_oqa_connect("", 1, AF_UNSPEC, 0, nullptr, 0, 0, &area_, &flag_, &num_), -1);
  EXPECT_EQ(ipc_oqa_connect("no-such-host.invalid", 1, AF_UNSPEC, 0, nullptr, 0, 0, &area_, &flag_, &num_),
            -1);
  EXPECT_EQ(area_->error_code, IPC_OQA_ERR_RESOLVE);
  // A port nobody listens on.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The zeroed port makes the kernel pick one. Reading it back and closing the socket leaves a
  // port number that was free a moment ago, so a connect is refused.
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t al = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &al);
  ::close(s);
  EXPECT_EQ(ipc_oqa_connect("127.0.0.1", ntohs(a.sin_port), AF_INET, 0, nullptr, 0, 0, &area_, &flag_, &num_),
            -1);
  EXPECT_EQ(area_->error_code, IPC_OQA_ERR_CONNECT);
  EXPECT_EQ(num_, ECONNREFUSED);
  // A failed attempt must leave -1 in its slot, or TearDown would close a number that is no longer
  // this test's.
  EXPECT_EQ(area_->sockfd[0], -1);
  // Resets the recorded failure, both in the area and in the caller's flag.
  ipc_oqa_all_ok(area_, &flag_, &num_);
  EXPECT_EQ(area_->error_code, IPC_OQA_ERR_NONE);
  EXPECT_EQ(flag_, 0);
}

TEST_F(Sockets, BindFailureAndListenWithoutArea) {
  EXPECT_EQ(ipc_oqa_listen(nullptr, 5), -1);
  EXPECT_EQ(ipc_oqa_bind("no-such-host.invalid", 0, AF_UNSPEC, SOCK_STREAM, 0, 0, &area_, &flag_, &num_), -1);
  // A failed bind still leaves an area to read the code from, but listen refuses it just as it
  // refuses a null area.
  EXPECT_EQ(area_->error_code, IPC_OQA_ERR_RESOLVE);
  EXPECT_EQ(ipc_oqa_listen(area_, 5), -1);
}

TEST(Misc, SlotsDatagramsAndThisHost) {
  int slots[IPC_OQA_MAX_SOCKETS];
  EXPECT_EQ(ipc_oqa_init_socketfd(slots), IPC_OQA_MAX_SOCKETS);
  for (int s : slots) EXPECT_EQ(s, -1);
  EXPECT_EQ(ipc_oqa_recv_datagram(), -1);
  EXPECT_EQ(ipc_oqa_recv_sock_datagram(), -1);
  EXPECT_EQ(ipc_oqa_send_datagram(), -1);
  EXPECT_EQ(ipc_oqa_send_sock_datagram(), -1);
  char name[IPC_OQA_HOST_MAX + 1];
  // Four slots for at most 3 addresses: the last has room for the null that ends the loop below.
  // Each string is heap memory that the caller frees.
  char* ips[4];
  ASSERT_EQ(ipc_oqa_gethostname(name, sizeof name, ips, 3), 0);
  EXPECT_GT(std::strlen(name), 0u);
  ASSERT_NE(ips[0], nullptr);
  for (int i = 0; ips[i]; ++i) free(ips[i]);
  EXPECT_EQ(ipc_oqa_gethostname(nullptr, 0, nullptr, 0), -1);
}

}  // namespace

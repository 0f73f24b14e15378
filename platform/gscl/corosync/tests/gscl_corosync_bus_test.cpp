/*
 * Exercises the corosync bus against a private daemon started anew for each test. Two tests spawn
 * member processes, command them over standard input and compare the lines they print, so
 * agreement between members is checked as equality of text. The last test calls the bus directly
 * in the test process, inside the daemon's namespace, to check the return codes before, during and
 * after a membership.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <string>

#include "moxa_gscl/GSBus.h"
#include "moxa_gscl/GSCorosyncBus.h"
#include "probe_util.h"
#include "qn_cluster/PrivateCorosync.h"

namespace {

using gscl_test::Probe;

class CorosyncBus : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests may take a started daemon
  // for granted.
  void SetUp() override { ASSERT_TRUE(corosync.start(&error)) << error; }

  // Starts a member of `group`; its address ("node:pid") goes to `*address`.
  bool member(Probe* p, const std::string& group, std::string* address) {
    qn_cluster::SpawnOptions o;
    o.argv = {QN_GSCL_PROBE, "bus", group};
    if (!corosync.spawn(o, &p->proc, &error)) return false;
    std::string self;
    // The probe prints "self" only after its join succeeded, so true means the process is a
    // member. "self 1:234" yields the address "1:234".
    if (!p->waitFor("self ", "", &self)) return false;
    *address = self.substr(5);
    return true;
  }

  qn_cluster::PrivateCorosync corosync{"gsbus"};
  std::string error;
};

TEST_F(CorosyncBus, ThreeMembersShareOneOrderAndOneConfigurationSequence) {
  Probe p[3];
  std::string a[3];
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(member(&p[i], "g.order", &a[i])) << error;
    // Each sees its own arrival first among the joined.
    std::string own;
    // Waiting here before the next spawn makes the members arrive one at a time, so the third
    // arrival is a configuration that all three receive.
    ASSERT_TRUE(p[i].waitFor("config", "joined=" + a[i], &own));
  }
  std::string third[3];
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(p[i].waitFor("config", "joined=" + a[2], &third[i]));
  // The wait in the loop above already took this line for the third member, so it is read from the
  // history; nobody joins after it, which makes it the last one.
  third[2] = p[2].withPrefix("config").back();
  EXPECT_EQ(third[0], third[2]);
  EXPECT_EQ(third[1], third[2]);
  EXPECT_NE(third[2].find(a[0]), std::string::npos);

  constexpr int kPerMember = 20;
  // The senders take turns without waiting for delivery, so the order between them is not fixed
  // beforehand; the test asks only that it is the same everywhere. Senders receive their own
  // messages too, hence 3 * 20 = 60 per member.
  for (int k = 0; k < kPerMember; ++k)
    for (int i = 0; i < 3; ++i)
      ASSERT_TRUE(p[i].proc.writeLine("send m" + std::to_string(i) + "-" + std::to_string(k)));
  std::vector<std::string> seen[3];
  for (int i = 0; i < 3; ++i) {
    for (int n = 0; n < 3 * kPerMember; ++n) ASSERT_TRUE(p[i].waitFor("msg ")) << "member " << i;
    seen[i] = p[i].withPrefix("msg ");
  }
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(seen[0], seen[2]);
  // A sender's messages keep their order within the agreed order.
  std::vector<std::string> fromFirst;
  // The blank after the address stops "1:23" from also matching a sender "1:234".
  for (const auto& l : seen[0])
    if (l.rfind("msg " + a[0] + " ", 0) == 0) fromFirst.push_back(l);
  ASSERT_EQ(fromFirst.size(), static_cast<std::size_t>(kPerMember));
  for (int k = 0; k < kPerMember; ++k) EXPECT_EQ(fromFirst[k], "msg " + a[0] + " m0-" + std::to_string(k));

  // leave() is a Left for everyone, the leaver included.
  ASSERT_TRUE(p[0].proc.writeLine("leave"));
  std::string left[3];
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(p[i].waitFor("config", "left=" + a[0] + "/left", &left[i])) << i;
  EXPECT_EQ(left[1], left[2]);
  // corosync gives the members in an order of its own.
  EXPECT_TRUE(left[1] == "config members=" + a[1] + "," + a[2] + " joined= left=" + a[0] + "/left" ||
              left[1] == "config members=" + a[2] + "," + a[1] + " joined= left=" + a[0] + "/left")
      << left[1];

  // A killed process is a Failed.
  p[1].proc.kill9();
  std::string failed;
  ASSERT_TRUE(p[2].waitFor("config", "left=" + a[1] + "/failed", &failed));
  EXPECT_EQ(failed, "config members=" + a[2] + " joined= left=" + a[1] + "/failed");

  // corosync going away ends dispatch with a transport failure.
  ASSERT_TRUE(corosync.restart(&error)) << error;
  std::string end;
  ASSERT_TRUE(p[2].waitFor("end ", "", &end));
  EXPECT_EQ(end, "end " + std::to_string(moxa_gscl::GS_BUS_UNAVAILABLE));
}

TEST_F(CorosyncBus, LargestMessageArrivesWholeAndLargerIsRefused) {
  Probe p[2];
  std::string a[2];
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(member(&p[i], "g.big", &a[i])) << error;
  ASSERT_TRUE(p[0].waitFor("config", "joined=" + a[1]));
  // 1048576 bytes is the largest size accepted; one byte more, below, must be answered by a
  // refusal code instead of a delivery.
  ASSERT_TRUE(p[0].proc.writeLine("sendbig 1048576"));
  std::string got[2];
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(p[i].waitFor("msg ", " big ", &got[i]));
  // Each line ends in a sum over all received bytes, so equal lines mean that sender and receiver
  // got the same content, not merely the same length.
  EXPECT_EQ(got[0], got[1]);
  EXPECT_EQ(got[0].rfind("msg " + a[0] + " big 1048576 ", 0), 0u);
  ASSERT_TRUE(p[0].proc.writeLine("sendbig 1048577"));
  std::string sent;
  ASSERT_TRUE(p[0].waitFor("sent 2", "", &sent));
}

// join needs a listener, but this test looks at return codes alone, so the events are dropped.
class NullListener : public moxa_gscl::GSBusListener {
 public:
  void busDeliver(const moxa_gscl::GSBusAddress&, const void*, std::size_t) override {}
  void busConfiguration(const std::vector<moxa_gscl::GSBusAddress>&,
                        const std::vector<moxa_gscl::GSBusAddress>&,
                        const std::vector<moxa_gscl::GSBusLeaver>&) override {}
};

TEST_F(CorosyncBus, CallsOutsideAMembershipAnswerTheirCodes) {
  // Lets the test process itself reach the private daemon; the earlier tests leave that to the
  // spawned members.
  ASSERT_TRUE(corosync.enterNamespace(&error)) << error;
  NullListener listener;
  moxa_gscl::GSCorosyncBus bus;
  EXPECT_EQ(bus.multicast("x", 1), moxa_gscl::GS_BUS_NOT_JOINED);
  EXPECT_EQ(bus.leave(), moxa_gscl::GS_BUS_NOT_JOINED);
  EXPECT_EQ(bus.dispatch(), moxa_gscl::GS_BUS_NOT_JOINED);
  // The group name must have 1 to 127 characters: empty and 128 are both answered with the same
  // code, and 127 joins.
  EXPECT_EQ(bus.join("", &listener), moxa_gscl::GS_BUS_TOO_LARGE);
  EXPECT_EQ(bus.join(std::string(128, 'g'), &listener), moxa_gscl::GS_BUS_TOO_LARGE);
  ASSERT_EQ(bus.join(std::string(127, 'g'), &listener), moxa_gscl::GS_BUS_OK);
  EXPECT_EQ(bus.join(std::string(127, 'g'), &listener), moxa_gscl::GS_BUS_ALREADY);
  EXPECT_EQ(bus.self().pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(bus.self().nodeId, 1u);
  // corosync takes one member of a group per process.
  moxa_gscl::GSCorosyncBus second;
  EXPECT_EQ(second.join(std::string(127, 'g'), &listener), moxa_gscl::GS_BUS_ALREADY);
  // The data pointer is null, so the length has to be refused before any byte is read.
  EXPECT_EQ(bus.multicast(nullptr, moxa_gscl::kGSBusMaxMessage + 1), moxa_gscl::GS_BUS_TOO_LARGE);
  bus.quit();
  EXPECT_EQ(bus.dispatch(), moxa_gscl::GS_BUS_QUIT);  // quit before dispatch holds
  // quit ends dispatch but not the membership: leave still succeeds afterwards, and only then does
  // multicast answer that there is none.
  EXPECT_EQ(bus.leave(), moxa_gscl::GS_BUS_OK);
  EXPECT_EQ(bus.multicast("x", 1), moxa_gscl::GS_BUS_NOT_JOINED);

  ASSERT_TRUE(corosync.stop(&error)) << error;
  // With the daemon stopped, the factory reports failure as a null pointer, whereas a bus built
  // directly reports it from join.
  EXPECT_EQ(moxa_gscl::GSCorosyncBus::factory()("g"), nullptr);
  moxa_gscl::GSCorosyncBus third;
  EXPECT_EQ(third.join("g", &listener), moxa_gscl::GS_BUS_UNAVAILABLE);
  corosync.leaveNamespace();
}

}  // namespace

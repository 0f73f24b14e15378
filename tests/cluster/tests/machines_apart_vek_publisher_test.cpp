// The event-server publisher end to end on three machines apart: each
// node's publisher configuration names the event-server plug-in, whose
// program VEKPublisher sends the recovery daemon's events to qn-eventd, the
// event-server stand-in, which listens on the machines' switch. A group
// going online, a member failing and a failover reach qn-eventd as the event
// texts an administrator reads in its events file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "machines_apart_automation.h"
#include "qn/clock.h"
#include "qn_cluster/ChildProcess.h"

namespace {

using namespace qn_cluster_test;
namespace fs = std::filesystem;

// The event server's address on the switch (the machines' subnet).
constexpr char kServerAddress[] = "192.0.2.200";
constexpr char kServerPort[] = "5529";
constexpr char kPluginConfig[] = "/etc/Sarvo/vek/VEKPublisher.conf";
constexpr char kPlugin[] = "/usr/sbin/moxa/lib/libVEKPublisher.so";

class MachinesApartVekPublisher : public MachinesApartAutomationBase {
 protected:
  MachinesApartVekPublisher() : MachinesApartAutomationBase("qnvek") {}

  void beforeMoxads() override {
    MachinesApartAutomationBase::beforeMoxads();
    std::string error;
    ASSERT_TRUE(qn_cluster::MachinesApart::runIn(
        m_.switchNamespace(), {"ip", "addr", "add", std::string(kServerAddress) + "/24", "dev", "br0"},
        &error))
        << error;
    events_ = m_.dir() + "/events.txt";
    if (tls_) {
      ASSERT_NO_FATAL_FAILURE(makeServerCertificate());
    }
    ASSERT_NO_FATAL_FAILURE(startEventServer());
    for (int k = 1; k <= m_.count(); ++k) {
      const fs::path root = m_.nodes().root(k);
      for (const char* dir : {"etc/Sarvo/vek", "usr/sbin/moxa/lib", "usr/sbin/moxa/bin", "var/qn/vek"})
        fs::create_directories(root / dir);
      fs::copy_file(QN_VEK_PLUGIN, root / std::string(kPlugin).substr(1),
                    fs::copy_options::overwrite_existing);
      fs::create_symlink(QN_VEK_PROGRAM, root / "usr/sbin/moxa/bin/VEKPublisher");
      std::ofstream(root / "etc/Sarvo/vek/zalPublisher.conf")
          << "Publisher=VEK\nLibraryPath=" << kPlugin << "\nConfigPath=" << kPluginConfig << "\n";
      std::ofstream config(root / std::string(kPluginConfig).substr(1));
      config << "ServerLocation=" << kServerAddress << "\nServerPort=" << kServerPort
             << "\nBufferEvents=YES\nBufEvtPath=/var/qn/vek/cache\nRetryInterval=2\n";
      if (tls_) {
        // The domain's authority is the one the client trusts; the SSL
        // library where the client loads it.
        fs::create_directories(root / "var/qn/vek/keystore");
        const std::string trusted =
            trustedAuthority_.empty() ? m_.nodes().root(1) + "/var/qn/cfg/ssl/ca.pem" : trustedAuthority_;
        fs::copy_file(trusted, root / "var/qn/vek/keystore/trusted.pem");
        fs::copy_file(QN_VTL_LIBRARY, root / "usr/sbin/moxa/lib/libvtl7ssl.so");
        config << "TransportList=s\nsType=SSL\nsChannels=c\ncServerLocation=" << kServerAddress
               << "\ncPort=" << kServerPort << "\ncSSLKeystore=/var/qn/vek/keystore\n";
      }
    }
  }
  // The event server's certificate for its address, from the domain's
  // authority (made by moxa domain create on node 1).
  void makeServerCertificate() {
    const std::string ssl = m_.nodes().root(1) + "/var/qn/cfg/ssl";
    const std::string d = m_.dir();
    std::ofstream(d + "/san.cnf") << "subjectAltName=IP:" << kServerAddress << "\n";
    const std::string make =
        "openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + d +
        "/server.key -subj /CN=eventserver -out " + d +
        "/server.csr >/dev/null 2>&1 && openssl x509 -req -in " + d + "/server.csr -CA " + ssl +
        "/ca.pem -CAkey " + ssl + "/private/ca.key -CAcreateserial -CAserial " + d +
        "/ca.srl -days 2 -extfile " + d + "/san.cnf -out " + d + "/server.pem >/dev/null 2>&1";
    ASSERT_EQ(std::system(make.c_str()), 0) << make;
    if (!trustOther_) return;
    // An authority of its own that signed nothing the server shows.
    trustedAuthority_ = d + "/other-ca.pem";
    const std::string other =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + d +
        "/other-ca.key -subj /CN=other -days 2 -out " + trustedAuthority_ + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(other.c_str()), 0) << other;
  }
  // qn-eventd on the switch; its events file is appended to.
  void startEventServer() {
    qn_cluster::SpawnOptions o;
    o.argv = {QN_EVENTD_PROGRAM, "--host", kServerAddress, "--port", kServerPort, "--events", events_};
    if (tls_)
      for (const char* a : {"--tls-cert", "/server.pem", "--tls-key", "/server.key"})
        o.argv.push_back(a[0] == '/' ? m_.dir() + a : std::string(a));
    o.stderrPath = m_.dir() + "/qn-eventd.err";
    std::string error, line;
    ASSERT_TRUE(m_.switchNamespace().spawn(o, &eventd_, &error)) << error;
    ASSERT_TRUE(eventd_.readUntil("qn-eventd listening", &line)) << line;
  }
  void TearDown() override {
    eventd_.terminate();
    MachinesApartAutomationBase::TearDown();
  }

  std::vector<std::string> eventLines() const {
    std::ifstream in(events_);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  // Until an event after the first `from` holds every one of `parts` (at
  // most kBound); the event.
  std::string untilEvent(const std::vector<std::string>& parts, std::size_t from = 0) {
    const auto deadline = qn::clock().now() + kBound;
    while (qn::clock().now() < deadline) {
      const auto lines = eventLines();
      for (std::size_t i = from; i < lines.size(); ++i)
        if (holds(lines[i], parts)) return lines[i];
      qn::clock().sleepFor(250ms);
    }
    return std::string();
  }
  void printEvents() const {
    std::cout << "events at the event server:\n";
    for (const std::string& e : eventLines()) std::cout << "  " << e << "\n";
  }

  // The group online, and after `from` (a line count) the events of its
  // coming online again in order: started, B and A online, completed.
  static const std::vector<std::string>& groupOnline() {
    static const std::vector<std::string> parts = {"Arvolen_Resource_Status_Change;", "FinishedAutomation",
                                                   "ax_resource_name='Quor.ResourceGroup:app'",
                                                   "c_status_observed=Online"};
    return parts;
  }
  static bool holds(const std::string& line, const std::vector<std::string>& parts) {
    return std::all_of(parts.begin(), parts.end(),
                       [&](const std::string& p) { return line.find(p) != std::string::npos; });
  }
  // Until every node's buffer file is empty (or gone): nothing waits to be
  // sent any more.
  bool untilBuffersEmpty() {
    const auto deadline = qn::clock().now() + kBound;
    while (qn::clock().now() < deadline) {
      bool empty = true;
      for (int k = 1; k <= m_.count(); ++k) {
        std::error_code ec;
        const auto size = fs::file_size(m_.nodes().root(k) + "/var/qn/vek/cache", ec);
        empty = empty && (ec || size == 0);
      }
      if (empty) return true;
      qn::clock().sleepFor(250ms);
    }
    return false;
  }
  void groupOnlineOn(int* host) {
    int st = 0;
    ASSERT_TRUE(moxa(1, {"rsrc", "ch", "-c", "Quor.ZENORControl", "EnablePublisher=VEK"}, &st)) << last_;
    ASSERT_TRUE(exitedZero(st)) << last_;
    std::string a, b;
    ASSERT_NO_FATAL_FAILURE(makeTestPair(2, 1, &a, &b));
    ASSERT_NO_FATAL_FAILURE(defineGroup(2, a, b));
    ASSERT_TRUE(submitRequest(2, 0, &st)) << last_;
    ASSERT_TRUE(exitedZero(st)) << last_;
    ASSERT_NO_FATAL_FAILURE(untilGroupRunsOn(1, 0, host));
    ASSERT_TRUE(untilGroupState(1, "app", kOnline)) << last_;
  }

  bool tls_ = false;
  // The client trusts another authority than the domain's.
  bool trustOther_ = false;
  std::string trustedAuthority_;
  std::string events_;
  qn_cluster::ChildProcess eventd_;
};

TEST_F(MachinesApartVekPublisher, AGroupOnlineAFailureAndAFailoverArriveAtTheEventServer) {
  ASSERT_NO_FATAL_FAILURE(startDaemons());
  int host = 0;
  ASSERT_NO_FATAL_FAILURE(groupOnlineOn(&host));
  int st = 0;
  const std::string online = untilEvent(groupOnline());
  EXPECT_FALSE(online.empty());
  if (HasFailure()) return printEvents();
  std::cout << "group online: " << online << std::endl;

  std::string failed;
  for (const TestRow& r : rows_)
    if (r.name == "A" && r.nodes == "{n" + std::to_string(host) + "}") failed = r.handle;
  ASSERT_FALSE(failed.empty()) << print(rows_);
  ASSERT_TRUE(
      moxa(1, {"rsrc", "ch", "-c", kTest, "-s", "ResourceHandle==\"" + failed + "\"", "ForceOpState=3"}, &st))
      << last_;
  int moved = 0;
  ASSERT_NO_FATAL_FAILURE(untilGroupRunsOn(1, host, &moved));
  const std::string failure =
      untilEvent({"Arvolen_Resource_Status_Change;",
                  "ax_resource_name='Quor.Test:A:n" + std::to_string(host) + "'", "Failed"});
  EXPECT_FALSE(failure.empty());
  if (HasFailure()) return printEvents();
  std::cout << "member failed: " << failure << std::endl;

  const std::size_t before = eventLines().size();
  const int watcher = moved == 1 ? (host == 2 ? 3 : 2) : 1;
  m_.nodes().stopNode(moved);
  int survivor = 0;
  ASSERT_NO_FATAL_FAILURE(untilGroupRunsOn(watcher, moved, &survivor));
  ASSERT_TRUE(untilGroupState(watcher, "app", kOnline)) << last_;
  std::string after;
  const auto deadline = qn::clock().now() + kBound;
  while (after.empty() && qn::clock().now() < deadline) {
    const auto lines = eventLines();
    for (std::size_t i = before; i < lines.size(); ++i)
      if (holds(lines[i], groupOnline())) after = lines[i];
    if (after.empty()) qn::clock().sleepFor(250ms);
  }
  EXPECT_FALSE(after.empty()) << "no event of the group online after the failover";
  if (HasFailure()) return printEvents();
  std::cout << "online again after the failover (on n" << survivor << "): " << after << std::endl;
}

// The event server stopped for 30 s while the group fails over (a member
// fails on its node): the master's publisher buffers, and once the server
// is back the failover's events arrive in order, the group's coming online
// again once, and the buffer is emptied.
TEST_F(MachinesApartVekPublisher, AnEventServerDownDuringAFailoverLosesAndDoublesNothing) {
  ASSERT_NO_FATAL_FAILURE(startDaemons());
  int host = 0;
  ASSERT_NO_FATAL_FAILURE(groupOnlineOn(&host));
  ASSERT_FALSE(untilEvent(groupOnline()).empty());
  ASSERT_TRUE(untilBuffersEmpty());
  eventd_.terminate();
  const auto down = qn::clock().now();
  const std::size_t before = eventLines().size();

  std::string failed;
  for (const TestRow& r : rows_)
    if (r.name == "A" && r.nodes == "{n" + std::to_string(host) + "}") failed = r.handle;
  ASSERT_FALSE(failed.empty()) << print(rows_);
  int st = 0;
  ASSERT_TRUE(
      moxa(1, {"rsrc", "ch", "-c", kTest, "-s", "ResourceHandle==\"" + failed + "\"", "ForceOpState=3"}, &st))
      << last_;
  int moved = 0;
  ASSERT_NO_FATAL_FAILURE(untilGroupRunsOn(1, host, &moved));
  ASSERT_TRUE(untilGroupState(1, "app", kOnline)) << last_;
  EXPECT_EQ(eventLines().size(), before);
  const auto outage = std::chrono::seconds(30);
  if (qn::clock().now() - down < outage) qn::clock().sleepFor(outage - (qn::clock().now() - down));
  ASSERT_NO_FATAL_FAILURE(startEventServer());

  ASSERT_FALSE(untilEvent(groupOnline(), before).empty());
  ASSERT_TRUE(untilBuffersEmpty());
  const auto lines = eventLines();
  const std::vector<std::vector<std::string>> order = {
      {"2621-790", "ax_resource_name='Quor.Test:A:n" + std::to_string(host) + "'"},
      {"2621-770", "'Quor.ResourceGroup:app'"},
      {"2621-778", "ax_resource_name='Quor.Test:B'"},
      {"2621-778", "ax_resource_name='Quor.Test:A'"},
      groupOnline(),
  };
  std::size_t next = 0;
  int completions = 0;
  for (std::size_t i = before; i < lines.size(); ++i) {
    if (next < order.size() && holds(lines[i], order[next])) ++next;
    if (holds(lines[i], groupOnline())) ++completions;
  }
  EXPECT_EQ(next, order.size()) << "the failover's events are not all there, in order";
  EXPECT_EQ(completions, 1) << "the group's coming online again arrived " << completions << " times";
  std::cout << lines.size() - before << " events arrived after the server came back (moved from n" << host
            << " to n" << moved << ")" << std::endl;
  if (HasFailure()) printEvents();
}

// The same over TLS: qn-eventd with a certificate of the domain's
// authority for its address, the client trusting that authority only (and
// checking the address).
class MachinesApartVekPublisherTls : public MachinesApartVekPublisher {
 protected:
  MachinesApartVekPublisherTls() { tls_ = true; }
};

TEST_F(MachinesApartVekPublisherTls, TheGroupsEventsArriveOverTls) {
  ASSERT_NO_FATAL_FAILURE(startDaemons());
  int host = 0;
  ASSERT_NO_FATAL_FAILURE(groupOnlineOn(&host));
  const std::string online = untilEvent(groupOnline());
  EXPECT_FALSE(online.empty());
  if (HasFailure()) return printEvents();
  std::cout << "group online, over TLS: " << online << std::endl;
}

class MachinesApartVekPublisherOtherAuthority : public MachinesApartVekPublisher {
 protected:
  MachinesApartVekPublisherOtherAuthority() {
    tls_ = true;
    trustOther_ = true;
  }
};

// A client that trusts another authority refuses the server: the server
// sees failed handshakes and receives nothing.
TEST_F(MachinesApartVekPublisherOtherAuthority, AServerTheClientCannotVerifyGetsNothing) {
  ASSERT_NO_FATAL_FAILURE(startDaemons());
  int host = 0;
  ASSERT_NO_FATAL_FAILURE(groupOnlineOn(&host));
  const auto deadline = qn::clock().now() + kBound;
  bool refused = false;
  while (!refused && qn::clock().now() < deadline) {
    std::ifstream in(m_.dir() + "/qn-eventd.err");
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    refused = log.find("TLS") != std::string::npos;
    if (!refused) qn::clock().sleepFor(250ms);
  }
  EXPECT_TRUE(refused) << "the server saw no failed handshake";
  EXPECT_TRUE(eventLines().empty());
  if (HasFailure()) {
    std::ifstream in(m_.dir() + "/qn-eventd.err");
    std::cout << "qn-eventd: "
              << std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>())
              << std::endl;
    printEvents();
  }
}

}  // namespace

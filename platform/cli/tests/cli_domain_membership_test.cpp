// "moxa domain status" shows each node's membership and the domain's
// quorum as moxad sees them (Quor.PeerNode, Quor.PeerDomain), not only
// whether each moxad answers. Against a Tarn server in the test process
// whose membership source is a fixed view, under a temporary root.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli_test_fixture.h"
#include "moxa_cli/DomainCommand.h"
#include "tarn/MembershipSource.h"
#include "tarn/TarnServer.h"

namespace moxa_cli {
namespace {

// Nodes 1 and 2 of three are members; the domain has quorum.
class FixedMembership : public tarn::MembershipSource {
 public:
  explicit FixedMembership(tarn::MembershipView view) : view_(std::move(view)) {}
  bool start(tarn::MembershipListener* listener, std::string*) override {
    // The view is delivered inside start(), before it returns, so the listener needs no later
    // event to learn it. It is the same view that current() returns.
    listener->membershipChanged(view_);
    return true;
  }
  void stop() override {}
  tarn::MembershipView current() const override { return view_; }

 private:
  const tarn::MembershipView view_;
};

// The domain file names three nodes, but only node 1 has a listening control socket. Membership
// comes from the Tarn server, which a test starts itself, so the two sources can be checked apart.
class DomainMembershipTest : public clitest::TempRootTest {
 protected:
  DomainMembershipTest() : TempRootTest("qn-cli-member") {}
  void SetUp() override {
    TempRootTest::SetUp();
    // A failed assertion in the base SetUp() returns only from that function, so it has to be
    // looked for here.
    if (HasFatalFailure()) return;
    std::filesystem::create_directories(root_ + "/var/qn/run/moxad");
    // Ports 1 and 2 take no connection: the other moxads do not answer.
    writeFile("var/qn/cfg/domain",
              "version 1\ncluster Alpha\nlocal 1\nnode 1 0x11 n1 127.0.0.1\n"
              "node 2 0x22 n2 127.0.0.1 1\nnode 3 0x33 n3 127.0.0.1 2\n");
    // This node's moxad answers on its control socket.
    control_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(control_, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = root_ + "/var/qn/run/moxad/control";
    // Strictly less leaves room for the terminating zero, which the copy of size() + 1 bytes
    // includes.
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::bind(control_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Nothing calls accept(): the kernel completes connections to a listening socket by itself and
    // queues them in the backlog.
    ASSERT_EQ(::listen(control_, 8), 0);
  }
  // Kept out of SetUp() so that a test can also run without a server. Node numbers, ids and names
  // repeat those of the domain file.
  void startTarn() {
    tarn::TarnServerConfig config;
    config.clusterName = "Alpha";
    config.local = tarn::TarnNode{1, 0x11, "n1"};
    config.nodes = {{1, 0x11, "n1"}, {2, 0x22, "n2"}, {3, 0x33, "n3"}};
    config.membership = &membership_;
    config.membershipFallback = false;
    server_ = std::make_unique<tarn::TarnServer>(config);
    std::string error;
    ASSERT_TRUE(server_->start(&error)) << error;
  }
  void TearDown() override {
    // The server goes first because its configuration points at membership_; the root goes last,
    // after the socket in it is closed.
    server_.reset();
    if (control_ >= 0) ::close(control_);
    TempRootTest::TearDown();
  }
  using Result = clitest::CommandResult;
  // Runs the command inside the test process, where the server started by startTarn() lives too.
  Result status(std::vector<std::string> args) {
    args.insert(args.begin(), "status");
    return clitest::runInProcess(runDomain, args);
  }

  int control_ = -1;
  // Node 3 is left out of the members, which is why the test expects it offline.
  FixedMembership membership_{tarn::MembershipView{{1, 2}, true, true}};
  std::unique_ptr<tarn::TarnServer> server_;
};

TEST_F(DomainMembershipTest, ShowsMembershipAndQuorum) {
  startTarn();
  Result r = status({});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("Quorum:      0 (has quorum)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Member (OpState)"), std::string::npos) << r.out;
  for (const auto& [node, state] : std::vector<std::pair<std::string, std::string>>{
           {"n1", "1 (online)"}, {"n2", "1 (online)"}, {"n3", "2 (offline)"}}) {
    // A row is found by its number, six spaces and the name: for "n2" the last character gives 2,
    // so the search is for a line starting "2      n2".
    const std::size_t row = r.out.find("\n" + std::to_string(node.back() - '0') + "      " + node);
    ASSERT_NE(row, std::string::npos) << node << " in\n" << r.out;
    // row is the position of the newline before the line, so row + 1 starts the text and the
    // length stops short of the next newline.
    const std::string line = r.out.substr(row + 1, r.out.find('\n', row + 1) - row - 1);
    EXPECT_NE(line.find(state), std::string::npos) << line;
  }

  r = status({"--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  const nlohmann::json j = nlohmann::json::parse(r.out);
  // Zero is the good state here, matching "has quorum" in the text output, so it must not be read
  // as false.
  EXPECT_EQ(j.at("quorumState"), 0);
  EXPECT_EQ(j.at("quorate"), true);
  ASSERT_EQ(j.at("nodes").size(), 3u);
  EXPECT_EQ(j.at("nodes").at(0).at("member"), true);
  // Node 2 is a member although its moxad does not answer: membership and the probe are reported
  // independently.
  EXPECT_EQ(j.at("nodes").at(1).at("member"), true);
  EXPECT_EQ(j.at("nodes").at(1).at("answers"), false) << "n2's moxad does not answer the probe";
  EXPECT_EQ(j.at("nodes").at(2).at("member"), false);
  EXPECT_EQ(j.at("nodes").at(2).at("opState"), 2);
}

// Without this node's Tarn the membership is unknown, and says why.
TEST_F(DomainMembershipTest, UnknownMembershipSaysWhy) {
  // startTarn() is not called. The command still exits 0, and unknown values are null rather than
  // false, which would claim that the node is no member.
  const Result r = status({"--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  const nlohmann::json j = nlohmann::json::parse(r.out);
  EXPECT_TRUE(j.at("quorumState").is_null());
  EXPECT_TRUE(j.at("nodes").at(0).at("member").is_null());
  EXPECT_FALSE(j.at("membershipUnknown").get<std::string>().empty());
  const Result text = status({});
  EXPECT_NE(text.out.find("Quorum:      unknown ("), std::string::npos) << text.out;
}

}  // namespace
}  // namespace moxa_cli

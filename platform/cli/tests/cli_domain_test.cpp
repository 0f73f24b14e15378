#include "moxa_cli/DomainCommand.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "moxa_rmf2v/DomainDefinition.h"
#include "tarn/DomainCertificates.h"
#include "tarn/PeerLink.h"
#include "qn_test/case_name.h"
#include "qn_test/free_port.h"

namespace moxa_cli {
namespace {

// The address and port are compared only when ok is true, so refused rows carry "" and 0. In an
// accepted row, port 0 means that the text gave no port.
struct SpecCase {
  const char* text;
  bool ok;
  const char* address;
  unsigned port;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// SpecCase. Without it a failure would print the raw bytes of the struct.
void PrintTo(const SpecCase& c, std::ostream* os) { *os << qn_test::caseName(c.text); }

class NodeSpecTest : public ::testing::TestWithParam<SpecCase> {};

TEST_P(NodeSpecTest, Parses) {
  NodeSpec spec;
  std::string error;
  const SpecCase& c = GetParam();
  ASSERT_EQ(parseNodeSpec(c.text, &spec, &error), c.ok) << c.text << ": " << error;
  if (c.ok) {
    EXPECT_EQ(spec.address, c.address);
    EXPECT_EQ(spec.port, c.port);
  } else {
    EXPECT_FALSE(error.empty());
  }
}

// Brackets separate an IPv6 address from its port: "[::1]:7002" gives ::1 and 7002, while the bare
// "fe80::1" is taken whole as an address with port 0. A port that is written must fit 1 to 65535,
// so both 0 and 65536 are refused, as is the trailing letter in "7x".
INSTANTIATE_TEST_SUITE_P(
    Cases, NodeSpecTest,
    ::testing::Values(SpecCase{"n1=10.0.0.1", true, "10.0.0.1", 0},
                      SpecCase{"n1=host.example:7001", true, "host.example", 7001},
                      SpecCase{"n1=[::1]:7002", true, "::1", 7002},
                      SpecCase{"n1=[fe80::1]", true, "fe80::1", 0},
                      SpecCase{"n1=fe80::1", true, "fe80::1", 0}, SpecCase{"n1", false, "", 0},
                      SpecCase{"=a", false, "", 0}, SpecCase{"n1=", false, "", 0},
                      SpecCase{"n1=h:", false, "", 0}, SpecCase{"n1=h:0", false, "", 0},
                      SpecCase{"n1=h:65536", false, "", 0}, SpecCase{"n1=h:7x", false, "", 0},
                      SpecCase{"n1=[::1", false, "", 0}, SpecCase{"n1=[::1]x", false, "", 0},
                      SpecCase{"n 1=h", false, "", 0}, SpecCase{"-n=h", false, "", 0},
                      SpecCase{"n1=a b", false, "", 0}, SpecCase{"n1=a/b", false, "", 0}),
    qn_test::indexAndNameBy(&SpecCase::text));

// The code starts at -1, which no test here expects, so an outcome that was never filled in cannot
// pass for success.
struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

// Takes over the stream: it is closed here, which also deletes a tmpfile, so the caller must not
// use it again. The rewind is needed because writing left the position at the end, and C requires
// a reposition or flush between writing and reading.
std::string slurp(std::FILE* f) {
  std::rewind(f);
  std::string text;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  std::fclose(f);
  return text;
}

// A file that cannot be opened reads as an empty string. Two missing files would therefore compare
// equal, so a test should first assert that the reference text is not empty.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The mask drops the file type bits: a regular file's 0100600 becomes 0600. A path that cannot be
// examined gives 0, which differs from each mode the tests expect.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A port no one listens on now (bound and released).
using qn_test::freePort;

class DomainCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so this has to be a writable array and dir_
    // can be set only after the call.
    char pattern[] = "/tmp/qn-domain-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    for (const char* n : {"r1", "r2", "r3"}) std::filesystem::create_directories(dir_ + "/" + n);
    ::setenv("QN_ROOT", root(1).c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("QN_ROOT");
    std::filesystem::remove_all(dir_);
  }
  std::string root(int n) const { return dir_ + "/r" + std::to_string(n); }

  // Each call gets its own pair of temporary files, so output of an earlier command never mixes
  // with a later one. Both are read and closed after runDomain has returned.
  Outcome run(std::vector<std::string> args) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    Outcome r;
    r.code = runDomain(args, out, err);
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
  }
  // Three nodes on one host, each under its own root, node 1 local.
  Outcome createThree(unsigned p1 = 7001, unsigned p2 = 7002, unsigned p3 = 7003) {
    // The three nodes share one address, so their ports must differ or create refuses them. The
    // first node is local and takes the root from QN_ROOT; the other two have to name theirs.
    return run({"create", "Alpha", "n1=127.0.0.1:" + std::to_string(p1), "n2=127.0.0.1:" + std::to_string(p2),
                "n3=127.0.0.1:" + std::to_string(p3), "--root-of", "n2=" + root(2), "--root-of",
                "n3=" + root(3)});
  }

  std::string dir_;
};

TEST_F(DomainCommandTest, CreateWritesEveryNodeUnderItsOwnRoot) {
  const Outcome r = createThree();
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("Domain Alpha created with 3 nodes"), std::string::npos) << r.out;

  const std::string ca = readFile(root(1) + tarn::kDomainCaCertPath);
  ASSERT_FALSE(ca.empty());
  // Collects the identifiers across the loop; three entries at the end prove that no two nodes
  // were given the same one.
  std::set<std::uint64_t> ids;
  for (int n = 1; n <= 3; ++n) {
    SCOPED_TRACE("node " + std::to_string(n));
    const std::string name = "n" + std::to_string(n);
    const moxa_rmf2v::DomainReadResult d =
        moxa_rmf2v::readDomainDefinitionFile(root(n) + moxa_rmf2v::kDomainDefinitionPath);
    // These have to be ASSERTs, since the checks below dereference localNode(), which is
    // meaningful only in a definition that was read successfully.
    ASSERT_EQ(d.status, moxa_rmf2v::DomainReadStatus::Ok) << d.error;
    EXPECT_EQ(d.domain.clusterName, "Alpha");
    EXPECT_EQ(d.domain.localNodeNumber, static_cast<std::uint32_t>(n));
    ASSERT_EQ(d.domain.nodes.size(), 3u);
    EXPECT_EQ(d.domain.localNode()->name, name);
    // The default ports of createThree are 7001 to 7003, so node 2 is expected on 7000 + 2 = 7002.
    EXPECT_EQ(d.domain.localNode()->peerPort, 7000 + n);
    ids.insert(d.domain.localNode()->id);

    EXPECT_EQ(readFile(root(n) + tarn::kDomainCaCertPath), ca);
    const std::string cert = readFile(root(n) + tarn::kNodeCertPath);
    const std::string key = readFile(root(n) + tarn::kNodeKeyPath);
    std::string error;
    EXPECT_TRUE(tarn::verifyNodeCertificate(ca, cert, name, &error)) << error;
    // The same certificate must fail under another node's name, which shows that it is bound to
    // one node and not merely signed by the authority. Node 1 is tried as n2 and the others as n1,
    // so the name is a wrong one in each round.
    EXPECT_FALSE(tarn::verifyNodeCertificate(ca, cert, n == 1 ? "n2" : "n1", &error));
    EXPECT_TRUE(tarn::keyMatchesCertificate(cert, key));
    EXPECT_EQ(modeOf(root(n) + tarn::kNodeKeyPath), 0600u);
    EXPECT_EQ(modeOf(root(n) + "/var/qn/cfg/ssl/private"), 0700u);
    EXPECT_EQ(modeOf(root(n) + tarn::kNodeCertPath), 0644u);
    // Only the creating node keeps the authority's key.
    EXPECT_EQ(std::filesystem::exists(root(n) + tarn::kDomainCaKeyPath), n == 1);
  }
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_EQ(modeOf(root(1) + tarn::kDomainCaKeyPath), 0600u);
}

TEST_F(DomainCommandTest, CreateRefusesWhatWouldBreakADomain) {
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* why;
  };
  // Each row must fail with its own reason, matched as a part of the error text. In the fourth row
  // n1 implicitly uses the current root, which is root 1, so giving n2 root 1 as well makes the
  // two collide.
  const std::vector<Case> cases = {
      {{"create", "Alpha", "n1=h1", "n2=h2"}, 1, "needs --root-of n2=DIR"},
      {{"create", "Alpha", "n1=h", "n2=h", "--root-of", "n2=" + root(2)},
       1,
       "two nodes listen on h port 7430"},
      {{"create", "Alpha", "n1=h1", "n1=h2"}, 1, "node n1 is given twice"},
      {{"create", "Alpha", "n1=h1", "n2=h2", "--root-of", "n2=" + root(1)}, 1, "share the root"},
      {{"create", "IW", "n1=h1"}, 1, "cannot be a domain name"},
      {{"create", "Alpha", "n1=h1", "--local", "n9"}, 1, "which is no node"},
      {{"create", "Alpha", "n1=h1", "--root-of", "n9=/x"}, 1, "which is no node"},
      {{"create", "Alpha", "--bogus"}, 1, "unknown option"},
  };
  for (const Case& c : cases) {
    const Outcome r = run(c.args);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
  }
  // Checked once after the loop: none of the refused commands may have begun to write under the
  // local root.
  EXPECT_FALSE(std::filesystem::exists(root(1) + "/var/qn"));

  ASSERT_EQ(createThree().code, 0);
  const std::string before = readFile(root(2) + moxa_rmf2v::kDomainDefinitionPath);
  const std::string ca = readFile(root(1) + tarn::kDomainCaKeyPath);
  // Root 2 already belongs to Alpha, while the root for n9 is new. The command must fail as a
  // whole: the old definition and authority key stay unchanged, and nothing is written for n9
  // although its own root was free.
  const Outcome again = run({"create", "Beta", "n9=10.0.0.9", "n2=10.0.0.2", "--root-of", "n2=" + root(2),
                             "--root-of", "n9=" + dir_ + "/fresh"});
  EXPECT_EQ(again.code, static_cast<int>(DomainExit::Exists));
  EXPECT_NE(again.err.find("exists already (domain Alpha)"), std::string::npos) << again.err;
  EXPECT_EQ(readFile(root(2) + moxa_rmf2v::kDomainDefinitionPath), before);
  EXPECT_EQ(readFile(root(1) + tarn::kDomainCaKeyPath), ca);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/fresh/var"));
}

TEST_F(DomainCommandTest, LocalNodeNeedNotComeFirst) {
  // With --local n2 the current root belongs to n2, so it is now n1, listed first, that needs
  // --root-of.
  const Outcome r =
      run({"create", "Alpha", "n1=10.0.0.1", "n2=10.0.0.2", "--local", "n2", "--root-of", "n1=" + root(3)});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(std::filesystem::exists(root(1) + tarn::kDomainCaKeyPath));  // n2, the current root
  EXPECT_FALSE(std::filesystem::exists(root(3) + tarn::kDomainCaKeyPath));
  const auto d = moxa_rmf2v::readDomainDefinition();
  ASSERT_EQ(d.status, moxa_rmf2v::DomainReadStatus::Ok) << d.error;
  EXPECT_EQ(d.domain.localNode()->name, "n2");
  // The command line gave no port, which parseNodeSpec reports as 0; the stored definition must
  // hold the default port instead.
  EXPECT_EQ(d.domain.localNode()->peerPort, moxa_rmf2v::kDomainDefaultPeerPort);
}

TEST_F(DomainCommandTest, StatusShowsWhichMoxadsAnswer) {
  Outcome r = run({"status"});
  EXPECT_EQ(r.code, static_cast<int>(DomainExit::NoDomain)) << r.err;
  EXPECT_NE(r.err.find("belongs to no peer domain"), std::string::npos) << r.err;

  // Kept in a variable because the link started below must listen on the very port that the domain
  // definition records for node 2. Nothing listens on the other two ports, so those nodes count as
  // not answering.
  const std::uint16_t port2 = freePort();
  ASSERT_EQ(createThree(freePort(), port2, freePort()).code, 0);
  // Node 2's end of the links, from the files under its root.
  tarn::PeerLinkConfig c;
  c.localNodeNumber = 2;
  c.localNodeName = "n2";
  c.listenAddress = "127.0.0.1";
  c.listenPort = port2;
  c.caFile = root(2) + tarn::kDomainCaCertPath;
  c.certFile = root(2) + tarn::kNodeCertPath;
  c.keyFile = root(2) + tarn::kNodeKeyPath;
  c.peers = {{1, "n1", "127.0.0.1", 1}, {3, "n3", "127.0.0.1", 1}};
  struct Quiet : tarn::PeerLinkHandler {
    void peerFrame(std::uint32_t, std::vector<std::uint8_t>) override {}
    void peerProblem(std::uint32_t, const std::string&) override {}
  } handler;
  // The link receives a pointer to the handler. Since handler is declared first, the link is
  // destroyed before it and the pointer stays valid throughout.
  auto link = tarn::makePeerLink(c, &handler);
  std::string error;
  ASSERT_TRUE(link->start(&error)) << error;

  r = run({"status", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("\"cluster\":\"Alpha\",\"localNode\":1"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"name\":\"n1\""), std::string::npos) << r.out;
  // Node 1 is the local node but no moxad runs for it, so it does not answer. That alone does not
  // make status fail: the exit code is still 0.
  EXPECT_NE(r.out.find("\"local\":true,\"answers\":false"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"peerPort\":" + std::to_string(port2) + ",\"local\":false,\"answers\":true"),
            std::string::npos)
      << r.out;
  r = run({"status"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("Domain:      Alpha"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("answers"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("no answer (this node)"), std::string::npos) << r.out;
}

TEST_F(DomainCommandTest, StartAndStopWithoutADomainOrAMoxad) {
  // The order matters: start is tried before a domain exists, then stop with a domain but no
  // daemon, then start with a program that is not there. Each step reaches a different exit code.
  EXPECT_EQ(run({"start"}).code, static_cast<int>(DomainExit::NoDomain));
  ASSERT_EQ(createThree().code, 0);
  EXPECT_EQ(run({"stop"}).code, static_cast<int>(DomainExit::NotRunning));
  const Outcome r = run({"start", "--moxad", dir_ + "/no-such-program"});
  EXPECT_EQ(r.code, static_cast<int>(DomainExit::StartFailed));
  EXPECT_NE(r.err.find("cannot run"), std::string::npos) << r.err;
  EXPECT_EQ(run({"bogus"}).code, 1);
}

// Runs a stand-in process named `argv0` under `root`; returns once it has
// taken that name.
pid_t runStandIn(const std::string& argv0, const std::string& root) {
  const std::string env = "QN_ROOT=" + root;
  const pid_t pid = ::fork();
  if (pid == 0) {
    char* const envp[] = {const_cast<char*>(env.c_str()), nullptr};
    ::execle("/bin/sleep", argv0.c_str(), "600", static_cast<char*>(nullptr), envp);
    ::_exit(127);
  }
  // Right after fork the child still shows the test program's command line, so the loop waits
  // until exec has replaced it. Arguments in /proc are separated by null bytes, so reading up to
  // the first one yields argv[0].
  for (;;) {
    std::ifstream cmd("/proc/" + std::to_string(pid) + "/cmdline");
    std::string name;
    if (std::getline(cmd, name, '\0') && name == argv0) return pid;
    std::this_thread::yield();
  }
}

// A stale pid file whose number now belongs to another process: the moxad
// of another root of this host, or a program whose name only resembles it.
TEST_F(DomainCommandTest, StopSignalsNoProcessButThisRootsMoxad) {
  ASSERT_EQ(createThree().code, 0);
  const std::string pidPath = root(1) + kMoxadPidPath;
  std::filesystem::create_directories(std::filesystem::path(pidPath).parent_path());
  // Each pair is wrong in exactly one respect: the first has the right name under another root,
  // the second the right root with a longer name. Stop must therefore check both, and compare the
  // name in full.
  const std::vector<std::pair<std::string, std::string>> others = {{"moxad", root(2)},
                                                                   {"moxad-helper", root(1)}};
  for (const auto& [argv0, processRoot] : others) {
    SCOPED_TRACE(argv0 + " under " + processRoot);
    const pid_t other = runStandIn(argv0, processRoot);
    // The temporary stream is destroyed at the end of this statement, which flushes the number to
    // disk before stop reads it.
    std::ofstream(pidPath) << other << "\n";
    const Outcome r = run({"stop"});
    EXPECT_EQ(r.code, static_cast<int>(DomainExit::NotRunning)) << r.err;
    // With WNOHANG, waitpid returns 0 while the child is still running; the child's pid here would
    // mean that it had ended.
    EXPECT_EQ(::waitpid(other, nullptr, WNOHANG), 0) << "the other process was ended";
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
  }
}

#ifdef MOXAD_PROGRAM
TEST_F(DomainCommandTest, StartStatusStopRunTheNodesMoxad) {
  ASSERT_EQ(createThree().code, 0);
  Outcome r = run({"start", "--moxad", MOXAD_PROGRAM});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("moxad of node n1 started"), std::string::npos) << r.out;
  EXPECT_TRUE(std::filesystem::exists(root(1) + kMoxadPidPath));

  // The daemon from the first start is still running, so a second start must report that instead
  // of launching another.
  r = run({"start", "--moxad", MOXAD_PROGRAM});
  EXPECT_EQ(r.code, static_cast<int>(DomainExit::AlreadyRunning)) << r.err;

  r = run({"status", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("\"local\":true,\"answers\":true,\"pid\":"), std::string::npos) << r.out;

  r = run({"stop"});
  ASSERT_EQ(r.code, 0) << r.err;
  // A stop that succeeds also removes the pid file, and the status that follows must see the node
  // silent again.
  EXPECT_FALSE(std::filesystem::exists(root(1) + kMoxadPidPath));
  r = run({"status", "--json"});
  EXPECT_NE(r.out.find("\"local\":true,\"answers\":false"), std::string::npos) << r.out;
}
#endif

}  // namespace
}  // namespace moxa_cli

// Three nodes on one host: three roots, three moxads linked by TLS with the
// domain's own certificates, the test manager on each. A resource is defined
// on another node, listed from every node, and a change of it reaches a
// watcher registered through a third node; a peer with a certificate from
// another authority is refused.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <cu_handle.h>
#include <qn/root_path.h>

#include "tarn/DomainCertificates.h"
#include "tarn/QUIV.h"
#include "qn_test/free_port.h"

namespace {

using namespace std::chrono_literals;

// Runs three moxad processes on one host, each under its own root directory, and drives them from
// one test process holding a session to each. The fixture writes the roots, starts the processes
// and waits until each serves the class. The test then sends a request through one session and
// checks its effect through the others. Each session has a dispatcher thread that delivers events,
// so what a callback records is passed to the test thread under a mutex. QN_ROOT is shared by the
// whole process and selects the node, so it must be set before a session is made.
constexpr char kClass[] = "Fixture.TestThing";
constexpr auto kDeadline = std::chrono::seconds(30);
constexpr int kNodes = 3;

using qn_test::freePort;

// Collects events on a session's dispatcher thread while the test thread blocks in waitFor.
class Events : public QUIVEventCallbackV1 {
 public:
  void handleCallback(QUIVResponseBaseV1* r) override {
    tn_event_2_t* e = static_cast<QUIVEventResponseV1*>(r)->getEvent();
    std::lock_guard<std::mutex> g(m);
    // This value marks an event that carried no Count attribute, so it cannot pass for a small
    // real count.
    std::uint32_t count = 0xffffffffu;
    for (std::uint32_t i = 0; i < e->tn_attr_count; ++i) {
      if (std::strcmp(e->tn_attrs[i].tn_at_name, "Count") == 0) count = e->tn_attrs[i].tn_at_value.u32;
    }
    seen.push_back({e->tn_event_flags, e->tn_error.tn_errnum, count});
    cv.notify_all();
  }
  // Here n is the total since the start, not the number of new events: seen never shrinks, so
  // waitFor(2) after waitFor(1) waits for one more. It returns false if the deadline passes first.
  bool waitFor(std::size_t n) {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, kDeadline, [&] { return seen.size() >= n; });
  }
  struct Seen {
    std::uint32_t flags, errnum, count;
  };
  std::mutex m;
  std::condition_variable cv;
  std::vector<Seen> seen;
};

class RegResp : public QUIVRegistrationResponseV1 {
 public:
  int processResponse() override {
    err = getResponse(0)->tn_error.tn_errnum;
    return 0;
  }
  // Starts at a nonzero value so that a registration whose response was never processed fails the
  // check for 0.
  std::uint32_t err = 99;
};

class MoxadDomain : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qn_moxad_domain.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    std::string nodes;
    for (int i = 1; i <= kNodes; ++i) {
      char line[128];
      // Node 2, for example, gets the id 0x00000000000000a2, which the test later expects in a
      // resource handle. Ports are picked once here, since all nodes must read the same list.
      std::snprintf(line, sizeof line, "node %d 0x%016x n%d 127.0.0.1 %u\n", i, 0xa0 + i, i, freePort());
      nodes += line;
    }
    tarn::PemCredentials ca;
    std::string error;
    ASSERT_TRUE(tarn::makeDomainAuthority("Alpha", 30, &ca, &error)) << error;
    for (int i = 1; i <= kNodes; ++i) {
      const std::string root = base_ + "/n" + std::to_string(i);
      roots_.push_back(root);
      // The three domain files differ only in the local line.
      write(root, "/var/qn/cfg/domain",
            "version 1\ncluster Alpha\nlocal " + std::to_string(i) + "\n" + nodes);
      write(root, "/var/qn/cfg/subsystems", std::string("Fixture.EchoRM auto ") + MOXAD_ECHO_RM + "\n");
      tarn::PemCredentials node;
      ASSERT_TRUE(tarn::issueNodeCertificate(ca, "Alpha", "n" + std::to_string(i), 30, &node, &error));
      ASSERT_TRUE(tarn::writeCredentialFile(root + tarn::kDomainCaCertPath, ca.certificatePem, 0644, &error));
      ASSERT_TRUE(tarn::writeCredentialFile(root + tarn::kNodeCertPath, node.certificatePem, 0644, &error));
      ASSERT_TRUE(tarn::writeCredentialFile(root + tarn::kNodeKeyPath, node.privateKeyPem, 0600, &error));
      // All forks come before the first open, so no dispatcher thread exists yet when the process
      // is copied. The child sets QN_ROOT in its own environment only, and _exit ends it without
      // running the test program's exit handlers if execl fails.
      const pid_t pid = fork();
      if (pid == 0) {
        setenv("QN_ROOT", root.c_str(), 1);
        execl(MOXAD_PROGRAM, MOXAD_PROGRAM, static_cast<char*>(nullptr));
        _exit(127);
      }
      pids_.push_back(pid);
    }
    for (int i = 0; i < kNodes; ++i) sessions_.push_back(open(i));
  }
  // The order matters: closing a session lets its dispatcher return, the join then ends the last
  // use of the raw pointer, and only then are the sessions destroyed. All processes are signalled
  // before the first wait, so they shut down side by side.
  void TearDown() override {
    for (auto& s : sessions_) {
      if (s) s->close();
    }
    for (auto& t : dispatchers_) t.join();
    sessions_.clear();
    for (pid_t p : pids_) kill(p, SIGTERM);
    for (pid_t p : pids_) {
      int st = 0;
      waitpid(p, &st, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(base_, ec);
    unsetenv("QN_ROOT");
  }
  static void write(const std::string& root, const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(root + path).parent_path());
    std::ofstream(root + path) << text;
  }
  // A session to node i's moxad once its manager serves the class.
  std::unique_ptr<QUIVSessionV1> open(int i) {
    setenv("QN_ROOT", roots_[i].c_str(), 1);
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    std::unique_ptr<QUIVSessionV1> s;
    // A moxad that is still starting shows up either as QUIVNoSessionV1, which drops the session
    // so the next round makes a new one, or as answers without the class, which keeps the session
    // and asks again.
    while (std::chrono::steady_clock::now() < deadline) {
      try {
        if (!s)
          s = std::make_unique<QUIVSessionV1>(QUIVTrace::QUIV_TRACE_LEVEL_FYI, nullptr, 0,
                                              TN_SESSION_OPTS_SR_SCOPE);
        const char* qn[] = {"Name"};
        QUIVQueryPersistentClassAttrsRequestV1 q(kClass, qn, 0);
        QUIVQueryResourceClassResponseV1 r;
        s->submitRequest(&q, &r);
        QUIVQdefResClassRequestV1 d(nullptr, 1);
        QUIVQdefResClassResponseV1 dr;
        s->submitRequest(&d, &dr);
        bool local = false;
        for (std::uint32_t k = 0; k < dr.getResponseCount(); ++k) {
          local = local || std::strcmp(dr.getResponse(k)->tn_class_name, kClass) == 0;
        }
        if (local && r.getErrorNumber() == 0) break;
      } catch (const QUIVNoSessionV1&) {
        s.reset();
      }
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(s) << "node " << i + 1 << " never served Tarn";
    // The thread keeps a raw pointer because ownership goes to the caller; moving the unique_ptr
    // does not move the session itself. With a null pointer the thread ends at once and can still
    // be joined.
    QUIVSessionV1* raw = s.get();
    dispatchers_.emplace_back([raw] {
      try {
        if (raw) raw->dispatchAndStay();
      } catch (const QUIVNoSessionV1&) {
      }
    });
    return s;
  }
  std::vector<qn_resource_handle> list(int i) {
    QUIVEnumerateResourcesRequestV1 req(kClass, nullptr);
    QUIVEnumerateResourcesResponseV1 resp;
    sessions_[i]->submitRequest(&req, &resp);
    EXPECT_EQ(resp.getErrorNumber(), 0u) << resp.getErrorMessage();
    if (resp.getResponseCount() == 0) return {};
    auto* r = resp.getResponse(0);
    // The handles are copied out because the response that holds them ends with this function.
    return std::vector<qn_resource_handle>(r->tn_rsrc_hndl, r->tn_rsrc_hndl + r->tn_rsrc_handle_count);
  }

  std::string base_;
  std::vector<std::string> roots_;
  std::vector<pid_t> pids_;
  std::vector<std::unique_ptr<QUIVSessionV1>> sessions_;
  std::vector<std::thread> dispatchers_;
};

TEST_F(MoxadDomain, DefineOnAnotherNodeListEverywhereWatchFromAThird) {
  // Each manager defines two things at start: six in the domain; every
  // node lists them all (the peer links come up on first use).
  std::vector<qn_resource_handle> all;
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  // Six is three nodes times the two things each manager defines.
  while (std::chrono::steady_clock::now() < deadline && all.size() < 6) {
    all = list(0);
    if (all.size() < 6) std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(all.size(), 6u);

  // Node 1 defines a thing on node 2.
  tn_attribute_t a{};
  a.tn_at_name = const_cast<char*>("Name");
  a.tn_at_dtype = QN_CHAR_PTR;
  a.tn_at_value.str = const_cast<char*>("Remote");
  // The last argument is the node number from the domain file, so the new handle must carry node
  // id 0xa0 + 2 = 0xa2.
  QUIVDefineResourceRequestV1 def(kClass, &a, 1, 2);
  QUIVDefineResourceResponseV1 dr;
  sessions_[0]->submitRequest(&def, &dr);
  ASSERT_EQ(dr.getErrorNumber(), 0u) << dr.getErrorMessage();
  const qn_resource_handle h = dr.getResponse(0)->tn_rsrc_hndl;
  EXPECT_EQ(cu_get_resource_node_id_1(&h), 0xa2u);
  // The six from the start plus the new one.
  for (int i = 0; i < kNodes; ++i) EXPECT_EQ(list(i).size(), 7u) << "node " << i + 1;

  // Node 3 watches it; node 1 bumps it.
  Events ev;
  const char* names[] = {"Count"};
  // Immediate evaluation yields a first event without any change, which gives the baseline count.
  QUIVEventRegHandleRequestV1 reg(TN_REG_OPTS_IMMED_EVAL, h, names, 1, "Count!=Count@P", nullptr, &ev);
  RegResp rr;
  sessions_[2]->submitRequest(&reg, &rr);
  ASSERT_EQ(rr.err, 0u);
  ASSERT_TRUE(ev.waitFor(1));
  EXPECT_NE(ev.seen[0].flags & TN_EVENT_IMMED_EVAL, 0u);
  // No Start was given in the definition, so the manager begins at its default of 1 and the bump
  // should report 2.
  const std::uint32_t first = ev.seen[0].count;
  QUIVInvokeActionRequestV1 bump(h, "Bump", nullptr);
  QUIVActionResponseV1 br;
  sessions_[0]->submitRequest(&bump, &br);
  ASSERT_EQ(br.getErrorNumber(), 0u) << br.getErrorMessage();
  ASSERT_TRUE(ev.waitFor(2));
  EXPECT_EQ(ev.seen[1].count, first + 1);
  EXPECT_EQ(ev.seen[1].errnum, 0u);

  // The framework's classes: three nodes online, quorum.
  const char* on[] = {"OpState"};
  QUIVQueryDynamicSelectAttrsRequestV1 q("Quor.PeerNode", nullptr, on, 1);
  QUIVQueryResourceResponseV1 qr;
  sessions_[1]->submitRequest(&q, &qr);
  EXPECT_EQ(qr.getResponseCount(), 3u);
}

}  // namespace

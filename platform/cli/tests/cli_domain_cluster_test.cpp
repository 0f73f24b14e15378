// The administrator's whole path through the moxa program: a three-node
// domain on one host made by "moxa domain create" (three roots), three
// moxads started by "moxa domain start" with the test manager on each; a
// resource defined from node 1 on node 2, listed from node 3, watched from
// node 3 while node 1 invokes its action; then "moxa domain stop". (The
// test manager keeps its resources without a registry, so it answers no
// selection query: the action goes by handle through the client classes.)
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "qn/clock.h"
#include "tarn/QUIV.h"
#include "qn_test/free_port.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

constexpr char kClass[] = "Fixture.TestThing";
constexpr int kNodes = 3;

struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

std::string readAll(int fd) {
  std::string s;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return s;
    s.append(buf, static_cast<std::size_t>(n));
  }
}

using qn_test::freePort;

// The environment with QN_ROOT set to `root`.
std::vector<std::string> environmentFor(const std::string& root) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string(*e).rfind("QN_ROOT=", 0) != 0) env.emplace_back(*e);
  }
  env.push_back("QN_ROOT=" + root);
  return env;
}

// Starts moxa with `args` under `root`; its stdout and stderr on pipes.
pid_t spawnMoxa(const std::string& root, const std::vector<std::string>& args, int* outFd, int* errFd) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<std::string> argvText = {MOXA_PROGRAM};
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envText = environmentFor(root);
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, MOXA_PROGRAM, &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  *outFd = out[0];
  *errFd = err[0];
  return pid;
}

Outcome moxa(const std::string& root, const std::vector<std::string>& args) {
  Outcome r;
  int out = -1, err = -1;
  const pid_t pid = spawnMoxa(root, args, &out, &err);
  if (pid < 0) return r;
  r.out = readAll(out);
  r.err = readAll(err);
  ::close(out);
  ::close(err);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

// The handle of "moxa rsrc mk --json" output (its six-word text).
bool handleOf(const std::string& json, qn_resource_handle* h) {
  const std::size_t at = json.find("\"handle\":\"");
  if (at == std::string::npos) return false;
  unsigned w[6];
  const char* p = json.c_str() + at + 10;
  for (unsigned& word : w) {
    while (*p == ' ') ++p;
    if (std::strncmp(p, "0x", 2) != 0) return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long v = std::strtoul(p + 2, &end, 16);
    if (errno != 0 || end == p + 2 || v > 0xffffffffUL) return false;
    word = static_cast<unsigned>(v);
    p = end;
  }
  h->header = (w[1] << 16) | w[0];
  h->id1 = w[2];
  h->id2 = w[3];
  h->id3 = w[4];
  h->id4 = w[5];
  return true;
}

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class DomainClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qn-cli-cluster-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    for (int i = 1; i <= kNodes; ++i) roots_.push_back(base_ + "/r" + std::to_string(i));
  }
  void TearDown() override {
    for (const std::string& root : roots_) moxa(root, {"domain", "stop"});
    std::filesystem::remove_all(base_);
  }
  // Polls (the moxads come up on their own time) until `done` or 60 s.
  template <class Pred>
  bool eventually(Pred done) {
    const qn::MonoTime deadline = qn::clock().now() + 60s;
    while (!done()) {
      if (qn::clock().now() >= deadline) return false;
      qn::clock().sleepFor(100ms);
    }
    return true;
  }

  std::string base_;
  std::vector<std::string> roots_;
};

TEST_F(DomainClusterTest, CreateStartDefineListWatchStop) {
  std::vector<std::string> create = {"domain", "create", "Alpha"};
  for (int i = 1; i <= kNodes; ++i) {
    create.push_back("n" + std::to_string(i) + "=127.0.0.1:" + std::to_string(freePort()));
  }
  for (int i = 2; i <= kNodes; ++i) {
    create.push_back("--root-of");
    create.push_back("n" + std::to_string(i) + "=" + roots_[i - 1]);
  }
  Outcome r = moxa(roots_[0], create);
  ASSERT_EQ(r.code, 0) << r.err;

  for (const std::string& root : roots_) {
    std::ofstream(root + "/var/qn/cfg/subsystems") << "Fixture.EchoRM auto " << MOXAD_ECHO_RM << "\n";
    r = moxa(root, {"domain", "start", "--moxad", MOXAD_PROGRAM});
    ASSERT_EQ(r.code, 0) << r.err;
  }
  // Each manager defines two things when it starts: six in the domain.
  ASSERT_TRUE(eventually([&] {
    r = moxa(roots_[0], {"rsrc", "ls", "-c", kClass, "Name", "--json"});
    return r.code == 0 && count(r.out, "\"handle\"") == 6;
  })) << r.out
      << r.err;
  r = moxa(roots_[0], {"domain", "status", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(count(r.out, "\"answers\":true"), 3u) << r.out;

  r = moxa(roots_[0], {"rsrc", "mk", "-c", kClass, "Name=Remote", "-n", "n2", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  qn_resource_handle remote{};
  ASSERT_TRUE(handleOf(r.out, &remote)) << r.out;
  r = moxa(roots_[2], {"rsrc", "ls", "-c", kClass, "Name", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(count(r.out, "\"handle\""), 7u) << r.out;
  EXPECT_EQ(count(r.out, "\"Name\":\"Remote\""), 1u) << r.out;

  // A watcher on node 3; node 1 bumps the counter; "@P" is the value before.
  int out = -1, err = -1;
  const pid_t watcher = spawnMoxa(roots_[2],
                                  {"events", "-c", kClass, "-s", "Name==\"Remote\"", "-e", "Count!=Count@P",
                                   "--immediate", "--count", "2", "--json"},
                                  &out, &err);
  ASSERT_GT(watcher, 0);
  std::FILE* lines = ::fdopen(out, "r");
  char line[4096];
  ASSERT_NE(std::fgets(line, sizeof line, lines), nullptr) << readAll(err);
  const std::string first = line;
  EXPECT_NE(first.find("\"immediate\""), std::string::npos) << first;
  const std::size_t at = first.find("\"Count\":");
  ASSERT_NE(at, std::string::npos) << first;
  const unsigned before = static_cast<unsigned>(std::strtoul(first.c_str() + at + 8, nullptr, 10));

  {
    ::setenv("QN_ROOT", roots_[0].c_str(), 1);
    QUIVSessionV1 session(QUIVTrace::QUIV_TRACE_LEVEL_NONE, nullptr, 0, TN_SESSION_OPTS_SR_SCOPE);
    QUIVInvokeActionRequestV1 bump(remote, "Bump", nullptr);
    QUIVActionResponseV1 answer;
    session.submitRequest(&bump, &answer);
    ASSERT_EQ(answer.getErrorNumber(), 0u) << answer.getErrorMessage();
    session.close();
    ::unsetenv("QN_ROOT");
  }
  ASSERT_NE(std::fgets(line, sizeof line, lines), nullptr) << readAll(err);
  EXPECT_NE(std::string(line).find("\"Count\":" + std::to_string(before + 1)), std::string::npos) << line;
  int status = 0;
  ASSERT_EQ(::waitpid(watcher, &status, 0), watcher);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << readAll(err);
  std::fclose(lines);
  ::close(err);

  for (const std::string& root : roots_) {
    r = moxa(root, {"domain", "stop"});
    EXPECT_EQ(r.code, 0) << r.err;
  }
  r = moxa(roots_[0], {"rsrc", "ls", "-c", kClass});
  EXPECT_EQ(r.code, 2) << r.err;  // no moxad to reach
}

}  // namespace

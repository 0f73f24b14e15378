// "moxa ctl" end to end: the real moxad program serves a temporary root,
// the test resource manager runs under it, and the moxa program drives it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Runs the daemon and the command-line program as separate processes and checks exit codes, output
// text and the files they leave. Each test gets its own temporary root, handed to both programs
// through QN_ROOT in the environment they inherit. A test that needs the daemon calls startMoxad()
// first, then moxa() once for each command, which blocks until the command ends and returns its
// code and both streams. After a start, waitReady() polls the status until the manager's own text
// shows up. TearDown() ends the daemon if the test has not.
extern char** environ;

namespace {

using namespace std::chrono_literals;

// The code stays -1 when the program did not exit by itself, for example when a signal ended it.
struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

// Reads until end of file, which a pipe reports only once every write end is closed. An
// interrupted read is retried; another error ends the loop and returns what has arrived so far.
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

class CliCtlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qn_cli_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("QN_ROOT", root_.c_str(), 1);
    std::filesystem::create_directories(root_ + "/var/qn/cfg");
    // The unnamed stream is flushed and closed at the end of the statement, so the file is
    // complete before a moxad can read it.
    std::ofstream(root_ + "/var/qn/cfg/domain")
        << "version 1\ncluster Alpha\nlocal 1\nnode 1 0x00000000000000a1 n1 127.0.0.1\n";
    std::ofstream(root_ + "/var/qn/cfg/subsystems") << "Fixture.EchoRM manual " << MOXAD_ECHO_RM << "\n";
  }

  void TearDown() override {
    // The daemon must be gone before its root is removed. If the test stopped it already, this
    // call returns at once.
    stopMoxad();
    unsetenv("QN_ROOT");
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  void startMoxad() {
    char* argv[] = {const_cast<char*>(MOXAD_PROGRAM), nullptr};
    ASSERT_EQ(::posix_spawn(&moxad_, MOXAD_PROGRAM, nullptr, nullptr, argv, environ), 0);
    const std::string socket = root_ + "/var/qn/run/moxad/control";
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // posix_spawn returns before the daemon listens, so the control socket's appearance is the
    // sign that it is up.
    while (!std::filesystem::exists(socket) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(std::filesystem::exists(socket));
  }

  // Returns the daemon's exit code, or -1 when none is running or a signal ended it.
  int stopMoxad() {
    if (moxad_ <= 0) return -1;
    ::kill(moxad_, SIGTERM);
    int status = 0;
    ::waitpid(moxad_, &status, 0);
    // Once reaped, the pid may be given to another process; zero keeps a second call from
    // signalling it.
    moxad_ = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Runs moxa with `args` in the folder `cwd` (the root when empty).
  Outcome moxa(std::vector<std::string> args, const std::string& cwd = "") {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(MOXA_PROGRAM));
    // The pointers refer to the strings in `args`, this function's own copy, which must stay
    // unchanged until the spawn.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    int err[2];
    // Close-on-exec keeps the pipe descriptors out of the child; the copies dup2 makes on 1 and 2
    // lose that flag and remain.
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    ::posix_spawn_file_actions_init(&fa);
    ::posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    ::posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    const std::string dir = cwd.empty() ? root_ : cwd;
    ::posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    pid_t pid = 0;
    EXPECT_EQ(::posix_spawn(&pid, MOXA_PROGRAM, &fa, nullptr, argv.data(), environ), 0);
    ::posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    Outcome r;
    // Both pipes are drained at once. Read one after the other, a child that fills the stderr pipe
    // would block while this side still waits for stdout to end.
    std::thread errReader([&] { r.err = readAll(err[0]); });
    r.out = readAll(out[0]);
    errReader.join();
    ::close(out[0]);
    ::close(err[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
  }

  // On timeout this records a failure but still returns the last outcome, so the caller's checks
  // run and show it.
  Outcome waitReady() {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    Outcome r;
    while (std::chrono::steady_clock::now() < deadline) {
      r = moxa({"ctl", "status", "Fixture.EchoRM"});
      if (r.out.find("Fixture.EchoRM serves") != std::string::npos) return r;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "never ready: " << r.out << r.err;
    return r;
  }

  std::string root_;
  pid_t moxad_ = 0;
};

TEST_F(CliCtlTest, StartStatusDumpStop) {
  startMoxad();
  Outcome r = moxa({"ctl", "start", "Fixture.EchoRM"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("Subsystem Fixture.EchoRM started (pid "), std::string::npos) << r.out;

  r = waitReady();
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("Subsystem:  Fixture.EchoRM\nState:      active\nPID:        "), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Subsystem Fixture.EchoRM is active.\n"), std::string::npos) << r.out;
  // Percent signs must come through unchanged; used as a format string, this text would lose its
  // %d and %s.
  EXPECT_NE(r.out.find("100% verbatim %d %s\n"), std::string::npos) << r.out;

  r = moxa({"ctl", "status", "Fixture.EchoRM", "--json"});
  EXPECT_EQ(r.code, 0);
  // rfind with position 0 can match only at the start, so this is a prefix test; the pid after it
  // varies.
  EXPECT_EQ(
      r.out.rfind("{\"subsystem\":\"Fixture.EchoRM\",\"result\":\"ok\",\"state\":\"active\",\"pid\":", 0), 0u)
      << r.out;
  EXPECT_NE(r.out.find("\"text\":\"Subsystem Fixture.EchoRM is active.\\nFixture.EchoRM serves"),
            std::string::npos)
      << r.out;

  // A relative file name is the administrator's, not the daemon's.
  const std::string here = root_ + "/here";
  std::filesystem::create_directories(here);
  r = moxa({"ctl", "dump", "Fixture.EchoRM", "dump.txt"}, here);
  EXPECT_EQ(r.code, 0) << r.err;
  // The command runs in `here` while the daemon does not, so the full path in the message shows
  // whose folder was used.
  EXPECT_EQ(r.out, "Query all EchoRM resources and store result in file [" + here + "/dump.txt]\n");
  EXPECT_TRUE(std::filesystem::exists(here + "/dump.txt"));
  r = moxa({"ctl", "diag", "Fixture.EchoRM", here + "/diag.txt"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(std::filesystem::exists(here + "/diag.txt"));

  r = moxa({"ctl", "trace", "Fixture.EchoRM", "detail", "_TRM:Info=4"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Trace setting of Fixture.EchoRM set: _TRM:Info=4\n");
  r = moxa({"ctl", "trace", "Fixture.EchoRM", "detail", "=bad="});
  EXPECT_EQ(r.code, 7);
  EXPECT_NE(r.err.find("Trace setting \"=bad=\" is not valid.\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("moxa ctl trace: The subsystem did not carry out the request.\n"), std::string::npos);
  EXPECT_EQ(moxa({"ctl", "trace", "Fixture.EchoRM", "on", "3"}).code, 0);
  EXPECT_EQ(moxa({"ctl", "trace", "Fixture.EchoRM", "off"}).code, 0);

  EXPECT_EQ(moxa({"ctl", "start", "Fixture.EchoRM"}).code, 5);

  r = moxa({"ctl", "stop", "Fixture.EchoRM"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Subsystem Fixture.EchoRM stopped: exit code 0.\n");

  r = moxa({"ctl", "stop", "Fixture.EchoRM"});
  EXPECT_EQ(r.code, 4);
  EXPECT_EQ(r.err, "Subsystem Fixture.EchoRM is not active.\nmoxa ctl stop: The subsystem is not active.\n");

  r = moxa({"ctl", "status", "Fixture.EchoRM", "--json"});
  EXPECT_EQ(r.code, 0);
  // A stopped subsystem is still a successful query: the pid turns null and the last exit code is
  // kept.
  EXPECT_NE(r.out.find("\"state\":\"stopped\",\"pid\":null,\"restarts\":0,\"failures\":0,\"lastExitCode\":0"),
            std::string::npos)
      << r.out;

  r = moxa({"ctl", "status", "Fixture.Other"});
  EXPECT_EQ(r.code, 3);
  EXPECT_NE(r.err.find("moxa ctl status: The subsystem is not defined on this node."), std::string::npos);
  r = moxa({"ctl", "status", "Fixture.Other", "--json"});
  EXPECT_EQ(r.code, 3);
  EXPECT_NE(r.out.find("\"result\":\"unknown-subsystem\""), std::string::npos) << r.out;

  // Checked here because TearDown() ignores the daemon's exit code.
  EXPECT_EQ(stopMoxad(), 0);
}

TEST_F(CliCtlTest, MoxadStopsItsSubsystemsWhenItEnds) {
  startMoxad();
  ASSERT_EQ(moxa({"ctl", "start", "Fixture.EchoRM"}).code, 0);
  Outcome r = moxa({"ctl", "status", "Fixture.EchoRM", "--json"});
  const std::size_t at = r.out.find("\"pid\":");
  ASSERT_NE(at, std::string::npos);
  char* end = nullptr;
  // The key "pid": is six characters long, so at + 6 is where its value begins. For null, strtol
  // consumes nothing and `end` stays there, which the next check catches.
  const long number = std::strtol(r.out.c_str() + at + 6, &end, 10);
  ASSERT_NE(end, r.out.c_str() + at + 6) << r.out;
  const auto pid = static_cast<pid_t>(number);
  // kill() with pid 0 would address the test's own process group and succeed, so the probe below
  // needs a positive pid.
  ASSERT_GT(pid, 0);
  EXPECT_EQ(stopMoxad(), 0);
  // Signal 0 delivers nothing and only asks whether the process exists.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_FALSE(std::filesystem::exists(root_ + "/var/qn/run/moxad/control"));
  r = moxa({"ctl", "status", "Fixture.EchoRM"});
  EXPECT_EQ(r.code, 8);
  EXPECT_NE(r.err.find("The subsystem controller (moxad) cannot be reached"), std::string::npos) << r.err;
}

// No daemon is started: these cases end in the argument handling. Help that was asked for exits 0,
// missing or wrong arguments exit 1.
TEST_F(CliCtlTest, UsageAndUnknownSubcommand) {
  Outcome r = moxa({});
  EXPECT_EQ(r.code, 1);
  r = moxa({"bogus", "ls"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("moxa: unknown subcommand \"bogus\""), std::string::npos);
  r = moxa({"ctl", "--help"});
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("usage: moxa ctl start  SUBSYSTEM"), std::string::npos);
}

}  // namespace

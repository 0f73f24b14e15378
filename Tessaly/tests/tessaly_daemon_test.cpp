// The program Quor.Tessalyd and its init thread.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <moxa_base/CDaemon.h>
#include <qn/clock.h>

#include "tessaly/TessalyDaemon.h"
#include "tessaly/TessalyMessages.h"
#include "tessaly/TessalyRmcp.h"

namespace {

using namespace tessaly;

// Runs the daemon program as a child process, and drives TessalyDaemon inside the test for its
// init thread and its requests. The tests on TessalyInitThread get a temporary QN_ROOT with a
// one-node domain file, while the program test gives its child a root without one. The init thread
// is stepped by a virtual clock and held back by NeverReady. The dump tests send request 776 and
// compare the reply, the files and their modes.
TEST(TessalyProgram, OutsideAnyDomainItEndsAtOnceWith255) {
  char tmpl[] = "/tmp/tessaly_program_test.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The variable is set in the child only, so the test program's own environment stays as it is.
  if (pid == 0) {
    setenv("QN_ROOT", root.c_str(), 1);
    execl(TESSALYD_PROGRAM, TESSALYD_PROGRAM, static_cast<char*>(nullptr));
    // Reached only when execl fails. 127 cannot be mistaken for the expected 255, and _exit keeps
    // the child from running the test program's exit handlers.
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 255);
  // Read after waitpid, when the child can no longer write to its trace.
  std::ifstream in(root + "/var/qn/IW/log/tn/Quor.Tessaly/trace");
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_NE(s.str().find("_TYD:Info 1 1 id"), std::string::npos) << s.str();
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}

// Answers -1 to each readiness question, which keeps the init thread waiting, and counts the
// questions.
class NeverReady : public TessalyVerUpd {
 public:
  int readiness(int) override {
    asked.fetch_add(1);
    return -1;
  }
  std::uint64_t getGroupLeaderNodeId() override { return 0; }
  bool isGroupMember(std::uint32_t) override { return false; }
  // A reference to the test's counter, so that objects made for different suffixes add to one
  // count. The counter must outlive them.
  std::atomic<int>& asked;
  explicit NeverReady(std::atomic<int>& a) : asked(a) {}
};

class TessalyInitThread : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tessaly_init_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("QN_ROOT", root_.c_str(), 1);
    std::filesystem::create_directories(root_ + "/var/qn/cfg");
    // The temporary stream closes at the end of the statement, so the domain file is complete
    // before a daemon is made.
    std::ofstream(root_ + "/var/qn/cfg/domain")
        << "version 1\ncluster tydom\nlocal 1\nnode 1 0xa1 n1 127.0.0.1\n";
    makeTessalyTrace();
  }
  void TearDown() override {
    unsetenv("QN_ROOT");
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  std::string root_;
};

TEST_F(TessalyInitThread, AStopDuringTheReadinessWaitEndsTheWaitAndTheClassesStillCome) {
  // Put in place before the init thread starts, so that the thread's sleeps depend on the test and
  // not on real time.
  qn::ScopedVirtualClock vc;
  auto* daemon =
      new TessalyDaemon(kTessalyName, kTraceFileSize, kTraceSpace, kDefaultTraceSpec, kMaxTraceSpec, 1);
  std::atomic<int> asked{0};
  daemon->setVerUpdFactory([&](TessalyRmcp*, const moxa_rmf::RMClassDef*, const char* suffix) {
    EXPECT_TRUE(std::string(suffix) == "-Appl" || std::string(suffix) == "-IP") << suffix;
    return std::make_unique<NeverReady>(asked);
  });
  auto* rmcp = new TessalyRmcp(kTessalyName, 1, nullptr, 0, 2);
  daemon->startInitThread(rmcp);
  // The init thread asks, then sleeps a second on the virtual clock: each
  // second moved on is one more question once it has had its turn.
  ASSERT_TRUE(vc->waitForWaiters(1));
  // The first question comes without any advance and the second after one second has passed. The
  // limit of 100 rounds lets a stuck thread fail the test rather than hang it.
  for (int i = 0; i < 100 && asked.load() < 2; ++i) {
    vc->advance(std::chrono::seconds(1));
    vc->waitIdle();
  }
  EXPECT_GE(asked.load(), 2);
  EXPECT_FALSE(daemon->classesStarted());
  EXPECT_EQ(gpRmcp.load(), rmcp);
  daemon->stopExecution(0);
  // The init thread sees the stop, makes the classes and ends; time moves on
  // a second at a time for whatever it still waits on.
  for (int i = 0; i < 100 && !daemon->initThreadDone(); ++i) {
    vc->advance(std::chrono::seconds(1));
    vc->waitIdle();
  }
  EXPECT_TRUE(daemon->initThreadDone());
  // The control point is a separate object: it outlives the daemon, is examined below and is
  // deleted by the test.
  delete daemon;
  // After the stop the init thread went on: the watch, the class and the
  // command service exist.
  EXPECT_NE(rmcp->getActiveZenorVersion(), nullptr);
  EXPECT_NE(rmcp->findRccpByName(kApplicationClassName), nullptr);
  EXPECT_TRUE(rmcp->isStarted());
  delete rmcp;
  // Deleting the control point also clears the global pointer to it.
  EXPECT_EQ(gpRmcp.load(), nullptr);
}

// Joins the pieces of a reply into one string, so a search also finds text that was sent in
// several parts. It accepts every piece.
class RecordingSink : public moxa_base::DaeReplySink {
 public:
  bool reply(std::string_view text) override {
    text_.append(text);
    return true;
  }
  std::string text_;
};

// A file that cannot be opened gives an empty string, just as an empty file does.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// lstat looks at a link itself and not at its target. The result is the permission bits with
// setuid, setgid and sticky, or 0 if the path cannot be examined.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The dump follows the recovery daemon's rule for its files, and a refused
// one is said in the reply (the words moxa ctl turns into its exit code for
// a refused file), never answered as stored. Each refused target is left
// as it was.
TEST_F(TessalyInitThread, ARefusedDumpFileIsNamedInTheReplyAndLeftAsItWas) {
  TessalyDaemon daemon(kTessalyName, kTraceFileSize, kTraceSpace, kDefaultTraceSpec, kMaxTraceSpec, 1);
  const std::string victim = root_ + "/victim";
  std::ofstream(victim) << "keep";
  // Set explicitly, so that the mode compared at the end does not depend on the umask.
  ASSERT_EQ(::chmod(victim.c_str(), 0644), 0);
  ASSERT_EQ(::symlink(victim.c_str(), (root_ + "/link").c_str()), 0);
  ASSERT_EQ(::link(victim.c_str(), (root_ + "/hardlink").c_str()), 0);
  const std::string fifo = root_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string readFifo = root_ + "/read-fifo";
  ASSERT_EQ(::mkfifo(readFifo.c_str(), 0600), 0);
  // With a reader present a writer could open this pipe at once, so the refusal has to come from
  // the file type. The other pipe has no reader, where a plain open for writing would block.
  const int reader = ::open(readFifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  struct Case {
    std::string path;
    std::string why;
  };
  std::vector<Case> cases = {
      {root_ + "/link", "it is a symbolic link"},
      {root_ + "/hardlink", "hard links"},
      {fifo, "it is not a regular file"},
      {readFifo, "it is not a regular file"},
      {"/proc/self/comm", "it is on a proc file system"},
  };
  const std::string attr = "/sys/class/net/lo/mtu";
  // The sysfs case is added only for root and where the attribute exists.
  const bool haveAttr = std::filesystem::exists(attr) && ::geteuid() == 0;
  const std::string attrValue = haveAttr ? slurp(attr) : "";
  const mode_t attrMode = haveAttr ? modeOf(attr) : 0;
  if (haveAttr) cases.push_back({attr, "it is on a sysfs file system"});
  const std::string theirs = root_ + "/theirs";
  std::ofstream(theirs) << "theirs";
  // Giving a file away needs root. Root could write to it all the same, so the refusal must come
  // from the owner check and not from the file's permissions.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    cases.push_back({theirs, "another user"});
  }
  const std::string comm = slurp("/proc/self/comm");
  for (const Case& c : cases) {
    RecordingSink sink;
    moxa_base::DaeRequest r;
    r.request = 776;
    // The request only points at the path and carries its length separately; the case must stay
    // alive during the call.
    r.parm3 = c.path.c_str();
    r.parm3Size = static_cast<std::int32_t>(c.path.size());
    // A refused file still answers 0, so the text of the reply is the only sign of it.
    EXPECT_EQ(daemon.dispatchRequest(r, sink), 0) << c.path;
    const std::string said = "Could not open file for writing [" + c.path + "]: ";
    const std::size_t at = sink.text_.find(said);
    ASSERT_NE(at, std::string::npos) << c.path << ": " << sink.text_;
    // The search starts at the message for this path, so the reason cannot be matched in earlier
    // text.
    EXPECT_NE(sink.text_.find(c.why, at), std::string::npos) << c.path << ": " << sink.text_;
    EXPECT_NE(sink.text_.find("Dump written to ["), std::string::npos) << sink.text_;
  }
  ::close(reader);
  // Writing through the symbolic link or the hard link would have changed this one file.
  EXPECT_EQ(slurp(victim), "keep");
  EXPECT_EQ(modeOf(victim), 0644u);
  EXPECT_EQ(slurp(theirs), "theirs");
  EXPECT_EQ(slurp("/proc/self/comm"), comm);
  if (haveAttr) {
    EXPECT_EQ(slurp(attr), attrValue);
    EXPECT_EQ(modeOf(attr), attrMode);
  }
  // A file that may be written: the reply names it as stored, nothing more.
  RecordingSink sink;
  const std::string fresh = root_ + "/fresh";
  moxa_base::DaeRequest r;
  r.request = 776;
  r.parm3 = fresh.c_str();
  r.parm3Size = static_cast<std::int32_t>(fresh.size());
  EXPECT_EQ(daemon.dispatchRequest(r, sink), 0);
  EXPECT_NE(sink.text_.find("store result in file [" + fresh + "]"), std::string::npos) << sink.text_;
  EXPECT_EQ(sink.text_.find("Could not open"), std::string::npos) << sink.text_;
  // A dump file that the daemon creates is readable and writable by its owner only.
  EXPECT_EQ(modeOf(fresh), 0600u);
}

TEST_F(TessalyInitThread, Requests776And777AnswerZeroAndOthersGoToTheFramework) {
  TessalyDaemon daemon(kTessalyName, kTraceFileSize, kTraceSpace, kDefaultTraceSpec, kMaxTraceSpec, 1);
  const std::string path = root_ + "/dump776";
  EXPECT_EQ(daemon.otherRequest(777, 0, 0, nullptr, 0), 0);
  // Before any control point: the file is made and stays empty.
  EXPECT_EQ(daemon.otherRequest(776, 0, 0, path.c_str(), static_cast<int>(path.size())), 0);
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
  // A number the daemon does not handle itself gets the framework's nonzero answer.
  EXPECT_NE(daemon.otherRequest(775, 0, 0, nullptr, 0), 0);
}

}  // namespace

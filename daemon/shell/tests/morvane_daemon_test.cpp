/*
 * Drives the daemon object through its request dispatcher and compares the reply text and the
 * files it leaves behind. Each fixture test gets its own temporary root, and a fake core stands in
 * for the cluster state once a test stores it in gpZenorCore. Request 776 dumps the core's lists
 * and request 777 asks for an engine diagnosis, which also needs the master role, gpWEXA and the
 * gWEXAQ flag. Stopping and failed initialisation end the process, so they run as death tests in a
 * child.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "morvane/shell/CoreSeam.h"
#include "morvane/shell/DaemonTrace.h"
#include "morvane/shell/MorvaneDaemon.h"
#include "morvane/shell/WEXAQ.h"
#include "ZenorPublisher.h"
#include "moxa_base/CDaemon.h"

namespace fs = std::filesystem;

namespace {

// Replies are appended, so an answer sent in several pieces is compared as one string. Returning
// true reports each piece as delivered.
class RecordingSink : public moxa_base::DaeReplySink {
 public:
  bool reply(std::string_view text) override {
    text_.append(text);
    return true;
  }
  std::string text_;
};

// joined and master start false and are set by the tests; both lock holders are 0, which the dump
// prints as thread ID 0.
class FakeCore : public ZenorCoreView {
 public:
  bool isJoined() const override { return joined; }
  Provider* getProvider() override { return &provider; }
  bool isMaster() const override { return master; }
  pthread_t zenorLockHolder() const override { return 0; }
  pthread_t objectLockHolder() const override { return 0; }
  // The entries cover the forms of a dump line: a group with an invalid count of 2, two
  // relationships of the same name that must both be listed, a joined node, and a node without a
  // name that is printed as '(null)'. The remaining lists are empty and still get their heading
  // with a total of 0.
  std::vector<DumpEntry> dumpEntries(DumpList list) const override {
    switch (list) {
      case kResourceGroups:
        return {{"rg1", true, 2, false}};
      case kRelationships:
        return {{"DependsOn/IfOnline"}, {"DependsOn/IfOnline"}};
      case kNodes:
        return {{"n1", true, 0, true}, {"", false, 0, false}};
      default:
        return {};
    }
  }
  bool joined = false;
  bool master = false;
  Provider provider;
};

// A temporary node root outside any domain, the daemon object on it.
class MorvaneDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/morvane_daemon_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // QN_ROOT must be set before the daemon is built, because its trace files are created under
    // that root during construction.
    setenv("QN_ROOT", root_.c_str(), 1);
    daemon_ = std::make_unique<MorvaneDaemon>("Quor.Morvane", 0x10000, 0x20000, "", "");
  }
  void TearDown() override {
    // The core pointer is cleared first since it points into this fixture. The daemon goes before
    // its root folder is removed, so it is not left working on deleted files.
    gpZenorCore.store(nullptr);
    daemon_.reset();
    unsetenv("QN_ROOT");
    fs::remove_all(root_);
  }
  // Sends one request and returns the collected reply. Empty data is passed as a null pointer with
  // size 0, and the size leaves out the terminating zero. The pointer refers to the caller's
  // string, which outlives the call.
  std::string request(short code, const std::string& data) {
    RecordingSink sink;
    moxa_base::DaeRequest r;
    r.request = code;
    r.parm3 = data.empty() ? nullptr : data.c_str();
    r.parm3Size = static_cast<std::int32_t>(data.size());
    EXPECT_EQ(daemon_->dispatchRequest(r, sink), 0);
    return sink.text_;
  }
  static std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string root_;
  std::unique_ptr<MorvaneDaemon> daemon_;
  FakeCore core_;
};

TEST_F(MorvaneDaemonTest, ExtraTraceFilesUnderTheClusterFolder) {
  EXPECT_TRUE(fs::exists(root_ + "/var/qn/IW/log/tn/Quor.Morvane/trace_summary"));
  EXPECT_TRUE(fs::exists(root_ + "/var/qn/IW/log/tn/Quor.Morvane/trace_pub"));
}

TEST_F(MorvaneDaemonTest, RequestsBeforeTheCoreObjectAreNotReady) {
  // gpZenorCore is still null here, so both requests must give the same text, and the dump file
  // must not even be created.
  EXPECT_EQ(request(776, root_ + "/dump"), MorvaneDaemon::kNotReadyText);
  EXPECT_EQ(request(777, root_ + "/diag"), MorvaneDaemon::kNotReadyText);
  EXPECT_FALSE(fs::exists(root_ + "/dump"));
}

TEST_F(MorvaneDaemonTest, DumpWritesTheLists) {
  gpZenorCore.store(&core_);
  std::string path = root_ + "/dump.txt";
  EXPECT_EQ(request(776, path), "Query all Morv resources and store result in file [" + path + "]\n");
  EXPECT_EQ(slurp(path),
            "List pending mutexes:\n"
            "Update Control Thread ID: 0\n"
            "ZENOR lock ID (itsZENORLock): 0\n"
            "ZENOR object lock ID (its_Lock): 0\n"
            "\nTotal entries in Managed Resource list 0\n"
            "\nTotal entries in Resource Group list 1\n"
            "Name: 'rg1' : Invalid Count: 2 \n"
            "\nTotal entries in Equivalency list 0\n"
            "\nTotal entries in Relationship list 2\n"
            "Name: 'DependsOn/IfOnline' \n"
            "Name: 'DependsOn/IfOnline' \n"
            "\nTotal entries in Node list 2\n"
            "Node Name: 'n1' - has joined\n"
            "Node Name: '(null)' - has not yet joined\n"
            "\n");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // A dump lists cluster internals, so the file must be readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(MorvaneDaemonTest, DumpNeverFollowsALink) {
  gpZenorCore.store(&core_);
  std::string target = root_ + "/victim";
  { std::ofstream(target) << "keep"; }
  std::string link = root_ + "/link";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  // With the link refused the lists go to standard output, which is captured to show that the dump
  // was redirected and not lost.
  testing::internal::CaptureStdout();
  request(776, link);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(slurp(target), "keep");
  EXPECT_NE(out.find("List pending mutexes:"), std::string::npos);
}

// The lists go to the daemon's own output instead, and the reply says
// that the file was refused, why, and where the lists went.
TEST_F(MorvaneDaemonTest, DumpIntoAKernelFileIsRefusedAndSaysWhereItWent) {
  gpZenorCore.store(&core_);
  const std::string before = slurp("/proc/self/comm");
  testing::internal::CaptureStdout();
  const std::string reply = request(776, "/proc/self/comm");
  char target[4096];
  // This must run while the capture is active, because descriptor 1 then leads to the capture's
  // temporary file, the place the reply has to name. readlink adds no terminating zero, so the
  // string is later built from n.
  const ssize_t n = readlink("/proc/self/fd/1", target, sizeof target - 1);
  const std::string out = testing::internal::GetCapturedStdout();
  // Checked before n is cast to an unsigned length: a failed readlink gives -1, which would turn
  // into a huge size.
  ASSERT_GT(n, 0);
  EXPECT_EQ(reply,
            "Could not open file for writing [/proc/self/comm]: it is on a proc file system\n"
            "Dump written to [" +
                std::string(target, static_cast<std::size_t>(n)) + "] instead\n");
  EXPECT_NE(out.find("List pending mutexes:"), std::string::npos);
  EXPECT_EQ(slurp("/proc/self/comm"), before);
}

TEST_F(MorvaneDaemonTest, DumpWithoutANameGoesToTheWorkingFolder) {
  gpZenorCore.store(&core_);
  const fs::path here = fs::current_path();
  // The default name is relative, so the working folder is moved into the temporary root, where
  // TearDown removes the file. It is moved back before the checks, so later tests start from the
  // usual folder.
  fs::current_path(root_);
  const std::string reply = request(776, "");
  fs::current_path(here);
  EXPECT_EQ(reply, "Query all Morv resources and store result in file [-no file-]\n");
  EXPECT_NE(slurp(root_ + "/-no file-").find("List pending mutexes:"), std::string::npos);
}

TEST_F(MorvaneDaemonTest, DiagnosisIntoARefusedFileWritesNothing) {
  gpZenorCore.store(&core_);
  core_.master = true;
  ZENOR_WEXA bridge;
  gpWEXA = &bridge;
  // Master role, bridge and flag are all in place, so the refused file is the one thing left that
  // can stop the diagnosis.
  gWEXAQ.store(true);
  const std::string link = root_ + "/link";
  // The link dangles: its target does not exist, so an open that followed it would create the
  // victim, and the check below would find it.
  ASSERT_EQ(symlink((root_ + "/victim").c_str(), link.c_str()), 0);
  EXPECT_EQ(request(777, link), "Query all engine resources and store result in file [" + link +
                                    "]\nCould not open file for writing [" + link +
                                    "]: it is a symbolic link\n");
  EXPECT_FALSE(fs::exists(root_ + "/victim"));
  // The bridge is a local object, so the flag and the pointer are reset before it goes out of
  // scope.
  gWEXAQ.store(false);
  gpWEXA = nullptr;
}

TEST_F(MorvaneDaemonTest, DiagnosisRefusals) {
  gpZenorCore.store(&core_);
  gWEXAQ.store(true);
  // The flag is already set here, so the missing master role alone causes this refusal. The second
  // half turns it round: master, but with the flag off.
  EXPECT_EQ(request(777, root_ + "/d"), "Command can be run only on ZAL master node\n");
  core_.master = true;
  gWEXAQ.store(false);
  EXPECT_EQ(request(777, root_ + "/d"), "Engine not ready\n");
  EXPECT_FALSE(fs::exists(root_ + "/d"));
}

TEST_F(MorvaneDaemonTest, DiagnosisWritesThroughTheBridge) {
  gpZenorCore.store(&core_);
  core_.master = true;
  ZENOR_WEXA bridge;
  gpWEXA = &bridge;
  gWEXAQ.store(true);
  std::string path = root_ + "/diag";
  // The success text ends without a newline, unlike the refusals.
  EXPECT_EQ(request(777, path),
            "Query all engine resources and store result in file [" + path + "]\nResults stored");
  EXPECT_TRUE(fs::exists(path));
  gWEXAQ.store(false);
  gpWEXA = nullptr;
}

TEST_F(MorvaneDaemonTest, OtherRequestsGoToTheBase) {
  RecordingSink sink;
  moxa_base::DaeRequest r;
  // 900 is a code that the base class does not know either, so its unsupported result shows that
  // the request was passed on.
  r.request = 900;
  EXPECT_EQ(daemon_->dispatchRequest(r, sink), moxa_base::DAE_RC_UNSUPPORTED);
}

TEST_F(MorvaneDaemonTest, StopBeforeTheCoreObjectStopsThePublisherAndExitsZero) {
  // In this style the child runs the test binary again from the start instead of going on from a
  // fork, which matters in a process that may have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ZenorPublisher pub(nullptr);
        gpPubM = &pub;
        core_.joined = false;
        daemon_->stopNormal();
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(MorvaneDaemonTest, OutsideAnyDomainTheInitThreadEndsWith255) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The temporary root holds no domain, so initialisation must end the process with 255 instead of
  // returning.
  EXPECT_EXIT(daemon_->mainInitThread(nullptr), ::testing::ExitedWithCode(255), "");
}

}  // namespace

namespace {

TEST_F(MorvaneDaemonTest, DumpNeverWritesIntoAFifo) {
  gpZenorCore.store(&core_);
  std::string fifo = root_ + "/fifo";
  // The FIFO has no reader, so the daemon has to notice what it is without a blocking open.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  testing::internal::CaptureStdout();
  request(776, fifo);  // must neither hang nor write into the pipe
  EXPECT_NE(testing::internal::GetCapturedStdout().find("List pending mutexes:"), std::string::npos);
}

}  // namespace

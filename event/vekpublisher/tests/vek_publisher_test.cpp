// VEKPublisher as the recovery daemon runs it: the event-server plug-in,
// loaded by a publisher module, starts the program and writes the event rows
// into its pipe; the program sends their texts to the event-server stand-in
// on loopback, or buffers them while the server is away.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "publisher/PubData.h"
#include "publisher/PubExternal.h"
#include "publisher/PubModule.h"
#include "publisher/pub_msg.h"
#include "qn/eventd/event_server.h"

namespace {

namespace fs = std::filesystem;
using qn::eventd::EventServer;
using qn::eventd::Mode;
using Clock = std::chrono::steady_clock;

constexpr char kConfig[] = "/etc/Sarvo/vek/VEKPublisher.conf";
constexpr char kLibrary[] = "/usr/sbin/moxa/lib/libVEKPublisher.so";
constexpr char kBuffer[] = "/var/qn/vek/cache";
constexpr char kPrefix[] = "Quor.Test:r";

// Until `pred` holds, at most `bound`, looking every 20 ms (the program is
// another process: nothing here can wait on it directly).
template <class Pred>
bool WaitFor(Pred pred, std::chrono::seconds bound = std::chrono::seconds(30)) {
  const auto give_up = Clock::now() + bound;
  while (!pred()) {
    if (Clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string fileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class VekPublisherTest : public testing::Test {
 protected:
  void SetUp() override {
    publisher_setStdoutTrace(false);
    char tmpl[] = "/tmp/qn-vekpgm-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ::setenv("QN_ROOT", root_.c_str(), 1);
    server_ = std::make_unique<EventServer>(qn::eventd::Options{});
    std::string error;
    ASSERT_TRUE(server_->start(&error)) << error;
    prepareRoot(root_);
    newModule();
  }
  void TearDown() override {
    if (module_) module_->destroyDLL();
    module_.reset();
    server_.reset();
    ::unsetenv("QN_ROOT");
    fs::remove_all(root_);
    if (!other_.empty()) fs::remove_all(other_);
    publisher_setStdoutTrace(true);
  }
  // A node's root: the program where the plug-in starts it, the plug-in
  // configuration naming the server, the folders the program writes.
  void prepareRoot(const fs::path& root) {
    for (const char* dir : {"usr/sbin/moxa/bin", "usr/sbin/moxa/lib", "etc/Sarvo/vek", "var/qn/vek",
                            "var/qn/IW/log/tn/Quor.Morvane"})
      fs::create_directories(root / dir);
    fs::create_symlink(QN_VEK_PROGRAM, root / "usr/sbin/moxa/bin/VEKPublisher");
    // The library path is read below the root, as the daemon reads it.
    fs::copy_file(QN_VEK_PLUGIN, root / std::string(kLibrary).substr(1));
    std::ofstream(root / std::string(kConfig).substr(1))
        << "ServerLocation=127.0.0.1\nServerPort=" << server_->port()
        << "\nBufferEvents=YES\nBufEvtPath=" << kBuffer
        << "\nTransportList=s\nsType=SOCKET\nsChannels=ch\nchServerLocation=127.0.0.1\n"
        << "chPort=" << server_->port() << "\nRetryInterval=1\n";
  }
  // The daemon's module of the event-server publisher (not loaded yet).
  void newModule() {
    module_ = std::make_unique<PubModule>();
    module_->setPublisherName("VEK");
    module_->addParam("LIBRARYPATH", kLibrary);
    module_->addParam("CONFIGPATH", kConfig);
  }
  fs::path real(const std::string& path) const { return root_ / path.substr(1); }
  pid_t program() const {
    const auto* external = static_cast<const PubExternal*>(module_->getPublisher());
    return external != nullptr ? external->pid() : -1;
  }
  // A resource status row of resource `name`.
  static ixo_evt_table_row_t* row(const std::string& name, int category = 21) {
    ixo_evt_table_row_t* r = PubData::createQXTTableRow(IXO_EVT_MAX_COLUMNS);
    PubData::resetQXTTableRow(r);
    PubData::setCol(r, 3, -1, "prod");
    PubData::setCol(r, 4, category, nullptr);
    PubData::setCol(r, 5, -1, "[StatusObservedChanged]");
    PubData::setCol(r, 6, 20, nullptr);
    PubData::setCol(r, 8, -1, name.c_str());
    PubData::setCol(r, 39, 1, "Online");
    return r;
  }
  void publish(ixo_evt_table_row_t* r) {
    module_->publish(r);
    PubData::deleteQXTTableRow(r);
  }
  void publishRows(int from, int to) {
    for (int i = from; i <= to; i++) publish(row(kPrefix + std::to_string(i)));
  }
  // The resource names of our rows' events that reached the server, in
  // order (the program's own automation-manager events left out).
  std::vector<std::string> arrived() const {
    std::vector<std::string> names;
    const std::string slot = std::string(";ax_resource_name='") + kPrefix;
    for (const std::string& e : server_->events()) {
      const auto at = e.find(slot);
      if (at == std::string::npos) continue;
      const auto from = at + 19;
      names.push_back(e.substr(from, e.find('\'', from) - from));
    }
    return names;
  }
  static std::vector<std::string> names(int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i <= to; i++) out.push_back(kPrefix + std::to_string(i));
    return out;
  }
  bool arrivedAll(std::size_t n) const {
    return WaitFor([&] { return arrived().size() >= n; });
  }
  // Until the buffer file holds event i whole: its bytes, up to its 0x01,
  // before the tail its header names (the header's three lines of 18 bytes,
  // "tail : %10ld\n" the last; the small buffers here do not wrap).
  bool bufferHolds(int i) const {
    const std::string tag = std::string(kPrefix) + std::to_string(i) + "'";
    return WaitFor([&] {
      const std::string text = fileText(real(kBuffer));
      const auto at = text.find(tag);
      const auto end = at == std::string::npos ? at : text.find('\x01', at);
      if (end == std::string::npos || text.size() < 54 || text.compare(36, 7, "tail : ") != 0) return false;
      return std::strtol(text.c_str() + 43, nullptr, 10) > static_cast<long>(end);
    });
  }
  bool bufferTruncated() const {
    return WaitFor([&] { return fs::exists(real(kBuffer)) && fs::file_size(real(kBuffer)) == 0; });
  }
  // Until process `pid` (our child, not reaped here) has ended: its exit
  // status as waitpid gives it, or -1 after `bound`.
  static int waitEnded(pid_t pid, std::chrono::seconds bound) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return -1;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(bound).count()));
    ::close(fd);
    if (ready != 1) return -1;
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) return -1;
    return info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
  }

  fs::path root_;
  fs::path other_;
  std::unique_ptr<EventServer> server_;
  std::unique_ptr<PubModule> module_;
};

TEST_F(VekPublisherTest, EachRowArrivesAsItsEventTextInOrder) {
  module_->initDLL();
  ASSERT_GT(program(), 0);
  publish(row("Quor.Test:r1"));
  publish(row("Quor.Test:r2", 22));
  ASSERT_TRUE(arrivedAll(2));
  EXPECT_EQ(arrived(), names(1, 2));
  const auto events = server_->events();
  std::vector<std::string> ours;
  for (const auto& e : events)
    if (e.find(kPrefix) != std::string::npos) ours.push_back(e);
  ASSERT_EQ(ours.size(), 2u);
  EXPECT_EQ(ours[0].rfind("Arvolen_Resource_Status_Change;", 0), 0u) << ours[0];
  EXPECT_NE(ours[0].find(";source=Arvolen;"), std::string::npos) << ours[0];
  EXPECT_NE(ours[0].find(";c_status_observed=Online"), std::string::npos) << ours[0];
  EXPECT_EQ(ours[1].rfind("Arvolen_Resource_Configuration_Change;", 0), 0u) << ours[1];
  EXPECT_EQ(ours[1].find(";c_status_observed="), std::string::npos) << ours[1];
}

TEST_F(VekPublisherTest, EventsOfAnOutageArriveOnceInOrderAndTheBufferIsTruncated) {
  server_->setMode(Mode::kRefuse);
  module_->initDLL();
  constexpr int kEvents = 50;
  publishRows(1, kEvents);
  ASSERT_TRUE(bufferHolds(kEvents));
  EXPECT_TRUE(arrived().empty());
  server_->setMode(Mode::kAccept);
  ASSERT_TRUE(arrivedAll(kEvents));
  EXPECT_TRUE(bufferTruncated());
  EXPECT_EQ(arrived(), names(1, kEvents));
}

TEST_F(VekPublisherTest, AfterAKilledProgramIsRestartedEveryBufferedEventArrivesOnce) {
  server_->setMode(Mode::kRefuse);
  module_->initDLL();
  constexpr int kEvents = 20;
  publishRows(1, kEvents);
  ASSERT_TRUE(bufferHolds(kEvents));
  const pid_t first = program();
  ASSERT_GT(first, 0);
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_EQ(waitEnded(first, std::chrono::seconds(10)), 128 + SIGKILL);
  server_->setMode(Mode::kAccept);
  publishRows(kEvents + 1, kEvents + 1);  // the plug-in restarts the program
  EXPECT_NE(program(), first);
  ASSERT_TRUE(arrivedAll(kEvents + 1));
  EXPECT_TRUE(bufferTruncated());
  EXPECT_EQ(arrived(), names(1, kEvents + 1));
}

// Within one daemon run nothing buffered is dropped, also when the
// publisher is loaded again; the first start of a daemon run drops what an
// earlier run left (here: the same file on a node the plug-in has not
// started a program for yet).
TEST_F(VekPublisherTest, OnlyTheFirstStartOfADaemonRunDropsTheBuffer) {
  server_->setMode(Mode::kRefuse);
  module_->initDLL();
  publishRows(1, 3);
  ASSERT_TRUE(bufferHolds(3));
  ASSERT_EQ(::kill(program(), SIGKILL), 0);
  module_->destroyDLL();
  newModule();
  module_->initDLL();
  publishRows(4, 4);
  ASSERT_TRUE(bufferHolds(4));
  ASSERT_EQ(::kill(program(), SIGKILL), 0);
  module_->destroyDLL();
  module_.reset();
  const std::string left = fileText(real(kBuffer));

  char tmpl[] = "/tmp/qn-vekpgm-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  other_ = tmpl;
  prepareRoot(other_);
  std::ofstream(other_ / std::string(kBuffer).substr(1), std::ios::binary) << left;
  ::setenv("QN_ROOT", other_.c_str(), 1);
  newModule();
  module_->initDLL();
  server_->setMode(Mode::kAccept);
  publishRows(5, 5);
  ASSERT_TRUE(arrivedAll(1));
  EXPECT_EQ(arrived(), names(5, 5));

  // Back on the first node: the reloaded publisher's program still sends
  // what both earlier programs buffered.
  module_->destroyDLL();
  ::setenv("QN_ROOT", root_.c_str(), 1);
  newModule();
  module_->initDLL();
  publishRows(6, 6);
  ASSERT_TRUE(arrivedAll(6));
  std::vector<std::string> expected = names(5, 5);
  for (const auto& n : names(1, 4)) expected.push_back(n);
  expected.push_back(kPrefix + std::string("6"));
  EXPECT_EQ(arrived(), expected);
}

TEST_F(VekPublisherTest, TheStopEventEndsTheProgramAfterItsOwnStopEvent) {
  module_->initDLL();
  publishRows(1, 1);
  ASSERT_TRUE(arrivedAll(1));
  const pid_t pid = program();
  ixo_evt_table_row_t* stop = PubData::createQXTTableRow(IXO_EVT_MAX_COLUMNS);
  PubData::resetQXTTableRow(stop);
  PubData::createAutomationManagerEventAttributes(stop, 1, "prod");
  const auto sent = Clock::now();
  publish(stop);
  EXPECT_EQ(waitEnded(pid, std::chrono::seconds(10)), 0);
  const double seconds = std::chrono::duration<double>(Clock::now() - sent).count();
  RecordProperty("stop_to_end_ms", static_cast<int>(seconds * 1000));
  std::cout << "the program ended " << seconds << " s after the stop event\n";
  bool ownStop = false;
  for (const auto& e : server_->events())
    ownStop = ownStop || (e.rfind("Arvolen_Domain_Status_Change;", 0) == 0 &&
                          e.find("StoppedAutomationManager") != std::string::npos);
  EXPECT_TRUE(ownStop);
}

}  // namespace

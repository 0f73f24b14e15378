// The adapter publisher end to end on one host: the program ZALAdapter
// under a scratch node root, fed through its pipe as the daemon side does,
// its Java adapter pulling the events and writing them to its listener.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "qn/testing/folder_wait.h"
#include "../../event/publisher/tests/pub_test_root.h"
#include "publisher/PubData.h"
#include "publisher/PubExternal.h"
#include "publisher/PubModule.h"

namespace {

using Lines = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

const bool kCodebase = setenv("QN_JAVA_CODEBASE", QN_TEST_CODEBASE, 1) == 0;
constexpr const char* kConfig = "/etc/opt/Quor/kovra/zal/cfg/RUKPublisher.conf";

ixo_evt_table_row_t* StatusRow(const char* name) {
  ixo_evt_table_row_t* r = PubData::createQXTTableRow(IXO_EVT_MAX_COLUMNS);
  PubData::resetQXTTableRow(r);
  PubData::setCol(r, 4, 21, nullptr);
  PubData::setCol(r, 3, 0, "dom");
  PubData::setCol(r, 8, 0, name);
  PubData::setCol(r, 5, 0, "[StatusObservedChanged]");
  return r;
}

class ZalAdapterTest : public pubtest::Root {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kCodebase);
    Root::SetUp();
    std::filesystem::create_directories(root + "/usr/sbin/moxa/bin");
    std::filesystem::create_symlink(QN_TEST_ZALADAPTER, root + "/usr/sbin/moxa/bin/ZALAdapter");
    std::filesystem::copy_file(QN_TEST_ZALADAPTER_PLUGIN, root + "/lib/ruk.so");
    ::chmod((root + "/lib/ruk.so").c_str(), 0755);
    writeFile(kConfig, "# the system's JDK\n", 0600);
    listened_ = root + "/adapter-events.txt";
    writeFile("/etc/opt/Quor/kovra/zal/cfg/zal.adapter.properties", "listener=file:" + listened_ + "\n");
  }
  void TearDown() override {
    if (module_) module_->destroyDLL();
    module_.reset();
    Root::TearDown();
  }
  Lines Listened() {
    std::ifstream in(listened_);
    Lines out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // Waits (bounded) until the listener holds `n` events.
  Lines WaitListened(std::size_t n) {
    Lines got;
    qn::testing::untilFolderShows(
        std::filesystem::path(listened_).parent_path().string(),
        [&] { return (got = Listened()).size() >= n; }, std::chrono::seconds(60));
    return got;
  }
  static bool Names(const std::string& text, const std::string& resource) {
    return text.find("ax_resource_name='" + resource + "'") != std::string::npos;
  }
  std::string listened_;
  std::unique_ptr<PubModule> module_;
};

TEST_F(ZalAdapterTest, TheAdapterGetsTwoEventsThenTheStopAndTheProgramEndsWithOne) {
  PubExternal program(QN_TEST_ZALADAPTER, PubExternal::programArgs(kConfig, "RUK", false, 1));
  for (const char* name : {"Quor.ResourceGroup:web", "Quor.ResourceGroup:db"}) {
    ixo_evt_table_row_t* r = StatusRow(name);
    ASSERT_EQ(program.publish(r), 0);
    PubData::deleteQXTTableRow(r);
  }
  // The end of its input: its reader queues the stop event and ends the
  // queue; the adapter's next pull is null, its main returns, status 1.
  EXPECT_EQ(program.stopExternProcess(std::chrono::milliseconds(30000)), 1);
  const Lines got = Listened();
  ASSERT_EQ(got.size(), 3u) << testing::PrintToString(got);
  EXPECT_TRUE(Names(got[0], "Quor.ResourceGroup:web")) << got[0];
  EXPECT_TRUE(Names(got[1], "Quor.ResourceGroup:db")) << got[1];
  EXPECT_EQ(got[2].rfind("Arvolen_Domain_Status_Change;", 0), 0u) << got[2];
  EXPECT_NE(got[2].find("[StoppedAutomationManager"), std::string::npos) << got[2];
}

TEST_F(ZalAdapterTest, ThePluginRestartsAKilledProgramOnceAndNothingAfterTheRestartIsLost) {
  module_ = std::make_unique<PubModule>();
  module_->setPublisherName("RUK");
  module_->addParam("LIBRARYPATH", "/lib/ruk.so");
  module_->addParam("CONFIGPATH", kConfig);
  module_->initDLL();
  ixo_evt_table_row_t* r = StatusRow("Quor.ResourceGroup:a");
  module_->publish(r);
  PubData::deleteQXTTableRow(r);
  ASSERT_EQ(WaitListened(1).size(), 1u);
  auto* program = static_cast<PubExternal*>(module_->getPublisher());
  const pid_t first = program->pid();
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  // Its pipe takes writes until its last thread is gone: wait for its end
  // without reaping it (the daemon side does that).
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(first), &info, WEXITED | WNOWAIT), 0);
  for (const char* name : {"Quor.ResourceGroup:b", "Quor.ResourceGroup:c"}) {
    r = StatusRow(name);
    module_->publish(r);
    PubData::deleteQXTTableRow(r);
  }
  EXPECT_EQ(program->restarts(), 1);
  const Lines got = WaitListened(3);
  ASSERT_EQ(got.size(), 3u) << testing::PrintToString(got);
  EXPECT_TRUE(Names(got[0], "Quor.ResourceGroup:a"));
  EXPECT_TRUE(Names(got[1], "Quor.ResourceGroup:b"));
  EXPECT_TRUE(Names(got[2], "Quor.ResourceGroup:c"));
}

}  // namespace

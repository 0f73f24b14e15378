// The event-server plug-in as the daemon loads it: its test checks the
// server's location and port in the plug-in configuration and starts
// nothing.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "publisher/PubError.h"
#include "publisher/PubModule.h"
#include "publisher/pub_msg.h"

namespace {

namespace fs = std::filesystem;

// Runs PubModule::testDLL on a copy of the plug-in library below a temporary root, once per
// configuration text. SetUp points QN_ROOT at that root, so the absolute library and configuration
// paths resolve inside it, and TearDown removes both again. Each case takes a fresh module, so a
// TEST_MODE parameter set by one case cannot satisfy the next.
constexpr char kLibrary[] = "/usr/sbin/moxa/lib/libVEKPublisher.so";

class VekPluginTest : public testing::Test {
 protected:
  void SetUp() override {
    publisher_setStdoutTrace(false);
    // mkdtemp replaces the X characters in place, so this has to be a writable array.
    char tmpl[] = "/tmp/qn-vekplugin-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ::setenv("QN_ROOT", root_.c_str(), 1);
    fs::create_directories(root_ / "etc/Sarvo/vek");
    fs::create_directories(root_ / "usr/sbin/moxa/lib");
    // The library path is read below the root, as the daemon reads it.
    fs::copy_file(QN_VEK_PLUGIN, root_ / std::string(kLibrary).substr(1));
  }
  void TearDown() override {
    ::unsetenv("QN_ROOT");
    fs::remove_all(root_);
    publisher_setStdoutTrace(true);
  }
  fs::path root_;
};

TEST_F(VekPluginTest, TheTestNeedsServerLocationAndServerPortAndStartsNothing) {
  struct Case {
    const char* lines;
    bool passes;
  };
  // The refused texts cover a commented-out port, a key that merely ends in "ServerLocation"
  // (chServerLocation), and a location with an empty value.
  const Case cases[] = {
      {"ServerLocation=127.0.0.1\nServerPort=5529\n", true},
      {"# ServerPort=5529\nServerLocation=127.0.0.1\nBufferEvents=YES\n", false},
      {"ServerPort=5529\nchServerLocation=127.0.0.1\n", false},
      {"ServerLocation=\nServerPort=5529\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    // The temporary stream truncates the previous case's text and closes at the end of the
    // statement, so testDLL reads the complete new file.
    std::ofstream(root_ / "etc/Sarvo/vek/VEKPublisher.conf") << c.lines;
    PubModule module;
    module.setPublisherName("VEK");
    module.addParam("LIBRARYPATH", kLibrary);
    module.addParam("CONFIGPATH", "/etc/Sarvo/vek/VEKPublisher.conf");
    if (c.passes) {
      EXPECT_NO_THROW(module.testDLL());
      ASSERT_NE(module.getParam("TEST_MODE"), nullptr);
      EXPECT_STREQ(module.getParam("TEST_MODE"), "true");
    } else {
      bool refused = false;
      try {
        module.testDLL();
      } catch (const PubError& e) {
        refused = true;
        if (e.getError() != nullptr) cu_rel_error(e.getError());
      }
      EXPECT_TRUE(refused);
    }
    // Holds for passing and refused cases alike: no publisher object means no program was started.
    EXPECT_EQ(module.getPublisher(), nullptr);
    EXPECT_EQ(module.isEnabled(), 0);
  }
}

}  // namespace

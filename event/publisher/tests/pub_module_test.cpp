// Publisher modules and their plug-in libraries.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "pub_test_root.h"
#include "publisher/PubData.h"
#include "publisher/PubError.h"
#include "publisher/PubModule.h"
#include "publisher/PubPlugin.h"

namespace {

using pubtest::Root;
using Lines = std::vector<std::string>;

// Takes publisher modules through their life against plug-in files placed under a test root. A
// module needs its name, LIBRARYPATH and CONFIGPATH before initDLL() or testDLL() can succeed, and
// destroyDLL() ends it. Three things are observed: the reason number of a thrown PubError through
// code(), the calls that reached the plug-in in order through pluginLines(), and the messages in
// the log.
class PubModuleTest : public Root {
 protected:
  // plugin() puts the library in place and returns the path to use for it. The configuration path
  // follows the same name, so two modules made under different names do not share files.
  void make(PubModule& m, const std::string& name) {
    m.setPublisherName(name.c_str());
    m.addParam("LIBRARYPATH", plugin(name).c_str());
    m.addParam("CONFIGPATH", ("/etc/plug/" + name + ".conf").c_str());
  }
  // The code of the PubError `f` throws, 0 without one.
  template <class F>
  int code(F f) {
    // Only PubError is turned into a number. Any other exception passes through and fails the
    // test.
    try {
      f();
    } catch (const PubError& e) {
      // A PubError does not own its packaged error, so whoever catches it last has to release it.
      if (e.getError() != nullptr) cu_rel_error(e.getError());
      return e.getRetCodeReason();
    }
    return 0;
  }
};

TEST_F(PubModuleTest, DestroySendsOneStopEventBeforeTheEnd) {
  PubModule m;
  make(m, "A");
  // This parameter is what leads to the stop event on destroy. The next test leaves it out and
  // sees no publish line.
  m.setParam("CLUSTER_NAME", "dom1");
  m.initDLL();
  EXPECT_EQ(m.isEnabled(), 1);
  m.destroyDLL();
  EXPECT_EQ(m.isEnabled(), 0);
  EXPECT_FALSE(m.hasPlugin());
  // Domain status (2 3) of the automation manager's stop, then the end.
  EXPECT_EQ(pluginLines(), (Lines{"init", "publish 2 3 [ALL RUK]", "destroy"}));
}

TEST_F(PubModuleTest, WithoutClusterNameOrDisabledNoStopEvent) {
  PubModule m;
  make(m, "A");
  m.initDLL();
  m.destroyDLL();
  PubModule off;
  make(off, "B");
  off.testDLL();
  off.destroyDLL();
  // The second module was only tested and never enabled, so its destroyDLL() reaches no plug-in
  // and adds no line after "test".
  EXPECT_EQ(pluginLines(), (Lines{"init", "destroy", "test"}));
}

TEST_F(PubModuleTest, AMissingLibraryFailsEveryTimeAndIsOpenedAgain) {
  PubModule m;
  m.setPublisherName("A");
  m.addParam("LIBRARYPATH", "/lib/none.so");
  writeFile("/etc/plug/A.conf", "x=y\n");
  m.addParam("CONFIGPATH", "/etc/plug/A.conf");
  // Code 131 covers a library that cannot be loaded, for initialising and testing alike.
  EXPECT_EQ(code([&] { m.initDLL(); }), 131);
  EXPECT_EQ(code([&] { m.testDLL(); }), 131);
  EXPECT_EQ(pubtest::logged(kPubTmplLibraryLoad), 2);
  plugin("none");
  // The same module object succeeds as soon as the library exists, so an earlier failure is not
  // remembered.
  EXPECT_EQ(code([&] { m.initDLL(); }), 0);
  EXPECT_EQ(m.isEnabled(), 1);
  m.destroyDLL();
}

TEST_F(PubModuleTest, ALibraryOthersMayWriteOrNotRootsIsRefused) {
  struct Case {
    mode_t mode;
    uid_t owner;
    int code;
  } cases[] = {{0755, 0, 0}, {0775, 0, 131}, {0757, 0, 131}, {0755, 1, 131}};
  // 0775 lets the group write and 0757 everybody else; either is enough for a refusal, and so is
  // an owner other than uid 0. Only 0755 owned by root loads.
  for (const Case& c : cases) {
    PubModule m;
    make(m, "A");
    const std::string lib = root + "/lib/A.so";
    ASSERT_EQ(::chown(lib.c_str(), c.owner, 0), 0);
    ASSERT_EQ(::chmod(lib.c_str(), c.mode), 0);
    EXPECT_EQ(code([&] { m.initDLL(); }), c.code) << std::oct << c.mode << " uid " << c.owner;
    // A refusal must leave the module disabled, and destroyDLL() is then called on it all the
    // same.
    EXPECT_EQ(m.isEnabled(), c.code == 0 ? 1 : 0);
    m.destroyDLL();
  }
  EXPECT_NE(pubtest::logText().find("may be written by others than root"), std::string::npos)
      << pubtest::logText();
  EXPECT_NE(pubtest::logText().find("is not owned by root"), std::string::npos);
  // A folder others may write is as bad as the file.
  PubModule m;
  make(m, "A");
  ASSERT_EQ(::chmod((root + "/lib").c_str(), 0777), 0);
  EXPECT_EQ(code([&] { m.initDLL(); }), 131);
  ::chmod((root + "/lib").c_str(), 0755);
}

TEST_F(PubModuleTest, AMissingInitFailsEveryTime) {
  std::filesystem::copy_file(QN_PUB_TEST_PLUGIN_NOINIT, root + "/lib/N.so");
  writeFile("/etc/plug/N.conf", "x=y\n");
  PubModule m;
  m.setPublisherName("N");
  m.addParam("LIBRARYPATH", "/lib/N.so");
  m.addParam("CONFIGPATH", "/etc/plug/N.conf");
  // One module object is used for all three tries, and each of them must fail and log anew.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(code([&] { m.initDLL(); }), 131) << i;
  EXPECT_EQ(pubtest::logged(kPubTmplLibraryLoad), 3);
  EXPECT_NE(pubtest::logText().find("pub_plugin_init not found"), std::string::npos);
  // The test entry point is there: the configuration tests as usable.
  EXPECT_EQ(code([&] { m.testDLL(); }), 0);
  m.destroyDLL();
}

// The codes separate the stages: 128 while either path parameter is missing, 127 when the
// configuration file does not exist, and 131 when the plug-in itself reports failure.
TEST_F(PubModuleTest, InitAndTestFailures) {
  PubModule m;
  m.setPublisherName("A");
  EXPECT_EQ(code([&] { m.initDLL(); }), 128);
  m.addParam("LIBRARYPATH", plugin("A").c_str());
  EXPECT_EQ(code([&] { m.initDLL(); }), 128);
  m.addParam("CONFIGPATH", "/etc/plug/gone.conf");
  EXPECT_EQ(code([&] { m.testDLL(); }), 127);
  m.setParam("CONFIGPATH", "/etc/plug/A.conf");
  setFailing(true);
  EXPECT_EQ(code([&] { m.testDLL(); }), 131);
  EXPECT_EQ(code([&] { m.initDLL(); }), 131);
  EXPECT_EQ(m.isEnabled(), 0);
  setFailing(false);
  m.initDLL();
  // Initialising or testing an enabled module does nothing.
  m.initDLL();
  m.testDLL();
  // The first two lines come from the failing calls and the third from the init that worked. The
  // calls ending in 128 and 127 left no line, so they stopped before the plug-in.
  EXPECT_EQ(pluginLines(), (Lines{"test", "init", "init"}));
  m.destroyDLL();
}

TEST_F(PubModuleTest, Parameters) {
  PubModule m;
  m.setPublisherName("A");
  m.setParam("K", "1");
  m.setParam("L", "2");
  m.setParam("K", "3");
  m.setParam("", "4");
  m.setParam("M", "");
  // K was replaced in place, and the empty key and the empty value were not stored, which leaves K
  // and L.
  EXPECT_EQ(m.getParamNumber(), 2);
  EXPECT_STREQ(m.getParam("K"), "3");
  for (int i = 0; i < 20; ++i) m.addParam(("X" + std::to_string(i)).c_str(), "v");
  // Twenty more names on top of two would make 22. Those beyond the limit are dropped without an
  // error.
  EXPECT_EQ(m.getParamNumber(), PubModule::kMaxParams);
  m.loaded(1);
  const long first = m.getTime();
  EXPECT_GT(first, 0);
  m.setTime(5);
  m.loaded(1);
  // loaded(1) sets a time on a module without one, but keeps the 5 that is already there.
  EXPECT_EQ(m.getTime(), 5);
}

TEST_F(PubModuleTest, SecretsAreNeverPrinted) {
  struct Case {
    const char* key;
    bool secret;
  } cases[] = {{"PASSWORD", true},   {"dbPw", true},  {"Secret_Key", true}, {"KEYSTASH", true},
               {"Passphrase", true}, {"USER", false}, {"PORT", false}};
  // The match ignores case and finds the word inside longer keys, as in dbPw or KEYSTASH.
  for (const Case& c : cases) {
    EXPECT_EQ(PubModule::isSecretKey(c.key), c.secret) << c.key;
    EXPECT_STREQ(PubModule::shownValue(c.key, "v4lue"), c.secret ? "***" : "v4lue") << c.key;
  }
  // The trace of a parameter shows the mask, never the value.
  publisher_setStdoutTrace(true);
  // Tracing has to be on while stdout is captured, otherwise there would be nothing to search.
  testing::internal::CaptureStdout();
  PubModule m;
  m.setPublisherName("A");
  m.setParam("DB_PASSWORD", "hunter2");
  m.setParam("USER", "alice");
  writeFile("/etc/plug/s.conf", "Stash = s3cr3t\n", 0600);
  char* v = PubModule::readFileParam("/etc/plug/s.conf", "Stash");
  const std::string out = testing::internal::GetCapturedStdout();
  publisher_setStdoutTrace(false);
  ASSERT_NE(v, nullptr);
  EXPECT_STREQ(v, "s3cr3t");
  // The value comes back in a buffer the caller must release with free().
  std::free(v);
  EXPECT_EQ(out.find("hunter2"), std::string::npos) << out;
  EXPECT_EQ(out.find("s3cr3t"), std::string::npos) << out;
  // Shows that the parameters really were traced. Without it, the two searches above would also
  // pass on empty output.
  EXPECT_NE(out.find("alice"), std::string::npos) << out;
  // Root-only: no warning. Readable by others: one warning, and the value.
  EXPECT_EQ(pubtest::logged(kPubTmplConfigProblem), 0);
  ::chmod((root + "/etc/plug/s.conf").c_str(), 0644);
  v = PubModule::readFileParam("/etc/plug/s.conf", "Stash");
  EXPECT_STREQ(v, "s3cr3t");
  std::free(v);
  EXPECT_EQ(pubtest::logged(kPubTmplConfigProblem), 1);
}

TEST_F(PubModuleTest, PluginConfigurationFile) {
  writeFile("/etc/plug/p.conf", "Host=\nno equals sign\nhost=other\nHost = h1 \nHost=h2\n");
  // The lines before the match are skipped in turn: the first has no value, the second no equals
  // sign, and the third differs in case. Blanks around the key and the value are trimmed, and the
  // first usable line wins, so h2 is not reached.
  char* v = PubModule::readFileParam("/etc/plug/p.conf", "Host");
  ASSERT_NE(v, nullptr);
  EXPECT_STREQ(v, "h1");
  std::free(v);
  EXPECT_EQ(PubModule::readFileParam("/etc/plug/none.conf", "Host"), nullptr);
  // checkFileParam() reports a missing file by throwing 126, where readFileParam() returns null.
  EXPECT_EQ(code([] { PubModule::checkFileParam("/etc/plug/none.conf", "A", "Host"); }), 126);
  EXPECT_EQ(code([] { PubModule::checkFileParam("/etc/plug/p.conf", "A", "Host"); }), 0);
}

}  // namespace

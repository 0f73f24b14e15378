/*
 * Exercises the client interface from creating a handle to destroying it, mostly against real
 * files. The fixture gives each test a temporary root; a test writes a configuration there,
 * creates a handle from it, puts or gets events, and compares return values, vek_errno and the
 * bytes in the output file. Handles passed through Keep are destroyed in TearDown, before the
 * configuration is reset and the root removed. The last groups check creation failures, the
 * settings stored in the handle, and the event manager on a record linked by hand.
 */
#include "vek_api.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ed_tc.h"
#include "vek_config_internal.h"
#include "vek_em.h"
#include "vek_handle_config.h"
#include "vek_transport.h"

namespace fs = std::filesystem;

namespace {

// A missing file reads as an empty string, so comparing the result with the expected events also
// catches a file that was never written.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Each test has its own root (QN_ROOT) and a fresh process-wide configuration.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/edc_api_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("QN_ROOT", root_.c_str(), 1);
    vek_config_reset();
    ASSERT_EQ(vek_agent_init(nullptr), 0);
    // Cleared last, after the initialisation, so that a test sees only the value its own calls
    // leave behind.
    vek_errno = 0;
  }
  void TearDown() override {
    // Handles are destroyed while their root and QN_ROOT still exist, because their transports
    // work on files below that folder.
    for (VekHandle* h : handles_) vek_destroy_handle(h);
    vek_config_reset();
    unsetenv("QN_ROOT");
    fs::remove_all(root_);
  }
  // Writes a configuration file; returns its real path.
  std::string Config(const std::vector<std::string>& lines, const std::string& name = "vek.conf") {
    fs::path p = root_ / name;
    std::ofstream out(p);
    for (const auto& l : lines) out << l << "\n";
    return p.string();
  }
  // The lines of a send handle writing to <root>/var/ev/out through one FILE transport.
  std::vector<std::string> FileLines(std::vector<std::string> extra = {}) {
    // Creating the folder is a side effect that tests using these lines rely on. Tests that pass
    // their own lines to Config create the folders they need themselves.
    fs::create_directories(root_ / "var/ev");
    std::vector<std::string> lines{"BufferEvents=NO", "TransportList=f", "fType=FILE", "fChannels=c",
                                   "cFileName=/var/ev/out"};
    lines.insert(lines.end(), extra.begin(), extra.end());
    return lines;
  }
  // Passes null through without recording it, so a create call can be wrapped directly and its
  // result checked afterwards, also where failure is expected.
  VekHandle* Keep(VekHandle* h) {
    if (h) handles_.push_back(h);
    return h;
  }
  VekHandle* Send(const std::string& config) {
    return Keep(vek_create_handle_c(config.c_str(), nullptr, 0, 0, 2, VEK_DELIVERY_MODE_SEND));
  }
  fs::path Out() const { return root_ / "var/ev/out"; }
  fs::path root_;
  std::vector<VekHandle*> handles_;
};

TEST_F(ClientTest, SendHandleDeliversNormalisedTexts) {
  VekHandle* h = Send(Config(FileLines()));
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(vek_errno, 0);
  const char ev1[] = "Cls;severity=WARNING";
  const char ev2[] = "Cls;a=1;";
  const char ev3[] = "Cls;END";
  // The return value is the length after normalising, and only what is missing is added. The first
  // text lacks all six bytes of ";END\n\x01" (20 + 6 = 26), the second already has the semicolon
  // (8 + 5 = 13), and the third lacks just the last two bytes (7 + 2 = 9). The -1 takes off the
  // array's closing null.
  EXPECT_EQ(vek_put_event(h, ev1), static_cast<int>(sizeof ev1 - 1 + 6));
  EXPECT_EQ(vek_put_event(h, ev2), static_cast<int>(sizeof ev2 - 1 + 5));
  EXPECT_EQ(vek_put_event(h, ev3), static_cast<int>(sizeof ev3 - 1 + 2));
  EXPECT_STREQ(ev1, "Cls;severity=WARNING");  // the caller's text is untouched
  EXPECT_EQ(ReadFile(Out()),
            "Cls;severity=WARNING;END\n\x01"
            "Cls;a=1;END\n\x01"
            "Cls;END\n\x01");
}

TEST_F(ClientTest, AlreadyTerminatedTextIsDeliveredAsItIs) {
  VekHandle* h = Send(Config(FileLines()));
  ASSERT_NE(h, nullptr);
  // The text is already 11 bytes with its terminator, so the count stays 11 and no second END is
  // added.
  EXPECT_EQ(vek_put_event(h, "A;x=1;END\n\x01"), 11);
  EXPECT_EQ(ReadFile(Out()), "A;x=1;END\n\x01");
}

// Test mode replaces the configured SOCKET transport with a single FILE transport of its own, and
// the first entry of ServerLocation becomes the file name below the root.
TEST_F(ClientTest, TestModeWritesToTheServerLocationFile) {
  fs::create_directories(root_ / "var/test");
  VekHandle* h = Send(Config({"BufferEvents=NO", "TestMode=yes", "TransportList=s", "sType=SOCKET",
                              "ServerLocation=/var/test/events,/other"}));
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->testMode, 1);
  ASSERT_EQ(h->transportCount, 1);
  EXPECT_STREQ(h->transportNames[0], "_oqasys_tr");
  EXPECT_STREQ(vek_agent_getenv_r(h, "_oqasys_trType"), "FILE");
  EXPECT_EQ(vek_put_event(h, "T;x=1"), 11);
  EXPECT_EQ(ReadFile(root_ / "var/test/events"), "T;x=1;END\n\x01");
}

TEST_F(ClientTest, TestModeWithoutLocationWritesTransportInTheWorkingDirectory) {
  char* old = getcwd(nullptr, 0);
  // With no location the file name is the relative "transport", so the test moves into its root to
  // keep the file there. The old directory is restored before TearDown removes the root.
  ASSERT_EQ(chdir(root_.c_str()), 0);
  VekHandle* h = Send(Config({"BufferEvents=NO", "TestMode=YES"}));
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(vek_put_event(h, "T"), 7);
  EXPECT_EQ(ReadFile(root_ / "transport"), "T;END\n\x01");
  ASSERT_EQ(chdir(old), 0);
  free(old);
}

// EventMaxSize applies to the text as passed, before the terminator is added: 64 characters are
// accepted and return 70, while 65 return 0. Zero means the event was dropped by size or filter;
// -1 marks an empty or null text or a null handle. Neither kind leaves anything in the file.
TEST_F(ClientTest, PutResults) {
  VekHandle* h = Send(Config(FileLines({"EventMaxSize=64", "Filter:Class=Drop"})));
  ASSERT_NE(h, nullptr);
  std::string max(64, 'm');
  std::string over(65, 'o');
  EXPECT_EQ(vek_put_event(h, max.c_str()), 70);
  EXPECT_EQ(vek_put_event(h, over.c_str()), 0);
  EXPECT_EQ(vek_put_event(h, "Drop;x=1"), 0);
  EXPECT_EQ(vek_put_event(h, "Keep;x=1"), 14);
  EXPECT_EQ(vek_put_event(h, ""), -1);
  EXPECT_EQ(vek_put_event(h, nullptr), -1);
  EXPECT_EQ(vek_put_event(nullptr, "x"), -1);
  EXPECT_EQ(ReadFile(Out()), max + ";END\n\x01" + "Keep;x=1;END\n\x01");
}

TEST_F(ClientTest, PutWithoutEventManagerIsMinusTwo) {
  VekHandle* h = Send(Config(FileLines()));
  ASSERT_NE(h, nullptr);
  EventManager* em = h->eventManager;
  h->eventManager = nullptr;
  EXPECT_EQ(universal_vek_put_event(h, "x"), -2);
  // The manager is put back so that TearDown destroys a complete handle.
  h->eventManager = em;
}

// With FilterMode=IN an event has to satisfy the whole filter. The second text has the right class
// but fails the pattern, the third fits the pattern but has the wrong class, and both return 0.
// The accepted one is 17 + 6 = 23 bytes.
TEST_F(ClientTest, FilterModeInKeepsOnlyMatches) {
  VekHandle* h = Send(Config(FileLines({"FilterMode=IN", "Filter:Class=Keep;sev=re:'^Crit'"})));
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(vek_put_event(h, "Keep;sev=Critical"), 23);
  EXPECT_EQ(vek_put_event(h, "Keep;sev=Warning"), 0);
  EXPECT_EQ(vek_put_event(h, "Other;sev=Critical"), 0);
  EXPECT_EQ(ReadFile(Out()), "Keep;sev=Critical;END\n\x01");
}

TEST_F(ClientTest, FlushModeSkipsFilterAndNormalising) {
  VekHandle* h = Send(Config(FileLines({"Filter:Class=Drop"})));
  ASSERT_NE(h, nullptr);
  gw_hack_set_in_flush_events(h);
  // Outside flush mode this text would be dropped by its class. Here it is written byte for byte,
  // so the result is its bare length of 6.
  EXPECT_EQ(vek_put_event(h, "Drop;x"), 6);
  EXPECT_EQ(ReadFile(Out()), "Drop;x");
}

TEST_F(ClientTest, UnopenableFileFailsThePut) {
  VekHandle* h = Send(Config(
      {"BufferEvents=NO", "TransportList=f", "fType=FILE", "fChannels=c", "cFileName=/no/such/dir/out"}));
  // Creation succeeds even though the folder does not exist; the failure only shows when an event
  // is put.
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(vek_put_event(h, "A"), -1);
}

// The handle is created without a configuration name, so it takes its settings from the
// process-wide record. That record is then changed and its lists cleared. "Drop" must still be
// filtered and "A" must still reach the first file, which shows that the handle holds its own copy
// of both.
TEST_F(ClientTest, GlobalConfigurationIsCopiedAtCreation) {
  ASSERT_EQ(vek_agent_init(Config(FileLines({"Filter:Class=Drop"}), "global.conf").c_str()), 0);
  VekHandle* h = Keep(vek_create_handle_c(nullptr, nullptr, 0, 0, 2, VEK_DELIVERY_MODE_SEND));
  ASSERT_NE(h, nullptr);
  // Later changes to the process-wide record do not reach the handle.
  vek_agent_setenv_r(nullptr, "cFileName", "/elsewhere");
  agent_info_clear_lists(gglobal_agent_info());
  EXPECT_EQ(vek_put_event(h, "Drop"), 0);
  EXPECT_EQ(vek_put_event(h, "A"), 7);
  EXPECT_EQ(ReadFile(Out()), "A;END\n\x01");
}

TEST_F(ClientTest, ReceiveHandleGetsEventsAndRefusesPuts) {
  fs::create_directories(root_ / "var/ev");
  // The stream is a temporary, closed at the end of this statement, so both events are on disk
  // before the handle opens the file.
  std::ofstream(root_ / "var/ev/in", std::ios::binary) << "E1;END\n\x01"
                                                          "E2;END\n\x01";
  std::string conf =
      Config({"BufferEvents=NO", "TransportList=f", "fType=FILE", "fChannels=c", "cFileName=/var/ev/in"});
  VekHandle* r = Keep(vek_create_handle_c(conf.c_str(), nullptr, 0, 0, 2, VEK_DELIVERY_MODE_RECEIVE));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(vek_handle_mode(r), VEK_MODE_RECEIVE);
  EXPECT_EQ(vek_put_event(r, "x"), -1);
  char* text = nullptr;
  ASSERT_EQ(vek_get_event(r, &text), 8);
  EXPECT_EQ(std::string(text, 8), "E1;END\n\x01");
  // The returned text belongs to the caller, who frees it after each successful get.
  free(text);
  int status = -1;
  text = vek_get_event_package(r, 0, &status);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(status, VEK_GET_OK);
  free(text);
  // text still holds the pointer just freed, so the null check below proves that a get with
  // nothing left overwrites it. The file itself keeps both events: reading does not consume them.
  EXPECT_EQ(vek_get_event(r, &text), 0);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(ReadFile(root_ / "var/ev/in"),
            "E1;END\n\x01"
            "E2;END\n\x01");
}

// On a send handle the receive calls give back 0 or null instead of an error code; -1 is kept for
// a null handle. ed_commit differs: it returns 1 for a send handle and 0 for null.
TEST_F(ClientTest, SendHandleRefusesReceiveCalls) {
  VekHandle* h = Send(Config(FileLines()));
  ASSERT_NE(h, nullptr);
  char* text = nullptr;
  EXPECT_EQ(vek_get_event(h, &text), 0);
  EXPECT_EQ(vek_receive_event(h), nullptr);
  EXPECT_EQ(vek_register_callback(h, nullptr), 0);
  EXPECT_EQ(vek_get_event_notify(h), 0);
  EXPECT_EQ(vek_register_callback(nullptr, nullptr), -1);
  EXPECT_EQ(ed_commit(h), 1);
  EXPECT_EQ(ed_commit(nullptr), 0);
}

// ---- vek_errno ----

TEST_F(ClientTest, MissingConfigurationFileGives48ForEveryCreateCall) {
  std::string missing = (root_ / "missing.conf").string();
  testing::internal::CaptureStderr();
  EXPECT_EQ(vek_create_handle_c(missing.c_str(), nullptr, 0, 0, 2, 0), nullptr);
  EXPECT_EQ(vek_errno, 48);
  // Reset between the calls, so that each 48 comes from the call just made and not from the one
  // before.
  vek_errno = 0;
  EXPECT_EQ(vek_create_handle_r(missing.c_str(), nullptr, 0, 0, 2), nullptr);
  EXPECT_EQ(vek_errno, 48);
  vek_errno = 0;
  EXPECT_EQ(vek_create_handle_rcv(missing.c_str(), nullptr, 0, 0, 0), nullptr);
  EXPECT_EQ(vek_errno, 48);
  vek_errno = 0;
  EXPECT_EQ(vek_create_OQA_handle(missing.c_str(), 0, 0), nullptr);
  EXPECT_EQ(vek_errno, 48);
  testing::internal::GetCapturedStderr();
}

TEST_F(ClientTest, DirectoryAsConfigurationGives48) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(vek_create_handle_c(root_.c_str(), nullptr, 0, 0, 2, 0), nullptr);
  // This message goes to standard output, unlike those of the other failures checked here, which
  // are captured from standard error.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), root_.string() + ": Not a regular file\n");
  EXPECT_EQ(vek_errno, 48);
}

TEST_F(ClientTest, InvalidDeliveryModeLeavesErrnoAlone) {
  // An arbitrary value that the calls must leave as it is: a delivery mode outside the known ones
  // is refused before any error number is set.
  vek_errno = 12345;
  EXPECT_EQ(vek_create_handle_c(nullptr, nullptr, 0, 0, 2, 2), nullptr);
  EXPECT_EQ(vek_create_OQA_handle(nullptr, 0, 7), nullptr);
  EXPECT_EQ(vek_errno, 12345);
}

TEST_F(ClientTest, EmptyTransportListGives48WithItsMessages) {
  testing::internal::CaptureStderr();
  // The list holds only blanks and a comma, so it yields no transport name; creation fails rather
  // than falling back to the default transport.
  EXPECT_EQ(Send(Config({"BufferEvents=NO", "TransportList= , "})), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "evaluate_transport_list ERROR\nError - transports cannot be created\n");
  EXPECT_EQ(vek_errno, 48);
}

TEST_F(ClientTest, BufferThatCannotBeOpenedGives826) {
  // A plain file where the buffer's directory should be.
  std::ofstream(root_ / "plain") << "x";
  // BufferEvents is left out, and the buffer is still opened. Its path runs through a plain file,
  // so the directory cannot be made and creation fails with the controller's code.
  EXPECT_EQ(Send(Config({"TransportList=f", "fType=FILE", "BufEvtPath=/plain/cache"})), nullptr);
  EXPECT_EQ(vek_errno, HC_T_CONTROLLER);
}

TEST_F(ClientTest, CorrelationNotAvailableGives827) {
#ifdef QN_EDC_HAVE_JAVA
  // A Java VM library that cannot be loaded (this program starts no VM).
  fs::create_directories(root_ / "jvm");
  std::ofstream(root_ / "jvm/libjvm.so") << "not a library";
  // The folder is prepended, so the unusable library is found ahead of one from the environment or
  // the JDK.
  const std::string pre = "PREPEND_JVMPATH=" + (root_ / "jvm").string();
  const char* want = "unable to load";
#else
  const std::string pre = "PREPEND_JVMPATH=/nonexistent";
  const char* want = "state correlation is not available";
#endif
  testing::internal::CaptureStderr();
  // When the VM cannot be had, creation fails outright. Both builds must end with the same error
  // number; only the message differs.
  EXPECT_EQ(Send(Config(FileLines({"UseStateCorrelation=yes", pre}))), nullptr);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(want), std::string::npos) << err;
  EXPECT_EQ(vek_errno, HC_JVM);
}

TEST_F(ClientTest, ReceiveHandleWithoutPrimaryGives820) {
  std::string conf =
      Config({"BufferEvents=NO", "TransportList=f", "fType=FILE", "fChannels=c", "cFileName=/var/none"});
  // Nothing creates the input file, so the receiving side has no primary to read from and no
  // handle is returned.
  EXPECT_EQ(vek_create_handle_c(conf.c_str(), nullptr, 0, 0, 2, VEK_DELIVERY_MODE_RECEIVE), nullptr);
  EXPECT_EQ(vek_errno, HC_RECEIVE_PRIMARY);
}

TEST_F(ClientTest, DefaultSocketTransportWithoutServerPutsFail) {
  // UseDefaultLocation=NO: no target at all, so nothing is looked up.
  VekHandle* h = Send(Config({"BufferEvents=NO", "UseDefaultLocation=NO"}));
  // Creation does not need a reachable server: the handle gets the default SOCKET transport and
  // vek_errno stays 0. The missing target only makes the put fail.
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(vek_errno, 0);
  ASSERT_EQ(h->transportCount, 1);
  EXPECT_STREQ(h->transportNames[0], "_oqalegacy_tr");
  EXPECT_STREQ(vek_agent_getenv_r(h, "_oqalegacy_trType"), "SOCKET");
  ASSERT_NE(h->currentTransport, nullptr);
  EXPECT_EQ(h->currentTransportType, VEK_TRANSPORT_SOCKET);
  EXPECT_EQ(vek_put_event(h, "A"), -1);
}

// Only a handle whose current transport is the SSL type says it is secure
// (the documented vek_is_secure always says no).
TEST_F(ClientTest, IsSecureFollowsTheCurrentTransportType) {
  struct Case {
    const char* type;
    int secure;
  };
  // Each type gets its own configuration file, named after it, and the handles stay open side by
  // side until TearDown. No server is needed, since only the type of the current transport is
  // looked at.
  for (const Case& c : {Case{"SSL", 1}, Case{"SOCKET", 0}, Case{"FILE", 0}}) {
    VekHandle* h = Send(Config(
        {"BufferEvents=NO", "UseDefaultLocation=NO", "TransportList=t", std::string("tType=") + c.type},
        std::string("vek-") + c.type + ".conf"));
    ASSERT_NE(h, nullptr) << c.type;
    EXPECT_EQ(universal_vek_is_secure(h), c.secure) << c.type;
    EXPECT_EQ(vek_is_secure(h), 0) << c.type;
  }
  EXPECT_EQ(universal_vek_is_secure(nullptr), 0);
}

// ---- handle configuration and record ----

TEST_F(ClientTest, NumericSettings) {
  struct Case {
    std::vector<std::string> lines;
    int retry, ping, calls;
  };
  // A RetryInterval of 0 counts as not set and gives the default of 120. The number of ping calls
  // defaults to 3 only when a PingTimeout is given; without one it stays 0, yet an explicit number
  // is kept either way.
  const std::vector<Case> cases{{{}, 120, 0, 0},
                                {{"RetryInterval=0"}, 120, 0, 0},
                                {{"RetryInterval=30"}, 30, 0, 0},
                                {{"PingTimeout=5"}, 120, 5, 3},
                                {{"PingTimeout=5", "NumberOfPingCalls=7"}, 120, 5, 7},
                                {{"NumberOfPingCalls=7"}, 120, 0, 7}};
  int i = 0;
  for (const Case& c : cases) {
    VekHandle* h = Send(Config(FileLines(c.lines), "n" + std::to_string(i++) + ".conf"));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(common_agent_get_retry(h), c.retry);
    EXPECT_EQ(h->pingTimeout, c.ping);
    EXPECT_EQ(h->pingCalls, c.calls);
  }
}

TEST_F(ClientTest, ServerLocationsAndFlags) {
  std::vector<std::string> extra{"ServerLocation=h1,h2,,h3,h4,h5,h6,h7,h8,h9", "NO_UTF8_CONVERSION=yes"};
  VekHandle* h = Send(Config(FileLines(extra)));
  ASSERT_NE(h, nullptr);
  // Nine names are given and eight kept. The empty entry between the commas is skipped and takes
  // no place, which is why index 2 holds h3.
  EXPECT_EQ(h->locationCount, 8);
  EXPECT_STREQ(h->serverLocations[2], "h3");
  EXPECT_EQ(h->noUtf8Conversion, 1);
  EXPECT_EQ(h->testMode, 0);
  // BufferEvents=NO means that no cache controller is made, and the event manager is marked as not
  // cached.
  EXPECT_EQ(h->cacheController, nullptr);
  EXPECT_EQ(h->eventManager->cached, 0);
  EXPECT_EQ(h->agentInfo->event_max_size, 4096);
}

TEST_F(ClientTest, FallbackLocationWhenNoneIsConfigured) {
  // The second argument is used as the server location because the configuration names none.
  VekHandle* h = Keep(vek_create_handle_c(Config(FileLines()).c_str(), "fallback", 0, 0, 2, 0));
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(h->locationCount, 1);
  EXPECT_STREQ(h->serverLocations[0], "fallback");
}

TEST(HandleRecord, NewRecordIsAllZero) {
  // Compared byte for byte with a zero record, so a new field that needs another starting value
  // would fail here. The record is only allocated, not set up as a client handle, so it is
  // released with vek_handle_free.
  VekHandle* h = vek_handle_alloc();
  VekHandle zero{};
  EXPECT_EQ(std::memcmp(h, &zero, sizeof zero), 0);
  EXPECT_EQ(vek_handle_mode(h), 0);
  EXPECT_FALSE(vek_handle_is_destroying(h));
  vek_handle_free(h);
}

// ---- event manager ----

TEST(EventManager, WithoutCacheAndCallback) {
  // The record lives on the stack and is linked to its manager in both directions by hand, with no
  // cache controller and no callback. The cache therefore counts as empty, and sending or caching
  // gives -1.
  VekHandle h{};
  EventManager* em = em_create();
  EXPECT_EQ(em->maxCount, 1);
  EXPECT_EQ(em->count, 0);
  em->handle = &h;
  h.eventManager = em;
  EXPECT_EQ(em_cache_empty(&h), 1);
  EXPECT_EQ(em_flushing_cache(&h), 0);
  EXPECT_EQ(em_call_api(&h, "x", 1), -1);
  EXPECT_EQ(em_put_cache_f(&h, "x", 1), -1);
  // Starts at a nonzero value so that the check shows the failed get sets the length to 0.
  long len = 5;
  EXPECT_EQ(em_get_cache_f(&h, 0, &len), nullptr);
  EXPECT_EQ(len, 0);

  VekHandle* hp = nullptr;
  CacheController* cc = nullptr;
  // Each missing part has its own code: -1 for no manager, -2 for a manager without a handle, -3
  // for a handle without a cache controller. In the last case the handle has already been stored
  // in hp.
  EXPECT_EQ(get_handles(nullptr, &hp, &cc, nullptr), -1);
  EXPECT_EQ(get_handles(em, &hp, &cc, nullptr), -3);
  EXPECT_EQ(hp, &h);
  em->handle = nullptr;
  EXPECT_EQ(get_handles(em, &hp, &cc, nullptr), -2);
  em->handle = &h;

  // A callback result of 0 means success, which em_call_api turns into the length passed in, here
  // 3; a callback result of -1 is handed on as it is.
  em->callback = [](VekHandle*, const char*, long) { return 0; };
  EXPECT_EQ(em_call_api(&h, "abc", 3), 3);
  em->callback = [](VekHandle*, const char*, long) { return -1; };
  EXPECT_EQ(em_call_api(&h, "abc", 3), -1);
  testing::internal::CaptureStdout();
  em_test(em);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "EM test maxCount: 1\n");
  EXPECT_EQ(em_destroy(em), 0);
}

TEST_F(ClientTest, DelayedDestroyWithoutBufferDoesNotWait) {
  // Not passed to Keep, because the delayed destroy below ends the handle and TearDown would
  // otherwise destroy it again.
  VekHandle* h = vek_create_handle_c(Config(FileLines()).c_str(), nullptr, 0, 0, 2, 0);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(vek_cache_empty(h), 1);
  EXPECT_EQ(vek_flushing_cache(h), 0);
  // Starts at -1 so that the 0 checked below must have been written by the call.
  int remain = -1;
  vek_destroy_handle_delay_ext(h, -1, &remain);
  EXPECT_EQ(remain, 0);
}

}  // namespace

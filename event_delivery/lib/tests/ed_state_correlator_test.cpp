// State correlation through the process's Java VM: the system's correlator
// (qn-correlator.jar) and the tests' own engines (qn.test.Correlators).
#include "ed_state_correlator.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "qn/jvm.h"
#include "vek_api.h"
#include "vek_components.h"
#include "vek_config_internal.h"
#include "vek_handle.h"

namespace fs = std::filesystem;

namespace {

// Runs while the program's globals are initialised, before main starts any test, so the variable
// is in place before a handle can start the Java VM. The result is kept so that SetUp can check
// it.
const bool kCodebase = setenv("QN_JAVA_CODEBASE", QN_TEST_CODEBASE, 1) == 0;

// A file that cannot be opened gives an empty string, the same as an empty file, so a caller that
// expects text must compare the content.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class CorrelationTest : public ::testing::Test {
 protected:
  // QN_ROOT is set before the configuration is reset and initialised, so each test works under its
  // own new folder. The asserts are fatal: if one fails, the test body is skipped but TearDown
  // still runs.
  void SetUp() override {
    ASSERT_TRUE(kCodebase);
    char tmpl[] = "/tmp/edc_sc_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("QN_ROOT", root_.c_str(), 1);
    vek_config_reset();
    ASSERT_EQ(vek_agent_init(nullptr), 0);
    fs::create_directories(root_ / "var/ev");
  }
  // Handles go first, because the count of live handles can only be 0 once each has been
  // destroyed. The engine class is process-wide, so it is put back to the system's one or the next
  // test would inherit this test's engine.
  void TearDown() override {
    for (VekHandle* h : handles_) vek_destroy_handle(h);
    ed_sc_set_class(nullptr);
    EXPECT_EQ(ed_sc_live_handles(), 0);
    vek_config_reset();
    unsetenv("QN_ROOT");
    fs::remove_all(root_);
  }
  // A send handle writing to <root>/var/ev/<out> through a FILE transport,
  // with correlation on. The tests' classes go first on the class path of
  // whichever handle starts the VM.
  VekHandle* Handle(const std::string& out, std::vector<std::string> extra = {}) {
    std::string file = out;
    // Slashes become underscores so that the configuration file lies directly in the root:
    // "missing/out" gives missing_out.conf and needs no folder named missing.
    for (char& c : file) c = c == '/' ? '_' : c;
    fs::path conf = root_ / (file + ".conf");
    std::ofstream f(conf);
    for (const char* l : {"BufferEvents=NO", "TransportList=f", "fType=FILE", "fChannels=c"}) f << l << "\n";
    f << "cFileName=/var/ev/" << out << "\n";
    // The default "yes" is written only when the caller passes no UseStateCorrelation line of its
    // own, so the key appears once in the file.
    bool own = false;
    for (const auto& l : extra) own = own || l.rfind("UseStateCorrelation=", 0) == 0;
    if (!own) f << "UseStateCorrelation=yes\n";
    f << "PREPEND_CLASSPATH=" << QN_TEST_JAR << "\n";
    for (const auto& l : extra) f << l << "\n";
    f.close();
    VekHandle* h = vek_create_handle_c(conf.c_str(), nullptr, 0, 0, 2, VEK_DELIVERY_MODE_SEND);
    if (h) handles_.push_back(h);
    return h;
  }
  // Takes the handle off the list before destroying it; otherwise TearDown would destroy it a
  // second time.
  void Destroy(VekHandle* h) {
    for (auto it = handles_.begin(); it != handles_.end(); ++it) {
      if (*it == h) {
        handles_.erase(it);
        break;
      }
    }
    vek_destroy_handle(h);
  }
  std::string Out(const std::string& name) const { return ReadFile(root_ / "var/ev" / name); }
  fs::path root_;
  std::vector<VekHandle*> handles_;
};

// The first two texts differ only in msg, which must not count as a change of state. kOffline
// changes the status and kOther the resource, so each is a new state. kNoResource names no
// resource, so even repeats of it must pass.
const char kOnline[] = "S;ax_resource_name='app';c_status_observed=Online;ax_status_control=Startable";
const char kOnlineAgain[] =
    "S;msg='again';ax_resource_name='app';c_status_observed=Online;ax_status_control=Startable";
const char kOffline[] = "S;ax_resource_name='app';c_status_observed=Offline;ax_status_control=Startable";
const char kOther[] = "S;ax_resource_name='db';c_status_observed=Online;ax_status_control=Startable";
const char kNoResource[] = "D;ax_domain_name='prod'";

// Seven puts leave six events in the file: kOnlineAgain is the one held back. The later kOnline is
// sent because kOffline came between, so only the last state of a resource counts. A suppressed
// put still returns the full normalised length, so the return value does not show whether an event
// was sent.
TEST_F(CorrelationTest, ARepeatedStateOfAResourceIsSuppressedAndTheRestIsSentThroughTheCallback) {
  VekHandle* h = Handle("out");
  ASSERT_NE(h, nullptr) << vek_errno;
  ASSERT_EQ(h->useStateCorrelation, 1);
  for (const char* ev : {kOnline, kOnlineAgain, kOther, kOffline, kOnline, kNoResource, kNoResource}) {
    const int len = static_cast<int>(strlen(ev)) + 6;  // ";END\n\x01" after normalising
    EXPECT_EQ(vek_put_event(h, ev), len) << ev;
  }
  EXPECT_EQ(Out("out"), std::string(kOnline) + ";END\n\x01" + kOther + ";END\n\x01" + kOffline +
                            ";END\n\x01" + kOnline + ";END\n\x01" + kNoResource + ";END\n\x01" + kNoResource +
                            ";END\n\x01");
}

// The folder "missing" does not exist at the first put, so the FILE transport fails and that
// failure has to travel back through the engine to the caller as -1.
TEST_F(CorrelationTest, AFailedSendGivesMinusOneAndIsNotTakenAsTheResourcesLastState) {
  VekHandle* h = Handle("missing/out");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(vek_put_event(h, kOnline), -1);
  fs::create_directories(root_ / "var/ev/missing");
  // The same state again: the failed one was not sent, so this one is.
  EXPECT_GT(vek_put_event(h, kOnline), 0);
  // This is the check that decides the test: a suppressed put would also return a positive length,
  // but it would leave the file without the event.
  EXPECT_EQ(Out("missing/out"), std::string(kOnline) + ";END\n\x01");
}

TEST_F(CorrelationTest, AnEngineAnsweringFalseMakesThePutMinusOneAndSendsNothing) {
  ed_sc_set_class("qn/test/Correlators$Refusing");
  VekHandle* h = Handle("out");
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(h->useStateCorrelation, 1);
  EXPECT_EQ(vek_put_event(h, kOnline), -1);
  EXPECT_EQ(vek_put_event(h, kOther), -1);
  // Passes when the file is absent and also when it exists but is empty, since only delivered
  // content matters here.
  EXPECT_FALSE(fs::exists(root_ / "var/ev/out") && !Out("out").empty());
}

TEST_F(CorrelationTest, ASecondHandleReusesTheVmAndEachSendsThroughItsOwnTransport) {
  VekHandle* a = Handle("a");
  ASSERT_NE(a, nullptr);
  JavaVM* vm = qn_jvm_vm();
  ASSERT_NE(vm, nullptr);
  // The count is compared with a base taken while handle a is alive: creating b must add one and
  // destroying it take one off, with the VM pointer unchanged throughout.
  const int base = ed_sc_vm_refcount();
  VekHandle* b = Handle("b");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(qn_jvm_vm(), vm);
  EXPECT_EQ(ed_sc_vm_refcount(), base + 1);
  EXPECT_GT(vek_put_event(a, kOnline), 0);
  // b's correlator has its own memory: the same state is new to it.
  EXPECT_GT(vek_put_event(b, kOnline), 0);
  EXPECT_GT(vek_put_event(b, kOther), 0);
  EXPECT_EQ(Out("a"), std::string(kOnline) + ";END\n\x01");
  EXPECT_EQ(Out("b"), std::string(kOnline) + ";END\n\x01" + kOther + ";END\n\x01");
  Destroy(b);
  EXPECT_EQ(ed_sc_vm_refcount(), base);
  EXPECT_EQ(qn_jvm_vm(), vm);
  // After b has gone, a must still reach its engine, which shows that destroying one handle does
  // not take down what the others use.
  EXPECT_GT(vek_put_event(a, kOther), 0);
}

TEST_F(CorrelationTest, JavaExceptionsAreClearedAndCountAsRefusals) {
  ed_sc_set_class("qn/test/Correlators$Throwing");
  VekHandle* h = Handle("out");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(vek_put_event(h, kOnline), -1);
  // The environment of the calling thread is where an exception from the put would still be
  // pending. JNI forbids most calls in that state, so each put and the destruction below are
  // followed by a check.
  JNIEnv* env = qn_jvm_env();
  ASSERT_NE(env, nullptr);
  EXPECT_FALSE(env->ExceptionCheck());
  EXPECT_EQ(vek_put_event(h, kOther), -1);
  EXPECT_FALSE(env->ExceptionCheck());
  // Java still works on this thread after the exceptions.
  jclass s = env->FindClass("java/lang/String");
  EXPECT_NE(s, nullptr);
  // This thread is not inside a native method called from Java, so no return would release the
  // local reference; it is deleted by hand.
  if (s) env->DeleteLocalRef(s);
  Destroy(h);  // its deletion throws too
  EXPECT_FALSE(env->ExceptionCheck());
}

// The second live handle is there to catch an event sent to the wrong one: its file must stay
// absent or empty, while "out" holds exactly one copy despite the three attempts.
TEST_F(CorrelationTest, TheCallbackSendsOnlyForTheNumberOfALiveHandle) {
  ed_sc_set_class("qn/test/Correlators$Forging");
  VekHandle* other = Handle("other");
  ASSERT_NE(other, nullptr);
  VekHandle* h = Handle("out");
  ASSERT_NE(h, nullptr);
  // The engine tries a forged number and a short array before the real one.
  EXPECT_GT(vek_put_event(h, kOnline), 0);
  EXPECT_EQ(Out("out"), std::string(kOnline) + ";END\n\x01");
  EXPECT_FALSE(fs::exists(root_ / "var/ev/other") && !Out("other").empty());
}

TEST_F(CorrelationTest, WithoutItsClassOrAnEngineObjectAHandleSendsUncorrelated) {
  for (const char* cls : {"qn/test/NoSuchCorrelator", "qn/test/Correlators$Null"}) {
    SCOPED_TRACE(cls);
    ed_sc_set_class(cls);
    // Index 8 is the first character after "qn/test/": N for the missing class, C for the one that
    // gives no object. Each case thus gets its own output and configuration file.
    VekHandle* h = Handle(std::string("out-") + (cls[8] == 'N' ? "none" : "null"));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->useStateCorrelation, 0);
    EXPECT_GT(vek_put_event(h, kOnline), 0);
    // The repeated state is sent as well, which shows that no correlation takes place. Creation
    // succeeds here; only the flag on the handle is turned off.
    EXPECT_GT(vek_put_event(h, kOnline), 0);
  }
  EXPECT_EQ(Out("out-none"), std::string(kOnline) + ";END\n\x01" + kOnline + ";END\n\x01");
  EXPECT_EQ(Out("out-null"), std::string(kOnline) + ";END\n\x01" + kOnline + ";END\n\x01");
}

TEST_F(CorrelationTest, TheEngineGetsTheConfigurationWithoutItsSecrets) {
  ed_sc_set_class("qn/test/Correlators$ConfigEcho");
  VekHandle* h =
      Handle("out", {"SSL_KeyPassword=hunter2", "StashFile=/etc/s.sth", "db_Secret=s3", "Colour=blue"});
  ASSERT_NE(h, nullptr);
  // This engine puts the configuration text it received into the output, so the file shows what
  // Java was given. Colour=blue proves that ordinary keys get through; names, values and the
  // masked form of the secrets must all be missing.
  EXPECT_GT(vek_put_event(h, kOnline), 0);
  const std::string text = Out("out");
  EXPECT_NE(text.find("config:"), std::string::npos) << text;
  EXPECT_NE(text.find("Colour=blue"), std::string::npos) << text;
  for (const char* gone : {"hunter2", "s.sth", "s3", "KeyPassword", "StashFile", "db_Secret", "********"})
    EXPECT_EQ(text.find(gone), std::string::npos) << gone << " in " << text;
}

// "nope" stands for a value that is neither YES nor NO: it must leave correlation off just as NO
// does, with no state on the handle and the VM count unchanged.
TEST_F(CorrelationTest, WithoutCorrelationNoStateIsMade) {
  for (const char* value : {"NO", "nope"}) {
    const int before = ed_sc_vm_refcount();
    VekHandle* h = Handle(std::string("out-") + value, {std::string("UseStateCorrelation=") + value});
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->useStateCorrelation, 0);
    EXPECT_EQ(h->stateCorrelator, nullptr);
    EXPECT_EQ(ed_sc_vm_refcount(), before);
  }
}

struct PathCase {
  const char* env;  // null: unset
  const char* prepend;
  const char* append;
  const char* want;
};

// A separator appears only between parts that have text. An empty variable with "/a" and "/b"
// gives "/a:/b", not "/a::/b", and an unset variable acts like an empty one. With no part at all
// the format is still filled in, giving "X=".
TEST_F(CorrelationTest, PathsAreComposedFromTheEnvironmentAndTheConfiguration) {
  const PathCase cases[] = {
      {"", "/a", "/b", "X=/a:/b"},      {"/x", nullptr, nullptr, "X=/x"}, {nullptr, nullptr, nullptr, "X="},
      {"/x", "/a", nullptr, "X=/a:/x"}, {nullptr, nullptr, "/b", "X=/b"}, {"", nullptr, "/b", "X=/b"},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.want);
    if (c.env)
      setenv("QN_SC_TEST_PATH", c.env, 1);
    else
      unsetenv("QN_SC_TEST_PATH");
    fs::path conf = root_ / "paths.conf";
    std::ofstream f(conf);
    f << "BufferEvents=NO\n";
    if (c.prepend) f << "PRE=" << c.prepend << "\n";
    if (c.append) f << "APP=" << c.append << "\n";
    // Closed before the handle is created so that the lines are on disk when the file is read. The
    // same file is rewritten for each case.
    f.close();
    VekHandle* h = vek_create_handle_c(conf.c_str(), nullptr, 0, 0, 2, VEK_DELIVERY_MODE_SEND);
    ASSERT_NE(h, nullptr);
    char* text = appendAndPrepend(h, "QN_SC_TEST_PATH", "APP", "PRE", ":", "X=%s");
    EXPECT_STREQ(text, c.want);
    free(text);
    // These handles are not put on the fixture's list, so each is destroyed here.
    vek_destroy_handle(h);
  }
  unsetenv("QN_SC_TEST_PATH");
}

}  // namespace

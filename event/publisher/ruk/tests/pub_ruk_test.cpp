// The adapter publisher with the system's adapter (qn-adapter.jar and its
// bridge) in the test process's one Java VM. The VM's properties are fixed
// when it starts, so the whole program shares one root.
#include "pubruk/PubRUK.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "publisher/PubMQ.h"
#include "qn/jvm.h"

namespace fs = std::filesystem;

namespace {

// Namespace-scope initialisation runs before main, so the code folder is in the environment before
// a test asks for the options; the expected class path is built from the same QN_TEST_CODEBASE.
const bool kCodebase = setenv("QN_JAVA_CODEBASE", QN_TEST_CODEBASE, 1) == 0;

// The event function takes no arguments, so the publisher and queue it pulls from have to reach it
// through these globals. Each test that pulls events sets both before it starts the adapter.
PubRUK* g_pub = nullptr;
PubMQ* g_mq = nullptr;
const char* testGetEvent() { return PubRUK::pullEvent(g_pub, g_mq); }

// The queue handles events as untyped pointers. The cast holds because these tests enqueue only
// rows made by Row, or null for the stop.
void releaseRow(void* event) { PubData::deleteQXTTableRow(static_cast<ixo_evt_table_row_t*>(event)); }

// Sets the category as column 4's number and the rest as strings. A null resource or reason leaves
// its column unset, which is how the stop event (category 23) comes to have no resource.
ixo_evt_table_row_t* Row(int category, const char* resource, const char* reason) {
  ixo_evt_table_row_t* row = ixo_evt_createTableRow(IXO_EVT_MAX_COLUMNS);
  ixo_evt_setTableCol(row, 4, category, nullptr);
  ixo_evt_setTableCol(row, 3, 0, "prod");
  if (resource) ixo_evt_setTableCol(row, 8, 0, resource);
  if (reason) ixo_evt_setTableCol(row, 5, 0, reason);
  return row;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Built on first use and kept for the process. An empty path means that no root has been made yet.
fs::path& Root() {
  static fs::path root;
  return root;
}

// The tests share one VM and one root, while each has its own fixture object with its own producer
// thread and stop result.
class PubRukTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A repeated run of the suite comes here again. It has to keep the first folder, since the
    // running VM's properties already hold paths below it.
    if (!Root().empty()) return;
    char tmpl[] = "/tmp/pub_ruk_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    Root() = tmpl;
    setenv("QN_ROOT", tmpl, 1);
    fs::create_directories(Root() / "etc/opt/Quor/kovra/zal/cfg");
  }
  void SetUp() override {
    ASSERT_TRUE(kCodebase);
    // A failed mkdtemp leaves SetUpTestSuite before Root is assigned, so this check stops a test
    // from running without a root.
    ASSERT_FALSE(Root().empty());
    cfg_ = Root() / "etc/opt/Quor/kovra/zal/cfg";
    // The tests' classes join the adapter's: the VM starts with them, and
    // with the adapter's own options, before the publisher asks for it.
    if (qn_jvm_vm() == nullptr) {
      // The options are computed after QN_ROOT is set, because their configuration and library
      // paths start with that root.
      const auto options = PubRUK::jvmOptions(PubRUK::kMainClass, testGetEvent);
      ASSERT_EQ(options.size(), 10u);
      // qn_jvm_start takes the class path as an argument of its own, so the "-Djava.class.path="
      // prefix is cut from option 0 and the test jar is appended after a colon.
      const std::string cp = options[0].substr(std::string("-Djava.class.path=").size()) + ":" + QN_TEST_JAR;
      // Holds the other nine options as pointers into the strings of `options`, which must
      // therefore stay alive and unchanged until the VM has started.
      std::vector<const char*> rest;
      for (std::size_t i = 1; i < options.size(); i++) rest.push_back(options[i].c_str());
      char err[512];
      ASSERT_EQ(
          qn_jvm_start(nullptr, cp.c_str(), rest.data(), static_cast<int>(rest.size()), err, sizeof err), 0)
          << err;
    }
  }
  void TearDown() override {
    // Both point at locals of the test body, which are gone by now.
    g_pub = nullptr;
    g_mq = nullptr;
  }
  // The temporary stream closes at the end of the statement, so the whole file is on disk before
  // the adapter starts. A later call replaces the earlier listener.
  void Listener(const std::string& target) {
    std::ofstream(cfg_ / "zal.adapter.properties") << "# the test's listener\nlistener=" << target << "\n";
  }
  // Two status events and the program's stop event, then the queue's end
  // from a producer thread, as the program's reader does it (the stop
  // returns once the consumer has ended the queue).
  void QueueTwoEventsAndTheStop(PubMQ& mq) {
    ASSERT_EQ(mq.enqueue(Row(21, "Quor.Test:app:n1", "[StatusObservedChanged]")), 0);
    ASSERT_EQ(mq.enqueue(Row(21, "Quor.Test:db:n2", "[StatusObservedChanged]")), 0);
    ASSERT_EQ(mq.enqueue(Row(23, nullptr, "[Stopped]")), 0);
    // This enqueue blocks until the queue is ended, so on the test's own thread it would keep the
    // adapter from ever being started. The lambda refers to `mq`, which must outlive the thread.
    producer_ = std::thread([&mq, this] { stopResult_ = mq.enqueue(nullptr); });
  }
  void EndQueue(PubMQ& mq, PubPublisher& pub) {
    // Ending the queue has to come before the join: the producer is waiting for exactly this, and
    // joining first would wait for ever. The join also makes stopResult_ readable here without a
    // lock.
    mq.termQueue(&pub);
    if (producer_.joinable()) producer_.join();
    EXPECT_EQ(stopResult_, 1);
  }
  // Expects one line for each event, in the order queued. rfind with position 0 tests for a
  // prefix: category 21 must give a resource text and category 23 a domain text.
  void CheckThreeTexts(const std::vector<std::string>& lines) {
    ASSERT_EQ(lines.size(), 3u) << testing::PrintToString(lines);
    EXPECT_EQ(lines[0].rfind("Arvolen_Resource_Status_Change;", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("ax_resource_name='Quor.Test:app:n1'"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("ax_resource_name='Quor.Test:db:n2'"), std::string::npos) << lines[1];
    EXPECT_EQ(lines[2].rfind("Arvolen_Domain_Status_Change;", 0), 0u) << lines[2];
    EXPECT_NE(lines[2].find("ax_event_reason=[Stopped]"), std::string::npos) << lines[2];
    for (const auto& l : lines) EXPECT_NE(l.find(";source=Arvolen;"), std::string::npos) << l;
  }
  fs::path cfg_;
  std::thread producer_;
  int stopResult_ = -1;
};

TEST_F(PubRukTest, TheAdapterPullsTwoEventsThenTheStopThenNullAndItsMainReturns) {
  PubRUK pub("/etc/opt/Quor/kovra/zal/cfg/RUKPublisher.conf", "RUK");
  PubMQ mq(releaseRow);
  pub.setMQ(&mq);
  mq.initQueue(&pub);
  g_pub = &pub;
  g_mq = &mq;
  const fs::path out = Root() / "events-file.txt";
  // The root is shared and may hold the output of an earlier run, which must not be taken for this
  // one's.
  fs::remove(out);
  Listener("file:" + out.string());
  QueueTwoEventsAndTheStop(mq);
  // SetUp has already started the VM, so no library is named. The call returns only after the
  // adapter's main has returned, so the file is read afterwards without polling.
  EXPECT_EQ(PubRUK::startJVM(PubRUK::kMainClass, "main", 0, nullptr, testGetEvent, nullptr), 0);
  std::ifstream in(out);
  std::stringstream ss;
  ss << in.rdbuf();
  CheckThreeTexts(Lines(ss.str()));
  // The queue is stopping: a further pull gives null at once.
  EXPECT_EQ(testGetEvent(), nullptr);
  EndQueue(mq, pub);
}

TEST_F(PubRukTest, TheListenerMayBeASocket) {
  const int server = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(server, 0);
  sockaddr_in addr{};
  // The port stays 0 from the initialiser, so bind picks a free one and getsockname below reads it
  // back for the listener setting.
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  // Listening starts before the adapter does, so its connection waits in the backlog even if the
  // reader thread has not yet reached accept.
  ASSERT_EQ(listen(server, 1), 0);
  std::string received;
  std::thread reader([&] {
    // Bounded: an adapter that never connects fails the case, not the run.
    pollfd p{server, POLLIN, 0};
    if (poll(&p, 1, 60000) != 1) return;
    const int c = accept(server, nullptr, nullptr);
    if (c < 0) return;
    char buf[4096];
    // Reads until the peer closes, since one read may return part of a text or several texts.
    // `received` belongs to this thread until the join.
    for (ssize_t n; (n = read(c, buf, sizeof buf)) > 0;) received.append(buf, static_cast<std::size_t>(n));
    close(c);
  });
  PubRUK pub("/etc/opt/Quor/kovra/zal/cfg/RUKPublisher.conf", "RUK");
  PubMQ mq(releaseRow);
  pub.setMQ(&mq);
  mq.initQueue(&pub);
  g_pub = &pub;
  g_mq = &mq;
  Listener("socket:127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
  QueueTwoEventsAndTheStop(mq);
  // A null method name has to behave as "main" does.
  EXPECT_EQ(PubRUK::startJVM(PubRUK::kMainClass, nullptr, 0, nullptr, testGetEvent, nullptr), 0);
  reader.join();  // the adapter closed its socket
  close(server);
  CheckThreeTexts(Lines(received));
  EndQueue(mq, pub);
}

TEST_F(PubRukTest, TheOptionsFollowTheMainClassAndCarryTheEventFunction) {
  const std::string root = Root().string();
  const auto adapter = PubRUK::jvmOptions(PubRUK::kMainClass, testGetEvent);
  const auto policy = PubRUK::jvmOptions(PubRUK::kPolicyClass, testGetEvent);
  ASSERT_EQ(adapter.size(), 10u);
  ASSERT_EQ(policy.size(), 10u);
  EXPECT_EQ(adapter[6], "-Dplarn.propertyFileName=zal.adapter.plarn.properties");
  EXPECT_EQ(policy[6], "-Dplarn.propertyFileName=zalpolicy.plarn.properties");
  // One extra letter in the class name gives the adapter's file again, so the policy's file is
  // chosen by the whole name and not by a prefix.
  EXPECT_EQ(PubRUK::jvmOptions("com/quor/zal/policy/XMLPolicyLoadControllerX", testGetEvent)[6], adapter[6]);
  // Only option 6 may depend on the main class; the other nine must be equal.
  for (std::size_t i = 0; i < 10; i++) {
    if (i != 6) {
      EXPECT_EQ(adapter[i], policy[i]) << i;
    }
  }
  EXPECT_EQ(adapter[0], "-Djava.class.path=" + std::string(QN_TEST_CODEBASE) + "/qn-adapter.jar");
  const std::string cfg = root + "/etc/opt/Quor/kovra/zal/cfg";
  EXPECT_EQ(adapter[2], "-Djava.security.auth.login.config=" + cfg + "/zal.adapter.jaas.properties");
  EXPECT_EQ(adapter[3], "-Dcom.quor.ruk.adapter.configFile=" + cfg + "/zal.adapter.properties");
  EXPECT_EQ(adapter[4], "-Dcom.quor.ruk.adapter.configSSL=" + cfg + "/zal.adapter.ssl.properties");
  EXPECT_EQ(adapter[5], "-Dplarn.propertyFileDir=" + cfg);
  EXPECT_EQ(adapter[7], "-Dpolicy.xsd.dir=" + root + "/opt/Quor/kovra/zal/lib");
  EXPECT_EQ(adapter[8], "-Dcom.quor.zal.ispublisher=true");
  for (const auto& o : adapter) EXPECT_EQ(o.find("java.ext.dirs"), std::string::npos) << o;
  // The function option gives back the function's address.
  const std::string prefix = "-Dcom.quor.zal.ixoapi.ptr=0x";
  ASSERT_EQ(adapter[1].rfind(prefix, 0), 0u) << adapter[1];
  // The prefix already contains "0x", so what follows is bare hexadecimal digits, and parsing them
  // must give the pointer's exact value.
  EXPECT_EQ(std::stoull(adapter[1].substr(prefix.size()), nullptr, 16),
            reinterpret_cast<uintptr_t>(&testGetEvent));
  char buf[64];
  EXPECT_EQ(getIXOFunctionTablePtrOption("p", buf, nullptr), nullptr);
  // "-D", 60 letters and "=0x" make 65 characters, too many for the 64-byte buffer before a single
  // address digit is written.
  EXPECT_EQ(getIXOFunctionTablePtrOption(std::string(60, 'p').c_str(), buf, testGetEvent), nullptr);
  EXPECT_TRUE(PubRUK::jvmOptions(PubRUK::kMainClass, nullptr).empty());
}

// args[0] is skipped as a program name would be, so three arguments pass two on and give 42, while
// none give 40. main_int's own result comes back unchanged.
TEST_F(PubRukTest, MainIntGivesItsResultAndOtherMethodsOrClassesGiveOne) {
  const char* args[] = {"ignored", "a", "b"};
  EXPECT_EQ(PubRUK::startJVM("qn/test/Adapters$IntMain", "main_int", 3, args, testGetEvent, nullptr), 42);
  EXPECT_EQ(PubRUK::startJVM("qn/test/Adapters$IntMain", "main_int", 0, nullptr, testGetEvent, nullptr), 40);
  // The three failures all return 1, so only the captured messages tell an unknown method name, a
  // missing class and a missing main apart.
  testing::internal::CaptureStdout();
  EXPECT_EQ(PubRUK::startJVM("qn/test/Adapters$IntMain", "run", 0, nullptr, testGetEvent, nullptr), 1);
  EXPECT_EQ(PubRUK::startJVM("qn/test/NoSuchMain", "main", 0, nullptr, testGetEvent, nullptr), 1);
  EXPECT_EQ(PubRUK::startJVM("qn/test/Adapters$IntMain", "main", 0, nullptr, testGetEvent, nullptr), 1);
  const std::string out = testing::internal::GetCapturedStdout();
  for (const char* t : {"Unknown main method - exit", "Cannot find method main() - exit",
                        "Exit - cannot find Java main class : qn/test/NoSuchMain"})
    EXPECT_NE(out.find(t), std::string::npos) << t << " in " << out;
  JNIEnv* env = qn_jvm_env();
  ASSERT_NE(env, nullptr);
  // A failed class or method lookup leaves a Java exception pending. It must be cleared, because
  // later tests make JNI calls in this same VM.
  EXPECT_FALSE(env->ExceptionCheck());
}

TEST_F(PubRukTest, AnExceptionLeftByMainIsDescribedClearedAndGivesOne) {
  // The capture redirects the process's error stream, so it also catches what the VM prints when
  // it describes the exception.
  testing::internal::CaptureStderr();
  EXPECT_EQ(PubRUK::startJVM("qn/test/Adapters$ThrowingMain", "main", 0, nullptr, testGetEvent, nullptr), 1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("adapter failed on purpose"), std::string::npos) << err;
  JNIEnv* env = qn_jvm_env();
  ASSERT_NE(env, nullptr);
  EXPECT_FALSE(env->ExceptionCheck());
}

TEST_F(PubRukTest, TheVmLibraryComesFromTheConfiguredJavaHome) {
  const fs::path conf = Root() / "ruk.conf";
  std::ofstream(conf) << "adapter-java-home=/opt/jdk17\n";
  // The configuration path is one under the root, as the module gives it.
  EXPECT_EQ(PubRUK::jvmLibrary("/ruk.conf"), "/opt/jdk17/lib/server/libjvm.so");
  // Truncating removes the key, so the second lookup has to fall back to the default library.
  std::ofstream(conf, std::ios::trunc) << "other=1\n";
  EXPECT_EQ(PubRUK::jvmLibrary("/ruk.conf"), qn_jvm_default_library());
}

}  // namespace

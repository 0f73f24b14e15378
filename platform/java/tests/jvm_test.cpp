#include "qn/jvm.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

namespace {

const bool kCodebase = setenv("QN_JAVA_CODEBASE", QN_TEST_CODEBASE, 1) == 0;

// The one VM of the test process, started with the system's correlator jar
// and the tests' classes (QN_JAVA_CODEBASE names the build tree's code
// folder). Every case may be the first to start it.
void StartVm() {
  ASSERT_TRUE(kCodebase);
  char jar[4096];
  ASSERT_EQ(qn_jvm_jar_path("qn-correlator.jar", jar, sizeof jar), 0);
  const std::string cp = std::string(jar) + ":" + QN_TEST_JAR;
  char err[512];
  ASSERT_EQ(qn_jvm_start(nullptr, cp.c_str(), nullptr, 0, err, sizeof err), 0) << err;
}

// Declared first: once a VM runs, a start reuses it whatever it is given.
TEST(JvmStart, RefusesALibraryThatIsNotThereOrNotAbsolute) {
  if (qn_jvm_vm() != nullptr) GTEST_FAIL() << "the VM ran before the first case";
  char err[512];
  EXPECT_EQ(qn_jvm_start("/nonexistent/lib/server/libjvm.so", nullptr, nullptr, 0, err, sizeof err), -1);
  EXPECT_NE(std::string(err).find("unable to load /nonexistent/lib/server/libjvm.so"), std::string::npos)
      << err;
  EXPECT_EQ(qn_jvm_start("libjvm.so", nullptr, nullptr, 0, err, sizeof err), -1);
  EXPECT_NE(std::string(err).find("absolute path"), std::string::npos) << err;
  EXPECT_EQ(qn_jvm_vm(), nullptr);
  EXPECT_EQ(qn_jvm_env(), nullptr);
  // A failed load leaves the process free to start the VM after all.
  StartVm();
  EXPECT_NE(qn_jvm_vm(), nullptr);
}

TEST(JvmStart, ASecondStartReusesTheVmAndTheClassPathFindsTheJars) {
  StartVm();
  JavaVM* vm = qn_jvm_vm();
  ASSERT_NE(vm, nullptr);
  StartVm();
  EXPECT_EQ(qn_jvm_vm(), vm);
  JNIEnv* env = qn_jvm_env();
  ASSERT_NE(env, nullptr);
  jclass cls = env->FindClass("com/sarvo/vek/event_delivery/correlator/EDStateCorrelator");
  EXPECT_NE(cls, nullptr);
  if (cls) env->DeleteLocalRef(cls);
  EXPECT_EQ(qn_jvm_take_exception(env, nullptr, 0), 0);
}

TEST(JvmThreads, EveryThreadGetsItsOwnEnvironmentAndIsDetachedBeforeItEnds) {
  StartVm();
  JNIEnv* mine = qn_jvm_env();
  ASSERT_NE(mine, nullptr);
  const int before = qn_jvm_attached_threads();
  for (int round = 0; round < 3; round++) {
    JNIEnv* theirs = nullptr;
    int during = -1;
    bool javaWorks = false;
    std::thread t([&] {
      theirs = qn_jvm_env();
      during = qn_jvm_attached_threads();
      if (theirs == nullptr) return;
      // The thread's own environment is the one GetEnv gives it again.
      javaWorks = qn_jvm_env() == theirs && theirs->FindClass("java/lang/String") != nullptr;
    });
    t.join();
    EXPECT_NE(theirs, nullptr);
    EXPECT_NE(theirs, mine);
    EXPECT_TRUE(javaWorks);
    EXPECT_EQ(during, before + 1);
    EXPECT_EQ(qn_jvm_attached_threads(), before) << "round " << round;
  }
  // An explicit detach, then a new attach on the same thread.
  std::thread t([&] {
    ASSERT_NE(qn_jvm_env(), nullptr);
    qn_jvm_detach();
    EXPECT_EQ(qn_jvm_attached_threads(), before);
    JavaVM* vm = qn_jvm_vm();
    JNIEnv* env = nullptr;
    EXPECT_EQ(vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_8), JNI_EDETACHED);
    ASSERT_NE(qn_jvm_env(), nullptr);
  });
  t.join();
  EXPECT_EQ(qn_jvm_attached_threads(), before);
}

TEST(JvmExceptions, APendingExceptionIsTakenWithItsTextAndCleared) {
  StartVm();
  JNIEnv* env = qn_jvm_env();
  ASSERT_NE(env, nullptr);
  jclass integer = env->FindClass("java/lang/Integer");
  ASSERT_NE(integer, nullptr);
  jmethodID parse = env->GetStaticMethodID(integer, "parseInt", "(Ljava/lang/String;)I");
  ASSERT_NE(parse, nullptr);
  jstring bad = env->NewStringUTF("not a number");
  env->CallStaticIntMethod(integer, parse, bad);
  ASSERT_TRUE(env->ExceptionCheck());
  char text[256];
  EXPECT_EQ(qn_jvm_take_exception(env, text, sizeof text), 1);
  EXPECT_FALSE(env->ExceptionCheck());
  EXPECT_NE(std::string(text).find("NumberFormatException"), std::string::npos) << text;
  EXPECT_EQ(qn_jvm_take_exception(env, text, sizeof text), 0);
  EXPECT_STREQ(text, "");
  env->DeleteLocalRef(bad);
  env->DeleteLocalRef(integer);
}

TEST(JvmPaths, TheLibraryOfAJavaHomeAndTheInstalledJars) {
  char out[512];
  ASSERT_EQ(qn_jvm_library_of_home("/opt/jdk/", out, sizeof out), 0);
  EXPECT_STREQ(out, "/opt/jdk/lib/server/libjvm.so");
  ASSERT_EQ(qn_jvm_library_of_home(nullptr, out, sizeof out), 0);
  EXPECT_STREQ(out, qn_jvm_default_library());
  EXPECT_EQ(out[0], '/');
  char tiny[8];
  EXPECT_EQ(qn_jvm_library_of_home("/opt/jdk", tiny, sizeof tiny), -1);
  EXPECT_STREQ(tiny, "");
}

}  // namespace

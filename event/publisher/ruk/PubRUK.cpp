/*
 * Hands queued events to a Java adapter as text and starts the JVM it runs in. jvmOptions passes
 * the address of a C callback as a system property; startJVM loads the JVM with those options,
 * finds the main class and calls it, returning when the Java method does. pullEvent takes a row
 * from the queue and has createEvent format it into the publisher's iv_event buffer and delete the
 * row. That buffer is reused, so a returned text is valid until the next event on the same object.
 */
#include "pubruk/PubRUK.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "publisher/PubMQ.h"
#include "publisher/PubModule.h"
#include "publisher/pub_msg.h"
#include "pubvek/PubVekText.h"
#include "qn/jvm.h"
#include "qn/mutex.h"
#include "qn/root_path.h"

namespace {

// Serialises the pulls: the text of one lives in the publisher's buffer
// until the next.
qn::Mutex g_pullLock;

void copyText(char* out, std::size_t size, const char* text) { std::snprintf(out, size, "%s", text); }

// The local host's official name and first address; the defaults when it
// cannot be resolved.
void lookupHost(char* address, char* host, std::size_t size) {
  // Set first, so that the early returns below leave usable defaults in both buffers.
  copyText(address, size, PubVekText::kDefaultOrigin);
  copyText(host, size, PubVekText::kDefaultHost);
  // Zeroed and passed one byte short, so the name stays terminated even when gethostname truncates
  // it.
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return;
  addrinfo hints{};
  hints.ai_flags = AI_CANONNAME;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &found) != 0 || found == nullptr) return;
  if (found->ai_canonname != nullptr) copyText(host, size, found->ai_canonname);
  char text[INET6_ADDRSTRLEN] = {};
  const void* where = nullptr;
  if (found->ai_family == AF_INET) where = &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
  if (found->ai_family == AF_INET6) where = &reinterpret_cast<sockaddr_in6*>(found->ai_addr)->sin6_addr;
  if (where != nullptr && inet_ntop(found->ai_family, where, text, sizeof text) != nullptr)
    copyText(address, size, text);
  freeaddrinfo(found);
}

}  // namespace

// The buffer must have room for 64 bytes. Property "p" and a function at 0x7f10 give "-Dp=0x7f10".
// An option that does not fit is emptied and reported as null, since a shortened address would
// point elsewhere.
extern "C" char* getIXOFunctionTablePtrOption(const char* property, char* buffer, const char* (*fn)()) {
  if (property == nullptr || buffer == nullptr || fn == nullptr) return nullptr;
  const int n = std::snprintf(buffer, 64, "-D%s=0x%" PRIxPTR, property, reinterpret_cast<uintptr_t>(fn));
  if (n < 0 || n >= 64) {
    buffer[0] = '\0';
    return nullptr;
  }
  return buffer;
}

PubRUK::PubRUK(const char* configPath, const char* moduleName)
    : iv_moduleName(moduleName), iv_configName(configPath) {
  publisher_trace("PubRUK()");
  // One size serves both buffers, so iv_ipAddress must not be smaller than iv_host. The lookup
  // runs once per object, so a later change of address goes unnoticed.
  lookupHost(iv_ipAddress, iv_host, sizeof iv_host);
}

PubRUK::~PubRUK() { publisher_trace("~PubRUK()"); }

void PubRUK::publish(void*) { publisher_trace("PubRUK::publish()"); }

void PubRUK::addBaseAttributes(const ixo_evt_table_row_t* row) {
  iv_event[0] = '\0';
  PubVekText::addBaseAttributes(row, iv_event);
}

// Takes over the row: it is deleted once its text is built, so the caller must not touch it again.
// The date is the time of formatting. A null row gives an empty text.
const char* PubRUK::createEvent(ixo_evt_table_row_t* row) {
  iv_event[0] = '\0';
  if (row == nullptr) return iv_event;
  const std::string date = PubVekText::dateText(std::time(nullptr));
  PubVekText::createEvent(row, iv_ipAddress, iv_host, date.c_str(), iv_event);
  PubData::deleteQXTTableRow(row);
  return iv_event;
}

const char* PubRUK::pullEvent(PubRUK* pub, PubMQ* queue) {
  if (pub == nullptr || queue == nullptr) return nullptr;
  // Held across the queue call and the formatting, so a second puller waits until the first has
  // its text.
  qn::MutexLock hold(g_pullLock);
  publisher_trace("PublisherThread_getEvent() call MQ getEvent()");
  auto* row = static_cast<ixo_evt_table_row_t*>(queue->getEvent(pub));
  if (row == nullptr) {
    publisher_trace("PublisherThread_getEvent() (event == NULL)");
    return nullptr;
  }
  const char* text = pub->createEvent(row);
  publisher_tracef("PublisherThread_getEvent() event: %s", text);
  return text;
}

// The order matters to startJVM, which takes entry 0 as the class path and traces entries 2 to 7
// by position; new options belong at the end. An empty result means that a path or the callback
// option could not be made.
std::vector<std::string> PubRUK::jvmOptions(const char* mainClass, GetEventFn getEvent) {
  char jar[4096];
  char bridge[4096];
  char ptr[64];
  if (qn_jvm_jar_path(kJar, jar, sizeof jar) != 0 || qn_jvm_jar_path(kBridge, bridge, sizeof bridge) != 0 ||
      getIXOFunctionTablePtrOption(kPtrProperty, ptr, getEvent) == nullptr)
    return {};
  // The installation-root prefix is the node's root.
  const std::string root = qn::root();
  const std::string cfg = root + kCfgDir;
  const bool policy = mainClass != nullptr && std::strcmp(mainClass, kPolicyClass) == 0;
  return {
      std::string("-Djava.class.path=") + jar,
      ptr,
      "-Djava.security.auth.login.config=" + cfg + "/zal.adapter.jaas.properties",
      "-Dcom.quor.ruk.adapter.configFile=" + cfg + "/zal.adapter.properties",
      "-Dcom.quor.ruk.adapter.configSSL=" + cfg + "/zal.adapter.ssl.properties",
      "-Dplarn.propertyFileDir=" + cfg,
      policy ? "-Dplarn.propertyFileName=zalpolicy.plarn.properties"
             : "-Dplarn.propertyFileName=zal.adapter.plarn.properties",
      "-Dpolicy.xsd.dir=" + root + kLibDir,
      "-Dcom.quor.zal.ispublisher=true",
      std::string("-Dcom.quor.ruk.adapter.bridge=") + bridge,
  };
}

std::string PubRUK::jvmLibrary(const char* configPath) {
  char* home = configPath != nullptr ? PubModule::readFileParam(configPath, kJavaHomeKey) : nullptr;
  char path[4096];
  const int rc = qn_jvm_library_of_home(home, path, sizeof path);
  std::free(home);
  return rc == 0 ? path : "";
}

// Returns 1 when a step fails or Java throws, the value of main_int when that was called, and 0
// after main.
int PubRUK::startJVM(const char* mainClass, const char* mainMethod, int argc, const char* const* args,
                     GetEventFn getEvent, const char* jvmLibrary) {
  publisher_trace("startJVM(start)");
  const std::vector<std::string> options = jvmOptions(mainClass, getEvent);
  if (options.empty()) {
    publisher_trace("Failed get IXOAPI global function table ptr as string - exit\n");
    return 1;
  }
  publisher_tracef("Java main class : %s", mainClass ? mainClass : "");
  publisher_tracef("classpath       : %s", options[0].c_str());
  publisher_tracef("JVM path        : %s", jvmLibrary ? jvmLibrary : "");
  publisher_tracef("installation root : %s", qn::root().c_str());
  const char* names[] = {"java_security_auth_login_config : ", "com_quor_ruk_adapter_configFile : ",
                         "com_quor_ruk_adapter_configSSL : ",  "plarn_propertyFileDir : ",
                         "plarn_propertyFileName : ",          "policy_xsd_dir : "};
  for (int i = 0; i < 6; i++) publisher_tracef("%s%s", names[i], options[2 + i].c_str());

  // The class path goes in its own argument; the rest as they are.
  const std::string classPath = options[0].substr(std::strlen("-Djava.class.path="));
  // Holds pointers into the strings of options, which must stay unchanged until qn_jvm_start
  // returns.
  std::vector<const char*> rest;
  for (std::size_t i = 1; i < options.size(); i++) rest.push_back(options[i].c_str());
  publisher_trace("Create JVM and JNIEnv");
  char err[1024];
  if (qn_jvm_start(jvmLibrary, classPath.c_str(), rest.data(), static_cast<int>(rest.size()), err,
                   sizeof err) != 0) {
    publisher_trace(err);
    // The choice depends on the wording qn_jvm_start puts in err; new wording there would change
    // which line is traced.
    publisher_trace(std::strstr(err, "has no JNI_CreateJavaVM") != nullptr
                        ? "Cannot find pointer to function JNI_CreateJavaVM - exit"
                        : "Failed creating JVM - exit");
    return 1;
  }
  publisher_trace("Loaded JVM successfully");
  JNIEnv* env = qn_jvm_env();
  if (env == nullptr) {
    publisher_trace("Failed creating JVM - exit");
    return 1;
  }
  jclass cls = mainClass != nullptr ? env->FindClass(mainClass) : nullptr;
  if (cls == nullptr) {
    // A failed FindClass leaves a Java exception pending, and further class or method lookups are
    // not allowed while it is.
    qn_jvm_take_exception(env, nullptr, 0);
    publisher_tracef("Exit - cannot find Java main class : %s", mainClass ? mainClass : "");
    return 1;
  }
  bool isInt = false;
  jmethodID method = nullptr;
  if (mainMethod == nullptr || std::strcmp(mainMethod, "main") == 0) {
    method = env->GetStaticMethodID(cls, "main", "([Ljava/lang/String;)V");
  } else if (std::strcmp(mainMethod, "main_int") == 0) {
    isInt = true;
    method = env->GetStaticMethodID(cls, "main_int", "([Ljava/lang/String;)I");
  } else {
    publisher_trace("Unknown main method - exit");
  }
  if (method == nullptr) {
    qn_jvm_take_exception(env, nullptr, 0);
    publisher_trace("Cannot find method main() - exit");
    env->DeleteLocalRef(cls);
    return 1;
  }
  jclass stringClass = env->FindClass("java/lang/String");
  jobjectArray array = stringClass ? env->NewObjectArray(argc > 0 ? argc : 0, stringClass, nullptr) : nullptr;
  if (stringClass) env->DeleteLocalRef(stringClass);
  // Copying starts at 1 while the array has argc elements: with argc 3, elements 1 and 2 are
  // filled and element 0 stays null. Null entries in args become empty strings.
  for (int i = 1; array != nullptr && i < argc; i++) {
    const char* a = args != nullptr && args[i] != nullptr ? args[i] : "";
    jstring s = qn_jvm_new_string(env, a, std::strlen(a));
    env->SetObjectArrayElement(array, i, s);
    // The array keeps the string alive; dropping the local reference stops their number from
    // growing with argc.
    if (s) env->DeleteLocalRef(s);
  }
  int result = 0;
  if (isInt) {
    publisher_trace("startJVM() call JVM with main_int");
    result = env->CallStaticIntMethod(cls, method, array);
  } else {
    publisher_trace("startJVM() call JVM with main");
    env->CallStaticVoidMethod(cls, method, array);
  }
  if (array) env->DeleteLocalRef(array);
  env->DeleteLocalRef(cls);
  publisher_trace("startJVM(end)");
  // With an exception pending the value in result is undefined, so 1 is returned in its place. The
  // DeleteLocalRef calls above are allowed in that state.
  if (env->ExceptionCheck()) {
    env->ExceptionDescribe();
    env->ExceptionClear();
    return 1;
  }
  return result;
}

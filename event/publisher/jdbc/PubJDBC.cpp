/*
 * Turns queued event rows into Java string arrays, passes them to a static Java method and acts on
 * the answers. startJVM comes first: it sets the JNI environment, class and method that the other
 * calls read from the members, and sends a check array. Unless only the check is wanted, it then
 * pulls rows from the queue, gives each to sendEvent and frees it. sendEvent builds the array with
 * createEventArray and judges the answer with checkReturnArray. Local references are deleted at
 * once, because the loop does not return to Java between events and they would pile up.
 */
#include "pubjdbc/PubJDBC.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "ixo_state.h"
#include "ixo_time.h"
#include "publisher/PubData.h"
#include "publisher/PubMQ.h"
#include "publisher/PubModule.h"
#include "publisher/PubTables.h"
#include "publisher/pub_msg.h"
#include "qn/jvm.h"
#include "qn/root_path.h"

#ifndef QN_SQLITE_JDBC_JAR
#error "QN_SQLITE_JDBC_JAR must name the SQLite JDBC driver's jar"
#endif

namespace {

constexpr int kCategoryCol = 4;
constexpr int kReasonCol = 5;
constexpr int kDomainCol = 3;
constexpr int kResourceStatus = 21;
constexpr int kDomainStatus = 23;
// The system-log template of a broker's error answer.
constexpr int kBrokerErrorTemplate = 24;
// With its terminator a detail text takes at most 4096 bytes.
constexpr std::size_t kDetailMax = 4095;

// Elements 2.. of a resource status array: the column of each (28 and 29
// are given by the desired-state name).
constexpr int kResourceColumns[] = {8, 3, 39, 40, 41, 42, 43, 44, 68, 69, 28, 29, 73, 74};

}  // namespace

// Both pointers are stored without a copy, so the texts must outlive the object.
PubJDBC::PubJDBC(const char* configPath, const char* moduleName)
    : iv_moduleName(moduleName), iv_configName(configPath) {
  publisher_trace("PubJDBC()");
}

// The class is held by a global reference, which Java keeps until it is deleted explicitly. The
// environment is asked for anew instead of taken from iv_JNIEnv, as a JNIEnv belongs to one
// thread.
PubJDBC::~PubJDBC() {
  publisher_trace("~PubJDBC()");
  if (iv_class != nullptr) {
    if (JNIEnv* e = qn_jvm_env()) e->DeleteGlobalRef(iv_class);
  }
}

// Only traces: events reach this publisher through getEvent in startJVM, not through this call.
void PubJDBC::publish(void*) { publisher_trace("PubJDBC::publish()"); }

int PubJDBC::getJvmDllPath(char* buffer, std::size_t size, const char* javaHome) {
  return qn_jvm_library_of_home(javaHome, buffer, size);
}

// A null configPath or an absent key leaves home null, which selects the system's JDK. The path
// buffer is read only when getJvmDllPath reports success.
std::string PubJDBC::jvmLibrary(const char* configPath) {
  char* home = configPath != nullptr ? PubModule::readFileParam(configPath, kJavaHomeKey) : nullptr;
  char path[kTextSize];
  const int rc = getJvmDllPath(path, sizeof path, home);
  std::free(home);
  return rc == 0 ? path : "";
}

// Whole milliseconds, the rest cut off: 12 s and 1500000 ns give 12000 + 1 = 12001. The seconds
// are widened before the multiplication, so it is done in 64 bits.
int64_t PubJDBC::milliseconds(long seconds, long nanoseconds) {
  int64_t ms = static_cast<int64_t>(seconds) * 1000;
  if (nanoseconds > 1000000) ms += nanoseconds / 1000000;
  return ms;
}

int PubJDBC::classPath(char* buffer, std::size_t size) {
  char jar[4096];
  if (qn_jvm_jar_path(kJar, jar, sizeof jar) != 0) return -1;
  // snprintf returns the length it wanted to write, so a result of at least size means the path
  // was cut. That counts as a failure, since a cut path would name the wrong jar.
  const int n = std::snprintf(buffer, size, "%s:%s", jar, QN_SQLITE_JDBC_JAR);
  return n < 0 || static_cast<std::size_t>(n) >= size ? -1 : 0;
}

// Refreshes the stored environment for the calling thread. The array methods use iv_JNIEnv as it
// stands, so they have to run on the thread that called this last.
JNIEnv* PubJDBC::env() {
  iv_JNIEnv = qn_jvm_env();
  return iv_JNIEnv;
}

jstring PubJDBC::text(const char* s) {
  const char* t = s != nullptr ? s : "";
  return qn_jvm_new_string(iv_JNIEnv, t, std::strlen(t));
}

// Picks the text by column: the clock for kTimeCol, where the row is not read, a state name for 28
// and 29, and otherwise the column's own text. A column without text still sets an empty string,
// so the element does not stay null.
void PubJDBC::setEventArrayElement(jobjectArray array, const ixo_evt_table_row_t* row, int index,
                                   int column) {
  JNIEnv* e = iv_JNIEnv;
  if (e == nullptr || array == nullptr) return;
  std::string value;
  if (column == kTimeCol) {
    timespec now{};
    ixo_getCurrentTime(&now, 0, 0);
    value = std::to_string(milliseconds(now.tv_sec, now.tv_nsec));
  } else if (column == 28 || column == 29) {
    value = PubData::getStatus(IXO_STATE_DESIRED, IXO_STATE_DESIRED_SIZE,
                               PubData::getQXTTableRowIntVal(row, column))
                ->string;
  } else {
    // A text in the column wins. Only 73 and 74 fall back to the name of their number; other
    // columns without text stay empty.
    const char* s = PubData::getQXTTableRowStrVal(row, column);
    if (s != nullptr) {
      value = s;
    } else if (column == 73 || column == 74) {
      // The control state is carried as a number: its name is what a
      // reader of the database wants.
      value = PubData::getStatus(IXO_STATE_CONTROLLABLE, IXO_STATE_CONTROLLABLE_SIZE,
                                 PubData::getQXTTableRowIntVal(row, column))
                  ->string;
    }
  }
  jstring s = text(value.c_str());
  e->SetObjectArrayElement(array, index, s);
  if (s != nullptr) e->DeleteLocalRef(s);
}

// Decides the array's size from the mode, the category and the reason before it makes any Java
// object, so an event that is not reported costs no JNI call. The caller owns the returned local
// reference.
jobjectArray PubJDBC::createEventArray(const ixo_evt_table_row_t* row, int mode) {
  JNIEnv* e = iv_JNIEnv;
  if (e == nullptr) return nullptr;
  int size = 1;
  bool started = false;
  if (mode != 0) {
    if (row == nullptr) return nullptr;
    const int category = PubData::getQXTTableRowIntVal(row, kCategoryCol);
    if (category == kResourceStatus) {
      // The configuration path, the time and the 14 columns of kResourceColumns: 1 + 1 + 14 = 16.
      size = 16;
    } else if (category == kDomainStatus) {
      const char* reason = PubData::getQXTTableRowStrVal(row, kReasonCol);
      if (reason == nullptr) return nullptr;
      // Eight characters are compared, so "[Started] the automation manager" matches while
      // "[Start" does not.
      if (std::strncmp(reason, "[Started", 8) == 0) {
        started = true;
      } else if (std::strncmp(reason, "[Stopped", 8) != 0) {
        return nullptr;
      }
      size = 5;
    } else {
      return nullptr;
    }
  }
  jclass string = e->FindClass("java/lang/String");
  if (string == nullptr) {
    // FindClass leaves an exception pending when it fails, and it has to be taken before further
    // JNI calls are made.
    qn_jvm_take_exception(e, nullptr, 0);
    return nullptr;
  }
  jobjectArray array = e->NewObjectArray(size, string, nullptr);
  e->DeleteLocalRef(string);
  if (array == nullptr) {
    qn_jvm_take_exception(e, nullptr, 0);
    return nullptr;
  }
  jstring config = text(iv_configName);
  e->SetObjectArrayElement(array, 0, config);
  if (config != nullptr) e->DeleteLocalRef(config);
  // The check array is complete here; row may be null in this mode and is not touched.
  if (mode == 0) return array;
  setEventArrayElement(array, row, 1, kTimeCol);
  if (size == 16) {
    int index = 2;
    for (int col : kResourceColumns) setEventArrayElement(array, row, index++, col);
  } else {
    const char* d = PubData::getQXTTableRowStrVal(row, kDomainCol);
    const std::string domain = d != nullptr ? d : "";
    // For domain "prod" the three values are "Quor.AXManager:prod:prod", "prod" and "Online" or
    // "Offline", placed at elements 2 to 4.
    const std::string manager = "Quor.AXManager:" + domain + ":" + domain;
    const char* values[] = {manager.c_str(), domain.c_str(), started ? "Online" : "Offline"};
    for (int i = 0; i < 3; i++) {
      jstring s = text(values[i]);
      e->SetObjectArrayElement(array, 2 + i, s);
      if (s != nullptr) e->DeleteLocalRef(s);
    }
  }
  return array;
}

// Reads pairs of level and text, and a bad pair is traced and skipped without ending the loop. The
// result starts at 0, becomes 1 for a pending exception, and 2 replaces either as soon as one pair
// has level "2".
int PubJDBC::checkReturnArray(jobjectArray array) {
  JNIEnv* e = iv_JNIEnv;
  int result = 0;
  char exception[1024];
  // Comes before any other use of the array, because JNI allows hardly any call while an exception
  // is pending.
  if (e != nullptr && qn_jvm_take_exception(e, exception, sizeof exception)) {
    publisher_trace("Java Exception occured");
    publisher_trace(exception);
    result = 1;
  }
  // No answer is not an error by itself: the result is 1 only if an exception was found above.
  if (array == nullptr || e == nullptr) {
    publisher_trace("return Array == null");
    return result;
  }
  const jsize length = e->GetArrayLength(array);
  for (jsize i = 0; i < length; i += 2) {
    auto level = static_cast<jstring>(e->GetObjectArrayElement(array, i));
    if (level == nullptr) {
      publisher_trace("trace level obj == null");
      continue;
    }
    char* lv = qn_jvm_string_text(e, level, nullptr);
    e->DeleteLocalRef(level);
    const std::string levelText = lv != nullptr ? lv : "";
    std::free(lv);
    if (levelText.empty() || levelText == "0") continue;
    // An answer of odd length has no text for its last level; the bound check turns that into a
    // null item.
    jstring item = i + 1 < length ? static_cast<jstring>(e->GetObjectArrayElement(array, i + 1)) : nullptr;
    if (item == nullptr) {
      publisher_trace("trace obj == null");
      continue;
    }
    char* t = qn_jvm_string_text(e, item, nullptr);
    e->DeleteLocalRef(item);
    const std::string message = t != nullptr ? t : "";
    std::free(t);
    if (message.empty()) {
      publisher_trace("trace str == null");
      continue;
    }
    publisher_trace(message.c_str());
    if (levelText == "2") {
      std::string detail = std::string("'") + (iv_configName ? iv_configName : "") +
                           "' 'Publisher=" + (iv_moduleName ? iv_moduleName : "") + "' " + message;
      if (detail.size() > kDetailMax) detail.resize(kDetailMax);
      // The length passed includes the terminator. Only level "2" comes here; other levels that
      // are not empty or "0" end with the trace above.
      publisher_sysmsg(kBrokerErrorTemplate, __FILE__, __LINE__, "1.0", 1, detail.c_str(),
                       static_cast<int>(detail.size() + 1), nullptr);
      result = 2;
    }
  }
  e->DeleteLocalRef(array);
  return result;
}

int PubJDBC::sendEvent(const ixo_evt_table_row_t* row) {
  JNIEnv* e = iv_JNIEnv;
  // Holds until startJVM has found both the class and the method.
  if (e == nullptr || iv_class == nullptr || iv_method == nullptr) return -1;
  jobjectArray array = createEventArray(row, 1);
  if (array == nullptr) {
    publisher_trace("startJVM() createEventArray() returned NULL");
    return -1;
  }
  publisher_trace("startJVM() Calling Java method sendBaseEvent()");
  auto reply = static_cast<jobjectArray>(e->CallStaticObjectMethod(iv_class, iv_method, array));
  // Read before the argument array is released, so that an exception thrown by the Java method is
  // already cleared.
  const int rc = checkReturnArray(reply);
  e->DeleteLocalRef(array);
  return rc;
}

int PubJDBC::startJVM(const char* mainClass, const char* jvmLibraryPath, bool checkOnly) {
  publisher_trace("startJVM(start)");
  if (mainClass == nullptr || mainClass[0] == '\0') {
    publisher_trace("startJVM(end) mainClassName empty - exit");
    return 1;
  }
  if (jvmLibraryPath == nullptr || jvmLibraryPath[0] == '\0') {
    publisher_trace("startJVM(end) jvmDLLPath empty - exit");
    return 1;
  }
  publisher_tracef("startJVM() mainClassName=%s jvmDLLPath=%s", mainClass, jvmLibraryPath);
  char cp[8192];
  if (classPath(cp, sizeof cp) != 0) {
    publisher_trace("startJVM(end) class path too long - exit");
    return 1;
  }
  publisher_tracef("startJVM() mainClassPath=%s", cp);
  // Kept in a named string because options holds only a pointer into it, which must stay valid
  // during qn_jvm_start.
  const std::string rootOption = "-Dqn.root=" + qn::root();
  const char* options[] = {rootOption.c_str()};
  publisher_trace("startJVM() Create JVM and JNIEnv");
  char err[1024];
  if (qn_jvm_start(jvmLibraryPath, cp, options, 1, err, sizeof err) != 0) {
    publisher_trace(err);
    publisher_trace("startJVM(end) Failed creating JVM - exit");
    return 1;
  }
  JNIEnv* e = env();
  if (e == nullptr) {
    publisher_trace("startJVM(end) Failed creating JVM - exit");
    return 1;
  }
  publisher_trace("startJVM() Loaded JVM successfully");
  jclass local = e->FindClass(mainClass);
  if (local == nullptr) {
    qn_jvm_take_exception(e, nullptr, 0);
    publisher_trace("startJVM(end) Cannot find mainClass - exit");
    return 1;
  }
  // A second start on the same object replaces the class, so the earlier global reference is given
  // back first.
  if (iv_class != nullptr) e->DeleteGlobalRef(iv_class);
  // The global reference outlives this call and keeps the class loaded, which the method ID
  // depends on.
  iv_class = static_cast<jclass>(e->NewGlobalRef(local));
  e->DeleteLocalRef(local);
  iv_method = e->GetStaticMethodID(iv_class, kBrokerMethod, kBrokerSignature);
  if (iv_method == nullptr) {
    qn_jvm_take_exception(e, nullptr, 0);
    publisher_trace("startJVM(end) Cannot find method sendBaseEvent() - exit");
    return 1;
  }

  publisher_trace("startJVM() Check JDBC connection");
  int result = 0;
  // This array is built without a row and holds the configuration path alone.
  jobjectArray check = createEventArray(nullptr, 0);
  auto answer = static_cast<jobjectArray>(e->CallStaticObjectMethod(iv_class, iv_method, check));
  if (check != nullptr) e->DeleteLocalRef(check);
  if (checkReturnArray(answer) == 0) {
    publisher_trace("startJVM() Check JDBC connection successful");
  } else {
    publisher_trace("startJVM() Check JDBC connection failed");
    // A failed check is only remembered for the return value; the event loop below still runs.
    result = 1;
  }

  if (!checkOnly && iv_pubMQ != nullptr) {
    for (;;) {
      publisher_trace("startJVM() Calling getEvent()");
      auto* row = static_cast<ixo_evt_table_row_t*>(iv_pubMQ->getEvent(this));
      // A null row means the queue has stopped, and it is the only way out of the loop.
      if (row == nullptr) break;
      // The result is not used: a row that gives no array or an error answer does not stop the
      // following ones. The row is freed in either case.
      sendEvent(row);
      PubData::deleteQXTTableRow(row);
    }
    publisher_trace("getEvent() returned NULL");
  }
  publisher_trace("startJVM(end)");
  return result;
}

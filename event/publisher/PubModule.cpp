/*
 * Holds one publisher's parameters and drives its plug-in library from check to shutdown.
 * testDLL() and initDLL() both go through prepare(), which validates the parameters and opens the
 * library. publish() passes rows on only after initDLL() has set enabled_, and destroyDLL() clears
 * that flag and unloads the library. Failures on the way are thrown through pubThrow() with the
 * publisher's name. The static helpers read key=value files, tidy text and mask the values of
 * secret-looking keys in traces.
 */
#include "publisher/PubModule.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pub_fail.h"
#include "publisher/PubData.h"
#include "publisher/PubError.h"
#include "publisher/PubPlugin.h"
#include "publisher/pub_msg.h"
#include "qn/clock.h"
#include "qn/root_path.h"

// A file that holds a secret should be root's and readable by no one else;
// the daemon warns and goes on (the administrator decides).
void PubModule::warnIfSecretExposed(const std::string& path, const char* key) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;
  // The mask covers all group and other bits: mode 0600 leaves 0 and passes, 0640 leaves 0040 and
  // gives the warning.
  if (st.st_uid == 0 && (st.st_mode & (S_IRWXG | S_IRWXO)) == 0) return;
  pubLog(kPubTmplConfigProblem, "'" + path + "' holds the secret '" + key +
                                    "' and is not readable by root alone (owner and mode 0600 expected)");
}

PubModule::PubModule() = default;

PubModule::~PubModule() = default;

void PubModule::setPublisherName(const char* name) {
  name_ = pubText(name);
  named_ = name != nullptr;
}

// Matches by substring in any letter case, so DB_PASSWORD (pass) and Pwd (pw) count as secret, and
// so does a longer key that merely happens to contain one of the words.
bool PubModule::isSecretKey(const char* key) {
  if (key == nullptr) return false;
  std::string lower;
  for (const char* p = key; *p != '\0'; ++p)
    lower += static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
  for (const char* word : {"pass", "pw", "secret", "stash"})
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

const char* PubModule::shownValue(const char* key, const char* value) {
  if (value == nullptr) return "NULL";
  return isSecretKey(key) ? "***" : value;
}

long PubModule::nowSeconds() {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::seconds>(qn::clock().wallNow().time_since_epoch()).count());
}

// Appends without looking for the key: after two calls with one key both entries take a slot and
// getParam() returns the first. Null or empty keys and values are ignored; setParam() is the way
// to replace a value.
void PubModule::addParam(const char* key, const char* value) {
  if (key == nullptr || value == nullptr || *key == '\0' || *value == '\0') return;
  if (count_ >= kMaxParams) {
    publisher_tracef("PubModule::addParam() Name: %s Param: %s dropped: %d parameters held", name_.c_str(),
                     key, kMaxParams);
    return;
  }
  params_[count_++] = KeyValue{key, value};
  publisher_tracef("PubModule::addParam() Name: %s Param: %s : Value: %s", name_.c_str(), key,
                   shownValue(key, value));
}

void PubModule::setParam(const char* key, const char* value) {
  if (key == nullptr || value == nullptr || *key == '\0' || *value == '\0') return;
  for (int i = 0; i < count_; ++i) {
    if (params_[i].key == key) {
      params_[i].value = value;
      publisher_tracef("PubModule::setParam() Name: %s Param: %s : Value: %s", name_.c_str(), key,
                       shownValue(key, value));
      return;
    }
  }
  addParam(key, value);
}

// Keys are compared case-sensitively. The pointer leads into the stored string, so it is good only
// until setParam() changes that value or the module is destroyed.
const char* PubModule::getParam(const char* key) const {
  if (key == nullptr) return nullptr;
  for (int i = 0; i < count_; ++i)
    if (params_[i].key == key) return params_[i].value.c_str();
  return nullptr;
}

void PubModule::loaded(int on) {
  // Only the first call sets the time; later ones change loaded_ alone.
  if (time_ == 0) time_ = nowSeconds();
  loaded_ = on;
}

// Throws with code 128 for a missing parameter and 127 for a configuration file that cannot be
// opened, in both cases before a library is loaded. Tarn is the one name that needs no CONFIGPATH.
void PubModule::prepare(const char* func) {
  const std::string cfg = kPubConfigFile;
  const char* lib = getParam("LIBRARYPATH");
  if (lib == nullptr)
    pubThrow(kPubTmplConfigSyntax, "'" + cfg + "' 'Publisher=" + name_ + "', 'LibraryPath='", 128,
             "Parameter: LibraryPath= not found in config file.",
             publisher_pkgError(kPubErrorId, 128, func, __LINE__, __FILE__, nullptr, "LibraryPath",
                                cfg.c_str(), name_.c_str()));
  if (name_ != "Tarn") {
    const char* conf = getParam("CONFIGPATH");
    if (conf == nullptr)
      pubThrow(kPubTmplConfigSyntax, "'" + cfg + "' 'Publisher=" + name_ + "', 'ConfigPath='", 128,
               "Parameter: ConfigPath= not found in config file.",
               publisher_pkgError(kPubErrorId, 128, func, __LINE__, __FILE__, nullptr, "ConfigPath",
                                  cfg.c_str(), name_.c_str()));
    if (!pubOpensForReading(conf))
      pubThrow(kPubTmplPluginConfigMissing,
               "'" + cfg + "' 'Publisher=" + name_ + "', 'ConfigPath=" + conf + "'", 127,
               std::string("Can't open file: ") + conf,
               publisher_pkgError(kPubErrorId, 127, func, __LINE__, __FILE__, nullptr, conf, cfg.c_str(),
                                  name_.c_str()));
  }
  // A library that failed to open is opened again on the next attempt.
  if (!plugin_) plugin_ = std::make_unique<PubPlugin>(lib, name_.c_str());
}

namespace {
// func names the calling method, because __LINE__ in here is the same for all callers.
[[noreturn]] void notInitialised(const std::string& name, const char* func, const char* what) {
  const std::string cfg = kPubConfigFile;
  const std::string arg = " 'Publisher=" + name + "'";
  pubThrow(kPubTmplConfigProblem, "'" + cfg + "' 'Publisher=" + name + "'", 131,
           "Publisher: '" + name + "' " + what,
           publisher_pkgError(kPubErrorId, 131, func, __LINE__, __FILE__, nullptr, arg.c_str()));
}
}  // namespace

void PubModule::testDLL() {
  if (enabled_ != 0) return;
  prepare("PubModule::testDLL");
  // A library without pub_plugin_test yields 0 and passes. plugin_ stays open afterwards, so a
  // following initDLL() uses the same handle.
  const int rc = plugin_->pub_plugin_test(this);
  if (rc != 0) notInitialised(name_, "PubModule::testDLL", "could not be initialized.");
  publisher_tracef("PubModule::testDLL() pub_plugin_test Publisher: '%s' returned rc: %d", name_.c_str(), rc);
}

void PubModule::initDLL() {
  if (enabled_ != 0) return;
  prepare("PubModule::initDLL");
  if (plugin_->pub_plugin_init(this) != 0)
    notInitialised(name_, "PubModule::initDLL", "could not be initialized.");
  // Reached only on success; after a throw enabled_ stays 0 and initDLL() can be tried again.
  enabled_ = 1;
}

void PubModule::publish(ixo_evt_table_row_t* row) {
  publisher_trace("PubModule::publish(start)");
  if (enabled_ != 0 && plugin_) {
    publisher_tracef("PubModule::publish() dll_name: %s pub_name: %s",
                     pubText(getParam("LIBRARYPATH")).c_str(), name_.c_str());
    if (plugin_->pub_plugin_publish(this, row) != 0) notInitialised(name_, "PubModule::publish", "failed.");
  }
  publisher_trace("PubModule::publish(end)");
}

void PubModule::destroyDLL() {
  if (enabled_ != 0 && plugin_) {
    // This last row has to go out before pub_plugin_destroy() and while enabled_ is still set, or
    // publish() would skip it.
    if (const char* cluster = getParam("CLUSTER_NAME")) {
      ixo_evt_table_row_t* row = PubData::createQXTTableRow(IXO_EVT_MAX_COLUMNS);
      if (row != nullptr) {
        PubData::resetQXTTableRow(row);
        PubData::createAutomationManagerEventAttributes(row, 1, cluster);
        try {
          publish(row);
        } catch (...) {
          PubData::deleteQXTTableRow(row);
          throw;
        }
        PubData::deleteQXTTableRow(row);
      }
    }
    plugin_->pub_plugin_destroy(this);
  }
  enabled_ = 0;
  plugin_.reset();
}

// Returns the first non-empty value for key as a strdup() copy that the caller must free(), or
// null when the file cannot be opened or has no such entry.
char* PubModule::readFileParam(const char* fileName, const char* key) {
  if (fileName == nullptr || *fileName == '\0') {
    publisher_trace("PubModule::readFileParam() fileName empty - exit");
    return nullptr;
  }
  if (key == nullptr || *key == '\0') {
    publisher_trace("PubModule::readFileParam() paramName empty - exit");
    return nullptr;
  }
  publisher_tracef("PubModule::readFileParam(start) read config file: %s", fileName);
  const std::string path = qn::rootPath(fileName);
  char* value = nullptr;
  if (FILE* f = std::fopen(path.c_str(), "r")) {
    char line[1024];
    while (value == nullptr && std::fgets(line, sizeof line, f) != nullptr) {
      stripWhiteSpace(line);
      // The shortest usable line is a=b, three characters. A '#' anywhere drops the whole line, so
      // a value cannot contain one.
      if (std::strlen(line) <= 2 || std::strchr(line, '#') != nullptr) continue;
      // The first '=' splits the line, so a value may hold more of them: " KEY = a=b " gives KEY
      // and a=b.
      char* eq = std::strchr(line, '=');
      if (eq == nullptr) continue;
      *eq = '\0';
      char* v = eq + 1;
      stripWhiteSpace(line);
      stripWhiteSpace(v);
      if (std::strcmp(line, key) == 0 && *v != '\0') value = strdup(v);
    }
    std::fclose(f);
    if (value != nullptr && isSecretKey(key)) warnIfSecretExposed(path, key);
  }
  publisher_tracef("PubModule::readFileParam(end) %s=%s", key,
                   value == nullptr ? "NULL" : shownValue(key, value));
  return value;
}

void PubModule::checkFileParam(const char* fileName, const char* pubName, const char* key) {
  if (fileName == nullptr || pubName == nullptr || key == nullptr)
    publisher_trace("PubModule::checkFileParam() input error");
  const std::string file = pubText(fileName), name = pubText(pubName), k = pubText(key);
  // Only the presence of a non-empty value counts, so the copy is freed at once; absence throws.
  if (char* v = readFileParam(file.c_str(), k.c_str())) {
    std::free(v);
    return;
  }
  publisher_tracef("PubModule::checkFileParam() value for parameter '%s' missing in config file %s",
                   k.c_str(), file.c_str());
  pubThrow(kPubTmplConfigSyntax, "'" + file + "' Parameter Name: " + k, 126, "parameter missing",
           publisher_pkgError(kPubErrorId, 128, "PubModule::checkFileParam", __LINE__, __FILE__, nullptr,
                              k.c_str(), file.c_str(), name.c_str()));
}

// Returns 0 when the text holds only ASCII letters, digits and underscores, else 1: my_pub1 gives
// 0, my-pub gives 1. Null and empty text also give 0, so a caller that needs a name must test for
// those itself.
int PubModule::validateName(const char* text) {
  for (const char* p = text; p != nullptr && *p != '\0'; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (!(std::isalnum(c) != 0 && c < 0x80) && c != '_') return 1;
  }
  return 0;
}

void PubModule::stripWhiteSpace(char* text) {
  if (text == nullptr) return;
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  std::size_t n = std::strlen(text);
  while (n > 0 && blank(text[n - 1])) text[--n] = '\0';
  std::size_t s = 0;
  while (s < n && blank(text[s])) ++s;
  // The extra byte carries the terminator: "  ab \n" arrives here with n = 4 and s = 2, so three
  // bytes move.
  if (s > 0) std::memmove(text, text + s, n - s + 1);
}

// Changes only a to z, whatever the locale; other bytes stay as they are.
void PubModule::upperCase(char* text) {
  for (char* p = text; p != nullptr && *p != '\0'; ++p)
    if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 'a' + 'A');
}

/*
 * Reads the publisher configuration file into a list of plug-in modules and checks requested names
 * against it. readFile() gathers KEY=VALUE lines into one module at a time and hands each finished
 * module to addPublisher(), which validates it and then adds it, ignores it or puts it in place of
 * an older one. Small helpers turn blank-separated text into name lists and back.
 * validatePublisherList() has two forms: the one with C strings gathers the valid names and builds
 * the error, the one with lists decides and expands ALL and STOPALL.
 */
#include "publisher/PubConfig.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pub_fail.h"
#include "publisher/PubError.h"
#include "publisher/pub_msg.h"
#include "qn/root_path.h"

namespace {

// Closes the file on every way out of readFile(), including the exceptions thrown for bad lines.
struct FileCloser {
  FILE* f;
  ~FileCloser() {
    if (f != nullptr) std::fclose(f);
  }
};

// Lets no exception out, since it also runs in the destructor of PubConfig, where one would end
// the process. A PubError is reported, anything else is dropped.
void destroyQuietly(PubModule& m) {
  try {
    m.destroyDLL();
  } catch (const PubError& e) {
    pubReport(e);
  } catch (...) {
  }
}

// Declared noreturn, which holds only as long as pubThrow() always throws.
[[noreturn]] void tooMany(const std::string& cfg, int line) {
  pubThrow(kPubTmplConfigSyntax, "'" + cfg + "' Line=" + std::to_string(line), 130,
           pubMsgText(130, cfg.c_str(), 15),
           publisher_pkgError(kPubErrorId, 130, "PubConfig::addPublisher", __LINE__, __FILE__, nullptr,
                              cfg.c_str(), 15));
}

}  // namespace

PubConfig::~PubConfig() {
  // A module's library and program end with it, never behind its back.
  for (auto& m : modules_) destroyQuietly(*m);
}

// The module stays owned by this object, so the pointer is good only until the entry is replaced
// or removed. An index outside the list gives null.
PubModule* PubConfig::getPublisher(int index) const {
  if (index < 0 || index >= getNumberPublisher()) return nullptr;
  return modules_[static_cast<std::size_t>(index)].get();
}

// With reload 0 a module already held is kept; otherwise it is replaced if its paths changed. With
// check 1 the names in the file are collected in names and a repeated one is an error. Modules
// added before a faulty line stay in the list when the exception leaves.
void PubConfig::readFile(int reload, int check, PubPublisherList* names) {
  qn::MutexLock g(lock_);
  const std::string cfg = kPubConfigFile;
  publisher_tracef("PubConfig::readFile(start) read (reload: %d) publisher config file: %s", reload,
                   cfg.c_str());
  FileCloser file{std::fopen(pubConfigFilePath().c_str(), "r")};
  if (file.f == nullptr)
    pubThrow(kPubTmplConfigMissing, "'" + cfg + "'", 125, pubMsgText(125, cfg.c_str()),
             publisher_pkgError(kPubErrorId, 125, "PubConfig::readFile", __LINE__, __FILE__, nullptr,
                                cfg.c_str()));
  std::unique_ptr<PubModule> current;
  std::string secret;
  int lineNo = 0;
  char line[1000];
  auto syntax = [&](int n) {
    pubThrow(kPubTmplConfigSyntax, "'" + cfg + "' Line=" + std::to_string(n), 126,
             pubMsgText(126, cfg.c_str(), n),
             publisher_pkgError(kPubErrorId, 126, "PubConfig::readFile", __LINE__, __FILE__, nullptr,
                                cfg.c_str(), n));
  };
  while (std::fgets(line, sizeof line, file.f) != nullptr) {
    ++lineNo;
    PubModule::stripWhiteSpace(line);
    // A '#' anywhere drops the whole line, not just the rest of it, so no value can contain one.
    // Lines of one or two characters are skipped without a syntax error.
    if (std::strlen(line) <= 2 || std::strchr(line, '#') != nullptr) continue;
    char* eq = std::strchr(line, '=');
    // syntax() throws, so eq is not null below.
    if (eq == nullptr) syntax(lineNo);
    *eq = '\0';
    char* value = eq + 1;
    // The line is now two strings, and each is stripped again to allow blanks around the '=':
    // "ConfigPath = /x" gives "ConfigPath" and "/x".
    PubModule::stripWhiteSpace(line);
    PubModule::stripWhiteSpace(value);
    if (*line == '\0' || *value == '\0') syntax(lineNo);
    // Only the key is folded to upper case, so "Publisher=" and "PUBLISHER=" are the same while
    // names and paths keep their case.
    PubModule::upperCase(line);
    // Remembers the first key that counts as secret, by its name and not its value, for the
    // warning after the loop.
    if (secret.empty() && PubModule::isSecretKey(line)) secret = line;
    if (std::strcmp(line, "PUBLISHER") == 0) {
      // A PUBLISHER line ends the module before it, so that module is checked only now and lineNo
      // is already the line of the next one. release() hands over ownership, and addPublisher()
      // frees the module if it throws.
      if (current) addPublisher(current.release(), lineNo, reload, check, names);
      current = std::make_unique<PubModule>();
      current->setPublisherName(value);
    } else if (current) {
      // Settings before the first PUBLISHER line belong to no module and are ignored.
      current->setParam(line, value);
    }
  }
  if (std::ferror(file.f) != 0) syntax(0);
  if (!secret.empty()) PubModule::warnIfSecretExposed(pubConfigFilePath(), secret.c_str());
  // No further PUBLISHER line follows the last module, so it is handed over here.
  if (current) addPublisher(current.release(), lineNo, reload, check, names);
  publisher_trace("PubConfig::readFile(end)");
}

// Takes ownership of taken at once, so that each throw and early return below frees it. All checks
// come before modules_ is touched; a rejected module therefore changes nothing in the list.
void PubConfig::addPublisher(PubModule* taken, int line, int replace, int check, PubPublisherList* names) {
  std::unique_ptr<PubModule> module(taken);
  const std::string cfg = kPubConfigFile;
  const std::string name = pubText(module->getPublisherName());
  const char* lib = module->getParam("LIBRARYPATH");
  const char* conf = module->getParam("CONFIGPATH");
  // A name has 1 to 8 characters, all accepted by validateName().
  if (name.empty() || name.size() > 8 || PubModule::validateName(name.c_str()) != 0)
    pubThrow(kPubTmplConfigSyntax, "'" + cfg + "' 'Publisher=" + name + "'", 133,
             pubMsgText(133, cfg.c_str(), name.c_str()),
             publisher_pkgError(kPubErrorId, 133, "PubConfig::addPublisher", __LINE__, __FILE__, nullptr,
                                cfg.c_str(), name.c_str()));
  for (const char* key : {"LibraryPath", "ConfigPath"}) {
    // The first letter of the key picks the value to test. If both are missing, LibraryPath is the
    // one reported.
    if ((key[0] == 'L' ? lib : conf) != nullptr) continue;
    pubThrow(kPubTmplConfigSyntax, "'" + cfg + "' 'Publisher=" + name + "', '" + key + "='", 128,
             pubMsgText(128, key, cfg.c_str(), name.c_str()),
             publisher_pkgError(kPubErrorId, 128, "PubConfig::addPublisher", __LINE__, __FILE__, nullptr, key,
                                cfg.c_str(), name.c_str()));
  }
  // The plug-in's configuration file has to be readable now, whereas the library path is only
  // checked for being present.
  if (!pubOpensForReading(conf))
    pubThrow(kPubTmplPluginConfigMissing, "'" + cfg + "' 'Publisher=" + name + "', 'ConfigPath=" + conf + "'",
             127, pubMsgText(127, conf, cfg.c_str(), name.c_str()),
             publisher_pkgError(kPubErrorId, 127, "PubConfig::addPublisher", __LINE__, __FILE__, nullptr,
                                conf, cfg.c_str(), name.c_str()));
  // The name is recorded even if the module is ignored further down, so names ends up with every
  // publisher in the file, including those already held.
  if (check == 1 && names != nullptr) {
    if (listContains(*names, name.c_str()) != 0)
      pubThrow(kPubTmplConfigSyntax, "'" + cfg + "' Line=" + std::to_string(line), 129,
               pubMsgText(129, cfg.c_str(), name.c_str()),
               publisher_pkgError(kPubErrorId, 129, "PubConfig::addPublisher", __LINE__, __FILE__, nullptr,
                                  cfg.c_str(), name.c_str()));
    names->push_back(name);
    // The name is already counted here: the 16th raises the error unless it is Tarn.
    if (names->size() > 15 && name != "Tarn") tooMany(cfg, line);
  }
  for (std::size_t i = 0; i < modules_.size(); ++i) {
    PubModule& held = *modules_[i];
    if (pubText(held.getPublisherName()) != name) continue;
    if (replace == 0) {
      publisher_tracef("PubConfig::addPublisher() ignore publisher no: %zu name: %s", i + 1, name.c_str());
      return;
    }
    // Same library and same configuration path: the held module keeps running and the new one is
    // discarded.
    if (pubText(held.getParam("LIBRARYPATH")) == pubText(lib) &&
        pubText(held.getParam("CONFIGPATH")) == pubText(conf)) {
      publisher_tracef("PubConfig::addPublisher() ignore same publisher no: %zu name: %s", i + 1,
                       name.c_str());
      return;
    }
    // An enabled module ends its plug-in; a disabled one only closes its library.
    destroyQuietly(held);
    // The new module takes the same slot, so the indexes of the others do not move.
    modules_[i] = std::move(module);
    publisher_tracef("PubConfig::addPublisher() replaced publisher no: %zu name: %s", i + 1, name.c_str());
    return;
  }
  if (getNumberPublisher() >= kMaxModules) tooMany(cfg, line);
  modules_.push_back(std::move(module));
  publisher_tracef("PubConfig::addPublisher() added publisher no: %d name: %s", getNumberPublisher(),
                   name.c_str());
}

// Goes through the same checks as a module from the file, so it throws error 127 if the RUK
// configuration file cannot be opened. A held RUK module with the same paths is left alone.
void PubConfig::addRUKPublisher() {
  auto* m = new PubModule();
  m->setPublisherName("RUK");
  m->addParam("LIBRARYPATH", "/usr/sbin/moxa/lib/libZALAdapter.so");
  m->addParam("CONFIGPATH", "/etc/opt/Quor/kovra/zal/cfg/RUKPublisher.conf");
  addPublisher(m, 0, 1, 0, nullptr);
}

void PubConfig::removePublisher(const char* name) {
  const std::string wanted = pubText(name);
  for (std::size_t i = 0; i < modules_.size(); ++i) {
    if (pubText(modules_[i]->getPublisherName()) != wanted) continue;
    publisher_tracef("PubConfig::removePublisher() remove publisher no: %zu name: %s", i + 1, wanted.c_str());
    // The module leaves the list before its library is ended, and those behind it move down one
    // index. The search can stop at the first match because addPublisher() keeps names unique. An
    // unknown name removes nothing.
    std::unique_ptr<PubModule> gone = std::move(modules_[i]);
    modules_.erase(modules_.begin() + static_cast<std::ptrdiff_t>(i));
    destroyQuietly(*gone);
    break;
  }
  for (std::size_t j = 0; j < modules_.size(); ++j)
    publisher_tracef("PubConfig::removePublisher() list publisher no: %zu name: %s", j + 1,
                     pubText(modules_[j]->getPublisherName()).c_str());
}

// Besides returning the names, this adds modules from the file that are not yet held, because
// readFile() runs with reload 0.
PubPublisherList PubConfig::getValidPublisherList() {
  PubPublisherList names;
  readFile(0, 1, &names);
  return names;
}

// Splits at blanks only and keeps the first of equal names in order: "Tarn A Tarn" gives Tarn, A.
// Null or empty text gives an empty list.
PubPublisherList PubConfig::createPublisherList(const char* text) {
  PubPublisherList list;
  if (text == nullptr || *text == '\0') return list;
  const char* p = text;
  while (true) {
    const char* blank = std::strchr(p, ' ');
    std::string piece =
        blank != nullptr ? std::string(p, static_cast<std::size_t>(blank - p)) : std::string(p);
    if (listContains(list, piece.c_str()) == 0) list.push_back(piece);
    if (blank == nullptr) break;
    p = blank + 1;
  }
  return list;
}

// Compares exactly, including case, and finds nothing for a null name.
int PubConfig::listContains(const PubPublisherList& list, const char* name) {
  if (name == nullptr) return 0;
  for (const std::string& n : list)
    if (n == name) return 1;
  return 0;
}

std::string PubConfig::listToString(const PubPublisherList& list) {
  std::string out;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ' ';
    out += list[i];
  }
  return out;
}

// Checks the requested names R against the valid names V and puts the accepted ones into O. With V
// holding A, B and Tarn, a request for "Tarn ALL" gives A, B, Tarn, and "STOPALL A Tarn" gives
// only Tarn. The result is 0 if all is well and 1 otherwise.
int PubConfig::validatePublisherList(const PubPublisherList& R, const PubPublisherList& V,
                                     PubPublisherList* O) {
  if (R.empty() || V.empty() || O == nullptr) return 1;
  const bool all = listContains(R, "ALL") != 0;
  const bool stopAll = listContains(R, "STOPALL") != 0;
  auto plugin = [](const std::string& n) { return n != "Tarn" && n != "RUK" && n != "ALL"; };
  auto append = [O](const std::string& n) {
    if (listContains(*O, n.c_str()) != 0) return;
    O->push_back(n);
    publisher_tracef("PubConfig::validatePublisherList() valid publisher: \"%s\"", n.c_str());
  };
  // On failure O is reduced to the one offending name, which the caller puts into its message.
  auto invalid = [O](const std::string& n) {
    O->assign(1, n);
    publisher_tracef("PubConfig::validatePublisherList() invalid publisher: \"%s\"", n.c_str());
    return 1;
  };
  if (all) {
    bool found = false;
    for (const std::string& n : V)
      if (plugin(n)) {
        found = true;
        append(n);
      }
    if (!found) return invalid("ALL");
  }
  // STOPALL adds no name, but like ALL it needs at least one plug-in among the valid names.
  if (stopAll) {
    bool found = false;
    for (const std::string& n : V) found = found || plugin(n);
    if (!found) return invalid("ALL");
  }
  for (const std::string& n : R) {
    if ((all && n == "ALL") || (stopAll && n == "STOPALL")) continue;
    // Comes before the skip below, so an unknown name is refused even beside ALL or STOPALL.
    if (listContains(V, n.c_str()) == 0) return invalid(n);
    // ALL has already added the plug-ins and STOPALL leaves them out, so of the names given beside
    // them only Tarn and RUK remain to be added.
    if ((all || stopAll) && n != "Tarn" && n != "RUK") continue;
    append(n);
  }
  return 0;
}

// Returns null when the list is valid, otherwise an error object. *result comes from strdup(), so
// the caller releases it with free(): it holds the accepted list, the message text for errors 132
// and 134, or an empty string. valid is used only when fromFile is false.
cu_error_t* PubConfig::validatePublisherList(const char* requested, const char* valid, char** result,
                                             bool fromFile) {
  const std::string cfg = kPubConfigFile;
  if (requested == nullptr || result == nullptr) {
    publisher_trace("PubConfig::validatePublisherList() Method called with wrong parameters.");
    if (result != nullptr) *result = strdup("");
    return publisher_pkgError(kPubErrorId, 131, "PubConfig::validatePublisherList", __LINE__, __FILE__,
                              nullptr, "");
  }
  PubPublisherList V;
  cu_error_t* error = nullptr;
  if (fromFile) {
    bool read = false;
    // Tarn alone needs no external publisher, so a broken configuration file cannot block that
    // request.
    if (std::strcmp(requested, "Tarn") != 0) {
      try {
        V = getValidPublisherList();
        read = true;
      } catch (const PubError& e) {
        publisher_trace("PubConfig::validatePublisherList() All external publishers will be disabled.");
        pubLog(kPubTmplAllDisabled, "");
        publisher_syslog(e);
        error = e.getError();
      }
    }
    if (!read) {
      V.clear();
      publisher_trace("PubConfig::validatePublisherList() Return only Tarn as valid publisher.");
    }
    V.push_back("Tarn");
  } else {
    V = createPublisherList(valid);
  }
  if (error != nullptr) {
    *result = strdup("");
    return error;
  }
  PubPublisherList O;
  const int rc = validatePublisherList(createPublisherList(requested), V, &O);
  const std::string T = listToString(O);
  // In the list form a failure naming ALL arises only when there is no plug-in to expand it to,
  // which gets its own error 134 below.
  if (rc != 0 && T != "ALL") {
    *result = strdup(pubMsgText(132, cfg.c_str(), T.c_str()).c_str());
    publisher_tracef("PubConfig::validatePublisherList() External publisher %s not found.", T.c_str());
    return publisher_pkgError(kPubErrorId, 132, "PubConfig::validatePublisherList", __LINE__, __FILE__,
                              nullptr, cfg.c_str(), T.c_str());
  }
  if (rc != 0) {
    *result = strdup(pubMsgText(134, cfg.c_str()).c_str());
    publisher_trace("PubConfig::validatePublisherList() No external publishers found.");
    return publisher_pkgError(kPubErrorId, 134, "PubConfig::validatePublisherList", __LINE__, __FILE__,
                              nullptr, cfg.c_str());
  }
  *result = strdup(T.c_str());
  return nullptr;
}

/*
 * Turns a catalogue name and a locale into an ordered list of paths under the path root and uses
 * the first one that works. catalogCandidates builds that list for the two C entry points that
 * search for a catalogue and for catalogText. catalogText reads through a process-wide cache of
 * open catalogues, whereas cu_catopen_1 opens its own descriptor on every call and leaves the
 * cache alone. Refused names are reported as an empty list with errno set, which the callers pass
 * on.
 */
#include "cu_catalog.h"

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <map>
#include <unistd.h>

#include "cu_catalog_internal.h"
#include "qn/mutex.h"
#include "qn/paths.h"
#include "qn/root_path.h"
#include "qn/thread_annotations.h"

namespace qn::cu {

namespace {

// A locale name comes from the environment: only plain names are used to
// build a path, anything else falls back to the default locale.
bool plainLocale(const std::string& s) {
  if (s.empty() || s.size() > 64 || s.find("..") != std::string::npos) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::strchr("_.@=,+-", c) != nullptr;
    if (!ok) return false;
  }
  return true;
}

// Lists the locale directories to try, most specific first and without repeats. "de_DE.UTF-8@euro"
// gives that name, then "de_DE.UTF-8", "de_DE", "de" and the default locale. A part that is absent
// leaves the name unchanged, and add() drops the repeat.
std::vector<std::string> localeForms(int flag) {
  std::string name;
  if (flag == NL_CAT_LOCALE) {
    const char* l = std::setlocale(LC_MESSAGES, nullptr);
    if (l) name = l;
  } else {
    const char* l = std::getenv("LANG");
    if (l) name = l;
  }
  std::vector<std::string> forms;
  auto add = [&](const std::string& f) {
    if (f.empty()) return;
    for (const auto& x : forms) {
      if (x == f) return;
    }
    forms.push_back(f);
  };
  if (name != "C" && name != "POSIX" && plainLocale(name)) {
    add(name);
    std::string noModifier = name.substr(0, name.find('@'));
    add(noModifier);
    std::string noCodeset = noModifier.substr(0, noModifier.find('.'));
    add(noCodeset);
    add(noCodeset.substr(0, noCodeset.find('_')));
  }
  add(CU_CATALOG_DEFAULT_LOCALE);
  return forms;
}

bool plainFileName(const char* name) {
  return std::strchr(name, '/') == nullptr && std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0;
}

class CatalogCache {
 public:
  // The open catalogue at `path`, opening it on first use. Failures are not
  // remembered, so a catalogue installed later is found.
  nl_catd get(const std::string& path) {
    // Held across catopen as well, so two threads asking for the same path cannot both open it.
    MutexLock lock(mutex_);
    auto it = open_.find(path);
    if (it != open_.end()) return it->second;
    nl_catd c = catopen(path.c_str(), 0);
    if (c != reinterpret_cast<nl_catd>(-1)) open_.emplace(path, c);
    return c;
  }

 private:
  Mutex mutex_;
  std::map<std::string, nl_catd> open_ QN_GUARDED_BY(mutex_);
};

CatalogCache& cache() {
  // Never destroyed: other threads may still look texts up while the
  // process exits.
  static CatalogCache* c = new CatalogCache;
  return *c;
}

}  // namespace

std::vector<std::string> catalogCandidates(const char* name, int flag) {
  std::vector<std::string> out;
  if (name == nullptr || *name == '\0') {
    errno = EINVAL;
    return out;
  }
  // A name with a slash must be absolute and is then the only candidate, with no locale involved.
  // "a/b", "." and ".." are refused.
  if (!plainFileName(name)) {
    if (name[0] != '/') {
      errno = EINVAL;
      return out;
    }
    out.push_back(qn::rootPath(name));
    return out;
  }
  const std::string dir = qn::rootPath(qn::paths::kMessageCatalogDir);
  for (const auto& form : localeForms(flag)) {
    out.push_back(dir + "/" + form + "/" + name);
  }
  return out;
}

std::optional<std::string> catalogText(const char* name, int set, int num) {
  // catgets hands back this very pointer when it finds no message, so the test below compares
  // addresses, not contents.
  static const char kMissing[] = "";
  for (const auto& path : catalogCandidates(name, NL_CAT_LOCALE)) {
    nl_catd c = cache().get(path);
    if (c == reinterpret_cast<nl_catd>(-1)) continue;
    // The first catalogue found decides, as catopen would: a message it lacks
    // takes the default text, not another locale's.
    const char* text = catgets(c, set, num, kMissing);
    if (text == kMissing || text == nullptr) return std::nullopt;
    return std::string(text);
  }
  return std::nullopt;
}

}  // namespace qn::cu

extern "C" nl_catd cu_catopen_1(const char* name, int flag) {
  auto candidates = qn::cu::catalogCandidates(name, flag);
  if (candidates.empty()) return reinterpret_cast<nl_catd>(-1);
  for (const auto& path : candidates) {
    nl_catd c = catopen(path.c_str(), 0);
    if (c != reinterpret_cast<nl_catd>(-1)) return c;
  }
  // Replaces whatever errno the last failed catopen left, so callers see one code for "not found
  // in any candidate".
  errno = ENOENT;
  return reinterpret_cast<nl_catd>(-1);
}

extern "C" int cu_catalog_path_1(const char* name, int flag, char* out, size_t out_len) {
  if (out == nullptr || out_len == 0) {
    errno = EINVAL;
    return -1;
  }
  out[0] = '\0';
  auto candidates = qn::cu::catalogCandidates(name, flag);
  if (candidates.empty()) return -1;
  for (const auto& path : candidates) {
    if (access(path.c_str(), R_OK) != 0) continue;
    // The first readable candidate decides: when it is too long the call fails instead of trying a
    // later, shorter one. A path of 20 characters needs an out_len of 21.
    if (path.size() + 1 > out_len) {
      errno = ENAMETOOLONG;
      return -1;
    }
    std::memcpy(out, path.c_str(), path.size() + 1);
    return 0;
  }
  errno = ENOENT;
  return -1;
}

extern "C" const char* cu_msgtbl_text_1(const char* const* table, size_t count, const char* badid, int num) {
  // Entry 0 is never served: with a count of 3, only 1 and 2 can yield a table text.
  if (table == nullptr || num < 1 || static_cast<size_t>(num) >= count || table[num] == nullptr) {
    return badid;
  }
  return table[num];
}

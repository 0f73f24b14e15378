/*
 * Opens a plug-in library with dlopen() and forwards calls to the functions it exports. The
 * constructor first has checkLibraryFile() inspect ownership and modes, then loads the library,
 * and throws if either step fails. Each forwarding method finds its function through lookup() at
 * first use, so a library lacking a required one fails at that call and not at load time. The
 * destructor closes the handle, after which no address found through it may be used.
 */
#include "publisher/PubPlugin.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <filesystem>

#include "pub_fail.h"
#include "publisher/PubError.h"
#include "publisher/pub_msg.h"
#include "qn/root_path.h"

namespace {

[[noreturn]] void loadError(const std::string& name, const std::string& library, const std::string& why,
                            const char* details) {
  const std::string cfg = kPubConfigFile;
  const std::string arg = " 'Publisher=" + name + "', 'LibraryPath=" + library + "'";
  pubThrow(
      kPubTmplLibraryLoad,
      "'" + cfg + "' 'Publisher=" + name + "', 'LibraryPath=" + library +
          "', 'dlerror()=" + why.substr(0, 512) + "'",
      131, details,
      publisher_pkgError(kPubErrorId, 131, "PubPlugin::PubPlugin", __LINE__, __FILE__, nullptr, arg.c_str()));
}

// Root's, and writable by no one else.
std::string checkOwner(const std::string& path, const char* what) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  if (st.st_uid != 0) return std::string(what) + " " + path + " is not owned by root";
  // Mode 0755 passes, since 0755 & 0022 is 0; 0775 leaves 0020 and is refused.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return std::string(what) + " " + path + " may be written by others than root";
  return {};
}

}  // namespace

// Returns the reason for a refusal, or an empty string when loading may go on.
std::string PubPlugin::checkLibraryFile(const char* path) {
  if (path == nullptr || path[0] != '/') return "the library path must be absolute";
  const std::string resolved = qn::rootPath(path);
  struct stat st {};
  if (::stat(resolved.c_str(), &st) != 0) return {};  // dlopen says why
  std::string why = checkOwner(resolved, "the library");
  // The folder counts too, because whoever may write to it could replace the library file itself.
  if (why.empty()) why = checkOwner(std::filesystem::path(resolved).parent_path().string(), "the folder of");
  return why;
}

PubPlugin::PubPlugin(const char* libraryPath, const char* pubName)
    : name_(pubName != nullptr ? pubName : ""), library_(libraryPath != nullptr ? libraryPath : "") {
  const std::string refused = checkLibraryFile(libraryPath);
  // dlopen() runs the library's initialisers, so a refusal has to come before it.
  if (!refused.empty()) {
    publisher_tracef("PubPlugin::PubPlugin() refused %s: %s", library_.c_str(), refused.c_str());
    loadError(name_, library_, refused, "DLL not initialized.");
  }
  handle_ = ::dlopen(qn::rootPath(library_).c_str(), RTLD_LAZY);
  if (handle_ == nullptr) {
    // dlerror() may return null, and a std::string cannot be built from that.
    const char* e = ::dlerror();
    loadError(name_, library_, e != nullptr ? e : "", "DLL not initialized.");
  }
}

PubPlugin::~PubPlugin() {
  if (handle_ != nullptr) ::dlclose(handle_);
}

void* PubPlugin::lookup(const char* symbol, void*& address, bool& lookedUp, bool required) {
  // lookedUp is kept apart from address so that a symbol found missing is not searched for again.
  if (!lookedUp) {
    address = ::dlsym(handle_, symbol);
    lookedUp = true;
  }
  if (address == nullptr && required)
    loadError(name_, library_, std::string(symbol) + " not found", "Function not found in DLL.");
  return address;
}

int PubPlugin::pub_plugin_init(PubModule* module) {
  if (handle_ == nullptr) return 1;
  return reinterpret_cast<pub_plugin_init_fn>(lookup("pub_plugin_init", init_, initLooked_, true))(module);
}

int PubPlugin::pub_plugin_test(PubModule* module) {
  if (handle_ == nullptr) return 1;
  // This function is optional: a library without it passes the test with 0.
  void* fn = lookup("pub_plugin_test", test_, testLooked_, false);
  return fn == nullptr ? 0 : reinterpret_cast<pub_plugin_test_fn>(fn)(module);
}

int PubPlugin::pub_plugin_publish(PubModule* module, ixo_evt_table_row_t* row) {
  if (handle_ == nullptr) return 1;
  return reinterpret_cast<pub_plugin_publish_fn>(
      lookup("pub_plugin_publish", publish_, publishLooked_, true))(module, row);
}

void PubPlugin::pub_plugin_destroy(PubModule* module) {
  if (handle_ == nullptr) return;
  reinterpret_cast<pub_plugin_destroy_fn>(lookup("pub_plugin_destroy", destroy_, destroyLooked_, true))(
      module);
}

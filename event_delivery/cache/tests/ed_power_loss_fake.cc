// The C library's fsync, fdatasync, rename and unlink for the test program,
// over the real ones (dlsym RTLD_NEXT); see ed_power_loss_fake.h.
#include "ed_power_loss_fake.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace edtest {
namespace {

namespace fs = std::filesystem;

std::string g_dir;     // watched folder, "" when none
std::string g_shadow;  // shadow folder
bool g_drop_syncs = false;
long g_syncs = 0;

template <typename F>
F Real(const char* name) {
  void* f = dlsym(RTLD_NEXT, name);
  if (f == nullptr) abort();
  return reinterpret_cast<F>(f);
}

// The shadow path of a watched path, or "" when it is not watched.
std::string ShadowOf(const char* path) {
  if (g_dir.empty() || path == nullptr) return "";
  std::error_code ec;
  fs::path abs = fs::weakly_canonical(fs::absolute(path, ec), ec);
  const std::string p = abs.string();
  if (p.size() <= g_dir.size() || p.compare(0, g_dir.size(), g_dir) != 0 || p[g_dir.size()] != '/') return "";
  return g_shadow + p.substr(g_dir.size());
}

std::string PathOfFd(int fd) {
  char link[64], target[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, target, sizeof target - 1);
  if (n <= 0) return "";
  return std::string(target, static_cast<size_t>(n));
}

// Where a shadow copy is made before it takes its place; beside the shadow
// folder, so that PowerLoss never puts it back as a watched file.
std::string StagingPath() { return g_shadow + ".staging"; }

// Replaces `to` in one step. A disk keeps the last synced bytes until the
// next sync has completed, and the process that syncs may be killed in the
// middle of the copy: copying straight over the shadow would leave it
// truncated, a loss no disk would cause.
void CopyFile(const fs::path& from, const fs::path& to) {
  static const auto real_rename = Real<int (*)(const char*, const char*)>("rename");
  std::error_code ec;
  fs::create_directories(to.parent_path(), ec);
  const std::string staging = StagingPath();
  fs::copy_file(from, staging, fs::copy_options::overwrite_existing, ec);
  if (ec || real_rename(staging.c_str(), to.c_str()) != 0) abort();
}

void Synced(int fd) {
  if (g_dir.empty() || g_drop_syncs) return;
  const std::string path = PathOfFd(fd);
  const std::string shadow = ShadowOf(path.c_str());
  if (shadow.empty()) return;
  CopyFile(path, shadow);
  g_syncs++;
}

}  // namespace

void PowerLossFake::Watch(const std::string& dir, const std::string& shadow_dir) {
  g_dir = fs::weakly_canonical(dir).string();
  g_shadow = shadow_dir;
  g_drop_syncs = false;
  g_syncs = 0;
  fs::remove_all(g_shadow);
  fs::remove(StagingPath());
  fs::create_directories(g_shadow);
  for (const auto& e : fs::recursive_directory_iterator(g_dir)) {
    if (e.is_regular_file()) CopyFile(e.path(), g_shadow + e.path().string().substr(g_dir.size()));
  }
}

void PowerLossFake::Unwatch() {
  std::error_code ec;
  if (!g_shadow.empty()) fs::remove(StagingPath(), ec);
  g_dir.clear();
  g_drop_syncs = false;
}

void PowerLossFake::PowerLoss() {
  if (g_dir.empty()) abort();
  std::vector<fs::path> unsynced;
  for (const auto& e : fs::recursive_directory_iterator(g_dir)) {
    if (e.is_regular_file() && !fs::exists(g_shadow + e.path().string().substr(g_dir.size())))
      unsynced.push_back(e.path());
  }
  for (const fs::path& p : unsynced) fs::remove(p);
  for (const auto& e : fs::recursive_directory_iterator(g_shadow)) {
    if (e.is_regular_file()) CopyFile(e.path(), g_dir + e.path().string().substr(g_shadow.size()));
  }
}

void PowerLossFake::set_drop_syncs(bool drop) { g_drop_syncs = drop; }

long PowerLossFake::syncs() { return g_syncs; }

}  // namespace edtest

extern "C" {

int fsync(int fd) {
  static const auto real = edtest::Real<int (*)(int)>("fsync");
  const int rc = real(fd);
  if (rc == 0) edtest::Synced(fd);
  return rc;
}

int fdatasync(int fd) {
  static const auto real = edtest::Real<int (*)(int)>("fdatasync");
  const int rc = real(fd);
  if (rc == 0) edtest::Synced(fd);
  return rc;
}

int rename(const char* from, const char* to) {
  static const auto real = edtest::Real<int (*)(const char*, const char*)>("rename");
  const std::string sf = edtest::ShadowOf(from), st = edtest::ShadowOf(to);
  const int rc = real(from, to);
  if (rc == 0 && !st.empty()) {
    std::error_code ec;
    // The name now stands for what the old name held at its last sync.
    if (!sf.empty() && std::filesystem::exists(sf)) {
      std::filesystem::create_directories(std::filesystem::path(st).parent_path(), ec);
      std::filesystem::rename(sf, st, ec);
    } else {
      std::filesystem::remove(st, ec);
    }
  }
  return rc;
}

int unlink(const char* path) {
  static const auto real = edtest::Real<int (*)(const char*)>("unlink");
  const std::string s = edtest::ShadowOf(path);
  const int rc = real(path);
  if (rc == 0 && !s.empty()) {
    std::error_code ec;
    std::filesystem::remove(s, ec);
  }
  return rc;
}

}  // extern "C"

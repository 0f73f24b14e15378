/*
 * Simulates a power loss for SQLite stores. A VFS wrapped around the default one passes the work
 * through and, after each successful sync of a file in the watched folder, copies that file whole
 * into a shadow folder. powerLoss then makes the watched folder match the shadow, dropping
 * whatever was written but not synced. The state is global to the process, so a forked child
 * inherits it, while the shadow lives on disk, where the parent finds the child's syncs after
 * killing it. Call install first, then powerLoss once no store is open, then uninstall.
 */
#include "reg_power_loss_vfs.h"

#include <sqlite3.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace regtest {
namespace {

namespace fs = std::filesystem;

// Kept in canonical form; empty means that nothing is watched.
std::string g_dir;     // watched folder
std::string g_shadow;  // shadow folder
bool g_dropSyncs = false;
sqlite3_vfs* g_real = nullptr;
sqlite3_vfs g_vfs;

// SQLite hands out sqlite3_file pointers that are cast to this type, so `base` must stay the first
// member.
struct FakeFile {
  sqlite3_file base;
  sqlite3_file* real;  // the default VFS's file, right after this struct
  char shadow[512];    // "" when not watched
};

sqlite3_file* realOf(sqlite3_file* f) { return reinterpret_cast<FakeFile*>(f)->real; }

// Maps a watched path to its shadow, or gives "" for anything else, including the null name of a
// temporary file. With /t/a watched and /t/a.shadow as shadow, /t/a/x.db becomes /t/a.shadow/x.db;
// the test for the slash keeps /t/ab/x.db out.
std::string shadowOf(const char* path) {
  if (path == nullptr || g_dir.empty()) return "";
  const std::string p = path;
  if (p.size() <= g_dir.size() || p.compare(0, g_dir.size(), g_dir) != 0 || p[g_dir.size()] != '/') return "";
  return g_shadow + p.substr(g_dir.size());
}

// A copy in progress; never taken for a synced file.
constexpr const char* kPartial = ".part";

bool isPartial(const fs::path& p) {
  const std::string s = p.string();
  const size_t n = std::strlen(kPartial);
  return s.size() > n && s.compare(s.size() - n, n, kPartial) == 0;
}

// Bytes that reached the disk stay there: a process killed in the middle of
// a sync leaves the earlier shadow copy whole, so the copy goes to a side
// file first and replaces the shadow in one rename.
void copyFile(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to.parent_path(), ec);
  const fs::path part = to.string() + kPartial;
  // Overwriting lets a side file left by a killed process be replaced. A folder that could not be
  // created shows up here as a failed copy.
  fs::copy_file(from, part, fs::copy_options::overwrite_existing, ec);
  if (ec) std::abort();
  fs::rename(part, to, ec);
  if (ec) std::abort();
}

int xClose(sqlite3_file* f) {
  sqlite3_file* r = realOf(f);
  return r->pMethods != nullptr ? r->pMethods->xClose(r) : SQLITE_OK;
}
int xRead(sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
  return realOf(f)->pMethods->xRead(realOf(f), b, n, o);
}
int xWrite(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
  return realOf(f)->pMethods->xWrite(realOf(f), b, n, o);
}
int xTruncate(sqlite3_file* f, sqlite3_int64 s) { return realOf(f)->pMethods->xTruncate(realOf(f), s); }
// The real sync runs first, and its result is returned even when g_dropSyncs suppresses the copy,
// so SQLite goes on as if the data had reached the disk.
int xSync(sqlite3_file* f, int flags) {
  const int rc = realOf(f)->pMethods->xSync(realOf(f), flags);
  auto* ff = reinterpret_cast<FakeFile*>(f);
  if (rc == SQLITE_OK && ff->shadow[0] != '\0' && !g_dropSyncs) {
    // Undoes shadowOf: the shadow prefix is swapped back for the watched folder to find the file
    // to copy.
    const std::string path = g_dir + std::string(ff->shadow).substr(g_shadow.size());
    copyFile(path, ff->shadow);
  }
  return rc;
}
int xFileSize(sqlite3_file* f, sqlite3_int64* s) { return realOf(f)->pMethods->xFileSize(realOf(f), s); }
int xLock(sqlite3_file* f, int l) { return realOf(f)->pMethods->xLock(realOf(f), l); }
int xUnlock(sqlite3_file* f, int l) { return realOf(f)->pMethods->xUnlock(realOf(f), l); }
int xCheckReservedLock(sqlite3_file* f, int* out) {
  return realOf(f)->pMethods->xCheckReservedLock(realOf(f), out);
}
int xFileControl(sqlite3_file* f, int op, void* arg) {
  return realOf(f)->pMethods->xFileControl(realOf(f), op, arg);
}
int xSectorSize(sqlite3_file* f) { return realOf(f)->pMethods->xSectorSize(realOf(f)); }
int xDeviceCharacteristics(sqlite3_file* f) { return realOf(f)->pMethods->xDeviceCharacteristics(realOf(f)); }
// Shared memory goes straight to the default VFS, so nothing written through it is copied to the
// shadow.
int xShmMap(sqlite3_file* f, int pg, int sz, int extend, void volatile** p) {
  return realOf(f)->pMethods->xShmMap(realOf(f), pg, sz, extend, p);
}
int xShmLock(sqlite3_file* f, int offset, int n, int flags) {
  return realOf(f)->pMethods->xShmLock(realOf(f), offset, n, flags);
}
void xShmBarrier(sqlite3_file* f) { realOf(f)->pMethods->xShmBarrier(realOf(f)); }
int xShmUnmap(sqlite3_file* f, int del) { return realOf(f)->pMethods->xShmUnmap(realOf(f), del); }
int xFetch(sqlite3_file* f, sqlite3_int64 o, int n, void** p) {
  return realOf(f)->pMethods->xFetch(realOf(f), o, n, p);
}
int xUnfetch(sqlite3_file* f, sqlite3_int64 o, void* p) {
  return realOf(f)->pMethods->xUnfetch(realOf(f), o, p);
}

// Memory and temporary files have no xShm/xFetch; the version tells SQLite.
const sqlite3_io_methods kMethods[] = {
    {1, xClose, xRead, xWrite, xTruncate, xSync, xFileSize, xLock, xUnlock, xCheckReservedLock, xFileControl,
     xSectorSize, xDeviceCharacteristics, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {2, xClose, xRead, xWrite, xTruncate, xSync, xFileSize, xLock, xUnlock, xCheckReservedLock, xFileControl,
     xSectorSize, xDeviceCharacteristics, xShmMap, xShmLock, xShmBarrier, xShmUnmap, nullptr, nullptr},
    {3, xClose, xRead, xWrite, xTruncate, xSync, xFileSize, xLock, xUnlock, xCheckReservedLock, xFileControl,
     xSectorSize, xDeviceCharacteristics, xShmMap, xShmLock, xShmBarrier, xShmUnmap, xFetch, xUnfetch},
};

int xOpen(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* outFlags) {
  auto* ff = reinterpret_cast<FakeFile*>(f);
  // The default VFS's file object lives in the same allocation, directly behind this struct;
  // install enlarges szOsFile to make room for it.
  ff->real = reinterpret_cast<sqlite3_file*>(ff + 1);
  ff->real->pMethods = nullptr;
  // SQLite calls xClose whenever pMethods is set, even after a failed open, so it stays null
  // unless the real open supplied methods.
  ff->base.pMethods = nullptr;
  const int rc = g_real->xOpen(g_real, name, ff->real, flags, outFlags);
  const std::string shadow = shadowOf(name);
  // Stops rather than cut the path, which would send copies to a wrong file; the `>=` leaves room
  // for the closing null.
  if (shadow.size() >= sizeof ff->shadow) std::abort();
  std::strcpy(ff->shadow, shadow.c_str());
  if (ff->real->pMethods != nullptr) {
    const int v = ff->real->pMethods->iVersion;
    // Offers just what the real file supports: versions 1, 2 and 3 pick entries 0, 1 and 2, and
    // anything higher is held at 3.
    ff->base.pMethods = &kMethods[v < 1 ? 0 : (v > 3 ? 2 : v - 1)];
  }
  return rc;
}

int xDelete(sqlite3_vfs*, const char* name, int syncDir) {
  const int rc = g_real->xDelete(g_real, name, syncDir);
  const std::string shadow = shadowOf(name);
  // A deletion counts as durable at once, whatever `syncDir` or g_dropSyncs say. Otherwise
  // powerLoss would bring back a journal that SQLite had already removed. A file that was never
  // synced has no shadow, and that is no error here.
  if (rc == SQLITE_OK && !shadow.empty()) {
    std::error_code ec;
    fs::remove(shadow, ec);
  }
  return rc;
}

}  // namespace

// `shadowDir` must lie outside `dir`, because the walks over `dir` are recursive and would take in
// the copies.
void PowerLossVfs::install(const std::string& dir, const std::string& shadowDir) {
  // SQLite opens files by full path, so the folder is resolved too; a symbolic link in it would
  // otherwise defeat the prefix match.
  g_dir = fs::weakly_canonical(dir).string();
  g_shadow = shadowDir;
  g_dropSyncs = false;
  fs::remove_all(g_shadow);
  fs::create_directories(g_shadow);
  // Files already present count as synced; without these copies powerLoss would delete them.
  for (const auto& e : fs::recursive_directory_iterator(g_dir)) {
    if (e.is_regular_file()) copyFile(e.path(), g_shadow + e.path().string().substr(g_dir.size()));
  }
  // Done once. Looking up the default again while this VFS is registered would find g_vfs itself,
  // and xOpen would then call itself without end.
  if (g_real == nullptr) {
    g_real = sqlite3_vfs_find(nullptr);
    // Starts from a copy, so calls not replaced below go directly to the default implementation.
    g_vfs = *g_real;
    g_vfs.zName = "qn-power-loss";
    g_vfs.szOsFile = static_cast<int>(sizeof(FakeFile)) + g_real->szOsFile;
    g_vfs.pNext = nullptr;
    g_vfs.xOpen = xOpen;
    g_vfs.xDelete = xDelete;
  }
  // Registered as the default, so stores opened without naming a VFS pass through it.
  if (sqlite3_vfs_register(&g_vfs, 1) != SQLITE_OK) std::abort();
}

// Close the files opened through this VFS beforehand: xSync builds its source path from g_dir,
// which is emptied here.
void PowerLossVfs::uninstall() {
  if (g_real == nullptr) return;
  sqlite3_vfs_unregister(&g_vfs);
  sqlite3_vfs_register(g_real, 1);
  g_dir.clear();
  g_dropSyncs = false;
}

void PowerLossVfs::powerLoss() {
  // Paths are gathered first and removed after the walk, since changing a folder while iterating
  // over it gives unspecified results.
  std::vector<fs::path> unsynced;
  for (const auto& e : fs::recursive_directory_iterator(g_dir)) {
    if (e.is_regular_file() && !fs::exists(g_shadow + e.path().string().substr(g_dir.size())))
      unsynced.push_back(e.path());
  }
  for (const fs::path& p : unsynced) fs::remove(p);
  std::vector<fs::path> partial;
  for (const auto& e : fs::recursive_directory_iterator(g_shadow)) {
    if (!e.is_regular_file()) continue;
    // A side file means that the process died in the middle of a copy. That sync had not returned,
    // so the earlier shadow is what gets restored.
    if (isPartial(e.path())) {
      partial.push_back(e.path());
      continue;
    }
    copyFile(e.path(), g_dir + e.path().string().substr(g_shadow.size()));
  }
  for (const fs::path& p : partial) fs::remove(p);
}

// install resets this to false, so set it afterwards, and before a fork if the child is to inherit
// it.
void PowerLossVfs::setDropSyncs(bool drop) { g_dropSyncs = drop; }

}  // namespace regtest

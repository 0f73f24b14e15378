// A power-loss fake for the registry's SQLite files: a VFS over the default
// one that passes every call through and, on each xSync of a file below the
// watched folder, copies the file's bytes to a shadow folder. PowerLoss()
// puts every watched file back to its last synced bytes and removes the
// ones never synced (the WAL index "-shm" among them: it is memory SQLite
// rebuilds), so a commit that returned without reaching the disk is lost,
// as it would be when the power goes. Deleting a file counts as durable.
//
// The shadow copies live on disk: a child process can commit and be killed
// (SIGKILL) and the parent cuts the power after it.
//
// Thread safety: Install, PowerLoss and setDropSyncs are for the test's
// main thread while no store is open; the VFS itself is as safe as the
// default one (a sync copies one file).
#pragma once

#include <string>

namespace regtest {

class PowerLossVfs {
 public:
  // Makes the fake the default VFS, watching `dir` (its files count as
  // synced now); shadow copies in `shadowDir` (made; emptied first).
  static void install(const std::string& dir, const std::string& shadowDir);
  // The default VFS again.
  static void uninstall();
  // Every watched file as at its last sync; never synced: removed.
  static void powerLoss();
  // A planted fault: syncs reach the real file but count for nothing, as
  // if the store never synced.
  static void setDropSyncs(bool drop);
};

}  // namespace regtest

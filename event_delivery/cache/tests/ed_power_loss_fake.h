// A power-loss fake for the event buffer's files: what a file holds after a
// power loss is what it held at its last fsync or fdatasync; every write
// since is dropped. The fake stands in for the C library's fsync,
// fdatasync, rename and unlink in the test program (the buffer's own code
// is unchanged): on a sync of a file below the watched folder it copies the
// file's bytes to a shadow folder, in one step (a sync cut short by the
// process's death leaves the copy of the sync before); rename and unlink
// move and drop the shadow with the file. PowerLoss() then puts every
// watched file back to its shadow and removes the files that were never
// synced.
//
// The shadow copies live on disk, so a child process can do the work and
// die (SIGKILL or _exit) and the parent simulates the power loss after it.
// Renames and unlinks count as durable when they return (the directory's
// own sync is not modelled).
//
// Thread safety: Watch, PowerLoss and set_drop_syncs are for the test's
// main thread while no buffer is open.
#pragma once

#include <string>

namespace edtest {

class PowerLossFake {
 public:
  // Watches files below `dir` (existing files count as synced now); the
  // shadow copies go to `shadow_dir` (made; emptied first).
  static void Watch(const std::string& dir, const std::string& shadow_dir);
  // Stops watching; the real calls only.
  static void Unwatch();
  // Every watched file as it was at its last sync; never synced: removed.
  static void PowerLoss();
  // A planted fault: syncs do nothing, as if the code had none.
  static void set_drop_syncs(bool drop);
  // Syncs of watched files seen since Watch (in this process).
  static long syncs();
};

}  // namespace edtest

// For tests of other processes that write files: waits until a condition on
// what they wrote holds, woken by every change in the folder they write in
// (inotify), never by a timer; bounded in real time.
#pragma once

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

namespace qn::testing {

// True once `holds()` is true, checked at the start and after every change
// in `folder`; false at `bound` or when nothing can be watched.
// A folder not made yet is waited for through the nearest one that is (its
// making wakes the wait, and the folder itself is watched from then on).
template <class Pred>
bool untilFolderShows(const std::string& folder, Pred holds,
                      std::chrono::milliseconds bound = std::chrono::seconds(30)) {
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watch < 0) return false;
  const auto end = std::chrono::steady_clock::now() + bound;
  bool found = false;
  while (!(found = holds())) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // Watching a folder already watched changes nothing.
    std::filesystem::path at(folder);
    while (::inotify_add_watch(watch, at.c_str(), IN_MODIFY | IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO) < 0 &&
           at.has_parent_path() && at != at.parent_path())
      at = at.parent_path();
    pollfd p{watch, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) > 0) {
      char events[4096];
      while (::read(watch, events, sizeof events) > 0) {
      }
    }
  }
  ::close(watch);
  return found;
}

}  // namespace qn::testing

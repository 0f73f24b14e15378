// moxad hands the group-services clients on its node the nodes it has
// authenticated as the domain's: this node and every other node of the
// domain that can be asked now (its moxad reached over the peer links with
// the domain's certificates, and in the membership view). A node that
// corosync admits with its key but whose moxad holds a certificate of
// another authority is not among them, and the groups this node's
// processes lead do not let its processes in (moxa_gscl/GSAdmittedNodes.h).
//
// Published in the admitted-nodes file under the node root, replaced
// atomically whenever the set changes (looked at every `poll`). The first
// publication is made by start(), before moxad starts its subsystems: a
// client never reads a set of an earlier moxad, and until the peer links
// are up the set is this node alone, so no process of another node joins a
// group this node's processes form before it is authenticated; once it is,
// its waiting joins go. At stop() (moxad ending) the file is set to this
// node alone again.
//
// Thread safety: start() and stop() from one thread; the answering query
// is called from the publisher's thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace moxad {

struct AuthenticatedNodesOptions {
  std::string path;  // the admitted-nodes file
  std::uint32_t localNode = 0;
  std::vector<std::uint32_t> otherNodes;  // the domain's other node numbers
  // Whether `node` can be asked now; must not block.
  std::function<bool(std::uint32_t node)> answers;
  std::chrono::milliseconds poll{250};
  std::function<void(int priority, const std::string& line)> log;
};

class AuthenticatedNodes {
 public:
  explicit AuthenticatedNodes(AuthenticatedNodesOptions options);
  ~AuthenticatedNodes();
  AuthenticatedNodes(const AuthenticatedNodes&) = delete;
  AuthenticatedNodes& operator=(const AuthenticatedNodes&) = delete;

  // Publishes the set as it is now, then follows it on a thread of its own.
  // False with `*why` when the first publication failed (the thread runs
  // and tries again regardless).
  bool start(std::string* why);
  void stop();
  // The set as last looked at (ascending).
  std::vector<std::uint32_t> now() const;
  // Looks once and publishes when the set changed since the last
  // publication (or none succeeded yet). False with `*why` when writing
  // failed.
  bool publishIfChanged(std::string* why);

 private:
  std::vector<std::uint32_t> look() const;
  void loop();
  void say(int priority, const std::string& line) const;

  const AuthenticatedNodesOptions opt_;
  mutable std::mutex m_;
  std::condition_variable wake_;
  bool stop_ = false;
  bool published_ = false;
  std::string lastFailure_;
  std::vector<std::uint32_t> last_;
  std::thread thread_;
};

}  // namespace moxad

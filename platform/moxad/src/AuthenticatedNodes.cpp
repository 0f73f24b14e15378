/*
 * Keeps a file listing the local node and those other nodes that the answering query currently
 * accepts. Each look builds a sorted set, compares it with the last one written and rewrites the
 * file only on a difference. The first look runs on the caller's thread in start(), later ones on
 * the polling thread; the mutex guards the state both share with now().
 */
#include "moxad/AuthenticatedNodes.h"

#include <syslog.h>

#include <algorithm>
#include <filesystem>

#include "moxa_gscl/GSAdmittedNodes.h"

namespace moxad {

namespace {
std::string listOf(const std::vector<std::uint32_t>& ids) {
  std::string out;
  for (std::uint32_t id : ids) out += (out.empty() ? "" : " ") + std::to_string(id);
  return out;
}
}  // namespace

AuthenticatedNodes::AuthenticatedNodes(AuthenticatedNodesOptions options) : opt_(std::move(options)) {}

AuthenticatedNodes::~AuthenticatedNodes() { stop(); }

std::vector<std::uint32_t> AuthenticatedNodes::look() const {
  // Sorted and without duplicates, so that comparing vectors compares sets: local node 3 with
  // others {2, 1, 3}, where 2 does not answer, gives {1, 3}.
  std::vector<std::uint32_t> ids{opt_.localNode};
  for (std::uint32_t n : opt_.otherNodes)
    if (n != opt_.localNode && opt_.answers && opt_.answers(n)) ids.push_back(n);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

void AuthenticatedNodes::say(int priority, const std::string& line) const {
  if (opt_.log) opt_.log(priority, line);
}

bool AuthenticatedNodes::publishIfChanged(std::string* why) {
  const std::vector<std::uint32_t> ids = look();
  {
    std::lock_guard<std::mutex> g(m_);
    // The lock is not held during the query or the file write, so now() does not wait for them.
    if (published_ && ids == last_) return true;
  }
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(opt_.path).parent_path(), ec);
  std::string failure;
  if (!moxa_gscl::writeAdmittedNodesFile(opt_.path, ids, &failure)) {
    bool say_ = false;
    {
      std::lock_guard<std::mutex> g(m_);
      say_ = failure != lastFailure_;
      lastFailure_ = failure;
    }
    // Said once per reason: the thread tries again at every look.
    if (say_)
      say(LOG_ERR, "cannot hand the group-services clients the authenticated nodes: " + failure +
                       " (they keep the set they read last)");
    if (why) *why = failure;
    return false;
  }
  {
    std::lock_guard<std::mutex> g(m_);
    published_ = true;
    last_ = ids;
    // Forgetting the reason lets the same failure be logged again if it returns after a success.
    lastFailure_.clear();
  }
  say(LOG_INFO, "nodes authenticated as the domain's, admitted into this node's groups: " + listOf(ids));
  return true;
}

bool AuthenticatedNodes::start(std::string* why) {
  const bool ok = publishIfChanged(why);
  {
    std::lock_guard<std::mutex> g(m_);
    stop_ = false;
  }
  thread_ = std::thread([this] { loop(); });
  return ok;
}

void AuthenticatedNodes::loop() {
  std::unique_lock<std::mutex> lk(m_);
  for (;;) {
    wake_.wait_for(lk, opt_.poll, [&] { return stop_; });
    if (stop_) return;
    // publishIfChanged() locks m_ itself, and a std::mutex cannot be locked twice by one thread.
    lk.unlock();
    publishIfChanged(nullptr);
    lk.lock();
  }
}

void AuthenticatedNodes::stop() {
  {
    std::lock_guard<std::mutex> g(m_);
    if (!thread_.joinable()) return;
    stop_ = true;
  }
  wake_.notify_all();
  // Joined without m_, which the loop needs to wake and see stop_. Writing only after the join
  // keeps a last look from overwriting the file.
  thread_.join();
  // Nobody vouches for the other nodes any more.
  std::string failure;
  if (!moxa_gscl::writeAdmittedNodesFile(opt_.path, {opt_.localNode}, &failure))
    say(LOG_ERR, "cannot set the authenticated nodes to this node alone: " + failure);
}

std::vector<std::uint32_t> AuthenticatedNodes::now() const {
  std::lock_guard<std::mutex> g(m_);
  return last_;
}

}  // namespace moxad

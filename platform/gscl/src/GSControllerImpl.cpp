#include "GSControllerImpl.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

#include "GSGroupEngine.h"
#include "GSHostMembership.h"
#include "moxa_gscl/GSAdmittedNodes.h"
#include "qn/node_log.h"

namespace moxa_gscl {
namespace {
qn::Mutex gFactoryMutex;
GSBusFactory gDefaultFactory QN_GUARDED_BY(gFactoryMutex);
}  // namespace

void setDefaultBusFactory(GSBusFactory factory) {
  qn::MutexLock lk(gFactoryMutex);
  gDefaultFactory = std::move(factory);
}

GSBusFactory defaultBusFactory() {
  qn::MutexLock lk(gFactoryMutex);
  return gDefaultFactory;
}

int runDeactivateScript(const std::string& path, const std::string& flag) {
  if (path.empty() || path[0] != '/') return -1;
  pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    // A grandchild runs the script, so nobody has to wait for it.
    pid_t gc = fork();
    if (gc != 0) _exit(gc < 0 ? 1 : 0);
    int fd = open("/dev/null", O_RDWR);
    if (fd >= 0) {
      dup2(fd, 0);
      dup2(fd, 1);
      dup2(fd, 2);
      if (fd > 2) close(fd);
    }
    const char* argv[] = {path.c_str(), flag.c_str(), nullptr};
    char* envp[] = {nullptr};
    execve(path.c_str(), const_cast<char* const*>(argv), envp);
    _exit(127);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
}
}  // namespace moxa_gscl

namespace moxa_gscl_V1 {

namespace {
// The controller whose sources this thread is making deliveries of: what
// they post, this thread runs next, so nobody need be woken for it.
thread_local const GSControllerImpl* tPolling = nullptr;
}  // namespace

GSControllerImpl::GSControllerImpl(GSController* owner)
    : owner(owner), wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  // Without it a task posted from elsewhere would wait for the next
  // delivery of a bus (for ever on a quiet one).
  if (wakeFd_ < 0) throw std::system_error(errno, std::generic_category(), "group services: eventfd");
}

GSControllerImpl::~GSControllerImpl() {
  {
    qn::MutexLock lk(am_);
    admissionStop_ = true;
  }
  admissionWake_.notify_all();
  if (admissionThread_.joinable()) admissionThread_.join();
  {
    qn::MutexLock lk(tm_);
    timerStop_ = true;
  }
  tcv_.notify_all();
  if (timerThread_.joinable()) timerThread_.join();
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void GSControllerImpl::wakePoller() {
  if (!pollAsleep_ || wakeSent_) return;
  wakeSent_ = true;
  const std::uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
}

void GSControllerImpl::post(const void* key, std::function<void()> fn) {
  bool notify = false;
  {
    qn::MutexLock lk(m_);
    if (quit_) return;
    // What a delivery posts its thread runs next, unless the owner's
    // call-back runs on another thread: then the task waits for that one,
    // which takes it once it ended.
    const bool mine = tPolling == this && !busy_.count(key);
    tasks_.push_back(Task{key, std::move(fn), mine ? std::this_thread::get_id() : std::thread::id()});
    // Every waiting dispatcher sees the same queue, so one woken is
    // enough: if it cannot take the task (its key is busy), none of them
    // could. The thread making a source's deliveries runs what they post.
    if (tPolling != this) {
      if (idle_ > 0)
        notify = true;
      else
        wakePoller();
    }
  }
  if (notify) cv_.notify_one();
}

bool GSControllerImpl::quitting() {
  qn::MutexLock lk(m_);
  return quit_;
}

void GSControllerImpl::addSource(const void* key, int fd, std::function<void()> ready) {
  bool notify = false;
  {
    qn::MutexLock lk(m_);
    sources_[key] = Source{fd, std::move(ready)};
    if (polling_)
      wakePoller();
    else
      notify = idle_ > 0;
  }
  if (notify) cv_.notify_one();
}

void GSControllerImpl::removeSource(const void* key) {
  qn::MutexLock lk(m_);
  sources_.erase(key);
  wakePoller();
  while (inReady_ == key && readyThread_ != std::this_thread::get_id()) lk.wait(readyDone_);
}

std::deque<GSControllerImpl::Task>::iterator GSControllerImpl::runnable() {
  const std::thread::id me = std::this_thread::get_id();
  // Only an owner's first task may run: one reserved for another thread
  // holds back the owner's later ones (posted from elsewhere meanwhile).
  std::set<const void*> passed;
  for (auto it = tasks_.begin(); it != tasks_.end(); ++it) {
    if (busy_.count(it->key) || passed.count(it->key)) continue;
    if (it->reservedFor == std::thread::id() || it->reservedFor == me) return it;
    passed.insert(it->key);
  }
  return tasks_.end();
}

void GSControllerImpl::pollSources(qn::MutexLock& lk) {
  std::vector<pollfd> fds{{wakeFd_, POLLIN, 0}};
  std::vector<const void*> keys{nullptr};
  for (const auto& [key, src] : sources_) {
    fds.push_back({src.fd, POLLIN, 0});
    keys.push_back(key);
  }
  pollAsleep_ = true;
  wakeSent_ = false;
  polled_ = keys.size() - 1;
  pollSleeps_.notify_all();
  m_.unlock();
  const int n = ::poll(fds.data(), fds.size(), -1);
  m_.lock();
  pollAsleep_ = false;
  if (n <= 0) return;
  if (fds[0].revents != 0) {
    std::uint64_t v = 0;
    (void)!::read(wakeFd_, &v, sizeof v);
  }
  for (std::size_t i = 1; i < fds.size(); ++i) {
    if (fds[i].revents == 0 || quit_) continue;
    auto it = sources_.find(keys[i]);
    // Removed (or put back with another descriptor) meanwhile.
    if (it == sources_.end() || it->second.fd != fds[i].fd) continue;
    std::function<void()> ready = it->second.ready;
    inReady_ = keys[i];
    readyThread_ = std::this_thread::get_id();
    m_.unlock();
    tPolling = this;
    ready();
    tPolling = nullptr;
    m_.lock();
    inReady_ = nullptr;
    readyDone_.notify_all();
  }
  (void)lk;
}

int GSControllerImpl::dispatch(int flag) {
  bool ran = false;
  for (;;) {
    Task t;
    bool handOver = false;
    {
      qn::MutexLock lk(m_);
      for (;;) {
        if (quit_) return HA_GS_QUIT;
        auto it = runnable();
        if (it != tasks_.end()) {
          t = std::move(*it);
          tasks_.erase(it);
          busy_.insert(t.key);
          break;
        }
        if (failed_) return HA_GS_NOT_OK;
        if (ran || flag == 0) {
          // Nobody may be left waiting for tasks while the sources go
          // unwatched.
          if (!polling_ && idle_ > 0 && !sources_.empty()) cv_.notify_one();
          return HA_GS_OK;
        }
        if (!polling_ && !sources_.empty()) {
          polling_ = true;
          pollSources(lk);
          polling_ = false;
          // The first of what it delivered this thread takes now; the rest
          // (or all, when their owner is busy) any thread may take.
          it = runnable();
          if (it != tasks_.end()) {
            t = std::move(*it);
            tasks_.erase(it);
            busy_.insert(t.key);
          }
          const std::thread::id me = std::this_thread::get_id();
          for (Task& left : tasks_)
            if (left.reservedFor == me) left.reservedFor = std::thread::id();
          if (t.fn) break;
          continue;
        }
        ++idle_;
        pollSleeps_.notify_all();
        lk.wait(cv_);
        --idle_;
      }
      // While this call-back runs an idle dispatch thread waits on the
      // sources, its owner's too: reading a bus is more than posting
      // call-backs (the leader arms a phase's time limit, a member sends a
      // joiner its snapshot). What it delivers for this owner waits until
      // this call-back ended (busy_), in the owner's order.
      handOver = !polling_ && idle_ > 0 && !sources_.empty();
    }
    if (handOver) cv_.notify_one();
    t.fn();
    ran = true;
    bool more = false;
    {
      qn::MutexLock lk(m_);
      busy_.erase(t.key);
      more = tasks_.size() > 1;
    }
    // This thread takes the next task itself on its next turn; another
    // dispatcher is woken only when there is a second one for it.
    if (more) cv_.notify_one();
  }
}

void GSControllerImpl::quit() {
  {
    qn::MutexLock lk(m_);
    quit_ = true;
    tasks_.clear();
    wakePoller();
  }
  cv_.notify_all();
}

void GSControllerImpl::transportFailed() {
  {
    qn::MutexLock lk(m_);
    failed_ = true;
    wakePoller();
  }
  cv_.notify_all();
}

std::uint64_t GSControllerImpl::addTimer(qn::MonoTime due, std::function<void()> fn) {
  std::uint64_t id = 0;
  bool wake = false;
  {
    qn::MutexLock lk(tm_);
    if (timerStop_) return 0;
    id = nextTimer_++;
    timers_[id] = Timer{due, std::move(fn)};
    if (!timerStarted_) {
      timerStarted_ = true;
      timerThread_ = std::thread([this] { timerLoop(); });
    }
    wake = due < timerWaitsUntil_;
  }
  if (wake) tcv_.notify_all();
  return id;
}

void GSControllerImpl::cancelTimer(std::uint64_t id) {
  qn::MutexLock lk(tm_);
  timers_.erase(id);
}

// Both bounded in real time, whatever clock is installed (a virtual
// clock's time may stand still meanwhile): each wait is a short look again.
bool GSControllerImpl::waitSettled(std::size_t sources, qn::Duration bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  qn::MutexLock lk(m_);
  for (;;) {
    const bool watched = polling_ ? pollAsleep_ && !wakeSent_ && polled_ == sources : sources == 0;
    if (watched && sources_.size() == sources && runnable() == tasks_.end()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    lk.waitUntil(pollSleeps_, qn::clock().now() + std::chrono::milliseconds(100));
  }
}

bool GSControllerImpl::waitTimerThreadWaitsUntil(qn::MonoTime due, qn::Duration bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  qn::MutexLock lk(tm_);
  for (;;) {
    if (timerWaitsUntil_ == due) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    lk.waitUntil(timerWaits_, qn::clock().now() + std::chrono::milliseconds(100));
  }
}

void GSControllerImpl::timerLoop() {
  for (;;) {
    std::function<void()> fn;
    {
      qn::MutexLock lk(tm_);
      if (timerStop_) return;
      if (timers_.empty()) {
        timerWaitsUntil_ = qn::MonoTime::max();
        timerWaits_.notify_all();
        lk.wait(tcv_);
        timerWaitsUntil_ = qn::MonoTime::min();
        continue;
      }
      auto first = timers_.begin();
      for (auto it = timers_.begin(); it != timers_.end(); ++it)
        if (it->second.due < first->second.due) first = it;
      if (qn::clock().now() < first->second.due) {
        timerWaitsUntil_ = first->second.due;
        timerWaits_.notify_all();
        lk.waitUntil(tcv_, first->second.due);
        timerWaitsUntil_ = qn::MonoTime::min();
        continue;
      }
      fn = std::move(first->second.fn);
      timers_.erase(first);
    }
    // Run without the timer lock: the call may add or cancel timers.
    fn();
  }
}

std::unique_ptr<moxa_gscl::GSBus> GSControllerImpl::makeBus(const std::string& group) {
  if (!config.busFactory) return nullptr;
  return config.busFactory(group);
}

void GSControllerImpl::runDeactivate(const std::string& flag) {
  std::string path;
  {
    qn::MutexLock lk(m_);
    path = deactivatePath_;
  }
  if (path.empty()) return;
  auto runner =
      config.deactivate ? config.deactivate : moxa_gscl::GSDeactivateRunner(moxa_gscl::runDeactivateScript);
  runner(path, flag);
}

void GSControllerImpl::setDeactivatePath(const std::string& path) {
  qn::MutexLock lk(m_);
  deactivatePath_ = path;
}

GSResponsiveness GSControllerImpl::responsiveness() {
  qn::MutexLock lk(m_);
  return responsiveness_;
}

void GSControllerImpl::setResponsiveness(const GSResponsiveness& r) {
  qn::MutexLock lk(m_);
  responsiveness_ = r;
}

void GSControllerImpl::setGivenAdmission(std::optional<std::vector<std::uint32_t>> nodeIds) {
  {
    qn::MutexLock lk(am_);
    admissionGiven_ = true;
  }
  admissionWake_.notify_all();
  setAdmitted(std::move(nodeIds));
}

std::optional<std::vector<std::uint32_t>> GSControllerImpl::readAdmission(const std::string& path) {
  moxa_gscl::AdmittedNodesFile f = moxa_gscl::readAdmittedNodesFile(path);
  std::string why;
  std::optional<std::vector<std::uint32_t>> set;
  switch (f.status) {
    case moxa_gscl::AdmittedNodesStatus::Absent:
      break;
    case moxa_gscl::AdmittedNodesStatus::Read:
      set = std::move(f.nodes);
      break;
    case moxa_gscl::AdmittedNodesStatus::Unusable:
      // Nothing moxad said can be trusted: no other node is let in.
      set = std::vector<std::uint32_t>{config.nodeNumber};
      why = f.why;
      break;
  }
  bool say = false;
  {
    qn::MutexLock lk(am_);
    say = !why.empty() && why != admissionWhy_;
    admissionWhy_ = why;
  }
  if (say)
    qn::nodeLogf(LOG_WARNING, "gscl",
                 "the authenticated nodes in %s cannot be used (%s): this node's groups admit its own "
                 "processes only",
                 path.c_str(), why.c_str());
  return set;
}

void GSControllerImpl::watchAdmission(const std::string& path) {
  setAdmitted(readAdmission(path));
  admissionThread_ = std::thread([this, path] { admissionLoop(path); });
}

void GSControllerImpl::admissionLoop(const std::string& path) {
  // In real time, on the mutex itself: the file changes with the world,
  // not with a test's clock.
  std::unique_lock<std::mutex> lk(am_.native());
  for (;;) {
    admissionWake_.wait_for(lk, kAdmissionPoll,
                            [&]() QN_NO_THREAD_SAFETY_ANALYSIS { return admissionStop_ || admissionGiven_; });
    if (admissionStop_ || admissionGiven_) return;
    lk.unlock();
    auto set = readAdmission(path);
    lk.lock();
    if (admissionStop_ || admissionGiven_) return;
    if (set == admitted_) continue;
    lk.unlock();
    setAdmitted(std::move(set));
    lk.lock();
  }
}

void GSControllerImpl::setAdmitted(std::optional<std::vector<std::uint32_t>> nodeIds) {
  if (nodeIds) {
    std::sort(nodeIds->begin(), nodeIds->end());
    nodeIds->erase(std::unique(nodeIds->begin(), nodeIds->end()), nodeIds->end());
  }
  std::vector<std::shared_ptr<GSGroupEngine>> engines;
  {
    qn::MutexLock lk(am_);
    if (nodeIds == admitted_) return;
    admitted_ = std::move(nodeIds);
    for (auto it = engines_.begin(); it != engines_.end();) {
      if (auto e = it->lock()) {
        engines.push_back(std::move(e));
        ++it;
      } else {
        it = engines_.erase(it);
      }
    }
  }
  // Outside am_: an engine asks for the set under its own lock.
  for (auto& e : engines) e->admissionChanged();
  if (hosts) hosts->admissionChanged();
}

std::optional<std::vector<std::uint32_t>> GSControllerImpl::admitted() {
  qn::MutexLock lk(am_);
  return admitted_;
}

void GSControllerImpl::addEngine(const std::weak_ptr<GSGroupEngine>& e) {
  qn::MutexLock lk(am_);
  engines_.push_back(e);
}

}  // namespace moxa_gscl_V1

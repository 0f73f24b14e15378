#include "GSControllerImpl.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "GSHostMembership.h"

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

GSControllerImpl::~GSControllerImpl() {
  {
    qn::MutexLock lk(tm_);
    timerStop_ = true;
  }
  tcv_.notify_all();
  if (timerThread_.joinable()) timerThread_.join();
}

void GSControllerImpl::post(const void* key, std::function<void()> fn) {
  {
    qn::MutexLock lk(m_);
    if (quit_) return;
    tasks_.push_back(Task{key, std::move(fn)});
  }
  // Every waiting dispatcher sees the same queue, so one woken is enough:
  // if it cannot take the task (its key is busy), none of them could.
  cv_.notify_one();
}

bool GSControllerImpl::quitting() {
  qn::MutexLock lk(m_);
  return quit_;
}

int GSControllerImpl::dispatch(int flag) {
  bool ran = false;
  for (;;) {
    Task t;
    {
      qn::MutexLock lk(m_);
      for (;;) {
        if (quit_) return HA_GS_QUIT;
        auto it = tasks_.begin();
        while (it != tasks_.end() && busy_.count(it->key)) ++it;
        if (it != tasks_.end()) {
          t = std::move(*it);
          tasks_.erase(it);
          busy_.insert(t.key);
          break;
        }
        if (failed_) return HA_GS_NOT_OK;
        if (ran || flag == 0) return HA_GS_OK;
        lk.wait(cv_);
      }
    }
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
  }
  cv_.notify_all();
}

void GSControllerImpl::transportFailed() {
  {
    qn::MutexLock lk(m_);
    failed_ = true;
  }
  cv_.notify_all();
}

std::uint64_t GSControllerImpl::addTimer(qn::MonoTime due, std::function<void()> fn) {
  std::uint64_t id = 0;
  {
    qn::MutexLock lk(tm_);
    if (timerStop_) return 0;
    id = nextTimer_++;
    timers_[id] = Timer{due, std::move(fn)};
    if (!timerStarted_) {
      timerStarted_ = true;
      timerThread_ = std::thread([this] { timerLoop(); });
    }
  }
  tcv_.notify_all();
  return id;
}

void GSControllerImpl::cancelTimer(std::uint64_t id) {
  qn::MutexLock lk(tm_);
  timers_.erase(id);
}

void GSControllerImpl::timerLoop() {
  for (;;) {
    std::function<void()> fn;
    {
      qn::MutexLock lk(tm_);
      if (timerStop_) return;
      if (timers_.empty()) {
        lk.wait(tcv_);
        continue;
      }
      auto first = timers_.begin();
      for (auto it = timers_.begin(); it != timers_.end(); ++it)
        if (it->second.due < first->second.due) first = it;
      if (qn::clock().now() < first->second.due) {
        lk.waitUntil(tcv_, first->second.due);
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

}  // namespace moxa_gscl_V1

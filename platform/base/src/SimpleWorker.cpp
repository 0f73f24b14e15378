/*
 * Runs queued work blocks on a set of threads, at most one block at a time for each owner
 * (pCallback). scheduleWork() queues a block, loop() takes the first one whose owner is not in
 * busy_, and stop() joins the threads and deletes what is still queued. mu_ guards the queue, busy
 * set and counters, and the blocks' callbacks run without it.
 */
#include "moxa_base/SimpleWorker.h"

SimpleWorker::SimpleWorker(int threads) {
  for (int i = 0; i < (threads > 0 ? threads : 1); ++i) threads_.emplace_back([this] { loop(); });
}

SimpleWorker::~SimpleWorker() { stop(); }

bool SimpleWorker::scheduleWork(SimpleWorkBlock* block, bool urgent) {
  if (block == nullptr) return false;
  {
    qn::MutexLock lk(mu_);
    if (stopping_) {
      delete block;
      return false;
    }
  }
  // Comes before queueing, since a worker may run the block and call its_pDecRef as soon as it is
  // queued.
  if (block->its_pUpRef != nullptr) block->its_pUpRef(block->pCallback, block);
  qn::MutexLock lk(mu_);
  if (urgent) {
    // In front of the owner's first queued block, so its order stays.
    auto it = queue_.begin();
    while (it != queue_.end() && (*it)->pCallback != block->pCallback) ++it;
    // An urgent B3 turns A1 B1 B2 into A1 B3 B1 B2. An owner with nothing queued goes to the end.
    queue_.insert(it, block);
  } else {
    queue_.push_back(block);
  }
  cv_.notify_all();
  return true;
}

void SimpleWorker::loop() {
  for (;;) {
    SimpleWorkBlock* block = nullptr;
    {
      qn::MutexLock lk(mu_);
      while (block == nullptr) {
        if (stopping_) return;
        auto it = queue_.begin();
        while (it != queue_.end() && busy_.count((*it)->pCallback) != 0) ++it;
        if (it == queue_.end()) {
          lk.wait(cv_);
          continue;
        }
        block = *it;
        queue_.erase(it);
        busy_.insert(block->pCallback);
        ++running_;
      }
    }
    // Read out beforehand, because the block may no longer exist once its work function has run.
    void* owner = block->pCallback;
    SimpleWorkFunc decRef = block->its_pDecRef;
    SimpleWorkFunc doWork = block->its_pDoWork;
    try {
      if (doWork != nullptr) {
        doWork(owner, block);
      } else {
        delete block;
      }
    } catch (...) {
      // The work function owned the block; nothing is left to clean here.
    }
    // The owner is still in busy_ here, so no other worker starts a block of the same owner during
    // this call.
    if (decRef != nullptr) decRef(owner, nullptr);
    qn::MutexLock lk(mu_);
    busy_.erase(owner);
    --running_;
    cv_.notify_all();
    idleCv_.notify_all();
  }
}

void SimpleWorker::stop() {
  {
    qn::MutexLock lk(mu_);
    stopping_ = true;
    cv_.notify_all();
  }
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  std::deque<SimpleWorkBlock*> dropped;
  {
    qn::MutexLock lk(mu_);
    dropped.swap(queue_);
    idleCv_.notify_all();
  }
  for (SimpleWorkBlock* b : dropped) {
    if (b->its_pDecRef != nullptr) b->its_pDecRef(b->pCallback, b);
    delete b;
  }
}

std::size_t SimpleWorker::pendingCount() const {
  qn::MutexLock lk(mu_);
  return queue_.size() + running_;
}

bool SimpleWorker::isStopping() const {
  qn::MutexLock lk(mu_);
  return stopping_;
}

void SimpleWorker::waitIdle() {
  qn::MutexLock lk(mu_);
  while (!queue_.empty() || running_ > 0) lk.wait(idleCv_);
}

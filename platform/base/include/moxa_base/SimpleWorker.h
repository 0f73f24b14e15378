// SimpleWorker: a fixed set of threads that run work blocks in the order
// they were scheduled, never two blocks of one owner at a time.
//
// A block names its owner (pCallback) and three functions of (owner, block):
// its_pUpRef is called by scheduleWork before the block is queued (the place
// to take a counted reference to the owner, so it outlives the queue),
// its_pDoWork runs the work on a worker thread, and its_pDecRef is called
// after it with a null block (the release of that reference; the block may
// be gone by then). its_pDoWork owns the block from its call on: it deletes
// it, or hands it on; the worker never touches the block after calling it.
// Any function may be null (a null work function: the block is deleted).
//
// Order: blocks of one owner run one after the other in scheduling order;
// blocks of different owners run side by side on the free threads. A block
// whose owner is busy waits without holding back the blocks behind it of
// other owners.
//
// Exceptions from its_pDoWork are caught and dropped (the block is then the
// work function's to have freed); the thread goes on.
//
// Thread safety: scheduleWork and stop may be called from any thread,
// scheduleWork also from inside a work function. stop() must not be called
// from a work function. Lifetime: stop() (or the destructor) waits for the
// running blocks and then drops the queued ones: their its_pDecRef is
// called with the block and they are deleted without running.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <set>
#include <thread>
#include <vector>

#include <qn/mutex.h>
#include <qn/thread_annotations.h>

// A work parameter: large enough for a resource handle (five 32-bit words)
// or a pointer.
union workparm_t {
  void* ptr;
  std::uint32_t word[6];
  unsigned char bytes[24];
};
static_assert(sizeof(workparm_t) == 24, "workparm_t holds a resource handle");

struct SimpleWorkBlock;
using SimpleWorkFunc = void (*)(void* owner, SimpleWorkBlock* block);

struct SimpleWorkBlock {
  SimpleWorkBlock(void* owner, int workReason, SimpleWorkFunc decRef, SimpleWorkFunc upRef,
                  SimpleWorkFunc doWork)
      : reason(workReason), pCallback(owner), its_pDecRef(decRef), its_pUpRef(upRef), its_pDoWork(doWork) {}
  virtual ~SimpleWorkBlock() = default;
  SimpleWorkBlock(const SimpleWorkBlock&) = delete;
  SimpleWorkBlock& operator=(const SimpleWorkBlock&) = delete;

  int reason;
  workparm_t parm{};
  workparm_t parm2{};
  workparm_t parm3{};
  void* pCallback;
  SimpleWorkFunc its_pDecRef;
  SimpleWorkFunc its_pUpRef;
  SimpleWorkFunc its_pDoWork;
};

class SimpleWorker {
 public:
  explicit SimpleWorker(int threads);
  ~SimpleWorker();
  SimpleWorker(const SimpleWorker&) = delete;
  SimpleWorker& operator=(const SimpleWorker&) = delete;

  // Queues `block` (taking it over). `urgent` puts it in front of its
  // owner's queued blocks. False after stop(): the block is then deleted
  // here (its_pUpRef is not called, so its_pDecRef is not either).
  bool scheduleWork(SimpleWorkBlock* block, bool urgent);
  void stop();
  // Blocks queued and running (tests and diagnostics).
  std::size_t pendingCount() const;
  bool isStopping() const;
  // Waits until nothing is queued or running; for tests.
  void waitIdle();

 private:
  void loop();

  mutable qn::Mutex mu_;
  std::condition_variable cv_;
  std::condition_variable idleCv_;
  std::deque<SimpleWorkBlock*> queue_ QN_GUARDED_BY(mu_);
  std::set<void*> busy_ QN_GUARDED_BY(mu_);
  std::size_t running_ QN_GUARDED_BY(mu_) = 0;
  bool stopping_ QN_GUARDED_BY(mu_) = false;
  std::vector<std::thread> threads_;
};

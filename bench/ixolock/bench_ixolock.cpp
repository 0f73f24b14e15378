// Costs on the hot paths: every work item and timer takes a pool mutex, every
// object change an error-checking object lock, every engine sequence the
// engine lock (often nested), and the command environment rebuilds its
// strings before every command.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "IFile.h"
#include "ixo_varstring.h"
#include "ixolock.h"

namespace {

void BM_MutexLockUnlock(benchmark::State& state) {
  Ixo_Mutex m(static_cast<Ixo_MutexType>(state.range(0)));
  for (auto _ : state) {
    m.lock();
    m.unlock();
  }
}
BENCHMARK(BM_MutexLockUnlock)->Arg(IXO_MUTEX_DEFAULT)->Arg(IXO_MUTEX_ERRORCHECK);

// Contended: the threads of the benchmark share one mutex.
Ixo_Mutex gShared(IXO_MUTEX_ERRORCHECK);
void BM_MutexContended(benchmark::State& state) {
  for (auto _ : state) {
    gShared.lock();
    gShared.unlock();
  }
}
BENCHMARK(BM_MutexContended)->Threads(1)->Threads(4);

// The engine lock is re-entrant, which the thread-safety analysis cannot
// express: the nested obtain is checked at run time instead.
void BM_EngineLockNested(benchmark::State& state) QN_NO_THREAD_SAFETY_ANALYSIS {
  Ixo_Lock lock;
  for (auto _ : state) {
    if (lock.obtain(1) != 0) break;
    if (lock.obtain(2) == 0) lock.release();
    lock.release();
  }
}
BENCHMARK(BM_EngineLockNested);

void BM_SignalWithoutWaiter(benchmark::State& state) {
  Ixo_Synchronize s;
  for (auto _ : state) {
    s.lock();
    s.signal();
    s.unlock();
  }
}
BENCHMARK(BM_SignalWithoutWaiter);

void BM_PooledEnvironmentRebuild(benchmark::State& state) {
  ixo_mempool pool;
  ixo_init_mempool(&pool, 2000);
  ixo_varstring* vars[20];
  for (auto& v : vars) v = ixo_createVarStringFromPool(&pool, 20);
  for (auto _ : state) {
    for (auto* v : vars) {
      ixo_VarStringTruncate(v, 0);
      ixo_addString2VarString(v, "AX_REGISTRATION_KEY=");
      ixo_addString2VarString(v, "\"0x1 0x2 0x3 0x4 0x5\"");
    }
    benchmark::DoNotOptimize(vars[19]->str);
  }
  ixo_clear_mempool(&pool);
}
BENCHMARK(BM_PooledEnvironmentRebuild);

void BM_FileWriteLine(benchmark::State& state) {
  IFile* f = IFile::fopen("/dev/null", "w", nullptr);
  if (f == nullptr) {
    state.SkipWithError("cannot open /dev/null");
    return;
  }
  static const char line[] = "Name: 'Quor.Application/db01/node1' \n";
  for (auto _ : state) IFile::fwrite(line, sizeof line - 1, 1, f);
  IFile::fclose(f);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (sizeof line - 1));
}
BENCHMARK(BM_FileWriteLine);

}  // namespace

BENCHMARK_MAIN();

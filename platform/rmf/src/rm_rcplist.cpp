/*
 * Guards a list of RMRcp pointers with one mutex, which the caller must hold when erasing without
 * takeLock; removing an entry leaves its object alive.
 */
#include "moxa_rmf/RMRcpList_MT.h"

#include <algorithm>

namespace moxa_rmf2v {

void RMRcpList_MT::push_back(RMRcp* rcp) {
  qn::MutexLock lk(_mut);
  std::list<RMRcp*>::push_back(rcp);
}

bool RMRcpList_MT::erase(RMRcp* rcp, bool takeLock, bool testOnly) {
  if (takeLock) _mut.lock();
  auto it = std::find(begin(), end(), rcp);
  const bool found = it != end();
  if (found && !testOnly) std::list<RMRcp*>::erase(it);
  if (takeLock) _mut.unlock();
  return found;
}

}  // namespace moxa_rmf2v

// The program's services when it is built without the Tarn client: the
// aggregates' registrations are served inside the process, and there is no
// connection to the node's Tarn server.
#include "pimdal/PimdalDaemon.h"

namespace pimdal {

std::unique_ptr<PimdalEventRegistrar> makeEventRegistrar(PimdalRmcp*, PimdalLocalEvents** local) {
  auto events = std::make_unique<PimdalLocalEvents>();
  *local = events.get();
  return events;
}

std::unique_ptr<PimdalLink> makeTarnLink(PimdalRmcp*, std::string* error) {
  *error = "built without the Tarn client";
  return nullptr;
}

}  // namespace pimdal

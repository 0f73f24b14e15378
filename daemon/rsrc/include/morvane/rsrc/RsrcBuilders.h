// The daemon's builders of the start-up load (zenor_config::ClassBuilders):
// each build step finds its class's control point by class name on the
// framework's control point and calls its start-up rebuild (createRsrc);
// the class information is read through the Tarn client layer, commands
// are served through the core object, and the control class's settings go
// to the control class's port.
//
// A class whose control point does not exist (not made on this node) is
// passed over with a trace; no step throws: a rebuild's failure is traced
// and the load goes on with the next class.
//
// Ownership: installRsrcBuilders installs one builder for the process (it
// lives as long as the process). Thread safety: the load calls the steps
// one at a time, on the worker that loads the configuration.
#pragma once

#include "morvane/config/ConfigLoad.h"

class ZENOR;
namespace moxa_rmf2v {
class RMRmcp;
}

namespace morvane_rsrc {

class RsrcBuilders : public zenor_config::ClassBuilders {
 public:
  // `rmcp` null: the daemon's (pRmcp) at each step; `core` null: gpZENOR.
  explicit RsrcBuilders(moxa_rmf2v::RMRmcp* rmcp = nullptr, ZENOR* core = nullptr)
      : rmcp_(rmcp), core_(core) {}

  // Unknown to the Tarn layer (or without control interface): CLASS_UNKNOWN;
  // no answer in time or a failed query: CLASS_SILENT (asked again).
  ClassAnswer readClass(const char* className) override;
  void serveCommands() override;
  void buildEquivalencies() override;
  void buildGroups() override;
  void buildParallelGroups() override;
  void buildManagedResources() override;
  // The managed-resource class's rebuild, `done` once it has ended (at
  // once without the class's control point).
  void buildManagedResourcesThen(std::function<void()> done) override;
  void readControlSettings() override;
  void buildRelationships() override;

 private:
  void build(const char* className);
  moxa_rmf2v::RMRmcp* rmcp() const;
  ZENOR* core() const;

  moxa_rmf2v::RMRmcp* const rmcp_;
  ZENOR* const core_;
};

// Installs the daemon's builders into the start-up load (once; later calls
// keep the first).
void installRsrcBuilders();

}  // namespace morvane_rsrc

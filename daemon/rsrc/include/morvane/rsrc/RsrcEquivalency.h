// The control points of the equivalency class "Quor.Equivalency".
//
// EquivalencyRccp defines and undefines equivalencies on the master (the
// other nodes send the client to the master), builds and removes their
// objects in the commit call-backs every node runs, and rebuilds them from
// the resource table at start-up. EquivalencyRcp changes one equivalency's
// attributes and reports its members, invalid members, automation details
// and configuration validity.
//
// Every registry change goes through the daemon's update controller
// (gpUpdCtl, the command-update contract of UpdController.h); an object is
// changed only after its change has committed. The core object is the
// one given at construction, else gpZENOR at each call.
//
// Faults mended against the plain reading of the class's rules:
// - the start-up rebuild takes every stored row by itself: a row that
//   fails is traced and the later rows are still built; a refreshed
//   equivalency keeps its stored MinimumNecessary;
// - a failed undefine leaves each equivalency it touched as it was: still
//   listed and bound, its registry row not marked deleted, so that the
//   undefine can be given again;
// - a changed Color (and the in-error mark, the removed members) reaches
//   the object only after the change committed; a refused change leaves
//   the colour as it was.
//
// Equivalency control points are not entered in gpRcpGlobalTable: their
// automation details are set through setAutoDetails, which relies on the
// publishing gate alone, and every use of the object looks it up again by
// handle (with a reference), so a control point never touches an object
// that is gone.
//
// Ownership and threads as in RsrcRccp.h and RsrcRcp.h: the framework's
// command threads run define, undefine and changes; its commit threads the
// call-backs; the configuration load's worker the rebuild; the engine
// queue thread setAutoDetails.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "morvane/rsrc/RsrcRccp.h"
#include "morvane/rsrc/RsrcRcp.h"

class Equivalency;
class ZENOR;
namespace moxa_rmf {
class RMRowSet;
}

namespace morvane_rsrc {

class EquivalencyRcp;

class EquivalencyRccp : public RsrcRccp {
 public:
  // Opens the class's tables and makes a control point for every stored
  // row. `zenor` null: the daemon's core object (gpZENOR).
  EquivalencyRccp(moxa_rmf2v::RMRmcp* rmcp, RsrcCore* core, ZENOR* zenor = nullptr);

  // ---- overrides of the framework base ----
  void defineResource(moxa_rmf2v::RMDefineResourceResponse* response, const rm_attribute_value* values,
                      std::uint32_t count, const qn_structured_data* options) override;
  void undefineResources(moxa_rmf2v::RMUndefineResourcesResponse* response, const qn_resource_handle* handles,
                         std::uint32_t count, const qn_structured_data* options) override;
  void newResourceCommitted(const qn_resource_handle* handle, const rm_attribute_value* values,
                            std::uint32_t count, const qn_structured_data* options) override;
  void delResourceCommitted(const qn_resource_handle* handle, const qn_structured_data* options) override;

  // Builds or refreshes the object of every stored row (the configuration
  // load, first among the classes). Never throws; a row that fails is
  // traced and skipped.
  void createRsrc() override;

  // The first equivalency of the core's list with exactly that name, or
  // null (no reference taken).
  Equivalency* findRsrcByName(const char* name);

  // The core object the class works on (null before there is one).
  ZENOR* zenor() const;
  EquivalencyRcp* findEquRcp(const qn_resource_handle* handle);

 protected:
  std::string rcpName(const qn_resource_handle* handle, const rm_attribute_value* values,
                      std::uint32_t count) override;
  RsrcRcp* makeRcp(const qn_resource_handle* handle, const std::string& name, std::uint32_t variety) override;
  const char* createOperation() const override { return "EquivalencyRccp::createRCP"; }
  const char* createStep() const override { return "new EquivalencyRcp"; }

 private:
  // One stored row of the rebuild (throws what the checks and the
  // registry throw).
  void rebuildRow(moxa_rmf::RMCachedTable* table, moxa_rmf::RMRowSet* rows, std::uint32_t row);
  void reportDefined(rm_attribute_id_t id);

  ZENOR* const zenor_;
};

class EquivalencyRcp : public RsrcRcp {
 public:
  static constexpr std::uint32_t kAutoDetailsWords = 11;
  using AutoDetailsWords = std::array<std::uint32_t, kAutoDetailsWords>;

  EquivalencyRcp(const qn_resource_handle* handle, RsrcRccp* rccp, std::string name, std::uint32_t variety);
  ~EquivalencyRcp() override;

  // Changes the equivalency's attributes (master; elsewhere redirected).
  void setAttributeValues(moxa_rmf2v::RMAttributeIdResponse* response, const rm_attribute_value* values,
                          std::uint32_t count) override;
  // The master changed the object in the command already; nothing here.
  void chgResourceCommitted(const rm_attribute_value* values, std::uint32_t count,
                            const qn_structured_data* options) override;

  // From the engine bridge: words 0 .. min(count, 11) - 1 become the
  // automation details, which are then reported; nothing once the row is
  // deleted (doNotPublish).
  void setAutoDetails(const std::uint32_t* words, std::uint32_t count);
  AutoDetailsWords getAutoDetails();
  void setConfigValidity(const std::string& text);

  // The object bound to the control point (null: none bound). Readers of
  // the object go through the core's list by handle, not through this.
  void setpEqu(Equivalency* eq);
  Equivalency* getpEqu();

  EquivalencyRccp* getEquRccp() const;

 protected:
  bool dynValue(rm_attribute_id_t id, rm_attribute_value* value) override;

 private:
  Equivalency* pEqu QN_GUARDED_BY(valueMu_) = nullptr;
  AutoDetailsWords itsAutoDetails QN_GUARDED_BY(valueMu_) = {0, 0, 512, 1, 1, 0, 4, 0, 0, 0, 0};
  std::string pItsConfigValid QN_GUARDED_BY(valueMu_);
};

}  // namespace morvane_rsrc

// The seam between the control points and the stored rows of a class: the
// resource rows (one per resource, persistent resource attributes by id) and
// the class row. The registry's stores (platform/registry) implement it over
// the node's database; RMMemoryResourceStore keeps the rows in memory for
// tests and for a resource manager without a registry.
//
// Failures throw (any std::exception; the framework maps it with
// RMMapExceptionToError); a call that throws changes nothing. Every call may
// be made from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <qn/mutex.h>

#include "moxa_rmf/RMClassDef.h"
#include "moxa_rmf/qn_value.h"

namespace moxa_rmf2v {

// Attribute values whose pointer members are packed blocks owned here.
class RMValueList {
 public:
  RMValueList() = default;
  RMValueList(const rm_attribute_value* values, std::uint32_t count);  // deep copies
  RMValueList(const RMValueList& o);
  RMValueList& operator=(const RMValueList& o);
  RMValueList(RMValueList&& o) noexcept;
  RMValueList& operator=(RMValueList&& o) noexcept;
  ~RMValueList();

  // Adds a copy (replacing a value of the same id when `replace`).
  void add(const rm_attribute_value& v, bool replace = true);
  // Takes over a packed value without copying it.
  void adopt(const rm_attribute_value& v);
  const rm_attribute_value* find(rm_attribute_id_t id) const;
  const rm_attribute_value* data() const { return values_.data(); }
  std::uint32_t count() const { return static_cast<std::uint32_t>(values_.size()); }
  bool empty() const { return values_.empty(); }

 private:
  void clear();
  std::vector<rm_attribute_value> values_;
};

struct RMStoredResource {
  qn_resource_handle handle{};
  RMValueList values;
};

class RMResourceStore {
 public:
  virtual ~RMResourceStore() = default;
  // Every stored resource of the class, in the order they were added.
  virtual std::vector<RMStoredResource> loadResources(const moxa_rmf::RMClassDef& def) = 0;
  // False when the handle is not stored.
  virtual bool readResource(const moxa_rmf::RMClassDef& def, const qn_resource_handle& handle,
                            RMStoredResource& out) = 0;
  // Adds a row; throws when the handle is stored already.
  virtual void addResource(const moxa_rmf::RMClassDef& def, const qn_resource_handle& handle,
                           const rm_attribute_value* values, std::uint32_t count) = 0;
  // Replaces the given columns of a row; throws when the handle is not stored.
  virtual void changeResource(const moxa_rmf::RMClassDef& def, const qn_resource_handle& handle,
                              const rm_attribute_value* values, std::uint32_t count) = 0;
  // Removes a row; false when it was not stored.
  virtual bool deleteResource(const moxa_rmf::RMClassDef& def, const qn_resource_handle& handle) = 0;
  // The class row (only the columns that were ever written).
  virtual RMValueList readClass(const moxa_rmf::RMClassDef& def) = 0;
  virtual void changeClass(const moxa_rmf::RMClassDef& def, const rm_attribute_value* values,
                           std::uint32_t count) = 0;
  // The handles of the resources a selection string matches. The default
  // answers every handle for an empty selection and throws for any other.
  virtual std::vector<qn_resource_handle> selectResources(const moxa_rmf::RMClassDef& def,
                                                          const char* selection);
};

class RMMemoryResourceStore final : public RMResourceStore {
 public:
  std::vector<RMStoredResource> loadResources(const moxa_rmf::RMClassDef& def) override;
  bool readResource(const moxa_rmf::RMClassDef& def, const qn_resource_handle& handle,
                    RMStoredResource& out) override;
  void addResource(const moxa_rmf::RMClassDef& def, const qn_resource_handle& handle,
                   const rm_attribute_value* values, std::uint32_t count) override;
  void changeResource(const moxa_rmf::RMClassDef& def, const qn_resource_handle& handle,
                      const rm_attribute_value* values, std::uint32_t count) override;
  bool deleteResource(const moxa_rmf::RMClassDef& def, const qn_resource_handle& handle) override;
  RMValueList readClass(const moxa_rmf::RMClassDef& def) override;
  void changeClass(const moxa_rmf::RMClassDef& def, const rm_attribute_value* values,
                   std::uint32_t count) override;

 private:
  struct ClassRows {
    std::vector<RMStoredResource> resources;
    RMValueList classRow;
  };
  ClassRows& rows(const moxa_rmf::RMClassDef& def) QN_REQUIRES(mu_);
  qn::Mutex mu_;
  std::map<std::string, ClassRows> classes_ QN_GUARDED_BY(mu_);
};

}  // namespace moxa_rmf2v

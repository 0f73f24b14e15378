// The daemon's peer group, in its least form.
//
// Group services are not built yet. GSProvider stands for the group-services
// client's provider (what the daemon joins the peer group as); Group for the
// daemon's connection. This form connects to nothing and starts no dispatch
// thread; goodbyeGroup() only records that the provider left.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <atomic>
#include <string>

namespace moxa_gscl_V1 {

class GSController {
 public:
  virtual ~GSController() = default;
  // The script group services runs to deactivate the node (kept only).
  void setDeactivatePath(const char* path) { deactivatePath_ = path != nullptr ? path : ""; }
  const std::string& getDeactivatePath() const { return deactivatePath_; }

 private:
  std::string deactivatePath_;
};

class GSProvider {
 public:
  virtual ~GSProvider() = default;
  // Leaves the peer group. Idempotent.
  virtual void goodbyeGroup() { left_.store(true); }
  bool hasLeft() const { return left_.load(); }

 private:
  std::atomic<bool> left_{false};
};

}  // namespace moxa_gscl_V1

class Provider : public moxa_gscl_V1::GSProvider {
 public:
  // The number of joined members; none in this form.
  virtual int getMemberCt() const { return 0; }
};

class Group {
 public:
  Group() = default;
  virtual ~Group() = default;
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  moxa_gscl_V1::GSController& getController() { return controller_; }

 private:
  moxa_gscl_V1::GSController controller_;
};

extern Group* gpGroup;

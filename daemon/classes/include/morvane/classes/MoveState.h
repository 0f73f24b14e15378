// The move state of a managed resource (qn_movestate_t of the framework's
// constants) and its packed 32-bit form (the
// MoveState value other resource managers report, and the form handed to
// the rules-engine bridge). The target handle travels beside the packed
// value, never in it.
#pragma once

#include <cstdint>
#include <string>

#include <cu_handle.h>
#include <moxa_rmf/rm_constants.h>

// Bits of the packed form.
inline constexpr std::uint32_t kMsStateMask = 0x3FF;
inline constexpr std::uint32_t kMsMovePrepare = 0x400;
inline constexpr std::uint32_t kMsMoveComplete = 0x800;
inline constexpr std::uint32_t kMsMoveCancel = 0x1000;
inline constexpr std::uint32_t kMsCleanup = 0x2000;
inline constexpr std::uint32_t kMsIneligible = 0x4000;
inline constexpr std::uint32_t kMsDirty = 0x8000;
inline constexpr std::uint32_t kMsOrderMask = 0xF0000;
inline constexpr int kMsOrderShift = 16;

inline constexpr char kMoveTargetNone[] = "-None-";
inline constexpr char kMoveTargetUnresolved[] = "-Unresolved-";

class zenor_movestate_t {
 public:
  zenor_movestate_t() = default;
  explicit zenor_movestate_t(unsigned packed) { set(packed, nullptr); }
  zenor_movestate_t(const zenor_movestate_t& other) { set(other); }
  zenor_movestate_t& operator=(const zenor_movestate_t& other) {
    set(other);
    return *this;
  }

  void set(const zenor_movestate_t& other);
  // Unpacks; the target becomes `target`, or all zero when none is given.
  void set(unsigned packed, const qn_resource_handle* target);
  void setMoveState(qn_movestate_t state) { moveState = state; }
  // The flags and the order, packed (bits 10 to 19).
  std::uint32_t getNonState() const;
  std::uint32_t toInt() const;
  std::uint32_t toInt_StateAndHasCleanup() const;
  bool operator==(const zenor_movestate_t& other) const;
  bool operator!=(const zenor_movestate_t& other) const { return !(*this == other); }
  bool readyForMovePrepare() const { return moveState == QN_MOVESTATE_NONE && !isIneligible; }
  qn_resource_handle* Target() { return &target; }
  std::string TargetAsString() const;
  // "-None-" for a zero target (the header is not looked at), else the name
  // the resolver gives, "-Unresolved-" when it gives none.
  std::string TargetNameAsString() const;

  // Finds the engine name of the group or managed resource with a handle
  // (false: none). The default is the one the object model installs (it
  // asks the core object's lists); setTargetNamer puts another over it
  // (null: back to the default).
  using TargetNamer = bool (*)(const qn_resource_handle* handle, std::string* name);
  static void setTargetNamer(TargetNamer namer);
  static void setDefaultTargetNamer(TargetNamer namer);

  qn_movestate_t moveState = QN_MOVESTATE_NONE;
  bool hasMovePrepare = false;
  bool hasMoveComplete = false;
  bool hasMoveCancel = false;
  bool hasCleanup = false;
  bool isIneligible = false;
  bool isDirty = false;
  std::uint8_t order = 0;
  qn_resource_handle target = {0, 0, 0, 0, 0};
};

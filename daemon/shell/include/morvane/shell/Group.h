// The daemon's peer group as the rooms below it see it.
//
// Provider is what the core object holds of its peer-group provider: the
// number of joined members, the abrupt leave, and the registrations of the
// node objects that stand for members. Group is the daemon's connection to
// group services with its limits. The peer-group room (daemon/peer)
// derives the real ones and installs its connection through
// setGroupFactory (and its provider through the core object's provider
// factory); the base forms here connect to nothing and have no members.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>

class Provider {
 public:
  virtual ~Provider() = default;
  // The number of joined members; none in this form.
  virtual int getMemberCt() const { return 0; }
  // Leaves the peer group at once. Idempotent.
  virtual int goodbyeGroup() {
    left_.store(true);
    return 0;
  }
  bool hasLeft() const { return left_.load(); }
  // The object `object` no longer stands for provider `id` (it is going,
  // or a pseudo node was replaced): its registration is dropped, and only
  // when it is that object's (null: whichever object).
  virtual void forgetRegistration(std::uint32_t /*id*/, const void* /*object*/) {}

 private:
  std::atomic<bool> left_{false};
};

class Group {
 public:
  Group() = default;
  virtual ~Group() = default;
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  // Limits of group services (the defaults when they cannot be read).
  virtual int getMaxGSMsgSize() const { return 2048; }
  virtual int getMaxGSStateSize() const { return 256; }
  virtual int getMaxGSGroupNameSize() const { return 32; }
  // Ends the session with group services.
  virtual void Quit() {}
  // The node object `object` no longer stands for node `nodeNum` in the
  // node membership's records (it is going).
  virtual void forgetNode(std::uint32_t /*nodeNum*/, const void* /*object*/) {}
};

extern Group* gpGroup;

// Makes the daemon's group connection on the init thread (the default
// makes a Group that connects to nothing). Set before the init thread runs.
using GroupFactory = Group* (*)();
void setGroupFactory(GroupFactory factory);
Group* makeGroup();

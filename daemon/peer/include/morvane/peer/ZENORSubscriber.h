// Follows the node membership of the cluster through "HostMembership":
// one record per node number with the node object that stands for it (when
// there is one), its state and whether it was reported.
//
// Thread safety: every member may be called from any thread; nodeGrpMutex
// guards the records. Node objects are told of joins and leaves after the
// mutex is released.
#pragma once

#include <cstdint>
#include <vector>

#include "moxa_gscl/GSSubscriber.h"
#include "qn/mutex.h"

class Node;

enum NodeRegState : int { NO_STATE = 0, JOIN_STATE = 1, LEAVE_STATE = 2, ERROR_STATE = 3 };

struct CBNodeRegister {
  Node* object = nullptr;
  std::uint32_t nodeNum = 0;
  int state = NO_STATE;
  int reported = 0;
};

class ZENORSubscriber : public moxa_gscl_V1::GSSubscriber {
 public:
  explicit ZENORSubscriber(moxa_gscl_V1::GSController* controller);

  // A node object stands for `nodeNum`; the record's state.
  int nodeRegister(Node* object, std::uint32_t nodeNum, int kind);
  void nodeUnRegister(std::uint32_t nodeNum);
  // Drops the object from the record of `nodeNum` when it is that one's.
  void forgetObject(std::uint32_t nodeNum, const void* object);
  std::vector<CBNodeRegister> records();
  int getGroupCount();

  void delayedErrorCb(const moxa_gscl_V1::GSNotification& n) override;
  void subscribeCb(std::uint32_t type, const std::vector<std::uint32_t>& members) override;

 private:
  enum class Change { Initial, Joining, Leaving };
  void updateNodeMbrs(const std::vector<std::uint32_t>& members, Change change);
  // The record of `nodeNum` takes `object` when it has none; whether it did.
  bool recordTakes(std::uint32_t nodeNum, Node* object);

  qn::Mutex nodeGrpMutex;
  std::vector<CBNodeRegister> records_ QN_GUARDED_BY(nodeGrpMutex);
  int groupCount_ QN_GUARDED_BY(nodeGrpMutex) = 0;
};

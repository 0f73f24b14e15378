// A command group: requests submitted together and sent together; its
// completion callback runs once after every answer. The group object is the
// caller's; its index is valid from construction until finishedCommandGroup.
#pragma once

#include <cstdint>
#include <vector>

#include "tarn/QUIVResponses.h"
#include "tarn/tn.h"

class QUIVSessionV1;
class QUIVRequestRootV1;

class QUIVCommandGroupV1 : public QUIVResponseBaseV1 {
 public:
  // Throws QUIVNoSessionV1 when the session is lost.
  QUIVCommandGroupV1(QUIVSessionV1* session, tn_cmd_grp_opts_t options);
  ~QUIVCommandGroupV1() override;

  unsigned getIndex() const { return index_; }
  bool isGroupEmpty() const;
  // Runs each submitted response's processResponse, in submission order;
  // returns the first non-zero result (0 when none).
  int processResponse() override;
  QUIVSessionV1* getSession() const { return session_; }

  // Internal: the session records submissions here.
  struct Entry {
    QUIVRequestRootV1* request;
    QUIVResponseBaseV1* response;
  };
  void add(QUIVRequestRootV1* request, QUIVResponseBaseV1* response);
  std::vector<Entry> entries() const;

 private:
  QUIVSessionV1* const session_;
  unsigned index_ = 0;
  std::vector<Entry> entries_;  // written before the group is sent, read after its answers
};

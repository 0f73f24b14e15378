// The administrator's side of the control channel: sends one command to the
// node's controller and collects its answer (used by "moxa ctl" and tests).
//
// Thread safety: a ControlClient belongs to one thread.
#pragma once

#include <optional>
#include <string>

#include "ctlchan/ControlChannel.h"
#include "qn/clock.h"

namespace moxad {

struct ControlReply {
  std::int32_t result = static_cast<std::int32_t>(ctl::CtlResult::Ok);  // CtlResult
  std::string text;                                                     // every text of the answer, in order
  std::optional<ctl::StatusRecord> status;                              // status commands
  ctl::DoneRecord done{0, 0, -1, 0};
};

class ControlClient {
 public:
  // `socketPath` empty: the control socket under the current root.
  explicit ControlClient(std::string socketPath = {});
  ~ControlClient();
  ControlClient(const ControlClient&) = delete;
  ControlClient& operator=(const ControlClient&) = delete;

  // Sends `command` and waits for its final answer (at most `timeout` on
  // qn::clock(), none: no limit). Connects first when not connected.
  // Failures of the channel itself come back as results: Unreachable (no
  // controller), NotPermitted or Protocol (the controller's refusal, with
  // its text), Timeout, or Protocol for a malformed answer.
  ControlReply run(const ctl::Command& command, std::optional<qn::Duration> timeout);

  const std::string& socketPath() const { return socketPath_; }

 private:
  std::string socketPath_;
  int fd_ = -1;
  std::uint32_t nextId_ = 1;
};

}  // namespace moxad

/*
 * Runs one command at a time over a connection that is opened on first use and kept between
 * commands. A run sends the command under a fresh id, then reads frames, gathering text and
 * status, until the done frame ends the answer. Any failure on the way closes the connection and
 * comes back as an ordinary reply with a result code, so the next run connects anew.
 */
#include "moxad/ControlClient.h"

#include <unistd.h>

#include "qn/root_path.h"

namespace moxad {

namespace {

ControlReply failure(ctl::CtlResult result, std::string text) {
  ControlReply reply;
  reply.result = static_cast<std::int32_t>(result);
  reply.text = std::move(text);
  // Both result fields carry the code, as they do after a done frame.
  reply.done.result = reply.result;
  return reply;
}

}  // namespace

ControlClient::ControlClient(std::string socketPath)
    : socketPath_(socketPath.empty() ? qn::rootPath(ctl::kControlSocketPath) : std::move(socketPath)) {}

ControlClient::~ControlClient() {
  if (fd_ >= 0) ::close(fd_);
}

ControlReply ControlClient::run(const ctl::Command& command, std::optional<qn::Duration> timeout) {
  std::string why;
  if (fd_ < 0) {
    fd_ = ctl::connectControlSocket(socketPath_, &why);
    if (fd_ < 0) {
      return failure(ctl::CtlResult::Unreachable,
                     "The subsystem controller (moxad) cannot be reached: " + why + "\n");
    }
  }
  const std::uint32_t id = nextId_++;
  std::optional<qn::MonoTime> deadline;
  // One deadline covers the whole answer, not each frame: with a timeout of 5 s set at clock time
  // 100, every receive below ends by 105, however many text frames come.
  if (timeout) deadline = qn::clock().now() + *timeout;
  // Closing drops whatever the controller may still send for this command, so a later run cannot
  // read it as its own answer. Text gathered so far is dropped too.
  auto lost = [this](ctl::CtlResult result, std::string text) {
    ::close(fd_);
    fd_ = -1;
    return failure(result, std::move(text));
  };
  ctl::FrameConnection conn(fd_);
  // A refusal (not root) may already wait in the socket while the command
  // is still being written; it is read below either way.
  const bool sent = ctl::sendFrame(fd_, ctl::FrameType::CtlCommand, id, ctl::encodeCommand(command), &why);
  ControlReply reply;
  for (;;) {
    ctl::Frame f;
    const auto got = conn.receive(&f, deadline, &why);
    if (got == ctl::FrameConnection::Got::Timeout) {
      return lost(ctl::CtlResult::Timeout, "No answer came from the subsystem controller in time.\n");
    }
    if (got != ctl::FrameConnection::Got::Frame) {
      if (got == ctl::FrameConnection::Got::Bad) {
        return lost(ctl::CtlResult::Protocol, "The controller's answer is malformed: " + why + "\n");
      }
      return lost(ctl::CtlResult::Unreachable, std::string("The subsystem controller closed the connection") +
                                                   (sent ? "" : " before the command was sent") + ": " + why +
                                                   "\n");
    }
    // Looked at before the id, so a refusal is reported with its own result and text whatever id
    // it carries.
    if (f.type == ctl::FrameType::Error) {
      std::int32_t result = 0;
      std::string text;
      if (!ctl::decodeResult(f.payload, &result, &text, &why)) {
        return lost(ctl::CtlResult::Protocol, "The controller's answer is malformed: " + why + "\n");
      }
      return lost(static_cast<ctl::CtlResult>(result), text);
    }
    if (f.id != id) {
      return lost(ctl::CtlResult::Protocol, "The controller answered another command.\n");
    }
    switch (f.type) {
      case ctl::FrameType::CtlText:
        reply.text += f.payload;
        break;
      case ctl::FrameType::CtlStatus: {
        ctl::StatusRecord s{};
        if (!ctl::decodeStatus(f.payload, &s, &why)) {
          return lost(ctl::CtlResult::Protocol, "The controller's answer is malformed: " + why + "\n");
        }
        reply.status = s;
        break;
      }
      case ctl::FrameType::CtlDone:
        if (!ctl::decodeDone(f.payload, &reply.done, &why)) {
          return lost(ctl::CtlResult::Protocol, "The controller's answer is malformed: " + why + "\n");
        }
        reply.result = reply.done.result;
        // The only return that leaves the connection open for the next command.
        return reply;
      default:
        return lost(ctl::CtlResult::Protocol, "The controller sent an unexpected frame.\n");
    }
  }
}

}  // namespace moxad

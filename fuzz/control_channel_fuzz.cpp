// The control channel as moxad reads it from a local client (and the
// client from moxad): any bytes go through the frame decoder in pieces, and
// every payload is decoded as each record. A decoder that has gone bad
// stays bad and holds no more than one frame.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ctlchan/ControlChannel.h"

namespace {

namespace cc = moxad::ctl;

void everyRecord(std::string_view p) {
  std::string why;
  std::string name;
  (void)cc::decodeHello(p, &name, &why);
  std::int32_t result = 0;
  std::string text;
  (void)cc::decodeResult(p, &result, &text, &why);
  cc::Request request;
  if (cc::decodeRequest(p, &request, &why)) (void)cc::encodeRequest(request);
  cc::Command command;
  if (cc::decodeCommand(p, &command, &why)) (void)cc::encodeCommand(command);
  cc::StatusRecord status{};
  if (cc::decodeStatus(p, &status, &why)) (void)cc::encodeStatus(status);
  cc::DoneRecord done{};
  if (cc::decodeDone(p, &done, &why)) (void)cc::encodeDone(done);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = data[0] == 0 ? size : data[0];
  const char* bytes = reinterpret_cast<const char*>(data + 1);
  --size;
  cc::FrameDecoder decoder;
  std::size_t fed = 0;
  while (fed < size) {
    const std::size_t n = piece < size - fed ? piece : size - fed;
    decoder.feed(bytes + fed, n);
    fed += n;
    for (;;) {
      cc::Frame frame;
      std::string why;
      const auto next = decoder.next(&frame, &why);
      if (next == cc::FrameDecoder::Next::Frame) {
        if (frame.payload.size() > cc::kMaxPayload) std::abort();
        everyRecord(frame.payload);
        continue;
      }
      if (next == cc::FrameDecoder::Next::Bad && (why.empty() || !decoder.bad())) std::abort();
      break;
    }
  }
  everyRecord(std::string_view(bytes, size));
  return 0;
}

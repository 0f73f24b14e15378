// The event-server stand-in's frame reader (bytes from any sender): the
// first byte sets the payload limit and how the rest is cut into the reads
// a connection delivers. Whatever comes, the reader keeps the payloads of
// whole data frames in order, leaves an unfinished frame for the next read,
// and refuses the stream at the first bad frame; cutting the same bytes
// differently never changes what it keeps.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "qn/eventd/event_server.h"

namespace {

struct Outcome {
  std::vector<std::string> payloads;
  bool ok = true;
  std::string left;
};

Outcome feed(const std::string& bytes, std::uint32_t maxPayload, std::size_t piece) {
  Outcome o;
  std::string buf;
  for (std::size_t at = 0; at < bytes.size() && o.ok; at += piece) {
    buf.append(bytes, at, piece);
    std::string why;
    const std::size_t before = buf.size();
    o.ok = qn::eventd::TakeFrames(&buf, maxPayload, &o.payloads, &why);
    if (!o.ok && why.empty()) std::abort();
    if (buf.size() > before) std::abort();
    if (o.ok && buf.size() >= qn::eventd::kFrameHeaderSize) {
      // What stays is one frame not yet whole, never a whole one.
      const auto* p = reinterpret_cast<const unsigned char*>(buf.data() + 28);
      const std::uint32_t len = (std::uint32_t(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
      if (buf.size() >= qn::eventd::kFrameHeaderSize + len) std::abort();
    }
  }
  o.left = buf;
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint32_t maxPayload = 1u << (data[0] & 15);
  const std::size_t piece = 1 + (data[0] >> 4) * 7;
  const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  const Outcome whole = feed(bytes, maxPayload, bytes.size() + 1);
  const Outcome cut = feed(bytes, maxPayload, piece);
  if (whole.ok != cut.ok || whole.payloads != cut.payloads) std::abort();
  if (whole.ok && whole.left != cut.left) std::abort();
  for (const auto& p : whole.payloads)
    if (p.size() > maxPayload) std::abort();
  return 0;
}

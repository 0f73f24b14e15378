// The Tarn wire frames as moxad reads them from a client, a resource
// manager or a peer: any bytes go through the frame reader in pieces, and
// every whole frame's body is decoded as each body kind, plain and tagged.
// A body that decodes must encode again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tarn/TarnWire.h"

namespace {

using namespace tarn::wire;

template <typename T>
void tryBody(const std::vector<std::uint8_t>& body) {
  T v{};
  std::string why;
  if (decodeBody(body, &v, &why)) {
    Writer w;
    (void)encode(w, v);
  }
  std::uint32_t tag = 0;
  T t{};
  if (decodeTagged(body, &tag, &t, &why)) {
    Writer w;
    (void)encode(w, t);
  }
}

void everyBody(const std::vector<std::uint8_t>& body) {
  tryBody<Hello>(body);
  tryBody<HelloAck>(body);
  tryBody<Command>(body);
  tryBody<std::vector<AnswerRecord>>(body);
  tryBody<WireEvent>(body);
  tryBody<ClassDecl>(body);
  tryBody<ResourceState>(body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first byte splits the stream into pieces of that size, as a socket
  // would hand them over.
  if (size == 0) return 0;
  const std::size_t piece = data[0] == 0 ? size : data[0];
  ++data;
  --size;
  FrameReader fr;
  std::size_t fed = 0;
  bool bad = false;
  while (fed < size && !bad) {
    const std::size_t n = piece < size - fed ? piece : size - fed;
    fr.feed(data + fed, n);
    fed += n;
    std::uint16_t type = 0;
    std::vector<std::uint8_t> body;
    std::string error;
    while (fr.next(&type, &body, &error)) {
      if (body.size() > kMaxBody) std::abort();
      everyBody(body);
    }
    bad = !error.empty();
  }
  // The bytes as a body on their own.
  everyBody(std::vector<std::uint8_t>(data, data + size));
  return 0;
}

// Peer message segments as group services hand them over from another
// daemon: the reassembler, then the decoder of the completed message's
// payload by its id, and the group state value.
//
// Input: one choice byte, then the body. Choice even: the body is a run of
// segments, each a u16 little-endian length and that many bytes, fed to
// one incoming message (a small cap, so announced totals are exercised);
// the payload of a complete message goes to its decoder. Choice odd: the
// body is a group state value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "morvane/objects/Request.h"
#include "morvane/peer/Message.h"
#include "morvane/peer/PeerPayloads.h"
#include "seed_writer.h"

namespace {

constexpr std::uint32_t kCap = 256 * 1024;

void decodePayload(Message& m) {
  const std::uint8_t* data = m.getData();
  const auto len = static_cast<std::size_t>(m.getLen());
  const bool swapped = m.sawOtherOrder();
  if (len > kCap) std::abort();
  switch (m.getMsgID()) {
    case SENDIVN_MSGID:
      (void)decodeIvn(data, len, swapped);
      break;
    case MIGRATE_MSGID:
      // The peer protocol's own reading of a migration request.
      if (decodeMigrate(data, len, swapped).has_value() && len < kMigrateRequestLen) std::abort();
      break;
    case TIME_SYNCH_MSGID:
      if (decodeTimeStamp(data, len).size() > kTimeStampLimit) std::abort();
      break;
    case SENDREQ_MSGID: {
      RequestPayload p;
      (void)decodeRequestPayload(data, len,
                                 qn::bytes::hostOrder() == qn::bytes::Order::Little ? !swapped : swapped, &p);
      break;
    }
    default:
      break;
  }
}

std::vector<unsigned char> framed(Message& out) {
  std::vector<unsigned char> seed(1, 0);
  for (;;) {
    std::vector<std::uint8_t> seg;
    const int more = out.sendData(&seg);
    if (seg.empty()) break;
    seed.push_back(static_cast<unsigned char>(seg.size() & 0xff));
    seed.push_back(static_cast<unsigned char>(seg.size() >> 8));
    seed.insert(seed.end(), seg.begin(), seg.end());
    if (more == 0) break;
  }
  return seed;
}

std::unique_ptr<Message> made(std::uint32_t id, std::vector<std::uint8_t> payload, int maxSegment) {
  return std::make_unique<Message>(std::make_unique<MsgHdr>(id, 1, 2, false, 0x03020203, 0x03010000),
                                   std::move(payload), maxSegment);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  const std::string dir = qnfuzz::firstCorpusDir(*argc, *argv);
  if (dir.empty()) return 0;
  qnfuzz::writeSeed(dir, "made-ivn", framed(*made(SENDIVN_MSGID, encodeIvn({3, 0x03020203}), 2048)));
  qnfuzz::writeSeed(dir, "made-migrate", framed(*made(MIGRATE_MSGID, encodeMigrate(0x03030000), 2048)));
  qnfuzz::writeSeed(dir, "made-time", framed(*made(TIME_SYNCH_MSGID, encodeTimeStamp("Wed Dec 16"), 2048)));
  std::vector<std::uint8_t> big(300, 0x5a);
  qnfuzz::writeSeed(dir, "made-segments", framed(*made(SENDCONFIG_MSGID, big, 100)));
  RequestPayload p;
  p.source = "fuzz";
  p.userID = "root";
  qnfuzz::writeSeed(dir, "made-request", framed(*made(SENDREQ_MSGID, encodeRequestPayload(p, 0), 64)));
  auto state = encodeState(ZENORState_t{});
  std::vector<unsigned char> seed(1, 1);
  seed.insert(seed.end(), state.begin(), state.end());
  qnfuzz::writeSeed(dir, "made-state", seed);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t choice = data[0];
  ++data;
  --size;
  if (choice & 1) {
    auto s = decodeState(data, size);
    if (s && s->len != 60) std::abort();
    return 0;
  }
  Message in(kCap);
  std::size_t at = 0;
  while (at + 2 <= size) {
    const std::size_t n = static_cast<std::size_t>(data[at]) | (static_cast<std::size_t>(data[at + 1]) << 8);
    at += 2;
    if (n > size - at) break;
    const int before = in.getLen();
    const int rc = in.peerMsg(data + at, n);
    if (rc != PEERMSG_TAKEN && in.getLen() != before) std::abort();
    if (static_cast<std::uint32_t>(in.getLen()) > kCap) std::abort();
    at += n;
  }
  if (in.complete()) decodePayload(in);
  return 0;
}

/*
 * Builds, writes and reads the header at the front of each peer segment. encode writes 44 bytes at
 * fixed offsets, including a byte order marker. decodeMsgHdr reads that marker first and uses it
 * to choose the order for the main fields. setValues then takes the decoded fields into a header
 * object that keeps its own local ones.
 */
#include "morvane/peer/MsgHdr.h"

namespace {
using qn::bytes::Order;

// The message id is the index, so the order of the names must follow the id values.
constexpr const char* kMsgNames[] = {
    "NO_MSG",           "SYNCHCONFIG_MSG",   "SENDCONFIG_MSG", "SENDDELTAS_MSG", "REQCONFIG_MSG",
    "UPDERROR_MSG",     "REPLACECONFIG_MSG", "SENDREQ_MSGID",  "MIGRATE_MSGID",  "SENDIVN_MSGID",
    "TIME_SYNCH_MSGID", "STATE_REPL_MSGID",  "INVALID_MSGID",
};

Order other(Order o) { return o == Order::Big ? Order::Little : Order::Big; }
}  // namespace

const char* msg_name(std::uint32_t id) {
  if (id < sizeof kMsgNames / sizeof kMsgNames[0]) return kMsgNames[id];
  return "UNKNOWN_MESSAGE";
}

// The ids between TIME_SYNCH_MSGID and INVALID_MSGID are refused, and peerMsg answers
// PEERMSG_UNKNOWN_ID for them.
bool isKnownMsgId(std::uint32_t id) { return id <= TIME_SYNCH_MSGID || id == INVALID_MSGID; }

MsgHdr::MsgHdr(std::uint32_t msgId, std::uint32_t segment, std::uint32_t senderId, bool flag,
               std::uint32_t installedVersion, std::uint32_t activeVersion)
    : valid_(true) {
  h_.LenHdr = kMsgHdrLen;
  h_.Version = installedVersion;
  h_.MsgID = msgId;
  h_.SegNumber = segment;
  h_.senderID = senderId;
  h_.remaining = 0;
  h_.flag = flag;
  h_.activeVersion = activeVersion;
  h_.endianness = getLocalEndian();
}

// activeVersion and endianness keep their local values, since the received ones are still as the
// sender's machine laid them out.
void MsgHdr::setValues(const MsgHdr_t& received) {
  const std::uint32_t active = h_.activeVersion;
  const std::uint32_t endian = h_.endianness;
  h_ = received;
  h_.activeVersion = active;
  h_.endianness = endian;
  valid_ = true;
}

void MsgHdr::encode(std::uint8_t* out, Order order) const {
  using qn::bytes::store;
  store<std::uint32_t>(out + 0, h_.LenHdr, order);
  store<std::uint32_t>(out + 4, h_.Version, order);
  store<std::uint32_t>(out + 8, h_.MsgID, order);
  store<std::uint32_t>(out + 12, h_.SegNumber, order);
  store<std::uint32_t>(out + 16, h_.senderID, order);
  store<std::uint32_t>(out + 20, h_.remaining, order);
  out[24] = h_.flag ? 1 : 0;
  // The flag takes one byte; three zero bytes keep the next field at offset 28.
  out[25] = out[26] = out[27] = 0;
  store<std::uint32_t>(out + 28, h_.activeVersion, order);
  // The marker is stored in the same order as the other fields, which is how the receiver
  // recognises a sender of the other order.
  store<std::uint32_t>(out + 32, kLocalEndian, order);
  store<std::uint32_t>(out + 36, h_.reserve[0], order);
  store<std::uint32_t>(out + 40, h_.reserve[1], order);
}

// Takes no length, so the caller must first make sure that a whole header is there, as peerMsg
// does. On false, neither output is written.
bool decodeMsgHdr(const std::uint8_t* in, MsgHdr_t* out, bool* swapped) {
  using qn::bytes::load;
  const Order local = qn::bytes::hostOrder();
  const std::uint32_t endian = load<std::uint32_t>(in + 32, local);
  if (endian != kLocalEndian && endian != kSwappedEndian) return false;
  const bool swap = endian != kLocalEndian;
  const Order conv = swap ? other(local) : local;
  MsgHdr_t h;
  // LenHdr, activeVersion and the reserve words are loaded unconverted. A length of 44 from a
  // sender of the other order reads as 0x2C000000 until the caller swaps it.
  h.LenHdr = load<std::uint32_t>(in + 0, local);
  h.Version = load<std::uint32_t>(in + 4, conv);
  h.MsgID = load<std::uint32_t>(in + 8, conv);
  h.SegNumber = load<std::uint32_t>(in + 12, conv);
  h.senderID = load<std::uint32_t>(in + 16, conv);
  h.remaining = load<std::uint32_t>(in + 20, conv);
  h.flag = in[24] != 0;
  h.activeVersion = load<std::uint32_t>(in + 28, local);
  h.endianness = endian;
  h.reserve[0] = load<std::uint32_t>(in + 36, local);
  h.reserve[1] = load<std::uint32_t>(in + 40, local);
  *out = h;
  *swapped = swap;
  return true;
}

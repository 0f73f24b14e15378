/*
 * Cuts an outgoing payload into segments that each start with a header, and rebuilds an incoming
 * payload from such segments. A sender calls sendData until it returns 0; a receiver passes
 * segments in order to peerMsg until complete() holds. Both directions share one header object,
 * whose segment number and bytes left tie the pieces together. The state is read and changed under
 * mut_.
 */
#include "morvane/peer/Message.h"

#include <cstring>
#include <new>

#include "morvane/peer/PeerFatal.h"

namespace {
constexpr char kNoMemory[] = "peer message: no storage";

// A limit must leave room for at least one payload byte after the header. With a limit equal to
// the header length, sendData would send empty pieces for ever; below it, the piece length would
// wrap.
int segmentLimit(int maxSegment) {
  return maxSegment > static_cast<int>(kMsgHdrLen) ? maxSegment : kDefaultMaxGSMsgSize;
}
}  // namespace

// Makes an incoming message: it has no header until peerMsg accepts segment 1, and payloadCap
// bounds the total size.
Message::Message(std::uint32_t payloadCap)
    : outgoing_(false), cap_(payloadCap), maxSegment_(kDefaultMaxGSMsgSize) {}

Message::Message(std::unique_ptr<MsgHdr> header, const void* payload, int length, bool outgoing,
                 bool ownsPayload, int maxSegment)
    : hdr_(std::move(header)),
      outgoing_(outgoing),
      cap_(kMaxPeerMessagePayload),
      maxSegment_(segmentLimit(maxSegment)) {
  qn::MutexLock lk(mut_);
  const int len = payload != nullptr && length > 0 ? length : 0;
  // With ownsPayload the bytes are copied here. Without it only the pointer is kept, so the
  // caller's buffer must outlive the sending.
  if (len > 0 && ownsPayload) {
    const auto* p = static_cast<const std::uint8_t*>(payload);
    owned_.assign(p, p + len);
    payload_ = owned_.data();
  } else if (len > 0) {
    payload_ = static_cast<const std::uint8_t*>(payload);
  }
  size_ = len;
  remaining_ = len;
}

Message::Message(std::unique_ptr<MsgHdr> header, std::vector<std::uint8_t> payload, int maxSegment)
    : hdr_(std::move(header)),
      outgoing_(true),
      cap_(kMaxPeerMessagePayload),
      maxSegment_(segmentLimit(maxSegment)) {
  qn::MutexLock lk(mut_);
  owned_ = std::move(payload);
  payload_ = owned_.empty() ? nullptr : owned_.data();
  size_ = static_cast<int>(owned_.size());
  remaining_ = size_;
}

Message::~Message() = default;

// Returns 1 while more segments follow and 0 for the last one or when nothing was produced; an
// empty segment tells these apart. With room for 100 payload bytes per segment, 250 bytes go out
// as 100, 100 and 50, the headers saying 150, 50 and 0 left, and the results are 1, 1 and 0.
int Message::sendData(std::vector<std::uint8_t>* segment) {
  segment->clear();
  qn::MutexLock lk(mut_);
  if (!outgoing_ || hdr_ == nullptr) return 0;
  // An empty payload still goes out once, as a bare header, because the segment number is then
  // below 2.
  if (remaining_ == 0 && hdr_->getSegment() >= 2) return 0;
  std::size_t len = static_cast<std::size_t>(remaining_) + kMsgHdrLen;
  int more = 0;
  if (len > static_cast<std::size_t>(maxSegment_)) {
    len = static_cast<std::size_t>(maxSegment_);
    more = 1;
  }
  // Storage is taken before any counter moves, so a failure leaves the message at the same
  // position.
  try {
    segment->resize(len);
  } catch (const std::bad_alloc&) {
    peerFatal(1, __LINE__, __FILE__, kNoMemory);
    return 0;
  }
  const std::size_t piece = len - kMsgHdrLen;
  remaining_ -= static_cast<int>(piece);
  // The header states what is left after this segment, so the subtraction comes first, and the
  // segment number steps only after encoding.
  hdr_->setLeft(static_cast<std::uint32_t>(remaining_));
  hdr_->encode(segment->data());
  if (piece > 0) {
    std::memcpy(segment->data() + kMsgHdrLen, payload_ + cursor_, piece);
    cursor_ += piece;
  }
  hdr_->stepSeg();
  return more;
}

int Message::peerMsg(const void* segment, std::size_t length) {
  if (segment == nullptr || outgoing_) return PEERMSG_NOT_INCOMING;
  if (length < kMsgHdrLen) return PEERMSG_SHORT;
  const auto* in = static_cast<const std::uint8_t*>(segment);
  MsgHdr_t h;
  bool swapped = false;
  if (!decodeMsgHdr(in, &h, &swapped)) return PEERMSG_BAD_HEADER;
  // decodeMsgHdr leaves LenHdr in the byte order it arrived in, so it is swapped here before the
  // comparison.
  const std::uint32_t lenHdr = swapped ? qn::bytes::swap(h.LenHdr) : h.LenHdr;
  if (lenHdr != kMsgHdrLen) return PEERMSG_BAD_HEADER;
  const std::size_t piece = length - kMsgHdrLen;

  qn::MutexLock lk(mut_);
  if (hdr_ == nullptr) {
    // Only segment 1 starts a message.
    if (h.SegNumber != 1) return PEERMSG_OUT_OF_ORDER;
    if (!isKnownMsgId(h.MsgID)) return PEERMSG_UNKNOWN_ID;
    // The sum is taken in 64 bits: 100 bytes plus an announced 0xFFFFFFFF would wrap to 99 in 32
    // bits and pass the cap.
    const std::uint64_t total = static_cast<std::uint64_t>(piece) + h.remaining;
    if (total > cap_) return PEERMSG_TOO_LARGE;
    // The buffer grows with the bytes that arrive, never by an announced
    // total alone.
    hdr_ = std::make_unique<MsgHdr>();
  } else {
    const MsgHdr_t& last = hdr_->getHdr_t();
    if (h.SegNumber != last.SegNumber + 1 || h.MsgID != last.MsgID || h.senderID != last.senderID)
      return PEERMSG_OUT_OF_ORDER;
    // Exactly the bytes the previous segment said were left, no more.
    if (piece > expectedLeft_ || h.remaining != expectedLeft_ - piece) return PEERMSG_OUT_OF_ORDER;
  }
  if (swapped) otherOrder_ = true;
  hdr_->setValues(h);
  if (piece > 0) {
    try {
      owned_.insert(owned_.end(), in + kMsgHdrLen, in + length);
    } catch (const std::bad_alloc&) {
      peerFatal(1, __LINE__, __FILE__, kNoMemory);
      return PEERMSG_TOO_LARGE;
    }
    // The insert may move the buffer, so the pointer is taken again; one got earlier from getData
    // may no longer hold.
    payload_ = owned_.data();
  }
  size_ += static_cast<int>(piece);
  remaining_ += static_cast<int>(piece);
  expectedLeft_ = h.remaining;
  return PEERMSG_TAKEN;
}

// Gives a byte count, not a flag. For an incoming message, 0 can also mean that no segment has
// come yet; complete() tells the two apart.
int Message::isMore() {
  qn::MutexLock lk(mut_);
  if (outgoing_) return remaining_;
  return hdr_ != nullptr ? static_cast<int>(hdr_->getLeft()) : 0;
}

bool Message::complete() {
  qn::MutexLock lk(mut_);
  return !outgoing_ && hdr_ != nullptr && expectedLeft_ == 0;
}

// Rewinds an outgoing message to its first byte so that it can be sent again; the payload stays.
void Message::reset() {
  qn::MutexLock lk(mut_);
  if (hdr_ != nullptr) hdr_->reset();
  cursor_ = 0;
  remaining_ = size_;
}

bool Message::sawOtherOrder() {
  qn::MutexLock lk(mut_);
  return otherOrder_;
}

const MsgHdr* Message::getHdr() {
  qn::MutexLock lk(mut_);
  return hdr_.get();
}

// INVALID_MSGID stands for a missing header, but isKnownMsgId also accepts it from a peer, so it
// does not prove that there is none.
std::uint32_t Message::getMsgID() {
  qn::MutexLock lk(mut_);
  return hdr_ != nullptr ? hdr_->getMsgID() : static_cast<std::uint32_t>(INVALID_MSGID);
}

std::uint32_t Message::getSenderID() {
  qn::MutexLock lk(mut_);
  return hdr_ != nullptr ? hdr_->getSenderID() : 0;
}

const std::uint8_t* Message::getData() {
  qn::MutexLock lk(mut_);
  return size_ > 0 ? payload_ : nullptr;
}

int Message::getLen() {
  qn::MutexLock lk(mut_);
  return size_;
}

int Message::getOffset() {
  qn::MutexLock lk(mut_);
  return static_cast<int>(cursor_);
}

int Message::getRemaining() {
  qn::MutexLock lk(mut_);
  return remaining_;
}

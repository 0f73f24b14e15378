// One peer message: a 44-byte header and a payload of any length, cut into
// segments of at most the group's maximum message size when it is sent
// (each segment a copy of the header and the next piece of payload) and
// put together again when it is received.
//
// A received message trusts nothing: the first segment must be segment 1
// with a header length of 44 and a known message id, and announce a total
// no larger than the reassembly cap; every later segment must carry the
// next number, the same id and sender, and exactly the bytes the previous
// one said were left. A refused segment leaves the message as it was, and
// the buffer holds no more than the announced total.
//
// Ownership: the message owns its header and, when it was built owning its
// payload (always for received messages), the payload.
// Thread safety: every member may be called from any thread; one mutex per
// message guards the cursor, the counts and the buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "morvane/peer/MsgHdr.h"
#include "qn/mutex.h"
#include "qn/thread_annotations.h"

// Results of Message::peerMsg.
enum PeerMsgRc : int {
  PEERMSG_TAKEN = 0,
  PEERMSG_NOT_INCOMING = 1,  // an outgoing message, or no segment
  PEERMSG_SHORT = 2,         // fewer than 44 bytes
  PEERMSG_OUT_OF_ORDER = 3,  // not the expected segment, a repeat, or past the announced total
  PEERMSG_BAD_HEADER = 4,    // header length not 44, or no byte-order code
  PEERMSG_UNKNOWN_ID = 5,    // a message id no peer sends
  PEERMSG_TOO_LARGE = 6,     // the announced total is above the cap
};

// The largest payload a received message may announce (the whole
// configuration of a large domain fits many times over).
inline constexpr std::uint32_t kMaxPeerMessagePayload = 64u * 1024 * 1024;
// The segment size when the group's limits are not known.
inline constexpr int kDefaultMaxGSMsgSize = 2048;

class Message {
 public:
  // A message to receive into: no header yet, nothing received.
  explicit Message(std::uint32_t payloadCap = kMaxPeerMessagePayload);
  // An outgoing (or locally made) message. `ownsPayload` false: the
  // payload is lent and must outlive the message. `maxSegment` below 45
  // means kDefaultMaxGSMsgSize.
  Message(std::unique_ptr<MsgHdr> header, const void* payload, int length, bool outgoing, bool ownsPayload,
          int maxSegment = kDefaultMaxGSMsgSize);
  // An outgoing message that takes over `payload`.
  Message(std::unique_ptr<MsgHdr> header, std::vector<std::uint8_t> payload,
          int maxSegment = kDefaultMaxGSMsgSize);
  ~Message();
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;

  // Fills `segment` with the next segment of an outgoing message: 1 when
  // more follow, 0 for the last (or, once all is sent, an empty segment).
  // An incoming message yields an empty segment and 0.
  int sendData(std::vector<std::uint8_t>* segment);
  // Adds one received segment; PeerMsgRc.
  int peerMsg(const void* segment, std::size_t length);
  // Outgoing: payload bytes still to send. Incoming: the `remaining` of
  // the last header taken (0 once all is in).
  int isMore();
  // Incoming: a header was taken and nothing remains.
  bool complete();
  // Outgoing: back to segment 1 with everything still to send.
  void reset();
  // True when a segment came from a peer of the other byte order.
  bool sawOtherOrder();

  const MsgHdr* getHdr();
  std::uint32_t getMsgID();
  std::uint32_t getSenderID();
  // The payload (null when there is none); stable once complete.
  const std::uint8_t* getData();
  int getLen();
  bool getType() const { return outgoing_; }
  int getOffset();
  int getRemaining();

 private:
  std::unique_ptr<MsgHdr> hdr_ QN_GUARDED_BY(mut_);
  const std::uint8_t* payload_ QN_GUARDED_BY(mut_) = nullptr;
  std::vector<std::uint8_t> owned_ QN_GUARDED_BY(mut_);
  std::size_t cursor_ QN_GUARDED_BY(mut_) = 0;
  int size_ QN_GUARDED_BY(mut_) = 0;
  int remaining_ QN_GUARDED_BY(mut_) = 0;
  const bool outgoing_;
  const std::uint32_t cap_;
  const int maxSegment_;
  bool otherOrder_ QN_GUARDED_BY(mut_) = false;
  std::uint32_t expectedLeft_ QN_GUARDED_BY(mut_) = 0;  // incoming: bytes the last header said follow
  qn::Mutex mut_;
};

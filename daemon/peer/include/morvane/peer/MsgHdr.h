// The 44-byte header of every peer message segment, written in the
// sender's byte order with a byte-order word that reads 1 there.
//
// MsgHdr_t is the header's logical content in this node's order; encode()
// and decode() are the only ways between it and the wire, so no record is
// ever copied as raw memory.
//
// Thread safety: a MsgHdr belongs to the Message that holds it (whose mutex
// guards it).
#pragma once

#include <cstddef>
#include <cstdint>

#include "morvane/objects/Request.h"  // SENDREQ_MSGID, shared with the object model
#include "qn/bytes.h"

enum MSGID : std::uint32_t {
  NO_MSGID = 0,
  SYNCHCONFIG_MSGID = 1,
  SENDCONFIG_MSGID = 2,
  SENDDELTAS_MSGID = 3,
  REQCONFIG_MSGID = 4,
  UPDERROR_MSGID = 5,
  REPLACECONFIG_MSGID = 6,
  // 7: SENDREQ_MSGID, a request forwarded to the master (morvane/objects/Request.h)
  MIGRATE_MSGID = 8,
  SENDIVN_MSGID = 9,
  TIME_SYNCH_MSGID = 10,
  STATE_REPL_MSGID = 11,
  INVALID_MSGID = 12,
};

// The trace name of a message id ("UNKNOWN_MESSAGE" for other values).
const char* msg_name(std::uint32_t id);
// Ids a peer may send: NO_MSGID .. TIME_SYNCH_MSGID, and INVALID_MSGID (a
// peer's answer to a message it did not know). STATE_REPL_MSGID is
// reserved and never sent.
bool isKnownMsgId(std::uint32_t id);

struct MsgHdr_t {
  std::uint32_t LenHdr = 0;
  std::uint32_t Version = 0;
  std::uint32_t MsgID = 0;
  std::uint32_t SegNumber = 0;
  std::uint32_t senderID = 0;
  std::uint32_t remaining = 0;
  bool flag = false;  // one byte and three of padding on the wire
  std::uint32_t activeVersion = 0;
  std::uint32_t endianness = 0;
  std::uint32_t reserve[2] = {0, 0};
};

inline constexpr std::size_t kMsgHdrLen = 44;
inline constexpr std::uint32_t kLocalEndian = 1;
// The byte-order code as a peer of the other order writes it, read here.
inline constexpr std::uint32_t kSwappedEndian = 0x01000000;

// Answers 1: the code this node writes in its own order.
inline std::uint32_t getLocalEndian() { return kLocalEndian; }

class MsgHdr {
 public:
  // An empty header (segment -1, INVALID_MSGID until a segment sets it).
  MsgHdr() = default;
  // A header of this node: LenHdr 44, remaining 0, the given versions, the
  // byte-order code 1.
  MsgHdr(std::uint32_t msgId, std::uint32_t segment, std::uint32_t senderId, bool flag,
         std::uint32_t installedVersion, std::uint32_t activeVersion);

  int getSegment() const { return valid_ ? static_cast<int>(h_.SegNumber) : -1; }
  std::uint32_t getMsgID() const { return valid_ ? h_.MsgID : INVALID_MSGID; }
  std::uint32_t getSenderID() const { return h_.senderID; }
  std::uint32_t getLeft() const { return h_.remaining; }
  void setLeft(std::uint32_t left) { h_.remaining = left; }
  void stepSeg() { ++h_.SegNumber; }
  void reset() { h_.SegNumber = 1; }
  std::uint32_t getZENORVersion() const { return h_.Version; }
  std::uint32_t getActiveVersion() const { return h_.activeVersion; }
  std::uint32_t getEndianness() const { return h_.endianness; }
  const MsgHdr_t& getHdr_t() const { return h_; }
  bool valid() const { return valid_; }

  // Takes over a received header: the fields already converted to this
  // node's order by decode(); activeVersion and endianness of this header
  // stay as they were.
  void setValues(const MsgHdr_t& received);

  // Writes the 44 bytes at `out` in byte order `order` (the byte-order
  // word reads 1 in that order).
  void encode(std::uint8_t* out, qn::bytes::Order order = qn::bytes::hostOrder()) const;

 private:
  MsgHdr_t h_{};
  bool valid_ = false;
};

// Reads a header at `in` (at least 44 bytes). `swapped` tells whether the
// sender used the other byte order (its byte-order word does not read 1
// here); then MsgID, SegNumber, senderID, Version and remaining are
// converted, LenHdr, flag, activeVersion and endianness are kept as read.
// False when the byte-order word is neither form of 1.
bool decodeMsgHdr(const std::uint8_t* in, MsgHdr_t* out, bool* swapped);

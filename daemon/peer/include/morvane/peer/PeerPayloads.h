// The group state value and the small payloads of the peer protocol, with
// codecs that check every length before they read.
//
// A state value and a payload are written in the sender's byte order. The
// state value carries its own byte-order word; a payload is read in the
// order of the header it came with (Message::sawOtherOrder), so a peer of
// the other byte order is understood field by field.
//
// Thread safety: plain functions and values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The group state value: 60 bytes on the wire.
struct ZENORState_t {
  std::int32_t len = 60;
  std::uint32_t ZENOR_VN = 0;
  std::uint64_t CVN = 0;
  bool InConfig = false;
  std::uint32_t endianness = 1;
  std::uint32_t state_VN = 1;
  std::uint32_t activeZENOR_VN = 0;
  std::uint32_t replaceConfigMode = 0;
  std::uint32_t reserve[6] = {0, 0, 0, 0, 0, 0};
};
inline constexpr std::size_t kZENORStateLen = 60;
inline constexpr std::uint32_t gState_VN = 1;
// Bit 0 of the first reserve word: the vote carries a forwarded request.
inline constexpr std::uint32_t kStateCarriesRequest = 0x1;
// Bit 1 of the first reserve word: the second and third reserve words hold
// the digest of the configuration at CVN (low word first). A value without
// it (a sender that could not read its store, or of before digests) is
// compared by its version alone.
inline constexpr std::uint32_t kStateCarriesDigest = 0x2;
void setStateDigest(ZENORState_t* s, std::uint64_t digest);
// The digest a state value carries, none when it carries none.
std::optional<std::uint64_t> stateDigest(const ZENORState_t& s);

std::vector<std::uint8_t> encodeState(const ZENORState_t& s);
// Reads a state value; every field converted to this node's order when the
// byte-order word reads 1 in the other order (`*swapped` then true). None
// when the value is shorter than 60 bytes, its byte-order word is neither
// form of 1, or its length field does not say 60.
std::optional<ZENORState_t> decodeState(const void* data, std::size_t length, bool* swapped = nullptr);

// SENDIVN: {node number, installed version}, exactly 8 bytes.
struct IvnPayload {
  std::uint32_t nodeNum = 0;
  std::uint32_t installedVersion = 0;
};
std::vector<std::uint8_t> encodeIvn(const IvnPayload& p);
std::optional<IvnPayload> decodeIvn(const void* data, std::size_t length, bool senderSwapped);

// MIGRATE: the 36-byte migration request {version 1, proposed active
// version, flag, six reserved words}; the decoder answers the proposed
// version (its second word), none for a payload shorter than a request.
inline constexpr std::size_t kMigrateRequestLen = 36;
inline constexpr std::uint32_t kMigrateRequestVersion = 1;
std::vector<std::uint8_t> encodeMigrate(std::uint32_t proposedAvn);
std::optional<std::uint32_t> decodeMigrate(const void* data, std::size_t length, bool senderSwapped);

// TIME_SYNCH: a time-stamp text. The text ends at its first zero or at the
// end of the payload, whichever is first, and is cut to `limit` bytes.
inline constexpr std::size_t kTimeStampLimit = 199;
std::vector<std::uint8_t> encodeTimeStamp(const std::string& text);
std::string decodeTimeStamp(const void* data, std::size_t length, std::size_t limit = kTimeStampLimit);

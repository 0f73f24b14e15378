// Fixed-width integer fields in an explicit byte order, for every record that
// crosses a process or a file (wire frames, peer messages, stored values).
//
// Three layers, use the smallest that fits:
//   - load/store of one field at a raw pointer (the caller has checked the
//     length): qn::bytes::loadBe32(p), qn::bytes::storeLe16(p, v);
//   - ByteWriter: appends fields to a std::string or std::vector<uint8_t>;
//   - ByteReader: reads fields from a span with a bounds check on every read.
//     A read past the end returns false (or a zero value) and latches failed(),
//     so a decoder can read a whole header and check once.
//
// Thread safety: none needed; a writer or reader belongs to one thread.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace qn::bytes {

enum class Order : std::uint8_t { Big, Little };

// ---- single fields at a pointer -------------------------------------------

template <typename T>
constexpr T load(const std::uint8_t* p, Order o) noexcept {
  static_assert(std::is_unsigned_v<T>);
  T v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    const std::size_t shift = (o == Order::Big ? sizeof(T) - 1 - i : i) * 8;
    v = static_cast<T>(v | (static_cast<T>(p[i]) << shift));
  }
  return v;
}

template <typename T>
constexpr void store(std::uint8_t* p, T v, Order o) noexcept {
  static_assert(std::is_unsigned_v<T>);
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    const std::size_t shift = (o == Order::Big ? sizeof(T) - 1 - i : i) * 8;
    p[i] = static_cast<std::uint8_t>((v >> shift) & 0xffu);
  }
}

inline const std::uint8_t* u8p(const void* p) noexcept { return static_cast<const std::uint8_t*>(p); }
inline std::uint8_t* u8p(void* p) noexcept { return static_cast<std::uint8_t*>(p); }

inline std::uint16_t loadBe16(const void* p) noexcept { return load<std::uint16_t>(u8p(p), Order::Big); }
inline std::uint32_t loadBe32(const void* p) noexcept { return load<std::uint32_t>(u8p(p), Order::Big); }
inline std::uint64_t loadBe64(const void* p) noexcept { return load<std::uint64_t>(u8p(p), Order::Big); }
inline std::uint16_t loadLe16(const void* p) noexcept { return load<std::uint16_t>(u8p(p), Order::Little); }
inline std::uint32_t loadLe32(const void* p) noexcept { return load<std::uint32_t>(u8p(p), Order::Little); }
inline std::uint64_t loadLe64(const void* p) noexcept { return load<std::uint64_t>(u8p(p), Order::Little); }

inline void storeBe16(void* p, std::uint16_t v) noexcept { store(u8p(p), v, Order::Big); }
inline void storeBe32(void* p, std::uint32_t v) noexcept { store(u8p(p), v, Order::Big); }
inline void storeBe64(void* p, std::uint64_t v) noexcept { store(u8p(p), v, Order::Big); }
inline void storeLe16(void* p, std::uint16_t v) noexcept { store(u8p(p), v, Order::Little); }
inline void storeLe32(void* p, std::uint32_t v) noexcept { store(u8p(p), v, Order::Little); }
inline void storeLe64(void* p, std::uint64_t v) noexcept { store(u8p(p), v, Order::Little); }

// The byte order of this machine, for formats that are written in the
// writer's own order and carry a mark of it.
constexpr Order hostOrder() noexcept {
  return std::endian::native == std::endian::big ? Order::Big : Order::Little;
}

// Reverses the bytes of a field (for records read from a peer of the other
// byte order).
template <typename T>
constexpr T swap(T v) noexcept {
  static_assert(std::is_unsigned_v<T>);
  T r = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    r = static_cast<T>((r << 8) | (v & 0xffu));
    v = static_cast<T>(v >> 8);
  }
  return r;
}

// ---- appending writer ------------------------------------------------------

// Appends to a std::string or a std::vector<std::uint8_t> (or char) owned by
// the caller. The buffer must outlive the writer.
template <typename Buffer>
class BasicByteWriter {
 public:
  explicit BasicByteWriter(Buffer& out, Order o = Order::Big) noexcept : out_(out), order_(o) {}

  void u8(std::uint8_t v) { out_.push_back(static_cast<typename Buffer::value_type>(v)); }
  void u16(std::uint16_t v) { put(v); }
  void u32(std::uint32_t v) { put(v); }
  void u64(std::uint64_t v) { put(v); }
  void i32(std::int32_t v) { put(static_cast<std::uint32_t>(v)); }
  void i64(std::int64_t v) { put(static_cast<std::uint64_t>(v)); }
  void raw(const void* p, std::size_t n) {
    const auto* b = u8p(p);
    out_.insert(out_.end(), b, b + n);
  }
  void raw(std::string_view s) { raw(s.data(), s.size()); }
  // `n` zero bytes (padding, reserved fields).
  void zeros(std::size_t n) { out_.resize(out_.size() + n); }

  // Overwrites a field written earlier (a length known only at the end).
  void patch32(std::size_t at, std::uint32_t v) noexcept {
    store(reinterpret_cast<std::uint8_t*>(out_.data()) + at, v, order_);
  }

  std::size_t size() const noexcept { return out_.size(); }
  Order order() const noexcept { return order_; }

 private:
  template <typename T>
  void put(T v) {
    std::uint8_t b[sizeof(T)];
    store(b, v, order_);
    raw(b, sizeof(T));
  }

  Buffer& out_;
  Order order_;
};

using ByteWriter = BasicByteWriter<std::string>;
using ByteVecWriter = BasicByteWriter<std::vector<std::uint8_t>>;

// ---- bounds-checked reader -------------------------------------------------

class ByteReader {
 public:
  ByteReader(const void* p, std::size_t n, Order o = Order::Big) noexcept
      : p_(u8p(p)), end_(u8p(p) + n), order_(o) {}
  explicit ByteReader(std::span<const std::uint8_t> s, Order o = Order::Big) noexcept
      : ByteReader(s.data(), s.size(), o) {}
  explicit ByteReader(std::string_view s, Order o = Order::Big) noexcept
      : ByteReader(s.data(), s.size(), o) {}

  bool u8(std::uint8_t& v) noexcept { return get(v); }
  bool u16(std::uint16_t& v) noexcept { return get(v); }
  bool u32(std::uint32_t& v) noexcept { return get(v); }
  bool u64(std::uint64_t& v) noexcept { return get(v); }
  bool i32(std::int32_t& v) noexcept {
    std::uint32_t u = 0;
    const bool ok = get(u);
    v = static_cast<std::int32_t>(u);
    return ok;
  }
  bool i64(std::int64_t& v) noexcept {
    std::uint64_t u = 0;
    const bool ok = get(u);
    v = static_cast<std::int64_t>(u);
    return ok;
  }

  // Value-returning forms: zero past the end, with failed() set.
  std::uint8_t u8() noexcept {
    std::uint8_t v = 0;
    get(v);
    return v;
  }
  std::uint16_t u16() noexcept {
    std::uint16_t v = 0;
    get(v);
    return v;
  }
  std::uint32_t u32() noexcept {
    std::uint32_t v = 0;
    get(v);
    return v;
  }
  std::uint64_t u64() noexcept {
    std::uint64_t v = 0;
    get(v);
    return v;
  }

  // Copies `n` bytes out; false (and nothing copied) past the end.
  bool raw(void* dst, std::size_t n) noexcept {
    if (!need(n)) return false;
    if (n) std::memcpy(dst, p_, n);
    p_ += n;
    return true;
  }
  // A view of the next `n` bytes, valid as long as the input is.
  bool view(std::string_view& out, std::size_t n) noexcept {
    if (!need(n)) return false;
    out = std::string_view(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return true;
  }
  bool skip(std::size_t n) noexcept {
    if (!need(n)) return false;
    p_ += n;
    return true;
  }

  std::size_t remaining() const noexcept { return static_cast<std::size_t>(end_ - p_); }
  const std::uint8_t* pos() const noexcept { return p_; }
  bool failed() const noexcept { return failed_; }
  Order order() const noexcept { return order_; }
  void setOrder(Order o) noexcept { order_ = o; }

 private:
  bool need(std::size_t n) noexcept {
    if (failed_ || remaining() < n) {
      failed_ = true;
      return false;
    }
    return true;
  }
  template <typename T>
  bool get(T& v) noexcept {
    if (!need(sizeof(T))) return false;
    v = load<T>(p_, order_);
    p_ += sizeof(T);
    return true;
  }

  const std::uint8_t* p_;
  const std::uint8_t* end_;
  Order order_;
  bool failed_ = false;
};

}  // namespace qn::bytes

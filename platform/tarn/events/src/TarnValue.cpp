// Owned framework values for the event engine.
#include <cstring>
#include <utility>

#include "tarn/EventEngine.h"

namespace tarn {

// Pointer types are deep-copied through RMDupValue, so the object owns its storage and the caller
// keeps its own. Plain types and null pointers have nothing to duplicate and are stored as given.
// An invalid type leaves the value QN_UNKNOWN.
Value::Value(qn_data_type_t type, const qn_value_t& value) {
  if (!RMIsValidDataType(type)) return;
  if (!RMIsPointerType(type) || value.ptr == nullptr) {
    type_ = type;
    value_ = value;
    return;
  }
  qn_value_t copy{};
  if (RMDupValue(type, &value, &copy) != 0) return;  // left QN_UNKNOWN: the copy failed
  type_ = type;
  value_ = copy;
}

Value Value::u32(std::uint32_t v) {
  qn_value_t x{};
  x.u32 = v;
  return Value(QN_UINT32, x);
}
Value Value::i32(std::int32_t v) {
  qn_value_t x{};
  x.i32 = v;
  return Value(QN_INT32, x);
}
Value Value::u64(std::uint64_t v) {
  qn_value_t x{};
  x.u64 = v;
  return Value(QN_UINT64, x);
}
Value Value::i64(std::int64_t v) {
  qn_value_t x{};
  x.i64 = v;
  return Value(QN_INT64, x);
}
Value Value::f64(double v) {
  qn_value_t x{};
  x.f64 = v;
  return Value(QN_FLOAT64, x);
}
Value Value::text(const std::string& v) {
  qn_value_t x{};
  x.str = const_cast<char*>(v.c_str());  // copied by the constructor
  return Value(QN_CHAR_PTR, x);
}
Value Value::handle(const qn_resource_handle& v) {
  qn_value_t x{};
  x.rh = const_cast<qn_resource_handle*>(&v);
  return Value(QN_RSRC_HANDLE_PTR, x);
}
// Takes over the pointer without duplicating it, so the caller must not free it afterwards. On an
// invalid type the storage is still released if the type counts as a pointer type, and the result
// is QN_UNKNOWN.
Value Value::adopt(qn_data_type_t type, qn_value_t value) {
  Value out;
  if (!RMIsValidDataType(type)) {
    if (RMIsPointerType(type)) RMFreeValue(type, &value);
    return out;
  }
  out.type_ = type;
  out.value_ = value;
  return out;
}

Value::Value(const Value& other) : Value() {
  if (other.type_ != QN_UNKNOWN) *this = Value(other.type_, other.value_);
}

// The copy is made before the old value is freed. If duplication fails, the target ends as
// QN_UNKNOWN.
Value& Value::operator=(const Value& other) {
  if (this != &other) {
    Value copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Value::Value(Value&& other) noexcept : type_(other.type_), value_(other.value_) {
  // Without this reset both destructors would free the same pointer.
  other.type_ = QN_UNKNOWN;
  other.value_ = qn_value_t{};
}

Value& Value::operator=(Value&& other) noexcept {
  // A self-move would otherwise free the value and then keep the freed pointer.
  if (this != &other) {
    if (RMIsPointerType(type_)) RMFreeValue(type_, &value_);
    type_ = other.type_;
    value_ = other.value_;
    other.type_ = QN_UNKNOWN;
    other.value_ = qn_value_t{};
  }
  return *this;
}

Value::~Value() {
  if (RMIsPointerType(type_)) RMFreeValue(type_, &value_);
}

bool Value::operator==(const Value& other) const {
  // There is no conversion between types: u32(1) and i32(1) differ.
  if (type_ != other.type_) return false;
  if (type_ == QN_UNKNOWN) return true;
  return RMValuesEqual(type_, &value_, &other.value_) != 0;
}

}  // namespace tarn

// The registry's use of the framework's values (qn_values,
// moxa_rmf/qn_value.h): the byte form and packed copies with the registry's
// errors, the empty value of a type, and the little-endian writers and
// readers of the registry's own formats. The values themselves are made,
// checked and encoded only by qn_values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "moxa_rmf/qn_value.h"

namespace moxa_rmf::regdetail {

// Deepest nesting accepted in a value (structured data in arrays in ...).
inline constexpr int kMaxValueDepth = QN_VALUE_MAX_DEPTH;

inline bool isValidType(qn_data_type_t t) { return RMIsValidDataType(t) != 0; }
inline bool isPointerType(qn_data_type_t t) { return RMIsPointerType(t) != 0; }
inline bool isArrayType(qn_data_type_t t) { return RMIsArrayType(t) != 0; }
inline qn_data_type_t elementType(qn_data_type_t arrayType) { return RMArrayElementType(arrayType); }
inline const char* typeName(qn_data_type_t t) { return RMDataTypeName(t); }

// Appends the byte form of (type, value): the type word, then the data.
// Throws RMRegistryError(RM_REG_BAD_ARGUMENT) for an unusable type or value
// (a reserved code, nesting too deep, an element of an invalid type); `out`
// is then as it was.
void encodeValue(qn_data_type_t type, const qn_value_t& value, std::string& out);

// Reads one value in the byte form from in[0..size). Sets *type and *value
// (a new packed block for pointer types, which the caller frees with free())
// and returns the bytes read. Throws RMRegistryError(RM_REG_CORRUPT) for a
// torn, oversized or unknown form; nothing is allocated then.
size_t decodeValue(const unsigned char* in, size_t size, qn_data_type_t* type, qn_value_t* value);

// Checks one value in the byte form without allocating; returns the bytes it
// takes. Throws like decodeValue, saying why and where.
size_t checkEncodedValue(const unsigned char* in, size_t size, qn_data_type_t* type);

// A packed copy of `value` (a new block for pointer types). A null pointer
// copies as null. Throws like encodeValue.
qn_value_t dupValue(qn_data_type_t type, const qn_value_t& value);

// The empty value of a type as a new packed block: "" for a text, a binary of
// length 0, the all-zero handle, structured data or an array of no elements;
// 0 for numbers (and the word 1 for QN_NONE).
qn_value_t emptyValue(qn_data_type_t type);

// Frees a packed value (nothing for non-pointer types) and clears it.
inline void freeValue(qn_data_type_t type, qn_value_t* value) noexcept { RMFreeValue(type, value); }

// Little-endian fixed-width writers and readers.
void putU16(std::string& out, uint16_t v);
void putU32(std::string& out, uint32_t v);
void putU64(std::string& out, uint64_t v);
uint16_t getU16(const unsigned char* p);
uint32_t getU32(const unsigned char* p);
uint64_t getU64(const unsigned char* p);

// The 20 bytes of a handle (five words, little endian) and back.
void putHandle(std::string& out, const qn_resource_handle& h);
qn_resource_handle getHandle(const unsigned char* p);

}  // namespace moxa_rmf::regdetail

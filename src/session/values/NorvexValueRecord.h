// Typed values cut out of the server's data records.
//
// A column takes the space of its type in a record whether it is NULL or
// not: a fixed width (the column's byte count), or a 1-, 2- or 8-byte length
// and that many bytes (a NULL inline LOB only its 8-byte length). Values
// share the record's storage; every length is checked against the record.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/ErrorUtil.h"
#include "session/values/NorvexValue.h"
#include "session/values/SharedBytes.h"

namespace norvex {

// How a column of a cooked type lies in a data record: its byte count, or a
// 1-, 2- or 8-byte length and that many bytes; or not at all.
enum class RecordLayout { Unsupported, Fixed, Prefix1, Prefix2, Prefix8 };
RecordLayout recordLayout(uint16_t uCookedDataType);
// Whether a NULL, or a present value, of this type keeps the column's scale.
bool nullKeepsScale(uint16_t uCookedDataType);
bool presentKeepsScale(uint16_t uCookedDataType);

// Whether a present value of this type cannot be uLength bytes long: a
// NUMBER is empty (zero) or a 2-byte scale and at least one byte of its
// integer, so 1 or 2 bytes are a broken value.
inline bool isBrokenValueLength(uint16_t uCookedDataType, uint64_t uLength) {
    return uint16_t(uCookedDataType & ~1u) == T_NUMBER && (uLength == 1 || uLength == 2);
}

// Cuts the value of column nColumn (counted from 1, for messages) of cooked
// type uCookedDataType, byte count uByteCount and scale uScale from
// abyRecord at nPos and moves nPos past it. A NULL column (bPresent false)
// gives a typed NULL and still skips its bytes. Fails with "Column %v
// unsupported data type %v" for a type that records cannot hold, and with a
// text naming the column when its bytes reach past the record's end or
// cannot be a value of its type.
Result<NorvexValue> cutRecordValue(const SharedBytes& abyRecord, size_t& nPos, int nColumn,
                                   uint16_t uCookedDataType, uint64_t uByteCount, uint8_t uScale,
                                   bool bPresent);

}  // namespace norvex

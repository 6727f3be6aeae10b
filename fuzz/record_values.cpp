// Data records come from the server: cutting typed values out of them must
// end with values or an error, never a read past the record. Every value
// cut must print and turn into a host value without trouble.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "session/values/HostValue.h"
#include "session/values/NorvexValueRecord.h"

namespace {

// The codes a column can carry, and a few it cannot.
constexpr uint16_t TYPES[] = {norvex::T_VARCHAR,
                              norvex::T_CHAR,
                              norvex::T_LONG_VARCHAR,
                              norvex::T_FLOAT,
                              norvex::T_DECIMAL,
                              norvex::T_INTEGER,
                              norvex::T_SMALLINT,
                              norvex::T_BIGINT,
                              norvex::T_NUMBER,
                              norvex::T_VARBYTE,
                              norvex::T_BYTE,
                              norvex::T_LONG_VARBYTE,
                              norvex::T_DATE_ANSI,
                              norvex::T_DATE_INTEGER,
                              norvex::T_BYTEINT,
                              norvex::T_TIME,
                              norvex::T_TIMESTAMP,
                              norvex::T_TIME_WITH_TIME_ZONE,
                              norvex::T_TIMESTAMP_WITH_TIME_ZONE,
                              norvex::T_INTERVAL_DAY_TO_SECOND,
                              norvex::T_INTERVAL_YEAR,
                              norvex::T_PERIOD_DATE,
                              norvex::T_PERIOD_TIME,
                              norvex::T_PERIOD_TIME_WITH_TIME_ZONE,
                              norvex::T_PERIOD_TIMESTAMP,
                              norvex::T_PERIOD_TIMESTAMP_WITH_TIME_ZONE,
                              norvex::T_BLOB_AS_INLINE,
                              norvex::T_CLOB_AS_INLINE,
                              norvex::T_XML,
                              norvex::T_JSON,
                              norvex::T_BLOB_AS_LOCATOR,
                              norvex::T_CLOB_AS_LOCATOR,
                              norvex::T_XML_AS_LOCATOR,
                              norvex::T_JSON_AS_LOCATOR,
                              norvex::T_BLOB_AS_DEFERRED,
                              norvex::T_GRAPHIC,
                              998};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Up to eight column descriptions of 3 bytes (type, byte count, scale and
    // presence), then the record.
    if (size < 1) return 0;
    // The count asked for is cut to the descriptions that are really there, which also keeps the
    // subtraction below from wrapping. With a first byte of 4 and a size of 12, five columns are
    // asked for but 11 / 3 leaves three, and the record gets the last 2 bytes. A size below 4
    // gives no columns, and the loop does not run.
    const size_t nColumns = std::min<size_t>(data[0] % 8 + 1, (size - 1) / 3);
    const uint8_t* pDesc = data + 1;
    const norvex::SharedBytes record = norvex::SharedBytes::copyOf(
        std::span<const uint8_t>(data + 1 + 3 * nColumns, size - 1 - 3 * nColumns));
    // Carried from column to column, so each value is cut where the one before it ended.
    size_t nPos = 0;
    for (size_t i = 0; i < nColumns; ++i) {
        // The remainder keeps the index inside the table of 37 entries: 36 picks the last one,
        // 998, and 37 wraps to T_VARCHAR.
        const uint16_t uType = TYPES[pDesc[3 * i] % (sizeof TYPES / sizeof TYPES[0])];
        const uint64_t uByteCount = pDesc[3 * i + 1];
        // The third byte holds two things: the low seven bits are the scale, and a set top bit
        // marks the value as absent. So 0x85 means scale 5, not present.
        const uint8_t uScale = pDesc[3 * i + 2] & 0x7F;
        const bool bPresent = (pDesc[3 * i + 2] & 0x80) == 0;
        norvex::Result<norvex::NorvexValue> v =
            norvex::cutRecordValue(record, nPos, int(i + 1), uType, uByteCount, uScale, bPresent);
        // An error is an accepted outcome and ends the run; the remaining columns are not tried.
        if (!v.ok()) return 0;
        // Equality is allowed, since the last value may end exactly at the record's end. A
        // position beyond it traps, so that the fuzzer reports the input as a crash.
        if (nPos > record.size()) __builtin_trap();
        (void)v->String();
        (void)v->Scale();
        (void)v->AsHostType().toString();
        // Uses the same byte count and scale the value was cut with.
        norvex::NorvexValue adjusted = v->adjustByteLength(uByteCount, uScale);
        // The test reads the type of the adjusted value rather than uType. The remainder keeps the
        // new scale within 0 to 38, so it never exceeds the 38 passed beside it: a scale of 100
        // becomes 22.
        if (adjusted.m_uCookedDataType == norvex::T_DECIMAL)
            adjusted.adjustDecimalScale(38, uScale % 39);
        (void)adjusted.String();
    }
    return 0;
}

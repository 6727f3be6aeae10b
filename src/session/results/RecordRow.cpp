#include "session/results/RecordRow.h"

#include "base/Format.h"
#include "base/Log.h"
#include "session/values/NorvexValueRecord.h"

namespace norvex {

uint64_t recordByteBound(std::span<const columnMetadata> aColumns) {
    // Saturated: the widths come from the server.
    uint64_t u = nullIndicatorBytes(aColumns.size());
    const auto add = [&u](uint64_t n) { u = n > UINT64_MAX - u ? UINT64_MAX : u + n; };
    for (const columnMetadata& c : aColumns) {
        switch (recordLayout(uint16_t(c.M_uCookedDataType & ~1u))) {
            case RecordLayout::Fixed:
                add(c.M_uByteCount);
                break;
            case RecordLayout::Prefix1:
                add(1 + 0xFF);
                break;
            case RecordLayout::Prefix2:
                add(2 + 0xFFFF);
                break;
            case RecordLayout::Prefix8:
                add(8);
                add(c.M_uByteCount);
                break;
            case RecordLayout::Unsupported:  // not decoded: the row fails by its type
                break;
        }
    }
    return u;
}

size_t columnDeclaredTooLong(std::span<const columnMetadata> aColumns) {
    for (size_t i = 0; i < aColumns.size(); ++i) {
        const RecordLayout layout = recordLayout(uint16_t(aColumns[i].M_uCookedDataType & ~1u));
        const bool bDeclared = layout == RecordLayout::Fixed || layout == RecordLayout::Prefix8;
        if (bDeclared && aColumns[i].M_uByteCount > MAX_DECLARED_COLUMN_BYTES) return i + 1;
    }
    return 0;
}

void debugLogRecordColumn(const columnMetadata& c, size_t iColumn, bool bPresent, size_t nLeft) {
    debugLog(
        Sprintf("Rows.Next: iColumn=%v uCookedDataType=%v uColumnByteCount=%v "
                "uColumnScale=%v bPresent=%v len(abyColumnValues)=%v",
                iColumn, c.M_uCookedDataType, c.M_uByteCount, c.M_uScale, bPresent, nLeft));
}

Error decodeRecordRow(std::span<const columnMetadata> aColumns, const SharedBytes& abyRecord,
                      bool bTypedCells, bool bDebugLog, std::vector<HostValue>& aDest) {
    const size_t n = aColumns.size();
    aDest.assign(n, HostValue());
    const size_t nIndicators = nullIndicatorBytes(n);
    if (abyRecord.size() < nIndicators) {
        return formatError(Error(),
                           "The record of %v bytes is shorter than its %v null indicator bytes",
                           abyRecord.size(), nIndicators);
    }
    const std::span<const uint8_t> abyIndicators = abyRecord.span().first(nIndicators);
    size_t nPos = nIndicators;
    for (size_t i = 0; i < n; ++i) {
        const columnMetadata& c = aColumns[i];
        const bool bPresent = !columnIsNull(abyIndicators, i);
        if (bDebugLog) debugLogRecordColumn(c, i, bPresent, abyRecord.size() - nPos);
        Result<NorvexValue> v = cutRecordValue(abyRecord, nPos, int(i + 1), c.M_uCookedDataType,
                                               c.M_uByteCount, c.M_uScale, bPresent);
        if (!v) return v.error();
        aDest[i] = bTypedCells ? HostValue(std::move(*v)) : v->AsHostType();
    }
    return {};
}

}  // namespace norvex

// The steps that grow a batch's column descriptions, shared by its
// conversion and its plan.
#include "session/binds/BatchColumns.h"

#include <algorithm>

#include "base/Log.h"
#include "session/connection/NorvexConnection.h"
#include "session/results/NorvexRows.h"
#include "wire/CookedTypes.h"
#include "wire/DriverErrorCodes.h"

namespace norvex {

bool isPaddedToWidth(uint16_t t) { return t == T_BYTE || isBlankPaddedText(t); }

bool needsPadding(const NorvexValue& v, const bindMetadata& bmd) {
    const uint16_t t = v.m_uCookedDataType;
    // Only shorter values qualify: 3 bytes in an 8-byte T_BYTE column need padding, 8 bytes do
    // not.
    return (t == T_DECIMAL || isPaddedToWidth(t)) && boundValueLength(v) < bmd.m_uByteCount;
}

// m_bDebug is read from m_con, so m_con must stay declared before it in the class. The
// descriptions start out empty and grow with the rows.
batchColumns::batchColumns(NorvexRows& rows, statementInfo sip, size_t nColumns, const char* sPass)
    : m_rows(rows),
      m_sip(sip),
      m_con(rows.con()),
      m_sPass(sPass),
      m_bDebug(m_con.HasDebugLog()),
      m_n(nColumns),
      m_aBind(nColumns),
      m_aColumns(nColumns),
      m_aDeclared(nColumns) {
    // Parameters are numbered from 1, columns from 0.
    for (size_t c = 0; c < m_n; ++c) m_aDeclared[c] = declaredParameterType(rows, c + 1);
}

// Copies the description as it stands at the call, so a column that widens later does not change a
// NULL made earlier. The first row has no description to copy yet.
NorvexValue batchColumns::columnNull(size_t c) const {
    const bindMetadata& bmd = m_aBind[c];
    return newNorvexBoundNull(bmd.m_uCookedDataType, bmd.m_uPrecision, 0, bmd.m_uScale,
                              bmd.m_uByteCount);
}

// Rows and columns are counted from 0 in the code but from 1 in the message: r = 0, c = 2 is
// reported as row 1, parameter 3.
Error batchColumns::typeError(uint16_t uType, size_t r, size_t c) const {
    const bindMetadata& bmd = m_aBind[c];
    return m_con.makeDriverErrorCode(
        {}, DRIVER_ERROR_BATCH_PARAM_TYPE, TEXT_DRIVER_ERROR_BATCH_PARAM_TYPE, r + 1, c + 1,
        dataTypeInfo(uType).sTypeName, uType, dataTypeInfo(bmd.m_uCookedDataType).sTypeName,
        bmd.m_uCookedDataType);
}

void batchColumns::retypeHead(const NorvexValue& v, size_t nHead, size_t c) {
    bindMetadata& bmd = m_aBind[c];
    batchColumnState& col = m_aColumns[c];
    // The head's NULLs keep the type they were converted to until they are
    // rewritten: the column's type when its head was first retyped.
    if (nHead > 0) {
        // If three leading NULLs went from VARCHAR to INTEGER and now go to FLOAT, uOldType stays
        // VARCHAR. The new head is built in full before it is assigned, so it can still read the
        // old one.
        col.head = {nHead, v.m_uCookedDataType, v.Scale(), boundValueLength(v),
                    col.head.nRows > 0 ? col.head.uOldType : bmd.m_uCookedDataType};
    }
    // Must follow the head's update, which reads the old type from this description.
    bmd = bindMetadata{};
}

Error batchColumns::describe(const NorvexValue& v, bool bPresent, bool bColumnNull, size_t r,
                             size_t c) {
    // Noted before the limits are checked, so the column's state has moved on even when the value
    // is refused. The description below changes only after the check passes.
    passDescribed(v.m_uCookedDataType, bPresent, r, c);
    if (!bColumnNull) {
        if (Error err = validateNorvexValue(m_rows, v, c)) return err;
    }
    setBindMetadata(m_rows, m_sip, v, m_aBind[c], r, c, m_aDeclared[c]);
    return {};
}

void batchColumns::passDescribed(uint16_t uType, bool bPresent, size_t r, size_t c) {
    batchColumnState& col = m_aColumns[c];
    // SIZE_MAX means that no present value has come yet; later present values leave the first
    // row's number alone.
    if (bPresent && col.nFirstPresent == SIZE_MAX) col.nFirstPresent = r;
    col.uPrevType = uType;
}

Error rescaleBatchDecimal(const norvexConnection& con, NorvexValue& v, uint8_t uPrecision,
                          uint8_t uScale, size_t r, size_t c) {
    v.adjustDecimalScale(uPrecision, uScale);
    // adjustDecimalScale leaves its failure in the value itself, so it has to be asked for
    // afterwards.
    if (!v.Err()) return {};
    return con.makeDriverError(v.Err(), "Batch row %v bound parameter %v is an invalid value",
                               r + 1, c + 1);
}

Error declaredRow(NorvexRows& rows, const rowValues& in, rowValues& out,
                  std::vector<bindMetadata>& aBind, bool bRegister) {
    const auto& declared = rows.m_options.m_mapParameterDataTypes;
    // Only the declared positions are filled from the caller's row; the others keep their default
    // values and are not copied to out.
    HostRow aRow(in.size());
    for (const auto& entry : declared) {
        const int64_t nParam = entry.first;
        if (nParam >= 1 && size_t(nParam) <= in.size())
            aRow[size_t(nParam - 1)] = in[size_t(nParam - 1)].copy();
    }
    if (Error err = applyParameterOverrides(rows, aRow, aBind, bRegister)) return err;
    // Written only once the conversions have succeeded, so after an error out still holds what it
    // held before.
    out = in;
    for (const auto& entry : declared) {
        const size_t i = size_t(entry.first - 1);
        out[i] = rowValue(std::move(aRow[i]));
    }
    return {};
}

void batchColumns::debugParam(size_t c, HostKind kind) const {
    // iParam is logged from 0, while debugNullHeads logs rows and columns from 1.
    if (m_bDebug) debugLog(Sprintf("%v: iParam=%v TypeOf=%v", m_sPass, c, hostKindName(kind)));
}

void batchColumns::debugNullHeads() const {
    if (!m_bDebug) return;
    for (size_t c = 0; c < m_n; ++c) {
        const batchPlan::nullHead& h = m_aColumns[c].head;
        // One line for each retyped NULL: a head of 3 rows logs rows 1 to 3, and a column never
        // retyped has 0 rows and logs nothing.
        for (size_t e = 0; e < h.nRows; ++e) {
            debugLog(
                Sprintf("%v: Updating null value: row=%v col=%v new "
                        "uCookedDataType=%v old uCookedDataType=%v new uByteCount %v new uScale %v",
                        m_sPass, e + 1, c + 1, h.uType, h.uOldType, h.uByteCount, h.uScale));
        }
    }
}

}  // namespace norvex

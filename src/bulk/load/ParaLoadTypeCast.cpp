// The USING type of each target column from its metadata and the type of
// the value bound to it, and the request text that carries a load's rows.
#include "base/TraceScope.h"
#include "bulk/load/ParaLoadManager.h"
#include "session/connection/NorvexConnection.h"
#include "session/results/NorvexRows.h"
#include "wire/Config.h"
#include "wire/CookedTypes.h"
#include "wire/DriverErrorCodes.h"

namespace norvex {

namespace {

bool oneOf(uint16_t u, std::initializer_list<uint16_t> a) {
    for (uint16_t x : a)
        if (x == u) return true;
    return false;
}

bool isCharacterType(uint16_t u) { return oneOf(u, {T_VARCHAR, T_CHAR, T_LONG_VARCHAR}); }
bool isNumericType(uint16_t u) {
    return oneOf(u, {T_FLOAT, T_DECIMAL, T_INTEGER, T_SMALLINT, T_BIGINT, T_NUMBER, T_BYTEINT});
}
bool isByteType(uint16_t u) { return oneOf(u, {T_VARBYTE, T_BYTE, T_LONG_VARBYTE}); }
bool isTimeOrInterval(uint16_t u) { return u >= T_TIME && u <= T_INTERVAL_SECOND && u % 4 == 0; }

// The VARCHAR length of a period's text without fraction digits.
uint64_t periodTextLength(uint16_t u) {
    switch (u) {
        case T_PERIOD_DATE:
            return 28;
        case T_PERIOD_TIME:
            return 24;
        case T_PERIOD_TIME_WITH_TIME_ZONE:
            return 36;
        case T_PERIOD_TIMESTAMP:
            return 46;
        case T_PERIOD_TIMESTAMP_WITH_TIME_ZONE:
            return 58;
        default:
            return 0;
    }
}

}  // namespace

TypeCast castFor(const columnMetadata& c, uint16_t uBind, uint64_t b) {
    const uint16_t uCol = c.M_uCookedDataType;
    const uint64_t n = c.M_uByteCount;
    const auto cast = [](std::string s, uint64_t uSize) {
        return TypeCast{TypeCast::Outcome::Cast, std::move(s), uSize};
    };
    const TypeCast refusedBound{TypeCast::Outcome::BoundTypeRefused, "", 0};
    if (isCharacterType(uCol)) {
        if (uBind != T_VARCHAR) return refusedBound;
        const uint64_t m = std::min(n, MAX_UTF8_VARCHAR_BYTE_LENGTH);
        return cast(Sprintf("VARCHAR(%v)", m), m + 2);
    }
    if (isNumericType(uCol)) {
        if (isCharacterType(uBind)) {
            const uint64_t v = preferredVarCharLength(uCol, c.M_uPrecision, c.M_uScale);
            return cast(Sprintf("VARCHAR(%v)", v), v + 2);
        }
        if (oneOf(uBind, {T_FLOAT, T_INTEGER, T_SMALLINT, T_BIGINT, T_NUMBER, T_BYTEINT}))
            return cast(dataTypeName(uBind), b);
        return refusedBound;
    }
    if (isByteType(uCol)) {
        if (uBind == T_VARBYTE || isCharacterType(uBind))
            return cast(Sprintf("VARBYTE(%v)", n), n + 2);
        return refusedBound;
    }
    if (uCol == T_DATE_ANSI || uCol == T_DATE_INTEGER) {
        if (uBind == T_DATE_ANSI) return cast("CHAR(10)", 10);
        if (uBind == T_DATE_INTEGER) return cast(dataTypeName(uBind), b);
        if (uBind == T_VARCHAR) return cast("VARCHAR(10)", 12);
        return refusedBound;
    }
    if (isTimeOrInterval(uCol)) {
        if (uBind == uCol) return cast(Sprintf("CHAR(%v)", n), n);
        if (uBind == T_VARCHAR) return cast(Sprintf("VARCHAR(%v)", n), n + 2);
        return refusedBound;
    }
    if (const uint64_t uText = periodTextLength(uCol); uText != 0) {
        if (uBind == uCol) return cast(dataTypeName(uBind), b);
        if (uBind != T_VARCHAR) return refusedBound;
        const uint64_t f =
            uCol != T_PERIOD_DATE && c.M_uScale > 0 ? 2 * (uint64_t(c.M_uScale) + 1) : 0;
        return cast(Sprintf("VARCHAR(%v)", uText + f), uText + f + 2);
    }
    return TypeCast{TypeCast::Outcome::ColumnTypeRefused, "", 0};
}

Result<std::string> paraLoadManagerBase::getNorvexTypeCast(size_t col, const columnMetadata& c,
                                                           uint16_t uBindType,
                                                           uint64_t uBindByteCount,
                                                           uint64_t& uRowSize) {
    TraceScope scope(trace(), LogProduct{LOG_PRODUCT_DRIVER}, [&] {
        return Sprintf(
            "> enter ParaLoadManager.getNorvexTypeCast m_sTableName=%v col=%v type=%v "
            "(cookedType=%v, byteCount=%v, scale=%v) bind type=%v (cookedType=%v, byteCount=%v) "
            "anMaxDataParcelSize[0]=%v",
            m_sTableName, col, c.M_sTypeName, c.M_uCookedDataType, c.M_uByteCount, c.M_uScale,
            dataTypeName(uBindType), uBindType, uBindByteCount, uRowSize);
    });
    const TypeCast t = castFor(c, uBindType, uBindByteCount);
    std::string sWarning;
    Result<std::string> result = std::string();
    // A refusal's error, or under TRY the warning it appended to asWarnings.
    const auto refused = [&](const Error& err, const std::vector<std::string>& asWarnings) {
        if (err) {
            result = err;
        } else {
            sWarning = asWarnings.back();
        }
    };
    if (t.outcome == TypeCast::Outcome::Cast) {
        uRowSize += t.uSize;
        result = t.sCast;
    } else if (t.outcome == TypeCast::Outcome::BoundTypeRefused) {
        refused(
            refuse(DRIVER_ERROR_PARAM_TYPE_NOT_SUPPORTED, DRIVER_WARNING_PARAM_TYPE_NOT_SUPPORTED,
                   Sprintf(TEXT_DRIVER_ERROR_PARAM_TYPE_NOT_SUPPORTED, col, dataTypeName(uBindType),
                           uBindType, c.M_sTypeName, c.M_uCookedDataType),
                   m_asWarningsAtTypeCast),
            m_asWarningsAtTypeCast);
    } else {
        refused(refuse(DRIVER_ERROR_PARALOAD_DATA_TYPE, DRIVER_WARNING_PARALOAD_DATA_TYPE,
                       Sprintf(TEXT_DRIVER_ERROR_PARALOAD_DATA_TYPE, c.M_sTypeName, col)),
                m_asWarnings);
    }
    return scope.leave(std::move(result), [&] {
        return Sprintf(
            "< leave ParaLoadManager.getNorvexTypeCast m_sTableName=%v col=%v colTypeCast=%v "
            "anMaxDataParcelSize[0]=%v sWarning=%v",
            m_sTableName, col, result.ok() ? *result : std::string(), uRowSize, sWarning);
    });
}

Result<std::string> paraLoadManagerBase::getUsingInsertValues() {
    TraceScope scope(trace(), LogProduct{LOG_PRODUCT_DRIVER}, [&] {
        return Sprintf("> enter ParaLoadManager.getUsingInsertValues m_sTableName=%v",
                       m_sTableName);
    });
    const std::vector<columnMetadata>& aParams = m_preparedRows->metadata().m_aParamMetadata;
    const std::vector<bindMetadata>& aBind = m_aLoadBind;
    const size_t n = aParams.size();
    std::string sU = "USING ", sI = " INSERT INTO ", sV = " VALUES ( ";
    uint64_t uRowSize = (n + 8) / 8 + 4;
    const auto clearSessions = [&] { m_aLoadBind.clear(); };
    for (size_t i = 0; i < n; ++i) {
        const columnMetadata& c = aParams[i];
        const bindMetadata bmd = i < aBind.size() ? aBind[i] : bindMetadata{};
        Result<std::string> t =
            getNorvexTypeCast(i + 1, c, bmd.m_uCookedDataType, bmd.m_uByteCount, uRowSize);
        if (!t || t->empty()) {
            clearSessions();
            if (!t) return t.error();
            return std::string();
        }
        if (i == 0) {
            sI += quoteName(c.M_sDatabaseName) + "." + quoteName(c.M_sObjectName) + " ( ";
        } else {
            sU += ", ", sI += ", ", sV += ", ";
        }
        sU += quoteName("F_" + c.M_sName) + " (" + *t + ")";
        sI += quoteName(c.M_sName);
        sV += ":" + quoteName("F_" + c.M_sName);
    }
    sU += ", " + quoteName("RowNumber") + " (INTEGER)";
    sI += " )";
    sV += " )";
    const std::string sResult = scope.leave(sU + sI + sV, [](const std::string& s) {
        return Sprintf("< leave ParaLoadManager.getUsingInsertValues usingInsertValues=%v", s);
    });
    if (m_appCon->m_config && m_appCon->m_config->M_uMaxUsingDataSizeInBytes <= 64230 &&
        uRowSize > 64000) {
        // Always an error, also under TRY.
        return m_controlSession->con().makeDriverErrorCode(
            {}, DRIVER_ERROR_PARALOAD_ROW_SIZE, TEXT_DRIVER_ERROR_PARALOAD_ROW_SIZE, uRowSize);
    }
    return sResult;
}

}  // namespace norvex

#include "wire/Config.h"

#include <array>

#include "base/ByteCursor.h"
#include "base/Log.h"
#include "base/TraceScope.h"
#include "wire/ConfigFieldText.h"
#include "wire/ConfigText.h"

namespace norvex {

namespace {

// Mandatory data bytes of each understood extension item.
constexpr size_t mandatoryItemBytes(uint16_t uId) {
    switch (uId) {
        case 1:
            return 1;
        case 6:
            return 2;
        case 7:
            return 8;
        case 9:
            return 1;
        case 10:
            return 12;
        case 11:
            return 3;
        case 12:
            return 1;
        case 13:
            return 62;
        case 14:
            return 4;
        default:
            return 0;
    }
}

// Flag bytes of items 10, 11 and 12 in wire order; a null entry is a
// reserved byte.
using flagField = uint8_t config::*;
constexpr std::array<flagField, 26> ITEM10_FLAGS = {
    &config::M_uAtomicUpsertSupport,
    &config::M_uDMLArraySupport,
    &config::M_uMergeIntoSupport,
    &config::M_uOUTParamArgMarkerSupport,
    &config::M_uLargeDecimalAndBigintSupport,
    &config::M_uAGKRSupport,
    &config::M_uQueryBandSupport,
    &config::M_uFullANSIMergeSupport,
    &config::M_uLoggingErrorsSupport,
    &config::M_uColumnCorrelationSupport,
    &config::M_uTemporalSemanticsSupport,
    &config::M_uQueryBandProxyUserSupport,
    &config::M_uUserDefinedIndexSupport,
    &config::M_uTrustedSQLRequestSupport,
    &config::M_uMandatoryAccessControlSupport,
    &config::M_uUserDefinedOperatorSupport,
    &config::M_uXMLDataTypeAndXQuerySupport,
    &config::M_uTemporalEnabledLevel,
    nullptr,
    &config::M_uPartitionLevelLockingSupport,
    &config::M_uBooleanDataTypeSupport,
    &config::M_uJSONDataTypeSupport,
    &config::M_uSecureZonesSupport,
    &config::M_uUnicodePassThroughSupport,
    &config::M_uAvroDatasetDataTypeSupport,
    &config::M_uCSVDatasetDataTypeSupport,
};
constexpr std::array<flagField, 33> ITEM11_FLAGS = {
    &config::M_uMultipartParcelAndLOBSupport,
    &config::M_uAPHRequestSupport,
    &config::M_u1MBExtendedResponseSupport,
    &config::M_uSSRCursorPositioningSupport,
    &config::M_uUDTSupport,
    nullptr,
    &config::M_uAPHResponseSupport,
    &config::M_uSIPResponseSupport,
    &config::M_uIncreasedHashBucketsSupport,
    &config::M_uSPDynamicResultSetsSupport,
    &config::M_uMSRCursorPositioningSupport,
    &config::M_uSIPRequestSupport,
    &config::M_uStructSupport,
    &config::M_uPeriodDataTypeSupport,
    &config::M_uElicitByNameSupport,
    &config::M_uClientAttributesParcelSupport,
    &config::M_uFetchRowCountParcelSupport,
    &config::M_uStatementIndependenceSupport,
    &config::M_uRNPSupport,
    &config::M_uArrayDataTypeSupport,
    &config::M_uRowDataTypeSupport,
    &config::M_uRedriveSupport,
    &config::M_uControlDataSupport,
    &config::M_uOverrideGeneratedValuesSupport,
    &config::M_uNumberDataTypeSupport,
    &config::M_uEnhancedStatementStatusSupport,
    &config::M_uQVWMFailFastSupport,
    &config::M_uSynaroClientAttributesSupport,
    &config::M_uQVWMSynaroSupport,
    &config::M_uSynaroStoredProcedureSupport,
    &config::M_uSLOBClientToServerSupport,
    &config::M_uSLOBServerToClientSupport,
    &config::M_uSynaroCDCSupport,
};
constexpr std::array<flagField, 6> ITEM12_FLAGS = {
    &config::M_uLoadIdentityColumnSupport,  &config::M_uParaExportNoSpoolSupport,
    &config::M_uCheckWorkloadSupport,       &config::M_uRelayLoadXProtocolSupport,
    &config::M_uMonitorPartitionAsyncAbort, &config::M_uMultipleTransformSupport,
};

template <size_t N>
void readFlags(config& cfg, byteCursor& cur, const std::array<flagField, N>& aFlags) {
    for (flagField pField : aFlags) {
        uint8_t u = 0;
        if (!cur.readU8(u)) return;  // later flags keep 0
        if (pField) cfg.*pField = u;
    }
}

// Item 7: after the mandatory head, each limit only when its width remains.
void readLimits(config& cfg, byteCursor& cur) {
    uint8_t uRowSize = 0;
    (void)cur.readU8(uRowSize);
    cfg.M_sDefaultRowSize = characterText(uRowSize);
    (void)cur.skip(1);
    (void)cur.readU16(cfg.M_uMaxMultiQSRSegmentCount);
    (void)cur.readU32(cfg.M_uMaxMultiQSRSegmentSize);
    if (!cur.readU32(cfg.M_uMaxRowSizeInBytes)) return;
    if (!cur.readU64(cfg.M_uMaxLOBSizeInBytes)) return;
    uint32_t config::*const aLimits[] = {
        &config::M_uMaxRequestSizeInBytes,
        &config::M_uMaxResponseSizeInBytes,
        &config::M_uMaxSPParameterCount,
        &config::M_uMaxColumnsInGroupBy,
        &config::M_uMaxColumnsInOrderBy,
        &config::M_uMaxColumnsInSelect,
        &config::M_uMaxColumnsInTable,
        &config::M_uMaxObjectNameLengthInChars,
        &config::M_uMaxTablesInSelect,
        &config::M_uMaxUsingFieldCount,
        &config::M_uMaxUsingDataSizeInBytes,
        &config::M_uMaxByteLiteralLengthInChars,
        &config::M_uMaxCharLiteralLengthInChars,
        &config::M_uMaxDecimalPrecision,
        &config::M_uMaxColumnDataSizeInBytes,
        &config::M_uMaxVarcharLengthInChars,
        &config::M_uMaxCharLengthInChars,
        &config::M_uMaxGraphicLengthInChars,
        &config::M_uMaxVargraphicLengthInChars,
        &config::M_uMaxVarbyteSizeInBytes,
        &config::M_uMaxByteSizeInBytes,
        &config::M_uMaxParameterCountInRequest,
        &config::M_uMaxTimeScale,
        &config::M_uMaxTimestampScale,
        &config::M_uMaxIntervalToSecondScale,
        &config::M_uMaxDeferredByNameFileNameBytes,
        &config::M_uMaxAvailableBytesInResponseRow,
        &config::M_uMaxJsonByteCount,
        &config::M_uMaxRequestTextByteCount,
        &config::M_uMaxRecordCountInIteratedRequest,
    };
    for (auto pField : aLimits) {
        if (!cur.readU32(cfg.*pField)) return;
    }
}

std::string readCharacter(byteCursor& cur) {
    uint8_t u = 0;
    (void)cur.readU8(u);
    return characterText(u);
}

std::string readTrimmedText(byteCursor& cur, size_t n) {
    std::span<const uint8_t> aby;
    (void)cur.readBytes(n, aby);
    return trimmedText(aby);
}

// Fills the fields of one understood item from its own data; the caller has
// checked that the mandatory bytes are present.
void readItem(config& cfg, uint16_t uId, std::span<const uint8_t> abyData) {
    byteCursor cur(abyData);
    switch (uId) {
        case 1:
            cfg.M_sDefaultTransactionSemantics = readCharacter(cur);
            break;
        case 6:
            (void)cur.readU8(cfg.M_uANSIDateTimeSupport);
            cfg.M_sDefaultDateForm = readCharacter(cur);
            break;
        case 7:
            readLimits(cfg, cur);
            break;
        case 9:
            (void)cur.readU8(cfg.M_uSSOSupported);
            break;
        case 10:
            readFlags(cfg, cur, ITEM10_FLAGS);
            break;
        case 11:
            readFlags(cfg, cur, ITEM11_FLAGS);
            break;
        case 12:
            readFlags(cfg, cur, ITEM12_FLAGS);
            break;
        case 13:
            cfg.M_sPDEVersion = readTrimmedText(cur, 30);
            cfg.M_sDatabaseVersion = readTrimmedText(cur, 32);
            cfg.M_uDatabaseVersionNumber = databaseVersionNumber(cfg.M_sDatabaseVersion);
            break;
        case 14:
            (void)cur.readU8(cfg.M_uExtendedObjectNamesOnDisk);
            (void)cur.readU8(cfg.M_uExtendedObjectNamesInViews);
            (void)cur.readU8(cfg.M_uExtendedObjectNameProcessing);
            (void)cur.readU8(cfg.M_uExtendedObjectNamesInParcels);
            break;
        default:
            break;
    }
}

std::string shortBody(const byteCursor& cur, size_t nBodyLen, std::string_view sWhat) {
    return Sprintf("Config Response body of %v bytes ends inside %v at offset %v", nBodyLen, sWhat,
                   cur.offset());
}

std::string parseFixedPart(config& cfg, byteCursor& cur, size_t nBodyLen) {
    if (!cur.readU32(cfg.M_uFirstSessionNumber) || !cur.readU32(cfg.M_uFirstRequestNumber) ||
        !cur.readU16(cfg.M_uMaxSessionCount) || !cur.readU16(cfg.M_uIFPCount)) {
        return shortBody(cur, nBodyLen, "the session numbering");
    }
    for (uint16_t i = 0; i < cfg.M_uIFPCount; ++i) {
        vproc v;
        if (!cur.readU16(v.M_uVProcNumber) || !cur.readU8(v.M_uVProcState) || !cur.skip(1)) {
            return shortBody(cur, nBodyLen, "the IFP list");
        }
        cfg.M_aVProcs.push_back(v);
    }
    if (!cur.readU16(cfg.M_uAMPCount)) return shortBody(cur, nBodyLen, "the AMP count");
    for (uint16_t i = 0; i < cfg.M_uAMPCount; ++i) {
        uint16_t u = 0;
        if (!cur.readU16(u)) return shortBody(cur, nBodyLen, "the AMP list");
        cfg.M_auAMPNumbers.push_back(u);
    }
    if (!cur.readU8(cfg.M_uDefaultCharsetCode) || !cur.skip(1) ||
        !cur.readU16(cfg.M_uCharsetCount)) {
        return shortBody(cur, nBodyLen, "the character set count");
    }
    for (uint16_t i = 0; i < cfg.M_uCharsetCount; ++i) {
        charset cs;
        std::span<const uint8_t> abyName;
        if (!cur.readU8(cs.M_uCharsetCode) || !cur.readU8(cs.m_uInternationalHash) ||
            !cur.readBytes(30, abyName)) {
            return shortBody(cur, nBodyLen, "the character set list");
        }
        cs.M_sCharsetName = trimmedText(abyName);
        cfg.M_aCharsets.push_back(std::move(cs));
    }
    uint8_t uInDoubt = 0;
    if (!cur.readU8(uInDoubt) || !cur.readU8(cfg.m_uExtensionAreaFollows)) {
        return shortBody(cur, nBodyLen, "the extension area flag");
    }
    cfg.M_sInDoubtSessionsExist = characterText(uInDoubt);
    return {};
}

// The extension area is read whatever m_uExtensionAreaFollows says.
std::string parseExtensionArea(config& cfg, byteCursor& cur, size_t nBodyLen) {
    while (cur.has(4)) {
        const size_t nItemOffset = cur.offset();
        uint16_t uId = 0, uLen = 0;
        (void)cur.readU16(uId);
        (void)cur.readU16(uLen);
        std::span<const uint8_t> abyData;
        if (!cur.readBytes(uLen, abyData)) {
            return Sprintf(
                "Config Response item %v of %v data bytes at offset %v runs past "
                "the end of the %v-byte body",
                uId, uLen, nItemOffset, nBodyLen);
        }
        const size_t nMandatory = mandatoryItemBytes(uId);
        if (abyData.size() < nMandatory) {
            return Sprintf(
                "Config Response item %v has %v data bytes, fewer than its %v "
                "mandatory bytes",
                uId, abyData.size(), nMandatory);
        }
        readItem(cfg, uId, abyData);
    }
    return {};
}

}  // namespace

std::string parseConfigResponseInto(uint64_t uLog, std::span<const uint8_t> abyBody, config& cfg) {
    std::string sProblem;
    TraceScope trace(
        uLog & LOG_TRACE, LogProduct{LOG_PRODUCT_DRIVER},
        [&] { return Sprintf("> enter parseConfigResponse len=%v", abyBody.size()); },
        TraceScope::atExit, [&] { return Sprintf("< leave parseConfigResponse %v", sProblem); });
    cfg = config{};
    byteCursor cur(abyBody);
    sProblem = parseFixedPart(cfg, cur, abyBody.size());
    if (sProblem.empty()) sProblem = parseExtensionArea(cfg, cur, abyBody.size());
    if (sProblem.empty() && (uLog & LOG_DEBUG)) {
        debugLog(Sprintf("Config Response = %+v", FmtArg::text(formatConfig(cfg))));
    }
    return trace.leave(std::move(sProblem));
}

Result<config> parseConfigResponse(uint64_t uLog, std::span<const uint8_t> abyBody) {
    config cfg;
    std::string sProblem = parseConfigResponseInto(uLog, abyBody, cfg);
    if (!sProblem.empty()) return formatError(Error(), "%v", sProblem);
    return cfg;
}

std::string formatConfig(const config& cfg) {
    std::string s;
    fieldtext::appendRecord(s, cfg, [](const config& r, auto f) { forEachConfigField(r, f); });
    return s;
}

const config& emptyConfig() {
    static const config& s_empty = *new const config();
    return s_empty;
}

}  // namespace norvex

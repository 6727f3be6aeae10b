// The request message of a rows object: Options, the request text (or
// RunStartup), StatementInfo or DataInfo(X), the data parcels and the
// response parcel; and its exchange with the server.
#include <algorithm>
#include <array>
#include <cstring>

#include "base/Log.h"
#include "base/TraceScope.h"
#include "base/Util.h"
#include "exchange/NetworkIO.h"
#include "session/connection/NorvexConnection.h"
#include "session/escape/EscapeText.h"
#include "session/results/NorvexRows.h"
#include "wire/Config.h"
#include "wire/CookedTypes.h"
#include "wire/NameTables.h"
#include "wire/RowsDescription.h"

namespace norvex {

namespace {

// The response parcel's bytes at most: a short header and a 4-byte limit.
constexpr size_t MAX_RESPONSE_PARCEL_SIZE = PARCEL_HEADER_SIZE + 4;
// Room for a response's parcel list before it grows.
constexpr size_t RESPONSE_PARCELS_AT_FIRST = 16;

void put16(std::vector<uint8_t>& aby, uint16_t u) {
    aby.push_back(uint8_t(u >> 8));
    aby.push_back(uint8_t(u));
}
void put32(std::vector<uint8_t>& aby, uint32_t u) {
    put16(aby, uint16_t(u >> 16));
    put16(aby, uint16_t(u));
}
void put64(std::vector<uint8_t>& aby, uint64_t u) {
    put32(aby, uint32_t(u >> 32));
    put32(aby, uint32_t(u));
}

// Types whose DataInfo entry carries precision and scale instead of a byte count.
bool hasPrecisionAndScaleEntry(uint16_t uCookedDataType) {
    return uCookedDataType == T_DECIMAL || uCookedDataType == T_NUMBER ||
           (uCookedDataType >= T_PERIOD_DATE &&
            uCookedDataType <= T_PERIOD_TIMESTAMP_WITH_TIME_ZONE);
}

// How many bytes of the Options body a server of this configuration takes.
size_t optionsLength(const config& cfg) {
    if (cfg.M_uMaxAvailableBytesInResponseRow > MAX_SMALL_RESPONSE_ROW) return 21;
    if (cfg.M_uXMLDataTypeAndXQuerySupport != 0 || cfg.M_uQVWMFailFastSupport != 0) return 18;
    if (cfg.M_uArrayDataTypeSupport != 0) return 16;
    if (cfg.M_uExtendedObjectNamesInParcels >= 2 || cfg.M_uStructSupport >= 2 ||
        cfg.M_uTrustedSQLRequestSupport != 0 || cfg.M_uStatementIndependenceSupport != 0) {
        return 15;
    }
    if (cfg.M_uSPDynamicResultSetsSupport != 0) return 11;
    return 10;
}

}  // namespace

size_t NorvexRows::optionsBody(std::array<uint8_t, OPTIONS_BODY_MAX>& aby) const {
    const config& cfg = con().configOrEmpty();
    aby.fill(0);
    aby[0] = m_options.m_bUseLOB ? 'M' : 'I';
    aby[1] = m_options.m_byRPO;
    aby[2] = m_options.m_bUseLOB ? m_options.m_byLOBSelect : 0;
    aby[3] = m_options.m_bUseLOB ? m_options.m_byCLOBTranslate : 0;
    aby[4] = 'Y';
    aby[5] = m_options.m_bWantSIP ? 'Y' : 0;
    aby[7] = 0x26;
    aby[8] = m_options.m_byAGKR;
    aby[9] = cfg.M_uSPDynamicResultSetsSupport != 0 ? 'Y' : 0;
    aby[12] = cfg.M_uExtendedObjectNamesInParcels >= 2 ? 1 : 0;
    aby[14] = cfg.M_uStatementIndependenceSupport != 0 && m_bProcessingBatchRequest ? 'Y' : 0;
    aby[17] = cfg.M_uQVWMFailFastSupport != 0 && m_options.m_bFailFast ? 'Y' : 0;
    aby[20] =
        cfg.M_uMaxAvailableBytesInResponseRow > MAX_SMALL_RESPONSE_ROW && m_bWantBigRows ? 1 : 0;
    return optionsLength(cfg);
}

std::vector<uint8_t> NorvexRows::composeOptionsParcel() const {
    std::array<uint8_t, OPTIONS_BODY_MAX> aby;
    const size_t uLength = optionsBody(aby);
    return std::vector<uint8_t>(aby.begin(), aby.begin() + uLength);
}

std::vector<uint8_t> NorvexRows::composeStatementInfoParcel(
    const std::vector<bindMetadata>& aBind) const {
    TraceScope trace(
        con().HasTraceLog(), LogProduct{LOG_PRODUCT_DRIVER},
        [&] { return Sprintf("> enter composeStatementInfoParcel %v", String()); },
        TraceScope::atExit,
        [&] { return Sprintf("< leave composeStatementInfoParcel %v", String()); });
    std::vector<uint8_t> aby;
    for (const bindMetadata& b : aBind) {
        const bool bServerType = b.m_uServerDataType != 0;
        put16(aby, bServerType ? LAYOUT_TYPE_STRUCT_CONTENT : LAYOUT_TYPE_LIMITED_CONTENT);
        put16(aby, CONTENT_TYPE_PARAM_VALUE);
        put16(aby, bServerType ? 24 : 16);
        put16(aby, b.m_uNullableDataType);
        put64(aby, b.m_uByteCount);
        put16(aby, b.m_uPrecision);
        put16(aby, b.m_uIntervalDigits);
        put16(aby, b.m_uScale);
        if (bServerType) {
            put16(aby, 0);
            put16(aby, 0);
            put16(aby, 0);
            put16(aby, b.m_uServerDataType);
        }
    }
    put16(aby, LAYOUT_TYPE_END_OF_LIST);
    put16(aby, CONTENT_TYPE_PARAM_VALUE);
    put16(aby, 0);
    std::vector<uint8_t> abyParcel = makeParcel(PCLSTATEMENTINFO, {aby});
    return abyParcel;
}

std::vector<uint8_t> NorvexRows::composeDataInfoParcel(
    const std::vector<bindMetadata>& aBind) const {
    TraceScope trace(
        con().HasTraceLog(), LogProduct{LOG_PRODUCT_DRIVER},
        [&] { return Sprintf("> enter composeDataInfoParcel %v", String()); }, TraceScope::atExit,
        [&] { return Sprintf("< leave composeDataInfoParcel %v", String()); });
    const bool bX = m_options.m_bUseLOB;
    std::vector<uint8_t> aby;
    if (bX) {
        put32(aby, uint32_t(aBind.size()));
    } else {
        put16(aby, uint16_t(aBind.size()));
    }
    for (const bindMetadata& b : aBind) {
        put16(aby, b.m_uNullableDataType);
        if (hasPrecisionAndScaleEntry(b.m_uCookedDataType)) {
            if (bX) {
                put32(aby, b.m_uPrecision);
                put32(aby, b.m_uScale);
            } else {
                aby.push_back(b.m_uPrecision);
                aby.push_back(b.m_uScale);
            }
        } else if (bX) {
            put64(aby, b.m_uByteCount);
        } else {
            put16(aby, uint16_t(b.m_uByteCount));
        }
    }
    std::vector<uint8_t> abyParcel = makeParcel(bX ? PCLDATAINFOX : PCLDATAINFO, {aby});
    return abyParcel;
}

Error NorvexRows::appendDataParcel(std::vector<uint8_t>& aby, const std::vector<HostValue>& aRow,
                                   const uint8_t* pRowNumber) const {
    TraceScope trace(
        con().HasTraceLog(), LogProduct{LOG_PRODUCT_DRIVER},
        [&] { return Sprintf("> enter composeDataParcel %v", String()); }, TraceScope::atExit,
        [&] { return Sprintf("< leave composeDataParcel %v", String()); });
    // A row number travels as one more present INTEGER value.
    const size_t nValues = aRow.size();
    const size_t n = nValues + (pRowNumber ? 1 : 0);
    // The body's length first: the parcel is then sized once and written in
    // place, each value's bytes copied straight from the converted value.
    const size_t uIndicatorBytes = n == 0 ? 1 : (n - 1) / 8 + 1;
    uint64_t uBody = uIndicatorBytes + (pRowNumber ? LOAD_ROW_NUMBER_BYTES : 0);
    for (size_t i = 0; i < nValues; ++i) {
        if (aRow[i].kind() != HostKind::Value) {
            return con().makeDriverErrorMsg(
                {}, Sprintf("Parameter %v of host type %v was not converted to a typed value",
                            i + 1, aRow[i].kindName()));
        }
        const NorvexValue& v = aRow[i].value();
        const int nPrefix = dataTypeInfo(v.m_uCookedDataType).nLengthPrefixSize;
        uBody += !v.m_bPresent ? (nPrefix == 0 ? v.m_uByteCount : uint64_t(nPrefix))
                               : uint64_t(nPrefix) + v.m_abyValue.size();
    }
    const size_t uStart = aby.size();
    // New bytes are zeros: the indicators start clear and a NULL's bytes
    // are zeros.
    const size_t uHeaderSize = parcelHeaderSize(uBody);
    aby.resize(uStart + uHeaderSize + size_t(uBody));
    uint8_t* const pParcel = aby.data() + uStart;
    putParcelHeader(pParcel, m_options.m_bUseLOB ? PCLMULTIPARTINDICDATA : PCLINDICDATA,
                    uHeaderSize, uBody);
    uint8_t* const pIndicators = pParcel + uHeaderSize;
    uint8_t* p = pIndicators + uIndicatorBytes;
    for (size_t i = 0; i < nValues; ++i) {
        const NorvexValue& v = aRow[i].value();
        const int nPrefix = dataTypeInfo(v.m_uCookedDataType).nLengthPrefixSize;
        if (!v.m_bPresent) {
            pIndicators[i / 8] |= uint8_t(0x80 >> (i % 8));
            p += nPrefix == 0 ? size_t(v.m_uByteCount) : size_t(nPrefix);
            continue;
        }
        const size_t uLength = v.m_abyValue.size();
        if (nPrefix == 8) {
            putUint64BE(p, uLength);
        } else if (nPrefix == 2) {
            putUint16BE(p, uint16_t(uLength));
        } else if (nPrefix == 1) {
            *p = uint8_t(uLength);
        }
        p += nPrefix;
        if (uLength != 0) std::memcpy(p, v.m_abyValue.data(), uLength);
        p += uLength;
    }
    if (pRowNumber) std::memcpy(p, pRowNumber, LOAD_ROW_NUMBER_BYTES);
    return {};
}

Result<std::vector<uint8_t>> NorvexRows::composeDataParcel(
    const std::vector<HostValue>& aRow) const {
    std::vector<uint8_t> aby;
    if (Error err = appendDataParcel(aby, aRow)) return err;
    return aby;
}

uint64_t NorvexRows::dataParcelLength(const std::vector<HostValue>& aRow, bool bRowNumber) const {
    const size_t n = aRow.size() + (bRowNumber ? 1 : 0);
    uint64_t uBody = (n == 0 ? 1 : (n - 1) / 8 + 1) + (bRowNumber ? LOAD_ROW_NUMBER_BYTES : 0);
    for (const HostValue& x : aRow) {
        if (x.kind() != HostKind::Value) continue;  // refused when composed
        const NorvexValue& v = x.value();
        const int nPrefix = dataTypeInfo(v.m_uCookedDataType).nLengthPrefixSize;
        if (!v.m_bPresent) {
            uBody += nPrefix == 0 ? v.m_uByteCount : uint64_t(nPrefix);
        } else {
            uBody += uint64_t(nPrefix) + v.m_abyValue.size();
        }
    }
    return parcelHeaderSize(uBody) + uBody + (m_options.m_bUseLOB ? PARCEL_HEADER_SIZE : 0);
}

void NorvexRows::appendRequestHead(std::vector<uint8_t>& aby,
                                   const std::vector<bindMetadata>& aBind, bool bBound) const {
    const norvexConnection& c = con();
    const bool bParaLoad = c.m_params.isLoadSession();
    const bool bExport = c.m_params.isExportSession();
    if (!bParaLoad && !bExport) {
        std::array<uint8_t, OPTIONS_BODY_MAX> abyOptions;
        appendParcel(aby, PCLOPTIONS, ByteView(abyOptions.data(), optionsBody(abyOptions)));
        if (m_options.m_bSendRunStartupParcel) {
            appendParcel(aby, PCLRUNSTARTUP);
        } else {
            appendParcel(aby, PCLINDICREQ, bytesOfText(m_options.m_sNativeSQL));
        }
    } else if (bExport) {
        appendParcel(aby, PCLREQUEST, bytesOfText(m_options.m_sNativeSQL));
    }
    if (bBound) {
        switch (rowsDescriptionOf(c.m_params.m_sessionRole, m_options.m_bSendSIP)) {
            case rowsDescription::StatementInfo:
                appendBytes(aby, composeStatementInfoParcel(aBind));
                appendParcel(aby, PCLSTATEMENTINFOEND);
                break;
            case rowsDescription::DataInfo:
                appendBytes(aby, composeDataInfoParcel(aBind));
                break;
            case rowsDescription::UsingClause:
                break;
        }
    }
}

std::vector<uint8_t> NorvexRows::composeRequestHead(const std::vector<bindMetadata>& aBind,
                                                    bool bBound) const {
    std::vector<uint8_t> aby;
    appendRequestHead(aby, aBind, bBound);
    return aby;
}

uint32_t NorvexRows::announcedResponseLimit() const {
    return con().m_params.isLoadSession() ? PARALOAD_RESPONSE_LIMIT : m_uResponseLimit;
}

void NorvexRows::appendResponseParcel(std::vector<uint8_t>& aby) const {
    if (con().m_params.isLoadSession()) {
        const uint8_t abyResp[2] = {uint8_t(PARALOAD_RESPONSE_LIMIT >> 8),
                                    uint8_t(PARALOAD_RESPONSE_LIMIT & 0xFF)};
        appendParcel(aby, PCLRESP, ByteView(abyResp, 2));
        return;
    }
    uint8_t abyLimit[4];
    putUint32BE(abyLimit, m_uResponseLimit);
    appendParcel(aby, keepResponse() ? PCLBIGKEEPRESP : PCLBIGRESP, ByteView(abyLimit, 4));
}

std::vector<uint8_t> NorvexRows::composeResponseParcel() const {
    std::vector<uint8_t> aby;
    appendResponseParcel(aby);
    return aby;
}

namespace {

// The load's number of a row on a load session: its last value, an INTEGER
// that the bulk-load manager appends; 0 when the row carries none (the
// rows of a CSV file), which then names the request's first row, 1.
uint32_t loadRowNumber(const HostRow& row) {
    if (row.empty() || row.back().kind() != HostKind::Value) return 0;
    const NorvexValue& v = row.back().value();
    if (v.m_uCookedDataType != T_INTEGER || v.m_abyValue.size() != 4) return 0;
    return getUint32BE(v.m_abyValue.data());
}

// The longest data parcel (as dataParcelLength counts it) that a row of
// nValues values described by aBind can take, each value at most its
// column's byte count; 0 when aBind describes another number of values.
uint64_t longestDataParcel(const std::vector<bindMetadata>& aBind, size_t nValues, bool bRowNumber,
                           bool bUseLOB) {
    if (aBind.size() != nValues) return 0;
    const size_t n = nValues + (bRowNumber ? 1 : 0);
    uint64_t uBody = (n == 0 ? 1 : (n - 1) / 8 + 1) + (bRowNumber ? LOAD_ROW_NUMBER_BYTES : 0);
    for (const bindMetadata& b : aBind)
        uBody += uint64_t(dataTypeInfo(b.m_uCookedDataType).nLengthPrefixSize) + b.m_uByteCount;
    return PARCEL_APH_HEADER_SIZE + uBody + (bUseLOB ? PARCEL_HEADER_SIZE : 0);
}

}  // namespace

Result<composedRequest> NorvexRows::composeRequestMessage(
    const std::vector<NamedValue>& aBindValues, const std::vector<bindMetadata>& aBind,
    batchRows segment) {
    norvexConnection& c = con();
    const bool bParaLoad = c.m_params.isLoadSession();
    // The message's rows: nRows of them, every uStride-th from pFirst, on a
    // load session given a piece each followed by its row number.
    const HostRow* pFirst = nullptr;
    size_t nRows = 0, uStride = 1;
    const loadRowsPiece* pPiece = nullptr;
    HostRow oneRow;
    const bool bBatch = !aBindValues.empty() && aBindValues.front().Value.kind() == HostKind::Batch;
    if (bBatch) {
        const HostBatch& batch = aBindValues.front().Value.batch();
        if (bParaLoad && segment.pPiece) {
            // A piece that reaches past the batch is cut at its end.
            pPiece = segment.pPiece;
            uStride = std::max<size_t>(1, pPiece->uStride);
            if (pPiece->uFirst < batch.size()) {
                pFirst = batch.data() + pPiece->uFirst;
                nRows = std::min(pPiece->uCount, (batch.size() - pPiece->uFirst - 1) / uStride + 1);
            }
        } else {
            const size_t uEnd = std::min(segment.uEnd, batch.size());
            const size_t uFirst = std::min(segment.uFirst, uEnd);
            pFirst = batch.data() + uFirst;
            nRows = uEnd - uFirst;
        }
    } else if (!aBindValues.empty()) {
        oneRow.reserve(aBindValues.size());
        for (const NamedValue& v : aBindValues) oneRow.push_back(v.Value);
        pFirst = &oneRow;
        nRows = 1;
    }
    const auto rowAt = [&](size_t i) -> const HostRow& { return pFirst[i * uStride]; };
    // Row i's number, most significant byte first, or nullptr.
    uint8_t abyRowNumber[LOAD_ROW_NUMBER_BYTES];
    const auto rowNumberAt = [&](size_t i) -> const uint8_t* {
        if (!pPiece || !pPiece->bNumbered) return nullptr;
        putUint32BE(abyRowNumber, pPiece->rowNumber(i));
        return abyRowNumber;
    };
    // One buffer for the whole message, sized once: a zero header that
    // finishMessage fills in, the head parcels written in place, the data
    // parcels written straight from the converted values, the response
    // parcel. A load request stops at its limit, however many rows it was
    // given.
    // In the storage the connection's last request left: pages touched before.
    // Grown with room to spare: the next batch's message is often a little
    // longer, and growing by its exact length would move it to fresh pages.
    std::vector<uint8_t> abyMessage = c.m_keptBatch.takeMessage();
    const size_t uKeptCapacity = abyMessage.capacity();
    // A request without kept storage: room for its head (Options, text, at
    // most 32 bytes a parameter's description) and the response parcel in
    // one allocation; its data parcels grow it once more.
    if (uKeptCapacity == 0) {
        abyMessage.reserve(MESSAGE_HEADER_LENGTH + 4 * PARCEL_APH_HEADER_SIZE + OPTIONS_BODY_MAX +
                           m_options.m_sNativeSQL.size() + 32 * aBind.size() +
                           MAX_RESPONSE_PARCEL_SIZE);
    }
    abyMessage.assign(MESSAGE_HEADER_LENGTH, 0);
    appendRequestHead(abyMessage, aBind, !aBindValues.empty());
    const uint64_t uBytes = abyMessage.size() + MAX_RESPONSE_PARCEL_SIZE;
    uint64_t uDataBytes = 0;
    const bool bNumbered = pPiece && pPiece->bNumbered;
    // Counted up to the first row that reaches the limit, which a load
    // request composes before it finds that the row does not fit: a load
    // session may be given many more rows than one request takes, and the
    // buffer never grows while the request is composed. A load request
    // whose storage holds its rows at the longest their columns allow
    // needs no count, which would walk every converted value twice: a
    // piece is mostly as long as the one before.
    const uint64_t uLongest =
        bParaLoad && bBatch && nRows > 0
            ? longestDataParcel(aBind, rowAt(0).size(), bNumbered, m_options.m_bUseLOB)
            : 0;
    if (segment.uDataBytes != 0) {
        uDataBytes = segment.uDataBytes;
    } else if (uLongest == 0 ||
               uKeptCapacity < uBytes + std::min(nRows * uLongest, m_uRequestLimit + uLongest)) {
        for (size_t i = 0; i < nRows && uDataBytes < m_uRequestLimit; ++i)
            uDataBytes += dataParcelLength(rowAt(i), bNumbered);
    }
    const size_t nMessage = size_t(uBytes + uDataBytes);
    if (abyMessage.capacity() < nMessage) {
        abyMessage.reserve(std::max(
            nMessage, std::min(nMessage + nMessage / 4, keptBatchStorage::MAX_KEPT_MESSAGE)));
    }
    // A load session's request takes as many rows as the request limit
    // allows, keeping room for the 6-byte Resp parcel.
    uint64_t uBudget = m_uRequestLimit;
    for (size_t i = 0; i < nRows; ++i) {
        const size_t uBefore = abyMessage.size();
        const uint8_t* pRowNumber = rowNumberAt(i);
        if (Error err = appendDataParcel(abyMessage, rowAt(i), pRowNumber)) return err;
        const size_t uParcel = abyMessage.size() - uBefore;
        if (bParaLoad && bBatch) {
            if (uParcel + 6 > uBudget) {
                // A row that alone does not fit would leave nothing to
                // send, and a count of 0 reads as "all rows sent".
                if (i == 0) {
                    return c.makeDriverError(
                        {},
                        "Batch row %v takes %v bytes in a load request, more than the %v "
                        "bytes that the request limit of %v bytes leaves for rows",
                        std::max<uint32_t>(
                            1, pRowNumber ? getUint32BE(pRowNumber) : loadRowNumber(rowAt(i))),
                        uParcel, uBudget > 6 ? uBudget - 6 : 0, m_uRequestLimit);
                }
                abyMessage.resize(uBefore);
                nRows = i;
                break;
            }
            uBudget -= uParcel;
        }
        if (m_options.m_bUseLOB) appendEmptyParcel(abyMessage, PCLENDMULTIPARTINDICDATA);
    }
    appendResponseParcel(abyMessage);
    finishMessage(c, MESSAGE_CLASS_REQUEST, MESSAGE_KIND_START, MESSAGE_NEXT_REQUEST_NUMBER,
                  abyMessage);
    return composedRequest{std::move(abyMessage), nRows};
}

namespace {

// Takes a response message into the rows object's response storage and
// calls fn(view) for each of its parcels, checked; the position is the
// first parcel, or nothing when the parcels are malformed.
template <class Fn>
Error takeMessage(norvexConnection& c, std::vector<uint8_t> abyMessage,
                  std::vector<uint8_t>& abyResponse, ByteView& abyCurrentParcelHeader,
                  uint32_t& uRequestNumber, Fn&& fn) {
    if (abyMessage.size() < MESSAGE_HEADER_LENGTH) {
        return c.makeDriverError({}, "The response message of %v bytes is shorter than its header",
                                 abyMessage.size());
    }
    uRequestNumber = getUint32BE(abyMessage.data() + MESSAGE_OFFSET_REQUEST);
    // The header stays in front of the body: moving the body down would copy it.
    abyResponse = std::move(abyMessage);
    const ByteView abyBody = ByteView(abyResponse).subspan(MESSAGE_HEADER_LENGTH);
    abyCurrentParcelHeader = abyBody;
    if (Error err = forEachParcel(abyBody, [&](ByteView p) {
            fn(p);
            return true;
        })) {
        abyCurrentParcelHeader = {};
        return c.makeDriverError(err, "The Norvex Database sent a malformed response");
    }
    return {};
}

}  // namespace

Result<std::vector<ByteView>> NorvexRows::takeResponse(std::vector<uint8_t> abyMessage,
                                                       std::vector<ByteView> aParcels) {
    aParcels.clear();
    // A small response's parcels (a statement's head, metadata, a few
    // records, the ends) in one allocation, not one per doubling.
    aParcels.reserve(RESPONSE_PARCELS_AT_FIRST);
    if (Error err =
            takeMessage(con(), std::move(abyMessage), m_abyResponse, m_abyCurrentParcelHeader,
                        m_uRequestNumber, [&](ByteView p) { aParcels.push_back(p); })) {
        return err;
    }
    return aParcels;
}

Result<NorvexRows::bundleOutline> NorvexRows::takeBundle(std::vector<uint8_t> abyMessage) {
    bundleOutline o;
    if (Error err = takeMessage(con(), std::move(abyMessage), m_abyResponse,
                                m_abyCurrentParcelHeader, m_uRequestNumber, [&](ByteView p) {
                                    ++o.nParcels;
                                    o.bEndRequest =
                                        o.bEndRequest || parcelFlavor(p) == PCLENDREQUEST;
                                })) {
        return err;
    }
    return o;
}

std::vector<uint8_t> NorvexRows::responseStorage() {
    if (!m_bProcessingBatchRequest) return {};
    // The batch's previous response (an earlier segment's) is read no more.
    m_abyCurrentParcelHeader = {};
    m_abyRecord = {};
    if (m_abyResponse.capacity() > 0) return std::exchange(m_abyResponse, {});
    return con().m_keptBatch.takeResponse();
}

Error NorvexRows::executeSQLRequest(const Context& ctx, const std::vector<NamedValue>& aBindValues,
                                    const std::vector<bindMetadata>& aBind, batchRows segment) {
    norvexConnection& c = con();
    std::vector<uint8_t> abyRequest;
    if (!m_options.m_bReceiveOnly) {
        Result<composedRequest> msg = composeRequestMessage(aBindValues, aBind, segment);
        if (!msg) return msg.error();
        abyRequest = std::move(msg->aby);
        m_nRowsSent = msg->nRows;
    }
    std::vector<uint8_t> abyResponse;
    // The requests of bulk sessions cannot be aborted, but their waits end
    // with the request's context too. A session interrupted so owes a
    // response that a silent server may never send: its socket is closed,
    // so that closing the session later waits for no logoff.
    const bool bBulkSession = c.m_params.M_uConnectFunction != 0;
    const auto interrupted = [&](const Error& err) {
        if (bBulkSession && ctx.done()) closeSocketOnError(c, err);
        return err;
    };
    if (m_options.m_bSendOnly) {
        Error err = socketSendMessageContext(c, c.m_socket, ctx, abyRequest);
        // A load session's next piece is composed in the same storage.
        if (segment.pPiece) c.m_keptBatch.keepMessage(std::move(abyRequest));
        return err;
    }
    if (m_options.m_bReceiveOnly) {
        Result<std::vector<uint8_t>> r =
            socketReceiveMessageContext(c, c.m_socket, ctx, announcedResponseLimit());
        if (!r) return interrupted(r.error());
        noteTransactionState(c, *r);
        abyResponse = std::move(*r);
    } else if (!bBulkSession) {
        // A batch's response is read into storage a batch left, its
        // messages and parcel list kept again for the next.
        std::vector<uint8_t> abyReuse = responseStorage();
        ExchangeResult r = socketSendAndReceiveContext(c, c.m_socket, ctx, abyRequest, true, false,
                                                       &abyReuse, announcedResponseLimit());
        if (m_bProcessingBatchRequest) c.m_keptBatch.keepMessage(std::move(abyRequest));
        noteAbort(r.bAbortSent, r.bAnswered);
        if (r.err) return r.err;
        // After an Abort, the request's own response is its answer when it
        // came first (a segment the server committed counts as done); when
        // the Abort's reply came first the request was interrupted.
        if (r.bAbortSent && !r.bAnswered) return c.makeInterruptError(ctx.err(), true);
        abyResponse = std::move(r.abyResponseMsg);
    } else {
        ExchangeResult r = socketSendAndReceiveContext(c, c.m_socket, ctx, abyRequest, false, false,
                                                       nullptr, announcedResponseLimit());
        if (r.err && ctx.done()) {
            return interrupted(r.err.is(ErrorKind::Cancelled) || r.err.is(ErrorKind::Deadline)
                                   ? r.err
                                   : c.makeInterruptErrorCausedBy(ctx.err(), false, r.err));
        }
        if (r.err) return r.err;
        abyResponse = std::move(r.abyResponseMsg);
    }
    Result<std::vector<ByteView>> aParcels =
        takeResponse(std::move(abyResponse), m_bProcessingBatchRequest ? c.m_keptBatch.takeParcels()
                                                                       : std::vector<ByteView>());
    if (!aParcels) return aParcels.error();
    struct keepParcels {
        NorvexRows& rows;
        std::vector<ByteView>& a;
        ~keepParcels() {
            if (rows.m_bProcessingBatchRequest) rows.con().m_keptBatch.keepParcels(std::move(a));
        }
    } keep{*this, *aParcels};
    if (c.HasDebugLog()) {
        for (size_t i = 0; i < aParcels->size(); ++i) {
            const uint16_t uFlavor = parcelFlavor((*aParcels)[i]);
            debugLog(Sprintf("executeSQLRequest: Parcel %v of %v %v %v", i + 1, aParcels->size(),
                             flavorName(uFlavor), uFlavor));
        }
    }
    // The server may first ask for deferred LOBs and client files.
    Error errFile;
    if (Error err = answerElicitations(ctx, *aParcels, errFile)) return err;
    processEndRequest(*aParcels);
    if (Error err = processResponseBundle(ctx, errFile, *aParcels)) return err;
    // A batch segment's statuses may fill more bundles than the first; a
    // segment whose statements return rows is read by the caller instead.
    if (m_bProcessingBatchRequest && m_metadata.m_aColumnNameFields.empty()) {
        if (Error err = readBatchSegmentStatuses(ctx, *aParcels)) return err;
    }
    if (Error err = fetchMessagesFromResultSet(ctx)) return err;
    if (Error err = warningIsReallyError()) return err;
    // A client file that failed while the server reported success: the
    // server got no data or part of it, so the request did not succeed.
    if (errFile) return errFile;
    if (!m_options.m_sExportPathName.empty()) return exportResultSets(ctx);
    return {};
}

}  // namespace norvex

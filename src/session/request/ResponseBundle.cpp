// The head of a response bundle: the statement's outcome parcel, its
// metadata and the position of its first record; batch statement errors;
// the Continue request that fetches the next bundle.
#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>

#include "base/Log.h"
#include "base/TraceScope.h"
#include "exchange/NetworkIO.h"
#include "exchange/ParcelProcessing.h"
#include "session/connection/NorvexConnection.h"
#include "session/escape/EscapeText.h"
#include "session/results/NorvexRows.h"
#include "wire/CookedTypes.h"
#include "wire/DriverErrorCodes.h"
#include "wire/NameTables.h"

namespace norvex {

void NorvexRows::storeHead(uint32_t uStatement, uint16_t uActivityType, uint64_t uActivityCount,
                           uint16_t uWarningCode, std::string sRawWarningMsg,
                           std::string sWarningMsg) {
    m_uStatementNumber = uStatement;
    m_uActivityType = uActivityType;
    m_uActivityCount = uActivityCount;
    m_uWarningCode = uWarningCode;
    m_sRawWarningMsg = std::move(sRawWarningMsg);
    m_sWarningMsg = std::move(sWarningMsg);
}

void NorvexRows::storeHead(SuccessParcelInfo& s) {
    storeHead(s.uStatementNumber, s.uActivityType, s.uActivityCount, s.uWarningCode,
              std::move(s.sRawWarningMsg), std::move(s.sWarningMsg));
}

void NorvexRows::storeHead(StatementStatusInfo& s) {
    storeHead(s.uStatementNumber, s.uActivityType, s.uActivityCount, s.uLastWarningCode,
              std::move(s.sRawWarningMsg), std::move(s.sWarningMsg));
}

void NorvexRows::processEndRequest(const std::vector<ByteView>& aParcels) {
    processEndRequest(
        std::ranges::any_of(aParcels, [](ByteView p) { return parcelFlavor(p) == PCLENDREQUEST; }));
}

void NorvexRows::processEndRequest(bool bEndRequest) {
    TraceScope trace(
        con().HasTraceLog(), LogProduct{LOG_PRODUCT_DRIVER},
        [&] { return Sprintf("> enter processEndRequest %v", String()); }, TraceScope::atExit,
        [&] { return Sprintf("< leave processEndRequest %v", String()); });
    if (!keepResponse() && bEndRequest) spoolReleased();
}

Error NorvexRows::processResponseBundle(const Context& ctx, const Error& errCause,
                                        const std::vector<ByteView>& aParcels) {
    norvexConnection& c = con();
    TraceScope trace(c.HasTraceLog(), LogProduct{LOG_PRODUCT_DRIVER},
                     [&] { return Sprintf("> enter processResponseBundle %v", String()); });
    const auto leave = [&](Error err) {
        return trace.leave(std::move(err), [&](const Error& e) {
            return Sprintf("< leave processResponseBundle %v %v", String(), e);
        });
    };
    const bool bExport = c.m_params.isExportSession();
    if (!bExport) {
        m_metadata.clear();
    }
    if (m_options.m_bFakeResultSets) m_state = resultSetState::SynthesisedRowDue;
    if (m_bProcessingBatchRequest &&
        std::ranges::any_of(aParcels, [](ByteView p) { return parcelFlavor(p) == PCLSTMTERROR; })) {
        return leave(gatherBatchStatementErrors(aParcels));
    }

    // The statement's head.
    const uint16_t uHead = aParcels.empty() ? 0 : parcelFlavor(aParcels[0]);
    Error errHead;
    switch (uHead) {
        case PCLSUCCESS: {
            SuccessParcelInfo s = processSuccessParcel(c, aParcels[0]);
            if (s.err) return leave(s.err);
            storeHead(s);
            break;
        }
        case PCLSTMTSTATUS: {
            StatementStatusInfo s = processStatementStatusParcel(c, aParcels[0]);
            if (s.bMalformed) return leave(s.err);
            storeHead(s);
            errHead = s.err;
            break;
        }
        case PCLFAILURE:
        case PCLERROR: {
            if (m_bProcessingBatchRequest) {
                ErrorParcelDetails d = retrieveErrorParcelDetails(c, aParcels[0]);
                if (d.err) return leave(d.err);
                noteBatchStatementError(d);
            }
            ErrorParcelOutcome o = processErrorParcel(c, errCause, aParcels[0]);
            m_uWarningCode = o.uWarningCode;
            m_sRawWarningMsg = std::move(o.sRawWarningMsg);
            m_sWarningMsg = std::move(o.sWarningMsg);
            spoolReleased();
            return leave(o.err);
        }
        default:
            return leave(c.makeDriverError(
                {}, "The Norvex Database provided unexpected response parcel %v %v",
                flavorName(uHead), uHead));
    }

    // The metadata behind the head. A non-successful statement status still
    // has its metadata read; its error is the one returned.
    Error errMeta = readStatementMetadata(ctx, aParcels, bExport);
    return leave(errHead ? concatErrors(errHead, "Followed by ", errMeta) : errMeta);
}

Error NorvexRows::readStatementMetadata(const Context& ctx, const std::vector<ByteView>& aParcels,
                                        bool bExport) {
    // A ResultSet marker is passed over.
    size_t iStart = 0;
    if (aParcels.size() > 1 && parcelFlavor(aParcels[1]) == PCLRESULTSET) iStart = 1;
    const auto at = [&](size_t i) {
        return iStart + i < aParcels.size() ? aParcels[iStart + i] : ByteView();
    };
    const uint16_t f1 = parcelFlavor(at(1)), f2 = parcelFlavor(at(2));
    switch (f1) {
        case PCLENDREQUEST:
            // A statement without result rows: the rows end here.
            m_abyCurrentParcelHeader = at(1);
            return {};
        case PCLENDSTATEMENT:
            m_abyCurrentParcelHeader = at(1);
            return {};
        case PCLDATAINFO:
        case PCLDATAINFOX:
            if (Error err = parseDataInfoParcel(f1, at(1))) return err;
            m_abyCurrentParcelHeader = at(1);
            return fetchNextParcel(ctx);
        case PCLPREPINFO:
        case PCLPREPINFOX:
            if (Error err = parsePrepInfoParcel(f1, at(1))) return err;
            m_abyCurrentParcelHeader = (f2 == PCLDATAINFO || f2 == PCLDATAINFOX) ? at(2) : at(1);
            return fetchNextParcel(ctx);
        case PCLSTATEMENTINFO:
            if (f2 == PCLSTATEMENTINFOEND) {
                if (Error err = parseStatementInfoParcel(at(1))) return err;
                m_abyCurrentParcelHeader = at(2);
                return fetchNextParcel(ctx);
            }
            break;
        default:
            break;
    }
    if (bExport) {
        m_abyCurrentParcelHeader = at(0);
        return fetchNextParcel(ctx);
    }
    return con().makeDriverError(
        {}, "The Norvex Database provided unexpected metadata parcel %v %v", flavorName(f1), f1);
}

Error NorvexRows::gatherBatchStatementErrors(const std::vector<ByteView>& aParcels) {
    norvexConnection& c = con();
    TraceScope trace(c.HasTraceLog(), LogProduct{LOG_PRODUCT_DRIVER},
                     [&] { return Sprintf("> enter gatherBatchStatementErrors %v", String()); });
    const auto leave = [&](Error err) {
        return trace.leave(std::move(err), [&](const Error& e) {
            return Sprintf("< leave gatherBatchStatementErrors %v %v", String(), e);
        });
    };
    Error errResult;
    for (ByteView p : aParcels) {
        switch (parcelFlavor(p)) {
            case PCLSUCCESS:
                if (m_uStatementNumber == 0) {
                    SuccessParcelInfo s = processSuccessParcel(c, p);
                    if (s.err) return leave(s.err);
                    storeHead(s);
                }
                break;
            case PCLSTMTERROR: {
                ErrorParcelDetails d = retrieveErrorParcelDetails(c, p);
                if (d.err) return leave(d.err);
                noteBatchStatementError(d);
                break;
            }
            case PCLSTMTSTATUS:
                if (m_uStatementNumber == 0) {
                    StatementStatusInfo s = processStatementStatusParcel(c, p);
                    if (s.bMalformed) return leave(s.err);
                    storeHead(s);
                    errResult = s.err;
                }
                break;
            default:
                break;
        }
    }
    return leave(errResult);
}

Error NorvexRows::readBatchSegmentStatuses(const Context& ctx,
                                           const std::vector<ByteView>& aParcels) {
    norvexConnection& c = con();
    uint64_t uRows = 0;
    uint32_t uLastStatement = 0;  // statuses arrive in statement order
    TraceScope trace(c.HasTraceLog(), LogProduct{LOG_PRODUCT_DRIVER},
                     [&] { return Sprintf("> enter readBatchSegmentStatuses %v", String()); });
    const auto read = [&](uint32_t uStatement) {
        if (uStatement <= m_uBatchSegmentRowCount)
            uLastStatement = std::max(uLastStatement, uStatement);
    };
    Error errStatus;        // the first statement status that was not successful
    Error errEnd;           // a broken parcel, or the Failure that ended the response
    bool bFailure = false;  // the server ended the segment with a Failure
    bool bEnd = false;
    ByteView abyEnd;
    // Takes one parcel; false once the response has ended.
    const auto take = [&](ByteView p) {
        switch (parcelFlavor(p)) {
            case PCLSUCCESS: {
                SuccessParcelInfo s = processSuccessParcel(c, p);
                if (s.err) {
                    errEnd = s.err;
                    return false;
                }
                read(s.uStatementNumber);
                uRows += s.uActivityCount;
                return true;
            }
            case PCLSTMTSTATUS: {
                StatementStatusInfo s = processStatementStatusParcel(c, p);
                if (s.bMalformed) {
                    errEnd = s.err;
                    return false;
                }
                read(s.uStatementNumber);
                uRows += s.uActivityCount;
                if (s.err && !errStatus) errStatus = s.err;
                return true;
            }
            case PCLSTMTERROR: {
                ErrorParcelDetails d = retrieveErrorParcelDetails(c, p);
                if (d.err) {
                    errEnd = d.err;
                    return false;
                }
                read(d.uStatementNumber);
                noteBatchStatementError(d);
                return true;
            }
            case PCLFAILURE:
            case PCLERROR: {
                // The server ended the request here: the segment failed.
                ErrorParcelDetails d = retrieveErrorParcelDetails(c, p);
                if (d.err) {
                    errEnd = d.err;
                    return false;
                }
                noteBatchStatementError(d);
                bFailure = true;
                ErrorParcelOutcome o = processErrorParcel(c, Error(), p);
                errEnd = o.err ? o.err
                               : c.makeDriverError({},
                                                   "The Norvex Database ended a batch "
                                                   "request with %v %v",
                                                   flavorName(parcelFlavor(p)), parcelFlavor(p));
                spoolReleased();
                return false;
            }
            case PCLENDREQUEST:
                bEnd = true;
                abyEnd = p;
                return false;
            default:
                break;
        }
        return true;  // EndStatement and the like
    };
    // bCut: the reading stopped before the response's end. The server ran
    // the segment (its head was read), so what was read of it stands.
    const auto leave = [&](Error err, bool bCut) {
        if (bCut) m_uSegmentStatusesRead = uLastStatement;
        m_uActivityCount = uRows;
        return trace.leave(std::move(err), [&](const Error& e) {
            return Sprintf("< leave readBatchSegmentStatuses %v uRows=%v %v", String(), uRows, e);
        });
    };
    ByteView abyLast;
    for (ByteView p : aParcels) {
        abyLast = p;
        if (!take(p)) break;
    }
    // The rest of the response comes with Continue requests, one bundle each;
    // the next segment is sent only once this one's outcome is read whole.
    while (!bEnd && !errEnd) {
        m_abyCurrentParcelHeader = abyLast;  // the bundle's last parcel: used up
        if (Error err = fetchNextParcel(ctx)) {
            // The server's Failure as the Continue's answer ended the segment
            // as one in its bundle does; any other error cut the reading.
            const bool bFailed = err.kind() == ErrorKind::Database;
            if (bFailed) spoolReleased();
            return leave(err, !bFailed);
        }
        if (Error err = forEachParcel(m_abyCurrentParcelHeader, [&](ByteView p) {
                abyLast = p;
                return take(p);
            })) {
            return leave(c.makeDriverError(err, "The Norvex Database sent a malformed response"),
                         true);
        }
    }
    // Nothing of the response is left to read: the rows end at its EndRequest.
    m_abyCurrentParcelHeader = abyEnd;
    if (errEnd) return leave(errEnd, !bFailure);
    return leave(errStatus, false);
}

void NorvexRows::noteBatchStatementError(const ErrorParcelDetails& d) {
    // Statement 0 names no row: the failure is the segment's, and the rows
    // of the segment are reported as not executed.
    if (d.uStatementNumber == 0) return;
    // A statement the segment does not have: the server's word alone would
    // otherwise size the map.
    if (d.uStatementNumber > m_uBatchSegmentRowCount) return;
    m_batchStatementErrorMap[m_uBatchSegmentStartRow + d.uStatementNumber] = {d.uErrorCode,
                                                                              d.sErrorMsg};
}

Error NorvexRows::generateBatchErrors(uint32_t uFirst, uint32_t uLast, const Error& errBase) {
    Error err;
    if (!m_options.m_bTryParaLoad) {
        err = con().makeDriverErrorCode(
            errBase, DRIVER_ERROR_BATCH_FAILURE,
            "A failure occurred while executing rows %v through %v of a batch request. Details of "
            "the failure can be found in the error string that is accessible using the escape "
            "functions {fn norvex_nativesql}{fn norvex_get_errors}.",
            uFirst, uLast);
    }
    if (uFirst <= uLast) m_aNotExecutedRows.emplace_back(uFirst, uLast);
    return err;
}

Error NorvexRows::fetchNextParcel(const Context& ctxCaller) {
    norvexConnection& c = con();
    TraceScope scope(
        c.HasTraceLog(), LogProduct{LOG_PRODUCT_DRIVER},
        [&] { return Sprintf("> enter fetchNextParcel %v", String()); }, TraceScope::atExit,
        [&] { return Sprintf("< leave fetchNextParcel %v", String()); });
    if (!m_abyCurrentParcelHeader.empty()) {
        const uint32_t uLength = soundParcelLength(m_abyCurrentParcelHeader);
        if (uLength == 0) {
            return c.makeDriverError(readParcelHeader(m_abyCurrentParcelHeader).error(),
                                     "The Norvex Database sent a malformed parcel");
        }
        if (uLength < m_abyCurrentParcelHeader.size()) {
            m_abyCurrentParcelHeader = m_abyCurrentParcelHeader.subspan(uLength);
            return {};
        }
    }
    std::vector<uint8_t> abyLimit(4);
    putUint32BE(abyLimit.data(), m_uResponseLimit);
    const std::vector<uint8_t> abyParcel =
        makeParcel(keepResponse() ? PCLBIGKEEPRESP : PCLBIGRESP, {abyLimit});
    const std::vector<uint8_t> abyMessage =
        makeMessage(c, MESSAGE_CLASS_REQUEST, MESSAGE_KIND_CONTINUE, m_uRequestNumber, {abyParcel});
    // A Continue waits on the server like the request itself: its timeout
    // or a cancel ends the wait, with an Abort.
    // Within newNorvexRows the request's own deadline comes first.
    std::optional<std::pair<Context, std::function<void()>>> timeout;
    if (m_options.m_uRequestTimeout > 0) {
        timeout.emplace(ctxCaller.withTimeout(std::chrono::seconds(m_options.m_uRequestTimeout)));
    }
    const Context& ctx = timeout ? timeout->first : ctxCaller;
    // The current bundle is used up (a record in it has been copied out):
    // its storage takes the next one, so one bundle is held, not two.
    ExchangeResult r = socketSendAndReceiveContext(c, c.m_socket, ctx, abyMessage, ctx.canEnd(),
                                                   false, &m_abyResponse, m_uResponseLimit);
    // Once its storage was taken, nothing of the old bundle is left to read.
    if (m_abyResponse.empty()) m_abyCurrentParcelHeader = {};
    const Error errCtx = ctx.err();
    if (timeout) timeout->second();
    noteAbort(r.bAbortSent, r.bAnswered);
    if (r.err) return r.err;
    if (r.bAbortSent && !r.bAnswered) return c.makeInterruptError(errCtx, true);
    if (Error err = processMessageSuccessOrError(c, r.abyResponseMsg, false)) return err;
    // The bundle's parcels are walked in place from the current position.
    Result<bundleOutline> bundle = takeBundle(std::move(r.abyResponseMsg));
    if (!bundle) return bundle.error();
    if (bundle->nParcels == 0) {
        return c.makeDriverError(Error(),
                                 "The Norvex Database sent a response without parcels "
                                 "to a Continue request");
    }
    if (c.HasDebugLog()) {
        size_t i = 0;
        (void)forEachParcel(m_abyCurrentParcelHeader, [&](ByteView p) {
            const uint16_t uFlavor = parcelFlavor(p);
            debugLog(Sprintf("fetchNextParcel: Parcel %v of %v %v %v", ++i, bundle->nParcels,
                             flavorName(uFlavor), uFlavor));
            return true;
        });
    }
    processEndRequest(bundle->bEndRequest);
    return {};
}

Error NorvexRows::fetchMessagesFromResultSet(const Context& ctx) {
    norvexConnection& c = con();
    TraceScope trace(
        c.HasTraceLog(), LogProduct{LOG_PRODUCT_DRIVER},
        [&] { return Sprintf("> enter fetchMessagesFromResultSet %v", String()); },
        TraceScope::atExit,
        [&] { return Sprintf("< leave fetchMessagesFromResultSet %v", String()); });
    const bool bIsMessagesResultSet =
        messagesResultSet(m_uActivityType) && m_metadata.m_aColumnNameFields.size() == 1;
    if (c.HasDebugLog()) {
        debugLog(Sprintf("fetchMessagesFromResultSet: %v bIsMessagesResultSet=%v", String(),
                         bIsMessagesResultSet));
    }
    Error err;
    if (bIsMessagesResultSet) {
        const auto append = [this](std::string_view s) {
            s = trimUnicodeSpace(s);
            if (s.empty()) return;
            if (!m_sWarningMsg.empty()) m_sWarningMsg += "\n";
            m_sWarningMsg += s;
        };
        const auto tooLong = [&] {
            return c.makeDriverError({},
                                     "The Norvex Database sent a messages result set of more "
                                     "than %v bytes",
                                     MAX_MESSAGES_BYTES);
        };
        append(m_metadata.columnName(0));
        // The real records, also when synthesised result sets are on.
        std::vector<HostValue> row(1);
        for (;;) {
            Result<bool> bRow = nextRow(ctx, row, true);
            if (!bRow) {
                err = bRow.error();
                break;
            }
            if (!*bRow) break;
            append(row[0].kind() == HostKind::Value ? row[0].value().String() : row[0].toString());
            if (m_sWarningMsg.size() > MAX_MESSAGES_BYTES) {
                err = tooLong();
                break;
            }
        }
        if (c.HasDebugLog()) {
            debugLog(Sprintf("fetchMessagesFromResultSet: %v code=%v msg=%v", String(),
                             m_uWarningCode, m_sWarningMsg));
        }
    }
    return err;
}

}  // namespace norvex

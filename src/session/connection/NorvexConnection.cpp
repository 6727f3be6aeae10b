#include "session/connection/NorvexConnection.h"

#include <chrono>

#include "base/TraceScope.h"
#include "exchange/NetworkIO.h"
#include "exchange/ParcelProcessing.h"
#include "security/facade/QvgssStatus.h"
#include "wire/ParcelFlavors.h"
#include "wire/WireProtocol.h"

namespace norvex {

std::vector<uint8_t> makeLogoffParcel() { return makeParcel(PCLLOGOFF); }

Error facadeStatusError(const WireSession& con, std::string_view sOperation,
                        const QvgssStatus& status) {
    if (status.Err) return status.Err;
    return con.makeDriverError({}, "%v failed: %v", sOperation, formatQvgssStatusErrOnly(status));
}

Error norvexConnection::closedError() const { return makeDriverError({}, "Connection is closed"); }

Error norvexConnection::Ping(const Context& ctx) {
    Error err;
    TraceScope trace(
        HasTraceLog(), LogProduct{LOG_PRODUCT_DRIVER},
        [&] { return Sprintf("> enter Pinger.Ping %v", String()); }, TraceScope::atExit,
        [&] { return Sprintf("< leave Pinger.Ping %v %v", String(), err); });
    err = isClosed() ? closedError()
                     : executeSessionCommand(ctx, "{fn norvex_bypass_tx_commands}--ping");
    return trace.leave(std::move(err));
}

int32_t norvexConnection::registerDeferredLob(SharedBytes abyValue) {
    int32_t nToken = 0;
    TraceScope trace(
        HasTraceLog(), LogProduct{LOG_PRODUCT_DRIVER},
        [&] { return Sprintf("> enter registerDeferredLob %v", String()); }, TraceScope::atExit,
        [&] { return Sprintf("< leave registerDeferredLob %v token=%v", String(), nToken); });
    {
        std::lock_guard<std::mutex> lock(m_mutexDeferredLobs);
        // A signed 32-bit counter that wraps.
        m_nDeferredLobToken = int32_t(uint32_t(m_nDeferredLobToken) + 1);
        nToken = m_nDeferredLobToken;
        m_mapDeferredLobs[nToken] = std::move(abyValue);
    }
    return nToken;
}

int32_t norvexConnection::reserveDeferredLobTokens(uint32_t nTokens) {
    std::lock_guard<std::mutex> lock(m_mutexDeferredLobs);
    const int32_t nFirst = int32_t(uint32_t(m_nDeferredLobToken) + 1);
    m_nDeferredLobToken = int32_t(uint32_t(m_nDeferredLobToken) + nTokens);
    return nFirst;
}

void norvexConnection::registerDeferredLobAt(int32_t nToken, SharedBytes abyValue) {
    TraceScope trace(
        HasTraceLog(), LogProduct{LOG_PRODUCT_DRIVER},
        [&] { return Sprintf("> enter registerDeferredLob %v", String()); }, TraceScope::atExit,
        [&] { return Sprintf("< leave registerDeferredLob %v token=%v", String(), nToken); });
    std::lock_guard<std::mutex> lock(m_mutexDeferredLobs);
    m_mapDeferredLobs[nToken] = std::move(abyValue);
}

std::optional<SharedBytes> norvexConnection::unRegisterDeferredLob(int32_t nToken) {
    TraceScope trace(
        HasTraceLog(), LogProduct{LOG_PRODUCT_DRIVER},
        [&] { return Sprintf("> enter unRegisterDeferredLob %v token=%v", String(), nToken); },
        TraceScope::atExit,
        [&] { return Sprintf("< leave unRegisterDeferredLob %v token=%v", String(), nToken); });
    std::optional<SharedBytes> aby;
    {
        std::lock_guard<std::mutex> lock(m_mutexDeferredLobs);
        auto it = m_mapDeferredLobs.find(nToken);
        if (it != m_mapDeferredLobs.end()) {
            aby = std::move(it->second);
            m_mapDeferredLobs.erase(it);
        }
    }
    return aby;
}

void norvexConnection::freeGssMemory(Error& err) {
    TraceScope trace(
        HasTraceLog(), LogProduct{LOG_PRODUCT_DRIVER},
        [&] { return Sprintf("> enter freeGssMemory %v", String()); }, TraceScope::atExit,
        [&] { return Sprintf("< leave freeGssMemory %v", String()); });
    if (m_pSecurity) {
        const QvgssStatus st = m_pSecurity->GssTerm();
        if (st.Major == GSS_S_COMPLETE) {
            if (HasDebugLog()) debugLog("GssTerm SUCCESS");
        } else {
            Error errTerm = facadeStatusError(*this, "GssTerm", st);
            if (!err) err = errTerm;
            if (HasDebugLog()) debugLog(Sprintf("Failure freeing GSS memory: %v", errTerm));
        }
    }
}

Error norvexConnection::closeBulkManagers(const Context& ctx) {
    Error errBulk;
    // A manager's close may reach this map again (an export forgets its own
    // entry): each round walks the entries taken out of the map, never the
    // map the closes change, and a manager added meanwhile is closed in the
    // next round.
    while (!m_mapRequestToManager.empty()) {
        std::map<std::string, BulkManagerEntry> mapSnapshot;
        mapSnapshot.swap(m_mapRequestToManager);
        for (const auto& [sKey, entry] : mapSnapshot) {
            if (HasDebugLog()) debugLog(Sprintf("found in con.m_mapRequestToManager key=%v", sKey));
            if (entry.pParaLoad) {
                paraLoadManager* pLoad = entry.pParaLoad->Value();
                if (pLoad->paraloading()) {
                    errBulk = concatErrors(errBulk, "Followed by ", pLoad->rollbackParaLoad(ctx));
                }
                errBulk = concatErrors(errBulk, "Followed by ", pLoad->closeParaLoad(ctx));
            } else if (entry.pParaExport) {
                errBulk = concatErrors(errBulk, "Followed by ",
                                       entry.pParaExport->Value()->closeParaExport(ctx));
            }
            if (HasDebugLog())
                debugLog(Sprintf("delete from con.m_mapRequestToManager key=%v", sKey));
        }
    }
    return errBulk;
}

std::chrono::seconds norvexConnection::logoffBound() const {
    if (m_params.M_uRequestTimeout > 0) return std::chrono::seconds(m_params.M_uRequestTimeout);
    if (m_params.M_uLogonTimeout > 0) return std::chrono::seconds(m_params.M_uLogonTimeout);
    return LOGOFF_DEFAULT_BOUND;
}

Error norvexConnection::Close(const Context& ctxEnd) {
    Error err;
    TraceScope trace(
        HasTraceLog(), LogProduct{LOG_PRODUCT_DRIVER},
        [&] { return Sprintf("> enter Conn.Close %v", String()); }, TraceScope::atExit,
        [&] { return Sprintf("< leave Conn.Close %v %v", String(), err); });
    if (!m_socket) {
        if (HasDebugLog()) debugLog(Sprintf("Conn.Close: Socket is already closed %v", String()));
    } else if (!m_bLoggedOn) {
        if (HasDebugLog())
            debugLog(Sprintf("Conn.Close: Session is already logged off %v", String()));
        alwaysCloseSocket(*this, &err);
    } else {
        m_bLoggedOn = false;
        // A server that stops reading or never answers does not hold the
        // close: the bulk managers' ends, their sessions' Logoffs and this
        // session's own Logoff share one bound, and the socket is closed
        // below whatever came of them.
        const auto [ctx, cancel] = ctxEnd.withTimeout(logoffBound());
        const Error errBulk = closeBulkManagers(ctx);
        // The exchange may drop m_socket on a lost connection: hold our own reference.
        const std::shared_ptr<Socket> socket = m_socket;
        Error errLogoff;
        if (socket) {
            const std::vector<uint8_t> abyLogoff = makeLogoffParcel();
            const std::vector<uint8_t> abyMsg =
                makeMessage(*this, MESSAGE_CLASS_REQUEST, MESSAGE_KIND_LOGOFF,
                            MESSAGE_NEXT_REQUEST_NUMBER, {ByteView(abyLogoff)});
            ExchangeResult res =
                socketSendAndReceiveContext(*this, socket, ctx, abyMsg, false, false);
            errLogoff =
                res.err ? res.err : processMessageSuccessOrError(*this, res.abyResponseMsg, true);
        } else {
            // A bulk manager's shutdown lost the connection.
            errLogoff = closedError();
        }
        cancel();
        err = concatErrors(errBulk, "Followed by ", errLogoff);
        freeGssMemory(err);
        alwaysCloseSocket(*this, &err);
    }
    m_keptBatch.release();
    return trace.leave(std::move(err));
}

void norvexConnection::sendLogoff(const Context& ctx) {
    m_logoff = {};
    if (!m_socket || !m_bLoggedOn) return;
    TraceScope trace(
        HasTraceLog(), LogProduct{LOG_PRODUCT_DRIVER},
        [&] { return Sprintf("> enter Conn.sendLogoff %v", String()); }, TraceScope::atExit,
        [&] { return Sprintf("< leave Conn.sendLogoff %v %v", String(), m_logoff.err); });
    m_bLoggedOn = false;
    m_logoff.err = closeBulkManagers(ctx);
    if (const std::shared_ptr<Socket> socket = m_socket) {
        const std::vector<uint8_t> abyLogoff = makeLogoffParcel();
        const std::vector<uint8_t> abyMsg =
            makeMessage(*this, MESSAGE_CLASS_REQUEST, MESSAGE_KIND_LOGOFF,
                        MESSAGE_NEXT_REQUEST_NUMBER, {ByteView(abyLogoff)});
        Error err = socketSendMessageContext(*this, socket, ctx, abyMsg);
        m_logoff.bSent = !err;
        m_logoff.err = concatErrors(m_logoff.err, "Followed by ", err);
    } else {
        // A bulk manager's shutdown lost the connection.
        m_logoff.err = concatErrors(m_logoff.err, "Followed by ", closedError());
    }
}

Error norvexConnection::closeAfterLogoff(const Context& ctx) {
    LogoffSent logoff = std::exchange(m_logoff, {});
    if (!logoff.bSent && !logoff.err) return Close();
    Error err = logoff.err;
    TraceScope trace(
        HasTraceLog(), LogProduct{LOG_PRODUCT_DRIVER},
        [&] { return Sprintf("> enter Conn.closeAfterLogoff %v", String()); }, TraceScope::atExit,
        [&] { return Sprintf("< leave Conn.closeAfterLogoff %v %v", String(), err); });
    if (const std::shared_ptr<Socket> socket = m_socket; socket && logoff.bSent) {
        Result<std::vector<uint8_t>> reply = socketReceiveMessageContext(*this, socket, ctx);
        err =
            concatErrors(err, "Followed by ",
                         reply ? processMessageSuccessOrError(*this, *reply, true) : reply.error());
    }
    freeGssMemory(err);
    alwaysCloseSocket(*this, &err);
    m_keptBatch.release();
    return trace.leave(std::move(err));
}

}  // namespace norvex

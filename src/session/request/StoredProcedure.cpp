// Requests that create or replace a stored procedure: the source text goes
// in pieces, each in a Start request of its own that names its place in the
// sequence and whether it is the last.
#include "base/Log.h"
#include "base/TraceScope.h"
#include "base/Util.h"
#include "exchange/NetworkIO.h"
#include "session/connection/NorvexConnection.h"
#include "session/escape/EscapeText.h"
#include "session/results/NorvexRows.h"
#include "wire/NameTables.h"

namespace norvex {

namespace {

// A piece ends past this offset ...
constexpr size_t QSR_PIECE_SIZE = 999496;
// ... while more than this many bytes remain; the rest is the last piece.
constexpr size_t QSR_LAST_PIECE_MAX = 999500;

// The length of the next piece from uOffset: never ends inside a UTF-8
// character, never reaches past the text. Sets bLast when it is the rest.
size_t nextPieceLength(std::string_view s, size_t uOffset, bool& bLast) {
    const size_t uRemaining = s.size() - uOffset;
    if (uRemaining <= QSR_LAST_PIECE_MAX) {
        bLast = true;
        return uRemaining;
    }
    bLast = false;
    size_t uEnd = uOffset + QSR_PIECE_SIZE;
    while (uEnd < s.size() && (static_cast<uint8_t>(s[uEnd]) & 0xC0) == 0x80) ++uEnd;
    return uEnd - uOffset;
}

// The white space of the pattern "\s".
bool isSplitSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

}  // namespace

bool NorvexRows::isCreateProcedure() const {
    bool bReturn = false;
    TraceScope trace(
        con().HasTraceLog(), LogProduct{LOG_PRODUCT_DRIVER},
        [&] { return Sprintf("> enter isCreateProcedure %v", String()); }, TraceScope::atExit,
        [&] { return Sprintf("< leave isCreateProcedure bReturn=%v %v", bReturn, String()); });
    // The text split at runs of white space ("\s+": blank, tab, line feed,
    // form feed, carriage return) into at most three pieces has three: a
    // first word, a run, a second word and a run, whatever follows. A text
    // that starts with white space has an empty first piece.
    const std::string_view s = m_options.m_sNativeSQL;
    size_t i = 0;
    const auto word = [&] {
        const size_t uStart = i;
        while (i < s.size() && !isSplitSpace(s[i])) ++i;
        return s.substr(uStart, i - uStart);
    };
    const auto run = [&] {
        const size_t uStart = i;
        while (i < s.size() && isSplitSpace(s[i])) ++i;
        return i > uStart;
    };
    const std::string_view sFirst = word();
    if ((equalFoldASCII(sFirst, "CREATE") || equalFoldASCII(sFirst, "REPLACE")) && run()) {
        bReturn = equalFoldASCII(word(), "PROCEDURE") && run();
    }
    return bReturn;
}

std::vector<uint8_t> NorvexRows::composeQSRStartRequestMessage(std::string_view sQSRBuffer,
                                                               uint16_t uQSRSequenceNumber,
                                                               bool bLastPass, bool bForceAPH) {
    const uint8_t abyQSR[3] = {uint8_t(uQSRSequenceNumber >> 8), uint8_t(uQSRSequenceNumber),
                               uint8_t(bLastPass ? 1 : 0)};
    std::vector<std::vector<uint8_t>> aabyParcels;
    aabyParcels.push_back(makeParcelEx(bForceAPH, PCLMULTIQSR, {ByteView(abyQSR, 3)}));
    const bool bFirst = uQSRSequenceNumber == 1;
    if (bFirst) {
        m_options.m_byRPO = 'E';
        const std::vector<uint8_t> abyOptions = composeOptionsParcel();
        aabyParcels.push_back(makeParcel(PCLOPTIONS, {abyOptions}));
    }
    aabyParcels.push_back(makeParcel(PCLINDICREQ, {bytesOfText(sQSRBuffer)}));
    if (bFirst) {
        const uint8_t abySP[2] = {'N', uint8_t(con().m_params.M_bSaveSPL ? 'Y' : 'N')};
        aabyParcels.push_back(makeParcel(PCLSPOPTIONS, {ByteView(abySP, 2)}));
    }
    std::vector<uint8_t> abyLimit(4);
    putUint32BE(abyLimit.data(), m_uResponseLimit);
    aabyParcels.push_back(makeParcel(PCLBIGRESP, {abyLimit}));
    std::vector<ByteView> aViews(aabyParcels.begin(), aabyParcels.end());
    return makeMessage(con(), MESSAGE_CLASS_REQUEST, MESSAGE_KIND_START,
                       MESSAGE_NEXT_REQUEST_NUMBER, std::span<const ByteView>(aViews));
}

Error NorvexRows::executeCreateProcedure(const Context& ctx) {
    norvexConnection& c = con();
    TraceScope scope(
        c.HasTraceLog(), LogProduct{LOG_PRODUCT_DRIVER},
        [&] { return Sprintf("> enter executeCreateProcedure %v", String()); }, TraceScope::atExit,
        [&] { return Sprintf("< leave executeCreateProcedure %v", String()); });
    const std::string_view sText = m_options.m_sNativeSQL;
    // A text too long for the 4-byte parcel header sends every piece's
    // MultiQSR parcel with the 8-byte one.
    const bool bForceAPH = parcelNeedsLongHeader(sText.size());
    size_t uOffset = 0;
    uint16_t uSequence = 1;
    for (bool bLast = false; !bLast;) {
        const size_t uLength = nextPieceLength(sText, uOffset, bLast);
        if (ctx.done()) {
            Error err = c.makeInterruptError(ctx.err(), false);
            if (uSequence > 1) {
                // Close the sequence towards the server with an empty last
                // piece, bounded as a close is: the request has ended.
                const std::vector<uint8_t> abyClose =
                    composeQSRStartRequestMessage({}, uSequence, true, bForceAPH);
                const auto [ctxClose, cancel] = Context::background().withTimeout(c.logoffBound());
                ExchangeResult r = socketSendAndReceiveContext(
                    c, c.m_socket, ctxClose, abyClose, false, false, nullptr, m_uResponseLimit);
                cancel();
                err = concatErrors(err, "Followed by ", r.err);
            }
            return err;
        }
        const std::vector<uint8_t> abyMessage = composeQSRStartRequestMessage(
            sText.substr(uOffset, uLength), uSequence, bLast, bForceAPH);
        ExchangeResult r = socketSendAndReceiveContext(c, c.m_socket, ctx, abyMessage, ctx.canEnd(),
                                                       false, nullptr, m_uResponseLimit);
        noteAbort(r.bAbortSent, r.bAnswered);
        if (r.err) return r.err;
        // The Abort's reply came before the piece's answer: interrupted.
        if (r.bAbortSent && !r.bAnswered) return c.makeInterruptError(ctx.err(), true);
        Result<std::vector<ByteView>> aParcels = takeResponse(std::move(r.abyResponseMsg));
        if (!aParcels) return aParcels.error();
        if (c.HasDebugLog()) {
            for (size_t i = 0; i < aParcels->size(); ++i) {
                const uint16_t uFlavor = parcelFlavor((*aParcels)[i]);
                debugLog(Sprintf("executeCreateProcedure: Parcel %v of %v %v %v", i + 1,
                                 aParcels->size(), flavorName(uFlavor), uFlavor));
            }
        }
        // The server may ask for the procedure's source files.
        Error errFile;
        if (Error err = answerElicitations(ctx, *aParcels, errFile)) return err;
        if (bLast) {
            for (ByteView p : *aParcels) {
                if (parcelFlavor(p) == PCLENDREQUEST) spoolReleased();
            }
        }
        if (Error err = processResponseBundle(ctx, errFile, *aParcels)) return err;
        if (Error err = fetchMessagesFromResultSet(ctx)) return err;
        if (Error err = warningIsReallyError()) return err;
        // The server reported success without the file's data.
        if (errFile) return errFile;
        uOffset += uLength;
        ++uSequence;
    }
    return {};
}

}  // namespace norvex

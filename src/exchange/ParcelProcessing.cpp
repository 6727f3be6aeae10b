/*
 * Turns the outcome parcels that follow a server message header into plain result structs, driver
 * errors or stored session values. The parcel operations first obtain a checked body from one
 * shared helper, then compare its size with their fixed fields and only then read big-endian
 * values at fixed offsets. Failures travel in the returned error or the struct's err field, so a
 * caller must look there before using the other fields. The whole-message entry point reads the
 * first parcel's flavor and hands the same bytes to the matching parcel operation. The logon
 * sequence and security policy operations also write to the session, and do so only after their
 * length checks pass.
 */
#include "exchange/ParcelProcessing.h"

#include "base/Log.h"
#include "base/TraceScope.h"
#include "wire/NameTables.h"

namespace norvex {

namespace {

// The checked body of the parcel at the start of abyParcelHeader.
struct ParcelBody {
    // Stays 0 when err is set, because the header could not be read.
    uint16_t uFlavor = 0;
    ByteView aby;
    Error err;
};

// Wraps a header failure in a driver error and otherwise narrows the view to the parcel's own
// body. Callers must test err first: on failure aby is empty and would look like a short parcel.
ParcelBody parcelBodyOf(const WireSession& con, ByteView abyParcelHeader) {
    ParcelBody body;
    Result<ParcelHeader> hdr = readParcelHeader(abyParcelHeader);
    if (!hdr) {
        body.err = con.makeDriverError(hdr.error(), "Malformed parcel");
        return body;
    }
    body.uFlavor = hdr->uFlavor;
    body.aby = parcelBody(abyParcelHeader, *hdr);
    return body;
}

// Builds the shared wording for the length failures below, so that each caller supplies only what
// was short.
Error truncated(const WireSession& con, uint16_t uFlavor, size_t uBodyLength,
                std::string_view sWhat) {
    return con.makeDriverError({}, "Truncated %v parcel (flavor %v, %v-byte body): %v",
                               flavorName(uFlavor), uFlavor, uBodyLength, sWhat);
}

// Copies the bytes into an owned string, so results do not depend on the message buffer. There is
// no bounds check here: the caller must have proved that uOffset + uLength lies within aby.
std::string textAt(ByteView aby, size_t uOffset, size_t uLength) {
    return std::string(reinterpret_cast<const char*>(aby.data() + uOffset), uLength);
}

}  // namespace

std::string formatDatabaseWarning(uint16_t uWarningCode, std::string_view sMessage) {
    return Sprintf("[Norvex Database] [Warning %v] %v", uWarningCode, sMessage);
}

// Body layout: statement number at 0, error code at 4, message length at 6, message text from 8.
// Bytes 2 and 3 are not read. On failure only err is filled in, and the error code stays 0.
ErrorParcelDetails retrieveErrorParcelDetails(const WireSession& con, ByteView abyParcelHeader) {
    ErrorParcelDetails d;
    ParcelBody body = parcelBodyOf(con, abyParcelHeader);
    if (body.err) {
        d.err = body.err;
        return d;
    }
    const ByteView aby = body.aby;
    if (aby.size() < 8) {
        d.err =
            truncated(con, body.uFlavor, aby.size(), "shorter than its 8 bytes of fixed fields");
        return d;
    }
    const size_t uLength = getUint16BE(aby.data() + 6);
    // The 16-bit length was widened to size_t, so the sum cannot wrap. In a 20-byte body a length
    // of 12 passes, as 8 + 12 = 20, while 13 fails. Bytes after the message are ignored.
    if (8 + uLength > aby.size()) {
        d.err =
            truncated(con, body.uFlavor, aby.size(),
                      Sprintf("its message of %v bytes runs past the end of the parcel", uLength));
        return d;
    }
    d.uStatementNumber = getUint16BE(aby.data());
    d.uErrorCode = getUint16BE(aby.data() + 4);
    d.sErrorMsg = textAt(aby, 8, uLength);
    return d;
}

ErrorParcelOutcome processErrorParcel(const WireSession& con, const Error& errCause,
                                      ByteView abyParcelHeader) {
    ErrorParcelOutcome out;
    // The leave text reads out by reference when it is built, so out has to be declared before
    // trace and outlive it.
    TraceScope trace(
        con.HasTraceLog(), LogProduct{LOG_PRODUCT_DRIVER},
        [&] { return Sprintf("> enter processErrorParcel %v", con.String()); }, TraceScope::atExit,
        [&] {
            return Sprintf("< leave processErrorParcel %v uWarningCode=%v %v", con.String(),
                           out.uWarningCode, out.err);
        });
    // Parsing comes before the code comparison, because a truncated parcel has code 0 and must end
    // as a driver error rather than as a database error.
    ErrorParcelDetails d = retrieveErrorParcelDetails(con, abyParcelHeader);
    if (d.err) {
        out.err = d.err;
    } else if (d.uErrorCode == DATABASE_WARNING_CODE_3514 ||
               d.uErrorCode == DATABASE_WARNING_CODE_3747) {
        // For these two codes out.err stays empty and errCause is not used. A caller learns of the
        // warning from uWarningCode, since both texts stay empty when the server sent no message.
        out.uWarningCode = d.uErrorCode;
        out.sRawWarningMsg = d.sErrorMsg;
        if (!d.sErrorMsg.empty()) {
            out.sWarningMsg = formatDatabaseWarning(d.uErrorCode, d.sErrorMsg);
        }
        if (con.HasDebugLog()) {
            debugLog(Sprintf("processErrorParcel %v errorIsReallyWarning %v %v", con.String(),
                             d.uErrorCode, d.sErrorMsg));
        }
    } else {
        // The remaining codes become an error built from the whole parcel, header included, and
        // chained to errCause.
        out.err = con.makeChainedDatabaseError(errCause, abyParcelHeader);
    }
    return trace.leave(std::move(out));
}

// Body layout: statement number at 0, 32-bit activity count at 2, warning code at 6, field count
// at 8, activity type at 10, warning length at 12, warning text from 14. A parcel that fails
// either length check returns with only err set.
SuccessParcelInfo processSuccessParcel(const WireSession& con, ByteView abyParcelHeader) {
    SuccessParcelInfo info;
    ParcelBody body = parcelBodyOf(con, abyParcelHeader);
    if (body.err) {
        info.err = body.err;
        return info;
    }
    const ByteView aby = body.aby;
    if (aby.size() < 14) {
        info.err =
            truncated(con, body.uFlavor, aby.size(), "shorter than its 14 bytes of fixed fields");
        return info;
    }
    const size_t uLength = getUint16BE(aby.data() + 12);
    // With a warning length of 0, a body of exactly 14 bytes passes. A length of 5 needs at least
    // 19 bytes.
    if (14 + uLength > aby.size()) {
        info.err = truncated(
            con, body.uFlavor, aby.size(),
            Sprintf("its warning message of %v bytes runs past the end of the parcel", uLength));
        return info;
    }
    info.uStatementNumber = getUint16BE(aby.data());
    info.uActivityCount = getUint32BE(aby.data() + 2);
    info.uWarningCode = getUint16BE(aby.data() + 6);
    const uint16_t uFieldCount = getUint16BE(aby.data() + 8);
    info.uActivityType = getUint16BE(aby.data() + 10);
    info.sRawWarningMsg = textAt(aby, 14, uLength);
    // The code is stored even when there is no text. The formatted message is built only from a
    // non-empty one, so an empty sWarningMsg means that no text came.
    if (!info.sRawWarningMsg.empty()) {
        info.sWarningMsg = formatDatabaseWarning(info.uWarningCode, info.sRawWarningMsg);
    }
    if (con.HasDebugLog()) {
        debugLog(Sprintf(
            "processSuccessParcel: %v %v uStatementNumber=%v uActivityCount=%v uWarningCode=%v "
            "uFieldCount=%v uActivityType=%v sWarningMsg=%v",
            con.String(), flavorName(body.uFlavor), info.uStatementNumber, info.uActivityCount,
            info.uWarningCode, uFieldCount, info.uActivityType, info.sWarningMsg));
    }
    return info;
}

// Reads 28 bytes of fixed fields, then walks a list of items, each with a 2-byte ID, a 4-byte
// length and that many data bytes. bMalformed separates a parcel that cannot be parsed from a
// well-formed one reporting a failed statement; processMessageSuccessOrError depends on that
// difference.
StatementStatusInfo processStatementStatusParcel(const WireSession& con, ByteView abyParcelHeader) {
    StatementStatusInfo info;
    ParcelBody body = parcelBodyOf(con, abyParcelHeader);
    if (body.err) {
        info.err = body.err;
        info.bMalformed = true;
        return info;
    }
    const ByteView aby = body.aby;
    if (aby.size() < 28) {
        info.err =
            truncated(con, body.uFlavor, aby.size(), "shorter than its 28 bytes of fixed fields");
        info.bMalformed = true;
        return info;
    }
    const uint8_t uStatusCode = aby[0];
    const uint8_t uResponseMode = aby[1];
    info.uStatementNumber = getUint32BE(aby.data() + 4);
    const uint16_t uErrorCode = getUint16BE(aby.data() + 8);
    info.uActivityType = getUint16BE(aby.data() + 10);
    info.uActivityCount = getUint64BE(aby.data() + 12);
    const uint32_t uFieldCount = getUint32BE(aby.data() + 20);
    // The parcel itself is sound here, so bMalformed stays false. The statement number, activity
    // type and count are already filled in, but the items are not read.
    if (uStatusCode != 0) {
        info.err = con.makeDriverErrorCode(
            {}, DRIVER_ERROR_STATEMENT_STATUS,
            "The Norvex Database reported non-successful status code %v for statement %v",
            uStatusCode, info.uStatementNumber);
        return info;
    }
    size_t uOffset = 28;
    // uOffset never passes aby.size(), so the subtraction cannot wrap. Fewer than 6 bytes cannot
    // hold an item header and end the walk without an error.
    while (aby.size() - uOffset >= 6) {
        const uint16_t uItemID = getUint16BE(aby.data() + uOffset);
        const size_t uItemLength = getUint32BE(aby.data() + uOffset + 2);
        const size_t uData = uOffset + 6;
        // Comparing with the bytes that remain avoids adding a 32-bit length to an offset. In a
        // 44-byte body, an item at 28 has its data at 34 and may be at most 10 bytes long.
        if (uItemLength > aby.size() - uData) {
            info.err = truncated(
                con, body.uFlavor, aby.size(),
                Sprintf("item %v at offset %v has %v data bytes past the end of the parcel",
                        uItemID, uOffset, uItemLength));
            info.bMalformed = true;
            return info;
        }
        // Items with another ID are skipped by their length.
        if (uItemID == 1) {
            if (uItemLength < 8) {
                info.err =
                    truncated(con, body.uFlavor, aby.size(),
                              Sprintf("warning item at offset %v has %v data bytes, fewer than 8",
                                      uOffset, uItemLength));
                info.bMalformed = true;
                return info;
            }
            const uint16_t uWarningCode = getUint16BE(aby.data() + uData);
            const uint16_t uComponentID = getUint16BE(aby.data() + uData + 2);
            const size_t uMsgLength = getUint32BE(aby.data() + uData + 4);
            // The earlier test for 8 bytes keeps this subtraction from wrapping. An item of 20
            // data bytes has room for a message of at most 12.
            if (uMsgLength > uItemLength - 8) {
                info.err =
                    truncated(con, body.uFlavor, aby.size(),
                              Sprintf("warning message of %v bytes at offset %v runs past its item",
                                      uMsgLength, uOffset));
                info.bMalformed = true;
                return info;
            }
            // Set for each warning item, even one without text, so the last code wins.
            // sRawWarningMsg keeps the last non-empty text, which may belong to an earlier item,
            // while sWarningMsg collects all the texts.
            info.uLastWarningCode = uWarningCode;
            if (uMsgLength > 0) {
                info.sRawWarningMsg = textAt(aby, uData + 8, uMsgLength);
                if (!info.sWarningMsg.empty()) {
                    info.sWarningMsg += "\n";
                }
                info.sWarningMsg += formatDatabaseWarning(uWarningCode, info.sRawWarningMsg);
                if (con.HasDebugLog()) {
                    debugLog(
                        Sprintf("processStatementStatusParcel: warning code=%v ComponentID=%v "
                                "warning msg=%v",
                                uWarningCode, uComponentID, info.sRawWarningMsg));
                }
            }
        }
        // Moves at least 6 bytes, even past an item without data, so the loop ends.
        uOffset = uData + uItemLength;
    }
    if (con.HasDebugLog()) {
        debugLog(
            Sprintf("processStatementStatusParcel: %v %v uStatementNumber=%v uActivityCount=%v "
                    "uLastWarningCode=%v uFieldCount=%v uActivityType=%v sWarningMsg=%v, "
                    "byResponseMode=%v, "
                    "uErrorCode=%v",
                    con.String(), flavorName(body.uFlavor), info.uStatementNumber,
                    info.uActivityCount, info.uLastWarningCode, uFieldCount, info.uActivityType,
                    info.sWarningMsg, uResponseMode, uErrorCode));
    }
    return info;
}

Error processMessageSuccessOrError(const WireSession& con, ByteView abyMessage, bool bRequired) {
    const std::string sTitle = MessageTitle(abyMessage, false);
    Error err;
    TraceScope trace(
        con.HasTraceLog(), LogProduct{LOG_PRODUCT_DRIVER},
        [&] {
            return Sprintf("> enter processMessageSuccessOrError %v %v bRequired=%v", con.String(),
                           sTitle, bRequired);
        },
        TraceScope::atExit,
        [&] { return Sprintf("< leave processMessageSuccessOrError %v %v", sTitle, err); });
    // A message shorter than its header is an error whatever bRequired says; the flag matters only
    // for an absent or unexpected parcel.
    if (abyMessage.size() < MESSAGE_HEADER_LENGTH) {
        err = con.makeDriverError({}, "Message of %v bytes is shorter than its 52-byte header",
                                  abyMessage.size());
    } else if (abyMessage.size() == MESSAGE_HEADER_LENGTH) {
        if (bRequired) err = con.makeDriverError({}, "%v message contains no parcel", sTitle);
    } else {
        const ByteView abyFirst = abyMessage.subspan(MESSAGE_HEADER_LENGTH);
        Result<ParcelHeader> hdr = readParcelHeader(abyFirst);
        if (!hdr) {
            err = con.makeDriverError(hdr.error(), "Malformed first parcel of %v message", sTitle);
        } else {
            switch (hdr->uFlavor) {
                case PCLSUCCESS:
                    // Only the error is kept: a warning in the Success parcel is not passed on
                    // from here.
                    err = processSuccessParcel(con, abyFirst).err;
                    break;
                case PCLFAILURE:
                case PCLERROR: {
                    // Checked first so that a truncated parcel is named as such.
                    ErrorParcelDetails d = retrieveErrorParcelDetails(con, abyFirst);
                    // This path does not go through processErrorParcel, so codes 3514 and 3747
                    // also come back as errors.
                    err = d.err ? d.err : con.makeChainedDatabaseError({}, abyFirst);
                    break;
                }
                case PCLSTMTSTATUS: {
                    // A non-successful status in this position is not an error.
                    StatementStatusInfo info = processStatementStatusParcel(con, abyFirst);
                    if (info.bMalformed) err = info.err;
                    break;
                }
                default:
                    if (bRequired) {
                        err = con.makeDriverError({}, "%v message contains unexpected parcel %v %v",
                                                  sTitle, flavorName(hdr->uFlavor), hdr->uFlavor);
                    }
                    break;
            }
        }
    }
    return trace.leave(std::move(err));
}

Error processLSNParcel(WireSession& con, ByteView abyParcelHeader) {
    ParcelBody body = parcelBodyOf(con, abyParcelHeader);
    if (body.err) return body.err;
    if (body.aby.size() < 4) {
        return truncated(con, body.uFlavor, body.aby.size(),
                         "shorter than its 4-byte logon sequence number");
    }
    // Reached only with a full 4-byte value, so a failed parcel leaves the session's earlier
    // number in place.
    con.m_uLogonSequenceNumber = getUint32BE(body.aby.data());
    if (con.HasDebugLog()) {
        debugLog(Sprintf("processLSNParcel: %v %v m_uLogonSequenceNumber=%v", con.String(),
                         flavorName(body.uFlavor), con.m_uLogonSequenceNumber));
    }
    return {};
}

Error processSecurityPolicyParcel(WireSession& con, ByteView abyParcelHeader) {
    ParcelBody body = parcelBodyOf(con, abyParcelHeader);
    if (body.err) return body.err;
    if (body.aby.size() < 8) {
        return truncated(con, body.uFlavor, body.aby.size(),
                         "shorter than its 8 bytes of fixed fields");
    }
    // All three values are stored after the one length check, so a short parcel changes none of
    // them. Bytes 2 and 3 of the body are not read.
    con.m_uSecurityRequired = body.aby[0];
    con.m_uConfidentialityRequired = body.aby[1];
    con.m_uSecurityLevel = getUint32BE(body.aby.data() + 4);
    if (con.HasDebugLog()) {
        debugLog(
            Sprintf("processSecurityPolicyParcel: %v %v con.m_uSecurityRequired=%v "
                    "con.m_uConfidentialityRequired=%v con.m_uSecurityLevel=%v",
                    con.String(), flavorName(body.uFlavor), con.m_uSecurityRequired,
                    con.m_uConfidentialityRequired, con.m_uSecurityLevel));
    }
    return {};
}

}  // namespace norvex

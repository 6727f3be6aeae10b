/*
 * Composes outgoing messages and parcels and takes incoming ones apart. Outgoing bytes are built
 * from the inside out: makeParcelEx puts a parcel header before its inputs, and the makeMessage
 * overloads put the message header before finished parcels, both adding up the sizes first so that
 * the buffer is allocated once. Incoming parcels go through the checks of readParcelHeader, on
 * which the body and peek functions rely, or through the walk of forEachParcel. Nothing here keeps
 * state, and the views handed out point into the caller's buffer.
 */
#include "wire/WireProtocol.h"

#include <cstring>

#include "base/Format.h"
#include "base/Log.h"
#include "wire/NameTables.h"

namespace norvex {

namespace {

// Sets only the named fields and leaves the header's other bytes as they are, so the buffer must
// arrive zeroed.
void writeHeader(uint8_t* p, uint8_t uMessageClass, uint8_t uMessageKind, uint32_t uSessionNumber,
                 uint64_t uNonce, uint32_t uRequestNumber, uint8_t uCharsetCode,
                 uint64_t uBodyLength) {
    p[MESSAGE_OFFSET_VERSION] = MESSAGE_HEADER_VERSION;
    p[MESSAGE_OFFSET_CLASS] = uMessageClass;
    p[MESSAGE_OFFSET_KIND] = uMessageKind;
    // The body length is split into two halves that are not adjacent: 70000 (0x11170) puts 1 at
    // offset 3 and 0x1170 at offset 8. Bits above the lower 32 are dropped.
    putUint16BE(p + MESSAGE_OFFSET_BODY_LENGTH_HIGH, uint16_t(uBodyLength >> 16));
    p[MESSAGE_OFFSET_FLAGS] = MESSAGE_REQUEST_FLAGS;
    putUint16BE(p + MESSAGE_OFFSET_BODY_LENGTH_LOW, uint16_t(uBodyLength));
    putUint32BE(p + MESSAGE_OFFSET_SESSION, uSessionNumber);
    putUint64BE(p + MESSAGE_OFFSET_NONCE, uNonce);
    putUint32BE(p + MESSAGE_OFFSET_REQUEST, uRequestNumber);
    p[MESSAGE_OFFSET_CHARSET] = uCharsetCode;
}

// A template, so that spans, initializer lists and vectors of owned parcels share one body without
// first being converted to a list of views.
template <class Parcels>
std::vector<uint8_t> buildMessage(uint8_t uMessageClass, uint8_t uMessageKind,
                                  uint32_t uSessionNumber, uint64_t uNonce, uint32_t uRequestNumber,
                                  uint8_t uCharsetCode, const Parcels& aabyParcels) {
    uint64_t uBodyLength = 0;
    for (const auto& aby : aabyParcels) {
        uBodyLength += aby.size();
    }
    std::vector<uint8_t> abyMessage(MESSAGE_HEADER_LENGTH + uBodyLength);
    writeHeader(abyMessage.data(), uMessageClass, uMessageKind, uSessionNumber, uNonce,
                uRequestNumber, uCharsetCode, uBodyLength);
    size_t uOffset = MESSAGE_HEADER_LENGTH;
    for (const auto& aby : aabyParcels) {
        // Skips memcpy for an empty parcel, whose data pointer may be null.
        if (!aby.empty()) {
            std::memcpy(abyMessage.data() + uOffset, aby.data(), aby.size());
        }
        uOffset += aby.size();
    }
    return abyMessage;
}

}  // namespace

// abyMessage must hold at least the 52 header bytes, or the subtraction for the body length wraps
// around.
void writeMessageHeader(std::span<uint8_t> abyMessage, uint8_t uMessageClass, uint8_t uMessageKind,
                        uint32_t uSessionNumber, uint64_t uAuthenticationNonce,
                        uint32_t uRequestNumber, uint8_t uCharsetCode) {
    writeHeader(abyMessage.data(), uMessageClass, uMessageKind, uSessionNumber,
                uAuthenticationNonce, uRequestNumber, uCharsetCode,
                abyMessage.size() - MESSAGE_HEADER_LENGTH);
}

void appendQuoted(std::string& s, std::string_view sValue, char chQuote) {
    s += chQuote;
    for (char ch : sValue) {
        s += ch;
        // The quote is appended a second time right after itself, so a"b between double quotes
        // becomes "a""b".
        if (ch == chQuote) {
            s += ch;
        }
    }
    s += chQuote;
}

std::vector<uint8_t> makeMessage(uint8_t uMessageClass, uint8_t uMessageKind,
                                 uint32_t uSessionNumber, uint64_t uAuthenticationNonce,
                                 uint32_t uRequestNumber, uint8_t uCharsetCode,
                                 std::span<const ByteView> aabyParcels) {
    return buildMessage(uMessageClass, uMessageKind, uSessionNumber, uAuthenticationNonce,
                        uRequestNumber, uCharsetCode, aabyParcels);
}

std::vector<uint8_t> makeMessage(uint8_t uMessageClass, uint8_t uMessageKind,
                                 uint32_t uSessionNumber, uint64_t uAuthenticationNonce,
                                 uint32_t uRequestNumber, uint8_t uCharsetCode,
                                 std::initializer_list<ByteView> aabyParcels) {
    return buildMessage(uMessageClass, uMessageKind, uSessionNumber, uAuthenticationNonce,
                        uRequestNumber, uCharsetCode, aabyParcels);
}

std::vector<uint8_t> makeMessage(uint8_t uMessageClass, uint8_t uMessageKind,
                                 uint32_t uSessionNumber, uint64_t uAuthenticationNonce,
                                 uint32_t uRequestNumber, uint8_t uCharsetCode,
                                 const std::vector<std::vector<uint8_t>>& aabyParcels) {
    return buildMessage(uMessageClass, uMessageKind, uSessionNumber, uAuthenticationNonce,
                        uRequestNumber, uCharsetCode, aabyParcels);
}

std::vector<uint8_t> makeParcelEx(bool bForceAPH, uint16_t uFlavor,
                                  std::span<const ByteView> aabyInputs) {
    uint64_t uDataLength = 0;
    for (const auto& aby : aabyInputs) {
        uDataLength += aby.size();
    }
    // The header form must be settled before the buffer is sized, as it changes the total: 65531
    // data bytes keep the 4-byte header and make 65535 bytes, while 65532 take the 8-byte header
    // and make 65540.
    const size_t uHeaderSize = parcelHeaderSize(uDataLength, bForceAPH);
    std::vector<uint8_t> abyParcel(uHeaderSize + uDataLength);
    putParcelHeader(abyParcel.data(), uFlavor, uHeaderSize, uDataLength);
    size_t uOffset = uHeaderSize;
    for (const auto& aby : aabyInputs) {
        if (!aby.empty()) {
            std::memcpy(abyParcel.data() + uOffset, aby.data(), aby.size());
        }
        uOffset += aby.size();
    }
    return abyParcel;
}

std::vector<uint8_t> makeParcelEx(bool bForceAPH, uint16_t uFlavor,
                                  std::initializer_list<ByteView> aabyInputs) {
    // The span refers to the initializer list's own array, which lives until this call returns;
    // the parcel holds copies of the bytes.
    return makeParcelEx(bForceAPH, uFlavor,
                        std::span<const ByteView>(aabyInputs.begin(), aabyInputs.size()));
}

uint32_t messageBodyLength(ByteView abyHeader) {
    // Widened to unsigned before the shift, so that a high half of 0x8000 or more does not run
    // into the sign bit of an int.
    return uint32_t(getUint16BE(abyHeader.data() + MESSAGE_OFFSET_BODY_LENGTH_HIGH)) << 16 |
           getUint16BE(abyHeader.data() + MESSAGE_OFFSET_BODY_LENGTH_LOW);
}

// Rewrites just the two length halves, split as in writeHeader, and leaves every other header
// field alone.
void setMessageBodyLength(std::span<uint8_t> abyHeader, uint32_t uBodyLength) {
    putUint16BE(abyHeader.data() + MESSAGE_OFFSET_BODY_LENGTH_HIGH, uint16_t(uBodyLength >> 16));
    putUint16BE(abyHeader.data() + MESSAGE_OFFSET_BODY_LENGTH_LOW, uint16_t(uBodyLength));
}

Result<ParcelHeader> readParcelHeader(ByteView abyParcel) {
    // Four bytes are enough to read the flag bit; only when it is set are eight required, so a
    // short parcel at the very end of a body still passes.
    if (abyParcel.size() < PARCEL_HEADER_SIZE) {
        return formatError({}, "Parcel header needs 4 bytes but only %v remain", abyParcel.size());
    }
    ParcelHeader hdr{};
    const uint16_t uWord = getUint16BE(abyParcel.data());
    hdr.uFlavor = uWord & ~PARCEL_APH_BIT;
    if (uWord & PARCEL_APH_BIT) {
        if (abyParcel.size() < PARCEL_APH_HEADER_SIZE) {
            return formatError({}, "Parcel header of flavor %v needs 8 bytes but only %v remain",
                               hdr.uFlavor, abyParcel.size());
        }
        hdr.uHeaderSize = PARCEL_APH_HEADER_SIZE;
        hdr.uLength = getUint32BE(abyParcel.data() + 4);
    } else {
        hdr.uHeaderSize = PARCEL_HEADER_SIZE;
        hdr.uLength = getUint16BE(abyParcel.data() + 2);
    }
    // Without this check parcelBody's subtraction would wrap around, and a walk that advances by a
    // length of 0 would never end.
    if (hdr.uLength < hdr.uHeaderSize) {
        return formatError({}, "Parcel flavor %v has length %v, below its header size %v",
                           hdr.uFlavor, hdr.uLength, hdr.uHeaderSize);
    }
    // Keeps the body view and the step to the next parcel inside the buffer.
    if (hdr.uLength > abyParcel.size()) {
        return formatError({}, "Parcel flavor %v has length %v but only %v bytes remain",
                           hdr.uFlavor, hdr.uLength, abyParcel.size());
    }
    return hdr;
}

// hdr must come from readParcelHeader on these same bytes; subspan does no checking of its own. A
// parcel with only a header gives an empty view.
ByteView parcelBody(ByteView abyParcel, const ParcelHeader& hdr) {
    return abyParcel.subspan(hdr.uHeaderSize, hdr.uLength - hdr.uHeaderSize);
}

Result<ByteView> parcelBodyChecked(ByteView abyParcel) {
    Result<ParcelHeader> hdr = readParcelHeader(abyParcel);
    if (!hdr) {
        return hdr.error();
    }
    return parcelBody(abyParcel, *hdr);
}

Result<std::vector<ByteView>> getParcelHeadersFromCurrent(ByteView aby) {
    std::vector<ByteView> aabyParcels;
    // Stores views, not copies, so the bytes behind aby must outlive the list. The callback never
    // stops early: either all parcels are listed or the error is returned and the partial list
    // dropped.
    Error err = forEachParcel(aby, [&](ByteView abyCurrent) {
        aabyParcels.push_back(abyCurrent);
        return true;
    });
    if (err) {
        return err;
    }
    return aabyParcels;
}

uint16_t peekNextCookedParcelFlavor(ByteView abyParcelHeader) {
    Result<ParcelHeader> hdr = readParcelHeader(abyParcelHeader);
    // The order matters: once the header has passed, its length is at most the size, so the
    // subtraction cannot wrap around.
    if (!hdr || abyParcelHeader.size() - hdr->uLength < 2) {
        return 0;
    }
    // Only the next parcel's first word is read; the rest of its header is not checked here.
    return getUint16BE(abyParcelHeader.data() + hdr->uLength) & ~PARCEL_APH_BIT;
}

std::string MessageTitle(ByteView abyMessage, bool bReverse) {
    if (abyMessage.size() < MESSAGE_HEADER_LENGTH) {
        return {};
    }
    // A wrapped request has class byte 0x81; clearing the bit gives 1, which the name table knows.
    unsigned uClass = abyMessage[MESSAGE_OFFSET_CLASS] & ~MESSAGE_CLASS_WRAPPED_BIT;
    // The branches exclude each other, since a second plain if would turn the swapped class back.
    // Other classes keep their value.
    if (bReverse && uClass == MESSAGE_CLASS_REQUEST) {
        uClass = MESSAGE_CLASS_RESPONSE;
    } else if (bReverse && uClass == MESSAGE_CLASS_RESPONSE) {
        uClass = MESSAGE_CLASS_REQUEST;
    }
    std::string s(messageKindName(abyMessage[MESSAGE_OFFSET_KIND]));
    s += ' ';
    s += messageClassName(uClass);
    return s;
}

std::string composeCredString(bool bGeneratedCredentials, std::string_view sUserName,
                              std::string_view sPassword, std::string_view sAccount) {
    // Generated credentials blank the user name and password but keep the account, which then
    // yields ,,'acct'.
    if (bGeneratedCredentials) {
        sUserName = {};
        sPassword = {};
    }
    std::string s;
    if (!sUserName.empty()) {
        appendQuoted(s, sUserName, '"');
    }
    // This comma closes the user position even if that is empty, so that later values keep their
    // places: user u with account a and no password gives "u",,'a'.
    if (!sPassword.empty() || !sAccount.empty()) {
        s += ',';
    }
    if (!sPassword.empty()) {
        appendQuoted(s, sPassword, '"');
    }
    if (!sAccount.empty()) {
        s += ',';
        appendQuoted(s, sAccount, '\'');
    }
    return s;
}

void debugLogParcelHeaders(std::string_view sTitle, std::span<const ByteView> aabyParcelHeaders) {
    const size_t n = aabyParcelHeaders.size();
    for (size_t i = 0; i < n; ++i) {
        // A view of fewer than two bytes is logged with flavor 0 instead of being read past its
        // end.
        const uint16_t uFlavor = parcelFlavor(aabyParcelHeaders[i]);
        // The text is formatted before debugLog is called, so its cost arises whatever the log
        // does with the line.
        debugLog(
            Sprintf("%v: Parcel %v of %v %v %v", sTitle, i + 1, n, flavorName(uFlavor), uFlavor));
    }
}

}  // namespace norvex

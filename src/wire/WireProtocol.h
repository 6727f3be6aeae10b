// Messages and parcels: the layouts that the driver and the server exchange.
//
// A message is a 52-byte header followed by parcels. A parcel has a 4-byte
// header (flavor, 16-bit length) or an 8-byte header (flavor with bit 0x8000,
// two zero bytes, 32-bit length); lengths count the header. All integers are
// big-endian.
//
// The builders always succeed. Every reader of bytes from the server checks
// its bounds and reports malformed input as an error naming what was wrong.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/ByteOrder.h"
#include "base/ErrorUtil.h"
#include "wire/ParcelFlavors.h"

namespace norvex {

using ByteView = std::span<const uint8_t>;

// Message classes.
inline constexpr uint8_t MESSAGE_CLASS_REQUEST = 1;
inline constexpr uint8_t MESSAGE_CLASS_RESPONSE = 2;
// Bit of the class byte: the bytes from offset 24 on are wrapped.
inline constexpr uint8_t MESSAGE_CLASS_WRAPPED_BIT = 0x80;

// Message kinds (kind 9, "Test", is never sent).
inline constexpr uint8_t MESSAGE_KIND_ASSIGN = 1;
inline constexpr uint8_t MESSAGE_KIND_REASSIGN = 2;
inline constexpr uint8_t MESSAGE_KIND_CONNECT = 3;
inline constexpr uint8_t MESSAGE_KIND_RECONNECT = 4;
inline constexpr uint8_t MESSAGE_KIND_START = 5;
inline constexpr uint8_t MESSAGE_KIND_CONTINUE = 6;
inline constexpr uint8_t MESSAGE_KIND_ABORT = 7;
inline constexpr uint8_t MESSAGE_KIND_LOGOFF = 8;
inline constexpr uint8_t MESSAGE_KIND_CONFIG = 10;
inline constexpr uint8_t MESSAGE_KIND_AUTHMETHODS = 11;
inline constexpr uint8_t MESSAGE_KIND_SSO = 12;
inline constexpr uint8_t MESSAGE_KIND_ELICIT = 13;
inline constexpr uint8_t MESSAGE_KIND_ELICITSTARTRESP = 14;
inline constexpr uint8_t MESSAGE_KIND_MESSAGERECEIVED = 15;

inline constexpr size_t PARCEL_HEADER_SIZE = 4;
inline constexpr size_t PARCEL_APH_HEADER_SIZE = 8;
inline constexpr size_t PARCEL_MAX_SHORT_LENGTH = 0xFFFF;

// Message header layout.
inline constexpr size_t MESSAGE_HEADER_LENGTH = 52;
inline constexpr uint8_t MESSAGE_HEADER_VERSION = 3;
inline constexpr size_t MESSAGE_OFFSET_VERSION = 0;
inline constexpr size_t MESSAGE_OFFSET_CLASS = 1;
inline constexpr size_t MESSAGE_OFFSET_KIND = 2;
inline constexpr size_t MESSAGE_OFFSET_BODY_LENGTH_HIGH = 3;
inline constexpr size_t MESSAGE_OFFSET_FLAGS = 5;  // bit 0 of a response: in transaction
inline constexpr size_t MESSAGE_OFFSET_BODY_LENGTH_LOW = 8;
inline constexpr size_t MESSAGE_OFFSET_SESSION = 20;
inline constexpr size_t MESSAGE_OFFSET_NONCE = 24;  // also where a wrapped part begins
inline constexpr size_t MESSAGE_OFFSET_REQUEST = 32;
inline constexpr size_t MESSAGE_OFFSET_CHARSET = 37;
inline constexpr uint8_t MESSAGE_REQUEST_FLAGS = 7;

// Character set code of every message: UTF-8.
inline constexpr uint8_t MESSAGE_CHARSET_UTF8 = 191;
// A request number that asks the connection's builder for the next number.
inline constexpr uint32_t MESSAGE_NEXT_REQUEST_NUMBER = 0xFFFFFFFF;

// The header of a message whose parcels were written in place after
// MESSAGE_HEADER_LENGTH zero bytes; the body length is the rest of abyMessage.
void writeMessageHeader(std::span<uint8_t> abyMessage, uint8_t uMessageClass, uint8_t uMessageKind,
                        uint32_t uSessionNumber, uint64_t uAuthenticationNonce,
                        uint32_t uRequestNumber, uint8_t uCharsetCode);

// The message: the header followed by the parcels in order.
std::vector<uint8_t> makeMessage(uint8_t uMessageClass, uint8_t uMessageKind,
                                 uint32_t uSessionNumber, uint64_t uAuthenticationNonce,
                                 uint32_t uRequestNumber, uint8_t uCharsetCode,
                                 std::span<const ByteView> aabyParcels);
std::vector<uint8_t> makeMessage(uint8_t uMessageClass, uint8_t uMessageKind,
                                 uint32_t uSessionNumber, uint64_t uAuthenticationNonce,
                                 uint32_t uRequestNumber, uint8_t uCharsetCode,
                                 std::initializer_list<ByteView> aabyParcels);
std::vector<uint8_t> makeMessage(uint8_t uMessageClass, uint8_t uMessageKind,
                                 uint32_t uSessionNumber, uint64_t uAuthenticationNonce,
                                 uint32_t uRequestNumber, uint8_t uCharsetCode,
                                 const std::vector<std::vector<uint8_t>>& aabyParcels);

// Whether a parcel of uDataLength data bytes takes the 8-byte header
// unforced: its 4-byte form would exceed 65535 bytes (a parcel of exactly
// 65535 bytes keeps the 4-byte form).
inline constexpr bool parcelNeedsLongHeader(uint64_t uDataLength) {
    return uDataLength + PARCEL_HEADER_SIZE > PARCEL_MAX_SHORT_LENGTH;
}

// The header size of a parcel of uDataLength data bytes: 8 when forced or
// needed, else 4.
inline constexpr size_t parcelHeaderSize(uint64_t uDataLength, bool bForceAPH = false) {
    return bForceAPH || parcelNeedsLongHeader(uDataLength) ? PARCEL_APH_HEADER_SIZE
                                                           : PARCEL_HEADER_SIZE;
}

// Writes at p the header of a parcel of uDataLength data bytes in the form
// uHeaderSize names, which parcelHeaderSize gave the caller as it made the
// room (p must hold it): the size is worked out once a parcel. Every parcel
// the driver sends gets its header here.
inline void putParcelHeader(uint8_t* p, uint16_t uFlavor, size_t uHeaderSize,
                            uint64_t uDataLength) {
    const uint64_t uLength = uHeaderSize + uDataLength;
    if (uHeaderSize == PARCEL_APH_HEADER_SIZE) {
        putUint16BE(p, uint16_t(uFlavor | PARCEL_APH_BIT));
        putUint16BE(p + 2, 0);
        putUint32BE(p + 4, uint32_t(uLength));
    } else {
        putUint16BE(p, uFlavor);
        putUint16BE(p + 2, uint16_t(uLength));
    }
}

// Appends to aby the parcel that makeParcelEx makes of abyData, written in
// place (always inline: a request's head is written with it on every
// request, and the compiler otherwise calls it out of line there).
[[gnu::always_inline]] inline void appendParcel(std::vector<uint8_t>& aby, uint16_t uFlavor,
                                                ByteView abyData = {}, bool bForceAPH = false) {
    const size_t uStart = aby.size();
    const size_t uHeaderSize = parcelHeaderSize(abyData.size(), bForceAPH);
    aby.resize(uStart + uHeaderSize + abyData.size());
    putParcelHeader(aby.data() + uStart, uFlavor, uHeaderSize, abyData.size());
    if (!abyData.empty())
        std::memcpy(aby.data() + uStart + uHeaderSize, abyData.data(), abyData.size());
}

// Appends a parcel without data (a marker, such as the end of a row sent in
// parts, once a row of a batch): its header copied in whole, not zeroed
// first and then written.
inline void appendEmptyParcel(std::vector<uint8_t>& aby, uint16_t uFlavor) {
    uint8_t abyHeader[PARCEL_HEADER_SIZE];
    putParcelHeader(abyHeader, uFlavor, PARCEL_HEADER_SIZE, 0);
    aby.insert(aby.end(), abyHeader, abyHeader + PARCEL_HEADER_SIZE);
}

// The parcel: its header and the inputs concatenated, the header as
// putParcelHeader writes it.
std::vector<uint8_t> makeParcelEx(bool bForceAPH, uint16_t uFlavor,
                                  std::initializer_list<ByteView> aabyInputs);
std::vector<uint8_t> makeParcelEx(bool bForceAPH, uint16_t uFlavor,
                                  std::span<const ByteView> aabyInputs);
inline std::vector<uint8_t> makeParcel(uint16_t uFlavor,
                                       std::initializer_list<ByteView> aabyInputs = {}) {
    return makeParcelEx(false, uFlavor, aabyInputs);
}

// Fields of a message header; aby must hold at least the 52 header bytes.
uint32_t messageBodyLength(ByteView abyHeader);
void setMessageBodyLength(std::span<uint8_t> abyHeader, uint32_t uBodyLength);

// A parcel's header fields as read from its first bytes.
struct ParcelHeader {
    uint16_t uFlavor;      // without bit 0x8000
    uint32_t uLength;      // header included
    uint32_t uHeaderSize;  // 4 or 8
};

// Reads and checks the header of the parcel at the start of abyParcel: the
// header must be complete and its length at least the header size and at most
// abyParcel's size.
Result<ParcelHeader> readParcelHeader(ByteView abyParcel);

// The length of the parcel at the start of abyParcel when its header passes
// readParcelHeader's checks, else 0 (readParcelHeader then names the fault):
// the walks over every parcel of a response check each one inline.
inline uint32_t soundParcelLength(ByteView abyParcel) {
    if (abyParcel.size() < PARCEL_HEADER_SIZE) return 0;
    const uint8_t* p = abyParcel.data();
    uint32_t uLength = getUint16BE(p + 2);
    uint32_t uHeaderSize = PARCEL_HEADER_SIZE;
    if (getUint16BE(p) & PARCEL_APH_BIT) {
        if (abyParcel.size() < PARCEL_APH_HEADER_SIZE) return 0;
        uLength = getUint32BE(p + 4);
        uHeaderSize = PARCEL_APH_HEADER_SIZE;
    }
    return uLength >= uHeaderSize && uLength <= abyParcel.size() ? uLength : 0;
}

// The data of a parcel whose length soundParcelLength gave.
inline ByteView soundParcelBody(ByteView abyParcel, uint32_t uLength) {
    const size_t uHeaderSize =
        (abyParcel[0] & (PARCEL_APH_BIT >> 8)) ? PARCEL_APH_HEADER_SIZE : PARCEL_HEADER_SIZE;
    return abyParcel.subspan(uHeaderSize, uLength - uHeaderSize);
}

// The data of the parcel at the start of abyParcel (after the header, up to its
// length); the parcel must have passed readParcelHeader.
ByteView parcelBody(ByteView abyParcel, const ParcelHeader& hdr);
// The same with the checks of readParcelHeader.
Result<ByteView> parcelBodyChecked(ByteView abyParcel);

// One view per parcel of a message body, in order; each runs from its
// parcel's header to the end of aby. An empty body has no parcels. A header
// cut short, or a length below its header size or past the end, is an error.
Result<std::vector<ByteView>> getParcelHeadersFromCurrent(ByteView aby);

// One DEBUG line "%v: Parcel %v of %v %v %v" per parcel; callers check the mask.
void debugLogParcelHeaders(std::string_view sTitle, std::span<const ByteView> aabyParcelHeaders);

// Calls fn(view) for each parcel like getParcelHeadersFromCurrent, without
// building a list; fn returns false to stop early.
template <class Fn>
Error forEachParcel(ByteView aby, Fn&& fn) {
    size_t uOffset = 0;
    while (uOffset < aby.size()) {
        ByteView abyCurrent = aby.subspan(uOffset);
        const uint32_t uLength = soundParcelLength(abyCurrent);
        if (uLength == 0) {
            return formatError(readParcelHeader(abyCurrent).error(),
                               "Malformed parcel at body offset %v", uOffset);
        }
        if (!fn(abyCurrent)) {
            return {};
        }
        uOffset += uLength;
    }
    return {};
}

// The flavor of the parcel after the one at the start of abyParcelHeader, or
// 0 when fewer than 2 bytes follow it (or its header cannot be read).
uint16_t peekNextCookedParcelFlavor(ByteView abyParcelHeader);

// "Config Request" and the like, for logs and error texts; empty for input
// shorter than a header. bReverse swaps Request and Response.
std::string MessageTitle(ByteView abyMessage, bool bReverse);

// Appends sValue between two chQuote, each chQuote inside doubled.
void appendQuoted(std::string& s, std::string_view sValue, char chQuote);

// The credential text of the logon request: "user","password",'account'
// with trailing empty positions left out.
std::string composeCredString(bool bGeneratedCredentials, std::string_view sUserName,
                              std::string_view sPassword, std::string_view sAccount);

}  // namespace norvex

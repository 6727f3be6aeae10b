#include "session/logon/LogonParcels.h"

#include "base/ByteCursor.h"
#include "base/Util.h"

namespace norvex {

namespace {

uint8_t tmodeByte(std::string_view sTMode) {
    if (sTMode == "ANSI") return SESSOPT_TMODE_ANSI;
    if (sTMode == "NORVA") return SESSOPT_TMODE_NORVA;
    return SESSOPT_TMODE_DEFAULT;
}

}  // namespace

std::vector<uint8_t> makeAssignParcel() {
    const uint8_t abyZero[ASSIGN_PARCEL_BODY_SIZE] = {};
    return makeParcel(PCLASSIGN, {ByteView(abyZero)});
}

std::vector<uint8_t> makeSSORequestParcel(uint8_t uStep, ByteView abyToken) {
    uint8_t abyHead[4] = {0, uStep, 0, 0};
    putUint16BE(abyHead + 2, uint16_t(abyToken.size()));
    return makeParcel(PCLSSOREQ, {ByteView(abyHead), abyToken});
}

std::vector<uint8_t> makeLogonParcel(std::string_view sCredentials) {
    return makeParcel(PCLLOGON, {bytesOfText(sCredentials)});
}

std::vector<uint8_t> makeSessionOptionsParcel(std::string_view sTMode,
                                              uint8_t uCheckWorkloadSupport) {
    const uint8_t abyBody[SESSION_OPTIONS_BODY_SIZE] = {
        tmodeByte(sTMode),
        'N',
        'N',
        'D',
        'E',
        uint8_t(uCheckWorkloadSupport >= 1 ? '1' : 0),
        0,
        0,
        1,
        0};
    return makeParcel(PCLSESSOPT, {ByteView(abyBody)});
}

std::vector<uint8_t> makeConnectParcel(std::string_view sPartition, uint32_t uLogonSequenceNumber,
                                       uint16_t uConnectFunction) {
    const std::vector<uint8_t> abyPartition =
        fixedWidthBytes(sPartition, CONNECT_PARTITION_WIDTH, ' ');
    uint8_t abyTail[CONNECT_PARCEL_BODY_SIZE - CONNECT_PARTITION_WIDTH] = {};
    putUint32BE(abyTail, uLogonSequenceNumber);
    putUint16BE(abyTail + 4, uConnectFunction);
    return makeParcel(PCLCONNECT, {ByteView(abyPartition), ByteView(abyTail)});
}

std::vector<uint8_t> makeLogonDataParcel(std::string_view sHost, std::string_view sProcessID,
                                         std::string_view sOSUserName,
                                         std::string_view sProgramBaseName) {
    std::string s(limitWidthUTF8(sHost, LOGON_DATA_HOST_WIDTH));
    s += ' ';
    s += sProcessID;
    s += ' ';
    s += limitWidthUTF8(sOSUserName, LOGON_DATA_USER_WIDTH);
    s += ' ';
    s += limitWidthUTF8(sProgramBaseName, LOGON_DATA_PROGRAM_WIDTH);
    s += LOGON_DATA_SUFFIX;
    return makeParcel(PCLDATA, {bytesOfText(s)});
}

LogonTrailerParcels logonTrailerParcels(uint8_t uClientAttributesParcelSupport) {
    return {uClientAttributesParcelSupport <= 1, uClientAttributesParcelSupport >= 1};
}

Result<uint16_t> readAssignResponseHostID(ByteView abyParcel) {
    Result<ByteView> body = parcelBodyChecked(abyParcel);
    if (!body) return formatError(body.error(), "Malformed Assign Response parcel");
    byteCursor cur(*body);
    uint16_t uHostID = 0;
    if (!cur.skip(ASSIGN_RSP_HOST_ID_OFFSET) || !cur.readU16(uHostID)) {
        return formatError({},
                           "Assign Response parcel body of %v bytes is too short for the host id",
                           body->size());
    }
    return uHostID;
}

Result<ByteView> readSSOResponseToken(ByteView abyParcel) {
    Result<ByteView> body = parcelBodyChecked(abyParcel);
    if (!body) return formatError(body.error(), "Malformed SSO Response parcel");
    byteCursor cur(*body);
    uint16_t uLength = 0;
    ByteView abyToken;
    if (!cur.skip(SSO_RSP_TOKEN_LENGTH_OFFSET) || !cur.readU16(uLength)) {
        return formatError({},
                           "SSO Response parcel body of %v bytes is too short for its token "
                           "length",
                           body->size());
    }
    if (!cur.readBytes(uLength, abyToken)) {
        return formatError({}, "SSO Response parcel announces a token of %v bytes but holds %v",
                           uLength, cur.remaining());
    }
    return abyToken;
}

std::string quoteLogonName(std::string_view sName) {
    std::string s;
    if (!sName.empty()) appendQuoted(s, sName, '"');
    return s;
}

std::string databaseCommandText(std::string_view sDatabase, bool bAnsiSemantics) {
    std::string s = "DATABASE ";
    appendQuoted(s, sDatabase, '"');
    if (bAnsiSemantics) s += " ; COMMIT";
    return s;
}

}  // namespace norvex

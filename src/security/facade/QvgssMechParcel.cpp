// The facade's reading of the server's authentication-mechanism parcels
// (flavor 167): one mechanism OID each, then optional property records
// that mark the server's default and default negotiating mechanism.
#include "base/ByteCursor.h"
#include "security/facade/NorvexssoSecurity.h"
#include "security/facade/QvgssLogUtil.h"
#include "security/facade/QvgssMechTables.h"
#include "security/qvat/Asn1.h"

namespace norvex {

namespace {

// The security layer sits below the wire layer and so cannot use its flavor
// table: the facade names the one flavor and header bit it reads itself.
constexpr uint16_t AUTH_MECH_FLAVOR = 167;
// Separates the flavor from the header bit: 0x80A7 & 0x7FFF is 0x00A7, which is 167, with the long
// header bit set.
constexpr uint16_t PARCEL_FLAVOR_MASK = 0x7FFF;
constexpr uint16_t PARCEL_LONG_HEADER_BIT = 0x8000;
// Size of one property record as read below: two 16-bit fields and two 32-bit fields, 2 + 2 + 4 +
// 4 = 12 bytes.
constexpr size_t AUTH_MECH_PROPERTY_LENGTH = 12;
constexpr uint16_t MECHANISMPROPERTIES_DEFAULTMECHANISM_VALUE = 16;
constexpr uint16_t MECHANISMPROPERTIES_DEFAULTNEGOTIATINGMECHANISM_VALUE = 112;

// Each of these texts serves twice in appendFailure: as the debug line and, when no underlying
// error is passed, as the cause inside the returned error.
constexpr const char* MSG_EMPTY =
    "GssAppendCommonMechsList failed: The input authentication mechanism parcel is empty.";
constexpr const char* MSG_FLAVOR =
    "GssAppendCommonMechsList failed: Unable to retrieve the parcel flavor contained in the "
    "authentication mechanism parcel.";
constexpr const char* MSG_LENGTH =
    "GssAppendCommonMechsList failed: Unable to retrieve the authentication mechanism parcel's "
    "length.";
constexpr const char* MSG_EXTENSION =
    "GssAppendCommonMechsList failed: Unable to retrieve the mechanism configuration extension "
    "contained in the authentication mechanism parcel.";
constexpr const char* MSG_OID_LENGTH =
    "GssAppendCommonMechsList failed: Unable to retrieve the length of the mechanism OID "
    "contained in the authentication mechanism parcel.";
constexpr const char* MSG_OID =
    "GssAppendCommonMechsList failed: Unable to retrieve the mechanism OID contained in the "
    "authentication mechanism parcel.";
constexpr const char* MSG_UNMARSHAL =
    "GssAppendCommonMechsList failed: Unable to unmarshal the mechanism OID.";

}  // namespace

QvgssStatus norvexssoSecurity::appendFailure(const char* pszLine, uint32_t uMinor,
                                             const Error& errCause) {
    // Major is always GSS_S_FAILURE here, and the facade code travels in Minor. The error value is
    // built whether or not debug logging is on; only the two log lines depend on it.
    QvgssStatus st{GSS_S_FAILURE, uMinor, Error()};
    st.Err = qvgssError(errCause.ok() ? Error::fromText(pszLine) : errCause,
                        formatQvgssStatusErrOnly(st));
    if (logger.HasDebugLog()) {
        logger.DebugLog(pszLine);
        logger.DebugLog(formatMajorStatusErrOnly(st));
    }
    return st;
}

QvgssStatus norvexssoSecurity::GssAppendCommonMechsList(std::span<const uint8_t> authMechParcel) {
    QvgssTraceScope trace(logger, "GssAppendCommonMechsList", String());
    if (authMechParcel.empty()) return appendFailure(MSG_EMPTY, NORVEXSSO_BADPARM_FAIL, Error());
    byteCursor head(authMechParcel);
    uint16_t uFlavor = 0;
    if (!head.readU16(uFlavor)) return appendFailure(MSG_FLAVOR, NORVEXSSO_BADPARM_FAIL, Error());
    // A parcel of another flavor is not an error: it is passed over and the collected mechanisms
    // stay as they were.
    if ((uFlavor & PARCEL_FLAVOR_MASK) != AUTH_MECH_FLAVOR) return QvgssStatus{};
    // The parcel is read only up to its own length: the bytes the caller
    // hands over may run on into the next parcels of the message.
    uint32_t uLength = 0;
    bool bLength = false;
    // The long form has two bytes between flavor and a 32-bit length, making an 8-byte header. The
    // short form has a 16-bit length straight after the flavor, making 4 bytes.
    if ((uFlavor & PARCEL_LONG_HEADER_BIT) != 0) {
        bLength = head.skip(2) && head.readU32(uLength);
    } else {
        uint16_t u16 = 0;
        bLength = head.readU16(u16);
        uLength = u16;
    }
    // The length counts the header too, so a short parcel claiming 3 bytes is rejected, while one
    // claiming 4 passes here and fails at the extension read.
    if (!bLength || uLength < head.offset()) {
        return appendFailure(MSG_LENGTH, NORVEXSSO_BADPARM_FAIL, Error());
    }
    const size_t nHeader = head.offset();
    // Taking the smaller of the two sizes keeps first() within the span when the parcel claims
    // more bytes than were handed over. Such a cut parcel fails later, at the first field that is
    // incomplete.
    byteCursor c(authMechParcel.first(std::min<size_t>(uLength, authMechParcel.size())));
    (void)c.skip(nHeader);
    uint32_t uExtension = 0;
    if (!c.readU32(uExtension)) {
        return appendFailure(MSG_EXTENSION, NORVEXSSO_BADPARM_FAIL, Error());
    }
    uint32_t uOidLength = 0;
    if (!c.readU32(uOidLength)) {
        return appendFailure(MSG_OID_LENGTH, NORVEXSSO_BADPARM_FAIL, Error());
    }
    std::span<const uint8_t> abyOid;
    // abyOid is a view into the caller's parcel, so it is valid only as long as that buffer.
    if (!c.readBytes(uOidLength, abyOid)) {
        return appendFailure(MSG_OID, NORVEXSSO_BADPARM_FAIL, Error());
    }
    std::vector<uint64_t> oid;
    if (QvgssStatus st = readASN1ObjectIdentifier(abyOid, oid); st.Major != GSS_S_COMPLETE) {
        // Minor is 0 here, unlike the other failures of this method, and the decoder's own error
        // is passed on as the cause.
        return appendFailure(MSG_UNMARSHAL, 0, st.Err);
    }
    const auto& names = gMechOidsToNames();
    const auto it = names.find(oidToString(oid));
    // An OID missing from the table is skipped without error, so a server may offer mechanisms
    // this client does not know. The lookup needs oidToString to yield the same dotted form as the
    // table keys, such as 1.2.840.113554.1.2.2 for KRB5.
    if (it == names.end()) return QvgssStatus{};
    const std::string& sMech = it->second;
    commonMechs.insert(sMech);
    QVGSS_DEBUG(logger, "GssAppendCommonMechsList mechname: %s", sMech);
    // Property records are read only for extension value 1. The mechanism has been added to
    // commonMechs by now, so neither this return nor a bad record below removes it.
    if (uExtension != 1) return QvgssStatus{};
    while (c.remaining() > 0) {
        uint16_t uId = 0, uPropLength = 0;
        uint32_t uType = 0, uValue = 0;
        // Checking for a whole record first means the four reads below cannot run short. Leftover
        // bytes, say 5 after the last record, make the call fail.
        if (!c.has(AUTH_MECH_PROPERTY_LENGTH)) {
            const std::string sLine = Sprintf(
                "GssAppendCommonMechsList failed: Unable to binary.Read() the mechanism "
                "properties contained in the authentication mechanism parcel (err: %v).",
                "unexpected EOF");
            return appendFailure(sLine.c_str(), NORVEXSSO_BADPARM_FAIL,
                                 Error::fromText("unexpected EOF"));
        }
        (void)(c.readU16(uId) && c.readU16(uPropLength) && c.readU32(uType) && c.readU32(uValue));
        // A default record of either kind ends the reading, whatever its value. A zero value
        // leaves the stored default name alone, so a name set by an earlier parcel survives; a
        // nonzero value replaces it.
        if (uId == MECHANISMPROPERTIES_DEFAULTMECHANISM_VALUE) {
            if (uValue != 0) serverDefaultMechName = sMech;
            return QvgssStatus{};
        }
        if (uId == MECHANISMPROPERTIES_DEFAULTNEGOTIATINGMECHANISM_VALUE) {
            if (uValue != 0) serverDefaultNegoMechName = sMech;
            return QvgssStatus{};
        }
        // Unsigned 16-bit arithmetic: a length below the record's own
        // consumes the rest of the parcel.
        const uint16_t uSkip = static_cast<uint16_t>(uPropLength - AUTH_MECH_PROPERTY_LENGTH);
        (void)c.skip(std::min<size_t>(uSkip, c.remaining()));
    }
    return QvgssStatus{};
}

}  // namespace norvex

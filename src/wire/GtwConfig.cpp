/*
 * Turns the bytes of a gateway configuration parcel into a gtwConfig record. The parcel header is
 * checked first to cut out the body; the body opens with a 4-byte switch, and when that is not
 * zero a list of id-and-length items follows, which is walked and stored field by field. Problems
 * travel back as text, where an empty string means success, and the first one ends the parse. The
 * record is filled in place, so after a failure it still holds the items read before it.
 */
#include "wire/GtwConfig.h"

#include "base/ByteCursor.h"
#include "base/Log.h"
#include "base/TraceScope.h"
#include "wire/ConfigFieldText.h"

namespace norvex {

namespace {

// Data bytes that an item's row reads before any inner length.
constexpr size_t neededItemBytes(uint16_t uId) {
    // Items 15 and 17 ask for 2 bytes only, enough for their first text length; the texts
    // themselves are checked while they are read.
    switch (uId) {
        case 1:
            return 1;
        case 2:
            return 4;
        case 4:
            return 2;
        case 10:
            return 1;
        case 12:
            return 1;
        case 15:
            return 2;
        case 16:
            return 2;
        case 17:
            return 2;
        default:
            return 0;
    }
}

std::string shortItem(uint16_t uId, size_t nHave, size_t nNeed) {
    return Sprintf(
        "Gateway configuration item %v has %v data bytes, fewer than the %v it "
        "needs",
        uId, nHave, nNeed);
}

// {16-bit length, that many bytes} as text.
bool readCountedText(byteCursor& cur, std::string& s) {
    // A length of 0 succeeds with an empty text. On failure s keeps its old value, but the cursor
    // may already be past the length.
    uint16_t uLen = 0;
    std::span<const uint8_t> aby;
    if (!cur.readU16(uLen) || !cur.readBytes(uLen, aby)) return false;
    s.assign(reinterpret_cast<const char*>(aby.data()), aby.size());
    return true;
}

std::string readItem(gtwConfig& gtw, uint16_t uId, std::span<const uint8_t> abyData) {
    // This check is what lets the cases below ignore the read results and index abyData directly.
    // Data beyond the needed bytes is accepted and left unread.
    if (abyData.size() < neededItemBytes(uId)) {
        return shortItem(uId, abyData.size(), neededItemBytes(uId));
    }
    byteCursor cur(abyData);
    switch (uId) {
        case 1:
            (void)cur.readU8(gtw.M_uSSOSupport);
            break;
        case 2:
            gtw.m_abyQVGSSVersion.assign(abyData.begin(), abyData.begin() + 4);
            gtw.M_sQVGSSVersion =
                Sprintf("%02d.%02d.%02d.%02d", abyData[0], abyData[1], abyData[2], abyData[3]);
            break;
        case 3:
            gtw.M_bUTF16Credentials = true;
            break;
        case 4:
            (void)cur.readU16(gtw.M_uGatewayNodeId);
            break;
        case 5:
            gtw.M_bRecoverableProtocol = true;
            break;
        case 6:
            gtw.M_bControlData = true;
            break;
        case 7:
            gtw.M_bRedrive = true;
            break;
        case 10:
            (void)cur.readU8(gtw.M_uSecurityPolicy);
            break;
        case 12:
            (void)cur.readU8(gtw.M_uNegoMech);
            break;
        case 15: {
            std::string sClientID, sURL;
            // Both texts go into locals first, so an item whose second text is cut short changes
            // neither field.
            if (!readCountedText(cur, sClientID) || !readCountedText(cur, sURL)) {
                return Sprintf(
                    "Gateway configuration item 15 of %v data bytes is too short "
                    "for its identity provider texts",
                    abyData.size());
            }
            gtw.M_sIdentityProviderClientID = std::move(sClientID);
            gtw.M_sIdentityProviderURL = std::move(sURL);
            break;
        }
        case 16:
            gtw.M_bSupportsTLS = true;
            (void)cur.readU8(gtw.M_byOffersLegacyPort);
            (void)cur.readU8(gtw.M_byOffersHTTPSPort);
            break;
        case 17: {
            std::string sScope;
            if (!readCountedText(cur, sScope)) {
                return Sprintf(
                    "Gateway configuration item 17 of %v data bytes is too short "
                    "for its scope text",
                    abyData.size());
            }
            gtw.M_sOIDCScope = std::move(sScope);
            break;
        }
        default:
            break;  // other ids are skipped whole
    }
    return {};
}

// The body of the parcel at the start of abyParcel, bounded by its header's length.
std::string gtwParcelBody(std::span<const uint8_t> abyParcel, std::span<const uint8_t>& abyBody) {
    byteCursor cur(abyParcel);
    uint16_t uFlavor = 0, uShortLength = 0;
    uint32_t uLength = 0;
    if (!cur.readU16(uFlavor) || !cur.readU16(uShortLength)) {
        return Sprintf("Malformed gateway configuration parcel: %v bytes cut its header short",
                       abyParcel.size());
    }
    size_t nHeader = 4;
    uLength = uShortLength;
    // The top bit of the flavor marks the long header: a 32-bit length follows and replaces the
    // 16-bit one, and the header grows from 4 to 8 bytes.
    if (uFlavor & 0x8000) {
        nHeader = 8;
        if (!cur.readU32(uLength)) {
            return Sprintf("Malformed gateway configuration parcel: %v bytes cut its header short",
                           abyParcel.size());
        }
    }
    // Has to come before the subtraction below, which is unsigned and would wrap. The length
    // includes the header: 12 with a short header leaves a body of 8 bytes.
    if (uLength < nHeader) {
        return Sprintf(
            "Malformed gateway configuration parcel: length %v is below its %v-byte "
            "header",
            uLength, nHeader);
    }
    if (uLength > abyParcel.size()) {
        return Sprintf(
            "Malformed gateway configuration parcel: length %v runs past the %v bytes "
            "received",
            uLength, abyParcel.size());
    }
    abyBody = abyParcel.subspan(nHeader, uLength - nHeader);
    return {};
}

std::string parseItems(gtwConfig& gtw, std::span<const uint8_t> abyBody) {
    byteCursor cur(abyBody);
    // One to three bytes left over at the end cannot hold an item header and are ignored without
    // an error.
    while (cur.has(4)) {
        const size_t nItemOffset = cur.offset();
        uint16_t uId = 0, uLen = 0;
        (void)cur.readU16(uId);
        (void)cur.readU16(uLen);
        // The length counts the item header; below it the walk could not advance.
        if (uLen < 4) {
            return Sprintf(
                "Gateway configuration item %v at offset %v has length %v, below "
                "its 4-byte header",
                uId, nItemOffset, uLen);
        }
        std::span<const uint8_t> abyData;
        // A length of 4 gives empty data, which is enough for the items that only set a flag.
        if (!cur.readBytes(uLen - 4u, abyData)) {
            return Sprintf(
                "Gateway configuration item %v of length %v at offset %v runs past "
                "the end of the %v-byte parcel body",
                uId, uLen, nItemOffset, abyBody.size());
        }
        // If an id occurs twice, the later item overwrites the fields of the earlier one.
        if (std::string s = readItem(gtw, uId, abyData); !s.empty()) return s;
    }
    return {};
}

}  // namespace

std::string parseGtwConfigInto(uint64_t uLog, std::span<const uint8_t> abyParcel, gtwConfig& gtw) {
    // Declared before trace because the exit lambda holds a reference to it and must not outlive
    // it.
    std::string sProblem;
    TraceScope trace(
        uLog & LOG_TRACE, LogProduct{LOG_PRODUCT_DRIVER},
        [&] { return Sprintf("> enter parseGtwConfig len=%v", abyParcel.size()); },
        TraceScope::atExit, [&] { return Sprintf("< leave parseGtwConfig %v", sProblem); });
    // Clears what the caller's record held, so items absent from this parcel read as defaults.
    gtw = gtwConfig{};
    bool bItems = false;
    std::span<const uint8_t> abyBody;
    sProblem = gtwParcelBody(abyParcel, abyBody);
    if (sProblem.empty()) {
        byteCursor cur(abyBody);
        uint32_t uItemSwitch = 0;
        if (!cur.readU32(uItemSwitch)) {
            sProblem = Sprintf(
                "Gateway configuration body of %v bytes is shorter than its 4-byte item switch",
                abyBody.size());
        } else if (uItemSwitch != 0) {
            bItems = true;
            // The switch is cut off here, so the item offsets in error texts count from the first
            // item, which is at 0.
            sProblem = parseItems(gtw, abyBody.subspan(4));
        }
    }
    if (sProblem.empty() && bItems && (uLog & LOG_DEBUG)) {
        debugLog(Sprintf("GtwConfig Response = %+v", FmtArg::text(formatGtwConfig(gtw))));
    }
    return trace.leave(std::move(sProblem));
}

Result<gtwConfig> parseGtwConfig(uint64_t uLog, std::span<const uint8_t> abyParcel) {
    gtwConfig gtw;
    std::string sProblem = parseGtwConfigInto(uLog, abyParcel, gtw);
    // The problem goes in as a value and not as the format, so a percent sign in it is not taken
    // for a verb.
    if (!sProblem.empty()) return formatError(Error(), "%v", sProblem);
    return gtw;
}

std::string formatGtwConfig(const gtwConfig& gtw) {
    std::string s;
    fieldtext::appendRecord(s, gtw,
                            [](const gtwConfig& r, auto f) { forEachGtwConfigField(r, f); });
    return s;
}

const gtwConfig& emptyGtwConfig() {
    static const gtwConfig& s_empty = *new const gtwConfig();
    return s_empty;
}

}  // namespace norvex

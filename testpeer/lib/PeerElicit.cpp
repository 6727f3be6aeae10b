/*
 * Builds the parcels with which the peer asks a client for a deferred LOB or a client file, and
 * validates the chunks that come back. The file names to ask for are taken from the request text
 * by a simple scan. Chunk reading keeps no state of its own: the caller says whether a chunk is
 * the first of its LOB and passes the same value buffer for each chunk until one is marked last.
 */
#include "PeerElicit.h"

#include <algorithm>
#include <cctype>

#include "PeerFlavors.h"

namespace norvex::testpeer {

namespace {

// sWord must be in upper case, since only the text is converted. u must not exceed s.size(), or
// the unsigned subtraction wraps.
bool startsWithIgnoringCase(std::string_view s, size_t u, std::string_view sWord) {
    if (s.size() - u < sWord.size()) return false;
    for (size_t i = 0; i < sWord.size(); ++i) {
        if (std::toupper(static_cast<unsigned char>(s[u + i])) != sWord[i]) return false;
    }
    return true;
}

// Empty parts are kept, so positions stay meaningful: "a!!b" gives "a", "" and "b".
std::vector<std::string> splitAtBang(std::string_view s) {
    std::vector<std::string> a;
    for (size_t u = 0;;) {
        const size_t v = s.find('!', u);
        a.emplace_back(s.substr(u, v == std::string_view::npos ? s.npos : v - u));
        if (v == std::string_view::npos) return a;
        u = v + 1;
    }
}

}  // namespace

bool peerDeferredType(uint16_t uType) {
    return uType == PEER_T_BLOB_DEFERRED || uType == PEER_T_CLOB_DEFERRED ||
           uType == PEER_T_XML_DEFERRED || uType == PEER_T_JSON_DEFERRED;
}

Bytes elicitDataParcel(int32_t nToken) {
    Bytes d;
    peerPut32(d, uint32_t(nToken));
    return peerParcel(F_ELICITDATA, d);
}

Bytes elicitFileParcel(std::string_view sFileName) {
    Bytes d{1, 2, 'N', 0};  // language, file type, not supplied, unused
    peerPut16(d, uint16_t(sFileName.size()));
    d.insert(d.end(), sFileName.begin(), sFileName.end());
    return peerParcel(F_ELICITFILE, d);
}

Bytes elicitDataReceivedParcel() { return peerParcel(F_ELICITDATARECEIVED, {}); }

// For EXTERNAL NAME 'CS!f!f.c!CI!h!h.h' the parts are taken in threes and the result is f.c, h.h.
// Keywords match in any case, with optional white space after each.
std::vector<std::string> externalClientFiles(std::string_view sText) {
    std::vector<std::string> asFiles;
    for (size_t u = 0; u < sText.size(); ++u) {
        if (!startsWithIgnoringCase(sText, u, "EXTERNAL")) continue;
        size_t v = u + 8;
        while (v < sText.size() && std::isspace(static_cast<unsigned char>(sText[v]))) ++v;
        if (!startsWithIgnoringCase(sText, v, "NAME")) continue;
        v += 4;
        while (v < sText.size() && std::isspace(static_cast<unsigned char>(sText[v]))) ++v;
        if (v >= sText.size() || sText[v] != '\'') continue;
        const size_t uEnd = sText.find('\'', v + 1);
        // No further quote exists in the text, so no later clause could be complete either.
        if (uEnd == std::string_view::npos) break;
        const std::vector<std::string> a = splitAtBang(sText.substr(v + 1, uEnd - v - 1));
        for (size_t i = 0; i < a.size();) {
            const std::string& s = a[i];
            // The bound check ensures that the name and file parts exist. After a match all three
            // parts are skipped, so a name or file that looks like a marker is not taken for one;
            // any other part is stepped over singly.
            if (s.size() == 2 && std::toupper(static_cast<unsigned char>(s[0])) == 'C' &&
                i + 2 < a.size()) {
                asFiles.push_back(a[i + 2]);
                i += 3;
            } else {
                ++i;
            }
        }
        // Resumes after the closing quote, so the quoted text itself is not searched for another
        // clause.
        u = uEnd;
    }
    return asFiles;
}

// The data is appended only after every check has passed, so on a problem abyValue is unchanged
// and the chunks collected earlier survive.
std::string takeElicitChunk(const PeerMessage& m, bool bFirstOfLob, uint64_t uMaxData,
                            Bytes& abyValue, ElicitChunk& chunk) {
    if (!m.sParseError.empty()) return m.sParseError;
    if (m.uClass != 2) return "Elicit message of class " + std::to_string(m.uClass);
    const auto& ps = m.parcels;
    if (ps.empty() || ps[0].uFlavor != F_MULTIPARTDATA)
        return "Elicit message without a MultipartData parcel first";
    if (ps.size() > 2 || (ps.size() == 2 && ps[1].uFlavor != F_ENDMULTIPARTDATA))
        return "Elicit message with parcels after MultipartData other than EndMultipartData";
    if (ps.size() == 2 && !ps[1].abyData.empty()) return "EndMultipartData parcel is not empty";
    // The 8-byte form is used only where the 4-byte one cannot hold the parcel.
    if (ps[0].bLongHeader && ps[0].abyData.size() + 4 <= 0xFFFF)
        return "MultipartData parcel with the long header it does not need";
    const Bytes& d = ps[0].abyData;
    size_t uSkip = 0;
    if (bFirstOfLob) {
        if (d.size() < 8 || !std::all_of(d.begin(), d.begin() + 8, [](uint8_t b) { return !b; }))
            return "first LOB chunk does not start with 8 zero bytes";
        // The zero prefix counts neither as data nor towards the limit: a first chunk of 108 bytes
        // yields nData 100.
        uSkip = 8;
    }
    chunk.nData = d.size() - uSkip;
    // A second parcel can only be an empty EndMultipartData at this point, so the count alone
    // decides.
    chunk.bLast = ps.size() == 2;
    if (chunk.nData > uMaxData) {
        return "chunk of " + std::to_string(chunk.nData) + " data bytes exceeds the limit of " +
               std::to_string(uMaxData);
    }
    abyValue.insert(abyValue.end(), d.begin() + long(uSkip), d.end());
    return {};
}

}  // namespace norvex::testpeer

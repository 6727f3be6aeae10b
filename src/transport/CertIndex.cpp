#include "transport/CertIndex.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <optional>

#include "base/Base64.h"
#include "base/ForkGate.h"

namespace norvex {

namespace {

constexpr std::string_view PEM_BEGIN = "-----BEGIN ";
constexpr std::string_view PEM_END = "-----END ";
constexpr std::string_view PEM_TAIL = "-----";

// Runs fnItem(i) for each i of [0, n) in pieces of at most CERT_PIECE_COUNT
// items or CERT_PIECE_BYTES of their bytes (fnBytes), the caller stepped out
// of its sections, until fnItem returns true; bSection: each piece inside a
// section of its own (work that takes OpenSSL), the errors it raised
// dropped. The bound is asked before each piece.
Error inPieces(size_t n, const std::function<size_t(size_t)>& fnBytes,
               const std::function<bool(size_t)>& fnItem, const PieceBound& bound, bool bSection) {
    OutsideForkSafeSection outside;
    for (size_t i = 0; i < n;) {
        if (Error err = bound.ended()) return err;
        bool bDone = false;
        {
            std::optional<ForkSafeSection> section;
            if (bSection) {
                section.emplace();
                ERR_set_mark();
            }
            size_t uBytes = 0;
            for (size_t nCount = 0;
                 !bDone && i < n && nCount < CERT_PIECE_COUNT && uBytes < CERT_PIECE_BYTES;
                 ++nCount, ++i) {
                uBytes += fnBytes(i);
                bDone = fnItem(i);
            }
            if (bSection) ERR_pop_to_mark();
        }
        if (bound.fnAfterPiece) bound.fnAfterPiece();
        if (bDone) break;
    }
    return {};
}

// One DER element's header at p: its tag and the length of its contents,
// definite and within [p, pEnd); the contents' start.
std::optional<const uint8_t*> enterElement(const uint8_t* p, const uint8_t* pEnd, uint8_t uTag,
                                           size_t& uLen) {
    if (pEnd - p < 2 || p[0] != uTag) return std::nullopt;
    size_t uHead = 2;
    uLen = p[1];
    if (uLen & 0x80) {
        const size_t nBytes = uLen & 0x7f;
        if (nBytes == 0 || nBytes > 4 || size_t(pEnd - p) < 2 + nBytes) return std::nullopt;
        uLen = 0;
        for (size_t i = 0; i < nBytes; ++i) uLen = (uLen << 8) | p[2 + i];
        uHead += nBytes;
    }
    if (size_t(pEnd - p) - uHead < uLen) return std::nullopt;
    return p + uHead;
}

constexpr uint8_t SEQUENCE = 0x30, SET = 0x31, INTEGER = 0x02, VERSION = 0xa0, OID = 0x06;
constexpr uint8_t CONSTRUCTED = 0x20;

// The issuer's and the subject's name DER within a certificate's, by their
// places in the signed part (after the version, serial number and signature
// algorithm; the validity between them); none when the layout is not that
// (OpenSSL's parse decides).
struct CertNamesDER {
    std::span<const uint8_t> issuer, subject;
};
std::optional<CertNamesDER> certNamesDER(std::string_view sDER) {
    const auto* p = reinterpret_cast<const uint8_t*>(sDER.data());
    const uint8_t* pEnd = p + sDER.size();
    size_t uLen = 0;
    auto cert = enterElement(p, pEnd, SEQUENCE, uLen);
    if (!cert) return std::nullopt;
    auto tbs = enterElement(*cert, *cert + uLen, SEQUENCE, uLen);
    if (!tbs) return std::nullopt;
    p = *tbs;
    pEnd = p + uLen;
    auto skip = [&](uint8_t uTag) {
        auto contents = enterElement(p, pEnd, uTag, uLen);
        if (contents) p = *contents + uLen;
        return contents.has_value();
    };
    if (p < pEnd && *p == VERSION && !skip(VERSION)) return std::nullopt;
    if (!skip(INTEGER) || !skip(SEQUENCE)) return std::nullopt;
    CertNamesDER names;
    const uint8_t* pIssuer = p;
    if (!skip(SEQUENCE)) return std::nullopt;
    names.issuer = {pIssuer, p};
    if (!skip(SEQUENCE)) return std::nullopt;
    const uint8_t* pSubject = p;
    if (!skip(SEQUENCE)) return std::nullopt;
    names.subject = {pSubject, p};
    return names;
}

// FNV-1a, 64 bits.
constexpr uint64_t FNV_BASIS = 0xcbf29ce484222325ull, FNV_PRIME = 0x100000001b3ull;
uint64_t fnv(uint64_t h, uint8_t u) { return (h ^ u) * FNV_PRIME; }

// A key of an attribute's value such that values equal in OpenSSL's
// canonical form have equal keys. The string types OpenSSL canonicalises
// are compared as UTF-8, ASCII letters lower-cased, spaces trimmed and
// collapsed: their key is of their ASCII letters and digits alone, of any
// type and width. Values of other types compare as their bytes and type;
// they share one key.
uint64_t valueKey(uint8_t uTag, std::span<const uint8_t> value) {
    size_t uWidth = 0;
    switch (uTag) {
        case 0x0c:  // UTF8String
        case 0x13:  // PrintableString
        case 0x14:  // T61String (read as Latin-1)
        case 0x16:  // IA5String
        case 0x1a:  // VisibleString
            uWidth = 1;
            break;
        case 0x1e:  // BMPString
            uWidth = 2;
            break;
        case 0x1c:  // UniversalString
            uWidth = 4;
            break;
        default:
            return fnv(FNV_BASIS, 0xff);
    }
    uint64_t h = FNV_BASIS;
    for (size_t i = 0; i + uWidth <= value.size(); i += uWidth) {
        uint32_t uChar = 0;
        for (size_t k = 0; k < uWidth; ++k) uChar = uChar << 8 | value[i + k];
        if (uChar < 0x80 && std::isalnum(int(uChar))) h = fnv(h, uint8_t(std::tolower(int(uChar))));
    }
    return h;
}

uint64_t mix(uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    return h;
}

uint64_t nameKeyOf(const X509_NAME* pName) {
    const unsigned char* pDER = nullptr;
    size_t uLen = 0;
    if (X509_NAME_get0_der(const_cast<X509_NAME*>(pName), &pDER, &uLen) != 1) return 0;
    return nameKeyOfDER({pDER, uLen}).value_or(0);
}

// A line as OpenSSL's PEM reader reads one from a file (BIO_gets: fgets
// into 255 bytes, then strlen): at most 254 bytes, its "\n" included, and
// what follows a NUL in it unseen.
constexpr size_t PEM_LINE_MAX_BYTES = 254;
constexpr std::string_view UTF8_BOM = "\xef\xbb\xbf";
struct Line {
    size_t uStart = 0, uEnd = 0;  // [uStart, uEnd): what the reader sees, without a "\n"
    size_t uNext = 0;             // the next line's start
    size_t uSeen = 0;             // the bytes the reader sees, a "\n" included (strlen)
    // It begins with a NUL: the reader sees no line, as at the end of the text.
    bool bNone = false;
};
Line lineAt(std::string_view sText, size_t uStart) {
    const std::string_view sRest = sText.substr(uStart, PEM_LINE_MAX_BYTES);
    const size_t uNL = sRest.find('\n');
    Line line;
    line.uStart = uStart;
    line.uNext = uStart + (uNL == std::string_view::npos ? sRest.size() : uNL + 1);
    line.uSeen = line.uNext - uStart;
    line.uEnd = uStart + std::min(uNL, sRest.size());
    const size_t uNul = sRest.substr(0, line.uEnd - uStart).find('\0');
    if (uNul != std::string_view::npos) {
        line.uEnd = uStart + uNul;
        line.uSeen = uNul;
    }
    line.bNone = !sRest.empty() && sRest[0] == '\0';
    return line;
}
// Whether a block search's first line begins with a UTF-8 byte order mark,
// which OpenSSL's reader drops there (and only there).
bool startsWithBOM(std::string_view sText, const Line& line) {
    return line.uSeen > UTF8_BOM.size() && sText.substr(line.uStart).starts_with(UTF8_BOM);
}
// A line as OpenSSL's PEM reader compares it, uSkip bytes of it dropped:
// trailing spaces and control characters dropped, and bytes a char holds as
// negative (those over 0x7f where char is signed), as its `<= ' '` does.
std::string_view trimmedLine(std::string_view sText, const Line& line, size_t uSkip = 0) {
    std::string_view s = sText.substr(line.uStart + uSkip, line.uEnd - line.uStart - uSkip);
    while (!s.empty() && s.back() <= ' ') s.remove_suffix(1);
    return s;
}
// The type a BEGIN line names; none for another line.
std::optional<std::string_view> beginLineType(std::string_view sLine) {
    if (!sLine.starts_with(PEM_BEGIN) || sLine.size() < PEM_BEGIN.size() + PEM_TAIL.size() ||
        !sLine.ends_with(PEM_TAIL))
        return std::nullopt;
    return sLine.substr(PEM_BEGIN.size(), sLine.size() - PEM_BEGIN.size() - PEM_TAIL.size());
}

// A block's base64 decoded as EVP_DecodeUpdate and EVP_DecodeFinal decode
// it: spaces, tabs and line ends passed over, a "-" ends it (what follows is
// not read), any other character outside the alphabet refuses it, and the
// characters read must be whole groups of four, padded only at the end.
std::optional<std::string> decodePEMBase64(std::string_view s) {
    std::string sBase64;
    sBase64.reserve(s.size());
    for (char c : s) {
        if (c == '-') break;
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
        sBase64 += c;
    }
    return decodeStdBase64(sBase64);
}

}  // namespace

std::optional<uint64_t> nameKeyOfDER(std::span<const uint8_t> der) {
    const uint8_t* p = der.data();
    const uint8_t* pEnd = p + der.size();
    size_t uLen = 0;
    auto name = enterElement(p, pEnd, SEQUENCE, uLen);
    if (!name || *name + uLen != pEnd) return std::nullopt;
    uint64_t uKey = FNV_BASIS;
    for (p = *name; p < pEnd;) {
        auto rdn = enterElement(p, pEnd, SET, uLen);
        if (!rdn) return std::nullopt;
        const uint8_t* pRdnEnd = *rdn + uLen;
        // The attributes of one RDN in any order: OpenSSL sorts them.
        uint64_t uRdn = 0;
        for (const uint8_t* q = *rdn; q < pRdnEnd;) {
            auto ava = enterElement(q, pRdnEnd, SEQUENCE, uLen);
            if (!ava) return std::nullopt;
            const uint8_t* pAvaEnd = *ava + uLen;
            auto oid = enterElement(*ava, pAvaEnd, OID, uLen);
            if (!oid) return std::nullopt;
            uint64_t h = FNV_BASIS;
            for (size_t i = 0; i < uLen; ++i) h = fnv(h, (*oid)[i]);
            const uint8_t* pValue = *oid + uLen;
            if (pValue >= pAvaEnd) return std::nullopt;
            const uint8_t uTag = *pValue;
            // A constructed value (a string in BER's constructed form, which
            // OpenSSL's parse joins, or a SEQUENCE) is not read here: the
            // name is a candidate of every name.
            if (uTag & CONSTRUCTED) return std::nullopt;
            auto value = enterElement(pValue, pAvaEnd, uTag, uLen);
            if (!value || *value + uLen != pAvaEnd) return std::nullopt;
            uRdn += mix(h ^ mix(valueKey(uTag, {*value, uLen})));
            q = pAvaEnd;
        }
        // An empty RDN (SET {}) is no part of OpenSSL's canonical form.
        if (*rdn != pRdnEnd) uKey = mix(uKey ^ uRdn) + 1;
        p = pRdnEnd;
    }
    return uKey;
}

std::vector<std::string_view> findPEMBlocks(std::string_view sText) {
    std::vector<std::string_view> blocks;
    // The BEGIN line of the block being read, if any.
    std::optional<size_t> uBegin;
    // The next line is the first of a search for a BEGIN line (OpenSSL's
    // get_name): at the text's start and after each end line.
    bool bSearchStarts = true;
    for (size_t uStart = 0; uStart < sText.size();) {
        const Line line = lineAt(sText, uStart);
        uStart = line.uNext;
        if (!uBegin) {
            // Where the reader sees no line, it sees the end of the file.
            if (line.bNone) break;
            const size_t uSkip = bSearchStarts && startsWithBOM(sText, line) ? UTF8_BOM.size() : 0;
            bSearchStarts = false;
            // The block keeps the mark, which its reading drops again.
            if (beginLineType(trimmedLine(sText, line, uSkip))) uBegin = line.uStart;
        } else if (trimmedLine(sText, line).starts_with(PEM_END)) {
            // Any line before it is the block's, a BEGIN line too.
            blocks.push_back(sText.substr(*uBegin, line.uNext - *uBegin));
            uBegin.reset();
            bSearchStarts = true;
        }
    }
    return blocks;
}

std::optional<PEMCertificate> readPEMCertificate(std::string_view sBlock) {
    if (sBlock.size() > PEM_BLOCK_MAX_BYTES) return std::nullopt;
    Line line = lineAt(sBlock, 0);
    const size_t uSkip = startsWithBOM(sBlock, line) ? UTF8_BOM.size() : 0;
    const auto type = beginLineType(trimmedLine(sBlock, line, uSkip));
    if (!type) return std::nullopt;
    PEMCertificate cert;
    cert.bTrusted = *type == "TRUSTED CERTIFICATE";
    if (*type != "CERTIFICATE" && *type != "X509 CERTIFICATE" && !cert.bTrusted)
        return std::nullopt;
    // The body as OpenSSL's reader splits it (get_header_and_data): lines
    // go to the header until a blank line, after which they are the data,
    // each of at most 64 characters and only the last shorter; a text
    // without a blank line, and no ":" before it, is all data. A
    // certificate's header must be empty (only an encrypted one's is not,
    // which needs a password): so a blank line serves only as the body's
    // first, and a second one, or a ":" before it, refuses the block.
    enum class Reading { MaybeHeader, Header, Data } reading = Reading::MaybeHeader;
    std::string sBefore, sData;  // the lines before a blank line, and after it
    sBefore.reserve(sBlock.size());
    bool bShort = false;  // a data line shorter than 64 characters was read
    for (line = lineAt(sBlock, line.uNext);; line = lineAt(sBlock, line.uNext)) {
        if (line.uStart >= sBlock.size() || line.bNone) return std::nullopt;
        const std::string_view sSeen = sBlock.substr(line.uStart, line.uEnd - line.uStart);
        if (reading == Reading::MaybeHeader && sSeen.find(':') != std::string_view::npos)
            reading = Reading::Header;
        const std::string_view sLine = trimmedLine(sBlock, line);
        if (sLine.empty()) {
            if (reading == Reading::Data) return std::nullopt;
            reading = Reading::Data;
            continue;
        }
        if (sLine.starts_with(PEM_END)) {
            // The end line names the type the block began with.
            const std::string_view sType = sLine.substr(PEM_END.size());
            if (!sType.starts_with(*type) || sType.substr(type->size()) != PEM_TAIL)
                return std::nullopt;
            break;
        }
        if (bShort) return std::nullopt;
        if (reading == Reading::Data) {
            // 64 characters and the line's end.
            if (sLine.size() > 64) return std::nullopt;
            bShort = sLine.size() < 64;
        }
        std::string& s = reading == Reading::Data ? sData : sBefore;
        s += sLine;
        s += '\n';
    }
    if (reading == Reading::MaybeHeader) {
        sData = std::move(sBefore);
    } else if (!sBefore.empty()) {
        return std::nullopt;
    }
    auto der = decodePEMBase64(sData);
    if (!der) return std::nullopt;
    cert.sDER = std::move(*der);
    // The certificate's own element; a TRUSTED CERTIFICATE's trust settings after it.
    const auto* p = reinterpret_cast<const uint8_t*>(cert.sDER.data());
    size_t uLen = 0;
    auto contents = enterElement(p, p + cert.sDER.size(), SEQUENCE, uLen);
    if (!contents) return std::nullopt;
    // Bytes after a CERTIFICATE's own element are let be, as OpenSSL's parse does.
    cert.uCertBytes = size_t(*contents - p) + uLen;
    return cert;
}

void releaseCertificates(std::vector<Certificate>& certs) {
    OutsideForkSafeSection outside;
    for (size_t i = 0; i < certs.size();) {
        ForkSafeSection section;
        for (size_t nCount = 0; i < certs.size() && nCount < CERT_PIECE_COUNT; ++nCount, ++i)
            certs[i].reset();
    }
    certs.clear();
}

CertIndex::~CertIndex() {
    // Memory only; the parsed certificates free themselves in sections. The
    // members' storage too goes here, before the caller's sections are
    // entered again (members left to their own destructors would be freed
    // inside them, where a fork waits for the freeing of some thousands of
    // entries).
    OutsideForkSafeSection outside;
    [[maybe_unused]] const auto entries = std::move(m_entries);
    [[maybe_unused]] const auto byName = std::move(m_byName);
    [[maybe_unused]] const auto byDER = std::move(m_byDER);
    [[maybe_unused]] const auto unkeyed = std::move(m_unkeyed);
}

Result<size_t> CertIndex::addPEM(std::string_view sText, const PieceBound& bound, size_t uFirst,
                                 size_t* puNext) {
    const std::vector<std::string_view> blocks = findPEMBlocks(sText);
    size_t nCerts = 0;
    if (puNext) *puNext = uFirst;
    auto addBlock = [&](size_t i) {
        const size_t uBlock = uFirst + i;
        if (puNext) *puNext = uBlock + 1;
        std::optional<PEMCertificate> pem = readPEMCertificate(blocks[uBlock]);
        if (!pem) return;
        const std::string_view sCertDER(pem->sDER.data(), pem->uCertBytes);
        const auto names = certNamesDER(sCertDER);
        // A layout OpenSSL would not parse leaves no certificate.
        if (!names) return;
        ++nCerts;
        if (known(sCertDER)) return;
        Entry entry;
        entry.uCertBytes = pem->uCertBytes;
        entry.bTrusted = pem->bTrusted;
        const auto uKey = nameKeyOfDER(names->subject);
        entry.uNameKey = uKey.value_or(0);
        entry.sDER = std::move(pem->sDER);
        if (!uKey) m_unkeyed.push_back(m_entries.size());
        keep(std::move(entry));
    };
    auto add = [&](size_t i) {
        addBlock(i);
        return false;
    };
    const size_t nBlocks = uFirst < blocks.size() ? blocks.size() - uFirst : 0;
    if (Error err = inPieces(
            nBlocks, [&](size_t i) { return blocks[uFirst + i].size(); }, add, bound, false))
        return err;
    return nCerts;
}

void CertIndex::addCertificate(const Certificate& cert) {
    ForkSafeSection section;
    Entry entry;
    unsigned char* pDER = nullptr;
    const int nLen = i2d_X509(cert.get(), &pDER);
    if (nLen > 0) entry.sDER.assign(reinterpret_cast<const char*>(pDER), size_t(nLen));
    OPENSSL_free(pDER);
    entry.uCertBytes = entry.sDER.size();
    entry.uNameKey = nameKeyOf(X509_get_subject_name(cert.get()));
    entry.cert = cert;
    keep(std::move(entry));
}

Certificate CertIndex::parse(const Entry& entry) {
    const auto* p = reinterpret_cast<const unsigned char*>(entry.sDER.data());
    X509* pCert = entry.bTrusted ? d2i_X509_AUX(nullptr, &p, long(entry.sDER.size()))
                                 : d2i_X509(nullptr, &p, long(entry.sDER.size()));
    return pCert ? adoptCertificate(pCert) : Certificate();
}

std::vector<size_t> CertIndex::entriesOfName(uint64_t uKey) const {
    std::vector<size_t> entries;
    if (uKey == 0) {
        entries.resize(m_entries.size());
        for (size_t i = 0; i < entries.size(); ++i) entries[i] = i;
        return entries;
    }
    const auto [itFirst, itEnd] = m_byName.equal_range(uKey);
    for (auto it = itFirst; it != itEnd; ++it) entries.push_back(it->second);
    entries.insert(entries.end(), m_unkeyed.begin(), m_unkeyed.end());
    std::ranges::sort(entries);
    // An entry of no key is in both lists when 0 is a key of its own.
    entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
    return entries;
}

bool CertIndex::known(std::string_view sCertDER) const {
    const auto [itFirst, itEnd] = m_byDER.equal_range(std::hash<std::string_view>()(sCertDER));
    return std::any_of(itFirst, itEnd, [&](const auto& it) {
        const Entry& entry = m_entries[it.second];
        return std::string_view(entry.sDER.data(), entry.uCertBytes) == sCertDER;
    });
}

void CertIndex::keep(Entry entry) {
    m_byName.emplace(entry.uNameKey, m_entries.size());
    m_byDER.emplace(
        std::hash<std::string_view>()(std::string_view(entry.sDER.data(), entry.uCertBytes)),
        m_entries.size());
    m_entries.push_back(std::move(entry));
}

MetCertificates::~MetCertificates() {
    // Memory only, and each certificate freed in a section of its own.
    OutsideForkSafeSection outside;
    releaseCertificates(m_certs);
    [[maybe_unused]] const auto certs = std::move(m_certs);
    [[maybe_unused]] const auto abMet = std::move(m_abMet);
}

Error MetCertificates::forEachOfName(const X509_NAME* pName, const PieceBound& bound,
                                     const std::function<bool(X509*)>& fn) {
    uint64_t uKey = 0;
    {
        ForkSafeSection section;
        uKey = nameKeyOf(pName);
    }
    OutsideForkSafeSection outside;
    // Made outside the sections, whole: a map of what was met would rehash
    // inside them, rewriting every node.
    if (m_abMet.empty()) {
        m_certs.resize(m_index.m_entries.size());
        m_abMet.resize(m_index.m_entries.size());
    }
    const std::vector<size_t> entries = m_index.entriesOfName(uKey);
    return inPieces(
        entries.size(), [&](size_t i) { return m_index.m_entries[entries[i]].sDER.size(); },
        [&](size_t i) {
            const size_t u = entries[i];
            if (!m_abMet[u]) {
                const CertIndex::Entry& entry = m_index.m_entries[u];
                m_certs[u] = entry.cert ? entry.cert : CertIndex::parse(entry);
                m_abMet[u] = true;
            }
            return m_certs[u] && fn(m_certs[u].get());
        },
        bound, true);
}

}  // namespace norvex

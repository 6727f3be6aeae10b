#include "transport/CertIndex.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <climits>
#include <optional>
#include <span>
#include <unordered_set>

#include "base/ForkGate.h"

namespace norvex {

namespace {

constexpr std::string_view PEM_BEGIN = "-----BEGIN ";
constexpr std::string_view PEM_END = "-----END ";

struct BioFree {
    void operator()(BIO* p) const { BIO_free(p); }
};
struct NameFree {
    void operator()(X509_NAME* p) const { X509_NAME_free(p); }
};

// Runs fnItem(i) for each i of [0, n) in pieces of at most CERT_PIECE_COUNT
// items or CERT_PIECE_BYTES of their bytes (fnBytes), each inside a section
// of its own, the caller stepped out of its sections; the bound is asked
// before each piece.
Error inPieces(size_t n, const std::function<size_t(size_t)>& fnBytes,
               const std::function<void(size_t)>& fnItem, const PieceBound& bound) {
    OutsideForkSafeSection outside;
    for (size_t i = 0; i < n;) {
        if (Error err = bound.ended()) return err;
        {
            ForkSafeSection section;
            size_t uBytes = 0;
            for (size_t nCount = 0; i < n && nCount < CERT_PIECE_COUNT && uBytes < CERT_PIECE_BYTES;
                 ++nCount, ++i) {
                uBytes += fnBytes(i);
                fnItem(i);
            }
            ERR_clear_error();
        }
        if (bound.fnAfterPiece) bound.fnAfterPiece();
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

// The subject name's DER within a certificate's, by its place in the signed
// part (after the version, serial number, signature algorithm, issuer and
// validity); none when the layout is not that (OpenSSL's parse decides).
std::optional<std::span<const uint8_t>> subjectNameDER(std::string_view sDER) {
    constexpr uint8_t SEQUENCE = 0x30, INTEGER = 0x02, VERSION = 0xa0;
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
    for (uint8_t uTag : {INTEGER, SEQUENCE, SEQUENCE, SEQUENCE}) {
        if (!skip(uTag)) return std::nullopt;
    }
    const uint8_t* pSubject = p;
    if (!skip(SEQUENCE)) return std::nullopt;
    return std::span<const uint8_t>(pSubject, p);
}

// OpenSSL's hash of a name's canonical form (equal names, as OpenSSL
// compares them, hash alike); 0 when it cannot be made.
unsigned long nameHash(const X509_NAME* pName) {
    int nOk = 0;
    const unsigned long u = X509_NAME_hash_ex(pName, nullptr, nullptr, &nOk);
    return nOk ? u : 0;
}

// A PEM block's DER when it is a certificate's without headers.
std::optional<std::string> certificateBlockDER(std::string_view sBlock) {
    if (sBlock.size() > PEM_BLOCK_MAX_BYTES) return std::nullopt;
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(sBlock.data(), int(sBlock.size())));
    char* sName = nullptr;
    char* sHeader = nullptr;
    unsigned char* pData = nullptr;
    long nLen = 0;
    if (!bio || PEM_read_bio(bio.get(), &sName, &sHeader, &pData, &nLen) != 1) return std::nullopt;
    std::optional<std::string> der;
    if (std::string_view(sName) == "CERTIFICATE" && sHeader[0] == '\0')
        der.emplace(reinterpret_cast<const char*>(pData), size_t(nLen));
    OPENSSL_free(sName);
    OPENSSL_free(sHeader);
    OPENSSL_free(pData);
    return der;
}

Certificate parseDER(std::string_view sDER) {
    const auto* p = reinterpret_cast<const unsigned char*>(sDER.data());
    X509* pCert = d2i_X509(nullptr, &p, long(sDER.size()));
    return pCert ? adoptCertificate(pCert) : nullptr;
}

}  // namespace

std::vector<std::string_view> findPEMBlocks(std::string_view sText) {
    std::vector<std::string_view> blocks;
    size_t uBegin = sText.find(PEM_BEGIN);
    while (uBegin != std::string_view::npos) {
        const size_t uNext = sText.find(PEM_BEGIN, uBegin + PEM_BEGIN.size());
        const size_t uLimit = uNext == std::string_view::npos ? sText.size() : uNext;
        // The first line after the BEGIN line that begins with the end marker.
        size_t uLine = sText.find('\n', uBegin);
        while (uLine != std::string_view::npos && uLine < uLimit &&
               sText.compare(uLine + 1, PEM_END.size(), PEM_END) != 0) {
            uLine = sText.find('\n', uLine + 1);
        }
        if (uLine == std::string_view::npos || uLine >= uLimit) {
            // No end line before the next block: none after it either.
            if (uNext == std::string_view::npos) break;
        } else {
            const size_t uEndLine = sText.find('\n', uLine + 1);
            const size_t uEnd =
                std::min(uLimit, uEndLine == std::string_view::npos ? sText.size() : uEndLine + 1);
            blocks.push_back(sText.substr(uBegin, uEnd - uBegin));
        }
        uBegin = uNext;
    }
    return blocks;
}

Error CertIndex::addPEM(std::string_view sText, const PieceBound& bound, bool bParseNow) {
    // Only the pieces need a section: a fork waits for none of the text's walk.
    OutsideForkSafeSection outside;
    const std::vector<std::string_view> blocks = findPEMBlocks(sText);
    auto add = [&](size_t i) {
        std::optional<std::string> der = certificateBlockDER(blocks[i]);
        if (!der || known(*der)) return;
        Entry entry;
        entry.sDER = std::move(*der);
        const auto subject = bParseNow ? std::nullopt : subjectNameDER(entry.sDER);
        if (subject) {
            const unsigned char* p = subject->data();
            std::unique_ptr<X509_NAME, NameFree> name(
                d2i_X509_NAME(nullptr, &p, long(subject->size())));
            // A subject that does not parse leaves no certificate either.
            if (!name) return;
            entry.uNameHash = nameHash(name.get());
        } else {
            entry.cert = parseDER(entry.sDER);
            if (!entry.cert) return;
            entry.uNameHash = nameHash(X509_get_subject_name(entry.cert.get()));
        }
        keep(std::move(entry));
    };
    return inPieces(
        blocks.size(), [&](size_t i) { return blocks[i].size(); }, add, bound);
}

void CertIndex::addCertificate(const Certificate& cert) {
    ForkSafeSection section;
    Entry entry;
    unsigned char* pDER = nullptr;
    const int nLen = i2d_X509(cert.get(), &pDER);
    if (nLen > 0) entry.sDER.assign(reinterpret_cast<const char*>(pDER), size_t(nLen));
    OPENSSL_free(pDER);
    entry.uNameHash = nameHash(X509_get_subject_name(cert.get()));
    entry.cert = cert;
    keep(std::move(entry));
}

bool CertIndex::known(std::string_view sDER) const {
    const auto [itFirst, itEnd] = m_byDER.equal_range(std::hash<std::string_view>()(sDER));
    return std::any_of(itFirst, itEnd,
                       [&](const auto& it) { return m_entries[it.second].sDER == sDER; });
}

void CertIndex::keep(Entry entry) {
    m_byName.emplace(entry.uNameHash, m_entries.size());
    m_byDER.emplace(std::hash<std::string_view>()(entry.sDER), m_entries.size());
    m_entries.push_back(std::move(entry));
}

Result<std::vector<Certificate>> CertIndex::parsed(const std::vector<size_t>& picked,
                                                   const PieceBound& bound,
                                                   std::vector<unsigned long>* pIssuers) const {
    std::vector<Certificate> certs(picked.size());
    Error err = inPieces(
        picked.size(), [&](size_t i) { return m_entries[picked[i]].sDER.size(); },
        [&](size_t i) {
            const Entry& entry = m_entries[picked[i]];
            certs[i] = entry.cert ? entry.cert : parseDER(entry.sDER);
            if (pIssuers && certs[i])
                pIssuers->push_back(nameHash(X509_get_issuer_name(certs[i].get())));
        },
        bound);
    if (err) return err;
    return certs;
}

Result<std::vector<Certificate>> CertIndex::certificatesFor(const std::vector<Certificate>& sent,
                                                            const PieceBound& bound) const {
    std::vector<unsigned long> names;
    {
        ForkSafeSection section;
        for (const Certificate& cert : sent) {
            names.push_back(nameHash(X509_get_subject_name(cert.get())));
            names.push_back(nameHash(X509_get_issuer_name(cert.get())));
        }
    }
    // Level by level: the certificates of the names not yet looked up, then
    // their issuers' names. Each name is looked up once, each certificate
    // parsed once.
    std::unordered_set<unsigned long> seen;
    std::vector<std::pair<size_t, Certificate>> found;
    while (!names.empty()) {
        std::vector<size_t> picked;
        for (unsigned long uName : names) {
            if (!seen.insert(uName).second) continue;
            const auto [itFirst, itEnd] = m_byName.equal_range(uName);
            for (auto it = itFirst; it != itEnd; ++it) picked.push_back(it->second);
        }
        names.clear();
        auto certs = parsed(picked, bound, &names);
        if (!certs) return certs.error();
        for (size_t i = 0; i < picked.size(); ++i) {
            if ((*certs)[i]) found.emplace_back(picked[i], std::move((*certs)[i]));
        }
    }
    std::ranges::sort(found, {}, &std::pair<size_t, Certificate>::first);
    std::vector<Certificate> certs;
    for (auto& [_, cert] : found) certs.push_back(std::move(cert));
    return certs;
}

Result<std::vector<Certificate>> CertIndex::all(const PieceBound& bound) const {
    std::vector<size_t> every(m_entries.size());
    for (size_t i = 0; i < every.size(); ++i) every[i] = i;
    auto certs = parsed(every, bound);
    if (!certs) return certs.error();
    std::erase(*certs, nullptr);
    return certs;
}

}  // namespace norvex

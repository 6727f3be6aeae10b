// Trusted certificates read from PEM texts (the sslca file, the sslcapath
// files, the platform's roots), kept by subject name. The one reader of CA
// files: the pools, the platform's roots and the revocation signer's search
// all read through addPEM.
//
// The blocks are found as OpenSSL's PEM reader finds them (a BEGIN line at
// the start of a line), and a certificate block is read as its loader reads
// it: CERTIFICATE, X509 CERTIFICATE, and TRUSTED CERTIFICATE with the trust
// settings `openssl x509 -trustout` writes after the certificate, which the
// verification then honours. A block that loader refuses (where it gives up
// on the whole file) gives no certificate, and the reading goes on after it.
//
// Reading costs time that grows with the text, never with the square of its
// certificates (OpenSSL's X509_STORE sorts its objects again at every
// certificate added), and takes no OpenSSL: the blocks are decoded and the
// subject names keyed by the library itself, so a fork waits for none of it.
// Only the parse of a certificate that a chain may use takes OpenSSL, in
// pieces: each piece inside a fork-safe section of its own, the caller
// stepped out of its sections between them, so that a fork beside it waits
// for one piece. The bound (a request's context) is asked before each piece
// of either work.
//
// A chain is built only through certificates whose subject names another's
// issuer (or the chain's own certificate, for a partial chain): OpenSSL
// looks issuers and trusted certificates up by subject name. So the index
// keeps each certificate's DER and a key of its subject name, and parses a
// whole certificate (a few hundred microseconds, most of it the public key)
// only when a chain may use it: when the verification or the revocation
// signer's search meets it (MetCertificates).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/Context.h"
#include "base/ErrorUtil.h"
#include "transport/X509Util.h"

namespace norvex {

// A piece: at most this many certificates, or this many bytes of them,
// whichever comes first (about 3 ms for the certificates of a CA bundle).
inline constexpr size_t CERT_PIECE_COUNT = 16;
inline constexpr size_t CERT_PIECE_BYTES = 64u << 10;
// A PEM block longer than this is no certificate (real ones take a few KB;
// one block is parsed in one piece).
inline constexpr size_t PEM_BLOCK_MAX_BYTES = 256u << 10;

// What ends a reading between its pieces. fnAfterPiece, a seam for tests,
// runs after each piece, outside any section.
struct PieceBound {
    const Context* pCtx = nullptr;
    std::function<void()> fnAfterPiece;

    // The context's error once it has ended; none before.
    Error ended() const { return pCtx ? pCtx->err() : Error(); }
};

// Each PEM block of sText, in text order, where OpenSSL's PEM reader finds
// it in a file: from a BEGIN line (one that begins with "-----BEGIN " and,
// trailing spaces and control characters aside, ends with "-----") to the
// end of the first line after it that begins with "-----END "; a BEGIN line
// without an end line after it is none. Lines are as that reader reads them
// (BIO_gets): each ends after its "\n" or at 254 bytes, a NUL ends what is
// seen of it, and a line that begins with one ends the text. A BEGIN line
// before the end line is the block's: its "-" ends the block's base64,
// which is so cut short there (OpenSSL reads the block before it, and the
// one after it is none). A UTF-8 byte order mark is dropped at the start of
// each search for a BEGIN line (the text's first line, and the line after
// each end line), as OpenSSL's reader drops it; the block keeps it. The
// text is only looked at, once.
std::vector<std::string_view> findPEMBlocks(std::string_view sText);

// A certificate block read as OpenSSL's loader reads one: its BEGIN line
// names CERTIFICATE, X509 CERTIFICATE or TRUSTED CERTIFICATE, its END line
// the same, no PEM headers, at most PEM_BLOCK_MAX_BYTES, and a body that
// its reader takes (PEM_read_bio): no ":" before a blank line, a blank
// line only as the body's first (then every line but the last of 64
// characters), no second one; base64 as EVP_DecodeUpdate reads it (spaces
// and tabs passed over, a "-" ending it, no other character outside the
// alphabet, whole groups of four). A TRUSTED CERTIFICATE's DER is the
// certificate's followed by its trust settings. Its DER and where the
// certificate's own ends; none for a block OpenSSL's loader refuses.
struct PEMCertificate {
    std::string sDER;
    size_t uCertBytes = 0;  // the certificate's own DER; the trust settings after it
    bool bTrusted = false;  // a TRUSTED CERTIFICATE
};
std::optional<PEMCertificate> readPEMCertificate(std::string_view sBlock);

// A key of a distinguished name (its DER) such that names OpenSSL compares
// as equal (X509_NAME_cmp on its canonical form, RFC 5280 7.1: string
// types, ASCII case and spaces aside, empty RDNs left out) have equal keys;
// names that differ otherwise may share one. None when the walk does not
// read the DER (not a name's, or a constructed value): such a name is a
// candidate of every name.
std::optional<uint64_t> nameKeyOfDER(std::span<const uint8_t> der);

// Frees the certificates (those whose last reference these are) in pieces,
// the caller stepped out of its sections: a fork waits for one piece of the
// freeing. certs is empty after.
void releaseCertificates(std::vector<Certificate>& certs);

class CertIndex {
  public:
    CertIndex() = default;
    // Freed outside any fork-safe section, each parsed certificate in a
    // section of its own: a fork beside it waits for no text.
    ~CertIndex();
    CertIndex(const CertIndex&) = default;
    CertIndex(CertIndex&&) = default;
    CertIndex& operator=(const CertIndex&) = default;
    CertIndex& operator=(CertIndex&&) = default;

    // Adds the certificates of sText's certificate blocks (readPEMCertificate;
    // other blocks, broken ones and text around them are skipped), in text
    // order, each once (a certificate met again adds nothing, whatever its
    // trust settings: a CA bundle and the hashed directory beside it hold
    // the same), read in pieces from block uFirst on (counting every block of
    // findPEMBlocks), each parsed only when a chain may use it. The
    // certificate blocks read (those met again included); the bound's end:
    // its error, the blocks before *puNext read (when given).
    Result<size_t> addPEM(std::string_view sText, const PieceBound& bound, size_t uFirst = 0,
                          size_t* puNext = nullptr);
    // Adds a certificate parsed elsewhere (a test's roots).
    void addCertificate(const Certificate& cert);

    size_t size() const { return m_entries.size(); }
    // Whether a certificate of this DER is kept (whatever its trust settings).
    bool holds(std::string_view sCertDER) const { return known(sCertDER); }

  private:
    friend class MetCertificates;

    struct Entry {
        std::string sDER;  // a TRUSTED CERTIFICATE's with its trust settings
        size_t uCertBytes = 0;
        bool bTrusted = false;
        uint64_t uNameKey = 0;  // nameKeyOfDER of the subject
        Certificate cert;       // when added parsed (addCertificate)
    };
    // The entry's certificate, parsed; none when it does not parse.
    static Certificate parse(const Entry& entry);
    // The entries whose subject may be a name of the key (nameKeyOfDER's):
    // those of the key and those of no key, in text order; every one for 0.
    std::vector<size_t> entriesOfName(uint64_t uKey) const;
    // Whether a certificate of these bytes is kept already.
    bool known(std::string_view sCertDER) const;
    void keep(Entry entry);

    std::vector<Entry> m_entries;
    std::unordered_multimap<uint64_t, size_t> m_byName;
    // Entries whose subject could not be keyed: a candidate of every name.
    std::vector<size_t> m_unkeyed;
    std::unordered_multimap<size_t, size_t> m_byDER;  // by a hash of the certificate's DER
};

// An index's certificates parsed as a verification meets them: each when
// first met, once, in pieces; one never met is never parsed, however many
// the index holds of the names sought. Freed with it, in pieces, outside
// the caller's sections. The index must outlive it.
class MetCertificates {
  public:
    explicit MetCertificates(const CertIndex& index) : m_index(index) {}
    ~MetCertificates();
    MetCertificates(const MetCertificates&) = delete;
    MetCertificates& operator=(const MetCertificates&) = delete;

    // Runs fn on each certificate whose subject may be pName (those of its
    // name's key, and those whose subject has none), in text order, until
    // fn returns true; one met for the first time is parsed first (none
    // that does not parse is offered). In pieces: the caller stepped out of
    // its sections between them, fn run inside. The bound's end: its error.
    Error forEachOfName(const X509_NAME* pName, const PieceBound& bound,
                        const std::function<bool(X509*)>& fn);

  private:
    const CertIndex& m_index;
    // By entry, once one is met: its certificate, none where it does not parse.
    std::vector<Certificate> m_certs;
    std::vector<bool> m_abMet;
};

}  // namespace norvex

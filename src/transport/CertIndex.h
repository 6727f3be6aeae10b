// Trusted certificates read from PEM texts (the sslca file, the sslcapath
// files, the platform's roots), kept by subject name.
//
// Reading costs time that grows with the text, never with the square of its
// certificates (OpenSSL's X509_STORE sorts its objects again at every
// certificate added), and the work is cut into pieces: each piece inside a
// fork-safe section of its own, the caller stepped out of its sections
// between them, so that a fork beside a long CA file waits for one piece.
// The bound (a request's context) is asked before each piece.
//
// A chain is built only through certificates whose subject names another's
// issuer (or the chain's own certificate, for a partial chain): OpenSSL
// looks issuers and trusted certificates up by subject name. So the index
// keeps each certificate's DER and a hash of its subject name, and parses a
// whole certificate (a few hundred microseconds, most of it the public key)
// only when a chain may use it.
#pragma once

#include <cstddef>
#include <functional>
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

// Each PEM block of sText: from a "-----BEGIN " to the end of the first line
// after it that begins with "-----END ", in text order. A block is cut
// short at the next "-----BEGIN " (it cannot be a certificate then), and a
// "-----BEGIN " without an end line after it is none. No OpenSSL: the text
// is only looked at, once.
std::vector<std::string_view> findPEMBlocks(std::string_view sText);

class CertIndex {
  public:
    CertIndex() = default;

    // Adds the certificates of sText's blocks of type CERTIFICATE without PEM
    // headers (others, broken ones and text around them are skipped), in
    // text order, each once (a certificate met again adds nothing: a CA
    // bundle and the hashed directory beside it hold the same), read in
    // pieces. bParseNow: each parsed now and kept (the
    // platform's roots), else when a chain may use it. Fails only when the
    // bound ends the reading; what was added stays.
    Error addPEM(std::string_view sText, const PieceBound& bound, bool bParseNow = false);
    // Adds a certificate parsed elsewhere (a test's roots).
    void addCertificate(const Certificate& cert);

    size_t size() const { return m_entries.size(); }

    // The certificates a chain from `sent` (the server's certificates) may
    // use: those whose subject is the subject or issuer of a certificate
    // sent, and the issuers' issuers in turn, in text order, parsed in pieces.
    Result<std::vector<Certificate>> certificatesFor(const std::vector<Certificate>& sent,
                                                     const PieceBound& bound) const;
    // Every certificate, in text order, parsed in pieces.
    Result<std::vector<Certificate>> all(const PieceBound& bound) const;

  private:
    struct Entry {
        std::string sDER;
        unsigned long uNameHash = 0;  // OpenSSL's hash of the subject's canonical form
        Certificate cert;             // when parsed at the reading
    };
    // Whether a certificate of these bytes is kept already.
    bool known(std::string_view sDER) const;
    void keep(Entry entry);
    // The certificates of the entries picked (parsed now where not yet; none
    // for one that does not parse), in pieces; pIssuers: their issuers'
    // name hashes added.
    Result<std::vector<Certificate>> parsed(const std::vector<size_t>& picked,
                                            const PieceBound& bound,
                                            std::vector<unsigned long>* pIssuers = nullptr) const;

    std::vector<Entry> m_entries;
    std::unordered_multimap<unsigned long, size_t> m_byName;
    std::unordered_multimap<size_t, size_t> m_byDER;  // by a hash of the DER
};

}  // namespace norvex

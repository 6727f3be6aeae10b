// A certificate revocation list (RFC 5280 5.1) as the revocation checks use
// it. Only DER is taken: the list is walked to its end before anything of it
// is parsed, and its entries are then parsed one at a time, the walk and the
// parse each reading the clock as a piece of entries begins, so that a
// list's parse ends by the time its check gives it whatever its entries hold
// (docs/ARCHITECTURE.md, "Certificate chains and revocation").
//
// Kept: the list's bytes as they came (its signature is verified over them),
// its fields but the entries as OpenSSL's object, what its extensions and its
// entries' say of it, and where the serial number of each entry that revokes
// a certificate of its own issuer lies; the entries themselves are freed as
// soon as parsed.
#pragma once

#include <openssl/x509.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/ErrorUtil.h"
#include "transport/RevocationScope.h"

namespace norvex {

// An entry, and everything of the list but its entries, longer than these is
// refused: one parse step must be short whatever it holds, and real lists'
// entries are a few dozen bytes, their other fields a few hundred.
inline constexpr size_t REVOCATION_ENTRY_MAX_BYTES = size_t(64) << 10;
inline constexpr size_t REVOCATION_FIELDS_MAX_BYTES = size_t(64) << 10;
// A piece of the entries: this many of them or this many of their bytes,
// whichever comes first. The walk and the parse read the clock as each piece
// begins; the parse takes a fork-safe section for each piece (the walk takes
// none).
inline constexpr size_t REVOCATION_PIECE_ENTRIES = 16;
inline constexpr size_t REVOCATION_PIECE_BYTES = size_t(4) << 10;
// The signature's hash takes the signed bytes this many at a time, the fork
// gate opened between (well under a millisecond's hashing each).
inline constexpr size_t REVOCATION_HASH_PIECE_BYTES = size_t(256) << 10;

// Where a list's parts lie, as the walk found them: views into its bytes.
struct RevocationListLayout {
    std::span<const uint8_t> tbs;            // the signed part, whole
    std::span<const uint8_t> tbsAlgorithm;   // the signed part's signature algorithm, whole
    std::span<const uint8_t> beforeEntries;  // the signed part's content before its entries
    std::span<const uint8_t> entries;        // the revokedCertificates element, whole; or empty
    std::span<const uint8_t> afterEntries;   // the signed part's content after its entries
    std::span<const uint8_t> afterTbs;       // the signature algorithm and the signature
    size_t nEntries = 0;
};

using Deadline = std::chrono::steady_clock::time_point;
// The clock that the bound is read from; none: the steady clock (tests pass their own).
using DeadlineClock = std::function<Deadline()>;

// The list's layout when aby is one DER revocation list and nothing more:
// definite lengths in their shortest form that stay within their element,
// at every level; the fields in their order; each entry a serial number (an
// INTEGER in its shortest form), a time and optional extensions. Otherwise
// an error that says the list is not DER (or which part is too long). The
// bound on the fields is applied before any of them is walked. With tEnd,
// the entries' walk reads fnNow as each piece begins and gives up once it
// has passed tEnd.
Result<RevocationListLayout> walkRevocationList(std::span<const uint8_t> aby,
                                                std::optional<Deadline> tEnd = std::nullopt,
                                                const DeadlineClock& fnNow = nullptr);

class ParsedRevocationList {
  public:
    ParsedRevocationList() = default;
    // Its layout points into its own bytes.
    ParsedRevocationList(const ParsedRevocationList&) = delete;
    ParsedRevocationList& operator=(const ParsedRevocationList&) = delete;

    const X509_NAME* issuer() const;
    const ASN1_TIME* thisUpdate() const;
    // None when the list has no next-update time.
    const ASN1_TIME* nextUpdate() const;
    // What its own extensions say: its scope, what keeps it from being complete.
    const RevocationListExtensions& extensions() const { return m_extensions; }
    // What its entries' extensions say of it as a whole.
    const RevocationEntryExtensions& entryExtensions() const { return m_entryExtensions; }
    // The entries, and the serial numbers of those of them that revoke a
    // certificate of the list's own issuer: the entries after a certificate
    // issuer entry extension that names another issuer belong to that one
    // (RFC 5280 5.3.3), and an entry whose reason code reads removeFromCRL
    // revokes nothing. As OpenSSL's list check reads them, a certificate
    // issuer or a reason code that cannot be read (or comes twice) leaves its
    // entry revoking (an unreadable certificate issuer as the list's issuer's),
    // and every later entry revokes as the list's issuer's, its extensions
    // unread; the list stays in use.
    size_t entryCount() const { return m_nEntries; }
    size_t ownEntryCount() const { return m_nOwnEntries; }
    // Whether pKey verifies the list's signature over its signed bytes as
    // they came, its two signature algorithms being the same (RFC 5280
    // 5.1.1.2 asks it; OpenSSL 3.0's own list check does not compare them).
    // The bytes are hashed a piece at a time, each piece in a fork-safe
    // section of its own; Ed25519 and Ed448, which have no hash of their
    // own, take them whole through OpenSSL's verifier, in one section.
    bool signedBy(EVP_PKEY* pKey) const;
    // Whether an entry of the list's own issuer that revokes has the
    // certificate's serial number. Both are DER INTEGERs in their shortest
    // form, so equal numbers have equal bytes: the serial numbers are found
    // by their bytes in an index, whatever the list's length.
    bool lists(X509* pCert) const;

  private:
    friend Result<std::shared_ptr<const ParsedRevocationList>> parseRevocationListDER(
        std::vector<uint8_t>&& aby, std::optional<Deadline> tEnd, const DeadlineClock& fnNow);

    std::vector<uint8_t> m_abyList;
    RevocationListLayout m_layout;
    std::shared_ptr<X509_CRL> m_fields;  // the list parsed without its entries
    RevocationListExtensions m_extensions;
    RevocationEntryExtensions m_entryExtensions;
    size_t m_nEntries = 0, m_nOwnEntries = 0;
    // Where the own entries' serial numbers lie (their offsets; 0: an empty
    // slot), by a hash of their bytes: open addressing, a power of two of
    // slots, at most two thirds of them taken, each serial number once.
    std::vector<uint32_t> m_anSerialIndex;
    std::span<const uint8_t> serialAt(uint32_t nAt) const;
    void indexSerial(uint32_t nAt);
    bool hasSerial(std::span<const uint8_t> abySerial) const;
};

using RevocationList = std::shared_ptr<const ParsedRevocationList>;

// Walked, then parsed. tEnd, when given, bounds both: fnNow (none: the
// steady clock) is read as each piece of the entries begins, in the walk and
// again in the parse, and once it has passed tEnd the list is refused. Each
// piece of the entries' parse runs in a fork-safe section of its own, so a
// fork waits for one piece, not the list. An entry's certificate issuer or
// reason code that cannot be read, or that it has twice, does not fail the
// parse (ownEntryCount()).
Result<RevocationList> parseRevocationListDER(std::vector<uint8_t>&& aby,
                                              std::optional<Deadline> tEnd = std::nullopt,
                                              const DeadlineClock& fnNow = nullptr);
inline Result<RevocationList> parseRevocationListDER(std::span<const uint8_t> aby,
                                                     std::optional<Deadline> tEnd = std::nullopt,
                                                     const DeadlineClock& fnNow = nullptr) {
    return parseRevocationListDER(std::vector<uint8_t>(aby.begin(), aby.end()), tEnd, fnNow);
}

}  // namespace norvex

#include "transport/CertVerify.h"

#include <glob.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/ForkGate.h"
#include "base/Format.h"
#include "base/Log.h"
#include "base/ReadFile.h"
#include "base/TraceScope.h"
#include "transport/CertDecision.h"
#include "transport/CertDescription.h"
#include "transport/HostNameMatch.h"
#include "transport/PlatformRoots.h"
#include "transport/Revocation.h"
#include "transport/TlsSocket.h"
#include "wire/params/TlsTables.h"

namespace norvex {

namespace {

struct StoreCtxFree {
    void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
};
struct StoreFree {
    void operator()(X509_STORE* p) const {
        ForkSafeSection section;
        X509_STORE_free(p);
    }
};
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;
// Frees the stack only: its certificates belong to the caller.
struct CertStackFree {
    void operator()(STACK_OF(X509) * p) const { sk_X509_free(p); }
};
using CertStackPtr = std::unique_ptr<STACK_OF(X509), CertStackFree>;

CertStackPtr stackOf(const std::vector<Certificate>& certs, size_t uFirst = 0) {
    CertStackPtr stack(sk_X509_new_null());
    for (size_t i = uFirst; stack && i < certs.size(); ++i)
        sk_X509_push(stack.get(), certs[i].get());
    return stack;
}

Error verifyError(X509_STORE_CTX* ctx) {
    const int nErr = X509_STORE_CTX_get_error(ctx);
    X509* pFailed = X509_STORE_CTX_get_current_cert(ctx);
    return Error::fromText(Sprintf("x509: %v (subject %v)", X509_verify_cert_error_string(nErr),
                                   pFailed ? x509NameText(X509_get_subject_name(pFailed)) : ""));
}

struct ChainOutcome {
    bool bSetUp = false;  // false: the verification could not even start
    VerifiedChain chain;  // when verified
    Error err;            // when not
    int nError = X509_V_OK;
};

// The pool's certificates as the verification looks them up: OpenSSL's
// look-ups of a trusted list (find_issuer and lookup_certs_sk of its
// verification), with the same checks in the same order, over the pool's
// certificates of the name sought, in text order, each parsed when first
// met (MetCertificates). So a chain costs the certificates it meets, not
// every one that bears its names, and a fork waits for one piece of them.
struct PoolLookup {
    PoolLookup(const CertIndex& index, PieceBound boundLookups)
        : met(index), bound(std::move(boundLookups)), pStore(makeStore()) {}

    MetCertificates met;
    PieceBound bound;
    StorePtr pStore;
    Error errEnded;  // the bound ended a look-up

    static PoolLookup& of(X509_STORE_CTX* ctx) {
        return *static_cast<PoolLookup*>(X509_STORE_CTX_get_app_data(ctx));
    }

    // Whether the verification's time lies within the certificate's dates,
    // as OpenSSL asks of a candidate issuer.
    static bool withinDates(X509_STORE_CTX* ctx, X509* pCert) {
        const X509_VERIFY_PARAM* pParam = X509_STORE_CTX_get0_param(ctx);
        const unsigned long uFlags = X509_VERIFY_PARAM_get_flags(pParam);
        time_t tCheck = 0;
        time_t* ptCheck = nullptr;
        if (uFlags & X509_V_FLAG_USE_CHECK_TIME) {
            tCheck = X509_VERIFY_PARAM_get_time(pParam);
            ptCheck = &tCheck;
        } else if (uFlags & X509_V_FLAG_NO_CHECK_TIME) {
            return true;
        }
        return X509_cmp_time(X509_get0_notBefore(pCert), ptCheck) < 0 &&
               X509_cmp_time(X509_get0_notAfter(pCert), ptCheck) > 0;
    }

    static bool chainHolds(STACK_OF(X509) * pChain, X509* pCert) {
        for (int i = 0; i < sk_X509_num(pChain); ++i) {
            if (X509_cmp(sk_X509_value(pChain, i), pCert) == 0) return true;
        }
        return false;
    }

    // The issuer of x: the first candidate issuer within its dates, else
    // the one whose dates end last. 1 found, 0 none, -1 the bound ended.
    static int getIssuer(X509** ppIssuer, X509_STORE_CTX* ctx, X509* x) {
        PoolLookup& lookup = of(ctx);
        *ppIssuer = nullptr;
        const X509_STORE_CTX_check_issued_fn fnIssued = X509_STORE_CTX_get_check_issued(ctx);
        STACK_OF(X509)* pChain = X509_STORE_CTX_get0_chain(ctx);
        X509* pFound = nullptr;
        Error err = lookup.met.forEachOfName(X509_get_issuer_name(x), lookup.bound, [&](X509* p) {
            if (!fnIssued(ctx, x, p)) return false;
            const bool bSelfIssuedAlone =
                (X509_get_extension_flags(x) & EXFLAG_SI) && sk_X509_num(pChain) == 1;
            if (!bSelfIssuedAlone && chainHolds(pChain, p)) return false;
            if (withinDates(ctx, p)) {
                pFound = p;
                return true;
            }
            if (!pFound || ASN1_TIME_compare(X509_get0_notAfter(p), X509_get0_notAfter(pFound)) > 0)
                pFound = p;
            return false;
        });
        if (err) {
            lookup.errEnded = std::move(err);
            return -1;
        }
        if (!pFound) return 0;
        if (!X509_up_ref(pFound)) return -1;
        *ppIssuer = pFound;
        return 1;
    }

    // A store of no certificates whose look-ups are these: the pool's
    // certificates are looked up as the verification goes, as in a trusted
    // list (a store of them would sort its objects again at every
    // certificate added, and want every one parsed first). None when it
    // cannot be made.
    static StorePtr makeStore() {
        ForkSafeSection section;
        StorePtr pStore(X509_STORE_new());
        if (pStore) {
            X509_STORE_set_get_issuer(pStore.get(), &getIssuer);
            X509_STORE_set_lookup_certs(pStore.get(), &lookupCerts);
        }
        ERR_clear_error();
        return pStore;
    }

    // The certificates of the subject name; none when the bound ended.
    static STACK_OF(X509) * lookupCerts(X509_STORE_CTX* ctx, const X509_NAME* pName) {
        PoolLookup& lookup = of(ctx);
        STACK_OF(X509)* pCerts = sk_X509_new_null();
        if (!pCerts) return nullptr;
        bool bFull = false;
        Error err = lookup.met.forEachOfName(pName, lookup.bound, [&](X509* p) {
            if (X509_NAME_cmp(pName, X509_get_subject_name(p)) != 0) return false;
            bFull = X509_add_cert(pCerts, p, X509_ADD_FLAG_UP_REF) != 1;
            return bFull;
        });
        if (err || bFull) {
            if (err) lookup.errEnded = std::move(err);
            sk_X509_pop_free(pCerts, X509_free);
            return nullptr;
        }
        return pCerts;
    }
};

// Verifies pLeaf against the pool's certificates, the untrusted ones
// offered as intermediates. bPartial: a trusted certificate ends the chain
// even when it is not self-signed.
ChainOutcome verifyChain(PoolLookup& pool, STACK_OF(X509) * pUntrusted, X509* pLeaf,
                         const VerifyEnv& env, int nSecurityLevel, bool bPartial) {
    ChainOutcome outcome;
    std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
    if (!ctx || !pool.pStore || !pUntrusted ||
        X509_STORE_CTX_init(ctx.get(), pool.pStore.get(), pLeaf, pUntrusted) != 1 ||
        X509_STORE_CTX_set_app_data(ctx.get(), &pool) != 1) {
        ERR_clear_error();
        return outcome;
    }
    outcome.bSetUp = true;
    X509_VERIFY_PARAM* pParam = X509_STORE_CTX_get0_param(ctx.get());
    X509_VERIFY_PARAM_set_time(pParam, static_cast<time_t>(wallSeconds(env.now())));
    if (bPartial) X509_VERIFY_PARAM_set_flags(pParam, X509_V_FLAG_PARTIAL_CHAIN);
    // Certificates made for a TLS server: an extended key usage without
    // server authentication (anywhere in the chain), or a server key usage
    // that allows no TLS handshake, would let a client certificate of the
    // same CA pass for the server.
    X509_VERIFY_PARAM_set_purpose(pParam, X509_PURPOSE_SSL_SERVER);
    // And the trust a TLS client asks of an anchor: a TRUSTED CERTIFICATE's
    // settings for server authentication (the purpose alone, set after the
    // context, would leave the default trust, which asks another use).
    X509_VERIFY_PARAM_set_trust(pParam, X509_TRUST_SSL_SERVER);
    if (nSecurityLevel >= 0) X509_VERIFY_PARAM_set_auth_level(pParam, nSecurityLevel);
    if (X509_verify_cert(ctx.get()) == 1) {
        STACK_OF(X509)* pChain = X509_STORE_CTX_get0_chain(ctx.get());
        for (int i = 0; i < sk_X509_num(pChain); ++i) {
            outcome.chain.push_back(shareCertificate(sk_X509_value(pChain, i)));
        }
    } else {
        outcome.nError = X509_STORE_CTX_get_error(ctx.get());
        outcome.err = verifyError(ctx.get());
    }
    ERR_clear_error();
    return outcome;
}

// Whether a verification failed only because the chain reached no trusted
// self-signed root.
bool lacksTrustedRoot(int nError) {
    switch (nError) {
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
            return true;
        default:
            return false;
    }
}

// Lists print their elements' texts inside brackets, as the log lines show them.
std::vector<std::string> texts(const std::vector<Error>& errs) {
    std::vector<std::string> as;
    for (const Error& e : errs) as.push_back(e.text());
    return as;
}

std::string poolOutcome(bool bHavePool, const std::vector<Error>& errs) {
    if (!bHavePool) return "is not available";
    if (errs.empty()) return "accepted certificate";
    return Sprintf("found %v certificate problem(s): %v", errs.size(), texts(errs));
}

CertNames certNames(X509* pCert) {
    return {certCommonName(pCert), extractSANsOfType(pCert, GEN_DNS),
            extractSANsOfType(pCert, GEN_IPADD)};
}

}  // namespace

NameMatch matchCertName(X509* pCert, std::string_view sName) {
    ForkSafeSection section;
    NameMatch m;
    if (!pCert || sName.empty()) return m;
    if (isIPAddressText(sName)) {
        m.bMatched = X509_check_ip_asc(pCert, std::string(sName).c_str(), 0) == 1;
        if (m.bMatched) m.sMatchedName = sName;
    } else {
        // A wildcard only as the whole left-most label.
        char* pcMatched = nullptr;
        m.bMatched = X509_check_host(pCert, sName.data(), sName.size(),
                                     X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, &pcMatched) == 1;
        if (pcMatched) {
            m.sMatchedName = pcMatched;
            OPENSSL_free(pcMatched);
        }
    }
    ERR_clear_error();
    return m;
}

const CertPool& certpoolSystem() {
    static const CertPool& s_pool = *new const CertPool{{}, true};
    return s_pool;
}

TlsPeerInfo tlsPeerInfo(const TlsSocket& socket) {
    ForkSafeSection section;
    TlsPeerInfo info;
    SSL* pSSL = socket.nativeHandle();
    info.uVersion = static_cast<uint16_t>(SSL_version(pSSL));
    if (const SSL_CIPHER* pCipher = SSL_get_current_cipher(pSSL)) {
        info.uCipherSuite = SSL_CIPHER_get_protocol_id(pCipher);
    }
    info.sCipherName = socket.cipherStandardName();
    info.nSecurityLevel = socket.certSecurityLevel();
    STACK_OF(X509)* pChain = SSL_get_peer_cert_chain(pSSL);
    for (int i = 0; pChain && i < sk_X509_num(pChain); ++i) {
        info.certs.push_back(shareCertificate(sk_X509_value(pChain, i)));
    }
    return info;
}

Result<std::string> readCAFile(const std::string& sPath) {
    // A section holds only work in memory.
    OutsideForkSafeSection outside;
    return readWholeFile(sPath, CA_FILE_MAX_BYTES);
}

Error addCAFile(CertIndex& index, const std::string& sPath, const PieceBound& bound,
                bool bNeedsCertificates) {
    // The file is read, and its text freed, outside any section; the
    // certificates are read in pieces.
    OutsideForkSafeSection outside;
    Error err = bound.ended();
    if (!err) {
        auto text = readCAFile(sPath);
        if (!text) {
            err = text.error();
        } else if (auto nCerts = index.addPEM(*text, bound); !nCerts) {
            err = nCerts.error();
        } else if (*nCerts == 0 && bNeedsCertificates) {
            err = formatError({}, "the file holds no certificate");
        }
    }
    if (!err) return {};
    // The bound's end keeps its kind: a cancel reads as a cancel.
    const Error errEnded = bound.ended();
    return errEnded ? formatError(errEnded.kind(), err, "Unable to read PEM file %v", sPath)
                    : formatError(err, "Unable to read PEM file %v", sPath);
}

Result<CAFiles> listCAFiles(const ConParams& params) {
    CAFiles files;
    if (!params.M_sSSLCAFile.empty()) files.file = params.M_sSSLCAFile;
    if (!params.M_sSSLCAPath.empty()) {
        auto dir = listPEMFiles(params.M_sSSLCAPath);
        if (!dir) return dir.error();
        if (dir->empty())
            return formatError({}, "No .pem files found in directory %v", params.M_sSSLCAPath);
        files.dirFiles = std::move(*dir);
    }
    return files;
}

namespace {

Result<std::optional<CertPool>> poolOf(const std::vector<std::string>& asPaths,
                                       bool bNeedsCertificates, const Context* pCtx) {
    if (asPaths.empty()) return std::optional<CertPool>();
    CertPool pool;
    const PieceBound bound{pCtx, {}};
    for (const std::string& sPath : asPaths) {
        if (Error err = addCAFile(pool.index, sPath, bound, bNeedsCertificates)) return err;
    }
    return std::optional<CertPool>(std::move(pool));
}

}  // namespace

Result<std::optional<CertPool>> createCertPoolFromPEMFiles(const std::vector<std::string>& asPaths,
                                                           const Context* pCtx) {
    return poolOf(asPaths, true, pCtx);
}

namespace {

// One character of a pattern's character class, escapes included: a class
// cannot hold a bare "-" or "]" here, nor end the pattern.
bool classChar(std::string_view p, size_t& i) {
    if (i >= p.size() || p[i] == '-' || p[i] == ']') return false;
    if (p[i] == '\\' && ++i >= p.size()) return false;
    ++i;
    return true;
}

// Whether a file-name pattern is well formed: every "[" closed by a "]"
// after at least one character or range, no "\\" at the end.
bool wellFormedPattern(std::string_view p) {
    size_t i = 0;
    while (i < p.size()) {
        if (p[i] == '\\') {
            if (i + 1 >= p.size()) return false;
            i += 2;
        } else if (p[i] == '[') {
            ++i;
            if (i < p.size() && p[i] == '^') ++i;
            for (size_t nRanges = 0;; ++nRanges) {
                if (i < p.size() && p[i] == ']' && nRanges > 0) {
                    ++i;
                    break;
                }
                if (!classChar(p, i)) return false;
                if (i < p.size() && p[i] == '-' && !classChar(p, ++i)) return false;
            }
        } else {
            ++i;
        }
    }
    return true;
}

}  // namespace

Result<std::vector<std::string>> listPEMFiles(const std::string& sPath) {
    // A section holds only work in memory.
    OutsideForkSafeSection outside;
    struct stat st {};
    if (::stat(sPath.c_str(), &st) != 0) {
        const int nErr = errno;
        return formatError(Error::fromText(Sprintf("stat %v: %v", sPath, std::strerror(nErr))),
                           "Unable to access directory %v", sPath);
    }
    if (!S_ISDIR(st.st_mode)) return formatError({}, "%v is not a directory", sPath);
    std::string sDir = sPath;
    while (sDir.size() > 1 && sDir.back() == '/') sDir.pop_back();
    const std::string sPattern = sDir + (sDir == "/" ? "" : "/") + "*.pem";
    // The path is part of the pattern; the system's glob would take a
    // malformed one (an unclosed "[") literally.
    if (!wellFormedPattern(sPattern)) {
        return formatError(Error::fromText("syntax error in pattern"),
                           "Unable to read directory %v", sPath);
    }
    glob_t g{};
    const int nRC = ::glob(sPattern.c_str(), GLOB_ERR | GLOB_PERIOD, nullptr, &g);
    std::vector<std::string> as;
    if (nRC == 0) {
        for (size_t i = 0; i < g.gl_pathc; ++i) as.emplace_back(g.gl_pathv[i]);
    }
    globfree(&g);
    if (nRC != 0 && nRC != GLOB_NOMATCH) {
        return formatError(
            Error::fromText(Sprintf("glob %v: %v", sPattern,
                                    nRC == GLOB_NOSPACE ? "out of memory" : "read error")),
            "Unable to read directory %v", sPath);
    }
    std::sort(as.begin(), as.end());
    return as;
}

Result<std::optional<CertPool>> createCertPoolFromPEMDirectory(
    const std::optional<std::vector<std::string>>& dirFiles, const Context* pCtx) {
    return poolOf(dirFiles.value_or(std::vector<std::string>{}), false, pCtx);
}

Error checkValidity(X509* pCert, WallTime tNow) {
    ForkSafeSection section;
    static constexpr std::string_view HEAD = "x509: certificate has expired or is not yet valid: ";
    if (tNow < certNotBefore(pCert)) {
        return formatError({},
                           "%vCertificate is not valid yet because the current time %v is before "
                           "the certificate date range %v",
                           HEAD, formatLogTime(tNow), formatDateRange(pCert));
    }
    if (tNow > certNotAfter(pCert)) {
        return formatError({},
                           "%vCertificate is expired because the current time %v is after the "
                           "certificate date range %v",
                           HEAD, formatLogTime(tNow), formatDateRange(pCert));
    }
    return {};
}

std::vector<Error> getValidityProblems(const std::vector<Certificate>& certs,
                                       const std::vector<VerifiedChain>& chains, WallTime tNow) {
    std::vector<Error> errs;
    if (certs.empty()) return errs;
    // Every chain begins with the server's certificate.
    std::vector<X509*> inUse = {certs.front().get()};
    for (const VerifiedChain& chain : chains) {
        for (size_t i = 1; i < chain.size(); ++i) {
            if (std::ranges::find(inUse, chain[i].get()) == inUse.end())
                inUse.push_back(chain[i].get());
        }
    }
    for (X509* pCert : inUse) {
        if (Error err = checkValidity(pCert, tNow)) errs.push_back(err);
    }
    return errs;
}

ServerCertProblems getServerCertProblems(const CertPool* pPool,
                                         const std::vector<Certificate>& certs,
                                         const VerifyEnv& env, int nSecurityLevel) {
    ServerCertProblems out;
    if (!pPool) return out;
    if (certs.empty()) {
        // Nothing to verify is no proof of trust.
        out.errs.push_back(Error::fromText("x509: the server sent no certificate"));
        return out;
    }
    const PieceBound bound{env.pCtx, env.fnAfterPiece};
    CertIndex testRoots;
    std::shared_ptr<const PlatformRootsRead> pRoots;
    const CertIndex* pIndex = &pPool->index;
    if (pPool->bSystem && env.pSystemRoots) {
        for (const Certificate& cert : *env.pSystemRoots) testRoots.addCertificate(cert);
        pIndex = &testRoots;
    } else if (pPool->bSystem) {
        auto roots = (env.pRootsReading ? *env.pRootsReading : platformRootsReading()).roots(bound);
        if (!roots) {
            out.errEnded = formatError(roots.error(), "Unable to parse trusted certificates");
            return out;
        }
        pRoots = *roots;
        if (Error err = pRoots->emptiness()) {
            out.errs.push_back(err);
            return out;
        }
        pIndex = &pRoots->index;
    }
    // What the look-ups parse is freed in pieces once verified.
    PoolLookup lookup(*pIndex, bound);
    ForkSafeSection section;
    // The certificates after the server's own may serve as intermediates; only
    // the pool's certificates are trusted.
    CertStackPtr untrusted = stackOf(certs, 1);
    // The chain a standard client builds, up to a self-signed root; only when
    // the pool holds none, the chain that ends at the first certificate of
    // the pool (an intermediate trusted as it is). Ending there while a root
    // lies beyond would leave the intermediates unasked about revocation.
    ChainOutcome outcome =
        verifyChain(lookup, untrusted.get(), certs.front().get(), env, nSecurityLevel, false);
    if (!outcome.bSetUp) {
        out.errs.push_back(Error::fromText("x509: cannot set up chain verification"));
    } else if (!outcome.err) {
        out.chains.push_back(std::move(outcome.chain));
    } else if (!lacksTrustedRoot(outcome.nError)) {
        out.errs.push_back(outcome.err);
    } else {
        ChainOutcome partial =
            verifyChain(lookup, untrusted.get(), certs.front().get(), env, nSecurityLevel, true);
        if (partial.bSetUp && !partial.err) {
            out.chains.push_back(std::move(partial.chain));
        } else {
            out.errs.push_back(partial.bSetUp ? partial.err : outcome.err);
        }
    }
    ERR_clear_error();
    if (lookup.errEnded)
        return {{}, {}, formatError(lookup.errEnded, "Unable to parse trusted certificates")};
    return out;
}

CertCheckResult checkPeerCertificates(const ConParams& params, const TlsPeerInfo& peer,
                                      const socketAddress& addrDest, const VerifyEnv& env) {
    ForkSafeSection section;
    const bool bDebug = params.hasDebugLog();
    TraceScope trace(params.hasTraceLog(), "checkCert", "addrDest=" + addrDest.String());
    const WallTime tNow = env.now();
    if (bDebug) {
        const auto& versions = g_mapTLSVersionIDToName();
        const auto it = versions.find(peer.uVersion);
        debugLog(Sprintf("ConnectionState.Version=0x%04x %v CipherSuite=0x%04x %v", peer.uVersion,
                         it == versions.end() ? "" : it->second, peer.uCipherSuite,
                         peer.sCipherName));
        for (size_t i = 0; i < peer.certs.size(); ++i) {
            debugLog(formatPeerCertSummary(peer.certs[i].get(), i + 1, peer.certs.size(), tNow));
        }
    }

    auto caFiles = listCAFiles(params);
    if (!caFiles) return {"", caFiles.error()};
    std::vector<std::string> asCAFiles;
    if (caFiles->file) asCAFiles.push_back(*caFiles->file);
    auto poolFile = createCertPoolFromPEMFiles(asCAFiles, env.pCtx);
    if (!poolFile) return {"", poolFile.error()};
    auto poolDir = createCertPoolFromPEMDirectory(caFiles->dirFiles, env.pCtx);
    if (!poolDir) return {"", poolDir.error()};

    CertCheckFacts facts;
    facts.bHaveFilePool = poolFile->has_value();
    facts.bHaveDirPool = poolDir->has_value();
    ServerCertProblems file = getServerCertProblems(poolFile->has_value() ? &**poolFile : nullptr,
                                                    peer.certs, env, peer.nSecurityLevel);
    ServerCertProblems dir = getServerCertProblems(poolDir->has_value() ? &**poolDir : nullptr,
                                                   peer.certs, env, peer.nSecurityLevel);
    ServerCertProblems system =
        getServerCertProblems(&certpoolSystem(), peer.certs, env, peer.nSecurityLevel);
    for (const ServerCertProblems* p : {&file, &dir}) {
        if (p->errEnded) return {"", p->errEnded};
    }
    // The platform's roots not read whole within the bound: only where they
    // could change the verdict is the connect refused for it; elsewhere
    // (a mode that verifies nothing, the sslca file or the sslcapath
    // directory verifying the server) the system verifier fails with it.
    if (system.errEnded) {
        const bool bPoolVerifies = (poolFile->has_value() && file.errs.empty()) ||
                                   (poolDir->has_value() && dir.errs.empty());
        if (params.m_nSSLModeLevel >= LEVEL_VERIFY_CA && !bPoolVerifies)
            return {"", system.errEnded};
        system.errs.push_back(system.errEnded);
    }
    facts.errsFilePool = file.errs;
    facts.errsDirPool = dir.errs;
    facts.errsSystem = system.errs;

    std::vector<VerifiedChain> chains = std::move(file.chains);
    chains.insert(chains.end(), dir.chains.begin(), dir.chains.end());
    chains.insert(chains.end(), system.chains.begin(), system.chains.end());
    facts.errsValidity = getValidityProblems(peer.certs, chains, tNow);
    // The revocation signer's search looks in the pools as read here.
    VerifyEnv envRevocation = env;
    envRevocation.caFiles.emplace();
    for (const auto* pPool : {&*poolFile, &*poolDir}) {
        if (pPool->has_value()) envRevocation.caFiles->push_back(&(*pPool)->index);
    }
    RevocationStatus revocation = checkRevocationStatus(params, chains, envRevocation);
    facts.bStatusGood = revocation.bStatusGood;
    facts.errsRevocation = revocation.errs;

    if (bDebug) {
        debugLog("getValidityProblems " + poolOutcome(true, facts.errsValidity));
        debugLog(Sprintf("createCertPoolFromPEMFiles(%v) ", asCAFiles) +
                 poolOutcome(facts.bHaveFilePool, facts.errsFilePool));
        debugLog("createCertPoolFromPEMDirectory(" + params.M_sSSLCAPath + ") " +
                 poolOutcome(facts.bHaveDirPool, facts.errsDirPool));
        debugLog("System verifier " + poolOutcome(true, facts.errsSystem));
    }

    // The host names: none when the host was given as an IP address.
    facts.bLiteralIP = addrDest.m_bLiteralIP;
    std::optional<CertNames> names;
    if (!peer.certs.empty()) names = certNames(peer.certs.front().get());
    X509* pServerCert = peer.certs.empty() ? nullptr : peer.certs.front().get();
    auto hostProblems = [&](std::string_view sTitle, const std::string& sName) {
        return getCertHostNameProblems(params, names, sTitle, sName,
                                       matchCertName(pServerCert, sName));
    };
    const std::string sHostName = addrDest.m_bLiteralIP ? "" : addrDest.m_sOriginalHostName;
    const std::string sResolved = addrDest.m_bLiteralIP ? "" : addrDest.m_sResolvedHostName;
    facts.errsHostName = hostProblems("Hostname", sHostName);
    facts.errsResolved = hostProblems("Resolved", sResolved);
    facts.errsIPAddress = hostProblems("IP Address", addrDest.m_sAddress);

    const CertVerdict verdict = decideCert(params.m_nSSLModeLevel, facts);
    if (bDebug) {
        debugLog(Sprintf("sslmode=VERIFY-CA would %v this connection",
                         verdict.bVerifyCA ? "accept" : "reject"));
        debugLog(
            Sprintf("checkCert: bVerifyFull=%v = bVerifyCA=%v && ( bMatchesHostName=%v || "
                    "bMatchesIPAddress=%v ) && bStatusGood=%v",
                    verdict.bVerifyFull, verdict.bVerifyCA, verdict.bMatchesHostName,
                    verdict.bMatchesIPAddress, facts.bStatusGood));
        debugLog(Sprintf("sslmode=VERIFY_FULL would %v this connection",
                         verdict.bVerifyFull ? "accept" : "reject"));
        debugLog("sCertStatus=" + verdict.sCertStatus);
    }
    if (!verdict.bRejected) return {verdict.sCertStatus, {}};
    return {verdict.sCertStatus,
            formatError(enumerateErrors(verdict.errsProblems),
                        "TLS certificate verification failed for sslmode=%v", params.M_sSSLMode)};
}

CertCheckResult checkCert(const ConParams& params, const TlsSocket& socket,
                          const socketAddress& addrDest, const VerifyEnv& env) {
    ForkSafeSection section;
    return checkPeerCertificates(params, tlsPeerInfo(socket), addrDest, env);
}

}  // namespace norvex

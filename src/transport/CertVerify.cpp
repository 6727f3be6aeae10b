#include "transport/CertVerify.h"

#include <dirent.h>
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
#include "transport/Revocation.h"
#include "transport/TlsSocket.h"
#include "wire/params/TlsTables.h"

namespace norvex {

namespace {

struct StoreCtxFree {
    void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
};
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

// The files of the platform's trusted roots that OpenSSL's default paths
// name: the bundle file, then in each hashed directory the files named by a
// subject's hash ("1a2b3c4d.0"), in name order; SSL_CERT_FILE and
// SSL_CERT_DIR stand in for them as for OpenSSL. The one place that knows
// where the platform keeps them.
std::vector<std::string> platformRootFiles() {
    std::string sFile, sDirs;
    {
        ForkSafeSection section;
        const char* pcFile = ::secure_getenv(X509_get_default_cert_file_env());
        const char* pcDirs = ::secure_getenv(X509_get_default_cert_dir_env());
        sFile = pcFile ? pcFile : X509_get_default_cert_file();
        sDirs = pcDirs ? pcDirs : X509_get_default_cert_dir();
    }
    std::vector<std::string> asFiles = {sFile};
    auto hashName = [](std::string_view s) {
        const size_t uDot = s.find('.');
        return uDot == 8 && s.size() > 9 &&
               std::ranges::all_of(s.substr(0, 8),
                                   [](char c) { return std::isxdigit(uint8_t(c)); }) &&
               std::ranges::all_of(s.substr(9), [](char c) { return std::isdigit(uint8_t(c)); });
    };
    for (size_t uStart = 0; uStart <= sDirs.size();) {
        const size_t uColon = std::min(sDirs.find(':', uStart), sDirs.size());
        const std::string sDir = sDirs.substr(uStart, uColon - uStart);
        uStart = uColon + 1;
        std::unique_ptr<DIR, int (*)(DIR*)> dir(sDir.empty() ? nullptr : ::opendir(sDir.c_str()),
                                                &::closedir);
        if (!dir) continue;
        std::vector<std::string> asNames;
        while (const dirent* pEntry = ::readdir(dir.get())) {
            if (hashName(pEntry->d_name)) asNames.emplace_back(pEntry->d_name);
        }
        std::ranges::sort(asNames);
        for (const std::string& sName : asNames) asFiles.push_back(sDir + "/" + sName);
    }
    return asFiles;
}

// The platform's trusted roots, read once and kept, each parsed at the
// reading. Read outside the lock (files outside any section, the
// certificates in pieces, within the bound), which only publishes them: two
// first connects may both read them, and the first to finish is kept. A
// file that cannot be read adds nothing, as for OpenSSL.
Result<const CertIndex*> platformRoots(const PieceBound& bound) {
    static constinit ForkWaitedMutex s_mutex;
    static constinit const CertIndex* s_pRoots = nullptr;
    {
        std::lock_guard lock(s_mutex);
        if (s_pRoots) return s_pRoots;
    }
    auto roots = std::make_unique<CertIndex>();
    for (const std::string& sFile : platformRootFiles()) {
        if (Error err = bound.ended()) return err;
        auto text = readCAFile(sFile);
        if (!text) continue;
        if (Error err = roots->addPEM(*text, bound, true)) return err;
    }
    std::lock_guard lock(s_mutex);
    if (!s_pRoots) s_pRoots = roots.release();
    return s_pRoots;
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

// Verifies pLeaf against the trusted certificates, the untrusted ones offered
// as intermediates. bPartial: a certificate of the store ends the chain even
// when it is not self-signed.
ChainOutcome verifyChain(STACK_OF(X509) * pTrusted, STACK_OF(X509) * pUntrusted, X509* pLeaf,
                         const VerifyEnv& env, int nSecurityLevel, bool bPartial) {
    ChainOutcome outcome;
    std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
    if (!ctx || !pTrusted || !pUntrusted ||
        X509_STORE_CTX_init(ctx.get(), nullptr, pLeaf, pUntrusted) != 1) {
        ERR_clear_error();
        return outcome;
    }
    // The trusted certificates as a list, which OpenSSL searches as it
    // goes: a store sorts its objects again at every certificate added.
    X509_STORE_CTX_set0_trusted_stack(ctx.get(), pTrusted);
    outcome.bSetUp = true;
    X509_VERIFY_PARAM* pParam = X509_STORE_CTX_get0_param(ctx.get());
    X509_VERIFY_PARAM_set_time(pParam, static_cast<time_t>(wallSeconds(env.now())));
    if (bPartial) X509_VERIFY_PARAM_set_flags(pParam, X509_V_FLAG_PARTIAL_CHAIN);
    // Certificates made for a TLS server: an extended key usage without
    // server authentication (anywhere in the chain), or a server key usage
    // that allows no TLS handshake, would let a client certificate of the
    // same CA pass for the server.
    X509_VERIFY_PARAM_set_purpose(pParam, X509_PURPOSE_SSL_SERVER);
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

Result<std::optional<CertPool>> createCertPoolFromPEMFiles(const std::vector<std::string>& asPaths,
                                                           const Context* pCtx) {
    if (asPaths.empty()) return std::optional<CertPool>();
    // The files are read, and their texts freed, outside any section; the
    // certificates are read in pieces.
    OutsideForkSafeSection outside;
    CertPool pool;
    const PieceBound bound{pCtx, {}};
    for (const std::string& sPath : asPaths) {
        Error err = bound.ended();
        if (!err) {
            auto text = readCAFile(sPath);
            err = text ? pool.index.addPEM(*text, bound) : text.error();
        }
        if (err) return formatError(err, "Unable to read PEM file %v", sPath);
    }
    return std::optional<CertPool>(std::move(pool));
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

Result<std::optional<CertPool>> createCertPoolFromPEMDirectory(const std::string& sPath,
                                                               const Context* pCtx) {
    if (sPath.empty()) return std::optional<CertPool>();
    auto files = listPEMFiles(sPath);
    if (!files) return files.error();
    if (files->empty()) return formatError({}, "No .pem files found in directory %v", sPath);
    return createCertPoolFromPEMFiles(*files, pCtx);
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
    const PieceBound bound{env.pCtx, {}};
    CertIndex testRoots;
    const CertIndex* pIndex = &pPool->index;
    if (pPool->bSystem && env.pSystemRoots) {
        for (const Certificate& cert : *env.pSystemRoots) testRoots.addCertificate(cert);
        pIndex = &testRoots;
    } else if (pPool->bSystem) {
        auto roots = platformRoots(bound);
        if (!roots) {
            out.errEnded = formatError(roots.error(), "Unable to parse trusted certificates");
            return out;
        }
        pIndex = *roots;
    }
    auto trusted = pIndex->certificatesFor(certs, bound);
    if (!trusted) {
        out.errEnded = formatError(trusted.error(), "Unable to parse trusted certificates");
        return out;
    }
    ForkSafeSection section;
    CertStackPtr trustedStack = stackOf(*trusted);
    // The certificates after the server's own may serve as intermediates; only
    // the pool's certificates are trusted.
    CertStackPtr untrusted = stackOf(certs, 1);
    // The chain a standard client builds, up to a self-signed root; only when
    // the pool holds none, the chain that ends at the first certificate of
    // the pool (an intermediate trusted as it is). Ending there while a root
    // lies beyond would leave the intermediates unasked about revocation.
    ChainOutcome outcome = verifyChain(trustedStack.get(), untrusted.get(), certs.front().get(),
                                       env, nSecurityLevel, false);
    if (!outcome.bSetUp) {
        out.errs.push_back(Error::fromText("x509: cannot set up chain verification"));
    } else if (!outcome.err) {
        out.chains.push_back(std::move(outcome.chain));
    } else if (!lacksTrustedRoot(outcome.nError)) {
        out.errs.push_back(outcome.err);
    } else {
        ChainOutcome partial = verifyChain(trustedStack.get(), untrusted.get(), certs.front().get(),
                                           env, nSecurityLevel, true);
        if (partial.bSetUp && !partial.err) {
            out.chains.push_back(std::move(partial.chain));
        } else {
            out.errs.push_back(partial.bSetUp ? partial.err : outcome.err);
        }
    }
    ERR_clear_error();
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

    std::vector<std::string> asCAFiles;
    if (!params.M_sSSLCAFile.empty()) asCAFiles.push_back(params.M_sSSLCAFile);
    auto poolFile = createCertPoolFromPEMFiles(asCAFiles, env.pCtx);
    if (!poolFile) return {"", poolFile.error()};
    auto poolDir = createCertPoolFromPEMDirectory(params.M_sSSLCAPath, env.pCtx);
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
    for (const ServerCertProblems* p : {&file, &dir, &system}) {
        if (p->errEnded) return {"", p->errEnded};
    }
    facts.errsFilePool = file.errs;
    facts.errsDirPool = dir.errs;
    facts.errsSystem = system.errs;

    std::vector<VerifiedChain> chains = std::move(file.chains);
    chains.insert(chains.end(), dir.chains.begin(), dir.chains.end());
    chains.insert(chains.end(), system.chains.begin(), system.chains.end());
    facts.errsValidity = getValidityProblems(peer.certs, chains, tNow);
    RevocationStatus revocation = checkRevocationStatus(params, chains, env);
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

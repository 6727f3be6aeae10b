#include "transport/Revocation.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <optional>

#include "base/ForkGate.h"
#include "base/Format.h"
#include "base/Log.h"
#include "base/TraceScope.h"
#include "transport/CertIndex.h"
#include "transport/CertVerify.h"
#include "transport/OcspCodec.h"

namespace norvex {

namespace {

std::string softOrHard(bool bSoftFail) { return bSoftFail ? "ALLOW" : "REQUIRE"; }

// A download that failed because the check itself was ended (its deadline,
// a cancel), not merely its own bound, cannot be let pass: the connection
// fails, and its error names the URL that did not answer.
bool checkEnded(const VerifyEnv& env) { return env.pCtx && env.pCtx->done(); }
bool softAfterFetch(bool bSoftFail, const VerifyEnv& env) { return bSoftFail && !checkEnded(env); }

// The revocation URLs being fetched on this thread, innermost first. Fetching
// an https URL verifies its server, whose own revocation check may lead back
// here. The chain lives in the guards on the stack: a thread-local with a
// destructor would keep the library loaded past a dlclose while any thread
// that ever ran a check is alive.
class FetchGuard;
thread_local const FetchGuard* t_pFetching = nullptr;

class FetchGuard {
  public:
    explicit FetchGuard(const std::string& sURL) : m_sURL(sURL), m_pOuter(t_pFetching) {
        for (const FetchGuard* p = m_pOuter; p && !m_bNested; p = p->m_pOuter)
            m_bNested = p->m_sURL == sURL;
        t_pFetching = this;
    }
    ~FetchGuard() { t_pFetching = m_pOuter; }
    FetchGuard(const FetchGuard&) = delete;
    FetchGuard& operator=(const FetchGuard&) = delete;
    bool nested() const { return m_bNested; }

  private:
    const std::string& m_sURL;
    const FetchGuard* m_pOuter;
    bool m_bNested = false;
};

HttpResponse fetch(const ConParams& params, const std::string& sMethod, const std::string& sURL,
                   const HttpHeaderList& headers,
                   const std::optional<std::vector<uint8_t>>& abyBody, size_t nMaxBodyBytes,
                   const VerifyEnv& env) {
    FetchGuard guard(sURL);
    if (guard.nested()) {
        HttpResponse r;
        r.err =
            formatError({}, "A revocation check of %v is already in progress on this thread", sURL);
        return r;
    }
    // Out of the check's fork-safe section: a server that does not answer
    // never holds back a fork.
    OutsideForkSafeSection outside;
    // The download's share of the check's time, taken also by a test's fetch.
    std::optional<std::pair<Context, std::function<void()>>> share;
    if (env.pShares && env.pCtx) share = env.pCtx->withDeadline(env.pShares->next());
    struct Canceller {
        std::optional<std::pair<Context, std::function<void()>>>& share;
        ~Canceller() {
            if (share) share->second();
        }
    } canceller{share};
    if (env.fnFetch) return env.fnFetch(params, sMethod, sURL, headers, abyBody);
    HttpRequestOptions options;
    options.nMaxBodyBytes = nMaxBodyBytes;
    options.pCtx = share ? &share->first : env.pCtx;
    return DoHttpRequest(params, sMethod, sURL, headers, abyBody, options);
}

// A CA certificate whose key usage, when given, allows signing revocation lists.
bool maySignRevocationLists(X509* pCert) {
    if (X509_check_ca(pCert) < 1) return false;
    if ((X509_get_extension_flags(pCert) & EXFLAG_KUSAGE) &&
        !(X509_get_key_usage(pCert) & KU_CRL_SIGN))
        return false;
    return true;
}

// Whether pSigner is the issuer of pCert that signed the list: a CA that may
// sign lists, whose name is the issuer name of both and whose key verifies
// the certificate and the list's signature. The list's signature is not
// checked again when that key is pKnown's, the key that verified this very
// list before.
bool signs(X509* pSigner, X509* pCert, const ParsedRevocationList& list, X509* pKnown) {
    bool bOK = false, bKnown = false;
    EVP_PKEY* pKey = nullptr;
    {
        ForkSafeSection section;
        if (!maySignRevocationLists(pSigner)) return false;
        if (X509_NAME_cmp(X509_get_subject_name(pSigner), X509_get_issuer_name(pCert)) != 0 ||
            X509_NAME_cmp(X509_get_subject_name(pSigner), list.issuer()) != 0) {
            return false;
        }
        pKey = X509_get0_pubkey(pSigner);
        bOK = pKey && X509_verify(pCert, pKey) == 1;
        bKnown = bOK && pKnown && EVP_PKEY_eq(pKey, X509_get0_pubkey(pKnown)) == 1;
        ERR_clear_error();
    }
    return bOK && (bKnown || list.signedBy(pKey));
}

// The CA files as the check reads them: its own reading (env.caFiles), else
// the sslca file's and the sslcapath files' pools read here once, by the
// readers the check's pools come from, their errors the reading's.
class CheckCAFiles {
  public:
    CheckCAFiles(const ConParams& params, const VerifyEnv& env) : m_params(params), m_env(env) {}

    Result<std::vector<const CertIndex*>> indexes() {
        if (m_env.caFiles) return *m_env.caFiles;
        if (!m_bRead) {
            m_bRead = true;
            m_err = read();
        }
        if (m_err) return m_err;
        std::vector<const CertIndex*> indexes;
        for (const std::optional<CertPool>* pPool : {&m_file, &m_dir}) {
            if (pPool->has_value()) indexes.push_back(&(*pPool)->index);
        }
        return indexes;
    }
    PieceBound bound() const { return {m_env.pCtx, {}}; }

  private:
    Error read() {
        auto files = listCAFiles(m_params);
        if (!files) return files.error();
        auto file = createCertPoolFromPEMFiles(
            files->file ? std::vector<std::string>{*files->file} : std::vector<std::string>{},
            m_env.pCtx);
        if (!file) return file.error();
        m_file = std::move(*file);
        auto dir = createCertPoolFromPEMDirectory(files->dirFiles, m_env.pCtx);
        if (!dir) return dir.error();
        m_dir = std::move(*dir);
        return {};
    }

    const ConParams& m_params;
    const VerifyEnv& m_env;
    bool m_bRead = false;
    std::optional<CertPool> m_file, m_dir;
    Error m_err;
};

// The first certificate of the CA files for which fnSigns holds (the signer
// of cert's list), of those bearing cert's issuer's name (no other can sign
// it), in text order, each parsed when met (MetCertificates); none when no
// one does. The bound's end ends the search with its error.
Result<Certificate> caFileSigner(CheckCAFiles& caFiles, const Certificate& cert,
                                 const std::function<bool(X509*)>& fnSigns) {
    auto indexes = caFiles.indexes();
    if (!indexes) return indexes.error();
    Certificate signer;
    for (const CertIndex* pIndex : *indexes) {
        MetCertificates met(*pIndex);
        Error err =
            met.forEachOfName(X509_get_issuer_name(cert.get()), caFiles.bound(), [&](X509* p) {
                if (fnSigns(p)) signer = shareCertificate(p);
                return signer != nullptr;
            });
        if (err) return err;
        if (signer) break;
    }
    return signer;
}

// Whether the connection's own trust holds pKnown: it is a certificate of
// the chain after its first, or of the CA files (by its DER, as the reading
// keeps a certificate once). The CA files are looked up, not parsed.
Result<bool> trustedHere(X509* pKnown, const VerifiedChain& chain, CheckCAFiles& caFiles) {
    std::string sDER;
    {
        ForkSafeSection section;
        for (size_t i = 1; i < chain.size(); ++i) {
            if (X509_cmp(chain[i].get(), pKnown) == 0) return true;
        }
        unsigned char* pDER = nullptr;
        const int nDER = i2d_X509(pKnown, &pDER);
        if (nDER > 0) sDER.assign(reinterpret_cast<const char*>(pDER), size_t(nDER));
        OPENSSL_free(pDER);
        ERR_clear_error();
    }
    if (sDER.empty()) return false;
    auto indexes = caFiles.indexes();
    if (!indexes) return indexes.error();
    return std::ranges::any_of(*indexes,
                               [&](const CertIndex* pIndex) { return pIndex->holds(sDER); });
}

// Why the list read at the point does not speak for the certificate, or none.
Error scopeProblem(const ParsedRevocationList& list, X509* pCert, const CRLDistributionPoint& point,
                   WallTime tNow) {
    RevocationListUse use;
    {
        ForkSafeSection section;
        use.bCertIsCA = (X509_get_extension_flags(pCert) & EXFLAG_CA) != 0;
    }
    use.aabyPointNames = point.aabyNames;
    use.tThisUpdate = asn1TimeToWallTime(list.thisUpdate());
    use.tNow = tNow;
    return revocationListScopeProblem(list.extensions(), list.entryExtensions(), use);
}

// What the list read at one URL of a distribution point says of the chain's
// first certificate: made by revokes, setAside or speaks, each with the
// error that is its own.
struct ListVerdict {
    enum class Kind { SetAside, Revokes, Speaks } kind = Kind::SetAside;
    // Revokes: the refusal, which names the list's URL.
    Error errRevoked;
    // SetAside: why the list is not had; bCut: its download or its signer
    // search was cut short by the check's own end (a deadline, a cancel),
    // which no soft failure hides.
    Error errSetAside;
    bool bCut = false;
    // Speaks: the reasons it covers, and, when they are not all, why its
    // word alone leaves the certificate unchecked.
    RevocationReasons uReasons = 0;
    Error errSomeReasons;

    static ListVerdict revokes(Error err) {
        return {Kind::Revokes, std::move(err), {}, false, 0, {}};
    }
    static ListVerdict setAside(Error err, bool bCut = false) {
        return {Kind::SetAside, {}, std::move(err), bCut, 0, {}};
    }
    static ListVerdict speaks(RevocationReasons uReasons, Error errSomeReasons = {}) {
        return {Kind::Speaks, {}, {}, false, uReasons, std::move(errSomeReasons)};
    }
};

// Downloads (or takes from the cache) and verifies the list at sURL, one of
// point's URLs; a list that verifies enters the cache. A list of the
// certificate's issuer that names it revokes it whatever its scope, reasons,
// dates and extensions; one that does not speaks for it only when complete,
// current and of its scope.
ListVerdict readList(const ConParams& params, const VerifiedChain& chain, const VerifyEnv& env,
                     const CRLDistributionPoint& point, const std::string& sURL, bool bDebug) {
    X509* pCert = chain.front().get();
    bool bDownloaded = false;
    Certificate signer;
    auto list = downloadRevocationList(params, sURL, env, &bDownloaded, &signer);
    Error errSignature =
        list ? verifyRevocationListSignature(params, **list, chain, &signer, env) : Error();
    if (errSignature && !bDownloaded && !checkEnded(env)) {
        // A cached list that this connection's trust does not verify (its CA
        // re-keyed, the list reissued at the URL) is fetched again, once: the
        // fresh list's verdict holds.
        if (bDebug)
            debugLog(Sprintf("verifyCRL: cached revocation list from URL %v not verified err=%v",
                             sURL, errSignature));
        if (env.pShares) env.pShares->unskip();
        signer = nullptr;
        list = downloadRevocationList(params, sURL, env, &bDownloaded, &signer, false);
        errSignature =
            list ? verifyRevocationListSignature(params, **list, chain, &signer, env) : Error();
    }
    if (!list) {
        if (bDebug)
            debugLog(Sprintf("verifyCRL: Unable to download revocation list from URL %v err=%v",
                             sURL, list.error()));
        return ListVerdict::setAside(
            formatError(list.error(), "Unable to download revocation list from URL %v", sURL),
            checkEnded(env));
    }
    if (const Error& err = errSignature) {
        if (bDebug)
            debugLog(Sprintf("verifyCRL: Unable to verify revocation list signature err=%v", err));
        return ListVerdict::setAside(
            formatError(
                formatError(
                    err, "Unable to verify the signature of the revocation list from URL %v", sURL),
                "Unable to verify revocation list signature"),
            checkEnded(env));
    }
    if (bDownloaded) env.cache().addToCache(sURL, *list, CRL_CACHE_TTL, signer);
    if ((*list)->lists(pCert)) {
        if (bDebug) debugLog("verifyCRL: Certificate has been revoked by CRL");
        return ListVerdict::revokes(formatError(
            formatError({}, "The revocation list from URL %v lists the certificate", sURL),
            "Certificate has been revoked by CRL"));
    }
    if (Error err = scopeProblem(**list, pCert, point, env.now())) {
        if (bDebug)
            debugLog(
                Sprintf("verifyCRL: Unable to use revocation list from URL %v err=%v", sURL, err));
        return ListVerdict::setAside(
            formatError(err, "Unable to use revocation list from URL %v", sURL));
    }
    const auto tNext = asn1TimeToWallTime((*list)->nextUpdate());
    if (!tNext || *tNext < env.now()) {
        const std::string sNext = tNext ? formatLogTime(*tNext) : std::string("not present");
        if (bDebug)
            debugLog(Sprintf("verifyCRL: Revocation list is outdated NextUpdate=%v", sNext));
        return ListVerdict::setAside(formatError(
            formatError({}, "The revocation list from URL %v has NextUpdate=%v", sURL, sNext),
            "Revocation list is outdated"));
    }
    const RevocationReasons uReasons = revocationListReasons((*list)->extensions(), point.uReasons);
    if (uReasons == ALL_REVOCATION_REASONS) return ListVerdict::speaks(uReasons);
    // Counted with the others' reasons; the error serves when they do not add up.
    const Error why =
        (*list)->extensions().uOnlySomeReasons != ALL_REVOCATION_REASONS
            ? formatError({}, "The revocation list covers only some revocation reasons")
            : formatError({}, "The distribution point covers only some revocation reasons");
    return ListVerdict::speaks(uReasons,
                               formatError(why, "Unable to use revocation list from URL %v", sURL));
}

}  // namespace

Result<RevocationList> downloadRevocationList(const ConParams& params, const std::string& sURL,
                                              const VerifyEnv& env, bool* pbDownloaded,
                                              Certificate* pSigner, bool bFromCache) {
    if (pbDownloaded) *pbDownloaded = false;
    if (RevocationList cached = bFromCache ? env.cache().readCache(sURL, pSigner) : nullptr) {
        // Its share of the time goes to the later downloads.
        if (env.pShares) env.pShares->skip();
        return cached;
    }
    HttpResponse r = fetch(params, "GET", sURL, {}, std::nullopt, CRL_MAX_BYTES, env);
    if (r.err) return formatError(r.err, "Unable to download revocation list from URL %v", sURL);
    if (r.nRespCode != 200)
        return formatError({}, "Download revocation list error code %v from URL %v", r.nRespCode,
                           sURL);
    // Parsed within the check's time: a list too long for it is one not had.
    auto list = parseRevocationListDER(
        std::move(r.abyRespBody), env.pShares ? std::optional(env.pShares->end()) : std::nullopt);
    if (!list)
        return formatError(list.error(), "Unable to download revocation list from URL %v", sURL);
    if (pbDownloaded) *pbDownloaded = true;
    return list;
}

Error verifyRevocationListSignature(const ConParams& params, const ParsedRevocationList& list,
                                    const VerifiedChain& chain, Certificate* pSigner,
                                    const VerifyEnv& env) {
    X509* pCert = chain.empty() ? nullptr : chain.front().get();
    if (pCert == nullptr) return formatError({}, "Unable to verify revocation list signature");
    {
        ForkSafeSection section;
        if (X509_NAME_cmp(list.issuer(), X509_get_issuer_name(pCert)) != 0) {
            return formatError(
                {}, "The revocation list's issuer %v is not the certificate's issuer %v",
                x509NameText(list.issuer()), x509NameText(X509_get_issuer_name(pCert)));
        }
    }
    X509* pKnown = pSigner ? pSigner->get() : nullptr;
    auto found = [&](const Certificate& signer) {
        if (pSigner) *pSigner = signer;
        return Error{};
    };
    CheckCAFiles caFiles(params, env);
    // The signer that verified this list before is asked first, but only
    // where this connection's own trust holds it (a certificate of its chain
    // or of its CA files): then, with every check the search makes of a
    // candidate but the list's hash, it is a signer the search could find,
    // and neither the hash nor the search is made again. Elsewhere (another
    // CA file, a pinned certificate as the only anchor) the search runs as
    // for a list downloaded.
    if (pKnown) {
        // CA files that cannot be read fail the search below with their error.
        auto trusted = trustedHere(pKnown, chain, caFiles);
        if (trusted && *trusted && signs(pKnown, pCert, list, pKnown)) return found(*pSigner);
    }
    for (size_t i = 1; i < chain.size(); ++i) {
        if (signs(chain[i].get(), pCert, list, pKnown)) return found(chain[i]);
    }
    auto signer = caFileSigner(caFiles, chain.front(),
                               [&](X509* p) { return signs(p, pCert, list, pKnown); });
    if (!signer) return signer.error();
    if (*signer) return found(*signer);
    return formatError({}, "Unable to verify revocation list signature");
}

std::pair<bool, Error> verifyCRL(const ConParams& params, const VerifiedChain& chain,
                                 const VerifyEnv& env) {
    ForkSafeSection section;
    const bool bDebug = params.hasDebugLog();
    TraceScope trace(params.hasTraceLog(), "verifyCRL");
    if (!params.M_bSSLCRL) {
        if (bDebug)
            debugLog(Sprintf("verifyCRL: skip CRL check because M_bSSLCRL=%v", params.M_bSSLCRL));
        return {true, {}};
    }
    if (chain.empty()) {
        if (bDebug) debugLog("verifyCRL: skip CRL check because no certificates are available");
        return {true, {}};
    }
    const bool bSoftFail = params.m_bSSLCRCSoftFail;
    if (bDebug) debugLog(Sprintf("verifyCRL: bSoftFail=%v", bSoftFail));
    const std::vector<CRLDistributionPoint> points = readCRLDistributionPoints(chain.front().get());
    if (std::ranges::all_of(points, [](const auto& point) { return point.asURLs.empty(); })) {
        if (bDebug) debugLog("verifyCRL: Certificate has no CRL distribution point");
        return {bSoftFail, formatError({}, "Certificate has no CRL distribution point")};
    }
    // Every URL of every point, in the certificate's order, until a list
    // revokes the certificate or the lists that speak for it cover every
    // reason (RFC 5280 6.3.3): a URL that fails leaves the certificate to the
    // next one, which is its list as much.
    RevocationReasons uCovered = 0;
    std::vector<Error> errs;  // each list set aside, and why, in the order read
    bool bCut = false;        // a download the check's own end cut short
    for (const CRLDistributionPoint& point : points) {
        for (const std::string& sURL : point.asURLs) {
            ListVerdict verdict = readList(params, chain, env, point, sURL, bDebug);
            if (verdict.kind == ListVerdict::Kind::Revokes) return {false, verdict.errRevoked};
            if (verdict.kind == ListVerdict::Kind::SetAside) {
                bCut = bCut || verdict.bCut;
                errs.push_back(verdict.errSetAside);
                continue;
            }
            uCovered |= verdict.uReasons;
            if (uCovered == ALL_REVOCATION_REASONS) {
                if (bDebug) debugLog("verifyCRL: Certificate passed CRL check");
                return {true, {}};
            }
            errs.push_back(verdict.errSomeReasons);
        }
    }
    Error err;
    for (const Error& e : errs) err = concatErrors(err, "Followed by ", e);
    return {bSoftFail && !bCut, err};
}

RevocationStatus verifyOCSP(const ConParams& params, const VerifiedChain& chain,
                            const VerifyEnv& env) {
    ForkSafeSection section;
    const bool bDebug = params.hasDebugLog();
    TraceScope trace(params.hasTraceLog(), "verifyOCSP");
    if (!params.M_bSSLOCSP) {
        if (bDebug)
            debugLog(
                Sprintf("verifyOCSP: skip OCSP check because M_bSSLOCSP=%v", params.M_bSSLOCSP));
        return {true, {}};
    }
    if (chain.empty()) {
        if (bDebug)
            debugLog("verifyOCSP: skip OCSP check because because no certificates are available");
        return {true, {}};
    }
    const bool bSoftFail = params.m_bSSLCRCSoftFail;
    if (bDebug) debugLog(Sprintf("verifyOCSP: bSoftFail=%v", bSoftFail));
    X509* pCert = chain.front().get();
    // A certificate trusted directly has no issuer in its chain to ask about.
    X509* pIssuer = chain.size() > 1 ? chain[1].get() : nullptr;
    const std::vector<std::string> asURLs = certOCSPServers(pCert);
    if (asURLs.empty()) {
        if (bDebug) debugLog("verifyOCSP: Certificate does not specify OCSP responder");
        return {bSoftFail, {formatError({}, "Certificate does not specify OCSP responder")}};
    }
    auto request = buildOCSPRequest(pCert, pIssuer);
    if (!request) {
        if (bDebug)
            debugLog(Sprintf("verifyOCSP: Could not create OCSP request err=%v", request.error()));
        return {bSoftFail, {formatError(request.error(), "Could not create OCSP request")}};
    }
    const HttpHeaderList headers = {{"Content-Type", "application/ocsp-request"},
                                    {"Accept", "application/ocsp-response"}};
    std::vector<Error> errs;
    for (const std::string& sURL : asURLs) {
        const HttpResponse r =
            fetch(params, "POST", sURL, headers, *request, OCSP_RESPONSE_MAX_BYTES, env);
        if (r.err) {
            if (bDebug)
                debugLog(Sprintf("verifyOCSP: OCSP request failed to URL %v err=%v", sURL, r.err));
            errs.push_back(formatError(r.err, "OCSP request failed to URL %v", sURL));
            return {softAfterFetch(bSoftFail, env), errs};
        }
        if (r.nRespCode != 200) {
            if (bDebug)
                debugLog(Sprintf("OCSP response error code %v from URL %v", r.nRespCode, sURL));
            errs.push_back(
                formatError({}, "OCSP response error code %v from URL %v", r.nRespCode, sURL));
            return {bSoftFail, errs};
        }
        auto status = parseOCSPResponse(r.abyRespBody, pCert, pIssuer, env.now());
        if (!status) {
            if (bDebug)
                debugLog(Sprintf("verifyOCSP: Could not parse OCSP response from URL %v err=%v",
                                 sURL, status.error()));
            errs.push_back(
                formatError(status.error(), "Could not parse OCSP response from URL %v", sURL));
            continue;
        }
        if (*status == OcspStatus::Good) {
            if (bDebug) debugLog("verifyOCSP: Certificate status is good");
            return {true, {}};
        }
        if (*status == OcspStatus::Revoked) {
            if (bDebug) debugLog("verifyOCSP: Certificate has been revoked by OCSP");
            return {false, {formatError({}, "Certificate has been revoked by OCSP")}};
        }
    }
    if (bDebug) debugLog("verifyOCSP: Could not determine OCSP Status");
    errs.push_back(formatError({}, "Could not determine OCSP Status"));
    return {bSoftFail, errs};
}

namespace {

// A certificate to ask about: the first of the chain, its issuer the second.
struct CertToCheck {
    VerifiedChain chain;
    size_t nChain = 0;                         // the chain's number, from 0
    std::string sCASubject;                    // a CA certificate's subject, which its errors name
    size_t nCRLFetches = 0, nOCSPFetches = 0;  // the most each check may make
};

// The CRL and OCSP checks of one certificate, the errors appended to errs.
// pShares, when given, learns before each check how many downloads are still
// to come, nLater of them after this certificate's. False: rejected.
bool checkCertificate(const ConParams& params, const CertToCheck& cert, const VerifyEnv& env,
                      size_t nLater, std::vector<Error>& errs) {
    const bool bDebug = params.hasDebugLog();
    auto add = [&](const Error& err) {
        errs.push_back(
            cert.sCASubject.empty()
                ? err
                : formatError(err, "Revocation check of CA certificate %v", cert.sCASubject));
    };
    if (env.pShares) env.pShares->plan(cert.nCRLFetches + cert.nOCSPFetches + nLater);
    auto [bCRLGood, errCRL] = verifyCRL(params, cert.chain, env);
    if (errCRL) add(errCRL);
    if (!bCRLGood) {
        if (bDebug)
            debugLog(Sprintf(
                "checkRevocationStatus: verifyCRL said certificate has been revoked crlErr=%v",
                errCRL));
        return false;
    }
    // After a soft CRL failure too, with a share of its own.
    if (env.pShares) env.pShares->plan(cert.nOCSPFetches + nLater);
    RevocationStatus ocsp = verifyOCSP(params, cert.chain, env);
    for (const Error& err : ocsp.errs) add(err);
    if (!ocsp.bStatusGood) {
        if (bDebug)
            debugLog(
                Sprintf("checkRevocationStatus: verifyOCSP said certificate has been revoked "
                        "len(ocspErrs)=%v",
                        ocsp.errs.size()));
        return false;
    }
    return true;
}

CertToCheck certToCheck(const ConParams& params, const VerifiedChain& chain, size_t nChain,
                        size_t nFirst) {
    CertToCheck cert{VerifiedChain(chain.begin() + long(nFirst), chain.end()), nChain, ""};
    X509* pCert = cert.chain.front().get();
    if (nFirst > 0) cert.sCASubject = x509NameText(X509_get_subject_name(pCert));
    if (params.M_bSSLCRL) cert.nCRLFetches = certCRLDistributionPoints(pCert).size();
    if (params.M_bSSLOCSP) cert.nOCSPFetches = certOCSPServers(pCert).size();
    return cert;
}

// Whether chain[nFirst], with the same issuer (or none), is among toCheck.
bool alreadyToCheck(const std::vector<CertToCheck>& toCheck, const VerifiedChain& chain,
                    size_t nFirst) {
    X509* pCert = chain[nFirst].get();
    X509* pIssuer = nFirst + 1 < chain.size() ? chain[nFirst + 1].get() : nullptr;
    return std::ranges::any_of(toCheck, [&](const CertToCheck& cert) {
        X509* pOtherIssuer = cert.chain.size() > 1 ? cert.chain[1].get() : nullptr;
        return X509_cmp(cert.chain.front().get(), pCert) == 0 &&
               (pIssuer && pOtherIssuer ? X509_cmp(pIssuer, pOtherIssuer) == 0
                                        : pIssuer == pOtherIssuer);
    });
}

}  // namespace

RevocationStatus checkRevocationStatus(const ConParams& params,
                                       const std::vector<VerifiedChain>& verifiedChains,
                                       const VerifyEnv& env) {
    ForkSafeSection section;
    const bool bDebug = params.hasDebugLog();
    TraceScope trace(params.hasTraceLog(), "checkRevocationStatus");
    if (params.m_nSSLModeLevel != LEVEL_VERIFY_FULL) {
        if (bDebug)
            debugLog(
                "checkRevocationStatus: skip check because m_nSSLModeLevel != LEVEL_VERIFY_FULL");
        return {true, {}};
    }
    const bool bSoftFail = params.m_bSSLCRCSoftFail;
    if (bDebug) {
        debugLog(Sprintf("checkRevocationStatus: M_bSSLCRL=%v M_bSSLOCSP=%v bSoftFail=%v %v",
                         params.M_bSSLCRL, params.M_bSSLOCSP, bSoftFail, softOrHard(bSoftFail)));
    }
    if (verifiedChains.empty()) {
        if (bDebug)
            debugLog("checkRevocationStatus: skip check because no certificates are available");
        return {bSoftFail,
                {formatError({},
                             "Cannot check certificate revocation status because server "
                             "certificate is missing")}};
    }
    // Each chain's first certificate, then each issuer below the chain's
    // anchor, which is trusted as it is; a certificate that the chains of
    // several pools share, with the same issuer, once.
    std::vector<CertToCheck> toCheck;
    for (size_t i = 0; i < verifiedChains.size(); ++i) {
        const VerifiedChain& chain = verifiedChains[i];
        for (size_t j = 0; j == 0 ? !chain.empty() : j + 1 < chain.size(); ++j) {
            if (!alreadyToCheck(toCheck, chain, j))
                toCheck.push_back(certToCheck(params, chain, i, j));
        }
    }
    // The downloads share the time of the check's first half; each gets its
    // share of what is left.
    std::optional<FetchShares> shares;
    VerifyEnv envShared = env;
    if (const std::optional<Context::Clock::time_point> tEnd =
            env.pCtx ? env.pCtx->deadline() : std::nullopt) {
        shares.emplace(revocationFetchDeadline(Context::Clock::now(), *tEnd), 1);
        envShared.pShares = &*shares;
    }
    std::vector<size_t> anLater(toCheck.size() + 1, 0);
    for (size_t k = toCheck.size(); k-- > 0;)
        anLater[k] = anLater[k + 1] + toCheck[k].nCRLFetches + toCheck[k].nOCSPFetches;
    std::vector<Error> errs;
    for (size_t k = 0; k < toCheck.size(); ++k) {
        const CertToCheck& cert = toCheck[k];
        if (bDebug && cert.sCASubject.empty()) {
            debugLog(Sprintf("checkRevocationStatus: check certificate %v of %v", cert.nChain + 1,
                             verifiedChains.size()));
        } else if (bDebug) {
            debugLog(Sprintf("checkRevocationStatus: check CA certificate %v of chain %v",
                             cert.sCASubject, cert.nChain + 1));
        }
        if (!checkCertificate(params, cert, envShared, anLater[k + 1], errs)) return {false, errs};
    }
    if (errs.empty()) {
        if (bDebug) debugLog("checkRevocationStatus: Certificate has been accepted");
        return {true, {}};
    }
    if (bDebug) {
        for (size_t i = 0; i < errs.size(); ++i) {
            debugLog(Sprintf("checkRevocationStatus %vfailure %v of %v: %v",
                             bSoftFail ? "ignored soft " : "", i + 1, errs.size(), errs[i]));
        }
    }
    return {bSoftFail, errs};
}

}  // namespace norvex

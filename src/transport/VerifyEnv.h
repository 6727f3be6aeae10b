// What certificate verification and revocation checks take from outside: the
// clock, HTTP requests, the CRL cache and the platform's trusted roots. The
// default of each is the real one; tests put in their own.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/Context.h"
#include "base/ErrorUtil.h"
#include "transport/CrlCache.h"
#include "transport/HttpClient.h"
#include "transport/X509Util.h"
#include "wire/params/ConParams.h"

namespace norvex {

class CertIndex;
class FetchShares;
class PlatformRootsReading;

// One HTTP request made with the connection parameters (proxies apply; an
// https server's certificate is verified with the same parameters). A test's
// own stand-in for the driver's HTTP client.
using HttpFetch = std::function<HttpResponse(const ConParams& params, const std::string& sMethod,
                                             const std::string& sURL, const HttpHeaderList& headers,
                                             const std::optional<std::vector<uint8_t>>& abyBody)>;

struct VerifyEnv {
    std::function<WallTime()> fnNow;  // none: the system clock
    HttpFetch fnFetch;                // none: the driver's HTTP client (DoHttpRequest)
    crlCache* pCrlCache = nullptr;    // none: the process-wide cache
    // Stands in for the platform's trusted roots when set.
    std::shared_ptr<const std::vector<Certificate>> pSystemRoots;
    // Reads the platform's roots in place of the process's reading.
    PlatformRootsReading* pRootsReading = nullptr;
    // Ends the check, and with it the driver's HTTP requests (a logon's
    // deadline); none: only their own time-out.
    const Context* pCtx = nullptr;
    // How a revocation check shares its downloads' time within pCtx; none:
    // each download ends with pCtx.
    FetchShares* pShares = nullptr;
    // Runs after each piece of a verification's reading and look-ups of
    // trusted certificates (PieceBound's), outside any section; a test's.
    std::function<void()> fnAfterPiece;
    // The check's own reading of the sslca file and the sslcapath files, in
    // that order (each index the check's, alive while it runs): the
    // revocation signer's search looks there. None: the search reads them.
    std::optional<std::vector<const CertIndex*>> caFiles;

    WallTime now() const { return fnNow ? fnNow() : wallNow(); }
    crlCache& cache() const { return pCrlCache ? *pCrlCache : g_crlCache(); }
};

// The real clock, HTTP client, cache and roots.
const VerifyEnv& defaultVerifyEnv();

}  // namespace norvex

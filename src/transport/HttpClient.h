// A minimal HTTP/1.0 client: one request per connection, the whole response
// body read until the server closes. It fetches revocation lists and OCSP
// answers, and the identity provider's documents for the browser logon.
//
// Connections follow the proxy rules of connectSocket; https servers are
// checked with the certificate check (serverCertCheck, or the request's own).
// Every request is bounded by a fixed time-out, so a server that never
// answers or never closes cannot hold the caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ErrorUtil.h"
#include "transport/CertCheck.h"
#include "wire/params/ConParams.h"
#include "wire/params/ParsedURL.h"

namespace norvex {

class WireSession;

// The TCP connect's own time-out.
inline constexpr uint32_t HTTP_CONNECT_TIMEOUT_MS = 15000;
// The whole request: connect, tunnel, handshake, request and response.
inline constexpr std::chrono::milliseconds HTTP_REQUEST_TIMEOUT{60000};
// A larger response body is refused rather than held in memory.
inline constexpr size_t HTTP_MAX_BODY_BYTES = size_t(256) << 20;

class Context;

using HttpHeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequestOptions {
    std::chrono::milliseconds durTimeout = HTTP_REQUEST_TIMEOUT;
    // Check an https server as sslmode VERIFY-FULL would, whatever the
    // parameters' own sslmode (the identity provider of the browser logon).
    bool bVerifyFull = false;
    // The certificate check of https servers; empty: serverCertCheck.
    CertChecker certCheck;
    // Both bodies carry secrets (the browser logon's token request): DUMP
    // lines show their length only.
    bool bSecretBodies = false;
    // The largest response body accepted; a longer one fails the request.
    size_t nMaxBodyBytes = HTTP_MAX_BODY_BYTES;
    // When set, the request also ends with this context (a logon's deadline).
    const Context* pCtx = nullptr;
};

struct HttpResponse {
    int64_t nRespCode = 0;
    std::string sRespMessage;
    std::vector<uint8_t> abyRespBody;
    Error err;
};

// The request's bytes: request line (path as written, "/" when none, and the
// query), Host with the port always written, the caller's headers in order,
// "Accept: */*" unless the caller gives an Accept header, Content-Length when
// a body is given (also an empty one), the empty line and the body.
std::vector<uint8_t> makeHttpRequest(std::string_view sMethod, const ParsedURL& url, uint32_t uPort,
                                     const HttpHeaderList& aasHeaders,
                                     const std::optional<std::vector<uint8_t>>& abyRequestBody);

// One request without a connection: errors carry no prefix. A status of any
// code is returned as it is (redirections are not followed); a status line
// that does not parse gives code 0 and an empty message.
HttpResponse DoHttpRequest(const ConParams& params, std::string_view sMethod, std::string_view sURL,
                           const HttpHeaderList& aasHeaders,
                           const std::optional<std::vector<uint8_t>>& abyRequestBody,
                           const HttpRequestOptions& options = {});

// DoHttpRequest with the connection's parameters; its errors become the
// connection's driver error "HTTP request failed for %v", and a code outside
// anRequiredRespCodes (when given; an empty list accepts none) is driver
// error 558. Code, message and body come back in every case.
HttpResponse doHttpRequest(const WireSession& con, std::string_view sMethod, std::string_view sURL,
                           const HttpHeaderList& aasHeaders,
                           const std::optional<std::vector<uint8_t>>& abyRequestBody,
                           const std::optional<std::vector<int64_t>>& anRequiredRespCodes,
                           const HttpRequestOptions& options = {});

}  // namespace norvex

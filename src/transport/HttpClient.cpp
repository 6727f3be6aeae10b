#include "transport/HttpClient.h"

#include <algorithm>
#include <array>

#include "base/Log.h"
#include "base/TraceScope.h"
#include "base/Util.h"
#include "exchange/Socket.h"
#include "exchange/WireSession.h"
#include "transport/ConnectSocket.h"
#include "transport/HttpHeaders.h"
#include "transport/SocketAddress.h"
#include "transport/TlsSocket.h"
#include "wire/DriverErrorCodes.h"

namespace norvex {

namespace {

using Clock = std::chrono::steady_clock;

void append(std::vector<uint8_t>& aby, std::string_view s) {
    aby.insert(aby.end(), s.begin(), s.end());
}

const char* outcome(const Error& err) { return err ? "failed" : "succeeded"; }

// Reads until the server closes; the bytes read so far come back with an error.
Error readHttpBody(Socket& socket, std::vector<uint8_t>& abyBody, size_t nMaxBytes) {
    std::array<uint8_t, 16384> abyBuf;
    for (;;) {
        Result<size_t> n = socket.read(abyBuf);
        if (!n) return n.error().kind() == ErrorKind::EndOfStream ? Error() : n.error();
        if (*n > nMaxBytes - abyBody.size()) {
            return formatError({}, "HTTP response body exceeds %v bytes", nMaxBytes);
        }
        // The buffer grows with what has arrived, never past the bound: a
        // large body claims no more memory than it has sent.
        const size_t nNeed = abyBody.size() + *n;
        if (nNeed > abyBody.capacity()) {
            abyBody.reserve(std::min(nMaxBytes, std::max(nNeed, abyBody.capacity() * 2)));
        }
        abyBody.insert(abyBody.end(), abyBuf.begin(), abyBuf.begin() + ptrdiff_t(*n));
    }
}

}  // namespace

std::vector<uint8_t> makeHttpRequest(std::string_view sMethod, const ParsedURL& url, uint32_t uPort,
                                     const HttpHeaderList& aasHeaders,
                                     const std::optional<std::vector<uint8_t>>& abyRequestBody) {
    std::vector<uint8_t> aby;
    append(aby, sMethod);
    append(aby, " ");
    append(aby, url.sRawPath.empty() ? "/" : url.sRawPath);
    if (url.bHasQuery) {
        append(aby, "?");
        append(aby, url.sRawQuery);
    }
    append(aby, " HTTP/1.0\r\n");
    append(aby, "Host: " + joinHostPort(url.hostname(), uPort) + "\r\n");
    bool bAccept = false;
    for (const auto& [sName, sValue] : aasHeaders) {
        append(aby, sName + ": " + sValue + "\r\n");
        bAccept = bAccept || equalFoldASCII(sName, "Accept");
    }
    if (!bAccept) append(aby, "Accept: */*\r\n");
    if (abyRequestBody) append(aby, Sprintf("Content-Length: %v\r\n", abyRequestBody->size()));
    append(aby, "\r\n");
    if (abyRequestBody) aby.insert(aby.end(), abyRequestBody->begin(), abyRequestBody->end());
    return aby;
}

HttpResponse DoHttpRequest(const ConParams& params, std::string_view sMethod, std::string_view sURL,
                           const HttpHeaderList& aasHeaders,
                           const std::optional<std::vector<uint8_t>>& abyRequestBody,
                           const HttpRequestOptions& options) {
    HttpResponse resp;
    TraceScope trace(
        params.hasTraceLog(), LogProduct{LOG_PRODUCT_DRIVER},
        [&] { return Sprintf("> enter DoHttpRequest %v %v", sMethod, maskURLPassword(sURL)); },
        TraceScope::atExit,
        [&] {
            return Sprintf("< leave DoHttpRequest %v %v code=%v err=%v", sMethod,
                           maskURLPassword(sURL), resp.nRespCode, resp.err);
        });
    // Texts show the URL with any password masked.
    const std::string sURLText = maskURLPassword(sURL);
    auto leave = [&]() -> HttpResponse { return trace.leave(std::move(resp)); };
    Result<ParsedURL> url = parseURL(sURL);
    if (!url) {
        resp.err = url.error();
        return leave();
    }
    const std::string& sScheme = url->sScheme;  // lower-cased by the parser
    if (sScheme != "http" && sScheme != "https") {
        resp.err = formatError({}, "Invalid scheme %v specified in URL %v", sScheme, sURLText);
        return leave();
    }
    uint32_t uPort = sScheme == "https" ? 443 : 80;
    if (!url->port().empty()) {
        const ParsedUint<uint32_t> port = parse10Uint32(url->port());
        if (port.err || port.value > 65535) {
            resp.err = formatError(port.err, "invalid port %v in URL %v", url->port(), sURLText);
            return leave();
        }
        uPort = port.value;
    }
    const std::vector<uint8_t> abyRequest =
        makeHttpRequest(sMethod, *url, uPort, aasHeaders, abyRequestBody);

    auto [ctx, cancel] =
        (options.pCtx ? *options.pCtx : Context::background()).withTimeout(options.durTimeout);
    const socketAddress addr = parseSocketAddress(sScheme, url->hostname(), uPort);
    // The context lives for the whole request: the certificate check of an
    // https server may download revocation lists under it.
    struct Canceller {
        std::function<void()>& fn;
        ~Canceller() { fn(); }
    } canceller{cancel};
    Result<std::shared_ptr<Socket>> connected =
        connectSocket(params, addr, HTTP_CONNECT_TIMEOUT_MS, ctx);
    if (!connected) {
        resp.err = connected.error();
        return leave();
    }
    std::shared_ptr<Socket> socket = std::move(connected).value();
    struct Closer {
        Socket& s;
        ~Closer() { (void)s.close(); }
    } closer{*socket};

    if (addr.m_bUseHTTPS) {
        const ConParams paramsCheck = options.bVerifyFull ? withVerifyFull(params) : params;
        auto& tls = static_cast<TlsSocket&>(*socket);
        const CertCheckResult check = options.certCheck
                                          ? options.certCheck(paramsCheck, tls, addr)
                                          : serverCertCheck(paramsCheck, tls, addr, ctx);
        if (check.err) {
            resp.err = check.err;
            return leave();
        }
    }
    // Whatever is left of the request's time bounds the response.
    (void)socket->setReadDeadline(*ctx.deadline());

    if (params.hasDumpLog()) {
        if (options.bSecretBodies && abyRequestBody) {
            const size_t uBody = abyRequestBody->size();
            dumpLogHexDump("Transmit HTTP request " + sURLText,
                           std::span<const uint8_t>(abyRequest).first(abyRequest.size() - uBody));
            dumpLogHexDump(
                Sprintf("Transmit HTTP request body %v: %v bytes masked", sURLText, uBody), {});
        } else {
            dumpLogHexDump("Transmit HTTP request " + sURLText, abyRequest);
        }
    }
    auto tStart = Clock::now();
    Error err = socket->write(abyRequest);
    if (params.hasTimingLog()) {
        timingLog("Transmit HTTP request " + sURLText + " took " + formatElapsed(tStart) + " and " +
                  outcome(err));
    }
    if (err) {
        resp.err = err;
        return leave();
    }

    tStart = Clock::now();
    HttpHeaderBlock block = readHttpHeaders(*socket);
    if (params.hasTimingLog()) {
        timingLog("Read HTTP response headers " + sURLText + " took " + formatElapsed(tStart) +
                  " and " + outcome(block.err));
    }
    if (block.err) {
        resp.err = block.err;
        return leave();
    }
    if (params.hasDumpLog()) {
        dumpLogHexDump("Received HTTP response headers " + sURLText, block.abyRaw);
    }

    tStart = Clock::now();
    err = readHttpBody(*socket, resp.abyRespBody, options.nMaxBodyBytes);
    if (params.hasTimingLog()) {
        timingLog("Read HTTP response body " + sURLText + " took " + formatElapsed(tStart) +
                  " and " + outcome(err));
    }
    if (err) {
        resp.err = err;
        return leave();
    }
    if (params.hasDumpLog()) {
        if (options.bSecretBodies) {
            dumpLogHexDump(Sprintf("Received HTTP response body %v: %v bytes masked", sURLText,
                                   resp.abyRespBody.size()),
                           {});
        } else {
            dumpLogHexDump("Received HTTP response body " + sURLText, resp.abyRespBody);
        }
    }
    // A block whose first line is the empty line has no status line: code 0.
    if (!block.asLines.empty()) {
        HttpStatusLine status = parseHttpHeader(block.asLines[0]);
        resp.nRespCode = status.nRespCode;
        resp.sRespMessage = std::move(status.sRespMessage);
    }
    return leave();
}

HttpResponse doHttpRequest(const WireSession& con, std::string_view sMethod, std::string_view sURL,
                           const HttpHeaderList& aasHeaders,
                           const std::optional<std::vector<uint8_t>>& abyRequestBody,
                           const std::optional<std::vector<int64_t>>& anRequiredRespCodes,
                           const HttpRequestOptions& options) {
    HttpResponse resp;
    TraceScope trace(
        con.HasTraceLog(), LogProduct{LOG_PRODUCT_DRIVER},
        [&] { return Sprintf("> enter doHttpRequest %v %v", sMethod, maskURLPassword(sURL)); },
        TraceScope::atExit,
        [&] {
            return Sprintf("< leave doHttpRequest %v %v code=%v", sMethod, maskURLPassword(sURL),
                           resp.nRespCode);
        });
    resp = DoHttpRequest(con.m_params, sMethod, sURL, aasHeaders, abyRequestBody, options);
    if (resp.err) {
        resp.err =
            con.makeDriverError(resp.err, "HTTP request failed for %v", maskURLPassword(sURL));
    } else if (anRequiredRespCodes && std::ranges::find(*anRequiredRespCodes, resp.nRespCode) ==
                                          anRequiredRespCodes->end()) {
        resp.err = con.makeDriverErrorCode({}, DRIVER_ERROR_HTTP_RESPONSE_CODE,
                                           TEXT_DRIVER_ERROR_HTTP_RESPONSE_CODE, resp.nRespCode,
                                           maskURLPassword(sURL));
    }
    return resp;
}

}  // namespace norvex

// Helpers of the certificate and revocation tests: parameters, fixture
// certificates and an HTTP fetch for the test PKI's server.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "foundation/base/ReadFile.h"
#include "foundation/exchange/Socket.h"
#include "foundation/params/ConParams.h"
#include "support/TestPki.h"
#include "transport/VerifyEnv.h"
#include "transport/X509Util.h"

namespace norvex::test {

// Parameters from key-value pairs (values as JSON texts need them).
inline ConParams makeParams(std::map<std::string, std::string> kv) {
    kv.emplace("host", "localhost");
    std::string s = "{";
    for (const auto& [k, v] : kv) s += (s.size() > 1 ? "," : "") + ("\"" + k + "\":\"" + v + "\"");
    auto p = ParseConParams(s + "}");
    EXPECT_TRUE(p.ok()) << p.error().text();
    return p.ok() ? *p : ConParams{};
}

inline Certificate loadCert(const std::string& sPath) {
    auto text = readWholeFile(sPath, 1u << 20);
    EXPECT_TRUE(text.ok()) << sPath;
    auto certs = parsePEMCertificates(text.ok() ? *text : "");
    EXPECT_EQ(certs.size(), 1u) << sPath;
    return certs.empty() ? nullptr : certs.front();
}

inline std::string errorTexts(const std::vector<Error>& errs) {
    std::string s;
    for (const Error& e : errs) s += e.text() + "\n";
    return s;
}

// The first line of an error's text (its message, without the stack).
inline std::string message(const Error& err) {
    const std::string& s = err.text();
    return s.substr(0, s.find('\n'));
}
inline std::vector<std::string> messages(const std::vector<Error>& errs) {
    std::vector<std::string> as;
    for (const Error& e : errs) as.push_back(message(e));
    return as;
}

// A plain-HTTP request to 127.0.0.1 for the revocation checks.
inline HttpFetchResult plainHttpFetch(const ConParams&, const std::string& sMethod,
                                      const std::string& sURL, const HttpHeaderList& headers,
                                      const std::optional<std::vector<uint8_t>>& body) {
    HttpFetchResult r;
    const std::string sPrefix = "http://127.0.0.1:";
    if (sURL.rfind(sPrefix, 0) != 0) {
        r.err = Error::fromText("test fetch: unsupported URL " + sURL);
        return r;
    }
    const size_t uSlash = sURL.find('/', sPrefix.size());
    const uint16_t uPort =
        static_cast<uint16_t>(std::stoi(sURL.substr(sPrefix.size(), uSlash - sPrefix.size())));
    auto sock = dialTCP("127.0.0.1", uPort, std::chrono::milliseconds(5000));
    if (!sock) {
        r.err = sock.error();
        return r;
    }
    std::string sReq = sMethod + " " + sURL.substr(uSlash) + " HTTP/1.0\r\n";
    for (const auto& [k, v] : headers) sReq += k + ": " + v + "\r\n";
    if (body) sReq += "Content-Length: " + std::to_string(body->size()) + "\r\n";
    sReq += "\r\n";
    if (body) sReq.append(body->begin(), body->end());
    (void)(*sock)->setReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    if (Error err = (*sock)->write({reinterpret_cast<const uint8_t*>(sReq.data()), sReq.size()})) {
        r.err = err;
        return r;
    }
    std::string sResp;
    uint8_t buf[4096];
    for (;;) {
        auto n = (*sock)->read(buf);
        if (!n) break;
        sResp.append(reinterpret_cast<const char*>(buf), *n);
    }
    (void)(*sock)->close();
    const size_t uEnd = sResp.find("\r\n\r\n");
    if (uEnd == std::string::npos || sResp.size() < 12) {
        r.err = Error::fromText("test fetch: no response");
        return r;
    }
    r.nRespCode = std::stoi(sResp.substr(9, 3));
    r.abyRespBody.assign(sResp.begin() + static_cast<long>(uEnd) + 4, sResp.end());
    return r;
}

// The test PKI's fetch, the real clock, a cache of the test's own.
struct TestEnv {
    crlCache cache;
    VerifyEnv env;
    explicit TestEnv(std::function<WallTime()> fnNow = nullptr) : cache(fnNow) {
        env.fnNow = fnNow;
        env.fnFetch = plainHttpFetch;
        env.pCrlCache = &cache;
    }
};

}  // namespace norvex::test

// Helpers of the certificate and revocation tests: parameters, fixture
// certificates and an HTTP fetch for the test PKI's server.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

#include "base/ReadFile.h"
#include "support/TestPki.h"
#include "transport/CertIndex.h"
#include "transport/VerifyEnv.h"
#include "transport/X509Util.h"
#include "wire/params/ConParams.h"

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

// Every certificate of a PEM text, each once, in text order, read as the
// library reads CA files (findPEMBlocks, readPEMCertificate) and parsed as
// it parses them.
inline std::vector<Certificate> certificatesOfPEM(std::string_view sPEM) {
    std::vector<Certificate> certs;
    std::vector<std::string> asSeen;
    for (std::string_view sBlock : findPEMBlocks(sPEM)) {
        auto pem = readPEMCertificate(sBlock);
        if (!pem) continue;
        const std::string sCert = pem->sDER.substr(0, pem->uCertBytes);
        if (std::ranges::find(asSeen, sCert) != asSeen.end()) continue;
        asSeen.push_back(sCert);
        const auto* p = reinterpret_cast<const unsigned char*>(pem->sDER.data());
        const long nLen = long(pem->sDER.size());
        X509* pCert = pem->bTrusted ? d2i_X509_AUX(nullptr, &p, nLen) : d2i_X509(nullptr, &p, nLen);
        if (pCert) certs.push_back(adoptCertificate(pCert));
    }
    return certs;
}

inline Certificate loadCert(const std::string& sPath) {
    auto text = readWholeFile(sPath, 1u << 20);
    EXPECT_TRUE(text.ok()) << sPath;
    auto certs = certificatesOfPEM(text.ok() ? *text : "");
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

// The driver's HTTP client, the given clock (none: the real one), a cache of the test's own.
struct TestEnv {
    crlCache cache;
    VerifyEnv env;
    explicit TestEnv(std::function<WallTime()> fnNow = nullptr) : cache(fnNow) {
        env.fnNow = fnNow;
        env.pCrlCache = &cache;
    }
};

}  // namespace norvex::test

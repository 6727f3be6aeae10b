#include "wire/params/TlsTables.h"

#include <openssl/ssl.h>

#include <memory>
#include <string_view>

#include "base/ForkGate.h"

namespace norvex {

namespace {

using CtxPtr = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

CtxPtr newContext(const char* sCipherList) {
    CtxPtr ctx(SSL_CTX_new(TLS_method()), &SSL_CTX_free);
    if (ctx) {
        SSL_CTX_set_security_level(ctx.get(), 0);
        if (SSL_CTX_set_cipher_list(ctx.get(), sCipherList) != 1) ctx.reset();
    }
    return ctx;
}

// The lowest version a suite works with, from the name the library gives it.
uint16_t minVersion(const SSL_CIPHER* c) {
    const std::string_view s = SSL_CIPHER_get_version(c);
    if (s == "TLSv1.3") return TLS_VERSION_TLS13;
    if (s == "TLSv1.2") return TLS_VERSION_TLS12;
    if (s == "TLSv1.1") return TLS_VERSION_TLS11;
    if (s == "TLSv1" || s == "TLSv1.0") return TLS_VERSION_TLS10;
    return TLS_VERSION_SSL30;
}

// Anonymous suites let anyone in the middle pose as the server, NULL suites
// send everything in clear: sslcipher must never be able to select them.
bool unauthenticatedOrUnencrypted(const SSL_CIPHER* c) {
    return SSL_CIPHER_get_auth_nid(c) == NID_auth_null || SSL_CIPHER_get_cipher_nid(c) == NID_undef;
}

std::vector<TLSCipherSuite> buildCipherTable() {
    ForkSafeSection section;
    std::vector<TLSCipherSuite> recommended, insecure;
    const CtxPtr all = newContext("ALL:COMPLEMENTOFALL");
    const CtxPtr def = newContext("DEFAULT");
    if (!all) return {};
    std::set<uint16_t> defaults;
    if (def) {
        STACK_OF(SSL_CIPHER)* sk = SSL_CTX_get_ciphers(def.get());
        for (int i = 0; i < sk_SSL_CIPHER_num(sk); ++i)
            defaults.insert(SSL_CIPHER_get_protocol_id(sk_SSL_CIPHER_value(sk, i)));
    }
    STACK_OF(SSL_CIPHER)* sk = SSL_CTX_get_ciphers(all.get());
    for (int i = 0; i < sk_SSL_CIPHER_num(sk); ++i) {
        const SSL_CIPHER* c = sk_SSL_CIPHER_value(sk, i);
        const char* sName = SSL_CIPHER_standard_name(c);
        if (!sName || unauthenticatedOrUnencrypted(c)) continue;
        TLSCipherSuite suite{SSL_CIPHER_get_protocol_id(c), sName, {}, false};
        const uint16_t uMin = minVersion(c);
        if (uMin == TLS_VERSION_TLS13) {
            suite.auVersions.push_back(TLS_VERSION_TLS13);
        } else {
            for (uint16_t v = uMin; v <= TLS_VERSION_TLS12; ++v) suite.auVersions.push_back(v);
        }
        suite.bInsecure = !defaults.contains(suite.uID);
        (suite.bInsecure ? insecure : recommended).push_back(std::move(suite));
    }
    for (auto& s : insecure) recommended.push_back(std::move(s));
    return recommended;
}

}  // namespace

// The tables are never destroyed: the start-up thread may still be building
// them while the process exits.
const std::vector<TLSCipherSuite>& g_aTLSCipherSuites() {
    static const auto& s_a = *new const std::vector<TLSCipherSuite>(buildCipherTable());
    return s_a;
}

const std::set<uint16_t>& g_setTLSSupportedVersions() {
    static const auto& s_set = *new const std::set<uint16_t>([] {
        std::set<uint16_t> s;
        for (const auto& suite : g_aTLSCipherSuites())
            s.insert(suite.auVersions.begin(), suite.auVersions.end());
        return s;
    }());
    return s_set;
}

const std::map<std::string, uint16_t, std::less<>>& g_mapCipherNameToID() {
    static const auto& s_map = *new const std::map<std::string, uint16_t, std::less<>>([] {
        std::map<std::string, uint16_t, std::less<>> m;
        for (const auto& suite : g_aTLSCipherSuites()) m.emplace(suite.sName, suite.uID);
        return m;
    }());
    return s_map;
}

const std::map<uint16_t, std::string>& g_mapTLSVersionIDToName() {
    static const auto& s_map = *new const std::map<uint16_t, std::string>{
        {TLS_VERSION_SSL30, "SSLv3"},   {TLS_VERSION_TLS10, "TLSv1.0"},
        {TLS_VERSION_TLS11, "TLSv1.1"}, {TLS_VERSION_TLS12, "TLSv1.2"},
        {TLS_VERSION_TLS13, "TLSv1.3"},
    };
    return s_map;
}

const std::map<std::string, uint16_t, std::less<>>& g_mapTLSVersionNameToID() {
    static const auto& s_map = *new const std::map<std::string, uint16_t, std::less<>>([] {
        std::map<std::string, uint16_t, std::less<>> m;
        for (uint16_t v : g_setTLSSupportedVersions()) {
            // The library still knows SSLv3 suites; a minimum of SSLv3 is never offered.
            if (v < TLS_VERSION_TLS10) continue;
            const auto it = g_mapTLSVersionIDToName().find(v);
            if (it != g_mapTLSVersionIDToName().end()) m.emplace(it->second, v);
        }
        return m;
    }());
    return s_map;
}

}  // namespace norvex

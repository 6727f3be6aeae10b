#include "wire/params/ConParams.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/JsonWriter.h"
#include "error_text.h"
#include "wire/params/ParsedURL.h"

using namespace norvex;
using namespace norvex::testing;

namespace {

constexpr const char* UNABLE = "Unable to parse JSON connection parameters";

// A JSON object with host set and the given members appended.
std::string withHost(const std::string& sMembers) {
    return "{\"host\":\"db.example\"" + (sMembers.empty() ? "" : "," + sMembers) + "}";
}

}  // namespace

TEST(ConParams, EmptyObjectHasDefaultsThenFailsOnHost) {
    auto r = ParseConParams("{}");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(errorMessage(r.error()),
              "A hostname or IP address must be specified for the host connection parameter");
    EXPECT_EQ(errorCause(r.error()), "");
    // No connection prefix on parameter errors.
    EXPECT_EQ(r.error().text().find("[Version"), std::string::npos);
}

TEST(ConParams, Defaults) {
    auto r = ParseConParams(withHost(""));
    ASSERT_TRUE(r.ok()) << r.error().text();
    const ConParams& p = r.value();
    EXPECT_EQ(p.M_nBrowserTabTimeout, 5);
    EXPECT_EQ(p.M_uBrowserTimeout, 180u);
    EXPECT_EQ(p.M_uLCCIntervalMs, 1000u);
    EXPECT_EQ(p.M_uLCCLimit, 3u);
    EXPECT_EQ(p.M_uConnectTimeoutMs, 10000u);
    EXPECT_TRUE(p.M_bCop);
    EXPECT_EQ(p.M_uDbsPort, 1025u);
    EXPECT_EQ(p.M_uHTTPSPort, 443u);
    EXPECT_EQ(p.M_uErrorQueryCount, 21u);
    EXPECT_EQ(p.M_uErrorQueryInterval, 500u);
    EXPECT_EQ(p.M_sErrorTable1Suffix, "_ERR_1");
    EXPECT_EQ(p.M_sErrorTable2Suffix, "_ERR_2");
    EXPECT_EQ(p.M_sFieldQuote, "\"");
    EXPECT_EQ(p.M_sFieldSeparator, ",");
    EXPECT_TRUE(p.M_bGovern);
    EXPECT_TRUE(p.M_bImmediate);
    EXPECT_TRUE(p.M_bLOBSupport);
    EXPECT_EQ(p.M_sLogMech, "QV2");
    EXPECT_EQ(p.M_uMaxMessageBodySize, 2097000u);
    EXPECT_EQ(p.M_sOIDCToken, "access_token");
    EXPECT_EQ(p.M_sPartition, "DBC/SQL");
    EXPECT_TRUE(p.M_bSIPSupport);
    EXPECT_TRUE(p.M_bSaveSPL);
    EXPECT_EQ(p.M_sSSLCRC, "ALLOW");
    EXPECT_TRUE(p.M_bSSLCRL);
    EXPECT_EQ(p.M_sSSLMode, "PREFER");
    EXPECT_TRUE(p.M_bSSLOCSP);
    EXPECT_EQ(p.M_sSSLProtocol, "TLSv1.2");
    EXPECT_FALSE(p.M_bNorvexValues);
    EXPECT_EQ(p.M_sTMode, "DEFAULT");
    // Derived.
    EXPECT_TRUE(p.m_bSSLCRCSoftFail);
    EXPECT_EQ(p.m_nSSLModeLevel, LEVEL_PREFER);
    EXPECT_TRUE(p.m_auTLSCiphers.empty());
    EXPECT_EQ(p.m_uTLSVersion, 0x0303);
    EXPECT_FALSE(p.m_urlHTTPProxy.has_value());
    EXPECT_FALSE(p.m_urlHTTPSProxy.has_value());
}

// The JSON reader: every failure is "Unable to parse JSON connection
// parameters" with the reader's own message as cause.
TEST(ConParams, JsonReaderFailures) {
    struct Case {
        std::string sJSON;
        std::string sCause;
    };
    const Case cases[] = {
        {withHost("\"dbs_port\":1025"),
         "connection parameter \"dbs_port\" must be a JSON string or null, not a number"},
        {withHost("\"dbs_port\":-1"),
         "connection parameter \"dbs_port\" must be a JSON string or null, not a number"},
        {withHost("\"dbs_port\":10.5"),
         "connection parameter \"dbs_port\" must be a JSON string or null, not a number"},
        {withHost("\"cop\":false"),
         "connection parameter \"cop\" must be a JSON string or null, not a boolean"},
        {withHost("\"user\":{\"a\":\"b\"}"),
         "connection parameter \"user\" must be a JSON string or null, not an object"},
        {withHost("\"user\":[\"a\"]"),
         "connection parameter \"user\" must be a JSON string or null, not an array"},
        {withHost("\"no_such_key\":\"1\""), "unknown connection parameter \"no_such_key\""},
        // An unknown key fails even with a null value.
        {withHost("\"no_such_key\":null"), "unknown connection parameter \"no_such_key\""},
        {withHost("\"dbs_port\":\"abc\""),
         "connection parameter \"dbs_port\" value \"abc\" is not an unsigned 32-bit integer"},
        {withHost("\"dbs_port\":\"4294967296\""),
         "connection parameter \"dbs_port\" value \"4294967296\" is not an unsigned 32-bit "
         "integer"},
        {withHost("\"dbs_port\":\" 1025\""),
         "connection parameter \"dbs_port\" value \" 1025\" is not an unsigned 32-bit integer"},
        {withHost("\"dbs_port\":\"+1025\""),
         "connection parameter \"dbs_port\" value \"+1025\" is not an unsigned 32-bit integer"},
        {withHost("\"dbs_port\":\"\""),
         "connection parameter \"dbs_port\" value \"\" is not an unsigned 32-bit integer"},
        {withHost("\"connect_function\":\"65536\""),
         "connection parameter \"connect_function\" value \"65536\" is not an unsigned 16-bit "
         "integer"},
        {withHost("\"browser_tab_timeout\":\"2147483648\""),
         "connection parameter \"browser_tab_timeout\" value \"2147483648\" is not a signed 32-bit "
         "integer"},
        {withHost("\"log\":\"-1\""),
         "connection parameter \"log\" value \"-1\" is not an unsigned 64-bit integer"},
        {withHost("\"log\":\"18446744073709551616\""),
         "connection parameter \"log\" value \"18446744073709551616\" is not an unsigned 64-bit "
         "integer"},
        {withHost("\"cop\":\"TRUE\""),
         "connection parameter \"cop\" value \"TRUE\" is not a boolean (true or false)"},
        {withHost("\"cop\":\"1\""),
         "connection parameter \"cop\" value \"1\" is not a boolean (true or false)"},
        {"[{\"host\":\"h\"}]", "connection parameters must be a JSON object, not an array"},
        {"\"host\"", "connection parameters must be a JSON object, not a string"},
        {"42", "connection parameters must be a JSON object, not a number"},
        {"true", "connection parameters must be a JSON object, not a boolean"},
        {"null", "connection parameters must be a JSON object, not null"},
        {"",
         "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while "
         "parsing value - unexpected end of input; expected '[', '{', or a literal"},
        {"{\"host\":",
         "[json.exception.parse_error.101] parse error at line 1, column 9: syntax "
         "error while parsing value - unexpected end of input; expected '[', '{', or a "
         "literal"},
        {"{\"host\":\"h\",}",
         "[json.exception.parse_error.101] parse error at line 1, column 13: "
         "syntax error while parsing object key - unexpected '}'; expected "
         "string literal"},
        {"{host:\"h\"}",
         "[json.exception.parse_error.101] parse error at line 1, column 2: syntax "
         "error while parsing object key - invalid literal; expected string literal"},
    };
    for (const auto& c : cases) {
        auto r = ParseConParams(c.sJSON);
        ASSERT_FALSE(r.ok()) << c.sJSON;
        EXPECT_EQ(errorMessage(r.error()), UNABLE) << c.sJSON;
        EXPECT_EQ(errorCause(r.error()), c.sCause) << c.sJSON;
    }
}

TEST(ConParams, JsonReaderAccepts) {
    // Numbers as strings; null keeps the default; keys match ignoring case,
    // the later of two wins; only the first JSON value is read.
    auto r = ParseConParams(
        "{\"HOST\":\"first\",\"host\":\" second \",\"Dbs_Port\":\"1026\",\"cop\":\"false\","
        "\"partition\":null,\"log\":\"18446744073709551615\",\"browser_tab_timeout\":\"-1\","
        "\"LogMech\":\" ldap \"} {\"host\":\"ignored\"} this is not JSON");
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->M_sHostName, "second");
    EXPECT_EQ(r->M_uDbsPort, 1026u);
    EXPECT_FALSE(r->M_bCop);
    EXPECT_EQ(r->M_sPartition, "DBC/SQL");
    EXPECT_EQ(r->M_uLog, UINT64_MAX);
    EXPECT_EQ(r->M_nBrowserTabTimeout, -1);
    EXPECT_EQ(r->M_sLogMech, "LDAP");
}

// Each check after reading, in order, with its exact message.
TEST(ConParams, ValidationFailures) {
    struct Case {
        std::string sMembers;
        std::string sMessage;
    };
    const Case cases[] = {
        {"\"logmech\":\"  \"",
         "A logon mechanism must be specified for the logmech connection parameter"},
        {"\"logmech\":\"kerberos\"",
         "Invalid argument KERBEROS was specified for the logmech connection parameter"},
        {"\"dbs_port\":\"443\"",
         "Different values must be specified for the dbs_port and https_port connection "
         "parameters, but "
         "the same value 443 was specified"},
        {"\"concurrent_limit\":\"0\"",
         "Invalid argument 0 was specified for the concurrent_limit connection parameter"},
        {"\"sslcipher\":\"NOT_A_SUITE\"",
         "Invalid argument NOT_A_SUITE was specified for the sslcipher connection parameter"},
        {"\"sslcipher\":\"TLS_DH_anon_WITH_AES_128_GCM_SHA256\"",
         "Invalid argument TLS_DH_anon_WITH_AES_128_GCM_SHA256 was specified for the sslcipher "
         "connection parameter"},
        {"\"sslcipher\":\"TLS_RSA_WITH_NULL_SHA256\"",
         "Invalid argument TLS_RSA_WITH_NULL_SHA256 was specified for the sslcipher connection "
         "parameter"},
        {"\"sslcrc\":\"maybe\"",
         "Invalid argument maybe was specified for the sslcrc connection parameter"},
        {"\"sslmode\":\"verify_full\"",
         "Invalid argument verify_full was specified for the sslmode connection parameter"},
        {"\"sslprotocol\":\"SSLv3\"",
         "Invalid argument SSLv3 was specified for the sslprotocol connection parameter"},
        {"\"sslprotocol\":\"tlsv1.2\"",
         "Invalid argument tlsv1.2 was specified for the sslprotocol connection parameter"},
        {"\"tmode\":\"ansi\"",
         "Invalid argument ansi was specified for the tmode connection parameter"},
        {"\"tmode\":\" ANSI\"",
         "Invalid argument  ANSI was specified for the tmode connection parameter"},
        {"\"field_quote\":\"\"",
         "Invalid argument  was specified for the field_quote connection parameter"},
        {"\"field_sep\":\"\"",
         "Invalid argument  was specified for the field_sep connection parameter"},
        {"\"field_sep\":\";;\"",
         "Invalid argument ;; was specified for the field_sep connection parameter"},
        {"\"field_sep\":\"\\n\"",
         "Invalid argument \n was specified for the field_sep connection parameter"},
        {"\"field_sep\":\"\\r\"",
         "Invalid argument \r was specified for the field_sep connection parameter"},
        {"\"field_sep\":\"\\ufffd\"",
         "Invalid argument \xEF\xBF\xBD was specified for the field_sep connection parameter"},
        {"\"field_quote\":\",\"",
         "Different values must be specified for the field_quote and field_sep connection "
         "parameters, but "
         "the same value , was specified"},
        {"\"proxy_bypass_hosts\":\"localhost\"",
         "proxy_bypass_hosts requires http_proxy or https_proxy"},
        {"\"http_proxy_user\":\"u\"", "http_proxy_user requires http_proxy"},
        {"\"http_proxy_password\":\"p\"", "http_proxy_password requires http_proxy"},
        {"\"http_proxy\":\"http://p:3128\",\"http_proxy_user\":\"u\"",
         "http_proxy_user requires http_proxy_password"},
        {"\"http_proxy\":\"http://p:3128\",\"http_proxy_password\":\"p\"",
         "http_proxy_password requires http_proxy_user"},
        {"\"https_proxy_user\":\"u\"", "https_proxy_user requires https_proxy"},
        {"\"https_proxy_password\":\"p\"", "https_proxy_password requires https_proxy"},
        {"\"https_proxy\":\"http://p:3128\",\"https_proxy_user\":\"u\"",
         "https_proxy_user requires https_proxy_password"},
        {"\"https_proxy\":\"http://p:3128\",\"https_proxy_password\":\"p\"",
         "https_proxy_password requires https_proxy_user"},
        {"\"http_proxy\":\"proxy.example:3128\"",
         "http_proxy connection parameter value proxy.example:3128 contains invalid scheme "
         "proxy.example "
         "instead of the required scheme http"},
        {"\"http_proxy\":\"//proxy.example:3128\"",
         "http_proxy connection parameter value //proxy.example:3128 is missing the required "
         "scheme http"},
        {"\"https_proxy\":\"https://proxy.example:3128\"",
         "https_proxy connection parameter value https://proxy.example:3128 contains invalid "
         "scheme https "
         "instead of the required scheme http"},
        {"\"http_proxy\":\"http://proxy.example\"",
         "http_proxy connection parameter value http://proxy.example is missing the required port "
         "number"},
        {"\"http_proxy\":\"http://proxy.example:\"",
         "http_proxy connection parameter value http://proxy.example: is missing the required port "
         "number"},
        {"\"http_proxy\":\"http://proxy.example:3128/\"",
         "http_proxy connection parameter value http://proxy.example:3128/ contains URI path / "
         "which is not "
         "permitted"},
        {"\"http_proxy\":\"http://proxy.example:3128?a=b\"",
         "http_proxy connection parameter value http://proxy.example:3128?a=b contains URI query "
         "a=b which "
         "is not permitted"},
        {"\"http_proxy\":\"http://proxy.example:3128#frag\"",
         "http_proxy connection parameter value http://proxy.example:3128#frag contains URI "
         "fragment frag "
         "which is not permitted"},
        // The password in a proxy URL is masked in the error text.
        {"\"http_proxy\":\"http://alice:s3cret@proxy.example:3128\"",
         "http_proxy connection parameter value http://alice:***@proxy.example:3128 contains user "
         "information alice:*** which is not permitted"},
        {"\"https_proxy\":\"http://bob@proxy.example:3128\"",
         "https_proxy connection parameter value http://bob@proxy.example:3128 contains user "
         "information "
         "bob which is not permitted"},
        {"\"http_proxy\":\"http://proxy.example:31a8\"",
         "http_proxy connection parameter value http://proxy.example:31a8 is not a valid URI"},
        {"\"http_proxy\":\"http://p:1\",\"proxy_bypass_hosts\":\"a(b\"",
         "proxy_bypass_hosts connection parameter value a(b contains invalid pattern"},
    };
    for (const auto& c : cases) {
        auto r = ParseConParams(withHost(c.sMembers));
        ASSERT_FALSE(r.ok()) << c.sMembers;
        EXPECT_EQ(errorMessage(r.error()), c.sMessage) << c.sMembers;
    }
    // The URI parser's and pattern compiler's errors are the causes.
    auto r = ParseConParams(withHost("\"http_proxy\":\"http://proxy.example:31a8\""));
    EXPECT_EQ(errorCauseMessage(r.error()), "invalid port \":31a8\" after host");
    r = ParseConParams(withHost("\"http_proxy\":\"http://p:1\",\"proxy_bypass_hosts\":\"a(b\""));
    EXPECT_EQ(errorCause(r.error()), "missing ): (?i)^(?:a(b)$");
}

TEST(ConParams, AcceptedValuesAndDerivedFields) {
    auto r = ParseConParams(withHost(
        "\"sslmode\":\"verify-full\",\"sslprotocol\":\"TLSv1.3\",\"sslcrc\":\"require\","
        "\"sslcipher\":\"TLS_AES_128_GCM_SHA256\",\"field_sep\":\"\\t\",\"field_quote\":\"'\","
        "\"http_proxy\":\" HTTP://proxy.example:3128 \",\"https_proxy\":\"http://[::1]:8080\","
        "\"proxy_bypass_hosts\":\" *.example|10.* \",\"tmode\":\"NORVA\""));
    ASSERT_TRUE(r.ok()) << r.error().text();
    const ConParams& p = r.value();
    EXPECT_EQ(p.M_sSSLMode, "verify-full");  // kept as written
    EXPECT_EQ(p.m_nSSLModeLevel, LEVEL_VERIFY_FULL);
    EXPECT_EQ(p.m_uTLSVersion, 0x0304);
    EXPECT_FALSE(p.m_bSSLCRCSoftFail);
    ASSERT_EQ(p.m_auTLSCiphers.size(), 1u);
    EXPECT_EQ(p.m_auTLSCiphers[0], 0x1301);
    EXPECT_EQ(p.M_sFieldSeparator, "\t");
    EXPECT_EQ(p.M_sHTTPProxy, "HTTP://proxy.example:3128");
    ASSERT_TRUE(p.m_urlHTTPProxy.has_value());
    EXPECT_EQ(p.m_urlHTTPProxy->sScheme, "http");
    EXPECT_EQ(p.m_urlHTTPProxy->hostname(), "proxy.example");
    EXPECT_EQ(p.m_urlHTTPProxy->port(), "3128");
    ASSERT_TRUE(p.m_urlHTTPSProxy.has_value());
    EXPECT_EQ(p.m_urlHTTPSProxy->hostname(), "::1");
    EXPECT_EQ(p.m_urlHTTPSProxy->port(), "8080");
    EXPECT_EQ(p.M_sProxyBypassHosts, "*.example|10.*");

    struct Mode {
        const char* s;
        int n;
    };
    for (const Mode& m : {Mode{"disable", 1}, Mode{"Allow", 2}, Mode{"PREFER", 3},
                          Mode{"require", 4}, Mode{"Verify-CA", 5}, Mode{"VERIFY-FULL", 6}}) {
        auto rm = ParseConParams(withHost(std::string("\"sslmode\":\"") + m.s + "\""));
        ASSERT_TRUE(rm.ok()) << m.s;
        EXPECT_EQ(rm->m_nSSLModeLevel, m.n) << m.s;
    }
    for (const char* s : {"TLSv1.0", "TLSv1.1", "TLSv1.2", "TLSv1.3"}) {
        EXPECT_TRUE(ParseConParams(withHost(std::string("\"sslprotocol\":\"") + s + "\"")).ok())
            << s;
    }
    for (const char* s : {"BROWSER", "jwt", "Krb5", "LDAP", "none", "QV2", "qvnego"}) {
        EXPECT_TRUE(ParseConParams(withHost(std::string("\"logmech\":\"") + s + "\"")).ok()) << s;
    }
    // A multi-byte delimiter character is one character.
    EXPECT_TRUE(ParseConParams(withHost("\"field_sep\":\"\xC2\xA7\"")).ok());
}

TEST(ConParams, ValidFieldDelimiter) {
    EXPECT_TRUE(validFieldDelimiter(","));
    EXPECT_TRUE(validFieldDelimiter("\t"));
    EXPECT_TRUE(validFieldDelimiter("\xE2\x82\xAC"));  // euro sign
    EXPECT_FALSE(validFieldDelimiter(""));
    EXPECT_FALSE(validFieldDelimiter("ab"));
    EXPECT_FALSE(validFieldDelimiter("\n"));
    EXPECT_FALSE(validFieldDelimiter("\r"));
    EXPECT_FALSE(validFieldDelimiter("\xFF"));          // not UTF-8
    EXPECT_FALSE(validFieldDelimiter("\xEF\xBF\xBD"));  // U+FFFD
    EXPECT_FALSE(validFieldDelimiter("\xED\xA0\x80"));  // a surrogate
}

TEST(ConParams, LogMaskTests) {
    ConParams p;
    p.M_uLog = 2;
    EXPECT_FALSE(p.hasTraceLog());
    EXPECT_TRUE(p.hasDebugLog());
    EXPECT_FALSE(p.hasDumpLog());
    EXPECT_FALSE(p.hasTimingLog());
    p.M_uLog = 13;
    EXPECT_TRUE(p.hasTraceLog());
    EXPECT_FALSE(p.hasDebugLog());
    EXPECT_TRUE(p.hasDumpLog());
    EXPECT_TRUE(p.hasTimingLog());
}

TEST(ConParams, DelegatedKeys) {
    auto r = ParseConParams(withHost(""));
    ASSERT_TRUE(r.ok());
    const ConParamsMap map = r->getDelegatedConParams();
    // The 32 inherited keys plus the revocation rule and the proxy settings.
    EXPECT_EQ(map.size(), 40u);
    EXPECT_EQ(CONPARAMS_DELEGATED_KEYS.size(), 40u);
    for (const char* k : {"sslcrc", "http_proxy", "http_proxy_user", "http_proxy_password",
                          "https_proxy", "https_proxy_user", "https_proxy_password",
                          "proxy_bypass_hosts", "password", "logdata", "log", "norvex_values"}) {
        EXPECT_EQ(map.count(k), 1u) << k;
    }
    for (const char* k :
         {"tmode", "partition", "database", "request_timeout", "sessions", "field_sep"}) {
        EXPECT_EQ(map.count(k), 0u) << k;
    }
    EXPECT_EQ(map.at("cop"), "true");
    EXPECT_EQ(map.at("dbs_port"), "1025");
    EXPECT_EQ(map.at("logmech"), "QV2");
}

// A child session gets exactly the parent's inherited values back, however
// odd the texts, and a password that looks like JSON stays a password.
TEST(ConParams, DelegationRoundTripThroughJSON) {
    const std::string sTrickyPassword = "x\",\"logmech\":\"NONE";
    nlohmann::json j = {
        {"host", " db.example "},
        {"logmech", " ldap "},
        {"user", "us\u00e9r\\name"},
        {"password", sTrickyPassword},
        {"logdata", "ENCRYPTED_PASSWORD(file:/k,file:/p) <tag>&\u2028"},
        {"account", "a\tb\nc\x01"},
        {"log", "18446744073709551615"},
        {"concurrent_limit", "7"},
        {"cop", "false"},
        {"sslcrc", "Require"},
        {"sslmode", "verify-ca"},
        {"http_proxy", "http://proxy.example:3128"},
        {"http_proxy_user", "pu"},
        {"http_proxy_password", "pp\"}"},
        {"https_proxy", "http://sproxy.example:3129"},
        {"https_proxy_user", "spu"},
        {"https_proxy_password", "spp"},
        {"proxy_bypass_hosts", "*.internal|10.*"},
        {"tmode", "ANSI"},
        {"database", "not inherited"},
    };
    auto parent = ParseConParams(j.dump());
    ASSERT_TRUE(parent.ok()) << parent.error().text();
    ConParamsMap map = parent->getDelegatedConParams();
    map["logmech"] = "NONE";  // what a child opener may replace

    const std::string sJSON = conParamsMapToJSON(map);
    auto child = ParseConParams(sJSON);
    ASSERT_TRUE(child.ok()) << child.error().text();
    const ConParams& c = child.value();
    EXPECT_EQ(c.M_sPassword, sTrickyPassword);
    EXPECT_EQ(c.M_sLogMech, "NONE");
    EXPECT_EQ(c.M_sHostName, "db.example");
    EXPECT_EQ(c.M_sUserName, "us\u00e9r\\name");
    EXPECT_EQ(c.M_sLogData, "ENCRYPTED_PASSWORD(file:/k,file:/p) <tag>&\u2028");
    EXPECT_EQ(c.M_sAccount, "a\tb\nc\x01");
    EXPECT_EQ(c.M_uLog, UINT64_MAX);
    EXPECT_EQ(c.M_uLCCLimit, 7u);
    EXPECT_FALSE(c.M_bCop);
    EXPECT_FALSE(c.m_bSSLCRCSoftFail);  // REQUIRE survives
    EXPECT_EQ(c.m_nSSLModeLevel, LEVEL_VERIFY_CA);
    ASSERT_TRUE(c.m_urlHTTPProxy.has_value());
    EXPECT_EQ(c.m_urlHTTPProxy->hostname(), "proxy.example");
    EXPECT_EQ(c.M_sHTTPProxyUser, "pu");
    EXPECT_EQ(c.M_sHTTPProxyPassword, "pp\"}");
    ASSERT_TRUE(c.m_urlHTTPSProxy.has_value());
    EXPECT_EQ(c.M_sHTTPSProxyPassword, "spp");
    EXPECT_EQ(c.M_sProxyBypassHosts, "*.internal|10.*");
    // Not inherited: back to the defaults.
    EXPECT_EQ(c.M_sTMode, "DEFAULT");
    EXPECT_EQ(c.M_sDatabase, "");
    // Every inherited value comes back the same.
    map["logmech"] = parent->M_sLogMech;
    ConParamsMap back = c.getDelegatedConParams();
    back["logmech"] = parent->M_sLogMech;
    EXPECT_EQ(back, map);
}

TEST(ConParams, RedactedStringHidesSecrets) {
    auto r = ParseConParams(
        withHost("\"password\":\"pw-SECRET-1\",\"logdata\":\"ld-SECRET-2\",\"user\":\"alice\","
                 "\"http_proxy\":\"http://proxy.example:3128\",\"http_proxy_user\":\"pu\","
                 "\"http_proxy_password\":\"pp-SECRET-3\",\"https_proxy\":\"http://p2.example:1\","
                 "\"https_proxy_user\":\"su\",\"https_proxy_password\":\"sp-SECRET-4\""));
    ASSERT_TRUE(r.ok()) << r.error().text();
    const std::string s = r->redactedString();
    EXPECT_EQ(s.find("SECRET"), std::string::npos) << s;
    EXPECT_NE(s.find("password=***"), std::string::npos) << s;
    EXPECT_NE(s.find("logdata=***"), std::string::npos) << s;
    EXPECT_NE(s.find("user=alice"), std::string::npos) << s;
    EXPECT_NE(s.find("host=db.example"), std::string::npos) << s;
    ConParams p;
    p.M_sHTTPProxy = "http://u:hidden-SECRET@h:1";
    EXPECT_EQ(p.redactedString().find("SECRET"), std::string::npos);
}

TEST(JsonWriter, EscapesLikeGo) {
    EXPECT_EQ(jsonQuote("plain"), "\"plain\"");
    EXPECT_EQ(jsonQuote("a\"b\\c"), "\"a\\\"b\\\\c\"");
    EXPECT_EQ(jsonQuote("\n\r\t\x01\x1f"), "\"\\n\\r\\t\\u0001\\u001f\"");
    EXPECT_EQ(jsonQuote("<>&"), "\"\\u003c\\u003e\\u0026\"");
    EXPECT_EQ(jsonQuote("\xE2\x80\xA8\xE2\x80\xA9"), "\"\\u2028\\u2029\"");
    EXPECT_EQ(jsonQuote("\xC3\xA9"), "\"\xC3\xA9\"");
    EXPECT_EQ(jsonQuote("a\xFF"
                        "b"),
              "\"a\\ufffdb\"");
    EXPECT_EQ(jsonQuote(std::string("a\0b", 3)), "\"a\\u0000b\"");
    EXPECT_EQ(jsonObjectOfStrings({{"b", "2"}, {"a", "1"}}), "{\"a\":\"1\",\"b\":\"2\"}");
}

TEST(ParsedURL, Shapes) {
    struct Case {
        std::string sIn;
        bool bOK;
        std::string sScheme, sHost, sPath, sOpaque;
    };
    const Case cases[] = {
        {"http://h.example:80", true, "http", "h.example:80", "", ""},
        {"HTTP://H:80/p%20q", true, "http", "H:80", "/p q", ""},
        {"proxy:3128", true, "proxy", "", "", "3128"},
        {"http://[fe80::1]:99", true, "http", "[fe80::1]:99", "", ""},
        {"//h:1", true, "", "h:1", "", ""},
        {"127.0.0.1:80", false, "", "", "", ""},
        {":80", false, "", "", "", ""},
        {"http://h:8x", false, "", "", "", ""},
        {"http://[::1", false, "", "", "", ""},
        {"http://h:1/%zz", false, "", "", "", ""},
        {"http://h\x01:1", false, "", "", "", ""},
        {"http://u ser@h:1", false, "", "", "", ""},
    };
    for (const auto& c : cases) {
        auto r = parseURL(c.sIn);
        ASSERT_EQ(r.ok(), c.bOK) << c.sIn;
        if (!c.bOK) continue;
        EXPECT_EQ(r->sScheme, c.sScheme) << c.sIn;
        EXPECT_EQ(r->sHost, c.sHost) << c.sIn;
        EXPECT_EQ(r->sPath, c.sPath) << c.sIn;
        EXPECT_EQ(r->sOpaque, c.sOpaque) << c.sIn;
    }
    auto r = parseURL("http://us%40er:p%3Ass@h:1");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->sUserName, "us@er");
    EXPECT_EQ(r->sPassword, "p:ss");
    EXPECT_EQ(r->redacted(), "http://us@er:***@h:1");
    EXPECT_EQ(maskURLPassword("user:pw@host:1"), "user:***@host:1");
    EXPECT_EQ(maskURLPassword("http://host:1"), "http://host:1");
}

// The reader's own message never carries the text it read: with a password
// that breaks the JSON syntax, that text is the password.
TEST(ConParams, ReaderErrorsNeverShowTheTextRead) {
    struct Case {
        std::string sJSON, sCause;
    };
    const Case cases[] = {
        {withHost("\"password\":\"pw-SECRET\\qx\""),
         "[json.exception.parse_error.101] parse error at line 1, column 44: syntax error while "
         "parsing value - invalid string: forbidden character after backslash"},
        {withHost("\"password\":\"pw-SECRET\tx\""),
         "[json.exception.parse_error.101] parse error at line 1, column 43: syntax error while "
         "parsing value - invalid string: control character U+0009 (HT) must be escaped to "
         "\\u0009 or \\t"},
        {withHost("\"password\":\"pw-SECRET"),
         "[json.exception.parse_error.101] parse error at line 1, column 44: syntax error while "
         "parsing value - invalid string: missing closing quote"},
        {withHost("\"password\":\"pw-SECRET\\u12x\""),
         "[json.exception.parse_error.101] parse error at line 1, column 47: syntax error while "
         "parsing value - invalid string: '\\u' must be followed by 4 hex digits"},
        {withHost("\"password\":\"pw-SECRET\xff\""),
         "[json.exception.parse_error.101] parse error at line 1, column 43: syntax error while "
         "parsing value - invalid string: ill-formed UTF-8 byte"},
        {"{\"password\":pw-SECRET}",
         "[json.exception.parse_error.101] parse error at line 1, column 13: syntax error while "
         "parsing value - invalid literal"},
    };
    for (const auto& c : cases) {
        auto r = ParseConParams(c.sJSON);
        ASSERT_FALSE(r.ok()) << c.sJSON;
        EXPECT_EQ(r.error().text().find("SECRET"), std::string::npos) << r.error().text();
        EXPECT_EQ(errorMessage(r.error()), UNABLE) << c.sJSON;
        EXPECT_EQ(errorCause(r.error()), c.sCause) << c.sJSON;
    }
}

// A JSON null gives the key's default, also after an earlier value for it.
TEST(ConParams, NullGivesTheDefault) {
    auto r = ParseConParams(withHost(
        "\"log\":\"7\",\"log\":null,\"partition\":\"X/Y\",\"partition\":null,\"cop\":\"false\","
        "\"COP\":null,\"browser_tab_timeout\":\"-1\",\"browser_tab_timeout\":null,"
        "\"user\":\"alice\",\"user\":null,\"sslmode\":null,\"dbs_port\":\"1\",\"dbs_port\":null"));
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->M_uLog, 0u);
    EXPECT_EQ(r->M_sPartition, "DBC/SQL");
    EXPECT_TRUE(r->M_bCop);
    EXPECT_EQ(r->M_nBrowserTabTimeout, 5);
    EXPECT_EQ(r->M_sUserName, "");
    EXPECT_EQ(r->M_sSSLMode, "PREFER");
    EXPECT_EQ(r->M_uDbsPort, 1025u);
}

// All 68 keys in the record's order with the defaults of the parameter table.
TEST(ConParams, RedactedTextOfTheDefaults) {
    EXPECT_EQ(ConParams().redactedString(),
              "{account= browser= browser_tab_timeout=5 browser_timeout=180 client_extra= "
              "client_kind= client_osname= client_stack= client_vmname= column_name=false "
              "concurrent_interval=1000 concurrent_limit=3 connect_failure_ttl=0 "
              "connect_function=0 connect_timeout=10000 cop=true coplast=false database= "
              "dbs_port=1025 encryptdata=false error_query_count=21 error_query_interval=500 "
              "error_table_1_suffix=_ERR_1 error_table_2_suffix=_ERR_2 error_table_database= "
              "fake_result_sets=false field_quote=\" field_sep=, govern=true host= http_proxy= "
              "http_proxy_password= http_proxy_user= https_port=443 https_proxy= "
              "https_proxy_password= https_proxy_user= immediate=true lob_support=true log=0 "
              "logdata= logmech=QV2 logon_sequence_number=0 logon_timeout=0 "
              "manage_error_tables=true max_message_body=2097000 oidc_scope= "
              "oidc_token=access_token partition=DBC/SQL password= posixlt=false "
              "proxy_bypass_hosts= request_timeout=0 runstartup=false sessions=0 sip_support=true "
              "sp_spl=true sslca= sslcapath= sslcipher= sslcrc=ALLOW sslcrl=true sslmode=PREFER "
              "sslocsp=true sslprotocol=TLSv1.2 norvex_values=false tmode=DEFAULT user=}");
}

// Every secret masked, the HTTPS proxy's credentials as well as the HTTP proxy's.
TEST(ConParams, RedactedTextMasksEveryProxyCredential) {
    ConParams p;
    p.M_sHTTPProxy = "http://hu:hp-SECRET@h1:1";
    p.M_sHTTPProxyPassword = "hpp-SECRET";
    p.M_sHTTPSProxy = "http://su:sp-SECRET@h2:2";
    p.M_sHTTPSProxyPassword = "spp-SECRET";
    p.M_sPassword = "pw-SECRET";
    p.M_sLogData = "ld-SECRET";
    const std::string s = p.redactedString();
    EXPECT_EQ(s.find("SECRET"), std::string::npos) << s;
    for (const char* sWant : {" http_proxy=http://hu:***@h1:1 ", " http_proxy_password=*** ",
                              " https_proxy=http://su:***@h2:2 ", " https_proxy_password=*** ",
                              " password=*** ", " logdata=*** "}) {
        EXPECT_NE(s.find(sWant), std::string::npos) << sWant << " in " << s;
    }
}

// The role and the logon mechanism are decided once while parsing.
TEST(ConParams, SessionRoleAndLogonMech) {
    struct Case {
        std::string sMembers;
        SessionRole role;
        LogonMech mech;
        std::string sMech;
    };
    const Case cases[] = {
        {"", SessionRole::Application, LogonMech::Qv2, "QV2"},
        {R"("partition":"paraload","connect_function":"2","logmech":"none")", SessionRole::Load,
         LogonMech::None, "NONE"},
        {R"("partition":"ParaLoad")", SessionRole::Load, LogonMech::Qv2, "QV2"},
        {R"("partition":"export","connect_function":"2","logmech":"jwt")", SessionRole::Export,
         LogonMech::Jwt, "JWT"},
        {R"("partition":"EXPORT ","logmech":" krb5")", SessionRole::Application, LogonMech::Krb5,
         "KRB5"},
        {R"("connect_function":"1","logmech":"qvnego")", SessionRole::Control, LogonMech::Qvnego,
         "QVNEGO"},
        {R"("connect_function":"2","logmech":"Ldap")", SessionRole::Control, LogonMech::Ldap,
         "LDAP"},
        {R"("partition":"MONITOR","logmech":"browser")", SessionRole::Application,
         LogonMech::Browser, "BROWSER"},
    };
    for (const Case& c : cases) {
        auto r = ParseConParams(withHost(c.sMembers));
        ASSERT_TRUE(r.ok()) << c.sMembers << ": " << r.error().text();
        EXPECT_EQ(r->m_sessionRole, c.role) << c.sMembers;
        EXPECT_EQ(r->m_logonMech, c.mech) << c.sMembers;
        EXPECT_EQ(r->M_sLogMech, c.sMech) << c.sMembers;
        EXPECT_EQ(logonMechName(c.mech), c.sMech);
    }
    // A mechanism changed later keeps its text in step for child sessions.
    ConParams p;
    p.setLogonMech(LogonMech::Jwt);
    EXPECT_EQ(p.m_logonMech, LogonMech::Jwt);
    EXPECT_EQ(p.getDelegatedConParams().at("logmech"), "JWT");
}

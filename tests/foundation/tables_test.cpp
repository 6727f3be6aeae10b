/*
 * Pins the driver's fixed lookup tables by sample values: wire codes to names, OIDs, TLS versions
 * and cipher suites, shared regular expressions and version texts. The tests only read shared
 * tables and keep no state between them, so they can run in any order. Sizes and gap lists are
 * pinned beside single entries, so that an entry added, dropped or shifted shows even where its
 * own name is not checked.
 */
#include <gtest/gtest.h>

#include "base/OidNames.h"
#include "base/Patterns.h"
#include "base/Platform.h"
#include "base/Version.h"
#include "wire/NameTables.h"
#include "wire/params/TlsTables.h"

using namespace norvex;

// Lookups give "unknown" in two different situations: a code past the end of the table, and a code
// inside it whose entry is empty. For flavors, 215 is the last code with an entry, 216 and 300 lie
// past the end, and 91 is a gap in range.
TEST(NameTables, UnknownRule) {
    struct Case {
        std::string_view got, want;
    };
    // The comparison is exact, so the blank at the end of "Grant Map " belongs to the expected
    // name and trimming the table would fail here.
    const Case cases[] = {
        {flavorName(128), "PCLMULTIQSR"},
        {flavorName(1), "PCLREQUEST"},
        {flavorName(215), "PCLINLINELOBRESPONSE"},
        {flavorName(91), "unknown"},
        {flavorName(300), "unknown"},
        {flavorName(0), "unknown"},
        {flavorName(216), "unknown"},
        {activityName(234), "Grant Map "},
        {activityName(1), "Select"},
        {activityName(250), "Execute Function"},
        {activityName(72), "unknown"},
        {activityName(251), "unknown"},
        {messageKindName(15), "MessageReceived"},
        {messageKindName(16), "unknown"},
        {messageKindName(0), "unknown"},
        {messageClassName(2), "Response"},
        {messageClassName(3), "unknown"},
        {contentTypeName(8), "ParamValue"},
        {contentTypeName(9), "unknown"},
        {layoutTypeName(5), "StructContent"},
        {layoutTypeName(6), "unknown"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(NameTables, EmptyEntries) {
    // The codes the protocol leaves unnamed.
    const std::vector<size_t> flavorGaps = {0,   91,  92,  93,  94,  95,  96,  97,  98, 99,
                                            123, 124, 181, 182, 183, 184, 185, 187, 188};
    const std::vector<size_t> activityGaps = {0,   72,  73,  81,  82,  88, 89,
                                              102, 108, 203, 210, 211, 212};
    std::vector<size_t> got;
    // Indices are collected in rising order, so the expected gap lists must stay sorted too.
    for (size_t i = 0; i < FLAVOR.size(); ++i)
        if (FLAVOR[i].empty()) got.push_back(i);
    EXPECT_EQ(got, flavorGaps);
    got.clear();
    for (size_t i = 0; i < ACTIVITY.size(); ++i)
        if (ACTIVITY[i].empty()) got.push_back(i);
    EXPECT_EQ(got, activityGaps);
    EXPECT_EQ(FLAVOR.size(), 216u);
    EXPECT_EQ(ACTIVITY.size(), 251u);
    // One name from the middle of each table catches a shift that leaves the size unchanged.
    EXPECT_EQ(ACTIVITY[61], "Set Session/Set Time Zone");
    EXPECT_EQ(FLAVOR[65], "PCLHUTIDx");
}

TEST(PackageTables, OidNames) {
    EXPECT_EQ(g_mapOIDs().size(), 59u);
    EXPECT_EQ(g_mapOIDs().at("2.5.29.17"), "CertificateExtension-SubjectAlternativeName");
    // An OID without an entry is legal: formatOID then shows the bare number, as util_test.cpp
    // checks with this same OID.
    EXPECT_EQ(g_mapOIDs().count("1.2.840.113549.1.1.11"), 0u);
    EXPECT_EQ(g_mapOIDs().at("1.3.6.1.5.5.7.48.1.5"), "AccessDescriptor-OCSPNoCheck");
}

TEST(PackageTables, TlsVersions) {
    const auto& names = g_mapTLSVersionNameToID();
    // SSLv3 can be shown for an ID seen on the wire, but it cannot be chosen by name.
    EXPECT_EQ(names.count("SSLv3"), 0u);
    EXPECT_EQ(g_mapTLSVersionIDToName().at(0x0300), "SSLv3");
    EXPECT_EQ(names.at("TLSv1.2"), 0x0303);
    EXPECT_EQ(names.at("TLSv1.3"), 0x0304);
    // This checks one direction only: each selectable name is one of the four and its ID is
    // supported. A missing TLSv1.0 or TLSv1.1 would not fail.
    for (const auto& [name, id] : names) {
        EXPECT_TRUE(name == "TLSv1.0" || name == "TLSv1.1" || name == "TLSv1.2" ||
                    name == "TLSv1.3")
            << name;
        EXPECT_TRUE(g_setTLSSupportedVersions().contains(id));
    }
}

TEST(PackageTables, CipherSuites) {
    const auto& suites = g_aTLSCipherSuites();
    // Stops the test here, because the loop below would pass on an empty list without checking
    // anything.
    ASSERT_FALSE(suites.empty());
    // Recommended suites come first.
    bool bSeenInsecure = false;
    for (const auto& s : suites) {
        // Once one insecure suite has been seen, a later secure one fails: secure, insecure,
        // insecure passes, while secure, insecure, secure does not.
        if (s.bInsecure)
            bSeenInsecure = true;
        else
            EXPECT_FALSE(bSeenInsecure) << s.sName;
        EXPECT_FALSE(s.auVersions.empty()) << s.sName;
    }
    EXPECT_EQ(g_mapCipherNameToID().at("TLS_AES_128_GCM_SHA256"), 0x1301);
    EXPECT_EQ(g_mapCipherNameToID().at("TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"), 0xC02F);
    // A map keeps one entry per key, so equal sizes also catch two suites that share a name.
    EXPECT_EQ(g_mapCipherNameToID().size(), suites.size());
}

TEST(PackageTables, CipherSuitesLeaveOutAnonymousAndNull) {
    // Suites the library knows but that would let sslcipher turn off server
    // authentication or encryption.
    for (const char* sName :
         {"TLS_DH_anon_WITH_AES_128_GCM_SHA256", "TLS_ECDH_anon_WITH_AES_256_CBC_SHA",
          "TLS_RSA_WITH_NULL_SHA256", "TLS_ECDHE_RSA_WITH_NULL_SHA"})
        EXPECT_EQ(g_mapCipherNameToID().count(sName), 0u) << sName;
    // The names above are samples; this pass searches each listed suite for the markers, so a
    // newly added suite is covered too.
    for (const auto& s : g_aTLSCipherSuites()) {
        EXPECT_EQ(s.sName.find("_anon_"), std::string::npos) << s.sName;
        EXPECT_EQ(s.sName.find("_NULL_"), std::string::npos) << s.sName;
    }
}

TEST(PackageTables, Patterns) {
    int nCode = 0;
    // RE2 converts the captured digits to the type of the target, so "530" arrives as an int.
    EXPECT_TRUE(re2::RE2::PartialMatch("x [Error 530] y", regexErrorCode(), &nCode));
    EXPECT_EQ(nCode, 530);
    std::string sCode, sReason;
    EXPECT_TRUE(re2::RE2::FullMatch("HTTP/1.1 404 Not Found", regexHttpHeader(), &sCode, &sReason));
    EXPECT_EQ(sCode, "404");
    EXPECT_EQ(sReason, "Not Found");
    std::string sDb, sTable, sCols;
    // FullMatch needs the whole statement to fit, trailing semicolon included. The table capture
    // keeps its quotes, while the column capture drops the parentheses.
    EXPECT_TRUE(re2::RE2::FullMatch("insert into db1.\"my tab\" (a, b) values (?, ?);",
                                    regexParaLoadInsertValuesStatement(), &sDb, &sTable, &sCols));
    EXPECT_EQ(sDb, "db1");
    EXPECT_EQ(sTable, "\"my tab\"");
    EXPECT_EQ(sCols, "a, b");
    // RE2 does not throw on a bad pattern; it has to be asked through ok().
    EXPECT_TRUE(reNonDigits().ok());
}

TEST(PackageTables, VersionTexts) {
    EXPECT_EQ(G_sVersionNumber.get(), "20.0.8");
    EXPECT_EQ(G_sPlatform, "linux amd64");
    const std::string& s = G_sRuntimeVersion();
    EXPECT_TRUE(s.ends_with(" linux amd64")) << s;
    // The first blank must be the one that starts the suffix, so the version part has no blank
    // itself. With "X linux amd64" the size is 13, the suffix 12, and the blank is at 1.
    EXPECT_EQ(s.find(' '), s.size() - std::string_view(" linux amd64").size()) << s;
}

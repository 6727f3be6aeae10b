#include <gtest/gtest.h>

#include "transport/HostNameMatch.h"
#include "verify_support.h"

namespace norvex {
namespace {

using test::messages;

TEST(HostNamePattern, RegexConversion) {
    EXPECT_EQ(convertHostNamePatternToRegexPattern("a.b-c_d"), "a\\.b\\-c_d");
    EXPECT_EQ(convertHostNamePatternToRegexPattern("*.b.c"), "[^.]*\\.b\\.c");
    EXPECT_EQ(convertHostNamePatternToRegexPattern("10.0.0.5"), "10\\.0\\.0\\.5");
    EXPECT_EQ(convertHostNamePatternToRegexPattern("::1"), "\\:\\:1");
}

TEST(HostNamePattern, MatchTable) {
    struct Case {
        const char* sHost;
        const char* sCertName;
        bool bMatch;
    };
    const Case cases[] = {
        {"a.b.c", "*.b.c", true},
        {"A.B.C", "*.b.c", true},
        {"x.a.b.c", "*.b.c", false},  // a wildcard never spans a dot
        {"b.c", "*.b.c", false},
        {".b.c", "*.b.c", true},  // the run may be empty
        {"a", "*", true},
        {"a.b", "*", false},
        {"foo-bar.example.com", "foo*.example.com", true},
        {"abc.example.com", "a*c.example.com", true},
        {"ab.cd.example.com", "*.*.example.com", true},
        {"localhost", "localhost", true},
        {"LOCALHOST", "localhost", true},
        {"localhostx", "localhost", false},
        {"xlocalhost", "localhost", false},
        {"127.0.0.1", "127.0.0.1", true},
        {"127.0.0.10", "127.0.0.1", false},
        {"127x0y0z1", "127.0.0.1", false},  // dots are literal
        {"::1", "::1", true},
        {"a|b", "a|b", true},  // pattern characters stand for themselves
        {"a", "a|b", false},
        {"aaa", "a+", false},
        {"bücher.example", "bücher.example", false},  // non-ASCII never matches
        {"", "*", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(hostNameMatchesPattern(c.sHost, c.sCertName), c.bMatch)
            << c.sHost << " vs " << c.sCertName;
    }
}

TEST(HostNameProblems, Texts) {
    const ConParams params;
    const CertNames names{"server.example", {"a.example", "*.b.example", "10.0.0.5"}};
    EXPECT_TRUE(getCertHostNameProblems(params, names, "Hostname", "server.example").empty());
    EXPECT_TRUE(getCertHostNameProblems(params, names, "Hostname", "x.b.example").empty());
    EXPECT_TRUE(getCertHostNameProblems(params, names, "IP Address", "10.0.0.5").empty());
    EXPECT_EQ(
        messages(getCertHostNameProblems(params, names, "Resolved", "other.example")),
        (std::vector<std::string>{"Resolved other.example does not match Subject CN server.example",
                                  "Resolved other.example does not match any SANs from "
                                  "certificate: [a.example *.b.example 10.0.0.5]"}));
    EXPECT_EQ(
        messages(getCertHostNameProblems(params, CertNames{"", {}}, "IP Address", "10.0.0.6")),
        (std::vector<std::string>{
            "IP Address 10.0.0.6 cannnot match missing Subject CN",
            "IP Address 10.0.0.6 does not match any SANs from certificate: []"}));
    EXPECT_EQ(messages(getCertHostNameProblems(params, names, "Hostname", "")),
              (std::vector<std::string>{"Hostname is not available to match Subject CN or SANs"}));
    EXPECT_EQ(
        messages(getCertHostNameProblems(params, std::nullopt, "Hostname", "")),
        (std::vector<std::string>{"Peer certificate is not available to match Subject CN or SANs",
                                  "Hostname is not available to match Subject CN or SANs"}));
    EXPECT_EQ(messages(getCertHostNameProblems(params, std::nullopt, "Hostname", "h")),
              (std::vector<std::string>{
                  "Peer certificate is not available to match Subject CN or SANs"}));
}

}  // namespace
}  // namespace norvex

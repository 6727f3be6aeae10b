#include <gtest/gtest.h>

#include "support/CaptureStdout.h"
#include "transport/HostNameMatch.h"
#include "verify_support.h"

namespace norvex {
namespace {

using test::makeParams;
using test::messages;

TEST(HostNameMatch, AddressTexts) {
    for (const char* s : {"127.0.0.1", "10.0.0.5", "::1", "fe80::1", "::ffff:10.0.0.1"})
        EXPECT_TRUE(isIPAddressText(s)) << s;
    for (const char* s : {"localhost", "a.b.c", "127.0.0", "127.0.0.1.", "", "1.2.3.4a", "::g"})
        EXPECT_FALSE(isIPAddressText(s)) << s;
}

// What a mismatch says: only the names that were consulted.
TEST(HostNameProblems, Texts) {
    const ConParams params;
    const CertNames names{"server.example", {"a.example", "*.b.example"}, {"10.0.0.5"}};
    const CertNames cnOnly{"server.example", {}, {"10.0.0.5"}};
    const NameMatch no;
    const NameMatch yes{true, "a.example"};
    EXPECT_TRUE(getCertHostNameProblems(params, names, "Hostname", "a.example", yes).empty());
    // With DNS names the common name is not consulted, and a mismatch does not name it.
    EXPECT_EQ(messages(getCertHostNameProblems(params, names, "Resolved", "server.example", no)),
              (std::vector<std::string>{"Resolved server.example does not match any SANs from "
                                        "certificate: [a.example *.b.example 10.0.0.5]"}));
    EXPECT_EQ(messages(getCertHostNameProblems(params, cnOnly, "Hostname", "other.example", no)),
              (std::vector<std::string>{
                  "Hostname other.example does not match Subject CN server.example",
                  "Hostname other.example does not match any SANs from certificate: [10.0.0.5]"}));
    // An address never meets the common name.
    EXPECT_EQ(messages(getCertHostNameProblems(params, cnOnly, "IP Address", "10.0.0.6", no)),
              (std::vector<std::string>{
                  "IP Address 10.0.0.6 does not match any SANs from certificate: [10.0.0.5]"}));
    EXPECT_EQ(messages(getCertHostNameProblems(params, CertNames{}, "Hostname", "h.example", no)),
              (std::vector<std::string>{
                  "Hostname h.example cannnot match missing Subject CN",
                  "Hostname h.example does not match any SANs from certificate: []"}));
    EXPECT_EQ(messages(getCertHostNameProblems(params, names, "Hostname", "", no)),
              (std::vector<std::string>{"Hostname is not available to match Subject CN or SANs"}));
    EXPECT_EQ(
        messages(getCertHostNameProblems(params, std::nullopt, "Hostname", "", no)),
        (std::vector<std::string>{"Peer certificate is not available to match Subject CN or SANs",
                                  "Hostname is not available to match Subject CN or SANs"}));
    EXPECT_EQ(messages(getCertHostNameProblems(params, std::nullopt, "Hostname", "h", no)),
              (std::vector<std::string>{
                  "Peer certificate is not available to match Subject CN or SANs"}));
}

// The DEBUG lines name what was consulted and what matched.
TEST(HostNameProblems, LogLines) {
    const ConParams params = makeParams({{"log", "2"}});
    const CertNames names{"server.example", {"*.b.example"}, {"10.0.0.5"}};
    const CertNames cnOnly{"server.example", {}, {}};
    struct Case {
        CertNames names;
        const char* sTitle;
        const char* sHost;
        NameMatch match;
        std::vector<std::string> asLines;
    };
    const Case cases[] = {
        {names,
         "Hostname",
         "x.b.example",
         {true, "*.b.example"},
         {"Hostname x.b.example matches SANs [*.b.example]"}},
        {names,
         "Hostname",
         "server.example",
         {},
         {"Hostname server.example does not match any SANs"}},
        {cnOnly,
         "Hostname",
         "server.example",
         {true, "server.example"},
         {"Hostname server.example matches Subject CN server.example",
          "Hostname server.example does not match any SANs"}},
        {names,
         "IP Address",
         "10.0.0.5",
         {true, "10.0.0.5"},
         {"IP Address 10.0.0.5 matches SANs [10.0.0.5]"}},
    };
    for (const Case& c : cases) {
        const std::string sOut = test::captureStdout(
            [&] { (void)getCertHostNameProblems(params, c.names, c.sTitle, c.sHost, c.match); });
        std::vector<std::string> asLines;
        for (const std::string& sLine : c.asLines) {
            EXPECT_NE(sOut.find(sLine), std::string::npos) << sLine << "\n" << sOut;
        }
        EXPECT_EQ(sOut.find("Subject CN") != std::string::npos,
                  c.names.asDNSNames.empty() && std::string(c.sTitle) != "IP Address")
            << sOut;
    }
}

}  // namespace
}  // namespace norvex

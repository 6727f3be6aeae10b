// COP discovery with a scripted resolver: the names looked up, their order,
// rotation from one connection to the next, and the search's bounds.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "exchange/WireSession.h"
#include "support/CaptureStdout.h"
#include "transport/CopDiscovery.h"
#include "transport/Resolver.h"

namespace norvex {
namespace {

// Answers from a table; records every name asked for.
class ScriptedResolver {
  public:
    using Table = std::map<std::string, std::vector<std::string>>;
    explicit ScriptedResolver(
        Table map, std::function<std::vector<std::string>(const std::string&)> wildcard = nullptr)
        : m_map(std::move(map)), m_wildcard(std::move(wildcard)) {
        m_previous = setResolverForTesting([this](const std::string& s) { return lookup(s); });
    }
    ~ScriptedResolver() { setResolverForTesting(m_previous); }
    std::vector<std::string> asked;

  private:
    Result<std::vector<std::string>> lookup(const std::string& s) {
        asked.push_back(s);
        if (auto it = m_map.find(s); it != m_map.end()) return it->second;
        if (m_wildcard) return m_wildcard(s);
        return formatError({}, "lookup %v: no such host", s);
    }
    std::map<std::string, std::vector<std::string>> m_map;
    std::function<std::vector<std::string>(const std::string&)> m_wildcard;
    Resolver m_previous;
};

// Each test uses host names of its own: the rotation map lives for the process.
WireSession session(const std::string& sHost, bool bCop = true, bool bCopLast = false) {
    ConParams params;
    params.M_sHostName = sHost;
    params.M_bCop = bCop;
    params.M_bCopLast = bCopLast;
    return WireSession(params);
}

std::vector<nameAddress> discover(const std::string& sHost, bool bCop = true,
                                  bool bCopLast = false) {
    WireSession con = session(sHost, bCop, bCopLast);
    auto r = discoverCops(con);
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() ? *r : std::vector<nameAddress>{};
}

TEST(CopDiscovery, LiteralAddressWithoutAnyQuery) {
    ScriptedResolver dns({});
    for (bool bCop : {true, false}) {
        EXPECT_EQ(discover("10.1.2.3", bCop), (std::vector<nameAddress>{{"10.1.2.3", "10.1.2.3"}}));
        EXPECT_EQ(discover("fd00::5", bCop), (std::vector<nameAddress>{{"fd00::5", "fd00::5"}}));
    }
    EXPECT_TRUE(dns.asked.empty());
}

TEST(CopDiscovery, NameWithoutDotAndNoCopFallsBackToHost) {
    ScriptedResolver dns({{"dbc", {"10.0.0.9", "10.0.0.8"}}});
    // No COP name resolves: the plain host's addresses in the resolver's order.
    EXPECT_EQ(discover("dbc"),
              (std::vector<nameAddress>{{"dbc", "10.0.0.9"}, {"dbc", "10.0.0.8"}}));
    EXPECT_EQ(dns.asked, (std::vector<std::string>{"dbccop1", "dbc"}));
}

TEST(CopDiscovery, CopFalseLooksUpOnlyTheHost) {
    ScriptedResolver dns({{"nocop.example", {"10.0.1.1"}}, {"nocopcop1.example", {"10.0.1.2"}}});
    EXPECT_EQ(discover("nocop.example", false),
              (std::vector<nameAddress>{{"nocop.example", "10.0.1.1"}}));
    EXPECT_EQ(dns.asked, std::vector<std::string>{"nocop.example"});
}

TEST(CopDiscovery, TwoNodesAlternateFromARandomStart) {
    ScriptedResolver dns({{"rot1cop1.example", {"10.1.0.1"}}, {"rot1cop2.example", {"10.1.0.2"}}});
    const std::vector<nameAddress> first = discover("rot1.example");
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(dns.asked, (std::vector<std::string>{"rot1cop1.example", "rot1cop2.example",
                                                   "rot1cop3.example"}));
    EXPECT_NE(first[0], first[1]);
    for (int i = 0; i < 4; ++i) {
        const std::vector<nameAddress> next = discover("rot1.example");
        ASSERT_EQ(next.size(), 2u);
        // Every other connection starts where the first did.
        EXPECT_EQ(next[0], i % 2 == 0 ? first[1] : first[0]) << i;
        EXPECT_EQ(next[1], i % 2 == 0 ? first[0] : first[1]) << i;
    }
    // The first start is drawn at random: over many new hosts both occur.
    std::set<std::string> starts;
    for (int i = 0; i < 64 && starts.size() < 2; ++i) {
        ScriptedResolver hosts(
            {{Sprintf("r%vcop1", i), {"10.2.0.1"}}, {Sprintf("r%vcop2", i), {"10.2.0.2"}}});
        starts.insert(discover(Sprintf("r%v", i))[0].m_sAddress);
    }
    EXPECT_EQ(starts.size(), 2u);
}

TEST(CopDiscovery, CopLastStopsTheSearch) {
    ScriptedResolver dns({{"lastcoplast.example", {"10.3.0.2"}},
                          {"lastcop1.example", {"10.3.0.1"}},
                          {"lastcop2.example", {"10.3.0.2", "10.3.0.22"}},
                          {"lastcop3.example", {"10.3.0.3"}}});
    const std::vector<nameAddress> list = discover("last.example", true, true);
    EXPECT_EQ(dns.asked, (std::vector<std::string>{"lastcoplast.example", "lastcop1.example",
                                                   "lastcop2.example"}));
    std::set<std::string> addresses;
    for (const auto& na : list) addresses.insert(na.m_sAddress);
    EXPECT_EQ(addresses, (std::set<std::string>{"10.3.0.1", "10.3.0.2", "10.3.0.22"}));
}

TEST(CopDiscovery, MissingCopLastFailsDiscovery) {
    ScriptedResolver dns(ScriptedResolver::Table{{"nolastcop1.example", {"10.4.0.1"}}});
    WireSession con = session("nolast.example", true, true);
    auto r = discoverCops(con);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().text().starts_with(
        "[Version 20.0.8] [Session 0] [Norvex SQL Driver] Hostname lookup failed for "
        "nolastcoplast.example"))
        << r.error().text();
    EXPECT_NE(r.error().text().find("Caused by lookup nolastcoplast.example: no such host"),
              std::string::npos);
}

TEST(CopDiscovery, FailedPlainHostFails) {
    ScriptedResolver dns({});
    WireSession con = session("gone.example");
    auto r = discoverCops(con);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().text().find("Hostname lookup failed for gone.example"), std::string::npos);
}

TEST(CopDiscovery, DuplicateAddressesKeepTheFirstName) {
    ScriptedResolver dns({{"dupcop1.example", {"10.5.0.1", "10.5.0.2"}},
                          {"dupcop2.example", {"10.5.0.3", "10.5.0.1"}}});
    // Whichever name the rotation puts first gives its name to the shared address.
    for (int i = 0; i < 2; ++i) {
        const std::vector<nameAddress> list = discover("dup.example");
        ASSERT_EQ(list.size(), 3u);
        const std::string& sFirstName = list[0].m_sHostName;
        for (const auto& na : list) {
            if (na.m_sAddress == "10.5.0.1") {
                EXPECT_EQ(na.m_sHostName, sFirstName);
            }
        }
        EXPECT_EQ(list[1].m_sHostName, sFirstName);
    }
}

TEST(CopDiscovery, WildcardResolverStaysBounded) {
    // Every name answers with the same address: the second COP name repeats it.
    ScriptedResolver same({},
                          [](const std::string&) { return std::vector<std::string>{"10.6.0.1"}; });
    EXPECT_EQ(discover("wild.example"),
              (std::vector<nameAddress>{{"wildcop1.example", "10.6.0.1"}}));
    EXPECT_EQ(same.asked.size(), 2u);
}

TEST(CopDiscovery, EndlessDistinctAnswersStopAtTheMaximum) {
    int n = 0;
    ScriptedResolver endless({}, [&](const std::string&) {
        ++n;
        return std::vector<std::string>{Sprintf("10.7.%v.%v", n / 256, n % 256)};
    });
    const std::vector<nameAddress> list = discover("endless.example");
    EXPECT_EQ(list.size(), size_t(COP_DISCOVERY_MAX_NODES));
    EXPECT_EQ(endless.asked.size(), size_t(COP_DISCOVERY_MAX_NODES));
}

TEST(CopDiscovery, LogLines) {
    ScriptedResolver dns({{"logcop1.example", {"10.8.0.1"}}, {"logcop2.example", {"10.8.0.2"}}});
    ConParams params;
    params.M_sHostName = "log.example";
    params.M_uLog = 11;
    WireSession con(params);
    const std::string sOut = test::captureStdout([&] { EXPECT_TRUE(discoverCops(con).ok()); });
    EXPECT_NE(sOut.find("Hostname lookup for logcop1.example took "), std::string::npos) << sOut;
    EXPECT_NE(sOut.find(" and returned 1 address(es) [10.8.0.1]"), std::string::npos) << sOut;
    EXPECT_NE(sOut.find("and returned error lookup logcop3.example: no such host"),
              std::string::npos)
        << sOut;
    EXPECT_NE(sOut.find("discoverCops: original [{logcop1.example [10.8.0.1]} {logcop2.example "
                        "[10.8.0.2]}]"),
              std::string::npos)
        << sOut;
    EXPECT_NE(sOut.find("discoverCops: rotated "), std::string::npos);
    EXPECT_NE(sOut.find("> enter discoverCops log.example"), std::string::npos);
}

}  // namespace
}  // namespace norvex

// Logon-name texts: principal, password escapes and properties.
#include <gtest/gtest.h>

#include "security/SecurityTestUtil.h"
#include "security/qvat/QvatLogData.h"

namespace norvex {
namespace {

using testing::CapturingLogger;

// The only property names accepted here. Matching is case-sensitive: "User" fails where "user"
// works.
const std::vector<std::string> KEYS = {"user", "profile"};

struct Parsed {
    QvgssStatus st;
    std::string user, domain, password;
    std::map<std::string, std::string> extra;
};

// Callers that do not pass a logger get a throwaway one, so only the test of the debug lines sees
// any output.
Parsed parse(std::string_view s, CapturingLogger* pLog = nullptr) {
    CapturingLogger quiet(false);
    Parsed p;
    p.st = qvatParseLogData(pLog ? *pLog : quiet, s, KEYS, p.user, p.domain, p.password, p.extra);
    return p;
}

TEST(ParseLogData, Table) {
    using Map = std::map<std::string, std::string>;
    struct Case {
        std::string sIn;
        std::string user, domain, password;
        Map extra;
    };
    // The first "@@" ends the principal and the first "@" inside it splits user from domain:
    // "a@b@c@@d@@e" gives a, b@c and the password d@@e. An unquoted password or value runs to the
    // next blank; a tab does not end it. In passwords an unknown escape such as \q gives the bare
    // letter and a lone backslash at the end stays. Inside quotes a doubled quote stands for one,
    // and a repeated property keeps its last value.
    const Case aCases[] = {
        {R"(bob@EXAMPLE.COM@@pa\@ss user=alice)",
         "bob",
         "EXAMPLE.COM",
         "pa@ss",
         {{"user", "alice"}}},
        {R"(bob profile="p ""1""")", "bob", "", "", {{"profile", "p \"1\""}}},
        {R"("bob smith@@se cret" profile=pr)", "bob smith", "", "se cret", {{"profile", "pr"}}},
        {"user=bob", "", "", "", {{"user", "bob"}}},
        {"bob", "bob", "", "", {}},
        {"  bob  ", "bob", "", "", {}},
        {"", "", "", "", {}},
        {"bob@@", "bob", "", "", {}},
        {R"(bob@@pw\)", "bob", "", "pw\\", {}},
        {R"(bob@@a\bb\nc\td\\e\/f\qg)", "bob", "", "a\bb\nc\td\\e/fqg", {}},
        {"bob user=a user=b", "bob", "", "", {{"user", "b"}}},
        {"bob user= profile=p", "bob", "", "", {{"user", ""}, {"profile", "p"}}},
        {"bob user=a\tb", "bob", "", "", {{"user", "a\tb"}}},
        {"a@b@c@@d@@e", "a", "b@c", "d@@e", {}},
        {R"("a""b")", "a\"b", "", "", {}},
        {"bob   user=x   profile=y  ", "bob", "", "", {{"user", "x"}, {"profile", "y"}}},
    };
    for (const Case& c : aCases) {
        const Parsed p = parse(c.sIn);
        EXPECT_EQ(p.st.Major, 0u) << c.sIn << p.st.Err.text();
        EXPECT_EQ(p.user, c.user) << c.sIn;
        EXPECT_EQ(p.domain, c.domain) << c.sIn;
        EXPECT_EQ(p.password, c.password) << c.sIn;
        EXPECT_EQ(p.extra, c.extra) << c.sIn;
    }
}

TEST(ParseLogData, Failures) {
    // An opening quote without its closing one is an invalid argument, also when a doubled quote
    // was taken for content, as in "x"" y. Text that begins with none of the known names is an
    // unknown property.
    const std::pair<std::string, uint32_t> aCases[] = {
        {R"("bob@@pw)", QVAT_INVALID_ARGUMENT},
        {R"(bob other=1)", QVAT_LDAP_ERR_UNKNOWN_PROPERTY},
        {R"(bob User=1)", QVAT_LDAP_ERR_UNKNOWN_PROPERTY},
        {R"(bob user="x)", QVAT_INVALID_ARGUMENT},
        {R"(bob user=")", QVAT_INVALID_ARGUMENT},
        {R"(bob user="x"" y)", QVAT_INVALID_ARGUMENT},
        {R"("bob" trailing)", QVAT_LDAP_ERR_UNKNOWN_PROPERTY},
        {R"(")", QVAT_INVALID_ARGUMENT},
        {R"("a"@@x)", QVAT_LDAP_ERR_UNKNOWN_PROPERTY},  // the principal is only the quoted part
    };
    for (const auto& [sIn, uMinor] : aCases) {
        const Parsed p = parse(sIn);
        EXPECT_EQ(p.st.Major, GSS_S_FAILURE) << sIn;
        EXPECT_EQ(p.st.Minor, uMinor) << sIn;
        EXPECT_TRUE(p.st.Err.isError()) << sIn;
    }
}

TEST(ParseLogData, DebugLinesNameTheProblemNotThePassword) {
    // All four texts log to the same logger, so the absence checks below cover every one of them.
    CapturingLogger log;
    (void)parse(R"("bob@@secretpw)", &log);
    (void)parse(R"(bob@@secretpw user="x)", &log);
    (void)parse(R"(bob@@secretpw other=1)", &log);
    // A password with a blank in it, as the facade joins it to the logon data.
    (void)parse(R"(bob@@secret pwtail user=x)", &log);
    const std::string s = log.all();
    EXPECT_NE(s.find("DEBUG Initial token containing User Principal Name (UPN) and password was "
                     "started but not "
                     "terminated by a double-quote character"),
              std::string::npos);
    EXPECT_NE(
        s.find(
            "DEBUG Property user value was started but not terminated by a double-quote character"),
        std::string::npos);
    EXPECT_NE(s.find("DEBUG Unexpected property: expected one of user=, profile=, found 7 "
                     "characters\n"),
              std::string::npos);
    // The blank ends the password, which leaves "pwtail user=x" to be read as a property. Its 13
    // characters are only counted in the line, because that text may be the rest of a password.
    EXPECT_NE(s.find("DEBUG Unexpected property: expected one of user=, profile=, found 13 "
                     "characters\n"),
              std::string::npos);
    EXPECT_EQ(s.find("pwtail"), std::string::npos);
    EXPECT_EQ(s.find("other=1"), std::string::npos);
    EXPECT_NE(s.find("TRACE > enter qvatParseLogData"), std::string::npos);
    EXPECT_NE(s.find("TRACE < leave qvatParseLogData"), std::string::npos);
    EXPECT_EQ(s.find("secretpw"), std::string::npos);
}

TEST(FindCloseQuote, DoubledQuotesAreSkipped) {
    // The result is an index into the whole text, not an offset from the start position. Here the
    // pair at 1 and 2 is skipped and the quote at 4 is the closing one. A start position equal to
    // the length is allowed and gives -1.
    EXPECT_EQ(findCloseQuote("a\"\"b\"c", 0), 4);
    EXPECT_EQ(findCloseQuote("a\"\"", 0), -1);
    EXPECT_EQ(findCloseQuote("\"", 1), -1);
    EXPECT_EQ(findCloseQuote("ab\"", 1), 2);
    EXPECT_EQ(findCloseQuote("ab\"\"", 1), -1);
    EXPECT_EQ(findCloseQuote("abc", 3), -1);
}

}  // namespace
}  // namespace norvex

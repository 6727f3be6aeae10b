// Errors that quote a caller's value show a bounded part of it: a value of
// any length gives an error of about the same size, with the value's first
// bytes and its length.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "exported_support.h"

namespace bounded_errors {

using norvex::test::take;

constexpr size_t HUGE_BYTES = 1'000'000;

// The error of goCreateConnection with these parameters (empty: none).
std::string connectError(const std::string& sParams) {
    char* pcError = nullptr;
    unsigned long long uConn = 0;
    LIBFN(goCreateConnection)
    (0, const_cast<char*>("test-1.0"), const_cast<char*>(sParams.c_str()), &pcError, &uConn);
    if (!pcError) LIBFN(goCloseConnection)(0, uConn, &pcError);
    return take(pcError);
}

// The error of rgoCreateRows on the connection with one row of one 'L' value
// given as the text sValue (the R family's way to pass a 64-bit integer).
std::string rgoLongTextError(unsigned long long uConn, const std::string& sValue) {
    std::vector<uint8_t> aby{'L'};
    for (int i = 0; i < 8; ++i) aby.push_back(uint8_t(uint64_t(sValue.size()) >> (8 * i)));
    aby.insert(aby.end(), sValue.begin(), sValue.end());
    aby.push_back('Z');
    aby.push_back('Z');
    unsigned long long uLog = 0, uBytes = aby.size(), uRows = 0, uError = 0;
    int nError = 0;
    char* pcText = const_cast<char*>("SELECT ?");
    LIBFN(rgoCreateRows)
    (&uLog, &uConn, &pcText, &uBytes, aby.data(), &nError, &uError, &uRows);
    if (nError == 0 && uError == 0) return "";
    std::string s(size_t(nError > 0 ? nError : 0), '\0');
    void* pDest = s.data();
    LIBFN(rgoFreeCharPointer)(&uLog, &nError, &uError, &pDest);
    if (!s.empty() && s.back() == '\0') s.pop_back();
    return s;
}

struct BoundedCase {
    const char* sName;
    char cFill;  // the value is this byte repeated
    // The error for a value; uConn is a connection to the peer.
    std::function<std::string(unsigned long long uConn, const std::string& sValue,
                              const std::string& sHost)>
        error;
};

void PrintTo(const BoundedCase& c, std::ostream* os) { *os << c.sName; }

class ExportedBoundedErrors : public norvex::test::ExportedPeerTest,
                              public ::testing::WithParamInterface<BoundedCase> {};

// The whole value up to 64 bytes; past that, its first 64 and its length,
// so that a value of 1,000,000 bytes gives an error no longer than one of
// 65 (but for the digits of the length).
TEST_P(ExportedBoundedErrors, QuoteAtMost64BytesOfTheValue) {
    const unsigned long long uConn = norvex::test::connectWith(params().text());
    ASSERT_NE(uConn, 0u);
    const std::string sHost = "127.0.0.1";
    auto errorFor = [&](size_t n) {
        return GetParam().error(uConn, std::string(n, GetParam().cFill), sHost);
    };
    const std::string s64 = errorFor(64);
    ASSERT_FALSE(s64.empty());
    EXPECT_NE(s64.find(std::string(64, GetParam().cFill)), std::string::npos) << s64;
    EXPECT_EQ(s64.find("bytes)"), std::string::npos) << s64;

    const std::string s65 = errorFor(65);
    EXPECT_NE(s65.find(std::string(64, GetParam().cFill) + "\"... (65 bytes)"), std::string::npos)
        << s65;
    EXPECT_EQ(s65.find(std::string(65, GetParam().cFill)), std::string::npos) << s65;

    const std::string sHuge = errorFor(HUGE_BYTES);
    EXPECT_NE(sHuge.find("... (1000000 bytes)"), std::string::npos) << sHuge.substr(0, 400);
    EXPECT_LE(sHuge.size(), s65.size() + 6) << sHuge.substr(0, 400);
    EXPECT_EQ(norvex::test::closeConnection(uConn), "");
}

INSTANTIATE_TEST_SUITE_P(
    Values, ExportedBoundedErrors,
    ::testing::Values(
        BoundedCase{"RgoLongText", 'x',
                    [](unsigned long long uConn, const std::string& s, const std::string&) {
                        return rgoLongTextError(uConn, s);
                    }},
        BoundedCase{"BooleanParameter", 'y',
                    [](unsigned long long, const std::string& s, const std::string& sHost) {
                        return connectError("{\"host\":\"" + sHost + "\",\"cop\":\"" + s + "\"}");
                    }},
        BoundedCase{"IntegerParameter", 'n',
                    [](unsigned long long, const std::string& s, const std::string& sHost) {
                        return connectError("{\"host\":\"" + sHost + "\",\"dbs_port\":\"" + s +
                                            "\"}");
                    }},
        BoundedCase{"ParameterName", 'k',
                    [](unsigned long long, const std::string& s, const std::string& sHost) {
                        return connectError("{\"host\":\"" + sHost + "\",\"" + s + "\":\"1\"}");
                    }}),
    [](const ::testing::TestParamInfo<BoundedCase>& i) { return std::string(i.param.sName); });

}  // namespace bounded_errors

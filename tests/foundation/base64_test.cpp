#include "base/Base64.h"

#include <gtest/gtest.h>

#include "support/Base64Decode.h"

namespace norvex {
namespace {

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// RFC 4648's test vectors: text and its standard encoding.
const std::pair<std::string, std::string> RFC4648_VECTORS[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
};

TEST(Base64, Rfc4648Vectors) {
    for (const auto& [sIn, sOut] : RFC4648_VECTORS) {
        EXPECT_EQ(base64StdEncode(sIn), sOut);
        auto r = base64StdDecode(sOut);
        ASSERT_TRUE(r.ok()) << sOut;
        EXPECT_EQ(*r, bytes(sIn));
    }
    const uint8_t aby[] = {0xfb, 0xff, 0xbf};
    EXPECT_EQ(base64StdEncode(aby), "+/+/");
    EXPECT_EQ(base64URLEncode(aby), "-_-_");
    EXPECT_EQ(base64URLEncode(std::span<const uint8_t>(aby, 1)), "-w");
    auto r = base64URLDecode("-w");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, std::vector<uint8_t>{0xfb});
}

// The tests' decoder is strict, so that a round trip through it cannot pass
// on a sloppy encoding.
TEST(Base64, BadInput) {
    for (const char* s : {"Zg=", "Zm9v====", "Z===", "Zm9*", "Zh==", "-_-_", "Zm9v\n"}) {
        EXPECT_FALSE(base64StdDecode(s).ok()) << s;
    }
    for (const char* s : {"Zg==", "+/+/", "x", "-x"}) {
        EXPECT_FALSE(base64URLDecode(s).ok()) << s;
    }
}

// The library's own decoder (of PEM bodies): the standard alphabet padded
// to four characters, "=" only at the end.
TEST(Base64, LibraryDecoderReadsPaddedStandardText) {
    std::vector<std::pair<std::string, std::string>> cases(std::begin(RFC4648_VECTORS),
                                                           std::end(RFC4648_VECTORS));
    cases.emplace_back("\xfb\xff\xbf", "+/+/");
    for (const auto& [sOut, sIn] : cases) {
        const auto r = decodeStdBase64(sIn);
        ASSERT_TRUE(r.has_value()) << sIn;
        EXPECT_EQ(*r, sOut) << sIn;
    }
    for (const char* s :
         {"Zg=", "Zm9v====", "Z===", "Zm9*", "-_-_", "Zm9v\n", "Zg==Zm9v", "Zm=v"}) {
        EXPECT_FALSE(decodeStdBase64(s).has_value()) << s;
    }
}

}  // namespace
}  // namespace norvex

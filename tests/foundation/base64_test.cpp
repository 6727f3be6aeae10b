#include "base/Base64.h"

#include <gtest/gtest.h>

#include "support/Base64Decode.h"

namespace norvex {
namespace {

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64, Rfc4648Vectors) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [sIn, sOut] : cases) {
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
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"\xfb\xff\xbf", "+/+/"},
    };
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

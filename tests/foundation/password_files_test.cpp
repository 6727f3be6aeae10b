// The password file steps on their own, without a connection: golden
// vectors from NIST SP 800-38A (AES) and RFC 4231 (HMAC-SHA-256).
#include <gtest/gtest.h>

#include "error_text.h"
#include "exchange/PasswordFiles.h"
#include "support/HexBytes.h"

using namespace norvex;
using namespace norvex::testing;

namespace {

const DriverErrorMaker MAKE_ERROR = [](const Error& errCause, std::string_view sMessage) {
    return formatError(ErrorKind::Driver, errCause, "%v", sMessage);
};

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

std::vector<uint8_t> fromHex(std::string_view s) { return test::hexBytes(s); }

// Key and password entries that pass every check.
PropertyMap keyEntries() {
    return {{"version", "1"},
            {"match", "m1"},
            {"algorithm", "AES"},
            {"transformation", "AES/CBC/NoPadding"},
            {"key", "2b7e151628aed2a6abf7158809cf4f3c"},
            {"mac", "HmacSHA256"},
            {"mackey", "4a656665"}};
}
PropertyMap passEntries() {
    return {{"version", "1"},
            {"match", "m1"},
            {"password", "7649abac8119b246cee98e9b12e9197d"},
            {"params", "0410000102030405060708090a0b0c0d0e0f"},
            {"hash", "00"}};
}

}  // namespace

TEST(PasswordFiles, FindReference) {
    struct Case {
        std::string sInput;
        bool bEntire;
        bool bFound;
        size_t iPrefix, iAfter;
        std::string sKeyFile, sPassFile, sError;
    };
    const std::string R = "ENCRYPTED_PASSWORD(file:k.p,file:p.p)";
    const Case cases[] = {
        {"plain password", true, false, 0, 0, "", "", ""},
        {R, true, true, 0, R.size(), "k.p", "p.p", ""},
        {"a=" + R + " b", false, true, 2, 2 + R.size(), "k.p", "p.p", ""},
        {"a=" + R, true, false, 0, 0, "", "",
         "The password must consist solely of an encrypted password string, but it contains 2 "
         "leading character(s) and 0 trailing character(s) outside the encrypted password string"},
        {"ENCRYPTED_PASSWORD(file:k", true, false, 0, 0, "", "",
         "Encrypted password string contains prefix ENCRYPTED_PASSWORD( but is missing suffix )"},
        {"ENCRYPTED_PASSWORD(file:k)", true, false, 0, 0, "", "",
         "The encrypted password string contains 1 resource name(s), but must contain 2 resource "
         "names"},
        {"ENCRYPTED_PASSWORD(k,file:p)", true, false, 0, 0, "", "",
         "The first argument of the encrypted password string (the password encryption key "
         "resource name) does not start with the required prefix file:"},
        {"ENCRYPTED_PASSWORD(file:k,)", true, false, 0, 0, "", "",
         "The second argument of the encrypted password string (the encrypted password resource "
         "name) is missing"},
    };
    for (const Case& c : cases) {
        auto r = findPasswordReference(c.sInput, c.bEntire, MAKE_ERROR);
        if (!c.sError.empty()) {
            ASSERT_FALSE(r.ok()) << c.sInput;
            EXPECT_EQ(errorMessage(r.error()), c.sError);
            continue;
        }
        ASSERT_TRUE(r.ok()) << r.error().text();
        EXPECT_EQ(r->bFound, c.bFound) << c.sInput;
        if (!c.bFound) continue;
        EXPECT_EQ(r->iPrefix, c.iPrefix) << c.sInput;
        EXPECT_EQ(r->iAfter, c.iAfter) << c.sInput;
        EXPECT_EQ(r->sKeyFile, c.sKeyFile);
        EXPECT_EQ(r->sPassFile, c.sPassFile);
    }
}

TEST(PasswordFiles, CheckEntries) {
    auto ok = checkPasswordFiles("k", keyEntries(), "p", passEntries(), MAKE_ERROR);
    ASSERT_TRUE(ok.ok()) << ok.error().text();
    EXPECT_EQ(ok->sMode, "CBC");
    EXPECT_EQ(ok->sPadding, "NoPadding");
    EXPECT_EQ(ok->abyKey, fromHex("2b7e151628aed2a6abf7158809cf4f3c"));
    EXPECT_EQ(ok->abyIV, fromHex("000102030405060708090a0b0c0d0e0f"));
    EXPECT_EQ(ok->abyMacKey, bytes("Jefe"));

    struct Case {
        bool bKeyFile;
        std::string sEntry, sValue, sError;
    };
    const Case cases[] = {
        {true, "version", "2", "Password encryption key file k contains unexpected version 2"},
        {false, "match", "m2",
         "Password encryption key file k match value m1 differs from encrypted password file p "
         "match value m2"},
        {true, "transformation", "AES/ECB/NoPadding",
         "Password encryption key file k contains invalid mode ECB"},
        {true, "transformation", "DES/CBC/NoPadding",
         "Password encryption key file k algorithm AES differs from transformation algorithm DES"},
        {true, "key", "2b7",
         "Password encryption key file k contains an invalid key: odd length "
         "hexadecimal text"},
        {true, "mac", "HmacMD5", "Password encryption key file k contains invalid mac HmacMD5"},
        {false, "params", "0411000102030405060708090a0b0c0d0e0f",
         "Encrypted password file p contains invalid ASN1-encoded params: DER value truncated"},
        {false, "hash", "", "Encrypted password file p is missing hash"},
    };
    for (const Case& c : cases) {
        PropertyMap k = keyEntries(), p = passEntries();
        (c.bKeyFile ? k : p)[c.sEntry] = c.sValue;
        auto r = checkPasswordFiles("k", k, "p", p, MAKE_ERROR);
        ASSERT_FALSE(r.ok()) << c.sEntry;
        EXPECT_EQ(errorMessage(r.error()), c.sError);
        // The key material never reaches the text.
        EXPECT_EQ(r.error().text().find("2b7e1516"), std::string::npos);
    }
}

TEST(PasswordFiles, VerifyHmac) {
    // RFC 4231 case 2: HMAC-SHA-256, key "Jefe", data "what do ya want for nothing?".
    PasswordFileEntries e;
    e.sMac = "HmacSHA256";
    e.abyMacKey = bytes("Jefe");
    e.abyCipherText = bytes("what do ya ");
    e.sTransformation = "want for ";
    e.abyParams = bytes("nothing?");
    e.sHash = "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843";
    EXPECT_TRUE(verifyPasswordFiles(e, "k", "p", MAKE_ERROR).ok());
    e.sHash.back() = '2';
    EXPECT_EQ(errorMessage(verifyPasswordFiles(e, "k", "p", MAKE_ERROR)),
              "Hash mismatch indicates possible tampering with file k and/or file p");
}

TEST(PasswordFiles, Decrypt) {
    // SP 800-38A F.2.1, CBC-AES128, first block; F.3.13 CFB128 and F.4.1 OFB agree on it.
    struct Case {
        std::string sMode, sPadding, sCipherHex, sWant;
    };
    const std::string sPlain1 = std::string(
        reinterpret_cast<const char*>(fromHex("6bc1bee22e409f96e93d7e117393172a").data()), 16);
    const Case cases[] = {
        {"CBC", "NoPadding", "7649abac8119b246cee98e9b12e9197d", sPlain1},
        {"CFB", "NoPadding", "3b3fd92eb72dad20333449f8e83cfb4a", sPlain1},
        {"OFB", "NoPadding", "3b3fd92eb72dad20333449f8e83cfb4a", sPlain1},
        // Cut at the first zero byte: OFB of 16 zero bytes with this key and IV.
        {"OFB", "NoPadding", "50fe67cc996d32b6da0937e99bafec60", ""},
    };
    for (const Case& c : cases) {
        PasswordFileEntries e;
        e.sMode = c.sMode;
        e.sPadding = c.sPadding;
        e.abyKey = fromHex("2b7e151628aed2a6abf7158809cf4f3c");
        e.abyIV = fromHex("000102030405060708090a0b0c0d0e0f");
        e.abyCipherText = fromHex(c.sCipherHex);
        auto r = decryptPassword(e, "p", MAKE_ERROR);
        ASSERT_TRUE(r.ok()) << r.error().text();
        EXPECT_EQ(*r, c.sWant) << c.sMode << " " << c.sCipherHex;
    }
    PasswordFileEntries e;
    e.sMode = "CBC";
    e.sPadding = "NoPadding";
    e.abyKey = fromHex("2b7e1516");
    e.abyIV = fromHex("000102030405060708090a0b0c0d0e0f");
    e.abyCipherText = fromHex("7649abac8119b246cee98e9b12e9197d");
    auto r = decryptPassword(e, "p", MAKE_ERROR);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(errorMessage(r.error()), "Unable to decrypt password file p");
    EXPECT_EQ(errorCauseMessage(r.error()),
              "invalid AES key size 4 (16, 24 or 32 bytes are required)");
}

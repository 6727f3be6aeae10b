// Encrypted password files: ENCRYPTED_PASSWORD(file:KEYFILE,file:PASSFILE)
// in the password or logon data names a key file (AES key, HMAC key) and a
// password file (cipher text, IV, HMAC).
#include "exchange/PasswordFiles.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/ForkGate.h"
#include "base/Utf8Text.h"
#include "base/Util.h"
#include "security/alg/OpenSSLUtil.h"

namespace norvex {
namespace {

constexpr std::string_view ENCRYPTED_PASSWORD_PREFIX = "ENCRYPTED_PASSWORD(";
constexpr std::string_view ENCRYPTED_PASSWORD_SUFFIX = ")";
constexpr std::string_view RESOURCE_FILE_PREFIX = "file:";
// Serves as the required IV length, the CBC length unit, the largest padding and the spare room in
// the decryption buffer.
constexpr size_t AES_BLOCK_BYTES = 16;
// 1,048,576 bytes, or 256 reads of 4096. The test follows each full read, so it is the 257th full
// read that makes loadPropertiesFile give up.
constexpr size_t PROPERTIES_FILE_MAX_BYTES = 1 << 20;

// The decoder's message names the offset only: the text may be key material.
Result<std::vector<uint8_t>> decodeHex(std::string_view s) {
    std::vector<uint8_t> out;
    out.reserve(s.size() / 2);
    // Every character is checked before any is converted, so the conversion loop needs no error
    // path. It also means a bad character is reported ahead of an odd length: "abz" fails at
    // offset 2.
    for (size_t i = 0; i < s.size(); ++i) {
        if (hexDigitValue(s[i]) < 0) {
            return Error::fromText(Sprintf("invalid hexadecimal character at offset %v", i));
        }
    }
    // Empty text passes and gives an empty vector. checkPasswordFiles relies on this for an absent
    // mackey.
    if (s.size() % 2 != 0) return Error::fromText("odd length hexadecimal text");
    for (size_t i = 0; i < s.size(); i += 2) {
        // The first digit of a pair is the high half: "1f" gives 1 * 16 + 15 = 31.
        out.push_back(static_cast<uint8_t>(hexDigitValue(s[i]) * 16 + hexDigitValue(s[i + 1])));
    }
    return out;
}

// The content of a DER OCTET STRING at the front of aby; bytes after it are
// ignored. Only the definite, minimal length forms of DER are accepted.
Result<std::vector<uint8_t>> decodeDEROctetString(std::span<const uint8_t> aby) {
    if (aby.size() < 2) return Error::fromText("DER value too short");
    if (aby[0] != 0x04)
        return Error::fromText(Sprintf("DER tag 0x%02x is not an OCTET STRING", aby[0]));
    // Below 0x80 this byte is the length itself: 04 10 announces 16 content bytes starting at
    // offset 2.
    size_t uLen = aby[1];
    size_t uPos = 2;
    // In the long form the low seven bits count the length bytes that follow. For 04 82 01 00
    // there are two, giving a length of 256 with the content starting at offset 4.
    if (uLen & 0x80) {
        const size_t nLenBytes = uLen & 0x7F;
        if (nLenBytes == 0) return Error::fromText("DER indefinite length is not allowed");
        // Four bytes fill 32 bits, which keeps the shifts below within range.
        if (nLenBytes > 4) return Error::fromText("DER length too large");
        if (aby.size() < 2 + nLenBytes) return Error::fromText("DER length truncated");
        if (aby[2] == 0) return Error::fromText("DER length is not minimally encoded");
        uLen = 0;
        for (size_t i = 0; i < nLenBytes; ++i) uLen = (uLen << 8) | aby[2 + i];
        // A length under 128 must use the short form, so 04 81 10 is refused although its meaning
        // would be clear.
        if (uLen < 0x80) return Error::fromText("DER length is not minimally encoded");
        uPos += nLenBytes;
    }
    // uPos is at most aby.size() by now, so the subtraction cannot wrap, and a huge announced
    // length fails the test instead of overflowing a sum.
    if (aby.size() - uPos < uLen) return Error::fromText("DER value truncated");
    return std::vector<uint8_t>(aby.begin() + uPos, aby.begin() + uPos + uLen);
}

// An absent key and a key with an empty value give the same result, so callers report both as
// missing.
std::string lookup(const std::map<std::string, std::string>& map, const std::string& sKey) {
    const auto it = map.find(sKey);
    return it == map.end() ? std::string() : it->second;
}

// Keeps empty parts and always returns at least one: "a,,b" gives three parts and an empty input
// gives one empty part. The parts are views into s, whose text must outlive them.
std::vector<std::string_view> splitAll(std::string_view s, char c) {
    std::vector<std::string_view> parts;
    size_t iStart = 0;
    for (;;) {
        const size_t i = s.find(c, iStart);
        if (i == std::string_view::npos) {
            parts.push_back(s.substr(iStart));
            return parts;
        }
        parts.push_back(s.substr(iStart, i - iStart));
        iStart = i + 1;
    }
}

// Picks the cipher from the mode and the key length in bytes; 16, 24 and 32 give 128, 192 and 256
// bits. Any other length yields nullptr, which decryptPassword reports as an invalid key size.
const EVP_CIPHER* aesCipher(std::string_view sMode, size_t uKeyLen) {
    const int nBits = static_cast<int>(uKeyLen * 8);
    if (sMode == "CBC") {
        return nBits == 128   ? EVP_aes_128_cbc()
               : nBits == 192 ? EVP_aes_192_cbc()
               : nBits == 256 ? EVP_aes_256_cbc()
                              : nullptr;
    }
    if (sMode == "CFB") {
        // Full-block feedback.
        return nBits == 128   ? EVP_aes_128_cfb128()
               : nBits == 192 ? EVP_aes_192_cfb128()
               : nBits == 256 ? EVP_aes_256_cfb128()
                              : nullptr;
    }
    // Every mode other than CBC and CFB ends here. This is right only because checkPasswordFiles
    // admits no fourth mode; a new mode needs its own branch.
    return nBits == 128   ? EVP_aes_128_ofb()
           : nBits == 192 ? EVP_aes_192_ofb()
           : nBits == 256 ? EVP_aes_256_ofb()
                          : nullptr;
}

// Deciphers without removing any padding; the IV and block checks are done.
Result<std::vector<uint8_t>> aesDecrypt(const EVP_CIPHER* cipher, std::span<const uint8_t> abyKey,
                                        std::span<const uint8_t> abyIV,
                                        std::span<const uint8_t> abyCipherText) {
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    // Padding removal is turned off because OpenSSL would otherwise fail on a final CBC block
    // without valid padding. decryptPassword removes the padding itself and tolerates its absence.
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, abyKey.data(), abyIV.data()) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
        return Error::fromText("AES decryption could not be set up");
    }
    // EVP_DecryptUpdate may write up to a block more than it is given, hence the extra 16 bytes.
    // The vector is cut to the real length after the final call.
    std::vector<uint8_t> out(abyCipherText.size() + AES_BLOCK_BYTES);
    int nOut = 0;
    int nFinal = 0;
    if (EVP_DecryptUpdate(ctx.get(), out.data(), &nOut, abyCipherText.data(),
                          static_cast<int>(abyCipherText.size())) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), out.data() + nOut, &nFinal) != 1) {
        return Error::fromText("AES decryption failed");
    }
    out.resize(static_cast<size_t>(nOut + nFinal));
    return out;
}

// Valid PKCS5 padding: n bytes of value n, 1 <= n <= 16, at the end.
size_t pkcs5PaddingLength(std::span<const uint8_t> aby) {
    // A result of 0 means that there is nothing to strip; it is not reported as an error.
    if (aby.empty()) return 0;
    const size_t n = aby.back();
    // The test against aby.size() matters for CFB and OFB, whose plain text may be shorter than 16
    // bytes. Without it the start index below would wrap.
    if (n < 1 || n > AES_BLOCK_BYTES || n > aby.size()) return 0;
    // All n bytes must agree: an ending of 03 03 03 gives 3, while 05 03 03 gives 0 and stays part
    // of the text.
    for (size_t i = aby.size() - n; i < aby.size(); ++i) {
        if (aby[i] != n) return 0;
    }
    return n;
}

// Formats the message here and leaves building the error to the caller's makeError, so the same
// checks can serve callers that wrap errors differently.
template <class... A>
Error driverError(const DriverErrorMaker& makeError, const Error& errCause,
                  std::string_view sFormat, const A&... args) {
    return makeError(errCause, Sprintf(sFormat, args...));
}

}  // namespace

// Wipes both keys before their memory is released. The empty tests avoid handing a possibly null
// data() to the call.
PasswordFileEntries::~PasswordFileEntries() {
    if (!abyKey.empty()) OPENSSL_cleanse(abyKey.data(), abyKey.size());
    if (!abyMacKey.empty()) OPENSSL_cleanse(abyMacKey.data(), abyMacKey.size());
}

// Reads the whole file into memory, then parses it as key=value lines. Failures to open or read,
// and excessive size, share one outer message, with the details in the cause.
Result<PropertyMap> loadPropertiesFile(const std::string& sFileName,
                                       const DriverErrorMaker& makeError) {
    std::string sText;
    {
        // The pointer closes the file on each way out of this block, including the early error
        // returns.
        std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(sFileName.c_str(), "rb"), &std::fclose);
        if (!f) {
            // errno is saved at once, since the formatting that follows may change it.
            const int nErr = errno;
            return driverError(
                makeError, Error::fromText(Sprintf("open %v: %v", sFileName, std::strerror(nErr))),
                "Unable to load properties file %v", sFileName);
        }
        char buf[4096];
        for (;;) {
            const size_t n = std::fread(buf, 1, sizeof buf, f.get());
            sText.append(buf, n);
            // A short read means either end of file or a read error; the ferror test after the
            // loop tells them apart.
            if (n < sizeof buf) break;
            // A key or password file is a few lines: refuse to read a device
            // such as /dev/zero until memory runs out.
            if (sText.size() > PROPERTIES_FILE_MAX_BYTES) {
                return driverError(makeError,
                                   Error::fromText(Sprintf("read %v: file is larger than %v bytes",
                                                           sFileName, PROPERTIES_FILE_MAX_BYTES)),
                                   "Unable to load properties file %v", sFileName);
            }
        }
        if (std::ferror(f.get())) {
            const int nErr = errno;
            return driverError(
                makeError, Error::fromText(Sprintf("read %v: %v", sFileName, std::strerror(nErr))),
                "Unable to load properties file %v", sFileName);
        }
    }

    PropertyMap map;
    // The lines are views into sText, which is why it is declared outside the block that reads the
    // file.
    for (std::string_view sLine : splitAll(sText, '\n')) {
        sLine = trimSpace(sLine);
        // Only a # at the start of the trimmed line marks a comment. Later in a line it belongs to
        // the key or value.
        if (sLine.empty() || sLine[0] == '#') continue;
        // Splits at the first equals sign, so a=b=c gives key a and value b=c. Without one, npos
        // makes the whole line the key and the value is empty.
        const size_t iEq = sLine.find('=');
        const std::string_view sKey = trimSpace(sLine.substr(0, iEq));
        const std::string_view sValue =
            iEq == std::string_view::npos ? std::string_view() : trimSpace(sLine.substr(iEq + 1));
        // A repeated key overwrites the earlier value, so the last line wins.
        map[std::string(sKey)] = std::string(sValue);
    }
    return map;
}

// Has three outcomes: no prefix gives a reference with bFound false, a malformed reference gives
// an error, and a good one gives the names and its position. Text that merely lacks the prefix is
// therefore an ordinary password and not a failure.
Result<PasswordReference> findPasswordReference(std::string_view sInput, bool bMatchEntireString,
                                                const DriverErrorMaker& makeError) {
    PasswordReference ref;
    const size_t iPrefix = sInput.find(ENCRYPTED_PASSWORD_PREFIX);
    if (iPrefix == std::string_view::npos) return ref;
    const size_t iArgs = iPrefix + ENCRYPTED_PASSWORD_PREFIX.size();
    // The search starts after the prefix and takes the first closing parenthesis, so a resource
    // name cannot contain one.
    const size_t iSuffix = sInput.find(ENCRYPTED_PASSWORD_SUFFIX, iArgs);
    if (iSuffix == std::string_view::npos) {
        return driverError(makeError, Error(),
                           "Encrypted password string contains prefix %v but is missing suffix %v",
                           ENCRYPTED_PASSWORD_PREFIX, ENCRYPTED_PASSWORD_SUFFIX);
    }
    // iPrefix and iAfter enclose the reference as a half-open range. For
    // ENCRYPTED_PASSWORD(file:k,file:p) the arguments start at 19, the suffix is at 32 and iAfter
    // is 33.
    const size_t iAfter = iSuffix + ENCRYPTED_PASSWORD_SUFFIX.size();
    if (bMatchEntireString && (iPrefix > 0 || iAfter < sInput.size())) {
        return driverError(
            makeError, Error(),
            "The password must consist solely of an encrypted password string, but it "
            "contains %v leading character(s) and %v trailing character(s) outside the "
            "encrypted password string",
            iPrefix, sInput.size() - iAfter);
    }

    // Empty arguments still count: () has one name and fails the count test, while (,) has two and
    // is later reported as missing its first argument.
    const std::vector<std::string_view> asNames =
        splitAll(sInput.substr(iArgs, iSuffix - iArgs), ',');
    if (asNames.size() != 2) {
        return driverError(
            makeError, Error(),
            "The encrypted password string contains %v resource name(s), but must contain 2 "
            "resource names",
            asNames.size());
    }
    static constexpr std::string_view FIRST =
        "The first argument of the encrypted password string (the password encryption key resource "
        "name)";
    static constexpr std::string_view SECOND =
        "The second argument of the encrypted password string (the encrypted password resource "
        "name)";
    // Each kind of fault has its own pass over both names, so whitespace in the second argument is
    // reported before a missing first one. Merging the loops would change which message appears.
    for (size_t i = 0; i < 2; ++i) {
        if (hasOuterSpace(asNames[i])) {
            return driverError(makeError, Error(), "%v contains non-permitted whitespace",
                               i == 0 ? FIRST : SECOND);
        }
    }
    for (size_t i = 0; i < 2; ++i) {
        if (asNames[i].empty())
            return driverError(makeError, Error(), "%v is missing", i == 0 ? FIRST : SECOND);
    }
    for (size_t i = 0; i < 2; ++i) {
        if (asNames[i].substr(0, RESOURCE_FILE_PREFIX.size()) != RESOURCE_FILE_PREFIX) {
            return driverError(
                makeError, Error(),
                "%v does not start with the required prefix file:", i == 0 ? FIRST : SECOND);
        }
    }
    // Set only after every check has passed, together with the positions and names. The resource
    // names keep their file: prefix, while the file names drop it, ready for opening.
    ref.bFound = true;
    ref.iPrefix = iPrefix;
    ref.iAfter = iAfter;
    ref.sKeyResourceName = std::string(asNames[0]);
    ref.sPassResourceName = std::string(asNames[1]);
    ref.sKeyFile = std::string(asNames[0].substr(RESOURCE_FILE_PREFIX.size()));
    ref.sPassFile = std::string(asNames[1].substr(RESOURCE_FILE_PREFIX.size()));
    return ref;
}

// Checks the two property maps and decodes their values without doing any cryptography. The order
// of the checks decides which message a user sees when several things are wrong. The IV length and
// the key size are left to decryptPassword, and the hash comparison to verifyPasswordFiles.
Result<PasswordFileEntries> checkPasswordFiles(const std::string& sKeyFile, const PropertyMap& k,
                                               const std::string& sPassFile, const PropertyMap& p,
                                               const DriverErrorMaker& makeError) {
    auto fail = [&](std::string_view sFormat, const auto&... args) {
        return driverError(makeError, Error(), sFormat, args...);
    };
    const std::string sKeyVersion = lookup(k, "version");
    const std::string sPassVersion = lookup(p, "version");
    if (sKeyVersion.empty())
        return fail("Password encryption key file %v is missing a version value", sKeyFile);
    if (sPassVersion.empty())
        return fail("Encrypted password file %v is missing a version value", sPassFile);
    // Compared as text, so 1.0 or 01 is refused.
    if (sKeyVersion != "1") {
        return fail("Password encryption key file %v contains unexpected version %v", sKeyFile,
                    sKeyVersion);
    }
    if (sPassVersion != "1") {
        return fail("Encrypted password file %v contains unexpected version %v", sPassFile,
                    sPassVersion);
    }

    const std::string sKeyMatch = lookup(k, "match");
    const std::string sPassMatch = lookup(p, "match");
    if (sKeyMatch.empty())
        return fail("Password encryption key file %v is missing a match value", sKeyFile);
    if (sPassMatch.empty())
        return fail("Encrypted password file %v is missing a match value", sPassFile);
    // The match value ties a password file to its key file. Unequal values are caught here with a
    // clear message, before any hash is computed.
    if (sKeyMatch != sPassMatch) {
        return fail(
            "Password encryption key file %v match value %v differs from encrypted password "
            "file %v match value %v",
            sKeyFile, sKeyMatch, sPassFile, sPassMatch);
    }

    PasswordFileEntries e;
    e.sAlgorithm = lookup(k, "algorithm");
    if (e.sAlgorithm.empty())
        return fail("Password encryption key file %v is missing an algorithm", sKeyFile);
    if (e.sAlgorithm != "AES") {
        return fail("Password encryption key file %v contains invalid algorithm %v", sKeyFile,
                    e.sAlgorithm);
    }

    e.sTransformation = lookup(k, "transformation");
    if (e.sTransformation.empty())
        return fail("Password encryption key file %v is missing a transformation", sKeyFile);
    // AES/CBC/PKCS5Padding splits into algorithm, mode and padding. The first part must repeat the
    // algorithm property exactly, and the comparisons are case-sensitive.
    const std::vector<std::string_view> asTransformation = splitAll(e.sTransformation, '/');
    if (asTransformation.size() != 3) {
        return fail("Password encryption key file %v contains invalid transformation %v", sKeyFile,
                    e.sTransformation);
    }
    if (asTransformation[0] != e.sAlgorithm) {
        return fail(
            "Password encryption key file %v algorithm %v differs from transformation algorithm %v",
            sKeyFile, e.sAlgorithm, asTransformation[0]);
    }
    e.sMode = std::string(asTransformation[1]);
    e.sPadding = std::string(asTransformation[2]);
    // aesCipher treats any mode that is not CBC or CFB as OFB, so this list and that function must
    // change together.
    if (e.sMode != "CBC" && e.sMode != "CFB" && e.sMode != "OFB") {
        return fail("Password encryption key file %v contains invalid mode %v", sKeyFile, e.sMode);
    }
    if (e.sPadding != "NoPadding" && e.sPadding != "PKCS5Padding") {
        return fail("Password encryption key file %v contains invalid padding %v", sKeyFile,
                    e.sPadding);
    }

    const std::string sKeyHex = lookup(k, "key");
    if (sKeyHex.empty()) return fail("Password encryption key file %v is missing a key", sKeyFile);
    auto abyKey = decodeHex(sKeyHex);
    if (!abyKey) {
        return fail("Password encryption key file %v contains an invalid key: %v", sKeyFile,
                    abyKey.error().text());
    }
    e.abyKey = std::move(abyKey.value());
    OPENSSL_cleanse(abyKey->data(), abyKey->size());
    // Unlike the key, the mackey may be absent or empty; only invalid hexadecimal text is an
    // error. verifyPasswordFiles handles the empty vector.
    auto abyMacKey = decodeHex(lookup(k, "mackey"));
    if (!abyMacKey) {
        return fail("Password encryption key file %v contains an invalid mackey: %v", sKeyFile,
                    abyMacKey.error().text());
    }
    e.abyMacKey = std::move(abyMacKey.value());

    e.sMac = lookup(k, "mac");
    if (e.sMac.empty()) return fail("Password encryption key file %v is missing a mac", sKeyFile);
    if (e.sMac != "HmacSHA1" && e.sMac != "HmacSHA256")
        return fail("Password encryption key file %v contains invalid mac %v", sKeyFile, e.sMac);

    const std::string sPasswordHex = lookup(p, "password");
    if (sPasswordHex.empty())
        return fail("Encrypted password file %v is missing a password", sPassFile);
    auto abyCipherText = decodeHex(sPasswordHex);
    if (!abyCipherText) {
        return fail("Encrypted password file %v contains an invalid password: %v", sPassFile,
                    abyCipherText.error().text());
    }
    e.abyCipherText = std::move(abyCipherText.value());

    const std::string sParamsHex = lookup(p, "params");
    if (sParamsHex.empty()) return fail("Encrypted password file %v is missing params", sPassFile);
    auto abyParams = decodeHex(sParamsHex);
    if (!abyParams) {
        return fail("Encrypted password file %v contains invalid hex-encoded params: %v", sPassFile,
                    abyParams.error().text());
    }
    e.abyParams = std::move(abyParams.value());
    // Only the content of the OCTET STRING becomes the IV. abyParams keeps the full encoding as
    // well, because the HMAC is computed over it.
    auto abyIV = decodeDEROctetString(e.abyParams);
    if (!abyIV) {
        return fail("Encrypted password file %v contains invalid ASN1-encoded params: %v",
                    sPassFile, abyIV.error().text());
    }
    e.abyIV = std::move(abyIV.value());

    // Kept as text and not decoded, since verifyPasswordFiles compares it with hexadecimal text.
    e.sHash = lookup(p, "hash");
    if (e.sHash.empty()) return fail("Encrypted password file %v is missing hash", sPassFile);
    return e;
}

Error verifyPasswordFiles(const PasswordFileEntries& e, const std::string& sKeyFile,
                          const std::string& sPassFile, const DriverErrorMaker& makeError) {
    ForkSafeSection section;
    // The HMAC covers the cipher text, the transformation as written and the
    // whole DER encoding of the parameters.
    std::vector<uint8_t> abyMacInput = e.abyCipherText;
    // The order of the three parts is fixed by how the stored hash was made; swapping them, or
    // rebuilding the transformation from its parsed pieces, could make a good file fail.
    abyMacInput.insert(abyMacInput.end(), e.sTransformation.begin(), e.sTransformation.end());
    abyMacInput.insert(abyMacInput.end(), e.abyParams.begin(), e.abyParams.end());
    static const uint8_t EMPTY_KEY = 0;
    uint8_t abyDigest[EVP_MAX_MD_SIZE];
    unsigned int uDigestLen = 0;
    // An empty vector may return a null data(), and a null key can have a meaning of its own in
    // OpenSSL's HMAC interface. EMPTY_KEY supplies a real address, with length 0, so its value is
    // not read.
    if (!HMAC(e.sMac == "HmacSHA1" ? EVP_sha1() : EVP_sha256(),
              e.abyMacKey.empty() ? &EMPTY_KEY : e.abyMacKey.data(),
              static_cast<int>(e.abyMacKey.size()), abyMacInput.data(), abyMacInput.size(),
              abyDigest, &uDigestLen)) {
        return driverError(makeError, Error(), "Unable to decrypt password file %v", sPassFile);
    }
    // The computed digest is written in lowercase, so a hash property with uppercase digits does
    // not match.
    if (encodeHexLower({abyDigest, uDigestLen}) != e.sHash) {
        return driverError(makeError, Error(),
                           "Hash mismatch indicates possible tampering with file %v and/or file %v",
                           sKeyFile, sPassFile);
    }
    return Error();
}

// Deciphers the password, strips valid padding if the transformation asks for it, and cuts at the
// first zero byte. It does not look at the hash, so verifyPasswordFiles has to succeed first for
// altered files to be noticed.
Result<std::string> decryptPassword(const PasswordFileEntries& e, const std::string& sPassFile,
                                    const DriverErrorMaker& makeError) {
    ForkSafeSection section;
    const EVP_CIPHER* cipher = aesCipher(e.sMode, e.abyKey.size());
    if (!cipher) {
        return driverError(
            makeError,
            Error::fromText(Sprintf("invalid AES key size %v (16, 24 or 32 bytes are required)",
                                    e.abyKey.size())),
            "Unable to decrypt password file %v", sPassFile);
    }
    // OpenSSL receives the IV as a bare pointer and reads 16 bytes from it, so a shorter vector
    // would be read past its end.
    if (e.abyIV.size() != AES_BLOCK_BYTES) {
        return driverError(
            makeError, Error(),
            "Encrypted password file %v contains an initialization vector of %v bytes, but "
            "16 bytes are required",
            sPassFile, e.abyIV.size());
    }
    // CBC works on whole blocks: 32 bytes pass and 30 do not. CFB and OFB act as stream modes and
    // accept any length.
    if (e.sMode == "CBC" && e.abyCipherText.size() % AES_BLOCK_BYTES != 0) {
        return driverError(
            makeError, Error(),
            "Encrypted password file %v contains a password of %v bytes, which is not a "
            "whole number of 16-byte blocks as CBC mode requires",
            sPassFile, e.abyCipherText.size());
    }
    auto abyPlain = aesDecrypt(cipher, e.abyKey, e.abyIV, e.abyCipherText);
    if (!abyPlain) {
        return driverError(makeError, abyPlain.error(), "Unable to decrypt password file %v",
                           sPassFile);
    }
    std::span<const uint8_t> plain = abyPlain.value();
    // Valid padding goes before the cut at the first zero byte, so that a
    // password without a zero terminator keeps no padding bytes.
    if (e.sPadding == "PKCS5Padding") plain = plain.first(plain.size() - pkcs5PaddingLength(plain));
    // With PKCS5Padding, the block "secret", one zero byte and nine bytes of 09 first shrinks to 7
    // bytes and is then cut to "secret". Without a zero byte, find returns the end and the whole
    // text is kept.
    const auto itZero = std::find(plain.begin(), plain.end(), uint8_t{0});
    // plain only views abyPlain, so the password must be copied out before that buffer is wiped.
    std::string sPassword(plain.begin(), itZero);
    // Cleared: the plain text does not linger in freed memory.
    OPENSSL_cleanse(abyPlain->data(), abyPlain->size());
    return sPassword;
}

}  // namespace norvex

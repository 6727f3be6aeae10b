// Encrypted password files, step by step: find the reference
// ENCRYPTED_PASSWORD(file:KEYFILE,file:PASSFILE) in a text, load the two
// property files, check their entries, verify the HMAC, decrypt.
//
// Each step is a function of its inputs alone, so tests can call it without
// a connection; failures are made by the caller's error maker (the
// connection's makeDriverErrorMsg), which adds the driver's prefix.
// Key material and the password never reach an error text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/ErrorUtil.h"

namespace norvex {

// Makes a driver error from a cause (may be empty) and a formatted message.
using DriverErrorMaker = std::function<Error(const Error& errCause, std::string_view sMessage)>;

using PropertyMap = std::map<std::string, std::string>;

// Where the reference stands in the input, and the two file names.
struct PasswordReference {
    bool bFound = false;  // false: no "ENCRYPTED_PASSWORD(" in the input
    size_t iPrefix = 0;   // the reference is [iPrefix, iAfter) of the input
    size_t iAfter = 0;
    std::string sKeyResourceName, sPassResourceName;  // "file:..."
    std::string sKeyFile, sPassFile;                  // without "file:"
};

// The first reference in sInput. With bMatchEntireString the reference must
// be the whole input.
Result<PasswordReference> findPasswordReference(std::string_view sInput, bool bMatchEntireString,
                                                const DriverErrorMaker& makeError);

// "key = value" lines; blank lines and lines starting with '#' are skipped.
// A file larger than 1 MiB is refused.
Result<PropertyMap> loadPropertiesFile(const std::string& sFileName,
                                       const DriverErrorMaker& makeError);

// The checked entries of a key file and a password file. The key material is
// cleared when the record goes.
struct PasswordFileEntries {
    std::string sAlgorithm;       // "AES"
    std::string sTransformation;  // as written, "AES/CBC/PKCS5Padding"
    std::string sMode;            // CBC, CFB or OFB
    std::string sPadding;         // NoPadding or PKCS5Padding
    std::string sMac;             // HmacSHA1 or HmacSHA256
    std::vector<uint8_t> abyKey, abyMacKey;
    std::vector<uint8_t> abyCipherText;
    std::vector<uint8_t> abyParams;  // the DER encoding of the IV
    std::vector<uint8_t> abyIV;
    std::string sHash;  // lower-case hexadecimal HMAC

    PasswordFileEntries() = default;
    PasswordFileEntries(PasswordFileEntries&&) = default;
    PasswordFileEntries& operator=(PasswordFileEntries&&) = default;
    ~PasswordFileEntries();
};

// Versions, match values, algorithm, transformation, mac and the encoded
// values of both files.
Result<PasswordFileEntries> checkPasswordFiles(const std::string& sKeyFile, const PropertyMap& key,
                                               const std::string& sPassFile,
                                               const PropertyMap& pass,
                                               const DriverErrorMaker& makeError);

// The HMAC over the cipher text, the transformation as written and the DER
// parameters must equal the hash entry.
Error verifyPasswordFiles(const PasswordFileEntries& e, const std::string& sKeyFile,
                          const std::string& sPassFile, const DriverErrorMaker& makeError);

// The password: deciphered, valid PKCS5 padding removed (when named), cut at
// the first zero byte.
Result<std::string> decryptPassword(const PasswordFileEntries& e, const std::string& sPassFile,
                                    const DriverErrorMaker& makeError);

}  // namespace norvex

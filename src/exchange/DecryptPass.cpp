// The connection's shell around the password file steps (PasswordFiles.h):
// its error prefix and its log lines. The password, the logon data and the
// result never reach a log line in clear.
#include <openssl/crypto.h>

#include "base/TraceScope.h"
#include "exchange/PasswordFiles.h"
#include "exchange/WireSession.h"

namespace norvex {

namespace {

// The returned maker holds con by reference, so it must not outlive the connection. It lets the
// password file steps report errors in the connection's form without knowing its type.
DriverErrorMaker errorMakerOf(const WireSession& con) {
    return [&con](const Error& errCause, std::string_view sMessage) {
        return con.makeDriverErrorMsg(errCause, sMessage);
    };
}

}  // namespace

Result<std::map<std::string, std::string>> WireSession::loadPropertiesFile(
    const std::string& sFileName) const {
    TraceScope trace(
        HasTraceLog(), LogProduct{LOG_PRODUCT_DRIVER},
        [&] { return Sprintf("> enter loadPropertiesFile %v", sFileName); },
        [&] { return Sprintf("< leave loadPropertiesFile %v", sFileName); });
    // The qualification is needed: inside the member, the plain name would find the member itself,
    // which takes no error maker.
    return norvex::loadPropertiesFile(sFileName, errorMakerOf(*this));
}

// Replaces an encrypted password reference in sInput by the password it stands for and keeps the
// text around it. The steps depend on each other: the reference names two files, their properties
// yield the entries, and the entries are verified before they are decrypted. The first failing
// step ends the call with its error.
Result<std::string> WireSession::DecryptPass(std::string_view sInput,
                                             bool bMatchEntireString) const {
    TraceScope trace(
        HasTraceLog(), LogProduct{LOG_PRODUCT_DRIVER},
        [&] { return Sprintf("> enter DecryptPass bMatchEntireString=%v", bMatchEntireString); },
        "< leave DecryptPass");
    if (HasDebugLog()) {
        debugLog(Sprintf("DecryptPass: bMatchEntireString=%v sInput=\"%v\" length=%v",
                         bMatchEntireString, "***", sInput.size()));
    }
    const DriverErrorMaker makeError = errorMakerOf(*this);

    auto ref = findPasswordReference(sInput, bMatchEntireString, makeError);
    if (!ref) return ref.error();
    // Input without a reference is not an error: it comes back unchanged, and no file is opened.
    if (!ref->bFound) {
        if (HasDebugLog()) {
            debugLog(
                Sprintf("DecryptPass: input string does not contain encrypted password prefix %v",
                        "ENCRYPTED_PASSWORD("));
        }
        return std::string(sInput);
    }
    if (HasDebugLog()) {
        debugLog(Sprintf(
            "DecryptPass: sPasswordEncryptionKeyResourceName=%v sEncryptedPasswordResourceName=%v",
            ref->sKeyResourceName, ref->sPassResourceName));
        debugLog(
            Sprintf("DecryptPass: sPasswordEncryptionKeyFileName=%v sEncryptedPasswordFileName=%v",
                    ref->sKeyFile, ref->sPassFile));
    }

    // This is the member function, so each file load gets its own trace lines. The key file comes
    // first; if it fails, the password file is not read.
    auto keyProps = loadPropertiesFile(ref->sKeyFile);
    if (!keyProps) return keyProps.error();
    auto passProps = loadPropertiesFile(ref->sPassFile);
    if (!passProps) return passProps.error();
    auto entries =
        checkPasswordFiles(ref->sKeyFile, *keyProps, ref->sPassFile, *passProps, makeError);
    if (!entries) return entries.error();
    const PasswordFileEntries& e = *entries;
    // Keys, cipher text, IV and hash appear by length only; the transformation, algorithm and MAC
    // names are logged as text.
    if (HasDebugLog()) {
        debugLog(
            Sprintf("DecryptPass: sPassKey_Transformation=%v sPassKey_Algorithm=%v len(abyKey)=%v "
                    "sPassKey_Mac=%v len(abyMacKey)=%v len(abyCipherText)=%v len(abyIV)=%v "
                    "len(sEncPass_HashHexDigits)=%v",
                    e.sTransformation, e.sAlgorithm, e.abyKey.size(), e.sMac, e.abyMacKey.size(),
                    e.abyCipherText.size(), e.abyIV.size(), e.sHash.size()));
    }
    // Must stay ahead of decryptPassword, so that entries failing verification are never
    // decrypted.
    if (Error err = verifyPasswordFiles(e, ref->sKeyFile, ref->sPassFile, makeError)) return err;
    auto sPassword = decryptPassword(e, ref->sPassFile, makeError);
    if (!sPassword) return sPassword.error();

    // iPrefix is where the reference starts and iAfter the first position behind it. With iPrefix
    // 2 and iAfter 42, the output is characters 0 and 1, the password, then everything from
    // position 42 on.
    std::string sOutput(sInput.substr(0, ref->iPrefix));
    sOutput += *sPassword;
    sOutput += sInput.substr(ref->iAfter);
    if (HasDebugLog()) {
        debugLog(Sprintf("DecryptPass: sDecryptedPassword=%v (len=%v) sOutput=%v (len=%v)", "***",
                         sPassword->size(), "***", sOutput.size()));
    }
    // Wiped only now because the splice and the log line above still read it. Freeing a string
    // does not clear its bytes, and OPENSSL_cleanse, unlike a plain memset, is not optimised away.
    // The caller still receives the password in clear within sOutput.
    OPENSSL_cleanse(sPassword->data(), sPassword->size());
    return sOutput;
}

}  // namespace norvex

// Encrypted password files. The fixtures are made here with the openssl
// command-line tool: each transformation that the files may name, with
// HmacSHA1 and HmacSHA256, and tampered copies.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "base/Version.h"
#include "error_text.h"
#include "exchange/WireSession.h"
#include "support/HexBytes.h"
#include "support/RunCommand.h"

using namespace norvex;
using namespace norvex::testing;

namespace {

// Expected start of the driver's error messages. The version part has to match the string that
// SetUp stores in G_sVersionNumber; changing one without the other breaks the message comparisons.
const std::string PREFIX = "[Version 20.0.8] [Session 0] [Norvex SQL Driver] ";

// Binary mode keeps cipher text and DER bytes unchanged. A file that cannot be opened gives an
// empty string here, not a test failure.
std::string readFile(const std::string& sPath) {
    std::ifstream f(sPath, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Writes by length, not up to a zero byte, so plain text with terminators and padding arrives
// whole. An existing file is replaced, which lets a test rewrite a fixture in place.
void writeFile(const std::string& sPath, std::string_view s) {
    std::ofstream f(sPath, std::ios::binary | std::ios::trunc);
    f.write(s.data(), static_cast<std::streamsize>(s.size()));
}

std::string toHex(std::string_view s) { return test::hexText(s); }

// Runs a shell command and returns its standard output; fails the test on a
// non-zero exit status.
std::string run(const std::string& sCmd) {
    // A non-zero status is recorded with EXPECT, so the caller still gets the output and goes on;
    // later failures in the same test may only follow from this one.
    auto [sOut, rc] = runCommand(sCmd, false);
    EXPECT_EQ(rc, 0) << sCmd;
    return sOut;
}

// The tool ends its output with a newline. Left in place, it would split the next shell command or
// end up inside a properties value.
std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

// Owns one scratch directory for the life of a test: created in the constructor, removed with all
// its contents in the destructor.
struct TempDir {
    std::string sPath;
    TempDir() {
        // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/norvex_decryptpass_XXXXXX";
        const char* p = mkdtemp(tmpl);
        // A failed mkdtemp leaves sPath empty. SetUp stops the test on that, and the destructor
        // skips the removal.
        sPath = p ? p : "";
    }
    ~TempDir() {
        if (!sPath.empty()) run("rm -rf '" + sPath + "'");
    }
};

// One key file and one password file, written with the openssl tool.
struct Fixture {
    // These go into the key file as written. sMode and sPadding also decide how make() pads and
    // enciphers the plain text.
    std::string sMode, sPadding, sMac;
    // Selects the cipher by its size in bits: 24 bytes times 8 names aes-192. The tests use 16, 24
    // and 32.
    size_t uKeyBytes = 16;
    std::string sPassword;        // what must come back
    bool bZeroTerminator = true;  // a zero byte after the password in the plain text
    std::string sMacKeyHex;       // empty: an empty HMAC key
    // Any size other than 16 produces a params entry whose IV has the wrong length for AES, for
    // the test of that error.
    size_t uIVBytes = 16;

    // Both paths are set by make(); reference() is only meaningful afterwards.
    std::string sKeyFile, sPassFile;
    // Tests change or erase single entries here and then call write(). The hash entry does not
    // follow such changes by itself.
    std::map<std::string, std::string> key, pass;  // the entries as written

    std::string transformation() const { return "AES/" + sMode + "/" + sPadding; }
    std::string reference() const {
        return "ENCRYPTED_PASSWORD(file:" + sKeyFile + ",file:" + sPassFile + ")";
    }

    // Builds the fixture in a fixed order: random key and IV, padded plain text, cipher text, DER
    // params, transformation text, then the HMAC over the last three. hmacHex() reads those three
    // from disk, so they have to exist before the pass entries are filled in.
    void make(const std::string& sDir, const std::string& sName) {
        sKeyFile = sDir + "/" + sName + ".key.properties";
        sPassFile = sDir + "/" + sName + ".pass.properties";
        const std::string sKeyHex = trimmed(run("openssl rand -hex " + std::to_string(uKeyBytes)));
        const std::string sIVHex = trimmed(run("openssl rand -hex " + std::to_string(uIVBytes)));
        const std::string sPlainFile = sDir + "/" + sName + ".plain";
        const std::string sCipherFile = sDir + "/" + sName + ".cipher";
        const std::string sParamsFile = sDir + "/" + sName + ".params";
        const std::string sTransFile = sDir + "/" + sName + ".trans";

        // The plain text is the password, then the optional zero byte, then padding. The
        // terminator counts towards the length that is padded.
        std::string sPlain = sPassword;
        if (bZeroTerminator) sPlain += '\0';
        bool bOpensslPads = false;
        if (sPadding == "PKCS5Padding") {
            if (sMode == "CBC") {
                bOpensslPads = true;  // openssl enc pads CBC itself
            } else {
                // The tool does not pad CFB and OFB, so PKCS5 padding is added by hand: n bytes,
                // each of value n. For 17 bytes n is 15; for exactly 16 bytes n is 16, a whole
                // extra block, so there is always something to remove.
                const size_t n = 16 - sPlain.size() % 16;
                sPlain.append(n, static_cast<char>(n));
            }
        } else if (sMode == "CBC") {
            // CBC without padding still needs whole blocks, so zero bytes fill the last one. "pw"
            // with its terminator is 3 bytes and gets 13 more; the outer remainder turns 16 into 0
            // when the length already fits. The filler disappears at the cut at the first zero
            // byte.
            sPlain.append((16 - sPlain.size() % 16) % 16, '\0');
        }
        writeFile(sPlainFile, sPlain);
        // The key size and mode form the cipher name, such as aes-256-ofb. A mode other than CFB
        // or OFB falls through to cbc.
        const std::string sCipherName = "aes-" + std::to_string(uKeyBytes * 8) + "-" +
                                        (sMode == "CFB"   ? "cfb"
                                         : sMode == "OFB" ? "ofb"
                                                          : "cbc");
        std::string sIVForEnc = sIVHex;
        // The cipher needs 16 bytes, so 32 zero digits stand in for a short IV while enciphering.
        // The short IV itself still goes into params below, which is what the reader gets to see.
        if (uIVBytes != 16) sIVForEnc = std::string(32, '0');
        // With -nopad the plain text must already have its final length, which the steps above
        // ensure. Only CBC with PKCS5 padding leaves the last block to the tool.
        run("openssl enc -" + sCipherName + " -K " + sKeyHex + " -iv " + sIVForEnc +
            (bOpensslPads ? "" : " -nopad") + " -in '" + sPlainFile + "' -out '" + sCipherFile +
            "'");
        // Writes the IV as a DER OCTET STRING. A 16-byte IV becomes 04 10 and the 16 bytes, 18 in
        // all. The parsed listing on standard output is not wanted; the DER bytes come through
        // -out.
        run("openssl asn1parse -genstr 'FORMAT:HEX,OCTETSTRING:" + sIVHex + "' -out '" +
            sParamsFile + "' > /dev/null");
        // No newline follows the text, because the HMAC covers exactly the bytes of the
        // transformation name.
        writeFile(sTransFile, transformation());

        // The match value is the same in both files; a reader uses it to tell that the two belong
        // together.
        key = {{"version", "1"},      {"match", "m-" + sName},
               {"algorithm", "AES"},  {"transformation", transformation()},
               {"key", sKeyHex},      {"mac", sMac},
               {"mackey", sMacKeyHex}};
        // The password and params entries are hex copies of the same files that hmacHex() reads,
        // so the hash fits the entries as long as neither side is changed alone.
        pass = {{"version", "1"},
                {"match", "m-" + sName},
                {"password", toHex(readFile(sCipherFile))},
                {"params", toHex(readFile(sParamsFile))},
                {"hash", hmacHex(sDir + "/" + sName)}};
        write();
    }

    // The HMAC over cipher text, transformation and params, by the openssl tool.
    std::string hmacHex(const std::string& sBase) const {
        // Any name other than HmacSHA1 is computed with SHA-256, so a test with an unknown mac
        // name gets a hash but no matching algorithm.
        const std::string sDigest = sMac == "HmacSHA1" ? "sha1" : "sha256";
        // The empty key needs its own option form; a key in hex goes through -macopt so that it
        // may hold any byte, zero included.
        const std::string sKeyOpt =
            sMacKeyHex.empty() ? "-hmac ''" : "-mac HMAC -macopt hexkey:" + sMacKeyHex;
        // The three parts are joined without separators, and their order is part of the file
        // format. The input is the files on disk and not the maps: a test that changes params or
        // the transformation must rewrite the matching file before asking for a new hash.
        const std::string sOut = run("cat '" + sBase + ".cipher' '" + sBase + ".trans' '" + sBase +
                                     ".params' | openssl dgst -" + sDigest + " " + sKeyOpt);
        // The tool prints a label, then "= " and the digest; the 2 skips those two characters.
        return trimmed(sOut.substr(sOut.find("= ") + 2));
    }

    // Rewrites both files from the maps as they stand, entries in name order. It does not
    // recompute the hash, and tests rely on that to store entries that no longer agree with it.
    void write() const {
        std::string sKey = "# password encryption key\n";
        for (const auto& [k, v] : key) sKey += k + "=" + v + "\n";
        std::string sPass = "# encrypted password\n";
        for (const auto& [k, v] : pass) sPass += k + "=" + v + "\n";
        writeFile(sKeyFile, sKey);
        writeFile(sPassFile, sPass);
    }
};

// Only the log mask differs between callers: 0 for the shared session, 15 for the log test.
ConParams paramsWithLog(uint64_t uLog) {
    ConParams p;
    p.M_sHostName = "db.example";
    p.M_uLog = uLog;
    return p;
}

// googletest makes a new object for each test, so each has its own directory and session and no
// fixture file is shared between tests.
class DecryptPass : public ::testing::Test {
  protected:
    void SetUp() override {
        G_sVersionNumber.set("20.0.8");
        // A fatal failure in SetUp keeps the test body from running, so no test writes its files
        // to the root directory through an empty path.
        ASSERT_FALSE(m_dir.sPath.empty());
    }
    // sName becomes part of the file names, the match value and the password. It must be unique
    // within a test, or the later fixture overwrites the earlier one, and must not contain a
    // single quote, because the shell commands quote the paths with it.
    Fixture makeFixture(const std::string& sName, const std::string& sMode,
                        const std::string& sPadding, const std::string& sMac,
                        size_t uKeyBytes = 16) {
        Fixture f;
        f.sMode = sMode;
        f.sPadding = sPadding;
        f.sMac = sMac;
        f.uKeyBytes = uKeyBytes;
        f.sPassword = "Pa55-w0rd/" + sName;
        // 20 random bytes, printed as 40 hex digits. Fixtures that need an empty or fixed HMAC key
        // are filled in by hand instead.
        f.sMacKeyHex = trimmed(run("openssl rand -hex 20"));
        f.make(m_dir.sPath, sName);
        return f;
    }

    TempDir m_dir;
    WireSession m_con{paramsWithLog(0)};
};

}  // namespace

// Twelve combinations of mode, padding and mac, each read once as a bare reference and once inside
// logon data.
TEST_F(DecryptPass, EveryTransformationWithBothMacs) {
    size_t i = 0;
    for (const char* sMode : {"CBC", "CFB", "OFB"}) {
        for (const char* sPadding : {"NoPadding", "PKCS5Padding"}) {
            for (const char* sMac : {"HmacSHA1", "HmacSHA256"}) {
                // Three key sizes against four combinations per mode shift the pattern each time:
                // CBC gets 16, 24, 32, 16, CFB 24, 32, 16, 24 and OFB 32, 16, 24, 32. Each mode
                // therefore meets all three sizes.
                const size_t uKeyBytes = 16 + 8 * (i++ % 3);  // AES-128, -192, -256 in turn
                const std::string sName = std::string(sMode) + "_" + sPadding + "_" + sMac;
                SCOPED_TRACE(sName + " key bytes " + std::to_string(uKeyBytes));
                Fixture f = makeFixture(sName, sMode, sPadding, sMac, uKeyBytes);
                // With true the input has to be nothing but the reference; with false, as below,
                // the text around it is kept.
                auto r = m_con.DecryptPass(f.reference(), true);
                ASSERT_TRUE(r.ok()) << r.error().text();
                EXPECT_EQ(r.value(), f.sPassword);

                // Inside other text, as logon data.
                r = m_con.DecryptPass("authcid=alice password=" + f.reference() + " realm=x",
                                      false);
                ASSERT_TRUE(r.ok()) << r.error().text();
                EXPECT_EQ(r.value(), "authcid=alice password=" + f.sPassword + " realm=x");
            }
        }
    }
}

TEST_F(DecryptPass, PaddingAndZeroTerminator) {
    // PKCS5 padding is removed before the cut at the first zero byte, so a
    // password without a terminator comes back without padding bytes.
    for (const char* sMode : {"CBC", "CFB", "OFB"}) {
        // The password fills one block exactly, so the padding is a full second block of bytes
        // with value 16. With no zero byte anywhere, padding that was not removed would show up in
        // the result.
        Fixture f;
        f.sMode = sMode;
        f.sPadding = "PKCS5Padding";
        f.sMac = "HmacSHA256";
        f.sPassword = "exactly16bytes!!";
        f.bZeroTerminator = false;
        // The key starts with a zero byte. Treating it as a zero-terminated string would leave an
        // empty key and another HMAC.
        f.sMacKeyHex = "00ff";
        f.make(m_dir.sPath, std::string("noterm_") + sMode);
        auto r = m_con.DecryptPass(f.reference(), true);
        ASSERT_TRUE(r.ok()) << r.error().text();
        EXPECT_EQ(r.value(), "exactly16bytes!!") << sMode;
    }
    // Without padding and without a zero byte the whole plain text is used.
    Fixture f;
    // OFB works as a stream, so 13 bytes of plain text give 13 bytes of cipher text and nothing
    // has to fill a block.
    f.sMode = "OFB";
    f.sPadding = "NoPadding";
    f.sMac = "HmacSHA1";
    f.sPassword = "no terminator";
    f.bZeroTerminator = false;
    f.make(m_dir.sPath, "noterm_nopad");  // empty HMAC key as well
    auto r = m_con.DecryptPass(f.reference(), true);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r.value(), "no terminator");
}

// Changes one entry at a time without renewing the hash, and expects the same message for each.
// The message stays the same even where deciphering would fail too, which shows that the HMAC is
// checked first.
TEST_F(DecryptPass, TamperedCopiesFail) {
    Fixture base = makeFixture("tamper", "CBC", "PKCS5Padding", "HmacSHA256", 32);
    // The unchanged files must be accepted first; otherwise the refusals below would prove
    // nothing.
    ASSERT_TRUE(m_con.DecryptPass(base.reference(), true).ok());
    const std::string sMismatch = PREFIX + "Hash mismatch indicates possible tampering with file " +
                                  base.sKeyFile + " and/or file " + base.sPassFile;

    // Turns '0' into '1' and any other digit into '0'. The character always changes and stays
    // valid hex, so the case gets past the hex check and reaches the hash.
    const auto flipHexDigit = [](std::string s, size_t i) {
        s[i] = s[i] == '0' ? '1' : '0';
        return s;
    };
    struct Tamper {
        const char* sName;
        std::function<void(Fixture&)> apply;
    };
    // The entries stay well formed. Digit 10 of params lies in the IV, behind the four digits of
    // tag and length. The cipher text is 32 bytes (a 16-character password, the terminator and 15
    // of padding), so cutting 32 hex digits leaves one whole block.
    const Tamper tampers[] = {
        {"cipher text",
         [&](Fixture& f) { f.pass["password"] = flipHexDigit(f.pass["password"], 5); }},
        {"last cipher block",
         [&](Fixture& f) {
             // The last digit belongs to the block that holds the padding. If deciphering came
             // before the HMAC check, this would surface as a padding error.
             f.pass["password"] = flipHexDigit(f.pass["password"], f.pass["password"].size() - 1);
         }},
        {"params", [&](Fixture& f) { f.pass["params"] = flipHexDigit(f.pass["params"], 10); }},
        {"hash", [&](Fixture& f) { f.pass["hash"] = flipHexDigit(f.pass["hash"], 0); }},
        {"hash in upper case",
         [&](Fixture& f) {
             // The same hash value in capitals is refused as well: the comparison is by text, in
             // lower case. The cast to unsigned char is needed because toupper is undefined for
             // negative values.
             for (char& c : f.pass["hash"])
                 c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         }},
        {"transformation", [&](Fixture& f) { f.key["transformation"] = "AES/OFB/PKCS5Padding"; }},
        {"mackey", [&](Fixture& f) { f.key["mackey"] = flipHexDigit(f.key["mackey"], 3); }},
        {"mac", [&](Fixture& f) { f.key["mac"] = "HmacSHA1"; }},
        {"cipher text cut",
         [&](Fixture& f) { f.pass["password"].resize(f.pass["password"].size() - 32); }},
    };
    for (const auto& t : tampers) {
        // A fresh copy for each case keeps the changes from adding up. It carries the same paths,
        // so write() replaces the files that base.reference() names.
        Fixture f = base;
        t.apply(f);
        f.write();
        auto r = m_con.DecryptPass(base.reference(), true);
        ASSERT_FALSE(r.ok()) << t.sName;
        EXPECT_EQ(errorMessage(r.error()), sMismatch) << t.sName;
    }
    // Bytes after the DER value of params are covered by the HMAC but do not
    // change the IV.
    Fixture t = base;
    const std::string sParamsFile = m_dir.sPath + "/tamper.params";
    // The length 2 is given because the first added byte is zero and would otherwise end the
    // literal.
    const std::string sParams = readFile(sParamsFile) + std::string("\x00\x01", 2);
    writeFile(sParamsFile, sParams);
    t.pass["params"] = toHex(sParams);
    // Must come after the params file is rewritten, since the HMAC is taken from it. The cipher
    // and transformation files are still the originals; the cases above changed only the maps.
    t.pass["hash"] = t.hmacHex(m_dir.sPath + "/tamper");
    t.write();
    auto r = m_con.DecryptPass(base.reference(), true);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r.value(), base.sPassword);
}

TEST_F(DecryptPass, BadLengthsAreClearErrors) {
    // An IV of 8 bytes with a correct HMAC: refused before deciphering.
    Fixture f;
    f.sMode = "CBC";
    f.sPadding = "NoPadding";
    f.sMac = "HmacSHA256";
    f.sPassword = "pw";
    // params then holds 04 08 and eight bytes: valid DER with a matching hash, so only the length
    // check can refuse it.
    f.uIVBytes = 8;
    f.sMacKeyHex = "0102";
    f.make(m_dir.sPath, "shortiv");
    auto r = m_con.DecryptPass(f.reference(), true);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(errorMessage(r.error()),
              PREFIX + "Encrypted password file " + f.sPassFile +
                  " contains an initialization vector of 8 bytes, but 16 bytes are required");

    // A CBC cipher text that is not a whole number of blocks, with a correct HMAC.
    Fixture g;
    // CFB is used to obtain a cipher text of 17 bytes, which the tool would not produce for CBC.
    g.sMode = "CFB";
    g.sPadding = "NoPadding";
    g.sMac = "HmacSHA1";
    g.sPassword = "seventeen bytes!!";
    g.bZeroTerminator = false;
    g.sMacKeyHex = "0a0b";
    g.make(m_dir.sPath, "notblocks");
    // Recompute the HMAC for the same bytes under the CBC transformation.
    g.sMode = "CBC";
    // transformation() reads sMode, so the mode has to be changed first. The .trans file follows,
    // and only then the hash that covers it.
    g.key["transformation"] = g.transformation();
    writeFile(m_dir.sPath + "/notblocks.trans", g.transformation());
    g.pass["hash"] = g.hmacHex(m_dir.sPath + "/notblocks");
    g.write();
    r = m_con.DecryptPass(g.reference(), true);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(errorMessage(r.error()),
              PREFIX + "Encrypted password file " + g.sPassFile +
                  " contains a password of 17 bytes, which is not a whole number of "
                  "16-byte blocks as CBC mode requires");

    // A key of 20 bytes: the cipher cannot be made.
    Fixture h = makeFixture("badkey", "OFB", "NoPadding", "HmacSHA1");
    // Forty digits make 20 bytes, valid hex but no AES key size. The key is not covered by the
    // HMAC, so the hash still matches and the failure comes from making the cipher.
    h.key["key"] = std::string(40, 'a');
    h.write();
    r = m_con.DecryptPass(h.reference(), true);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(errorMessage(r.error()), PREFIX + "Unable to decrypt password file " + h.sPassFile);
    // The message names only the file; the reason is found in the cause.
    EXPECT_EQ(errorCause(r.error()), "invalid AES key size 20 (16, 24 or 32 bytes are required)");
}

// Runs the parser of the reference over good and bad inputs. The files named here need not exist,
// because the syntax errors are reported before a file is opened.
TEST_F(DecryptPass, ReferenceSyntax) {
    struct Case {
        std::string sInput;
        // Passed on as the second argument of DecryptPass: the input must consist of the reference
        // alone.
        bool bEntire;
        std::string sResult;  // the output, or the error message
        bool bOK;
    };
    const std::string P = PREFIX;
    const std::string F1 =
        "The first argument of the encrypted password string (the password encryption key resource "
        "name)";
    const std::string F2 =
        "The second argument of the encrypted password string (the encrypted password resource "
        "name)";
    // Text without the prefix comes back unchanged, even when a reference alone is asked for.
    // Surrounding characters are counted in bytes, so the two-byte UTF-8 letter counts as 2. When
    // both arguments are wrong, the first one is reported.
    const Case cases[] = {
        {"plain password", true, "plain password", true},
        {"file:/x,file:/y", true, "file:/x,file:/y", true},
        {"", true, "", true},
        {"ENCRYPTED_PASSWORD(file:/k,file:/p", true,
         P + "Encrypted password string contains prefix ENCRYPTED_PASSWORD( but is missing suffix "
             ")",
         false},
        {" ENCRYPTED_PASSWORD(file:/k,file:/p)", true,
         P + "The password must consist solely of an encrypted password string, but it contains 1 "
             "leading "
             "character(s) and 0 trailing character(s) outside the encrypted password string",
         false},
        {"ENCRYPTED_PASSWORD(file:/k,file:/p)\xC3\xA9", true,
         P + "The password must consist solely of an encrypted password string, but it contains 0 "
             "leading "
             "character(s) and 2 trailing character(s) outside the encrypted password string",
         false},
        {"ENCRYPTED_PASSWORD(file:/k)", true,
         P + "The encrypted password string contains 1 resource name(s), but must contain 2 "
             "resource names",
         false},
        {"ENCRYPTED_PASSWORD(file:/a,file:/b,file:/c)", true,
         P + "The encrypted password string contains 3 resource name(s), but must contain 2 "
             "resource names",
         false},
        {"ENCRYPTED_PASSWORD( file:/k,file:/p)", true,
         P + F1 + " contains non-permitted whitespace", false},
        {"ENCRYPTED_PASSWORD(file:/k, file:/p)", true,
         P + F2 + " contains non-permitted whitespace", false},
        {"ENCRYPTED_PASSWORD(file:/k ,file:/p\t)", true,
         P + F1 + " contains non-permitted whitespace", false},
        {"ENCRYPTED_PASSWORD(,file:/p)", true, P + F1 + " is missing", false},
        {"ENCRYPTED_PASSWORD(file:/k,)", true, P + F2 + " is missing", false},
        {"ENCRYPTED_PASSWORD(,)", true, P + F1 + " is missing", false},
        {"ENCRYPTED_PASSWORD(/k,file:/p)", true,
         P + F1 + " does not start with the required prefix file:", false},
        {"ENCRYPTED_PASSWORD(file:/k,FILE:/p)", true,
         P + F2 + " does not start with the required prefix file:", false},
        {"ENCRYPTED_PASSWORD(file:/no/such/key,file:/no/such/pass)", false,
         P + "Unable to load properties file /no/such/key", false},
    };
    for (const auto& c : cases) {
        auto r = m_con.DecryptPass(c.sInput, c.bEntire);
        // Stops at a wrong outcome, because value() and error() below each need the matching
        // state.
        ASSERT_EQ(r.ok(), c.bOK) << c.sInput;
        if (c.bOK) {
            EXPECT_EQ(r.value(), c.sResult) << c.sInput;
        } else {
            EXPECT_EQ(errorMessage(r.error()), c.sResult) << c.sInput;
        }
    }
    // The message gives only the file name; the system's reason for the failed open is carried by
    // the cause.
    auto r = m_con.DecryptPass("ENCRYPTED_PASSWORD(file:/no/such/key,file:/p)", true);
    EXPECT_EQ(errorCause(r.error()), "open /no/such/key: No such file or directory");
}

TEST_F(DecryptPass, OnlyTheFirstReferenceIsReplaced) {
    Fixture f = makeFixture("first", "OFB", "NoPadding", "HmacSHA1");
    // The second reference names other files. It must stay in the output as plain text, neither
    // replaced nor reported as an error.
    const std::string sInput = "a " + f.reference() + " b ENCRYPTED_PASSWORD(file:/x,file:/y) c";
    auto r = m_con.DecryptPass(sInput, false);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r.value(), "a " + f.sPassword + " b ENCRYPTED_PASSWORD(file:/x,file:/y) c");
}

// Breaks one entry at a time and leaves the old hash in place. Getting the specific message and
// not the hash mismatch shows that the entries are checked before the HMAC.
TEST_F(DecryptPass, EntryChecks) {
    Fixture base = makeFixture("entries", "CBC", "NoPadding", "HmacSHA256");
    const std::string K = "Password encryption key file " + base.sKeyFile;
    const std::string E = "Encrypted password file " + base.sPassFile;
    struct Case {
        const char* sFile;  // "key" or "pass"
        const char* sKey;
        // An empty string is not the same as nullptr: it writes the name with nothing after the
        // equals sign. For match both give the same message.
        const char* sValue;  // nullptr: the entry is removed
        std::string sMessage;
    };
    // The params cases walk through the DER header: 0510 has another tag, 0410aabb announces 16
    // bytes but holds 2, 04 lacks a length, 0480 is the indefinite form, and 048110 spells length
    // 16 in the long form although one byte is enough.
    const Case cases[] = {
        {"key", "version", nullptr, K + " is missing a version value"},
        {"pass", "version", nullptr, E + " is missing a version value"},
        {"key", "version", "2", K + " contains unexpected version 2"},
        {"pass", "version", "1.0", E + " contains unexpected version 1.0"},
        {"key", "match", nullptr, K + " is missing a match value"},
        {"pass", "match", "", E + " is missing a match value"},
        {"pass", "match", "other",
         K + " match value m-entries differs from encrypted password file " + base.sPassFile +
             " match value other"},
        {"key", "algorithm", nullptr, K + " is missing an algorithm"},
        {"key", "algorithm", "DES", K + " contains invalid algorithm DES"},
        {"key", "transformation", nullptr, K + " is missing a transformation"},
        {"key", "transformation", "AES/CBC", K + " contains invalid transformation AES/CBC"},
        {"key", "transformation", "AES/CBC/NoPadding/x",
         K + " contains invalid transformation AES/CBC/NoPadding/x"},
        {"key", "transformation", "aes/CBC/NoPadding",
         K + " algorithm AES differs from transformation algorithm aes"},
        {"key", "transformation", "AES/ECB/NoPadding", K + " contains invalid mode ECB"},
        {"key", "transformation", "AES/CBC/PKCS7Padding",
         K + " contains invalid padding PKCS7Padding"},
        {"key", "key", nullptr, K + " is missing a key"},
        {"key", "key", "xyz0",
         K + " contains an invalid key: invalid hexadecimal character at offset 0"},
        {"key", "key", "abc", K + " contains an invalid key: odd length hexadecimal text"},
        {"key", "mackey", "0g",
         K + " contains an invalid mackey: invalid hexadecimal character at offset 1"},
        {"key", "mac", nullptr, K + " is missing a mac"},
        {"key", "mac", "HmacMD5", K + " contains invalid mac HmacMD5"},
        {"pass", "password", nullptr, E + " is missing a password"},
        {"pass", "password", "zz",
         E + " contains an invalid password: invalid hexadecimal character at offset 0"},
        {"pass", "params", nullptr, E + " is missing params"},
        {"pass", "params", "041",
         E + " contains invalid hex-encoded params: odd length hexadecimal text"},
        {"pass", "params", "0510",
         E + " contains invalid ASN1-encoded params: DER tag 0x05 is not an OCTET STRING"},
        {"pass", "params", "0410aabb",
         E + " contains invalid ASN1-encoded params: DER value truncated"},
        {"pass", "params", "04", E + " contains invalid ASN1-encoded params: DER value too short"},
        {"pass", "params", "0480",
         E + " contains invalid ASN1-encoded params: DER indefinite length is not allowed"},
        {"pass", "params",
         "048110"
         "00112233445566778899aabbccddeeff",
         E + " contains invalid ASN1-encoded params: DER length is not minimally encoded"},
        {"pass", "hash", nullptr, E + " is missing hash"},
    };
    for (const auto& c : cases) {
        Fixture f = base;
        // A reference, so the change lands in the copy's own map and is picked up by write().
        auto& map = std::string(c.sFile) == "key" ? f.key : f.pass;
        if (c.sValue) {
            map[c.sKey] = c.sValue;
        } else {
            map.erase(c.sKey);
        }
        f.write();
        auto r = m_con.DecryptPass(f.reference(), true);
        ASSERT_FALSE(r.ok()) << c.sFile << " " << c.sKey;
        EXPECT_EQ(errorMessage(r.error()), PREFIX + c.sMessage) << c.sFile << " " << c.sKey;
    }
}

TEST_F(DecryptPass, PropertiesFileFormat) {
    const std::string sPath = m_dir.sPath + "/format.properties";
    // Blanks around name and value are dropped, and the first equals sign splits the line, so a
    // later one belongs to the value. A line without one is a name with an empty value. Of two
    // equal names the last wins. Only # starts a comment; ! and : are ordinary characters, unlike
    // in Java's format.
    writeFile(sPath,
              "# comment=with equals\n"
              "  key = a=b  \n"
              "\n"
              "\t\r\n"
              "noequals\n"
              "dup=first\r\n"
              "dup=second\n"
              "! bang=1\n"
              "colon:1\n"
              "  #indented comment\n"
              "empty=\n"
              "last=no newline");
    auto r = m_con.loadPropertiesFile(sPath);
    ASSERT_TRUE(r.ok()) << r.error().text();
    const std::map<std::string, std::string> want = {
        {"key", "a=b"},  {"noequals", ""}, {"dup", "second"},      {"! bang", "1"},
        {"colon:1", ""}, {"empty", ""},    {"last", "no newline"},
    };
    // Whole maps are compared, so a comment or blank line that slipped in as an entry would fail
    // the test as well.
    EXPECT_EQ(r.value(), want);

    r = m_con.loadPropertiesFile(m_dir.sPath + "/missing.properties");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(errorMessage(r.error()),
              PREFIX + "Unable to load properties file " + m_dir.sPath + "/missing.properties");
    // A device without end is not read until memory runs out.
    r = m_con.loadPropertiesFile("/dev/zero");
    ASSERT_FALSE(r.ok());
    // The limit is 1024 * 1024 bytes and is reported as the cause, under the usual message about
    // the file.
    EXPECT_EQ(errorCause(r.error()), "read /dev/zero: file is larger than 1048576 bytes");
    // A directory cannot be read as a file.
    r = m_con.loadPropertiesFile(m_dir.sPath);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(errorMessage(r.error()), PREFIX + "Unable to load properties file " + m_dir.sPath);
}

// With every category on, neither the password, the logon data nor the
// deciphered text reaches the log; file names and lengths may.
TEST_F(DecryptPass, LogAtFullMaskHasNoSecrets) {
    Fixture f = makeFixture("logcheck", "CBC", "PKCS5Padding", "HmacSHA256", 24);
    // A session of its own, since the shared one is made with mask 0. In 15 the four lowest bits
    // are set.
    WireSession con(paramsWithLog(15));
    const std::string sPlainPassword = "PlainTextPassword-4711";
    const std::string sLogData =
        "authcid=alice password=" + f.reference() + " token=LogonData-0815";

    ::testing::internal::CaptureStdout();
    // All four calls have to run while standard output is captured; results are checked only after
    // the capture has ended, so failure text does not mix with the log.
    auto r1 = con.DecryptPass(sLogData, false);
    auto r2 = con.DecryptPass(f.reference(), true);
    auto r3 = con.DecryptPass(sPlainPassword, true);
    Fixture bad = f;
    // 64 digits is the right length for SHA-256, so the last call gets as far as the hash
    // comparison and its error path is logged too.
    bad.pass["hash"] = std::string(64, '0');
    bad.write();
    auto r4 = con.DecryptPass(f.reference(), true);
    const std::string sOut = ::testing::internal::GetCapturedStdout();

    ASSERT_TRUE(r1.ok() && r2.ok() && r3.ok()) << sOut;
    EXPECT_FALSE(r4.ok());
    EXPECT_EQ(r2.value(), f.sPassword);
    // These checks prove that logging was on and the input was masked. Without them an empty log
    // would pass the search for secrets.
    EXPECT_NE(sOut.find("> enter DecryptPass"), std::string::npos);
    EXPECT_NE(sOut.find("DRVSQL-DEBUG"), std::string::npos);
    EXPECT_NE(sOut.find(f.sKeyFile), std::string::npos);  // file names may stay
    EXPECT_NE(sOut.find("sInput=\"***\""), std::string::npos) << sOut;
    // The list also holds the key and the HMAC key as hex text, because both are read from the key
    // file on the way.
    for (const std::string& sSecret :
         {f.sPassword, sPlainPassword, std::string("LogonData-0815"), std::string("authcid=alice"),
          f.key.at("key"), f.key.at("mackey")}) {
        EXPECT_EQ(sOut.find(sSecret), std::string::npos) << "found " << sSecret << " in\n" << sOut;
    }
}

// Logons through the exported functions, as a wrapper makes them: each
// mechanism that exchanges keys and protects the logon (QV2, LDAP, QVNEGO,
// JWT), with the password as written and from encrypted password files,
// over the legacy port and over TLS, then a request on the connection. Each
// connection is made on a thread of its own that ends after it, as a host's
// may. The same cases run against the copy of the library that checks the
// fork gate around OpenSSL (CMakeLists.txt, ForkGateAroundOpenSSL).
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "PeerMechLogon.h"
#include "native/exported_support.h"
#include "security/JwtTestUtil.h"
#include "support/HexBytes.h"

namespace norvex {
namespace {

using test::ConParamsJson;

const std::string PASSWORD = "Pa55-w0rd/exported";

// A key file and a password file in sDir that hold sPassword
// (AES/CBC/PKCS5Padding, HmacSHA256); the reference to them.
std::string writePasswordFiles(const std::string& sDir, const std::string& sPassword) {
    const std::vector<uint8_t> abyKey(16, 0x2b), abyIV(16, 0x5c), abyMacKey(20, 0x4a);
    std::vector<uint8_t> abyCipher(sPassword.size() + 16);
    int nUpdate = 0, nFinal = 0;
    EVP_CIPHER_CTX* pCtx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(pCtx, EVP_aes_128_cbc(), nullptr, abyKey.data(), abyIV.data());
    EVP_EncryptUpdate(pCtx, abyCipher.data(), &nUpdate,
                      reinterpret_cast<const uint8_t*>(sPassword.data()),
                      static_cast<int>(sPassword.size()));
    EVP_EncryptFinal_ex(pCtx, abyCipher.data() + nUpdate, &nFinal);
    EVP_CIPHER_CTX_free(pCtx);
    abyCipher.resize(size_t(nUpdate + nFinal));
    const std::string sTransformation = "AES/CBC/PKCS5Padding";
    std::vector<uint8_t> abyParams = {0x04, 0x10};  // the IV as a DER OCTET STRING
    abyParams.insert(abyParams.end(), abyIV.begin(), abyIV.end());
    std::vector<uint8_t> abyMacInput = abyCipher;
    abyMacInput.insert(abyMacInput.end(), sTransformation.begin(), sTransformation.end());
    abyMacInput.insert(abyMacInput.end(), abyParams.begin(), abyParams.end());
    uint8_t abyMac[EVP_MAX_MD_SIZE];
    unsigned int uMac = 0;
    HMAC(EVP_sha256(), abyMacKey.data(), static_cast<int>(abyMacKey.size()), abyMacInput.data(),
         abyMacInput.size(), abyMac, &uMac);
    const std::string sKeyFile = sDir + "/key.properties", sPassFile = sDir + "/pass.properties";
    std::ofstream(sKeyFile) << "version=1\nmatch=m1\nalgorithm=AES\ntransformation="
                            << sTransformation << "\nkey=" << test::hexText(abyKey)
                            << "\nmac=HmacSHA256\nmackey=" << test::hexText(abyMacKey) << "\n";
    std::ofstream(sPassFile) << "version=1\nmatch=m1\npassword=" << test::hexText(abyCipher)
                             << "\nparams=" << test::hexText(abyParams)
                             << "\nhash=" << test::hexText({abyMac, uMac}) << "\n";
    return "ENCRYPTED_PASSWORD(file:" + sKeyFile + ",file:" + sPassFile + ")";
}

class ExportedLogons : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(test::lib(), nullptr) << ::dlerror();
        char szDir[] = "/tmp/norvex_exported_logons_XXXXXX";
        ASSERT_NE(::mkdtemp(szDir), nullptr);
        m_sDir = szDir;
        m_sPasswordFiles = writePasswordFiles(m_sDir, PASSWORD);
    }
    void TearDown() override {
        if (!m_sDir.empty()) std::filesystem::remove_all(m_sDir);
    }

    std::string m_sDir, m_sPasswordFiles;
};

TEST_F(ExportedLogons, EachMechanismWithAndWithoutPasswordFilesAndTls) {
    const std::string sJwt = testing::makeTestJwt("carol", testing::JwtSignature::HS256);
    struct Case {
        const char* sMech;
        bool bFiles;  // the password from the encrypted files
        const char* sQvnegoSelects = "";
    };
    const Case cases[] = {
        {"QV2", false}, {"QV2", true},           {"LDAP", false},          {"LDAP", true},
        {"JWT", false}, {"QVNEGO", true, "QV2"}, {"QVNEGO", true, "LDAP"},
    };
    for (const bool bTls : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.sMech) + (c.bFiles ? " files" : "") + " " +
                         c.sQvnegoSelects + (bTls ? " TLS" : ""));
            test::PeerMode mode;
            mode.bTlsPort = bTls;
            Result<test::StartedPeer> started = test::startTestPeer(mode);
            ASSERT_TRUE(started.ok()) << started.error().text();
            testpeer::PeerLogonAccounts accounts;
            accounts.sQv2User = accounts.ldap.sUser = "carol";
            accounts.sQv2Password = accounts.ldap.sPassword = PASSWORD;
            accounts.jwt.sExpectedToken = sJwt;
            accounts.bQvnego = *c.sQvnegoSelects != 0;
            accounts.qvnego.sSelect = c.sQvnegoSelects;
            const auto record = testpeer::installPeerLogons(*started->peer, accounts);

            const uint16_t uPlain = started->peer->plainPort();
            ConParamsJson json = bTls ? ConParamsJson::tls(uPlain, started->peer->tlsPort())
                                      : ConParamsJson::plain(uPlain);
            json.logmech(c.sMech);
            if (std::string(c.sMech) == "JWT") {
                json.set("logdata", "token=" + sJwt);
            } else {
                json.user("carol", c.bFiles ? m_sPasswordFiles : PASSWORD);
            }
            std::string sValue, sClose;
            std::thread([&] {
                const unsigned long long uConn = test::connectWith(json.text());
                if (uConn == 0) return;
                const auto [sError, uRows] = test::createRows(uConn, "SELECT 'ok'");
                EXPECT_EQ(sError, "");
                if (uRows != 0) sValue = test::firstTextCell(uRows);
                sClose = test::closeConnection(uConn);
            }).join();
            EXPECT_EQ(sValue, "ok") << ::testing::PrintToString(record->problems());
            EXPECT_EQ(sClose, "");
            EXPECT_EQ(record->logons(), 1u);
        }
    }
}

}  // namespace
}  // namespace norvex

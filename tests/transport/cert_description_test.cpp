/*
 * Checks the texts that describe a certificate: dates, validity, names, key usage, the full
 * multi-line description and the peer summary built on it. Most input comes from the shared
 * TestPki, whose certificates are loaded by short names such as "good" or "expired"; the Ed25519
 * certificate is built in place with OpenSSL. Texts are compared in full where they are fixed, and
 * by prefix, suffix or fragment where they hold the current time, key bytes or signatures.
 */
#include <gtest/gtest.h>

#include "support/HexBytes.h"
#include "transport/CertDescription.h"
#include "transport/CertVerify.h"
#include "verify_support.h"

namespace norvex {
namespace {

using test::loadCert;
using test::TestPki;

// Tests that need the generated certificates use this fixture; a fatal failure in SetUp keeps the
// test body from running. The plain tests go by the separate suite name CertDescriptionTexts
// because GoogleTest does not allow TEST and TEST_F to share one suite name.
class CertDescription : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(TestPki::get().ok()) << TestPki::get().error(); }
    static Certificate cert(const std::string& s) { return loadCert(TestPki::get().cert(s)); }
};

// A null certificate yields a fixed text or an empty list. "not available" means there is no
// certificate, as opposed to "not present" for a certificate that lacks the field.
TEST(CertDescriptionTexts, AbsentCertificate) {
    EXPECT_EQ(formatDateRange(nullptr), "not available");
    EXPECT_EQ(formatValidity(nullptr, WallTime{}), "validity is not available");
    EXPECT_TRUE(extractSANsFromCert(nullptr).empty());
    EXPECT_EQ(formatSANs(nullptr), "not available");
    EXPECT_EQ(formatCert(nullptr), "not available");
}

TEST(CertDescriptionTexts, TimeLayouts) {
    // The odd 42 ms show that the short layout pads milliseconds to three digits, while the long
    // layout drops them.
    const WallTime t =
        WallTime(std::chrono::seconds(1704067200)) + std::chrono::milliseconds(42);  // 2024-01-01
    EXPECT_EQ(formatCertDateTime(t), "2024-01-01.00:00:00.042");
    EXPECT_EQ(formatCertLongTime(t), "Mon Jan 01 00:00:00 UTC 2024");
}

TEST_F(CertDescription, DateRangeAndValidityOfAnExpiredCertificate) {
    const Certificate c = cert("expired");
    EXPECT_EQ(formatDateRange(c.get()), "2020-01-01.00:00:00.000 to 2020-02-01.00:00:00.000");
    const std::string s = formatValidity(c.get(), wallNow());
    // rfind with position 0 matches only at the start, so this is a prefix test. The current time
    // that follows changes from run to run and is skipped; the next check picks the text up after
    // it.
    EXPECT_EQ(s.rfind("is invalid due to x509: certificate has expired or is not yet valid: "
                      "Certificate is expired "
                      "because the current time ",
                      0),
              0u)
        << s;
    EXPECT_NE(s.find(" is after the certificate date range 2020-01-01.00:00:00.000 to "
                     "2020-02-01.00:00:00.000"),
              std::string::npos);
    // Two years before the certificate's range begins, which selects the "not valid yet" wording
    // instead of "expired".
    const WallTime tEarly = WallTime(std::chrono::seconds(1514764800));  // 2018
    EXPECT_NE(formatValidity(c.get(), tEarly)
                  .find("Certificate is not valid yet because the current time "),
              std::string::npos);
    // The bounds lie inside the range.
    EXPECT_EQ(formatValidity(c.get(), certNotBefore(c.get())), "is valid");
    EXPECT_EQ(formatValidity(c.get(), certNotAfter(c.get())), "is valid");
}

// RFC 5280's "no expiry" date: a certificate valid until 9999-12-31 is
// valid now and prints that date.
TEST_F(CertDescription, NoExpiryDateReachesTheYear9999) {
    const Certificate c = cert("noexpiry");
    // Fatal, because the calls below would otherwise work on a null certificate.
    ASSERT_TRUE(c);
    const WallTime tEnd = certNotAfter(c.get());
    // This is 9999-12-31 23:59:59 UTC in seconds. A signed 64-bit count of nanoseconds since 1970
    // ends in 2262, so the check also fails if WallTime is ever narrowed to such a count.
    EXPECT_EQ(wallSeconds(tEnd), 253402300799);
    EXPECT_EQ(formatCertLongTime(tEnd), "Fri Dec 31 23:59:59 UTC 9999");
    const std::string sRange = formatDateRange(c.get());
    EXPECT_TRUE(sRange.ends_with(" to 9999-12-31.23:59:59.000")) << sRange;
    EXPECT_TRUE(checkValidity(c.get(), wallNow()).ok()) << checkValidity(c.get(), wallNow()).text();
    EXPECT_EQ(formatValidity(c.get(), wallNow()), "is valid");
    // Just past its end it has expired.
    EXPECT_TRUE(checkValidity(c.get(), tEnd + std::chrono::seconds(1)).isError());
}

// A key other than RSA prints its type and its components on one line.
TEST(CertDescriptionTexts, Ed25519PublicKeyPrintsItsComponents) {
    EVP_PKEY* pKey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    ASSERT_NE(pKey, nullptr);
    X509* pCert = X509_new();
    ASSERT_NE(pCert, nullptr);
    // X.509 stores the version counted from zero, so 2 means V3.
    X509_set_version(pCert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(pCert), 7);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(pCert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("ed"), -1, -1, 0);
    // The issuer is copied from the subject, so the subject must be filled first. Equal names make
    // this a self-issued certificate.
    X509_set_issuer_name(pCert, X509_get_subject_name(pCert));
    X509_gmtime_adj(X509_getm_notBefore(pCert), 0);
    X509_gmtime_adj(X509_getm_notAfter(pCert), 3600);
    X509_set_pubkey(pCert, pKey);
    // Ed25519 does its own hashing, so the digest must be null. X509_sign returns the signature's
    // size, hence the check for more than 0.
    ASSERT_GT(X509_sign(pCert, pKey, nullptr), 0);
    uint8_t abyRaw[32] = {};
    // Capacity on the way in, key length on the way out. The length must be 32 because the whole
    // array is turned into hex below.
    size_t nRaw = sizeof abyRaw;
    ASSERT_EQ(EVP_PKEY_get_raw_public_key(pKey, abyRaw, &nRaw), 1);
    ASSERT_EQ(nRaw, 32u);
    const std::string sHex = test::hexText(abyRaw);
    const std::string s = formatCert(pCert);
    EXPECT_NE(s.find("  |  PublicKeyAlgorithm: Ed25519\n  |  PublicKey: Ed25519 " + sHex + "\n"),
              std::string::npos)
        << s;
    // X509_set_pubkey took its own reference to the key, so the certificate and the key are each
    // freed here.
    X509_free(pCert);
    EVP_PKEY_free(pKey);
}

TEST_F(CertDescription, Names) {
    // The temporary certificate lives to the end of the full expression, so the raw pointer stays
    // valid during the call. DNS names come before IP addresses in the list.
    EXPECT_EQ(extractSANsFromCert(cert("good").get()),
              (std::vector<std::string>{"localhost", "127.0.0.1"}));
    EXPECT_EQ(formatSANs(cert("good").get()), "localhost, 127.0.0.1");
    EXPECT_EQ(formatSANs(cert("cnonly").get()), "not present");
    // The numbers are the bit positions of the KeyUsage extension, not a count. The full
    // description shows the same value as bytes 03 02 05 a0: 0xa0 is binary 10100000, so bits 0
    // and 2 are set.
    EXPECT_EQ(formatKeyUsage(cert("good").get()), "DigitalSignature(0), KeyEncipherment(2)");
    EXPECT_EQ(formatKeyUsage(loadCert(TestPki::get().rootCA()).get()), "CertSign(5), CRLSign(6)");
    // Sixteen bytes print as IPv6: leading zeros of a group are dropped (0d b8 gives db8) and the
    // run of zero groups shrinks to "::".
    EXPECT_EQ(ipAddressText(
                  std::vector<uint8_t>{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
              "2001:db8::1");
}

// Items get the prefix plus two more blanks, and the closing bracket gets the prefix alone. The
// opening bracket has no prefix because it follows a label on the same line, and no newline ends
// the text.
TEST(CertDescriptionTexts, IndentedList) {
    EXPECT_EQ(formatIndentedList("  |  ", {}), "not present");
    EXPECT_EQ(formatIndentedList("  |  ", {"a", "b"}), "[\n  |    a\n  |    b\n  |  ]");
}

TEST_F(CertDescription, FullDescriptionOfAServerCertificate) {
    const Certificate c = cert("good");
    const std::string s = formatCert(c.get());
    const std::string sSep = "  ----------------------------------------------";
    EXPECT_EQ(
        s.rfind(sSep +
                    "\n  |  Version: V3\n  |  Subject: CN=localhost\n  |  PublicKeyAlgorithm: RSA\n"
                    "  |  PublicKey: [\n  |    size: 2048 bits\n  |    modulus: ",
                0),
        0u)
        << s;
    EXPECT_TRUE(s.ends_with("\n  |  ]\n" + sSep)) << s;
    // The OCSP and CRL addresses in the certificate carry the test server's port, so the expected
    // parts are put together from it.
    const std::string sPort = std::to_string(TestPki::get().server().port());
    // Each part is searched from the start of the text, so the loop proves presence, not the order
    // of the parts among themselves.
    for (const std::string& sPart : std::vector<std::string>{
             "  |    public exponent: 65537\n  |  ]\n  |  Validity: [\n  |    From: ",
             "  |  Issuer: CN=Norvex Test Root CA\n  |  SerialNumber: " +
                 [&] {
                     std::string sSerial = TestPki::get().serial("good");
                     // The description prints the serial number in lower-case hex. The cast to
                     // unsigned char is needed because std::tolower is undefined for negative
                     // values other than EOF.
                     for (char& ch : sSerial)
                         ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                     return sSerial;
                 }() +
                 "\n",
             "  |  SubjectKeyId:   ",
             "  |  AuthorityKeyId: ",
             "  |  BasicConstraints: [\n  |    IsCA: false\n  |    MaxPathLen: -1\n  |    "
             "MaxPathLenZero: false\n  |  ]\n",
             "  |  DNSNames: [\n  |    localhost\n  |  ]\n",
             "  |  EmailAddresses: not present\n",
             "  |  IPAddresses: [\n  |    127.0.0.1\n  |  ]\n",
             "  |  URIs: not present\n",
             "  |  OCSPServer: [\n  |    http://127.0.0.1:" + sPort + "/ocsp\n  |  ]\n",
             "  |  CRLDistributionPoints: [\n  |    http://127.0.0.1:" + sPort +
                 "/root.crl\n  |  ]\n",
             "  |  PolicyIdentifiers: not present\n  |  PermittedDNSDomainsCritical: false\n"
             "  |  PermittedDNSDomains: not present\n  |  ExcludedDNSDomains: not present\n",
             "  |  ExcludedURIDomains: not present\n  |  Extensions: [\n",
             "  |    2.5.29.15 CertificateExtension-KeyUsage Critical [\n  |      00000000  03 02 "
             "05 a0 ",
             "  |    2.5.29.17 CertificateExtension-SubjectAlternativeName [\n",
             "  |    1.3.6.1.5.5.7.1.1 PKIX-AuthInfoAccess [\n",
             "  |  SignatureAlgorithm: ecdsa-with-SHA256\n  |  Signature: [\n  |    00000000  30 ",
         }) {
        EXPECT_NE(s.find(sPart), std::string::npos) << sPart << "\n" << s;
    }
    // Every line but the separators continues the bar column.
    size_t uLines = 0;
    // The last line has no newline, so its end is set to the text's size; u then becomes size + 1
    // and the loop stops.
    for (size_t u = 0, e; u < s.size(); u = e + 1) {
        e = s.find('\n', u);
        if (e == std::string::npos) e = s.size();
        const std::string sLine = s.substr(u, e - u);
        if (sLine != sSep) {
            EXPECT_EQ(sLine.rfind("  |  ", 0), 0u) << sLine;
        }
        ++uLines;
    }
    // Keeps the line check from passing on a text that is nearly empty or was not split into
    // lines.
    EXPECT_GT(uLines, 40u);
}

TEST_F(CertDescription, ValidityLinesOfTheDescription) {
    const std::string s = formatCert(cert("expired").get());
    EXPECT_NE(s.find("  |  Validity: [\n  |    From: Wed Jan 01 00:00:00 UTC 2020\n"
                     "  |    To:   Sat Feb 01 00:00:00 UTC 2020\n  |  ]\n"),
              std::string::npos)
        << s;
}

TEST_F(CertDescription, PeerCertificateSummary) {
    const Certificate c = cert("good");
    // Taken once and passed in, so both summaries judge validity at the same moment.
    const WallTime tNow = wallNow();
    const std::string s = formatPeerCertSummary(c.get(), 1, 2, tNow);
    const std::string sHead =
        "state.PeerCertificates 1 of 2 which is the peer certificate\n  Certificate date range "
        "is " +
        formatDateRange(c.get()) +
        "\n  Certificate is valid\n  Certificate purpose is DigitalSignature(0), "
        "KeyEncipherment(2)\n  Subject Distinguished Name (DN) is CN=localhost\n  Subject Common "
        "Name (CN) is localhost\n  Subject Alternative Names (SANs) are localhost, 127.0.0.1\n";
    // Full equality: the description follows the summary's head directly, with nothing between or
    // after.
    EXPECT_EQ(s, sHead + formatCert(c.get()));
    // Only certificate 1 is called the peer certificate; the newline right after "2 of 2" proves
    // that the addition is absent here.
    EXPECT_EQ(
        formatPeerCertSummary(c.get(), 2, 2, tNow).rfind("state.PeerCertificates 2 of 2\n", 0), 0u);
}

}  // namespace
}  // namespace norvex

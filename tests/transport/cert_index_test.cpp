// The CA file reader (transport/CertIndex) beside OpenSSL's: which blocks
// give certificates, how subject names are keyed for the look-ups, and what
// a verification's look-ups parse and free.
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/x509.h>

#include <atomic>
#include <map>
#include <thread>

#include "base/ForkGate.h"
#include "support/BulkCAFile.h"
#include "support/CertFixtures.h"
#include "support/Eventually.h"
#include "support/TestPki.h"
#include "transport/CertIndex.h"
#include "transport/CertVerify.h"
#include "verify_support.h"

namespace norvex {
namespace cert_index_test {
namespace {

using test::attribute;
using test::cnName;
using test::joined;
using test::linesOf;
using test::nameOf;
using test::OID_CN;
using test::OID_O;
using test::rdnOf;

// Two self-signed CAs, "A" and "B", in PEM.
struct TwoCAs {
    test::KeyPtr pKey = test::newKey();
    test::X509Ptr a, b;
    std::string sA, sB;
    TwoCAs() {
        for (auto [pCert, psPEM, sName] : {std::tuple{&a, &sA, "Norvex reader CA A"},
                                           std::tuple{&b, &sB, "Norvex reader CA B"}}) {
            const std::string sDN = cnName(test::utf8(sName));
            *pCert = test::makeCert(test::caSpec(sDN, pKey.get()));
            *psPEM = test::pemOf(pCert->get());
        }
    }
    // "A", "B" or "?" for each certificate's DER.
    std::vector<std::string> labels(const std::vector<std::string>& asDER) const {
        std::vector<std::string> as;
        for (const std::string& s : asDER)
            as.push_back(s == test::derOfCert(a.get())   ? "A"
                         : s == test::derOfCert(b.get()) ? "B"
                                                         : "?");
        return as;
    }
};

// The library's certificates of a text, by their DER.
std::vector<std::string> libraryReads(const std::string& sText) {
    std::vector<std::string> as;
    for (const Certificate& cert : test::certificatesOfPEM(sText))
        as.push_back(test::derOfCert(cert.get()));
    return as;
}

// A CA file of one certificate block, CA A's changed in one way, as
// OpenSSL's loader reads a file (PEM_X509_INFO_read_bio, what `openssl
// verify -CAfile` reads): the certificate where it reads the block, none
// where it gives up on the file. The library reads the same; and beside an
// intact block after it (CA B), where OpenSSL gives up on the whole file,
// the library skips the block and reads B.
TEST(CertIndex, BlocksAreReadAsOpenSSLReadsThem) {
    const TwoCAs cas;
    const std::vector<std::string> L = linesOf(cas.sA);  // BEGIN, body, END
    ASSERT_GE(L.size(), 5u);
    const size_t END = L.size() - 1;
    auto with = [&](size_t uAt, const std::string& sLine) {
        std::vector<std::string> as = L;
        as.insert(as.begin() + long(uAt), sLine);
        return joined(as);
    };
    auto changed = [&](size_t uAt, const std::function<std::string(std::string)>& fn) {
        std::vector<std::string> as = L;
        as[uAt] = fn(as[uAt]);
        return joined(as);
    };
    auto inside = [](std::string_view sAdd) {
        return [sAdd = std::string(sAdd)](std::string s) { return s.insert(10, sAdd); };
    };
    auto atEnd = [](std::string_view sAdd) {
        return [sAdd = std::string(sAdd)](std::string s) { return s + sAdd; };
    };
    std::string sOneLine;
    for (size_t i = 1; i < END; ++i) sOneLine += L[i];
    struct Row {
        const char* sWhat;
        std::string sText;
        bool bRead;  // OpenSSL reads A from it
    };
    const std::string NUL(1, '\0');
    const Row rows[] = {
        {"as written", cas.sA, true},
        {"CRLF line ends", joined(L, "\r\n"), true},
        {"X509 CERTIFICATE",
         joined({"-----BEGIN X509 CERTIFICATE-----"}) +
             joined({L.begin() + 1, L.begin() + long(END)}) + "-----END X509 CERTIFICATE-----\n",
         true},
        {"the body on one line", joined({L[0], sOneLine, L[END]}), true},
        // A blank line ends a PEM header: only as the body's first is the
        // header empty, and then the lines after it must be of 64
        // characters but the last.
        {"a blank line as the body's first", with(1, ""), true},
        {"a blank line as its second", with(2, ""), false},
        {"a blank line before the end line", with(END, ""), false},
        {"two blank lines first", with(1, "").insert(L[0].size() + 1, "\n"), false},
        {"a blank line first, then the body on one line", joined({L[0], "", sOneLine, L[END]}),
         false},
        {"a line of spaces", with(2, "   "), false},
        {"a line of a vertical tab", with(2, "\v"), false},
        {"a line of a form feed", with(2, "\f"), false},
        {"a line of a vertical tab as the body's first", with(1, "\v"), true},
        {"a vertical tab inside a line", changed(2, inside("\v")), false},
        {"a form feed inside a line", changed(2, inside("\f")), false},
        {"a vertical tab at a line's end", changed(2, atEnd("\v")), true},
        {"a NUL inside a line", changed(2, inside(NUL)), false},
        {"a NUL at a line's end", changed(2, atEnd(NUL)), true},
        {"a line that begins with a NUL", changed(2, [&](std::string s) { return NUL + s; }),
         false},
        {"spaces, a tab and a CR inside lines", changed(2, inside(" \t\r ")), true},
        {"a byte over 0x7f inside a line", changed(2, inside("\xc3\xa9")), false},
        {"bytes over 0x7f at a line's end", changed(2, atEnd("\xc3\xa9")), true},
        {"a colon in a line", changed(2, inside(":")), false},
        {"a PEM header",
         with(1,
              "Proc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00112233445566778899AABBCCDDEEFF\n"),
         false},
        {"a character left out", changed(2, [](std::string s) { return s.erase(5, 1); }), false},
        {"a padding character inside", changed(2, inside("=")), false},
        {"a character outside the alphabet", changed(2, inside("!")), false},
        // A "-" ends the base64: what follows is not read.
        {"text after a dash after the base64", with(END, "-- the rest is not read"), true},
        {"an end line of another type",
         changed(END, [](std::string) { return std::string("-----END X509 CRL-----"); }), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.sWhat);
        const std::string sPath = test::TestPki::get().path("reader-block.pem");
        ASSERT_TRUE(test::writeFile(sPath, row.sText));
        const auto openssl = test::openSSLReadsCAFile(sPath);
        EXPECT_EQ(openssl.has_value(), row.bRead);
        const std::vector<std::string> asOurs = cas.labels(libraryReads(row.sText));
        EXPECT_EQ(asOurs, row.bRead ? std::vector<std::string>{"A"} : std::vector<std::string>{});
        if (openssl) {
            EXPECT_EQ(asOurs, cas.labels(*openssl));
        }
        // An intact block after it.
        ASSERT_TRUE(test::writeFile(sPath, row.sText + cas.sB));
        const auto opensslBeside = test::openSSLReadsCAFile(sPath);
        EXPECT_EQ(opensslBeside.has_value(), row.bRead);
        const std::vector<std::string> asBeside = cas.labels(libraryReads(row.sText + cas.sB));
        const std::vector<std::string> asAfter =
            row.bRead ? std::vector<std::string>{"A", "B"} : std::vector<std::string>{"B"};
        EXPECT_EQ(asBeside, asAfter);
        if (opensslBeside) {
            EXPECT_EQ(asBeside, cas.labels(*opensslBeside));
        }
    }
}

// Where OpenSSL's loader finds the blocks of a file, it finds the same
// certificates as the library: a UTF-8 byte order mark is dropped at the
// start of each search for a BEGIN line (so `cat a.pem b.pem` of files that
// begin with one keeps both), and nowhere else; a BEGIN line before a
// block's end line cuts the block's base64 short (the block before it is
// read, the one after it is none); lines of at most 254 bytes; a line that
// begins with a NUL ends the file.
TEST(CertIndex, JoinedFilesAreReadAsOpenSSLReadsThem) {
    const TwoCAs cas;
    const std::string BOM = "\xef\xbb\xbf";
    std::string sANoEnd = cas.sA;
    sANoEnd.erase(sANoEnd.rfind("-----END"));
    struct Row {
        const char* sWhat;
        std::string sText;
        std::vector<std::string> asRead;
    };
    const Row rows[] = {
        {"two files joined", cas.sA + cas.sB, {"A", "B"}},
        {"the second file begins with a byte order mark", cas.sA + BOM + cas.sB, {"A", "B"}},
        {"both begin with one", BOM + cas.sA + BOM + cas.sB, {"A", "B"}},
        {"a mark after a blank line", cas.sA + "\n" + BOM + cas.sB, {"A"}},
        {"two marks", cas.sA + BOM + BOM + cas.sB, {"A"}},
        {"a mark before a line of text", cas.sA + BOM + "text\n" + cas.sB, {"A", "B"}},
        {"the first's end line left out", sANoEnd + cas.sB, {"A"}},
        {"the second 254 bytes into a line", cas.sA + std::string(254, 'x') + cas.sB, {"A", "B"}},
        {"the second 200 bytes into a line", cas.sA + std::string(200, 'x') + cas.sB, {"A"}},
        {"a line that begins with a NUL between",
         cas.sA + std::string(1, '\0') + "text\n" + cas.sB,
         {"A"}},
        {"a NUL inside a line of text between",
         cas.sA + "te" + std::string(1, '\0') + "xt\n" + cas.sB,
         {"A", "B"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.sWhat);
        const std::string sPath = test::TestPki::get().path("reader-joined.pem");
        ASSERT_TRUE(test::writeFile(sPath, row.sText));
        const auto openssl = test::openSSLReadsCAFile(sPath);
        ASSERT_TRUE(openssl.has_value());
        EXPECT_EQ(cas.labels(*openssl), row.asRead);
        EXPECT_EQ(cas.labels(libraryReads(row.sText)), row.asRead);
        // Read into an index as a CA file is.
        CertIndex index;
        auto nCerts = index.addPEM(row.sText, {});
        ASSERT_TRUE(nCerts.ok());
        EXPECT_EQ(*nCerts, row.asRead.size());
    }
}

// Names that X509_NAME_cmp finds equal have keys that find each other (equal,
// or one of them unkeyed: a candidate of every name), however their DER
// differs: an empty RDN, a constructed string, ASCII case, string types,
// spaces, the order of an RDN's attributes. And a chain through a root
// whose subject is written one way to a server certificate whose issuer is
// written the other is built as OpenSSL builds it.
struct NamePair {
    const char* sWhat;
    std::string sA, sB;
    bool bEqual;  // for X509_NAME_cmp
};
std::vector<NamePair> namePairs() {
    using test::bmp;
    using test::ia5;
    using test::printable;
    using test::utf8;
    const std::string cn = attribute(OID_CN, utf8("Norvex Name Root"));
    const std::string o = attribute(OID_O, utf8("Norvex"));
    const std::string EMPTY = rdnOf({});
    return {
        {"the same", cnName(utf8("Norvex Name Root")), cnName(utf8("Norvex Name Root")), true},
        {"an empty RDN after", cnName(utf8("Norvex Name Root")), nameOf({rdnOf({cn}), EMPTY}),
         true},
        {"an empty RDN between", nameOf({rdnOf({o}), rdnOf({cn})}),
         nameOf({rdnOf({o}), EMPTY, rdnOf({cn})}), true},
        {"an empty RDN alone", nameOf({}), nameOf({EMPTY}), true},
        {"a constructed UTF8String", cnName(utf8("Norvex Name Root")),
         cnName(test::constructedUTF8("Norvex ", "Name Root")), true},
        {"ASCII case", cnName(utf8("Norvex Name Root")), cnName(utf8("NORVEX name ROOT")), true},
        {"PrintableString", cnName(utf8("Norvex Name Root")), cnName(printable("Norvex Name Root")),
         true},
        {"IA5String", cnName(printable("Norvex Name Root")), cnName(ia5("Norvex Name Root")), true},
        {"BMPString", cnName(utf8("Norvex Name Root")), cnName(bmp("Norvex Name Root")), true},
        {"spaces around and inside", cnName(utf8("Norvex Name Root")),
         cnName(utf8("  Norvex   Name \t Root ")), true},
        {"an RDN's attributes in another order", nameOf({rdnOf({o, cn})}), nameOf({rdnOf({cn, o})}),
         true},
        {"two RDNs in another order", nameOf({rdnOf({o}), rdnOf({cn})}),
         nameOf({rdnOf({cn}), rdnOf({o})}), false},
        {"two RDNs or one", nameOf({rdnOf({o}), rdnOf({cn})}), nameOf({rdnOf({o, cn})}), false},
        {"another name", cnName(utf8("Norvex Name Root")), cnName(utf8("Norvex Name Roots")),
         false},
    };
}

TEST(CertIndex, NamesOpenSSLFindsEqualShareAKey) {
    for (const NamePair& pair : namePairs()) {
        SCOPED_TRACE(pair.sWhat);
        X509_NAME* pA = test::parseName(pair.sA);
        X509_NAME* pB = test::parseName(pair.sB);
        ASSERT_TRUE(pA && pB);
        EXPECT_EQ(X509_NAME_cmp(pA, pB) == 0, pair.bEqual);
        X509_NAME_free(pA);
        X509_NAME_free(pB);
        auto key = [](const std::string& s) {
            return nameKeyOfDER({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
        };
        const auto keyA = key(pair.sA), keyB = key(pair.sB);
        if (pair.bEqual) {
            EXPECT_TRUE(!keyA || !keyB || *keyA == *keyB);
        } else {
            // Names the walk reads and OpenSSL tells apart: keys of their own.
            EXPECT_TRUE(keyA && keyB && *keyA != *keyB);
        }
    }
}

// What OpenSSL's verification makes of a trusted list and a certificate,
// as the check asks it: the first error's code, or 0 for a chain.
int openSSLVerdict(X509* pRoot, X509* pLeaf) {
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    STACK_OF(X509)* pTrusted = sk_X509_new_null();
    sk_X509_push(pTrusted, pRoot);
    X509_STORE_CTX_init(ctx, nullptr, pLeaf, nullptr);
    X509_STORE_CTX_set0_trusted_stack(ctx, pTrusted);
    X509_VERIFY_PARAM_set_purpose(X509_STORE_CTX_get0_param(ctx), X509_PURPOSE_SSL_SERVER);
    X509_VERIFY_PARAM_set_trust(X509_STORE_CTX_get0_param(ctx), X509_TRUST_SSL_SERVER);
    const int nError = X509_verify_cert(ctx) == 1 ? 0 : X509_STORE_CTX_get_error(ctx);
    X509_STORE_CTX_free(ctx);
    sk_X509_free(pTrusted);
    ERR_clear_error();
    return nError;
}

TEST(CertIndex, AChainFindsARootWhateverWayItsNameIsWritten) {
    const test::KeyPtr pRootKey = test::newKey(), pLeafKey = test::newKey();
    for (const NamePair& pair : namePairs()) {
        for (bool bSwap : {false, true}) {
            SCOPED_TRACE(std::string(pair.sWhat) + (bSwap ? ", the other way" : ""));
            const std::string& sSubject = bSwap ? pair.sB : pair.sA;
            const std::string& sIssuer = bSwap ? pair.sA : pair.sB;
            const test::X509Ptr root = test::makeCert(test::caSpec(sSubject, pRootKey.get()));
            const test::X509Ptr leaf = test::makeCert(test::issuedSpec(
                cnName(test::utf8("localhost")), sIssuer, pLeafKey.get(), pRootKey.get(), 2));
            ASSERT_TRUE(root && leaf);
            const int nOpenSSL = openSSLVerdict(root.get(), leaf.get());
            EXPECT_EQ(nOpenSSL == 0, pair.bEqual) << X509_verify_cert_error_string(nOpenSSL);
            CertPool pool;
            ASSERT_TRUE(pool.index.addPEM(test::pemOf(root.get()), {}).ok());
            const ServerCertProblems p =
                getServerCertProblems(&pool, {shareCertificate(leaf.get())});
            EXPECT_EQ(p.chains.size(), pair.bEqual ? 1u : 0u) << test::errorTexts(p.errs);
        }
    }
}

// A certificate a verification met is not parsed again when met again: the
// look-ups offer the same certificate, however often the name is sought.
TEST(CertIndex, ACertificateIsParsedOnceWhereverItIsMet) {
    const test::BulkCAFile same(40, test::BulkCAFile::Names::Same);
    CertIndex index;
    ASSERT_TRUE(index.addPEM(same.pem(), {}).ok());
    const Certificate server = adoptCertificate(same.server(0));
    MetCertificates met(index);
    std::vector<std::vector<X509*>> aMet(3);
    for (std::vector<X509*>& seen : aMet) {
        ASSERT_TRUE(met.forEachOfName(X509_get_issuer_name(server.get()), {},
                                      [&](X509* p) {
                                          seen.push_back(p);
                                          return false;
                                      })
                        .ok());
    }
    ASSERT_EQ(aMet[0].size(), 40u);
    EXPECT_EQ(aMet[1], aMet[0]);
    EXPECT_EQ(aMet[2], aMet[0]);
    // The first only, then all: the first is the one met before.
    X509* pFirst = nullptr;
    MetCertificates again(index);
    ASSERT_TRUE(again
                    .forEachOfName(X509_get_issuer_name(server.get()), {},
                                   [&](X509* p) {
                                       pFirst = p;
                                       return true;
                                   })
                    .ok());
    std::vector<X509*> all;
    ASSERT_TRUE(again
                    .forEachOfName(X509_get_issuer_name(server.get()), {},
                                   [&](X509* p) {
                                       all.push_back(p);
                                       return false;
                                   })
                    .ok());
    ASSERT_EQ(all.size(), 40u);
    EXPECT_EQ(all[0], pFirst);
}

// Certificates freed anywhere in the process while a test counts.
std::atomic<int> g_nFreed{0};
std::atomic<bool> g_bCounting{false};
std::atomic<bool> g_bHoldFirst{false};
void countFree(void*, void*, CRYPTO_EX_DATA*, int, long, void*) {
    if (!g_bCounting) return;
    // The first: held inside its section until a fork is being prepared.
    if (g_nFreed++ == 0 && g_bHoldFirst) {
        while (!forkGateClosed()) std::this_thread::yield();
    }
}

// A verification's certificates are freed sixteen at a time, each sixteen
// in a section of its own, outside the caller's: a fork being prepared as
// the freeing begins waits for the first sixteen (or a few more sixteens,
// where the fork's handlers open the gate again for a moment on a busy
// machine), never for the 3000 a verification met.
TEST(CertIndex, AVerificationsCertificatesAreFreedSixteenAtATime) {
    static const int s_nIndex =
        CRYPTO_get_ex_new_index(CRYPTO_EX_INDEX_X509, 0, nullptr, nullptr, nullptr, countFree);
    ASSERT_GE(s_nIndex, 0);
    const test::BulkCAFile same(3000, test::BulkCAFile::Names::Same);
    CertIndex index;
    ASSERT_TRUE(index.addPEM(same.pem(), {}).ok());
    const Certificate server = adoptCertificate(same.server(0));
    auto pMet = std::make_unique<MetCertificates>(index);
    int nMet = 0;
    ASSERT_TRUE(pMet->forEachOfName(X509_get_issuer_name(server.get()), {},
                                    [&](X509*) {
                                        ++nMet;
                                        return false;
                                    })
                    .ok());
    ASSERT_EQ(nMet, 3000);
    g_nFreed = 0;
    g_bHoldFirst = true;
    g_bCounting = true;
    // Freed from inside a section, as the check frees them.
    std::thread freeing([&] {
        ForkSafeSection section;
        pMet.reset();
    });
    ASSERT_TRUE(test::eventually([] { return g_nFreed.load() > 0; }));
    closeGateAndLockForFork();
    const int nAtFork = g_nFreed;
    unlockAndOpenGateAfterFork();
    freeing.join();
    g_bCounting = false;
    g_bHoldFirst = false;
    EXPECT_TRUE(nAtFork % 16 == 0 && nAtFork < 3000) << nAtFork;
    EXPECT_EQ(g_nFreed, 3000);
}

}  // namespace
}  // namespace cert_index_test
}  // namespace norvex

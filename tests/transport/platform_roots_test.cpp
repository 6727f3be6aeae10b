// The process's reading of the platform's roots, cut short by connects'
// bounds: the furthest reading is kept whatever order the readings share
// theirs in, and a file is said to hold no certificate only where every
// block of it was counted, as OpenSSL's loader finds it.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/BulkCAFile.h"
#include "support/TestPki.h"
#include "transport/PlatformRoots.h"
#include "transport/verify_support.h"

namespace norvex {

// Named: the tests of this folder are built as one unit.
namespace platform_roots {

// A block that is no certificate, of a type OpenSSL's loader passes over.
const std::string NOTE_BLOCK = "-----BEGIN NOTE-----\nAAAA\n-----END NOTE-----\n";

// How many certificates OpenSSL's loader takes from the file (its default
// paths' loader, X509_load_cert_crl_file; 0 where it finds none).
int openSSLCertificates(const std::string& sPath) {
    X509_STORE* pStore = X509_STORE_new();
    X509_LOOKUP* pLookup = pStore ? X509_STORE_add_lookup(pStore, X509_LOOKUP_file()) : nullptr;
    const int n = pLookup ? X509_load_cert_crl_file(pLookup, sPath.c_str(), X509_FILETYPE_PEM) : 0;
    X509_STORE_free(pStore);
    ERR_clear_error();
    return n;
}

class PlatformRoots : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(test::TestPki::get().ok()) << test::TestPki::get().error();
    }
    static std::string path(const std::string& sName) {
        return test::TestPki::get().dir() + "/platform-" + sName;
    }
};

}  // namespace platform_roots

using platform_roots::NOTE_BLOCK;
using platform_roots::openSSLCertificates;
using platform_roots::PlatformRoots;

// Two readings at once, as two connects read: the one that began first is
// cut after one piece, but only after the other, begun later, was cut after
// forty and shared its reading. The process keeps the further one: the next
// reading goes on from block 640 of the 1,000 (23 pieces of 16), not from
// block 16 (62 pieces).
TEST_F(PlatformRoots, TheFurthestReadingIsKept) {
    const std::string sBulk = path("furthest.pem");
    ASSERT_TRUE(test::BulkCAFile(1000, test::BulkCAFile::Names::Distinct).write(sBulk));
    PlatformRootsReading roots([&] { return std::vector<std::string>{sBulk}; });
    std::mutex mutex;
    std::condition_variable cv;
    bool bFirstRead = false;
    bool bFurtherShared = false;
    auto [ctxFirst, cancelFirst] = Context::background().withCancel();
    Error errFirst;
    std::thread first([&, &ctxFirst = ctxFirst, &cancelFirst = cancelFirst] {
        // Its first piece read, it waits for the other's to be shared, then
        // ends.
        const PieceBound bound{&ctxFirst, [&] {
                                   std::unique_lock lock(mutex);
                                   bFirstRead = true;
                                   cv.notify_all();
                                   cv.wait_for(lock, std::chrono::seconds(60),
                                               [&] { return bFurtherShared; });
                                   cancelFirst();
                               }};
        auto r = roots.roots(bound);
        errFirst = r.ok() ? Error() : r.error();
    });
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return bFirstRead; }));
    }
    auto [ctx, cancel] = Context::background().withCancel();
    int nPieces = 0;
    auto further = roots.roots({&ctx, [&, &cancel = cancel] {
                                    if (++nPieces == 40) cancel();
                                }});
    EXPECT_FALSE(further.ok());
    {
        std::lock_guard lock(mutex);
        bFurtherShared = true;
        cv.notify_all();
    }
    first.join();
    EXPECT_TRUE(errFirst.is(ErrorKind::Cancelled)) << errFirst.text();
    int nRest = 0;
    auto whole = roots.roots({nullptr, [&] { ++nRest; }});
    ASSERT_TRUE(whole.ok()) << whole.error().text();
    EXPECT_EQ((*whole)->index.size(), 1000u);
    EXPECT_EQ(nRest, 23);
}

// A file whose reading a bound cut short is said to hold no certificate
// only where it holds none, as OpenSSL's loader finds: 20 certificates then
// 20 other blocks, cut after the second piece (the last certificates read
// there) and read on, hold certificates; 40 other blocks cut after the
// first hold none, and the roots then hold none, with that text.
TEST_F(PlatformRoots, AFileCutShortHoldsNoCertificateOnlyWhereItHoldsNone) {
    const test::BulkCAFile bulk(20, test::BulkCAFile::Names::Distinct);
    std::string sNotes;
    for (int i = 0; i < 20; ++i) sNotes += NOTE_BLOCK;
    struct Case {
        const char* sName;
        std::string sText;
        int nCutAfter;
        bool bHoldsNone;
    };
    const Case cases[] = {
        {"certificates-then-notes", bulk.pem() + sNotes, 2, false},
        {"notes", sNotes + sNotes, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sName);
        const std::string sPath = path(std::string(c.sName) + ".pem");
        test::writeText(sPath, c.sText);
        EXPECT_EQ(openSSLCertificates(sPath) == 0, c.bHoldsNone);
        PlatformRootsReading roots([&] { return std::vector<std::string>{sPath}; });
        auto [ctx, cancel] = Context::background().withCancel();
        int nPieces = 0;
        auto cut = roots.roots({&ctx, [&, &cancel = cancel] {
                                    if (++nPieces == c.nCutAfter) cancel();
                                }});
        ASSERT_FALSE(cut.ok());
        auto whole = roots.roots({});
        ASSERT_TRUE(whole.ok()) << whole.error().text();
        const std::vector<std::string> asHoldsNone = {"Unable to read PEM file " + sPath};
        EXPECT_EQ(test::messages((*whole)->errs),
                  c.bHoldsNone ? asHoldsNone : std::vector<std::string>{});
        const Error errEmpty = (*whole)->emptiness();
        if (c.bHoldsNone) {
            EXPECT_EQ(
                test::message(errEmpty),
                "x509: the platform's trusted roots hold no certificate (files [" + sPath + "])");
            for (const std::string& sCause :
                 {"\nCaused by Unable to read PEM file " + sPath,
                  std::string("\nCaused by the file holds no certificate")})
                EXPECT_NE(errEmpty.text().find(sCause), std::string::npos) << errEmpty.text();
        } else {
            EXPECT_TRUE(errEmpty.ok()) << errEmpty.text();
            EXPECT_EQ((*whole)->index.size(), 20u);
        }
    }
}

}  // namespace norvex

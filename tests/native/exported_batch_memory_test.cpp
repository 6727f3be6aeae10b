// What a plain batch holds above its caller's buffer, through goCreateRows
// as a wrapper calls it: a buffer whose first row is short and whose later
// rows are long is refused without being decoded whole (the process's peak
// resident memory during the call, against the peer program, a process of
// its own), and values that grow a thousandfold as they are converted are
// held a segment at a time (the heap in use as each segment arrives at the
// peer, the calling thread then waiting for its reply).
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "exported_support.h"
#include "support/PeerProgram.h"
#include "support/TaggedRows.h"
#include "wire/ParcelFlavors.h"

// g++ says a sanitizer replaces the heap one way, clang another.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define NORVEX_SANITIZER_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define NORVEX_SANITIZER_HEAP 1
#endif
#endif

#ifdef NORVEX_SANITIZER_HEAP
// The sanitizer runtime's count of the bytes its heap holds in use.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

namespace tp = norvex::testpeer;
using norvex::test::putTaggedText;
using norvex::test::take;
using Bytes = std::vector<uint8_t>;

// A field of the process's status in kB: "VmRSS:" what is resident now,
// "VmHWM:" the peak since the last resetPeak.
long statusKb(const std::string& sField) {
    std::ifstream f("/proc/self/status");
    std::string s;
    while (std::getline(f, s)) {
        if (s.rfind(sField, 0) == 0) return std::atol(s.c_str() + sField.size());
    }
    return 0;
}
// The peak starts again from what is resident now.
bool resetPeak() { return bool(std::ofstream("/proc/self/clear_refs") << "5"); }

// The bytes the heap holds in use: a sanitizer's own count where one
// replaces the C library's heap (freed blocks wait there before reuse, so
// resident memory says little); else the C library's main heap, the calling
// thread's.
size_t heapInUse() {
#ifdef NORVEX_SANITIZER_HEAP
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 mi = ::mallinfo2();
    return mi.uordblks + mi.hblkhd;
#endif
}

class ExportedBatchMemory : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(norvex::test::lib(), nullptr) << ::dlerror();
        ASSERT_GT(m_peer.port(), 0);
        const std::string s = "{\"host\":\"127.0.0.1\",\"dbs_port\":\"" +
                              std::to_string(m_peer.port()) +
                              "\",\"sslmode\":\"DISABLE\",\"cop\":\"false\",\"user\":\"client\","
                              "\"password\":\"client-pw\"}";
        m_uConn = norvex::test::connectWith(s);
        ASSERT_NE(m_uConn, 0u);
        // A table of its own: the peer program's database is one for all.
        m_sTable = "t" + std::to_string(::getpid()) + "_" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name();
    }
    void TearDown() override {
        if (m_uConn) {
            EXPECT_EQ(norvex::test::closeConnection(m_uConn), "");
        }
    }

    // Runs sText; its error text and its activity count.
    std::pair<std::string, unsigned long long> run(const std::string& sText,
                                                   const Bytes& bind = {'Z'}) {
        auto [sError, uRows] = norvex::test::createRows(m_uConn, sText, bind);
        unsigned long long uCount = 0;
        if (uRows && sError.empty()) {
            char* pcError = nullptr;
            LIBFN(goResultMetaData)
            (0, uRows, &pcError, &uCount, nullptr, nullptr, nullptr, nullptr);
            EXPECT_EQ(take(pcError), "");
            LIBFN(goCloseRows)(0, uRows, &pcError);
            EXPECT_EQ(take(pcError), "");
        }
        return {sError, uCount};
    }

    // Runs sText with bind; its error text, its activity count, and the
    // call's peak growth in MB.
    struct Measured {
        std::string sError;
        unsigned long long uCount = 0;
        double dGrowthMb = 0;
    };
    Measured measure(const std::string& sText, const Bytes& bind) {
        Measured m;
        const long nBeforeKb = statusKb("VmRSS:");
        EXPECT_TRUE(resetPeak());
        std::tie(m.sError, m.uCount) = run(sText, bind);
        m.dGrowthMb = double(statusKb("VmHWM:") - nBeforeKb) / 1024;
        return m;
    }

    norvex::test::PeerProgram m_peer{std::string(NORVEX_BINARY_DIR) + "/norvex-testpeer"};
    unsigned long long m_uConn = 0;
    std::string m_sTable;
};

}  // namespace

// A first row of two values, then 2,000 rows of 1,000 NULLs (a 2 MB
// buffer): as long as the first row, the rows would decode within the
// budget; decoded, they hold some 150 MB. The plan refuses the second row
// where the caller holds it: nothing is decoded. (The error's stack lines,
// read from the library's file, take some 16 MB of the growth.)
TEST_F(ExportedBatchMemory, AShortFirstRowAboveLongRowsIsRefusedUndecoded) {
    Bytes bind;
    for (int k = 0; k < 2; ++k) norvex::test::putTaggedInteger(bind, 1);
    bind.push_back('Z');
    for (int i = 0; i < 2000; ++i) {
        bind.insert(bind.end(), 1000, 'N');
        bind.push_back('Z');
    }
    bind.push_back('Z');
    ASSERT_EQ(run("CREATE TABLE " + m_sTable + " (a INTEGER, b INTEGER)").first, "");
    const Measured m = measure("INSERT INTO " + m_sTable + " VALUES (?, ?)", bind);
    EXPECT_NE(m.sError.find("[Error 501] Batch row 1 bound parameter count 2 differs from batch "
                            "row 2 bound parameter count 1000"),
              std::string::npos)
        << m.sError.substr(0, 400);
    EXPECT_LT(m.dGrowthMb, 48.0);
    std::printf("refused: peak growth %.1f MB\n", m.dGrowthMb);
}

namespace {

// The peer in this process, its table a view whose inserts are discarded
// (the rows stored would be counted in the heap too), no message recorded.
class ExportedBatchHeap : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(norvex::test::lib(), nullptr) << ::dlerror();
        norvex::test::PeerMode mode;
        mode.bRecordMessages = false;
        norvex::Result<norvex::test::StartedPeer> started = norvex::test::startTestPeer(mode);
        ASSERT_TRUE(started.ok()) << started.error().text();
        m_peer = std::move(started).value();
        ASSERT_FALSE(m_peer.sql->exec("CREATE VIEW t AS SELECT 0 AS i, '' AS c"));
        ASSERT_FALSE(m_peer.sql->exec(
            "CREATE TRIGGER t_discard INSTEAD OF INSERT ON t BEGIN SELECT 0; END"));
    }

    norvex::test::StartedPeer m_peer;
};

}  // namespace

// 40,000 rows of (INTEGER, a 1-byte text) with the text bound as CHAR(1000)
// (a 640 KB buffer, decoded within the budget, some 7 MB decoded) in some
// 160 segments of 250 KB: converted, the texts take 40 MB; each segment's
// are let go once its reply is read, so the heap holds about one segment's
// as each arrives.
TEST_F(ExportedBatchHeap, PaddedTextsAreHeldASegmentAtATime) {
    constexpr size_t ROWS = 40000;
    Bytes bind;
    bind.reserve(ROWS * 16 + 1);
    for (size_t i = 0; i < ROWS; ++i) {
        norvex::test::putTaggedInteger(bind, uint32_t(i));
        putTaggedText(bind, std::string(1, char('a' + i % 26)));
        bind.push_back('Z');
    }
    bind.push_back('Z');
    const unsigned long long uConn =
        norvex::test::connectWith(norvex::test::ConParamsJson::plain(m_peer.peer->plainPort())
                                      .logmech("NONE")
                                      .raw(",\"max_message_body\":\"256000\"")
                                      .text());
    ASSERT_NE(uConn, 0u);
    auto pnSegments = std::make_shared<std::atomic<int>>(0);
    auto puMost = std::make_shared<std::atomic<size_t>>(0);
    m_peer.peer->setHandler(
        tp::PEER_KIND_START, [inner = m_peer.sql->startHandler(), pnSegments, puMost](
                                 tp::PeerConnection& pc, const tp::PeerMessage& m) {
            if (m.findParcel(norvex::PCLINDICDATA) || m.findParcel(norvex::PCLMULTIPARTINDICDATA)) {
                ++*pnSegments;
                const size_t u = heapInUse();
                for (size_t uMost = puMost->load(); u > uMost;)
                    if (puMost->compare_exchange_weak(uMost, u)) break;
            }
            return inner(pc, m);
        });
    const size_t uBefore = heapInUse();
    const auto [sError, uRows] = norvex::test::createRows(
        uConn, "{fn norvex_parameter(2, CHAR(1000))}INSERT INTO t VALUES (?, ?)", bind);
    EXPECT_EQ(sError, "");
    if (uRows) {
        char* pcError = nullptr;
        LIBFN(goCloseRows)(0, uRows, &pcError);
        EXPECT_EQ(take(pcError), "");
    }
    EXPECT_GT(pnSegments->load(), 100);
    const double dGrowthMb = double(puMost->load() - std::min(uBefore, puMost->load())) / 1048576;
    std::printf("padded: the heap at most %.1f MB above its size before the call\n", dGrowthMb);
    // The decoded rows (some 7 MB) are in the heap: the count sees them.
    EXPECT_GT(dGrowthMb, 4.0);
    EXPECT_LT(dGrowthMb, 24.0);
    EXPECT_EQ(norvex::test::closeConnection(uConn), "");
}

// A batch of many segments through the exported functions, as a wrapper
// sends it: every widening a batch's plan decides survives the cut into
// segments (each converted as it is sent), an error that only the last row
// shows is refused before any row is sent, a cancel during the third
// segment leaves the rows of the segments before it stored and lists the
// rest, and a connection lost at the first segment returns without reading
// the later rows again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "exported_support.h"
#include "support/CaptureStdout.h"
#include "support/TaggedRows.h"
#include "wire/ParcelFlavors.h"
#include "wire/WireProtocol.h"

namespace {

using namespace std::chrono_literals;
using norvex::test::putTaggedBE;
using norvex::test::putTaggedCounted;
using norvex::test::putTaggedInteger;
using norvex::test::putTaggedText;
using norvex::test::take;
using Bytes = std::vector<uint8_t>;
using Table = std::vector<std::vector<std::string>>;
namespace tp = norvex::testpeer;

constexpr auto SEGMENTS_WAIT_BOUND = 60s;
constexpr size_t SEGMENTS_ROWS = 2000;
// About 60 rows a request: some 35 segments.
const char* const SMALL_REQUESTS = ",\"max_message_body\":\"4000\"";
const char* const INSERT_SIX = "INSERT INTO t VALUES (?, ?, ?, ?, ?, ?)";

bool carriesRows(const tp::PeerMessage& m) {
    return m.findParcel(norvex::PCLINDICDATA) || m.findParcel(norvex::PCLMULTIPARTINDICDATA);
}

void putNull(Bytes& b) { b.push_back('N'); }
void putLong(Bytes& b, int64_t n) {
    b.push_back('L');
    putTaggedBE(b, uint64_t(n), 8);
}
void putDouble(Bytes& b, double d) {
    b.push_back('D');
    putTaggedBE(b, std::bit_cast<uint64_t>(d), 8);
}

// A REAL as SQLite writes it: 15 significant digits, ".0" after a whole
// number.
std::string sqliteReal(double d) {
    char ac[32];
    std::snprintf(ac, sizeof ac, "%.15g", d);
    std::string s = ac;
    if (s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
}

// Row i of nRows and the row the database then holds. NULLs head the first
// two columns (typed by later rows), the texts grow longer, the numbers'
// scales rise from 1 to 4, NULLs lie throughout; with iLob, row iLob's text is long enough to go as
// a deferred LOB, and every text of its column goes so too.
std::vector<std::string> putRow(Bytes& b, size_t i, size_t nRows, size_t iLob) {
    std::vector<std::string> want;
    if (i < 3) {
        putNull(b);
        want.push_back("NULL");
    } else {
        putTaggedInteger(b, uint32_t(i));
        want.push_back(std::to_string(i));
    }
    if (i < 2) {
        putNull(b);
        want.push_back("NULL");
    } else {
        const std::string s = i == iLob ? std::string(40000, 'L')
                                        : std::string(1 + i * 30 / nRows, char('a' + i % 26));
        putTaggedText(b, s);
        want.push_back(s);
    }
    if (i % 7 == 0) {
        putNull(b);
        want.push_back("NULL");
    } else {
        putLong(b, int64_t(i) * 1000003);
        want.push_back(std::to_string(int64_t(i) * 1000003));
    }
    if (i % 11 == 0) {
        putNull(b);
        want.push_back("NULL");
    } else {
        putDouble(b, double(i) / 4);
        want.push_back(sqliteReal(double(i) / 4));
    }
    if (i % 13 == 0) {
        putNull(b);
        want.push_back("NULL");
    } else {
        // A number's scale is its own: its width in the column grows.
        const std::string s = std::to_string(i) + "." + std::string(1 + i * 4 / nRows, '5');
        putTaggedCounted(b, 'M', s);
        want.push_back(sqliteReal(std::stod(s)));
    }
    if (i % 17 == 0) {
        putNull(b);
        want.push_back("NULL");
    } else {
        const std::string s = "2024-0" + std::to_string(1 + i % 9) + "-1" + std::to_string(i % 10);
        putTaggedCounted(b, 'U', s);
        want.push_back(s);
    }
    b.push_back('Z');
    return want;
}

// The caller's buffer in pages of its own, whose reads from a point on are
// counted: those pages are made unreadable, and a read of one counts it and
// makes it readable again (a page is counted once).
class countedReads {
  public:
    explicit countedReads(const Bytes& b) : m_nPage(size_t(::sysconf(_SC_PAGESIZE))) {
        m_nBytes = (b.size() + m_nPage - 1) / m_nPage * m_nPage;
        void* p =
            ::mmap(nullptr, m_nBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        m_p = p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
        if (m_p) std::copy(b.begin(), b.end(), m_p);
        s_pSelf = this;
        struct sigaction sa = {};
        sa.sa_sigaction = onFault;
        sa.sa_flags = SA_SIGINFO;
        sigemptyset(&sa.sa_mask);
        ::sigaction(SIGSEGV, &sa, &m_before);
    }
    ~countedReads() {
        ::sigaction(SIGSEGV, &m_before, nullptr);
        s_pSelf = nullptr;
        if (m_p) ::munmap(m_p, m_nBytes);
    }
    countedReads(const countedReads&) = delete;
    countedReads& operator=(const countedReads&) = delete;

    uint8_t* data() const { return m_p; }
    // From the first whole page after byte uFrom on, reads are counted.
    void countFrom(size_t uFrom) {
        const size_t uStart = (uFrom + m_nPage - 1) / m_nPage * m_nPage;
        m_uLow = reinterpret_cast<uintptr_t>(m_p) + uStart;
        m_uHigh = reinterpret_cast<uintptr_t>(m_p) + m_nBytes;
        if (uStart < m_nBytes) ::mprotect(m_p + uStart, m_nBytes - uStart, PROT_NONE);
    }
    size_t pagesCounted() const { return m_nCounted.load(); }
    size_t pagesWatched() const { return (m_uHigh - m_uLow) / m_nPage; }

  private:
    static void onFault(int nSignal, siginfo_t* pInfo, void* pContext) {
        countedReads* p = s_pSelf;
        const auto u = reinterpret_cast<uintptr_t>(pInfo->si_addr);
        if (p && u >= p->m_uLow && u < p->m_uHigh) {
            ++p->m_nCounted;
            const uintptr_t uPage = u / p->m_nPage * p->m_nPage;
            ::mprotect(reinterpret_cast<void*>(uPage), p->m_nPage, PROT_READ | PROT_WRITE);
            return;
        }
        // Any other fault is what it was without the counting.
        ::sigaction(SIGSEGV, p ? &p->m_before : nullptr, nullptr);
        (void)nSignal;
        (void)pContext;
    }

    static inline countedReads* s_pSelf = nullptr;
    const size_t m_nPage;
    size_t m_nBytes = 0;
    uint8_t* m_p = nullptr;
    std::atomic<uintptr_t> m_uLow{0}, m_uHigh{0};
    std::atomic<size_t> m_nCounted{0};
    struct sigaction m_before = {};
};

// A whole batch of nRows rows (putRow) and the rows the database then
// holds; pauRowEnd: where each row ends in the buffer.
Bytes segmentsBatch(size_t nRows, size_t iLob, Table& want,
                    std::vector<size_t>* pauRowEnd = nullptr) {
    Bytes bind;
    for (size_t i = 0; i < nRows; ++i) {
        want.push_back(putRow(bind, i, nRows, iLob));
        if (pauRowEnd) pauRowEnd->push_back(bind.size());
    }
    bind.push_back('Z');
    return bind;
}

class ExportedBatchSegments : public norvex::test::ExportedPeerTest {
  protected:
    void SetUp() override {
        ExportedPeerTest::SetUp();
        ASSERT_FALSE(m_peer.sql->exec(
            "CREATE TABLE t (i INTEGER, v VARCHAR(64000), b BIGINT, f FLOAT, d DECIMAL(18,4), "
            "dt DATE)"));
    }

    unsigned long long connect(const std::string& sExtra) {
        return norvex::test::connectWith(params().raw(sExtra).text());
    }

    Table stored() {
        auto r = m_peer.sql->query("SELECT * FROM t ORDER BY rowid");
        EXPECT_TRUE(r.ok()) << r.error().text();
        return r.ok() ? *r : Table{};
    }

    size_t dataRequests() {
        const std::vector<tp::PeerMessage> a = m_peer.peer->messages();
        return size_t(std::ranges::count_if(a, carriesRows));
    }

    // The errors listed for the batch's rows, each from its "[Version ".
    std::vector<std::string> listedErrors(unsigned long long uConn) {
        const auto [sError, uRows] = norvex::test::createRows(
            uConn, std::string("{fn norvex_nativesql}{fn norvex_get_errors}") + INSERT_SIX);
        EXPECT_EQ(sError, "");
        const std::string s = norvex::test::firstTextCell(uRows);
        char* pcError = nullptr;
        LIBFN(goCloseRows)(0, uRows, &pcError);
        take(pcError);
        return norvex::test::splitListedErrors(s);
    }
};

}  // namespace

// Every widening the plan decides, over some 35 segments, stored as sent:
// read back whole. With a text long enough for a deferred LOB late in its
// column, every text of the column goes as one (its bytes asked for by the
// server), the rows cut and sent the same way.
TEST_F(ExportedBatchSegments, ManySegmentsOfEveryWideningAreStoredWhole) {
    for (const size_t iLob : {SIZE_MAX, SEGMENTS_ROWS - 5}) {
        SCOPED_TRACE(iLob == SIZE_MAX ? "no LOB" : "a deferred LOB in row 1996");
        ASSERT_FALSE(m_peer.sql->exec("DELETE FROM t"));
        const size_t nBefore = dataRequests();
        Table want;
        const Bytes bind = segmentsBatch(SEGMENTS_ROWS, iLob, want);
        const unsigned long long uConn = connect(SMALL_REQUESTS);
        ASSERT_NE(uConn, 0u);
        const auto [sError, uRows] = norvex::test::createRows(uConn, INSERT_SIX, bind);
        ASSERT_EQ(sError, "");
        char* pcError = nullptr;
        LIBFN(goCloseRows)(0, uRows, &pcError);
        EXPECT_EQ(take(pcError), "");
        EXPECT_GT(dataRequests() - nBefore, 20u);
        const Table got = stored();
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(got[i], want[i]) << "row " << i + 1;
        EXPECT_EQ(norvex::test::closeConnection(uConn), "");
    }
}

// An error that only the last row shows is the batch's error before any
// row is sent: nothing is stored.
TEST_F(ExportedBatchSegments, AnErrorInTheLastRowIsRefusedBeforeAnyRowIsSent) {
    struct Case {
        const char* sName;
        bool bBigint;  // else the row has one value less
        std::string sWant;
    };
    const Case aCases[] = {
        {"a BIGINT below INTEGERs", true,
         "[Error 502] Batch row 2000 bound parameter 1 type BIGINT (600) differs from batch row 1 "
         "type INTEGER (496)"},
        {"a row of five values", false,
         "[Error 501] Batch row 1 bound parameter count 6 differs from batch row 2000 bound "
         "parameter count 5"},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sName);
        const size_t nBefore = dataRequests();
        Bytes bind;
        for (size_t i = 0; i + 1 < SEGMENTS_ROWS; ++i) putRow(bind, i, SEGMENTS_ROWS, SIZE_MAX);
        if (c.bBigint) {
            putLong(bind, 1);
        } else {
            putTaggedInteger(bind, 1);
        }
        for (int k = c.bBigint ? 0 : 1; k < 5; ++k) putNull(bind);
        bind.push_back('Z');
        bind.push_back('Z');
        const unsigned long long uConn = connect(SMALL_REQUESTS);
        ASSERT_NE(uConn, 0u);
        const std::string sError = norvex::test::createRows(uConn, INSERT_SIX, bind).first;
        EXPECT_NE(sError.find(c.sWant), std::string::npos) << sError;
        EXPECT_EQ(dataRequests(), nBefore);
        EXPECT_TRUE(stored().empty());
        EXPECT_EQ(norvex::test::closeConnection(uConn), "");
    }
}

// A cancel while the server holds the third segment: the two segments
// before it ran and their rows are stored; the third segment's first row on
// is listed as not executed (NORVA semantics with auto-commit on).
TEST_F(ExportedBatchSegments, ACancelDuringTheThirdSegmentKeepsTheRowsBeforeIt) {
    auto pnData = std::make_shared<std::atomic<int>>(0);
    m_peer.peer->setHandler(tp::PEER_KIND_START, [inner = m_peer.sql->startHandler(), pnData](
                                                     tp::PeerConnection& pc,
                                                     const tp::PeerMessage& m) {
        if (!carriesRows(m) || ++*pnData != 3) return inner(pc, m);
        // Not run, its answer held until the Abort, which the server answers
        // with a Failure.
        tp::Reply reply =
            tp::Reply::send(pc.response(m, {tp::peerFailureParcel(9, 1, 2646, "never answered")}));
        reply.durDelay = 60s;
        return reply;
    });
    m_peer.peer->setHandler(
        norvex::MESSAGE_KIND_ABORT, [](tp::PeerConnection& pc, const tp::PeerMessage& m) {
            return tp::Reply::send(
                pc.response(m, {tp::peerFailureParcel(9, 1, 2646, "aborted by user")}));
        });
    Table want;
    const Bytes bind = segmentsBatch(SEGMENTS_ROWS, SIZE_MAX, want);
    const unsigned long long uConn = connect(SMALL_REQUESTS);
    ASSERT_NE(uConn, 0u);
    std::string sError;
    std::thread t([&] { sError = norvex::test::createRows(uConn, INSERT_SIX, bind).first; });
    const bool bThird = m_peer.peer->waitFor(
        [](const std::vector<tp::PeerMessage>& v) {
            return std::ranges::count_if(v, carriesRows) >= 3;
        },
        SEGMENTS_WAIT_BOUND);
    char* pcError = nullptr;
    LIBFN(goCancelRequest)(0, uConn, &pcError);
    EXPECT_EQ(take(pcError), "");
    t.join();
    ASSERT_TRUE(bThird);
    EXPECT_NE(sError.find("[Error 530]"), std::string::npos) << sError;
    // The rows of the two requests that ran, as the peer counted them.
    const std::vector<tp::PeerDataRequest> aData = m_peer.sql->dataRequests();
    ASSERT_EQ(aData.size(), 2u);
    const size_t nStored = aData[0].nRows + aData[1].nRows;
    ASSERT_GT(nStored, 2u);
    const Table got = stored();
    ASSERT_EQ(got.size(), nStored);
    for (size_t i = 0; i < nStored; ++i) ASSERT_EQ(got[i], want[i]) << "row " << i + 1;
    const std::vector<std::string> a = listedErrors(uConn);
    ASSERT_EQ(a.size(), SEGMENTS_ROWS - nStored);
    EXPECT_NE(a.front().find("Batched statement " + std::to_string(nStored + 1) + " failed"),
              std::string::npos)
        << a.front();
    EXPECT_NE(a.back().find("Batched statement " + std::to_string(SEGMENTS_ROWS) + " failed"),
              std::string::npos)
        << a.back();
    EXPECT_EQ(norvex::test::closeConnection(uConn), "");
}

// A connection lost while the first segment's answer is awaited: the call
// returns the loss without reading the later rows of the caller's buffer
// again, whatever the log mask (no DEBUG line counts the segments after the
// failed one). The later rows' pages are counted as they are read.
TEST_F(ExportedBatchSegments, ALostConnectionReadsNoLaterRow) {
    for (const char* sLog : {"", ",\"log\":\"2\""}) {
        SCOPED_TRACE(*sLog ? "DEBUG logging" : "no logging");
        // More rows than a batch decodes once (some 20 MB decoded, above
        // DECODED_BATCH_BUDGET): the segments read them where the caller
        // holds them, as a count of the rest would.
        Table want;
        std::vector<size_t> auRowEnd;
        const Bytes bind = segmentsBatch(40000, SIZE_MAX, want, &auRowEnd);
        countedReads reads(bind);
        ASSERT_NE(reads.data(), nullptr);
        // Well past the first segment's rows and the one read after them.
        const size_t uWatchedRow = 400;
        auto pnData = std::make_shared<std::atomic<int>>(0);
        m_peer.peer->setHandler(
            tp::PEER_KIND_START,
            [inner = m_peer.sql->startHandler(), pnData, &reads, uFrom = auRowEnd[uWatchedRow]](
                tp::PeerConnection& pc, const tp::PeerMessage& m) {
                if (!carriesRows(m) || ++*pnData != 1) return inner(pc, m);
                reads.countFrom(uFrom);
                return tp::Reply::close();
            });
        std::string sError;
        const std::string sOut = norvex::test::captureStdout([&] {
            const unsigned long long uConn = connect(std::string(SMALL_REQUESTS) + sLog);
            ASSERT_NE(uConn, 0u);
            char* pcError = nullptr;
            unsigned long long uRows = 0;
            LIBFN(goCreateRows)
            (0, uConn, const_cast<char*>(INSERT_SIX), bind.size(), reads.data(), &pcError, &uRows);
            sError = take(pcError);
            if (uRows) LIBFN(goCloseRows)(0, uRows, &pcError);
            take(pcError);
            norvex::test::closeConnection(uConn);
        });
        ASSERT_EQ(pnData->load(), 1);
        EXPECT_NE(sError.find("[Error 528]"), std::string::npos) << sError.substr(0, 600);
        ASSERT_GT(reads.pagesWatched(), 10u);
        EXPECT_EQ(reads.pagesCounted(), 0u);
        EXPECT_EQ(sOut.find("Batch request failed while executing segment 1 before row 1 ") !=
                      std::string::npos,
                  *sLog != 0);
    }
}

// With logging on, every value of a batch is described and writes its
// lines, alike to the value above it or not: the plan passes over a value
// alike to the last one it described only with logging off. (Values that
// need a conversion: those of a plain column are left as they are, with
// their lines, either way.)
TEST_F(ExportedBatchSegments, WithLoggingOnEveryValueIsDescribedAndLogged) {
    constexpr size_t nRows = 40;
    ASSERT_FALSE(
        m_peer.sql->exec("CREATE TABLE logged (id INTEGER, t TIMESTAMP(6), d DECIMAL(9,2))"));
    std::vector<uint8_t> bind;
    for (size_t r = 0; r < nRows; ++r) {
        putTaggedInteger(bind, uint32_t(r));
        putTaggedCounted(bind, 'X', "2024-01-31 23:59:58.250000");
        putTaggedCounted(bind, 'M', "12.50");
        bind.push_back('Z');
    }
    bind.push_back('Z');
    std::string sError;
    const std::string sOut = norvex::test::captureStdout([&] {
        const unsigned long long uConn = connect(",\"log\":\"3\"");
        ASSERT_NE(uConn, 0u);
        unsigned long long uRows = 0;
        std::tie(sError, uRows) =
            norvex::test::createRows(uConn, "INSERT INTO logged (id, t, d) VALUES (?, ?, ?)", bind);
        if (uRows) LIBFN(goCloseRows)(0, uRows, nullptr);
        norvex::test::closeConnection(uConn);
    });
    EXPECT_EQ(sError, "");
    for (size_t r = 0; r < nRows; ++r) {
        for (size_t p = 0; p < 3; ++p) {
            const std::string sEnter = "> enter setBindMetadata ";
            const std::string sWhere =
                " row=" + std::to_string(r) + " param=" + std::to_string(p) + " ";
            bool bFound = false;
            for (size_t i = sOut.find(sEnter); i != std::string::npos && !bFound;
                 i = sOut.find(sEnter, i + 1)) {
                const size_t iEnd = sOut.find('\n', i);
                bFound = sOut.substr(i, iEnd - i).find(sWhere) != std::string::npos;
            }
            EXPECT_TRUE(bFound) << "no bind metadata line for row " << r << ", parameter " << p;
        }
    }
}

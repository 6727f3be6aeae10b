// What a connection keeps for batches, seen through the exported layer's
// request operations (the shells of goCreateRows and goCloseRows) and the
// connection's own record of what it keeps: no clock, no process heap.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "PeerConfig.h"
#include "native/NatsideConnection.h"
#include "native/NatsideRows.h"
#include "native/NatsideTables.h"
#include "native/Startup.h"
#include "session/connection/NorvexConnection.h"
#include "support/KeptBatchTestAccess.h"
#include "support/PeerSession.h"
#include "support/TaggedRows.h"

namespace {

using namespace norvex;
using Bytes = std::vector<uint8_t>;

class KeptBatchStorage : public ::testing::Test {
  protected:
    void SetUp() override {
        waitForStartup();  // the driver registered, as every exported function waits for
        open({}, "");
    }
    void TearDown() override {
        if (m_uConn != 0) natside::closeConnection("goCloseConnection", 0, m_uConn, nullptr);
    }

    // A peer started in this mode and a connection to it with these further
    // parameters (each with a leading comma), in place of the ones before.
    void open(const test::PeerMode& mode, const std::string& sExtra) {
        TearDown();
        m_uConn = 0;
        Result<test::StartedPeer> started = test::startTestPeer(mode);
        ASSERT_TRUE(started.ok()) << started.error().text();
        m_peer = std::move(started).value();
        const std::string s =
            test::ConParamsJson::plain(m_peer.peer->plainPort()).logmech("NONE").raw(sExtra).text();
        char* pcError = nullptr;
        natside::createConnection("goCreateConnection", 0, "test-1.0", s.c_str(), &pcError,
                                  &m_uConn);
        ASSERT_EQ(pcError, nullptr) << takeText(pcError);
    }

    static std::string takeText(char* pc) {
        std::string s = pc ? pc : "";
        std::free(pc);
        return s;
    }

    // Runs the request and closes its rows; the error text, empty on success.
    std::string exec(const std::string& sText, const Bytes& bind = {'Z'}) {
        char* pcError = nullptr;
        unsigned long long uRows = 0;
        natside::createRows("goCreateRows", 0, m_uConn, sText.c_str(), bind.size(), bind.data(),
                            &pcError, &uRows, false);
        if (pcError) return takeText(pcError);
        natside::closeRows("goCloseRows", 0, uRows, &pcError);
        return takeText(pcError);
    }

    KeptBatchTestAccess::keptSizes kept() {
        return KeptBatchTestAccess::sizes(natside::findConnection(m_uConn)->m_con->m_keptBatch);
    }

    test::StartedPeer m_peer;
    unsigned long long m_uConn = 0;
};

}  // namespace

// Kept while batches come, of the size of the last stream of batches; gone
// at the caller's first request that binds no batch.
TEST_F(KeptBatchStorage, FollowsTheCallersBatches) {
    ASSERT_EQ(exec("CREATE TABLE k (i INTEGER, v VARCHAR(40))"), "");
    const Bytes big = test::idNameRows(20000, 20);
    const Bytes small = test::idNameRows(100, 20);
    Bytes one;
    test::putTaggedInteger(one, 1);
    test::putTaggedText(one, "one");
    one.push_back('Z');
    one.push_back('Z');
    ASSERT_EQ(exec("INSERT INTO k VALUES (?, ?)", big), "");
    const KeptBatchTestAccess::keptSizes first = kept();
    ASSERT_GT(first.nRows, 0u);
    ASSERT_GT(first.nChunks, 0u);
    ASSERT_GT(first.nMessage, 0u);
    ASSERT_GT(first.nResponse, 0u);
    ASSERT_GT(first.nParcels, 0u);
    struct Step {
        const char* sWhat;
        const Bytes* pBind;  // none: a query without bound values
        size_t nRowsKept;    // 0: none; 1: fewer than the big batch's; 2: as many
    };
    const Step aSteps[] = {
        {"a batch of the same size", &big, 2},
        {"a much smaller batch", &small, 1},
        {"a batch of the first size again", &big, 2},
        {"a request without bound values", nullptr, 0},
        {"a batch after that", &big, 2},
        {"a request of one bound row", &one, 0},
    };
    for (const Step& step : aSteps) {
        SCOPED_TRACE(step.sWhat);
        ASSERT_EQ(step.pBind ? exec("INSERT INTO k VALUES (?, ?)", *step.pBind)
                             : exec("SELECT COUNT(*) FROM k"),
                  "");
        const KeptBatchTestAccess::keptSizes now = kept();
        switch (step.nRowsKept) {
            case 0:
                EXPECT_EQ(now.total(), 0u);
                break;
            case 1:
                EXPECT_GT(now.nRows, 0u);
                EXPECT_LT(now.nRows * 4, first.nRows);
                break;
            default:
                EXPECT_EQ(now.nRows, first.nRows);
                EXPECT_EQ(now.nMessage, first.nMessage);
                break;
        }
    }
}

// Two host threads that send batches on one connection at the same time
// take turns: the bind values of each are decoded into the kept storage
// under the connection's call lock, so neither reads rows or chunks the
// other is filling (ThreadSanitizer, which runs this label, would say so).
TEST_F(KeptBatchStorage, TwoThreadsBatchingOnOneConnectionTakeTurns) {
    ASSERT_EQ(exec("CREATE TABLE k (i INTEGER, v VARCHAR(40))"), "");
    constexpr int BATCHES = 10;
    constexpr size_t ROWS = 500;
    const Bytes rows = test::idNameRows(ROWS, 30);
    std::string asErrors[2];
    {
        std::vector<std::jthread> aThreads;
        for (std::string& sErrors : asErrors) {
            aThreads.emplace_back([&] {
                for (int i = 0; i < BATCHES; ++i)
                    sErrors += exec("INSERT INTO k VALUES (?, ?)", rows);
            });
        }
    }
    EXPECT_EQ(asErrors[0], "");
    EXPECT_EQ(asErrors[1], "");
    const auto counted = m_peer.sql->query("SELECT COUNT(*), SUM(LENGTH(v)) FROM k");
    ASSERT_TRUE(counted.ok()) << counted.error().text();
    ASSERT_EQ(counted->size(), 1u);
    EXPECT_EQ((*counted)[0][0], std::to_string(2 * BATCHES * ROWS));
    EXPECT_EQ((*counted)[0][1], std::to_string(2 * BATCHES * ROWS * 30));
}

// A batch whose request message is larger than a kept message may be, on a
// server that takes such requests: the message is used once and freed.
TEST_F(KeptBatchStorage, AMessageAboveTheCapIsUsedOnce) {
    constexpr uint32_t LIMIT = 16000000;
    test::PeerMode mode;
    testpeer::PeerLimits limits;
    limits.uMaxRequestSize = LIMIT;
    mode.config.aabyParcels[0] = testpeer::defaultConfigResponseParcel(2, limits);
    mode.sqlOptions.uMaxRequestSize = LIMIT;
    ASSERT_NO_FATAL_FAILURE(open(mode, ",\"max_message_body\":\"" + std::to_string(LIMIT) + "\""));
    ASSERT_EQ(exec("CREATE TABLE k (i INTEGER, v VARCHAR(2000))"), "");
    ASSERT_EQ(exec("INSERT INTO k VALUES (?, ?)", test::idNameRows(1000, 20)), "");
    const KeptBatchTestAccess::keptSizes small = kept();
    ASSERT_GT(small.nMessage, 0u);
    // One segment of 6,000 rows of 2,000 bytes: a request of about 12 MB.
    ASSERT_EQ(exec("INSERT INTO k VALUES (?, ?)", test::idNameRows(6000, 2000)), "");
    const auto a = m_peer.sql->dataRequests();
    ASSERT_EQ(a.size(), 2u);
    ASSERT_EQ(a[1].nRows, 6000u);
    const KeptBatchTestAccess::keptSizes now = kept();
    EXPECT_GT(now.nRows, 0u);
    EXPECT_LE(now.nMessage, keptBatchStorage::MAX_KEPT_MESSAGE);
    EXPECT_LE(now.nResponse, keptBatchStorage::MAX_KEPT_MESSAGE);
    EXPECT_LE(now.nParcels, keptBatchStorage::MAX_KEPT_MESSAGE);
}

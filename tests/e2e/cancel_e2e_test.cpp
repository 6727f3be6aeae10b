// Cancels and the Abort exchange against the test peer: an Abort that is
// never answered, a statement that the Abort interrupts in the peer's SQLite,
// and the deferred LOBs that a request leaves behind.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "PeerSql.h"
#include "TestPeer.h"
#include "base/Context.h"
#include "session/connection/NorvexConnection.h"
#include "session/results/NorvexRows.h"
#include "support/PeerSession.h"

using namespace norvex;
using namespace std::chrono_literals;

namespace {

constexpr auto WAIT_BOUND = 20s;
constexpr uint8_t KIND_ABORT = 7;

bool contains(const std::string& s, const std::string& sPart) {
    return s.find(sPart) != std::string::npos;
}

std::string firstLine(const Error& err) { return err.text().substr(0, err.text().find('\n')); }

std::string requestText(const testpeer::PeerMessage& m) {
    const auto* p = m.findParcel(69);
    return p ? std::string(p->abyData.begin(), p->abyData.end()) : std::string();
}

class CancelE2E : public test::PeerSessionTest {
  protected:
    static RowsResult run(norvexConnection& con, const std::string& sSql,
                          std::vector<NamedValue> aValues = {},
                          const Context& ctx = Context::background()) {
        return newNorvexRows({&con, sSql}, ctx, std::move(aValues), true);
    }

    bool waitForRequest(const std::string& sText) {
        return m_peer->waitFor(
            [sText](const std::vector<testpeer::PeerMessage>& v) {
                for (const auto& m : v)
                    if (m.uKind == testpeer::PEER_KIND_START && requestText(m) == sText)
                        return true;
                return false;
            },
            WAIT_BOUND);
    }

    size_t registeredLobs(norvexConnection& con) {
        std::lock_guard<std::mutex> lock(con.m_mutexDeferredLobs);
        return con.m_mapDeferredLobs.size();
    }
};

}  // namespace

// The server answers neither the request nor its Abort: the request fails
// with the interrupt error, caused by the lost connection, and the connection
// has no socket left.
TEST_F(CancelE2E, AbortWithoutReplyIsTheInterruptCausedByTheLostConnection) {
    const auto silent = [](testpeer::PeerConnection&, const testpeer::PeerMessage&) {
        testpeer::Reply r;
        r.durDelay = 60s;
        r.bDropOnNewMessage = false;
        return r;
    };
    m_peer->setHandler(testpeer::PEER_KIND_START, silent);
    m_peer->setHandler(KIND_ABORT, silent);
    struct Case {
        const char* sName;
        bool bCancel;  // else a deadline
        const char* sCode;
        ErrorKind kind;
    };
    const Case aCases[] = {{"cancel", true, "[Error 530]", ErrorKind::Cancelled},
                           {"deadline", false, "[Error 531]", ErrorKind::Deadline}};
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sName);
        auto con = connect();
        auto [ctxCancel, cancel] = Context::background().withCancel();
        auto [ctxDeadline, stop] = Context::background().withTimeout(200ms);
        const Context& ctx = c.bCancel ? ctxCancel : ctxDeadline;
        RowsResult r;
        std::thread t([&] { r = run(*con, "SELECT 1", {}, ctx); });
        if (c.bCancel) {
            EXPECT_TRUE(m_peer->waitForKind(testpeer::PEER_KIND_START, WAIT_BOUND));
            cancel();
        }
        t.join();
        stop();
        ASSERT_TRUE(r.err.isError());
        EXPECT_TRUE(contains(firstLine(r.err), c.sCode)) << r.err.text().substr(0, 800);
        EXPECT_EQ(r.err.kind(), c.kind);
        EXPECT_TRUE(r.err.is(ErrorKind::LostConnection)) << r.err.text().substr(0, 800);
        EXPECT_TRUE(contains(r.err.text(), "Caused by")) << r.err.text().substr(0, 800);
        EXPECT_TRUE(con->isClosed());
        RowsResult next = con->QueryContext(Context::background(), "SELECT 1", {});
        EXPECT_EQ(firstLine(next.err), firstLine(con->closedError()));
    }
}

// A cancel while the peer's SQLite runs a long statement: the Abort
// interrupts it, the request fails with 530, and the connection goes on.
TEST_F(CancelE2E, AbortInterruptsTheRunningStatement) {
    auto con = connect();
    // Long enough that the Abort's grace passes many times over before it ends alone.
    const std::string sLong =
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 2000000000) "
        "SELECT COUNT(*) FROM c";
    auto [ctx, cancel] = Context::background().withCancel();
    RowsResult r;
    std::thread t([&] { r = run(*con, sLong, {}, ctx); });
    EXPECT_TRUE(waitForRequest(sLong));
    cancel();
    t.join();
    ASSERT_TRUE(r.err.isError());
    EXPECT_TRUE(contains(firstLine(r.err), "[Error 530]")) << r.err.text().substr(0, 800);
    EXPECT_FALSE(r.err.is(ErrorKind::LostConnection)) << r.err.text().substr(0, 800);
    EXPECT_EQ(m_sql->stats().nAborted, 1u);
    RowsResult next = run(*con, "SELECT 2");
    EXPECT_TRUE(next.err.ok()) << next.err.text().substr(0, 800);
}

// Values long enough to travel as deferred LOBs leave the connection's
// registry when their request's response is complete: one row, a batch, and
// a request that the server refuses.
TEST_F(CancelE2E, DeferredLobsLeaveTheRegistryWithTheirResponse) {
    auto con = connect();
    ASSERT_TRUE(m_sql->exec("CREATE TABLE t (id INTEGER, body CLOB)").ok());
    const std::string sLong(60000, 'x');
    struct Case {
        const char* sName;
        const char* sSql;
        std::vector<NamedValue> aValues;
    };
    HostBatch batch{{int32_t(1), sLong}, {int32_t(2), sLong}};
    std::vector<Case> aCases;
    aCases.push_back({"one row",
                      "INSERT INTO t VALUES (?, ?)",
                      {NamedValue{"", 1, HostValue(int32_t(1))}, NamedValue{"", 2, sLong}}});
    aCases.push_back({"batch", "INSERT INTO t VALUES (?, ?)", {NamedValue{"", 1, batch}}});
    aCases.push_back({"refused",
                      "INSERT INTO no_such_table VALUES (?, ?)",
                      {NamedValue{"", 1, HostValue(int32_t(1))}, NamedValue{"", 2, sLong}}});
    for (Case& c : aCases) {
        SCOPED_TRACE(c.sName);
        const int32_t nTokenBefore = con->m_nDeferredLobToken;
        RowsResult r = run(*con, c.sSql, std::move(c.aValues));
        // The values did travel as deferred LOBs.
        EXPECT_GT(con->m_nDeferredLobToken, nTokenBefore);
        EXPECT_EQ(registeredLobs(*con), 0u);
        if (r.rows) (void)r.rows->Close();
    }
}

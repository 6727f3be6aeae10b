// A scripted server for the bulk-load manager: sessions that answer in
// process, record every request, deal with load batches as a server would
// (a request limit in rows, rejected row numbers, responses owed until
// read) and let a test replace any answer.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bulk/load/ParaLoadManager.h"
#include "session/connection/NorvexConnection.h"
#include "session/results/NorvexRows.h"
#include "support/RowsTestAccess.h"
#include "wire/Config.h"
#include "wire/params/ConParams.h"

namespace norvex::testing {

// Everything meets in one ScriptServer: its fields hold the settings and hooks a test fills in and
// the record that the sessions leave behind. ScriptedLoad owns that server and hands the manager
// seams whose open callback makes ScriptedSession objects referring back to it, so it must outlive
// them. Load rows pass through sendOnly or sendPiece into sendRows, which sorts them into accepted
// and rejected and queues a response that receiveOnly later pops. The default answers of exec and
// query are then worked out from those row lists, so the counts agree with what was sent.
inline Error databaseError(int nCode, const std::string& sText = "refused") {
    return Error::fromText(
        "[Version 1] [Session 9] [Norvex Database] [Error " + std::to_string(nCode) + "] " + sText,
        ErrorKind::Database);
}

struct ScriptServer;

// Holds only its connection, its owed responses and a closed flag; everything else it reads or
// records is in the shared server.
class ScriptedSession : public BulkSession {
  public:
    ScriptedSession(ScriptServer& server, std::string sName, ConParams params, uint32_t uSession)
        : m_server(server), m_sName(std::move(sName)), m_con(std::move(params)) {
        m_con.m_uSessionNumber = uSession;
        m_con.m_config = std::make_shared<config>();
    }
    norvexConnection& con() override { return m_con; }
    BulkExecResult exec(const Context&, const std::string& sText,
                        std::vector<NamedValue> aBind) override;
    BulkQueryResult query(const Context&, const std::string& sText,
                          const BulkRowSink& onRow) override;
    BulkPrepared prepare(const Context&, const std::string& sText) override;
    Error sendOnly(const Context&, std::vector<NamedValue> aBind) override;
    Result<size_t> sendPiece(const Context&, const HostValue& batch,
                             const loadRowsPiece& piece) override;
    // A load request of these rows; how many of them it took.
    Result<size_t> sendRows(std::vector<HostRow> rows);
    BulkExecResult receiveOnly(const Context&) override;
    Error close() override;
    // Logged as "logoff <name>" and "answered logoff <name>".
    void sendLogoff(const Context&) override;
    Error closeAfterLogoff(const Context&) override;

    ScriptServer& m_server;
    std::string m_sName;
    norvexConnection m_con;
    // First in, first out: sendRows adds one entry for each request that succeeds and receiveOnly
    // removes one per call.
    std::deque<BulkExecResult> m_owed;  // responses sent and not yet read
    bool m_bClosed = false;
};

// When err is set, query hands back the column names and the error but delivers no rows.
struct QueryAnswer {
    std::vector<std::string> asColumns;
    std::vector<std::vector<HostValue>> aaRows;
    Error err;
};

struct ScriptServer {
    // Every request: "<session> <op> <text>".
    std::vector<std::string> log;
    // The types of the bind metadata each piece was sent with ("none":
    // without any), in the order sent.
    std::vector<std::string> asPieceTypes;
    uint16_t uAMPCount = 4;
    // Given to the control session on opening; other opened sessions report the number found in
    // their own parameters.
    uint32_t uLSN = 777;
    uint32_t uNextSession = 100;
    // Rows of one load request at most (0: all).
    size_t nMaxRowsPerRequest = 0;
    // Load row numbers that are not inserted.
    std::set<uint32_t> rejectRows;
    // Rows without a row number (a file's records) that are not inserted.
    std::function<bool(const HostRow&)> rejectRecord;
    // Rows accepted and rejected so far, by row number.
    std::vector<uint32_t> acceptedRows;
    // query builds its _ERR_1 answers from this list. A rejected row without a number stands here
    // as 0.
    std::vector<uint32_t> rejectedRows;
    // The row numbers each load session received, by session name.
    std::map<std::string, std::vector<uint32_t>> rowsBySession;
    // END LOADING's count; none: the accepted rows.
    std::optional<uint64_t> endLoadingCount;
    // A test's own answers; none: the default.
    std::function<std::optional<BulkExecResult>(ScriptedSession&, const std::string&)> onExec;
    // Asked first, after the request is logged; returning nothing falls through to the default
    // answer.
    std::function<std::optional<QueryAnswer>(ScriptedSession&, const std::string&)> onQuery;
    // An error here fails the request before any row is recorded or any response is owed.
    std::function<Error(ScriptedSession&)> onSend;
    // Runs after the response has been taken off the queue, so a failed receive still uses that
    // response up.
    std::function<Error(ScriptedSession&)> onReceive;
    // Opening: a test may refuse the n-th session (from 1).
    std::function<Error(size_t n, const ConParams&)> onOpen;
    // Counts refused openings too, but not those whose JSON text failed to parse.
    size_t nOpened = 0;
    std::vector<std::string> openedParams;  // the JSON texts
    std::vector<std::unique_ptr<ScriptedSession>>* pKeep = nullptr;
    // The prepared INSERT.
    std::vector<columnMetadata> aParams;
    uint16_t uPreparedActivity = 2;
    bool bMoreStatements = false;
    // Its size also sets the number of columns in the HELP SESSION answer, each named "c".
    std::vector<HostValue> helpSessionRow;
    std::optional<QueryAnswer> workloadAnswer;
    // Held by close, sendLogoff and closeAfterLogoff while they add their entries. It is not
    // recursive.
    std::mutex mutexClose;
    // Closed sessions by name, in order.
    std::vector<std::string> closed;

    // Returns at once instead of waiting, so retry delays cost no test time; a wait of 250 ms
    // appears as "sleep 250".
    std::function<void(std::chrono::milliseconds)> sleeper() {
        return [this](std::chrono::milliseconds d) {
            log.push_back("sleep " + std::to_string(d.count()));
        };
    }

    // Matches only at the start of an entry. The prefix "load1" also picks up "load10", so end a
    // session name with a space.
    std::vector<std::string> logOf(const std::string& sPrefix) const {
        std::vector<std::string> a;
        for (const auto& s : log)
            if (s.rfind(sPrefix, 0) == 0) a.push_back(s);
        return a;
    }
    bool logged(const std::string& sPart) const {
        for (const auto& s : log)
            if (s.find(sPart) != std::string::npos) return true;
        return false;
    }
};

// Takes the row's last value as a big-endian number if it is exactly four bytes: 00 00 01 02 gives
// 258. Any other shape gives 0, which cannot be told apart from a real row number 0.
inline uint32_t rowNumberOf(const HostRow& row) {
    if (row.empty() || row.back().kind() != HostKind::Value) return 0;
    const auto& b = row.back().value().m_abyValue;
    if (b.size() != 4) return 0;
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

inline BulkExecResult ScriptedSession::exec(const Context&, const std::string& sText,
                                            std::vector<NamedValue>) {
    m_server.log.push_back(m_sName + " exec " + sText);
    if (m_server.onExec) {
        if (auto r = m_server.onExec(*this, sText)) return *r;
    }
    // A text that also holds CHECKPOINT falls through to the plain count of 0. The default total
    // covers the accepted rows of all sessions, not just this one.
    if (sText.find("END LOADING") != std::string::npos &&
        sText.find("CHECKPOINT") == std::string::npos) {
        return m_server.endLoadingCount ? *m_server.endLoadingCount
                                        : uint64_t(m_server.acceptedRows.size());
    }
    return uint64_t(0);
}

inline BulkQueryResult ScriptedSession::query(const Context&, const std::string& sText,
                                              const BulkRowSink& onRow) {
    m_server.log.push_back(m_sName + " query " + sText);
    std::optional<QueryAnswer> a;
    if (m_server.onQuery) a = m_server.onQuery(*this, sText);
    // The branches are tried in order by text fragments. A text that matches none gets an answer
    // without columns, rows or error.
    if (!a) {
        a = QueryAnswer{};
        if (sText.find("HELP SESSION") != std::string::npos) {
            a->asColumns.assign(m_server.helpSessionRow.size(), "c");
            a->aaRows.push_back(m_server.helpSessionRow);
        } else if (sText.find("CHECK WORKLOAD END") != std::string::npos &&
                   m_server.workloadAnswer) {
            a = m_server.workloadAnswer;
        } else if (sText.find("_ERR_1") != std::string::npos &&
                   sText.find("COUNT(*)") != std::string::npos) {
            // Without a row-number condition the whole table is counted.
            const size_t u = sText.rfind(">= '");
            // Skips the four characters of the marker and reads eight hex digits, so >= '0000000A'
            // starts at row 10. Text there that is not hex makes stoul throw.
            const uint32_t uFirst = u == std::string::npos
                                        ? 0
                                        : uint32_t(std::stoul(sText.substr(u + 4, 8), nullptr, 16));
            int64_t n = 0;
            // The comparison adds 1 or 0. With rejected rows 3, 10 and 12 and a start of 10 the
            // count is 2; a row rejected twice counts twice.
            for (uint32_t r : m_server.rejectedRows) n += r >= uFirst;
            a->asColumns = {"Count"};
            a->aaRows.push_back({HostValue(n)});
        } else if (sText.find("_ERR_1") != std::string::npos &&
                   sText.find("ErrorCode") != std::string::npos) {
            const size_t u = sText.rfind(">= '");
            const uint32_t uFirst = u == std::string::npos
                                        ? 0
                                        : uint32_t(std::stoul(sText.substr(u + 4, 8), nullptr, 16));
            a->asColumns = {"ErrorCode", "ErrorFieldName", "RowNumber"};
            // Sorted in a copy, because rejectedRows keeps the order in which requests arrived and
            // tests may look at that order.
            std::vector<uint32_t> rows = m_server.rejectedRows;
            std::sort(rows.begin(), rows.end());
            for (uint32_t r : rows) {
                if (r < uFirst) continue;
                // The row number goes out as four big-endian bytes, the same layout rowNumberOf
                // reads.
                a->aaRows.push_back({HostValue(int32_t(2679)), HostValue("F_b"),
                                     HostValue::bytes({uint8_t(r >> 24), uint8_t(r >> 16),
                                                       uint8_t(r >> 8), uint8_t(r)})});
            }
        } else if (sText.find("_ERR_2") != std::string::npos &&
                   sText.find("COUNT(*)") != std::string::npos) {
            // The second error table counts as empty unless onQuery says otherwise.
            a->asColumns = {"Count"};
            a->aaRows.push_back({HostValue(int64_t(0))});
        }
    }
    BulkQueryResult out;
    out.asColumns = a->asColumns;
    if (a->err) {
        out.err = a->err;
        return out;
    }
    // The sink ends the delivery early by returning false, which is not an error.
    for (const auto& row : a->aaRows)
        if (!onRow(row, out.asColumns)) break;
    return out;
}

inline BulkPrepared ScriptedSession::prepare(const Context&, const std::string& sText) {
    m_server.log.push_back(m_sName + " prepare " + sText);
    BulkPrepared p;
    // The statement points at this session's own connection, so the session has to stay alive
    // while the rows object uses it.
    p.rows = std::make_shared<NorvexRows>(norvexStatement{&m_con, sText});
    p.rows->setActivity(m_server.uPreparedActivity, 0);
    NorvexRowsTestAccess::metadata(*p.rows).m_aParamMetadata = m_server.aParams;
    // Closed as the real session leaves it, without a Cancel to send.
    p.rows->sendNoCancelOnClose();
    (void)p.rows->Close();
    p.bMoreStatements = m_server.bMoreStatements;
    return p;
}

inline Error ScriptedSession::sendOnly(const Context&, std::vector<NamedValue> aBind) {
    std::vector<HostRow> rows;
    // A lone batch value carries many rows; in any other case all the bind values together form
    // one row.
    if (aBind.size() == 1 && aBind[0].Value.kind() == HostKind::Batch) {
        rows = aBind[0].Value.batch();
    } else {
        HostRow r;
        for (auto& v : aBind) r.push_back(v.Value);
        rows.push_back(r);
    }
    // Only the error is passed on, so a caller of sendOnly is not told how many rows a row limit
    // let through.
    return sendRows(std::move(rows)).error();
}

inline Result<size_t> ScriptedSession::sendPiece(const Context&, const HostValue& batch,
                                                 const loadRowsPiece& piece) {
    // "none" means no metadata was given, while metadata with no entries leaves an empty string.
    // Types 448 and 496 become "448 496".
    std::string sTypes = piece.pBind ? "" : "none";
    if (piece.pBind) {
        for (const bindMetadata& bmd : *piece.pBind)
            sTypes += (sTypes.empty() ? "" : " ") + std::to_string(bmd.m_uCookedDataType);
    }
    // Recorded before sendRows can fail, so a piece refused by onSend is listed as well.
    m_server.asPieceTypes.push_back(sTypes);
    return sendRows(loadPieceRows(batch.batch(), piece));
}

inline Result<size_t> ScriptedSession::sendRows(std::vector<HostRow> rows) {
    if (m_server.onSend) {
        if (Error err = m_server.onSend(*this)) {
            m_server.log.push_back(m_sName + " send failed");
            return err;
        }
    }
    // With five rows and a limit of three, only the first three are looked at and 3 is returned,
    // which tells the caller where to resume.
    size_t n = rows.size();
    if (m_server.nMaxRowsPerRequest && n > m_server.nMaxRowsPerRequest)
        n = m_server.nMaxRowsPerRequest;
    uint64_t uAccepted = 0;
    for (size_t i = 0; i < n; ++i) {
        const uint32_t r = rowNumberOf(rows[i]);
        m_server.rowsBySession[m_sName].push_back(r);
        // Either rule is enough to reject. Rows without a number count as 0, so putting 0 in
        // rejectRows rejects all of them.
        if (m_server.rejectRows.count(r) ||
            (m_server.rejectRecord && m_server.rejectRecord(rows[i]))) {
            m_server.rejectedRows.push_back(r);
        } else {
            m_server.acceptedRows.push_back(r);
            ++uAccepted;
        }
    }
    m_server.log.push_back(m_sName + " send " + std::to_string(n));
    // The response carries the accepted rows, not the rows taken: three taken with one rejected
    // returns 3 here but owes a response of 2.
    m_owed.push_back(BulkExecResult(uAccepted));
    return n;
}

inline BulkExecResult ScriptedSession::receiveOnly(const Context&) {
    m_server.log.push_back(m_sName + " receive");
    // Reading too often fails the test at once, and returning here avoids taking the front of an
    // empty queue.
    if (m_owed.empty()) {
        ADD_FAILURE() << m_sName << " read a response that no request is owed";
        return Error::fromText("no response owed");
    }
    BulkExecResult r = m_owed.front();
    m_owed.pop_front();
    if (m_server.onReceive) {
        if (Error err = m_server.onReceive(*this)) return err;
    }
    return r;
}

inline Error ScriptedSession::close() {
    // The manager closes its sessions side by side.
    std::lock_guard<std::mutex> lock(m_server.mutexClose);
    m_server.log.push_back(m_sName + " close");
    m_server.closed.push_back(m_sName);
    m_bClosed = true;
    return {};
}

inline void ScriptedSession::sendLogoff(const Context&) {
    std::lock_guard<std::mutex> lock(m_server.mutexClose);
    // The name comes last here, unlike in the other entries, so logOf with a session's name as
    // prefix does not find logoffs.
    m_server.log.push_back("logoff " + m_sName);
}

inline Error ScriptedSession::closeAfterLogoff(const Context&) {
    {
        // The inner block releases the mutex before close(), which locks it again; holding it
        // across that call would deadlock.
        std::lock_guard<std::mutex> lock(m_server.mutexClose);
        m_server.log.push_back("answered logoff " + m_sName);
    }
    return close();
}

// An application connection, its INSERT's rows object and a manager's seams
// against the scripted server.
struct ScriptedLoad {
    ScriptServer server;
    // Declared before appRows so that it is destroyed after it, since the rows' statement points
    // at this connection.
    std::unique_ptr<norvexConnection> appCon;
    std::shared_ptr<NorvexRows> appRows;

    explicit ScriptedLoad(const std::string& sInsert, bool bTry = false) {
        appCon = std::make_unique<norvexConnection>(ConParams{});
        appCon->m_uSessionNumber = 1;
        appCon->m_config = std::make_shared<config>();
        appCon->m_params.M_sPassword = "secret-pw";
        appCon->m_params.M_sHostName = "127.0.0.1";
        appRows = std::make_shared<NorvexRows>(norvexStatement{appCon.get(), sInsert});
        appRows->m_options.m_sNativeSQL = sInsert;
        appRows->m_options.m_bWantSIP = true;
        appRows->m_options.m_bSendSIP = true;
        // Exactly one of the two options is on: bTry selects trying, otherwise the parallel load
        // is required.
        appRows->m_options.m_bTryParaLoad = bTry;
        appRows->m_options.m_bRequireParaLoad = !bTry;
        appRows->m_options.m_bManageErrorTables = true;
        appRows->m_options.m_uErrorQueryCount = 3;
        appRows->m_options.m_uErrorQueryInterval = 10;
        // query recognises error table requests by these two suffixes, so a change here needs the
        // same change there.
        appRows->m_options.m_sErrorTable1Suffix = "_ERR_1";
        appRows->m_options.m_sErrorTable2Suffix = "_ERR_2";
        appCon->m_bAutoCommit = false;
    }

    BulkSeams seams() {
        BulkSeams s;
        s.app = std::make_unique<ScriptedSession>(server, "app", ConParams{}, 1);
        // The scripted application session has a connection object of its own but shares this
        // config, so a setting changed through either is seen by both.
        s.app->con().m_config = appCon->m_config;
        s.open = [this](const std::string& sJson, const Context&) -> OpenedBulkSession {
            // Recorded before parsing, so a text that fails to parse can still be examined.
            server.openedParams.push_back(sJson);
            Result<ConParams> p = ParseConParams(sJson);
            if (!p) return {nullptr, p.error()};
            // Counted before onOpen may refuse, while loadCount grows only on success. If opening
            // 3 is refused after control and load0, opening 4 can still become load1.
            const size_t n = ++server.nOpened;
            if (server.onOpen) {
                if (Error err = server.onOpen(n, *p)) return {nullptr, err};
            }
            std::string sName = p->M_uConnectFunction == 1 ? "control"
                                : p->isLoadSession()       ? "load" + std::to_string(loadCount++)
                                                           : "second";
            // The parameters are moved into the session here, so the lines below read them from
            // its connection and no longer from p.
            auto s = std::make_unique<ScriptedSession>(server, sName, std::move(p).value(),
                                                       server.uNextSession++);
            s->m_con.m_config->M_uAMPCount = server.uAMPCount;
            s->m_con.m_uLogonSequenceNumber = s->m_con.m_params.M_uConnectFunction == 1
                                                  ? server.uLSN
                                                  : s->m_con.m_params.M_uLogonSequenceNumber;
            return {std::move(s), {}};
        };
        s.sleep = server.sleeper();
        return s;
    }

    ParaLoadManagerResult create() {
        // Each call makes fresh seams over the same server, so session numbers, load names and the
        // log carry on from an earlier manager.
        return newParaLoadManager(appRows, Context::background(), seams());
    }

    size_t loadCount = 0;
};

// Parameter metadata of one target column.
inline columnMetadata column(std::string sName, uint16_t uType, uint64_t uByteCount,
                             uint8_t uPrecision = 0, uint8_t uScale = 0, std::string sTable = "t",
                             std::string sDatabase = "d") {
    columnMetadata c;
    c.M_sName = std::move(sName);
    c.M_uCookedDataType = uType;
    // Looked up from the type code, so the name and the code cannot disagree.
    c.M_sTypeName = std::string(dataTypeInfo(uType).sTypeName);
    c.M_uByteCount = uByteCount;
    c.M_uPrecision = uPrecision;
    c.M_uScale = uScale;
    c.M_sObjectName = std::move(sTable);
    c.M_sDatabaseName = std::move(sDatabase);
    return c;
}

}  // namespace norvex::testing

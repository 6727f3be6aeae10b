/*
 * Plays a server's bulk load on top of an SQLite-backed SQL engine. connect ties sessions
 * together: a control logon gets a new logon sequence number and an empty Load, and later sessions
 * join by naming that number. start sends PARALOAD sessions to loadRequest, which stores or counts
 * rows, and most other statements to sqlText, which carries out the load commands and rewrites
 * what is left for the engine. A load runs BEGIN LOADING, USING, data requests and END LOADING in
 * that order, relying on what earlier steps left in the Load. m_mutex guards loads, locks, options
 * and counters.
 */
#include "PeerBulkLoad.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>

#include "PeerFlavors.h"
#include "PeerQv2Logon.h"
#include "PeerSqlValues.h"
#include "PeerText.h"

namespace norvex::testpeer {

namespace {

// Reported as the database of each parameter and cut from statement texts in sqlText.
constexpr const char* DATABASE = "PEERDB";
constexpr const char* STEP_DATABASE_FAILED = "The bulk peer cannot open the database";

bool startsWith(const std::string& s, const std::string& sPrefix) {
    return s.compare(0, sPrefix.size(), sPrefix) == 0;
}

// The search goes on behind the inserted text, so b may contain a without being replaced again. a
// must not be empty, or the loop would not end.
void replaceAll(std::string& s, const std::string& a, const std::string& b) {
    for (size_t u = s.find(a); u != std::string::npos; u = s.find(a, u + b.size()))
        s.replace(u, a.size(), b);
}

// A quoted or plain name at u (quotes doubled inside a quoted one); u moves
// behind it.
std::string readName(const std::string& s, size_t& u) {
    while (u < s.size() && std::isspace(static_cast<unsigned char>(s[u]))) ++u;
    std::string r;
    if (u < s.size() && s[u] == '"') {
        for (++u; u < s.size(); ++u) {
            if (s[u] == '"') {
                // A doubled quote stands for one quote, so "a""b" is read as a"b.
                if (u + 1 < s.size() && s[u + 1] == '"') {
                    r += '"';
                    ++u;
                    continue;
                }
                ++u;
                break;
            }
            r += s[u];
        }
        return r;
    }
    // Without quotes a name ends at the first character that is no letter, digit or underscore; if
    // that is the first one, the result is empty and u stays on it.
    while (u < s.size() && (std::isalnum(static_cast<unsigned char>(s[u])) || s[u] == '_'))
        r += s[u++];
    return r;
}

// A table name, database qualifier dropped.
std::string readTable(const std::string& s, size_t& u) {
    std::string r = readName(s, u);
    while (u < s.size() && std::isspace(static_cast<unsigned char>(s[u]))) ++u;
    // One qualifier is skipped: "PEERDB"."T1" gives T1.
    if (u < s.size() && s[u] == '.') {
        ++u;
        r = readName(s, u);
    }
    return r;
}

// Whether a text converts to an integer as the server converts a field:
// blanks around, an optional sign and digits.
bool readsAsInteger(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    // One sign at most, and digits have to follow: " 42 " and "+7" pass, "-" and "4 2" do not. The
    // range is not checked.
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) s.remove_prefix(1);
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c)) != 0;
    });
}

// Doubling the quotes inside makes this the counterpart of readName and lets names with quotes
// stand in the SQL texts built here.
std::string quoted(const std::string& s) {
    std::string r = "\"";
    for (char c : s) {
        r += c;
        if (c == '"') r += '"';
    }
    return r + "\"";
}

void putText(Bytes& d, std::string_view s) {
    peerPut16(d, uint16_t(s.size()));
    d.insert(d.end(), s.begin(), s.end());
}

// A full StatementInfo item of a parameter marker.
void putParameterItem(Bytes& d, const std::string& sTable, const std::string& sColumn,
                      uint16_t uPosition, const PeerType& t) {
    Bytes item;
    const auto flag = [&](bool b) { item.push_back(b ? 'Y' : 'N'); };
    putText(item, DATABASE);
    putText(item, sTable);
    putText(item, sColumn);
    peerPut16(item, uPosition);
    putText(item, "");
    putText(item, sColumn);
    putText(item, "");
    putText(item, "");
    flag(false), flag(true), flag(true), flag(true), flag(true), flag(true);
    peerPut16(item, uint16_t(t.uType + 1));
    peerPut16(item, 0);
    putText(item, "");
    putText(item, t.sName);
    peerPut64(item, t.uByteCount);
    peerPut16(item, t.uPrecision);
    peerPut16(item, 0);
    peerPut16(item, t.uScale);
    item.push_back(0);
    peerPut64(item, t.uByteCount);
    flag(true), flag(true), flag(false), flag(false), flag(false), flag(true);
    item.push_back(0);
    peerPut16(d, 1);  // full content
    peerPut16(d, 1);  // a parameter marker
    peerPut16(d, uint16_t(item.size()));
    d.insert(d.end(), item.begin(), item.end());
}

}  // namespace

// What one load has been told so far, kept under its logon sequence number: BEGIN LOADING sets the
// table names, USING the field types and columns, and data requests raise the row count.
struct PeerBulkLoad::Load {
    std::string sTable, sErr1, sErr2;
    // Empty until a USING request arrives, which is how loadRequest knows that it came too early.
    std::vector<PeerType> aUsingTypes;
    std::vector<std::string> asUsingNames;
    std::vector<std::string> asColumns;  // target columns, in USING order
    std::vector<bool> abIntegerColumn;   // by target column: declared an integer
    // Such a field belongs to no column, so it is taken off each row before the values are matched
    // with asColumns by index.
    bool bRowNumber = false;             // the last field is the row number
    // Rows in the target table, or rows counted when none are stored; END LOADING reports it.
    uint64_t nInserted = 0;
};

Result<std::shared_ptr<PeerBulkLoad>> PeerBulkLoad::install(TestPeer& peer,
                                                            std::shared_ptr<PeerSql> sql,
                                                            const std::string& sUser,
                                                            const std::string& sPassword,
                                                            PeerBulkOptions options) {
    std::shared_ptr<PeerBulkLoad> p(new PeerBulkLoad());
    p->m_sql = sql;
    p->m_sqlStart = sql->startHandler();
    p->m_options = std::move(options);
    if (!p->stepDatabase()) return formatError({}, "the bulk-load peer cannot open the database");
    // Locked from the start with owner 0; a BEGIN LOADING for the table puts its own number there.
    for (const std::string& s : p->m_options.lockedTables) p->m_locked[peerUpper(s)] = 0;
    // The handlers set up here hold the object weakly, so the caller has to keep the returned
    // pointer while the peer serves.
    std::weak_ptr<PeerBulkLoad> w = p;
    installQv2Logon(peer, sUser, sPassword,
                    [w](PeerConnection& conn, const std::string& sPartition, uint32_t uLSN,
                        uint16_t uFunction, uint32_t& uReply) -> std::string {
                        auto self = w.lock();
                        return self ? self->connect(conn, sPartition, uLSN, uFunction, uReply)
                                    : std::string("peer stopped");
                    });
    sql->install(peer);
    // Set last, so that Start requests reach this class first and the engine only through
    // m_sqlStart.
    peer.setHandler(PEER_KIND_START, p->startHandler());
    return p;
}

// connect stores the number as decimal text; 0 stands for a session without one.
uint32_t peerSessionLsn(PeerConnection& conn) {
    const std::string& s = conn.mapState["lsn"];
    return s.empty() ? 0 : uint32_t(std::stoul(s));
}

Handler PeerBulkLoad::startHandler() {
    // Works only on an object already owned by a shared pointer; otherwise the weak pointer is
    // empty and each request closes its connection.
    std::weak_ptr<PeerBulkLoad> w = weak_from_this();
    return [w](PeerConnection& conn, const PeerMessage& m) {
        auto self = w.lock();
        return self ? self->start(conn, m) : Reply::close();
    };
}

// Defined here, where Load is complete, because m_loads owns its entries through unique pointers.
PeerBulkLoad::~PeerBulkLoad() = default;

void PeerBulkLoad::setOptions(PeerBulkOptions options) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Adds locks and takes none away. A table already listed as locked gets owner 0 again, even if
    // a load holds it.
    for (const std::string& s : options.lockedTables) m_locked[peerUpper(s)] = 0;
    m_options = std::move(options);
}

PeerBulkStats PeerBulkLoad::stats() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_stats;
}

// Returns an empty text to let the session in, or the reason for refusing it. Function 1 starts a
// new logon sequence, function 2 joins an existing one, and other values leave the session without
// a number.
std::string PeerBulkLoad::connect(PeerConnection& conn, const std::string& sPartition,
                                  uint32_t uLSN, uint16_t uFunction, uint32_t& uLSNReply) {
    std::lock_guard<std::mutex> lock(m_mutex);
    conn.mapState["partition"] = peerUpper(sPartition);
    if (uFunction == 1) {
        uLSNReply = m_uNextLSN++;
        m_loads[uLSNReply] = std::make_unique<Load>();
        conn.mapState["lsn"] = std::to_string(uLSNReply);
        ++m_stats.nControlLogons;
        return {};
    }
    if (uFunction == 2) {
        if (!m_loads.count(uLSN)) {
            ++m_stats.nRefusedLogons;
            return "Unknown logon sequence number " + std::to_string(uLSN);
        }
        if (peerUpper(sPartition) == "PARALOAD") {
            // Counted before the comparison, so refused attempts count as well. With a maximum of
            // 2 the third logon makes it 3 and is turned away.
            if (++m_loadSessions[uLSN] > m_options.nMaxLoadSessions) {
                ++m_stats.nRefusedLogons;
                return "No more load sessions are allowed for this load";
            }
            ++m_stats.nLoadLogons;
        } else if (peerUpper(sPartition) == "EXPORT") {
            if (++m_exportSessions[uLSN] > m_options.nMaxExportSessions) {
                ++m_stats.nRefusedLogons;
                return "No more export sessions are allowed for this export";
            }
            ++m_stats.nExportLogons;
        } else {
            ++m_stats.nSecondLogons;
        }
        uLSNReply = uLSN;
        conn.mapState["lsn"] = std::to_string(uLSN);
        return {};
    }
    uLSNReply = 0;
    return {};
}

Reply PeerBulkLoad::succeed(PeerConnection& conn, const PeerMessage& m, uint64_t uCount,
                            uint16_t uActivity) {
    return Reply::send(conn.response(m, {peerSuccessParcel(1, uint32_t(uCount), 0, uActivity),
                                         peerEndStatementParcel(1), peerEndRequestParcel()}));
}

Reply PeerBulkLoad::fail(PeerConnection& conn, const PeerMessage& m, uint16_t uCode,
                         const std::string& sMessage) {
    return Reply::send(conn.response(m, {peerFailureParcel(F_FAILURE, 1, uCode, sMessage)}));
}

// Opens a new connection to the engine's own database, so both work on the same tables. Returns
// null on failure, which callers have to test.
PeerDb PeerBulkLoad::stepDatabase() const {
    PeerDb db;
    if (peerOpenDatabase(m_sql->uri(), 0, db) != SQLITE_OK) db.reset();
    return db;
}

namespace {

bool holdsRows(sqlite3* db, const std::string& sTable) {
    sqlite3_stmt* p = nullptr;
    const std::string sSql = "SELECT 1 FROM " + quoted(sTable) + " LIMIT 1";
    // A failed prepare, as for a missing table, counts as no rows.
    const bool b = peerPrepare(db, sSql, &p) == SQLITE_OK && peerStep(p) == SQLITE_ROW;
    sqlite3_finalize(p);
    return b;
}

}  // namespace

Reply PeerBulkLoad::start(PeerConnection& conn, const PeerMessage& m) {
    // Load sessions send data parcels instead of SQL, so they are split off before a text is
    // looked for.
    if (conn.mapState["partition"] == "PARALOAD") return loadRequest(conn, m);
    const PeerParcel* pText = peerRequestTextParcel(m);
    if (!pText) return m_sqlStart(conn, m);
    const std::string sText(pText->abyData.begin(), pText->abyData.end());
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stats.asStatements.push_back(sText);
    }
    const PeerParcel* pOptions = m.findParcel(F_OPTIONS);
    // The second byte of the options decides; without it 'B' stands in, and the statement goes to
    // sqlText.
    const uint8_t byRPO = pOptions && pOptions->abyData.size() > 1 ? pOptions->abyData[1] : 'B';
    const std::string sUpper = peerUpper(peerTrimmed(sText));
    // Such an INSERT is only described, not run: the answer lists its parameters.
    if (byRPO == 'S' && startsWith(sUpper, "INSERT") && sText.find('?') != std::string::npos)
        return prepareInsert(conn, m, sText);
    return sqlText(conn, m, sText);
}

Reply PeerBulkLoad::prepareInsert(PeerConnection& conn, const PeerMessage& m,
                                  const std::string& sText) {
    size_t u = peerUpper(sText).find("INTO") + 4;
    const std::string sTable = readTable(sText, u);
    std::vector<std::string> asListed;
    while (u < sText.size() && std::isspace(static_cast<unsigned char>(sText[u]))) ++u;
    // The parenthesis is a column list only if it closes before the first marker: INSERT INTO T
    // (A, B) VALUES (?, ?) has one, INSERT INTO T (?, ?) does not.
    if (u < sText.size() && sText[u] == '(' && sText.find('?', u) > sText.find(')', u)) {
        ++u;
        for (;;) {
            asListed.push_back(readName(sText, u));
            while (u < sText.size() && std::isspace(static_cast<unsigned char>(sText[u]))) ++u;
            if (u >= sText.size() || sText[u] != ',') break;
            ++u;
        }
    }
    std::vector<std::pair<std::string, PeerType>> aColumns;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const PeerDb db = stepDatabase();
        sqlite3_stmt* p = nullptr;
        const std::string sPragma = "PRAGMA table_info(" + quoted(sTable) + ")";
        if (db) peerPrepare(db.get(), sPragma, &p);
        while (p && peerStep(p) == SQLITE_ROW) {
            const std::string sName = reinterpret_cast<const char*>(sqlite3_column_text(p, 1));
            const char* pType = reinterpret_cast<const char*>(sqlite3_column_text(p, 2));
            std::optional<PeerType> t = peerTypeFromDeclared(pType ? pType : "");
            PeerType pt = t ? *t : PeerType{};
            // The server gives an integer column the precision of its widest
            // value in decimal digits.
            if (pt.uPrecision == 0) {
                // 127 has 3 digits, 32767 has 5, 2147483647 has 10 and 9223372036854775807 has 19.
                switch (pt.uType) {
                    case PEER_T_BYTEINT:
                        pt.uPrecision = 3;
                        break;
                    case PEER_T_SMALLINT:
                        pt.uPrecision = 5;
                        break;
                    case PEER_T_INTEGER:
                        pt.uPrecision = 10;
                        break;
                    case PEER_T_BIGINT:
                        pt.uPrecision = 19;
                        break;
                    default:
                        break;
                }
            }
            aColumns.emplace_back(sName, pt);
        }
        sqlite3_finalize(p);
    }
    if (aColumns.empty()) return fail(conn, m, PEER_ERROR_NO_OBJECT, "no such table: " + sTable);
    Bytes d;
    uint16_t uPosition = 0;
    // Appends the item of one column and says whether the table has it. Names are compared without
    // case, and positions count from 1 in the order of the calls, not of the table.
    const auto add = [&](const std::string& sName) {
        for (const auto& [sColumn, t] : aColumns) {
            if (peerUpper(sColumn) == peerUpper(sName)) {
                putParameterItem(d, sTable, sColumn, ++uPosition, t);
                return true;
            }
        }
        return false;
    };
    if (asListed.empty()) {
        for (const auto& c : aColumns) add(c.first);
    } else {
        for (const std::string& s : asListed)
            if (!add(s)) return fail(conn, m, 5628, "Column " + s + " not found in " + sTable);
    }
    return Reply::send(conn.response(
        m,
        {peerSuccessParcel(1, 0, 0, 2), peerParcel(F_STATEMENTINFO, d),
         peerParcel(F_STATEMENTINFOEND, {}), peerEndStatementParcel(1), peerEndRequestParcel()}));
}

// Tests the statement against the load commands from top to bottom. A branch answers by itself,
// forwards a rewritten text, or falls through, in which case the engine gets the text with the
// database name removed.
Reply PeerBulkLoad::sqlText(PeerConnection& conn, const PeerMessage& m, const std::string& sText) {
    std::string s = peerTrimmed(sText);
    replaceAll(s, std::string("\"") + DATABASE + "\".", "");
    const std::string sUpper = peerUpper(s);
    const uint32_t uLSN = peerSessionLsn(conn);
    // Hands a rewritten text to the SQL engine.
    const auto forward = [&](const std::string& sSql) {
        PeerMessage copy = m;
        for (PeerParcel& p : copy.parcels) {
            if (p.uFlavor == F_INDICREQ || p.uFlavor == F_REQUEST)
                p.abyData.assign(sSql.begin(), sSql.end());
        }
        return m_sqlStart(conn, copy);
    };
    if (sUpper == "HELP SESSION") {
        PeerBulkOptions o;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            o = m_options;
        }
        std::string sSelect = "SELECT ";
        // 125 constant columns, c0 to c124: index 43 carries the query band and index 124 the
        // Unicode setting, the others a filler.
        for (int i = 0; i < 125; ++i) {
            std::string v = "x";
            if (i == 43) v = o.sQueryBand;
            if (i == 124) v = o.bUnicodePassThrough ? "S" : "N";
            std::string sv;
            for (char c : v) sv += c == '\'' ? std::string("''") : std::string(1, c);
            sSelect += (i ? ", '" : "'") + sv + "' AS c" + std::to_string(i);
        }
        return forward(sSelect);
    }
    if (startsWith(sUpper, "CHECK WORKLOAD END")) {
        std::optional<int32_t> n;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            n = m_options.workloadSessions;
            const PeerDb db = stepDatabase();
            if (!db) return fail(conn, m, PEER_ERROR_OTHER, STEP_DATABASE_FAILED);
            // The answer goes through a real table. Emptying it before the INSERT keeps it at one
            // row however often the check is run.
            peerExec(db.get(),
                     "CREATE TABLE IF NOT EXISTS PEER_WORKLOAD (Flag VARCHAR(1), Sessions "
                     "INTEGER); DELETE FROM PEER_WORKLOAD; INSERT INTO PEER_WORKLOAD VALUES ('" +
                         std::string(n ? "Y" : "N") + "', " + std::to_string(n ? *n : 0) + ")");
        }
        return forward("SELECT Flag, Sessions FROM PEER_WORKLOAD");
    }
    if (startsWith(sUpper, "SET ") || startsWith(sUpper, "CHECK WORKLOAD FOR") ||
        startsWith(sUpper, "CHECKPOINT LOADING")) {
        return succeed(conn, m);
    }
    if (startsWith(sUpper, "BEGIN LOADING")) {
        size_t u = 13;
        // Parsed into a local object that replaces the session's Load only after the checks, so a
        // refused BEGIN LOADING leaves the old one as it was.
        Load l;
        l.sTable = readTable(s, u);
        // Past the 10 letters of ERRORFILES; the second error table follows the comma.
        u = sUpper.find("ERRORFILES", u) + 10;
        l.sErr1 = readTable(s, u);
        u = s.find(',', u) + 1;
        l.sErr2 = readTable(s, u);
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_loads.find(uLSN);
        if (it == m_loads.end()) return fail(conn, m, 2574, "BEGIN LOADING outside a load session");
        const PeerDb db = stepDatabase();
        if (!db) return fail(conn, m, PEER_ERROR_OTHER, STEP_DATABASE_FAILED);
        // A load fills an empty table only; a table that a load left locked
        // is that load's, taken over with the rows it already holds.
        if (!m_locked.count(peerUpper(l.sTable)) && holdsRows(db.get(), l.sTable)) {
            return fail(conn, m, PEER_ERROR_TABLE_NOT_EMPTY,
                        l.sTable + " must be empty for ParaLoad.");
        }
        // IF NOT EXISTS keeps the error rows of an unfinished load. The second table copies the
        // target's columns through a SELECT that matches nothing; a table made this way has no
        // key, so it can take the duplicates that the target refuses.
        for (const std::string& sCreate :
             {"CREATE TABLE IF NOT EXISTS " + quoted(l.sErr1) +
                  " (ErrorCode INTEGER, ErrorFieldName VARCHAR(128), DataParcel VARBYTE(64000), "
                  "PeerRowBytes VARBYTE(4))",
              "CREATE TABLE IF NOT EXISTS " + quoted(l.sErr2) + " AS SELECT * FROM " +
                  quoted(l.sTable) + " WHERE 0"}) {
            if (std::string sError = peerExec(db.get(), sCreate); !sError.empty())
                return fail(conn, m, PEER_ERROR_OTHER, sError);
        }
        // A new load of a locked table takes the unfinished one over.
        m_locked[peerUpper(l.sTable)] = uLSN;
        *it->second = std::move(l);
        return succeed(conn, m);
    }
    if (startsWith(sUpper, "USING ")) {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_loads.find(uLSN);
        // The Load exists since the control logon; an empty table name shows that BEGIN LOADING
        // has not been run.
        if (it == m_loads.end() || it->second->sTable.empty())
            return fail(conn, m, 2574, "USING request without BEGIN LOADING");
        Load& l = *it->second;
        l.aUsingTypes.clear();
        l.asUsingNames.clear();
        l.asColumns.clear();
        size_t u = 6;
        for (;;) {
            l.asUsingNames.push_back(readName(s, u));
            const size_t uOpen = s.find('(', u);
            int nDepth = 0;
            size_t v = uOpen;
            // Finds the parenthesis that closes the type: in A (DECIMAL(10,2)) the depth reaches 2
            // and returns to 0 at the last one, leaving DECIMAL(10,2).
            for (; v < s.size(); ++v) {
                if (s[v] == '(') ++nDepth;
                if (s[v] == ')' && --nDepth == 0) break;
            }
            if (uOpen == std::string::npos || v >= s.size())
                return fail(conn, m, 3706, "USING clause cut short");
            std::optional<PeerType> t = peerTypeFromDeclared(s.substr(uOpen + 1, v - uOpen - 1));
            if (!t) return fail(conn, m, 3706, "USING type not known");
            l.aUsingTypes.push_back(*t);
            u = v + 1;
            while (u < s.size() && s[u] == ' ') ++u;
            if (u >= s.size() || s[u] != ',') break;
            ++u;
        }
        l.bRowNumber = !l.asUsingNames.empty() && l.asUsingNames.back() == "RowNumber";
        u = s.find('(', peerUpper(s).find("INSERT INTO", u)) + 1;
        for (;;) {
            l.asColumns.push_back(readName(s, u));
            while (u < s.size() && s[u] == ' ') ++u;
            if (u >= s.size() || s[u] != ',') break;
            ++u;
        }
        // A column the table does not list stays false, so its texts are not checked.
        l.abIntegerColumn.assign(l.asColumns.size(), false);
        const PeerDb db = stepDatabase();
        sqlite3_stmt* p = nullptr;
        const std::string sPragma = "PRAGMA table_info(" + quoted(l.sTable) + ")";
        if (db) peerPrepare(db.get(), sPragma, &p);
        while (p && peerStep(p) == SQLITE_ROW) {
            const char* pName = reinterpret_cast<const char*>(sqlite3_column_text(p, 1));
            const char* pType = reinterpret_cast<const char*>(sqlite3_column_text(p, 2));
            // BYTEINT, SMALLINT, INTEGER and BIGINT all contain INT, which is what marks a column
            // here.
            for (size_t i = 0; i < l.asColumns.size(); ++i) {
                if (pName && peerUpper(pName) == peerUpper(l.asColumns[i]))
                    l.abIntegerColumn[i] =
                        pType && peerUpper(pType).find("INT") != std::string::npos;
            }
        }
        sqlite3_finalize(p);
        return succeed(conn, m);
    }
    if (sUpper == "END LOADING") {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_loads.find(uLSN);
        if (it == m_loads.end() || it->second->sTable.empty())
            return fail(conn, m, 2574, "END LOADING without BEGIN LOADING");
        const uint64_t n = it->second->nInserted;
        // Lets sessions outside the load probe the table again.
        m_locked.erase(peerUpper(it->second->sTable));
        it->second->nInserted = 0;
        return succeed(conn, m, n);
    }
    // A probe that yields no rows and only asks whether the table can be used. The load that holds
    // the lock gets through to the engine; a session with another number is refused.
    if (startsWith(sUpper, "SELECT 1 FROM") && sUpper.find("WHERE 1=2") != std::string::npos) {
        size_t u = 13;
        const std::string sTable = peerUpper(readTable(s, u));
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_locked.find(sTable);
        if (it != m_locked.end() && it->second != uLSN)
            return fail(conn, m, PEER_ERROR_TABLE_LOCKED,
                        "Operation not allowed: " + sTable + " is being Loaded.");
    }
    if (startsWith(sUpper, "DROP TABLE")) {
        std::optional<uint16_t> uFail;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            uFail = m_options.failDrop;
        }
        if (uFail) return fail(conn, m, *uFail, "The DROP was refused");
    }
    if (startsWith(sUpper, "DELETE ") && sUpper.ends_with(" ALL")) {
        size_t u = 7;
        // SQLite has no ALL form of DELETE, so DELETE T1 ALL becomes DELETE FROM "T1".
        return forward("DELETE FROM " + quoted(readTable(s, u)));
    }
    if (startsWith(sUpper, "LOCKING ")) {
        const size_t u = sUpper.find(" FOR ACCESS ");
        // Drops everything up to and including the 12 characters of FOR ACCESS with its blanks.
        if (u != std::string::npos) s = s.substr(u + 12);
        // loadRequest stored those last four bytes in a column of their own, so the expression can
        // be replaced by its name.
        replaceAll(s, "CAST(SUBSTRING(DataParcel FROM BYTES(DataParcel) - 3 FOR 4) AS BYTE(4))",
                   "PeerRowBytes");
        // '0000002a'xb: a byte-string constant.
        for (size_t v = s.find("'xb"); v != std::string::npos && v >= 9; v = s.find("'xb", v)) {
            // v stands on the closing quote, nine places behind the opening one because of the
            // eight digits. xb goes first, then the opening quote becomes X', which gives
            // X'0000002a'.
            s.replace(v + 1, 2, "");
            s.replace(v - 9, 1, "X'");
        }
        return forward(s);
    }
    return forward(s);
}

Reply PeerBulkLoad::loadRequest(PeerConnection& conn, const PeerMessage& m) {
    const uint32_t uLSN = peerSessionLsn(conn);
    std::vector<const PeerParcel*> aData;
    for (const PeerParcel& p : m.parcels) {
        if (p.uFlavor == F_INDICDATA) {
            aData.push_back(&p);
        } else if (p.uFlavor != F_RESP) {
            return fail(conn, m, 3130, "A load request holds data parcels and a Resp parcel only");
        }
    }
    if (m.parcels.empty() || m.parcels.back().uFlavor != F_RESP)
        return fail(conn, m, 3130, "A load request ends with a Resp parcel");
    std::unique_lock<std::mutex> lock(m_mutex);
    auto it = m_loads.find(uLSN);
    if (it == m_loads.end() || it->second->aUsingTypes.empty())
        return fail(conn, m, 2574, "Load data before the USING request");
    Load& l = *it->second;
    const PeerBulkOptions& o = m_options;
    // Counts over all load sessions from 1, so the three options below name a request by its order
    // of arrival here.
    const size_t nThis = ++m_stats.nLoadRequests;
    if (o.failLoadRequest == nThis)
        return fail(conn, m, PEER_ERROR_LOAD_REFUSED, "The load request was refused");
    if (o.closeLoadRequest == nThis) return Reply::close();
    if (o.stallFromLoadRequest && nThis >= *o.stallFromLoadRequest) return Reply::none();
    m_stats.nLoadRows += aData.size();
    // Reads m_options through o, so it has to run with the lock held, as it is at both calls. 1000
    // us per request and 10 us for each of 300 rows make 4 ms.
    const auto delayed = [&](Reply r) {
        const auto dur = o.perRequest + o.perRow * int64_t(aData.size());
        r.durDelay = std::chrono::duration_cast<std::chrono::milliseconds>(dur);
        r.bDropOnNewMessage = false;
        return r;
    };
    if (!o.bStoreRows) {
        // Rows only counted: each session reads its rows without the lock,
        // side by side with the load's other sessions, as a server's units
        // do; what they are read with is taken first.
        const std::vector<PeerType> aTypes = l.aUsingTypes;
        const bool bRowNumber = l.bRowNumber;
        const std::set<uint32_t> rejectRows = o.rejectRows;
        const std::vector<bool> abIntegerColumn = l.abIntegerColumn;
        // From here until the lock is taken again only the copies may be used, since l and o refer
        // to shared state.
        lock.unlock();
        uint64_t nCounted = 0;
        std::string sRead;
        std::vector<SqlValue> row;
        for (const PeerParcel* p : aData) {
            row.clear();
            // A row that cannot be read ends the loop; the rows before it stay counted, though the
            // request fails.
            if (!(sRead = peerReadRow(aTypes, p->abyData, row)).empty()) break;
            bool bReject = bRowNumber && !row.empty() && rejectRows.count(uint32_t(row.back().n));
            // Taken off so that index i means the same column in row and abIntegerColumn.
            if (bRowNumber && !row.empty()) row.pop_back();
            for (size_t i = 0; !bReject && i < row.size() && i < abIntegerColumn.size(); ++i)
                bReject = abIntegerColumn[i] && row[i].kind == SqlValue::Text &&
                          !readsAsInteger(row[i].s);
            nCounted += !bReject;
        }
        lock.lock();
        // Looked up anew, because the map may have changed while the lock was free.
        if (auto again = m_loads.find(uLSN); again != m_loads.end())
            again->second->nInserted += nCounted;
        if (!sRead.empty()) return fail(conn, m, 3130, sRead);
        return delayed(succeed(conn, m, nCounted, 2));
    }
    // From here on the lock is held to the end, so storing requests write one after another.
    const PeerDb db = stepDatabase();
    if (!db) return fail(conn, m, PEER_ERROR_OTHER, STEP_DATABASE_FAILED);
    uint64_t nAccepted = 0;
    sqlite3_stmt* pInsert = nullptr;
    sqlite3_stmt* pErr1 = nullptr;
    sqlite3_stmt* pErr2 = nullptr;
    {
        std::string sCols, sMarks;
        for (size_t i = 0; i < l.asColumns.size(); ++i) {
            sCols += (i ? ", " : "") + quoted(l.asColumns[i]);
            sMarks += i ? ", ?" : "?";
        }
        const std::string sInsert =
            "INSERT INTO " + quoted(l.sTable) + " (" + sCols + ") VALUES (" + sMarks + ")";
        const std::string sInsert2 =
            "INSERT INTO " + quoted(l.sErr2) + " (" + sCols + ") VALUES (" + sMarks + ")";
        const std::string sInsert1 = "INSERT INTO " + quoted(l.sErr1) + " VALUES (?, ?, ?, ?)";
        peerPrepare(db.get(), sInsert, &pInsert);
        peerPrepare(db.get(), sInsert1, &pErr1);
        peerPrepare(db.get(), sInsert2, &pErr2);
        // One transaction for the request's rows spares SQLite a commit per row.
        peerExec(db.get(), "BEGIN");
    }
    std::string sProblem;
    std::optional<uint32_t> uFailedRow;
    for (const PeerParcel* p : aData) {
        std::vector<SqlValue> row;
        // Leaves the loop, not the function, so that the COMMIT and the finalize calls below still
        // run and the rows already handled stay in their tables.
        if (!(sProblem = peerReadRow(l.aUsingTypes, p->abyData, row)).empty()) break;
        uint32_t uRow = 0;
        if (l.bRowNumber && !row.empty()) {
            uRow = uint32_t(row.back().n);
            row.pop_back();
        }
        if (l.bRowNumber && o.failRows.count(uRow)) {
            uFailedRow = uRow;
            break;
        }
        // The failing field: the first one for a row the options reject, or
        // a text that does not convert to its integer column.
        std::string sField;
        if (l.bRowNumber && o.rejectRows.count(uRow))
            sField = "F_" + (l.asColumns.empty() ? std::string() : l.asColumns[0]);
        for (size_t i = 0; sField.empty() && i < row.size() && i < l.abIntegerColumn.size(); ++i) {
            if (l.abIntegerColumn[i] && row[i].kind == SqlValue::Text && !readsAsInteger(row[i].s))
                sField = "F_" + l.asColumns[i];
        }
        if (!sField.empty()) {
            const Bytes& d = p->abyData;
            // The last four bytes of the row as sent, or fewer if it is shorter; sqlText lets
            // clients select on them.
            const std::string sBytes(d.end() - std::min<ptrdiff_t>(4, ptrdiff_t(d.size())),
                                     d.end());
            // A statement that has been stepped must be reset before it can be bound again.
            sqlite3_reset(pErr1);
            sqlite3_bind_int64(pErr1, 1, PEER_ERROR_REJECTED_ROW);
            sqlite3_bind_text(pErr1, 2, sField.data(), int(sField.size()), SQLITE_TRANSIENT);
            sqlite3_bind_blob(pErr1, 3, d.data(), int(d.size()), SQLITE_TRANSIENT);
            sqlite3_bind_blob(pErr1, 4, sBytes.data(), int(sBytes.size()), SQLITE_TRANSIENT);
            peerStep(pErr1);
            continue;
        }
        // Counted before the INSERT, so a duplicate is accepted here but missing from nInserted.
        // Five rows with one rejected and one duplicate give 4 for this request and add 3 to what
        // END LOADING reports.
        ++nAccepted;
        sqlite3_reset(pInsert);
        for (size_t i = 0; i < row.size(); ++i) peerBindSqlValue(pInsert, int(i + 1), row[i]);
        // Any result other than SQLITE_DONE sends the row to the second error table, not just a
        // duplicate key.
        if (peerStep(pInsert) == SQLITE_DONE) {
            ++l.nInserted;
        } else {
            // A duplicate key: found when the load ends, kept in error table 2.
            sqlite3_reset(pErr2);
            for (size_t i = 0; i < row.size(); ++i) peerBindSqlValue(pErr2, int(i + 1), row[i]);
            peerStep(pErr2);
        }
    }
    peerExec(db.get(), "COMMIT");
    sqlite3_finalize(pInsert);
    sqlite3_finalize(pErr1);
    sqlite3_finalize(pErr2);
    if (!sProblem.empty()) return fail(conn, m, 3130, sProblem);
    if (uFailedRow) {
        return fail(conn, m, PEER_ERROR_BAD_VALUE,
                    "Row " + std::to_string(*uFailedRow) + " holds a value the load cannot take");
    }
    return delayed(succeed(conn, m, nAccepted, 2));
}

}  // namespace norvex::testpeer

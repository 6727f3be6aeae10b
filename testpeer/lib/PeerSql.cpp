#include "PeerSql.h"

#include <dirent.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <optional>
#include <string_view>

#include "PeerElicit.h"
#include "PeerFlavors.h"
#include "PeerMixedRows.h"
#include "PeerSqlValues.h"
#include "PeerText.h"

namespace norvex::testpeer {

namespace {

bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// The parts of a Start request.
struct Request {
    bool bOptions = false;
    Bytes abyOptions;
    bool bText = false;
    std::string sText;
    bool bRunStartup = false;
    std::vector<PeerType> aBindTypes;
    bool bBindTypes = false;
    std::vector<Bytes> aabyData;  // one body per row
    bool bMultipartData = false;
    uint32_t uResponseLimit = 0;
    bool bQSR = false;
    uint16_t uQSRSequence = 0;
    bool bQSRLast = false;
    bool bSPOptions = false;
};

// Options byte that asks for statement independence: each row of an
// iterated request succeeds or fails on its own.
constexpr size_t OPTIONS_STATEMENT_INDEPENDENCE = 14;

// Reads one DataInfo, DataInfoX or StatementInfo body into bind types.
std::string readBindTypes(const PeerParcel& p, std::vector<PeerType>& aTypes) {
    const Bytes& d = p.abyData;
    size_t u = 0;
    const auto need = [&](size_t n) { return d.size() - u >= n; };
    if (p.uFlavor == F_STATEMENTINFO) {
        for (;;) {
            if (!need(6)) return "StatementInfo item header cut short";
            const uint16_t uLayout = peerGet16(&d[u]), uContent = peerGet16(&d[u + 2]),
                           uLength = peerGet16(&d[u + 4]);
            u += 6;
            if (!need(uLength)) return "StatementInfo item runs past its parcel";
            if (uLayout == 4) {
                if (uContent != 8 || uLength != 0) return "StatementInfo end item is not 4/8/0";
                return u == d.size() ? "" : "bytes after the StatementInfo end item";
            }
            if (uContent != 8) return "StatementInfo item content type is not ParamValue";
            const size_t uWant = uLayout == 2 ? 16 : uLayout == 5 ? 24 : 0;
            if (uWant == 0 || uLength != uWant) return "StatementInfo item layout or length wrong";
            PeerType t;
            t.uType = uint16_t(peerGet16(&d[u]) & ~1u);
            if ((peerGet16(&d[u]) & 1) == 0) return "StatementInfo data type is not nullable";
            t.uByteCount = peerGet64(&d[u + 2]);
            t.uPrecision = uint8_t(peerGet16(&d[u + 10]));
            t.uScale = uint8_t(peerGet16(&d[u + 14]));
            if (uLayout == 5) {
                if (peerGet16(&d[u + 16]) || peerGet16(&d[u + 18]) || peerGet16(&d[u + 20]) ||
                    peerGet16(&d[u + 22]) == 0) {
                    return "StatementInfo struct item fields wrong";
                }
            }
            aTypes.push_back(t);
            u += uLength;
        }
    }
    const bool bX = p.uFlavor == F_DATAINFOX;
    if (!need(bX ? 4 : 2)) return "DataInfo count cut short";
    const uint32_t uCount = bX ? peerGet32(&d[0]) : peerGet16(&d[0]);
    u = bX ? 4 : 2;
    for (uint32_t i = 0; i < uCount; ++i) {
        if (!need(bX ? 10 : 4)) return "DataInfo field cut short";
        PeerType t;
        const uint16_t uRaw = peerGet16(&d[u]);
        if ((uRaw & 1) == 0) return "DataInfo data type is not nullable";
        t.uType = uint16_t(uRaw & ~1u);
        const bool bPrecScale = t.uType == PEER_T_DECIMAL || t.uType == PEER_T_NUMBER ||
                                (t.uType >= 832 && t.uType <= 848);
        if (bX) {
            if (bPrecScale) {
                t.uPrecision = uint8_t(peerGet32(&d[u + 2]));
                t.uScale = uint8_t(peerGet32(&d[u + 6]));
            } else {
                t.uByteCount = peerGet64(&d[u + 2]);
            }
        } else if (bPrecScale) {
            t.uPrecision = d[u + 2];
            t.uScale = d[u + 3];
        } else {
            t.uByteCount = peerGet16(&d[u + 2]);
        }
        aTypes.push_back(t);
        u += bX ? 10 : 4;
    }
    return u == d.size() ? "" : "bytes after the DataInfo fields";
}

// Splits a Start request into its parts, checking the order of the parcels.
std::string readRequest(const PeerMessage& m, Request& r) {
    if (!m.sParseError.empty()) return m.sParseError;
    if (m.bWrapped) return "wrapped requests are not taken by the SQL engine";
    size_t i = 0;
    const auto& ps = m.parcels;
    if (i < ps.size() && ps[i].uFlavor == F_MULTIQSR) {
        if (ps[i].abyData.size() != 3 || ps[i].abyData[2] > 1)
            return "MultiQSR body is not 3 bytes";
        r.bQSR = true;
        r.uQSRSequence = peerGet16(&ps[i].abyData[0]);
        r.bQSRLast = ps[i].abyData[2] == 1;
        ++i;
    }
    if (i < ps.size() && ps[i].uFlavor == F_OPTIONS) {
        const size_t n = ps[i].abyData.size();
        if (n != 10 && n != 11 && n != 15 && n != 16 && n != 18 && n != 21)
            return "Options body of " + std::to_string(n) + " bytes";
        r.bOptions = true;
        r.abyOptions = ps[i].abyData;
        ++i;
    }
    if (i < ps.size() && (ps[i].uFlavor == F_INDICREQ || ps[i].uFlavor == F_REQUEST ||
                          ps[i].uFlavor == F_RUNSTARTUP)) {
        r.bText = ps[i].uFlavor != F_RUNSTARTUP;
        r.bRunStartup = !r.bText;
        r.sText.assign(ps[i].abyData.begin(), ps[i].abyData.end());
        if (r.bRunStartup && !ps[i].abyData.empty()) return "RunStartup body is not empty";
        ++i;
    } else {
        return "no request text parcel";
    }
    if (i < ps.size() && ps[i].uFlavor == F_SPOPTIONS) {
        if (ps[i].abyData.size() != 2 || ps[i].abyData[0] != 'N') return "SPOptions body wrong";
        r.bSPOptions = true;
        ++i;
    }
    if (i < ps.size() && (ps[i].uFlavor == F_DATAINFO || ps[i].uFlavor == F_DATAINFOX ||
                          ps[i].uFlavor == F_STATEMENTINFO)) {
        r.bBindTypes = true;
        const bool bSIP = ps[i].uFlavor == F_STATEMENTINFO;
        if (std::string s = readBindTypes(ps[i], r.aBindTypes); !s.empty()) return s;
        ++i;
        if (bSIP) {
            if (i >= ps.size() || ps[i].uFlavor != F_STATEMENTINFOEND || !ps[i].abyData.empty())
                return "StatementInfo without an empty StatementInfoEnd";
            ++i;
        }
    }
    while (i < ps.size() &&
           (ps[i].uFlavor == F_INDICDATA || ps[i].uFlavor == F_MULTIPARTINDICDATA)) {
        const bool bMultipart = ps[i].uFlavor == F_MULTIPARTINDICDATA;
        if (!r.aabyData.empty() && bMultipart != r.bMultipartData)
            return "data parcels of two kinds";
        r.bMultipartData = bMultipart;
        r.aabyData.push_back(ps[i].abyData);
        ++i;
        if (bMultipart) {
            if (i >= ps.size() || ps[i].uFlavor != F_ENDMULTIPARTINDICDATA ||
                !ps[i].abyData.empty())
                return "MultipartIndicData without an empty EndMultipartIndicData";
            ++i;
        }
    }
    if (!r.aabyData.empty() && !r.bBindTypes)
        return "data parcels without DataInfo or StatementInfo";
    if (i + 1 != ps.size()) return "the response parcel is not the last parcel";
    const PeerParcel& resp = ps[i];
    if (resp.uFlavor == F_BIGRESP || resp.uFlavor == F_BIGKEEPRESP) {
        if (resp.abyData.size() != 4) return "BigResp body is not 4 bytes";
        r.uResponseLimit = peerGet32(resp.abyData.data());
    } else if (resp.uFlavor == F_RESP) {
        if (resp.abyData.size() != 2) return "Resp body is not 2 bytes";
        r.uResponseLimit = peerGet16(resp.abyData.data());
    } else {
        return "no response parcel";
    }
    if (r.uResponseLimit == 0) return "response limit 0";
    return {};
}

// The rows of bound values of the data parcels; deferred LOBs' tokens go
// to aDeferred.
std::string readBoundRows(const Request& r, std::vector<std::vector<SqlValue>>& aaRows,
                          std::vector<DeferredValue>& aDeferred) {
    for (const Bytes& d : r.aabyData) {
        std::vector<SqlValue> row;
        const size_t nBefore = aDeferred.size();
        if (std::string s = peerReadRow(r.aBindTypes, d, row, &aDeferred); !s.empty()) return s;
        for (size_t k = nBefore; k < aDeferred.size(); ++k) aDeferred[k].iRow = aaRows.size();
        aaRows.push_back(std::move(row));
    }
    return {};
}

// ---- Response parcels, written from the server's side ----

Bytes successParcel(uint32_t uStatement, uint64_t uCount, uint16_t uActivity, bool bStatus) {
    if (!bStatus) return peerSuccessParcel(uint16_t(uStatement), uint32_t(uCount), 0, uActivity);
    Bytes d{0, 0, 0, 0};  // status 0, response mode, two bytes not read
    peerPut32(d, uStatement);
    peerPut16(d, 0);
    peerPut16(d, uActivity);
    peerPut64(d, uCount);
    peerPut32(d, 0);
    peerPut32(d, 0);
    return peerParcel(F_STMTSTATUS, d);
}

void putText(Bytes& d, std::string_view s) {
    peerPut16(d, uint16_t(s.size()));
    d.insert(d.end(), s.begin(), s.end());
}

struct Column {
    std::string sName;
    PeerType type;
};

// The length field of DataInfo and PrepInfo: precision and scale for
// DECIMAL, else the byte count.
void putLengthField(Bytes& d, const PeerType& t, bool bExtended) {
    if (t.uType == PEER_T_DECIMAL) {
        if (bExtended) {
            peerPut32(d, t.uPrecision);
            peerPut32(d, t.uScale);
        } else {
            d.push_back(t.uPrecision);
            d.push_back(t.uScale);
        }
    } else if (bExtended) {
        peerPut64(d, t.uByteCount);
    } else {
        peerPut16(d, uint16_t(std::min<uint64_t>(t.uByteCount, 0xFFFF)));
    }
}

Bytes dataInfoParcel(const std::vector<Column>& cols, bool bExtended) {
    Bytes d;
    if (bExtended) {
        peerPut32(d, uint32_t(cols.size()));
    } else {
        peerPut16(d, uint16_t(cols.size()));
    }
    for (const Column& c : cols) {
        peerPut16(d, uint16_t(c.type.uType + 1));
        putLengthField(d, c.type, bExtended);
    }
    return peerParcel(bExtended ? F_DATAINFOX : F_DATAINFO, d);
}

Bytes prepInfoParcel(const std::vector<Column>& cols, bool bExtended) {
    Bytes d(8, 0);
    peerPut16(d, 0);  // no summary items
    peerPut16(d, uint16_t(cols.size()));
    for (const Column& c : cols) {
        peerPut16(d, uint16_t(c.type.uType + 1));
        putLengthField(d, c.type, bExtended);
        if (bExtended) {
            d.push_back(c.type.uType == PEER_T_CHAR || c.type.uType == PEER_T_VARCHAR ? 6 : 0);
            d.push_back(0);
        }
        putText(d, c.sName);
        putText(d, "");
        putText(d, c.sName);
    }
    return peerParcel(bExtended ? F_PREPINFOX : F_PREPINFO, d);
}

// StatementInfo: one full-content item per result column, then the end item.
Bytes statementInfoParcel(const std::vector<Column>& cols) {
    Bytes d;
    uint16_t uPosition = 0;
    for (const Column& c : cols) {
        Bytes item;
        const auto flag = [&](bool b) { item.push_back(b ? 'Y' : 'N'); };
        putText(item, "");  // database
        putText(item, "");  // table
        putText(item, c.sName);
        peerPut16(item, ++uPosition);
        putText(item, "");  // AS clause
        putText(item, c.sName);
        putText(item, "");  // format
        putText(item, "");  // default value
        flag(false), flag(false), flag(true), flag(true), flag(true), flag(true);
        peerPut16(item, uint16_t(c.type.uType + 1));
        peerPut16(item, 0);
        putText(item, "");
        putText(item, c.type.sName);
        peerPut64(item, c.type.uByteCount);
        peerPut16(item, c.type.uPrecision);
        peerPut16(item, 0);
        peerPut16(item, c.type.uScale);
        item.push_back(0);
        peerPut64(item, c.type.uByteCount);
        flag(true), flag(true), flag(false), flag(false), flag(false), flag(true);
        item.push_back(0);
        peerPut16(d, 1);
        peerPut16(d, 2);
        peerPut16(d, uint16_t(item.size()));
        d.insert(d.end(), item.begin(), item.end());
    }
    peerPut16(d, 4);
    peerPut16(d, 2);
    peerPut16(d, 0);
    return peerParcel(F_STATEMENTINFO, d);
}

// ---- Statements ----

// The next statement of a request text: leading blanks and comments skipped,
// up to the next ";" outside quotes and comments. Empty at the end.
std::string_view nextStatement(std::string_view sText, size_t& u) {
    for (;;) {
        while (u < sText.size() && (isSpace(sText[u]) || sText[u] == ';')) ++u;
        if (sText.compare(u, 2, "--") == 0) {
            while (u < sText.size() && sText[u] != '\n' && sText[u] != '\r') ++u;
        } else if (sText.compare(u, 2, "/*") == 0) {
            const size_t uEnd = sText.find("*/", u + 2);
            u = uEnd == std::string_view::npos ? sText.size() : uEnd + 2;
        } else {
            break;
        }
    }
    const size_t uStart = u;
    char cQuote = 0;
    while (u < sText.size()) {
        const char c = sText[u];
        if (cQuote) {
            if (c == cQuote) cQuote = 0;
        } else if (c == '\'' || c == '"') {
            cQuote = c;
        } else if (c == ';') {
            break;
        } else if (sText.compare(u, 2, "--") == 0) {
            while (u < sText.size() && sText[u] != '\n' && sText[u] != '\r') ++u;
            continue;
        }
        ++u;
    }
    std::string_view s = sText.substr(uStart, u - uStart);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return s;
}

std::vector<std::string> words(std::string_view s, size_t nMax) {
    std::vector<std::string> a;
    size_t u = 0;
    while (a.size() < nMax && u < s.size()) {
        while (u < s.size() && isSpace(s[u])) ++u;
        const size_t uStart = u;
        while (u < s.size() && (std::isalnum(static_cast<unsigned char>(s[u])) || s[u] == '_')) ++u;
        if (u == uStart) break;
        a.push_back(peerUpper(s.substr(uStart, u - uStart)));
    }
    return a;
}

uint16_t activityType(const std::vector<std::string>& w) {
    const std::string a = w.size() > 0 ? w[0] : "", b = w.size() > 1 ? w[1] : "";
    if (a == "SELECT" || a == "SEL" || a == "WITH" || a == "VALUES") return 1;
    if (a == "INSERT" || a == "INS") return 2;
    if (a == "UPDATE" || a == "UPD") return 3;
    if (a == "DELETE" || a == "DEL") return 5;
    if (a == "CREATE" && b == "TABLE") return 6;
    if (a == "CREATE" && b == "VIEW") return 8;
    if (a == "DROP" && b == "TABLE") return 10;
    if (a == "DROP" && b == "VIEW") return 11;
    if (a == "CREATE" && b == "INDEX") return 17;
    if (a == "DATABASE") return 25;
    if (a == "BT") return 26;
    if (a == "ET") return 27;
    if (a == "ABORT") return 28;
    if (a == "ROLLBACK") return 38;
    if (a == "COMMIT") return 90;
    if (a == "CREATE" && b == "PROCEDURE") return 104;
    if (a == "REPLACE" && b == "PROCEDURE") return 107;
    return 29;
}

// The statement as SQLite takes it: Teradata's short verbs spelled out, and
// exact numbers declared with TEXT affinity in CREATE TABLE.
std::string sqliteText(std::string_view s, const std::vector<std::string>& w) {
    std::string r(s);
    static const std::pair<const char*, const char*> aVerbs[] = {
        {"SEL", "SELECT"}, {"INS", "INSERT"}, {"UPD", "UPDATE"}, {"DEL", "DELETE"}};
    for (const auto& [sShort, sLong] : aVerbs) {
        if (!w.empty() && w[0] == sShort) {
            const size_t u = r.find_first_not_of(" \t\r\n");
            r.replace(u, std::char_traits<char>::length(sShort), sLong);
        }
    }
    if (w.size() < 2 || w[0] != "CREATE" || w[1] != "TABLE") return r;
    std::string out;
    char cQuote = 0;
    for (size_t u = 0; u < r.size();) {
        const char c = r[u];
        if (cQuote) {
            if (c == cQuote) cQuote = 0;
            out += c, ++u;
            continue;
        }
        if (c == '\'' || c == '"') {
            cQuote = c;
            out += c, ++u;
            continue;
        }
        if (std::isalpha(static_cast<unsigned char>(c)) &&
            (u == 0 || !(std::isalnum(static_cast<unsigned char>(r[u - 1])) || r[u - 1] == '_'))) {
            size_t uEnd = u;
            while (uEnd < r.size() &&
                   (std::isalnum(static_cast<unsigned char>(r[uEnd])) || r[uEnd] == '_'))
                ++uEnd;
            const std::string sWord = peerUpper(r.substr(u, uEnd - u));
            out.append(r, u, uEnd - u);
            if (sWord == "DECIMAL" || sWord == "DEC" || sWord == "NUMERIC" || sWord == "NUMBER")
                out += " TEXT";
            u = uEnd;
            continue;
        }
        out += c, ++u;
    }
    return out;
}

uint16_t errorCode(int nCode, const std::string& sMessage) {
    if ((nCode & 0xFF) == SQLITE_CONSTRAINT) return PEER_ERROR_CONSTRAINT;
    if (sMessage.find("no such table") != std::string::npos) return PEER_ERROR_NO_OBJECT;
    if (sMessage.find("syntax error") != std::string::npos) return PEER_ERROR_SYNTAX;
    return PEER_ERROR_OTHER;
}

SqlValue columnValue(sqlite3_stmt* p, int i) {
    switch (sqlite3_column_type(p, i)) {
        case SQLITE_INTEGER:
            return SqlValue::integer(sqlite3_column_int64(p, i));
        case SQLITE_FLOAT:
            return SqlValue::real(sqlite3_column_double(p, i));
        case SQLITE_TEXT:
            return SqlValue::text(
                std::string(reinterpret_cast<const char*>(sqlite3_column_text(p, i)),
                            size_t(sqlite3_column_bytes(p, i))));
        case SQLITE_BLOB: {
            const void* pb = sqlite3_column_blob(p, i);
            return SqlValue::blob(
                std::string(static_cast<const char*>(pb), size_t(sqlite3_column_bytes(p, i))));
        }
        default:
            return {};
    }
}

struct Failure {
    uint16_t uCode = 0;
    std::string sMessage;
};

// The session's transaction semantics: the ones its logon asked for (A:
// ANSI, T: NORVA), else the server's default (a logon that asked for it, D,
// or no logon at all: logmech NONE sends no Session Options).
bool ansiSession(const PeerConnection& conn, const PeerSqlOptions& opts) {
    if (conn.chTransactionMode == 'A' || conn.chTransactionMode == 'T')
        return conn.chTransactionMode == 'A';
    return opts.bAnsi;
}

// Metadata form of the answer, chosen by the Options parcel: RPO 'E' gets
// DataInfo, the others StatementInfo when asked for, else PrepInfo; the
// extended forms in request mode 'M'.
enum class MetaForm { DataInfo, PrepInfo, StatementInfo };

}  // namespace

std::string peerReadRow(const std::vector<PeerType>& aTypes, const Bytes& d,
                        std::vector<SqlValue>& row, std::vector<DeferredValue>* paDeferred) {
    const size_t n = aTypes.size();
    const size_t uIndicators = n == 0 ? 1 : (n - 1) / 8 + 1;
    if (d.size() < uIndicators) return "data parcel shorter than its indicators";
    size_t u = uIndicators;
    for (size_t i = 0; i < n; ++i) {
        const PeerType& t = aTypes[i];
        const bool bNull = (d[i / 8] & (0x80 >> (i % 8))) != 0;
        if (paDeferred && peerDeferredType(t.uType)) {
            if (d.size() - u < 4) return "deferred LOB token cut short";
            if (!bNull) paDeferred->push_back({0, i, t.uType, int32_t(peerGet32(&d[u]))});
            row.push_back({});
            u += 4;
            continue;
        }
        const std::optional<int> nPrefix = peerPrefixSize(t.uType);
        if (!nPrefix) return "bound type " + std::to_string(t.uType) + " is not supported";
        size_t uLength = 0;
        if (*nPrefix > 0) {
            if (d.size() - u < size_t(*nPrefix)) return "length prefix cut short";
            uLength = *nPrefix == 1   ? d[u]
                      : *nPrefix == 2 ? peerGet16(&d[u])
                                      : size_t(peerGet64(&d[u]));
            u += size_t(*nPrefix);
        } else {
            uLength =
                t.uType == PEER_T_DECIMAL ? peerDecimalWidth(t.uPrecision) : peerFixedWidth(t);
            if (t.uType == PEER_T_DATE_INTEGER) uLength = 4;
        }
        if (d.size() - u < uLength) return "value cut short";
        if (bNull) {
            for (size_t k = 0; k < uLength; ++k) {
                if (d[u + k] != 0) return "NULL value with bytes that are not zero";
            }
            row.push_back({});
        } else {
            std::string sProblem;
            auto v = boundValue(t, d.data() + u, uLength, sProblem);
            if (!v) return sProblem;
            row.push_back(std::move(*v));
        }
        u += uLength;
    }
    if (u != d.size()) return "bytes after the last value of a data parcel";
    return {};
}

namespace {

// How often a wait for a lock looks whether the client's Abort came.
constexpr std::chrono::milliseconds ABANDON_CHECK_INTERVAL{10};

// How a wait for a lock ended.
enum class LockWait { Ready, TimedOut, Abandoned };

// Waits on cv, whose lock the caller holds, until ready() holds, for at
// most PEER_LOCK_WAIT_BOUND. abandoned() (the client's Abort came) ends the
// wait too; it is looked at every ABANDON_CHECK_INTERVAL, as a running
// statement looks for the Abort between its steps.
template <class Ready>
LockWait waitForLock(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Ready ready,
                     const std::function<bool()>& abandoned) {
    const auto tEnd = std::chrono::steady_clock::now() + PEER_LOCK_WAIT_BOUND;
    for (;;) {
        if (ready()) return LockWait::Ready;
        if (abandoned && abandoned()) return LockWait::Abandoned;
        const auto now = std::chrono::steady_clock::now();
        if (now >= tEnd) return LockWait::TimedOut;
        cv.wait_for(lock, std::min<std::chrono::steady_clock::duration>(ABANDON_CHECK_INTERVAL,
                                                                        tEnd - now));
    }
}

// Whether the client of the request this thread runs has sent its Abort
// (false outside a request: test set-up, the bulk peer's steps).
bool requestAbandoned();

struct unlockWait {
    std::mutex mutex;
    std::condition_variable cv;
    bool bFired = false;
};

void unlockFired(void** apArg, int nArg) {
    for (int i = 0; i < nArg; ++i) {
        auto* w = static_cast<unlockWait*>(apArg[i]);
        std::lock_guard<std::mutex> lock(w->mutex);
        w->bFired = true;
        w->cv.notify_all();
    }
}

// Whether db's last call failed on a lock of the shared cache, and the lock
// has since been given up (not when the wait ended otherwise).
bool waitedForUnlock(sqlite3* db) {
    if (sqlite3_extended_errcode(db) != SQLITE_LOCKED_SHAREDCACHE) return false;
    unlockWait w;
    if (sqlite3_unlock_notify(db, unlockFired, &w) != SQLITE_OK) return false;  // a deadlock
    std::unique_lock<std::mutex> lock(w.mutex);
    if (waitForLock(
            w.cv, lock, [&] { return w.bFired; }, requestAbandoned) == LockWait::Ready)
        return true;
    lock.unlock();
    sqlite3_unlock_notify(db, nullptr, nullptr);
    return false;
}

}  // namespace

int peerPrepare(sqlite3* db, const std::string& sSql, sqlite3_stmt** ppStmt, const char** ppTail) {
    const auto prepare = [&] {
        return sqlite3_prepare_v2(db, sSql.c_str(), int(sSql.size()), ppStmt, ppTail);
    };
    int rc = SQLITE_OK;
    while ((rc = prepare()) == SQLITE_LOCKED && waitedForUnlock(db)) {
    }
    // A wait given up cleared the error: once more, for its text.
    if (rc == SQLITE_LOCKED && sqlite3_errcode(db) == SQLITE_OK) rc = prepare();
    return rc;
}

int peerStep(sqlite3_stmt* p) {
    const bool bFirst = !sqlite3_stmt_busy(p);
    sqlite3* db = sqlite3_db_handle(p);
    int rc = SQLITE_OK;
    while ((rc = sqlite3_step(p)) == SQLITE_LOCKED && bFirst && waitedForUnlock(db)) {
        sqlite3_reset(p);
    }
    if (rc == SQLITE_LOCKED && bFirst && sqlite3_errcode(db) == SQLITE_OK) {
        sqlite3_reset(p);
        rc = sqlite3_step(p);
    }
    return rc;
}

std::string peerExec(sqlite3* db, const std::string& sSql) {
    std::string sRest = sSql;
    while (!sRest.empty()) {
        sqlite3_stmt* p = nullptr;
        const char* pTail = nullptr;
        int rc = peerPrepare(db, sRest, &p, &pTail);
        if (rc == SQLITE_OK && p) {
            while ((rc = peerStep(p)) == SQLITE_ROW) {
            }
            if (rc == SQLITE_DONE) rc = SQLITE_OK;
        }
        const std::string sError = rc == SQLITE_OK ? "" : sqlite3_errmsg(db);
        sqlite3_finalize(p);
        if (!sError.empty()) return sError;
        if (!pTail) break;
        sRest = pTail;
    }
    return {};
}

void PeerDbClose::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

int peerOpenDatabase(const std::string& sUri, int nFlags, PeerDb& db) {
    sqlite3* p = nullptr;
    const int rc = sqlite3_open_v2(
        sUri.c_str(), &p, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | nFlags,
        nullptr);
    db.reset(p);
    if (p) sqlite3_busy_timeout(p, int(PEER_LOCK_WAIT_BOUND.count()));
    return rc;
}

int peerBindSqlValue(sqlite3_stmt* p, int i, const SqlValue& v) {
    switch (v.kind) {
        case SqlValue::Integer:
            return sqlite3_bind_int64(p, i, v.n);
        case SqlValue::Real:
            return sqlite3_bind_double(p, i, v.d);
        case SqlValue::Text:
            return sqlite3_bind_text(p, i, v.s.data(), int(v.s.size()), SQLITE_TRANSIENT);
        case SqlValue::Blob:
            return sqlite3_bind_blob(p, i, v.s.data(), int(v.s.size()), SQLITE_TRANSIENT);
        default:
            return sqlite3_bind_null(p, i);
    }
}

namespace {

// While a request runs, a message from the client (the Abort) ends it:
// SQLite's progress callback looks for one and interrupts the running
// statement, and a wait for a lock (the write turn, a table of the shared
// cache) looks for one and ends.
struct abortWatch;
thread_local abortWatch* t_pRunning = nullptr;  // the request this thread runs

struct abortWatch {
    abortWatch(const PeerConnection& conn, sqlite3* db) : m_conn(conn), m_db(db) {
        if (m_conn.messageWaiting) sqlite3_progress_handler(m_db, 10000, &abortWatch::check, this);
        t_pRunning = this;
    }
    ~abortWatch() {
        t_pRunning = nullptr;
        sqlite3_progress_handler(m_db, 0, nullptr, nullptr);
    }
    abortWatch(const abortWatch&) = delete;
    abortWatch& operator=(const abortWatch&) = delete;

    // Whether the Abort came (and so the request ends).
    bool abandoned() {
        if (!bAborted && m_conn.messageWaiting && m_conn.messageWaiting()) bAborted = true;
        return bAborted;
    }

    static int check(void* pv) {
        auto* p = static_cast<abortWatch*>(pv);
        if (!p->bAborted && p->abandoned()) sqlite3_interrupt(p->m_db);
        return 0;
    }

    bool bAborted = false;

  private:
    const PeerConnection& m_conn;
    sqlite3* m_db;
};

bool requestAbandoned() { return t_pRunning && t_pRunning->abandoned(); }

}  // namespace

// A request that waits for values the engine asked its client for.
struct Elicitation {
    bool bActive = false;
    Request r;
    std::vector<std::vector<SqlValue>> aaRows;
    std::vector<DeferredValue> aDeferred;  // asked for first, in order
    std::vector<std::string> asFiles;      // then these
    size_t iNext = 0;                      // the value being received
    Bytes abyValue;
    PeerElicited record;
    size_t nChunks = 0;  // chunks of this request so far
};

// Sessions write one at a time, in the order they asked, as a database's
// lock queue serves them: SQLite's own wait for its write lock polls with
// growing sleeps, so under many writers one of them can miss every turn
// until its wait ends (docs/ARCHITECTURE.md, "The test peer's database").
// A session takes its turn before its transaction's first write and
// keeps it until the transaction ends (ConnState::settleTurn); the wait has
// SQLite's bound.
class PeerSql::WriteTurns {
  public:
    // Session uId takes the turn, waiting in line as for a lock (waitForLock).
    LockWait take(uint64_t uId, const std::function<bool()>& abandoned) {
        std::unique_lock lock(m_mutex);
        if (m_uHolder == uId) return LockWait::Ready;
        m_auWaiting.push_back(uId);
        const LockWait w = waitForLock(
            m_cv, lock, [&] { return m_uHolder == 0 && m_auWaiting.front() == uId; }, abandoned);
        m_auWaiting.erase(std::find(m_auWaiting.begin(), m_auWaiting.end(), uId));
        if (w == LockWait::Ready) {
            m_uHolder = uId;
        } else {
            m_cv.notify_all();  // the next in line may go now
        }
        return w;
    }
    // Session uId's transaction ended: the next in line goes.
    void give(uint64_t uId) {
        std::lock_guard lock(m_mutex);
        if (m_uHolder != uId) return;
        m_uHolder = 0;
        m_cv.notify_all();
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    uint64_t m_uHolder = 0;  // a connection's id; 0 for none
    std::deque<uint64_t> m_auWaiting;
};

// What the engine keeps for one session: its database handle, its write
// turn and the answers and values of its requests under way. The turn goes
// back only in settleTurn, once no transaction holds it, and the session's
// end gives it back with its handle, rolling back what was left open.
struct PeerSql::ConnState {
    ConnState(WriteTurns& turns, uint64_t uId) : turns(turns), uId(uId) {}
    ConnState(const ConnState&) = delete;
    ConnState& operator=(const ConnState&) = delete;
    ~ConnState() {
        if (db) sqlite3_close_v2(db);
        db = nullptr;
        settleTurn();
    }

    // Gives the write turn back when the session's transaction has ended
    // (or its handle closed); a turn inside a transaction stays.
    void settleTurn() {
        if (!db || sqlite3_get_autocommit(db)) turns.give(uId);
    }

    WriteTurns& turns;
    const uint64_t uId;
    sqlite3* db = nullptr;
    Elicitation elicit;
    int nBT = 0;  // open BT count (NORVA semantics)
    uint32_t uPendingRequest = 0;
    std::deque<Bytes> aPending;  // parcels not yet sent
    std::string sQSRText;
    uint16_t uQSRNext = 1;
    // A mixed-rows answer still being made: rows uMixedNext to uMixedEnd - 1
    // and the end parcels.
    bool bMixedOpen = false;
    uint64_t uMixedNext = 0;
    uint64_t uMixedEnd = 0;
};

Result<std::shared_ptr<PeerSql>> PeerSql::open(const std::string& sFile, PeerSqlOptions options) {
    static std::atomic<uint64_t> s_uCounter{0};
    std::shared_ptr<PeerSql> p(new PeerSql());
    p->m_options = options;
    p->m_pWriteTurns = std::make_unique<WriteTurns>();
    p->m_sUri = sFile.empty()
                    ? "file:norvexpeer" + std::to_string(++s_uCounter) + "?mode=memory&cache=shared"
                    : "file:" + sFile;
    p->m_bFile = !sFile.empty();
    PeerDb db;
    if (peerOpenDatabase(p->m_sUri, 0, db) != SQLITE_OK) {
        return formatError({}, "Cannot open the peer database %v: %v", p->m_sUri,
                           db ? sqlite3_errmsg(db.get()) : "out of memory");
    }
    if (!p->m_bFile) p->m_keeper = std::move(db);
    // A database file keeps a write-ahead log, as a server's reads never
    // wait for another session's writes: with the rollback journal a read
    // waits for every writer's lock of the file and fails after the lock
    // wait when many sessions write. The mode stays with the file.
    if (!sFile.empty()) {
        auto mode = p->query("PRAGMA journal_mode=WAL");
        if (!mode || mode->empty() || mode->front().empty() || mode->front().front() != "wal") {
            return formatError(
                {}, "Cannot keep a write-ahead log for the peer database %v: %v", p->m_sUri,
                mode ? std::string("the file keeps another journal") : mode.error().text());
        }
    }
    return p;
}

PeerSql::~PeerSql() { m_mapConns.clear(); }

Error PeerSql::exec(const std::string& sSql) {
    std::lock_guard<std::mutex> lock(m_mutex);
    PeerDb db;
    if (peerOpenDatabase(m_sUri, 0, db) != SQLITE_OK)
        return formatError({}, "%v", db ? sqlite3_errmsg(db.get()) : "out of memory");
    if (std::string sError = peerExec(db.get(), sSql); !sError.empty())
        return formatError({}, "%v", sError);
    return {};
}

Result<std::vector<std::vector<std::string>>> PeerSql::query(const std::string& sSql) {
    std::lock_guard<std::mutex> lock(m_mutex);
    PeerDb db;
    sqlite3_stmt* p = nullptr;
    if (peerOpenDatabase(m_sUri, 0, db) != SQLITE_OK ||
        peerPrepare(db.get(), sSql, &p) != SQLITE_OK) {
        sqlite3_finalize(p);
        return formatError({}, "%v", db ? sqlite3_errmsg(db.get()) : "out of memory");
    }
    std::vector<std::vector<std::string>> aaRows;
    while (peerStep(p) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int i = 0; i < sqlite3_column_count(p); ++i) {
            const unsigned char* s = sqlite3_column_text(p, i);
            row.push_back(s ? std::string(reinterpret_cast<const char*>(s),
                                          size_t(sqlite3_column_bytes(p, i)))
                            : "NULL");
        }
        aaRows.push_back(std::move(row));
    }
    sqlite3_finalize(p);
    return aaRows;
}

void PeerSql::setOptions(PeerSqlOptions options) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_options = options;
}

PeerSqlStats PeerSql::stats() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_stats;
}

void PeerSql::count(uint64_t PeerSqlStats::*pCounter) {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++(m_stats.*pCounter);
}

PeerSqlOptions PeerSql::options() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_options;
}

std::vector<PeerDataRequest> PeerSql::dataRequests() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_aDataRequests;
}

std::map<std::string, std::string> PeerSql::procedures() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_mapProcedures;
}

PeerSql::ConnState& PeerSql::state(PeerConnection& conn) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto& p = m_mapConns[conn.uId];
    if (!p) {
        p = std::make_unique<ConnState>(*m_pWriteTurns, conn.uId);
        // The session's handle closes with its connection, as a server's
        // session ends with it: what it had not committed is undone.
        conn.atEnd.push_back([w = weak_from_this(), uId = conn.uId] {
            if (auto self = w.lock()) self->endSession(uId);
        });
    }
    return *p;
}

namespace {

// What a session holds open on a database file, a descriptor each: its
// connection's socket, and its handle's on the file and on the file's
// write-ahead log (the log's shared memory is one for all handles; the
// handle's temporary tables and statement journals stay in memory). In
// memory a session holds only its socket. Every count and text of a
// session's descriptors is made from this.
constexpr std::array<std::string_view, 3> SESSION_DESCRIPTORS = {
    "its connection", "the database file", "its write-ahead log"};
// Those its database handle opens as the session begins: all but its
// connection's socket, which it had before.
constexpr int SESSION_HANDLE_DESCRIPTORS = int(SESSION_DESCRIPTORS.size()) - 1;
// Descriptors an admission leaves free for what is no session's own: the
// connections accepted meanwhile (those refused among them), the bulk
// peer's handle of a step, the log's shared memory.
constexpr int SPARE_DESCRIPTORS = 16;

// The descriptors the process holds open now.
int openDescriptors() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
        ::closedir(d);
    }
    return n;
}

// The process's soft limit of open descriptors; -1 when it has none.
long openFilesLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return -1;
    return long(limit.rlim_cur);
}

// The refusal of a session that the open-files limit leaves no room for.
std::string noDescriptorsText(long nLimit) {
    std::string s = "The peer cannot serve another session within its open-files limit of " +
                    std::to_string(nLimit) + " descriptors: each session holds " +
                    std::to_string(SESSION_DESCRIPTORS.size()) + " (";
    for (size_t i = 0; i < SESSION_DESCRIPTORS.size(); ++i) {
        if (i > 0) s += i + 1 == SESSION_DESCRIPTORS.size() ? " and " : ", ";
        s += SESSION_DESCRIPTORS[i];
    }
    return s + ")";
}

// Whether the process may write the file of db's main database (its mode,
// an immutable file and a read-only mount all count); asked of the file's
// name, without opening it (closing a descriptor of the file would drop the
// process's locks on it, which every session's handle shares).
bool databaseFileWritable(sqlite3* db) {
    const char* pcFile = sqlite3_db_filename(db, "main");
    return pcFile && *pcFile && ::access(pcFile, W_OK) == 0;
}

}  // namespace

std::string PeerSql::openSessionHandle(ConnState& st) {
    std::lock_guard<std::mutex> lock(m_mutexAdmission);
    const long nLimit = openFilesLimit();
    if (m_bFile && nLimit > 0 &&
        openDescriptors() + SESSION_HANDLE_DESCRIPTORS + SPARE_DESCRIPTORS > nLimit) {
        return noDescriptorsText(nLimit);
    }
    PeerDb db;
    int rc = peerOpenDatabase(m_sUri, 0, db);
    // On a file its first read opens the write-ahead log: every descriptor
    // the session holds is had here, none later.
    std::string sError = rc == SQLITE_OK ? "" : db ? sqlite3_errmsg(db.get()) : "out of memory";
    if (sError.empty()) {
        sError =
            peerExec(db.get(), m_bFile ? "PRAGMA temp_store=MEMORY; SELECT 1 FROM sqlite_master"
                                       : "PRAGMA temp_store=MEMORY");
    }
    if (!sError.empty()) {
        // The limit's text only where the limit failed the open (ENFILE is
        // the system's table of open files, no limit of the process's).
        const int nErrno = db ? sqlite3_system_errno(db.get()) : 0;
        return nErrno == EMFILE ? noDescriptorsText(nLimit) : sError;
    }
    // SQLite opens the file read-only when its read-write open fails. A file
    // the process may not write (its mode, an immutable file, a read-only
    // mount) is served so, as a database of its own: reads answer, a write
    // fails with SQLite's read-only error. A file it may write was opened so
    // because the read-write open found no descriptor (an accept beside the
    // admission took the last one between the count and the open, and freed
    // one again before the read-only retry): a session on that handle could
    // not write, so it is refused as it begins, as beyond the limit.
    if (m_bFile && sqlite3_db_readonly(db.get(), "main") == 1 && databaseFileWritable(db.get()))
        return noDescriptorsText(nLimit);
    st.db = db.release();
    return {};
}

std::string PeerSql::admitSessionAndOpenItsDatabase(PeerConnection& conn) {
    ConnState& st = state(conn);
    return st.db ? std::string() : openSessionHandle(st);
}

void PeerSql::endSession(uint64_t uConnectionId) {
    std::unique_ptr<ConnState> p;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_mapConns.find(uConnectionId);
        if (it == m_mapConns.end()) return;
        p = std::move(it->second);
        m_mapConns.erase(it);
    }
    p.reset();
}

Handler PeerSql::requestHandler(Reply (PeerSql::*pRequest)(PeerConnection&, const PeerMessage&)) {
    std::weak_ptr<PeerSql> w = weak_from_this();
    return [w, pRequest](PeerConnection& conn, const PeerMessage& m) {
        auto p = w.lock();
        if (!p) return Reply::close();
        if (std::optional<Reply> r = admitSessionOrRefuse(conn, m)) return *r;
        // An admission that a test put in place of the engine's may have
        // left the session without its handle.
        if (!p->state(conn).db) {
            return Reply::send(conn.response(
                m, {peerFailureParcel(F_FAILURE, 1, PEER_ERROR_SESSION_REFUSED,
                                      "The session's admission opened no database handle")}));
        }
        return (p.get()->*pRequest)(conn, m);
    };
}

Handler PeerSql::startHandler() { return requestHandler(&PeerSql::start); }
Handler PeerSql::continueHandler() { return requestHandler(&PeerSql::next); }
Handler PeerSql::elicitHandler() { return requestHandler(&PeerSql::elicit); }

void PeerSql::install(TestPeer& peer) {
    peer.setSessionAdmission([w = weak_from_this()](PeerConnection& conn) {
        auto p = w.lock();
        return p ? p->admitSessionAndOpenItsDatabase(conn) : std::string("The peer has stopped");
    });
    peer.setHandler(PEER_KIND_START, startHandler());
    peer.setHandler(PEER_KIND_CONTINUE, continueHandler());
    peer.setHandler(PEER_KIND_ELICIT, elicitHandler());
}

std::vector<PeerElicited> PeerSql::elicited() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_aElicited;
}

std::vector<std::string> PeerSql::elicitProblems() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_asElicitProblems;
}

void PeerSql::noteElicited(PeerElicited e) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_aElicited.push_back(std::move(e));
}

namespace {

// The longest header a parcel takes.
constexpr size_t PEER_LONG_PARCEL_HEADER = 8;

// A record parcel longer than the limit, in pieces that each fit it: the
// record parcel with the first bytes, multipart-record parcels with the rest
// and, behind a whole record, the end of the multipart record. A server holds
// a long row to the bundle size the client asked for so; a piece that
// already is a multipart record is only cut further, its end follows it.
void splitLongRecord(std::deque<Bytes>& aPending, uint32_t uLimit) {
    const Bytes& aby = aPending.front();
    if (aby.size() <= uLimit || uLimit <= PEER_LONG_PARCEL_HEADER) return;
    const uint16_t uFlavor = uint16_t(peerGet16(aby.data()) & 0x7FFF);
    if (uFlavor != F_RECORD && uFlavor != F_MULTIPARTRECORD) return;
    const size_t uHeader = (peerGet16(aby.data()) & 0x8000) ? PEER_LONG_PARCEL_HEADER : 4;
    const size_t uPiece = uLimit - PEER_LONG_PARCEL_HEADER;
    std::vector<Bytes> aPieces;
    for (size_t u = uHeader; u < aby.size(); u += uPiece) {
        const size_t n = std::min(uPiece, aby.size() - u);
        aPieces.push_back(peerParcel(aPieces.empty() ? uFlavor : uint16_t(F_MULTIPARTRECORD),
                                     Bytes(aby.begin() + long(u), aby.begin() + long(u + n))));
    }
    if (uFlavor == F_RECORD) aPieces.push_back(peerParcel(F_ENDMULTIPARTRECORD, {}));
    aPending.pop_front();
    aPending.insert(aPending.begin(), std::make_move_iterator(aPieces.begin()),
                    std::make_move_iterator(aPieces.end()));
}

// Sends the first bundle of parcels and keeps the rest for Continue. Only a
// parcel that cannot be cut (and is longer than the limit alone) makes a
// bundle longer than the limit.
Reply sendBundle(PeerConnection& conn, const PeerMessage& m, std::deque<Bytes>& aPending,
                 uint32_t uLimit) {
    std::vector<Bytes> aBundle;
    size_t uSize = 0;
    while (!aPending.empty()) {
        splitLongRecord(aPending, uLimit);
        const size_t n = aPending.front().size();
        if (!aBundle.empty() && uSize + n > uLimit) break;
        uSize += n;
        aBundle.push_back(std::move(aPending.front()));
        aPending.pop_front();
    }
    return Reply::send(conn.response(m, aBundle));
}

// A record, or in multipart form its pieces and their end. In that form
// every record goes in pieces: a record parcel followed by multipart pieces
// would read as one row.
void appendRecord(std::deque<Bytes>& aOut, const Bytes& abyRecord, size_t uPiece) {
    if (uPiece == 0) {
        aOut.push_back(peerParcel(F_RECORD, abyRecord));
        return;
    }
    for (size_t u = 0; u < abyRecord.size(); u += uPiece) {
        const size_t n = std::min(uPiece, abyRecord.size() - u);
        aOut.push_back(peerParcel(F_MULTIPARTRECORD, Bytes(abyRecord.begin() + long(u),
                                                           abyRecord.begin() + long(u + n))));
    }
    aOut.push_back(peerParcel(F_ENDMULTIPARTRECORD, {}));
}

void appendMetadata(std::deque<Bytes>& aOut, const std::vector<Column>& cols, MetaForm form,
                    bool bExtended) {
    if (form == MetaForm::DataInfo) {
        aOut.push_back(dataInfoParcel(cols, bExtended));
    } else if (form == MetaForm::StatementInfo) {
        aOut.push_back(statementInfoParcel(cols));
        aOut.push_back(peerParcel(F_STATEMENTINFOEND, {}));
    } else {
        aOut.push_back(prepInfoParcel(cols, bExtended));
    }
}

Reply failureReply(PeerConnection& conn, const PeerMessage& m, uint16_t uCode,
                   const std::string& sMessage) {
    return Reply::send(conn.response(m, {peerFailureParcel(F_FAILURE, 1, uCode, sMessage)}));
}

}  // namespace

Reply PeerSql::sendPending(PeerConnection& conn, const PeerMessage& m, ConnState& st,
                           uint32_t uLimit) {
    if (st.bMixedOpen) {
        // Made a bundle at a time: the rows of one bundle and one more.
        size_t u = 0;
        for (const Bytes& b : st.aPending) u += b.size();
        while (st.uMixedNext < st.uMixedEnd && u <= uLimit) {
            st.aPending.push_back(mixedRowRecord(st.uMixedNext++));
            u += st.aPending.back().size();
        }
        if (st.uMixedNext == st.uMixedEnd) {
            st.aPending.push_back(peerEndStatementParcel(1));
            st.aPending.push_back(peerEndRequestParcel());
            st.bMixedOpen = false;
        }
    }
    count(&PeerSqlStats::nBundles);
    return sendBundle(conn, m, st.aPending, uLimit);
}

Reply PeerSql::next(PeerConnection& conn, const PeerMessage& m) {
    ConnState& st = state(conn);
    if (m.findParcel(F_CANCEL)) {
        count(&PeerSqlStats::nCancels);
        st.aPending.clear();
        st.bMixedOpen = false;
        return Reply::send(
            conn.response(m, {peerSuccessParcel(1, 0, 0, 0), peerEndRequestParcel()}));
    }
    const PeerParcel* pResp = m.findParcel(F_BIGRESP);
    if (!pResp) pResp = m.findParcel(F_BIGKEEPRESP);
    if (m.parcels.size() != 1 || !pResp || pResp->abyData.size() != 4) {
        return failureReply(conn, m, PEER_ERROR_BAD_REQUEST,
                            "Continue request must hold one BigResp parcel of 4 bytes");
    }
    if ((st.aPending.empty() && !st.bMixedOpen) || m.uRequestNumber != st.uPendingRequest) {
        count(&PeerSqlStats::nRefusedContinues);
        return failureReply(conn, m, PEER_ERROR_BAD_REQUEST, "No response to continue");
    }
    count(&PeerSqlStats::nContinues);
    return sendPending(conn, m, st, std::max<uint32_t>(1, peerGet32(pResp->abyData.data())));
}

namespace {

// A CREATE or REPLACE FUNCTION or PROCEDURE text: defined, not run.
bool definesRoutine(std::string_view sText) {
    const std::vector<std::string> w = words(sText, 2);
    return w.size() == 2 && (w[0] == "CREATE" || w[0] == "REPLACE") &&
           (w[1] == "FUNCTION" || w[1] == "PROCEDURE");
}

}  // namespace

Reply PeerSql::start(PeerConnection& conn, const PeerMessage& m) {
    count(&PeerSqlStats::nStarts);
    ConnState& st = state(conn);
    const PeerSqlOptions opts = options();
    // A new request ends an elicitation that an Abort left behind.
    st.elicit = Elicitation{};
    Request& r = st.elicit.r;
    if (std::string s = readRequest(m, r); !s.empty()) {
        return failureReply(conn, m, PEER_ERROR_BAD_REQUEST, s);
    }
    if (std::string s = readBoundRows(r, st.elicit.aaRows, st.elicit.aDeferred); !s.empty()) {
        return failureReply(conn, m, PEER_ERROR_BAD_REQUEST, s);
    }
    const bool bIndependent = opts.bStatementIndependence && r.bOptions &&
                              r.abyOptions.size() > OPTIONS_STATEMENT_INDEPENDENCE &&
                              r.abyOptions[OPTIONS_STATEMENT_INDEPENDENCE] == 'Y';
    if (!r.aabyData.empty() && opts.bRecordDataRequests) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_aDataRequests.push_back({r.aabyData.size(), m.uBodyLength, bIndependent});
    }

    // A stored procedure's text in pieces.
    if (r.bQSR) {
        if (r.uQSRSequence != st.uQSRNext) {
            st.sQSRText.clear();
            st.uQSRNext = 1;
            return failureReply(conn, m, PEER_ERROR_BAD_REQUEST,
                                "MultiQSR sequence number out of order");
        }
        const bool bFirst = r.uQSRSequence == 1;
        if (bFirst != r.bOptions || bFirst != r.bSPOptions) {
            return failureReply(conn, m, PEER_ERROR_BAD_REQUEST,
                                "Options and SPOptions belong to the first piece only");
        }
        st.sQSRText += r.sText;
        ++st.uQSRNext;
    }
    // The client files the request needs, once its whole text is here.
    if (!r.bQSR || r.bQSRLast) {
        std::vector<std::string>& asFiles = st.elicit.asFiles;
        asFiles = opts.asElicitFiles;
        const std::string_view sText = r.bQSR ? std::string_view(st.sQSRText) : r.sText;
        if (definesRoutine(sText)) {
            for (std::string& sFile : externalClientFiles(sText)) asFiles.push_back(sFile);
        }
    }
    if (!st.elicit.aDeferred.empty() || !st.elicit.asFiles.empty()) {
        st.elicit.bActive = true;
        return elicitNext(conn, m, st);
    }
    return runRequest(conn, m, st);
}

Reply PeerSql::elicitNext(PeerConnection& conn, const PeerMessage& m, ConnState& st) {
    Elicitation& e = st.elicit;
    const size_t nDeferred = e.aDeferred.size();
    if (e.iNext >= nDeferred + e.asFiles.size()) {
        e.bActive = false;
        return runRequest(conn, m, st);
    }
    e.abyValue.clear();
    e.record = PeerElicited{};
    if (e.iNext < nDeferred) {
        e.record.nToken = e.aDeferred[e.iNext].nToken;
        return Reply::send(conn.response(m, {elicitDataParcel(e.record.nToken)}));
    }
    e.record.bFile = true;
    e.record.sFileName = e.asFiles[e.iNext - nDeferred];
    return Reply::send(conn.response(m, {elicitFileParcel(e.record.sFileName)}));
}

Reply PeerSql::elicit(PeerConnection& conn, const PeerMessage& m) {
    ConnState& st = state(conn);
    const PeerSqlOptions opts = options();
    Elicitation& e = st.elicit;
    const auto refuse = [&](uint16_t uCode, const std::string& sProblem) {
        e.record.uSize = e.abyValue.size();
        noteElicited(std::move(e.record));
        st.elicit = Elicitation{};
        if (uCode == PEER_ERROR_BAD_REQUEST) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_asElicitProblems.push_back(sProblem);
        }
        return failureReply(conn, m, uCode, sProblem);
    };
    if (!e.bActive) return refuse(PEER_ERROR_BAD_REQUEST, "Elicit message without an elicitation");
    const bool bFile = e.record.bFile;
    const uint64_t uLimit = bFile ? opts.uMaxRequestSize : opts.uMaxUsingDataSize;
    ElicitChunk chunk;
    const bool bFirst = e.record.anChunks.empty();
    if (std::string s = takeElicitChunk(m, !bFile && bFirst, uLimit > 100 ? uLimit - 100 : 0,
                                        e.abyValue, chunk);
        !s.empty()) {
        return refuse(PEER_ERROR_BAD_REQUEST, s);
    }
    e.record.anChunks.push_back(chunk.nData);
    ++e.nChunks;
    if (!chunk.bLast) {
        if (opts.nAbortElicitAfterChunks != 0 && e.nChunks >= opts.nAbortElicitAfterChunks)
            return refuse(PEER_ERROR_ELICIT_ABORTED, "The server ended the elicitation.");
        return Reply::send(conn.response(m, {elicitDataReceivedParcel()}));
    }
    e.record.bComplete = true;
    e.record.uSize = e.abyValue.size();
    if (bFile) {
        e.record.abyFile = std::move(e.abyValue);
    } else {
        const DeferredValue& d = e.aDeferred[e.iNext];
        std::string sValue(e.abyValue.begin(), e.abyValue.end());
        Bytes().swap(e.abyValue);
        e.aaRows[d.iRow][d.iColumn] = d.uType == PEER_T_BLOB_DEFERRED
                                          ? SqlValue::blob(std::move(sValue))
                                          : SqlValue::text(std::move(sValue));
    }
    noteElicited(std::move(e.record));
    ++e.iNext;
    return elicitNext(conn, m, st);
}

Reply PeerSql::runRequest(PeerConnection& conn, const PeerMessage& m, ConnState& st) {
    // A write turn the session holds goes with the transaction that took it.
    struct turnSettler {
        ConnState& st;
        ~turnSettler() { st.settleTurn(); }
    } settler{st};
    const PeerSqlOptions opts = options();
    const Request& r = st.elicit.r;
    const std::vector<std::vector<SqlValue>>& aaRows = st.elicit.aaRows;
    const bool bIndependent = opts.bStatementIndependence && r.bOptions &&
                              r.abyOptions.size() > OPTIONS_STATEMENT_INDEPENDENCE &&
                              r.abyOptions[OPTIONS_STATEMENT_INDEPENDENCE] == 'Y';

    if (r.bQSR) {
        const std::vector<std::string> w = words(st.sQSRText, 3);
        const uint16_t uActivity = activityType(w);
        if (r.bQSRLast) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_mapProcedures[w.size() > 2 ? w[2] : ""] = st.sQSRText;
            }
            st.sQSRText.clear();
            st.uQSRNext = 1;
        }
        return Reply::send(conn.response(
            m, {successParcel(1, 0, uActivity, opts.bStatementStatus), peerEndRequestParcel()}));
    }
    if (definesRoutine(r.sText)) {
        return Reply::send(conn.response(
            m, {successParcel(1, 0, activityType(words(r.sText, 3)), opts.bStatementStatus),
                peerEndRequestParcel()}));
    }

    // "SLEEP n": the server works on the request for n milliseconds (at most ten
    // minutes), then answers with an empty success. A message that arrives
    // meanwhile, such as the client's Abort, ends the work and the answer is
    // dropped: the wrapper clients cancel a running request with it.
    if (const auto w = words(r.sText, 3); w.size() == 2 && w[0] == "SLEEP" && w[1].size() <= 6 &&
                                          std::all_of(w[1].begin(), w[1].end(), [](char c) {
                                              return std::isdigit(static_cast<unsigned char>(c));
                                          })) {
        Reply reply = Reply::send(conn.response(
            m, {successParcel(1, 0, 0, opts.bStatementStatus), peerEndRequestParcel()}));
        reply.durDelay = std::chrono::milliseconds(std::min(std::stoul(w[1]), 600000ul));
        return reply;
    }

    const bool bAnsi = ansiSession(conn, opts);
    const uint8_t byMode = r.bOptions ? r.abyOptions[0] : 'I';
    const uint8_t byRPO = r.bOptions ? r.abyOptions[1] : 'B';
    const bool bWantSIP = r.bOptions && r.abyOptions[5] == 'Y';
    const bool bExtended = byMode == 'M';
    const MetaForm form = byRPO == 'E' ? MetaForm::DataInfo
                          : bWantSIP   ? MetaForm::StatementInfo
                                       : MetaForm::PrepInfo;

    if (opts.bMixedRows) {
        if (std::optional<uint64_t> n = mixedRowsRequest(r.sText)) {
            std::vector<Column> cols;
            for (const auto& [sName, t] : mixedRowsColumns()) cols.push_back(Column{sName, t});
            st.aPending.clear();
            st.aPending.push_back(successParcel(1, *n, 1, opts.bStatementStatus));
            appendMetadata(st.aPending, cols, form, bExtended);
            st.bMixedOpen = true;
            st.uMixedNext = 0;
            st.uMixedEnd = *n;
            st.uPendingRequest = m.uRequestNumber;
            return sendPending(conn, m, st, std::max<uint32_t>(1, r.uResponseLimit));
        }
    }

    // The statements, each with its words.
    std::vector<std::string_view> asStatements;
    bool bTxStatements = false;
    for (size_t u = 0;;) {
        std::string_view s = nextStatement(r.sText, u);
        if (s.empty()) break;
        const auto w = words(s, 1);
        if (!w.empty() && (w[0] == "BT" || w[0] == "ET" || w[0] == "COMMIT" || w[0] == "ROLLBACK" ||
                           w[0] == "ABORT")) {
            bTxStatements = true;
        }
        asStatements.push_back(s);
    }
    if (asStatements.empty()) asStatements.push_back({});  // a request of comments only

    const auto sqlExec = [&](const char* s) { peerExec(st.db, s); };
    bool bImplicit = false;
    if (bAnsi) {
        if (sqlite3_get_autocommit(st.db)) sqlExec("BEGIN");
        sqlExec("SAVEPOINT peer_request");
    } else if (st.nBT == 0 && !bTxStatements && sqlite3_get_autocommit(st.db)) {
        sqlExec("BEGIN");
        bImplicit = true;
    }

    // The client's Abort interrupts the running statement, as a server's does.
    abortWatch abort(conn, st.db);

    std::deque<Bytes> aOut;
    std::optional<Failure> failure;
    uint32_t uStatement = 0;
    const size_t nIterations = std::max<size_t>(1, aaRows.size());
    // With statement independence a row that fails is answered with a
    // StatementError parcel and undone alone; the other rows stand.
    const bool bRowSavepoints = bIndependent && asStatements.size() > 1;
    for (size_t iRow = 0; iRow < nIterations && !failure && !abort.bAborted; ++iRow) {
        int iParam = 0;
        if (bRowSavepoints) sqlExec("SAVEPOINT peer_row");
        const size_t nRowOutStart = aOut.size();
        uStatement = uint32_t(iRow * asStatements.size());
        for (std::string_view sStatement : asStatements) {
            ++uStatement;
            const std::vector<std::string> w = words(sStatement, 3);
            const uint16_t uActivity = activityType(w);
            const std::string sVerb = w.empty() ? "" : w[0];
            uint64_t uCount = 0;
            std::vector<Column> cols;
            std::vector<std::vector<SqlValue>> aaResult;
            bool bResultSet = false;
            if (sStatement.empty() || sVerb == "DATABASE") {
                // Nothing to run.
            } else if (sVerb == "BT") {
                if (sqlite3_get_autocommit(st.db)) sqlExec("BEGIN");
                ++st.nBT;
            } else if (sVerb == "ET" || sVerb == "COMMIT") {
                if (!bAnsi && st.nBT == 0) {
                    failure =
                        Failure{PEER_ERROR_TOO_MANY_ET, "Too many END TRANSACTION statements."};
                } else {
                    if (!bAnsi) --st.nBT;
                    if ((bAnsi || st.nBT == 0) && !sqlite3_get_autocommit(st.db)) sqlExec("COMMIT");
                }
            } else if (sVerb == "ROLLBACK" || sVerb == "ABORT") {
                if (!sqlite3_get_autocommit(st.db)) sqlExec("ROLLBACK");
                st.nBT = 0;
            } else {
                const std::string sSql = sqliteText(sStatement, w);
                sqlite3_stmt* pStmt = nullptr;
                const char* pTail = nullptr;
                int rc = peerPrepare(st.db, sSql, &pStmt, &pTail);
                if (rc != SQLITE_OK) {
                    const std::string sMsg = sqlite3_errmsg(st.db);
                    failure = Failure{errorCode(rc, sMsg), sMsg};
                    sqlite3_finalize(pStmt);
                } else if (pStmt) {
                    const int nParams = sqlite3_bind_parameter_count(pStmt);
                    const std::vector<SqlValue> noValues;
                    const std::vector<SqlValue>& row = aaRows.empty() ? noValues : aaRows[iRow];
                    for (int k = 1; k <= nParams; ++k, ++iParam) {
                        if (size_t(iParam) >= row.size()) {
                            failure = Failure{PEER_ERROR_BAD_REQUEST,
                                              "More parameter markers than bound values"};
                            break;
                        }
                        peerBindSqlValue(pStmt, k, row[size_t(iParam)]);
                    }
                    const int nColumns = sqlite3_column_count(pStmt);
                    bResultSet = nColumns > 0;
                    const LockWait turn = failure || sqlite3_stmt_readonly(pStmt)
                                              ? LockWait::Ready
                                              : m_pWriteTurns->take(conn.uId, requestAbandoned);
                    if (turn == LockWait::Abandoned) {
                        // The Abort ends the wait as it interrupts a statement.
                        failure = Failure{PEER_ERROR_OTHER, sqlite3_errstr(SQLITE_INTERRUPT)};
                    } else if (turn == LockWait::TimedOut) {
                        // The lock wait ended as SQLite's would.
                        const bool bMemory = m_sUri.find("mode=memory") != std::string::npos;
                        const std::string sMsg =
                            sqlite3_errstr(bMemory ? SQLITE_LOCKED : SQLITE_BUSY);
                        failure = Failure{errorCode(SQLITE_BUSY, sMsg), sMsg};
                    }
                    while (!failure && (rc = peerStep(pStmt)) == SQLITE_ROW) {
                        std::vector<SqlValue> values;
                        for (int c = 0; c < nColumns; ++c) values.push_back(columnValue(pStmt, c));
                        aaResult.push_back(std::move(values));
                        // A prepare answers metadata only: the first row shows
                        // the types of expression columns.
                        if (byRPO == 'S') {
                            rc = SQLITE_DONE;
                            break;
                        }
                    }
                    if (!failure && rc != SQLITE_DONE) {
                        const std::string sMsg = sqlite3_errmsg(st.db);
                        failure = Failure{errorCode(rc, sMsg), sMsg};
                    }
                    if (!failure) {
                        uCount = bResultSet ? aaResult.size() : uint64_t(sqlite3_changes(st.db));
                        for (int c = 0; c < nColumns; ++c) {
                            Column col;
                            col.sName = sqlite3_column_name(pStmt, c);
                            const char* pDecl = sqlite3_column_decltype(pStmt, c);
                            std::optional<PeerType> t = peerTypeFromDeclared(pDecl ? pDecl : "");
                            if (!t) {
                                std::vector<const SqlValue*> ap;
                                for (const auto& v : aaResult) ap.push_back(&v[size_t(c)]);
                                t = peerTypeFromValues(ap);
                            }
                            col.type = *t;
                            cols.push_back(std::move(col));
                        }
                    }
                    sqlite3_finalize(pStmt);
                }
            }
            if (failure) {
                failure->sMessage = failure->sMessage;
                break;
            }
            aOut.push_back(successParcel(uStatement, uCount, uActivity, opts.bStatementStatus));
            if (bResultSet) {
                appendMetadata(aOut, cols, form, bExtended);
                if (byRPO != 'S') {
                    for (const auto& values : aaResult) {
                        const size_t n = cols.size();
                        Bytes rec(n == 0 ? 1 : (n - 1) / 8 + 1, 0);
                        for (size_t c = 0; c < n && !failure; ++c) {
                            if (values[c].kind == SqlValue::Null)
                                rec[c / 8] |= uint8_t(0x80 >> (c % 8));
                            if (std::string s = appendRecordValue(rec, cols[c].type, values[c]);
                                !s.empty())
                                failure = Failure{PEER_ERROR_NUMERIC, s};
                        }
                        if (failure) break;
                        appendRecord(aOut, rec, opts.uMultipartPiece);
                    }
                }
            }
            if (failure) break;
            aOut.push_back(peerEndStatementParcel(uint16_t(uStatement)));
        }
        if (bIndependent && failure) {
            if (bRowSavepoints) sqlExec("ROLLBACK TO peer_row");
            aOut.resize(nRowOutStart);
            aOut.push_back(peerFailureParcel(F_STMTERROR, uint16_t(uStatement), failure->uCode,
                                             failure->sMessage));
            failure.reset();
        }
        if (bRowSavepoints) sqlExec("RELEASE peer_row");
    }

    if (abort.bAborted) {
        // The request is undone and its answer dropped; the Abort that
        // interrupted it gets the reply.
        if (bAnsi) {
            sqlExec("ROLLBACK TO peer_request");
            sqlExec("RELEASE peer_request");
        } else {
            if (!sqlite3_get_autocommit(st.db)) sqlExec("ROLLBACK");
            st.nBT = 0;
        }
        conn.bInTransaction = !sqlite3_get_autocommit(st.db);
        st.aPending.clear();
        st.bMixedOpen = false;
        count(&PeerSqlStats::nAborted);
        return Reply::none();
    }
    if (failure) {
        aOut.clear();
        if (bAnsi) {
            sqlExec("ROLLBACK TO peer_request");
            sqlExec("RELEASE peer_request");
            aOut.push_back(peerFailureParcel(F_ERROR, uint16_t(uStatement), failure->uCode,
                                             failure->sMessage));
        } else {
            if (!sqlite3_get_autocommit(st.db)) sqlExec("ROLLBACK");
            st.nBT = 0;
            aOut.push_back(peerFailureParcel(F_FAILURE, uint16_t(uStatement), failure->uCode,
                                             failure->sMessage));
        }
    } else {
        if (bAnsi && !sqlite3_get_autocommit(st.db)) sqlExec("RELEASE peer_request");
        if (bImplicit && !sqlite3_get_autocommit(st.db)) sqlExec("COMMIT");
        aOut.push_back(peerEndRequestParcel());
    }
    conn.bInTransaction = !sqlite3_get_autocommit(st.db);
    st.uPendingRequest = m.uRequestNumber;
    st.aPending = std::move(aOut);
    st.bMixedOpen = false;
    return sendPending(conn, m, st, r.uResponseLimit);
}

}  // namespace norvex::testpeer

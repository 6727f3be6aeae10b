// The server's requests for client data, against the test peer: deferred
// LOBs sent in chunks sized by the server's limit and stored by the peer,
// client files that the request names (and only those), the failures of
// files, cancels during an elicitation and the limits that leave no room.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "PeerConfig.h"
#include "PeerElicit.h"
#include "PeerSql.h"
#include "TestPeer.h"
#include "base/ByteOrder.h"
#include "session/connection/NorvexConnection.h"
#include "session/results/NorvexRows.h"
#include "session/values/NorvexValue.h"
#include "support/PeerSession.h"
#include "support/RowsTestAccess.h"
#include "wire/CookedTypes.h"

using namespace norvex;
using namespace std::chrono_literals;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr auto WAIT_BOUND = 20s;
constexpr uint8_t KIND_ABORT = 7;

bool contains(const std::string& s, const std::string& sPart) {
    return s.find(sPart) != std::string::npos;
}

// Bytes that differ from chunk to chunk, so a chunk sent twice or out of
// order shows.
Bytes patterned(size_t n, uint32_t uSeed = 1) {
    Bytes aby(n);
    uint32_t x = uSeed;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        aby[i] = uint8_t(x >> 16);
    }
    return aby;
}

// Text of n printable bytes.
std::string patternedText(size_t n, uint32_t uSeed = 1) {
    Bytes aby = patterned(n, uSeed);
    std::string s(n, ' ');
    for (size_t i = 0; i < n; ++i) s[i] = char('a' + aby[i] % 26);
    return s;
}

std::vector<NamedValue> named(std::vector<HostValue> a) {
    std::vector<NamedValue> v;
    for (size_t i = 0; i < a.size(); ++i) v.push_back({"", int64_t(i + 1), std::move(a[i])});
    return v;
}

// A file under the test's own temporary directory, removed with the object.
struct tempFile {
    std::string sPath;
    explicit tempFile(const std::string& sName, const Bytes& aby) {
        sPath = ::testing::TempDir() + "elicit_" + std::to_string(::getpid()) + "_" + sName;
        std::ofstream(sPath, std::ios::binary)
            .write(reinterpret_cast<const char*>(aby.data()), std::streamsize(aby.size()));
    }
    ~tempFile() { std::remove(sPath.c_str()); }
};

class ElicitE2E : public test::PeerSessionTest {
  protected:
    // Each test starts its peer with the limits it needs.
    void SetUp() override {}

    void startPeer(testpeer::PeerLimits limits = {}, testpeer::PeerSqlOptions o = {},
                   bool bRecordMessages = true) {
        test::PeerMode mode;
        mode.bRecordMessages = bRecordMessages;
        mode.config.aabyParcels[0] = testpeer::defaultConfigResponseParcel(2, limits);
        mode.sqlOptions = o;
        mode.sqlOptions.uMaxUsingDataSize = limits.uMaxUsingDataSize;
        mode.sqlOptions.uMaxRequestSize = limits.uMaxRequestSize;
        PeerSessionTest::startPeer(mode);
    }

    static RowsResult run(norvexConnection& con, const std::string& sSql,
                          std::vector<NamedValue> a = {},
                          const Context& ctx = Context::background()) {
        return newNorvexRows({&con, sSql}, ctx, std::move(a), true);
    }

    // The one column of the one row that the peer's database holds for sSql.
    std::string stored(const std::string& sSql) {
        auto rows = m_sql->query(sSql);
        EXPECT_TRUE(rows.ok()) << rows.error().text();
        if (!rows.ok() || rows->size() != 1 || (*rows)[0].size() != 1) {
            ADD_FAILURE() << sSql << ": not one value";
            return {};
        }
        return (*rows)[0][0];
    }

    // A function whose C source is the client file sPath.
    static RowsResult createFunctionFrom(norvexConnection& con, const std::string& sPath) {
        return run(con,
                   "CREATE FUNCTION f() RETURNS INTEGER LANGUAGE C NO SQL EXTERNAL NAME 'CS!f!" +
                       sPath + "!F!f'");
    }

    std::vector<testpeer::PeerMessage> elicitMessages() const {
        return m_peer->messagesOfKind(testpeer::PEER_KIND_ELICIT);
    }
};

// 250000 bytes under a USING data limit of 100100: three chunks of 100000,
// 100000 and 50000 data bytes; the first carries 8 zero bytes in front, the
// long parcel header, and only the last the end parcel. Read back through
// the driver byte for byte.
TEST_F(ElicitE2E, LobOfThreeChunks) {
    startPeer({7340032, 100100});
    auto con = connect();
    ASSERT_TRUE(m_sql->exec("CREATE TABLE t (id INTEGER, c CLOB)").ok());
    const std::string sValue = patternedText(250000);
    RowsResult r =
        run(*con, "INSERT INTO t (id, c) VALUES (?, ?)", named({int32_t(1), HostValue(sValue)}));
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    ASSERT_TRUE(r.rows->Close().ok());

    const auto msgs = elicitMessages();
    ASSERT_EQ(msgs.size(), 3u);
    const size_t anBody[] = {100008, 100000, 50000};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(msgs[i].uClass, 2);
        ASSERT_FALSE(msgs[i].parcels.empty());
        EXPECT_EQ(msgs[i].parcels[0].uFlavor, 140);
        // The long header only where the short one cannot hold the parcel.
        EXPECT_EQ(msgs[i].parcels[0].bLongHeader, i < 2);
        EXPECT_EQ(msgs[i].parcels[0].abyData.size(), anBody[i]);
        EXPECT_EQ(msgs[i].parcels.size(), i == 2 ? 2u : 1u);
    }
    EXPECT_EQ(msgs[0].uRequestNumber, m_peer->messagesOfKind(5).back().uRequestNumber);
    const auto rec = m_sql->elicited();
    ASSERT_EQ(rec.size(), 1u);
    EXPECT_EQ(rec[0].anChunks, (std::vector<size_t>{100000, 100000, 50000}));
    EXPECT_TRUE(m_sql->elicitProblems().empty());

    RowsResult q = run(*con, "SELECT c FROM t WHERE id = 1");
    ASSERT_TRUE(q.err.ok()) << q.err.text();
    std::vector<HostValue> cells;
    Result<bool> next = q.rows->Next(norvex::Context::background(), cells);
    ASSERT_TRUE(next.ok()) << next.error().text();
    ASSERT_TRUE(*next);
    ASSERT_EQ(cells.size(), 1u);
    EXPECT_TRUE(cells[0].toString() == sValue) << "the value read back differs";
    EXPECT_TRUE(q.rows->Close().ok());
    EXPECT_TRUE(con->m_mapDeferredLobs.empty());
}

// 50 MB of bytes in chunks of the default limit, stored byte for byte.
TEST_F(ElicitE2E, LobOfFiftyMegabytes) {
    startPeer({}, {}, false);
    auto con = connect();
    ASSERT_TRUE(m_sql->exec("CREATE TABLE t (id INTEGER, b BLOB)").ok());
    constexpr size_t N = 50u << 20;
    HostValue v = HostValue::bytes(patterned(N, 7));
    RowsResult r =
        run(*con, "INSERT INTO t (id, b) VALUES (?, ?)", named({int32_t(1), std::move(v)}));
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    const auto rec = m_sql->elicited();
    ASSERT_EQ(rec.size(), 1u);
    EXPECT_EQ(rec[0].uSize, N);
    // 1048500 less the 100 bytes the messages need.
    EXPECT_EQ(rec[0].anChunks.size(), (N + 1048399) / 1048400);
    EXPECT_EQ(rec[0].anChunks.front(), 1048400u);
    const std::string s = stored("SELECT b FROM t WHERE id = 1");
    const Bytes want = patterned(N, 7);
    ASSERT_EQ(s.size(), N);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), reinterpret_cast<const uint8_t*>(s.data())))
        << "the stored value differs";
    EXPECT_TRUE(con->m_mapDeferredLobs.empty());
}

// Every kind that travels deferred: long text (CLOB), long bytes (BLOB), XML,
// JSON and the two dataset forms, in one row and in a batch of rows.
TEST_F(ElicitE2E, EveryDeferredKindInOneRowAndInABatch) {
    startPeer({7340032, 30100});
    auto con = connect();
    ASSERT_TRUE(
        m_sql->exec("CREATE TABLE t (id INTEGER, c CLOB, b BLOB, x CLOB, j CLOB, a BLOB, v CLOB)")
            .ok());
    const std::string sInsert =
        "{fn norvex_parameter(6, DATASET STORAGE FORMAT AVRO)}"
        "{fn norvex_parameter(7, DATASET STORAGE FORMAT CSV)}"
        "INSERT INTO t (id, c, b, x, j, a, v) VALUES (?, ?, ?, ?, ?, ?, ?)";
    struct rowValues {
        std::string sText, sXml, sJson, sCsv;
        Bytes abyBytes, abyAvro;
    };
    const auto makeRow = [](uint32_t k) {
        rowValues v;
        v.sText = patternedText(32001 + k, k);
        v.abyBytes = patterned(64001 + k, k + 10);
        v.sXml = "<a>" + patternedText(40000 + k, k + 20) + "</a>";
        v.sJson = "{\"a\":\"" + patternedText(33000 + k, k + 30) + "\"}";
        v.abyAvro = patterned(100 + k, k + 40);  // datasets go deferred at any length
        v.sCsv = "a,b\n" + std::to_string(k) + ",x\n";
        return v;
    };
    const auto hostRow = [](int32_t nId, const rowValues& v) {
        return std::vector<HostValue>{nId,
                                      HostValue(v.sText),
                                      HostValue::bytes(v.abyBytes),
                                      HostValue(NorvexValue(T_XML, SharedBytes::copyOf(v.sXml))),
                                      HostValue(NorvexValue(T_JSON, SharedBytes::copyOf(v.sJson))),
                                      HostValue::bytes(v.abyAvro),
                                      HostValue(v.sCsv)};
    };
    const auto check = [&](int32_t nId, const rowValues& v) {
        SCOPED_TRACE(nId);
        const std::string sWhere = " FROM t WHERE id = " + std::to_string(nId);
        EXPECT_TRUE(stored("SELECT c" + sWhere) == v.sText);
        EXPECT_TRUE(stored("SELECT b" + sWhere) ==
                    std::string(v.abyBytes.begin(), v.abyBytes.end()));
        EXPECT_TRUE(stored("SELECT x" + sWhere) == v.sXml);
        EXPECT_TRUE(stored("SELECT j" + sWhere) == v.sJson);
        EXPECT_TRUE(stored("SELECT a" + sWhere) == std::string(v.abyAvro.begin(), v.abyAvro.end()));
        EXPECT_EQ(stored("SELECT v" + sWhere), v.sCsv);
    };

    const rowValues one = makeRow(0);
    RowsResult r = run(*con, sInsert, named(hostRow(1, one)));
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    EXPECT_EQ(m_sql->elicited().size(), 6u);
    check(1, one);

    HostBatch batch;
    std::vector<rowValues> aRows;
    for (uint32_t k = 1; k <= 3; ++k) {
        aRows.push_back(makeRow(k));
        batch.push_back(hostRow(int32_t(10 + k), aRows.back()));
    }
    RowsResult b = run(*con, sInsert, {NamedValue{"", 1, HostValue(std::move(batch))}});
    ASSERT_TRUE(b.err.ok()) << b.err.text();
    EXPECT_EQ(m_sql->elicited().size(), 6u + 18u);
    for (uint32_t k = 1; k <= 3; ++k) check(int32_t(10 + k), aRows[k - 1]);
    EXPECT_TRUE(m_sql->elicitProblems().empty());
    for (const auto& e : m_sql->elicited()) EXPECT_TRUE(e.bComplete);
    EXPECT_TRUE(con->m_mapDeferredLobs.empty());
}

// A file that the request names goes to the server: three chunk sizes and
// one byte go in four messages, the end parcel with the one-byte chunk.
TEST_F(ElicitE2E, ClientFileNamedByTheRequest) {
    startPeer({1100, 1048500});
    auto con = connect();
    const Bytes aby = patterned(3001, 3);
    tempFile f("named.c", aby);
    RowsResult r = createFunctionFrom(*con, f.sPath);
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    const auto rec = m_sql->elicited();
    ASSERT_EQ(rec.size(), 1u);
    EXPECT_TRUE(rec[0].bFile);
    EXPECT_EQ(rec[0].sFileName, f.sPath);
    EXPECT_EQ(rec[0].abyFile, aby);
    EXPECT_EQ(rec[0].anChunks, (std::vector<size_t>{1000, 1000, 1000, 1}));
    const auto msgs = elicitMessages();
    ASSERT_EQ(msgs.size(), 4u);
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(msgs[i].parcels.size(), i == 3 ? 2u : 1u);
}

// A server that announces requests of 4 GB does not size the client's
// buffer: a file goes in chunks of at most max_message_body.
TEST_F(ElicitE2E, ClientFileChunksAreBoundedByMaxMessageBody) {
    startPeer({0xFFFFFFFF, 1048500});
    auto con = connect(",\"max_message_body\":\"5100\"");
    const Bytes aby = patterned(12000, 5);
    tempFile f("bounded.c", aby);
    RowsResult r = createFunctionFrom(*con, f.sPath);
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    const auto rec = m_sql->elicited();
    ASSERT_EQ(rec.size(), 1u);
    EXPECT_EQ(rec[0].abyFile, aby);
    EXPECT_EQ(rec[0].anChunks, (std::vector<size_t>{5000, 5000, 2000}));
}

// A procedure's creation sends its text in pieces and then its source file.
TEST_F(ElicitE2E, ProcedureCreationSendsItsSourceFile) {
    startPeer();
    auto con = connect();
    const Bytes aby = patterned(5000, 4);
    tempFile f("proc.c", aby);
    RowsResult r = run(*con,
                       "REPLACE PROCEDURE p (IN a INTEGER) LANGUAGE C NO SQL "
                       "EXTERNAL NAME 'CS!p!" +
                           f.sPath + "!F!p' PARAMETER STYLE SQL");
    ASSERT_TRUE(r.err.ok()) << r.err.text();
    EXPECT_EQ(m_sql->procedures().count("P"), 1u);
    const auto rec = m_sql->elicited();
    ASSERT_EQ(rec.size(), 1u);
    EXPECT_EQ(rec[0].abyFile, aby);
}

// A working directory of the test's own, left again at the end: client
// files with plain names, as a user keeps them beside the program.
struct ownWorkingDirectory {
    std::string sDir, sOld;
    ownWorkingDirectory() {
        std::string sTemplate = ::testing::TempDir() + "elicit_cwd_XXXXXX";
        if (::mkdtemp(sTemplate.data()) == nullptr) return;
        sDir = std::filesystem::canonical(sTemplate).string();
        sOld = std::filesystem::current_path().string();
        std::filesystem::current_path(sDir);
    }
    ~ownWorkingDirectory() {
        if (sDir.empty()) return;
        std::filesystem::current_path(sOld);
        std::filesystem::remove_all(sDir);
    }
};

// A file the request does not name as a client file is not read, though its
// name stands in the text: the server gets an empty last chunk and the
// request fails with an error naming the file, whatever the server answered.
TEST_F(ElicitE2E, FileTheRequestDidNotNameIsRefused) {
    ownWorkingDirectory cwd;
    ASSERT_FALSE(cwd.sDir.empty());
    const Bytes aby = patterned(100, 5);
    tempFile f("secret.txt", aby);
    std::ofstream("secret").write(reinterpret_cast<const char*>(aby.data()),
                                  std::streamsize(aby.size()));
    ASSERT_EQ(::symlink("/etc/passwd", "link"), 0);
    struct Case {
        std::string sText;
        std::string sAsked;  // the name the server asks for
    };
    const Case aCases[] = {
        {"SELECT * FROM t WHERE p = '/etc/passwd'", "/etc/passwd"},
        {"SELECT 1 -- /etc/passwd", "/etc/passwd"},
        {"SELECT secret FROM t", "secret"},
        {"SELECT link FROM t", "link"},
        {"SELECT 1", f.sPath},
        {"SELECT '" + f.sPath + "'", f.sPath},
        // A clause in a literal or a comment is no clause.
        {"SELECT 'EXTERNAL NAME ''CS!f!" + f.sPath + "'''", f.sPath},
        {"SELECT 1 /* EXTERNAL NAME 'CS!f!" + f.sPath + "' */", f.sPath},
        // A routine that names another file, or a symlink to one.
        {"CREATE FUNCTION f() RETURNS INTEGER LANGUAGE C EXTERNAL NAME 'CS!f!named.c'",
         "/etc/passwd"},
        {"CREATE FUNCTION f() RETURNS INTEGER LANGUAGE C EXTERNAL NAME 'CS!f!named.c'", "link"},
    };
    std::ofstream("named.c") << "int f(void) { return 1; }";
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sText + " / " + c.sAsked);
        testpeer::PeerSqlOptions o;
        o.asElicitFiles = {c.sAsked};
        startPeer({}, o);
        ASSERT_FALSE(m_sql->exec("CREATE TABLE t (p VARCHAR(100), secret INTEGER, link INTEGER)"));
        auto con = connect();
        RowsResult r = run(*con, c.sText);
        ASSERT_TRUE(r.err.isError());
        EXPECT_TRUE(contains(r.err.text(), "File " + c.sAsked +
                                               " was requested by the Norvex Database but not "
                                               "named by the request, so it was not read"))
            << r.err.text();
        const auto rec = m_sql->elicited();
        ASSERT_FALSE(rec.empty());
        EXPECT_EQ(rec.front().sFileName, c.sAsked);
        EXPECT_TRUE(rec.front().bComplete);
        EXPECT_EQ(rec.front().uSize, 0u);
        EXPECT_EQ(rec.front().anChunks, (std::vector<size_t>{0}));
    }
}

// Each client-file form of an EXTERNAL NAME clause hands its file over, also
// when the server names it otherwise: by its absolute name, or as the
// target of the symlink that the request names.
TEST_F(ElicitE2E, ClientFilesOfEachExternalNameForm) {
    ownWorkingDirectory cwd;
    ASSERT_FALSE(cwd.sDir.empty());
    const Bytes abyH = patterned(300, 11), abyC = patterned(400, 12), abyO = patterned(500, 13);
    const auto write = [](const char* sName, const Bytes& aby) {
        std::ofstream(sName, std::ios::binary)
            .write(reinterpret_cast<const char*>(aby.data()), std::streamsize(aby.size()));
    };
    write("f.h", abyH);
    write("f.c", abyC);
    write("f.o", abyO);
    ASSERT_EQ(::symlink("f.c", "source"), 0);
    struct Case {
        std::string sExternalName;
        std::vector<std::string> asAsked;  // besides the clause's own files
        std::vector<Bytes> aFiles;         // as the server received them, in order
    };
    const Case aCases[] = {
        {"CI!h!f.h!CS!f!f.c!CO!o!f.o!F!f", {}, {abyH, abyC, abyO}},
        {"cs!f!f.c", {}, {abyC}},
        {"CS!f!f.c", {cwd.sDir + "/f.c"}, {abyC, abyC}},
        {"CS!f!" + cwd.sDir + "/f.c", {"./f.c"}, {abyC, abyC}},
        {"CS!f!source!F!f", {"f.c"}, {abyC, abyC}},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sExternalName);
        testpeer::PeerSqlOptions o;
        o.asElicitFiles = c.asAsked;
        startPeer({}, o);
        auto con = connect();
        RowsResult r = run(*con,
                           "CREATE FUNCTION f() RETURNS INTEGER LANGUAGE C NO SQL "
                           "EXTERNAL NAME '" +
                               c.sExternalName + "'");
        ASSERT_TRUE(r.err.ok()) << r.err.text();
        const auto rec = m_sql->elicited();
        ASSERT_EQ(rec.size(), c.aFiles.size());
        for (size_t i = 0; i < rec.size(); ++i) {
            EXPECT_TRUE(rec[i].bComplete) << rec[i].sFileName;
            EXPECT_EQ(rec[i].abyFile, c.aFiles[i]) << rec[i].sFileName;
        }
    }
}

// Missing, empty and relative files.
TEST_F(ElicitE2E, MissingEmptyAndRelativeFiles) {
    startPeer();
    auto con = connect();
    const auto create = [&](const std::string& sFile) {
        return run(*con,
                   "CREATE FUNCTION f() RETURNS INTEGER LANGUAGE C NO SQL "
                   "EXTERNAL NAME 'CS!f!" +
                       sFile + "'");
    };
    {
        const std::string sMissing = ::testing::TempDir() + "elicit_missing_file.c";
        std::remove(sMissing.c_str());
        RowsResult r = create(sMissing);
        ASSERT_TRUE(r.err.isError());
        EXPECT_TRUE(contains(r.err.text(), "File " + sMissing +
                                               " was requested by the Norvex Database and could "
                                               "not be opened"))
            << r.err.text();
        EXPECT_TRUE(contains(r.err.text(), "No such file or directory")) << r.err.text();
        EXPECT_EQ(m_sql->elicited().back().anChunks, (std::vector<size_t>{0}));
    }
    {
        tempFile f("empty.c", {});
        RowsResult r = create(f.sPath);
        ASSERT_TRUE(r.err.ok()) << r.err.text();
        EXPECT_TRUE(m_sql->elicited().back().bComplete);
        EXPECT_EQ(m_sql->elicited().back().anChunks, (std::vector<size_t>{0}));
    }
    {
        // Opened relative to the process's working directory.
        const std::string sName = "elicit_relative_" + std::to_string(::getpid()) + ".c";
        const Bytes aby = patterned(777, 6);
        std::ofstream(sName, std::ios::binary)
            .write(reinterpret_cast<const char*>(aby.data()), std::streamsize(aby.size()));
        RowsResult r = create(sName);
        std::remove(sName.c_str());
        ASSERT_TRUE(r.err.ok()) << r.err.text();
        EXPECT_EQ(m_sql->elicited().back().sFileName, sName);
        EXPECT_EQ(m_sql->elicited().back().abyFile, aby);
    }
}

// A cancel while the server takes its time over a chunk: the Abort in its
// UC form, error 530, nothing stored, and the session serves the next request.
TEST_F(ElicitE2E, CancelDuringAnElicitation) {
    for (const bool bAnsi : {false, true}) {
        SCOPED_TRACE(bAnsi ? "ANSI" : "NORVA");
        testpeer::PeerSqlOptions o;
        o.bAnsi = bAnsi;
        startPeer({7340032, 100100}, o);
        m_peer->setHandler(testpeer::PEER_KIND_ELICIT,
                           [inner = m_sql->elicitHandler()](testpeer::PeerConnection& pc,
                                                            const testpeer::PeerMessage& m) {
                               testpeer::Reply reply = inner(pc, m);
                               reply.durDelay = 30s;  // dropped when the Abort arrives
                               return reply;
                           });
        auto con = connect(bAnsi ? ",\"tmode\":\"ANSI\"" : "");
        ASSERT_TRUE(m_sql->exec("CREATE TABLE t (id INTEGER, c CLOB)").ok());
        auto [ctx, cancel] = Context::background().withCancel();
        RowsResult r;
        std::thread t([&, pCtx = &ctx] {
            r = run(*con, "INSERT INTO t (id, c) VALUES (?, ?)",
                    named({int32_t(1), HostValue(patternedText(250000))}), *pCtx);
        });
        const bool bChunk = m_peer->waitForKind(testpeer::PEER_KIND_ELICIT, WAIT_BOUND);
        cancel();
        t.join();
        ASSERT_TRUE(bChunk);
        ASSERT_TRUE(r.err.isError());
        EXPECT_TRUE(contains(r.err.text(), "[Error 530]")) << r.err.text();
        EXPECT_TRUE(NorvexRowsTestAccess::abortSent(*r.rows));
        const auto aborts = m_peer->messagesOfKind(KIND_ABORT);
        ASSERT_EQ(aborts.size(), 1u);
        ASSERT_EQ(aborts[0].parcels.size(), 1u);
        EXPECT_EQ(aborts[0].parcels[0].uFlavor, 40);
        EXPECT_EQ(elicitMessages().size(), 1u);
        EXPECT_EQ(stored("SELECT count(*) FROM t"), "0");
        // The session is in step: the next request runs.
        RowsResult next = run(*con, "INSERT INTO t (id, c) VALUES (2, 'x')");
        EXPECT_TRUE(next.err.ok()) << next.err.text();
        EXPECT_EQ(stored("SELECT count(*) FROM t"), "1");
    }
}

// The server ends the elicitation midway: its Failure is the request's error.
TEST_F(ElicitE2E, ServerEndsTheElicitationMidway) {
    testpeer::PeerSqlOptions o;
    o.nAbortElicitAfterChunks = 2;
    startPeer({7340032, 100100}, o);
    auto con = connect();
    ASSERT_TRUE(m_sql->exec("CREATE TABLE t (id INTEGER, c CLOB)").ok());
    RowsResult r = run(*con, "INSERT INTO t (id, c) VALUES (?, ?)",
                       named({int32_t(1), HostValue(patternedText(250000))}));
    ASSERT_TRUE(r.err.isError());
    EXPECT_TRUE(contains(r.err.text(), "[Error 7583] The server ended the elicitation."))
        << r.err.text();
    EXPECT_EQ(elicitMessages().size(), 2u);
    EXPECT_EQ(stored("SELECT count(*) FROM t"), "0");
}

// The server answers the first of three chunks with something other than
// its Elicit Data Received parcel: the next chunk is not sent, and the
// request fails with a clear error.
TEST_F(ElicitE2E, ChunkNotAcknowledgedEndsTheElicitation) {
    startPeer({7340032, 100100});
    auto nChunks = std::make_shared<std::atomic<int>>(0);
    m_peer->setHandler(testpeer::PEER_KIND_ELICIT, [inner = m_sql->elicitHandler(), nChunks](
                                                       testpeer::PeerConnection& pc,
                                                       const testpeer::PeerMessage& m) {
        testpeer::Reply reply = inner(pc, m);
        if (++*nChunks != 1) return reply;
        return testpeer::Reply::send(pc.response(m, {testpeer::peerSuccessParcel(1, 0, 0, 0)}));
    });
    auto con = connect();
    ASSERT_TRUE(m_sql->exec("CREATE TABLE t (id INTEGER, c CLOB)").ok());
    RowsResult r = run(*con, "INSERT INTO t (id, c) VALUES (?, ?)",
                       named({int32_t(1), HostValue(patternedText(250000))}));
    ASSERT_TRUE(r.err.isError());
    EXPECT_TRUE(contains(
        r.err.text(), "The Norvex Database did not provide expected Received Elicit Data parcel"))
        << r.err.text();
    EXPECT_EQ(elicitMessages().size(), 1u);
    EXPECT_EQ(stored("SELECT count(*) FROM t"), "0");
}

// A limit that leaves no room for data: a driver error and the Abort in its
// UC form, no chunk sent, and the session serves the next request.
TEST_F(ElicitE2E, ChunkSizeZero) {
    struct Case {
        const char* sName;
        testpeer::PeerLimits limits;
        bool bFile;
        const char* sWant;
    };
    const Case aCases[] = {
        {"LOB, USING data limit 100",
         {7340032, 100},
         false,
         "The Norvex Database limits elicited data to messages of 100 bytes, which leaves no "
         "room for LOB data"},
        {"LOB, USING data limit 50", {7340032, 50}, false, "messages of 50 bytes"},
        {"file, request limit 100",
         {100, 1048500},
         true,
         "The Norvex Database limits requests to 100 bytes, which leaves no room for the data "
         "of file "},
    };
    const tempFile f("zero.c", patterned(10, 8));
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sName);
        startPeer(c.limits);
        auto con = connect();
        ASSERT_TRUE(m_sql->exec("CREATE TABLE t (id INTEGER, c CLOB)").ok());
        RowsResult r = c.bFile ? run(*con,
                                     "CREATE FUNCTION f() RETURNS INTEGER LANGUAGE C "
                                     "EXTERNAL NAME 'CS!f!" +
                                         f.sPath + "'")
                               : run(*con, "INSERT INTO t (id, c) VALUES (?, ?)",
                                     named({int32_t(1), HostValue(patternedText(40000))}));
        ASSERT_TRUE(r.err.isError());
        EXPECT_TRUE(contains(r.err.text(), c.sWant)) << r.err.text();
        EXPECT_TRUE(elicitMessages().empty());
        const auto aborts = m_peer->messagesOfKind(KIND_ABORT);
        ASSERT_EQ(aborts.size(), 1u);
        EXPECT_EQ(aborts[0].parcels.at(0).uFlavor, 40);
        RowsResult next = run(*con, "SELECT count(*) FROM t");
        EXPECT_TRUE(next.err.ok()) << next.err.text();
        EXPECT_EQ(stored("SELECT count(*) FROM t"), "0");
    }
}

// A token that is not registered (unknown, or already sent) is answered with
// an empty LOB: 8 zero bytes and the end parcel in one message.
TEST_F(ElicitE2E, UnknownOrAlreadySentTokenGetsAnEmptyLob) {
    const std::string sValue = patternedText(40000, 9);
    Bytes abyFirst(8, 0);
    abyFirst.insert(abyFirst.end(), sValue.begin(), sValue.end());
    struct Case {
        const char* sName;
        bool bBind;                   // a value that travels as a deferred LOB
        int nAskAgain;                // further elicits of the same token
        std::vector<Bytes> aabyWant;  // the LOB parcel's bytes of each message
    };
    const Case aCases[] = {
        {"unknown token", false, 0, {Bytes(8, 0)}},
        {"token already sent", true, 1, {abyFirst, Bytes(8, 0)}},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sName);
        startPeer();
        auto con = connect();
        const int32_t nToken = c.bBind ? con->m_nDeferredLobToken + 1 : 12345;
        std::atomic<int> nAskAgain{c.nAskAgain};
        m_peer->setHandler(testpeer::PEER_KIND_START, [nToken](testpeer::PeerConnection& pc,
                                                               const testpeer::PeerMessage& m) {
            return testpeer::Reply::send(pc.response(m, {testpeer::elicitDataParcel(nToken)}));
        });
        m_peer->setHandler(testpeer::PEER_KIND_ELICIT, [&nAskAgain, nToken](
                                                           testpeer::PeerConnection& pc,
                                                           const testpeer::PeerMessage& m) {
            if (nAskAgain.fetch_sub(1) > 0)
                return testpeer::Reply::send(pc.response(m, {testpeer::elicitDataParcel(nToken)}));
            return testpeer::Reply::send(pc.response(
                m, {testpeer::peerSuccessParcel(1, 1, 0, 2), testpeer::peerEndRequestParcel()}));
        });
        RowsResult r = c.bBind ? run(*con, "INSERT INTO t VALUES (?)", named({HostValue(sValue)}))
                               : run(*con, "INSERT INTO t VALUES (1)");
        ASSERT_TRUE(r.err.ok()) << r.err.text();
        const auto msgs = elicitMessages();
        ASSERT_EQ(msgs.size(), c.aabyWant.size());
        for (size_t i = 0; i < msgs.size(); ++i) {
            SCOPED_TRACE(i);
            ASSERT_EQ(msgs[i].parcels.size(), 2u);
            EXPECT_EQ(msgs[i].parcels[0].uFlavor, 140);
            EXPECT_TRUE(msgs[i].parcels[0].abyData == c.aabyWant[i]) << "the LOB's bytes differ";
            EXPECT_EQ(msgs[i].parcels[1].uFlavor, 141);
            EXPECT_TRUE(msgs[i].parcels[1].abyData.empty());
        }
        EXPECT_TRUE(con->m_mapDeferredLobs.empty());
    }
}

// A thousand requests with LOBs leave the registry empty.
TEST_F(ElicitE2E, RegistryEmptyAfterAThousandRequests) {
    startPeer({}, {}, false);
    auto con = connect();
    ASSERT_TRUE(m_sql->exec("CREATE TABLE t (id INTEGER, c CLOB)").ok());
    const std::string sValue = patternedText(32001);
    for (int i = 0; i < 1000; ++i) {
        RowsResult r = run(*con, "INSERT INTO t (id, c) VALUES (?, ?)",
                           named({int32_t(i), HostValue(sValue)}));
        ASSERT_TRUE(r.err.ok()) << i << ": " << r.err.text();
        ASSERT_TRUE(r.rows->Close().ok());
    }
    EXPECT_TRUE(con->m_mapDeferredLobs.empty());
    EXPECT_EQ(stored("SELECT count(*) FROM t"), "1000");
    EXPECT_EQ(stored("SELECT count(DISTINCT c) FROM t"), "1");
}

}  // namespace

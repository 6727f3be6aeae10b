// What the exported-function tests share: the shared library's functions
// called by name, as a wrapper calls them, and the in-process test peer they
// talk to (the legacy port only, the Config handshake and the SQLite engine).
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "PeerFlavors.h"
#include "PeerSql.h"
#include "TestPeer.h"
#include "norvexsql.h"
#include "support/PeerSession.h"

namespace norvex::test {

// The shared library, loaded once and kept mapped as a wrapper keeps it:
// the one built, or the copy NORVEX_TEST_LIBRARY names (the copy that checks
// the fork gate, CMakeLists.txt).
inline void* lib() {
    static void* h = [] {
        const char* pszPath = std::getenv("NORVEX_TEST_LIBRARY");
        return ::dlopen(pszPath && *pszPath ? pszPath : NORVEX_SHARED_LIBRARY,
                        RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    }();
    return h;
}

#define LIBFN(name) (*reinterpret_cast<decltype(&::name)>(::dlsym(norvex::test::lib(), #name)))

// An error text of the go and jsgo families, freed.
inline std::string take(char* pc) {
    std::string s = pc ? pc : "";
    LIBFN(goFreePointer)(0, pc);
    return s;
}

// A connection with these parameters (a JSON text), made as a wrapper makes
// it; an error fails the test.
inline unsigned long long connectWith(const std::string& sParams, uint64_t uLog = 0) {
    char* pcError = nullptr;
    unsigned long long uConn = 0;
    LIBFN(goCreateConnection)
    (uLog, const_cast<char*>("test-1.0"), const_cast<char*>(sParams.c_str()), &pcError, &uConn);
    EXPECT_EQ(pcError, nullptr) << take(pcError);
    return uConn;
}

// An rgo error's text (nErr bytes, the last a zero, at the address uErr),
// freed as an R wrapper frees it; "" for none.
inline std::string takeRgoError(int nErr, unsigned long long uErr) {
    if (nErr <= 0) return "";
    std::string s(size_t(nErr), '\0');
    void* pDest = s.data();
    unsigned long long uLog = 0;
    LIBFN(rgoFreeCharPointer)(&uLog, &nErr, &uErr, &pDest);
    return s.c_str();
}

// Closes the connection as a wrapper does; its error text (empty on success).
inline std::string closeConnection(unsigned long long uConn) {
    char* pcError = nullptr;
    LIBFN(goCloseConnection)(0, uConn, &pcError);
    return take(pcError);
}

// The request's error text (empty on success) and its rows handle.
inline std::pair<std::string, unsigned long long> createRows(
    unsigned long long uConn, const std::string& sText, const std::vector<uint8_t>& bind = {'Z'}) {
    char* pcError = nullptr;
    unsigned long long uRows = 0;
    LIBFN(goCreateRows)
    (0, uConn, const_cast<char*>(sText.c_str()), bind.size(), const_cast<uint8_t*>(bind.data()),
     &pcError, &uRows);
    return {pcError ? take(pcError) : std::string(), uRows};
}

// The first row's first value, a text in the tagged format ("" for none).
inline std::string firstTextCell(unsigned long long uRows) {
    char* pcError = nullptr;
    int nRow = 0;
    void* pRow = nullptr;
    LIBFN(goFetchRow)(0, uRows, &pcError, &nRow, &pRow);
    EXPECT_EQ(pcError, nullptr) << take(pcError);
    std::string s;
    const auto* p = static_cast<const uint8_t*>(pRow);
    if (p && nRow >= 9 && p[0] == 'S') {
        uint64_t uLen = 0;
        for (int i = 1; i <= 8; ++i) uLen = (uLen << 8) | p[i];
        if (uLen <= uint64_t(nRow) - 9) s.assign(reinterpret_cast<const char*>(p + 9), uLen);
    }
    if (pRow) LIBFN(goFreePointer)(0, pRow);
    return s;
}

// The errors {fn norvex_get_errors} lists, each from its "[Version ".
inline std::vector<std::string> splitListedErrors(const std::string& s) {
    std::vector<std::string> a;
    for (size_t u = s.find("[Version "); u != std::string::npos;) {
        const size_t e = s.find("\n[Version ", u + 1);
        a.push_back(s.substr(u, e == std::string::npos ? std::string::npos : e - u));
        u = e == std::string::npos ? e : e + 1;
    }
    return a;
}

// Connects with sParams, runs sSql, reads its first row and closes the rows
// and the connection, as a wrapper does; false on any error. What the fork
// tests' children run (and their parents beside them).
inline bool connectRunAndClose(const std::string& sParams, const char* sSql = "SELECT 1") {
    char* pcError = nullptr;
    unsigned long long uConn = 0;
    LIBFN(goCreateConnection)
    (0, const_cast<char*>("test-1.0"), const_cast<char*>(sParams.c_str()), &pcError, &uConn);
    if (pcError) {
        take(pcError);
        return false;
    }
    const auto [sError, uRows] = createRows(uConn, sSql);
    bool bOk = sError.empty();
    if (bOk) {
        int nRow = 0;
        void* pRow = nullptr;
        LIBFN(goFetchRow)(0, uRows, &pcError, &nRow, &pRow);
        bOk = pcError == nullptr && pRow != nullptr && nRow > 0;
        take(pcError);
        if (pRow) LIBFN(goFreePointer)(0, pRow);
        LIBFN(goCloseRows)(0, uRows, &pcError);
        bOk = take(pcError).empty() && bOk;
    }
    return closeConnection(uConn).empty() && bOk;
}

// The library loaded and the peer started in its default mode.
class ExportedPeerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(lib(), nullptr) << ::dlerror();
        Result<StartedPeer> started = startTestPeer();
        ASSERT_TRUE(started.ok()) << started.error().text();
        m_peer = std::move(started).value();
    }

    // The parameters of a connection with logmech NONE to the peer.
    ConParamsJson params() const {
        return ConParamsJson::plain(m_peer.peer->plainPort()).logmech("NONE");
    }

    StartedPeer m_peer;
};

// A table big of 5,000 rows, more than one reply holds at a small
// max_message_body, and a server that reads the Cancel of rows still
// spooled and never answers it.
inline void serveBigTableWithSilentCancel(StartedPeer& started) {
    namespace tp = norvex::testpeer;
    ASSERT_TRUE(started.sql->exec("CREATE TABLE big (x INTEGER)").ok());
    ASSERT_TRUE(started.sql
                    ->exec("INSERT INTO big WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + "
                           "1 FROM c WHERE x < 5000) SELECT x FROM c")
                    .ok());
    started.peer->setHandler(
        tp::PEER_KIND_CONTINUE,
        [inner = started.sql->continueHandler()](tp::PeerConnection& c, const tp::PeerMessage& m) {
            return m.findParcel(tp::F_CANCEL) ? tp::Reply::none() : inner(c, m);
        });
}

}  // namespace norvex::test

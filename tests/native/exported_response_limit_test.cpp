// A reply longer than its request allowed, through the exported functions: a
// request announces the largest response it takes (the smaller of the
// server's limit and max_message_body), and a server that sends more, or
// announces more in a message header, is refused as the header arrives, with
// the connection given up; rows longer than the limit come in multipart
// pieces instead.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "PeerFlavors.h"
#include "exported_support.h"
#include "norvexsql.h"

namespace {

using norvex::test::createRows;
using norvex::test::lib;
using norvex::test::take;
namespace peer = norvex::testpeer;

constexpr const char* LIMIT = "4000";
constexpr uint8_t KIND_ABORT = 7;

// A Success parcel, a record, the statement's and the request's end: a
// message body of nBody bytes.
std::vector<peer::Bytes> answerOfLength(size_t nBody) {
    std::vector<peer::Bytes> a = {peer::peerSuccessParcel(1, 1, 0, 1),
                                  peer::peerParcel(peer::F_RECORD, {}),
                                  peer::peerEndStatementParcel(1), peer::peerEndRequestParcel()};
    size_t n = 0;
    for (const peer::Bytes& b : a) n += b.size();
    a[1] = peer::peerParcel(peer::F_RECORD, peer::Bytes(nBody - n));
    return a;
}

class ExportedResponseLimit : public norvex::test::ExportedPeerTest {
  protected:
    unsigned long long connect() {
        return norvex::test::connectWith(
            params().set("max_message_body", LIMIT).set("request_timeout", "20").text());
    }

    // The first error of fetching every row of sText, or of the request.
    std::string fetchAll(unsigned long long uConn, const std::string& sText) {
        auto [sError, uRows] = createRows(uConn, sText);
        if (!sError.empty()) return sError;
        char* pcError = nullptr;
        // More rows than any case makes: a hang guard, not a figure.
        for (int i = 0; i < 100000 && !pcError; ++i) {
            int nRow = 0;
            void* pRow = nullptr;
            LIBFN(goFetchRow)(0, uRows, &pcError, &nRow, &pRow);
            if (!pRow) break;
            LIBFN(goFreePointer)(0, pRow);
        }
        sError = take(pcError);
        LIBFN(goCloseRows)(0, uRows, nullptr);
        return sError;
    }
};

}  // namespace

// Each oversized reply is refused with its size and the limit named, and the
// connection is closed: the unread body would put every later reply out of
// step. A header that merely announces four gigabytes is refused at once,
// without waiting for (or making room for) a body that never comes.
TEST_F(ExportedResponseLimit, AReplyLongerThanTheRequestAllowedIsRefused) {
    struct Case {
        const char* sName;
        uint8_t uKind;  // the message kind whose reply is too long
        std::function<peer::Bytes(const peer::PeerConnection&, const peer::PeerMessage&)> reply;
        std::string sWant;
    };
    const Case aCases[] = {
        {"a Start reply one byte too long", peer::PEER_KIND_START,
         [](const peer::PeerConnection& pc, const peer::PeerMessage& m) {
             return pc.response(m, answerOfLength(4001));
         },
         "The Norvex Database sent a Start Response message body of 4001 bytes, more than the "
         "response limit of 4000 bytes that the request announced"},
        {"a Start reply announcing 4 GB", peer::PEER_KIND_START,
         [](const peer::PeerConnection& pc, const peer::PeerMessage& m) {
             peer::PeerHeader h = pc.responseHeader(m);
             h.uBodyLengthOverride = 0xFFFFFFF0;
             return peer::peerMessage(h, {peer::peerSuccessParcel(1, 1, 0, 1)});
         },
         "The Norvex Database sent a Start Response message body of 4294967280 bytes, more than "
         "the response limit of 4000 bytes that the request announced"},
        {"a Continue reply of a megabyte", peer::PEER_KIND_CONTINUE,
         [](const peer::PeerConnection& pc, const peer::PeerMessage& m) {
             return pc.response(m, {peer::peerParcel(peer::F_RECORD, peer::Bytes(1 << 20))});
         },
         "The Norvex Database sent a Continue Response message body of 1048584 bytes, more than "
         "the response limit of 4000 bytes that the request announced"},
    };
    ASSERT_FALSE(m_peer.sql->exec("CREATE TABLE r (v VARCHAR(100))"));
    ASSERT_FALSE(m_peer.sql->exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500) "
        "INSERT INTO r SELECT printf('row %060d', i) FROM n"));
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sName);
        m_peer.peer->setHandler(peer::PEER_KIND_START, m_peer.sql->startHandler());
        m_peer.peer->setHandler(peer::PEER_KIND_CONTINUE, m_peer.sql->continueHandler());
        m_peer.peer->setHandler(
            c.uKind, [reply = c.reply](peer::PeerConnection& pc, const peer::PeerMessage& m) {
                return peer::Reply::send(reply(pc, m));
            });
        const unsigned long long uConn = connect();
        ASSERT_NE(uConn, 0u);
        const std::string sError = fetchAll(uConn, "SELECT v FROM r");
        EXPECT_NE(sError.find("[Error 503] Lost connection to the Norvex Database"),
                  std::string::npos)
            << sError.substr(0, 4000);
        EXPECT_NE(sError.find(c.sWant), std::string::npos) << sError.substr(0, 4000);
        const auto [sNext, uNext] = createRows(uConn, "SELECT 1");
        EXPECT_NE(sNext.find("Connection is closed"), std::string::npos) << sNext.substr(0, 600);
        LIBFN(goCloseConnection)(0, uConn, nullptr);
    }
}

// Rows longer than the limit, and many rows, come whole through bundles that
// each keep to it.
TEST_F(ExportedResponseLimit, RowsLongerThanTheLimitComeInPieces) {
    ASSERT_FALSE(m_peer.sql->exec("CREATE TABLE w (k INTEGER, v VARCHAR(30000))"));
    ASSERT_FALSE(m_peer.sql->exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40) "
        "INSERT INTO w SELECT i, printf('%0*d', i * 500, i) FROM n"));
    const unsigned long long uConn = connect();
    ASSERT_NE(uConn, 0u);
    auto [sError, uRows] = createRows(uConn, "SELECT k, v FROM w ORDER BY k");
    ASSERT_EQ(sError, "");
    for (int k = 1; k <= 41; ++k) {
        char* pcError = nullptr;
        int nRow = 0;
        void* pRow = nullptr;
        LIBFN(goFetchRow)(0, uRows, &pcError, &nRow, &pRow);
        ASSERT_EQ(pcError, nullptr) << take(pcError);
        if (k == 41) {
            EXPECT_EQ(pRow, nullptr);
            break;
        }
        ASSERT_NE(pRow, nullptr) << "row " << k;
        // 'I' and 4 bytes, 'S' and an 8-byte length, the text, the row's end.
        const std::string sRow(static_cast<const char*>(pRow), size_t(nRow));
        LIBFN(goFreePointer)(0, pRow);
        const size_t nText = size_t(k) * 500;
        ASSERT_EQ(sRow.size(), 5 + 9 + nText + 1) << "row " << k;
        EXPECT_EQ(sRow.substr(14 + nText - std::to_string(k).size(), std::to_string(k).size()),
                  std::to_string(k));
    }
    LIBFN(goCloseRows)(0, uRows, nullptr);
    LIBFN(goCloseConnection)(0, uConn, nullptr);
}

// The limit holds on every road a reply is read by: a receive-only request
// reading the reply to an earlier send-only one, and the reply that comes
// after an Abort (the request's own response, come late). Each oversized
// reply is refused and the connection given up.
TEST_F(ExportedResponseLimit, RepliesReadWithoutTheirOwnRequestKeepToTheLimit) {
    struct Case {
        const char* sName;
        bool bTimedOut;  // the request's time-out passes and an Abort follows
        std::vector<std::string> asTexts;
    };
    const Case aCases[] = {
        {"a receive-only request",
         false,
         {"{fn norvex_provide(request_scope_send_only)}SELECT 1",
          "{fn norvex_provide(request_scope_receive_only)}"}},
        {"after an Abort", true, {"SELECT 1"}},
    };
    const std::string sWant =
        "The Norvex Database sent a Start Response message body of 4001 bytes, more than the "
        "response limit of 4000 bytes that the request announced";
    m_peer.peer->setHandler(KIND_ABORT, [](peer::PeerConnection& pc, const peer::PeerMessage& m) {
        return peer::Reply::send(pc.response(m, {peer::peerSuccessParcel(1, 0, 0, 28)}));
    });
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sName);
        m_peer.peer->setHandler(
            peer::PEER_KIND_START,
            [bLate = c.bTimedOut](peer::PeerConnection& pc, const peer::PeerMessage& m) {
                peer::Reply r = peer::Reply::send(pc.response(m, answerOfLength(4001)));
                if (bLate) {
                    // Sent when the Abort arrives, before the Abort's reply.
                    r.durDelay = std::chrono::hours(1);
                    r.bDropOnNewMessage = false;
                }
                return r;
            });
        const unsigned long long uConn =
            norvex::test::connectWith(params()
                                          .set("max_message_body", LIMIT)
                                          .set("request_timeout", c.bTimedOut ? "1" : "20")
                                          .text());
        ASSERT_NE(uConn, 0u);
        // The rows are closed at the end: the close of a send-only request's
        // rows would read its reply.
        std::string sError;
        std::vector<unsigned long long> auRows;
        for (const std::string& sText : c.asTexts) {
            auto [sFailure, uRows] = createRows(uConn, sText);
            if (uRows) auRows.push_back(uRows);
            sError = sFailure;
            if (!sError.empty()) break;
        }
        for (unsigned long long uRows : auRows) LIBFN(goCloseRows)(0, uRows, nullptr);
        EXPECT_NE(sError.find("[Error 503] Lost connection to the Norvex Database"),
                  std::string::npos)
            << sError.substr(0, 4000);
        EXPECT_NE(sError.find(sWant), std::string::npos) << sError.substr(0, 4000);
        const auto [sNext, uNext] = createRows(uConn, "SELECT 1");
        EXPECT_NE(sNext.find("Connection is closed"), std::string::npos) << sNext.substr(0, 600);
        LIBFN(goCloseConnection)(0, uConn, nullptr);
    }
}

// Closing the rows of a send-only request reads the reply still owed to it:
// that reply keeps to the limit too, and an oversized one fails the close.
TEST_F(ExportedResponseLimit, TheReplyAClosedSendOnlyRequestReadsKeepsToTheLimit) {
    m_peer.peer->setHandler(peer::PEER_KIND_START,
                            [](peer::PeerConnection& pc, const peer::PeerMessage& m) {
                                return peer::Reply::send(pc.response(m, answerOfLength(4001)));
                            });
    const unsigned long long uConn = norvex::test::connectWith(
        params().set("max_message_body", LIMIT).set("request_timeout", "20").text());
    ASSERT_NE(uConn, 0u);
    auto [sFailure, uRows] =
        createRows(uConn, "{fn norvex_provide(request_scope_send_only)}SELECT 1");
    ASSERT_EQ(sFailure, "");
    ASSERT_NE(uRows, 0u);
    char* pcError = nullptr;
    LIBFN(goCloseRows)(0, uRows, &pcError);
    const std::string sError = pcError ? take(pcError) : std::string();
    EXPECT_NE(sError.find("The Norvex Database sent a Start Response message body of 4001 bytes, "
                          "more than the response limit of 4000 bytes that the request announced"),
              std::string::npos)
        << sError.substr(0, 4000);
    const auto [sNext, uNext] = createRows(uConn, "SELECT 1");
    EXPECT_NE(sNext.find("Connection is closed"), std::string::npos) << sNext.substr(0, 600);
    LIBFN(goCloseConnection)(0, uConn, nullptr);
}

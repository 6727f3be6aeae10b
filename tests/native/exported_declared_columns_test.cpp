// Column lengths a server declares, through the exported functions: a
// column declared longer than the protocol allows is the server's error,
// given at the row's first piece, never a size the client gathers a record
// up to.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "PeerProtocol.h"
#include "PeerSql.h"
#include "TestPeer.h"
#include "exported_support.h"
#include "norvexsql.h"
#include "support/StatementInfoItems.h"

namespace {

namespace tp = norvex::testpeer;
using norvex::test::take;

constexpr uint16_t FLAVOR_RECORD = 10, FLAVOR_PREPINFOX = 125, FLAVOR_MULTIPARTRECORD = 144,
                   FLAVOR_STATEMENTINFO = 169, FLAVOR_STATEMENTINFOEND = 170;
constexpr uint16_t ACTIVITY_SELECT = 1;

// PrepInfoX of one nullable column c of this type, declared uByteCount bytes.
tp::Bytes declaredColumn(uint16_t uType, uint64_t uByteCount) {
    tp::Bytes d(8, 0);
    tp::peerPut16(d, 0);
    tp::peerPut16(d, 1);
    tp::peerPut16(d, uType);
    tp::peerPut64(d, uByteCount);
    d.push_back(0);  // charset
    d.push_back(0);  // flags
    for (const std::string& s : {std::string("c"), std::string(), std::string("c")}) {
        tp::peerPut16(d, uint16_t(s.size()));
        d.insert(d.end(), s.begin(), s.end());
    }
    return tp::peerParcel(FLAVOR_PREPINFOX, d);
}

// StatementInfo of one nullable DECIMAL column d declared uByteCount bytes
// wide, precision 38: the one metadata parcel that declares a DECIMAL's
// width itself rather than through its precision.
tp::Bytes declaredDecimal(uint64_t uByteCount) {
    norvex::test::fullContentDescription d;
    d.sName = d.sTitle = "d";
    d.sTypeName = "DECIMAL";
    d.uPosition = 1;
    d.uRawDataType = 485;
    d.uByteCount = uByteCount;
    d.uPrecision = 38;
    d.uScale = 2;
    tp::Bytes body = norvex::test::fullContentItem(2, d);  // a result column
    const tp::Bytes abyEnd = norvex::test::endOfListItem(2);
    body.insert(body.end(), abyEnd.begin(), abyEnd.end());
    return tp::peerParcel(FLAVOR_STATEMENTINFO, body);
}

class ExportedDeclaredColumns : public norvex::test::ExportedPeerTest {
  protected:
    // The first row of a query whose Start the peer answers with these
    // parcels: the request's or the fetch's error text, empty when a row came.
    std::string firstRowError(const std::vector<tp::Bytes>& aParcels) {
        m_peer.peer->setHandler(tp::PEER_KIND_START,
                                [aParcels](tp::PeerConnection& pc, const tp::PeerMessage& m) {
                                    return tp::Reply::send(pc.response(m, aParcels));
                                });
        const unsigned long long uConn = norvex::test::connectWith(params().text());
        EXPECT_NE(uConn, 0u);
        auto [sError, uRows] = norvex::test::createRows(uConn, "SELECT d FROM t");
        if (sError.empty()) {
            char* pcError = nullptr;
            void* pRow = nullptr;
            int nRow = 0;
            LIBFN(goFetchRow)(0, uRows, &pcError, &nRow, &pRow);
            sError = take(pcError);
            if (pRow) LIBFN(goFreePointer)(0, pRow);
            LIBFN(goCloseRows)(0, uRows, &pcError);
            (void)take(pcError);
        }
        char* pcError = nullptr;
        LIBFN(goCloseConnection)(0, uConn, &pcError);
        (void)take(pcError);
        return sError;
    }
};

}  // namespace

// Each column kind whose length the server declares: fixed-width (CHAR,
// BYTE) and an inline LOB. Its first row comes in pieces; a client that took
// the declaration as a bound would ask for piece after piece.
TEST_F(ExportedDeclaredColumns, AColumnDeclaredBeyondTheProtocolIsAnError) {
    struct Case {
        const char* sName;
        uint16_t uType;
        tp::Bytes abyFirst;  // the indicators, then the start of the value
    };
    const Case aCases[] = {
        {"CHAR", 453, {0, 'a', 'b', 'c'}},
        {"BYTE", 693, {0, 1, 2, 3}},
        {"inline CLOB", 417, {0, 0, 0, 0, 0, 0, 0xB7, 0x1B, 0x00}},
    };
    const tp::Bytes abyPiece =
        tp::peerParcel(FLAVOR_MULTIPARTRECORD, tp::Bytes(1000000, 'p'), true);
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.sName);
        auto pnPieces = std::make_shared<std::atomic<size_t>>(0);
        m_peer.peer->setHandler(
            tp::PEER_KIND_CONTINUE,
            [abyPiece, pnPieces](tp::PeerConnection& pc, const tp::PeerMessage& m) {
                if (m.findParcel(7)) return tp::Reply::send(pc.response(m, {}));  // the Cancel
                if (++*pnPieces > 20) return tp::Reply::close();
                return tp::Reply::send(pc.response(m, {abyPiece}));
            });
        const std::string sError =
            firstRowError({tp::peerSuccessParcel(1, 1, 0, ACTIVITY_SELECT),
                           declaredColumn(c.uType, uint64_t(1) << 62),
                           tp::peerParcel(FLAVOR_MULTIPARTRECORD, c.abyFirst)});
        EXPECT_NE(sError.find("declared column 1 of 4611686018427387904 bytes, more than the "
                              "2097088000 bytes a column can hold"),
                  std::string::npos)
            << sError.substr(0, 800);
        EXPECT_EQ(pnPieces->load(), 0u);
    }
}

// A DECIMAL is at most 16 bytes (38 digits). One declared wider, with a row
// of that width, is the server's error: a value of 200,000 bytes would take
// seconds to become text, the square of its length.
TEST_F(ExportedDeclaredColumns, ADecimalWiderThanADecimalIsAnError) {
    constexpr uint64_t WIDTH = 200000;
    tp::Bytes abyRecord{0};
    abyRecord.resize(1 + WIDTH, 0x5A);
    const std::string sError = firstRowError(
        {tp::peerSuccessParcel(1, 1, 0, ACTIVITY_SELECT), declaredDecimal(WIDTH),
         tp::peerParcel(FLAVOR_STATEMENTINFOEND, {}), tp::peerParcel(FLAVOR_RECORD, abyRecord),
         tp::peerEndStatementParcel(1), tp::peerEndRequestParcel()});
    EXPECT_NE(sError.find("Column 1 of data type 484 is declared 200000 bytes wide, more than the "
                          "16 bytes a DECIMAL takes"),
              std::string::npos)
        << sError.substr(0, 800);
}

// The widest DECIMAL still reads: its sixteen bytes are its value.
TEST_F(ExportedDeclaredColumns, TheWidestDecimalReads) {
    tp::Bytes abyRecord{0};
    abyRecord.resize(1 + 16, 0);
    abyRecord[16] = 0x7B;  // 123, scale 2
    EXPECT_EQ(firstRowError({tp::peerSuccessParcel(1, 1, 0, ACTIVITY_SELECT), declaredDecimal(16),
                             tp::peerParcel(FLAVOR_STATEMENTINFOEND, {}),
                             tp::peerParcel(FLAVOR_RECORD, abyRecord),
                             tp::peerEndStatementParcel(1), tp::peerEndRequestParcel()}),
              "");
}

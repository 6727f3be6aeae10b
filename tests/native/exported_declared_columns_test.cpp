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

namespace {

namespace tp = norvex::testpeer;
using norvex::test::take;

constexpr uint16_t FLAVOR_PREPINFOX = 125, FLAVOR_MULTIPARTRECORD = 144;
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

class ExportedDeclaredColumns : public norvex::test::ExportedPeerTest {};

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
        const std::vector<tp::Bytes> aHead = {tp::peerSuccessParcel(1, 1, 0, ACTIVITY_SELECT),
                                              declaredColumn(c.uType, uint64_t(1) << 62),
                                              tp::peerParcel(FLAVOR_MULTIPARTRECORD, c.abyFirst)};
        m_peer.peer->setHandler(tp::PEER_KIND_START,
                                [aHead](tp::PeerConnection& pc, const tp::PeerMessage& m) {
                                    return tp::Reply::send(pc.response(m, aHead));
                                });
        auto pnPieces = std::make_shared<std::atomic<size_t>>(0);
        m_peer.peer->setHandler(
            tp::PEER_KIND_CONTINUE,
            [abyPiece, pnPieces](tp::PeerConnection& pc, const tp::PeerMessage& m) {
                if (m.findParcel(7)) return tp::Reply::send(pc.response(m, {}));  // the Cancel
                if (++*pnPieces > 20) return tp::Reply::close();
                return tp::Reply::send(pc.response(m, {abyPiece}));
            });
        const unsigned long long uConn = norvex::test::connectWith(params().text());
        ASSERT_NE(uConn, 0u);
        auto [sError, uRows] = norvex::test::createRows(uConn, "SELECT c FROM t");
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
        EXPECT_NE(sError.find("declared column 1 of 4611686018427387904 bytes, more than the "
                              "2097088000 bytes a column can hold"),
                  std::string::npos)
            << sError.substr(0, 800);
        EXPECT_EQ(pnPieces->load(), 0u);
        char* pcError = nullptr;
        LIBFN(goCloseConnection)(0, uConn, &pcError);
        (void)take(pcError);
    }
}

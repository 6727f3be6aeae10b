// A stored procedure's call, through the exported functions: the server
// describes each of its parameters in StatementInfo, and its reply row holds
// the values of those that are not input parameters only. The columns a
// caller sees are those, in their order, with their values.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PeerFlavors.h"
#include "PeerProtocol.h"
#include "TestPeer.h"
#include "exported_support.h"
#include "norvexsql.h"
#include "support/StatementInfoItems.h"

namespace {

namespace tp = norvex::testpeer;
using norvex::test::take;

constexpr uint16_t ACTIVITY_CALL = 105;
constexpr uint16_t CONTENT_SP_PARAMETER = 5;
// Input forms of a type are its code plus 500; the plain codes here are nullable.
constexpr uint16_t IN_INTEGER = 496 + 500, IN_VARCHAR = 448 + 500, VARCHAR_NULLABLE = 449;

// The StatementInfo item of a procedure's parameter.
tp::Bytes parameterItem(const std::string& sName, uint16_t uRawType, uint64_t uByteCount) {
    norvex::test::fullContentDescription d;
    d.sName = sName;
    d.uRawDataType = uRawType;
    d.uByteCount = d.uMaxCharacterCount = uByteCount;
    return norvex::test::fullContentItem(CONTENT_SP_PARAMETER, d);
}

class ExportedCallParameters : public norvex::test::ExportedPeerTest {};

}  // namespace

// CALL p(1, ?, 'x') of a procedure with parameters (IN INTEGER, OUT VARCHAR,
// IN VARCHAR): one column, the OUT parameter, and its value.
TEST_F(ExportedCallParameters, InputParametersAreNoColumns) {
    tp::Bytes abyInfo;
    for (const tp::Bytes& item :
         {parameterItem("p_in", IN_INTEGER, 4), parameterItem("p_out", VARCHAR_NULLABLE, 10),
          parameterItem("p_in2", IN_VARCHAR, 10),
          norvex::test::endOfListItem(CONTENT_SP_PARAMETER)})
        abyInfo.insert(abyInfo.end(), item.begin(), item.end());
    // The row: no NULL, then the OUT parameter's VARCHAR "out".
    const tp::Bytes abyRecord{0x00, 0x00, 0x03, 'o', 'u', 't'};
    const std::vector<tp::Bytes> aParcels{tp::peerSuccessParcel(1, 1, 0, ACTIVITY_CALL),
                                          tp::peerParcel(tp::F_STATEMENTINFO, abyInfo),
                                          tp::peerParcel(tp::F_STATEMENTINFOEND, {}),
                                          tp::peerParcel(tp::F_RECORD, abyRecord),
                                          tp::peerEndStatementParcel(1),
                                          tp::peerEndRequestParcel()};
    m_peer.peer->setHandler(tp::PEER_KIND_START,
                            [aParcels](tp::PeerConnection& pc, const tp::PeerMessage& m) {
                                return tp::Reply::send(pc.response(m, aParcels));
                            });
    const unsigned long long uConn = norvex::test::connectWith(params().text());
    ASSERT_NE(uConn, 0u);
    const auto [sError, uRows] = norvex::test::createRows(uConn, "CALL p(1, ?, 'x')");
    ASSERT_EQ(sError, "");
    ASSERT_NE(uRows, 0u);

    char* pcError = nullptr;
    int nMeta = 0;
    void* pMeta = nullptr;
    LIBFN(goResultMetaData)(0, uRows, &pcError, nullptr, nullptr, nullptr, &nMeta, &pMeta);
    ASSERT_EQ(pcError, nullptr) << take(pcError);
    const std::string sMeta(static_cast<const char*>(pMeta), size_t(nMeta));
    LIBFN(goFreePointer)(0, pMeta);
    EXPECT_NE(sMeta.find("p_out"), std::string::npos);
    EXPECT_EQ(sMeta.find("p_in"), std::string::npos);

    EXPECT_EQ(norvex::test::firstTextCell(uRows), "out");
    LIBFN(goCloseRows)(0, uRows, &pcError);
    EXPECT_EQ(take(pcError), "");
    EXPECT_EQ(norvex::test::closeConnection(uConn), "");
}

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exchange/NetworkIO.h"
#include "exchange/ParcelProcessing.h"
#include "support/PlainExchange.h"

namespace norvex {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::sendAndReceive;

Bytes be16(unsigned u) { return {uint8_t(u >> 8), uint8_t(u)}; }
Bytes be32(uint32_t u) { return {uint8_t(u >> 24), uint8_t(u >> 16), uint8_t(u >> 8), uint8_t(u)}; }
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes aby;
    for (const auto& p : parts) aby.insert(aby.end(), p.begin(), p.end());
    return aby;
}
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes failureBody(unsigned uStatement, unsigned uCode, std::string_view sMsg) {
    return cat({be16(uStatement), be16(0), be16(uCode), be16(unsigned(sMsg.size())), text(sMsg)});
}
Bytes successBody(unsigned uStatement, uint32_t uCount, unsigned uWarning, unsigned uType,
                  std::string_view sMsg) {
    return cat({be16(uStatement), be32(uCount), be16(uWarning), be16(7), be16(uType),
                be16(unsigned(sMsg.size())), text(sMsg)});
}
Bytes statusBody(uint8_t uStatus, uint32_t uStatement, const std::vector<Bytes>& items) {
    Bytes aby = cat({{uStatus, 1, 0, 0},
                     be32(uStatement),
                     be16(0),
                     be16(1),
                     be32(0),
                     be32(5),
                     be32(2),
                     be32(0)});
    for (const auto& i : items) aby.insert(aby.end(), i.begin(), i.end());
    return aby;
}
Bytes warningItem(unsigned uCode, std::string_view sMsg) {
    const Bytes data = cat({be16(uCode), be16(9), be32(uint32_t(sMsg.size())), text(sMsg)});
    return cat({be16(1), be32(uint32_t(data.size())), data});
}
Bytes parcel(uint16_t uFlavor, const Bytes& body, bool bLong = false) {
    return makeParcelEx(bLong, uFlavor, {body});
}
Bytes message(const std::vector<Bytes>& parcels) {
    return makeMessage(2, 5, 0, 0, 0, 191, parcels);
}

bool contains(const Error& err, std::string_view s) {
    return err.text().find(s) != std::string::npos;
}

// Fixed fields of a statement-status body (28 bytes), status 0.
Bytes statusHead() {
    return cat({{0, 1, 0, 0}, be32(1), be16(0), be16(1), be32(0), be32(5), be32(2), be32(0)});
}

// The parcel alone in a buffer of exactly its size: a read past it is a
// read past the allocation, which the sanitizers report.
Bytes exactParcel(uint16_t uFlavor, const Bytes& body) {
    return makeParcelEx(false, uFlavor, {body});
}

class ParcelProcessing : public ::testing::Test {
  protected:
    WireSession con{ConParams{}};
};

TEST_F(ParcelProcessing, ErrorParcelWarningsAndErrors) {
    auto w = processErrorParcel(con, {}, parcel(PCLERROR, failureBody(1, 3747, "m")));
    EXPECT_TRUE(w.err.ok());
    EXPECT_EQ(w.uWarningCode, 3747);
    EXPECT_EQ(w.sRawWarningMsg, "m");
    EXPECT_EQ(w.sWarningMsg, "[Norvex Database] [Warning 3747] m");

    auto empty = processErrorParcel(con, {}, parcel(PCLERROR, failureBody(1, 3514, "")));
    EXPECT_TRUE(empty.err.ok());
    EXPECT_EQ(empty.uWarningCode, 3514);
    EXPECT_EQ(empty.sWarningMsg, "");

    auto e = processErrorParcel(con, {}, parcel(PCLERROR, failureBody(1, 3515, "bad")));
    EXPECT_EQ(e.uWarningCode, 0);
    EXPECT_EQ(e.err.text().rfind("[Version ", 0), 0u);
    EXPECT_TRUE(contains(e.err, "[Norvex Database] [Error 3515] bad"));

    auto d = retrieveErrorParcelDetails(con, parcel(PCLFAILURE, failureBody(4, 2646, "xyz"), true));
    EXPECT_TRUE(d.err.ok());
    EXPECT_EQ(d.uStatementNumber, 4);
    EXPECT_EQ(d.uErrorCode, 2646);
    EXPECT_EQ(d.sErrorMsg, "xyz");
}

TEST_F(ParcelProcessing, SuccessParcel) {
    auto s = processSuccessParcel(con, parcel(PCLSUCCESS, successBody(2, 70000, 0, 104, "w")));
    EXPECT_TRUE(s.err.ok());
    EXPECT_EQ(s.uStatementNumber, 2u);
    EXPECT_EQ(s.uActivityCount, 70000u);
    EXPECT_EQ(s.uActivityType, 104);
    EXPECT_EQ(s.uWarningCode, 0);
    EXPECT_EQ(s.sRawWarningMsg, "w");
    EXPECT_EQ(s.sWarningMsg, "[Norvex Database] [Warning 0] w");
    auto none = processSuccessParcel(con, parcel(PCLSUCCESS, successBody(1, 1, 5, 1, "")));
    EXPECT_EQ(none.sWarningMsg, "");
}

TEST_F(ParcelProcessing, StatementStatus) {
    auto s = processStatementStatusParcel(
        con, parcel(PCLSTMTSTATUS,
                    statusBody(0, 3,
                               {warningItem(11, "first"), cat({be16(2), be32(3), {1, 2, 3}}),
                                warningItem(12, "")})));
    EXPECT_TRUE(s.err.ok()) << s.err.text();
    EXPECT_EQ(s.uStatementNumber, 3u);
    EXPECT_EQ(s.uActivityType, 1);
    EXPECT_EQ(s.uActivityCount, 5u);
    EXPECT_EQ(s.uLastWarningCode, 12);
    EXPECT_EQ(s.sRawWarningMsg, "first");
    EXPECT_EQ(s.sWarningMsg, "[Norvex Database] [Warning 11] first");

    auto two = processStatementStatusParcel(
        con, parcel(PCLSTMTSTATUS, statusBody(0, 1, {warningItem(11, "a"), warningItem(12, "b")})));
    EXPECT_EQ(two.uLastWarningCode, 12);
    EXPECT_EQ(two.sRawWarningMsg, "b");
    EXPECT_EQ(two.sWarningMsg,
              "[Norvex Database] [Warning 11] a\n[Norvex Database] [Warning 12] b");

    auto bad = processStatementStatusParcel(con, parcel(PCLSTMTSTATUS, statusBody(1, 3, {})));
    EXPECT_TRUE(contains(
        bad.err,
        "[Error 549] The Norvex Database reported non-successful status code 1 for statement 3"))
        << bad.err.text();
    EXPECT_FALSE(bad.bMalformed);
    EXPECT_TRUE(processMessageSuccessOrError(
                    con, message({parcel(PCLSTMTSTATUS, statusBody(1, 3, {}))}), true)
                    .ok());
}

TEST_F(ParcelProcessing, MessageSuccessOrError) {
    EXPECT_TRUE(processMessageSuccessOrError(
                    con, message({parcel(PCLSUCCESS, successBody(1, 0, 0, 1, ""))}), true)
                    .ok());
    Error e = processMessageSuccessOrError(
        con, message({parcel(PCLFAILURE, failureBody(1, 3807, "no table"))}), false);
    EXPECT_TRUE(contains(e, "[Norvex Database] [Error 3807] no table"));

    const Bytes end = message({parcel(PCLENDREQUEST, {})});
    Error eReq = processMessageSuccessOrError(con, end, true);
    EXPECT_TRUE(contains(
        eReq,
        "[Norvex SQL Driver] Start Response message contains unexpected parcel PCLENDREQUEST 12"))
        << eReq.text();
    EXPECT_TRUE(processMessageSuccessOrError(con, end, false).ok());

    EXPECT_TRUE(processMessageSuccessOrError(con, message({}), false).ok());
    EXPECT_TRUE(
        contains(processMessageSuccessOrError(con, message({}), true), "contains no parcel"));
}

TEST_F(ParcelProcessing, SessionFields) {
    EXPECT_TRUE(
        processSecurityPolicyParcel(con, parcel(PCLSECURITYPOLICY, {1, 1, 0, 0, 0, 0, 0, 2})).ok());
    EXPECT_EQ(con.m_uSecurityRequired, 1);
    EXPECT_EQ(con.m_uConfidentialityRequired, 1);
    EXPECT_EQ(con.m_uSecurityLevel, 2u);
    EXPECT_TRUE(processLSNParcel(con, parcel(PCLLSN, be32(123456))).ok());
    EXPECT_EQ(con.m_uLogonSequenceNumber, 123456u);
}

// Truncated or broken parcels give errors naming what was wrong; none reads
// past its parcel.
TEST_F(ParcelProcessing, MalformedParcels) {
    struct Case {
        const char* sName;
        Bytes abyParcel;
        int nOperation;  // 0 failure details, 1 success, 2 statement status, 3 message check, 4
                         // LSN, 5 policy
        const char* sWant;
    };
    // A Failure parcel whose message length claims more than its body holds,
    // followed by bytes of the next parcel that must not be read.
    Bytes abyRunOn =
        cat({parcel(PCLFAILURE, cat({be16(1), be16(0), be16(3807), be16(20), text("abc")})),
             parcel(PCLENDREQUEST, {})});
    const Case cases[] = {
        {"failure short fixed", parcel(PCLFAILURE, {0, 1, 0, 0, 0x0E}), 0,
         "Truncated PCLFAILURE parcel (flavor 9, 5-byte body)"},
        {"failure message past end", abyRunOn, 0,
         "its message of 20 bytes runs past the end of the parcel"},
        {"error no body", parcel(PCLERROR, {}), 0,
         "Truncated PCLERROR parcel (flavor 49, 0-byte body)"},
        {"failure first in message", parcel(PCLFAILURE, {0, 1}), 3, "Truncated PCLFAILURE parcel"},
        {"success short", parcel(PCLSUCCESS, {0, 1, 0, 0}), 1,
         "shorter than its 14 bytes of fixed fields"},
        {"success warning past end",
         parcel(PCLSUCCESS,
                cat({be16(1), be32(0), be16(0), be16(0), be16(1), be16(10), text("x")})),
         1, "its warning message of 10 bytes runs past the end of the parcel"},
        {"status short", parcel(PCLSTMTSTATUS, Bytes(27, 0)), 2,
         "shorter than its 28 bytes of fixed fields"},
        {"status item past end",
         parcel(PCLSTMTSTATUS, statusBody(0, 1, {cat({be16(1), be32(100), {0, 0}})})), 2,
         "has 100 data bytes past the end of the parcel"},
        {"status warning short",
         parcel(PCLSTMTSTATUS, statusBody(0, 1, {cat({be16(1), be32(4), {0, 1, 0, 2}})})), 2,
         "fewer than 8"},
        {"status warning message past item",
         parcel(PCLSTMTSTATUS,
                statusBody(0, 1, {cat({be16(1), be32(8), be16(1), be16(2), be32(9)})})),
         2, "warning message of 9 bytes"},
        {"status first in message", parcel(PCLSTMTSTATUS, Bytes(3, 0)), 3,
         "shorter than its 28 bytes"},
        {"zero length header",
         {0, 9, 0, 0, 1, 2, 3, 4},
         0,
         "has length 0, below its header size 4"},
        {"length past end", {0, 8, 0, 40, 1, 2}, 1, "has length 40 but only 6 bytes remain"},
        {"short header", {0, 8, 0}, 2, "Parcel header needs 4 bytes but only 3 remain"},
        {"lsn short", parcel(PCLLSN, {0, 0, 1}), 4,
         "shorter than its 4-byte logon sequence number"},
        {"policy short", parcel(PCLSECURITYPOLICY, {1, 1, 0}), 5,
         "shorter than its 8 bytes of fixed fields"},
        {"message first parcel past end",
         {0, 9, 0, 99},
         3,
         "Malformed first parcel of Start Response message"},
    };
    for (const auto& c : cases) {
        Error err;
        switch (c.nOperation) {
            case 0:
                err = retrieveErrorParcelDetails(con, c.abyParcel).err;
                break;
            case 1:
                err = processSuccessParcel(con, c.abyParcel).err;
                break;
            case 2:
                err = processStatementStatusParcel(con, c.abyParcel).err;
                break;
            case 3:
                err = processMessageSuccessOrError(con, message({c.abyParcel}), false);
                break;
            case 4:
                err = processLSNParcel(con, c.abyParcel);
                break;
            case 5:
                err = processSecurityPolicyParcel(con, c.abyParcel);
                break;
        }
        EXPECT_TRUE(err.isError()) << c.sName;
        EXPECT_TRUE(contains(err, c.sWant)) << c.sName << ": " << err.text();
        EXPECT_EQ(err.text().rfind("[Version ", 0), 0u) << c.sName;
    }
    // processErrorParcel reports a truncated parcel, not a database error.
    Error err = processErrorParcel(con, {}, parcel(PCLFAILURE, {0, 1, 0, 0})).err;
    EXPECT_TRUE(contains(err, "Truncated PCLFAILURE parcel")) << err.text();
    // A short message header.
    EXPECT_TRUE(contains(processMessageSuccessOrError(con, Bytes(51, 0), false),
                         "shorter than its 52-byte header"));
}

TEST_F(ParcelProcessing, ConnectionBuilderNonceAndRequestNumbers) {
    con.m_uSessionNumber = 0x0A0B0C0D;
    con.m_uCryptoNonce = 41;
    con.m_uCurrentRequestNumber = 7;
    const Bytes p = makeParcel(PCLCLIENTCONFIG);
    struct Step {
        uint8_t uKind;
        uint32_t uRequestIn;
        uint32_t uWantRequest;
        uint32_t uWantCounter;
    };
    const Step steps[] = {
        {MESSAGE_KIND_CONFIG, 0, 0, 7},
        {MESSAGE_KIND_START, MESSAGE_NEXT_REQUEST_NUMBER, 7, 8},
        {MESSAGE_KIND_START, MESSAGE_NEXT_REQUEST_NUMBER, 8, 9},
        {MESSAGE_KIND_CONTINUE, 8, 8, 9},
        {MESSAGE_KIND_ABORT, 0, 0, 9},
    };
    uint64_t uWantNonce = 41;
    for (const auto& s : steps) {
        const Bytes m = makeMessage(con, MESSAGE_CLASS_REQUEST, s.uKind, s.uRequestIn, {p});
        ASSERT_EQ(m.size(), 56u);
        EXPECT_EQ(getUint64BE(m.data() + 24), uWantNonce++);
        EXPECT_EQ(getUint32BE(m.data() + 32), s.uWantRequest);
        EXPECT_EQ(getUint32BE(m.data() + 20), 0x0A0B0C0Du);
        EXPECT_EQ(m[37], 191);
        EXPECT_EQ(m[5], 7);
        EXPECT_EQ(con.m_uCurrentRequestNumber, s.uWantCounter);
    }
    EXPECT_EQ(con.m_uCryptoNonce, uWantNonce);
    // The counter wraps at 32 bits.
    con.m_uCurrentRequestNumber = 0xFFFFFFFE;
    const Bytes m = makeMessage(con, MESSAGE_CLASS_REQUEST, MESSAGE_KIND_START,
                                MESSAGE_NEXT_REQUEST_NUMBER, {p});
    EXPECT_EQ(getUint32BE(m.data() + 32), 0xFFFFFFFEu);
    EXPECT_EQ(con.m_uCurrentRequestNumber, 0xFFFFFFFFu);
}

TEST_F(ParcelProcessing, ClosingWithoutSocket) {
    Error err;
    alwaysCloseSocket(con, &err);
    alwaysCloseSocket(con, &err);
    EXPECT_TRUE(err.ok());
    ExchangeResult r = sendAndReceive(
        con, makeMessage(con, 1, MESSAGE_KIND_START, MESSAGE_NEXT_REQUEST_NUMBER, {}));
    EXPECT_TRUE(contains(r.err, "Failure sending Start Request message")) << r.err.text();
    EXPECT_TRUE(contains(r.err, "Caused by [Version ")) << r.err.text();
    EXPECT_TRUE(contains(r.err, "[Norvex SQL Driver] Connection is closed")) << r.err.text();
}

}  // namespace
// Boundaries on both sides: a length that claims exactly what remains is
// read, one that claims 1 to 7 bytes more is a clear error, and nothing past
// the parcel is read.
TEST(ParcelBoundaries, ClaimsAtAndJustPastTheEnd) {
    WireSession con{ConParams{}};
    for (uint32_t k = 0; k <= 7; ++k) {
        SCOPED_TRACE("claims " + std::to_string(k) + " bytes more than remain");
        // A statement-status item (not a warning) whose data length claims k more.
        const Bytes abyItemData(5, 0xEE);
        StatementStatusInfo st = processStatementStatusParcel(
            con,
            exactParcel(PCLSTMTSTATUS, cat({statusHead(), be16(2), be32(5 + k), abyItemData})));
        EXPECT_EQ(st.err.isError(), k > 0) << st.err.text();
        EXPECT_EQ(st.bMalformed, k > 0);
        if (k > 0) {
            EXPECT_TRUE(contains(st.err, Sprintf("item 2 at offset 28 has %v data bytes past the "
                                                 "end of the parcel",
                                                 5 + k)))
                << st.err.text();
        }

        // A warning item whose message claims k more than its item holds.
        const Bytes abyWarning = cat({be16(3747), be16(9), be32(4 + k), text("warn")});
        st = processStatementStatusParcel(
            con, exactParcel(PCLSTMTSTATUS, cat({statusHead(), be16(1),
                                                 be32(uint32_t(abyWarning.size())), abyWarning})));
        EXPECT_EQ(st.err.isError(), k > 0) << st.err.text();
        if (k == 0) {
            EXPECT_EQ(st.sRawWarningMsg, "warn");
        }

        // A Failure parcel's message.
        const ErrorParcelDetails d = retrieveErrorParcelDetails(
            con,
            exactParcel(PCLFAILURE, cat({be16(1), be16(0), be16(3807), be16(3 + k), text("abc")})));
        EXPECT_EQ(d.err.isError(), k > 0) << d.err.text();
        if (k == 0) {
            EXPECT_EQ(d.sErrorMsg, "abc");
        }

        // A Success parcel's warning message.
        const SuccessParcelInfo s = processSuccessParcel(
            con, exactParcel(PCLSUCCESS, cat({be16(1), be32(0), be16(3747), be16(7), be16(1),
                                              be16(2 + k), text("ok")})));
        EXPECT_EQ(s.err.isError(), k > 0) << s.err.text();
        if (k == 0) {
            EXPECT_EQ(s.sRawWarningMsg, "ok");
        }

        // A parcel whose length claims k more than its message holds.
        Bytes abyParcel =
            exactParcel(PCLSUCCESS, cat({be16(1), be32(0), be16(0), be16(7), be16(1), be16(0)}));
        abyParcel[3] = uint8_t(abyParcel.size() + k);
        const Bytes abyMsg = makeMessage(2, 5, 0, 0, 0, 191, {abyParcel});
        EXPECT_EQ(processMessageSuccessOrError(con, abyMsg, true).isError(), k > 0);
    }
}

TEST(ParcelBoundaries, ErrorParcelKeepsItsCause) {
    WireSession con{ConParams{}};
    const Error errCause = Error::fromText("the cause", ErrorKind::Cancelled);
    for (uint16_t uFlavor : {PCLFAILURE, PCLERROR}) {
        const ErrorParcelOutcome out = processErrorParcel(
            con, errCause,
            exactParcel(uFlavor, cat({be16(1), be16(0), be16(3807), be16(3), text("bad")})));
        ASSERT_TRUE(out.err.isError());
        EXPECT_EQ(out.err.kind(), ErrorKind::Database);
        EXPECT_TRUE(out.err.text().ends_with("\nCaused by the cause")) << out.err.text();
        EXPECT_TRUE(out.err.is(ErrorKind::Cancelled));
        EXPECT_TRUE(contains(out.err, "[Norvex Database] [Error 3807] bad")) << out.err.text();
    }
    // A warning code has no error, so nothing to keep.
    const ErrorParcelOutcome w = processErrorParcel(
        con, errCause,
        exactParcel(PCLERROR, cat({be16(1), be16(0), be16(3747), be16(1), text("w")})));
    EXPECT_TRUE(w.err.ok());
}

}  // namespace norvex

/*
 * Checks the wording, error codes and causes of the errors a WireSession builds, and the log lines
 * written while building them. Sessions are constructed from parameters alone and then used
 * directly: each error comes from a maker method and is taken apart again with errorMessage,
 * errorCause, errorCauseMessage and getErrorCode. Database errors start from hand-built parcel
 * bytes, including malformed ones. Expected texts start with the global version string and the
 * session number, so tests set these before calling a maker. The logging tests capture standard
 * output around the calls.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "base/Context.h"
#include "base/Version.h"
#include "error_text.h"
#include "exchange/WireSession.h"

using namespace norvex;
using namespace norvex::testing;

namespace {

// uLog is a bit mask. In these tests 0 logs nothing, 2 gives the debug lines, and 3 adds the enter
// and leave lines.
ConParams paramsWithLog(uint64_t uLog) {
    ConParams p;
    p.M_sHostName = "db.example";
    p.M_uLog = uLog;
    return p;
}

// A Failure or Error parcel: 4-byte header, or the 8-byte form with bit
// 0x8000 in the flavor; body = statement number (2), info (2), code (2),
// message length (2), message.
std::vector<uint8_t> failureParcel(uint16_t uFlavor, uint16_t uCode, std::string_view sMsg,
                                   bool bLong, int nMsgLenDelta = 0) {
    // Numbers go in high byte first: code 3807 is 0x0EDF, stored as 0x0E, 0xDF.
    std::vector<uint8_t> body = {
        0, 1, 0, 0, static_cast<uint8_t>(uCode >> 8), static_cast<uint8_t>(uCode)};
    // nMsgLenDelta falsifies just this field. "short" with a delta of 100 claims 105 bytes while 5
    // follow, and the parcel length computed below still matches the real bytes.
    const uint16_t uMsgLen = static_cast<uint16_t>(static_cast<int>(sMsg.size()) + nMsgLenDelta);
    body.push_back(static_cast<uint8_t>(uMsgLen >> 8));
    body.push_back(static_cast<uint8_t>(uMsgLen));
    body.insert(body.end(), sMsg.begin(), sMsg.end());
    std::vector<uint8_t> parcel;
    if (bLong) {
        // The length counts the header too: "short" gives a 13-byte body, so 21 here and 17 in the
        // 4-byte form.
        const uint32_t uLen = static_cast<uint32_t>(body.size() + 8);
        parcel = {static_cast<uint8_t>((uFlavor | 0x8000) >> 8),
                  static_cast<uint8_t>(uFlavor),
                  0,
                  0,
                  static_cast<uint8_t>(uLen >> 24),
                  static_cast<uint8_t>(uLen >> 16),
                  static_cast<uint8_t>(uLen >> 8),
                  static_cast<uint8_t>(uLen)};
    } else {
        // Sixteen bits must hold header, fixed fields and message, so a message over 65523 bytes
        // would wrap here and needs bLong.
        const uint16_t uLen = static_cast<uint16_t>(body.size() + 4);
        parcel = {static_cast<uint8_t>(uFlavor >> 8), static_cast<uint8_t>(uFlavor),
                  static_cast<uint8_t>(uLen >> 8), static_cast<uint8_t>(uLen)};
    }
    parcel.insert(parcel.end(), body.begin(), body.end());
    return parcel;
}

// The version string is a global that outlives a test. Resetting it on both sides keeps the
// "wrapper-1.2" set in DriverErrorTexts out of the exact messages expected elsewhere.
class ConnectionErrors : public ::testing::Test {
  protected:
    void SetUp() override { G_sVersionNumber.set("20.0.8"); }
    void TearDown() override { G_sVersionNumber.set("20.0.8"); }
};

}  // namespace

TEST_F(ConnectionErrors, DriverErrorTexts) {
    WireSession con(paramsWithLog(0));
    // Session 0 until the server assigns one.
    Error err = con.makeDriverError(Error(), "Something %v happened", "odd");
    EXPECT_EQ(errorMessage(err),
              "[Version 20.0.8] [Session 0] [Norvex SQL Driver] Something odd happened");
    // text() also holds " at " lines after the message. The exact comparison above passes without
    // them, so errorMessage has cut them off.
    EXPECT_NE(err.text().find("\n at "), std::string::npos);
    EXPECT_EQ(getErrorCode(err), 0);

    // The largest 32-bit value shows that the session number prints as unsigned; a signed
    // conversion would give -1.
    con.m_uSessionNumber = 4294967295u;
    // The session already exists at this point, yet the next error shows the new version, so the
    // string is read when the error is made.
    G_sVersionNumber.set("wrapper-1.2");
    err =
        con.makeDriverErrorCode(Error(), 544, "QV2 logon mechanism requires username and password");
    EXPECT_EQ(errorMessage(err),
              "[Version wrapper-1.2] [Session 4294967295] [Norvex SQL Driver] [Error 544] QV2 "
              "logon mechanism "
              "requires username and password");
    EXPECT_EQ(getErrorCode(err), 544);

    // Outside text is only ever a value.
    err = con.makeDriverError(Error(), "file %v", "%d%v%s");
    EXPECT_EQ(errorMessage(err),
              "[Version wrapper-1.2] [Session 4294967295] [Norvex SQL Driver] file %d%v%s");

    // A driver error caused by a database error: the driver's code wins.
    Error errDB = con.makeChainedDatabaseError(
        Error(), failureParcel(9, 3807, "Object 'x' does not exist.", false));
    // errDB is passed as the cause. The new error reports 549, its own code, while 3807 stays
    // reachable through errorCauseMessage, and errDB itself is unchanged.
    err = con.makeDriverErrorCode(
        errDB, 549, "The Norvex Database reported non-successful status code %v for statement %v",
        3, 1);
    EXPECT_EQ(getErrorCode(err), 549);
    EXPECT_EQ(errorCauseMessage(err),
              "[Version wrapper-1.2] [Session 4294967295] [Norvex Database] [Error 3807] Object "
              "'x' does not exist.");
    EXPECT_EQ(getErrorCode(errDB), 3807);
}

TEST_F(ConnectionErrors, GetErrorCode) {
    struct Case {
        std::string sText;
        int64_t n;
    };
    // The code is parsed out of the text. The first well-formed [Error n] counts, so 12 beats 13,
    // and leading zeros are accepted. A missing or negative number gives 0, and so does one above
    // INT64_MAX: 9223372036854775808 is one too large and is not clamped.
    const Case cases[] = {
        {"", 0},
        {"no code here", 0},
        {"[Error ]", 0},
        {"[Error -5]", 0},
        {"[Error 12] x [Error 13]", 12},
        {"prefix [Error 0007] rest", 7},
        {"[Error 9223372036854775807]", INT64_MAX},
        {"[Error 9223372036854775808]", 0},
        {"[Error 99999999999999999999999]", 0},
        {"[Warning 511] [Error 3]", 3},
    };
    for (const auto& c : cases) {
        // The empty row stands for a default Error, meaning no error at all, rather than an error
        // with empty text.
        EXPECT_EQ(getErrorCode(c.sText.empty() ? Error() : Error::fromText(c.sText)), c.n)
            << c.sText;
    }
}

TEST_F(ConnectionErrors, ChainedDatabaseError) {
    WireSession con(paramsWithLog(0));
    con.m_uSessionNumber = 1234;
    struct Case {
        std::vector<uint8_t> parcel;
        std::string sMessage;
    };
    std::vector<uint8_t> truncatedBody = failureParcel(9, 3807, "", false);
    // Four header bytes and six body bytes remain. The code 3807 is still present, but the message
    // length after it is gone, and the expected result is code 0 rather than a half-read parcel.
    truncatedBody.resize(4 + 6);  // the body stops inside its fixed fields
    // The header is made to agree with the shortened data, so the body is the one thing wrong.
    truncatedBody[3] = 10;
    std::vector<uint8_t> lengthPastEnd = failureParcel(49, 2631, "Transaction ABORTed", false);
    lengthPastEnd[3] = 200;  // parcel length beyond the bytes given
    const std::string P = "[Version 20.0.8] [Session 1234] [Norvex Database] ";
    // Malformed parcels must still yield a complete error. When the fixed fields can't be read,
    // the code is 0 and the message empty: no bytes, one byte, a long-form flag without its length
    // field, or a stated length of 2, less than the header itself. Code 65535 checks that the
    // field is read as unsigned.
    const Case cases[] = {
        {failureParcel(9, 3807, "Object 'db.t' does not exist.", false),
         P + "[Error 3807] Object 'db.t' does not exist."},
        {failureParcel(49, 2631, "Transaction ABORTed due to deadlock.", true),
         P + "[Error 2631] Transaction ABORTed due to deadlock."},
        {failureParcel(9, 65535, "", false), P + "[Error 65535] "},
        // Message length past the parcel: cut to the bytes present.
        {failureParcel(9, 3807, "short", false, 100), P + "[Error 3807] short"},
        {failureParcel(9, 3807, "short", true, 100), P + "[Error 3807] short"},
        {truncatedBody, P + "[Error 0] "},
        {lengthPastEnd, P + "[Error 2631] Transaction ABORTed"},
        {{}, P + "[Error 0] "},
        {{0x00}, P + "[Error 0] "},
        {{0x80, 0x09, 0, 0}, P + "[Error 0] "},
        {{0x00, 0x09, 0x00, 0x02, 1, 2, 3, 4, 5, 6, 7, 8}, P + "[Error 0] "},
    };
    for (const auto& c : cases) {
        Error err = con.makeChainedDatabaseError(Error(), c.parcel);
        EXPECT_EQ(errorMessage(err), c.sMessage);
    }
    // With a cause.
    Error err =
        con.makeChainedDatabaseError(Error::fromText("earlier"), failureParcel(9, 1, "m", false));
    EXPECT_EQ(errorCause(err), "earlier");
}

TEST_F(ConnectionErrors, InterruptErrors) {
    WireSession con(paramsWithLog(0));
    // An ok() result means "not an interrupt", so callers can pass in an empty or unrelated error
    // and test what comes back.
    EXPECT_TRUE(con.makeInterruptError(Error(), true).ok());
    EXPECT_TRUE(con.makeInterruptError(Error::fromText("something else"), true).ok());
    // Only the context's own errors interrupt: the same words from elsewhere do not.
    for (const char* s : {"context canceled", "context deadline exceeded"}) {
        EXPECT_TRUE(con.makeInterruptError(Error::fromText(s), true).ok()) << s;
        EXPECT_TRUE(con.makeInterruptError(con.makeDriverError(Error(), "%v", s), false).ok()) << s;
    }

    auto [ctxCancel, cancel] = Context::background().withCancel();
    cancel();
    ASSERT_EQ(ctxCancel.err().text(), "context canceled");
    // For a cancellation the abort flag makes no difference to the text; for a deadline, below, it
    // adds the clause about the Abort Request.
    for (bool bAbortSent : {false, true}) {
        Error err = con.makeInterruptError(ctxCancel.err(), bAbortSent);
        EXPECT_EQ(errorMessage(err),
                  "[Version 20.0.8] [Session 0] [Norvex SQL Driver] [Error 530] The context "
                  "associated with this "
                  "SQL request has been canceled by another thread.");
        EXPECT_EQ(errorCause(err), "context canceled");
        EXPECT_EQ(getErrorCode(err), 530);
        EXPECT_EQ(err.kind(), ErrorKind::Cancelled);
    }

    // A deadline one second in the past has expired from the start, so the test needs no waiting.
    auto [ctxDeadline, cancel2] =
        Context::background().withDeadline(Context::Clock::now() - std::chrono::seconds(1));
    ASSERT_EQ(ctxDeadline.err().text(), "context deadline exceeded");
    Error err = con.makeInterruptError(ctxDeadline.err(), true);
    EXPECT_EQ(
        errorMessage(err),
        "[Version 20.0.8] [Session 0] [Norvex SQL Driver] [Error 531] The context timeout expired "
        "while the "
        "SQL request was being executed, so an Abort Request was sent to the Norvex Database.");
    EXPECT_EQ(errorCause(err), "context deadline exceeded");
    err = con.makeInterruptError(ctxDeadline.err(), false);
    EXPECT_EQ(errorMessage(err),
              "[Version 20.0.8] [Session 0] [Norvex SQL Driver] [Error 531] The context timeout "
              "expired while the "
              "SQL request was being executed.");
    EXPECT_EQ(getErrorCode(err), 531);
    EXPECT_EQ(err.kind(), ErrorKind::Deadline);
    cancel2();
}

TEST_F(ConnectionErrors, RecordStartingValues) {
    WireSession a(paramsWithLog(0));
    WireSession b(paramsWithLog(0));
    // IDs are compared as numbers because a carry changes the digits, as from f to 10. The step of
    // exactly 1 holds only if no other session is created between a and b.
    EXPECT_EQ(std::stoull(b.m_sConnectionID, nullptr, 16),
              std::stoull(a.m_sConnectionID, nullptr, 16) + 1);
    EXPECT_EQ(a.m_sConnectionID.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_FALSE(a.m_socket);  // frame state lives with the socket
    EXPECT_EQ(a.m_uSecurityLevel, 0u);
    EXPECT_EQ(a.m_uSessionNumber, 0u);
    EXPECT_FALSE(a.m_socket);
    const std::string s = a.String();
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(s.rfind("20.0.8 con=0x", 0), 0u) << s;
    EXPECT_EQ(s.substr(s.size() - 7), " sess=0") << s;
}

TEST_F(ConnectionErrors, LoggerOfTheSecurityPackage) {
    WireSession con(paramsWithLog(2));
    // The session is used through the QvgssLogger interface, and the answers follow its own log
    // mask.
    QvgssLogger& logger = con;
    EXPECT_TRUE(logger.HasDebugLog());
    EXPECT_FALSE(logger.HasTraceLog());
    EXPECT_FALSE(logger.HasTimingLog());
    EXPECT_TRUE(con.hasDumpLog() == false);

    ::testing::internal::CaptureStdout();
    // Log lines name the caller's file and line, so the DebugLog call must stay directly below
    // this line and TraceLog directly below that. TraceLog prints even though HasTraceLog() is
    // false here: checking the mask is left to the caller.
    const int nLine = __LINE__ + 1;
    logger.DebugLog("from the security package");
    logger.TraceLog("trace line");
    const std::string sOut = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(sOut.find("NORVAGSS-DEBUG connection_errors_test.cpp:" + std::to_string(nLine) +
                        " from the security package\n"),
              std::string::npos)
        << sOut;
    EXPECT_NE(sOut.find("NORVAGSS-TRACE connection_errors_test.cpp:" + std::to_string(nLine + 1) +
                        " trace line\n"),
              std::string::npos)
        << sOut;
}

TEST_F(ConnectionErrors, MakersLogAtTheirCategories) {
    // DEBUG only: the error line but no enter/leave lines.
    WireSession con(paramsWithLog(2));
    ::testing::internal::CaptureStdout();
    Error err = con.makeDriverErrorCode(Error(), 503, "Lost connection to the Norvex Database");
    std::string sOut = ::testing::internal::GetCapturedStdout();
    // Here the reported file is WireSession.cpp, where the maker logs, and not this test.
    EXPECT_NE(sOut.find("DRVSQL-DEBUG WireSession.cpp:"), std::string::npos) << sOut;
    EXPECT_NE(sOut.find("makeDriverErrorCode: " + con.String() +
                        " [Version 20.0.8] [Session 0] [Norvex SQL Driver] "
                        "[Error 503] Lost connection"),
              std::string::npos)
        << sOut;
    EXPECT_EQ(sOut.find("> enter"), std::string::npos) << sOut;

    // Mask 3 is bits 1 and 2 together, so both the enter and leave lines and the error line
    // appear.
    WireSession con2(paramsWithLog(3));
    ::testing::internal::CaptureStdout();
    err = con2.makeChainedDatabaseError(Error(), failureParcel(49, 1, "m", false));
    sOut = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(sOut.find("> enter makeChainedDatabaseError"), std::string::npos) << sOut;
    EXPECT_NE(sOut.find("< leave makeChainedDatabaseError"), std::string::npos) << sOut;
    EXPECT_NE(sOut.find("makeChainedDatabaseError: " + con2.String() + " PCLERROR [Version"),
              std::string::npos)
        << sOut;

    // Nothing at all with the mask off.
    WireSession con3(paramsWithLog(0));
    ::testing::internal::CaptureStdout();
    err = con3.makeDriverError(Error(), "quiet");
    // con3 was built before the capture began, so this covers the output of the maker call alone.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

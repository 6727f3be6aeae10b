// The logon parcels against the layouts of the logon messages, and the
// readers of the server's Assign and SSO responses on malformed input.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session/connection/NorvexConnection.h"
#include "session/logon/LogonParcels.h"
#include "support/CaptureStdout.h"
#include "wire/TransactionSemantics.h"

using namespace norvex;
using Bytes = std::vector<uint8_t>;

namespace {

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes aby;
    for (const Bytes& p : parts) aby.insert(aby.end(), p.begin(), p.end());
    return aby;
}

}  // namespace

TEST(LogonParcels, AssignIs32ZeroBytes) {
    // The second header number is the parcel's length and counts the 4 header bytes: 0x24 is 36,
    // so 32 zeros follow. Bytes(32, 0) needs its round brackets; with braces it would be the two
    // bytes 32 and 0.
    EXPECT_EQ(makeAssignParcel(), cat({{0x00, 0x64, 0x00, 0x24}, Bytes(32, 0)}));
}

TEST(LogonParcels, SSORequestCarriesStepLengthAndToken) {
    // Step and token length take two bytes each after the header, so an empty token still gives 8
    // bytes, and three token bytes give 11, 0x0B.
    EXPECT_EQ(makeSSORequestParcel(0, {}), (Bytes{0x00, 0x84, 0x00, 0x08, 0, 0, 0, 0}));
    const Bytes abyToken{0xDE, 0xAD, 0xBE};
    EXPECT_EQ(makeSSORequestParcel(6, abyToken),
              (Bytes{0x00, 0x84, 0x00, 0x0B, 0x00, 0x06, 0x00, 0x03, 0xDE, 0xAD, 0xBE}));
}

TEST(LogonParcels, LogonParcelIsTheCredentialText) {
    EXPECT_EQ(makeLogonParcel("\"u\",\"p\""),
              cat({{0x00, 0x24, 0x00, 0x0B}, bytesOf("\"u\",\"p\"")}));
}

TEST(LogonParcels, SessionOptionsByTModeAndWorkloadLevel) {
    // uByte0 and uByte5 are named after their offsets in the body, which starts after the 4-byte
    // header.
    struct Case {
        const char* pszTMode;
        uint8_t uWorkload;
        uint8_t uByte0;
        uint8_t uByte5;
    };
    // The mode byte is a letter but not simply the initial: ANSI gives 'A' (0x41) and DEFAULT 'D'
    // (0x44), while NORVA gives 'T' (0x54). Workloads 1 and 7 both give '1' (0x31), so that byte
    // tells whether a workload level is set, not which one.
    const Case aCases[] = {{"ANSI", 0, 0x41, 0x00},
                           {"NORVA", 0, 0x54, 0x00},
                           {"DEFAULT", 0, 0x44, 0x00},
                           {"DEFAULT", 1, 0x44, 0x31},
                           {"ANSI", 7, 0x41, 0x31}};
    for (const Case& c : aCases) {
        const Bytes abyExpected{0x00, 0x72, 0x00,     0x0E, c.uByte0, 0x4E, 0x4E,
                                0x44, 0x45, c.uByte5, 0x00, 0x00,     0x01, 0x00};
        EXPECT_EQ(makeSessionOptionsParcel(c.pszTMode, c.uWorkload), abyExpected)
            << c.pszTMode << " " << int(c.uWorkload);
    }
}

TEST(LogonParcels, ConnectPadsAndCutsThePartition) {
    // The partition fills 16 bytes, here 7 letters and 9 spaces. The two numbers follow in
    // big-endian order, then two zero bytes: 4 + 16 + 4 + 2 + 2 = 28, 0x1C.
    EXPECT_EQ(makeConnectParcel("DBC/SQL", 0x01020304, 0x0506),
              cat({{0x00, 0x58, 0x00, 0x1C},
                   bytesOf("DBC/SQL         "),
                   {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x00, 0x00}}));
    // Cut at 16 bytes without splitting the two-byte character at bytes 15-16.
    EXPECT_EQ(makeConnectParcel("ABCDEFGHIJKLMNO\xC3\xA9Z", 0, 0),
              cat({{0x00, 0x58, 0x00, 0x1C}, bytesOf("ABCDEFGHIJKLMNO "), Bytes(8, 0)}));
}

TEST(LogonParcels, DataParcelCutsEachPart) {
    EXPECT_EQ(makeLogonDataParcel("db.example", "4711", "alice", "prog"),
              cat({{0x00, 0x03, 0x00, 0x25}, bytesOf("db.example 4711 alice prog 01 LSS")}));
    const std::string sLongHost(40, 'h'), sLongUser(25, 'u'), sLongProg(40, 'p');
    const Bytes aby = makeLogonDataParcel(sLongHost, "1", sLongUser, sLongProg);
    const std::string sBody(aby.begin() + 4, aby.end());
    // Each part has its own limit: 30 bytes for the host, 20 for the user and 32 for the program.
    // The separators and the fixed ending survive the cuts.
    EXPECT_EQ(sBody, std::string(30, 'h') + " 1 " + std::string(20, 'u') + " " +
                         std::string(32, 'p') + " 01 LSS");
}

TEST(LogonParcels, LogoffHasNoBody) {
    EXPECT_EQ(makeLogoffParcel(), (Bytes{0x00, 0x25, 0x00, 0x04}));
}

TEST(LogonParcels, DataAndClientAttributesBySupportLevel) {
    // Level 0 sends the data parcel alone, level 1 sends both, and level 2 sends the client
    // attributes alone.
    EXPECT_TRUE(logonTrailerParcels(0).bData);
    EXPECT_FALSE(logonTrailerParcels(0).bClientAttributes);
    EXPECT_TRUE(logonTrailerParcels(1).bData);
    EXPECT_TRUE(logonTrailerParcels(1).bClientAttributes);
    EXPECT_FALSE(logonTrailerParcels(2).bData);
    EXPECT_TRUE(logonTrailerParcels(2).bClientAttributes);
}

TEST(LogonParcels, AssignResponseHostID) {
    // The host id sits at body offset 92, in big-endian order, so the shortest parcel that holds
    // it has 4 + 92 + 2 = 98 bytes, 0x62.
    Bytes aby = cat({{0x00, 0x65, 0x00, 0x62}, Bytes(92, 0), {0x12, 0x34}});
    Result<uint16_t> id = readAssignResponseHostID(aby);
    ASSERT_TRUE(id.ok()) << id.error().text();
    EXPECT_EQ(*id, 0x1234);
    // 93 body bytes: one short of the host id.
    Bytes abyShort = cat({{0x00, 0x65, 0x00, 0x61}, Bytes(93, 0)});
    EXPECT_FALSE(readAssignResponseHostID(abyShort).ok());
    // A length past the bytes given.
    aby[3] = 0x70;
    // The header now claims 0x70, 112 bytes, while 98 are held. The id is still in place, so it is
    // the length check that has to refuse.
    EXPECT_FALSE(readAssignResponseHostID(aby).ok());
}

TEST(LogonParcels, SSOResponseToken) {
    struct Case {
        Bytes abyParcel;
        bool bOk;
        Bytes abyToken;
    };
    // The token length stands at offset 8, after the header and four filler bytes, and the token
    // starts at offset 10. A length of zero is a valid empty token, not an error.
    const Case aCases[] = {
        {{0x00, 0x86, 0x00, 0x0B, 9, 9, 9, 9, 0x00, 0x01, 0xAB}, true, {0xAB}},
        {{0x00, 0x86, 0x00, 0x0A, 9, 9, 9, 9, 0x00, 0x00}, true, {}},
        // The token length announces more bytes than the parcel holds.
        {{0x00, 0x86, 0x00, 0x0B, 9, 9, 9, 9, 0x00, 0x02, 0xAB}, false, {}},
        // Too short for the token length.
        {{0x00, 0x86, 0x00, 0x09, 9, 9, 9, 9, 0x00}, false, {}},
        // A parcel length beyond the bytes.
        {{0x00, 0x86, 0x00, 0x20, 9, 9, 9, 9, 0x00, 0x00}, false, {}},
        // Cut inside the header.
        {{0x00, 0x86, 0x00}, false, {}},
    };
    for (size_t i = 0; i < std::size(aCases); ++i) {
        Result<ByteView> token = readSSOResponseToken(aCases[i].abyParcel);
        EXPECT_EQ(token.ok(), aCases[i].bOk) << i;
        // A wrong outcome is already reported above; this guard keeps a failed result from being
        // dereferenced.
        if (token.ok() && aCases[i].bOk) {
            EXPECT_EQ(Bytes(token->begin(), token->end()), aCases[i].abyToken) << i;
        }
    }
}

TEST(LogonParcels, NamesAreQuotedWithQuotesDoubled) {
    // An empty name stays empty instead of becoming a pair of quotes.
    EXPECT_EQ(quoteLogonName(""), "");
    EXPECT_EQ(quoteLogonName("dbc"), "\"dbc\"");
    EXPECT_EQ(quoteLogonName("a\"b"), "\"a\"\"b\"");
}

TEST(LogonParcels, DatabaseCommandByTransactionSemantics) {
    // ANSI and NORVA decide by themselves and override the server's default. DEFAULT follows the
    // server, where "A" means ANSI and an empty setting counts as not ANSI. ANSI semantics add the
    // COMMIT to the command.
    const struct {
        const char* sTMode;
        const char* sServerDefault;
        const char* sWant;
    } cases[] = {
        {"ANSI", "T", "DATABASE \"sales\" ; COMMIT"},    {"NORVA", "A", "DATABASE \"sales\""},
        {"DEFAULT", "A", "DATABASE \"sales\" ; COMMIT"}, {"DEFAULT", "T", "DATABASE \"sales\""},
        {"DEFAULT", "", "DATABASE \"sales\""},
    };
    for (const auto& c : cases) {
        ConParams params;
        params.M_sTMode = c.sTMode;
        config cfg;
        cfg.M_sDefaultTransactionSemantics = c.sServerDefault;
        EXPECT_EQ(databaseCommandText("sales", ansiSemantics(params, cfg)), c.sWant)
            << c.sTMode << " " << c.sServerDefault;
    }
    EXPECT_EQ(databaseCommandText("my\"db", false), "DATABASE \"my\"\"db\"");
}

TEST(DeferredLobs, TokensStartAtOneAndAreTakenOnce) {
    norvexConnection con(ConParams{});
    EXPECT_EQ(con.registerDeferredLob({1, 2, 3}), 1);
    EXPECT_EQ(con.registerDeferredLob({4}), 2);
    EXPECT_EQ(con.unRegisterDeferredLob(1), (Bytes{1, 2, 3}));
    // Taking a LOB removes its entry, so a second request finds nothing, just like a token that
    // was not handed out. Neither request disturbs token 2.
    EXPECT_FALSE(con.unRegisterDeferredLob(1).has_value());
    EXPECT_FALSE(con.unRegisterDeferredLob(99).has_value());
    EXPECT_EQ(con.unRegisterDeferredLob(2), (Bytes{4}));
}

TEST(DeferredLobs, TheCounterWraps) {
    norvexConnection con(ConParams{});
    // The field holds the last token given, and registering steps it first. Past INT32_MAX the
    // next token is INT32_MIN; a plain signed increment there would be undefined behaviour in C++.
    con.m_nDeferredLobToken = INT32_MAX;
    EXPECT_EQ(con.registerDeferredLob({7}), INT32_MIN);
    EXPECT_EQ(con.unRegisterDeferredLob(INT32_MIN), (Bytes{7}));
}

TEST(DeferredLobs, EnterAndLeaveLinesAtTrace) {
    ConParams p;
    p.M_uLog = 1;
    norvexConnection con(p);
    const std::string sCon = con.String();
    const std::string sLog = test::captureStdout([&] {
        EXPECT_EQ(con.registerDeferredLob({1, 2}), 1);
        EXPECT_TRUE(con.unRegisterDeferredLob(1).has_value());
        EXPECT_FALSE(con.unRegisterDeferredLob(5).has_value());
    });
    const std::string asLines[] = {
        "> enter registerDeferredLob " + sCon + "\n",
        "< leave registerDeferredLob " + sCon + " token=1\n",
        "> enter unRegisterDeferredLob " + sCon + " token=1\n",
        "< leave unRegisterDeferredLob " + sCon + " token=1\n",
        "> enter unRegisterDeferredLob " + sCon + " token=5\n",
        "< leave unRegisterDeferredLob " + sCon + " token=5\n",
    };
    // Each search starts after the previous match, so the lines must come in this order, though
    // other output may stand between them. A miss, token 5, logs the same pair of lines as a hit.
    size_t nAt = 0;
    for (const std::string& sLine : asLines) {
        const size_t n = sLog.find(sLine, nAt);
        ASSERT_NE(n, std::string::npos) << sLine << "\nin\n" << sLog;
        nAt = n + sLine.size();
    }
}

TEST(ConnectionClose, WithoutSocketDoesNothing) {
    norvexConnection con(ConParams{});
    // A connection that was not opened closes without error, twice in a row, and then counts as
    // closed, so Ping reports an error.
    EXPECT_TRUE(con.Close().ok());
    EXPECT_TRUE(con.Close().ok());
    EXPECT_TRUE(con.isClosed());
    Error err = con.Ping(Context::background());
    EXPECT_NE(err.text().find("[Norvex SQL Driver] Connection is closed"), std::string::npos)
        << err.text();
}

/*
 * Checks the parcel that tells the server about the client, from the single texts that go into it
 * up to the finished bytes. The first tests start from attributes built out of fixed example
 * values, so that the composed bytes can be compared with literal ones; a small reader splits the
 * parcel back into items for tests that look at one position. Later tests call the text and letter
 * helpers directly, then gather attributes from a WireSession and given process facts. Those last
 * tests set the session's inputs by hand.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/Version.h"
#include "exchange/ClientAttributes.h"
#include "exchange/WireSession.h"
#include "support/config_bytes.h"

using namespace norvex;
using norvex::testing::Bytes;

namespace {

// The parameters of the documented example: no client_extra, LOB and SIP on,
// tmode DEFAULT, no encryptdata, ports 1025 and 443, sslmode PREFER.
ConParams exampleParams() {
    // Only the host and the TLS mode are set. The ports 1025 and 443, the DEFAULT tmode and the
    // rest come from the defaults of ConParams, so a change to those defaults shows up in the
    // expected settings texts of this file.
    ConParams params;
    params.M_sHostName = "db.example.com";
    params.M_sSSLMode = "PREFER";
    // The mode text and its level are separate fields and both reach the settings, the level as
    // SSL=3 and the text as SSLM=PREFER. A test that changes one has to change the other too.
    params.m_nSSLModeLevel = LEVEL_PREFER;
    return params;
}

// A server whose default is not ANSI and that supports LOBs and SIP.
config exampleConfig() {
    config cfg;
    // With tmode DEFAULT the server's letter decides: T leads to TM=N in the settings text, A to
    // TM=A.
    cfg.M_sDefaultTransactionSemantics = "T";
    cfg.M_uMultipartParcelAndLOBSupport = 1;
    cfg.M_uSIPResponseSupport = 1;
    return cfg;
}

// Fills the fields by hand instead of gathering them, so that process id, user name and ports do
// not depend on the machine. The driver settings and the confidentiality letter come from the real
// helpers, so the byte comparison covers those as well.
clientAttributes exampleAttributes() {
    clientAttributes attrs;
    attrs.sHostName = "db.example.com";
    attrs.sProcessID = "4242";
    attrs.sOSUserName = "alice";
    attrs.sProgramText = "/usr/bin/app";
    attrs.sOSName = "linux amd64";
    attrs.sVMName = "rt linux amd64";
    attrs.sClientKind = "G";
    attrs.sClientVersion = "20.0.8";
    attrs.sDriverSettings =
        composeDriverSettings(exampleParams(), exampleConfig(), "rt linux amd64", "", false);
    attrs.sLocalHost = "127.0.0.1";
    // 50000 is 0xC350 and the remote port 1025 is 0x0401. Both have two different bytes, so a
    // swapped byte order would show.
    attrs.uLocalPort = 50000;
    attrs.sRemoteHost = "127.0.0.1";
    attrs.uRemotePort = 1025;
    // Level PREFER with neither TLS nor encryption gives H, the 0x48 in the expected bytes.
    attrs.cConfidentiality = clientConfidentialityType(LEVEL_PREFER, false, false);
    return attrs;
}

// The items of a parcel body (after the 4-byte header), as {code, data}.
std::vector<std::pair<uint16_t, std::vector<uint8_t>>> items(const std::vector<uint8_t>& aby) {
    std::vector<std::pair<uint16_t, std::vector<uint8_t>>> a;
    // Starts behind the parcel header and moves on by 4 + n, because an item's length counts its
    // data but not its own code and length bytes. The closing item 7F FF 00 00 has length 0 and is
    // listed like the others, so it counts in the size of the result.
    size_t i = 4;
    while (i + 4 <= aby.size()) {
        // Both numbers are big-endian: 00 1E is code 30, and 00 6A after it means 106 data bytes.
        const uint16_t uCode = uint16_t(aby[i] << 8 | aby[i + 1]);
        const size_t n = size_t(aby[i + 2] << 8 | aby[i + 3]);
        a.emplace_back(
            uCode, std::vector<uint8_t>(aby.begin() + long(i + 4), aby.begin() + long(i + 4 + n)));
        i += 4 + n;
    }
    return a;
}

}  // namespace

TEST(ClientAttributes, DocumentedExampleByteForByte) {
    // This text is 105 bytes long; with the BF byte in front, the item's length is 106, the 0x6A
    // below.
    const std::string sSettings =
        "NAT=rt linux amd64;SCS=UTF8;CCS=UTF8;LOB=Y;SIP=Y;TM=N;ENC=N;DP=1025;HP=443;SSL=3;"
        "SSLM=PREFER;CERT=U;BA=N;";
    // The parcel length 0x010E is 270: 4 header bytes, 262 bytes in fourteen items and 4 for the
    // end item. A text item holds BF and then the characters, so the 14 characters of the host
    // give length 0x0F, while ports and confidentiality letter are stored without BF. Changing a
    // text means changing its item length and the parcel length too.
    const std::vector<uint8_t> abyWant = Bytes()
                                             .raw({0x00, 0xBD, 0x01, 0x0E})
                                             .raw({0x00, 0x07, 0x00, 0x0F, 0xBF})
                                             .text("db.example.com")
                                             .raw({0x00, 0x08, 0x00, 0x05, 0xBF})
                                             .text("4242")
                                             .raw({0x00, 0x09, 0x00, 0x06, 0xBF})
                                             .text("alice")
                                             .raw({0x00, 0x0A, 0x00, 0x0D, 0xBF})
                                             .text("/usr/bin/app")
                                             .raw({0x00, 0x0B, 0x00, 0x0C, 0xBF})
                                             .text("linux amd64")
                                             .raw({0x00, 0x16, 0x00, 0x0F, 0xBF})
                                             .text("rt linux amd64")
                                             .raw({0x00, 0x1C, 0x00, 0x02, 0xBF, 0x47})
                                             .raw({0x00, 0x1D, 0x00, 0x07, 0xBF})
                                             .text("20.0.8")
                                             .raw({0x00, 0x1E, 0x00, 0x6A, 0xBF})
                                             .text(sSettings)
                                             .raw({0x00, 0x1F, 0x00, 0x0A, 0xBF})
                                             .text("127.0.0.1")
                                             .raw({0x00, 0x20, 0x00, 0x02, 0xC3, 0x50})
                                             .raw({0x00, 0x21, 0x00, 0x0A, 0xBF})
                                             .text("127.0.0.1")
                                             .raw({0x00, 0x22, 0x00, 0x02, 0x04, 0x01})
                                             .raw({0x00, 0x3A, 0x00, 0x01, 0x48})
                                             .raw({0x7F, 0xFF, 0x00, 0x00})
                                             .bytes();
    // Compared on its own first, so a wrong settings text is reported as text and not only as a
    // difference somewhere in 270 bytes.
    EXPECT_EQ(exampleAttributes().sDriverSettings, sSettings);
    EXPECT_EQ(composeClientAttributesParcel(exampleAttributes()), abyWant);
}

TEST(ClientAttributes, TextItems) {
    // An empty value still gets its item: code, length 1, BF.
    clientAttributes attrs = exampleAttributes();
    attrs.sOSUserName.clear();
    auto a = items(composeClientAttributesParcel(attrs));
    // Index 2 is the user name, behind host name and process id. The empty value does not move the
    // items, so positions stay usable.
    EXPECT_EQ(a[2].first, PCLCLIATT_SYSUSERID);
    EXPECT_EQ(a[2].second, std::vector<uint8_t>{0xBF});

    // The limit is 500 characters, not bytes. nWantBytes is what remains of the value, without the
    // leading BF.
    struct Case {
        std::string sHost;
        size_t nWantBytes;
    };
    const Case cases[] = {
        {std::string(600, 'h'), 500},
        {[] {
             // This character takes two bytes in UTF-8, so 600 of them are 1200 bytes and the 500
             // that remain take 1000. A cut at 500 bytes would leave only 250 characters.
             std::string s;
             for (int i = 0; i < 600; ++i) s += "\xC3\xA9";
             return s;
         }(),
         1000},
        {std::string(600, '\xFF'), 500},  // invalid bytes count one character each
        {std::string(500, 'h'), 500},
    };
    for (const Case& c : cases) {
        attrs.sHostName = c.sHost;
        const std::vector<uint8_t> aby = composeClientAttributesParcel(attrs);
        // Bytes 4 and 5 hold the code of the first item and bytes 6 and 7 its length, here 501 or
        // 1001. Reading the raw field checks the written length apart from the items helper, which
        // relies on it.
        EXPECT_EQ(aby[4 + 2] << 8 | aby[4 + 3], int(c.nWantBytes + 1));
        a = items(aby);
        EXPECT_EQ(a[0].second.size(), c.nWantBytes + 1);
        // Skips the BF byte. substr counts bytes, and the wanted counts fall on character
        // boundaries, so the kept text must be an unchanged prefix.
        EXPECT_EQ(std::string(a[0].second.begin() + 1, a[0].second.end()),
                  c.sHost.substr(0, c.nWantBytes));
    }
}

TEST(ClientAttributes, COPNameItemAndEnd) {
    clientAttributes attrs = exampleAttributes();
    auto a = items(composeClientAttributesParcel(attrs));
    // Fourteen items and the end item. Without a COP name no item is written at all, unlike an
    // empty user name, which still gets its BF.
    ASSERT_EQ(a.size(), 15u);
    EXPECT_EQ(a[12].first, PCLCLIATT_SERVER_PORT_BY_CLIENT);
    EXPECT_EQ(a[13].first, PCLCLIATT_CLIENT_CONFIDENTIALITY_TYPE);

    attrs.sCOPHostName = "dbcop1.example.com";
    const std::vector<uint8_t> aby = composeClientAttributesParcel(attrs);
    a = items(aby);
    // The new item goes between the server port and the confidentiality letter and moves the
    // letter from index 13 to 14.
    ASSERT_EQ(a.size(), 16u);
    EXPECT_EQ(a[13].first, PCLCLIATT_COP_SUFFIXED_HOST_NAME);
    EXPECT_EQ(std::string(a[13].second.begin() + 1, a[13].second.end()), "dbcop1.example.com");
    EXPECT_EQ(a[14].first, PCLCLIATT_CLIENT_CONFIDENTIALITY_TYPE);
    EXPECT_EQ(std::vector<uint8_t>(aby.end() - 4, aby.end()),
              (std::vector<uint8_t>{0x7F, 0xFF, 0x00, 0x00}));
}

// In the rows with TLS the level picks the letter, V and C for the two verify levels and R for the
// others, with or without encryption. Without TLS both inputs matter: PREFER gives F with
// encryption and H without it.
TEST(ClientAttributes, ConfidentialityLetter) {
    struct Case {
        int nLevel;
        bool bTLS, bEncrypt;
        char cWant;
    };
    const Case cases[] = {
        {LEVEL_VERIFY_FULL, true, false, 'V'}, {LEVEL_VERIFY_CA, true, true, 'C'},
        {LEVEL_PREFER, true, false, 'R'},      {LEVEL_REQUIRE, true, true, 'R'},
        {LEVEL_ALLOW, true, false, 'R'},       {LEVEL_DISABLE, false, true, 'E'},
        {LEVEL_ALLOW, false, false, 'U'},      {LEVEL_PREFER, false, true, 'F'},
        {LEVEL_PREFER, false, false, 'H'},     {LEVEL_REQUIRE, false, false, 'H'},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(clientConfidentialityType(c.nLevel, c.bTLS, c.bEncrypt), c.cWant)
            << c.nLevel << " " << c.bTLS << " " << c.bEncrypt;
    }
}

TEST(ClientAttributes, DriverSettings) {
    struct Case {
        std::string sName;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        // They change fresh copies of the example values, so one case does not affect the next.
        void (*change)(ConParams&, config&);
        std::string sCert;
        bool bBrowser;
        std::string sWant;
    };
    // The part after TM, shared by the cases that leave encryption, ports, TLS mode, certificate
    // status and browser alone; an empty certificate status is written as U. The last case changes
    // all of these and spells its text out.
    const std::string sTail = ";ENC=N;DP=1025;HP=443;SSL=3;SSLM=PREFER;CERT=U;BA=N;";
    const Case cases[] = {
        {"example", [](ConParams&, config&) {}, "", false,
         "NAT=rt;SCS=UTF8;CCS=UTF8;LOB=Y;SIP=Y;TM=N" + sTail},
        {"extra and no LOB on server",
         [](ConParams& p, config& c) {
             // The extra text is put in front unchanged and brings its own semicolon.
             p.M_sClientExtra = "X=1;";
             // LOB follows the server's flag here: 0 turns it to N.
             c.M_uMultipartParcelAndLOBSupport = 0;
         },
         "", false, "X=1;NAT=rt;SCS=UTF8;CCS=UTF8;LOB=N;SIP=Y;TM=N" + sTail},
        {"SIP off, DEFAULT on an ANSI server",
         [](ConParams& p, config& c) {
             // The parameter switches SIP off although the server still reports support for it.
             p.M_bSIPSupport = false;
             c.M_sDefaultTransactionSemantics = "A";
         },
         "", false, "NAT=rt;SCS=UTF8;CCS=UTF8;LOB=Y;SIP=N;TM=A" + sTail},
        {"ANSI, NORVA", [](ConParams& p, config&) { p.M_sTMode = "ANSI"; }, "", false,
         "NAT=rt;SCS=UTF8;CCS=UTF8;LOB=Y;SIP=Y;TM=A" + sTail},
        {"NORVA on an ANSI server",
         [](ConParams& p, config& c) {
             // An explicit mode wins over the server's default: NORVA stays N on an A server, just
             // as ANSI gives A on a T server in the case above.
             p.M_sTMode = "NORVA";
             c.M_sDefaultTransactionSemantics = "A";
         },
         "", false, "NAT=rt;SCS=UTF8;CCS=UTF8;LOB=Y;SIP=Y;TM=N" + sTail},
        {"encrypted, other ports, certificate status, browser",
         [](ConParams& p, config&) {
             p.M_bEncryptData = true;
             p.M_uDbsPort = 1026;
             p.M_uHTTPSPort = 8443;
             p.M_sSSLMode = "verify-full";
             p.m_nSSLModeLevel = LEVEL_VERIFY_FULL;
         },
         "PVVV", true,
         "NAT=rt;SCS=UTF8;CCS=UTF8;LOB=Y;SIP=Y;TM=N;ENC=Y;DP=1026;HP=8443;SSL=6;"
         "SSLM=verify-full;CERT=PVVV;BA=Y;"},
    };
    for (const Case& c : cases) {
        ConParams params = exampleParams();
        config cfg = exampleConfig();
        c.change(params, cfg);
        EXPECT_EQ(composeDriverSettings(params, cfg, "rt", c.sCert, c.bBrowser), c.sWant)
            << c.sName;
    }
}

// The parts are joined with single spaces in argument order, and an empty part adds no space: with
// the middle one empty, the other two are still one space apart.
TEST(ClientAttributes, ProgramText) {
    EXPECT_EQ(clientProgramText("/bin/p", "", ""), "/bin/p");
    EXPECT_EQ(clientProgramText("/bin/p", "go/1.2", ""), "/bin/p go/1.2");
    EXPECT_EQ(clientProgramText("/bin/p", "", "norvex"), "/bin/p norvex");
    EXPECT_EQ(clientProgramText("/bin/p", "go/1.2", "norvex std"), "/bin/p go/1.2 norvex std");
}

// Each parameter that overrides an item wins when it holds even one
// character, and its default applies when it is empty: client_osname over
// the platform, client_vmname over the runtime text, client_kind over "G",
// client_stack and client_extra added to their items; host as given.
TEST(ClientAttributes, OverridesAndDefaults) {
    // These facts are passed in, so user, program path and library list need not match the machine
    // that runs the test. The process id is not among them and is compared with getpid below.
    const clientProcessInfo proc{"alice", "/usr/bin/app", "libA libB"};
    struct Case {
        const char* sName;
        void (*set)(ConParams&);
        clientAttributes want;  // only the fields compared below
    };
    auto attrs = [](std::string sOS, std::string sVM, std::string sKind, std::string sProgram) {
        clientAttributes a;
        a.sOSName = std::move(sOS);
        a.sVMName = std::move(sVM);
        a.sClientKind = std::move(sKind);
        a.sProgramText = std::move(sProgram);
        return a;
    };
    const std::string sRuntime = G_sRuntimeVersion();
    // The default cases expect the platform text literally, so the runtime text has to end with
    // it. On another platform the test stops here.
    ASSERT_TRUE(sRuntime.ends_with(" linux amd64")) << sRuntime;
    const Case cases[] = {
        {"defaults", [](ConParams&) {},
         attrs("linux amd64", sRuntime, "G", "/usr/bin/app libA libB")},
        {"client_osname", [](ConParams& p) { p.M_sClientOsName = "MyOS 1"; },
         attrs("MyOS 1", sRuntime, "G", "/usr/bin/app libA libB")},
        {"client_osname of one character", [](ConParams& p) { p.M_sClientOsName = "x"; },
         attrs("x", sRuntime, "G", "/usr/bin/app libA libB")},
        {"client_vmname", [](ConParams& p) { p.M_sClientVmName = "node v20"; },
         attrs("linux amd64", "node v20", "G", "/usr/bin/app libA libB")},
        {"client_vmname of one character", [](ConParams& p) { p.M_sClientVmName = "v"; },
         attrs("linux amd64", "v", "G", "/usr/bin/app libA libB")},
        {"client_kind", [](ConParams& p) { p.M_sClientKind = "J"; },
         attrs("linux amd64", sRuntime, "J", "/usr/bin/app libA libB")},
        {"client_stack", [](ConParams& p) { p.M_sClientStack = "wrapper.js"; },
         attrs("linux amd64", sRuntime, "G", "/usr/bin/app wrapper.js libA libB")},
        {"all",
         [](ConParams& p) {
             p.M_sClientOsName = "O";
             p.M_sClientVmName = "V";
             p.M_sClientKind = "K";
             p.M_sClientStack = "S";
         },
         attrs("O", "V", "K", "/usr/bin/app S libA libB")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sName);
        ConParams params = exampleParams();
        // The blanks around the host must survive, which shows that gathering does not trim it.
        params.M_sHostName = " db.example.com ";
        c.set(params);
        WireSession con(params);
        const clientAttributes got = gatherClientAttributes(con, proc);
        EXPECT_EQ(got.sOSName, c.want.sOSName);
        EXPECT_EQ(got.sVMName, c.want.sVMName);
        EXPECT_EQ(got.sClientKind, c.want.sClientKind);
        EXPECT_EQ(got.sProgramText, c.want.sProgramText);
        EXPECT_EQ(got.sHostName, " db.example.com ");
        EXPECT_EQ(got.sOSUserName, "alice");
        EXPECT_EQ(got.sProcessID, std::to_string(::getpid()));
        EXPECT_EQ(got.sClientVersion, G_sVersionNumber.get());
        // This holds in the client_vmname cases too: the override replaces sVMName, while NAT
        // keeps the real runtime text.
        EXPECT_TRUE(got.sDriverSettings.starts_with("NAT=" + sRuntime + ";SCS=UTF8;"))
            << got.sDriverSettings;
    }
    // Kept out of the loop because the extra text goes before NAT, and the loop expects the
    // settings to start with NAT.
    ConParams params = exampleParams();
    params.M_sClientExtra = "X=1;";
    WireSession con(params);
    EXPECT_TRUE(
        gatherClientAttributes(con, proc).sDriverSettings.starts_with("X=1;NAT=" + sRuntime + ";"));
}

// The COP name item: only for a reached name that is not empty and not the host.
TEST(ClientAttributes, COPNameOnlyWhenItDiffers) {
    const clientProcessInfo proc{"alice", "/usr/bin/app", ""};
    struct Case {
        std::string sReached;
        // nullopt means that no name is reported at all, as opposed to an empty one.
        std::optional<std::string> want;
    };
    const Case cases[] = {{"", std::nullopt},
                          {"db.example.com", std::nullopt},
                          {"dbcop1.example.com", "dbcop1.example.com"},
                          {"DB.example.com", "DB.example.com"}};  // an exact comparison
    for (const auto& c : cases) {
        WireSession con(exampleParams());
        // Set directly in place of a real connection; the configured host stays db.example.com.
        con.m_sConnectedHostName = c.sReached;
        EXPECT_EQ(gatherClientAttributes(con, proc).sCOPHostName, c.want) << c.sReached;
    }
}

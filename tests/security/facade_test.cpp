// The security facade and its dispatch layer: mechanism parcels, the logon
// setters, GssInit, and the token and message operations over a scripted
// mechanism.
#include <gtest/gtest.h>

#include "security/Qv2TestUtil.h"
#include "security/facade/NorvexssoSecurity.h"
#include "security/mech/GsspTrailer.h"

namespace norvex {
namespace {

using testing::Bytes;
using testing::CapturingLogger;
using testing::fromHex;
using testing::toHex;

// Hex of the OID contents without tag or length byte; mechParcel writes the length. fromHex skips
// the blanks in these strings.
const char* const KRB5_OID = "2A864886F712010202";
const char* const QV2_OID = "2B0601040181 3F0187740101 09";

// A flavor-167 parcel: header, extension flag, OID length, OID, properties.
Bytes mechParcel(uint32_t uExtension, const std::string& sOid, const std::string& sProps = "",
                 uint16_t uFlavor = 167) {
    const Bytes oid = fromHex(sOid), props = fromHex(sProps);
    Bytes body;
    for (uint32_t u : {uExtension, uint32_t(oid.size())}) {
        for (int i = 3; i >= 0; --i) body.push_back(uint8_t(u >> (8 * i)));
    }
    body.insert(body.end(), oid.begin(), oid.end());
    body.insert(body.end(), props.begin(), props.end());
    // The parcel length counts its own 4-byte header. For KRB5_OID without properties the body is
    // 4 + 4 + 9 = 17 bytes, so n is 21 and the parcel opens with 00 A7 00 15.
    const size_t n = body.size() + 4;
    Bytes p = {uint8_t(uFlavor >> 8), uint8_t(uFlavor), uint8_t(n >> 8), uint8_t(n)};
    p.insert(p.end(), body.begin(), body.end());
    return p;
}

// The cast is unchecked, so p has to hold a norvexssoSecurity. p keeps the ownership, and the
// reference is good no longer than the object p holds.
norvexssoSecurity& asFacade(std::unique_ptr<Norvexsso>& p) {
    return static_cast<norvexssoSecurity&>(*p);
}

// Runs one parcel per row through a new facade, since the mechanism list grows from call to call.
// A failure does not undo what was already read: with five bytes left over, the call fails but
// KRB5 stays in the list.
TEST(FacadeMechParcel, Table) {
    struct Case {
        const char* pszName;
        Bytes parcel;
        uint32_t uMajor, uMinor;
        const char* pszMechs;  // FormatAvailableMechs afterwards
        const char* pszLine;   // a DEBUG line, or null
    };
    // A property record is an id, a length that counts the whole record, and two 32-bit numbers,
    // the second being the mark: 0010 000C 00000000 00000001 is 12 bytes, and 000E adds the two
    // bytes AAAA. A 0010 record with mark 1 makes its mechanism the default if the extension flag
    // is 1. An earlier 0010 record with mark 0, or a record length of 4, keeps a later one from
    // counting. An unknown OID is passed over without an error.
    const Case cases[] = {
        {"KRB5 default", mechParcel(1, KRB5_OID, "0010 000C 00000000 00000001"), 0, 0,
         "default=KRB5 mechs=map[KRB5:{}]", "GssAppendCommonMechsList mechname: KRB5"},
        {"mark 0 stops",
         mechParcel(1, KRB5_OID, "0010 000C 00000000 00000000 0010 000C 00000000 00000001"), 0, 0,
         "default= mechs=map[KRB5:{}]", nullptr},
        {"other flavor", mechParcel(1, KRB5_OID, "", 165), 0, 0, "default= mechs=map[]", nullptr},
        {"one byte", Bytes{0x00}, GSS_S_FAILURE, NORVEXSSO_BADPARM_FAIL, "default= mechs=map[]",
         "Unable to retrieve the parcel flavor"},
        {"empty", Bytes{}, GSS_S_FAILURE, NORVEXSSO_BADPARM_FAIL, "default= mechs=map[]",
         "The input authentication mechanism parcel is empty."},
        {"inside the OID length", Bytes{0x00, 0xA7, 0x00, 0x0A, 0, 0, 0, 0, 0, 0}, GSS_S_FAILURE,
         NORVEXSSO_BADPARM_FAIL, "default= mechs=map[]",
         "Unable to retrieve the length of the mechanism OID"},
        {"OID length 0", mechParcel(0, ""), GSS_S_FAILURE, 0, "default= mechs=map[]",
         "Unable to unmarshal the mechanism OID."},
        {"unknown OID", mechParcel(1, "2A03", "0010 000C 00000000 00000001"), 0, 0,
         "default= mechs=map[]", nullptr},
        {"extension 2", mechParcel(2, KRB5_OID, "0010 000C 00000000 00000001"), 0, 0,
         "default= mechs=map[KRB5:{}]", nullptr},
        {"five bytes left", mechParcel(1, KRB5_OID, "0005 000C 00000000 00000001 0102030405"),
         GSS_S_FAILURE, NORVEXSSO_BADPARM_FAIL, "default= mechs=map[KRB5:{}]",
         "Unable to binary.Read() the mechanism properties"},
        {"PropLength 4",
         mechParcel(1, KRB5_OID, "0005 0004 00000000 00000001 0010 000C 00000000 00000001"), 0, 0,
         "default= mechs=map[KRB5:{}]", nullptr},
        {"skipped record",
         mechParcel(1, QV2_OID, "0005 000E 00000000 00000000 AAAA 0070 000C 00000000 00000001"), 0,
         0, "default= mechs=map[QV2:{}]", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        CapturingLogger log;
        auto sso = NewNorvexsso(log);
        QvgssStatus st = sso->GssAppendCommonMechsList(c.parcel);
        EXPECT_EQ(st.Major, c.uMajor);
        EXPECT_EQ(st.Minor, c.uMinor);
        EXPECT_EQ(st.Err.isError(), c.uMajor != 0);
        if (c.uMajor != 0) {
            EXPECT_TRUE(st.Err.text().starts_with(formatQvgssStatusErrOnly(st)));
        }
        EXPECT_EQ(sso->FormatAvailableMechs(), c.pszMechs);
        if (c.pszLine) {
            EXPECT_NE(log.all().find(c.pszLine), std::string::npos) << log.all();
        }
    }
    // The skipped record's mark named a negotiating default after it.
    CapturingLogger log;
    // FormatAvailableMechs does not show the negotiating default, so the parcel is sent again to
    // look at the field. Reaching the 0070 record takes a step of 14 bytes over the 0005 record; a
    // fixed step of 12 would land on AAAA.
    auto sso = NewNorvexsso(log);
    ASSERT_EQ(sso
                  ->GssAppendCommonMechsList(mechParcel(
                      1, QV2_OID, "0005 000E 00000000 00000000 AAAA 0070 000C 00000000 00000001"))
                  .Major,
              0u);
    EXPECT_EQ(asFacade(sso).serverDefaultNegoMechName, "QV2");
}

// The hand-over gives the bytes from the parcel's header to the end of the
// body: the parcel's own length ends it, and the long header form counts.
TEST(FacadeMechParcel, StopsAtItsOwnLength) {
    CapturingLogger log;
    auto sso = NewNorvexsso(log);
    // The extension flag is 1, so a reader that went past the 21 bytes of this parcel would take
    // the 8 bytes of the next one for properties.
    Bytes krb5 = mechParcel(1, KRB5_OID);
    const Bytes next = fromHex("00A5 0008 0000 0000");  // the next parcel of the message
    Bytes body = krb5;
    body.insert(body.end(), next.begin(), next.end());
    ASSERT_EQ(sso->GssAppendCommonMechsList(body).Major, 0u) << log.all();
    // A long-header parcel: flavor with bit 0x8000, two zero bytes, 32-bit length.
    const Bytes oid = fromHex(QV2_OID);
    // The length in the long form counts 8 header bytes, 8 bytes of flag and OID length, and the
    // OID: 8 + 8 + 13 = 29.
    Bytes lng = {0x80, 0xA7, 0, 0, 0, 0, 0, uint8_t(8 + 8 + oid.size()),
                 0,    0,    0, 0, 0, 0, 0, uint8_t(oid.size())};
    lng.insert(lng.end(), oid.begin(), oid.end());
    // Looks like the record that names a default; the empty default below shows that it had no
    // effect.
    lng.insert(lng.end(), {0x00, 0x10, 0x00, 0x0C, 0, 0, 0, 0, 0, 0, 0, 1});  // next parcel's bytes
    ASSERT_EQ(sso->GssAppendCommonMechsList(lng).Major, 0u) << log.all();
    EXPECT_EQ(sso->FormatAvailableMechs(), "default= mechs=map[KRB5:{} QV2:{}]");
    // A length shorter than its own header fails.
    EXPECT_EQ(sso->GssAppendCommonMechsList(fromHex("00A7 0002 00000001")).Minor,
              NORVEXSSO_BADPARM_FAIL);
}

TEST(FacadeSetters, LogonDataCharSetLevel) {
    CapturingLogger log;
    auto sso = NewNorvexsso(log);
    norvexssoSecurity& f = asFacade(sso);
    EXPECT_EQ(f.desiredCharSet, GSS_C_NT_QVAT_MECHDATA);
    EXPECT_EQ(f.desiredServicesMask, 0xFFFFFFFFu);
    ASSERT_EQ(sso->GssSetUserMechInfo(" qv2 ", std::string(65535, 'x')).Major, 0u);
    EXPECT_EQ(f.userLgnData.size(), 65535u);
    QvgssStatus st = sso->GssSetUserMechInfo("ldap", std::string(65536, 'y'));
    // The bad-parameter code sits in Major here, whereas the parcel failures carry it in Minor
    // under GSS_S_FAILURE.
    EXPECT_EQ(st.Major, NORVEXSSO_BADPARM_FAIL);
    EXPECT_TRUE(st.Err.text().starts_with("majorStatus=1201 (0x4B1) [bad parameter]minorStatus=0"))
        << st.Err.text();
    // The refused call has already replaced the mechanism name but left the logon data alone, so
    // the two now come from different calls.
    EXPECT_EQ(f.userLgnMechName, "ldap");
    EXPECT_EQ(f.userLgnData, std::string(65535, 'x'));
    std::string sMech;
    ASSERT_EQ(sso->GssGetActualMechName(sMech).Major, 0u);
    EXPECT_EQ(sMech, "ldap");

    struct Cs {
        uint8_t u;
        uint32_t uMajor;
        const char* pszType;
    };
    // The rows share one facade and their order counts: 192 is refused and must leave the UTF-8
    // setting that 191 made.
    for (const Cs& c : {Cs{0, 0, GSS_C_NT_QVAT_MECHDATA}, Cs{190, 0, GSS_C_NT_QVAT_MECHDATA_UTF16},
                        Cs{191, 0, GSS_C_NT_QVAT_MECHDATA_UTF8},
                        Cs{192, NORVEXSSO_CHARSETNOTSUPP, GSS_C_NT_QVAT_MECHDATA_UTF8}}) {
        st = sso->GssSetMechCharSet(c.u);
        EXPECT_EQ(st.Major, c.uMajor);
        EXPECT_FALSE(st.Err.isError());  // not even the refusal carries one
        EXPECT_EQ(f.desiredCharSet, c.pszType);
    }
    ASSERT_EQ(sso->GssSetGtwNegomechLevel(7).Major, 0u);
    EXPECT_EQ(f.gtwNegomechLevel, 7u);
}

TEST(FacadeSetters, GenCredFromLogon) {
    CapturingLogger log;
    auto sso = NewNorvexsso(log);
    struct Case {
        const char* pszName;
        bool b;
    };
    // No mechanism parcel has been taken, so the answer rests on the name. Lower case and
    // surrounding blanks do no harm, and an unknown name gives false.
    for (const Case& c : {Case{"QV2", false}, Case{" ldap ", true}, Case{"JWT", true},
                          Case{"krb5", true}, Case{"NOPE", false}}) {
        ASSERT_EQ(sso->GssSetUserMechInfo(c.pszName, "").Major, 0u);
        EXPECT_EQ(sso->GssGenCredFromLogon(), c.b) << c.pszName;
    }
}

TEST(FacadeSpn, Escapes) {
    struct Case {
        const char* pszUser;
        const char* pszPassword;
        const char* pszLogdata;
        const char* pszWant;
    };
    const Case cases[] = {
        {"alice", "pw", "", "alice@@pw"},
        {"alice", "a@b/c\\d\te", "", "alice@@a\\@b\\/c\\\\d\\te"},
        {"alice", "x\ny\bz", "", "alice@@x\\ny\\bz"},
        {"\"Al ice\"", "pw", "", "\"Al ice@@pw\""},
        {"alice", "\"p w\"", "", "\"alice@@p w\""},
        {"alice", "", "data", ""},
        {"", "pw", "", ""},
        {"alice", "pw", "profile=x", "alice@@pw profile=x"},
        {"\"", "pw", "", "\"@@pw\""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(getSPN(c.pszUser, c.pszPassword, c.pszLogdata), c.pszWant) << c.pszUser;
    }
}

TEST(FacadeInit, MechanismNotOfferedAndTargetNames) {
    CapturingLogger log;
    auto sso = NewNorvexsso(log);
    ASSERT_EQ(sso->GssSetUserMechInfo("QV2", "").Major, 0u);
    uint32_t uMax = 9;
    QvgssStatus st = sso->GssInit("db", "u", "p", uMax);
    EXPECT_EQ(st.Major, NORVEXSSO_MECHUNAVAILABLE);
    // The facade's own code is named, not decoded as GSS bits.
    EXPECT_TRUE(st.Err.text().starts_with(
        "majorStatus=1215 (0x4BF) [mechanism unavailable]minorStatus=0 (0x0) "))
        << st.Err.text();
    EXPECT_NE(log.all().find("DEBUG majorStatus=1215 (0x4BF) [mechanism unavailable]\n"),
              std::string::npos)
        << log.all();
    EXPECT_EQ(uMax, 0u);
    EXPECT_FALSE(asFacade(sso).secContext);
    // Without a context every token and message operation fails alike.
    Bytes out;
    int64_t nConf = 0;
    uint32_t uQop = 0;
    // The list is built before the loop body starts, so the four calls have run by the first
    // check. They share out, which is looked at once afterwards.
    for (QvgssStatus s : {sso->GssWrap(1, 0, Bytes{1}, nConf, out), sso->GssCall({}, out),
                          sso->GssUnwrap(Bytes{1}, nConf, uQop, out), sso->GssTerm()}) {
        EXPECT_EQ(s.Major, GSS_S_FAILURE);
        EXPECT_EQ(s.Minor, QVGSS_ERR_INVALID_CONTEXT);
        EXPECT_TRUE(s.Err.text().starts_with(formatQvgssStatusErrOnly(s)));
        EXPECT_NE(s.Err.text().find("Invalid or null security context."), std::string::npos);
    }
    EXPECT_TRUE(out.empty());
    EXPECT_NE(log.all().find("DEBUG majorStatus=851968 (0xD0000) [Failure]"), std::string::npos);

    // QV2 offered: the target name stays empty; KRB5 names the service NORVEX/<host>.
    ASSERT_EQ(sso->GssAppendCommonMechsList(testing::qv2MechParcel()).Major, 0u);
    ASSERT_EQ(sso->GssAppendCommonMechsList(mechParcel(0, KRB5_OID)).Major, 0u);
    // QV2 is still the chosen mechanism from the first step, so the parcels taken since are what
    // turns the refusal into success.
    ASSERT_EQ(sso->GssInit("db", "u", "p", uMax).Major, 0u);
    EXPECT_EQ(asFacade(sso).targetName, "");
    ASSERT_EQ(sso->GssSetUserMechInfo("krb5", "").Major, 0u);
    // Whether the credential step succeeds depends on the machine's Kerberos set-up.
    (void)sso->GssInit("db", "u", "p", uMax);
    // The context must exist even if the credential step failed, so these checks hold with or
    // without Kerberos set up. The address of the mechanism info tells the KRB5 context from the
    // QV2 one of the call before.
    ASSERT_TRUE(asFacade(sso).secContext);
    EXPECT_EQ(asFacade(sso).secContext->gsspGetMechInfo(), &gKrb5MechInfoData());
    EXPECT_EQ(asFacade(sso).targetName, "NORVEX/db");
    EXPECT_EQ(log.all().find("GssInit: Failed to create security context for mech = krb5"),
              std::string::npos);
}

// A mechanism that answers as the test tells it.
class ScriptedGssp : public gssp {
  public:
    // Unless a test changes it, the mechanism asks to continue with minor 7 and wants a trailer,
    // as in the first step of a logon.
    QvgssStatus initStatus{GSS_S_CONTINUE_NEEDED, 7, Error()};
    bool bNeedTrailer = true;
    Bytes out = {0xAA, 0xBB};
    QvgssStatus deleteStatus;
    int nReleased = 0;
    // Copies, because the string_view passed in need not outlive the call.
    std::vector<std::string> asTargets;

    QvgssStatus gsspAcquireCred(std::string_view, int64_t, std::string_view, uint32_t& t) override {
        t = 5;
        return {};
    }
    QvgssStatus gsspConfigure() override { return {}; }
    QvgssStatus gsspDeleteContext() override { return deleteStatus; }
    const mechanismInfo* gsspGetMechInfo() override { return &gQv2MechInfoData(); }
    QvgssStatus gsspInitSecContext(std::string_view target, std::span<const uint8_t>, uint32_t& f,
                                   uint32_t& t, bool& bTrailer, Bytes& o) override {
        asTargets.emplace_back(target);
        f = 0x30;
        t = 77;
        bTrailer = bNeedTrailer;
        o = out;
        return initStatus;
    }
    bool gsspIsEstablished() override { return false; }
    QvgssStatus gsspReleaseCred() override {
        ++nReleased;
        // Differs from the status the delete returns in the test, so that the result of GssTerm
        // shows which of the two it came from.
        return {GSS_S_NO_CRED, 3, Error()};
    }
    QvgssStatus gsspUnwrap(std::span<const uint8_t> in, int64_t& c, uint32_t& q,
                           Bytes& o) override {
        o.assign(in.begin(), in.end());
        c = 1;
        q = 2;
        return {GSS_S_DUPLICATE_TOKEN, 9, Error::fromText("graded")};
    }
    QvgssStatus gsspWrap(int64_t, uint32_t, std::span<const uint8_t> in, int64_t& c,
                         Bytes& o) override {
        // Reversed so that a wrapped message cannot be mistaken for its input: 1, 2, 3 gives 3, 2,
        // 1.
        o.assign(in.rbegin(), in.rend());
        c = 1;
        return {};
    }
};

TEST(FacadeDispatch, ScriptedMechanism) {
    CapturingLogger log;
    auto sso = NewNorvexsso(log);
    norvexssoSecurity& f = asFacade(sso);
    auto owned = std::make_unique<ScriptedGssp>();
    // Taken before the move, because afterwards the facade owns the mechanism. The reference is
    // good as long as secContext holds it, which it still does after GssTerm.
    ScriptedGssp& mech = *owned;
    f.secContext = std::move(owned);
    f.targetName = "NORVEX/db";

    // Continue with a trailer: the mechanism's token, then the trailer.
    Bytes out;
    QvgssStatus st = sso->GssCall({}, out);
    EXPECT_EQ(st.Major, 1u);
    EXPECT_EQ(st.Minor, 7u);
    Bytes want = {0xAA, 0xBB};
    want.insert(want.end(), testpeer::peerQv2Trailer().begin(), testpeer::peerQv2Trailer().end());
    EXPECT_EQ(toHex(out), toHex(want));
    EXPECT_EQ(f.actualServices, 0x30u);
    EXPECT_EQ(f.actualCtxTime, 77u);
    EXPECT_EQ(mech.asTargets.back(), "NORVEX/db");
    // The dump passes from the token, aa bb, into the first bytes of the trailer, 06 0d, so the
    // line is logged with the two already joined.
    EXPECT_NE(log.all().find("Initial token with trailer:\n00000000  aa bb 06 0d"),
              std::string::npos)
        << log.all();

    // Failures leave as GSS_S_FAILURE with the mechanism's minor and its error as cause.
    struct Case {
        uint32_t uMajor;
        bool bError;
    };
    // GSS_S_BAD_MECH is a plain error; 0x00010001 is the same error with the continue bit set, and
    // the error wins. A 2 has no error bits, yet GssCall treats it as a failure too, although
    // GssUnwrap below lets the same grade through.
    for (const Case& c : {Case{GSS_S_BAD_MECH, true}, Case{0x00010001, true}, Case{2, false}}) {
        mech.initStatus = {c.uMajor, 0x42, Error::fromText("mechanism said no")};
        st = sso->GssCall({}, out);
        EXPECT_EQ(st.Major, GSS_S_FAILURE) << c.uMajor;
        EXPECT_EQ(st.Minor, 0x42u);
        EXPECT_NE(st.Err.text().find("\nCaused by mechanism said no"), std::string::npos);
        // bNeedTrailer is still true here, so it is the failure that keeps the trailer off.
        EXPECT_EQ(toHex(out), "aabb");  // the mechanism's token, without a trailer
    }
    // Complete without a trailer.
    mech.initStatus = {};
    mech.bNeedTrailer = false;
    st = sso->GssCall(Bytes{1}, out);
    EXPECT_EQ(st.Major, 0u);
    EXPECT_EQ(toHex(out), "aabb");

    // Wrap and unwrap pass through untouched, grades and errors included.
    int64_t nConf = 0;
    uint32_t uQop = 0;
    ASSERT_EQ(sso->GssWrap(1, 0, Bytes{1, 2, 3}, nConf, out).Major, 0u);
    EXPECT_EQ(toHex(out), "030201");
    st = sso->GssUnwrap(Bytes{4, 5}, nConf, uQop, out);
    EXPECT_EQ(st.Major, GSS_S_DUPLICATE_TOKEN);
    EXPECT_EQ(st.Err.text(), "graded");
    EXPECT_EQ(uQop, 2u);

    // A failing delete still releases the credential; the release status returns.
    mech.deleteStatus = {GSS_S_FAILURE, 1, Error()};
    st = sso->GssTerm();
    EXPECT_EQ(st.Major, GSS_S_NO_CRED);
    EXPECT_EQ(mech.nReleased, 1);
    EXPECT_TRUE(f.secContext);

    // Every operation traced with the facade's name.
    const std::string sName = f.String();
    // Facade methods and the qvgss functions beneath them are both listed, so the two layers have
    // to log entry and exit under the same facade name.
    for (const char* psz : {"GssCall", "qvgssInitSecContext", "GssWrap", "qvgssWrap", "GssUnwrap",
                            "GssTerm", "qvgssRelease"}) {
        EXPECT_NE(log.all().find(Sprintf("TRACE > enter %s %s\n", psz, sName)), std::string::npos)
            << psz;
        EXPECT_NE(log.all().find(Sprintf("TRACE < leave %s %s\n", psz, sName)), std::string::npos)
            << psz;
    }
}

}  // namespace
}  // namespace norvex

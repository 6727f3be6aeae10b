// The QVNEGO mechanism: its negotiation tokens pinned from the protocol's
// examples, the negotiation log's lines with the host name and the clocks
// injected, the set-up and the state machine with scripted sub-mechanisms
// and scripted server tokens (each decided refusal shown by the reply that
// would slip through without it), and whole negotiations against the test
// peer's QVNEGO server side selecting QV2 and selecting LDAP.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "PeerQvnego.h"
#include "security/SecurityTestUtil.h"
#include "security/facade/NorvexssoSecurity.h"
#include "security/mech/Gssp2Qvnego.h"

namespace norvex {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::CapturingLogger;
using testing::fromHex;

// The byte strings below carry this identifier in base-128 form: 1 and 2 fold into 2A, 840 becomes
// 86 48 and 113554 becomes 86 F7 12, giving 2A 86 48 86 F7 12 01 02 02. Changing the numbers here
// breaks the pinned tokens.
const std::vector<uint64_t> KRB5_OID = {1, 2, 840, 113554, 1, 2, 2};
const std::vector<uint64_t> QV2_OID = {1, 3, 6, 1, 4, 1, 191, 1, 1012, 1, 1, 9};
const std::vector<uint64_t> LDAP_OID = {1, 3, 6, 1, 4, 1, 191, 1, 1012, 1, 20};

// The expected bytes can be checked by their lengths. The entry holds 11 octets of OID, 3 of
// state, 3 of reason and 4 of token, so 21 or hex 15. Its list is then 23 (17), and with the
// negotiation state (3) and the name bob (5) the body is 33 (21).
TEST(QvnegoTokens, FirstTokenOfTheExample) {
    auto table = std::make_shared<negMechHashTable>();
    auto e = std::make_shared<negMech>();
    e->m_mechType = KRB5_OID;
    e->m_bIsMechTypeSet = true;
    ASSERT_EQ(e->setNegMechState(NEG_MECH_STATE_AVAILABLE).Major, 0u);
    ASSERT_EQ(e->setNegMechReason(NEG_MECH_REASON_AVAILABLE).Major, 0u);
    e->m_abyMechToken = {0xAA, 0xBB};
    e->m_bIsMechToken = true;
    // The table holds the same shared entry as e, so the later change of state through e shows up
    // in what t encodes, without a second put.
    table->put(KRB5_OID, e);
    negTokenInit t;
    t.m_negMechHashTable = table;
    ASSERT_EQ(t.setNegState(NEG_STATE_INCOMPLETE).Major, 0u);
    t.m_sAuthenticationID = "bob";
    t.m_bIsAuthenticationIDSet = true;
    EXPECT_EQ(t.encodeNegTokenInit(),
              fromHex("E0 21 E0 17 E0 15 C0 09 2A 86 48 86 F7 12 01 02 02 C1 01 01 C2 01 01 C6 02 "
                      "AA BB C1 01 02 C2 03 62 6F 62"));
    // A rejected entry never travels.
    (void)e->setNegMechState(NEG_MECH_STATE_REJECTED);
    // With the entry left out, its list still travels as E0 00. The body shrinks to 2 + 3 + 5 = 10
    // octets, hex 0A.
    EXPECT_EQ(t.encodeNegTokenInit(), fromHex("E0 0A E0 00 C1 01 02 C2 03 62 6F 62"));
}

TEST(QvnegoTokens, CompletedResponseOfTheExample) {
    // The outer length 20 is 32: 18 octets of mechanism list, 3 of negotiation state and 11 of
    // selected OID. The first C1 belongs to the mechanism entry and the second to the negotiation,
    // so the nesting decides which state a tag means.
    const Bytes token = fromHex(
        "E1 20 E0 10 E0 0E C0 09 2A 86 48 86 F7 12 01 02 02 C1 01 01 C1 01 01 C2 09 2A 86 48 86 F7 "
        "12 01 02 02");
    negTokenResp r;
    ASSERT_EQ(r.decodeNegTokenResp(token).Major, 0u);
    EXPECT_EQ(r.m_nNegState, NEG_STATE_COMPLETED);
    EXPECT_TRUE(r.m_bIsNegMechSelected);
    EXPECT_EQ(r.m_negMechSelected, KRB5_OID);
    ASSERT_NE(r.m_negMechHashTable->get(KRB5_OID), nullptr);
    EXPECT_EQ(r.m_negMechHashTable->get(KRB5_OID)->m_nMechState, NEG_MECH_STATE_AVAILABLE);
    // Encoding what was decoded must return the same bytes. This holds because the single entry is
    // AVAILABLE; the encoder would drop a rejected one.
    EXPECT_EQ(r.encodeNegTokenResp(), token);
    EXPECT_EQ(r.getNegMechSelectedAsBytes(), fromHex("2A 86 48 86 F7 12 01 02 02"));
}

TEST(QvnegoTokens, StatusIntegers) {
    negMech e;
    e.m_mechType = KRB5_OID;
    (void)e.setNegMechState(NEG_MECH_STATE_AVAILABLE);
    e.m_uMajorStatus = 0;
    e.m_bIsMajorStatusSet = true;
    // The value has its top bit set, so as a signed ASN.1 integer it needs a leading 00 to stay
    // positive. Four bytes become five: C4 05 00 E3 00 04 14.
    e.m_uMinorStatus = 0xE3000414;
    e.m_bIsMinorStatusSet = true;
    const Bytes enc = e.encodeNegMech();
    EXPECT_EQ(enc,
              fromHex("E0 18 C0 09 2A 86 48 86 F7 12 01 02 02 C1 01 01 C3 01 00 C4 05 00 E3 00 "
                      "04 14"));
    // Read back: five bytes with a leading 00 take the last four.
    std::vector<asn1Value> tree;
    ASSERT_TRUE(readASN1Values(enc, tree).ok());
    negMech d;
    // The entry decoder takes a value that is already parsed, not raw bytes, so the tree is read
    // first and its root is the entry.
    ASSERT_EQ(d.decodeNegMech(tree[0]).Major, 0u);
    EXPECT_EQ(d.m_uMinorStatus, 0xE3000414u);
    EXPECT_EQ(d.m_uMajorStatus, 0u);
}

TEST(QvnegoTokens, ResponseDecoderRefusals) {
    const std::string sEntry = "E0 0E C0 09 2A 86 48 86 F7 12 01 02 02 C1 01 01";
    struct Case {
        std::string sToken;
        uint32_t uMinor;
        const char* pszCause;
    };
    // Each row breaks one rule, with the enclosing lengths kept consistent except in the last row,
    // which is cut short on purpose. The row with C3 05 01 00 00 00 00 has a status of five bytes
    // whose first is 01: it does not fit 32 bits, whereas the five bytes with a leading 00 in the
    // StatusIntegers test do.
    const Case cases[] = {
        {"E0 03 C1 01 01", QVGSS_ERR_ASN_TAG_INVALID, ""},
        {"E1 05 A0 00 C1 01 01", QVGSS_ERR_ASN_INVALID_CLASS_TAG, ""},
        {"E1 05 E0 00 C4 01 01", QVGSS_ERR_ASN_INVALID_DECODE_TYPE, ""},
        {"E1 02 E0 00", QVGSS_ERR_ASN_TAG_NOT_FOUND,
         "Token Response mechanism state tag not found"},
        {"E1 03 C1 01 01", QVGSS_ERR_ASN_TAG_NOT_FOUND,
         "Token Response mechanism list tag not found"},
        {"E1 05 E0 00 C1 01 05", QVNEGO_ERR_INVALID_NEG_STATE, ""},
        {"E1 04 E0 00 C1 00", QVNEGO_ERR_INVALID_NEG_STATE, ""},
        {"E1 15 E0 10 E0 0E C0 09 2A 86 48 86 F7 12 01 02 02 C1 01 00 C1 01 01",
         QVNEGO_ERR_INVALID_STATE, "NegMech state is invalid"},
        {"E1 15 E0 10 E0 0E C0 09 2A 86 48 86 F7 12 01 02 02 C1 01 04 C1 01 01",
         QVNEGO_ERR_INVALID_STATE, ""},
        {"E1 18 E0 13 E0 11 C0 09 2A 86 48 86 F7 12 01 02 02 C1 01 01 C2 01 0A C1 01 01",
         QVNEGO_ERR_INVALID_REASON, "NegMechReason is invalid"},
        {"E1 12 E0 0D E0 0B C0 09 2A 86 48 86 F7 12 01 02 02 C1 01 01", QVGSS_ERR_ASN_TAG_NOT_FOUND,
         "Mechanism state tag not found"},
        {"E1 0A E0 05 E0 03 C1 01 01 C1 01 01", QVGSS_ERR_ASN_TAG_NOT_FOUND,
         "Mechanism type tag not found"},
        {"E1 1C E0 17 E0 15 C0 09 2A 86 48 86 F7 12 01 02 02 C1 01 01 C3 05 01 00 00 00 00 C1 01 "
         "01",
         QVNEGO_ERR_INVALID_INPUT, ""},
        {"E1 03 C1 01", QVGSS_ERR_ASN_TAG_INVALID, ""},
    };
    for (const Case& c : cases) {
        // A fresh object for each row keeps fields from one refused token out of the next decode.
        negTokenResp r;
        const QvgssStatus st = r.decodeNegTokenResp(fromHex(c.sToken));
        EXPECT_EQ(st.Major, GSS_S_FAILURE) << c.sToken;
        // The major status is the same for the whole table, so the minor code is what tells one
        // refusal from another.
        EXPECT_EQ(st.Minor, c.uMinor) << c.sToken;
        // This is a substring search, since the error text also carries stack frames after the
        // message.
        EXPECT_NE(st.Err.text().find(c.pszCause), std::string::npos) << st.Err.text();
    }
    // Two entries with the same OID: the second is kept, the count is 2.
    negTokenResp r;
    // Each entry takes 16 octets, so the list is 32 (hex 20) and the body 32 + 2 + 3 = 37 (hex
    // 25).
    ASSERT_EQ(r.decodeNegTokenResp(fromHex("E1 25 E0 20 " + sEntry +
                                           " E0 0E C0 09 2A 86 48 86 F7 12 01 02 02 C1 01 03"
                                           " C1 01 02"))
                  .Major,
              0u);
    // The count follows the entries read from the token, while size() follows distinct OIDs, so
    // the two differ as soon as an OID repeats. Code that walks the table must not take the count
    // as its number of entries.
    EXPECT_EQ(r.m_negMechHashTable->m_nCount, 2);
    EXPECT_EQ(r.m_negMechHashTable->size(), 1u);
    // The decoder keeps a rejected entry, unlike the encoder, which leaves it out. The client has
    // to see what the server turned down.
    EXPECT_EQ(r.m_negMechHashTable->get(KRB5_OID)->m_nMechState, NEG_MECH_STATE_REJECTED);
    // An empty list decodes into an empty table.
    negTokenResp empty;
    ASSERT_EQ(empty.decodeNegTokenResp(fromHex("E1 05 E0 00 C1 01 02")).Major, 0u);
    EXPECT_EQ(empty.m_negMechHashTable->m_nCount, 0);
}

TEST(QvnegoLog, DurationsAndNames) {
    using std::chrono::nanoseconds;
    // The unit follows the size of the value, and trailing zeros of the fraction go: 1,500,000 ns
    // gives 1.5ms. From a minute on, the smaller units stay even when zero, so an hour is 1h0m0s.
    // The microsecond sign is U+00B5, not the Greek letter that looks the same.
    const std::pair<int64_t, const char*> cases[] = {
        {0, "0s"},
        {420, "420ns"},
        {420'000, "420\u00b5s"},
        {1'500'000, "1.5ms"},
        {2'250'000'000, "2.25s"},
        {63'500'000'000, "1m3.5s"},
        {3'600'000'000'000, "1h0m0s"},
    };
    for (const auto& [n, psz] : cases) EXPECT_EQ(formatGoDuration(nanoseconds(n)), psz);
    EXPECT_EQ(negMechReasonName(7), "Single Sign-On Required");
    EXPECT_EQ(negMechStateName(3), "Rejected");
    EXPECT_EQ(negStateName(4), "Request MIC");
    // State 5 lies outside the known range, and the response decoder refuses it too. The name
    // lookup still has to cope with such a number.
    EXPECT_EQ(negStateName(5), "");
}

// A mechanism that answers as the test tells it.
class ScriptedMech : public gssp {
  public:
    // Keeps a reference to the record, not a copy, so the record must outlive the mechanism.
    explicit ScriptedMech(const mechanismInfo& rec) : m_rec(rec) {}
    // Acquiring succeeds without looking at its arguments, so the KRB5 entry does not depend on a
    // ticket being present on the machine that runs the tests.
    QvgssStatus gsspAcquireCred(std::string_view, int64_t, std::string_view, uint32_t& t) override {
        t = 0;
        return QvgssStatus{};
    }
    QvgssStatus gsspConfigure() override { return QvgssStatus{}; }
    QvgssStatus gsspDeleteContext() override { return QvgssStatus{}; }
    const mechanismInfo* gsspGetMechInfo() override { return &m_rec; }
    QvgssStatus gsspInitSecContext(std::string_view, std::span<const uint8_t> in, uint32_t&,
                                   uint32_t&, bool&, std::vector<uint8_t>& out) override {
        ++nCalls;
        // The input is stored before the step is chosen, because the number of stored inputs then
        // tells which call this is.
        inputs.emplace_back(in.begin(), in.end());
        // Call number k plays steps[k - 1], and calls beyond the script repeat its last step. With
        // two steps, the third call has index 2, which is cut to 1. The script must not be empty,
        // as steps.size() - 1 would wrap round.
        const size_t n = std::min(steps.size() - 1, inputs.size() - 1);
        // The output is set for failing steps as well. A test can thus give a failure some bytes
        // and check that the negotiation does not send them.
        out = steps[n].second;
        // Completion sticks: a later step with another status does not reset it.
        if (steps[n].first.Major == GSS_S_COMPLETE) bEstablished = true;
        return steps[n].first;
    }
    bool gsspIsEstablished() override { return bEstablished; }
    QvgssStatus gsspReleaseCred() override { return QvgssStatus{}; }
    QvgssStatus gsspUnwrap(std::span<const uint8_t>, int64_t&, uint32_t&,
                           std::vector<uint8_t>&) override {
        return QvgssStatus{};
    }
    QvgssStatus gsspWrap(int64_t, uint32_t, std::span<const uint8_t>, int64_t&,
                         std::vector<uint8_t>&) override {
        return QvgssStatus{};
    }

    const mechanismInfo& m_rec;
    std::vector<std::pair<QvgssStatus, Bytes>> steps = {
        {QvgssStatus{GSS_S_CONTINUE_NEEDED, 0, Error()}, Bytes{0x4B, 0x01}}};
    std::vector<Bytes> inputs;
    int nCalls = 0;
    bool bEstablished = false;
};

// A QVNEGO context whose KRB5 is scripted (the others are the real ones),
// with a fixed host name and clocks.
struct Nego {
    explicit Nego(bool bLog = true) : log(bLog) {
        qvnegoEnvironment env = defaultQvnegoEnvironment();
        // The lambdas capture this, so a Nego has to stay where it was built; a moved or copied
        // one would leave the context calling into the old object.
        env.newContext = [this](QvgssLogger& l, std::string_view sName,
                                std::unique_ptr<gssp>& ctx) {
            // The flag is read when the context asks for the mechanism, not when the lambda is
            // made, so a test may clear bKrb5 after construction and before it starts the
            // negotiation.
            if (sName == "KRB5" && !bKrb5) {
                // As when the mechanism cannot be made at all.
                return qvgssFailure(GSS_S_UNAVAILABLE, QVGSS_ERR_FTN_NOT_AVAIL_FOR_MECH);
            }
            if (sName == "KRB5") {
                auto p = std::make_unique<ScriptedMech>(gKrb5MechInfoData());
                // The script is copied at this point. A test that changes krb5Steps after the
                // mechanism is made has no effect on it, which is why the tests fill it in before
                // acquire().
                p->steps = krb5Steps;
                // A borrowed pointer for looking at the recorded inputs. The unique_ptr passed
                // back owns the object, so the pointer dangles once the negotiation lets go of
                // KRB5.
                krb5 = p.get();
                ctx = std::move(p);
                return QvgssStatus{};
            }
            return newSecContext(l, sName, ctx);
        };
        env.hostName = [] { return std::optional<std::string>("dbclient"); };
        // A fixed instant, which the log header test pins as its "Run at" line.
        env.wallClock = [] { return std::chrono::system_clock::from_time_t(1797039661); };
        // The clock stands still at start + elapsed, and reads both members at the time of the
        // call.
        env.monotonicClock = [this] { return start + elapsed; };
        ctx = std::make_unique<qvnegoSecContext>(log, env);
        // Overrides whatever start the constructor stored. The difference to the clock is then
        // exactly elapsed, and the log shows 1.5ms for the default value.
        ctx->m_startTime = start;
    }
    QvgssStatus acquire(const std::string& sDesired) {
        uint32_t t = 0;
        return ctx->gsspAcquireCred("QVNEGO", GSS_C_INITIATE, sDesired, t);
    }
    // Runs one client round: in is the server's token, out the client's answer. The flags,
    // lifetime and established output are dropped here; the tests ask gsspIsEstablished() instead.
    QvgssStatus step(std::span<const uint8_t> in, Bytes& out) {
        uint32_t f = 0, t = 0;
        bool b = false;
        return ctx->gsspInitSecContext("NORVEX/db", in, f, t, b, out);
    }

    // The log is declared before ctx. Members are destroyed in reverse order, so the context can
    // still write to the log while it goes away.
    CapturingLogger log;
    bool bKrb5 = true;
    std::vector<std::pair<QvgssStatus, Bytes>> krb5Steps = {
        {QvgssStatus{GSS_S_CONTINUE_NEEDED, 0, Error()}, Bytes{0x4B, 0x01}}};
    ScriptedMech* krb5 = nullptr;
    std::chrono::steady_clock::time_point start{};
    std::chrono::nanoseconds elapsed{1'500'000};
    std::unique_ptr<qvnegoSecContext> ctx;
};

std::string oidHex(const std::vector<uint64_t>& oid) {
    return testing::toHex(oidContentOctets(oid));
}

// A response token: entries {OID, state, token} and the state, a selection.
Bytes resp(const std::vector<std::tuple<std::vector<uint64_t>, int, Bytes>>& entries, int nState,
           const std::vector<uint64_t>* pSelected = nullptr) {
    negTokenResp r;
    r.m_negMechHashTable = std::make_shared<negMechHashTable>();
    for (const auto& [oid, nMechState, token] : entries) {
        auto e = std::make_shared<negMech>();
        e->m_mechType = oid;
        e->m_bIsMechTypeSet = true;
        // The state is written straight into the field, and the loop below encodes it by hand if
        // it is not AVAILABLE.
        e->m_nMechState = nMechState;
        e->m_bIsMechStateSet = true;
        if (!token.empty()) {
            e->m_abyMechToken = token;
            e->m_bIsMechToken = true;
        }
        r.m_negMechHashTable->put(oid, e);
    }
    r.m_nNegState = nState;
    if (pSelected) {
        r.m_negMechSelected = *pSelected;
        r.m_bIsNegMechSelected = true;
    }
    // The client's encoder leaves out entries that are not AVAILABLE: write those by hand.
    Bytes list;
    r.m_negMechHashTable->visit([&](negMech& e) {
        if (e.m_nMechState == NEG_MECH_STATE_AVAILABLE) {
            const Bytes b = e.encodeNegMech();
            list.insert(list.end(), b.begin(), b.end());
        } else {
            // The hand-written form holds just the OID and the state. A mechanism token given for
            // such an entry does not reach the bytes.
            Bytes body = makeASN1Value(0xC0, oidContentOctets(e.m_mechType));
            const Bytes st = makeASN1Value(0xC1, Bytes{uint8_t(e.m_nMechState)});
            body.insert(body.end(), st.begin(), st.end());
            const Bytes b = makeASN1Value(0xE0, body);
            list.insert(list.end(), b.begin(), b.end());
        }
    });
    // The list is wrapped even when it has no entries, since the decoder refuses a response that
    // lacks the list tag but accepts an empty list.
    Bytes body = makeASN1Value(0xE0, list);
    const Bytes st = makeASN1Value(0xC1, Bytes{uint8_t(nState)});
    body.insert(body.end(), st.begin(), st.end());
    if (pSelected) {
        const Bytes sel = makeASN1Value(0xC2, oidContentOctets(*pSelected));
        body.insert(body.end(), sel.begin(), sel.end());
    }
    // E1 marks a server response, where the client's first token starts with E0. The decoder
    // rejects the wrong one at once.
    return makeASN1Value(0xE1, body);
}

// Pins the time zone to UTC for the header's time line and puts the old setting back afterwards,
// so that other tests in the same process are not affected.
class QvnegoLogLines : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* p = std::getenv("TZ");
        // The value is copied because the pointer from getenv may become invalid once setenv
        // changes the variable.
        m_sTZ = p ? p : "";
        // An unset variable and an empty one are different settings, so the flag records which of
        // them has to be restored.
        m_bHadTZ = p != nullptr;
        setenv("TZ", "UTC", 1);
        // The C library may hold on to the zone it read earlier; tzset makes it read TZ again. The
        // same is needed after the restore.
        tzset();
    }
    void TearDown() override {
        if (m_bHadTZ) {
            setenv("TZ", m_sTZ.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    std::string m_sTZ;
    bool m_bHadTZ = false;
};

TEST_F(QvnegoLogLines, HeaderAndRecordsPinned) {
    Nego n;
    // The error text has two lines so that the record can show that it takes the first one alone.
    n.krb5Steps = {
        {QvgssStatus{GSS_S_FAILURE, 0xE30002C0, Error::fromText("no ticket\nsecond")}, Bytes{}}};
    ASSERT_EQ(n.acquire("alice@@s3cret").Major, 0u);
    Bytes out;
    // The failure of KRB5 does not end the negotiation: the other mechanisms still gave tokens, so
    // the call asks to continue.
    ASSERT_EQ(n.step({}, out).Major, GSS_S_CONTINUE_NEEDED);
    const std::string& sLog = n.ctx->m_logBuffer;
    const std::string sHeader =
        "\nQVNEGO Negotiation Log\n\n\nPackage:  NORVAGSSLIB\nversion:  20.00.00.00\n"
        "Run on:   dbclient\nRun at:   Sat Dec 12 01:41:01 UTC 2026\n\n";
    ASSERT_TRUE(sLog.starts_with(sHeader)) << sLog;
    const std::string sFirst =
        "\nRecord:1 InitSecContext() 1\n"
        "    Text:                 initMechData(): Mechanism is available for negotiation\n"
        "    Mechanism:            KRB5\n"
        "    MechState:            Available\n"
        "    MechReason:           Available\n"
        "    IsContextEstablished: false\n"
        "    IsPolicyApplied:      false\n"
        "    NegState:             Incomplete\n"
        "    NegStateFromPeer:     Incomplete\n"
        "    Elapsed Time:         1.5ms\n";
    // Compares at the exact offset after the header, so nothing may come between the header and
    // the first record.
    EXPECT_EQ(sLog.substr(sHeader.size(), sFirst.size()), sFirst);
    // KRB5 failed to give a token: rejected, with its statuses in hex and the first line.
    const std::string sRejected =
        "\nRecord:4 InitSecContext() 1\n"
        "    Text:                 BuildInitToken() Mechanism is rejected because it failed to "
        "generate a token\n"
        "    Mechanism:            KRB5\n"
        "    MechState:            Rejected\n"
        "    MechReason:           GSSAPI Error\n"
        "    MajorStatus:          d0000\n"
        "    MinorStatus:          e30002c0\n"
        "    MinorStatusText:      no ticket\n"
        "    IsContextEstablished: false\n";
    EXPECT_NE(sLog.find(sRejected), std::string::npos) << sLog;
    // Each record was also a debug line; the password never was.
    EXPECT_NE(n.log.all().find("DEBUG \nRecord:1 InitSecContext() 1\n"), std::string::npos);
    EXPECT_EQ(n.log.all().find("s3cret"), std::string::npos);
    // The first token: LDAP, QV2 (KRB5 rejected), the authentication identity alice.
    std::vector<asn1Value> tree;
    ASSERT_TRUE(readASN1Values(out, tree).ok());
    // Must be an ASSERT, because the checks below index both entries. The path is token, then list
    // (child 0), then entry, then its OID (child 0).
    ASSERT_EQ(tree[0].children[0].children.size(), 2u);
    EXPECT_EQ(testing::toHex(tree[0].children[0].children[0].children[0].parent.abyContent),
              oidHex(LDAP_OID));
    // LDAP stands ahead of QV2 in the token. The order is part of what this test pins.
    EXPECT_EQ(testing::toHex(tree[0].children[0].children[1].children[0].parent.abyContent),
              oidHex(QV2_OID));
    // Child 1 of the token is the negotiation state and child 2 the authentication identity, as in
    // the first example token.
    EXPECT_EQ(std::string(tree[0].children[2].parent.abyContent.begin(),
                          tree[0].children[2].parent.abyContent.end()),
              "alice");
}

TEST(QvnegoNames, DesiredNameProperties) {
    struct Case {
        const char* pszDesired;
        const char* pszAuth;
        const char* pszUser;
        const char* pszProfile;
    };
    // The name before the @@ becomes the authentication identity unless authcid= names it.
    // Properties after a space are picked out by key. A quoted value may contain a space, and its
    // quotes stay in the result: user='x y' is stored with both of them.
    const Case cases[] = {
        {"alice@@pw", "alice", "", ""},
        {"alice@@pw profile=dev", "alice", "", "dev"},
        {"authcid=bob", "bob", "", ""},
        {"alice@@pw user='x y'", "alice", "'x y'", ""},
        {"", "", "", ""},
    };
    for (const Case& c : cases) {
        CapturingLogger log;
        // A new context for each row, so that a profile or user left from an earlier name cannot
        // make a later row pass. No credential or environment is needed, as just the name parser
        // runs.
        qvnegoSecContext ctx(log);
        ctx.qvnegoIntProcessNames(c.pszDesired);
        EXPECT_EQ(ctx.m_sAuthID, c.pszAuth) << c.pszDesired;
        EXPECT_EQ(ctx.m_sUserID, c.pszUser) << c.pszDesired;
        EXPECT_EQ(ctx.m_sProfileID, c.pszProfile) << c.pszDesired;
    }
}

TEST(QvnegoMechanism, SingleSignOnDropsTheOthersForGood) {
    Nego n;
    ASSERT_EQ(n.acquire("").Major, 0u);
    Bytes out;
    ASSERT_EQ(n.step({}, out).Major, GSS_S_CONTINUE_NEEDED);
    EXPECT_TRUE(n.ctx->m_bIsSSO);
    // Only KRB5 travels, with an empty SSO identity; the token says SSO 1.
    EXPECT_NE(testing::toHex(out).find("c70"), std::string::npos);
    // The dropped mechanism keeps its table entry but loses its context. Code that walks the table
    // therefore has to expect entries without a context behind them.
    negMech* qv2 = n.ctx->m_initMechHT->get(QV2_OID);
    ASSERT_NE(qv2, nullptr);
    EXPECT_EQ(qv2->m_nMechState, NEG_MECH_STATE_REJECTED);
    EXPECT_EQ(qv2->m_nMechReason, NEG_MECH_REASON_SSO_REQUIRED);
    EXPECT_FALSE(qv2->m_mechCtx);
    EXPECT_EQ(n.ctx->m_initMechHT->get(LDAP_OID), nullptr);  // refused the empty name
    // INCOMPLETE with a token for the dropped QV2 entry: skipped, never called.
    Bytes out2;
    ASSERT_EQ(n.step(resp({{QV2_OID, 1, Bytes{1, 2}}, {KRB5_OID, 1, Bytes{9}}}, 2), out2).Major,
              GSS_S_CONTINUE_NEEDED);
    // COMPLETED selecting the dropped QV2 entry fails.
    Bytes out3{7};
    const QvgssStatus st = n.step(resp({{QV2_OID, 1, {}}}, 1, &QV2_OID), out3);
    EXPECT_EQ(st.Major, GSS_S_FAILURE);
    // The OID is in the client's table, so this is not the error for an unknown OID. What is
    // missing is a usable, established mechanism behind the entry.
    EXPECT_EQ(st.Minor, QVNEGO_ERR_NO_MECH_SELECTED);
    EXPECT_TRUE(out3.empty());
    EXPECT_FALSE(n.ctx->gsspIsEstablished());
}

TEST(QvnegoMechanism, ServerRepliesWithoutASelection) {
    struct Case {
        const char* pszName;
        int nState;
        bool bSelect;
        std::vector<uint64_t> selected;
        uint32_t uMinor;
    };
    // The first three rows carry no selection, with states 3, 4 and 1. The fourth names an OID the
    // client did not offer and gets its own minor code. In the last, the OID is right, but the
    // scripted KRB5 has not reported completion, so taking the server's word would leave a context
    // without keys.
    const Case cases[] = {
        {"REJECT", 3, false, {}, QVNEGO_ERR_NO_MECH_SELECTED},
        {"REQUEST_MIC", 4, false, {}, QVNEGO_ERR_NO_MECH_SELECTED},
        {"COMPLETED without an OID", 1, false, {}, QVNEGO_ERR_NO_MECH_SELECTED},
        {"COMPLETED with an unknown OID",
         1,
         true,
         {1, 3, 6, 1, 4, 1, 28698, 4, 302, 1, 4},
         QVNEGO_ERR_SELECTED_MECH_OID_NOT_FOUND},
        {"COMPLETED before KRB5 is established", 1, true, KRB5_OID, QVNEGO_ERR_NO_MECH_SELECTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        // Each row gets its own negotiation, since a refused reply ends the one it was given to.
        Nego n;
        ASSERT_EQ(n.acquire("alice@@pw").Major, 0u);
        Bytes out;
        ASSERT_EQ(n.step({}, out).Major, GSS_S_CONTINUE_NEEDED);
        const QvgssStatus st =
            n.step(resp({{KRB5_OID, 1, {}}}, c.nState, c.bSelect ? &c.selected : nullptr), out);
        EXPECT_EQ(st.Major, GSS_S_FAILURE);
        EXPECT_EQ(st.Minor, c.uMinor);
        // The vector still held the client's first token before this call, so being empty means
        // that it was cleared.
        EXPECT_TRUE(out.empty());
        EXPECT_FALSE(n.ctx->gsspIsEstablished());
        int64_t nConf = 0;
        // After a refusal, wrapping must fail instead of passing data through unprotected.
        EXPECT_EQ(n.ctx->gsspWrap(1, 0, Bytes{1}, nConf, out).Minor, QVNEGO_ERR_NO_CONTEXT);
    }
}

TEST(QvnegoMechanism, SubMechanismFailureUnderIncompleteIsRecorded) {
    Nego n;
    // The second step fails and yet gives the output EE, which makes a wrongly forwarded token
    // visible.
    n.krb5Steps = {
        {QvgssStatus{GSS_S_CONTINUE_NEEDED, 0, Error()}, Bytes{0x4B, 0x01}},
        {QvgssStatus{GSS_S_DEFECTIVE_TOKEN, 0xE30002C0, Error::fromText("bad")}, Bytes{0xEE}}};
    ASSERT_EQ(n.acquire("alice@@pw").Major, 0u);
    Bytes out;
    ASSERT_EQ(n.step({}, out).Major, GSS_S_CONTINUE_NEEDED);
    // The reply is INCOMPLETE (2) and brings a KRB5 token, which leads to the second scripted
    // step. Its failure stays inside the KRB5 entry, and the negotiation goes on.
    ASSERT_EQ(n.step(resp({{KRB5_OID, 1, Bytes{0x33}}}, 2), out).Major, GSS_S_CONTINUE_NEEDED);
    negMech* krb5 = n.ctx->m_initMechHT->get(KRB5_OID);
    ASSERT_NE(krb5, nullptr);
    // The failure is recorded; the output of the failed step is not sent.
    EXPECT_EQ(krb5->m_nMechReason, NEG_MECH_REASON_GSSAPI_ERROR);
    EXPECT_EQ(krb5->m_uMajorStatus, GSS_S_DEFECTIVE_TOKEN);
    // The entry still holds the token of the first step. A failed step must not replace it.
    EXPECT_EQ(krb5->m_abyMechToken, (Bytes{0x4B, 0x01}));
    // C6 is the tag of a mechanism token, so c601ee is how the failed step's single byte would
    // appear in the message.
    EXPECT_EQ(testing::toHex(out).find("c601ee"), std::string::npos);
}

TEST(QvnegoMechanism, CompletedWithTheMechanismsLastToken) {
    Nego n;
    n.krb5Steps = {{QvgssStatus{GSS_S_CONTINUE_NEEDED, 0, Error()}, Bytes{0x4B, 0x01}},
                   {QvgssStatus{GSS_S_COMPLETE, 0, Error()}, Bytes{}}};
    ASSERT_EQ(n.acquire("alice@@pw").Major, 0u);
    Bytes out;
    ASSERT_EQ(n.step({}, out).Major, GSS_S_CONTINUE_NEEDED);
    // State COMPLETED, the selection and the mechanism's last token come in one reply. The token
    // has to reach KRB5 before the selection is judged; in the other order KRB5 would not be
    // established yet and the reply would be refused.
    const QvgssStatus st = n.step(resp({{KRB5_OID, 1, Bytes{0x77}}}, 1, &KRB5_OID), out);
    ASSERT_EQ(st.Major, 0u) << st.Err.text();
    EXPECT_EQ(st.Minor, QVNEGO_S_COMPLETE);
    EXPECT_TRUE(n.ctx->gsspIsEstablished());
    // Proves that the token of the final reply was handed on to KRB5 unchanged.
    EXPECT_EQ(n.krb5->inputs.back(), Bytes{0x77});
    // The selected context is the very object that was negotiated, not a new one, so its keys and
    // state carry over.
    EXPECT_EQ(n.ctx->m_selectedCtx.get(), n.krb5);
    // The whole log went out once, after the completion record.
    EXPECT_NE(n.log.all().find("BuildRespToken() Negotiation State set to Completed due to Server "
                               "selection"),
              std::string::npos);
    // Record numbers run on across calls, while the number at the end of the line is that of the
    // call. The first call ends with record 6 and the second starts at 7.
    EXPECT_NE(n.ctx->m_logBuffer.find("Record:6 InitSecContext() 1"), std::string::npos);
    EXPECT_NE(n.ctx->m_logBuffer.find("Record:7 InitSecContext() 2"), std::string::npos);
    EXPECT_NE(n.ctx->m_logBuffer.find("Record:8 InitSecContext() 2"), std::string::npos);
}

TEST(QvnegoMechanism, FirstCallRefusals) {
    Nego n;
    ASSERT_EQ(n.acquire("alice@@pw").Major, 0u);
    Bytes out;
    // The client speaks first, so input on the first call is refused.
    EXPECT_EQ(n.step(Bytes{1}, out).Minor, SSPI_ERR_INVALID_TOKEN);
    // The refusal leaves the context as new, not half set up.
    EXPECT_EQ(n.ctx->m_completionStatus, QVNEGO_CTX_NEW);
    uint32_t t = 0;
    // 7 is not a credential usage the mechanism accepts. The tests otherwise pass GSS_C_INITIATE.
    EXPECT_EQ(n.ctx->gsspAcquireCred("QVNEGO", 7, "x", t).Minor, QVNEGO_ERR_INVALID_INPUT);
    // No KRB5 context and single sign-on: the set-up fails at once.
    Nego sso;
    sso.bKrb5 = false;
    // Acquiring still succeeds here. The missing mechanism shows itself at the first step.
    ASSERT_EQ(sso.acquire("").Major, 0u);
    const QvgssStatus st = sso.step({}, out);
    EXPECT_EQ(st.Major, GSS_S_DEFECTIVE_CREDENTIAL);
    EXPECT_EQ(st.Minor, QVNEGO_ERR_BAD_CRED_USAGE);
}

// Whole negotiations through the facade against the peer's QVNEGO side.
Bytes qvnegoMechParcel() {
    return {0x00, 0xA7, 0x00, 0x19, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0D, 0x2B,
            0x06, 0x01, 0x04, 0x01, 0x81, 0xE0, 0x1A, 0x04, 0x82, 0x2E, 0x01, 0x03};
}

// The peer's QVNEGO side selecting pszSelect, for alice.
testpeer::PeerQvnegoOptions peerSelecting(const char* pszSelect) {
    // The user and password here must match what qvnegoFacade passes to GssInit, or the LDAP logon
    // fails. They are filled in for QV2 as well.
    testpeer::PeerQvnegoOptions o;
    o.sSelect = pszSelect;
    o.ldap.sUser = "alice";
    o.ldap.sPassword = "pw/9";
    return o;
}

// The facade set up for a QVNEGO logon of alice, before its first token.
std::unique_ptr<Norvexsso> qvnegoFacade(CapturingLogger& log) {
    auto sso = NewNorvexsso(log);
    uint32_t uMax = 0;
    // The three calls depend on their order: the mechanism list comes first, then the choice of
    // QVNEGO, then the initialisation. The && stops at the first that fails.
    const bool bReady = sso->GssAppendCommonMechsList(qvnegoMechParcel()).Major == 0 &&
                        sso->GssSetUserMechInfo("QVNEGO", "").Major == 0 &&
                        sso->GssInit("db", "alice", "pw/9", uMax).Major == 0;
    EXPECT_TRUE(bReady);
    // An ASSERT cannot be used in a function that returns a value, so a failure is reported by
    // EXPECT and a null pointer. Callers have to check for it before they use the facade.
    return bReady ? std::move(sso) : nullptr;
}

TEST(QvnegoExchange, SelectsQv2OrLdap) {
    for (const char* pszSelect : {"QV2", "LDAP"}) {
        SCOPED_TRACE(pszSelect);
        testpeer::PeerQvnego peer(peerSelecting(pszSelect));
        CapturingLogger log;
        auto sso = qvnegoFacade(log);
        ASSERT_TRUE(sso);
        EXPECT_EQ(static_cast<norvexssoSecurity&>(*sso).targetName, "NORVEX/db");
        Bytes in;
        QvgssStatus st;
        // The bound keeps a negotiation that does not finish from running on; it then fails at the
        // check after the loop with status 1.
        for (int i = 0; i < 6; ++i) {
            Bytes out;
            st = sso->GssCall(in, out);
            // 0 is complete and 1 is continue needed; a higher value is an error, so there is
            // nothing to deliver.
            if (st.Major > 1) break;
            // The token goes to the peer before the status 0 ends the loop, because the call that
            // completes the client may still produce a token the server needs.
            if (!out.empty()) {
                ASSERT_EQ(peer.accept(out, in), "");
            }
            if (st.Major == 0) break;
        }
        ASSERT_EQ(st.Major, 0u) << st.Err.text();
        EXPECT_TRUE(peer.established());
        // LDAP and QV2 close the list (KRB5 comes first when this machine can offer it).
        const std::vector<std::string>& offered = peer.offeredMechanisms();
        // Guards end() - 2 in the next check.
        ASSERT_GE(offered.size(), 2u);
        EXPECT_EQ(std::vector<std::string>(offered.end() - 2, offered.end()),
                  (std::vector<std::string>{"LDAP", "QV2"}));
        EXPECT_EQ(peer.authenticationId(), "alice");
        // Of the two mechanisms, LDAP reports credentials generated from the logon and QV2 does
        // not.
        EXPECT_EQ(sso->GssGenCredFromLogon(), std::string(pszSelect) == "LDAP");
        int64_t nConf = 0;
        Bytes wrapped, clear;
        // Wrapping on one side and unwrapping on the other shows that both ended with the same
        // keys, which the established flags alone would not.
        ASSERT_EQ(sso->GssWrap(1, 0, Bytes{'h', 'i'}, nConf, wrapped).Major, 0u);
        EXPECT_EQ(peer.unwrap(wrapped, clear), "");
        EXPECT_EQ(clear, (Bytes{'h', 'i'}));
        EXPECT_EQ(log.all().find("pw/9"), std::string::npos);
        // The password holds a slash, which JSON may write with a backslash before it. Both
        // spellings are searched, so an escaped copy in the log would also be found.
        EXPECT_EQ(log.all().find("pw\\/9"), std::string::npos);
        EXPECT_EQ(sso->GssTerm().Major, 0u);
    }
}

// The server replays its first reply (INCOMPLETE with the LDAP server's
// keys) as its second. In the negotiation's SEND_KEYS state an INCOMPLETE
// reply is taken at any point: LDAP, which waits for its user properties,
// fails on the keys token, the failure is recorded in its entry (which stays
// available with its previous token), and the client answers with a third
// token carrying that token again. The server's real second reply then
// completes the logon.
TEST(QvnegoExchange, ReplayedFirstReplyIsAnsweredWithTheSameToken) {
    testpeer::PeerQvnego peer(peerSelecting("LDAP"));
    CapturingLogger log;
    auto sso = qvnegoFacade(log);
    ASSERT_TRUE(sso);
    Bytes out1, reply1, out2, reply2, out3, out4;
    ASSERT_EQ(sso->GssCall({}, out1).Major, GSS_S_CONTINUE_NEEDED);
    ASSERT_EQ(peer.accept(out1, reply1), "");
    ASSERT_EQ(sso->GssCall(reply1, out2).Major, GSS_S_CONTINUE_NEEDED);
    // The peer has already taken the client's second token here. Its answer is held back so that
    // the old one can be given first.
    ASSERT_EQ(peer.accept(out2, reply2), "");
    // The replay.
    const QvgssStatus st = sso->GssCall(reply1, out3);
    ASSERT_EQ(st.Major, GSS_S_CONTINUE_NEEDED) << st.Err.text();
    auto& nego = static_cast<qvnegoSecContext&>(*static_cast<norvexssoSecurity&>(*sso).secContext);
    negMech* ldap = nego.m_initMechHT->get(LDAP_OID);
    ASSERT_NE(ldap, nullptr);
    // LDAP's keys token again, now beside the failure its entry records.
    const std::string sLdapToken = testing::toHex(ldap->m_abyMechToken);
    EXPECT_NE(testing::toHex(out2).find(sLdapToken), std::string::npos);
    EXPECT_NE(testing::toHex(out3).find(sLdapToken), std::string::npos);
    EXPECT_EQ(ldap->m_nMechState, NEG_MECH_STATE_AVAILABLE);
    EXPECT_EQ(ldap->m_nMechReason, NEG_MECH_REASON_GSSAPI_ERROR);
    EXPECT_EQ(ldap->m_uMajorStatus, GSS_S_FAILURE);
    EXPECT_FALSE(nego.gsspIsEstablished());
    // The server's real second reply completes the negotiation.
    ASSERT_EQ(sso->GssCall(reply2, out4).Major, 0u);
    EXPECT_TRUE(out4.empty());
    EXPECT_TRUE(peer.established());
    int64_t nConf = 0;
    Bytes wrapped, clear;
    ASSERT_EQ(sso->GssWrap(1, 0, Bytes{'h', 'i'}, nConf, wrapped).Major, 0u);
    EXPECT_EQ(peer.unwrap(wrapped, clear), "");
    EXPECT_EQ(clear, (Bytes{'h', 'i'}));
    EXPECT_EQ(sso->GssTerm().Major, 0u);
}

}  // namespace
}  // namespace norvex

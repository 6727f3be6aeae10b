/*
 * Answers the four logon and logoff message kinds for a test peer. Each handler checks a message's
 * layout, notes what it saw in the shared LogonRecord, and replies with the scenario's parcels, or
 * with a Failure parcel naming the problem. Token messages come first: the Assign sets the
 * connection's session number, which the Connect request must then repeat. Connect and Logoff
 * messages pass through peerUnwrapMessage() before they are checked. The scenario is shared and
 * constant, so progress of a single connection is kept in its PeerConnection, and the record is
 * guarded by its mutex.
 */
#include "PeerLogon.h"

#include <sstream>

#include "PeerFlavors.h"

namespace norvex::testpeer {

namespace {

// Body size of the Assign Response: 92 zero bytes, then the 16-bit host id.
constexpr size_t ASSIGN_RSP_BODY = 94;

std::string hexOf(const Bytes& aby) {
    static const char* s_pszDigits = "0123456789abcdef";
    std::string s;
    for (uint8_t by : aby) {
        s += s_pszDigits[by >> 4];
        s += s_pszDigits[by & 15];
    }
    return s;
}

std::string textOf(const Bytes& aby) { return std::string(aby.begin(), aby.end()); }

// Takes the record's mutex itself, so a caller must not hold it: std::mutex cannot be locked twice
// by one thread.
void addProblem(LogonRecord& record, const std::string& s) {
    if (s.empty()) return;
    std::lock_guard<std::mutex> lock(record.mutex);
    record.asProblems.push_back(s);
}

// The parse error is tested first, because the fields of a message that did not parse mean
// nothing.
std::string checkRequestHeader(const PeerMessage& m, uint8_t uKind) {
    if (!m.sParseError.empty()) return "malformed message: " + m.sParseError;
    if (m.uVersion != 3) return "header version " + std::to_string(m.uVersion);
    if (m.bWrapped) return "message is wrapped";
    if (m.uClass != 1) return "class " + std::to_string(m.uClass);
    if (m.uKind != uKind) return "kind " + std::to_string(m.uKind);
    if (m.uCharset != 191) return "character set " + std::to_string(m.uCharset);
    return {};
}

// Applied to the regular answers only; the handlers send their Failure replies without delay. Both
// a matching kind and a duration above zero are needed, so the default scenario does not stall.
Reply stalled(const LogonScenario& sc, const PeerMessage& m, Reply r) {
    if (sc.uStallKind == m.uKind && sc.durStall.count() > 0) {
        r.durDelay = sc.durStall;
        r.bDropOnNewMessage = true;
    }
    return r;
}

}  // namespace

Bytes peerAssignResponseParcel(uint16_t uHostID) {
    Bytes aby(ASSIGN_RSP_BODY - 2, 0);
    peerPut16(aby, uHostID);
    return peerParcel(PEER_PCL_ASSIGNRSP, aby);
}

// Four zero bytes, the token length in 16 bits, then the token: a token of 2 bytes makes a body of
// 8. The token must therefore stay below 65536 bytes.
Bytes peerSSOResponseParcel(const Bytes& abyToken) {
    Bytes aby{0, 0, 0, 0};
    peerPut16(aby, uint16_t(abyToken.size()));
    aby.insert(aby.end(), abyToken.begin(), abyToken.end());
    return peerParcel(PEER_PCL_SSORESP, aby);
}

Bytes peerLSNParcel(uint32_t uLogonSequenceNumber) {
    Bytes aby;
    peerPut32(aby, uLogonSequenceNumber);
    return peerParcel(PEER_PCL_LSN, aby);
}

Bytes peerSecurityPolicyParcel(uint8_t uSecurityRequired, uint8_t uConfidentialityRequired,
                               uint32_t uSecurityLevel) {
    Bytes aby{uSecurityRequired, uConfidentialityRequired, 0, 0};
    peerPut32(aby, uSecurityLevel);
    return peerParcel(PEER_PCL_SECURITYPOLICY, aby);
}

std::optional<PeerMessage> peerUnwrapMessage(
    PeerConnection& conn, const PeerMessage& m,
    const std::function<std::optional<Bytes>(PeerConnection&, const Bytes&)>& unwrap) {
    // A message that is not wrapped, or is too short to have a header, comes back as it is; the
    // caller's header check judges it.
    if (!m.bWrapped || m.abyMessage.size() < PEER_HEADER_LENGTH) return m;
    const Bytes abyProtected(m.abyMessage.begin() + 24, m.abyMessage.end());
    // Without an unwrap function the protected bytes are taken as the clear ones. An empty result
    // means refusal, which is different from a present but empty byte string.
    std::optional<Bytes> abyClear = unwrap ? unwrap(conn, abyProtected) : abyProtected;
    if (!abyClear) return std::nullopt;
    Bytes aby(m.abyMessage.begin(), m.abyMessage.begin() + 24);
    aby.insert(aby.end(), abyClear->begin(), abyClear->end());
    if (aby.size() < PEER_HEADER_LENGTH) return std::nullopt;
    // Clears the top bit, so 0x83 becomes 0x03. checkRequestHeader() refuses a message that still
    // parses as wrapped.
    aby[1] &= 0x7F;
    // The clear part can differ in size from the protected one, so the header's length is written
    // anew. It is split over two places, high half in bytes 3 and 4, low half in 8 and 9: a body
    // of 70000 bytes (0x00011170) gives 00 01 and 11 70.
    const uint32_t uBody = uint32_t(aby.size() - PEER_HEADER_LENGTH);
    aby[3] = uint8_t(uBody >> 24);
    aby[4] = uint8_t(uBody >> 16);
    aby[8] = uint8_t(uBody >> 8);
    aby[9] = uint8_t(uBody);
    PeerMessage clear = parsePeerMessage(std::move(aby));
    // The parser was given the message bytes alone, so what is known about the frame is carried
    // over from the received message.
    clear.abyFrameHeader = m.abyFrameHeader;
    clear.bFrameMasked = m.bFrameMasked;
    clear.uFramePayloadLength = m.uFramePayloadLength;
    return clear;
}

std::string checkTokenMessage(const PeerMessage& m, LogonRecord& record, Bytes* pabyToken) {
    const bool bAssign = m.uKind == PEER_KIND_ASSIGN;
    // The kind is compared with itself and so always matches; a kind other than Assign is checked
    // as an SSO message.
    if (std::string s = checkRequestHeader(m, m.uKind); !s.empty()) return s;
    if (m.uRequestNumber != 0) return "request number " + std::to_string(m.uRequestNumber);
    // An Assign message holds the Assign parcel and the SSO Request, an SSO message the SSO
    // Request alone. The count is never zero, which makes back() below valid.
    const size_t uExpected = bAssign ? 2 : 1;
    if (m.parcels.size() != uExpected) return "parcel count " + std::to_string(m.parcels.size());
    if (bAssign) {
        const PeerParcel& a = m.parcels[0];
        if (a.uFlavor != PEER_PCL_ASSIGN || a.abyData != Bytes(32, 0))
            return "first parcel is not an Assign parcel of 32 zero bytes";
    }
    const PeerParcel& p = m.parcels.back();
    if (p.uFlavor != PEER_PCL_SSOREQ) return "flavor " + std::to_string(p.uFlavor);
    if (p.bLongHeader) return "SSO Request parcel with the long header";
    if (p.abyData.size() < 4) return "SSO Request body of " + std::to_string(p.abyData.size());
    if (p.abyData[0] != 0) return "SSO Request byte 0 is " + std::to_string(p.abyData[0]);
    // The body is a zero byte, the step number, the 16-bit token length and the token. A token of
    // 5 bytes needs a body of 9 and a length of 5.
    const size_t uLength = peerGet16(&p.abyData[2]);
    if (uLength != p.abyData.size() - 4)
        return "SSO Request token length " + std::to_string(uLength) + " for " +
               std::to_string(p.abyData.size() - 4) + " bytes";
    if (pabyToken) pabyToken->assign(p.abyData.begin() + 4, p.abyData.end());
    // Reached only when the layout is right, so steps and tokens stay paired by index and a
    // malformed message adds to neither list.
    std::lock_guard<std::mutex> lock(record.mutex);
    record.auSteps.push_back(p.abyData[1]);
    record.aabyClientTokens.emplace_back(p.abyData.begin() + 4, p.abyData.end());
    return {};
}

std::string checkLogonRequest(const PeerMessage& m, uint32_t uSessionNumber,
                              const LogonExpectations& expect) {
    if (std::string s = checkRequestHeader(m, PEER_KIND_CONNECT); !s.empty()) return s;
    if (m.uSessionNumber != uSessionNumber)
        return "session number " + std::to_string(m.uSessionNumber);
    // The parcels must come in exactly this order with none added. This equality is what permits
    // the fixed indices further down, index 3 for the Data parcel included.
    std::vector<uint16_t> auFlavors{PEER_PCL_LOGON, PEER_PCL_SESSOPT, PEER_PCL_CONNECT};
    if (expect.bData) auFlavors.push_back(PEER_PCL_DATA);
    if (expect.bClientAttributes) auFlavors.push_back(PEER_PCL_CLIENTATTRIBUTES);
    std::vector<uint16_t> auGot;
    for (const auto& p : m.parcels) auGot.push_back(p.uFlavor);
    if (auGot != auFlavors) {
        std::ostringstream os;
        os << "parcel flavors";
        for (uint16_t u : auGot) os << ' ' << u;
        return os.str();
    }
    if (textOf(m.parcels[0].abyData) != expect.sCredentials)
        return "credentials differ";  // never print them
    // A server takes any of the modes, and bulk sessions choose their own.
    const uint8_t uMode = m.parcels[1].abyData.empty() ? 0 : m.parcels[1].abyData[0];
    // When any mode will do, the received letter is put into the expected bytes, so it matches
    // itself. Otherwise the letter must be the configured one: with 'D' expected, 'T' fails and
    // the text starts with "Session Options 54".
    const bool bAnyMode = (expect.chTMode == ANY_TRANSACTION_MODE || expect.bAnyConnect) &&
                          (uMode == 'A' || uMode == 'T' || uMode == 'D');
    const Bytes abySessOpt{bAnyMode ? uMode : uint8_t(expect.chTMode), 'N', 'N', 'D', 'E',
                           uint8_t(expect.bCheckWorkload ? '1' : 0),   0,   0,   1,   0};
    if (m.parcels[1].abyData != abySessOpt) return "Session Options " + hexOf(m.parcels[1].abyData);
    // Holds for bAnyConnect too, since onConnect is later given fields read from this parcel.
    if (m.parcels[2].abyData.size() != 24) return "Connect parcel is not 24 bytes";
    // The partition is filled with blanks to 16 bytes ("DBC/SQL" gets 9), then come 4 bytes of
    // logon sequence number, 2 of connect function and 2 zeros: 24 in all.
    Bytes abyConnect(expect.sPartition.begin(), expect.sPartition.end());
    abyConnect.resize(16, ' ');
    peerPut32(abyConnect, expect.uLogonSequenceNumber);
    peerPut16(abyConnect, expect.uConnectFunction);
    peerPut16(abyConnect, 0);
    if (!expect.bAnyConnect && m.parcels[2].abyData != abyConnect)
        return "Connect " + hexOf(m.parcels[2].abyData);
    if (expect.bData) {
        const std::string sData = textOf(m.parcels[3].abyData);
        // Only the ending is compared. The size test comes first, because size() - 7 would wrap
        // around for a shorter text.
        if (sData.size() < 7 || sData.compare(sData.size() - 7, 7, " 01 LSS") != 0)
            return "Data parcel " + sData;
    }
    return {};
}

// The handler holds both shared pointers, so scenario and record live as long as it does.
Handler tokenHandler(std::shared_ptr<const LogonScenario> scenario,
                     std::shared_ptr<LogonRecord> record) {
    return [scenario, record](PeerConnection& conn, const PeerMessage& m) {
        const LogonScenario& sc = *scenario;
        Bytes abyClientToken;
        const std::string sProblem = checkTokenMessage(m, *record, &abyClientToken);
        if (!sProblem.empty()) {
            addProblem(*record, sProblem);
            return Reply::send(conn.response(
                m, {peerFailureParcel(F_FAILURE, 1, 8017, "Logon message layout: " + sProblem)}));
        }
        const bool bAssign = m.uKind == PEER_KIND_ASSIGN;
        // connectHandler() compares the session number of the logon request with this value.
        if (bAssign) conn.uSessionNumber = sc.uSessionNumber;
        // Counts the answered tokens of this connection. A new map entry is an empty text, which
        // std::stoul would reject with an exception, so it is read as 0. The Assign takes server
        // token 0 and the first SSO message token 1; past the end of the list the answer is an
        // empty token.
        const size_t uIndex =
            std::stoul(conn.mapState["token.index"].empty() ? "0" : conn.mapState["token.index"]);
        conn.mapState["token.index"] = std::to_string(uIndex + 1);
        std::vector<Bytes> aabyParcels;
        if (bAssign) aabyParcels.push_back(peerAssignResponseParcel(sc.uHostID));
        const auto& aabyExtra = bAssign ? sc.aabyAssignExtra : sc.aabySSOExtra;
        aabyParcels.insert(aabyParcels.end(), aabyExtra.begin(), aabyExtra.end());
        Bytes abyToken =
            uIndex < sc.aabyServerTokens.size() ? sc.aabyServerTokens[uIndex] : Bytes{};
        // Replaces the listed token. The client token is already in the record here, so a refused
        // one shows up there as well.
        if (sc.answerToken) {
            std::string sMechProblem;
            abyToken = sc.answerToken(conn, abyClientToken, sMechProblem);
            if (!sMechProblem.empty()) {
                addProblem(*record, sMechProblem);
                return Reply::send(
                    conn.response(m, {peerFailureParcel(F_FAILURE, 1, 8017,
                                                        "Logon token refused: " + sMechProblem)}));
            }
        }
        // Leaves out the whole parcel, which differs from sending one with an empty token.
        if (!(bAssign ? sc.bAssignWithoutSSOResponse : sc.bSSOWithoutSSOResponse)) {
            aabyParcels.push_back(peerSSOResponseParcel(abyToken));
        }
        return stalled(sc, m, Reply::send(conn.response(m, aabyParcels)));
    };
}

Handler connectHandler(std::shared_ptr<const LogonScenario> scenario,
                       std::shared_ptr<LogonRecord> record) {
    return [scenario, record](PeerConnection& conn, const PeerMessage& mReceived) {
        const LogonScenario& sc = *scenario;
        const std::optional<PeerMessage> clear = peerUnwrapMessage(conn, mReceived, sc.unwrap);
        // If unwrapping failed, the received message stands in, because the Failure reply still
        // needs a request to answer.
        const PeerMessage& m = clear ? *clear : mReceived;
        {
            // Logons are counted before they are checked, so refused ones count too. The lock ends
            // with this block, since addProblem() below takes it again.
            std::lock_guard<std::mutex> lock(record->mutex);
            record->nLogons++;
            if (!m.parcels.empty()) record->sCredentials = textOf(m.parcels[0].abyData);
        }
        const std::string sProblem = !clear ? std::string("logon request does not unwrap")
                                            : checkLogonRequest(m, conn.uSessionNumber, sc.expect);
        if (!sProblem.empty()) {
            addProblem(*record, sProblem);
            return Reply::send(conn.response(
                m, {peerFailureParcel(F_FAILURE, 1, 8017, "Logon request layout: " + sProblem)}));
        }
        // The session's transaction semantics, for the SQL engine.
        conn.chTransactionMode = char(m.parcels[1].abyData[0]);
        uint32_t uLSNReply = sc.uLogonSequenceNumberReply;
        // Called whenever it is set, and before the session is admitted, so a logon refused here
        // starts no session. It may change uLSNReply, which otherwise keeps the scenario's number.
        if (sc.onConnect) {
            const PeerConnectFields f = peerConnectFields(m.parcels[2].abyData);
            const std::string sRefusal =
                sc.onConnect(conn, f.sPartition, f.uLSN, f.uConnectFunction, uLSNReply);
            if (!sRefusal.empty()) {
                return Reply::send(
                    conn.response(m, {peerFailureParcel(F_FAILURE, 1, 8017, sRefusal)}));
            }
        }
        // The logon is accepted: its session begins, or is refused here.
        if (std::optional<Reply> r = admitSessionOrRefuse(conn, m)) return *r;
        // A copy, because the scenario is constant and serves other logons, while the loop below
        // may rewrite a parcel.
        std::vector<Bytes> aabyParcels = sc.aabyLogonReply;
        if (aabyParcels.empty()) {
            aabyParcels = {peerSuccessParcel(1, 0, 0, 0), peerLSNParcel(uLSNReply),
                           peerSecurityPolicyParcel(0, 0, 1)};
        } else if (sc.onConnect) {
            // A configured reply was built before onConnect chose the number, so its LSN parcels
            // are replaced and the others sent as they are. The size test protects the read of the
            // flavor in the first two bytes.
            for (Bytes& p : aabyParcels) {
                if (p.size() >= 2 && peerGet16(p.data()) == PEER_PCL_LSN)
                    p = peerLSNParcel(uLSNReply);
            }
        }
        return stalled(sc, m, Reply::send(conn.response(m, aabyParcels)));
    };
}

Handler logoffHandler(std::shared_ptr<const LogonScenario> scenario,
                      std::shared_ptr<LogonRecord> record) {
    return [scenario, record](PeerConnection& conn, const PeerMessage& mReceived) {
        const LogonScenario& sc = *scenario;
        {
            // Counts each Logoff that arrives, also one that is refused below.
            std::lock_guard<std::mutex> lock(record->mutex);
            record->nLogoffs++;
        }
        const std::optional<PeerMessage> clear = peerUnwrapMessage(conn, mReceived, sc.unwrap);
        const PeerMessage& m = clear ? *clear : mReceived;
        std::string sProblem =
            clear ? checkRequestHeader(m, PEER_KIND_LOGOFF) : "Logoff does not unwrap";
        // The count is tested before parcels[0] is read, so a message without parcels is reported
        // and not indexed.
        if (sProblem.empty() && (m.parcels.size() != 1 || m.parcels[0].uFlavor != PEER_PCL_LOGOFF ||
                                 !m.parcels[0].abyData.empty()))
            sProblem = "Logoff message without exactly one empty Logoff parcel";
        if (!sProblem.empty()) {
            addProblem(*record, sProblem);
            return Reply::send(conn.response(
                m, {peerFailureParcel(F_FAILURE, 1, 8017, "Logoff layout: " + sProblem)}));
        }
        std::vector<Bytes> aabyParcels = sc.aabyLogoffReply;
        if (aabyParcels.empty()) aabyParcels = {peerSuccessParcel(1, 0, 0, 0)};
        return stalled(sc, m, Reply::send(conn.response(m, aabyParcels)));
    };
}

PeerConnectFields peerConnectFields(const Bytes& abyConnect) {
    PeerConnectFields f;
    // Fields end at byte 22 (16 + 4 + 2); anything shorter gives an empty partition and zeros.
    if (abyConnect.size() < 22) return f;
    // The blanks that fill the 16 bytes are then removed from the end, so "DBC/SQL" and 9 blanks
    // give "DBC/SQL" again, and a field of blanks gives an empty name.
    f.sPartition.assign(abyConnect.begin(), abyConnect.begin() + 16);
    while (!f.sPartition.empty() && f.sPartition.back() == ' ') f.sPartition.pop_back();
    f.uLSN = peerGet32(&abyConnect[16]);
    f.uConnectFunction = peerGet16(&abyConnect[20]);
    return f;
}

// All handlers share one scenario and one record; record must not be null, as they dereference it.
// Assign and SSO use the same handler code, which tells them apart by the message kind.
void installLogon(TestPeer& peer, LogonScenario scenario, std::shared_ptr<LogonRecord> record) {
    auto sc = std::make_shared<const LogonScenario>(std::move(scenario));
    peer.setHandler(PEER_KIND_ASSIGN, tokenHandler(sc, record));
    peer.setHandler(PEER_KIND_SSO, tokenHandler(sc, record));
    peer.setHandler(PEER_KIND_CONNECT, connectHandler(sc, record));
    peer.setHandler(PEER_KIND_LOGOFF, logoffHandler(sc, record));
}

}  // namespace norvex::testpeer

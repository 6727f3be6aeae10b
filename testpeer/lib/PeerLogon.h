// The server's side of the logon and the Logoff: Assign and SSO messages
// carrying security tokens, the logon request (Connect) with the
// credentials, and the Logoff. The peer checks each message against the
// protocol's layout, written here from the server's side, records what it
// saw, and answers with the scenario's parcels: success, Failure or Error
// parcels, a missing SSO Response, or a stall.
//
// Use: installLogon(*peer, scenario, record) sets the handlers of the
// Assign, SSO, Connect and Logoff kinds. A mechanism that produces real
// tokens uses only the Connect and Logoff handlers (connectHandler,
// logoffHandler) and its own token handler.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "PeerProtocol.h"
#include "TestPeer.h"

namespace norvex::testpeer {

inline constexpr uint8_t PEER_KIND_ASSIGN = 1;
inline constexpr uint8_t PEER_KIND_CONNECT = 3;
inline constexpr uint8_t PEER_KIND_LOGOFF = 8;
inline constexpr uint8_t PEER_KIND_SSO = 12;

inline constexpr uint16_t PEER_PCL_DATA = 3;
inline constexpr uint16_t PEER_PCL_LOGON = 36;
inline constexpr uint16_t PEER_PCL_LOGOFF = 37;
inline constexpr uint16_t PEER_PCL_CONNECT = 88;
inline constexpr uint16_t PEER_PCL_LSN = 89;
inline constexpr uint16_t PEER_PCL_ASSIGN = 100;
inline constexpr uint16_t PEER_PCL_ASSIGNRSP = 101;
inline constexpr uint16_t PEER_PCL_SESSOPT = 114;
inline constexpr uint16_t PEER_PCL_SSOREQ = 132;
inline constexpr uint16_t PEER_PCL_SSORESP = 134;
inline constexpr uint16_t PEER_PCL_CLIENTATTRIBUTES = 189;
inline constexpr uint16_t PEER_PCL_SECURITYPOLICY = 206;

// Assign Response parcel (flavor 101): 96 body bytes, the host id at 92.
Bytes peerAssignResponseParcel(uint16_t uHostID);
// SSO Response parcel (flavor 134): 4 bytes, the 16-bit token length, the token.
Bytes peerSSOResponseParcel(const Bytes& abyToken);
Bytes peerLSNParcel(uint32_t uLogonSequenceNumber);
Bytes peerSecurityPolicyParcel(uint8_t uSecurityRequired, uint8_t uConfidentialityRequired,
                               uint32_t uSecurityLevel);

// A LogonExpectations::chTMode that takes any mode a server takes (A, T or D).
inline constexpr char ANY_TRANSACTION_MODE = 0;

// What the client's logon request must carry.
struct LogonExpectations {
    std::string sCredentials;  // the Logon parcel's text
    // Session Options byte 0, or ANY_TRANSACTION_MODE.
    char chTMode = 'D';
    bool bCheckWorkload = true;  // Session Options byte 5 is '1' (the default Config)
    std::string sPartition = "DBC/SQL";
    uint32_t uLogonSequenceNumber = 0;
    uint16_t uConnectFunction = 0;
    // Any partition, logon sequence number and connect function: the
    // scenario's onConnect judges them (bulk sessions).
    bool bAnyConnect = false;
    bool bData = true;              // a Data parcel follows the Connect parcel
    bool bClientAttributes = true;  // a ClientAttributes parcel ends the request
};

struct LogonScenario {
    uint32_t uSessionNumber = 1001;
    uint16_t uHostID = 7;
    // The token of each answer, in order (Assign first); after the last one
    // the peer answers with an empty token.
    std::vector<Bytes> aabyServerTokens = {Bytes{0x5A, 0x01}};
    // When set, answers each client token instead (a real mechanism's server
    // side); a problem text fails the message with a Failure parcel.
    std::function<Bytes(PeerConnection&, const Bytes& abyClientToken, std::string& sProblem)>
        answerToken;
    // Parcels put in front of the SSO Response of the Assign / SSO answers
    // (Failure or Error parcels).
    std::vector<Bytes> aabyAssignExtra;
    std::vector<Bytes> aabySSOExtra;
    // Leave the SSO Response parcel out of the Assign / SSO answers.
    bool bAssignWithoutSSOResponse = false;
    bool bSSOWithoutSSOResponse = false;

    LogonExpectations expect;
    // The logon request travels wrapped on the legacy port: the clear bytes
    // from offset 24 on, from their protected form. None: the protected form
    // is the clear form (a facade that wraps by copying).
    std::function<std::optional<Bytes>(PeerConnection&, const Bytes&)> unwrap;
    // The answer to the logon request; empty: Success, LSN and Security Policy.
    std::vector<Bytes> aabyLogonReply;
    uint32_t uLogonSequenceNumberReply = 4242;
    // With expect.bAnyConnect: the Connect parcel's fields of a logon request
    // that passed the other checks; a refusal text fails the logon, and the
    // logon sequence number to answer is set in uLSNReply.
    std::function<std::string(PeerConnection&, const std::string& sPartition, uint32_t uLSN,
                              uint16_t uConnectFunction, uint32_t& uLSNReply)>
        onConnect;
    // The answer to the Logoff; empty: Success.
    std::vector<Bytes> aabyLogoffReply;

    // Server time before answering messages of this kind (0: no stall).
    uint8_t uStallKind = 0;
    std::chrono::milliseconds durStall{0};
};

// What the peer saw.
struct LogonRecord {
    std::mutex mutex;
    std::vector<std::string> asProblems;  // layout differences, one text each
    std::vector<Bytes> aabyClientTokens;  // the SSO Request tokens, in order
    std::vector<uint8_t> auSteps;         // the SSO Request step numbers
    std::string sCredentials;             // of the last logon request
    size_t nLogons = 0;
    size_t nLogoffs = 0;

    std::vector<std::string> problems() {
        std::lock_guard<std::mutex> lock(mutex);
        return asProblems;
    }
    std::vector<Bytes> clientTokens() {
        std::lock_guard<std::mutex> lock(mutex);
        return aabyClientTokens;
    }
    std::vector<uint8_t> steps() {
        std::lock_guard<std::mutex> lock(mutex);
        return auSteps;
    }
    std::string credentials() {
        std::lock_guard<std::mutex> lock(mutex);
        return sCredentials;
    }
    size_t logons() {
        std::lock_guard<std::mutex> lock(mutex);
        return nLogons;
    }
    size_t logoffs() {
        std::lock_guard<std::mutex> lock(mutex);
        return nLogoffs;
    }
};

// The message with its wrapped part replaced by the clear bytes; the message
// itself when it is not wrapped; none when unwrap refuses it.
std::optional<PeerMessage> peerUnwrapMessage(
    PeerConnection& conn, const PeerMessage& m,
    const std::function<std::optional<Bytes>(PeerConnection&, const Bytes&)>& unwrap);

// Checks an Assign or SSO message and records its token; what differs, or "".
std::string checkTokenMessage(const PeerMessage& m, LogonRecord& record,
                              Bytes* pabyToken = nullptr);
// Checks a logon request against the expectations; what differs, or "".
std::string checkLogonRequest(const PeerMessage& m, uint32_t uSessionNumber,
                              const LogonExpectations& expect);

Handler tokenHandler(std::shared_ptr<const LogonScenario> scenario,
                     std::shared_ptr<LogonRecord> record);
Handler connectHandler(std::shared_ptr<const LogonScenario> scenario,
                       std::shared_ptr<LogonRecord> record);
Handler logoffHandler(std::shared_ptr<const LogonScenario> scenario,
                      std::shared_ptr<LogonRecord> record);

// The four handlers above on their kinds.
void installLogon(TestPeer& peer, LogonScenario scenario, std::shared_ptr<LogonRecord> record);

// The Connect parcel's partition (blanks at the end removed), logon sequence
// number and connect function.
struct PeerConnectFields {
    std::string sPartition;
    uint32_t uLSN = 0;
    uint16_t uConnectFunction = 0;
};
PeerConnectFields peerConnectFields(const Bytes& abyConnect);

}  // namespace norvex::testpeer

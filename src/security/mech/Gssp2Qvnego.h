// The QVNEGO logon mechanism: the server chooses, among the negotiable
// mechanisms (KRB5, LDAP, QV2, set up in this order), the one that carries
// the logon. The client's first token offers each with its own first token;
// the server's negotiation tokens carry its answers to those tokens and, at
// the end, its selection. The selected mechanism's context then finishes the
// exchange and protects messages; QVNEGO hands wrap, unwrap, release and
// delete to it.
//
// States: NEW (first token next) -> SEND_KEYS (server tokens) ->
// SETUP_COMPLETE. A server token in state COMPLETED must name an entry that
// still has its context and leave that context established; INCOMPLETE lets
// the entries' mechanisms answer the server's tokens; REJECT, REQUEST_MIC
// and COMPLETED without a selection fail with QVNEGO_ERR_NO_MECH_SELECTED.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "security/mech/Gssp.h"
#include "security/mech/Gssp2QvnegoLog.h"
#include "security/mech/Gssp2QvnegoTokens.h"

namespace norvex {

inline constexpr uint8_t QVNEGO_CTX_NEW = 0;
inline constexpr uint8_t QVNEGO_CTX_SEND_KEYS = 1;
inline constexpr uint8_t QVNEGO_CTX_COMPUTE_KEY = 2;  // not used
inline constexpr uint8_t QVNEGO_CTX_VERIFY_KEY = 3;   // not used
inline constexpr uint8_t QVNEGO_CTX_SETUP_COMPLETE = 4;

// What the negotiation reads of its surroundings: the machine's host name
// (none when it cannot be had), the clocks, and the maker of the negotiable
// mechanisms' contexts (newSecContext). Tests replace them to pin the log's
// lines and to script a mechanism.
struct qvnegoEnvironment {
    std::function<QvgssStatus(QvgssLogger&, std::string_view, std::unique_ptr<gssp>&)> newContext;
    std::function<std::optional<std::string>()> hostName;
    std::function<std::chrono::system_clock::time_point()> wallClock;
    std::function<std::chrono::steady_clock::time_point()> monotonicClock;
};
qvnegoEnvironment defaultQvnegoEnvironment();

class qvnegoSecContext final : public gssp {
  public:
    explicit qvnegoSecContext(QvgssLogger& logger,
                              qvnegoEnvironment env = defaultQvnegoEnvironment());

    QvgssStatus gsspAcquireCred(std::string_view userLgnMechName, int64_t credUsage,
                                std::string_view desiredName, uint32_t& timeRec) override;
    QvgssStatus gsspConfigure() override;
    QvgssStatus gsspDeleteContext() override;
    const mechanismInfo* gsspGetMechInfo() override { return m_mechInfo; }
    QvgssStatus gsspInitSecContext(std::string_view targetName, std::span<const uint8_t> in,
                                   uint32_t& retFlags, uint32_t& timeRec, bool& needTrailer,
                                   std::vector<uint8_t>& out) override;
    bool gsspIsEstablished() override;
    QvgssStatus gsspReleaseCred() override;
    QvgssStatus gsspUnwrap(std::span<const uint8_t> in, int64_t& confState, uint32_t& qopState,
                           std::vector<uint8_t>& out) override;
    QvgssStatus gsspWrap(int64_t confReqFlag, uint32_t qopReq, std::span<const uint8_t> in,
                         int64_t& confState, std::vector<uint8_t>& out) override;

    // "qvNegoSecContext:0x..."
    std::string String() const;

    // The authentication identity, user and profile of the desired name.
    void qvnegoIntProcessNames(std::string_view desiredName);
    // The set-up before the first token: log header, negotiable mechanisms,
    // single-sign-on rule.
    QvgssStatus qvnegoIntInitializeData();
    QvgssStatus initMechData();
    void rejectNonSSOmechs();

    const mechanismInfo* m_mechInfo;
    QvgssLogger& m_logger;
    qvnegoEnvironment m_env;
    confInteg m_cI;  // only protReady is used
    int m_nTokenNumber = 0;
    uint8_t m_completionStatus = QVNEGO_CTX_NEW;
    std::vector<std::string> m_asMechanisms;
    std::shared_ptr<negTokenInit> m_initToken;
    int m_nNegState = NEG_STATE_INCOMPLETE;
    int m_nNegStateFromPeer = NEG_STATE_INCOMPLETE;
    bool m_bIsPolicyApplied = false;
    std::shared_ptr<negMechHashTable> m_initMechHT;
    std::shared_ptr<negMechHashTable> m_respMechHT;
    std::string m_sAuthID;
    std::string m_sProfileID;
    std::string m_sUserID;
    bool m_bIsSSO = false;
    std::shared_ptr<gssp> m_selectedCtx;
    qvatCred m_qvnegoCred;
    std::chrono::steady_clock::time_point m_startTime;
    std::string m_logBuffer;
    int m_nInitCall = 1;
    int m_nRecordNumber = 0;
    std::string m_sVersion;
    qvnegoLogRecord m_logRecord;

  private:
    QvgssStatus firstToken(std::string_view targetName, std::span<const uint8_t> in,
                           std::vector<uint8_t>& out);
    QvgssStatus buildInitToken(std::string_view targetName, std::span<const uint8_t> in);
    QvgssStatus serverToken(std::string_view targetName, std::span<const uint8_t> in,
                            std::vector<uint8_t>& out);
    QvgssStatus completed(std::string_view targetName, const negTokenResp& resp,
                          std::vector<uint8_t>& out);
    void formRespMechHT(std::string_view targetName);
    std::vector<uint8_t> responseToken();
    // One record for the entry (or none); every record but the completion
    // record is also written as a debug line.
    void writeRecord(const negMech* pEntry, const char* pszText, bool bDebugLine = true);
    void debugLog(const std::string& s);
};

std::unique_ptr<gssp> newQvnegoMech(QvgssLogger& logger);

}  // namespace norvex

// The part of a database session's record that the message exchange, parcel
// processing, the Config handshake, ClientAttributes and the transport need:
// the socket (which keeps its frame state), sequence numbers, the security facade and levels,
// parameters, the server's configuration records, certificate status and
// connect counters; with the error makers and the security logger.
//
// The session layer's connection (exchange/WireSession.h) derives from
// it and adds what only requests, results and bulk work use. Code below the
// session layer takes WireSession&.
//
// One thread at a time uses a session; only a cancel of a waiting exchange
// reaches it from another thread, and it moves the socket's deadlines.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/ErrorUtil.h"
#include "base/Format.h"
#include "base/Log.h"
#include "security/facade/Norvexsso.h"
#include "security/facade/QvgssLogger.h"
#include "wire/DriverErrorCodes.h"
#include "wire/params/ConParams.h"

namespace norvex {

class Socket;      // the connected TCP or TLS socket (transport layer)
struct config;     // the server's Config Response
struct gtwConfig;  // the gateway's configuration

class WireSession : public QvgssLogger {
  public:
    // A record with the starting values: a new identifier from the process
    // counter, these parameters, auto-commit on, no socket,
    // no security facade (the logon creates it with this record as logger).
    explicit WireSession(ConParams params);
    ~WireSession() override;

    WireSession(const WireSession&) = delete;
    WireSession& operator=(const WireSession&) = delete;

    // The stored Config record, or the empty one before the handshake.
    const config& configOrEmpty() const;

    // ---- Fields, in declaration order ----
    std::string m_sConnectionID;
    ConParams m_params;
    std::vector<uint32_t> m_auPorts;
    // Null until the Config handshake stores a record: readers take null as
    // the empty record.
    std::shared_ptr<config> m_config;
    std::shared_ptr<gtwConfig> m_gtwConfig;
    // Absent before connecting and after closing. A cancel of a running
    // exchange moves its deadlines.
    std::shared_ptr<Socket> m_socket;  // with its WebSocket frame state
    std::string m_sCertStatus;
    std::string m_sConnectedHostName;
    bool m_bBrowserAuth = false;
    std::unique_ptr<Norvexsso> m_pSecurity;
    uint64_t m_uCryptoNonce = 0;
    uint32_t m_uSessionNumber = 0;
    uint16_t m_uHostID = 0;
    uint32_t m_uCurrentRequestNumber = 0;
    uint32_t m_uLogonSequenceNumber = 0;
    bool m_bLoggedOn = false;
    bool m_bInTransaction = false;
    bool m_bRNPActive = false;
    bool m_bRedriveActive = false;
    int64_t m_nConnectAttempts = 0;
    int64_t m_nConnectFailures = 0;
    std::chrono::nanoseconds m_durConnectTime{0};
    std::chrono::nanoseconds m_durConnectTotalTime{0};
    uint8_t m_uSecurityRequired = 0;
    uint8_t m_uConfidentialityRequired = 0;
    uint32_t m_uSecurityLevel = 0;

    // "%v con=%p sess=%v": version text, this record's address, session number.
    std::string String() const;

    // ---- Log-mask tests (bits 1, 2, 4, 8 of the log parameter) ----
    bool HasTraceLog() const override { return m_params.hasTraceLog(); }
    bool HasDebugLog() const override { return m_params.hasDebugLog(); }
    bool hasDumpLog() const { return m_params.hasDumpLog(); }
    bool hasTimingLog() const { return m_params.hasTimingLog(); }

    // ---- QvgssLogger: the security package's lines, tagged "NORVAGSS" ----
    void DebugLog(std::string_view s, SrcPos pos = {__builtin_FILE(), __builtin_LINE()}) override;
    bool HasTimingLog() const override { return m_params.hasTimingLog(); }
    void TimingLog(std::string_view s, SrcPos pos = {__builtin_FILE(), __builtin_LINE()}) override;
    void TraceLog(std::string_view s, SrcPos pos = {__builtin_FILE(), __builtin_LINE()}) override;

    // ---- Error makers ----
    // Driver errors are of kind Driver, except 503 (LostConnection), 530
    // (Cancelled) and 531 (Deadline); database errors of kind Database.
    // "[Version %v] [Session %v] [Norvex SQL Driver] %v"
    template <class... A>
    Error makeDriverError(const Error& errCause, std::string_view sFormat, const A&... args) const {
        return makeDriverErrorMsg(errCause, Sprintf(sFormat, args...));
    }
    // "[Version %v] [Session %v] [Norvex SQL Driver] [Error %v] %v"
    template <class... A>
    Error makeDriverErrorCode(const Error& errCause, int nErrorCode, std::string_view sFormat,
                              const A&... args) const {
        return makeDriverErrorCodeMsg(errCause, nErrorCode, Sprintf(sFormat, args...));
    }
    // The database's error from a whole Failure or Error parcel, header
    // included: "[Version %v] [Session %v] [Norvex Database] [Error %v] %v".
    // Never reads past the parcel: a short body gives code 0 and an empty
    // message, and the message is cut to the bytes present.
    Error makeChainedDatabaseError(const Error& errCause, std::span<const uint8_t> abyParcel) const;
    // 530 when the request context was cancelled, 531 when its deadline
    // passed (the longer text when an Abort was sent), told by errContext's
    // kind; none otherwise.
    Error makeInterruptError(const Error& errContext, bool bAbortSent) const;
    // The same error with errCause as its cause instead of the context's
    // error (an Abort whose reply never came: the lost connection).
    Error makeInterruptErrorCausedBy(const Error& errContext, bool bAbortSent,
                                     const Error& errCause) const;

    // Messages already formatted.
    Error makeDriverErrorMsg(const Error& errCause, std::string_view sMessage) const;
    Error makeDriverErrorCodeMsg(const Error& errCause, int nErrorCode,
                                 std::string_view sMessage) const;

    // ---- Encrypted password files ----
    // Replaces an ENCRYPTED_PASSWORD(file:KEY,file:PASS) reference in sInput
    // by the deciphered password; text without a reference passes unchanged.
    // With bMatchEntireString the reference must be the whole input.
    Result<std::string> DecryptPass(std::string_view sInput, bool bMatchEntireString) const;
    Result<std::map<std::string, std::string>> loadPropertiesFile(
        const std::string& sFileName) const;

    // ---- Message exchange and parcel processing (wire) ----
    // Free functions taking WireSession&: exchange/NetworkIO.h (building
    // messages, the exchange, closing, the asynchronous abort) and
    // exchange/ParcelProcessing.h (Success, Failure, Error, statement-status,
    // logon-sequence-number and security-policy parcels).

    // ---- Config handshake (config) ----
};

// The code in the first "[Error N]" of an error's text; 0 when there is none
// or it does not fit a signed 64-bit integer.
int64_t getErrorCode(const Error& errInput);

}  // namespace norvex

// A request with a connection, as the escape translator sees it: every fact
// is a plain field that a test sets, and errors keep only their message.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "session/escape/EscapeTarget.h"
#include "wire/TransactionSemantics.h"

namespace norvex::testing {

// Tests set the public fields before translating an escape and can read them again afterwards,
// since setConnAutoCommit and takeOverFileExporter write to the same fields that the getters
// return.
class StandInRequest : public EscapeTarget {
  public:
    // Connection parameters.
    std::string sPartition;
    uint64_t uLogMask = 0;
    bool bGovern = false;
    std::string sHost = "db.example";
    // Used only by ansiSemantics, together with sDefaultTransactionSemantics; a test that changes
    // one should consider the other.
    std::string sTMode = "DEFAULT";
    // Config Response and gateway configuration.
    uint16_t uAMPCount = 4;
    std::string sDatabaseVersion = "17.20.03.11";
    // Not derived from sDatabaseVersion: 172003 matches the 17.20.03 of that text only because
    // both are set so. A test for another release must change both.
    uint32_t uDatabaseVersionNumber = 172003;
    uint8_t uAGKRSupport = 1;
    uint8_t uCheckWorkloadSupport = 0;
    uint8_t uQVWMFailFastSupport = 0;
    std::string sDefaultTransactionSemantics = "T";
    std::string sConfigJSON = R"({"SessionNumber":0})";
    std::string sGatewayJSON = R"({"NegoMech":0})";
    // Connection state.
    bool bAutoCommit = true;
    uint32_t uSessionNumber = 1234;
    uint32_t uLogonSequenceNumber = 77;
    uint16_t uHostID = 9;
    std::string sConnectionID = "1a";
    int64_t nConnectAttempts = 2;
    bool bRNPActive = false;
    bool bRedriveActive = false;
    std::string sConnectedHostName = "dbcop1.example";
    int64_t nParaExportReqMsgLen = 0;
    // An empty optional makes the getter report no address at all, which differs from an empty
    // string.
    std::optional<std::string> sLocalAddress = "10.0.0.5:51000";
    std::optional<std::string> sRemoteAddress = "[fe80::1]:1025";
    std::string sProgramName = "/usr/bin/app";
    // Kept per request text.
    std::map<std::string, std::vector<std::string>> mapErrors;
    // A text without an entry and an entry holding no number give the caller the same empty
    // result.
    std::map<std::string, std::optional<uint32_t>> mapManagerLSN;  // none: not connected
    std::map<std::string, std::vector<std::string>> mapManagerWarnings;
    // Request texts with a bulk-export manager (true) or another entry (false).
    std::map<std::string, bool> mapExportManagers;
    // Becomes true through a successful takeover of an entry marked true; nothing here sets it
    // back, so a test that reuses the object must do so itself.
    bool bHasFileExporter = false;
    std::string sTakenOverFrom;

    SessionRole paramSessionRole() const override { return sessionRoleOf(sPartition, 0); }
    uint64_t paramLogMask() const override { return uLogMask; }
    bool paramGovern() const override { return bGovern; }
    std::string paramHost() const override { return sHost; }
    uint16_t configAMPCount() const override { return uAMPCount; }
    std::string configDatabaseVersion() const override { return sDatabaseVersion; }
    uint32_t configDatabaseVersionNumber() const override { return uDatabaseVersionNumber; }
    uint8_t configAGKRSupport() const override { return uAGKRSupport; }
    uint8_t configCheckWorkloadSupport() const override { return uCheckWorkloadSupport; }
    uint8_t configQVWMFailFastSupport() const override { return uQVWMFailFastSupport; }
    std::string configResponseJSON() const override { return sConfigJSON; }
    std::string gatewayConfigJSON() const override { return sGatewayJSON; }
    // Runs the driver's own rule instead of a canned answer, on fresh parameter and config objects
    // in which only the two relevant fields are set. The namespace qualifier is required, because
    // this member hides the free function of the same name.
    bool ansiSemantics() const override {
        ConParams params;
        params.M_sTMode = sTMode;
        config cfg;
        cfg.M_sDefaultTransactionSemantics = sDefaultTransactionSemantics;
        return norvex::ansiSemantics(params, cfg);
    }
    bool connAutoCommit() const override { return bAutoCommit; }
    void setConnAutoCommit(bool b) override { bAutoCommit = b; }
    uint32_t connSessionNumber() const override { return uSessionNumber; }
    uint32_t connLogonSequenceNumber() const override { return uLogonSequenceNumber; }
    uint16_t connHostID() const override { return uHostID; }
    std::string connConnectionID() const override { return sConnectionID; }
    int64_t connConnectAttempts() const override { return nConnectAttempts; }
    bool connRNPActive() const override { return bRNPActive; }
    bool connRedriveActive() const override { return bRedriveActive; }
    std::string connConnectedHostName() const override { return sConnectedHostName; }
    int64_t connParaExportReqMsgLen() const override { return nParaExportReqMsgLen; }
    std::optional<std::string> socketLocalAddress() const override { return sLocalAddress; }
    std::optional<std::string> socketRemoteAddress() const override { return sRemoteAddress; }
    std::string programName() const override { return sProgramName; }
    // Looks up with find, since operator[] would insert an entry and cannot be called on a map in
    // a const method. The text must match the key exactly.
    std::vector<std::string> requestErrors(const std::string& s) const override {
        auto it = mapErrors.find(s);
        return it == mapErrors.end() ? std::vector<std::string>{} : it->second;
    }
    std::optional<uint32_t> managerLogonSequenceNumber(const std::string& s) const override {
        auto it = mapManagerLSN.find(s);
        return it == mapManagerLSN.end() ? std::nullopt : it->second;
    }
    std::vector<std::string> managerWarnings(const std::string& s) const override {
        auto it = mapManagerWarnings.find(s);
        return it == mapManagerWarnings.end() ? std::vector<std::string>{} : it->second;
    }
    bool hasFileExporter() const override { return bHasFileExporter; }
    // Three outcomes: an unknown text returns false and changes nothing, an entry marked false
    // returns true and still changes nothing, and an entry marked true returns true and records
    // the takeover. The manager pointer is ignored, so a test may pass null.
    bool takeOverFileExporter(const std::string& s, paraExportManager*) override {
        auto it = mapExportManagers.find(s);
        if (it == mapExportManagers.end()) return false;
        if (it->second) {
            bHasFileExporter = true;
            // Also written to the inherited options, so code that reads the exporter type there
            // agrees with hasFileExporter.
            m_options.m_nFileExporterType = 1;
            sTakenOverFrom = s;
        }
        return true;
    }
    Error driverError(const Error& errCause, const std::string& sMessage) const override {
        return Error::fromText("[Norvex SQL Driver] " + sMessage + causeText(errCause));
    }
    // With no cause, code 5 and message "bad" give "[Norvex SQL Driver] [Error 5] bad".
    Error driverErrorCode(const Error& errCause, int nCode,
                          const std::string& sMessage) const override {
        return Error::fromText("[Norvex SQL Driver] [Error " + std::to_string(nCode) + "] " +
                               sMessage + causeText(errCause));
    }

  private:
    // An Error that tests false adds nothing, so a message without a cause ends with its own text.
    // Otherwise the cause's full text follows on a new line, including any causes already chained
    // in it.
    static std::string causeText(const Error& e) { return e ? "\nCaused by " + e.text() : ""; }
};

// Must stay identical to the prefix literal in driverError and driverErrorCode, trailing blank
// included, or expected texts built from it stop matching.
inline constexpr const char* DRV = "[Norvex SQL Driver] ";

}  // namespace norvex::testing

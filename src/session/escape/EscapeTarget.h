// The request as the escape translator sees it.
//
// The rows object derives from EscapeTarget: its one record of options holds
// the per-request settings that the driver escape functions write, and the
// virtual functions reach the connection, its parameters and the bulk
// managers it keeps. The translator knows nothing else of either.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/ErrorUtil.h"
#include "session/escape/EscapeParameterMetadata.h"
#include "wire/params/ConParams.h"

namespace norvex {

// The settings of one request that the driver escape functions write
// (starting values as a fresh request has them); the rows object fills them
// from the connection parameters before the translation.
struct requestOptions {
    bool m_bFakeResultSets = false;  // parameter fake_result_sets
    bool m_bSendRunStartupParcel = false;
    bool m_bColumnName = false;      // parameter column_name
    bool m_bPOSIXlt = false;         // parameter posixlt
    uint32_t m_uRequestTimeout = 0;  // seconds; parameter request_timeout
    uint8_t m_byRPO = 'B';           // bytes of the Options parcel
    uint8_t m_byLOBSelect = 'I';
    uint8_t m_byCLOBTranslate = 'L';
    uint8_t m_byAGKR = 0;
    bool m_bFailFast = false;
    bool m_bUntrusted = false;
    bool m_bUseLOB = false;
    bool m_bWantSIP = false;
    bool m_bSendSIP = false;
    std::map<int64_t, escParamDataTypeMetadata> m_mapParameterDataTypes;  // by parameter number
    uint32_t m_uErrorQueryCount = 0;     // parameter error_query_count
    uint32_t m_uErrorQueryInterval = 0;  // milliseconds; parameter error_query_interval
    std::string m_sErrorTable1Suffix;
    std::string m_sErrorTable2Suffix;
    std::string m_sErrorTableDatabase;
    bool m_bManageErrorTables = false;
    bool m_bGetErrors = false;
    bool m_bGetWarnings = false;
    bool m_bLSN = false;
    uint32_t m_uSessions = 0;  // parameter sessions
    bool m_bRequireParaLoad = false;
    bool m_bTryParaLoad = false;
    bool m_bRequireParaExport = false;
    bool m_bTryParaExport = false;
    bool m_bReceiveOnly = false;
    bool m_bSendOnly = false;
    std::string m_sCSVPathName;
    std::string m_sExportPathName;
    int m_nFileExporterType = 0;          // 1 = CSV
    std::string m_sFieldSeparator = ",";  // parameter field_sep
    std::string m_sFieldQuote = "\"";     // parameter field_quote
    bool m_bIsGoverned = false;           // parameter govern
    bool m_bNorvexValues = false;         // parameter norvex_values
    bool m_bNoExecute = false;            // nothing is sent; m_sNativeSQL is the result
    bool m_bCommitRequest = false;        // the connection's autocommit mode
    bool m_bBypassTxCommands = false;

    // The translated request text.
    std::string m_sNativeSQL;
};

// A bulk export, known here only as what a request may come with.
class paraExportManager;

class EscapeTarget {
  public:
    virtual ~EscapeTarget() = default;

    // The settings of this request; the rows object owns them.
    requestOptions m_options;

    // ---- Connection parameters
    virtual SessionRole paramSessionRole() const = 0;  // partition, connect_function
    virtual uint64_t paramLogMask() const = 0;         // log
    virtual bool paramGovern() const = 0;              // govern
    virtual std::string paramHost() const = 0;         // host

    // ---- The server's Config Response and the gateway configuration
    virtual uint16_t configAMPCount() const = 0;
    virtual std::string configDatabaseVersion() const = 0;
    virtual uint32_t configDatabaseVersionNumber() const = 0;  // 15.10 gives 151000
    virtual uint8_t configAGKRSupport() const = 0;
    virtual uint8_t configCheckWorkloadSupport() const = 0;
    virtual uint8_t configQVWMFailFastSupport() const = 0;
    virtual std::string configResponseJSON() const = 0;  // empty when it cannot be encoded
    virtual std::string gatewayConfigJSON() const = 0;   // empty when it cannot be encoded

    // ---- The connection
    // Whether the session has ANSI transaction semantics (tmode and the
    // Config Response decide: ansiSemantics in wire/).
    virtual bool ansiSemantics() const = 0;
    virtual bool connAutoCommit() const = 0;
    virtual void setConnAutoCommit(bool bAutoCommit) = 0;  // outlives the request
    virtual uint32_t connSessionNumber() const = 0;
    virtual uint32_t connLogonSequenceNumber() const = 0;
    virtual uint16_t connHostID() const = 0;
    virtual std::string connConnectionID() const = 0;
    virtual int64_t connConnectAttempts() const = 0;
    virtual bool connRNPActive() const = 0;
    virtual bool connRedriveActive() const = 0;
    virtual std::string connConnectedHostName() const = 0;
    // Length of the raw-byte tail of bulk-export request texts.
    virtual int64_t connParaExportReqMsgLen() const = 0;
    // The socket's addresses as "host:port"; none when there is no socket.
    virtual std::optional<std::string> socketLocalAddress() const = 0;
    virtual std::optional<std::string> socketRemoteAddress() const = 0;
    // Path of the running program, "-" when it cannot be found.
    virtual std::string programName() const = 0;

    // ---- State kept by the connection per request text
    // The errors kept for the request text (empty when none).
    virtual std::vector<std::string> requestErrors(const std::string& sRequest) const = 0;
    // The logon sequence number of the control session of the bulk manager
    // kept for the request text; none without such a manager or when it is
    // not connected.
    virtual std::optional<uint32_t> managerLogonSequenceNumber(
        const std::string& sRequest) const = 0;
    // The warnings of the bulk manager kept for the request text.
    virtual std::vector<std::string> managerWarnings(const std::string& sRequest) const = 0;
    virtual bool hasFileExporter() const = 0;
    // Takes over the file exporter (and its kind into m_nFileExporterType) of
    // a bulk export: pServedExport, the export the request serves when it
    // came with one (an export session's request, whatever text it names),
    // else the bulk-export manager the connection keeps for the request
    // text; false when it keeps nothing for it, true (and nothing done) when
    // the entry is not a bulk-export manager.
    virtual bool takeOverFileExporter(const std::string& sRequest,
                                      paraExportManager* pServedExport) = 0;

    // ---- Errors with the connection's prefixes (cause may be empty)
    virtual Error driverError(const Error& errCause, const std::string& sMessage) const = 0;
    virtual Error driverErrorCode(const Error& errCause, int nCode,
                                  const std::string& sMessage) const = 0;
};

}  // namespace norvex

// Connection parameters: the JSON text of one connection turned into a
// record that stays unchanged for the connection's life.
//
// Every JSON value is a string ("dbs_port":"1025", "cop":"false"); null keeps
// the default. Keys match exactly or, failing that, ignoring letter case. One
// table of parameters (ConParams.cpp) drives parsing, defaults, the delegated
// map and log redaction.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/ErrorUtil.h"
#include "base/Log.h"
#include "wire/params/ParsedURL.h"

namespace norvex {

// SSL mode levels, from sslmode.
inline constexpr int LEVEL_DISABLE = 1;
inline constexpr int LEVEL_ALLOW = 2;
inline constexpr int LEVEL_PREFER = 3;
inline constexpr int LEVEL_REQUIRE = 4;
inline constexpr int LEVEL_VERIFY_CA = 5;
inline constexpr int LEVEL_VERIFY_FULL = 6;

// Key to text, as child sessions receive and write back the parameters.
using ConParamsMap = std::map<std::string, std::string>;

// What a session is for, decided once from its partition and connect
// function; code branches on it, the partition text serves the Connect parcel
// and log lines only.
enum class SessionRole : uint8_t {
    Application,  // an ordinary session
    Control,      // a bulk manager's own SQL session (connect_function 1 or 2)
    Load,         // a bulk-load session: partition "PARALOAD", any letter case
    Export,       // a bulk-export session: partition "EXPORT", any letter case
};

// The role of a session with these parameters.
SessionRole sessionRoleOf(std::string_view sPartition, uint16_t uConnectFunction);

// The logon mechanism, from logmech; code branches on it, the text serves
// the security facade, child sessions' parameters and log lines.
enum class LogonMech : uint8_t { Browser, Jwt, Krb5, Ldap, None, Qv2, Qvnego };

// The logmech text of a mechanism ("BROWSER", "JWT", ...).
std::string_view logonMechName(LogonMech mech);

struct ConParams {
    std::string M_sAccount;
    std::string M_sBrowser;
    int32_t M_nBrowserTabTimeout = 5;
    uint32_t M_uBrowserTimeout = 180;
    std::string M_sClientExtra;
    std::string M_sClientKind;
    std::string M_sClientOsName;
    std::string M_sClientStack;
    std::string M_sClientVmName;
    bool M_bColumnName = false;
    uint32_t M_uLCCIntervalMs = 1000;
    uint32_t M_uLCCLimit = 3;
    uint32_t M_uConnectFailureTTL = 0;
    uint16_t M_uConnectFunction = 0;
    uint32_t M_uConnectTimeoutMs = 10000;
    bool M_bCop = true;
    bool M_bCopLast = false;
    std::string M_sDatabase;
    uint32_t M_uDbsPort = 1025;
    bool M_bEncryptData = false;
    uint32_t M_uErrorQueryCount = 21;
    uint32_t M_uErrorQueryInterval = 500;
    std::string M_sErrorTable1Suffix = "_ERR_1";
    std::string M_sErrorTable2Suffix = "_ERR_2";
    std::string M_sErrorTableDatabase;
    bool M_bFakeResultSets = false;
    std::string M_sFieldQuote = "\"";
    std::string M_sFieldSeparator = ",";
    bool M_bGovern = true;
    std::string M_sHostName;
    std::string M_sHTTPProxy;
    std::string M_sHTTPProxyPassword;
    std::string M_sHTTPProxyUser;
    uint32_t M_uHTTPSPort = 443;
    std::string M_sHTTPSProxy;
    std::string M_sHTTPSProxyPassword;
    std::string M_sHTTPSProxyUser;
    bool M_bImmediate = true;
    bool M_bLOBSupport = true;
    uint64_t M_uLog = 0;
    std::string M_sLogData;
    std::string M_sLogMech = "QV2";
    uint32_t M_uLogonSequenceNumber = 0;
    uint32_t M_uLogonTimeout = 0;
    bool M_bManageErrorTables = true;
    uint32_t M_uMaxMessageBodySize = 2097000;
    std::string M_sOIDCScope;
    std::string M_sOIDCToken = "access_token";
    std::string M_sPartition = "DBC/SQL";
    std::string M_sPassword;
    bool M_bPOSIXlt = false;
    std::string M_sProxyBypassHosts;
    uint32_t M_uRequestTimeout = 0;
    bool M_bRunStartup = false;
    uint32_t M_uSessions = 0;
    bool M_bSIPSupport = true;
    bool M_bSaveSPL = true;
    std::string M_sSSLCAFile;
    std::string M_sSSLCAPath;
    std::string M_sSSLCipher;
    std::string M_sSSLCRC = "ALLOW";
    bool M_bSSLCRL = true;
    std::string M_sSSLMode = "PREFER";
    bool M_bSSLOCSP = true;
    std::string M_sSSLProtocol = "TLSv1.2";
    bool M_bNorvexValues = false;
    std::string M_sTMode = "DEFAULT";
    std::string M_sUserName;

    // Derived while parsing.
    SessionRole m_sessionRole = SessionRole::Application;
    LogonMech m_logonMech = LogonMech::Qv2;
    bool m_bSSLCRCSoftFail = false;
    int m_nSSLModeLevel = 0;
    std::vector<uint16_t> m_auTLSCiphers;  // empty: the TLS library's own choice
    uint16_t m_uTLSVersion = 0;
    std::optional<ParsedURL> m_urlHTTPProxy;
    std::optional<ParsedURL> m_urlHTTPSProxy;

    bool isLoadSession() const { return m_sessionRole == SessionRole::Load; }
    bool isExportSession() const { return m_sessionRole == SessionRole::Export; }

    // Changes the logon mechanism, its logmech text with it.
    void setLogonMech(LogonMech mech);

    bool hasTraceLog() const { return (M_uLog & LOG_TRACE) != 0; }
    bool hasDebugLog() const { return (M_uLog & LOG_DEBUG) != 0; }
    bool hasDumpLog() const { return (M_uLog & LOG_DUMP) != 0; }
    bool hasTimingLog() const { return (M_uLog & LOG_TIMING) != 0; }

    // The parameters that another session of the same user inherits (the keys
    // of CONPARAMS_DELEGATED_KEYS), as stored: secrets and encrypted-password
    // references included, so never log this map.
    ConParamsMap getDelegatedConParams() const;

    // Every parameter as "key=value" in table order, secrets masked: the only
    // form in which parameters appear in log lines.
    std::string redactedString() const;
};

// The keys that child sessions (bulk sessions, the browser logon's temporary
// connection) inherit. The one list: bulk and browser code use it too.
extern const std::span<const std::string_view> CONPARAMS_DELEGATED_KEYS;

// Parses the JSON connection parameters: defaults, the first JSON value of
// the text, then the checks and derived fields. Errors carry no prefix.
Result<ConParams> ParseConParams(std::string_view sConParams);

// Every parameter at its default. Never destroyed; built at start-up.
const ConParams& defaultConParams();

// The JSON object of strings that ParseConParams reads back (written by a
// JSON writer, so any text stays one value).
std::string conParamsMapToJSON(const ConParamsMap& map);

// A proxy parameter as an http URL with a port and nothing else; none when
// sURL is empty.
Result<std::optional<ParsedURL>> parseConParamURL(std::string_view sName, std::string_view sURL);

// Exactly one character, not CR or LF, a Unicode scalar value other than U+FFFD.
bool validFieldDelimiter(std::string_view s);

}  // namespace norvex

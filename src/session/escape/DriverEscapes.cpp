#include "session/escape/DriverEscapes.h"

#include <limits>
#include <string>

#include "base/Log.h"
#include "base/Util.h"
#include "base/Version.h"
#include "exchange/Socket.h"
#include "session/escape/EscapeParameterMetadata.h"
#include "session/escape/EscapeText.h"
#include "session/escape/FieldDelimiter.h"

namespace norvex {

namespace {

using Call = escBlockCall;

std::string boolText(bool b) { return b ? "true" : "false"; }

// Entries that only set a flag of the request.
template <bool requestOptions::*pm, bool bValue>
std::string setFlag(EscapeTarget& rows, const Call&, Error&) {
    rows.m_options.*pm = bValue;
    return {};
}

// Entries that copy their argument into a text setting.
template <std::string requestOptions::*pm>
std::string setText(EscapeTarget& rows, const Call& c, Error&) {
    rows.m_options.*pm = c.asArg[0];
    return {};
}

std::string escAMP_COUNT(EscapeTarget& rows, const Call&, Error&) {
    return std::to_string(rows.configAMPCount());
}

template <bool bValue>
std::string escSetAutoCommit(EscapeTarget& rows, const Call&, Error&) {
    rows.setConnAutoCommit(bValue);
    return {};
}

std::string escAUTOCOMMIT(EscapeTarget& rows, const Call&, Error&) {
    return boolText(rows.connAutoCommit());
}

std::string escDATABASE_VERSION(EscapeTarget& rows, const Call&, Error&) {
    return rows.configDatabaseVersion();
}

std::string escDRIVER_VERSION(EscapeTarget&, const Call&, Error&) { return G_sVersionNumber.get(); }

std::string escGETLOGLEVEL(EscapeTarget& rows, const Call&, Error&) {
    return std::to_string(rows.paramLogMask());
}

std::string escRUNTIME(EscapeTarget&, const Call&, Error&) { return G_sRuntimeVersion(); }

std::string escPROGRAM_NAME(EscapeTarget& rows, const Call&, Error&) { return rows.programName(); }

std::string escSESSION_NUMBER(EscapeTarget& rows, const Call&, Error&) {
    return std::to_string(rows.connSessionNumber());
}

// NORVEX_ERROR_QUERY_COUNT and the other entries with a decimal argument.
template <class T, T requestOptions::*pm>
std::string setNumber(EscapeTarget& rows, const Call& c, Error& err, std::string_view sName) {
    Error errParse;
    uint64_t u = 0;
    if constexpr (sizeof(T) == 4) {
        const ParsedUint<uint32_t> p = parse10Uint32(c.asArg[0]);
        errParse = p.err;
        u = p.value;
    } else {
        Result<uint64_t> p = parseDecimalUnsigned(c.asArg[0], std::numeric_limits<T>::max());
        errParse = p.error();
        if (p.ok()) u = *p;
    }
    if (errParse) {
        err = rows.driverError(errParse,
                               Sprintf("Escape function %v requires numeric argument", sName));
        return {};
    }
    rows.m_options.*pm = static_cast<T>(u);
    return {};
}

std::string escERROR_QUERY_COUNT(EscapeTarget& rows, const Call& c, Error& err) {
    return setNumber<uint32_t, &requestOptions::m_uErrorQueryCount>(rows, c, err,
                                                                    "NORVEX_ERROR_QUERY_COUNT");
}
std::string escERROR_QUERY_INTERVAL(EscapeTarget& rows, const Call& c, Error& err) {
    return setNumber<uint32_t, &requestOptions::m_uErrorQueryInterval>(
        rows, c, err, "NORVEX_ERROR_QUERY_INTERVAL");
}
std::string escSESSIONS(EscapeTarget& rows, const Call& c, Error& err) {
    return setNumber<uint32_t, &requestOptions::m_uSessions>(rows, c, err, "NORVEX_SESSIONS");
}
std::string escREQUEST_TIMEOUT(EscapeTarget& rows, const Call& c, Error& err) {
    return setNumber<uint32_t, &requestOptions::m_uRequestTimeout>(rows, c, err,
                                                                   "NORVEX_REQUEST_TIMEOUT");
}
// The exported layer holds each request's rows object itself: a handle named
// in a request's text would only let it reach, or stand in for, another one.
std::string escROWS_HANDLE(EscapeTarget& rows, const Call&, Error& err) {
    err = rows.driverError(Error(),
                           "Escape function NORVEX_ROWS_HANDLE cannot be used in a request: "
                           "the driver gives each request its own rows handle");
    return {};
}

std::string escWRITE_CSV(EscapeTarget& rows, const Call& c, Error&) {
    rows.m_options.m_sExportPathName = c.asArg[0];
    rows.m_options.m_nFileExporterType = 1;
    return {};
}

template <std::string requestOptions::*pm>
std::string setDelimiter(EscapeTarget& rows, const Call& c, Error& err, std::string_view sName) {
    const escFieldDelimiter d = validateFieldDelimiter(c.asArg[0]);
    if (!d.bValid) {
        err = rows.driverError(
            Error(), Sprintf("Escape function %v has invalid argument %v", sName, c.asArg[0]));
        return {};
    }
    rows.m_options.*pm = d.sDelimiter;
    return {};
}

std::string escFIELD_SEP(EscapeTarget& rows, const Call& c, Error& err) {
    return setDelimiter<&requestOptions::m_sFieldSeparator>(rows, c, err, "NORVEX_FIELD_SEP");
}
std::string escFIELD_QUOTE(EscapeTarget& rows, const Call& c, Error& err) {
    return setDelimiter<&requestOptions::m_sFieldQuote>(rows, c, err, "NORVEX_FIELD_QUOTE");
}

std::string escSET_FILE_EXPORTER(EscapeTarget& rows, const Call& c, Error& err) {
    if (rows.hasFileExporter()) return {};
    // The key is the whole argument text: it may be a request text with commas.
    if (!rows.takeOverFileExporter(c.sArgs, c.pServedExport)) {
        err = rows.driverError(
            Error(), Sprintf("Escape function NORVEX_SET_FILE_EXPORTER is unable to retrieve the "
                             "ParaExportManager associated with the query '%v'",
                             c.sArgs));
    }
    return {};
}

std::string escROLLBACK(EscapeTarget& rows, const Call&, Error&) {
    rows.m_options.m_bBypassTxCommands = true;
    return rows.ansiSemantics() ? "ROLLBACK" : "ABORT";
}

template <uint8_t requestOptions::*pm>
std::string setByte(EscapeTarget& rows, const Call& c, Error& err, std::string_view sName) {
    if (c.asArg[0].size() != 1) {
        err = rows.driverError(
            Error(), Sprintf("Invalid argument %v for escape function %v", c.asArg[0], sName));
        return {};
    }
    rows.m_options.*pm = static_cast<uint8_t>(c.asArg[0][0]);
    return {};
}

std::string escRPO(EscapeTarget& rows, const Call& c, Error& err) {
    return setByte<&requestOptions::m_byRPO>(rows, c, err, "NORVEX_RPO");
}
std::string escLOBSELECT(EscapeTarget& rows, const Call& c, Error& err) {
    return setByte<&requestOptions::m_byLOBSelect>(rows, c, err, "NORVEX_LOBSELECT");
}
std::string escCLOBTRANSLATE(EscapeTarget& rows, const Call& c, Error& err) {
    return setByte<&requestOptions::m_byCLOBTranslate>(rows, c, err, "NORVEX_CLOBTRANSLATE");
}
std::string escAGKR(EscapeTarget& rows, const Call& c, Error& err) {
    return setByte<&requestOptions::m_byAGKR>(rows, c, err, "NORVEX_AGKR");
}

std::string escPARAMETER(EscapeTarget& rows, const Call& c, Error& err) {
    const std::string& sIndex = c.asArg[0];
    Result<int64_t> nIndex = parseDecimalSigned(sIndex);
    if (!nIndex.ok()) {
        err = rows.driverError(
            nIndex.error(),
            Sprintf("Invalid parameter index %v for escape function NORVEX_PARAMETER", sIndex));
        return {};
    }
    const escParsedDataType t = parseEscapeParameterMetadata(c.asArg[1]);
    if (rows.paramLogMask() & LOG_DEBUG) {
        debugLog(
            Sprintf("processEscapeBlock: fn norvex_parameter sDataType=%v uPrecision=%v uScale=%v "
                    "uIntervalDigits=%v uByteCount=%v",
                    t.sBaseType, t.uPrecision, t.uScale, t.uIntervalDigits, t.uByteCount));
    }
    const std::optional<escParameterType> pt = lookupEscapeParameterType(t.sBaseType);
    if (!pt) {
        err = rows.driverError(
            Error(), Sprintf("Invalid data type '%v' (parameter index %v) for escape function "
                             "NORVEX_PARAMETER",
                             t.sBaseType, sIndex));
        return {};
    }
    escParamDataTypeMetadata m;
    m.m_uCookedDataType = pt->uCookedDataType;
    if (pt->bByteCount) m.m_uByteCount = t.uByteCount;
    if (pt->bPrecision) m.m_uPrecision = t.uPrecision;
    if (pt->bScale) m.m_uScale = t.uScale;
    if (pt->bIntervalDigits) m.m_uIntervalDigits = t.uIntervalDigits;
    rows.m_options.m_mapParameterDataTypes[*nIndex] = m;
    return {};
}

// The socket facts give empty parts when the connection has no socket.
std::string localHost(const EscapeTarget& rows) {
    return hostFromAddr(rows.socketLocalAddress().value_or(""));
}
std::string localPort(const EscapeTarget& rows) {
    return portFromAddr(rows.socketLocalAddress().value_or(""));
}
std::string remoteHost(const EscapeTarget& rows) {
    return hostFromAddr(rows.socketRemoteAddress().value_or(""));
}
std::string remotePort(const EscapeTarget& rows) {
    return portFromAddr(rows.socketRemoteAddress().value_or(""));
}

std::string escSOCKET_INFO(EscapeTarget& rows, const Call&, Error&) {
    return "socket orig=" + rows.paramHost() +
           Sprintf(" local=%v", rows.socketLocalAddress().value_or("")) +
           Sprintf(" remote=%v", rows.socketRemoteAddress().value_or("")) +
           Sprintf(" connectattempts=%v", rows.connConnectAttempts());
}

using ProvideFn = std::string (*)(EscapeTarget& rows);

struct ProvideKeyword {
    std::string_view sKeyword;
    ProvideFn fn;
};

const ProvideKeyword PROVIDE_KEYWORDS[] = {
    {"HOST_ID", [](EscapeTarget& r) { return std::to_string(r.connHostID()); }},
    {"GOVERNED", [](EscapeTarget& r) { return boolText(r.paramGovern()); }},
    {"LOCAL_PORT", [](EscapeTarget& r) { return localPort(r); }},
    {"RNP_ACTIVE", [](EscapeTarget& r) { return boolText(r.connRNPActive()); }},
    {"LOB_SUPPORT", [](EscapeTarget& r) { return boolText(r.m_options.m_bUseLOB); }},
    {"REMOTE_PORT", [](EscapeTarget& r) { return remotePort(r); }},
    {"SIP_SUPPORT", [](EscapeTarget& r) { return boolText(r.m_options.m_bWantSIP); }},
    {"CONNECTION_ID", [](EscapeTarget& r) { return r.connConnectionID(); }},
    {"LOCAL_ADDRESS", [](EscapeTarget& r) { return localHost(r); }},
    {"GATEWAY_CONFIG", [](EscapeTarget& r) { return r.gatewayConfigJSON(); }},
    {"REDRIVE_ACTIVE", [](EscapeTarget& r) { return boolText(r.connRedriveActive()); }},
    {"REMOTE_ADDRESS",
     [](EscapeTarget& r) { return r.connConnectedHostName() + "/" + remoteHost(r); }},
    {"CONFIG_RESPONSE", [](EscapeTarget& r) { return r.configResponseJSON(); }},
    {"TRANSACTION_MODE",
     [](EscapeTarget& r) { return std::string(r.ansiSemantics() ? "ANSI" : "NORVA"); }},
    {"JAVA_CHARSET_NAME", [](EscapeTarget&) { return std::string("UTF8"); }},
    {"ORIGINAL_HOSTNAME", [](EscapeTarget& r) { return r.paramHost(); }},
    {"DEFAULT_CONNECTION", [](EscapeTarget&) { return std::string("false"); }},
    {"USES_CHECK_WORKLOAD",
     [](EscapeTarget& r) {
         return boolText(r.configCheckWorkloadSupport() >= 1 &&
                         (r.paramGovern() || r.configQVWMFailFastSupport() >= 1));
     }},
    {"SESSION_CHARSET_CODE", [](EscapeTarget&) { return std::string("191"); }},
    {"SESSION_CHARSET_NAME", [](EscapeTarget&) { return std::string("UTF8"); }},
    {"REQUEST_SCOPE_SEND_ONLY",
     [](EscapeTarget& r) {
         r.m_options.m_bSendOnly = true;
         return std::string();
     }},
    {"REQUEST_SCOPE_RECEIVE_ONLY",
     [](EscapeTarget& r) {
         r.m_options.m_bReceiveOnly = true;
         return std::string();
     }},
    {"REQUEST_SCOPE_REFRESH_RSMD",
     [](EscapeTarget& r) {
         r.m_options.m_byRPO = 'B';
         return std::string();
     }},
    {"REQUEST_SCOPE_COLUMN_NAME_OFF",
     [](EscapeTarget& r) {
         r.m_options.m_bColumnName = false;
         return std::string();
     }},
    {"REQUEST_SCOPE_LOB_SUPPORT_OFF",
     [](EscapeTarget& r) {
         r.m_options.m_bUseLOB = false;
         return std::string();
     }},
    {"REQUEST_SCOPE_SIP_SUPPORT_OFF",
     [](EscapeTarget& r) {
         r.m_options.m_bWantSIP = false;
         r.m_options.m_bSendSIP = false;
         return std::string();
     }},
};

std::string escPROVIDE(EscapeTarget& rows, const Call& c, Error& err) {
    const std::string sKeyword = toUpperASCII(c.asArg[0]);
    for (const ProvideKeyword& k : PROVIDE_KEYWORDS) {
        if (k.sKeyword == sKeyword) return k.fn(rows);
    }
    err = rows.driverError(
        Error(),
        Sprintf("Unrecognized argument %v for escape function NORVEX_PROVIDE", c.asArg[0]));
    return {};
}

using T = EscapeTarget;

const escParameterType PARAMETER_TYPES[] = {
    // base type, code, byte count, precision, scale, interval digits
    {"VARCHAR", 448, true, false, false, false},
    {"CHAR", 452, true, false, false, false},
    {"LONG VARCHAR", 456, false, false, false, false},
    {"FLOAT", 480, false, false, false, false},
    {"DECIMAL", 484, false, true, true, false},
    {"INTEGER", 496, false, false, false, false},
    {"SMALLINT", 500, false, false, false, false},
    {"DATASET STORAGE FORMAT AVRO", 512, true, false, false, false},
    {"DATASET STORAGE FORMAT CSV", 516, true, false, false, false},
    {"BIGINT", 600, false, false, false, false},
    {"NUMBER", 604, false, false, false, false},
    {"VARBYTE", 688, true, false, false, false},
    {"BYTE", 692, true, false, false, false},
    {"LONG VARBYTE", 696, false, false, false, false},
    {"DATE ANSI", 748, false, false, false, false},
    {"DATE INTEGER", 752, false, false, false, false},
    {"BYTEINT", 756, false, false, false, false},
    {"TIME", 760, false, false, true, false},
    {"TIMESTAMP", 764, false, false, true, false},
    {"TIME WITH TIME ZONE", 768, false, false, true, false},
    {"TIMESTAMP WITH TIME ZONE", 772, false, false, true, false},
    {"INTERVAL YEAR", 776, false, false, false, true},
    {"INTERVAL YEAR TO MONTH", 780, false, false, false, true},
    {"INTERVAL MONTH", 784, false, false, false, true},
    {"INTERVAL DAY", 788, false, false, false, true},
    {"INTERVAL DAY TO HOUR", 792, false, false, false, true},
    {"INTERVAL DAY TO MINUTE", 796, false, false, false, true},
    {"INTERVAL DAY TO SECOND", 800, false, false, true, true},
    {"INTERVAL HOUR", 804, false, false, false, true},
    {"INTERVAL HOUR TO MINUTE", 808, false, false, false, true},
    {"INTERVAL HOUR TO SECOND", 812, false, false, true, true},
    {"INTERVAL MINUTE", 816, false, false, false, true},
    {"INTERVAL MINUTE TO SECOND", 820, false, false, true, true},
    {"INTERVAL SECOND", 824, false, false, true, true},
    {"PERIOD(DATE)", 832, false, false, false, false},
    {"PERIOD(TIME)", 836, false, false, true, false},
    {"PERIOD(TIME WITH TIME ZONE)", 840, false, false, true, false},
    {"PERIOD(TIMESTAMP)", 844, false, false, true, false},
    {"PERIOD(TIMESTAMP WITH TIME ZONE)", 848, false, false, true, false},
    {"XML", 852, false, false, false, false},
    {"XML AS LOCATOR", 860, false, false, false, false},
    {"LOCATOR(XML)", 860, false, false, false, false},
    {"JSON", 880, true, false, false, false},
    {"JSON AS LOCATOR", 884, false, false, false, false},
    {"LOCATOR(JSON)", 884, false, false, false, false},
    {"BLOB AS LOCATOR", 408, false, false, false, false},
    {"LOCATOR(BLOB)", 408, false, false, false, false},
    {"CLOB AS LOCATOR", 424, false, false, false, false},
    {"LOCATOR(CLOB)", 424, false, false, false, false},
};

}  // namespace

std::optional<escParameterType> lookupEscapeParameterType(std::string_view sBaseType) {
    for (const escParameterType& t : PARAMETER_TYPES) {
        if (t.sBaseType == sBaseType) return t;
    }
    return std::nullopt;
}

std::span<const escFuncEntry> driverEscapeEntries() {
    // Never destroyed: start-up may still be building it when the process exits.
    static const std::vector<escFuncEntry>& s_aEntries = *new const std::vector<escFuncEntry>{
        {"NORVEX_AMP_COUNT", {0}, escAMP_COUNT},
        {"NORVEX_AUTOCOMMIT_OFF", {0}, escSetAutoCommit<false>},
        {"NORVEX_AUTOCOMMIT_ON", {0}, escSetAutoCommit<true>},
        {"NORVEX_AUTOCOMMIT", {0}, escAUTOCOMMIT},
        {"NORVEX_BYPASS_TX_COMMANDS", {0}, setFlag<&requestOptions::m_bBypassTxCommands, true>},
        {"NORVEX_COMMIT", {0}, setFlag<&requestOptions::m_bCommitRequest, true>},
        {"NORVEX_DATABASE_VERSION", {0}, escDATABASE_VERSION},
        {"NORVEX_DRIVER_VERSION", {0}, escDRIVER_VERSION},
        {"NORVEX_FAILFAST", {0}, setFlag<&requestOptions::m_bFailFast, true>},
        {"NORVEX_FAKE_RESULT_SETS_OFF", {0}, setFlag<&requestOptions::m_bFakeResultSets, false>},
        {"NORVEX_FAKE_RESULT_SETS", {0}, setFlag<&requestOptions::m_bFakeResultSets, true>},
        {"NORVEX_GETLOGLEVEL", {0}, escGETLOGLEVEL},
        {"NORVEX_RUNTIME", {0}, escRUNTIME},
        {"NORVEX_GOVERN_OFF", {0}, setFlag<&requestOptions::m_bIsGoverned, false>},
        {"NORVEX_GOVERN_ON", {0}, setFlag<&requestOptions::m_bIsGoverned, true>},
        {"NORVEX_LOGON_SEQUENCE_NUMBER", {0}, setFlag<&requestOptions::m_bLSN, true>},
        {"NORVEX_MANAGE_ERROR_TABLES_OFF",
         {0},
         setFlag<&requestOptions::m_bManageErrorTables, false>},
        {"NORVEX_MANAGE_ERROR_TABLES_ON",
         {0},
         setFlag<&requestOptions::m_bManageErrorTables, true>},
        {"NORVEX_NATIVESQL", {0}, setFlag<&requestOptions::m_bNoExecute, true>},
        {"NORVEX_POSIXLT_OFF", {0}, setFlag<&requestOptions::m_bPOSIXlt, false>},
        {"NORVEX_POSIXLT_ON", {0}, setFlag<&requestOptions::m_bPOSIXlt, true>},
        {"NORVEX_PROGRAM_NAME", {0}, escPROGRAM_NAME},
        {"NORVEX_SEND_RUN_STARTUP_PARCEL",
         {0},
         setFlag<&requestOptions::m_bSendRunStartupParcel, true>},
        {"NORVEX_SESSION_NUMBER", {0}, escSESSION_NUMBER},
        {"NORVEX_UNTRUSTED", {0}, setFlag<&requestOptions::m_bUntrusted, true>},
        {"NORVEX_VALUES_OFF", {0}, setFlag<&requestOptions::m_bNorvexValues, false>},
        {"NORVEX_VALUES_ON", {0}, setFlag<&requestOptions::m_bNorvexValues, true>},
        {"NORVEX_ERROR_TABLE_1_SUFFIX", {1}, setText<&requestOptions::m_sErrorTable1Suffix>},
        {"NORVEX_ERROR_TABLE_2_SUFFIX", {1}, setText<&requestOptions::m_sErrorTable2Suffix>},
        {"NORVEX_ERROR_TABLE_DATABASE", {1}, setText<&requestOptions::m_sErrorTableDatabase>},
        {"NORVEX_GET_ERRORS", {0}, setFlag<&requestOptions::m_bGetErrors, true>},
        {"NORVEX_GET_WARNINGS", {0}, setFlag<&requestOptions::m_bGetWarnings, true>},
        {"NORVEX_REQUIRE_PARALOAD", {0}, setFlag<&requestOptions::m_bRequireParaLoad, true>},
        {"NORVEX_TRY_PARALOAD", {0}, setFlag<&requestOptions::m_bTryParaLoad, true>},
        {"NORVEX_REQUIRE_PARAEXPORT", {0}, setFlag<&requestOptions::m_bRequireParaExport, true>},
        {"NORVEX_TRY_PARAEXPORT", {0}, setFlag<&requestOptions::m_bTryParaExport, true>},
        {"NORVEX_ERROR_QUERY_COUNT", {1}, escERROR_QUERY_COUNT},
        {"NORVEX_ERROR_QUERY_INTERVAL", {1}, escERROR_QUERY_INTERVAL},
        {"NORVEX_READ_CSV", {1}, setText<&requestOptions::m_sCSVPathName>},
        {"NORVEX_WRITE_CSV", {1}, escWRITE_CSV},
        {"NORVEX_FIELD_SEP", {1}, escFIELD_SEP},
        {"NORVEX_FIELD_QUOTE", {1}, escFIELD_QUOTE},
        {"NORVEX_SET_FILE_EXPORTER", {-1}, escSET_FILE_EXPORTER},
        {"NORVEX_SESSIONS", {1}, escSESSIONS},
        {"NORVEX_ROLLBACK", {0}, escROLLBACK},
        {"NORVEX_REQUEST_TIMEOUT", {1}, escREQUEST_TIMEOUT},
        {"NORVEX_ROWS_HANDLE", {-1}, escROWS_HANDLE},
        {"NORVEX_RPO", {1}, escRPO},
        {"NORVEX_LOBSELECT", {1}, escLOBSELECT},
        {"NORVEX_CLOBTRANSLATE", {1}, escCLOBTRANSLATE},
        {"NORVEX_AGKR", {1}, escAGKR},
        {"NORVEX_PARAMETER", {2}, escPARAMETER},
        {"NORVEX_SOCKET_INFO", {0}, escSOCKET_INFO},
        {"NORVEX_PROVIDE", {1}, escPROVIDE},
    };
    return s_aEntries;
}

}  // namespace norvex

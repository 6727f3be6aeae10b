#include <gtest/gtest.h>

#include "base/Version.h"
#include "escape_stand_in.h"
#include "session/escape/DriverEscapes.h"
#include "session/escape/NativeSQL.h"

using namespace norvex;
using namespace norvex::testing;

namespace {

using T = EscapeTarget;

std::string translateOrError(StandInRequest& rows, std::string_view s) {
    const Error err = toNativeSQL(rows, s);
    return err ? err.text() : rows.m_options.m_sNativeSQL;
}

}  // namespace

TEST(DriverEscapes, FlagSettings) {
    struct Case {
        std::string sInput;
        bool requestOptions::*pm;
        bool bWant;
    };
    const Case cases[] = {
        {"{fn norvex_bypass_tx_commands}", &requestOptions::m_bBypassTxCommands, true},
        {"{fn norvex_commit}", &requestOptions::m_bCommitRequest, true},
        {"{fn norvex_failfast}", &requestOptions::m_bFailFast, true},
        {"{fn norvex_fake_result_sets_off}", &requestOptions::m_bFakeResultSets, false},
        {"{fn norvex_fake_result_sets}", &requestOptions::m_bFakeResultSets, true},
        {"{fn norvex_govern_off}", &requestOptions::m_bIsGoverned, false},
        {"{fn norvex_govern_on}", &requestOptions::m_bIsGoverned, true},
        {"{fn norvex_manage_error_tables_off}", &requestOptions::m_bManageErrorTables, false},
        {"{fn norvex_manage_error_tables_on}", &requestOptions::m_bManageErrorTables, true},
        {"{fn norvex_nativesql}", &requestOptions::m_bNoExecute, true},
        {"{fn norvex_posixlt_off}", &requestOptions::m_bPOSIXlt, false},
        {"{fn norvex_posixlt_on}", &requestOptions::m_bPOSIXlt, true},
        {"{fn norvex_send_run_startup_parcel}", &requestOptions::m_bSendRunStartupParcel, true},
        {"{fn norvex_untrusted}", &requestOptions::m_bUntrusted, true},
        {"{fn norvex_values_off}", &requestOptions::m_bNorvexValues, false},
        {"{fn NORVEX_VALUES_OFF()}", &requestOptions::m_bNorvexValues, false},
        {"{fn norvex_values_on}", &requestOptions::m_bNorvexValues, true},
        {"{fn norvex_require_paraload}", &requestOptions::m_bRequireParaLoad, true},
        {"{fn norvex_try_paraload}", &requestOptions::m_bTryParaLoad, true},
        {"{fn norvex_require_paraexport}", &requestOptions::m_bRequireParaExport, true},
        {"{fn norvex_try_paraexport}", &requestOptions::m_bTryParaExport, true},
        {"{fn norvex_provide(request_scope_send_only)}", &requestOptions::m_bSendOnly, true},
        {"{fn norvex_provide(Request_Scope_Receive_Only)}", &requestOptions::m_bReceiveOnly, true},
        {"{fn norvex_provide(request_scope_column_name_off)}", &requestOptions::m_bColumnName,
         false},
        {"{fn norvex_provide(request_scope_lob_support_off)}", &requestOptions::m_bUseLOB, false},
        {"{fn norvex_provide(request_scope_sip_support_off)}", &requestOptions::m_bWantSIP, false},
        {"{fn norvex_provide(request_scope_sip_support_off)}", &requestOptions::m_bSendSIP, false},
    };
    for (const Case& c : cases) {
        StandInRequest rows;
        rows.m_options.*c.pm = !c.bWant;
        EXPECT_EQ(translateOrError(rows, c.sInput + "SELECT 1"), "SELECT 1") << c.sInput;
        EXPECT_EQ(rows.m_options.*c.pm, c.bWant) << c.sInput;
    }
}

TEST(DriverEscapes, ArgumentSettings) {
    StandInRequest rows;
    const std::string sInput =
        "{fn norvex_error_table_1_suffix(_e1)}{fn norvex_error_table_2_suffix( _e2 )}"
        "{fn norvex_error_table_database(errdb)}{fn norvex_error_query_count(3)}"
        "{fn norvex_error_query_interval(4294967295)}{fn norvex_read_csv('/tmp/a.csv')}"
        "{fn norvex_field_sep('\t')}{fn norvex_field_quote(\"'\")}{fn norvex_sessions(8)}"
        "{fn norvex_request_timeout(30)}"
        "{fn norvex_rpo(E)}{fn norvex_lobselect(S)}{fn norvex_clobtranslate(U)}{fn norvex_agkr(R)}"
        "INSERT INTO t VALUES (?)";
    ASSERT_EQ(translateOrError(rows, sInput), "INSERT INTO t VALUES (?)");
    EXPECT_EQ(rows.m_options.m_sErrorTable1Suffix, "_e1");
    EXPECT_EQ(rows.m_options.m_sErrorTable2Suffix, "_e2");
    EXPECT_EQ(rows.m_options.m_sErrorTableDatabase, "errdb");
    EXPECT_EQ(rows.m_options.m_uErrorQueryCount, 3u);
    EXPECT_EQ(rows.m_options.m_uErrorQueryInterval, 4294967295u);
    EXPECT_EQ(rows.m_options.m_sCSVPathName, "'/tmp/a.csv'");  // quotes stay part of the path
    EXPECT_EQ(rows.m_options.m_sFieldSeparator, "\t");
    EXPECT_EQ(rows.m_options.m_sFieldQuote, "'");
    EXPECT_EQ(rows.m_options.m_uSessions, 8u);
    EXPECT_EQ(rows.m_options.m_uRequestTimeout, 30u);
    EXPECT_EQ(rows.m_options.m_byRPO, 'E');
    EXPECT_EQ(rows.m_options.m_byLOBSelect, 'S');
    EXPECT_EQ(rows.m_options.m_byCLOBTranslate, 'U');
    EXPECT_EQ(rows.m_options.m_byAGKR, 'R');

    // A semicolon is a delimiter in quotes (bare, it is refused below).
    StandInRequest semicolon;
    ASSERT_EQ(translateOrError(semicolon, "{fn norvex_field_sep(';')}x"), "x");
    EXPECT_EQ(semicolon.m_options.m_sFieldSeparator, ";");

    StandInRequest rows2;
    rows2.m_options.m_byRPO = 'S';
    ASSERT_EQ(translateOrError(rows2, "{fn norvex_provide(request_scope_refresh_rsmd)}x"), "x");
    EXPECT_EQ(rows2.m_options.m_byRPO, 'B');
}

TEST(DriverEscapes, Values) {
    struct Case {
        std::string sInput;
        void (*setup)(StandInRequest&);
        std::string sWant;
    };
    auto none = [](StandInRequest&) {};
    const Case cases[] = {
        {"{fn norvex_amp_count}", none, "4"},
        {"{fn norvex_autocommit}", none, "true"},
        {"{fn norvex_autocommit_off}{fn norvex_autocommit}", none, "false"},
        {"{fn norvex_database_version}", none, "17.20.03.11"},
        {"{fn norvex_driver_version}", none, G_sVersionNumber.get()},
        {"{fn norvex_getloglevel}", [](StandInRequest& r) { r.uLogMask = 0; }, "0"},
        {"{fn norvex_runtime}", none, G_sRuntimeVersion()},
        {"{fn norvex_program_name}", none, "/usr/bin/app"},
        {"{fn norvex_session_number}", none, "1234"},
        {"SELECT {fn norvex_session_number} FROM t", none, "SELECT 1234 FROM t"},
        {"{fn norvex_rollback}", none, "ABORT"},
        {"{fn norvex_rollback}", [](StandInRequest& r) { r.sTMode = "ANSI"; }, "ROLLBACK"},
        {"{fn norvex_rollback}", [](StandInRequest& r) { r.sDefaultTransactionSemantics = "A"; },
         "ROLLBACK"},
        {"{fn norvex_rollback}",
         [](StandInRequest& r) {
             r.sTMode = "NORVA";
             r.sDefaultTransactionSemantics = "A";
         },
         "ABORT"},
        {"{fn norvex_socket_info}", none,
         "socket orig=db.example local=10.0.0.5:51000 remote=[fe80::1]:1025 connectattempts=2"},
        {"{fn norvex_provide(host_id)}", none, "9"},
        {"{fn norvex_provide(governed)}", [](StandInRequest& r) { r.bGovern = true; }, "true"},
        {"{fn norvex_provide(local_port)}", none, "51000"},
        {"{fn norvex_provide(rnp_active)}", none, "false"},
        {"{fn norvex_provide(lob_support)}",
         [](StandInRequest& r) { r.m_options.m_bUseLOB = true; }, "true"},
        {"{fn norvex_provide(remote_port)}", none, "1025"},
        {"{fn norvex_provide(sip_support)}",
         [](StandInRequest& r) { r.m_options.m_bWantSIP = true; }, "true"},
        {"{fn norvex_provide(connection_id)}", none, "1a"},
        {"{fn norvex_provide(local_address)}", none, "10.0.0.5"},
        {"{fn norvex_provide(gateway_config)}", none, R"({"NegoMech":0})"},
        {"{fn norvex_provide(redrive_active)}", [](StandInRequest& r) { r.bRedriveActive = true; },
         "true"},
        {"{fn norvex_provide(remote_address)}", none, "dbcop1.example/fe80::1"},
        {"{fn norvex_provide(config_response)}", none, R"({"SessionNumber":0})"},
        {"{fn norvex_provide(transaction_mode)}", none, "NORVA"},
        {"{fn norvex_provide(transaction_mode)}", [](StandInRequest& r) { r.sTMode = "ANSI"; },
         "ANSI"},
        {"{fn norvex_provide(java_charset_name)}", none, "UTF8"},
        {"{fn norvex_provide(original_hostname)}", none, "db.example"},
        {"{fn norvex_provide(default_connection)}", none, "false"},
        {"{fn norvex_provide(uses_check_workload)}", none, "false"},
        {"{fn norvex_provide(uses_check_workload)}",
         [](StandInRequest& r) {
             r.uCheckWorkloadSupport = 1;
             r.bGovern = true;
         },
         "true"},
        {"{fn norvex_provide(uses_check_workload)}",
         [](StandInRequest& r) {
             r.uCheckWorkloadSupport = 1;
             r.uQVWMFailFastSupport = 1;
         },
         "true"},
        {"{fn norvex_provide(uses_check_workload)}",
         [](StandInRequest& r) { r.uCheckWorkloadSupport = 1; }, "false"},
        {"{fn norvex_provide(session_charset_code)}", none, "191"},
        {"{fn norvex_provide(SESSION_CHARSET_NAME)}", none, "UTF8"},
    };
    for (const Case& c : cases) {
        StandInRequest rows;
        c.setup(rows);
        EXPECT_EQ(translateOrError(rows, "{fn norvex_nativesql}" + c.sInput), c.sWant) << c.sInput;
        EXPECT_TRUE(rows.m_options.m_bNoExecute);
    }
}

TEST(DriverEscapes, AutoCommitOutlivesTheRequest) {
    StandInRequest rows;
    ASSERT_EQ(translateOrError(rows, "{fn norvex_nativesql}{fn norvex_autocommit_off}"), "");
    EXPECT_FALSE(rows.bAutoCommit);
    ASSERT_EQ(translateOrError(rows, "{fn norvex_nativesql}{fn norvex_autocommit_on}"), "");
    EXPECT_TRUE(rows.bAutoCommit);
}

TEST(DriverEscapes, RollbackBypassesTransactionCommands) {
    StandInRequest rows;
    ASSERT_EQ(translateOrError(rows, "{fn norvex_rollback}"), "ABORT");
    EXPECT_TRUE(rows.m_options.m_bBypassTxCommands);
}

TEST(DriverEscapes, SocketFactsWithoutSocket) {
    StandInRequest rows;
    rows.sLocalAddress.reset();
    rows.sRemoteAddress.reset();
    const std::pair<std::string, std::string> cases[] = {
        {"{fn norvex_socket_info}", "socket orig=db.example local= remote= connectattempts=2"},
        {"{fn norvex_provide(local_port)}", ""},
        {"{fn norvex_provide(remote_port)}", ""},
        {"{fn norvex_provide(local_address)}", ""},
        {"{fn norvex_provide(remote_address)}", "dbcop1.example/"},
    };
    for (const auto& [sInput, sWant] : cases) {
        EXPECT_EQ(translateOrError(rows, "{fn norvex_nativesql}" + sInput), sWant) << sInput;
    }
    // An address text that cannot be split gives empty parts as well.
    rows.sLocalAddress = "no-port";
    EXPECT_EQ(translateOrError(rows, "{fn norvex_nativesql}{fn norvex_provide(local_port)}"), "");
}

TEST(DriverEscapes, Parameter) {
    struct Case {
        std::string sInput;
        int64_t nIndex;
        escParamDataTypeMetadata want;
    };
    const Case cases[] = {
        {"{fn norvex_parameter(1, VARCHAR(100))}", 1, {448, 0, 100, 0, 0}},
        {"{fn norvex_parameter(2, DECIMAL(18,4))}", 2, {484, 0, 0, 18, 4}},
        {"{fn norvex_parameter(+3, TIMESTAMP(3) WITH TIME ZONE)}", 3, {772, 0, 0, 0, 3}},
        {"{fn norvex_parameter(0, INTERVAL DAY(4) TO SECOND(2))}", 0, {800, 4, 0, 0, 2}},
        {"{fn norvex_parameter(-1, INTERVAL YEAR(3))}", -1, {776, 3, 0, 0, 0}},
        {"{fn norvex_parameter(4, PERIOD (TIMESTAMP(2)))}", 4, {844, 0, 0, 0, 2}},
        {"{fn norvex_parameter(5, LOCATOR(CLOB))}", 5, {424, 0, 0, 0, 0}},
        {"{fn norvex_parameter(6, INTEGER)}", 6, {496, 0, 0, 0, 0}},
        {"{fn norvex_parameter(7, JSON(1000))}", 7, {880, 0, 1000, 0, 0}},
        {"{fn norvex_parameter(8, TIME)}", 8, {760, 0, 0, 0, 6}},
    };
    for (const Case& c : cases) {
        StandInRequest rows;
        ASSERT_EQ(translateOrError(rows, c.sInput + "INSERT"), "INSERT") << c.sInput;
        ASSERT_EQ(rows.m_options.m_mapParameterDataTypes.count(c.nIndex), 1u) << c.sInput;
        EXPECT_EQ(rows.m_options.m_mapParameterDataTypes[c.nIndex], c.want) << c.sInput;
    }
    // A later declaration replaces an earlier one.
    StandInRequest rows;
    ASSERT_EQ(
        translateOrError(rows, "{fn norvex_parameter(1, CHAR(3))}{fn norvex_parameter(1, BIGINT)}"),
        "");
    EXPECT_EQ(rows.m_options.m_mapParameterDataTypes.size(), 1u);
    EXPECT_EQ(rows.m_options.m_mapParameterDataTypes[1].m_uCookedDataType, 600);
}

TEST(DriverEscapes, SetFileExporter) {
    const std::string sKey = "SELECT a, b FROM t";
    {
        StandInRequest rows;
        rows.mapExportManagers[sKey] = true;
        ASSERT_EQ(translateOrError(rows, "{fn norvex_set_file_exporter( " + sKey + " )}SELECT 1"),
                  "SELECT 1");
        EXPECT_EQ(rows.sTakenOverFrom, sKey);
        EXPECT_EQ(rows.m_options.m_nFileExporterType, 1);
    }
    {
        // Another kind of entry: nothing happens.
        StandInRequest rows;
        rows.mapExportManagers[sKey] = false;
        ASSERT_EQ(translateOrError(rows, "{fn norvex_set_file_exporter(" + sKey + ")}x"), "x");
        EXPECT_FALSE(rows.bHasFileExporter);
    }
    {
        // An exporter already taken over is kept, even without an entry.
        StandInRequest rows;
        rows.bHasFileExporter = true;
        ASSERT_EQ(translateOrError(rows, "{fn norvex_set_file_exporter(" + sKey + ")}x"), "x");
        EXPECT_EQ(rows.sTakenOverFrom, "");
    }
    {
        StandInRequest rows;
        EXPECT_EQ(translateOrError(rows, "{fn norvex_set_file_exporter(" + sKey + ")}x"),
                  std::string(DRV) +
                      "Escape function NORVEX_SET_FILE_EXPORTER is unable to retrieve the "
                      "ParaExportManager associated with the query 'SELECT a, b FROM t'");
    }
}

TEST(DriverEscapes, Errors) {
    const std::string ROWS_HANDLE_REFUSED =
        "Escape function NORVEX_ROWS_HANDLE cannot be used in a request: the driver gives each "
        "request its own rows handle";
    const std::pair<std::string, std::string> cases[] = {
        {"{fn norvex_rpo(E, S)}",
         "Escape function norvex_rpo expected 1 argument(s) but 2 argument(s) were provided"},
        {"{fn norvex_nativesql(1)}",
         "Escape function norvex_nativesql expected 0 argument(s) but 1 argument(s) were provided"},
        {"{fn norvex_parameter(1)}",
         "Escape function norvex_parameter expected 2 argument(s) but 1 argument(s) were provided"},
        {"{fn norvex_rpo}",
         "Escape function norvex_rpo expected 1 argument(s) but 0 argument(s) were provided"},
        {"{fn norvex_rpo(EE)}", "Invalid argument EE for escape function NORVEX_RPO"},
        {"{fn norvex_lobselect('S')}", "Invalid argument 'S' for escape function NORVEX_LOBSELECT"},
        {"{fn norvex_clobtranslate(é)}",
         "Invalid argument é for escape function NORVEX_CLOBTRANSLATE"},
        {"{fn norvex_agkr(RR)}", "Invalid argument RR for escape function NORVEX_AGKR"},
        {"{fn norvex_error_query_count(x)}",
         "Escape function NORVEX_ERROR_QUERY_COUNT requires numeric argument\n"
         "Caused by parsing \"x\": invalid syntax"},
        {"{fn norvex_error_query_interval(+5)}",
         "Escape function NORVEX_ERROR_QUERY_INTERVAL requires numeric argument\n"
         "Caused by parsing \"+5\": invalid syntax"},
        {"{fn norvex_sessions(4294967296)}",
         "Escape function NORVEX_SESSIONS requires numeric argument\n"
         "Caused by parsing \"4294967296\": value out of range"},
        {"{fn norvex_request_timeout(-1)}",
         "Escape function NORVEX_REQUEST_TIMEOUT requires numeric argument\n"
         "Caused by parsing \"-1\": invalid syntax"},
        // The exported layer holds each request's rows object: a text never names one.
        {"{fn norvex_rows_handle(5)}", ROWS_HANDLE_REFUSED},
        {"{fn NORVEX_ROWS_HANDLE()}", ROWS_HANDLE_REFUSED},
        {"{fn norvex_rows_handle(0x10, 2)}", ROWS_HANDLE_REFUSED},
        {"{fn norvex_field_quote(',,')}",
         "Escape function NORVEX_FIELD_QUOTE has invalid argument ',,'"},
        {"{fn norvex_field_sep(;)}", "Escape function NORVEX_FIELD_SEP has invalid argument ;"},
        {"{fn norvex_field_sep('\n')}",
         "Escape function NORVEX_FIELD_SEP has invalid argument '\n'"},
        {"{fn norvex_parameter(x, INTEGER)}",
         "Invalid parameter index x for escape function NORVEX_PARAMETER\n"
         "Caused by parsing \"x\": invalid syntax"},
        {"{fn norvex_parameter(99999999999999999999, INTEGER)}",
         "Invalid parameter index 99999999999999999999 for escape function NORVEX_PARAMETER\n"
         "Caused by parsing \"99999999999999999999\": value out of range"},
        {"{fn norvex_parameter(2, varchar(10))}",
         "Invalid data type 'varchar' (parameter index 2) for escape function NORVEX_PARAMETER"},
        {"{fn norvex_parameter(2, VARCHAR(10) CHARACTER SET UNICODE)}",
         "Invalid data type 'VARCHAR CHARACTER SET UNICODE' (parameter index 2) for escape "
         "function "
         "NORVEX_PARAMETER"},
        {"{fn norvex_provide(bogus)}",
         "Unrecognized argument bogus for escape function NORVEX_PROVIDE"},
        {"{fn norvex_provide()}",
         "Escape function norvex_provide expected 1 argument(s) but 0 argument(s) were provided"},
    };
    for (const auto& [sInput, sWant] : cases) {
        StandInRequest rows;
        EXPECT_EQ(translateOrError(rows, sInput + "SELECT 1"), DRV + sWant) << sInput;
    }
}

TEST(DriverEscapes, EarlierSettingsStayAfterAFailure) {
    StandInRequest rows;
    EXPECT_TRUE(
        toNativeSQL(rows, "{fn norvex_autocommit_off}{fn norvex_failfast}{fn norvex_rpo(EE)}x"));
    EXPECT_FALSE(rows.bAutoCommit);
    EXPECT_TRUE(rows.m_options.m_bFailFast);
    EXPECT_EQ(rows.m_options.m_sNativeSQL, "");
}

TEST(DriverEscapes, EveryEntryHasTheNorvexPrefix) {
    EXPECT_EQ(driverEscapeEntries().size(), 54u);
    for (const escFuncEntry& e : driverEscapeEntries()) {
        EXPECT_EQ(e.sName.substr(0, 7), "NORVEX_") << e.sName;
    }
}

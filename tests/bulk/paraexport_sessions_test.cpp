// The sessions of a bulk export against scripted sessions: what the control
// session repeats of the application session, the workload check, and the
// export sessions in the control session's logon sequence.
#include <gtest/gtest.h>

#include "bulk/export/ParaExportManager.h"
#include "scripted_load.h"

namespace norvex::testing {
namespace {

const std::string kSelect = "SELECT a FROM d.t";

// A HELP SESSION row with a database, a session band and pass-through on.
std::vector<HostValue> helpRow() {
    std::vector<HostValue> help(125, HostValue("x"));
    help[43] = HostValue("=S> a=1;b='q'; =T> t=2;");
    help[74] = HostValue("d\"b");
    help[124] = HostValue(" s ");
    return help;
}

TEST(ParaExportSessions, ControlRepeatsTheAppSessionThenChecksTheWorkload) {
    ScriptedLoad s(kSelect);
    s.appCon->m_config->M_uCheckWorkloadSupport = 1;
    s.appRows->m_options.m_bIsGoverned = false;
    s.appCon->m_config->M_uQVWMFailFastSupport = 1;
    s.appRows->m_options.m_uSessions = 3;
    s.server.helpSessionRow = helpRow();
    s.server.workloadAnswer =
        QueryAnswer{{"Flag", "Sessions"}, {{HostValue("Y"), HostValue(int32_t(2))}}, {}};
    paraExportManagerBase m(s.appRows, s.seams());
    ASSERT_TRUE(m.connectParaExport(Context::background()).ok());

    // The application session's HELP SESSION comes first, once.
    const std::string sHelp =
        "app query {fn norvex_rpo(E)}{fn norvex_fake_result_sets_off}{fn norvex_values_off}HELP "
        "SESSION";
    EXPECT_EQ(s.server.logOf("app "), (std::vector<std::string>{sHelp}));
    const std::vector<std::string> control = s.server.logOf("control ");
    const std::string e = "control exec {fn norvex_rpo(E)}";
    EXPECT_EQ(control,
              (std::vector<std::string>{
                  e + "SET SESSION CHARACTER SET UNICODE PASS THROUGH ON",
                  e + "DATABASE \"d\"\"b\"",
                  e + "SET QUERY_BAND='UtilityName=NVXEX;' FOR SESSION",
                  e + "SET QUERY_BAND='a=1;b=''q'';' UPDATE FOR SESSION",
                  e + "CHECK WORKLOAD FOR BEGIN PARAEXPORT",
                  e + "CHECK WORKLOAD FOR " + kSelect,
                  "control query {fn norvex_failfast}{fn norvex_values_off}CHECK WORKLOAD END",
              }));
    EXPECT_EQ(
        std::find(s.server.log.begin(), s.server.log.end(), sHelp) - s.server.log.begin(),
        std::find(s.server.log.begin(), s.server.log.end(), control[0]) - s.server.log.begin() - 1);

    // The workload's count: two export sessions in the control session's
    // logon sequence.
    const auto& p = s.server.openedParams;
    ASSERT_EQ(p.size(), 1u + 2u);
    EXPECT_NE(p[0].find("\"connect_function\":\"1\""), std::string::npos);
    EXPECT_NE(p[0].find("\"tmode\":\"NORVA\""), std::string::npos);
    for (size_t i = 1; i < p.size(); ++i) {
        EXPECT_NE(p[i].find("\"partition\":\"export\""), std::string::npos) << p[i];
        EXPECT_NE(p[i].find("\"connect_function\":\"2\""), std::string::npos) << p[i];
        EXPECT_NE(p[i].find("\"logon_sequence_number\":\"777\""), std::string::npos) << p[i];
        EXPECT_EQ(p[i].find("\"tmode\":\"NORVA\""), std::string::npos) << p[i];
    }
    EXPECT_EQ(m.m_paraexportCon.size(), 2u);
    ASSERT_EQ(m.getWarnings().size(), 1u);
    EXPECT_NE(m.getWarnings()[0].find("Requested SESSIONS=3 was overridden"), std::string::npos)
        << m.getWarnings()[0];
    EXPECT_TRUE(m.closeSessions(Context::background()).ok());
}

// Without workload support only the application session's settings are
// repeated, and the request decides the count within the AMPs.
TEST(ParaExportSessions, WithoutWorkloadSupportNoCheck) {
    ScriptedLoad s(kSelect);
    s.appRows->m_options.m_uSessions = 3;
    std::vector<HostValue> help = helpRow();
    help[124] = HostValue("t");
    help[74] = HostValue("");
    help[4] = HostValue("d4");
    s.server.helpSessionRow = help;
    paraExportManagerBase m(s.appRows, s.seams());
    ASSERT_TRUE(m.connectParaExport(Context::background()).ok());
    EXPECT_EQ(s.server.logOf("control "),
              (std::vector<std::string>{"control exec {fn norvex_rpo(E)}DATABASE \"d4\""}));
    EXPECT_EQ(m.m_paraexportCon.size(), 3u);
    EXPECT_TRUE(m.closeSessions(Context::background()).ok());
}

}  // namespace
}  // namespace norvex::testing

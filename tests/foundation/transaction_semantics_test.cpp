// The session rules that several layers ask: ANSI semantics, and what
// describes a request's bound rows.
#include <gtest/gtest.h>

#include "wire/RowsDescription.h"
#include "wire/TransactionSemantics.h"

using namespace norvex;

// An explicit mode wins over the server's default: NORVA stays non-ANSI even when the server says
// "A". Only DEFAULT defers to the server, and then the match is case-sensitive, so "a" or an empty
// value means not ANSI.
TEST(SessionRules, AnsiSemanticsByTmodeAndTheServersDefault) {
    const struct {
        const char* sTMode;
        const char* sServerDefault;
        bool bAnsi;
    } cases[] = {
        {"ANSI", "T", true},     {"ANSI", "", true},      {"NORVA", "A", false},
        {"DEFAULT", "A", true},  {"DEFAULT", "T", false}, {"DEFAULT", "", false},
        {"DEFAULT", "a", false},
    };
    for (const auto& c : cases) {
        ConParams params;
        params.M_sTMode = c.sTMode;
        config cfg;
        cfg.M_sDefaultTransactionSemantics = c.sServerDefault;
        EXPECT_EQ(ansiSemantics(params, cfg), c.bAnsi) << c.sTMode << " " << c.sServerDefault;
    }
}

// For a load session the flag makes no difference. For the other roles here it decides: true
// selects StatementInfo, false selects DataInfo.
TEST(SessionRules, ALoadSessionsRowsAreDescribedByItsUsingClause) {
    EXPECT_EQ(rowsDescriptionOf(SessionRole::Load, true), rowsDescription::UsingClause);
    EXPECT_EQ(rowsDescriptionOf(SessionRole::Load, false), rowsDescription::UsingClause);
    for (SessionRole role : {SessionRole::Application, SessionRole::Control, SessionRole::Export}) {
        EXPECT_EQ(rowsDescriptionOf(role, true), rowsDescription::StatementInfo);
        EXPECT_EQ(rowsDescriptionOf(role, false), rowsDescription::DataInfo);
    }
}

#include <gtest/gtest.h>

#include "escape_stand_in.h"
#include "session/escape/NativeSQL.h"
#include "session/escape/ScalarEscapes.h"

using namespace norvex;
using namespace norvex::testing;

namespace {

// sWant is the complete result in EveryEntry, but only the middle of the message in
// ArgumentCountErrors, which adds the fixed text around it.
struct Case {
    std::string sInput;
    std::string sWant;
};

// Success and failure share one string, so a translation that fails unexpectedly shows its error
// in the failed comparison. The default version lies above 151000, the point at which RIGHT
// changes.
std::string translateOrError(std::string_view s, uint32_t uVersion = 172003) {
    StandInRequest rows;
    rows.uDatabaseVersionNumber = uVersion;
    const Error err = toNativeSQL(rows, s);
    return err ? err.text() : rows.m_options.m_sNativeSQL;
}

}  // namespace

// Some entries do more than rename. ATAN2 and LOCATE swap their arguments, RAND drops its seed,
// and CURTIME works without parentheses. CONVERT takes type names with or without the SQL_ prefix
// and in either case. In the last case the empty second argument is moved to the front, which
// gives ATAN2(,y).
TEST(ScalarEscapes, EveryEntry) {
    const Case cases[] = {
        {"{fn ATAN2(y, x)}", "ATAN2(x,y)"},
        {"{fn CHAR(65)}", "CHR(65)"},
        {"{fn CONCAT('a', b)}", "('a' || b)"},
        {"{fn COT(x)}", "(1 / TAN(x))"},
        {"{fn CURDATE()}", "CURRENT_DATE"},
        {"{fn CURTIME}", "CURRENT_TIME(0)"},
        {"{fn DAYOFMONTH(d)}", "EXTRACT(DAY FROM d)"},
        {"{fn DIFFERENCE(a, b)}", "(4 - EDITDISTANCE(SOUNDEX(a),SOUNDEX(b)))"},
        {"{fn HOUR(t)}", "EXTRACT(HOUR FROM t)"},
        {"{fn IFNULL(a, 0)}", "COALESCE(a,0)"},
        {"{fn INSERT(s, 2, 3, 'x')}", "SYSNVXFN.ESCINSERT(s,2,3,'x')"},
        {"{fn LCASE(s)}", "LOWER(s)"},
        {"{fn LEFT(s, 3)}", "SUBSTRING(s FROM 1 FOR 3)"},
        {"{fn LENGTH(s)}", "CHARACTER_LENGTH(s)"},
        {"{fn LOCATE('b', 'abc')}", "INDEX('abc','b')"},
        {"{fn LOG10(x)}", "LOG(x)"},
        {"{fn LOG(x)}", "LN(x)"},
        {"{fn LTRIM(s)}", "TRIM(LEADING FROM s)"},
        {"{fn MINUTE(t)}", "EXTRACT(MINUTE FROM t)"},
        {"{fn MOD(a, b)}", "(a MOD b)"},
        {"{fn MONTH(d)}", "EXTRACT(MONTH FROM d)"},
        {"{fn NOW()}", "CURRENT_TIMESTAMP(0)"},
        {"{fn PI()}", "3.14159265358979323"},
        {"{fn RAND(7)}", "(CAST(RANDOM(0, 999999999) AS FLOAT) / 1000000000.0)"},
        {"{fn RAND()}", "(CAST(RANDOM(0, 999999999) AS FLOAT) / 1000000000.0)"},
        {"{fn REPEAT(s, 3)}", "SYSNVXFN.ESCREPEAT(s,3)"},
        {"{fn REPLACE(s, 'a', 'b')}", "OREPLACE(s,'a','b')"},
        {"{fn RTRIM(s)}", "TRIM(TRAILING FROM s)"},
        {"{fn SECOND(t)}", "EXTRACT(SECOND FROM t)"},
        {"{fn SPACE(5)}", "RPAD('', 5)"},
        {"{fn SUBSTRING(s, 2, 3)}", "SUBSTRING(s FROM 2 FOR 3)"},
        {"{fn TRUNCATE(x, 2)}", "TRUNC(x,2)"},
        {"{fn UCASE(s)}", "UPPER(s)"},
        {"{fn WEEK(d)}", "EXTRACT(WEEK FROM d)"},
        {"{fn YEAR(d)}", "EXTRACT(YEAR FROM d)"},
        {"{fn CONVERT(x, SQL_DOUBLE)}", "CAST(x AS DOUBLE PRECISION)"},
        {"{fn CONVERT(x, SQL_VARBINARY(20))}", "CAST(x AS VARBYTE(20))"},
        {"{fn CONVERT(x, binary(10))}", "CAST(x AS BYTE(10))"},
        {"{fn CONVERT(x, SQL_LONGVARBINARY)}", "CAST(x AS VARBYTE(64000))"},
        {"{fn CONVERT(x, longvarchar)}", "CAST(x AS LONG VARCHAR)"},
        {"{fn CONVERT(x, SQL_NUMERIC)}", "CAST(x AS NUMBER)"},
        {"{fn CONVERT(x, SQL_TINYINT)}", "CAST(x AS BYTEINT)"},
        {"{fn CONVERT(x, varchar(10))}", "CAST(x AS VARCHAR(10))"},
        {"{fn CONVERT(x, SQL_INTEGER)}", "CAST(x AS INTEGER)"},
        {"{fn TIMESTAMPADD(SQL_TSI_MONTH, 2, d)}", "ADD_MONTHS(d,2)"},
        {"{fn TIMESTAMPADD(sql_tsi_day, 5, ts)}", "((ts) + (5) * INTERVAL '1' DAY)"},
        {"{fn TIMESTAMPADD(HOUR, 1, ts)}", "((ts) + (1) * INTERVAL '1' HOUR)"},
        {"{fn TIMESTAMPDIFF(SQL_TSI_DAY, a, b)}", "CAST((((b) - (a)) DAY) AS INTEGER)"},
        // Arguments are trimmed and inserted as written.
        {"{fn UCASE(  'a b'  )}", "UPPER('a b')"},
        {"{fn ucase (a)}", "UPPER(a)"},
        // Two arguments, one of them empty: the count fits.
        {"{fn ATAN2(y,)}", "ATAN2(,y)"},
    };
    for (const Case& c : cases) EXPECT_EQ(translateOrError(c.sInput), c.sWant) << c.sInput;
}

// Version 150999 still gets the helper function, and 151000 gets the native one. From there on the
// call passes through as written, blanks included, and its arguments are not counted, so even
// three of them raise no error.
TEST(ScalarEscapes, RightDependsOnDatabaseVersion) {
    EXPECT_EQ(translateOrError("{fn RIGHT(s, 3)}", 151000 - 1), "SYSNVXFN.ESCRIGHT(s,3)");
    EXPECT_EQ(translateOrError("{fn RIGHT(s, 3)}", 151000), "RIGHT(s, 3)");
    EXPECT_EQ(translateOrError("{fn RIGHT(s, 3, 4)}", 151000), "RIGHT(s, 3, 4)");
}

// Empty or blank parentheses count as no argument, although an empty argument beside a comma does
// count. The name is quoted as written up to the parenthesis, so "ucase (" leaves two blanks
// before "expected".
TEST(ScalarEscapes, ArgumentCountErrors) {
    const Case cases[] = {
        {"{fn SUBSTRING(s, 2)}", "SUBSTRING expected 3 argument(s) but 2"},
        {"{fn NOW(1)}", "NOW expected 0 argument(s) but 1"},
        {"{fn RAND(1, 2, 3)}", "RAND expected 1 argument(s) but 3"},
        {"{fn UCASE}", "UCASE expected 1 argument(s) but 0"},
        {"{fn UCASE()}", "UCASE expected 1 argument(s) but 0"},
        {"{fn UCASE( )}", "UCASE expected 1 argument(s) but 0"},
        {"{fn ucase (a, b)}", "ucase  expected 1 argument(s) but 2"},
    };
    for (const Case& c : cases) {
        const std::string sWant =
            std::string(DRV) + "Escape function " + c.sWant + " argument(s) were provided";
        EXPECT_EQ(translateOrError(c.sInput), sWant) << c.sInput;
    }

    // Every entry rejects one argument more than it takes.
    for (const escFuncEntry& e : scalarEscapeEntries()) {
        // The message quotes the first listed count, while the number of arguments given is one
        // more than the largest. An entry listing 1 and then 0 is called with two arguments and
        // reports that it expected 1. Every entry must list at least one count for this to work.
        const int nWant = e.anExpectedArgCounts[0];
        const int nGiven =
            1 + *std::max_element(e.anExpectedArgCounts.begin(), e.anExpectedArgCounts.end());
        std::string sArgs;
        for (int i = 0; i < nGiven; ++i) sArgs += (i ? ", a" : "a") + std::to_string(i);
        const std::string sInput = "{fn " + std::string(e.sName) + "(" + sArgs + ")}";
        // Version 150000 is below the RIGHT threshold. At 151000 or above RIGHT would pass through
        // uncounted, and this loop would get SQL where it expects an error.
        EXPECT_EQ(
            translateOrError(sInput, 150000),
            Sprintf("%vEscape function %v expected %v argument(s) but %v argument(s) were provided",
                    DRV, e.sName, nWant, nGiven))
            << sInput;
    }
}

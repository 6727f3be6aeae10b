/*
 * Table-driven checks of two parsers that work on plain strings. One splits a data type's text
 * into a base name and its numbers, the other takes a quoted argument and yields a single
 * delimiter character. Each test walks its table in one loop and tags failures with the input
 * text, so a new case needs only a new row.
 */
#include <gtest/gtest.h>

#include "session/escape/EscapeParameterMetadata.h"
#include "session/escape/FieldDelimiter.h"

using namespace norvex;

TEST(EscapeParameterMetadata, DataTypeTexts) {
    struct Case {
        std::string sType;
        // The type text with its parenthesised numbers cut out wherever they stand: INTERVAL
        // DAY(4) TO SECOND(2) becomes INTERVAL DAY TO SECOND. The blank before the bracket of
        // PERIOD goes too.
        std::string sBase;
        // Scale also carries the fractional-second digits, which are 6 when the text gives none,
        // as for TIMESTAMP, while an explicit TIMESTAMP(0) stays 0. Interval digits are 2 when not
        // given.
        int nPrecision, nScale, nIntervalDigits;
        uint64_t uByteCount;
    };
    const Case cases[] = {
        {"VARCHAR(100)", "VARCHAR", 0, 0, 0, 100},
        {"CHAR", "CHAR", 0, 0, 0, 0},
        {"BYTE(8)", "BYTE", 0, 0, 0, 8},
        {"VARBYTE (64000)", "VARBYTE", 0, 0, 0, 64000},
        {"JSON(1000)", "JSON", 0, 0, 0, 1000},
        {"DATASET STORAGE FORMAT CSV(5000)", "DATASET STORAGE FORMAT CSV", 0, 0, 0, 5000},
        {"TIMESTAMP", "TIMESTAMP", 0, 6, 0, 0},
        {"TIMESTAMP(0)", "TIMESTAMP", 0, 0, 0, 0},
        {"TIME(3) WITH TIME ZONE", "TIME WITH TIME ZONE", 0, 3, 0, 0},
        {"TIMESTAMP(3) WITH TIME ZONE", "TIMESTAMP WITH TIME ZONE", 0, 3, 0, 0},
        {"DECIMAL(18,4)", "DECIMAL", 18, 4, 0, 0},
        {"DECIMAL(10, 2)", "DECIMAL", 10, 2, 0, 0},
        {"DECIMAL(10)", "DECIMAL", 10, 0, 0, 0},
        {"DECIMAL", "DECIMAL", 0, 0, 0, 0},
        {"INTERVAL DAY(4) TO SECOND(2)", "INTERVAL DAY TO SECOND", 0, 2, 4, 0},
        {"INTERVAL HOUR TO SECOND", "INTERVAL HOUR TO SECOND", 0, 6, 2, 0},
        {"INTERVAL HOUR", "INTERVAL HOUR", 0, 0, 2, 0},
        {"INTERVAL DAY(5)", "INTERVAL DAY", 0, 0, 2, 0},
        {"INTERVAL YEAR(4) TO MONTH", "INTERVAL YEAR TO MONTH", 0, 0, 4, 0},
        {"INTERVAL SECOND(3,4)", "INTERVAL SECOND", 0, 4, 3, 0},
        {"INTERVAL SECOND", "INTERVAL SECOND", 0, 6, 2, 0},
        {"PERIOD (DATE)", "PERIOD(DATE)", 0, 0, 0, 0},
        {"PERIOD (TIMESTAMP(2))", "PERIOD(TIMESTAMP)", 0, 2, 0, 0},
        {"PERIOD(TIME WITH TIME ZONE)", "PERIOD(TIME WITH TIME ZONE)", 0, 6, 0, 0},
        {"VARCHAR(10) CHARACTER SET UNICODE", "VARCHAR CHARACTER SET UNICODE", 0, 0, 0, 0},
        {"varchar(10)", "varchar", 0, 0, 0, 0},
        // Precision and scale keep their low 8 bits.
        {"DECIMAL(300,257)", "DECIMAL", 44, 1, 0, 0},
        {"", "", 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        const escParsedDataType t = parseEscapeParameterMetadata(c.sType);
        EXPECT_EQ(t.sBaseType, c.sBase) << c.sType;
        EXPECT_EQ(t.uPrecision, c.nPrecision) << c.sType;
        EXPECT_EQ(t.uScale, c.nScale) << c.sType;
        EXPECT_EQ(t.uIntervalDigits, c.nIntervalDigits) << c.sType;
        EXPECT_EQ(t.uByteCount, c.uByteCount) << c.sType;
    }
}

TEST(FieldDelimiter, Arguments) {
    struct Case {
        std::string sArg;
        bool bValid;
        // Checked for refused arguments too. If the argument is not one character between matching
        // quotes, it comes back whole, quotes included; if only the character itself is refused,
        // as with a line feed, that character comes back without its quotes.
        std::string sResult;
    };
    const Case cases[] = {
        {"','", true, ","},
        {"\"|\"", true, "|"},
        {"'\t'", true, "\t"},
        {"''''", true, "'"},
        {"\"\"\"\"", true, "\""},
        {"'''", true, "'"},
        {"'é'", true, "é"},
        {"'\xf0\x9f\x98\x80'", true, "\xf0\x9f\x98\x80"},
        {"',''", false, "',''"},
        {"',x'", false, "',x'"},
        {",", false, ","},
        {"'", false, "'"},
        {"'a\"", false, "'a\""},
        {"''", false, "''"},
        {"", false, ""},
        {"'\n'", false, "\n"},
        {"'\r'", false, "\r"},
        {"'\xff'", false, "\xff"},
        {"'\xef\xbf\xbd'", false, "\xef\xbf\xbd"},
        {"'\xed\xa0\x80'", false, "'\xed\xa0\x80'"},  // a surrogate is three invalid bytes
    };
    for (const Case& c : cases) {
        const escFieldDelimiter d = validateFieldDelimiter(c.sArg);
        EXPECT_EQ(d.bValid, c.bValid) << c.sArg;
        EXPECT_EQ(d.sDelimiter, c.sResult) << c.sArg;
    }
}

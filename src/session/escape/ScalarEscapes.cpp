/*
 * Builds the SQL text for the scalar functions of {fn ...} blocks. A table pairs a function name
 * with the argument counts it accepts, the closure that writes the text and, for RIGHT, a
 * condition on the database version. The closures only join strings. A placed argument reaches
 * them as a token that is expanded after the whole translation, so they can inspect only arguments
 * left out of the placed mask.
 */
#include "session/escape/ScalarEscapes.h"

#include "session/escape/EscapeText.h"

namespace norvex {

namespace {

using Call = escBlockCall;

const std::string& a1(const Call& c) { return c.asArg[0]; }
const std::string& a2(const Call& c) { return c.asArg[1]; }
const std::string& a3(const Call& c) { return c.asArg[2]; }
const std::string& a4(const Call& c) { return c.asArg[3]; }

// A closure that needs neither the rows object nor the error.
#define NORVEX_SCALAR(name, expr)                            \
    std::string name(EscapeTarget&, const Call& c, Error&) { \
        (void)c;                                             \
        return expr;                                         \
    }

// Positions are not always kept: ATAN2(x, y) becomes ATAN2(y,x), and LOCATE(a, b) becomes
// INDEX(b,a). LOG becomes LN, while LOG10 becomes LOG. Results built with an operator, such as (a
// || b) for CONCAT, have outer parentheses so that neighbouring operators cannot split them.
NORVEX_SCALAR(escATAN2, "ATAN2(" + a2(c) + "," + a1(c) + ")")
NORVEX_SCALAR(escCHAR, "CHR(" + a1(c) + ")")
NORVEX_SCALAR(escCONCAT, "(" + a1(c) + " || " + a2(c) + ")")
NORVEX_SCALAR(escCOT, "(1 / TAN(" + a1(c) + "))")
NORVEX_SCALAR(escCURDATE, std::string("CURRENT_DATE"))
NORVEX_SCALAR(escCURTIME, std::string("CURRENT_TIME(0)"))
NORVEX_SCALAR(escDAYOFMONTH, "EXTRACT(DAY FROM " + a1(c) + ")")
NORVEX_SCALAR(escDIFFERENCE, "(4 - EDITDISTANCE(SOUNDEX(" + a1(c) + "),SOUNDEX(" + a2(c) + ")))")
NORVEX_SCALAR(escHOUR, "EXTRACT(HOUR FROM " + a1(c) + ")")
NORVEX_SCALAR(escIFNULL, "COALESCE(" + a1(c) + "," + a2(c) + ")")
NORVEX_SCALAR(escINSERT,
              "SYSNVXFN.ESCINSERT(" + a1(c) + "," + a2(c) + "," + a3(c) + "," + a4(c) + ")")
NORVEX_SCALAR(escLCASE, "LOWER(" + a1(c) + ")")
NORVEX_SCALAR(escLEFT, "SUBSTRING(" + a1(c) + " FROM 1 FOR " + a2(c) + ")")
NORVEX_SCALAR(escLENGTH, "CHARACTER_LENGTH(" + a1(c) + ")")
NORVEX_SCALAR(escLOCATE, "INDEX(" + a2(c) + "," + a1(c) + ")")
NORVEX_SCALAR(escLOG10, "LOG(" + a1(c) + ")")
NORVEX_SCALAR(escLOG, "LN(" + a1(c) + ")")
NORVEX_SCALAR(escLTRIM, "TRIM(LEADING FROM " + a1(c) + ")")
NORVEX_SCALAR(escMINUTE, "EXTRACT(MINUTE FROM " + a1(c) + ")")
NORVEX_SCALAR(escMOD, "(" + a1(c) + " MOD " + a2(c) + ")")
NORVEX_SCALAR(escMONTH, "EXTRACT(MONTH FROM " + a1(c) + ")")
NORVEX_SCALAR(escNOW, std::string("CURRENT_TIMESTAMP(0)"))
NORVEX_SCALAR(escPI, std::string("3.14159265358979323"))
// A seed argument is accepted and ignored.
NORVEX_SCALAR(escRAND, std::string("(CAST(RANDOM(0, 999999999) AS FLOAT) / 1000000000.0)"))
NORVEX_SCALAR(escREPEAT, "SYSNVXFN.ESCREPEAT(" + a1(c) + "," + a2(c) + ")")
NORVEX_SCALAR(escREPLACE, "OREPLACE(" + a1(c) + "," + a2(c) + "," + a3(c) + ")")
NORVEX_SCALAR(escRIGHT, "SYSNVXFN.ESCRIGHT(" + a1(c) + "," + a2(c) + ")")
NORVEX_SCALAR(escRTRIM, "TRIM(TRAILING FROM " + a1(c) + ")")
NORVEX_SCALAR(escSECOND, "EXTRACT(SECOND FROM " + a1(c) + ")")
NORVEX_SCALAR(escSPACE, "RPAD('', " + a1(c) + ")")
NORVEX_SCALAR(escSUBSTRING, "SUBSTRING(" + a1(c) + " FROM " + a2(c) + " FOR " + a3(c) + ")")
NORVEX_SCALAR(escTRUNCATE, "TRUNC(" + a1(c) + "," + a2(c) + ")")
NORVEX_SCALAR(escUCASE, "UPPER(" + a1(c) + ")")
NORVEX_SCALAR(escWEEK, "EXTRACT(WEEK FROM " + a1(c) + ")")
NORVEX_SCALAR(escYEAR, "EXTRACT(YEAR FROM " + a1(c) + ")")

#undef NORVEX_SCALAR

std::string convertTargetType(std::string_view sType) {
    // sql_varbinary(20) is upper-cased, loses SQL_ and ends as VARBYTE(20).
    std::string s = toUpperASCII(sType);
    if (s.starts_with("SQL_")) s.erase(0, 4);
    // The equality tests match bare names only: NUMERIC gives NUMBER, but NUMERIC(10,2) passes
    // through. The prefix tests further down carry a length along, and an unlisted type is
    // returned upper-cased.
    if (s == "DOUBLE") return "DOUBLE PRECISION";
    if (s == "LONGVARBINARY") return "VARBYTE(64000)";
    if (s == "LONGVARCHAR") return "LONG VARCHAR";
    if (s == "NUMERIC") return "NUMBER";
    if (s == "TINYINT") return "BYTEINT";
    if (s.starts_with("BINARY")) return "BYTE" + s.substr(6);
    if (s.starts_with("VARBINARY")) return "VARBYTE" + s.substr(9);
    return s;
}

std::string escCONVERT(EscapeTarget&, const Call& c, Error&) {
    return "CAST(" + a1(c) + " AS " + convertTargetType(a2(c)) + ")";
}

std::string intervalKeyword(std::string_view sInterval) {
    // sql_tsi_day and DAY both give DAY; a word without the prefix is passed on upper-cased.
    std::string s = toUpperASCII(sInterval);
    if (s.starts_with("SQL_TSI_")) s.erase(0, 8);
    return s;
}

// {fn TIMESTAMPADD(SQL_TSI_DAY, 3, t)} gives ((t) + (3) * INTERVAL '1' DAY). The parentheses
// around the count keep an expression such as a + b whole before the multiplication.
std::string escTIMESTAMPADD(EscapeTarget&, const Call& c, Error&) {
    const std::string sInterval = intervalKeyword(a1(c));
    if (sInterval == "MONTH") return "ADD_MONTHS(" + a3(c) + "," + a2(c) + ")";
    return "((" + a3(c) + ") + (" + a2(c) + ") * INTERVAL '1' " + sInterval + ")";
}

// Subtracts the second argument from the third: SQL_TSI_HOUR, a, b gives CAST((((b) - (a)) HOUR)
// AS INTEGER), which counts upwards when b is the later time.
std::string escTIMESTAMPDIFF(EscapeTarget&, const Call& c, Error&) {
    return "CAST((((" + a3(c) + ") - (" + a2(c) + ")) " + intervalKeyword(a1(c)) + ") AS INTEGER)";
}

// From the limit version on, processEscapeBlock passes the entry over, and RIGHT(a, 2) stays as
// written unless another entry takes it.
bool rightNeedsFunction(const EscapeTarget& rows) {
    return rows.configDatabaseVersionNumber() < ESCAPE_RIGHT_NATIVE_VERSION;
}

// Which arguments a scalar function only places in its text: all but the
// target type of CONVERT and the interval of TIMESTAMPADD and TIMESTAMPDIFF.
std::vector<escFuncEntry> withPlacedArgs(std::vector<escFuncEntry> a) {
    for (escFuncEntry& e : a) {
        // Bit k stands for argument k, counted from 0: 0b1110 leaves the interval readable, and
        // 0b0001 the target type. A new closure that examines an argument needs its own case here.
        // Under 0b1111 it would see a token, and a test such as the one for SQL_TSI_ would not
        // find its prefix.
        e.uPlacedArgs = e.sName == "CONVERT"                                      ? 0b0001
                        : e.sName == "TIMESTAMPADD" || e.sName == "TIMESTAMPDIFF" ? 0b1110
                                                                                  : 0b1111;
    }
    return a;
}

}  // namespace

// The table is built once, on the first call, and the span stays valid for the rest of the
// process. RAND lists two counts because its seed is optional.
std::span<const escFuncEntry> scalarEscapeEntries() {
    // Never destroyed: start-up may still be building it when the process exits.
    static const std::vector<escFuncEntry>& s_aEntries =
        *new const std::vector<escFuncEntry>(withPlacedArgs({
            {"ATAN2", {2}, escATAN2},
            {"CHAR", {1}, escCHAR},
            {"CONCAT", {2}, escCONCAT},
            {"COT", {1}, escCOT},
            {"CURDATE", {0}, escCURDATE},
            {"CURTIME", {0}, escCURTIME},
            {"DAYOFMONTH", {1}, escDAYOFMONTH},
            {"DIFFERENCE", {2}, escDIFFERENCE},
            {"HOUR", {1}, escHOUR},
            {"IFNULL", {2}, escIFNULL},
            {"INSERT", {4}, escINSERT},
            {"LCASE", {1}, escLCASE},
            {"LEFT", {2}, escLEFT},
            {"LENGTH", {1}, escLENGTH},
            {"LOCATE", {2}, escLOCATE},
            {"LOG10", {1}, escLOG10},
            {"LOG", {1}, escLOG},
            {"LTRIM", {1}, escLTRIM},
            {"MINUTE", {1}, escMINUTE},
            {"MOD", {2}, escMOD},
            {"MONTH", {1}, escMONTH},
            {"NOW", {0}, escNOW},
            {"PI", {0}, escPI},
            {"RAND", {1, 0}, escRAND},
            {"REPEAT", {2}, escREPEAT},
            {"REPLACE", {3}, escREPLACE},
            {"RIGHT", {2}, escRIGHT, rightNeedsFunction},
            {"RTRIM", {1}, escRTRIM},
            {"SECOND", {1}, escSECOND},
            {"SPACE", {1}, escSPACE},
            {"SUBSTRING", {3}, escSUBSTRING},
            {"TRUNCATE", {2}, escTRUNCATE},
            {"UCASE", {1}, escUCASE},
            {"WEEK", {1}, escWEEK},
            {"YEAR", {1}, escYEAR},
            {"CONVERT", {2}, escCONVERT},
            {"TIMESTAMPADD", {3}, escTIMESTAMPADD},
            {"TIMESTAMPDIFF", {3}, escTIMESTAMPDIFF},
        }));
    return s_aEntries;
}

}  // namespace norvex

/*
 * Feeds SQL texts with brace escapes to toNativeSQL and compares either the translated text it
 * leaves in the request's m_options.m_sNativeSQL or the text of the Error it returns. Plain input
 * and output pairs go through runCases, which gives each row a new StandInRequest, so options set
 * by one text cannot leak into the next. Tests that need a prepared request, a file on disk or
 * captured output build the request themselves and set its fields before the call, because the
 * translation reads them while it runs. Expected errors are spelled out in full in most places, so
 * a change of wording in the translator has to be matched here.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

#include "base/Log.h"
#include "escape_stand_in.h"
#include "session/escape/EscapeFunctions.h"
#include "session/escape/NativeSQL.h"

using namespace norvex;
using namespace norvex::testing;

namespace {

// The kind of check follows from sWantError: when it is empty the call must succeed, even if sWant
// is empty too, as for the input of blanks that translates to nothing. In a row that expects an
// error, sWant is not looked at.
struct Case {
    std::string sInput;
    std::string sWant;       // the translated text, when sWantError is empty
    std::string sWantError;  // the message after the driver prefix
};

// Without a line end, find returns npos and substr then yields the whole string, so one-line
// messages come back unchanged.
std::string firstLineOf(const std::string& s) { return s.substr(0, s.find('\n')); }

// The checks are EXPECT, not ASSERT, so one failing row does not hide the rows after it. Each
// failure prints the input, since the line number reported is the same for every row.
void runCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        StandInRequest rows;
        const Error err = toNativeSQL(rows, c.sInput);
        if (c.sWantError.empty()) {
            EXPECT_FALSE(err) << c.sInput << " -> " << err.text();
            EXPECT_EQ(rows.m_options.m_sNativeSQL, c.sWant) << c.sInput;
        } else {
            // This compares the complete text, so a row cannot be used for an error that carries a
            // further "Caused by" line unless that line is part of sWantError.
            EXPECT_EQ(err.text(), DRV + c.sWantError) << c.sInput;
        }
    }
}

}  // namespace

TEST(NativeSQL, PatternsCompile) {
    // The tables are set up explicitly before they are read, so this test does not depend on an
    // earlier translation having done it.
    initEscapeTables();
    // The size is pinned: adding or removing a table entry means changing this number as well.
    EXPECT_EQ(escapeFunctionTable().size(), 92u);
    for (const escCompiledEntry& e : escapeFunctionTable()) {
        // Checking the patterns one by one names the broken entry directly, even when no other
        // test uses that function.
        EXPECT_TRUE(e.re.get().ok()) << e.pEntry->sName << ": " << e.re.get().error();
    }
}

// Outside quotes and block comments a \n becomes \r while an existing \r stays, so \r\n turns into
// \r\r. Strings, quoted identifiers and block comments keep their line ends, and braces in them or
// in line comments are plain text. A pass-through section also ignores quotes: the lone ' in it
// opens no string, so the {d ...} after the end marker is still translated.
TEST(NativeSQL, QuotesCommentsAndLineEnds) {
    // One expected text is split in two after \xfe because a hex escape in C++ takes in every hex
    // digit that follows; the "da" of date would otherwise become part of the escape.
    runCases({
        {"SELECT 1", "SELECT 1", ""},
        {" \t SELECT 1 \r\n", "SELECT 1", ""},
        {"   \n ", "", ""},
        {"SELECT 1\nFROM t", "SELECT 1\rFROM t", ""},
        {"SELECT 1\r\nFROM t", "SELECT 1\r\rFROM t", ""},
        {"SELECT 'a\nb'", "SELECT 'a\nb'", ""},
        {"SELECT \"a\r\nb\"", "SELECT \"a\r\nb\"", ""},
        {"SELECT '{fn UCASE(a)}' FROM t", "SELECT '{fn UCASE(a)}' FROM t", ""},
        {"SELECT \"{x}\" FROM t", "SELECT \"{x}\" FROM t", ""},
        {"SELECT 'it''s {' || '}'", "SELECT 'it''s {' || '}'", ""},
        {"SELECT 1 -- {x }\nFROM t", "SELECT 1 -- {x }\rFROM t", ""},
        {"SELECT 1 -- {x }\r\nFROM t", "SELECT 1 -- {x }\r\rFROM t", ""},
        {"SELECT /* {x \n } ' */ 1", "SELECT /* {x \n } ' */ 1", ""},
        {"@BEGIN_PASS_THRU {x}\n' @END_PASS_THRU {d '2024-01-31'}",
         "@BEGIN_PASS_THRU {x}\n' @END_PASS_THRU date '2024-01-31'", ""},
        // Unterminated strings, identifiers, comments and sections are no errors.
        {"SELECT 'abc {", "SELECT 'abc {", ""},
        {"SELECT \"abc }", "SELECT \"abc }", ""},
        {"SELECT 1 /* {", "SELECT 1 /* {", ""},
        {"@BEGIN_PASS_THRU }", "@BEGIN_PASS_THRU }", ""},
        // A marker must match exactly, case included.
        {"@begin_pass_thru {d '1'}", "@begin_pass_thru date '1'", ""},
        // UTF-8 and bytes that are not UTF-8 are copied unchanged.
        {"SELECT 'é' {fn UCASE(é)}", "SELECT 'é' UPPER(é)", ""},
        {"SELECT \xff\xfe{d '1'}",
         "SELECT \xff\xfe"
         "date '1'",
         ""},
        // Unicode white space is trimmed too.
        {"\xc2\xa0SELECT 1\xe3\x80\x80", "SELECT 1", ""},
    });
}

// Keywords match in either case but need white space after them: {D\t'...'} is accepted and
// {ts'...'} is not. The error for an unknown clause quotes from the opening brace to the end of
// the whole text, which is why " FROM t" appears after {x}. A call without arguments gains "()"
// and loses trailing semicolons. An unknown fn body is passed on without its braces, while
// norvex_values_off leaves no text behind.
TEST(NativeSQL, Clauses) {
    runCases({
        {"{d '2024-01-31'}", "date '2024-01-31'", ""},
        {"{D\t'2024-01-31'}", "date '2024-01-31'", ""},
        {"{t '10:00:00'}", "time '10:00:00'", ""},
        {"{TS '2024-01-31 10:00:00'}", "timestamp '2024-01-31 10:00:00'", ""},
        {"{ts'2024-01-31 10:00:00'} x", "",
         "Unrecognized escape syntax {ts'2024-01-31 10:00:00'} x"},
        {"SELECT {x} FROM t", "", "Unrecognized escape syntax {x} FROM t"},
        {"SELECT {", "", "Unrecognized escape syntax {"},
        {"SELECT * FROM {oj t1 LEFT OUTER JOIN t2 ON t1.a = t2.a}",
         "SELECT * FROM t1 LEFT OUTER JOIN t2 ON t1.a = t2.a", ""},
        {"SELECT * FROM {oj t1 LEFT OUTER JOIN t2 ON (t1.a = t2.a)}",
         "SELECT * FROM t1 LEFT OUTER JOIN t2 ON (t1.a = t2.a)", ""},
        {"{oj t1 LEFT OUTER JOIN t2 ON (t1.a = t2.a) AND (t1.b = t2.b)}", "",
         "Too many pairs of parentheses inside escape syntax"},
        {"{call p}", "call p()", ""},
        {"{call p;}", "call p()", ""},
        {"{call p;;}", "call p()", ""},
        {"{CALL p(?, ?)}", "call p(?, ?)", ""},
        {"{call p(?, (1 + 2))}", "call p(?, (1 + 2))", ""},
        {"x LIKE 'a!%' {escape '!'}", "x LIKE 'a!%' escape '!'", ""},
        {"{fn FOO(1)}", "FOO(1)", ""},
        {"{fn FOO}", "FOO", ""},
        {"{fn norvex_values_off}SELECT 1", "SELECT 1", ""},
    });
}

// An inner block is translated before its result becomes an argument of the outer one. Arguments
// split at commas outside quotes and parentheses, so MOD((1 + 2), 3) has two, and the '(' given to
// LOCATE does not upset the parenthesis count. A } inside a comment does not close the block: in
// "{fn UCASE(a) -- }\n}" the second brace does, and the comment after the closing parenthesis is
// dropped.
TEST(NativeSQL, NestedBlocks) {
    runCases({
        {"SELECT {fn UCASE({fn LCASE(a)})} FROM t", "SELECT UPPER(LOWER(a)) FROM t", ""},
        {"{fn CONCAT({fn LCASE(a)}, {fn UCASE(b)})}", "(LOWER(a) || UPPER(b))", ""},
        {"{fn IFNULL({fn CONCAT(a, b)}, {d '2024-01-31'})}", "COALESCE((a || b),date '2024-01-31')",
         ""},
        {"{fn LOCATE('(', {fn LCASE('a,b')})}", "INDEX(LOWER('a,b'),'(')", ""},
        {"{fn MOD((1 + 2), 3)}", "((1 + 2) MOD 3)", ""},
        {"{fn UCASE(a) -- }\n}", "UPPER(a)", ""},
        {"{fn UCASE(a /* ) */)}", "UPPER(a /* ) */)", ""},
        {"{call p({fn NOW()})}", "call p(CURRENT_TIMESTAMP(0))", ""},
        {"{fn FOO({fn BAR(1, 2)}, 3)}", "FOO(BAR(1, 2), 3)", ""},
    });
}

// Arguments are trimmed, but one that ends in a line comment must keep a line end, or the text
// placed after it would fall into the comment. Thus "name -- note\r\n  " is cut down to "name --
// note\r", and the closing parenthesis of UPPER stays live. A -- within a string or a block
// comment does not count as a line comment.
TEST(NativeSQL, LineCommentsInsideArgumentsKeepTheirLineEnd) {
    runCases({
        {"{fn UCASE(name -- note\n)}", "UPPER(name -- note\r)", ""},
        {"{fn UCASE(name -- note\r\n  )}", "UPPER(name -- note\r)", ""},
        {"{fn CONCAT(a -- one\n, b -- two\n)}", "(a -- one\r || b -- two\r)", ""},
        {"{fn LCASE({fn UCASE(x -- c\n)})}", "LOWER(UPPER(x -- c\r))", ""},
        {"{fn LCASE(-- c\nx)}", "LOWER(-- c\rx)", ""},
        // No comment: the argument is trimmed as before.
        {"{fn UCASE('--' || a\n)}", "UPPER('--' || a)", ""},
        {"{fn UCASE(a /* -- */\n)}", "UPPER(a /* -- */)", ""},
    });
}

TEST(NativeSQL, DeepNestingAndNulBytes) {
    // Far deeper than any call stack would take one frame per level.
    const int nDepth = 20000;
    // Input and expectation grow side by side. With a depth of 2 they would be "{fn UCASE({fn
    // CONCAT(x, a)})}" and "UPPER((x || a))".
    std::string sIn, sWant;
    for (int i = 0; i < nDepth; ++i) {
        sIn += i % 2 == 0 ? "{fn UCASE(" : "{fn CONCAT(x, ";
        sWant += i % 2 == 0 ? "UPPER(" : "(x || ";
    }
    sIn += "a";
    sWant += "a";
    // Both kinds of block close with the same text, so the order of closing needs no odd and even
    // case here.
    for (int i = nDepth; i-- > 0;) {
        sIn += ")}";
        sWant += ")";
    }
    runCases({{sIn, sWant, ""}});

    using namespace std::literals;
    // The s suffix matters in the rows with \0: it builds the string from the literal's full
    // length, whereas conversion from a char pointer would stop at the first NUL and shorten input
    // and expectation alike.
    runCases({
        // NUL bytes of the text pass unchanged, inside and outside blocks.
        {"SELECT '\0', {fn UCASE('\0\0')} -- \0\nFROM t"s,
         "SELECT '\0', UPPER('\0\0') -- \0\rFROM t"s, ""},
        {"{fn CONCAT({fn LCASE('\0' || \"\0\")}, \0)}"s, "(LOWER('\0' || \"\0\") || \0)"s, ""},
        // Arguments that a function reads still read as text when nested.
        {"{fn CONVERT({fn UCASE(a)}, sql_varchar(10))}", "CAST(UPPER(a) AS VARCHAR(10))", ""},
        {"{fn TIMESTAMPADD(SQL_TSI_MONTH, {fn LCASE(n)}, {fn NOW})}",
         "ADD_MONTHS(CURRENT_TIMESTAMP(0),LOWER(n))", ""},
        {"{fn FOO({fn UCASE(a)}, {fn BAR({fn LCASE(b)})})}", "FOO(UPPER(a), BAR(LOWER(b)))", ""},
    });
    // A driver function reads its nested argument as text.
    StandInRequest rows;
    // The cause quotes LOWER(1), not the escape as written, which shows that the argument is
    // translated before the function tries to read it. A search is used because the rest of the
    // message is not pinned here.
    const Error err = toNativeSQL(rows, "{fn norvex_sessions({fn LCASE(1)})}SELECT 1");
    EXPECT_NE(err.text().find("Caused by parsing \"LOWER(1)\": invalid syntax"), std::string::npos)
        << err.text();
}

// Parentheses are tracked by depth, not just by totals. In UCASE)a( the totals agree, but the
// depth falls below zero at the first character after the name, so it is a close error. In
// UCASE(a)(b) the depth returns to zero twice, which counts as a second pair.
TEST(NativeSQL, UnbalancedBracesAndParentheses) {
    runCases({
        {"SELECT }", "", "Unexpected escape syntax character }"},
        {"{d '1'}}", "", "Unexpected escape syntax character }"},
        {"SELECT {fn UCASE(a)", "", "Missing escape syntax character }"},
        {"SELECT {fn UCASE({fn LCASE(a)}", "", "Missing escape syntax character }"},
        {"{d '1'", "", "Missing escape syntax character }"},
        {"SELECT {fn UCASE(a}", "", "Too many open parentheses inside escape syntax"},
        {"SELECT {fn UCASE((a)}", "", "Too many open parentheses inside escape syntax"},
        {"SELECT {fn UCASE(a))}", "", "Too many close parentheses inside escape syntax"},
        {"SELECT {fn UCASE)a(}", "", "Too many close parentheses inside escape syntax"},
        {"SELECT {fn UCASE(a)(b)}", "", "Too many pairs of parentheses inside escape syntax"},
        // Parentheses outside blocks are not counted.
        {"SELECT ((1)) + (2", "SELECT ((1)) + (2", ""},
        {"SELECT (1))", "SELECT (1))", ""},
    });
}

TEST(NativeSQL, WholeFunctionNamesOnly) {
    runCases({
        {"{fn ucase (a)}", "UPPER(a)", ""},
        {"{fn UCase\t(a)}", "UPPER(a)", ""},
        {"{fn CHAR_LENGTH(x)}", "CHAR_LENGTH(x)", ""},
        {"{fn CHARX(1)}", "CHARX(1)", ""},
        {"{fn MONTHNAME(d)}", "MONTHNAME(d)", ""},
        {"{fn LOG10(x)}", "LOG(x)", ""},
        {"{fn LOG(x)}", "LN(x)", ""},
        {"{fn norvex_autocommit_offx}", "norvex_autocommit_offx", ""},
        {"{fn NOW}", "CURRENT_TIMESTAMP(0)", ""},
        {"{fn NOW()}", "CURRENT_TIMESTAMP(0)", ""},
        {"{fn NOW ( ) }", "CURRENT_TIMESTAMP(0)", ""},
        {"{fn nOw\f}", "CURRENT_TIMESTAMP(0)", ""},
        {"{fn NOW\v}", "NOW\v", ""},
        // Only ASCII letters fold: a long s is no s.
        {"{fn \u017Fecond(x)}", "\u017Fecond(x)", ""},
        {"{fn \u017Fpace(3)}", "\u017Fpace(3)", ""},
    });
}

TEST(NativeSQL, ExportPartitionKeepsRawTail) {
    StandInRequest rows;
    // The mixed case here and the upper case below must both be recognized as the export
    // partition.
    rows.sPartition = "Export";
    rows.nParaExportReqMsgLen = 4;
    // The length is given because the tail ends in a NUL byte. Its four bytes match
    // nParaExportReqMsgLen, and its line end and braces would be changed or rejected if they were
    // read as SQL.
    const std::string sTail("\n{}\x00", 4);
    const std::string sText = "{fn norvex_provide(request_scope_send_only)}SELECT 'é'\n" + sTail;
    ASSERT_FALSE(toNativeSQL(rows, sText));
    EXPECT_EQ(rows.m_options.m_sNativeSQL, "SELECT 'é'\r" + sTail);
    // Send-only was switched on by the escape function in the same text, so the option takes
    // effect for the translation that sets it.
    EXPECT_TRUE(rows.m_options.m_bSendOnly);

    // Ordinary text right before the tail does not run into it.
    StandInRequest rows1;
    rows1.sPartition = "EXPORT";
    rows1.nParaExportReqMsgLen = 4;
    // The last four bytes are "x\r\ny", so the tail begins in the middle of "1x". It must come
    // back as it is; translated as text, its line end would become \r\r.
    rows1.m_options.m_bSendOnly = true;
    ASSERT_FALSE(toNativeSQL(rows1, "SELECT 1x\r\ny"));
    EXPECT_EQ(rows1.m_options.m_sNativeSQL, "SELECT 1x\r\ny");

    // Without send-only the tail is text; the EXPORT partition is never trimmed.
    StandInRequest rows2;
    rows2.sPartition = "EXPORT";
    rows2.nParaExportReqMsgLen = 4;
    ASSERT_FALSE(toNativeSQL(rows2, "  SELECT 1\n  "));
    // The last four bytes are "1\n  ". The \r in the result shows that they were translated rather
    // than set aside as a tail.
    EXPECT_EQ(rows2.m_options.m_sNativeSQL, "  SELECT 1\r  ");
}

TEST(NativeSQL, PostChecks) {
    // The setup function changes the new request before the translation, for rows whose result
    // depends on what the database supports or has recorded. A plain function pointer is enough
    // because the lambdas capture nothing.
    struct Check {
        std::string sInput;
        void (*setup)(StandInRequest&);
        std::string sWant;
        std::string sWantError;
    };
    auto none = [](StandInRequest&) {};
    // The lookups for sequence numbers, errors and warnings use the text that remains once the
    // escapes are removed and the ends trimmed: " INSERT x " finds the key "INSERT x". What is
    // found replaces the statement as the result, and both a missing key and an empty optional
    // give empty text. The row with only a field separator of '"' fails because the field quote
    // already has that value by default.
    const Check checks[] = {
        {"{fn norvex_agkr(R)}INSERT", [](StandInRequest& r) { r.uAGKRSupport = 0; }, "",
         "Database does not support Auto-Generated Key Retrieval (AGKR)"},
        {"{fn norvex_agkr(R)}INSERT", none, "INSERT", ""},
        {"{fn norvex_agkr(R)}{fn norvex_try_paraload}INSERT", none, "",
         "Auto-Generated Key Retrieval (AGKR) cannot be used with ParaLoad"},
        {"{fn norvex_agkr(R)}{fn norvex_require_paraexport}SELECT", none, "",
         "Auto-Generated Key Retrieval (AGKR) cannot be used with ParaExport"},
        {"{fn norvex_field_sep('|')}{fn norvex_field_quote('|')}x", none, "",
         "[Error 550] Different values must be specified for the field quote and field separator "
         "characters, but the same value | was used"},
        {"{fn norvex_field_sep('\"')}x", none, "",
         "[Error 550] Different values must be specified for the field quote and field separator "
         "characters, but the same value \" was used"},
        {"{fn norvex_logon_sequence_number}", none, "",
         "Escape function norvex_nativesql is required with escape function "
         "norvex_logon_sequence_number"},
        {"{fn norvex_nativesql}{fn norvex_logon_sequence_number}", none, "77", ""},
        {"{fn norvex_nativesql}{fn norvex_logon_sequence_number} INSERT INTO t VALUES (?)",
         [](StandInRequest& r) { r.mapManagerLSN["INSERT INTO t VALUES (?)"] = 5; }, "5", ""},
        {"{fn norvex_nativesql}{fn norvex_logon_sequence_number}INSERT INTO t VALUES (?)",
         [](StandInRequest& r) { r.mapManagerLSN["INSERT INTO t VALUES (?)"] = std::nullopt; }, "",
         ""},
        {"{fn norvex_nativesql}{fn norvex_logon_sequence_number}SELECT 2", none, "", ""},
        {"{fn norvex_nativesql}{fn norvex_logon_sequence_number}{fn norvex_get_errors}", none, "",
         "Escape functions norvex_logon_sequence_number and norvex_get_errors cannot be used "
         "together"},
        {"{fn norvex_nativesql}{fn norvex_logon_sequence_number}{fn norvex_get_warnings}", none, "",
         "Escape functions norvex_logon_sequence_number and norvex_get_warnings cannot be used "
         "together"},
        {"{fn norvex_get_errors}INSERT", none, "",
         "Escape function norvex_nativesql is required with escape function norvex_get_errors"},
        {"{fn norvex_nativesql}{fn norvex_get_errors}{fn norvex_get_warnings}INSERT", none, "",
         "Escape functions norvex_get_errors and norvex_get_warnings cannot be used together"},
        {"{fn norvex_nativesql}{fn norvex_get_errors}INSERT x",
         [](StandInRequest& r) {
             // Two entries show the joining: a line end goes between them and none after the last.
             r.mapErrors["INSERT x"] = {"e1", "e2"};
         },
         "e1\ne2", ""},
        {"{fn norvex_nativesql}{fn norvex_get_errors}INSERT y",
         [](StandInRequest& r) { r.mapErrors["INSERT x"] = {"e1"}; }, "", ""},
        {"{fn norvex_get_warnings}INSERT", none, "",
         "Escape function norvex_nativesql is required with escape function norvex_get_warnings"},
        {"{fn norvex_nativesql}{fn norvex_get_warnings} INSERT x ",
         [](StandInRequest& r) {
             r.mapManagerWarnings["INSERT x"] = {"w1", "w2"};
         },
         "w1\nw2", ""},
        {"{fn norvex_nativesql}{fn norvex_get_warnings}INSERT z", none, "", ""},
    };
    // This repeats the comparison of runCases, which has no place for a setup step between
    // creating the request and translating.
    for (const Check& c : checks) {
        StandInRequest rows;
        c.setup(rows);
        const Error err = toNativeSQL(rows, c.sInput);
        if (c.sWantError.empty()) {
            EXPECT_FALSE(err) << c.sInput << " -> " << err.text();
            EXPECT_EQ(rows.m_options.m_sNativeSQL, c.sWant) << c.sInput;
        } else {
            EXPECT_EQ(err.text(), DRV + c.sWantError) << c.sInput;
        }
    }
}

TEST(NativeSQL, WriteCSVFileCheck) {
    // The process id in the name keeps test runs that happen at the same time out of each other's
    // directory.
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("norvex_escape_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string sPath = (dir / "out.csv").string();
    {
        StandInRequest rows;
        ASSERT_FALSE(toNativeSQL(rows, "{fn norvex_write_csv(" + sPath + ")}SELECT 1"));
        EXPECT_EQ(rows.m_options.m_sExportPathName, sPath);
        EXPECT_EQ(rows.m_options.m_nFileExporterType, 1);
        // Nothing has been exported at this point, so the file exists because the access check
        // itself creates it.
        EXPECT_TRUE(std::filesystem::exists(sPath));
    }
    {
        // An existing file is not truncated.
        std::ofstream(sPath) << "keep";
        // The temporary stream above is destroyed at the end of its statement, so the four bytes
        // are on disk before the check opens the file.
        StandInRequest rows;
        ASSERT_FALSE(toNativeSQL(rows, "{fn norvex_write_csv(" + sPath + ")}SELECT 1"));
        EXPECT_EQ(std::filesystem::file_size(sPath), 4u);
    }
    {
        // The parent directory does not exist, so opening the file must fail. With
        // norvex_nativesql the path is neither tried nor stored, and the call succeeds with the
        // options at their defaults; without it the same path gives error 548 with the reason from
        // open.
        StandInRequest rows;
        const std::string sMissing = (dir / "none" / "out.csv").string();
        ASSERT_FALSE(
            toNativeSQL(rows, "{fn norvex_nativesql}{fn norvex_write_csv(" + sMissing + ")}x"));
        EXPECT_EQ(rows.m_options.m_sExportPathName, "");
        EXPECT_EQ(rows.m_options.m_nFileExporterType, 0);

        StandInRequest rows2;
        const Error err = toNativeSQL(rows2, "{fn norvex_write_csv(" + sMissing + ")}SELECT 1");
        EXPECT_EQ(err.text(), std::string(DRV) +
                                  "[Error 548] Escape function NORVEX_WRITE_CSV specifies "
                                  "an inaccessible file " +
                                  sMissing + "\nCaused by open " + sMissing +
                                  ": No such file or directory");
    }
    std::filesystem::remove_all(dir);
}

// Opening a FIFO for writing normally blocks until some process opens it for reading. No reader
// exists here, so the check has to fail at once instead of waiting.
TEST(NativeSQL, WriteCSVCheckNeverWaitsForAFifoReader) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("norvex_fifo_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string sFifo = (dir / "pipe.csv").string();
    ASSERT_EQ(::mkfifo(sFifo.c_str(), 0600), 0);
    // The call runs on its own thread so that a blocked open becomes a failed test and not a hung
    // one. The lambda refers to sFifo by reference, so the thread must end before this function
    // returns.
    auto check = std::async(std::launch::async, [&] {
        StandInRequest rows;
        return toNativeSQL(rows, "{fn norvex_write_csv(" + sFifo + ")}SELECT 1");
    });
    // The time limit is generous because it is reached only on failure; a check that does not
    // block is ready long before.
    if (check.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        // Give the blocked open its reader so that the thread ends.
        const int fd = ::open(sFifo.c_str(), O_RDONLY | O_NONBLOCK);
        // The read end stays open until the thread is done, and is closed only afterwards.
        check.wait();
        if (fd >= 0) ::close(fd);
        std::filesystem::remove_all(dir);
        FAIL() << "the check waited for a reader of the FIFO";
    }
    const Error err = check.get();
    EXPECT_EQ(firstLineOf(err.text()), std::string(DRV) +
                                           "[Error 548] Escape function NORVEX_WRITE_CSV specifies "
                                           "an inaccessible file " +
                                           sFifo);
    // This is the system's text for ENXIO, which a non-blocking open for writing returns on a FIFO
    // that has no reader.
    EXPECT_NE(err.text().find("Caused by open " + sFifo + ": No such device or address"),
              std::string::npos)
        << err.text();
    std::filesystem::remove_all(dir);
}

TEST(NativeSQL, DebugAndTraceLines) {
    StandInRequest rows;
    rows.uLogMask = LOG_DEBUG | LOG_TRACE;
    ::testing::internal::CaptureStdout();
    const Error err = toNativeSQL(rows, "{fn UCASE(a)}{fn norvex_parameter(1, DECIMAL(18,4))}");
    // The capture ends before the first assertion, since an ASSERT that returned early would leave
    // stdout redirected for later tests.
    const std::string sOut = ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(err) << err.text();
    EXPECT_NE(sOut.find("> enter toNativeSQL {fn UCASE(a)}"), std::string::npos) << sOut;
    // The function name is logged as byte values: 85 67 65 83 69 are the ASCII codes of UCASE.
    // Unused argument slots print as empty.
    EXPECT_NE(
        sOut.find("processEscapeBlock: abyFuncName=[85 67 65 83 69] nActualArgCount=1 a1=a a2= "
                  "a3= a4=\n"),
        std::string::npos)
        << sOut;
    // The type argument is logged after parsing: DECIMAL(18,4) yields precision 18 and scale 4,
    // and the fields that do not apply stay 0.
    EXPECT_NE(sOut.find("processEscapeBlock: fn norvex_parameter sDataType=DECIMAL uPrecision=18 "
                        "uScale=4 uIntervalDigits=0 uByteCount=0\n"),
              std::string::npos)
        << sOut;
    // The leave line carries the returned error, and success prints as <nil>.
    EXPECT_NE(sOut.find("< leave toNativeSQL <nil>"), std::string::npos) << sOut;

    // Nothing is written without the mask bits.
    StandInRequest quiet;
    ::testing::internal::CaptureStdout();
    ASSERT_FALSE(toNativeSQL(quiet, "{fn UCASE(a)}"));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

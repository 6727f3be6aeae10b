/*
 * Splits a data-type text into a base type and its numbers. The parenthesised numbers are first
 * stripped to get the base type, which then selects the branch that reads them again from the
 * untouched text. Which number means what depends on that branch, and so do the defaults for
 * numbers left out. The patterns are shared and can be compiled ahead of use.
 */
#include "session/escape/EscapeParameterMetadata.h"

#include <re2/re2.h>

#include <limits>
#include <string>
#include <vector>

#include "base/Patterns.h"

namespace norvex {

namespace {

// The data-type texts' parts, shared by every call.
constinit SharedPattern reParenNumbers{R"( ?\(([0-9, ]+)\))"};
constinit SharedPattern reDigits{"([0-9]+)"};
// Only one word may stand between INTERVAL and the parenthesis, so the digits are those of the
// leading field: "INTERVAL DAY(4) TO SECOND(2)" gives 4, while "INTERVAL DAY TO SECOND(2)" does
// not match.
constinit SharedPattern reIntervalDigits{R"(INTERVAL [A-Z]* ?\(([0-4])\).*)"};
constinit SharedPattern reSecondScale{R"((?:.*)TO SECOND ?\(([0-6])\))"};
constinit SharedPattern reSecondDigit{"([0-6])"};

// Every capture of re's first group in s, in order.
std::vector<std::string> allCaptures(const SharedPattern& re, std::string_view s) {
    std::vector<std::string> a;
    re2::StringPiece input(s.data(), s.size());
    // FindAndConsume moves input past each match, which is what ends the loop.
    re2::StringPiece m;
    while (RE2::FindAndConsume(&input, re.get(), &m)) a.emplace_back(m.data(), m.size());
    return a;
}

// A run of digits as a number; a run past 64 bits gives the largest value,
// whose low bits the narrower fields then keep.
uint64_t digitsValue(std::string_view s) {
    uint64_t u = 0;
    for (char c : s) {
        const uint64_t d = static_cast<uint64_t>(c - '0');
        // Tested before multiplying, since u * 10 + d would wrap unnoticed. Characters are not
        // checked here; the patterns pass digits only.
        if (u > (std::numeric_limits<uint64_t>::max() - d) / 10) {
            return std::numeric_limits<uint64_t>::max();
        }
        u = u * 10 + d;
    }
    return u;
}

bool isOneOf(std::string_view s, std::initializer_list<std::string_view> list) {
    for (std::string_view x : list) {
        if (s == x) return true;
    }
    return false;
}

uint16_t intervalDigits(std::string_view sType) {
    std::string sDigit;
    if (RE2::PartialMatch(sType, reIntervalDigits.get(), &sDigit)) {
        return static_cast<uint16_t>(digitsValue(sDigit));
    }
    // No digits written for the leading field means 2.
    return 2;
}

}  // namespace

void initEscapeParameterMetadataPatterns() {
    for (const SharedPattern* p :
         {&reParenNumbers, &reDigits, &reIntervalDigits, &reSecondScale, &reSecondDigit})
        (void)p->get();
}

escParsedDataType parseEscapeParameterMetadata(std::string_view sType) {
    escParsedDataType r;

    std::string sBase(sType);
    // Only parentheses holding nothing but digits, commas and blanks go: "PERIOD(TIMESTAMP(3) WITH
    // TIME ZONE)" becomes "PERIOD(TIMESTAMP WITH TIME ZONE)".
    RE2::GlobalReplace(&sBase, reParenNumbers.get(), "");
    // Both spellings of PERIOD must end up as one, because the comparisons below are exact.
    const size_t iPeriod = sBase.find("PERIOD (");
    if (iPeriod != std::string::npos) sBase.replace(iPeriod, 8, "PERIOD(");
    r.sBaseType = sBase;

    // A view into r.sBaseType, so that string must not change from here on.
    const std::string_view b = r.sBaseType;
    if (isOneOf(b, {"BYTE", "CHAR", "JSON", "VARBYTE", "VARCHAR", "DATASET STORAGE FORMAT CSV",
                    "DATASET STORAGE FORMAT AVRO"})) {
        const std::vector<std::string> a = allCaptures(reDigits, sType);
        if (!a.empty()) r.uByteCount = digitsValue(a[0]);
    } else if (isOneOf(b, {"TIME", "TIMESTAMP", "TIME WITH TIME ZONE", "TIMESTAMP WITH TIME ZONE",
                           "PERIOD(TIME)", "PERIOD(TIMESTAMP)", "PERIOD(TIME WITH TIME ZONE)",
                           "PERIOD(TIMESTAMP WITH TIME ZONE)"})) {
        const std::vector<std::string> a = allCaptures(reDigits, sType);
        // A missing scale means 6, but a written 0 is kept: "TIME(0)" gives 0 and "TIME" gives 6.
        r.uScale = a.empty() ? 6 : static_cast<uint8_t>(digitsValue(a[0]));
    } else if (b == "DECIMAL") {
        const std::vector<std::string> a = allCaptures(reDigits, sType);
        // "DECIMAL(10,2)" gives 10 and 2; "DECIMAL(10)" leaves the scale 0.
        if (a.size() >= 1) r.uPrecision = static_cast<uint8_t>(digitsValue(a[0]));
        if (a.size() >= 2) r.uScale = static_cast<uint8_t>(digitsValue(a[1]));
    } else if (isOneOf(b, {"INTERVAL YEAR", "INTERVAL MONTH", "INTERVAL DAY", "INTERVAL HOUR",
                           "INTERVAL MINUTE", "INTERVAL YEAR TO MONTH", "INTERVAL DAY TO HOUR",
                           "INTERVAL DAY TO MINUTE", "INTERVAL HOUR TO MINUTE"})) {
        r.uIntervalDigits = intervalDigits(sType);
    } else if (isOneOf(b, {"INTERVAL DAY TO SECOND", "INTERVAL HOUR TO SECOND",
                           "INTERVAL MINUTE TO SECOND"})) {
        std::string sDigit;
        r.uScale = RE2::PartialMatch(sType, reSecondScale.get(), &sDigit)
                       ? static_cast<uint8_t>(digitsValue(sDigit))
                       : 6;
        r.uIntervalDigits = intervalDigits(sType);
    } else if (b == "INTERVAL SECOND") {
        const std::vector<std::string> a = allCaptures(reSecondDigit, sType);
        // Here both numbers share one pair of parentheses: "INTERVAL SECOND(3,2)" gives 3 leading
        // digits and scale 2, and "INTERVAL SECOND(3)" gives 3 and 6.
        r.uIntervalDigits = a.size() >= 1 ? static_cast<uint16_t>(digitsValue(a[0])) : 2;
        r.uScale = a.size() >= 2 ? static_cast<uint8_t>(digitsValue(a[1])) : 6;
    }
    return r;
}

}  // namespace norvex

#include "session/escape/EscapeFunctions.h"

#include <algorithm>

#include "foundation/base/Patterns.h"
#include "session/escape/DriverEscapes.h"
#include "session/escape/EscapeParameterMetadata.h"
#include "session/escape/NativeSQL.h"
#include "session/escape/ScalarEscapes.h"

namespace norvex {

namespace {

std::vector<escCompiledEntry> compileTable() {
    const RE2::Options opt = regexOptions();
    std::vector<escCompiledEntry> a;
    for (std::span<const escFuncEntry> part : {scalarEscapeEntries(), driverEscapeEntries()}) {
        for (const escFuncEntry& e : part) {
            a.push_back({&e, std::make_unique<RE2>(escapeFunctionPattern(e.sName), opt)});
        }
    }
    return a;
}

}  // namespace

std::string escapeFunctionPattern(std::string_view sName) {
    // Whole names only: a longer name (CHAR_LENGTH against CHAR) is another function.
    return "(?i)^" + std::string(sName) + R"((?:\s|\(|$))";
}

const std::vector<escCompiledEntry>& escapeFunctionTable() {
    // Never destroyed: start-up may still be building it when the process exits.
    static const std::vector<escCompiledEntry>& s =
        *new const std::vector<escCompiledEntry>(compileTable());
    return s;
}

bool escFunc(const RE2& re, std::span<const int> anExpectedArgCounts, escClosure closure,
             EscapeTarget& rows, size_t iBlockStart, const escBlockCall& call,
             std::string& abyOutput, Error& err) {
    if (!RE2::PartialMatch(call.sFuncName, re)) return false;
    const bool bFits = std::ranges::any_of(
        anExpectedArgCounts, [&](int n) { return n == -1 || n == call.nActualArgCount; });
    if (!bFits) {
        err = rows.driverError(
            Error(),
            Sprintf("Escape function %s expected %v argument(s) but %v argument(s) were provided",
                    call.sFuncName, anExpectedArgCounts.empty() ? 0 : anExpectedArgCounts[0],
                    call.nActualArgCount));
        return true;
    }
    const std::string sText = closure(rows, call, err);
    if (iBlockStart < abyOutput.size()) abyOutput.resize(iBlockStart);
    abyOutput += sText;
    return true;
}

void initEscapeTables() {
    initEscapeClausePatterns();
    (void)escapeFunctionTable();
    initEscapeParameterMetadataPatterns();
}

}  // namespace norvex

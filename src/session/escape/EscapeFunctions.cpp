/*
 * Builds the escape-function table once and serves lookups and calls from it. Scalar entries and
 * then driver entries are compiled into one deque, and a second index maps each upper-cased name
 * to pointers into that deque. The index narrows a block's name to its candidates; escFunc then
 * lets an entry's pattern decide, checks the argument count and writes the closure's text. Both
 * structures are built on first use, so start-up only makes that happen early.
 */
#include "session/escape/EscapeFunctions.h"

#include <algorithm>
#include <unordered_map>

#include "base/Patterns.h"
#include "session/escape/DriverEscapes.h"
#include "session/escape/EscapeParameterMetadata.h"
#include "session/escape/EscapeText.h"
#include "session/escape/NativeSQL.h"
#include "session/escape/ScalarEscapes.h"

namespace norvex {

namespace {

std::deque<escCompiledEntry>* newTable() {
    // A deque: its entries stay where they were made.
    auto* p = new std::deque<escCompiledEntry>;
    for (std::span<const escFuncEntry> part : {scalarEscapeEntries(), driverEscapeEntries()}) {
        // The compiled entry keeps the address of e, so the entries behind both spans must live as
        // long as the table.
        for (const escFuncEntry& e : part) p->emplace_back(e);
    }
    return p;
}

using NameIndex = std::unordered_map<std::string, std::vector<const escCompiledEntry*>>;

NameIndex indexByName(const std::deque<escCompiledEntry>& aTable) {
    NameIndex index;
    for (const escCompiledEntry& e : aTable) index[toUpperASCII(e.pEntry->sName)].push_back(&e);
    return index;
}

const NameIndex& nameIndex() {
    // Never destroyed, like the table it points into.
    static const NameIndex& s = *new const NameIndex(indexByName(escapeFunctionTable()));
    return s;
}

}  // namespace

std::span<const escCompiledEntry* const> escapeFunctionsNamed(std::string_view sFuncName) {
    // What may follow a name: the white space of the patterns' \s, or "(".
    const std::string_view sName = sFuncName.substr(0, sFuncName.find_first_of(" \t\n\f\r("));
    // The spans returned below point into this index and stay valid because it is never destroyed.
    const NameIndex& index = nameIndex();
    const auto it = index.find(toUpperASCII(sName));
    if (it == index.end()) return {};
    return it->second;
}

std::string escapeFunctionPattern(std::string_view sName) {
    // Whole names only: a longer name (CHAR_LENGTH against CHAR) is another function.
    return "(?i)^" + std::string(sName) + R"((?:\s|\(|$))";
}

// Members are initialised in the order of their declaration, so sPattern is complete before re is
// bound to it.
escCompiledEntry::escCompiledEntry(const escFuncEntry& e)
    : pEntry(&e), sPattern(escapeFunctionPattern(e.sName)), re(sPattern) {}

const std::deque<escCompiledEntry>& escapeFunctionTable() {
    // Never destroyed: start-up may still be building it when the process exits.
    static const std::deque<escCompiledEntry>& s = *newTable();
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
        // True also after a count error: the name was recognised, and abyOutput stays as it was.
        return true;
    }
    const std::string sText = closure(rows, call, err);
    // The test keeps resize from growing the output with NUL bytes when nothing was written past
    // iBlockStart.
    if (iBlockStart < abyOutput.size()) abyOutput.resize(iBlockStart);
    abyOutput += sText;
    return true;
}

void initEscapeTables() {
    initEscapeClausePatterns();
    (void)escPieces::nulToken();
    for (const escCompiledEntry& e : escapeFunctionTable()) (void)e.re.get();
    (void)nameIndex();
    initEscapeParameterMetadataPatterns();
}

}  // namespace norvex

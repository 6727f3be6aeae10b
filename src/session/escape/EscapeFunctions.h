// The escape-function table: the 38 scalar functions followed by the 54
// driver functions, tried in this order for every closed {fn ...} block.
//
// An entry applies when its name is the block's whole function name in any
// ASCII case: the name followed by white space, "(" or the end of the block's name
// ("{fn ucase (a)}" is UCASE, "{fn CHAR_LENGTH(x)}" is not CHAR). Names that
// no entry takes pass through unchanged.
#pragma once

#include <re2/re2.h>

#include <array>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/ErrorUtil.h"
#include "base/Patterns.h"
#include "session/escape/EscapeTarget.h"

namespace norvex {

// One closed {fn ...} block split into its function name and arguments.
struct escBlockCall {
    std::string sFuncName;  // as written, up to the opening parenthesis
    int nActualArgCount = 0;
    std::string sArgs;  // everything between the outer parentheses, trimmed (entries that read)
    std::array<std::string, 4> asArg;  // the first four arguments, each trimmed
    // The export the request serves, when it came with one (toNativeSQL).
    paraExportManager* pServedExport = nullptr;
};

// Produces an entry's replacement text; may record an error in err.
using escClosure = std::string (*)(EscapeTarget& rows, const escBlockCall& call, Error& err);

struct escFuncEntry {
    std::string_view sName;
    std::vector<int> anExpectedArgCounts;  // -1 allows any count
    escClosure closure;
    // When set, the entry is tried only when this says so.
    bool (*pfnApplies)(const EscapeTarget& rows) = nullptr;
    // Bit k set: the closure only places argument k+1 in its text and never
    // reads it. Such an argument, and with any bit set also a read argument
    // that holds a nested block, reaches the closure as a token standing for
    // its text, so that nested blocks are not copied again at every level.
    uint8_t uPlacedArgs = 0;
};

// An entry with its pattern "re" + name, compiled at start-up. Never moved:
// the pattern reads its text where the entry keeps it.
struct escCompiledEntry {
    explicit escCompiledEntry(const escFuncEntry& e);
    escCompiledEntry(const escCompiledEntry&) = delete;
    escCompiledEntry& operator=(const escCompiledEntry&) = delete;

    const escFuncEntry* const pEntry;
    const std::string sPattern;
    const SharedPattern re;
};

// The table in the order in which the entries are tried.
const std::deque<escCompiledEntry>& escapeFunctionTable();

// The entries, in table order, whose name is the block's name: its text up
// to the first blank, tab, line end, form feed or "(", upper-cased in ASCII
// (the table's names are ASCII; no other letters fold). Their patterns still
// decide what may follow the name.
std::span<const escCompiledEntry* const> escapeFunctionsNamed(std::string_view sFuncName);

// The pattern text of an entry's name.
std::string escapeFunctionPattern(std::string_view sName);

// When re matches the block's name: checks the argument count (recording the
// count error in err) or cuts abyOutput back to iBlockStart and appends the
// closure's text; returns whether the name matched.
bool escFunc(const RE2& re, std::span<const int> anExpectedArgCounts, escClosure closure,
             EscapeTarget& rows, size_t iBlockStart, const escBlockCall& call,
             std::string& abyOutput, Error& err);

// Compiles every pattern of the escape translator (clauses, function names,
// data-type texts); part of the driver's start-up. Later uses compile lazily
// if start-up did not run.
void initEscapeTables();

}  // namespace norvex

// The shared library as its users see it: start-up, the public header, the
// exported symbols.
#include <cxxabi.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>
#include <re2/re2.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <vector>

#include "base/OidNames.h"
#include "base/Patterns.h"
#include "native/Startup.h"
#include "support/RunCommand.h"
#include "wire/NameTables.h"
#include "wire/params/TlsTables.h"

using namespace norvex;

namespace {

using norvex::testing::runCommand;

const std::string SOURCE_DIR = NORVEX_SOURCE_DIR;

}  // namespace

TEST(Startup, TablesReadyAfterWait) {
    waitForStartup();
    EXPECT_TRUE(startupRecord().bDone.load());
    EXPECT_FALSE(g_aTLSCipherSuites().empty());
    EXPECT_FALSE(g_mapOIDs().empty());
    EXPECT_TRUE(reNonDigits().ok());
    waitForStartup();  // a second wait returns at once
}

// Start-up ran in the loaded shared library, on a thread of its own, with
// every layer's entry in the design's order. The record is not exported: it
// is found through the library's symbol table.
TEST(Startup, RanInTheSharedLibraryInTheDesignsOrder) {
    void* h = ::dlopen(NORVEX_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    ASSERT_NE(h, nullptr) << ::dlerror();
    struct link_map* pMap = nullptr;
    ASSERT_EQ(::dlinfo(h, RTLD_DI_LINKMAP, &pMap), 0) << ::dlerror();
    auto [sSymbols, rc] = runCommand(std::string("nm ") + NORVEX_SHARED_LIBRARY);
    ASSERT_EQ(rc, 0) << sSymbols;
    std::string sOffset;
    ASSERT_TRUE(re2::RE2::PartialMatch(
        sSymbols, R"((?m)^([0-9a-f]+) [bBdD] norvex_startup_record$)", &sOffset))
        << "no start-up record in the library's symbol table";
    const auto* pRecord = reinterpret_cast<const StartupRecord*>(
        reinterpret_cast<const char*>(pMap->l_addr) + std::stoull(sOffset, nullptr, 16));
    for (int i = 0; i < 1000 && !pRecord->bDone.load(); ++i) ::usleep(10000);  // at most 10 s
    ASSERT_TRUE(pRecord->bDone.load()) << "start-up did not finish";
    EXPECT_TRUE(pRecord->bOwnThread.load());
    // security, foundation, transport, session, bulk, driver registration,
    // exported layer
    const std::vector<int> want = {1, 2, 3, 4, 5, 6, 7};
    const std::vector<int> got(pRecord->aSteps, pRecord->aSteps + pRecord->nSteps.load());
    EXPECT_EQ(got, want);
    EXPECT_EQ(::dlclose(h), 0);

    // The same in this program's own copy of the start-up code.
    waitForStartup();
    const StartupRecord& mine = startupRecord();
    EXPECT_TRUE(mine.bDone.load());
    EXPECT_TRUE(mine.bOwnThread.load());
    EXPECT_EQ(std::vector<int>(mine.aSteps, mine.aSteps + mine.nSteps.load()), want);
}

namespace {

// In a process that has not loaded the library yet: loads it, waits for
// start-up and lists the function-local statics it left unbuilt (their
// guard variables, "_ZGV" in the symbol table, still zero), one a line on
// stderr. Exits 0 when there are none.
[[noreturn]] void listStaticsStartupLeftUnbuilt() {
    void* h = ::dlopen(NORVEX_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    struct link_map* pMap = nullptr;
    if (!h || ::dlinfo(h, RTLD_DI_LINKMAP, &pMap) != 0) std::_Exit(2);
    auto [sSymbols, rc] = runCommand(std::string("readelf -sW ") + NORVEX_SHARED_LIBRARY);
    if (rc != 0) std::_Exit(2);
    const char* pBase = reinterpret_cast<const char*>(pMap->l_addr);
    re2::StringPiece input(sSymbols);
    std::string sValue, sType, sName;
    std::string sOffset;
    if (!re2::RE2::PartialMatch(
            sSymbols, R"(\s([0-9a-f]+)\s+\d+ OBJECT .* norvex_startup_record\n)", &sOffset))
        std::_Exit(2);
    const auto* pRecord =
        reinterpret_cast<const StartupRecord*>(pBase + std::stoull(sOffset, nullptr, 16));
    for (int i = 0; i < 6000 && !pRecord->bDone.load(); ++i) ::usleep(10000);  // at most 60 s
    if (!pRecord->bDone.load()) std::_Exit(2);
    // A thread-local's guard is its thread's alone: no fork waits on it.
    // Built on first use where no fork can come meanwhile: the resolver
    // seam under a ForkWaitedMutex, the TLS socket's BIO method inside the
    // fork gate (it needs OpenSSL's state).
    const std::set<std::string> asBuiltOutsideForks = {
        "_ZGVZN6norvex12_GLOBAL__N_115currentResolverEvE1r",
        "_ZGVZN6norvex6TlsBio6methodEvE3s_p",
    };
    const re2::RE2 reGuard(R"((?m)^\s*\d+:\s+([0-9a-f]+)\s+\d+\s+(\w+)\s.*\s(_ZGV\S+)$)");
    int nUnbuilt = 0;
    int nGuards = 0;
    while (re2::RE2::FindAndConsume(&input, reGuard, &sValue, &sType, &sName)) {
        if (sType == "TLS" || asBuiltOutsideForks.contains(sName)) continue;
        ++nGuards;
        if (pBase[std::stoull(sValue, nullptr, 16)] != 0) continue;
        int nStatus = 0;
        char* pDemangled = abi::__cxa_demangle(sName.c_str(), nullptr, nullptr, &nStatus);
        std::fprintf(stderr, "not built by start-up: %s\n",
                     pDemangled ? pDemangled : sName.c_str());
        std::free(pDemangled);
        ++nUnbuilt;
    }
    std::fflush(stderr);
    std::_Exit(nGuards == 0 ? 2 : nUnbuilt == 0 ? 0 : 1);
}

}  // namespace

// A fork waits for start-up, never for a call: a function-local static that
// a call builds on first use may be half built by another thread at the
// fork, and the child's first use of it waits for ever on its guard. So
// start-up builds every one of them.
TEST(Startup, BuildsEveryFunctionLocalStaticOfTheLibrary) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(listStaticsStartupLeftUnbuilt(), ::testing::ExitedWithCode(0), "");
}

TEST(Startup, LibraryLoads) {
    // Loading runs the library's start-up on its own thread. The library
    // stays mapped once loaded (exported_unload_test).
    void* h = ::dlopen(NORVEX_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    ASSERT_NE(h, nullptr) << ::dlerror();
    EXPECT_EQ(::dlclose(h), 0);
}

TEST(PublicHeader, CompilesAloneAsCAndCxx) {
    const std::string inc = " -I" + SOURCE_DIR + "/include ";
    auto [sC, rcC] = runCommand("cc -std=c99 -Wall -Wextra -Werror -pedantic -fsyntax-only" + inc +
                                SOURCE_DIR + "/tests/foundation/header_c_test.c");
    EXPECT_EQ(rcC, 0) << sC;
    auto [sCxx, rcCxx] =
        runCommand("c++ -std=c++20 -Wall -Wextra -Werror -pedantic -fsyntax-only -x c++" + inc +
                   SOURCE_DIR + "/include/norvexsql.h");
    EXPECT_EQ(rcCxx, 0) << sCxx;
}

TEST(PublicHeader, LibraryExportsOnlyPublicFunctions) {
    // The functions the header declares.
    std::ifstream in(SOURCE_DIR + "/include/norvexsql.h");
    const std::string sHeader((std::istreambuf_iterator<char>(in)), {});
    std::set<std::string> declared;
    re2::StringPiece input(sHeader);
    std::string sName;
    const re2::RE2 reDecl(R"(\bvoid\s+((?:go|jsgo|rgo)[A-Za-z0-9_]*)\s*\()");
    while (re2::RE2::FindAndConsume(&input, reDecl, &sName)) declared.insert(sName);

    auto [sOut, rc] = runCommand(std::string("nm -D --defined-only ") + NORVEX_SHARED_LIBRARY);
    ASSERT_EQ(rc, 0) << sOut;
    std::istringstream lines(sOut);
    std::string sLine;
    std::set<std::string> exported;
    while (std::getline(lines, sLine)) {
        const size_t p = sLine.find_last_of(' ');
        const std::string sSymbol = sLine.substr(p + 1);
        exported.insert(sSymbol);
        EXPECT_TRUE(declared.contains(sSymbol)) << "exported but not a public function: " << sLine;
    }
    for (const auto& s : declared)
        EXPECT_TRUE(exported.contains(s)) << "declared but not exported: " << s;
}

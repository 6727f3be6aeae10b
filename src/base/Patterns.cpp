#include "base/Patterns.h"

#include <cstdint>
#include <mutex>
#include <type_traits>

#include "base/ForkGate.h"

namespace norvex {

re2::RE2::Options regexOptions() {
    re2::RE2::Options opts;
    opts.set_log_errors(false);
    return opts;
}

namespace {

// Bumped in a forked child, before its only thread goes on: an object built
// in an earlier generation is its parent's.
constinit std::atomic<uint32_t> g_uGeneration{0};
// Compiles are rare (start-up, a child's first uses): one lock for all. A
// forked child compiles its own patterns under a new one.
constinit ChildRenewedMutex g_mutexCompile;

}  // namespace

// Never freed: a thread may match with it at exit, and in a child the
// parent's may be locked. A child's keeps its parent's within reach, so that
// a leak check at the child's exit does not report them.
struct SharedPattern::Compiled {
    Compiled(uint32_t uGen, std::string_view sText, const Compiled* pParents)
        : uGeneration(uGen),
          re(re2::StringPiece(sText.data(), sText.size()), regexOptions()),
          pEarlier(pParents) {}

    const uint32_t uGeneration;
    const re2::RE2 re;
    const Compiled* const pEarlier;
};

// Nothing to run at exit: a call may still match while the process exits.
static_assert(std::is_trivially_destructible_v<SharedPattern>);

const re2::RE2& SharedPattern::get() const {
    const Compiled* p = m_pCompiled.load(std::memory_order_acquire);
    if (p && p->uGeneration == g_uGeneration.load(std::memory_order_relaxed)) [[likely]]
        return p->re;
    return compile();
}

const re2::RE2& SharedPattern::compile() const {
    std::lock_guard lock(g_mutexCompile);
    const uint32_t uGeneration = g_uGeneration.load(std::memory_order_relaxed);
    const Compiled* p = m_pCompiled.load(std::memory_order_relaxed);
    if (!p || p->uGeneration != uGeneration) {
        p = new const Compiled(uGeneration, m_sText, p);
        m_pCompiled.store(p, std::memory_order_release);
    }
    return p->re;
}

void renewSharedPatternsInChild() { g_uGeneration.fetch_add(1, std::memory_order_relaxed); }

namespace {

// The patterns are fixed texts that compile.
constinit SharedPattern g_regexParaLoadInsertValuesStatement(
    R"re((?is)\s*INSERT\s+INTO\s+(?:([^"][^\s.]*|"(?:""|[^"])*")\s*\.\s*)?([^"][^\s]*|"(?:""|[^"])*")\s*(?:\((.*)\))?\s*(?:VALUES)?\s*\([\s?,]+\)\s*(?:;\s*)?)re");
constinit SharedPattern g_regexErrorCode(R"(\[Error (\d+)\])");
constinit SharedPattern g_regexHttpHeader(R"(^HTTP/[0-9.]+ ([0-9]+) (.*)$)");
constinit SharedPattern g_reNonDigits(R"(\D+)");

}  // namespace

const re2::RE2& regexParaLoadInsertValuesStatement() {
    return g_regexParaLoadInsertValuesStatement.get();
}
const re2::RE2& regexErrorCode() { return g_regexErrorCode.get(); }
const re2::RE2& regexHttpHeader() { return g_regexHttpHeader.get(); }
const re2::RE2& reNonDigits() { return g_reNonDigits.get(); }

}  // namespace norvex

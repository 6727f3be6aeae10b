// The frames of captured addresses as gcc's libbacktrace reads them, which
// reads the debug information of every module at its first look-up: what the
// library's own reader must agree with.
#pragma once

#include <backtrace.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/StackTrace.h"

namespace norvex {

// At most nMax frames, innermost inlined call first, each physical function
// named by the symbol table (with its scope), as the library names it.
inline std::vector<StackFrame> resolveStackThroughBacktrace(std::span<const uintptr_t> aPCs,
                                                            int nMax) {
    static backtrace_state* const pState = backtrace_create_state(nullptr, 1, nullptr, nullptr);
    const auto onError = [](void*, const char*, int) {};
    std::vector<StackFrame> frames;
    for (const uintptr_t pc : aPCs) {
        std::vector<StackFrame> chain;  // innermost first; the last is the physical function
        backtrace_pcinfo(
            pState, pc,
            [](void* pv, uintptr_t, const char* pcFile, int nLine, const char* pcFunction) {
                static_cast<std::vector<StackFrame>*>(pv)->push_back(
                    StackFrame{pcFunction ? readableFunctionName(pcFunction) : "?",
                               pcFile ? pcFile : "?", pcFile ? nLine : 0});
                return 0;
            },
            onError, &chain);
        if (chain.empty()) chain.push_back(StackFrame{"?", "?", 0});
        std::string sSymbol;
        backtrace_syminfo(
            pState, pc,
            [](void* pv, uintptr_t, const char* pcSymbol, uintptr_t, uintptr_t) {
                if (pcSymbol) *static_cast<std::string*>(pv) = pcSymbol;
            },
            onError, &sSymbol);
        if (!sSymbol.empty()) chain.back().sFunction = readableFunctionName(sSymbol);
        for (StackFrame& f : chain) {
            frames.push_back(std::move(f));
            if (static_cast<int>(frames.size()) >= nMax) return frames;
        }
    }
    return frames;
}

}  // namespace norvex

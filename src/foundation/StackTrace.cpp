#include "foundation/StackTrace.h"

#include <backtrace.h>
#include <cxxabi.h>

#include <cstdlib>
#include <mutex>

namespace norvex {
namespace {

backtrace_state* state() {
    // One state for the process; libbacktrace allows threaded use.
    static backtrace_state* p = backtrace_create_state(nullptr, 1, nullptr, nullptr);
    return p;
}

// Drops the parameter list (and a trailing qualifier) from a demangled name.
std::string stripParameters(const std::string& s) {
    int depth = 0;
    for (size_t i = s.size(); i-- > 0;) {
        const char c = s[i];
        if (c == ')') ++depth;
        else if (c == '(') {
            if (--depth == 0) {
                // "(anonymous namespace)" is part of a name, not a parameter list.
                if (s.compare(i, 21, "(anonymous namespace)") == 0) return s;
                return s.substr(0, i);
            }
        }
    }
    return s;
}

std::string demangle(const char* name) {
    if (!name) return "?";
    int status = 0;
    char* p = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    if (status == 0 && p) {
        std::string s = stripParameters(p);
        std::free(p);
        return s;
    }
    return name;
}

struct Collector {
    std::vector<StackFrame>* out;
    int nSkip;
    int nMax;
};

int onFrame(void* data, uintptr_t, const char* filename, int lineno, const char* function) {
    auto* c = static_cast<Collector*>(data);
    if (c->nSkip > 0) {
        --c->nSkip;
        return 0;
    }
    if (static_cast<int>(c->out->size()) >= c->nMax) return 1;
    c->out->push_back(StackFrame{demangle(function), filename ? filename : "?", lineno});
    return 0;
}

void onError(void*, const char*, int) {}

}  // namespace

std::vector<StackFrame> captureStack(int nSkip, int nMax) {
    std::vector<StackFrame> frames;
    if (nMax <= 0) return frames;
    frames.reserve(static_cast<size_t>(nMax));
    Collector c{&frames, nSkip + 1, nMax};  // +1: this function
    backtrace_full(state(), 0, onFrame, onError, &c);
    return frames;
}

}  // namespace norvex

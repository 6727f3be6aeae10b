// simpleStack: the software components on the calling thread's stack.
//
// A frame's component is the folder of its source file, cut to its last two
// elements ("src/base", "session/results", "tests/foundation"): C++ has no
// module path in its function names, and the source folders are this
// library's components. Frames of the exported layer (src/native), through
// which every wrapper enters, are named by their source file's base name
// instead. Frames without a source file, with a relative one (the C library)
// or one under /usr (the C++ runtime, system libraries) are runtime support
// and are skipped.
#include <algorithm>
#include <string>
#include <vector>

#include "base/ErrorUtil.h"
#include "base/StackTrace.h"

namespace norvex {

namespace {

constexpr int MAX_COMPONENT_FRAMES = 64;

// The source tree's root, from this file's own path.
std::string_view sourceRoot() {
    constexpr std::string_view sThis = __FILE__;
    constexpr std::string_view sTail = "src/base/SimpleStack.cpp";
    if (sThis.ends_with(sTail)) return sThis.substr(0, sThis.size() - sTail.size());
    return {};
}

}  // namespace

std::string simpleStackComponent(std::string_view sFile) {
    if (sFile.empty() || sFile.front() != '/' || sFile.starts_with("/usr/")) return {};
    const size_t p = sFile.find_last_of('/');
    const std::string_view sDir = sFile.substr(0, p);
    const std::string_view sRoot = sourceRoot();
    if (!sRoot.empty() && sFile.starts_with(sRoot) &&
        sFile.substr(sRoot.size()).starts_with("src/native/")) {
        return std::string(sFile.substr(p + 1));
    }
    // The last two elements of the folder.
    const size_t q = sDir.find_last_of('/');
    if (q == std::string_view::npos || q == 0) return std::string(sDir.substr(q == 0 ? 1 : 0));
    const size_t r = sDir.find_last_of('/', q - 1);
    return std::string(sDir.substr(r == std::string_view::npos ? 0 : r + 1));
}

std::string simpleStack(std::string_view sSep) {
    std::vector<std::string> components;
    for (const StackFrame& f : captureStack(1, MAX_COMPONENT_FRAMES)) {
        std::string s = simpleStackComponent(f.sFile);
        if (s.empty() || std::ranges::find(components, s) != components.end()) continue;
        components.push_back(std::move(s));
    }
    std::string out;
    for (size_t i = 0; i < components.size(); ++i) {
        if (i > 0) out += sSep;
        out += components[i];
    }
    return out;
}

}  // namespace norvex

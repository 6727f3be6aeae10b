#include "base/StackTrace.h"

#include <backtrace.h>
#include <cxxabi.h>
#include <dlfcn.h>
#include <link.h>
#include <unwind.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "base/AddressTable.h"
#include "base/DwarfLines.h"
#include "base/ElfImage.h"
#include "base/ForkGate.h"
#include "base/Format.h"

#if defined(__SANITIZE_THREAD__)
#define NORVEX_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define NORVEX_TSAN 1
#endif
#endif

namespace norvex {
namespace {

backtrace_state* state() {
    // One state for the process; libbacktrace allows threaded use.
    static backtrace_state* p = backtrace_create_state(nullptr, 1, nullptr, nullptr);
    return p;
}

#ifdef NORVEX_TSAN
ChildRenewedMutex& turnMutex() {
    static constinit ChildRenewedMutex m;
    return m;
}
#endif

// libbacktrace (not built with ThreadSanitizer) hands what it reads of the
// debug information, and the memory it allocates, between threads through
// atomics that the sanitizer cannot see. Under the sanitizer the calls take
// turns, so that what it checks is this library's own synchronisation.
class backtraceCall {
  public:
    explicit backtraceCall(backtrace_state* p) : m_p(p) {
#ifdef NORVEX_TSAN
        turnMutex().lock();
#endif
    }
    ~backtraceCall() {
#ifdef NORVEX_TSAN
        turnMutex().unlock();
#endif
    }
    backtraceCall(const backtraceCall&) = delete;
    backtraceCall& operator=(const backtraceCall&) = delete;
    backtrace_state* get() const { return m_p; }

  private:
    backtrace_state* m_p;
};

bool isNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Length of an operator's name at s[i] ("operator<<", "operator()", "operator new"), 0 if none.
size_t operatorLength(std::string_view s, size_t i) {
    constexpr std::string_view OP = "operator";
    if (s.compare(i, OP.size(), OP) != 0) return 0;
    if (i > 0 && isNameChar(s[i - 1])) return 0;
    size_t j = i + OP.size();
    if (j < s.size() && isNameChar(s[j])) return 0;  // a name that only begins with "operator"
    if (s.compare(j, 2, "()") == 0) return j + 2 - i;
    if (s.compare(j, 2, "[]") == 0) return j + 2 - i;
    if (j < s.size() && s[j] == ' ') {
        // "operator new", "operator delete[]", a conversion "operator bool"
        ++j;
        while (j < s.size() && (isNameChar(s[j]) || s[j] == ':' || s[j] == '[' || s[j] == ']')) ++j;
        return j - i;
    }
    while (j < s.size() && std::string_view("<>=!+-*/%^&|~,").find(s[j]) != std::string_view::npos)
        ++j;
    return j - i;
}

// Removes the <...> and (...) groups at the top level, keeps {lambda...}
// and "(anonymous namespace)", and drops a return type in front of the name.
std::string simplify(std::string_view s) {
    // Cut trailing qualifiers such as " const" after the parameter list.
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        const char c = s[i];
        if (const size_t n = operatorLength(s, i); n > 0) {
            out.append(s.substr(i, n));
            i += n;
            continue;
        }
        if (c == '[' && s.compare(i, 5, "[abi:") == 0) {
            // ABI tags such as "[abi:cxx11]" say nothing to a reader.
            const size_t e = s.find(']', i);
            i = e == std::string_view::npos ? s.size() : e + 1;
            continue;
        }
        if (c == '<' || c == '(') {
            if (s.compare(i, 21, "(anonymous namespace)") == 0) {
                out.append("(anonymous namespace)");
                i += 21;
                continue;
            }
            // Skip the balanced group.
            int depth = 0;
            for (; i < s.size(); ++i) {
                if (const size_t n = operatorLength(s, i); n > 0) {
                    i += n - 1;
                    continue;
                }
                if (s[i] == '<' || s[i] == '(') ++depth;
                if (s[i] == '>' || s[i] == ')') {
                    if (--depth == 0) {
                        ++i;
                        break;
                    }
                }
            }
            continue;
        }
        if (c == '{') {
            // "{lambda(int)#1}": kept whole.
            int depth = 0;
            const size_t b = i;
            for (; i < s.size(); ++i) {
                if (s[i] == '{') ++depth;
                if (s[i] == '}' && --depth == 0) {
                    ++i;
                    break;
                }
            }
            out.append(s.substr(b, i - b));
            continue;
        }
        out += c;
        ++i;
    }
    // Trailing qualifiers (" const", " &&") and a leading return type.
    while (!out.empty() && (out.back() == ' ' || out.back() == '&')) out.pop_back();
    if (out.ends_with(" const")) out.resize(out.size() - 6);
    if (out.ends_with(" volatile")) out.resize(out.size() - 9);
    size_t cut = std::string::npos;
    for (size_t k = 0; k < out.size(); ++k) {
        if (const size_t n = operatorLength(out, k); n > 0) {
            k += n - 1;
            continue;
        }
        if (out[k] == '{') {
            while (k < out.size() && out[k] != '}') ++k;
            continue;
        }
        if (out[k] == '(') {
            while (k < out.size() && out[k] != ')') ++k;
            continue;
        }
        if (out[k] == ' ') cut = k;
    }
    if (cut != std::string::npos) out.erase(0, cut + 1);
    return out;
}

struct PhysicalFrames {
    std::vector<uintptr_t> pcs;
    size_t nMax;
};

// One physical frame: the address of its call instruction (a return address
// less one, so that it lies in the call's line), as libbacktrace gives it.
_Unwind_Reason_Code onFrame(_Unwind_Context* pContext, void* data) {
    auto* p = static_cast<PhysicalFrames*>(data);
    int nBeforeInsn = 0;
    uintptr_t pc = _Unwind_GetIPInfo(pContext, &nBeforeInsn);
    if (!nBeforeInsn) --pc;
    p->pcs.push_back(pc);
    return p->pcs.size() >= p->nMax ? _URC_END_OF_STACK : _URC_NO_REASON;
}

struct InlineChain {
    std::vector<StackFrame> frames;  // innermost first; the last is the physical function
};

int onPcInfo(void* data, uintptr_t, const char* filename, int lineno, const char* function) {
    auto* c = static_cast<InlineChain*>(data);
    c->frames.push_back(StackFrame{function ? readableFunctionName(function) : "?",
                                   filename ? filename : "?", filename ? lineno : 0});
    return 0;
}

void onSymInfo(void* data, uintptr_t, const char* symname, uintptr_t, uintptr_t) {
    if (symname) *static_cast<std::string*>(data) = symname;
}

void onError(void*, const char*, int) {}

}  // namespace

// Drops the clone marks of an optimised build: " [clone .isra.0]" after a
// demangled name, ".isra.0", ".cold" and the like after a plain one.
std::string withoutCloneSuffix(std::string_view s) {
    std::string out(s);
    for (size_t i; (i = out.find(" [clone ")) != std::string::npos;) {
        const size_t e = out.find(']', i);
        out.erase(i, e == std::string::npos ? std::string::npos : e + 1 - i);
    }
    return out;
}

std::string readableFunctionName(std::string_view sSymbol) {
    if (!sSymbol.starts_with("_Z")) {
        // A C name has no dots: what follows one is a clone mark.
        return simplify(sSymbol.substr(0, sSymbol.find('.')));
    }
    const std::string sMangled(sSymbol);
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> p(
        abi::__cxa_demangle(sMangled.c_str(), nullptr, nullptr, &status), &std::free);
    if (status != 0 || !p) {
        // A clone's mark may keep the demangler from reading the name: without it.
        const size_t uDot = sMangled.find('.');
        if (uDot != std::string::npos) return readableFunctionName(sMangled.substr(0, uDot));
        return sMangled;
    }
    return simplify(withoutCloneSuffix(p.get()));
}

[[gnu::noinline]] std::vector<uintptr_t> captureStackAddresses(int nSkip, int nMax) {
    if (nMax <= 0) return {};
    if (nSkip < 0) nSkip = 0;
    // This function's own frame comes first.
    PhysicalFrames phys{{}, static_cast<size_t>(nSkip + 1 + nMax)};
    phys.pcs.reserve(phys.nMax);
    // The unwinder itself, not libbacktrace: its state, which nothing frees,
    // is made only for the modules this library's reader cannot read.
    _Unwind_Backtrace(onFrame, &phys);
    const size_t uSkip = std::min(phys.pcs.size(), static_cast<size_t>(nSkip + 1));
    phys.pcs.erase(phys.pcs.begin(), phys.pcs.begin() + static_cast<ptrdiff_t>(uSkip));
    return std::move(phys.pcs);
}

namespace {

// The frames of one address through libbacktrace, which reads the debug
// information of every module of the process (separate debug files too) at
// its first look-up: the road for a module whose debug information the
// reader below cannot read.
// Its first look-up walks the loader's list, whose lock a fork may leave
// held in the child: a forked child takes this road only when the walk was
// over before the fork, and otherwise goes without those frames.
constinit std::atomic<bool> g_bBacktraceWalked{false};
constinit std::atomic<bool> g_bForkedChild{false};

std::vector<StackFrame> framesFromBacktrace(uintptr_t pc) {
    InlineChain chain;
    if (g_bForkedChild.load(std::memory_order_relaxed) &&
        !g_bBacktraceWalked.load(std::memory_order_acquire)) {
        return {StackFrame{"?", "?", 0}};
    }
    {
        backtraceCall call(state());
        backtrace_pcinfo(call.get(), pc, onPcInfo, onError, &chain);
    }
    g_bBacktraceWalked.store(true, std::memory_order_release);
    if (chain.frames.empty()) chain.frames.push_back(StackFrame{"?", "?", 0});
    // The debug information may name the physical function without its
    // scope; the symbol table has the qualified name.
    std::string sSymbol;
    {
        backtraceCall call(state());
        backtrace_syminfo(call.get(), pc, onSymInfo, onError, &sSymbol);
    }
    if (!sSymbol.empty()) chain.frames.back().sFunction = readableFunctionName(sSymbol);
    return std::move(chain.frames);
}

// A loaded module's file, mapped when one of its addresses is first looked
// up, with the debug information the file itself carries. Separate debug
// files (the C library's, when its debug package is installed) are never
// read: they would cost a host process far more than its first error is
// worth, and frames outside this library say little.
struct ModuleDebug {
    std::unique_ptr<ElfImage> pImage;
    std::unique_ptr<DwarfLines> pDwarf;
    bool bUnreadable = false;  // debug information this reader cannot read
    bool bChanged = false;     // the file changed on disk: its frames are unknown
};

// The modules' files read so far, never destroyed: errors may still be made
// while the process exits. Read under its lock: a forked child reads them
// anew into a cache of its own (the parent's kept within reach), so that a
// fork never waits for a file being read.
struct ModuleCache {
    std::mutex mutex;
    std::map<std::pair<uintptr_t, std::string>, ModuleDebug> modules;
    const ModuleCache* pParents = nullptr;
};

constinit std::atomic<ModuleCache*> g_pChildsModuleCache{nullptr};

ModuleCache& moduleCache() {
    static ModuleCache& cache = *new ModuleCache();
    ModuleCache* p = g_pChildsModuleCache.load(std::memory_order_acquire);
    return p ? *p : cache;
}

struct LoadedModule {
    uintptr_t uBias = 0;  // added to the file's addresses when it was loaded
    std::string sPath;
};

// The module that holds pc, through the loader's lock-free look-up: walking
// the loader's list (dl_iterate_phdr) takes a lock that a fork leaves held
// in the child when another thread walked it at that moment, and the child's
// first error would wait on it for ever.
bool moduleOf(uintptr_t pc, LoadedModule& m) {
    dl_find_object found;
    if (_dl_find_object(reinterpret_cast<void*>(pc), &found) != 0 || !found.dlfo_link_map)
        return false;
    const link_map* pMap = found.dlfo_link_map;
    m.uBias = pMap->l_addr;
    // The program itself has no name in the list.
    m.sPath = pMap->l_name && pMap->l_name[0] ? pMap->l_name : "/proc/self/exe";
    return true;
}

// The frames of addresses from their modules' own files: out[i] for
// aPCs[i], left empty where that file's debug information cannot be read
// here. Each module's symbol table is read in one pass for all of its
// addresses.
void framesFromModules(std::span<const uintptr_t> aPCs, std::vector<std::vector<StackFrame>>& out) {
    ModuleCache& cache = moduleCache();
    auto& modules = cache.modules;
    out.assign(aPCs.size(), {});
    std::map<std::pair<uintptr_t, std::string>, std::vector<size_t>> byModule;
    for (size_t i = 0; i < aPCs.size(); ++i) {
        LoadedModule lm;
        if (!moduleOf(aPCs[i], lm)) {
            out[i].push_back(StackFrame{"?", "?", 0});
        } else {
            byModule[{lm.uBias, std::move(lm.sPath)}].push_back(i);
        }
    }
    const std::lock_guard lock(cache.mutex);
    for (const auto& [key, aIndexes] : byModule) {
        const auto [it, bNew] = modules.try_emplace(key);
        ModuleDebug& md = it->second;
        if (bNew) {
            md.pImage = ElfImage::open(key.second);
            if (md.pImage) md.pDwarf = DwarfLines::open(*md.pImage, &md.bUnreadable);
        } else if (md.pImage && !md.pImage->unchangedOnDisk()) {
            // The mapping's pages may be gone with the file's old content.
            md.pDwarf.reset();
            md.pImage.reset();
            md.bChanged = true;
        }
        if (md.bChanged) {
            for (const size_t i : aIndexes) out[i].push_back(StackFrame{"?", "?", 0});
            continue;
        }
        if (md.bUnreadable) continue;
        std::vector<uint64_t> aAddresses;
        for (const size_t i : aIndexes) aAddresses.push_back(aPCs[i] - key.first);
        std::vector<std::vector<DwarfFrame>> frames(aAddresses.size());
        if (md.pDwarf) md.pDwarf->lookup(aAddresses, frames);
        for (size_t k = 0; k < aIndexes.size(); ++k) {
            if (frames[k].empty()) frames[k].push_back({});
            for (const DwarfFrame& f : frames[k]) {
                out[aIndexes[k]].push_back(
                    StackFrame{f.pcFunction ? readableFunctionName(f.pcFunction) : "?",
                               f.pcFile ? f.pcFile : "?", f.pcFile ? f.nLine : 0});
            }
        }
        // The debug information may name the physical function without its
        // scope; the symbol table has the qualified name.
        if (!md.pImage) continue;
        std::vector<const char*> apcSymbols(aAddresses.size());
        md.pImage->symbolsAt(aAddresses, apcSymbols);
        for (size_t k = 0; k < aIndexes.size(); ++k) {
            if (apcSymbols[k])
                out[aIndexes[k]].back().sFunction = readableFunctionName(apcSymbols[k]);
        }
        // What was read is copied out: the file's pages need not stay.
        md.pImage->releasePages();
    }
}

}  // namespace

namespace {

std::string_view baseName(std::string_view s) {
    const size_t p = s.find_last_of('/');
    return p == std::string_view::npos ? s : s.substr(p + 1);
}

// The frames of addresses not looked up before, each address once. Outside
// the thread's fork-safe sections, if any: the modules' files are read from
// disk, which a fork never waits for (an error's text may be read inside a
// section, and nothing here takes OpenSSL's locks).
std::vector<std::unique_ptr<ResolvedAddress>> lookUp(std::span<const uintptr_t> aPCs) {
    const OutsideForkSafeSection outside;
    std::vector<std::vector<StackFrame>> frames;
    framesFromModules(aPCs, frames);
    std::vector<std::unique_ptr<ResolvedAddress>> out;
    for (size_t i = 0; i < aPCs.size(); ++i) {
        auto p = std::make_unique<ResolvedAddress>();
        p->uKey = aPCs[i];
        p->frames = frames[i].empty() ? framesFromBacktrace(aPCs[i]) : std::move(frames[i]);
        p->asLines.reserve(p->frames.size());
        for (const StackFrame& f : p->frames) {
            p->asLines.push_back(
                Sprintf("\n at %v %v:%v", f.sFunction, baseName(f.sFile), f.nLine));
        }
        out.push_back(std::move(p));
    }
    return out;
}

// Addresses of the code that makes errors recur: a few thousand are plenty,
// and the table's slots cost 8 bytes each until they are used.
constexpr size_t RESOLVED_SLOTS = 4096;

AddressTable<ResolvedAddress, RESOLVED_SLOTS>& resolvedTable() {
    // Never destroyed: errors may still be read while the process exits.
    static auto& table = *new AddressTable<ResolvedAddress, RESOLVED_SLOTS>();
    return table;
}

}  // namespace

void forEachResolvedAddress(std::span<const uintptr_t> aPCs,
                            const std::function<bool(const ResolvedAddress&)>& f) {
    AddressTable<ResolvedAddress, RESOLVED_SLOTS>& table = resolvedTable();
    std::vector<const ResolvedAddress*> found(aPCs.size());
    std::vector<uintptr_t> aMissed;
    for (size_t i = 0; i < aPCs.size(); ++i) {
        found[i] = table.find(aPCs[i]);
        if (!found[i]) aMissed.push_back(aPCs[i]);
    }
    // The addresses not seen before are looked up together (one pass over
    // each module's symbols); those the table has no room for stay here.
    std::ranges::sort(aMissed);
    aMissed.erase(std::unique(aMissed.begin(), aMissed.end()), aMissed.end());
    std::vector<std::unique_ptr<ResolvedAddress>> own;
    std::vector<const ResolvedAddress*> looked;
    if (!aMissed.empty()) {
        own = lookUp(aMissed);
        for (std::unique_ptr<ResolvedAddress>& p : own) {
            const ResolvedAddress* pKept = table.insert(p);
            looked.push_back(pKept ? pKept : p.get());
        }
    }
    for (size_t i = 0; i < aPCs.size(); ++i) {
        const ResolvedAddress* p = found[i];
        if (!p) {
            const auto it = std::ranges::lower_bound(aMissed, aPCs[i]);
            p = looked[size_t(it - aMissed.begin())];
        }
        if (!f(*p)) return;
    }
}

std::vector<StackFrame> resolveStack(std::span<const uintptr_t> aPCs, int nMax) {
    std::vector<StackFrame> frames;
    if (nMax <= 0) return frames;
    forEachResolvedAddress(aPCs, [&frames, nMax](const ResolvedAddress& r) {
        for (const StackFrame& f : r.frames) {
            frames.push_back(f);
            if (static_cast<int>(frames.size()) >= nMax) return false;
        }
        return true;
    });
    return frames;
}

std::vector<StackFrame> captureStack(int nSkip, int nMax) {
    if (nMax <= 0) return {};
    if (nSkip < 0) nSkip = 0;
    nSkip += 1;  // this function
    // Every physical frame gives at least one frame, so this many are enough.
    const std::vector<uintptr_t> aPCs = captureStackAddresses(0, nSkip + nMax);
    std::vector<StackFrame> frames = resolveStack(aPCs, nSkip + nMax);
    frames.erase(frames.begin(), frames.begin() + std::min<ptrdiff_t>(nSkip, std::ssize(frames)));
    if (std::ssize(frames) > nMax) frames.resize(static_cast<size_t>(nMax));
    return frames;
}

void renewStackReaderInChild() {
    g_bForkedChild.store(true, std::memory_order_relaxed);
    g_pChildsModuleCache.store(new ModuleCache{{}, {}, &moduleCache()}, std::memory_order_release);
}

void initStackTraceTables() {
    (void)state();
    (void)moduleCache();
    (void)resolvedTable();
}

}  // namespace norvex

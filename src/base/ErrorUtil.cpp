#include "base/ErrorUtil.h"

#include <algorithm>
#include <array>
#include <mutex>

#include "base/StackTrace.h"

namespace norvex {

namespace {

constexpr int MAX_STACK_FRAMES = 64;
// Frames of the error machinery itself that may stand above the first listed
// frame; a few more than there are, in case inlining adds some.
constexpr int MACHINERY_FRAMES = 8;

// The functions between the maker of an error and the stack capture. The
// first frame listed is the one that called formatStackTrace: for errors
// made through formatError, formatError itself.
bool isMachinery(const std::string& sFunction) {
    static const std::array<std::string_view, 3> names = {
        "norvex::formatStackTraceArgs",
        "norvex::formatStackTrace",
        "norvex::formatErrorArgs",
    };
    return std::ranges::find(names, sFunction) != names.end();
}

}  // namespace

// The return addresses of an error's stack, and their lines once read: one
// record for every error made with this stack.
struct CapturedStack {
    std::vector<uintptr_t> aPCs;
    bool bSkipMachinery = false;  // drop the error machinery's own frames on top
    mutable std::once_flag once;
    mutable std::string sLines;

    // "\n at function file:line" per frame: of the first frames (inlined
    // calls count), at most 64 after the machinery's.
    const std::string& lines() const {
        std::call_once(once, [this] {
            int nSeen = 0, nListed = 0;
            bool bTop = bSkipMachinery;
            forEachResolvedAddress(aPCs, [&](const ResolvedAddress& r) {
                for (size_t i = 0; i < r.frames.size(); ++i) {
                    if (nSeen++ >= MAX_STACK_FRAMES + MACHINERY_FRAMES) return false;
                    if (bTop && isMachinery(r.frames[i].sFunction)) continue;
                    bTop = false;
                    sLines += r.asLines[i];
                    if (++nListed >= MAX_STACK_FRAMES) return false;
                }
                return true;
            });
        });
        return sLines;
    }
};

// An error's record. The text of an error made from parts (its own head, a
// cause, joined errors) is put together when it is first read: most errors
// are tested, passed up and dropped without anyone reading them.
struct Error::Rep {
    struct Link {
        std::string sSeparator;
        Error err;
        bool bOmitEmpty = false;  // a cause whose text is empty adds nothing
    };
    ErrorKind kind = ErrorKind::Other;
    bool bLazy = false;
    std::string sHead;                            // the message
    std::shared_ptr<const CapturedStack> pStack;  // looked up when the text is read
    std::vector<Link> links;
    mutable std::once_flag once;
    mutable std::string sText;  // the whole text once read (at once when not lazy)
};

struct ErrorMaker {
    static Error make(std::shared_ptr<Error::Rep> p) { return Error(std::move(p)); }
    static const Error::Rep& rep(const Error& e) { return *e.m_p; }
};

namespace {

// A stack of captured addresses, its lines read when an error's text is.
std::shared_ptr<const CapturedStack> newStack(std::vector<uintptr_t> aPCs, bool bSkipMachinery) {
    auto p = std::make_shared<CapturedStack>();
    p->aPCs = std::move(aPCs);
    p->bSkipMachinery = bSkipMachinery;
    return p;
}

}  // namespace

// The frames are counted from this function's own, which is left out
// whatever the optimiser inlined into it; the template that called it is
// skipped by name.
[[gnu::noinline]] std::string formatStackTraceArgs(std::string_view sCause,
                                                   std::string_view sFormat,
                                                   std::span<const FmtArg> args) {
    CapturedStack stack;
    stack.aPCs = captureStackAddresses(1, MAX_STACK_FRAMES + MACHINERY_FRAMES);
    stack.bSkipMachinery = true;
    std::string s = formatArgs(sFormat, args);
    s += stack.lines();
    if (!sCause.empty()) {
        s += "\nCaused by ";
        s += sCause;
    }
    return s;
}

Error Error::fromText(std::string sText, ErrorKind kind) {
    auto p = std::make_shared<Rep>();
    p->kind = kind;
    p->sText = std::move(sText);
    return Error(std::move(p));
}

const Error& noError() {
    static const Error& s_none = *new const Error;
    return s_none;
}

const std::string& Error::text() const {
    // Never destroyed: errors may still be read while the process exits.
    static const std::string& sEmpty = *new const std::string();
    if (!m_p) return sEmpty;
    if (m_p->bLazy) {
        std::call_once(m_p->once, [r = m_p.get()] {
            std::string s = r->sHead;
            if (r->pStack) s += r->pStack->lines();
            for (const Rep::Link& l : r->links) {
                const std::string& sLinked = l.err.text();
                if (l.bOmitEmpty && sLinked.empty()) continue;
                s += l.sSeparator;
                s += sLinked;
            }
            r->sText = std::move(s);
        });
    }
    return m_p->sText;
}

std::string Error::message() const {
    if (!m_p) return {};
    const Rep& r = *m_p;
    // The first line comes before anything that starts a line of its own:
    // the stack lines and the causes. Reading it looks no stack up.
    if (r.bLazy && (!r.sHead.empty() || r.pStack)) return r.sHead.substr(0, r.sHead.find('\n'));
    // A join begins with its first error, after a separator within the line.
    if (r.bLazy && !r.links.empty() && !r.links[0].bOmitEmpty &&
        r.links[0].sSeparator.find('\n') == std::string::npos) {
        return r.links[0].sSeparator + r.links[0].err.message();
    }
    const std::string& s = text();
    return s.substr(0, s.find('\n'));
}

ErrorKind Error::kind() const { return m_p ? m_p->kind : ErrorKind::None; }

bool Error::is(ErrorKind k) const {
    if (!m_p) return k == ErrorKind::None;
    if (m_p->kind == k) return true;
    return std::ranges::any_of(m_p->links, [k](const Rep::Link& l) { return l.err.is(k); });
}

// Creating an error takes the return addresses only; looking them up waits
// until the text is read (most errors are tested and dropped unread).
[[gnu::noinline]] Error formatErrorArgs(ErrorKind kind, const Error& errCause,
                                        std::string_view sFormat, std::span<const FmtArg> args) {
    auto p = std::make_shared<Error::Rep>();
    p->kind = kind;
    p->bLazy = true;
    p->sHead = formatArgs(sFormat, args);
    // This function's frame is left out: the first is formatError's.
    p->pStack = newStack(captureStackAddresses(1, MAX_STACK_FRAMES + MACHINERY_FRAMES), true);
    if (errCause) p->links.push_back({"\nCaused by ", errCause, true});
    return ErrorMaker::make(std::move(p));
}

[[gnu::noinline]] Error stackErrorAbove(int nSkipFrames, ErrorKind kind, const Error& errCause,
                                        std::string sMessage) {
    auto p = std::make_shared<Error::Rep>();
    p->kind = kind;
    p->bLazy = true;
    p->sHead = std::move(sMessage);
    p->pStack =
        newStack(captureStackAddresses(1 + std::max(0, nSkipFrames), MAX_STACK_FRAMES), false);
    if (errCause) p->links.push_back({"\nCaused by ", errCause, true});
    return ErrorMaker::make(std::move(p));
}

Error concatErrors(const Error& errFirst, std::string_view sTransition, const Error& errSecond) {
    if (!errFirst) return errSecond;
    if (!errSecond) return errFirst;
    auto p = std::make_shared<Error::Rep>();
    p->kind = errFirst.kind();
    p->bLazy = true;
    // A chain of joins stays one flat list, however long it grows.
    const Error::Rep& first = ErrorMaker::rep(errFirst);
    if (first.bLazy && first.sHead.empty() && !first.pStack) {
        p->links = first.links;
    } else {
        p->links.push_back({"", errFirst});
    }
    p->links.push_back({"\n" + std::string(sTransition), errSecond});
    return ErrorMaker::make(std::move(p));
}

Error enumerateErrors(const std::vector<Error>& errs) {
    auto p = std::make_shared<Error::Rep>();
    p->bLazy = true;
    for (size_t i = 0; i < errs.size(); ++i) {
        p->links.push_back(
            {Sprintf("%vError %v of %v: ", i == 0 ? "" : "\n", i + 1, errs.size()), errs[i]});
    }
    return ErrorMaker::make(std::move(p));
}

}  // namespace norvex

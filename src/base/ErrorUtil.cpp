#include "base/ErrorUtil.h"

#include <algorithm>
#include <array>
#include <mutex>

#include "base/StackTrace.h"

namespace norvex {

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
    std::string sHead;              // the message
    std::vector<uintptr_t> aStack;  // return addresses, looked up when the text is read
    bool bSkipMachinery = false;    // drop the error machinery's own frames on top
    std::vector<Link> links;
    mutable std::once_flag once;
    mutable std::string sText;  // the whole text once read (at once when not lazy)
};

struct ErrorMaker {
    static Error make(std::shared_ptr<Error::Rep> p) { return Error(std::move(p)); }
    static const Error::Rep& rep(const Error& e) { return *e.m_p; }
};

namespace {

constexpr int MAX_STACK_FRAMES = 64;
// Frames of the error machinery itself that may stand above the first listed
// frame; a few more than there are, in case inlining adds some.
constexpr int MACHINERY_FRAMES = 8;

std::string_view baseName(std::string_view s) {
    const size_t p = s.find_last_of('/');
    return p == std::string_view::npos ? s : s.substr(p + 1);
}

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

std::string stackLines(const std::vector<StackFrame>& frames, bool bSkipMachinery) {
    size_t i = 0;
    while (bSkipMachinery && i < frames.size() && isMachinery(frames[i].sFunction)) ++i;
    std::string s;
    for (size_t n = 0; i < frames.size() && n < MAX_STACK_FRAMES; ++i, ++n) {
        s += Sprintf("\n at %v %v:%v", frames[i].sFunction, baseName(frames[i].sFile),
                     frames[i].nLine);
    }
    return s;
}

}  // namespace

// The frames are counted from this function's own, which is left out
// whatever the optimiser inlined into it; the template that called it is
// skipped by name.
[[gnu::noinline]] std::string formatStackTraceArgs(std::string_view sCause,
                                                   std::string_view sFormat,
                                                   std::span<const FmtArg> args) {
    const std::vector<uintptr_t> aStack =
        captureStackAddresses(1, MAX_STACK_FRAMES + MACHINERY_FRAMES);
    std::string s = formatArgs(sFormat, args);
    s += stackLines(resolveStack(aStack, MAX_STACK_FRAMES + MACHINERY_FRAMES), true);
    if (!sCause.empty()) {
        s += "\nCaused by ";
        s += sCause;
    }
    return s;
}

std::string_view errorKindName(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::None:
            return "none";
        case ErrorKind::Other:
            return "other";
        case ErrorKind::Driver:
            return "driver";
        case ErrorKind::Database:
            return "database";
        case ErrorKind::Cancelled:
            return "cancelled";
        case ErrorKind::Deadline:
            return "deadline";
        case ErrorKind::LostConnection:
            return "lost connection";
        case ErrorKind::EndOfStream:
            return "end of stream";
        case ErrorKind::Timeout:
            return "timeout";
        case ErrorKind::Closed:
            return "closed";
    }
    return "unknown";
}

Error Error::fromText(std::string sText, ErrorKind kind) {
    auto p = std::make_shared<Rep>();
    p->kind = kind;
    p->sText = std::move(sText);
    return Error(std::move(p));
}

const std::string& Error::text() const {
    // Never destroyed: errors may still be read while the process exits.
    static const std::string& sEmpty = *new const std::string();
    if (!m_p) return sEmpty;
    if (m_p->bLazy) {
        std::call_once(m_p->once, [r = m_p.get()] {
            std::string s = r->sHead;
            if (!r->aStack.empty()) {
                s += stackLines(resolveStack(r->aStack, MAX_STACK_FRAMES + MACHINERY_FRAMES),
                                r->bSkipMachinery);
            }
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
    p->aStack = captureStackAddresses(1, MAX_STACK_FRAMES + MACHINERY_FRAMES);
    p->bSkipMachinery = true;
    if (errCause) p->links.push_back({"\nCaused by ", errCause, true});
    return ErrorMaker::make(std::move(p));
}

[[gnu::noinline]] Error stackErrorAbove(int nSkipFrames, ErrorKind kind, const Error& errCause,
                                        std::string sMessage) {
    auto p = std::make_shared<Error::Rep>();
    p->kind = kind;
    p->bLazy = true;
    p->sHead = std::move(sMessage);
    p->aStack = captureStackAddresses(1 + std::max(0, nSkipFrames), MAX_STACK_FRAMES);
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
    if (first.bLazy && first.sHead.empty() && first.aStack.empty()) {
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

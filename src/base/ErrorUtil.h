// Error values.
//
// An error is an immutable value: its text (the message, the stack of the
// code that made it, "\n at function file:line" per frame, at most 64, and
// the whole text of its cause after "\nCaused by "), and its kind, which
// code branches on instead of reading the text. Success is the empty error.
// Copies share one record, so passing errors around (also between threads)
// is cheap.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/Format.h"

namespace norvex {

// What failed. The makers of errors set it; code that must tell failures
// apart tests it, never the text (outside texts such as server messages and
// file names may say anything).
enum class ErrorKind : uint8_t {
    None,            // success
    Other,           // nothing in particular: parse errors, outside libraries' texts
    Driver,          // the driver's own error ("[Norvex SQL Driver]")
    Database,        // the database refused ("[Norvex Database]")
    Cancelled,       // the request context was cancelled (driver error 530)
    Deadline,        // the request context's deadline passed (driver error 531)
    LostConnection,  // the connection is gone: reset, aborted, broken pipe; driver error 503
    EndOfStream,     // the peer ended the stream
    Timeout,         // a wait on a socket ended at its deadline
    Closed,          // use of a socket that was closed here
};

class [[nodiscard]] Error {
  public:
    Error() = default;

    // An error holding exactly this text (no stack part is added).
    static Error fromText(std::string sText, ErrorKind kind = ErrorKind::Other);

    explicit operator bool() const { return m_p != nullptr; }
    bool isError() const { return m_p != nullptr; }
    bool ok() const { return m_p == nullptr; }

    // The whole text; empty for success.
    const std::string& text() const;
    // The first line of the text: the message without its stack lines and
    // causes; empty for success.
    std::string message() const;

    // This error's own kind; None for success.
    ErrorKind kind() const;
    // Whether this error, its cause (and theirs), or an error joined into it
    // by concatErrors or enumerateErrors has this kind.
    bool is(ErrorKind kind) const;

    struct Rep;

  private:
    friend struct ErrorMaker;
    friend struct ErrorTestAccess;
    explicit Error(std::shared_ptr<const Rep> p) : m_p(std::move(p)) {}
    std::shared_ptr<const Rep> m_p;
};

// Success, for functions that return a reference to an error. Never
// destroyed; built at start-up.
const Error& noError();

// The message, the stack part and, when sCause is not empty, "\nCaused by "
// and sCause.
std::string formatStackTraceArgs(std::string_view sCause, std::string_view sFormat,
                                 std::span<const FmtArg> args);

template <class... A>
std::string formatStackTrace(std::string_view sCause, std::string_view sFormat, const A&... args) {
    if constexpr (sizeof...(A) == 0) {
        return formatStackTraceArgs(sCause, sFormat, {});
    } else {
        const FmtArg a[] = {FmtArg(args)...};
        return formatStackTraceArgs(sCause, sFormat, std::span<const FmtArg>(a, sizeof...(A)));
    }
}

// A new error without prefix: message, stack, and the cause's text; of kind
// Other unless a kind is given.
Error formatErrorArgs(ErrorKind kind, const Error& errCause, std::string_view sFormat,
                      std::span<const FmtArg> args);

template <class... A>
Error formatError(ErrorKind kind, const Error& errCause, std::string_view sFormat,
                  const A&... args) {
    if constexpr (sizeof...(A) == 0) {
        return formatErrorArgs(kind, errCause, sFormat, {});
    } else {
        const FmtArg a[] = {FmtArg(args)...};
        return formatErrorArgs(kind, errCause, sFormat, std::span<const FmtArg>(a, sizeof...(A)));
    }
}

template <class... A>
Error formatError(const Error& errCause, std::string_view sFormat, const A&... args) {
    if constexpr (sizeof...(A) == 0) {
        return formatErrorArgs(ErrorKind::Other, errCause, sFormat, {});
    } else {
        const FmtArg a[] = {FmtArg(args)...};
        return formatErrorArgs(ErrorKind::Other, errCause, sFormat,
                               std::span<const FmtArg>(a, sizeof...(A)));
    }
}

// An error of a message already made, with the stack from nSkipFrames
// physical frames above the caller (0: the caller's frame first) and the
// cause's text; for makers with a stack rule of their own.
Error stackErrorAbove(int nSkipFrames, ErrorKind kind, const Error& errCause, std::string sMessage);

// Without a first error the second is returned as it is, and the other way
// round; with both, the first text, "\n", sTransition and the second text,
// of the first error's kind.
Error concatErrors(const Error& errFirst, std::string_view sTransition, const Error& errSecond);

// "Error 1 of 3: ..." lines joined by line feeds; of kind Other.
Error enumerateErrors(const std::vector<Error>& errs);

// The software components on the calling thread's stack, each once, in order
// of first appearance, joined by sSep (see SimpleStack.cpp for what a
// component is).
std::string simpleStack(std::string_view sSep);
// The component of a frame whose source file is sFile; empty for runtime support.
std::string simpleStackComponent(std::string_view sFile);

// A value or an error.
template <class T>
class [[nodiscard]] Result {
  public:
    Result(T value) : m_value(std::move(value)) {}
    Result(Error err) : m_err(std::move(err)) {}

    bool ok() const { return m_err.ok(); }
    explicit operator bool() const { return m_err.ok(); }
    const Error& error() const { return m_err; }

    T& value() & { return m_value; }
    const T& value() const& { return m_value; }
    T&& value() && { return std::move(m_value); }
    T* operator->() { return &m_value; }
    const T* operator->() const { return &m_value; }
    T& operator*() & { return m_value; }
    const T& operator*() const& { return m_value; }

  private:
    T m_value{};
    Error m_err;
};

}  // namespace norvex

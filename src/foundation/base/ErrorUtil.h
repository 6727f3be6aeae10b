// Error values.
//
// An error is an immutable text: the message, the stack of the code that made
// it ("\n at function file:line" per frame, at most 64), and the whole text of
// its cause after "\nCaused by ". Success is the empty error. Copies share the
// text, so passing errors around (also between threads) is cheap.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/base/Format.h"

namespace norvex {

class [[nodiscard]] Error {
  public:
    Error() = default;

    // An error holding exactly this text (no stack part is added).
    static Error fromText(std::string sText) {
        Error e;
        e.m_pText = std::make_shared<const std::string>(std::move(sText));
        return e;
    }

    explicit operator bool() const { return m_pText != nullptr; }
    bool isError() const { return m_pText != nullptr; }
    bool ok() const { return m_pText == nullptr; }

    // The whole text; empty for success.
    const std::string& text() const {
        // Never destroyed: errors may still be read while the process exits.
        static const std::string& sEmpty = *new const std::string();
        return m_pText ? *m_pText : sEmpty;
    }

    // True when both are the very same error object (or both success).
    bool sameAs(const Error& other) const { return m_pText == other.m_pText; }

  private:
    std::shared_ptr<const std::string> m_pText;
};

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

// A new error without prefix: message, stack, and the cause's text.
Error formatErrorArgs(const Error& errCause, std::string_view sFormat,
                      std::span<const FmtArg> args);

template <class... A>
Error formatError(const Error& errCause, std::string_view sFormat, const A&... args) {
    if constexpr (sizeof...(A) == 0) {
        return formatErrorArgs(errCause, sFormat, {});
    } else {
        const FmtArg a[] = {FmtArg(args)...};
        return formatErrorArgs(errCause, sFormat, std::span<const FmtArg>(a, sizeof...(A)));
    }
}

// Without a first error the second is returned as it is, and the other way
// round; with both, the first text, "\n", sTransition and the second text.
Error concatErrors(const Error& errFirst, std::string_view sTransition, const Error& errSecond);

// "Error 1 of 3: ..." lines joined by line feeds.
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

// "> enter ..." when made and "< leave ..." on every way out, at TRACE: the
// one trace scope of the layers above the security package (which logs
// through its own logger). The texts are given as texts or as functions that
// make them; with TRACE off no function runs, nothing is formatted and
// nothing is allocated. The leave text is made when the scope is made, or,
// given after TraceScope::atExit, when the line is written.
//
// A leave line that shows what the function returns is written where it
// returns, `return trace.leave(std::move(err));`, before the return moves the
// result out; a scope that was not left so writes its line as it ends. A
// result made after the scope is shown by a text given with it:
// `return trace.leave(std::move(res), [&](const Result<T>& r) {...});`.
// Layers wrap it in functions that return one (exportTrace, nativeTrace),
// never in classes of their own.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/Log.h"

namespace norvex {

// A line's text given as a text or as a function that makes it: the
// function runs only when the line is written.
template <class T>
std::string logText(T&& text) {
    if constexpr (std::is_invocable_v<T>) {
        return std::string(std::forward<T>(text)());
    } else {
        return std::string(std::forward<T>(text));
    }
}

// The product tag a scope's lines are written under.
struct LogProduct {
    std::string_view sName;
};

class TraceScope {
  public:
    // Marks a leave text made by a function called when the leave line is
    // written, and only when tracing, so that the line can show what the
    // call came to (counts, flags set on the way, the result handed to
    // leave). Written as the scope ends, the function may read only what
    // was made before the scope: what comes after is gone by then.
    struct atExitTag {};
    static constexpr atExitTag atExit{};

    // The whole enter and leave lines, written under PRODUCT-TRACE.
    template <class Enter, class Leave>
    TraceScope(bool bTrace, LogProduct product, Enter&& enter, Leave&& leave,
               SrcPos pos = {__builtin_FILE(), __builtin_LINE()})
        : m_bTrace(bTrace), m_sProduct(product.sName), m_pos(pos) {
        if (!m_bTrace) return;
        logMsg(m_sProduct, "TRACE", logText(std::forward<Enter>(enter)), m_pos);
        m_pLeave = std::make_unique<leaveLine>();
        m_pLeave->sText = logText(std::forward<Leave>(leave));
    }

    // Only the enter line: the leave line is the one given to leave().
    template <class Enter>
    TraceScope(bool bTrace, LogProduct product, Enter&& enter,
               SrcPos pos = {__builtin_FILE(), __builtin_LINE()})
        : m_bTrace(bTrace), m_sProduct(product.sName), m_pos(pos) {
        if (!m_bTrace) return;
        logMsg(m_sProduct, "TRACE", logText(std::forward<Enter>(enter)), m_pos);
    }

    // The same with the leave line made when it is written.
    template <class Enter, class Leave>
    TraceScope(bool bTrace, LogProduct product, Enter&& enter, atExitTag, Leave&& leave,
               SrcPos pos = {__builtin_FILE(), __builtin_LINE()})
        : m_bTrace(bTrace), m_sProduct(product.sName), m_pos(pos) {
        if (!m_bTrace) return;
        logMsg(m_sProduct, "TRACE", logText(std::forward<Enter>(enter)), m_pos);
        m_pLeave = std::make_unique<leaveLine>();
        m_pLeave->atExit = std::forward<Leave>(leave);
    }

    // The driver core's form: "> enter NAME ARGS" and "< leave NAME", the
    // arguments given as a text or as a function that makes it.
    template <class Args = std::string_view>
    TraceScope(bool bTrace, std::string_view sName, Args&& args = {},
               SrcPos pos = {__builtin_FILE(), __builtin_LINE()})
        : m_bTrace(bTrace), m_sProduct(LOG_PRODUCT_DRIVER), m_pos(pos) {
        if (!m_bTrace) return;
        std::string s = "> enter ";
        s += sName;
        const std::string sArgs = logText(std::forward<Args>(args));
        if (!sArgs.empty()) {
            s += ' ';
            s += sArgs;
        }
        logMsg(m_sProduct, "TRACE", s, m_pos);
        m_pLeave = std::make_unique<leaveLine>();
        m_pLeave->sText = "< leave ";
        m_pLeave->sText += sName;
    }

    // Writes the leave line now and hands RESULT back, so that a leave text
    // made at exit still sees the result a return then moves out.
    template <class R>
    [[nodiscard]] std::decay_t<R> leave(R&& result) {
        writeLeave();
        return std::forward<R>(result);
    }

    // The same with the leave line's text given here: a text, a function
    // that makes it, or a function of the result that makes it (for a result
    // made after the scope).
    template <class R, class Text>
    [[nodiscard]] std::decay_t<R> leave(R&& result, Text&& text) {
        if (m_bTrace) {
            m_bTrace = false;
            if constexpr (std::is_invocable_v<Text, const std::decay_t<R>&>) {
                logMsg(m_sProduct, "TRACE", std::string(text(std::as_const(result))), m_pos);
            } else {
                logMsg(m_sProduct, "TRACE", logText(std::forward<Text>(text)), m_pos);
            }
        }
        return std::forward<R>(result);
    }

    ~TraceScope() {
        if (m_bTrace) [[unlikely]]
            writeLeave();
    }
    TraceScope(const TraceScope&) = delete;
    TraceScope& operator=(const TraceScope&) = delete;

  private:
    void writeLeave() {
        if (!m_bTrace) return;
        m_bTrace = false;  // one leave line, whichever way out comes first
        // A scope made with its enter line only has its leave line given to
        // leave(); a way out without it writes none.
        if (!m_pLeave) return;
        if (m_pLeave->atExit) m_pLeave->sText = m_pLeave->atExit();
        if (!m_pLeave->sText.empty()) logMsg(m_sProduct, "TRACE", m_pLeave->sText, m_pos);
    }

    // The leave line's text, or the function that makes it at exit.
    struct leaveLine {
        std::string sText;
        std::function<std::string()> atExit;
    };

    bool m_bTrace;
    std::string_view m_sProduct;
    SrcPos m_pos;
    // Made only when tracing: a scope with TRACE off makes, and frees,
    // nothing but its flag.
    std::unique_ptr<leaveLine> m_pLeave;
};

}  // namespace norvex

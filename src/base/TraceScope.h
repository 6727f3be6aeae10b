// "> enter ..." when made and "< leave ..." on every way out, at TRACE: the
// one trace scope of the layers above the security package (which logs
// through its own logger). The texts are given as texts or as functions that
// make them; with TRACE off no function runs and nothing is formatted. The
// leave text is made when the scope is made, or, given after TraceScope::atExit,
// when it ends. Layers wrap it in functions that return one (exportTrace,
// nativeTrace), never in classes of their own.
#pragma once

#include <functional>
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
    // Marks a leave text made by a function called as the scope ends, and
    // only when tracing, so that the line can show what the call came to
    // (counts, flags set on the way). The function may read only what was
    // made before the scope: that outlives it, what comes after is gone by
    // then.
    struct atExitTag {};
    static constexpr atExitTag atExit{};

    // The whole enter and leave lines, written under PRODUCT-TRACE.
    template <class Enter, class Leave>
    TraceScope(bool bTrace, LogProduct product, Enter&& enter, Leave&& leave,
               SrcPos pos = {__builtin_FILE(), __builtin_LINE()})
        : m_bTrace(bTrace), m_sProduct(product.sName), m_pos(pos) {
        if (!m_bTrace) return;
        logMsg(m_sProduct, "TRACE", logText(std::forward<Enter>(enter)), m_pos);
        m_sLeave = logText(std::forward<Leave>(leave));
    }

    // The same with the leave line made as the scope ends.
    template <class Enter, class Leave>
    TraceScope(bool bTrace, LogProduct product, Enter&& enter, atExitTag, Leave&& leave,
               SrcPos pos = {__builtin_FILE(), __builtin_LINE()})
        : m_bTrace(bTrace), m_sProduct(product.sName), m_pos(pos) {
        if (!m_bTrace) return;
        logMsg(m_sProduct, "TRACE", logText(std::forward<Enter>(enter)), m_pos);
        m_leaveAtExit = std::forward<Leave>(leave);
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
        m_sLeave = "< leave ";
        m_sLeave += sName;
    }

    ~TraceScope() {
        if (!m_bTrace) return;
        if (m_leaveAtExit) m_sLeave = m_leaveAtExit();
        logMsg(m_sProduct, "TRACE", m_sLeave, m_pos);
    }
    TraceScope(const TraceScope&) = delete;
    TraceScope& operator=(const TraceScope&) = delete;

  private:
    bool m_bTrace;
    std::string_view m_sProduct;
    SrcPos m_pos;
    std::string m_sLeave;
    std::function<std::string()> m_leaveAtExit;  // set only when tracing
};

}  // namespace norvex

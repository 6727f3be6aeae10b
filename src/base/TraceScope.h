// "> enter ..." when made and "< leave ..." on every way out, at TRACE level,
// for the driver core's operations; nothing is formatted when TRACE is off.
#pragma once

#include <string>
#include <string_view>

#include "base/Log.h"

namespace norvex {

class TraceScope {
  public:
    // sWhat: the operation's name, and its arguments when wanted, as the
    // enter line shows them; the leave line names the operation only.
    TraceScope(bool bTrace, std::string_view sName, std::string_view sArgs = {},
               SrcPos pos = {__builtin_FILE(), __builtin_LINE()})
        : m_bTrace(bTrace), m_pos(pos) {
        if (!m_bTrace) return;
        m_sName = sName;
        std::string s = "> enter ";
        s += sName;
        if (!sArgs.empty()) {
            s += ' ';
            s += sArgs;
        }
        traceLog(s, m_pos);
    }
    ~TraceScope() {
        if (m_bTrace) traceLog("< leave " + m_sName, m_pos);
    }
    TraceScope(const TraceScope&) = delete;
    TraceScope& operator=(const TraceScope&) = delete;

  private:
    bool m_bTrace;
    SrcPos m_pos;
    std::string m_sName;
};

}  // namespace norvex

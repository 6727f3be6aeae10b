// Line helpers of the security package: the logger is asked before anything
// is formatted, and the line keeps the position of the package's own call.
#pragma once

#include <string>

#include "base/Format.h"
#include "security/facade/QvgssLogger.h"

#define QVGSS_DEBUG(logger, ...)                               \
    do {                                                       \
        if ((logger).HasDebugLog()) {                          \
            (logger).DebugLog(::norvex::Sprintf(__VA_ARGS__)); \
        }                                                      \
    } while (0)

#define QVGSS_TRACE(logger, ...)                               \
    do {                                                       \
        if ((logger).HasTraceLog()) {                          \
            (logger).TraceLog(::norvex::Sprintf(__VA_ARGS__)); \
        }                                                      \
    } while (0)

namespace norvex {

// "> enter NAME" on construction and "< leave NAME" on every exit, at TRACE;
// with a detail (the facade's own name) "> enter NAME DETAIL".
class QvgssTraceScope {
  public:
    QvgssTraceScope(QvgssLogger& logger, const char* pszName,
                    SrcPos pos = {__builtin_FILE(), __builtin_LINE()})
        : QvgssTraceScope(logger, pszName, std::string(), pos) {}
    QvgssTraceScope(QvgssLogger& logger, const char* pszName, std::string sDetail,
                    SrcPos pos = {__builtin_FILE(), __builtin_LINE()})
        : m_logger(logger), m_bOn(logger.HasTraceLog()), m_pos(pos) {
        if (!m_bOn) return;
        m_sName = sDetail.empty() ? std::string(pszName) : std::string(pszName) + " " + sDetail;
        m_logger.TraceLog("> enter " + m_sName, m_pos);
    }
    ~QvgssTraceScope() {
        if (m_bOn) m_logger.TraceLog("< leave " + m_sName, m_pos);
    }
    QvgssTraceScope(const QvgssTraceScope&) = delete;
    QvgssTraceScope& operator=(const QvgssTraceScope&) = delete;

  private:
    QvgssLogger& m_logger;
    bool m_bOn;  // tracing was on at entry
    std::string m_sName;
    SrcPos m_pos;
};

}  // namespace norvex

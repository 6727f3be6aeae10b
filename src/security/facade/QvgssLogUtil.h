// Line helpers of the security package: the logger is asked before anything
// is formatted, and the line keeps the position of the package's own call.
#pragma once

#include "foundation/base/Format.h"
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

// "> enter NAME" on construction and "< leave NAME" on every exit, at TRACE.
class QvgssTraceScope {
  public:
    QvgssTraceScope(QvgssLogger& logger, const char* pszName,
                    SrcPos pos = {__builtin_FILE(), __builtin_LINE()})
        : m_logger(logger), m_pszName(pszName), m_pos(pos) {
        if (m_logger.HasTraceLog()) m_logger.TraceLog(Sprintf("> enter %s", m_pszName), m_pos);
    }
    ~QvgssTraceScope() {
        if (m_logger.HasTraceLog()) m_logger.TraceLog(Sprintf("< leave %s", m_pszName), m_pos);
    }
    QvgssTraceScope(const QvgssTraceScope&) = delete;
    QvgssTraceScope& operator=(const QvgssTraceScope&) = delete;

  private:
    QvgssLogger& m_logger;
    const char* m_pszName;
    SrcPos m_pos;
};

}  // namespace norvex

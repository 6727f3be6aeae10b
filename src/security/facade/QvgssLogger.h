// The logger through which the security package writes its lines. The
// connection implements it with its own log mask; the package asks
// HasTraceLog/HasDebugLog before it formats a line.
#pragma once

#include <string_view>

#include "base/Log.h"

namespace norvex {

class QvgssLogger {
  public:
    virtual ~QvgssLogger() = default;

    // pos is the security package's own call site, taken by the default argument.
    // Written as a braced list: g++ takes the builtins of a `SrcPos{...}`
    // default at the declaration, not at the call.
    virtual void DebugLog(std::string_view s,
                          SrcPos pos = {__builtin_FILE(), __builtin_LINE()}) = 0;
    virtual bool HasDebugLog() const = 0;
    virtual bool HasTimingLog() const = 0;
    virtual bool HasTraceLog() const = 0;
    virtual void TimingLog(std::string_view s,
                           SrcPos pos = {__builtin_FILE(), __builtin_LINE()}) = 0;
    virtual void TraceLog(std::string_view s,
                          SrcPos pos = {__builtin_FILE(), __builtin_LINE()}) = 0;
};

}  // namespace norvex

// Feeds the text to the logon-name parser with debug and trace lines on.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "security/qvat/QvatLogData.h"

namespace {

class DiscardingLogger : public norvex::QvgssLogger {
  public:
    void DebugLog(std::string_view, norvex::SrcPos) override {}
    bool HasDebugLog() const override { return true; }
    bool HasTimingLog() const override { return false; }
    bool HasTraceLog() const override { return true; }
    void TimingLog(std::string_view, norvex::SrcPos) override {}
    void TraceLog(std::string_view, norvex::SrcPos) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::vector<std::string> KEYS = {"user", "profile"};
    DiscardingLogger logger;
    const std::string_view s(reinterpret_cast<const char*>(data), size);
    std::string user, domain, password;
    std::map<std::string, std::string> extra;
    (void)norvex::qvatParseLogData(logger, s, KEYS, user, domain, password, extra);
    for (size_t i = 0; i <= s.size() && i < 4; ++i) (void)norvex::findCloseQuote(s, i);
    return 0;
}

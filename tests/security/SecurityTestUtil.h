// Helpers of the security tests: a logger that keeps its lines, hex
// conversion and the reader of the committed known-answer vectors.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "security/facade/QvgssLogger.h"
#include "support/HexBytes.h"

namespace norvex::testing {

class CapturingLogger : public QvgssLogger {
  public:
    explicit CapturingLogger(bool bOn = true) : m_bTrace(bOn), m_bDebug(bOn) {}

    void DebugLog(std::string_view s, SrcPos pos) override {
        lines.push_back("DEBUG " + std::string(s));
        positions.push_back(pos);
    }
    bool HasDebugLog() const override { return m_bDebug; }
    bool HasTimingLog() const override { return false; }
    bool HasTraceLog() const override { return m_bTrace; }
    void TimingLog(std::string_view, SrcPos) override {}
    void TraceLog(std::string_view s, SrcPos pos) override {
        lines.push_back("TRACE " + std::string(s));
        positions.push_back(pos);
    }

    std::string all() const {
        std::string s;
        for (const std::string& l : lines) s += l + "\n";
        return s;
    }

    std::vector<std::string> lines;
    std::vector<SrcPos> positions;

  private:
    bool m_bTrace;
    bool m_bDebug;
};

inline std::vector<uint8_t> fromHex(std::string_view s) { return norvex::test::hexBytes(s); }

inline std::string toHex(std::span<const uint8_t> aby) { return norvex::test::hexText(aby); }

// The whitespace-separated fields of every line of a fixture file that is
// neither empty nor a comment.
inline std::vector<std::vector<std::string>> readFixture(const std::string& sName) {
    std::ifstream in(std::string(NORVEX_SOURCE_DIR) + "/tests/security/fixtures/" + sName);
    EXPECT_TRUE(in.good()) << sName;
    std::vector<std::vector<std::string>> rows;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream ss(line);
        std::vector<std::string> fields;
        std::string f;
        while (ss >> f) fields.push_back(f);
        rows.push_back(std::move(fields));
    }
    return rows;
}

}  // namespace norvex::testing

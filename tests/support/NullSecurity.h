// A security facade that does nothing: every call succeeds with no output.
// Test fakes derive from it and override only the calls they script.
#pragma once

#include <string>
#include <vector>

#include "security/facade/Norvexsso.h"

namespace norvex::testing {

class NullSecurity : public Norvexsso {
  public:
    std::string FormatAvailableMechs() override { return {}; }
    QvgssStatus GssAppendCommonMechsList(std::span<const uint8_t>) override { return {}; }
    QvgssStatus GssCall(std::span<const uint8_t>, std::vector<uint8_t>&) override { return {}; }
    bool GssGenCredFromLogon() override { return false; }
    QvgssStatus GssGetActualMechName(std::string&) override { return {}; }
    QvgssStatus GssInit(std::string_view, std::string_view, std::string_view, uint32_t&) override {
        return {};
    }
    QvgssStatus GssSetGtwNegomechLevel(uint32_t) override { return {}; }
    QvgssStatus GssSetMechCharSet(uint8_t) override { return {}; }
    QvgssStatus GssSetUserMechInfo(std::string_view, std::string_view) override { return {}; }
    QvgssStatus GssTerm() override { return {}; }
    QvgssStatus GssUnwrap(std::span<const uint8_t>, int64_t&, uint32_t&,
                          std::vector<uint8_t>&) override {
        return {};
    }
    QvgssStatus GssWrap(int64_t, uint32_t, std::span<const uint8_t>, int64_t&,
                        std::vector<uint8_t>&) override {
        return {};
    }
};

}  // namespace norvex::testing

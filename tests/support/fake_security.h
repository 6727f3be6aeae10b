// A security facade for tests of the Config handshake: records every
// mechanism parcel it is handed and fails the hand-over numbered
// nFailAt (counted from 1) when asked to.
#pragma once

#include <mutex>
#include <vector>

#include "exchange/ConfigHandshake.h"
#include "security/facade/Norvexsso.h"

namespace norvex::testing {

class FakeSecurity : public Norvexsso {
  public:
    std::vector<std::vector<uint8_t>> aabyMechParcels;
    int nFailAt = 0;
    bool bFailWithoutError = false;  // the failing status carries no error
    bool bLockHeldEveryTime = true;

    QvgssStatus GssAppendCommonMechsList(std::span<const uint8_t> abyParcel) override {
        // The hand-over runs under the process-wide lock.
        if (mutexAppendMech.try_lock()) {
            mutexAppendMech.unlock();
            bLockHeldEveryTime = false;
        }
        aabyMechParcels.emplace_back(abyParcel.begin(), abyParcel.end());
        if (int(aabyMechParcels.size()) == nFailAt) {
            if (bFailWithoutError) return {0xD0000, 1201, Error()};
            return {0xD0000, 1201, Error::fromText("mechanism parcel rejected")};
        }
        return {};
    }

    std::string FormatAvailableMechs() override { return {}; }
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

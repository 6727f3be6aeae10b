// A security facade for tests of the Config handshake: records every
// mechanism parcel it is handed and fails the hand-over numbered
// nFailAt (counted from 1) when asked to.
#pragma once

#include <mutex>
#include <vector>

#include "exchange/ConfigHandshake.h"
#include "security/facade/Norvexsso.h"
#include "support/NullSecurity.h"

namespace norvex::testing {

class FakeSecurity : public NullSecurity {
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
};

}  // namespace norvex::testing

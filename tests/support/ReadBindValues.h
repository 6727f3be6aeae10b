// A bind-value buffer read as the exported layer reads it: checked (with
// DEBUG, each value's line), then every row decoded from the checked source.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "native/TaggedValue.h"

namespace norvex::test {

inline Result<HostBatch> readBindValuesForTest(std::span<const uint8_t> abyBind, bool bLittleEndian,
                                               uint64_t uLog) {
    Result<std::shared_ptr<taggedRowSource>> checked =
        checkBindValues(abyBind, bLittleEndian, nullptr, nullptr, uLog);
    if (!checked.ok()) return checked.error();
    return (*checked)->decodeAll();
}

}  // namespace norvex::test

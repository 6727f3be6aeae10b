// Batch row values (RowValue.h) as held host values, so that a row read
// where the caller holds it can be compared with one read from a copy.
#pragma once

#include "session/values/RowValue.h"

namespace norvex::test {

// Every value of the row copied (rowValue::copy).
inline HostRow copyRow(const rowValues& row) {
    HostRow out;
    out.reserve(row.size());
    for (const rowValue& v : row) out.push_back(v.copy());
    return out;
}

}  // namespace norvex::test

// Bind buffers come from the wrappers: the check and the reader must end
// every buffer with rows or an error, never a crash or a read past the end. Whatever it reads
// must print and write back out without trouble.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "../tests/support/HostValueTestAccess.h"
#include "../tests/support/RowValues.h"
#include "native/TaggedValue.h"

namespace {

// The same value; a typed value that failed to parse by its failure's
// message (its text also names where it was read).
bool sameValue(const norvex::HostValue& a, const norvex::HostValue& b) {
    if (a.kind() == norvex::HostKind::Value && b.kind() == norvex::HostKind::Value &&
        (a.value().Err() || b.value().Err()))
        return a.value().Err().message() == b.value().Err().message();
    return a == b;
}

bool sameRow(const norvex::HostRow& a, const norvex::HostRow& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), sameValue);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // The first byte picks the byte order; the rest is the bind buffer.
    const bool bLittleEndian = (data[0] & 1) != 0;
    const std::span<const uint8_t> abyBind(data + 1, size - 1);
    // As the exported layer reads it: the check, then the rows of what it
    // let through, decoded whole; the rows read on demand at a stride are the
    // decoded rows.
    auto checked = norvex::checkBindValues(abyBind, bLittleEndian);
    if (!checked.ok()) return 0;
    norvex::Result<norvex::HostBatch> rows = (*checked)->decodeAll();
    if (!rows.ok()) __builtin_trap();
    if ((*checked)->rowCount() != rows->size()) __builtin_trap();
    const size_t uStride = size % 3 + 1;
    if (!rows->empty()) {
        std::unique_ptr<norvex::batchRowCursor> cursor = (*checked)->cursor(0, uStride);
        norvex::rowValues row;
        for (size_t r = 0; r < rows->size(); r += uStride) {
            row.clear();
            if (!cursor->next(row).ok() || !sameRow(norvex::test::copyRow(row), (*rows)[r]))
                __builtin_trap();
        }
    }
    norvex::TaggedBuffer abyOut;
    for (const norvex::HostRow& row : *rows) {
        for (const norvex::HostValue& v : row) {
            (void)v.toString();
            if (v.kind() == norvex::HostKind::Value) (void)v.value().Scale();
        }
        norvex::serializeRow(abyOut, row.size(), row, false, bLittleEndian);
    }
    // A row written back reads again (one more 'Z' ends the buffer).
    abyOut.push_back('Z');
    auto again = norvex::checkBindValues(abyOut.span(), bLittleEndian);
    if (!again.ok() || !(*again)->decodeAll().ok()) __builtin_trap();
    return 0;
}

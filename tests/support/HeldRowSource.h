// A batch's rows read on demand (BoundBatch.h) from host values the source
// holds, as a caller's buffer is read: each cursor is a walk that only goes
// forward, every uStride-th row read and the rows between moved over. What
// the walks do is counted, and a walk can be made to do something as it
// starts or to fail at a row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "session/values/BoundBatch.h"

namespace norvex::test {

class heldRowSource final : public batchRowSource {
  public:
    // nDecodedBytes: what decodedBytes() says (SIZE_MAX: not known).
    explicit heldRowSource(HostBatch rows, size_t nDecodedBytes = SIZE_MAX)
        : m_rows(std::move(rows)), m_nDecodedBytes(nDecodedBytes), m_anReads(m_rows.size()) {}

    // Called with the walk's number (from 1) as each cursor is made.
    std::function<void(int)> onWalk;
    // Walk nFailingWalk (0: none) fails as it comes to row uFailAt.
    int nFailingWalk = 0;
    size_t uFailAt = 0;

    size_t rowCount() const override { return m_rows.size(); }
    std::unique_ptr<batchRowCursor> cursor(size_t uFirst, size_t uStride) const override {
        ++m_nWalks;
        if (onWalk) onWalk(m_nWalks);
        return std::make_unique<walk>(*this, uFirst, uStride, m_nWalks == nFailingWalk);
    }
    Result<HostBatch> decodeAll() const override {
        ++m_nDecodes;
        return m_rows;
    }
    size_t decodedBytes() const override { return m_nDecodedBytes; }

    int walks() const { return m_nWalks; }
    int decodes() const { return m_nDecodes; }
    // Per row, how often a cursor read it.
    const std::vector<int>& reads() const { return m_anReads; }
    size_t readCount() const { return m_nRead; }
    size_t movedOverCount() const { return m_nMovedOver; }

  private:
    class walk final : public batchRowCursor {
      public:
        walk(const heldRowSource& s, size_t uFirst, size_t uStride, bool bFails)
            : m_s(s), m_uAt(uFirst), m_uWant(uFirst), m_uStride(uStride), m_bFails(bFails) {}
        Error next(rowValues& row) override {
            if (m_bFails && m_uWant == m_s.uFailAt) return Error::fromText("row source failed");
            m_s.m_nMovedOver += m_uWant - m_uAt;
            ++m_s.m_nRead;
            ++m_s.m_anReads[m_uWant];
            for (const HostValue& v : m_s.m_rows[m_uWant]) row.push_back(rowValue::held(v));
            m_uAt = m_uWant + 1;
            m_uWant += m_uStride;
            return {};
        }
        Error readAt(size_t uRow, rowValues& row) override {
            if (uRow < m_uAt) return formatError(Error(), "row %v read again", uRow);
            m_uWant = uRow;
            return next(row);
        }

      private:
        const heldRowSource& m_s;
        size_t m_uAt, m_uWant, m_uStride;
        bool m_bFails;
    };

    HostBatch m_rows;
    size_t m_nDecodedBytes;
    mutable int m_nWalks = 0;
    mutable int m_nDecodes = 0;
    mutable std::vector<int> m_anReads;
    mutable size_t m_nRead = 0;
    mutable size_t m_nMovedOver = 0;
};

}  // namespace norvex::test

// The arena that the bound values of a request or a batch take their bytes
// from: slices that never overlap, chunks that outlive the arena, long values
// apart, and the widened DECIMAL bytes it writes.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "session/values/ByteArena.h"
#include "session/values/HostValue.h"
#include "session/values/NorvexValue.h"
#include "support/KeptBatchTestAccess.h"
#include "support/SharedBytesTestAccess.h"
#include "value_testutil.h"

namespace norvex {
namespace {

using testing::toHex;

TEST(ByteArena, SlicesOfOneChunkKeepTheirBytesAfterTheArenaEnds) {
    std::vector<SharedBytes> a;
    {
        byteArena arena(64);
        for (int i = 0; i < 40; ++i)
            a.push_back(arena.copyOf(std::string(size_t(i % 7), char('a' + i % 26))));
    }
    for (int i = 0; i < 40; ++i)
        EXPECT_EQ(a[size_t(i)].str(), std::string(size_t(i % 7), char('a' + i % 26))) << i;
    // Short values share chunks; the first two of the first chunk do.
    EXPECT_TRUE(sharesStorage(a[1], a[2]));
}

TEST(ByteArena, LengthsAndOwnership) {
    struct Case {
        size_t nFirstChunk;
        size_t nSize;
        bool bSharesWithPrevious;
    };
    const Case cases[] = {
        {256, 0, false},                                // empty: no storage
        {256, 10, true},                                // fits the chunk in hand
        {256, 300, false},                              // above the chunk: a new one
        {0, 5, false},                                  // first chunk as large as the value
        {256, byteArena::MAX_SHARED_VALUE + 1, false},  // a buffer of its own
    };
    for (const Case& c : cases) {
        byteArena arena(c.nFirstChunk);
        const SharedBytes first = arena.copyOf(std::string("x"));
        byteArena::slot s = arena.take(c.nSize);
        EXPECT_EQ(s.aby.size(), c.nSize);
        EXPECT_EQ(s.aby.data(), c.nSize == 0 ? nullptr : s.pWrite);
        EXPECT_EQ(sharesStorage(s.aby, first), c.bSharesWithPrevious) << c.nSize;
        if (c.nSize > 0) {
            s.pWrite[c.nSize - 1] = 0x5A;
            EXPECT_EQ(s.aby[c.nSize - 1], 0x5A);
            EXPECT_NE(first.data(), s.aby.data());
        }
        EXPECT_EQ(first.str(), "x");
    }
}

// A value too large for what is left of the chunk in hand starts a new chunk
// at its first byte: the next value that fits lies right beside it, in the
// same chunk, and neither touches the other's bytes.
TEST(ByteArena, ANewChunkIsFilledFromItsStart) {
    byteArena arena(16);
    const SharedBytes first = arena.copyOf(std::string(10, 'a'));   // chunk of 16, 6 left
    const SharedBytes second = arena.copyOf(std::string(12, 'b'));  // a new chunk of 32
    EXPECT_FALSE(sharesStorage(second, first));
    const SharedBytes third = arena.copyOf(std::string(20, 'c'));  // the rest of that chunk
    EXPECT_TRUE(sharesStorage(third, second));
    EXPECT_EQ(third.data(), second.data() + second.size());
    const SharedBytes fourth = arena.copyOf(std::string(1, 'd'));  // the chunk is full
    EXPECT_FALSE(sharesStorage(fourth, third));
    EXPECT_EQ(first.str(), std::string(10, 'a'));
    EXPECT_EQ(second.str(), std::string(12, 'b'));
    EXPECT_EQ(third.str(), std::string(20, 'c'));
    EXPECT_EQ(fourth.str(), "d");
}

TEST(ByteArena, WidenedDecimalsAsWithoutArena) {
    byteArena arena;
    for (const char* s : {"1.5", "-1.5", "0.00", "-99.99", "12345678.90", "-0.01"}) {
        const NorvexValue v = ParseNorvexValueDecimal(s);
        ASSERT_FALSE(v.Err()) << s;
        for (uint8_t uPrecision : {1, 4, 9, 18, 38}) {
            EXPECT_EQ(toHex(v.adjustByteLength(0, uPrecision, arena).m_abyValue),
                      toHex(v.adjustByteLength(0, uPrecision).m_abyValue))
                << s << " " << int(uPrecision);
        }
    }
    // Sign-extended at the front: -1.5 is -15 at scale 1.
    EXPECT_EQ(toHex(ParseNorvexValueDecimal("-1.5").adjustByteLength(0, 9, arena).m_abyValue),
              "ff ff ff f1");
}

// The arenas of successive requests on one connection write into the same
// kept chunk once the earlier request's values are gone, and never into one
// that a live value still shares.
TEST(ByteArena, KeptChunksComeBackWhenNoValueSharesThem) {
    keptChunks kept;
    SharedBytes first;
    {
        byteArena arena(4096, &kept);
        first = arena.copyOf(std::string_view("first"));
    }
    SharedBytes second;
    {
        byteArena arena(4096, &kept);
        second = arena.copyOf(std::string_view("second"));
    }
    EXPECT_FALSE(sharesStorage(second, first));
    EXPECT_NE(second.data(), first.data());
    EXPECT_EQ(first.str(), "first");
    const uint8_t* pFirst = first.data();
    first = SharedBytes();
    byteArena arena(4096, &kept);
    const SharedBytes third = arena.copyOf(std::string_view("third"));
    EXPECT_EQ(third.data(), pFirst);
    EXPECT_EQ(second.str(), "second");
    EXPECT_EQ(third.str(), "third");
    kept.release();
    EXPECT_EQ(third.str(), "third");
}

// Rows kept for the next batch come back empty with their storage, the
// values they held released; more than the bound is not kept, and release()
// drops them all.
TEST(ByteArena, KeptRowsComeBackEmptyWithinTheirBound) {
    keptRows kept;
    const auto pOwner = std::make_shared<std::vector<uint8_t>>(6, uint8_t(7));
    const SharedBytes value = SharedBytes::view(pOwner, pOwner->data(), pOwner->size());
    HostBatch batch(3);
    for (HostRow& row : batch) {
        row.reserve(6);
        row.push_back(HostValue(value));
        row.push_back(HostValue(int32_t(1)));
    }
    const HostValue* pFirstRow = batch[0].data();
    kept.give(std::move(batch));
    EXPECT_GT(KeptBatchTestAccess::keptBytes(kept), 0u);
    // No kept row holds the value any more: only pOwner and value do.
    EXPECT_EQ(pOwner.use_count(), 2);
    HostBatch two = kept.take(2);
    ASSERT_EQ(two.size(), 2u);
    HostBatch rest = kept.take();
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(KeptBatchTestAccess::keptBytes(kept), 0u);
    EXPECT_EQ(kept.take().size(), 0u);
    bool bFirstRowSeen = false;
    for (const HostBatch* p : {&two, &rest}) {
        for (const HostRow& row : *p) {
            EXPECT_TRUE(row.empty());
            EXPECT_GE(row.capacity(), 6u);
            bFirstRowSeen = bFirstRowSeen || row.data() == pFirstRow;
        }
    }
    EXPECT_TRUE(bFirstRowSeen);

    // Rows of 1000 values each: only as many as the bound allows are kept.
    const size_t nRowBytes = sizeof(HostRow) + 1000 * sizeof(HostValue);
    const size_t nRows = keptRows::MAX_KEPT_BYTES / nRowBytes + 10;
    for (int nPass = 0; nPass < 2; ++nPass) {
        HostBatch big(nRows);
        for (HostRow& row : big) row.reserve(1000);
        kept.give(std::move(big));
        EXPECT_LE(KeptBatchTestAccess::keptBytes(kept), keptRows::MAX_KEPT_BYTES);
        EXPECT_GE(KeptBatchTestAccess::keptBytes(kept), keptRows::MAX_KEPT_BYTES - nRowBytes);
    }
    kept.release();
    EXPECT_EQ(KeptBatchTestAccess::keptBytes(kept), 0u);
    EXPECT_EQ(kept.take().size(), 0u);
}

}  // namespace
}  // namespace norvex

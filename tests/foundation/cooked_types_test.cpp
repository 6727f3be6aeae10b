/*
 * Checks the type-code lookups of wire/CookedTypes.h from two sides. Hand-picked codes pin exact
 * answers, and sweeps over all 65536 values of a 16-bit code pin how many codes get each kind of
 * answer, so a change to a code that no sample names still shows up in a total. The tests share no
 * state and can run in any order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "wire/CookedTypes.h"

namespace norvex {
namespace {

TEST(CookedTypes, TableRows) {
    struct Case {
        uint16_t uCode;
        DataTypeInfo want;
    };
    // The last rows must give the "unknown" entry for different reasons: 449 and 401 are not
    // multiples of four, while 65532 is the largest 16-bit multiple of four and so passes that
    // check.
    const Case cases[] = {
        {448, {2, true, false, true, "VARCHAR"}},
        {452, {0, false, false, true, "CHAR"}},
        {484, {0, false, true, true, "DECIMAL"}},
        {604, {1, true, true, true, "NUMBER"}},
        {844, {2, false, true, true, "PERIOD(TIMESTAMP)"}},
        {848, {2, false, true, true, "PERIOD(TIMESTAMP WITH TIME ZONE)"}},
        {400, {8, true, false, false, "BLOB"}},
        {404, {0, false, false, true, "BLOB"}},
        {412, {0, true, false, false, "BLOB"}},
        {440, {0, true, false, false, "STRUCT"}},
        {468, {0, false, false, false, "GRAPHIC"}},
        {752, {0, false, false, true, "DATE"}},
        {800, {0, false, true, true, "INTERVAL DAY TO SECOND"}},
        {852, {8, true, false, true, "XML"}},
        {856, {0, true, false, true, "XML"}},
        {884, {2, true, false, true, "LOCATOR(JSON)"}},
        {888, {0, false, false, true, "JSON"}},
        // Not cooked, missing or out of range.
        {449, {0, false, false, false, "unknown"}},
        {0, {0, false, false, false, "unknown"}},
        {401, {0, false, false, false, "unknown"}},
        {892, {0, false, false, false, "unknown"}},
        {396, {0, false, false, false, "unknown"}},
        {432, {0, false, false, false, "unknown"}},
        {828, {0, false, false, false, "unknown"}},
        {65532, {0, false, false, false, "unknown"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dataTypeInfo(c.uCode), c.want) << c.uCode;
    }
}

TEST(CookedTypes, FiftyNineKnownCodes) {
    int nKnown = 0;
    // The counter is wider than the code: a uint16_t would wrap from 65535 to 0 and the loop would
    // never end.
    for (unsigned u = 0; u <= 0xFFFF; ++u) {
        // Only the name tells a known code from an unknown one: GRAPHIC (468) has the same zero
        // and false fields as an unknown entry.
        if (dataTypeInfo(uint16_t(u)).sTypeName != "unknown") {
            ++nKnown;
            EXPECT_EQ(u % 4, 0u) << u;
        }
    }
    EXPECT_EQ(nKnown, 59);
}

// Every code's value class: the text types (character types, ANSI DATE, the
// character-form times, the thirteen intervals) and the byte types by their
// numbers; every other code, the nullable forms and unknown codes included,
// is converted.
TEST(CookedTypes, ValueClasses) {
    const std::vector<uint16_t> auText = {448, 452, 456, 416, 852, 880, 748, 760,
                                          764, 768, 772, 776, 780, 784, 788, 792,
                                          796, 800, 804, 808, 812, 816, 820, 824};
    const std::vector<uint16_t> auBytes = {400, 408, 424, 688, 692, 696, 860, 884};
    int nText = 0, nBytes = 0;
    for (unsigned u = 0; u <= 0xFFFF; ++u) {
        const auto t = uint16_t(u);
        const bool bText = std::find(auText.begin(), auText.end(), t) != auText.end();
        const bool bBytes = std::find(auBytes.begin(), auBytes.end(), t) != auBytes.end();
        // A code in neither list must be Converted, so a shared type name does not mean a shared
        // class: 400 is Bytes, while 404 and 412, also named BLOB, are Converted.
        const ValueClass want = bText    ? ValueClass::Text
                                : bBytes ? ValueClass::Bytes
                                         : ValueClass::Converted;
        EXPECT_EQ(valueClass(t), want) << u;
        nText += valueClass(t) == ValueClass::Text;
        nBytes += valueClass(t) == ValueClass::Bytes;
    }
    EXPECT_EQ(nText, 24);
    EXPECT_EQ(nBytes, 8);
}

TEST(CookedTypes, MessagesResultSet) {
    EXPECT_TRUE(messagesResultSet(104));
    EXPECT_TRUE(messagesResultSet(6));
    EXPECT_TRUE(messagesResultSet(244));
    // 5 and 245 sit just outside the accepted 6 and 244.
    EXPECT_FALSE(messagesResultSet(1));
    EXPECT_FALSE(messagesResultSet(5));
    EXPECT_FALSE(messagesResultSet(245));
    EXPECT_FALSE(messagesResultSet(102));
    EXPECT_FALSE(messagesResultSet(65535));
    int n = 0;
    for (unsigned u = 0; u <= 0xFFFF; ++u) {
        n += messagesResultSet(uint16_t(u));
    }
    // One code gained or lost moves this total, even if no sample above names it.
    EXPECT_EQ(n, 92);
}

}  // namespace
}  // namespace norvex

// The bulk export's block selector and the column types a block can carry.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bulk/export/ParaExportManager.h"

namespace norvex::testing {
namespace {

std::vector<uint8_t> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

TEST(ParaExportBlockSelector, SpoolAndNoSpoolLayouts) {
    struct Case {
        bool bNoSpool;
        uint32_t uStmt;
        uint64_t uBlock;
        std::vector<uint8_t> aby;
    } aCases[] = {
        // Statement 2, block 5.
        {false, 2, 5, {0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x05}},
        {true, 2, 5, {0x00, 0x00, 0x00, 0x02}},
        {false, 1, 1, {0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01}},
        {false, 0x01020304, 0xA0B0C0D0, {0x01, 0x02, 0x03, 0x04, 0xA0, 0xB0, 0xC0, 0xD0}},
        {true, 0xFFFFFFFF, 7, {0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const Case& c : aCases) {
        EXPECT_EQ(bytesOf(paraExportBlockSelector(c.bNoSpool, c.uStmt, c.uBlock)), c.aby)
            << c.uStmt << " " << c.uBlock << " " << c.bNoSpool;
    }
}

TEST(ParaExportColumnTypes, TheThirtySevenExportableTypes) {
    const std::vector<uint16_t> aAccepted = {448, 452, 456, 480, 484, 496, 500, 600, 604, 688,
                                             692, 696, 748, 752, 756, 760, 764, 768, 772, 776,
                                             780, 784, 788, 792, 796, 800, 804, 808, 812, 816,
                                             820, 824, 832, 836, 840, 844, 848};
    ASSERT_EQ(aAccepted.size(), 37u);
    size_t nAccepted = 0;
    for (uint16_t u = 0; u < 1000; ++u) {
        const bool bExpected = std::find(aAccepted.begin(), aAccepted.end(), u) != aAccepted.end();
        EXPECT_EQ(isParaExportTypeSupported(u), bExpected) << u;
        nAccepted += isParaExportTypeSupported(u);
    }
    EXPECT_EQ(nAccepted, 37u);
    // LOBs and their locators, GRAPHIC, XML and JSON among the refused.
    for (uint16_t u : {400, 404, 408, 416, 424, 464, 468, 472, 504, 852, 860, 880, 884})
        EXPECT_FALSE(isParaExportTypeSupported(u)) << u;
}

}  // namespace
}  // namespace norvex::testing

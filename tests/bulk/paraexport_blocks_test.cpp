// The bulk export's block selector, the column types a block can carry, and
// the block bound: the export sessions ask for and read the blocks of a
// statement up to the count the server gave, and none beyond it.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "bulk/export/ParaExportManager.h"
#include "session/connection/NorvexConnection.h"
#include "session/results/NorvexRows.h"
#include "wire/Config.h"
#include "wire/params/ConParams.h"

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

// A manager whose export sessions exchange their blocks with a scripted
// server: it answers each block requested before, one session's in order,
// and refuses a block beyond the statement's count as a server does.
class ScriptedBlocks final : public paraExportManagerBase {
  public:
    ScriptedBlocks(std::shared_ptr<NorvexRows> appRows, uint64_t uBlocks, size_t nSessions)
        : paraExportManagerBase(appRows, BulkSeams{}), m_appCon(appRows->con()) {
        m_uStmtNumber = 1;
        m_uBlkCount = uBlocks;
        m_uBlkNumberSend = 1;
        m_uBlkNumberReceive = 1;
        m_paraexportCon.resize(nSessions);  // reached through exchangeBlock only
        m_paraexportRows.assign(nSessions, nullptr);
        m_paraexportRowsSkip.assign(nSessions, false);
        m_abInFlight.assign(nSessions, false);
        m_aPending.resize(nSessions);
    }

    RowsResult exchangeBlock(size_t i, const std::string& sText, const std::vector<NamedValue>&,
                             const Context&) override {
        RowsResult r;
        if (sText.find("request_scope_send_only") != std::string::npos) {
            const std::string sSelector = sText.substr(sText.size() - 8);
            uint64_t uBlock = 0;
            for (size_t k = 4; k < 8; ++k) uBlock = (uBlock << 8) | uint8_t(sSelector[k]);
            if (uBlock == 0 || uBlock > m_uBlkCount) {
                r.err = Error::fromText("[Error 9111] No such block " + std::to_string(uBlock));
                return r;
            }
            m_auRequested.push_back(uBlock);
            m_aPending[i].push_back(uBlock);
            return r;
        }
        if (m_aPending[i].empty()) {
            r.err = Error::fromText("No block was requested on session " + std::to_string(i));
            return r;
        }
        m_auReceived.push_back(m_aPending[i].front());
        m_aPending[i].pop_front();
        r.rows = std::make_shared<NorvexRows>(norvexStatement{&m_appCon, ""});
        return r;
    }

    norvexConnection& m_appCon;
    std::vector<std::deque<uint64_t>> m_aPending;
    std::vector<uint64_t> m_auRequested;
    std::vector<uint64_t> m_auReceived;
};

std::vector<uint64_t> upTo(uint64_t n) {
    std::vector<uint64_t> a;
    for (uint64_t u = 1; u <= n; ++u) a.push_back(u);
    return a;
}

// Cycles of block requests and receipts until the statement is complete:
// every block up to the count, the last one included, is asked for and read
// once, in order, and none beyond it, however the count falls on the
// sessions; a complete statement asks for nothing more.
TEST(ParaExportBlockBound, BlocksUpToTheCountAndNoneBeyond) {
    norvexConnection appCon{ConParams{}};
    appCon.m_config = std::make_shared<config>();
    const auto appRows = std::make_shared<NorvexRows>(norvexStatement{&appCon, "SELECT 1"});
    struct Case {
        uint64_t uBlocks;
        size_t nSessions;
    } aCases[] = {{1, 1}, {1, 3}, {3, 3}, {7, 3}, {8, 4}, {9, 2}};
    for (const Case& c : aCases) {
        SCOPED_TRACE(std::to_string(c.uBlocks) + " blocks over " + std::to_string(c.nSessions) +
                     " sessions");
        ScriptedBlocks m(appRows, c.uBlocks, c.nSessions);
        const Context& ctx = Context::background();
        Error err = m.requestResults(ctx);
        for (int nCycle = 0; !err && !m.statementComplete() && nCycle < 100; ++nCycle) {
            err = m.receiveResults(ctx);
            if (!err) err = m.requestResults(ctx);
        }
        ASSERT_FALSE(err) << err.text();
        EXPECT_TRUE(m.statementComplete());
        EXPECT_EQ(m.m_auRequested, upTo(c.uBlocks));
        EXPECT_EQ(m.m_auReceived, upTo(c.uBlocks));
        // The last block read is the one at the bound, and nothing follows it.
        EXPECT_EQ(m.getBlkNumberReceive(), c.uBlocks + 1);
        err = m.requestResults(ctx);
        if (!err) err = m.receiveResults(ctx);
        EXPECT_FALSE(err) << err.text();
        EXPECT_EQ(m.m_auRequested.size(), c.uBlocks);
        EXPECT_EQ(m.m_auReceived.size(), c.uBlocks);
    }
}

}  // namespace
}  // namespace norvex::testing

// Requests and results against the test peer's SQLite: sessions through the
// session layer (logmech NONE), rows read as texts, message counts.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "session/results/NorvexRows.h"
#include "support/PeerSession.h"

namespace norvex::testing {

// The shared peer fixture (recording every message), with the results
// helpers of the request tests.
class ResultsPeerTest : public test::PeerSessionTest {
  protected:
    std::shared_ptr<NorvexRows> query(norvexConnection& con, const std::string& sText) {
        RowsResult r = newNorvexRows(norvexStatement{&con, sText}, Context::background(), {}, true);
        EXPECT_TRUE(r.err.ok()) << sText << "\n" << r.err.text();
        return r.err.ok() ? r.rows : nullptr;
    }

    // Runs a request and closes its rows.
    void exec(norvexConnection& con, const std::string& sText) {
        if (auto rows = query(con, sText)) {
            EXPECT_TRUE(rows->Close().ok()) << sText;
        }
    }

    // The rows of the current result set as the texts of their cells, read
    // under ctx. A failure ends the reading, is kept in m_errLast and, unless
    // bFailureExpected, fails the test.
    std::vector<std::vector<std::string>> readAll(NorvexRows& rows, bool bFailureExpected = false,
                                                  const Context& ctx = Context::background()) {
        constexpr size_t MAX_ROWS = 2000000;
        std::vector<std::vector<std::string>> out;
        std::vector<HostValue> cells;
        m_errLast = Error();
        while (out.size() < MAX_ROWS) {
            Result<bool> r = rows.Next(ctx, cells);
            if (!r.ok()) {
                m_errLast = r.error();
                EXPECT_TRUE(bFailureExpected) << m_errLast.text();
                break;
            }
            if (!*r) break;
            std::vector<std::string> row;
            for (const HostValue& v : cells) row.push_back(v.toString());
            out.push_back(std::move(row));
        }
        return out;
    }

    size_t count(uint8_t uKind) const { return m_peer->messagesOfKind(uKind).size(); }

    Error m_errLast;
};

inline bool hasText(const std::string& s, const std::string& sPart) {
    return s.find(sPart) != std::string::npos;
}

}  // namespace norvex::testing

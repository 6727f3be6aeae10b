// A rows object on a connection that never connected, for tests that drive
// one step of a request: the connection holds the Config record given (the
// empty one by default) and the rows object a statement with no SQL.
#pragma once

#include <memory>

#include "session/connection/NorvexConnection.h"
#include "session/results/NorvexRows.h"
#include "wire/Config.h"

namespace norvex::testing {

struct RowsOnConnection {
    std::unique_ptr<norvexConnection> con;
    std::unique_ptr<NorvexRows> rows;

    explicit RowsOnConnection(const config& cfg = {}, ConParams params = {}) {
        con = std::make_unique<norvexConnection>(std::move(params));
        con->m_config = std::make_shared<config>(cfg);
        rows = std::make_unique<NorvexRows>(norvexStatement{con.get(), ""});
    }
};

}  // namespace norvex::testing

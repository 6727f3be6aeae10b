// A request text prepared on a connection, and the result of an execution
// that expects no result set.
//
// A statement holds no server resource: every execution makes a new,
// independent rows object, so one statement may run any number of times and
// closing it changes nothing. A result keeps the rows object of its
// execution, already closed unless the request was send-only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/Context.h"
#include "base/ErrorUtil.h"
#include "session/values/HostValue.h"

namespace norvex {

class norvexConnection;
class NorvexRows;
struct NamedValue;
struct RowsResult;
struct loadRowsPiece;

// The result of an executed request: the rows object that ran it.
struct norvexResult {
    std::shared_ptr<NorvexRows> m_rows;
    // The activity count of the rows, also after they were closed; 0 without rows.
    int64_t RowsAffected() const;
};

struct ExecResult {
    norvexResult result;
    Error err;
};

// The generic SQL layer's default value converter, which ColumnConverter
// names for every parameter. It converts nothing here: the connection's
// named-value check accepts every argument unchanged before a layer would
// reach for it.
struct defaultValueConverter {};

struct norvexStatement {
    norvexConnection* m_con = nullptr;  // not owned
    std::string m_sRequestText;         // as the caller wrote it, escapes included
    // A transaction command that a request of the driver's own sends (BT,
    // ET, COMMIT): no transaction command is sent around it.
    bool m_bTransactionCommand = false;

    // Nothing to release; always succeeds.
    Error Close() const;
    // -1: the driver does not know; the rows object checks the arguments.
    int NumInput() const;
    // The context-free query is not supported: a driver error, nothing sent.
    Error Query(const std::vector<NamedValue>& aValues) const;
    // Runs the request expecting no result set (newNorvexResult).
    ExecResult ExecContext(const Context& ctx, std::vector<NamedValue> aBindValues) const;
    // Runs the request expecting a result set (newNorvexRows).
    RowsResult QueryContext(const Context& ctx, std::vector<NamedValue> aBindValues) const;
    // The default converter, for every parameter index.
    defaultValueConverter ColumnConverter(int iParam) const;
    // "%v stmt=%p sql=%v": the connection, the statement's address, the text.
    std::string String() const;
};

// A statement for the text on the connection; never fails, sends nothing.
norvexStatement newNorvexStatement(norvexConnection* con, const Context& ctx,
                                   std::string sRequestText);

// Runs the request through newNorvexRows with no result set expected and
// closes the rows (send-only requests stay open); the close's error is
// returned. The result keeps the rows object; with an error it is not used.
// pPiece: as for newNorvexRows.
ExecResult newNorvexResult(const norvexStatement& stmt, const Context& ctx,
                           std::vector<NamedValue> aBindValues,
                           const loadRowsPiece* pPiece = nullptr);

}  // namespace norvex

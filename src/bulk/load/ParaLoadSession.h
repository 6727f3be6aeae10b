// The requests a bulk load makes on one database session, behind a thin
// seam: the manager's algorithms run the same against real sessions
// (ConnectionSession) and against scripted ones in tests.
//
// A session is the application connection, the control session, the second
// SQL session or a load session. con() is the session's record: its session
// number and error makers, the server's configuration, and the bulk-load
// fields of a load session (m_paraloadBindMetadata, m_nParaLoadCurrentRow).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/Context.h"
#include "base/ErrorUtil.h"
#include "session/BulkInterfaces.h"
#include "session/binds/NamedValue.h"
#include "session/values/HostValue.h"

namespace norvex {

class norvexConnection;
class NorvexRows;

// The row number that travels after a load row's values: an INTEGER.
HostValue loadRowNumberValue(uint32_t uRowNumber);

// A request's activity count, or its error.
using LoadExecResult = Result<uint64_t>;

// Called once per result row with the result's column names; false stops
// the reading.
using LoadRowSink = std::function<bool(const std::vector<HostValue>& aRow,
                                       const std::vector<std::string>& asColumns)>;

struct LoadQueryResult {
    std::vector<std::string> asColumns;
    Error err;  // the request's, a read's followed by the close's, or the close's
};

// The closed rows object of a prepared request and whether the request held
// a further statement.
struct LoadPrepared {
    std::shared_ptr<NorvexRows> rows;
    bool bMoreStatements = false;
    Error err;
};

class ParaLoadSession {
  public:
    virtual ~ParaLoadSession() = default;

    virtual norvexConnection& con() = 0;
    // A request without a result set; its activity count.
    virtual LoadExecResult exec(const Context& ctx, const std::string& sText,
                                std::vector<NamedValue> aBindValues) = 0;
    // A request whose first result set is read row by row, then closed.
    virtual LoadQueryResult query(const Context& ctx, const std::string& sText,
                                  const LoadRowSink& onRow) = 0;
    // Prepares a request (its text carries the escape functions that say so).
    virtual LoadPrepared prepare(const Context& ctx, const std::string& sText) = 0;
    // Sends a load request and returns without reading its response.
    virtual Error sendOnly(const Context& ctx, std::vector<NamedValue> aBindValues) = 0;
    // Sends a load request of the rows that piece names in batch (a Batch
    // value) and returns without reading its response. By default the
    // piece's rows are copied, each with its row number appended, into a
    // batch of their own for sendOnly.
    virtual Error sendPiece(const Context& ctx, const HostValue& batch, const loadRowsPiece& piece);
    // Reads the response to the request sent before on this session.
    virtual LoadExecResult receiveOnly(const Context& ctx) = 0;
    // Ends the session (nothing for the application connection, which the
    // manager does not own).
    virtual Error close() = 0;
};

// A newly opened session, also when opening failed after the session record
// existed (it is closed then, and may still be closed again).
struct OpenedLoadSession {
    std::unique_ptr<ParaLoadSession> session;
    Error err;
};

// What a manager works with: its application connection as a session, the
// opener of new sessions from the JSON text of their connection parameters
// (secrets inside: never logged), and the waits that the load makes between
// attempts, which tests replace.
struct ParaLoadSeams {
    std::unique_ptr<ParaLoadSession> app;
    std::function<OpenedLoadSession(const std::string& sParamsJson)> open;
    std::function<void(std::chrono::milliseconds)> sleep;
};

// The real sessions: a connection's own requests (not owned), and the opener
// that parses the parameters and logs a new session on.
std::unique_ptr<ParaLoadSession> connectionSession(norvexConnection& con);
ParaLoadSeams defaultParaLoadSeams(norvexConnection& appCon);

}  // namespace norvex

// The values of one segment of a CSV input file made ready for a batch
// request.
#pragma once

#include <vector>

#include "base/ErrorUtil.h"
#include "session/binds/BindValues.h"
#include "session/values/HostValue.h"
#include "wire/BindMetadata.h"

namespace norvex {

class NorvexRows;

// The importer has made every field a VARCHAR or a VARCHAR NULL. A field
// longer than 32000 bytes is sent as a deferred CLOB, and so is every later
// field of its column; the column's earlier fields are deferred too. The
// records are changed in place; returns one bind metadata per column, or
// "Too many bound parameter values: %v" for more than 65535 fields. sip:
// whether the request sends StatementInfo (BindValues.h).
Result<std::vector<bindMetadata>> validateImportedFileValues(NorvexRows& rows, statementInfo sip,
                                                             HostBatch& aaRecords);

}  // namespace norvex

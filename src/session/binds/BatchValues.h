// The values of an array batch made to fit one description per column.
//
// Every segment of a batch declares one type and one set of widths per
// column for all its rows, so the rows are converted as one row is
// (BindValues.h) and then reconciled: an untyped NULL takes its column's
// type, earlier NULLs take a later value's type, a column whose value
// became a deferred LOB defers its other values too, any other difference
// of type is an error, and finally every value is brought to its column's
// width and scale.
#pragma once

#include <vector>

#include "base/ErrorUtil.h"
#include "session/binds/NamedValue.h"
#include "wire/BindMetadata.h"

namespace norvex {

class NorvexRows;

// Converts the batch in the first bound value (a list of rows of host
// values; the other bound values are not looked at) and returns one bind
// metadata per column. On success the first bound value holds the
// converted rows (ordinal 1, no name), each value a NorvexValue. On failure
// nothing of the caller's list is changed and the deferred LOBs registered
// on the way are taken out of the connection's registry again. bInputSpent:
// the caller drops its list whatever the outcome; rows that no other value
// holds are then converted where they lie (no second set of rows), and a
// failure leaves a NULL in the list's first value.
Result<std::vector<bindMetadata>> validateBatchValues(NorvexRows& rows,
                                                      std::vector<NamedValue>& aBindValues,
                                                      bool bInputSpent = false);

}  // namespace norvex

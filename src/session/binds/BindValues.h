// Bound values of a request: host values into typed values, long values
// moved to the deferred-LOB registry, the limits a value must keep and the
// bind metadata that describes each parameter on the wire.
//
// validateBindValues does all of it for a request with one row of values;
// the batch path converts each of its rows with the same pieces
// (applyParameterOverrides, convertHostValue, the deferral helpers,
// validateNorvexValue, setBindMetadata). Parameters whose type the escape
// function NORVEX_PARAMETER declares are converted to that type first
// (validateMappedValue, convertMappedValue: MappedConversion.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/ErrorUtil.h"
#include "session/binds/NamedValue.h"
#include "session/escape/EscapeParameterMetadata.h"
#include "session/values/ByteArena.h"
#include "session/values/HostValue.h"
#include "session/values/NorvexValue.h"
#include "session/values/RowValue.h"
#include "wire/BindMetadata.h"
#include "wire/RowsDescription.h"

namespace norvex {

class NorvexRows;
class norvexConnection;

// More bound values than this (or batch columns) are refused.
inline constexpr size_t MAX_BOUND_VALUES = 65535;

// Bound values above these byte lengths travel as deferred LOBs.
inline constexpr uint64_t DEFERRED_CHARACTER_THRESHOLD = 32000;  // VARCHAR, XML, JSON
inline constexpr uint64_t DEFERRED_BYTE_THRESHOLD = 64000;       // VARBYTE

// Width of the deferred LOB types and of JSON in the bind metadata.
inline constexpr uint64_t DEFERRED_LOB_BYTE_COUNT = 2097088000;
inline constexpr uint64_t JSON_BYTE_COUNT = 16776192;

// The server's own types of datasets sent as deferred LOBs (nullable codes).
inline constexpr uint16_t SERVER_TYPE_DATASET_AVRO = 513;
inline constexpr uint16_t SERVER_TYPE_DATASET_CSV = 517;

// Whether the converted values travel with StatementInfo, which takes every
// type's own form and an interval's scale and digits. Without it, dates,
// times, timestamps and intervals are bound as VARCHAR text and an
// interval is described by its length alone. Decided by the request's
// description of its rows (rowsDescriptionOf), the one place that chooses:
// a load session's rows are described by its USING clause, so NotSent.
enum class statementInfo : uint8_t { Sent, NotSent };
constexpr statementInfo statementInfoFor(rowsDescription d) {
    return d == rowsDescription::StatementInfo ? statementInfo::Sent : statementInfo::NotSent;
}
// The choice for a request's rows: its connection's role and its options.
statementInfo statementInfoOf(const NorvexRows& rows);

// ---- One row of bound values ----

// Converts the request's bound values in place into their final typed form
// (one NorvexValue per value) and returns one bind metadata per value. On
// failure the values already converted stay converted.
Result<std::vector<bindMetadata>> validateBindValues(NorvexRows& rows, statementInfo sip,
                                                     std::vector<NamedValue>& aBindValues);

// ---- Pieces shared with the batch path ----

// The declared types of NORVEX_PARAMETER applied to one row of host values:
// each declared parameter's value is checked (validateMappedValue) and
// replaced by its conversion (convertMappedValue), which may write the
// parameter's bind metadata. A declared number outside 1..aRow.size() fails.
// bRegister false: a dataset's bytes are not registered, its value carries
// token 0 (a plan's look at what the row converts to).
Error applyParameterOverrides(NorvexRows& rows, std::vector<HostValue>& aRow,
                              std::vector<bindMetadata>& aBind, bool bRegister = true);

// The declared type of the 1-based parameter nParam, or all zeros.
escParamDataTypeMetadata declaredParameterType(const NorvexRows& rows, size_t nParam);

// The type and length that a host value of a kind whose conversion cannot
// fail converts to (type 0 for any other kind): texts VARCHAR (nTextBytes
// long), integers BYTEINT to BIGINT, doubles FLOAT. convertHostValue binds
// those kinds so.
struct hostShape {
    uint16_t uType = 0;
    uint64_t uLength = 0;
};
hostShape shapeOf(HostKind kind, size_t nTextBytes);
hostShape shapeOf(const HostValue& v);
hostShape shapeOf(const rowValue& v);

// One host value as the typed value that is bound for it: null a VARCHAR
// NULL, text VARCHAR, bytes and raw bytes VARBYTE (sharing the caller's
// bytes), 8/16/32/64-bit integers BYTEINT/SMALLINT/INTEGER/BIGINT, double
// FLOAT, the nullable forms their types (NULL when not valid), a NorvexValue
// itself; without StatementInfo (sip NotSent) dates, times, timestamps and
// intervals as VARCHAR text. A NorvexValue carrying an error fails with
// "Parameter %v is an invalid value", any other kind with "Parameter %v is
// unexpected host data type %v"; nParam (from 1) names the parameter. The
// bytes of a converted value come from arena (the request's or the batch's),
// or from a buffer of the value's own.
Result<NorvexValue> convertHostValue(const NorvexRows& rows, statementInfo sip, const HostValue& v,
                                     size_t nParam, byteArena& arena);
// The same for a value of a batch row (RowValue.h): a borrowed text, byte
// value or date/time text is bound as a copy in arena of what the caller's
// bytes would give as a host value.
Result<NorvexValue> convertRowValue(const NorvexRows& rows, statementInfo sip, const rowValue& v,
                                    size_t nParam, byteArena& arena);
// The typed value v holds when it is bound as it is (convertHostValue then
// copies at most its bytes: the copy has its type, length, scale and bytes);
// nullptr for any other value.
const NorvexValue* boundAsItIs(const HostValue& v, statementInfo sip);
// The same for a host value that is read for the last time (a spent batch's
// row, converted where it lies): a typed value that is bound as it is, is
// taken out of v rather than copied, so its bytes are neither copied again
// nor their owner's count touched. v is left to be overwritten.
Result<NorvexValue> convertSpentHostValue(const NorvexRows& rows, statementInfo sip, HostValue& v,
                                          size_t nParam, byteArena& arena);

// A present value of type uType holding the low-order nBytes (1 to 8) of u,
// most significant first: bound integers, doubles and LOB tokens.
NorvexValue bigEndianValue(uint16_t uType, uint64_t u, size_t nBytes, byteArena& arena);
NorvexValue bigEndianValue(uint16_t uType, uint64_t u, size_t nBytes);

// The deferred form of an inline type (VARCHAR CLOB, VARBYTE BLOB, XML and
// JSON their deferred forms), or 0 for a type that has none.
uint16_t deferredFormOf(uint16_t uInlineType);
// The inline type whose deferred form uDeferredType is, or 0.
uint16_t inlineFormOf(uint16_t uDeferredType);

// The length of a value: its bytes when present, else its byte count.
uint64_t boundValueLength(const NorvexValue& v);

// A present value of a type with a deferred form whose length is above the
// threshold.
bool needsDeferral(const NorvexValue& v);
// The same for a present value of type t and length uLength.
bool needsDeferral(uint16_t t, uint64_t uLength);

// The deferral rule of a batch's columns, array or CSV, value by value: a
// value of a type with a deferred form goes as that form when it is present
// and longer than its threshold, or, long or short, present or NULL, when
// the value above it in its column went as that form (uAbove: that value's
// type, 0 in a column's first row).
bool goesDeferred(uint16_t uType, bool bPresent, uint64_t uLength, uint16_t uAbove);

// The value in its deferred form: a present value's bytes are registered
// with the connection and the value carries the 4-byte big-endian token; a
// NULL becomes a NULL of the deferred form. v's type must have one.
NorvexValue deferValue(norvexConnection& con, const NorvexValue& v);
// An earlier value of a column whose later value of type uDeferred made it
// go deferred: a present value as deferValue makes it, a NULL (of any type)
// a NULL of uDeferred.
NorvexValue deferEarlierValue(norvexConnection& con, const NorvexValue& v, uint16_t uDeferred);

// The deferred LOBs that one request's validation registers. A validation
// that fails takes them out of the registry again (the request is not sent,
// so the server never asks for them); one that succeeds hands them to the
// rows object, whose request releases them when its response is complete.
class requestLobs {
  public:
    explicit requestLobs(NorvexRows& rows) : m_rows(rows) {}
    ~requestLobs();
    requestLobs(const requestLobs&) = delete;
    requestLobs& operator=(const requestLobs&) = delete;

    // deferValue, its token noted.
    NorvexValue defer(const NorvexValue& v);
    // Notes the token of a value already in its deferred form.
    void note(const NorvexValue& vDeferred);
    // The validation succeeded: the rows object keeps the tokens.
    void handToRows();

  private:
    NorvexRows& m_rows;
    std::vector<int32_t> m_anTokens;
};

// Type support and length limits of a value about to be bound; iParam is
// the 0-based parameter index. Does not look at the value's own error.
Error validateNorvexValue(const NorvexRows& rows, const NorvexValue& v, size_t iParam);

// Folds a value into its parameter's bind metadata: the first value sets the
// type, every value may only raise the widths. iBindRow and iParam (from 0)
// only appear in the trace; declared is the parameter's declared type or
// zeros; sip as the values were converted with. Cannot fail.
void setBindMetadata(const NorvexRows& rows, statementInfo sip, const NorvexValue& v,
                     bindMetadata& bmd, size_t iBindRow, size_t iParam,
                     const escParamDataTypeMetadata& declared);

// The lines validateNorvexValue (when bChecked) and setBindMetadata write
// for v, which the check found to change nothing of bmd: a batch's check
// passes over such values, whatever is logged.
void logUnchangedValue(const NorvexRows& rows, const NorvexValue& v, size_t iBindRow, size_t iParam,
                       bool bChecked, const bindMetadata& bmd,
                       const escParamDataTypeMetadata& declared);

// ---- Declared parameter types (MappedConversion.cpp) ----

// Whether the host value's kind suits the declared type uDataType of the
// 1-based parameter nParameter.
Error validateMappedValue(const NorvexRows& rows, int64_t nParameter, uint16_t uDataType,
                          const HostValue& v);

// The host value as a NorvexValue of the declared type. A text that does not
// parse, or an integer outside the type's range, gives a value carrying the
// error. Datasets are registered as deferred LOBs (unless bRegister is
// false: token 0) and mark bmd's server type. Only called for a value that
// validateMappedValue accepted.
NorvexValue convertMappedValue(NorvexRows& rows, const escParamDataTypeMetadata& declared,
                               bindMetadata& bmd, const HostValue& v, bool bRegister = true);

// "{cooked nullable bytes precision scale digits server}" for trace lines.
std::string bindMetadataText(const bindMetadata& bmd);
// "{cooked digits bytes precision scale}" for trace lines.
std::string escParamDataTypeMetadataText(const escParamDataTypeMetadata& m);

}  // namespace norvex

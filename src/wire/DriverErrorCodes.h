// The driver's own error and warning codes (500 to 569) with their texts.
//
// Errors are made with WireSession::makeDriverErrorCode(errCause, code,
// text, values...); warnings are texts in the DRIVER_WARNING_FORMAT form.
// Several codes carry more than one text; 551 is not used.
#pragma once

#include <string_view>

namespace norvex {

// Driver warning: version text, session number, code, message.
inline constexpr std::string_view DRIVER_WARNING_FORMAT =
    "[Version %v] [Session %v] [Norvex SQL Driver] [Warning %v] %v";

// A code and its text are tied together only by their names, so the compiler accepts a code passed
// with another code's text. The verbs in a text are filled by position: moving a %v means
// reordering the values wherever that text is used.
inline constexpr int DRIVER_ERROR_EMPTY_BATCH = 500;
inline constexpr std::string_view TEXT_DRIVER_ERROR_EMPTY_BATCH = "Empty batch contains no rows";
inline constexpr int DRIVER_ERROR_BATCH_PARAM_COUNT = 501;
// Row 1 is the reference and is written into the text, so three values go in: its count, the other
// row's number and that row's count. Values 3, 7, 2 say that row 1 bound 3 parameters and row 7
// bound 2.
inline constexpr std::string_view TEXT_DRIVER_ERROR_BATCH_PARAM_COUNT =
    "Batch row 1 bound parameter count %v differs from batch row %v bound parameter count %v";
inline constexpr int DRIVER_ERROR_BATCH_PARAM_TYPE = 502;
inline constexpr std::string_view TEXT_DRIVER_ERROR_BATCH_PARAM_TYPE =
    "Batch row %v bound parameter %v type %v (%v) differs from batch row 1 type %v (%v)";
inline constexpr int DRIVER_ERROR_LOST_CONNECTION = 503;
inline constexpr std::string_view TEXT_DRIVER_ERROR_LOST_CONNECTION =
    "Lost connection to the Norvex Database";
// Codes 504 to 510 come back as warnings 520 to 526 in the same order, each 16 higher: 504 pairs
// with 520, 510 with 526. A reason added to one run needs a partner in the other to keep this
// pairing.
inline constexpr int DRIVER_ERROR_PARALOAD_NO_STATEMENT_INFO = 504;
inline constexpr std::string_view TEXT_DRIVER_ERROR_PARALOAD_NO_STATEMENT_INFO =
    "Cannot ParaLoad because StatementInfo parcel support is not available";
inline constexpr int DRIVER_ERROR_PARALOAD_NOT_INSERT = 505;
inline constexpr std::string_view TEXT_DRIVER_ERROR_PARALOAD_NOT_INSERT =
    "Cannot ParaLoad because statement is not an INSERT";
inline constexpr int DRIVER_ERROR_PARALOAD_MULTI_STATEMENT = 506;
inline constexpr std::string_view TEXT_DRIVER_ERROR_PARALOAD_MULTI_STATEMENT =
    "Cannot ParaLoad a multi-statement request";
inline constexpr int DRIVER_ERROR_PARALOAD_NO_METADATA = 507;
inline constexpr std::string_view TEXT_DRIVER_ERROR_PARALOAD_NO_METADATA =
    "Cannot ParaLoad because no metadata is available";
inline constexpr int DRIVER_ERROR_PARALOAD_SYNTAX = 508;
inline constexpr std::string_view TEXT_DRIVER_ERROR_PARALOAD_SYNTAX =
    "Cannot ParaLoad because the INSERT statement does not match the required syntax";
inline constexpr int DRIVER_ERROR_PARALOAD_ROW_SIZE = 509;
// The measured size is a value, but the 64000-byte limit is part of the text, so a change of the
// limit has to be made here too.
inline constexpr std::string_view TEXT_DRIVER_ERROR_PARALOAD_ROW_SIZE =
    "Cannot ParaLoad because the potential row data size of %v bytes exceeds 64000 bytes";
inline constexpr int DRIVER_ERROR_PARALOAD_DATA_TYPE = 510;
inline constexpr std::string_view TEXT_DRIVER_ERROR_PARALOAD_DATA_TYPE =
    "Cannot ParaLoad because a data type of %v in column %v of the destination database table is "
    "not supported";
inline constexpr int DRIVER_WARNING_SESSIONS_AMP_LIMIT = 511;
// Requested count, granted count, statement. The texts of warning 569 take the same three values
// in the same order and differ in what they name as the cause of the override.
inline constexpr std::string_view TEXT_DRIVER_WARNING_SESSIONS_AMP_LIMIT =
    "Requested SESSIONS=%v was overridden by the Norvex Database AMP limit as a session count of "
    "%v for statement %v";
inline constexpr int DRIVER_ERROR_NO_BOUND_VALUES = 512;
inline constexpr std::string_view TEXT_DRIVER_ERROR_NO_BOUND_VALUES =
    "No bound parameter values specified";
inline constexpr int DRIVER_ERROR_BATCHED_ROW_PARAM_COUNT = 513;
// Takes the values of code 514 with the row number put in front, so one list of values cannot
// serve both texts.
inline constexpr std::string_view TEXT_DRIVER_ERROR_BATCHED_ROW_PARAM_COUNT =
    "Batched row %v actual bound parameter count %v differs from expected bound parameter count %v";
inline constexpr int DRIVER_ERROR_PARAM_COUNT = 514;
// Actual comes before expected here, whereas code 517 puts expected first. Swapped counts would
// still give a plausible sentence, so the order has to be checked at the call.
inline constexpr std::string_view TEXT_DRIVER_ERROR_PARAM_COUNT =
    "Actual bound parameter count %v differs from expected bound parameter count %v";
inline constexpr int DRIVER_ERROR_PARAM_TYPE = 515;
inline constexpr std::string_view TEXT_DRIVER_ERROR_PARAM_TYPE =
    "Bound parameter %v type %v (%v) differs from expected type %v (%v)";
inline constexpr int DRIVER_ERROR_PARAM_TYPE_NOT_SUPPORTED = 516;
// Five values: the parameter, two for the bound type, two for the target column's type. Warning
// 527 reuses this text and sits 11 codes higher, outside the 16-step pairing of the ParaLoad
// reasons.
inline constexpr std::string_view TEXT_DRIVER_ERROR_PARAM_TYPE_NOT_SUPPORTED =
    "Bound parameter %v type %v (%v) is not supported with target column type %v (%v)";
inline constexpr int DRIVER_ERROR_ERROR_TABLE_ROW_COUNT = 517;
inline constexpr std::string_view TEXT_DRIVER_ERROR_ERROR_TABLE_ROW_COUNT =
    "Expected row count %v but obtained row count %v from ParaLoad error table %v";
inline constexpr int DRIVER_WARNING_PARALOAD_FAULTY_ROWS = 518;
// Four values: faulty rows, table, expected count, actual count. The first is passed in, not
// worked out from the others, so the caller keeps them consistent: 3 faulty rows fit an expected
// 100 and an actual 97.
inline constexpr std::string_view TEXT_DRIVER_WARNING_PARALOAD_FAULTY_ROWS =
    "Found %v duplicate or faulty row(s) while ending ParaLoad of database table %v: expected a "
    "row count of %v, got a row count of %v";
inline constexpr int DRIVER_ERROR_PARALOAD_UPI_VIOLATION = 519;
inline constexpr std::string_view TEXT_DRIVER_ERROR_PARALOAD_UPI_VIOLATION =
    "A row count of %v was found in ParaLoad table %v. A row count of 0 was expected. Row %v has "
    "Unique Primary Index violation for data: %v";
inline constexpr int DRIVER_WARNING_PARALOAD_NO_STATEMENT_INFO = 520;
// The warning texts from here to code 527 are views of the matching error texts, so an edit to an
// error text changes both and its verbs carry over. The error constant has to stay above its
// warning, because a constexpr initialiser needs the value at that point.
inline constexpr std::string_view TEXT_DRIVER_WARNING_PARALOAD_NO_STATEMENT_INFO =
    TEXT_DRIVER_ERROR_PARALOAD_NO_STATEMENT_INFO;
inline constexpr int DRIVER_WARNING_PARALOAD_NOT_INSERT = 521;
inline constexpr std::string_view TEXT_DRIVER_WARNING_PARALOAD_NOT_INSERT =
    TEXT_DRIVER_ERROR_PARALOAD_NOT_INSERT;
inline constexpr int DRIVER_WARNING_PARALOAD_MULTI_STATEMENT = 522;
inline constexpr std::string_view TEXT_DRIVER_WARNING_PARALOAD_MULTI_STATEMENT =
    TEXT_DRIVER_ERROR_PARALOAD_MULTI_STATEMENT;
inline constexpr int DRIVER_WARNING_PARALOAD_NO_METADATA = 523;
inline constexpr std::string_view TEXT_DRIVER_WARNING_PARALOAD_NO_METADATA =
    TEXT_DRIVER_ERROR_PARALOAD_NO_METADATA;
inline constexpr int DRIVER_WARNING_PARALOAD_SYNTAX = 524;
inline constexpr std::string_view TEXT_DRIVER_WARNING_PARALOAD_SYNTAX =
    TEXT_DRIVER_ERROR_PARALOAD_SYNTAX;
inline constexpr int DRIVER_WARNING_PARALOAD_ROW_SIZE = 525;
inline constexpr std::string_view TEXT_DRIVER_WARNING_PARALOAD_ROW_SIZE =
    TEXT_DRIVER_ERROR_PARALOAD_ROW_SIZE;
inline constexpr int DRIVER_WARNING_PARALOAD_DATA_TYPE = 526;
inline constexpr std::string_view TEXT_DRIVER_WARNING_PARALOAD_DATA_TYPE =
    TEXT_DRIVER_ERROR_PARALOAD_DATA_TYPE;
inline constexpr int DRIVER_WARNING_PARAM_TYPE_NOT_SUPPORTED = 527;
inline constexpr std::string_view TEXT_DRIVER_WARNING_PARAM_TYPE_NOT_SUPPORTED =
    TEXT_DRIVER_ERROR_PARAM_TYPE_NOT_SUPPORTED;
inline constexpr int DRIVER_ERROR_BATCH_FAILURE = 528;
// Code 528 has six texts, which differ in how far the failure reaches; a caller that tests the
// code alone cannot tell these outcomes apart. This one takes the first and last row and states
// that none of that range was inserted.
inline constexpr std::string_view TEXT_DRIVER_ERROR_BATCH_FAILURE_NONE_INSERTED =
    "A failure occurred while executing rows %v through %v of a batch request and none of these "
    "rows were inserted.";
// Weaker than the text above: some rows of the range may be in the table, so repeating the whole
// range could insert those a second time.
inline constexpr std::string_view TEXT_DRIVER_ERROR_BATCH_FAILURE_FILE_ROWS =
    "A failure occurred while reading rows %v through %v from a batch file and one or more of "
    "these rows were not inserted. Details of the failures can be found in this error message.";
// The only text of code 528 with a single value, the failed row; the others take a first and a
// last row.
inline constexpr std::string_view TEXT_DRIVER_ERROR_BATCH_FAILURE_ROW_REMAINING =
    "A failure occurred while executing row %v of a batch request and the remaining batch request "
    "failed.";
inline constexpr std::string_view TEXT_DRIVER_ERROR_BATCH_FAILURE_ROWS_REMAINING =
    "A failure occurred while executing rows %v through %v and the remaining rows in the batch "
    "request failed";
inline constexpr std::string_view TEXT_DRIVER_ERROR_BATCH_FAILURE_ROWS_ENTIRE =
    "A failure occurred while executing rows %v through %v and the entire batch request failed.";
// The braces belong to the escape functions and are literal text; only the two %v are filled. The
// message is of use only if the details can be fetched through those functions.
inline constexpr std::string_view TEXT_DRIVER_ERROR_BATCH_FAILURE_ROWS_DETAILS =
    "A failure occurred while executing rows %v through %v of a batch request. Details of the "
    "failure can be found in the error string that is accessible using the escape functions {fn "
    "norvex_nativesql}{fn norvex_get_errors}.";
inline constexpr int DRIVER_ERROR_BATCH_STATEMENT_FAILED = 529;
// Five values: failed count, statement total, number of one failed statement, then the code and
// text of its error. With 2, 5, 3 it reports 2 failures out of 5 but explains only statement 3.
inline constexpr std::string_view TEXT_DRIVER_ERROR_BATCH_STATEMENT_FAILED =
    "Batch request failed to execute %v of %v batched statements. Batched statement %v failed to "
    "execute because of Norvex SQL Driver error %v, %v";
inline constexpr int DRIVER_ERROR_CANCELED = 530;
inline constexpr std::string_view TEXT_DRIVER_ERROR_CANCELED =
    "The context associated with this SQL request has been canceled by another thread.";
inline constexpr int DRIVER_ERROR_TIMEOUT = 531;
// Code 531 has two texts, neither with values. This one tells the user that an Abort Request went
// to the database, so it fits only when one was sent.
inline constexpr std::string_view TEXT_DRIVER_ERROR_TIMEOUT_ABORT_SENT =
    "The context timeout expired while the SQL request was being executed, so an Abort Request was "
    "sent to the Norvex Database.";
inline constexpr std::string_view TEXT_DRIVER_ERROR_TIMEOUT_PLAIN =
    "The context timeout expired while the SQL request was being executed.";
inline constexpr int DRIVER_ERROR_PARAEXPORT_NOT_SELECT = 532;
inline constexpr std::string_view TEXT_DRIVER_ERROR_PARAEXPORT_NOT_SELECT =
    "Cannot ParaExport because statement is not a SELECT";
inline constexpr int DRIVER_ERROR_PARAEXPORT_DATA_TYPE = 533;
inline constexpr std::string_view TEXT_DRIVER_ERROR_PARAEXPORT_DATA_TYPE =
    "Cannot ParaExport because a data type of %v (%v) in column %v of the selected table %v.%v is "
    "not supported";
// Takes the same five values as the text above, so a caller can pick either one by export target
// without touching the list.
inline constexpr std::string_view TEXT_DRIVER_ERROR_PARAEXPORT_DATA_TYPE_CSV =
    "Cannot ParaExport because a data type of %v (%v) in column %v of the selected table %v.%v is "
    "not supported when exporting to a csv file";
// Codes 534 and 535 are the warning forms of 532 and 533, two higher each.
inline constexpr int DRIVER_WARNING_PARAEXPORT_NOT_SELECT = 534;
inline constexpr std::string_view TEXT_DRIVER_WARNING_PARAEXPORT_NOT_SELECT =
    TEXT_DRIVER_ERROR_PARAEXPORT_NOT_SELECT;
inline constexpr int DRIVER_WARNING_PARAEXPORT_DATA_TYPE = 535;
// Spelled out here and not taken from code 533, though the words are the same, so a change to the
// error text does not reach this warning.
inline constexpr std::string_view TEXT_DRIVER_WARNING_PARAEXPORT_DATA_TYPE =
    "Cannot ParaExport because a data type of %v (%v) in column %v of the selected table %v.%v is "
    "not supported";
inline constexpr int DRIVER_ERROR_PARAEXPORT_BATCHED_METADATA = 536;
inline constexpr std::string_view TEXT_DRIVER_ERROR_PARAEXPORT_BATCHED_METADATA =
    "Cannot ParaExport batched metadata parameters";
inline constexpr int DRIVER_ERROR_PARAEXPORT_METADATA_COUNT = 537;
// The required count of 3 is fixed in the text, and code 539 prints three lengths; a further
// metadata parameter would mean changing both.
inline constexpr std::string_view TEXT_DRIVER_ERROR_PARAEXPORT_METADATA_COUNT =
    "ParaExport expected metadata parameter count 3, got %v";
inline constexpr int DRIVER_ERROR_PARAEXPORT_METADATA_PARAM = 538;
// Four values for three labels: %T and the %v after it stand side by side with no blank, so the
// value for that %v has to bring its own separator or be empty.
inline constexpr std::string_view TEXT_DRIVER_ERROR_PARAEXPORT_METADATA_PARAM =
    "ParaExport found unexpected metadata parameter %v type %T%v value %v";
inline constexpr int DRIVER_ERROR_PARAEXPORT_METADATA_LENGTHS = 539;
inline constexpr std::string_view TEXT_DRIVER_ERROR_PARAEXPORT_METADATA_LENGTHS =
    "ParaExport expected equal lengths for metadata parameters, got len(uaScale)=%v, "
    "len(uaRawDataType)=%v, len(uaByteCount)=%v";
inline constexpr int DRIVER_ERROR_READ_CSV_BOUND_VALUES = 540;
inline constexpr std::string_view TEXT_DRIVER_ERROR_READ_CSV_BOUND_VALUES =
    "Bound parameter values cannot be specified when using escape function NORVEX_READ_CSV";
inline constexpr int DRIVER_ERROR_READ_CSV = 541;
inline constexpr std::string_view TEXT_DRIVER_ERROR_READ_CSV = "Read error: %v";
inline constexpr int DRIVER_ERROR_READ_CSV_FILE = 542;
inline constexpr std::string_view TEXT_DRIVER_ERROR_READ_CSV_FILE =
    "Escape function NORVEX_READ_CSV specifies an inaccessible file %v";
inline constexpr int DRIVER_ERROR_PARALOAD_FILE_READ = 543;
inline constexpr std::string_view TEXT_DRIVER_ERROR_PARALOAD_FILE_READ =
    "Cannot ParaLoad because an error occured while reading data from the file %v";
inline constexpr int DRIVER_ERROR_QV2_CREDENTIALS = 544;
inline constexpr std::string_view TEXT_DRIVER_ERROR_QV2_CREDENTIALS =
    "QV2 logon mechanism requires username and password";
inline constexpr int DRIVER_ERROR_LDAP_CREDENTIALS = 545;
inline constexpr std::string_view TEXT_DRIVER_ERROR_LDAP_CREDENTIALS =
    "LDAP logon mechanism requires username and password, or logdata";
inline constexpr int DRIVER_ERROR_EXPORT_DATA_TYPE = 546;
// Six values: the file, then the five of the ParaExport data type texts in the same order.
inline constexpr std::string_view TEXT_DRIVER_ERROR_EXPORT_DATA_TYPE =
    "Cannot export result set to file %v because a data type of %v (%v) in column %v of the "
    "selected table %v.%v is not supported for CSV exports.";
inline constexpr int DRIVER_WARNING_NO_RESULT_SET = 547;
// Unlike the other warning texts here, this one already carries the bracketed prefix of
// DRIVER_WARNING_FORMAT. It therefore takes six values: version, session and code, then statement,
// activity type and file. Used as the message of DRIVER_WARNING_FORMAT it would show the prefix
// twice.
inline constexpr std::string_view TEXT_DRIVER_WARNING_NO_RESULT_SET =
    "[Version %v] [Session %v] [Norvex SQL Driver] [Warning %v] No result set was produced for "
    "statement %v (activity type '%v'). Cannot export results to file %v.";
inline constexpr int DRIVER_ERROR_INACCESSIBLE_FILE = 548;
// Function name first, then the file. The second text of this code has NORVEX_WRITE_CSV written in
// and takes the file alone.
inline constexpr std::string_view TEXT_DRIVER_ERROR_INACCESSIBLE_FILE =
    "Escape function %v specifies an inaccessible file %v";
inline constexpr std::string_view TEXT_DRIVER_ERROR_INACCESSIBLE_FILE_WRITE_CSV =
    "Escape function NORVEX_WRITE_CSV specifies an inaccessible file %v";
inline constexpr int DRIVER_ERROR_STATEMENT_STATUS = 549;
inline constexpr std::string_view TEXT_DRIVER_ERROR_STATEMENT_STATUS =
    "The Norvex Database reported non-successful status code %v for statement %v";
inline constexpr int DRIVER_ERROR_SAME_DELIMITERS = 550;
inline constexpr std::string_view TEXT_DRIVER_ERROR_SAME_DELIMITERS =
    "Different values must be specified for the field quote and field separator characters, but "
    "the same value %v was used";
// Codes 552 to 554 report the opposite of 544 and 545: a credential given where the mechanism
// takes none, not one that is missing. One code per setting tells the caller which to remove.
inline constexpr int DRIVER_ERROR_BROWSER_USER = 552;
inline constexpr std::string_view TEXT_DRIVER_ERROR_BROWSER_USER =
    "Do not specify user with the Browser Authentication Mechanism";
inline constexpr int DRIVER_ERROR_BROWSER_PASSWORD = 553;
inline constexpr std::string_view TEXT_DRIVER_ERROR_BROWSER_PASSWORD =
    "Do not specify password with the Browser Authentication Mechanism";
inline constexpr int DRIVER_ERROR_BROWSER_LOGDATA = 554;
inline constexpr std::string_view TEXT_DRIVER_ERROR_BROWSER_LOGDATA =
    "Do not specify logdata with the Browser Authentication Mechanism";
inline constexpr int DRIVER_ERROR_BROWSER_REQUIRED = 555;
inline constexpr std::string_view TEXT_DRIVER_ERROR_BROWSER_REQUIRED =
    "Browser Authentication Mechanism requires browser to be specified for %v";
inline constexpr int DRIVER_ERROR_BROWSER_NOT_SUPPORTED = 556;
inline constexpr std::string_view TEXT_DRIVER_ERROR_BROWSER_NOT_SUPPORTED =
    "Browser Authentication Mechanism not supported by this database";
inline constexpr int DRIVER_ERROR_BROWSER_NO_IDP = 557;
inline constexpr std::string_view TEXT_DRIVER_ERROR_BROWSER_NO_IDP =
    "This database has not been configured with Identity Provider information for the Browser "
    "Authentication Mechanism";
inline constexpr int DRIVER_ERROR_HTTP_RESPONSE_CODE = 558;
inline constexpr std::string_view TEXT_DRIVER_ERROR_HTTP_RESPONSE_CODE =
    "Received error response code %v from URL %v";
inline constexpr int DRIVER_ERROR_HTTP_ACCEPT = 559;
inline constexpr std::string_view TEXT_DRIVER_ERROR_HTTP_ACCEPT =
    "Failed to accept HTTP request from browser";
inline constexpr int DRIVER_ERROR_HTTP_READ_HEADERS = 560;
inline constexpr std::string_view TEXT_DRIVER_ERROR_HTTP_READ_HEADERS =
    "Failed to read HTTP headers from browser";
inline constexpr int DRIVER_ERROR_HTTP_SET_DEADLINE = 561;
inline constexpr std::string_view TEXT_DRIVER_ERROR_HTTP_SET_DEADLINE =
    "Failed to set deadline for HTTP request from browser";
inline constexpr int DRIVER_ERROR_HTTP_TRANSMIT = 562;
inline constexpr std::string_view TEXT_DRIVER_ERROR_HTTP_TRANSMIT =
    "Failed to transmit HTTP response to browser";
inline constexpr int DRIVER_ERROR_HTTP_LISTENER = 563;
inline constexpr std::string_view TEXT_DRIVER_ERROR_HTTP_LISTENER =
    "Failed to create HTTP listener for Browser Authentication";
inline constexpr int DRIVER_ERROR_BROWSER_START = 564;
inline constexpr std::string_view TEXT_DRIVER_ERROR_BROWSER_START =
    "Cannot start browser command %v";
inline constexpr int DRIVER_ERROR_BROWSER_NO_CODE = 565;
inline constexpr std::string_view TEXT_DRIVER_ERROR_BROWSER_NO_CODE =
    "Did not receive authorization code for Browser Authentication Mechanism";
inline constexpr int DRIVER_ERROR_IDP_METADATA = 566;
inline constexpr std::string_view TEXT_DRIVER_ERROR_IDP_METADATA =
    "Failed to obtain metadata from Identity Provider for Browser Authentication";
inline constexpr int DRIVER_ERROR_IDP_TOKEN = 567;
inline constexpr std::string_view TEXT_DRIVER_ERROR_IDP_TOKEN =
    "Failed to obtain token from Identity Provider for Browser Authentication";
inline constexpr int DRIVER_ERROR_IDP_MISSING = 568;
inline constexpr std::string_view TEXT_DRIVER_ERROR_IDP_MISSING =
    "Missing %v in response from Identity Provider %v";
inline constexpr int DRIVER_WARNING_SESSIONS_OVERRIDDEN = 569;
// The two texts of code 569 name different causes, the database for ParaLoad and a Workload
// Management rule for ParaExport, so the caller has to choose by the kind of request.
inline constexpr std::string_view TEXT_DRIVER_WARNING_SESSIONS_OVERRIDDEN_PARALOAD =
    "Requested SESSIONS=%v was overridden by the Norvex Database as a session count of %v for "
    "statement %v";
inline constexpr std::string_view TEXT_DRIVER_WARNING_SESSIONS_OVERRIDDEN_PARAEXPORT =
    "Requested SESSIONS=%v was overridden by a Workload Management rule as a session count of %v "
    "for statement %v";

}  // namespace norvex

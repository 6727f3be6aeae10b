// The server's Config Response: session and request numbering, processor
// lists, character sets, limits, feature flags and versions.
//
// The record keeps the fields in the order in which they arrive on the wire;
// forEachConfigField visits them in that order with their JSON names, which
// drives the JSON form and the DEBUG line.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/ErrorUtil.h"

namespace norvex {

// The JSON name of a field: the name without "M_" and the lower-case type
// letters after it; fields that begin with a lower-case "m_" have none.
constexpr std::string_view configJsonName(std::string_view sField) {
    // The test is case-sensitive, and that is how a field is kept out of the JSON form:
    // m_uExtensionAreaFollows fails it and gets an empty name, and appendJsonObject skips fields
    // whose JSON name is empty.
    if (!sField.starts_with("M_")) return {};
    sField.remove_prefix(2);
    // Strips a run of type letters of whatever length and stops at the first character outside a
    // to z, digits included: M_auAMPNumbers gives AMPNumbers and M_u1MBExtendedResponseSupport
    // gives 1MBExtendedResponseSupport. The rest of the name must therefore start with a capital
    // or a digit, or its own first letters would be lost too. The empty() test keeps front() off
    // an exhausted view.
    while (!sField.empty() && sField.front() >= 'a' && sField.front() <= 'z')
        sField.remove_prefix(1);
    // The result is a view into the caller's text, not a copy, so it is valid only as long as that
    // text; forEachConfigField passes string literals, which last for the whole run.
    return sField;
}

// One processor of the IFP list.
struct vproc {
    uint16_t M_uVProcNumber = 0;
    // A uint8_t is an unsigned char, so the writers need an overload that goes through
    // std::to_string; appended directly to a string, the value 65 would come out as the letter A.
    uint8_t M_uVProcState = 0;
};

// V is deduced as vproc or const vproc, so one visitor can serve code that reads the fields and
// code that changes them. The JSON names are spelled out because configJsonName would give others:
// it would turn M_uVProcNumber into VProcNumber, not Number.
template <class V, class F>
void forEachVprocField(V& v, F&& f) {
    f("M_uVProcNumber", "Number", v.M_uVProcNumber);
    f("M_uVProcState", "State", v.M_uVProcState);
}

// One character set that the server supports.
struct charset {
    std::string M_sCharsetName;
    uint8_t M_uCharsetCode = 0;
    uint8_t m_uInternationalHash = 0;
};

// f receives a string as well as bytes, so it has to be a generic lambda or an overload set.
template <class C, class F>
void forEachCharsetField(C& c, F&& f) {
    f("M_sCharsetName", "Name", c.M_sCharsetName);
    f("M_uCharsetCode", "Code", c.M_uCharsetCode);
    // The empty JSON name drops this byte from the JSON form, while appendRecord, which ignores
    // JSON names, still writes it. A set named X with code 5 gives {"Name":"X","Code":5} in JSON
    // and {M_sCharsetName:X M_uCharsetCode:5 m_uInternationalHash:0} as text.
    f("m_uInternationalHash", "", c.m_uInternationalHash);
}

// Each member starts at zero or empty, so a default-constructed record has nothing set and no
// indeterminate values. A new member also needs its line in forEachConfigField, at the matching
// place: no check ties the two lists together, and a member without a line is silently missing
// from the JSON form and the text.
struct config {
    // Fixed part.
    uint32_t M_uFirstSessionNumber = 0;
    uint32_t M_uFirstRequestNumber = 0;
    uint16_t M_uMaxSessionCount = 0;
    // The count is stored beside the list, not computed from it, and both are written out, so code
    // that fills the record has to set both.
    uint16_t M_uIFPCount = 0;
    // While this list is empty the JSON form shows null, but the text shows [].
    std::vector<vproc> M_aVProcs;
    uint16_t M_uAMPCount = 0;
    std::vector<uint16_t> M_auAMPNumbers;
    uint8_t M_uDefaultCharsetCode = 0;
    uint16_t M_uCharsetCount = 0;
    std::vector<charset> M_aCharsets;
    // Held as text, so the JSON form puts it in quotes, unlike the byte flags further down, which
    // come out as bare numbers.
    std::string M_sInDoubtSessionsExist;
    // The lower-case m_ has an effect: renaming the field to M_ would add an ExtensionAreaFollows
    // key to the JSON form.
    uint8_t m_uExtensionAreaFollows = 0;
    // Item 1.
    std::string M_sDefaultTransactionSemantics;
    // Item 6.
    uint8_t M_uANSIDateTimeSupport = 0;
    std::string M_sDefaultDateForm;
    // Item 7: limits.
    std::string M_sDefaultRowSize;
    uint16_t M_uMaxMultiQSRSegmentCount = 0;
    uint32_t M_uMaxMultiQSRSegmentSize = 0;
    uint32_t M_uMaxRowSizeInBytes = 0;
    // The one 64-bit field. The JSON form writes all its digits, but a reader that stores numbers
    // as doubles is sure of exact integers only up to 2^53.
    uint64_t M_uMaxLOBSizeInBytes = 0;
    uint32_t M_uMaxRequestSizeInBytes = 0;
    uint32_t M_uMaxResponseSizeInBytes = 0;
    uint32_t M_uMaxSPParameterCount = 0;
    uint32_t M_uMaxColumnsInGroupBy = 0;
    uint32_t M_uMaxColumnsInOrderBy = 0;
    uint32_t M_uMaxColumnsInSelect = 0;
    uint32_t M_uMaxColumnsInTable = 0;
    uint32_t M_uMaxObjectNameLengthInChars = 0;
    uint32_t M_uMaxTablesInSelect = 0;
    uint32_t M_uMaxUsingFieldCount = 0;
    uint32_t M_uMaxUsingDataSizeInBytes = 0;
    uint32_t M_uMaxByteLiteralLengthInChars = 0;
    uint32_t M_uMaxCharLiteralLengthInChars = 0;
    uint32_t M_uMaxDecimalPrecision = 0;
    uint32_t M_uMaxColumnDataSizeInBytes = 0;
    uint32_t M_uMaxVarcharLengthInChars = 0;
    uint32_t M_uMaxCharLengthInChars = 0;
    uint32_t M_uMaxGraphicLengthInChars = 0;
    uint32_t M_uMaxVargraphicLengthInChars = 0;
    uint32_t M_uMaxVarbyteSizeInBytes = 0;
    uint32_t M_uMaxByteSizeInBytes = 0;
    uint32_t M_uMaxParameterCountInRequest = 0;
    uint32_t M_uMaxTimeScale = 0;
    uint32_t M_uMaxTimestampScale = 0;
    uint32_t M_uMaxIntervalToSecondScale = 0;
    uint32_t M_uMaxDeferredByNameFileNameBytes = 0;
    uint32_t M_uMaxAvailableBytesInResponseRow = 0;
    uint32_t M_uMaxJsonByteCount = 0;
    uint32_t M_uMaxRequestTextByteCount = 0;
    uint32_t M_uMaxRecordCountInIteratedRequest = 0;
    // Item 9.
    uint8_t M_uSSOSupported = 0;
    // Item 10: feature flags.
    uint8_t M_uAtomicUpsertSupport = 0;
    // The flags are bytes, not bool, so a value such as 2 survives into both output forms instead
    // of collapsing to true.
    uint8_t M_uDMLArraySupport = 0;
    uint8_t M_uMergeIntoSupport = 0;
    uint8_t M_uOUTParamArgMarkerSupport = 0;
    uint8_t M_uLargeDecimalAndBigintSupport = 0;
    uint8_t M_uAGKRSupport = 0;
    uint8_t M_uQueryBandSupport = 0;
    uint8_t M_uFullANSIMergeSupport = 0;
    uint8_t M_uLoggingErrorsSupport = 0;
    uint8_t M_uColumnCorrelationSupport = 0;
    uint8_t M_uTemporalSemanticsSupport = 0;
    uint8_t M_uQueryBandProxyUserSupport = 0;
    uint8_t M_uUserDefinedIndexSupport = 0;
    uint8_t M_uTrustedSQLRequestSupport = 0;
    uint8_t M_uMandatoryAccessControlSupport = 0;
    uint8_t M_uUserDefinedOperatorSupport = 0;
    uint8_t M_uXMLDataTypeAndXQuerySupport = 0;
    uint8_t M_uTemporalEnabledLevel = 0;
    uint8_t M_uPartitionLevelLockingSupport = 0;
    uint8_t M_uBooleanDataTypeSupport = 0;
    uint8_t M_uJSONDataTypeSupport = 0;
    uint8_t M_uSecureZonesSupport = 0;
    uint8_t M_uUnicodePassThroughSupport = 0;
    uint8_t M_uAvroDatasetDataTypeSupport = 0;
    uint8_t M_uCSVDatasetDataTypeSupport = 0;
    // Item 11: feature flags.
    uint8_t M_uMultipartParcelAndLOBSupport = 0;
    uint8_t M_uAPHRequestSupport = 0;
    // The JSON key starts with a digit. That is legal in a quoted key, but JavaScript code has to
    // read it with brackets, not with a dot.
    uint8_t M_u1MBExtendedResponseSupport = 0;
    uint8_t M_uSSRCursorPositioningSupport = 0;
    uint8_t M_uUDTSupport = 0;
    uint8_t M_uAPHResponseSupport = 0;
    uint8_t M_uSIPResponseSupport = 0;
    uint8_t M_uIncreasedHashBucketsSupport = 0;
    uint8_t M_uSPDynamicResultSetsSupport = 0;
    uint8_t M_uMSRCursorPositioningSupport = 0;
    uint8_t M_uSIPRequestSupport = 0;
    uint8_t M_uStructSupport = 0;
    uint8_t M_uPeriodDataTypeSupport = 0;
    uint8_t M_uElicitByNameSupport = 0;
    uint8_t M_uClientAttributesParcelSupport = 0;
    uint8_t M_uFetchRowCountParcelSupport = 0;
    uint8_t M_uStatementIndependenceSupport = 0;
    uint8_t M_uRNPSupport = 0;
    uint8_t M_uArrayDataTypeSupport = 0;
    uint8_t M_uRowDataTypeSupport = 0;
    uint8_t M_uRedriveSupport = 0;
    uint8_t M_uControlDataSupport = 0;
    uint8_t M_uOverrideGeneratedValuesSupport = 0;
    uint8_t M_uNumberDataTypeSupport = 0;
    uint8_t M_uEnhancedStatementStatusSupport = 0;
    uint8_t M_uQVWMFailFastSupport = 0;
    uint8_t M_uSynaroClientAttributesSupport = 0;
    uint8_t M_uQVWMSynaroSupport = 0;
    uint8_t M_uSynaroStoredProcedureSupport = 0;
    uint8_t M_uSLOBClientToServerSupport = 0;
    uint8_t M_uSLOBServerToClientSupport = 0;
    uint8_t M_uSynaroCDCSupport = 0;
    // Item 12: feature flags.
    uint8_t M_uLoadIdentityColumnSupport = 0;
    uint8_t M_uParaExportNoSpoolSupport = 0;
    uint8_t M_uCheckWorkloadSupport = 0;
    uint8_t M_uRelayLoadXProtocolSupport = 0;
    uint8_t M_uMonitorPartitionAsyncAbort = 0;
    uint8_t M_uMultipleTransformSupport = 0;
    // Item 13: versions.
    std::string M_sPDEVersion;
    std::string M_sDatabaseVersion;
    // databaseVersionNumber in ConfigText.h turns a version text into an integer of this kind, two
    // decimal digits for each of three parts. Plain integer comparison then orders versions:
    // 17.20.03 as 172003 is above 17.10.99 as 171099.
    uint32_t M_uDatabaseVersionNumber = 0;
    // Item 14: object names.
    uint8_t M_uExtendedObjectNamesOnDisk = 0;
    uint8_t M_uExtendedObjectNamesInViews = 0;
    uint8_t M_uExtendedObjectNameProcessing = 0;
    uint8_t M_uExtendedObjectNamesInParcels = 0;
};

// Calls f(field name, JSON name or empty, field) for every field in order.
template <class C, class F>
void forEachConfigField(C& c, F&& f) {
// The # operator makes the field's name from the same token that selects the member, so the two
// cannot drift apart; renaming a member also renames its JSON key. The field is passed as an
// lvalue: f sees const references when c is const, and could write to the record when it is not. f
// is called by name and not forwarded, because the same object is used again for the next field.
#define NORVEX_CONFIG_FIELD(name) f(#name, configJsonName(#name), c.name)
    // The order of these calls is the order of the output, so moving a line changes both forms.
    // For a default record the JSON begins
    // {"FirstSessionNumber":0,"FirstRequestNumber":0,"MaxSessionCount":0,"IFPCount":0,"VProcs":null
    // and the text begins {M_uFirstSessionNumber:0 M_uFirstRequestNumber:0.
    NORVEX_CONFIG_FIELD(M_uFirstSessionNumber);
    NORVEX_CONFIG_FIELD(M_uFirstRequestNumber);
    NORVEX_CONFIG_FIELD(M_uMaxSessionCount);
    NORVEX_CONFIG_FIELD(M_uIFPCount);
    // A list goes to f once, as a whole vector; walking its elements is left to the callee, as the
    // vector overloads of appendValue and appendJson do.
    NORVEX_CONFIG_FIELD(M_aVProcs);
    NORVEX_CONFIG_FIELD(M_uAMPCount);
    NORVEX_CONFIG_FIELD(M_auAMPNumbers);
    NORVEX_CONFIG_FIELD(M_uDefaultCharsetCode);
    NORVEX_CONFIG_FIELD(M_uCharsetCount);
    NORVEX_CONFIG_FIELD(M_aCharsets);
    NORVEX_CONFIG_FIELD(M_sInDoubtSessionsExist);
    // Visited like the rest, but with an empty JSON name. Nothing is skipped here, so an f that
    // writes JSON has to test for the empty name itself.
    NORVEX_CONFIG_FIELD(m_uExtensionAreaFollows);
    NORVEX_CONFIG_FIELD(M_sDefaultTransactionSemantics);
    NORVEX_CONFIG_FIELD(M_uANSIDateTimeSupport);
    NORVEX_CONFIG_FIELD(M_sDefaultDateForm);
    NORVEX_CONFIG_FIELD(M_sDefaultRowSize);
    NORVEX_CONFIG_FIELD(M_uMaxMultiQSRSegmentCount);
    NORVEX_CONFIG_FIELD(M_uMaxMultiQSRSegmentSize);
    NORVEX_CONFIG_FIELD(M_uMaxRowSizeInBytes);
    NORVEX_CONFIG_FIELD(M_uMaxLOBSizeInBytes);
    NORVEX_CONFIG_FIELD(M_uMaxRequestSizeInBytes);
    NORVEX_CONFIG_FIELD(M_uMaxResponseSizeInBytes);
    NORVEX_CONFIG_FIELD(M_uMaxSPParameterCount);
    NORVEX_CONFIG_FIELD(M_uMaxColumnsInGroupBy);
    NORVEX_CONFIG_FIELD(M_uMaxColumnsInOrderBy);
    NORVEX_CONFIG_FIELD(M_uMaxColumnsInSelect);
    NORVEX_CONFIG_FIELD(M_uMaxColumnsInTable);
    NORVEX_CONFIG_FIELD(M_uMaxObjectNameLengthInChars);
    NORVEX_CONFIG_FIELD(M_uMaxTablesInSelect);
    NORVEX_CONFIG_FIELD(M_uMaxUsingFieldCount);
    NORVEX_CONFIG_FIELD(M_uMaxUsingDataSizeInBytes);
    NORVEX_CONFIG_FIELD(M_uMaxByteLiteralLengthInChars);
    NORVEX_CONFIG_FIELD(M_uMaxCharLiteralLengthInChars);
    NORVEX_CONFIG_FIELD(M_uMaxDecimalPrecision);
    NORVEX_CONFIG_FIELD(M_uMaxColumnDataSizeInBytes);
    NORVEX_CONFIG_FIELD(M_uMaxVarcharLengthInChars);
    NORVEX_CONFIG_FIELD(M_uMaxCharLengthInChars);
    NORVEX_CONFIG_FIELD(M_uMaxGraphicLengthInChars);
    NORVEX_CONFIG_FIELD(M_uMaxVargraphicLengthInChars);
    NORVEX_CONFIG_FIELD(M_uMaxVarbyteSizeInBytes);
    NORVEX_CONFIG_FIELD(M_uMaxByteSizeInBytes);
    NORVEX_CONFIG_FIELD(M_uMaxParameterCountInRequest);
    NORVEX_CONFIG_FIELD(M_uMaxTimeScale);
    NORVEX_CONFIG_FIELD(M_uMaxTimestampScale);
    NORVEX_CONFIG_FIELD(M_uMaxIntervalToSecondScale);
    NORVEX_CONFIG_FIELD(M_uMaxDeferredByNameFileNameBytes);
    NORVEX_CONFIG_FIELD(M_uMaxAvailableBytesInResponseRow);
    NORVEX_CONFIG_FIELD(M_uMaxJsonByteCount);
    NORVEX_CONFIG_FIELD(M_uMaxRequestTextByteCount);
    NORVEX_CONFIG_FIELD(M_uMaxRecordCountInIteratedRequest);
    NORVEX_CONFIG_FIELD(M_uSSOSupported);
    NORVEX_CONFIG_FIELD(M_uAtomicUpsertSupport);
    NORVEX_CONFIG_FIELD(M_uDMLArraySupport);
    NORVEX_CONFIG_FIELD(M_uMergeIntoSupport);
    NORVEX_CONFIG_FIELD(M_uOUTParamArgMarkerSupport);
    NORVEX_CONFIG_FIELD(M_uLargeDecimalAndBigintSupport);
    NORVEX_CONFIG_FIELD(M_uAGKRSupport);
    NORVEX_CONFIG_FIELD(M_uQueryBandSupport);
    NORVEX_CONFIG_FIELD(M_uFullANSIMergeSupport);
    NORVEX_CONFIG_FIELD(M_uLoggingErrorsSupport);
    NORVEX_CONFIG_FIELD(M_uColumnCorrelationSupport);
    NORVEX_CONFIG_FIELD(M_uTemporalSemanticsSupport);
    NORVEX_CONFIG_FIELD(M_uQueryBandProxyUserSupport);
    NORVEX_CONFIG_FIELD(M_uUserDefinedIndexSupport);
    NORVEX_CONFIG_FIELD(M_uTrustedSQLRequestSupport);
    NORVEX_CONFIG_FIELD(M_uMandatoryAccessControlSupport);
    NORVEX_CONFIG_FIELD(M_uUserDefinedOperatorSupport);
    NORVEX_CONFIG_FIELD(M_uXMLDataTypeAndXQuerySupport);
    NORVEX_CONFIG_FIELD(M_uTemporalEnabledLevel);
    NORVEX_CONFIG_FIELD(M_uPartitionLevelLockingSupport);
    NORVEX_CONFIG_FIELD(M_uBooleanDataTypeSupport);
    NORVEX_CONFIG_FIELD(M_uJSONDataTypeSupport);
    NORVEX_CONFIG_FIELD(M_uSecureZonesSupport);
    NORVEX_CONFIG_FIELD(M_uUnicodePassThroughSupport);
    NORVEX_CONFIG_FIELD(M_uAvroDatasetDataTypeSupport);
    NORVEX_CONFIG_FIELD(M_uCSVDatasetDataTypeSupport);
    NORVEX_CONFIG_FIELD(M_uMultipartParcelAndLOBSupport);
    NORVEX_CONFIG_FIELD(M_uAPHRequestSupport);
    NORVEX_CONFIG_FIELD(M_u1MBExtendedResponseSupport);
    NORVEX_CONFIG_FIELD(M_uSSRCursorPositioningSupport);
    NORVEX_CONFIG_FIELD(M_uUDTSupport);
    NORVEX_CONFIG_FIELD(M_uAPHResponseSupport);
    NORVEX_CONFIG_FIELD(M_uSIPResponseSupport);
    NORVEX_CONFIG_FIELD(M_uIncreasedHashBucketsSupport);
    NORVEX_CONFIG_FIELD(M_uSPDynamicResultSetsSupport);
    NORVEX_CONFIG_FIELD(M_uMSRCursorPositioningSupport);
    NORVEX_CONFIG_FIELD(M_uSIPRequestSupport);
    NORVEX_CONFIG_FIELD(M_uStructSupport);
    NORVEX_CONFIG_FIELD(M_uPeriodDataTypeSupport);
    NORVEX_CONFIG_FIELD(M_uElicitByNameSupport);
    NORVEX_CONFIG_FIELD(M_uClientAttributesParcelSupport);
    NORVEX_CONFIG_FIELD(M_uFetchRowCountParcelSupport);
    NORVEX_CONFIG_FIELD(M_uStatementIndependenceSupport);
    NORVEX_CONFIG_FIELD(M_uRNPSupport);
    NORVEX_CONFIG_FIELD(M_uArrayDataTypeSupport);
    NORVEX_CONFIG_FIELD(M_uRowDataTypeSupport);
    NORVEX_CONFIG_FIELD(M_uRedriveSupport);
    NORVEX_CONFIG_FIELD(M_uControlDataSupport);
    NORVEX_CONFIG_FIELD(M_uOverrideGeneratedValuesSupport);
    NORVEX_CONFIG_FIELD(M_uNumberDataTypeSupport);
    NORVEX_CONFIG_FIELD(M_uEnhancedStatementStatusSupport);
    NORVEX_CONFIG_FIELD(M_uQVWMFailFastSupport);
    NORVEX_CONFIG_FIELD(M_uSynaroClientAttributesSupport);
    NORVEX_CONFIG_FIELD(M_uQVWMSynaroSupport);
    NORVEX_CONFIG_FIELD(M_uSynaroStoredProcedureSupport);
    NORVEX_CONFIG_FIELD(M_uSLOBClientToServerSupport);
    NORVEX_CONFIG_FIELD(M_uSLOBServerToClientSupport);
    NORVEX_CONFIG_FIELD(M_uSynaroCDCSupport);
    NORVEX_CONFIG_FIELD(M_uLoadIdentityColumnSupport);
    NORVEX_CONFIG_FIELD(M_uParaExportNoSpoolSupport);
    NORVEX_CONFIG_FIELD(M_uCheckWorkloadSupport);
    NORVEX_CONFIG_FIELD(M_uRelayLoadXProtocolSupport);
    NORVEX_CONFIG_FIELD(M_uMonitorPartitionAsyncAbort);
    NORVEX_CONFIG_FIELD(M_uMultipleTransformSupport);
    NORVEX_CONFIG_FIELD(M_sPDEVersion);
    NORVEX_CONFIG_FIELD(M_sDatabaseVersion);
    NORVEX_CONFIG_FIELD(M_uDatabaseVersionNumber);
    NORVEX_CONFIG_FIELD(M_uExtendedObjectNamesOnDisk);
    NORVEX_CONFIG_FIELD(M_uExtendedObjectNamesInViews);
    NORVEX_CONFIG_FIELD(M_uExtendedObjectNameProcessing);
    // The last field visited, so the closing brace follows its value. The macro is undefined
    // straight after, which keeps it from reaching the files that include this header.
    NORVEX_CONFIG_FIELD(M_uExtendedObjectNamesInParcels);
#undef NORVEX_CONFIG_FIELD
}

// Reads the body of a Config Response parcel (the bytes after its header, up
// to the parcel's end). uLog is the connection's log mask. A body that ends
// inside the fixed part, inside the mandatory bytes of an item, or an item
// that runs past the end of the body, gives an error naming what was short.
Result<config> parseConfigResponse(uint64_t uLog, std::span<const uint8_t> abyBody);
// The same into cfg, returning the problem's text (empty on success) without
// the cost of an error value; the fuzz target drives this form.
std::string parseConfigResponseInto(uint64_t uLog, std::span<const uint8_t> abyBody, config& cfg);

// The record as Go's "%+v" writes a record: {Field:value Field:value ...}.
std::string formatConfig(const config& cfg);

// A Config Response with no field set: a session's before its handshake.
// Never destroyed; built at start-up.
const config& emptyConfig();

}  // namespace norvex

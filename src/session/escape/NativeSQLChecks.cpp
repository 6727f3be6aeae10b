/*
 * Tests the settings that a request's escape functions made and reports the first conflict as a
 * driver error. Some checks also finish work: the sequence-number, error and warning requests take
 * the text left after translation as their input and overwrite it with their answer, and the
 * export check drops its settings when the request will not run.
 */
#include "session/escape/NativeSQLChecks.h"

#include <string>
#include <vector>

#include "base/OSUtil.h"
#include "base/Util.h"
#include "session/escape/EscapeText.h"

namespace norvex {

namespace {

Error checkAGKR(const EscapeTarget& rows) {
    // Zero means that no key retrieval was asked for, so the conflicts below do not matter. The
    // Try and Require settings conflict with it alike.
    if (rows.m_options.m_byAGKR == 0) return Error();
    if (rows.configAGKRSupport() != 1) {
        return rows.driverError(Error(),
                                "Database does not support Auto-Generated Key Retrieval (AGKR)");
    }
    if (rows.m_options.m_bTryParaLoad || rows.m_options.m_bRequireParaLoad) {
        return rows.driverError(Error(),
                                "Auto-Generated Key Retrieval (AGKR) cannot be used with ParaLoad");
    }
    if (rows.m_options.m_bTryParaExport || rows.m_options.m_bRequireParaExport) {
        return rows.driverError(
            Error(), "Auto-Generated Key Retrieval (AGKR) cannot be used with ParaExport");
    }
    return Error();
}

Error checkExportFile(EscapeTarget& rows) {
    if (rows.m_options.m_sExportPathName.empty()) return Error();
    // Without execution the path is forgotten and its file is not probed, so an inaccessible path
    // raises no error here.
    if (rows.m_options.m_bNoExecute) {
        rows.m_options.m_sExportPathName.clear();
        rows.m_options.m_nFileExporterType = 0;
        return Error();
    }
    // A device such as /dev/null is a fine export target.
    Error errOpen = ensureWritableFile(rows.m_options.m_sExportPathName, WritableFiles::Any);
    if (!errOpen) return Error();
    return rows.driverErrorCode(
        errOpen, ESCAPE_ERROR_INACCESSIBLE_FILE,
        Sprintf("Escape function %v specifies an inaccessible file %v",
                rows.m_options.m_nFileExporterType == 1 ? "NORVEX_WRITE_CSV" : "unknown",
                rows.m_options.m_sExportPathName));
}

Error checkLogonSequenceNumber(EscapeTarget& rows) {
    if (!rows.m_options.m_bLSN) return Error();
    if (!rows.m_options.m_bNoExecute) {
        return rows.driverError(Error(),
                                "Escape function norvex_nativesql is required with escape "
                                "function norvex_logon_sequence_number");
    }
    if (rows.m_options.m_bGetErrors) {
        return rows.driverError(Error(),
                                "Escape functions norvex_logon_sequence_number and "
                                "norvex_get_errors cannot be used together");
    }
    if (rows.m_options.m_bGetWarnings) {
        return rows.driverError(Error(),
                                "Escape functions norvex_logon_sequence_number and "
                                "norvex_get_warnings cannot be used together");
    }
    // An empty text asks for this connection's own number; any other text is trimmed and looked
    // up. A lookup without a result leaves the text empty and is not an error.
    if (rows.m_options.m_sNativeSQL.empty()) {
        rows.m_options.m_sNativeSQL = std::to_string(rows.connLogonSequenceNumber());
        return Error();
    }
    const std::optional<uint32_t> uLSN =
        rows.managerLogonSequenceNumber(std::string(trimUnicodeSpace(rows.m_options.m_sNativeSQL)));
    rows.m_options.m_sNativeSQL = uLSN ? std::to_string(*uLSN) : std::string();
    return Error();
}

Error checkGetErrors(EscapeTarget& rows) {
    if (!rows.m_options.m_bGetErrors) return Error();
    if (!rows.m_options.m_bNoExecute) {
        return rows.driverError(
            Error(),
            "Escape function norvex_nativesql is required with escape function norvex_get_errors");
    }
    if (rows.m_options.m_bGetWarnings) {
        return rows.driverError(
            Error(),
            "Escape functions norvex_get_errors and norvex_get_warnings cannot be used together");
    }
    // The text is handed over with its surrounding white space, and the joined result takes its
    // place.
    rows.m_options.m_sNativeSQL = joinLines(rows.requestErrors(rows.m_options.m_sNativeSQL));
    return Error();
}

Error checkGetWarnings(EscapeTarget& rows) {
    if (!rows.m_options.m_bGetWarnings) return Error();
    if (!rows.m_options.m_bNoExecute) {
        return rows.driverError(Error(),
                                "Escape function norvex_nativesql is required with escape function "
                                "norvex_get_warnings");
    }
    rows.m_options.m_sNativeSQL =
        joinLines(rows.managerWarnings(std::string(trimUnicodeSpace(rows.m_options.m_sNativeSQL))));
    return Error();
}

}  // namespace

// The order matters for the last three checks, which overwrite the text. The sequence-number check
// rejects the other two requests before it writes, and the error check rejects warnings, so at
// most one answer is written and none becomes the input of another.
Error checkEscapeSettings(EscapeTarget& rows) {
    if (Error err = checkAGKR(rows)) return err;
    // Compared for requests without an export too, so the separator and quote that apply by
    // default must differ, or such requests would fail here.
    if (rows.m_options.m_sFieldSeparator == rows.m_options.m_sFieldQuote) {
        return rows.driverErrorCode(
            Error(), ESCAPE_ERROR_SAME_DELIMITERS,
            Sprintf("Different values must be specified for the field quote and field separator "
                    "characters, but the same value %v was used",
                    rows.m_options.m_sFieldQuote));
    }
    if (Error err = checkExportFile(rows)) return err;
    if (Error err = checkLogonSequenceNumber(rows)) return err;
    if (Error err = checkGetErrors(rows)) return err;
    return checkGetWarnings(rows);
}

}  // namespace norvex

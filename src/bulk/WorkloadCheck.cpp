// The HELP SESSION row and the workload check.
#include "bulk/WorkloadCheck.h"

#include <optional>

#include "base/Utf8Text.h"
#include "bulk/BulkText.h"
#include "session/connection/NorvexConnection.h"
#include "session/escape/EscapeText.h"
#include "wire/Config.h"

namespace norvex {

// The row is copied out of the callback, and returning false ends the reading after it. The
// query's error is looked at before the row, so a failure while closing is reported even when a
// row was read.
Result<std::vector<HostValue>> helpSessionRow(BulkSession& session, const Context& ctx) {
    std::optional<std::vector<HostValue>> row;
    BulkQueryResult r = session.query(
        ctx, "{fn norvex_rpo(E)}{fn norvex_fake_result_sets_off}{fn norvex_values_off}HELP SESSION",
        [&](const std::vector<HostValue>& aRow, const std::vector<std::string>&) {
            row = aRow;
            return false;
        });
    if (r.err) return r.err;
    if (!row) return session.con().makeDriverError({}, "HELP SESSION returned no row");
    return *row;
}

// The result has three elements on every path, so callers may index it without a size check; a
// short row, a value that is not a string or a text without markers leaves them empty.
std::vector<std::string> getQueryBandFromHelpSessionResult(const std::vector<HostValue>& aRow) {
    std::vector<std::string> a(3);
    if (aRow.size() <= HELP_SESSION_QUERY_BAND_INDEX) return a;
    const HostValue& v = aRow[HELP_SESSION_QUERY_BAND_INDEX];
    if (v.kind() != HostKind::String || v.text().empty()) return a;
    const std::string_view s = v.text();
    // Each band runs from the end of its four-character marker to the other marker or the end of
    // the text, whichever order they come in. For "=T> a=1; =S> b=2;" t is 0 and u is 9, which
    // gives "a=1;" and "b=2;" after trimming.
    const size_t t = s.find("=T> "), u = s.find("=S> ");
    const auto part = [&](size_t uFrom, size_t uTo) {
        return std::string(trimSpace(std::string_view(s).substr(uFrom, uTo - uFrom)));
    };
    if (t != std::string::npos && u != std::string::npos) {
        if (t < u) {
            a[QUERY_BAND_TRANSACTION_INDEX] = part(t + 4, u);
            a[QUERY_BAND_SESSION_INDEX] = part(u + 4, s.size());
        } else {
            a[QUERY_BAND_TRANSACTION_INDEX] = part(t + 4, s.size());
            a[QUERY_BAND_SESSION_INDEX] = part(u + 4, t);
        }
    } else if (t != std::string::npos) {
        a[QUERY_BAND_TRANSACTION_INDEX] = part(t + 4, s.size());
    } else if (u != std::string::npos) {
        a[QUERY_BAND_SESSION_INDEX] = part(u + 4, s.size());
    }
    return a;
}

// A row too short to have the column, or a value that is not a string, reads as off.
bool getUnicodePassThroughFromHelpSessionResult(const std::vector<HostValue>& aRow) {
    if (aRow.size() <= HELP_SESSION_UNICODE_PASS_THROUGH_INDEX) return false;
    const HostValue& v = aRow[HELP_SESSION_UNICODE_PASS_THROUGH_INDEX];
    return v.kind() == HostKind::String && toUpperASCII(trimSpace(v.text())) == "S";
}

// A result of 0 still leads to one session, because bulkSessionCount raises the count to 1.
uint32_t bulkAMPCount(BulkSession& control) {
    return control.con().m_config ? control.con().m_config->M_uAMPCount : 0;
}

Result<BulkSessionCount> permittedSessions(BulkSession& control, const Context& ctx,
                                           const config* pAppConfig, const WorkloadCheck& check,
                                           const BulkSessionRule& rule, uint32_t uRequested,
                                           bool bTrace) {
    const uint32_t uAMPs = bulkAMPCount(control);
    // The application connection's configuration decides, not the control session's. A governed
    // request needs only the workload support; any other needs the fail-fast support too, since
    // its CHECK WORKLOAD END is sent with the fail-fast escape.
    const bool bWorkload = pAppConfig && pAppConfig->M_uCheckWorkloadSupport != 0 &&
                           (check.bGoverned || pAppConfig->M_uQVWMFailFastSupport != 0);
    if (!bWorkload) return bulkSessionCount(rule, uRequested, uAMPs, nullptr, bTrace);
    // Drops the activity count and keeps only the error, so each step below can return at its
    // first failure.
    const auto run = [&](const std::string& sText) { return control.exec(ctx, sText, {}).error(); };
    if (Error err = run("{fn norvex_rpo(E)}SET QUERY_BAND='UtilityName=" +
                        std::string(check.sUtilityName) + ";' FOR SESSION"))
        return err;
    // Fetched only once the check is known to run; the same row serves both the query band and the
    // pass-through setting.
    Result<std::vector<HostValue>> help = check.helpRow();
    if (!help) return help.error();
    const std::string sBand = getQueryBandFromHelpSessionResult(*help)[QUERY_BAND_SESSION_INDEX];
    // A quote inside the band would otherwise end the literal early. This request carries UPDATE,
    // unlike the one that sets the utility's name before it.
    if (!sBand.empty()) {
        // The band goes back as an SQL string literal.
        if (Error err = run("{fn norvex_rpo(E)}SET QUERY_BAND='" + sqlLiteralBody(sBand) +
                            "' UPDATE FOR SESSION"))
            return err;
    }
    if (check.bPassThrough && getUnicodePassThroughFromHelpSessionResult(*help)) {
        if (Error err = run(std::string(UNICODE_PASS_THROUGH_ON))) return err;
    }
    for (const std::string& sStatement : check.asStatements) {
        if (Error err = run("{fn norvex_rpo(E)}CHECK WORKLOAD FOR " + sStatement)) return err;
    }
    // Kept in a variable because the text is both sent and named in the trace lines of the
    // decision.
    const std::string sEnd = std::string(check.bGoverned ? "" : "{fn norvex_failfast}") +
                             "{fn norvex_values_off}CHECK WORKLOAD END";
    std::optional<std::vector<HostValue>> row;
    BulkQueryResult q = control.query(
        ctx, sEnd, [&](const std::vector<HostValue>& aRow, const std::vector<std::string>&) {
            row = aRow;
            return false;
        });
    if (q.err) return q.err;
    // The answer holds references to these three locals, so it must not outlive this function. If
    // the server sent no row, row is empty and the count falls back to the request and the AMP
    // count.
    const WorkloadEndAnswer answer{row, q.asColumns, sEnd};
    return bulkSessionCount(rule, uRequested, uAMPs, &answer, bTrace);
}

}  // namespace norvex

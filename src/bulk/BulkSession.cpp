#include "bulk/BulkSession.h"

#include <optional>
#include <thread>

#include "base/ByteOrder.h"
#include "base/Utf8Text.h"
#include "bulk/BulkText.h"
#include "session/connection/NorvexConnection.h"
#include "session/escape/EscapeText.h"
#include "session/results/NorvexRows.h"
#include "wire/Config.h"
#include "wire/CookedTypes.h"
#include "wire/params/ConParams.h"

namespace norvex {

HostValue loadRowNumberValue(uint32_t uRowNumber) {
    std::vector<uint8_t> aby(LOAD_ROW_NUMBER_BYTES);
    putUint32BE(aby.data(), uRowNumber);
    return HostValue(NorvexValue(T_INTEGER, SharedBytes(std::move(aby))));
}

Error BulkSession::sendPiece(const Context& ctx, const HostValue& batch,
                             const loadRowsPiece& piece) {
    const HostBatch& rows = batch.batch();
    HostBatch copy;
    copy.reserve(piece.uCount);
    for (size_t k = 0; k < piece.uCount; ++k) {
        const size_t i = piece.uFirst + k * piece.uStride;
        if (i >= rows.size()) break;
        HostRow& row = copy.emplace_back();
        row.reserve(rows[i].size() + 1);
        row = rows[i];
        if (piece.bNumbered)
            row.push_back(loadRowNumberValue(uint32_t(piece.uFirstRowNumber + k * piece.uStride)));
    }
    return sendOnly(ctx, {NamedValue{"", 1, HostValue(std::move(copy))}});
}

namespace {

class ConnectionSession : public BulkSession {
  public:
    ConnectionSession(norvexConnection* pCon, std::unique_ptr<norvexConnection> owned)
        : m_pCon(pCon), m_owned(std::move(owned)) {}

    norvexConnection& con() override { return *m_pCon; }

    BulkExecResult exec(const Context& ctx, const std::string& sText,
                        std::vector<NamedValue> aBindValues) override {
        ExecResult r = m_pCon->ExecContext(ctx, sText, std::move(aBindValues));
        if (r.err) return r.err;
        return uint64_t(r.result.RowsAffected());
    }

    BulkQueryResult query(const Context& ctx, const std::string& sText,
                          const BulkRowSink& onRow) override {
        BulkQueryResult out;
        RowsResult r = m_pCon->QueryContext(ctx, sText, {});
        if (r.err) {
            out.err = r.err;
            return out;
        }
        out.asColumns = r.rows->Columns();
        std::vector<HostValue> aRow;
        Error errRead;
        for (;;) {
            Result<bool> next = r.rows->Next(aRow);
            if (!next) {
                errRead = next.error();
                break;
            }
            if (!*next || !onRow(aRow, out.asColumns)) break;
        }
        out.err = concatErrors(errRead, "Followed by ", r.rows->Close());
        return out;
    }

    BulkPrepared prepare(const Context& ctx, const std::string& sText) override {
        BulkPrepared out;
        RowsResult r = m_pCon->QueryContext(ctx, sText, {});
        out.rows = r.rows;
        if (r.err) {
            out.err = r.err;
            return out;
        }
        // The further statement is looked for before the close: a closed
        // rows object has no next result set.
        Result<bool> next = r.rows->NextResultSet();
        if (!next) {
            out.err = next.error();
            (void)r.rows->Close();
            return out;
        }
        out.bMoreStatements = *next;
        out.err = r.rows->Close();
        return out;
    }

    Error sendOnly(const Context& ctx, std::vector<NamedValue> aBindValues) override {
        return m_pCon
            ->ExecContext(ctx, "{fn norvex_provide(request_scope_send_only)}",
                          std::move(aBindValues))
            .err;
    }

    // The request is composed from the rows where they lie. A traced
    // session gets the copy: its trace lines list the bound rows as sent.
    Error sendPiece(const Context& ctx, const HostValue& batch,
                    const loadRowsPiece& piece) override {
        if (m_pCon->HasTraceLog()) return BulkSession::sendPiece(ctx, batch, piece);
        m_pCon->m_pParaLoadPiece = &piece;
        Error err = sendOnly(ctx, {NamedValue{"", 1, batch}});
        m_pCon->m_pParaLoadPiece = nullptr;
        return err;
    }

    BulkExecResult receiveOnly(const Context& ctx) override {
        return exec(ctx, "{fn norvex_provide(request_scope_receive_only)}", {});
    }

    Error close() override { return m_owned ? m_owned->Close() : Error(); }

  private:
    norvexConnection* m_pCon;
    std::unique_ptr<norvexConnection> m_owned;
};

}  // namespace

std::unique_ptr<BulkSession> connectionSession(norvexConnection& con) {
    return std::make_unique<ConnectionSession>(&con, nullptr);
}

BulkSeams defaultBulkSeams(norvexConnection& appCon) {
    BulkSeams seams;
    seams.app = connectionSession(appCon);
    seams.open = [](const std::string& sParamsJson, const Context& ctx) -> OpenedBulkSession {
        Result<ConParams> params = ParseConParams(sParamsJson);
        if (!params) return {nullptr, params.error()};
        ConnectionResult r =
            newNorvexConnection(std::move(params).value(), defaultLogonSeams(), ctx);
        if (!r.con) return {nullptr, r.err};
        norvexConnection* p = r.con.get();
        return {std::make_unique<ConnectionSession>(p, std::move(r.con)), r.err};
    };
    seams.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    return seams;
}

BulkSessionOpener::BulkSessionOpener(const BulkSeams& seams, const ConParams& appParams,
                                     const Context& ctx)
    : m_seams(seams), m_delegated(appParams.getDelegatedConParams()), m_ctx(ctx) {
    if (appParams.M_uRequestTimeout > 0)
        m_delegated["request_timeout"] = std::to_string(appParams.M_uRequestTimeout);
}

std::unique_ptr<BulkSession> BulkSessionOpener::open(const ConParamsMap& map) {
    OpenedBulkSession o = m_seams.open(conParamsMapToJSON(map), m_ctx);
    m_err = o.err;
    if (m_err && o.session) (void)o.session->close();
    return m_err ? nullptr : std::move(o.session);
}

ConParamsMap BulkSessionOpener::inSequence() const {
    ConParamsMap map = m_delegated;
    map["connect_function"] = "2";
    map["logon_sequence_number"] = m_sLogonSequenceNumber;
    return map;
}

std::unique_ptr<BulkSession> BulkSessionOpener::openControl() {
    ConParamsMap map = m_delegated;
    map["tmode"] = "NORVA";
    map["connect_function"] = "1";
    std::unique_ptr<BulkSession> s = open(map);
    if (s) m_sLogonSequenceNumber = std::to_string(s->con().m_uLogonSequenceNumber);
    return s;
}

std::unique_ptr<BulkSession> BulkSessionOpener::openSqlSession() {
    ConParamsMap map = inSequence();
    map["tmode"] = "NORVA";
    return open(map);
}

void BulkSessionOpener::openPartition(const std::string& sPartition, uint32_t n,
                                      std::vector<std::unique_ptr<BulkSession>>& aSessions) {
    ConParamsMap map = inSequence();
    map["partition"] = sPartition;
    aSessions.clear();
    for (uint32_t i = 0; i < n; ++i) {
        std::unique_ptr<BulkSession> s = open(map);
        if (!s) break;
        aSessions.push_back(std::move(s));
    }
}

Error closeBulkSessions(const std::vector<BulkSession*>& apSessions) {
    std::vector<Error> aErrors(apSessions.size());
    {
        std::vector<std::jthread> aThreads;
        aThreads.reserve(apSessions.size());
        for (size_t i = 0; i < apSessions.size(); ++i) {
            if (!apSessions[i]) continue;
            aThreads.emplace_back(
                [&aErrors, &apSessions, i] { aErrors[i] = apSessions[i]->close(); });
        }
    }
    Error err;
    for (const Error& e : aErrors) err = concatErrors(err, "Followed by ", e);
    return err;
}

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

std::vector<std::string> getQueryBandFromHelpSessionResult(const std::vector<HostValue>& aRow) {
    std::vector<std::string> a(3);
    if (aRow.size() <= HELP_SESSION_QUERY_BAND_INDEX) return a;
    const HostValue& v = aRow[HELP_SESSION_QUERY_BAND_INDEX];
    if (v.kind() != HostKind::String || v.text().empty()) return a;
    const std::string_view s = v.text();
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

bool getUnicodePassThroughFromHelpSessionResult(const std::vector<HostValue>& aRow) {
    if (aRow.size() <= HELP_SESSION_UNICODE_PASS_THROUGH_INDEX) return false;
    const HostValue& v = aRow[HELP_SESSION_UNICODE_PASS_THROUGH_INDEX];
    return v.kind() == HostKind::String && toUpperASCII(trimSpace(v.text())) == "S";
}

uint32_t bulkAMPCount(BulkSession& control) {
    return control.con().m_config ? control.con().m_config->M_uAMPCount : 0;
}

Result<BulkSessionCount> permittedSessions(BulkSession& control, const Context& ctx,
                                           const config* pAppConfig, const WorkloadCheck& check,
                                           const BulkSessionRule& rule, uint32_t uRequested,
                                           bool bTrace) {
    const uint32_t uAMPs = bulkAMPCount(control);
    const bool bWorkload = pAppConfig && pAppConfig->M_uCheckWorkloadSupport != 0 &&
                           (check.bGoverned || pAppConfig->M_uQVWMFailFastSupport != 0);
    if (!bWorkload) return bulkSessionCount(rule, uRequested, uAMPs, nullptr, bTrace);
    const auto run = [&](const std::string& sText) { return control.exec(ctx, sText, {}).error(); };
    if (Error err = run("{fn norvex_rpo(E)}SET QUERY_BAND='UtilityName=" +
                        std::string(check.sUtilityName) + ";' FOR SESSION"))
        return err;
    Result<std::vector<HostValue>> help = check.helpRow();
    if (!help) return help.error();
    const std::string sBand = getQueryBandFromHelpSessionResult(*help)[QUERY_BAND_SESSION_INDEX];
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
    const std::string sEnd = std::string(check.bGoverned ? "" : "{fn norvex_failfast}") +
                             "{fn norvex_values_off}CHECK WORKLOAD END";
    std::optional<std::vector<HostValue>> row;
    BulkQueryResult q = control.query(
        ctx, sEnd, [&](const std::vector<HostValue>& aRow, const std::vector<std::string>&) {
            row = aRow;
            return false;
        });
    if (q.err) return q.err;
    const WorkloadEndAnswer answer{row, q.asColumns, sEnd};
    return bulkSessionCount(rule, uRequested, uAMPs, &answer, bTrace);
}

}  // namespace norvex

#include "bulk/load/ParaLoadSession.h"

#include <thread>

#include "base/ByteOrder.h"
#include "session/connection/NorvexConnection.h"
#include "session/results/NorvexRows.h"
#include "wire/CookedTypes.h"
#include "wire/params/ConParams.h"

namespace norvex {

HostValue loadRowNumberValue(uint32_t uRowNumber) {
    std::vector<uint8_t> aby(LOAD_ROW_NUMBER_BYTES);
    putUint32BE(aby.data(), uRowNumber);
    return HostValue(NorvexValue(T_INTEGER, SharedBytes(std::move(aby))));
}

Error ParaLoadSession::sendPiece(const Context& ctx, const HostValue& batch,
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

class ConnectionSession : public ParaLoadSession {
  public:
    ConnectionSession(norvexConnection* pCon, std::unique_ptr<norvexConnection> owned)
        : m_pCon(pCon), m_owned(std::move(owned)) {}

    norvexConnection& con() override { return *m_pCon; }

    LoadExecResult exec(const Context& ctx, const std::string& sText,
                        std::vector<NamedValue> aBindValues) override {
        ExecResult r = m_pCon->ExecContext(ctx, sText, std::move(aBindValues));
        if (r.err) return r.err;
        return uint64_t(r.result.RowsAffected());
    }

    LoadQueryResult query(const Context& ctx, const std::string& sText,
                          const LoadRowSink& onRow) override {
        LoadQueryResult out;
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

    LoadPrepared prepare(const Context& ctx, const std::string& sText) override {
        LoadPrepared out;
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
        if (m_pCon->HasTraceLog()) return ParaLoadSession::sendPiece(ctx, batch, piece);
        m_pCon->m_pParaLoadPiece = &piece;
        Error err = sendOnly(ctx, {NamedValue{"", 1, batch}});
        m_pCon->m_pParaLoadPiece = nullptr;
        return err;
    }

    LoadExecResult receiveOnly(const Context& ctx) override {
        return exec(ctx, "{fn norvex_provide(request_scope_receive_only)}", {});
    }

    Error close() override { return m_owned ? m_owned->Close() : Error(); }

  private:
    norvexConnection* m_pCon;
    std::unique_ptr<norvexConnection> m_owned;
};

}  // namespace

std::unique_ptr<ParaLoadSession> connectionSession(norvexConnection& con) {
    return std::make_unique<ConnectionSession>(&con, nullptr);
}

ParaLoadSeams defaultParaLoadSeams(norvexConnection& appCon) {
    ParaLoadSeams seams;
    seams.app = connectionSession(appCon);
    seams.open = [](const std::string& sParamsJson) -> OpenedLoadSession {
        Result<ConParams> params = ParseConParams(sParamsJson);
        if (!params) return {nullptr, params.error()};
        ConnectionResult r = newNorvexConnection(std::move(params).value());
        if (!r.con) return {nullptr, r.err};
        norvexConnection* p = r.con.get();
        return {std::make_unique<ConnectionSession>(p, std::move(r.con)), r.err};
    };
    seams.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    return seams;
}

}  // namespace norvex

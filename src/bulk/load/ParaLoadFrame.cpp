// The frame of a load on the control session: BEGIN LOADING with the USING
// request that the load sessions' rows feed, CHECKPOINT LOADING END and END
// LOADING with their commits, and the abort that finishes a load left under
// way (by this manager or by an earlier client) and empties the table.
#include "base/TraceScope.h"
#include "bulk/load/ParaLoadManager.h"
#include "exchange/NetworkIO.h"
#include "session/connection/NorvexConnection.h"
#include "session/results/NorvexRows.h"
#include "wire/DriverErrorCodes.h"

namespace norvex {

namespace {

constexpr const char* AUTOCOMMIT_ON = "{fn norvex_nativesql}{fn norvex_autocommit_on}";
constexpr const char* AUTOCOMMIT_OFF = "{fn norvex_nativesql}{fn norvex_autocommit_off}";
constexpr const char* COMMIT = "{fn norvex_commit}";

}  // namespace

TraceScope paraLoadManagerBase::insertTrace(const uint64_t& numRowsToSend,
                                            const uint64_t& uFirstRowNumber,
                                            const uint64_t& numRowsSent, SrcPos pos) const {
    return TraceScope(
        trace(), LogProduct{LOG_PRODUCT_DRIVER},
        [&] {
            return Sprintf(
                "> enter %v.executeInsert m_sTableName=%v m_uNumTotalRowsSent=%v "
                "getErrorCount=%v len(m_asWarnings)=%v %v",
                traceName(), m_sTableName, m_uNumTotalRowsSent, getErrorCount(),
                m_asWarnings.size(), String());
        },
        TraceScope::atExit,
        [this, &numRowsToSend, &uFirstRowNumber, &numRowsSent] {
            return Sprintf(
                "< leave %v.executeInsert m_sTableName=%v m_bAlreadyAutoCommitted=%v "
                "m_bBatchInsert=%v numRowsToSend=%v uFirstRowNumber=%v numRowsSent=%v "
                "m_uNumTotalRowsSent=%v getErrorCount=%v len(m_asWarnings)=%v %v",
                traceName(), m_sTableName, m_bAlreadyAutoCommitted, m_bBatchInsert, numRowsToSend,
                uFirstRowNumber, numRowsSent, m_uNumTotalRowsSent, getErrorCount(),
                m_asWarnings.size(), String());
        },
        pos);
}

void paraLoadManagerBase::abandonSessions(bool bLoadSessionsOnly) {
    for (auto& s : m_paraloadCon) closeSocketOnError(s->con(), Error::fromText("abandoned"));
    if (bLoadSessionsOnly) return;
    if (m_norvaCon) closeSocketOnError(m_norvaCon->con(), Error::fromText("abandoned"));
    if (m_controlSession) closeSocketOnError(m_controlSession->con(), Error::fromText("abandoned"));
}

Error paraLoadManagerBase::abortOrAbandon(const Context& ctx) {
    if (!ctx.done()) return abortParaLoad(ctx);
    abandonSessions(false);
    return closeParaLoad();
}

Error paraLoadManagerBase::failLoad(Error err, const Context& ctx) {
    if (!m_bConnected) return err;
    if (ctx.done()) {
        if (!err.is(ErrorKind::Cancelled) && !err.is(ErrorKind::Deadline))
            err = m_appCon->makeInterruptErrorCausedBy(ctx.err(), false, err);
        if (ctx.err().kind() != ErrorKind::Cancelled)
            return concatErrors(err, "Followed by ", abortOrAbandon(ctx));
        // The load sessions may owe responses: they are dropped, and the
        // rollback finishes the load from fresh sessions under a short
        // grace that every wait of the clean-up shares, the Logoffs too.
        abandonSessions(true);
        auto bounded = Context::background().withTimeout(BULK_CANCEL_GRACE);
        Error errRollback = rollbackParaLoad(bounded.first);
        errRollback = concatErrors(errRollback, "Followed by ", closeSessions(bounded.first));
        bounded.second();
        return concatErrors(err, "Followed by ", errRollback);
    }
    if (!m_appCon->m_bAutoCommit) return err;
    Error errRollback = rollbackParaLoad(ctx);
    return concatErrors(err, "Followed by ",
                        concatErrors(errRollback, "Followed by ", closeParaLoad()));
}

Context paraLoadManagerBase::withoutCancel(const Context& ctx) const {
    std::optional<Context::Clock::time_point> tDeadline = ctx.deadline();
    // The deadline's context ends by its own time, not with its parent.
    if (tDeadline) return Context::background().withDeadline(*tDeadline).first;
    return Context::background().withTimeout(m_seams.fallbackBound).first;
}

Error paraLoadManagerBase::beginParaLoad(const Context& ctx) {
    TraceScope scope(trace(), LogProduct{LOG_PRODUCT_DRIVER}, [&] {
        return Sprintf(
            "> enter ParaLoadManager.beginParaLoad m_bConnected=%v m_bParaloading=%v "
            "m_sBeginLoading=%v",
            m_bConnected, m_bParaloading, m_sBeginLoading);
    });
    Error err;
    if (m_bConnected && !m_bParaloading) {
        BulkSession& control = *m_controlSession;
        const auto run = [&](const std::string& s) { return control.exec(ctx, s, {}).error(); };
        do {
            if ((err = abortParaLoad(ctx))) break;
            if ((err = run("{fn norvex_rpo(E)}SET SESSION DateForm = IntegerDate"))) break;
            if ((err = run(m_sBeginLoading))) break;
            m_bParaloading = true;
            m_uErrorTable1Rows = 0;
            if ((err = run(AUTOCOMMIT_OFF))) break;
            if ((err = run("{fn norvex_rpo(E)}" + m_sUsingInsertValues))) break;
            m_bCheckParaloadErrorTable2 = true;
        } while (false);
        if (err) {
            err = concatErrors(err, "Followed by ", abortOrAbandon(ctx));
            err = concatErrors(err, "Followed by ", closeParaLoad());
        }
    }
    return scope.leave(std::move(err), [&] {
        return Sprintf(
            "< leave ParaLoadManager.beginParaLoad m_sTableName=%v m_bConnected=%v "
            "m_bParaloading=%v m_bCheckParaloadErrorTable2=%v",
            m_sTableName, m_bConnected, m_bParaloading, m_bCheckParaloadErrorTable2);
    });
}

Error paraLoadManagerBase::endParaLoad(const Context& ctx) {
    TraceScope scope(trace(), LogProduct{LOG_PRODUCT_DRIVER}, [&] {
        return Sprintf(
            "> enter %v.endParaLoad m_sTableName=%v m_bConnected=%v "
            "m_bParaloading=%v m_uNumTotalRowsSent=%v getErrorCount=%v "
            "len(m_asWarnings)=%v",
            traceName(), m_sTableName, m_bConnected, m_bParaloading, m_uNumTotalRowsSent,
            getErrorCount(), m_asWarnings.size());
    });
    Error err;
    std::string sWarning;
    if (m_bConnected && m_bParaloading) {
        BulkSession& control = *m_controlSession;
        const auto run = [&](const std::string& s) { return control.exec(ctx, s, {}); };
        // Once END LOADING and its commit went through the rows are the
        // table's: nothing after that may abort the load, which would
        // delete them.
        bool bFinished = false;
        do {
            if ((err = run("{fn norvex_rpo(E)}CHECKPOINT LOADING END").error())) break;
            if ((err = run(COMMIT).error())) break;
            BulkExecResult end = run("{fn norvex_rpo(E)}END LOADING");
            if ((err = end.error())) break;
            m_uRowsLoaded = *end;
            if (*end != m_uNumTotalRowsSent) {
                const int64_t nDifference = int64_t(m_uNumTotalRowsSent) - int64_t(*end);
                sWarning = makeDriverWarningCode(
                    control.con(), "", DRIVER_WARNING_PARALOAD_FAULTY_ROWS,
                    Sprintf(TEXT_DRIVER_WARNING_PARALOAD_FAULTY_ROWS, nDifference, m_sTableName,
                            m_uNumTotalRowsSent, *end));
                m_asWarnings.push_back(sWarning);
            }
            if ((err = run(COMMIT).error())) break;
            bFinished = true;
            if ((err = run(AUTOCOMMIT_ON).error())) break;
            if (m_appRows->m_options.m_bManageErrorTables) {
                err = selectParaLoadErrorTable2(ctx);
                err = concatErrors(err, "Followed by ", dropParaLoadErrorTables(ctx));
            }
        } while (false);
        if (err && !bFinished && ctx.err().is(ErrorKind::Deadline)) {
            // The server may have ended the load or not: the caller cannot
            // take the time-out for a load rolled back.
            err = formatError(err.kind(), err,
                              "The end of the ParaLoad of database table %v was not confirmed "
                              "in time",
                              m_sTableName);
        }
        if (err && !bFinished) {
            err = concatErrors(err, "Followed by ", abortOrAbandon(ctx));
        } else {
            err = concatErrors(err, "Followed by ", closeParaLoad());
        }
        resetLoadState();
    }
    return scope.leave(std::move(err), [&] {
        return Sprintf(
            "< leave %v.endParaLoad m_sTableName=%v m_bConnected=%v "
            "m_bParaloading=%v getErrorCount=%v len(m_asWarnings)=%v sWarning=%v",
            traceName(), m_sTableName, m_bConnected, m_bParaloading, getErrorCount(),
            m_asWarnings.size(), sWarning);
    });
}

void paraLoadManagerBase::resetLoadState() {
    m_bParaloading = false;
    m_bCheckParaloadErrorTable2 = false;
    m_uNumTotalRowsSent = 0;
    m_nCurrentRowNumber = 0;
}

Error paraLoadManagerBase::rollbackParaLoad(const Context& ctx) {
    TraceScope scope(trace(), LogProduct{LOG_PRODUCT_DRIVER}, [&] {
        return Sprintf(
            "> enter ParaLoadManager.rollbackParaLoad m_sTableName=%v m_bConnected=%v "
            "m_bParaloading=%v m_uNumTotalRowsSent=%v m_bCheckParaloadErrorTable2=%v "
            "getErrorCount=%v len(m_asWarnings)=%v",
            m_sTableName, m_bConnected, m_bParaloading, m_uNumTotalRowsSent,
            m_bCheckParaloadErrorTable2, getErrorCount(), m_asWarnings.size());
    });
    Error err;
    if (m_bConnected && m_bParaloading) {
        err = abortParaLoad(ctx);
        if (!err) err = closeParaLoad(ctx);
        resetLoadState();
    }
    return scope.leave(std::move(err), [&] {
        return Sprintf(
            "< leave ParaLoadManager.rollbackParaLoad m_sTableName=%v m_bConnected=%v "
            "m_bParaloading=%v getErrorCount=%v len(m_asWarnings)=%v",
            m_sTableName, m_bConnected, m_bParaloading, getErrorCount(), m_asWarnings.size());
    });
}

Error paraLoadManagerBase::abortParaLoad(const Context& ctx) {
    bool bLocked = false;
    TraceScope scope(
        trace(), LogProduct{LOG_PRODUCT_DRIVER},
        [&] {
            return Sprintf(
                "> enter ParaLoadManager.abortParaLoad m_sTableName=%v m_bConnected=%v "
                "m_bParaloading=%v m_bCheckParaloadErrorTable2=%v",
                m_sTableName, m_bConnected, m_bParaloading, m_bCheckParaloadErrorTable2);
        },
        TraceScope::atExit,
        [&] {
            return Sprintf(
                "< leave ParaLoadManager.abortParaLoad m_sTableName=%v "
                "paraloadTableLocked=%v",
                m_sTableName, bLocked);
        });
    if (!m_bConnected) return {};
    if (m_bParaloading) {
        // The load is finished below from fresh sessions.
        if (Error err = closeParaLoad(ctx)) return err;
        if (Error err = connectParaLoad(ctx)) return err;
    } else {
        BulkQueryResult probe = m_controlSession->query(
            ctx, "SELECT 1 FROM " + m_sTableName + " WHERE 1=2",
            [](const std::vector<HostValue>&, const std::vector<std::string>&) { return false; });
        if (probe.err) {
            if (getErrorCode(probe.err) != DB_ERROR_TABLE_LOCKED_BY_LOAD) return probe.err;
            bLocked = true;
        }
    }
    Error e1;
    if (m_bParaloading || bLocked) {
        BulkSession& control = *m_controlSession;
        const auto run = [&](const std::string& s) { return control.exec(ctx, s, {}).error(); };
        for (const std::string& s :
             {std::string(AUTOCOMMIT_ON), m_sBeginLoading, std::string(AUTOCOMMIT_OFF),
              std::string("{fn norvex_rpo(E)}END LOADING"), std::string(COMMIT),
              std::string(AUTOCOMMIT_ON)}) {
            if (Error err = run(s)) return err;
        }
        if (m_bCheckParaloadErrorTable2 && !bLocked) e1 = selectParaLoadErrorTable2(ctx);
        if (Error err = run("{fn norvex_rpo(E)}DELETE " + m_sTableName + " ALL"))
            return concatErrors(e1, "Followed by ", err);
    }
    return concatErrors(e1, "Followed by ", dropParaLoadErrorTables(ctx));
}

}  // namespace norvex

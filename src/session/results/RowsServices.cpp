// What the exported layer reaches a rows object for beyond the generic SQL
// layer: lookup by rows handle, the activity of the current statement, the
// POSIXlt choice, and closing without a Cancel.
#include "base/Log.h"
#include "session/connection/NorvexConnection.h"
#include "session/results/NorvexRows.h"
#include "wire/NameTables.h"

namespace norvex {

namespace {

// The TRACE lines of one accessor, with the rows object's text form.
class accessorTrace {
  public:
    accessorTrace(const NorvexRows& rows, const char* sName)
        : m_rows(rows), m_sName(sName), m_bTrace(rows.con().HasTraceLog()) {
        if (m_bTrace) traceLog(Sprintf("> enter %v %v", m_sName, m_rows.String()));
    }
    ~accessorTrace() {
        if (m_bTrace) traceLog(Sprintf("< leave %v %v", m_sName, m_rows.String()));
    }
    accessorTrace(const accessorTrace&) = delete;
    accessorTrace& operator=(const accessorTrace&) = delete;

  private:
    const NorvexRows& m_rows;
    const char* m_sName;
    bool m_bTrace;
};

}  // namespace

std::shared_ptr<NorvexRows> NorvexRowsFromHandle(uint64_t uLog, uint64_t uRowsHandle) {
    const bool bTrace = (uLog & LOG_TRACE) != 0;
    if (bTrace) traceLog(Sprintf("> enter NorvexRowsFromHandle uRowsHandle=%v", uRowsHandle));
    std::shared_ptr<NorvexRows> rows = NorvexRowsFromHandle(uRowsHandle);
    if (bTrace) traceLog(Sprintf("< leave NorvexRowsFromHandle uRowsHandle=%v", uRowsHandle));
    return rows;
}

NorvexRows::activityInfo NorvexRows::ActivityCount() const {
    accessorTrace trace(*this, "ActivityCount");
    return {m_uActivityCount, m_uActivityType, std::string(activityName(m_uActivityType))};
}

void NorvexRows::sendNoCancelOnClose() {
    accessorTrace trace(*this, "AvoidFreeingSpool");
    m_bCancelOnClose = false;
}

void NorvexRows::answerWithSynthesisedRowOnly() {
    m_bCancelOnClose = false;
    m_state = resultSetState::SynthesisedRowDue;
}

bool NorvexRows::ResultPOSIXlt() const {
    accessorTrace trace(*this, "ResultPOSIXlt");
    return m_options.m_bPOSIXlt;
}

}  // namespace norvex

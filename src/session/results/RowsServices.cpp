// What the exported layer reaches a rows object for beyond the generic SQL
// layer: the activity of the current statement, the POSIXlt choice, and
// closing without a Cancel.
#include "base/Log.h"
#include "base/TraceScope.h"
#include "session/connection/NorvexConnection.h"
#include "session/results/NorvexRows.h"
#include "wire/NameTables.h"

namespace norvex {

namespace {

// The TRACE lines of one accessor, with the rows object's text form as the
// accessor found it and as it left it.
TraceScope accessorTrace(const NorvexRows& rows, std::string_view sName,
                         SrcPos pos = {__builtin_FILE(), __builtin_LINE()}) {
    return TraceScope(
        rows.con().HasTraceLog(), LogProduct{LOG_PRODUCT_DRIVER},
        [&] { return Sprintf("> enter %v %v", sName, rows.String()); }, TraceScope::atExit,
        [&rows, sName] { return Sprintf("< leave %v %v", sName, rows.String()); }, pos);
}

}  // namespace

NorvexRows::activityInfo NorvexRows::ActivityCount() const {
    TraceScope trace = accessorTrace(*this, "ActivityCount");
    return {m_uActivityCount, m_uActivityType, std::string(activityName(m_uActivityType))};
}

void NorvexRows::sendNoCancelOnClose() {
    TraceScope trace = accessorTrace(*this, "AvoidFreeingSpool");
    m_bCancelOnClose = false;
}

void NorvexRows::answerWithSynthesisedRowOnly() {
    m_bCancelOnClose = false;
    m_state = resultSetState::SynthesisedRowDue;
}

bool NorvexRows::ResultPOSIXlt() const {
    TraceScope trace = accessorTrace(*this, "ResultPOSIXlt");
    return m_options.m_bPOSIXlt;
}

}  // namespace norvex

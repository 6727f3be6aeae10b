// What describes a request's bound rows on the wire, decided in one place:
// the request's message composes that description, and a load converts its
// rows for it.
#pragma once

#include <cstdint>

#include "wire/params/ConParams.h"

namespace norvex {

enum class rowsDescription : uint8_t {
    StatementInfo,  // StatementInfo and StatementInfoEnd: every type in its own form
    DataInfo,       // dates, times and intervals as text, an interval by its length
    UsingClause,    // no parcel: the USING clause of a load's INSERT describes them
};

// A load session's requests carry their rows described by the load's USING
// clause, whatever its request would send otherwise; any other request sends
// StatementInfo when it may (bSendSIP), else DataInfo.
constexpr rowsDescription rowsDescriptionOf(SessionRole role, bool bSendSIP) {
    if (role == SessionRole::Load) return rowsDescription::UsingClause;
    return bSendSIP ? rowsDescription::StatementInfo : rowsDescription::DataInfo;
}

}  // namespace norvex

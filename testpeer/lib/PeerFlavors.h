// The parcel flavors the peer reads and answers, by number: one table for
// the SQL engine, the elicited data, and the bulk load and export.
#pragma once

#include <cstdint>

namespace norvex::testpeer {

enum PeerFlavor : uint16_t {
    F_REQUEST = 1,
    F_RUNSTARTUP = 2,
    F_RESP = 4,
    F_CANCEL = 7,
    F_SUCCESS = 8,
    F_FAILURE = 9,
    F_RECORD = 10,
    F_ENDSTATEMENT = 11,
    F_ENDREQUEST = 12,
    F_ERROR = 49,
    F_INDICDATA = 68,
    F_INDICREQ = 69,
    F_DATAINFO = 71,
    F_OPTIONS = 85,
    F_PREPINFO = 86,
    F_PREPINFOX = 125,
    F_MULTIQSR = 128,
    F_SPOPTIONS = 129,
    F_MULTIPARTDATA = 140,
    F_ENDMULTIPARTDATA = 141,
    F_MULTIPARTINDICDATA = 142,
    F_ENDMULTIPARTINDICDATA = 143,
    F_MULTIPARTRECORD = 144,
    F_ENDMULTIPARTRECORD = 145,
    F_DATAINFOX = 146,
    F_ELICITDATA = 150,
    F_ELICITFILE = 151,
    F_ELICITDATARECEIVED = 152,
    F_BIGRESP = 153,
    F_BIGKEEPRESP = 154,
    F_STATEMENTINFO = 169,
    F_STATEMENTINFOEND = 170,
    F_STMTERROR = 192,
    F_STMTSTATUS = 205,
};

}  // namespace norvex::testpeer

// The record of one database session as the session layer sees it: the
// exchange's part (WireSession) plus what requests, results and bulk work
// keep on the connection.
//
// One thread at a time uses a connection; m_mutexDeferredLobs guards the
// deferred LOBs, which bulk sessions may register from their own threads.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/exchange/WireSession.h"
#include "foundation/wire/BindMetadata.h"
#include "session/BulkInterfaces.h"

namespace norvex {

class norvexConnection : public WireSession {
  public:
    // Auto-commit on, no deferred LOBs, no requests or bulk managers.
    explicit norvexConnection(ConParams params) : WireSession(std::move(params)) {}

    bool m_bAutoCommit = true;
    std::mutex m_mutexDeferredLobs;
    int32_t m_nDeferredLobToken = 0;
    std::map<int32_t, std::vector<uint8_t>> m_mapDeferredLobs;
    std::map<std::string, std::vector<std::string>> m_mapRequestToErrors;
    std::map<std::string, BulkManagerEntry> m_mapRequestToManager;
    std::vector<bindMetadata> m_paraloadBindMetadata;
    int64_t m_nParaLoadCurrentRow = 0;
    int64_t m_nParaExportReqMsgLen = 0;
};

}  // namespace norvex

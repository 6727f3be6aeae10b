/*
 * Holds one process-wide factory for bulk-export managers, null until registered; a later
 * registration replaces it, and the atomic allows concurrent access.
 */
#include "session/ParaExportFactory.h"

#include <atomic>

namespace norvex {

namespace {
std::atomic<ParaExportManagerFactory> g_pParaExportFactory{nullptr};
}  // namespace

void registerParaExportManagerFactory(ParaExportManagerFactory factory) {
    g_pParaExportFactory.store(factory);
}

ParaExportManagerFactory paraExportManagerFactory() { return g_pParaExportFactory.load(); }

}  // namespace norvex

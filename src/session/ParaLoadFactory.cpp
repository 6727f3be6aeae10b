/*
 * Holds one process-wide factory for bulk-load managers, null until registered; a later
 * registration replaces it, and the atomic allows concurrent access.
 */
#include "session/ParaLoadFactory.h"

#include <atomic>

namespace norvex {

namespace {
std::atomic<ParaLoadManagerFactory> g_pParaLoadFactory{nullptr};
}  // namespace

void registerParaLoadManagerFactory(ParaLoadManagerFactory factory) {
    g_pParaLoadFactory.store(factory);
}

ParaLoadManagerFactory paraLoadManagerFactory() { return g_pParaLoadFactory.load(); }

}  // namespace norvex

// The ordered start-up of the whole library.
//
// Loading the shared library runs runStartup on a thread of its own (the
// global StartupThread below is constructed when the library is loaded);
// exported functions call waitForStartup before anything else.
//
// Each table is also safe to use without start-up: every one is a
// function-local static built on first use (tests link the static library,
// where nothing may have started this thread). Start-up only fixes the order
// in which they are built and has them ready before the first call.
//
// Adding a step: write an init function (or touch the table's accessor) in
// your layer and call it from runStartup at its place in the order below.
// Keep each step free of failures: tables are fixed data and patterns fixed
// texts that compile. Tables are never destroyed (build them with
// `static const T& t = *new const T(...)`): a process may exit while this
// thread is still building them, and a destroyed table under it would crash
// or hang the exit.
#include "native/Startup.h"

#include <openssl/crypto.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "foundation/base/OidNames.h"
#include "foundation/base/Patterns.h"
#include "foundation/base/Version.h"
#include "foundation/params/TlsTables.h"
#include "security/facade/SecurityPackage.h"
#include "session/NorvexDriver.h"
#include "session/escape/EscapeFunctions.h"
#include "transport/CopDiscovery.h"

namespace norvex {

namespace {

// The driver package's tables, in their fixed order.
void buildDriverTables() {
    // The process-wide CRL cache (transport layer) is created here.
    (void)regexNonAlphaNumeric();
    (void)regexBackslashAsterisk();
    (void)G_sRuntimeVersion();
    (void)g_mapHostNameRotations();
    (void)regexParaLoadInsertValuesStatement();
    (void)regexErrorCode();
    initEscapeTables();
    (void)g_aTLSCipherSuites();
    (void)g_setTLSSupportedVersions();
    (void)g_mapCipherNameToID();
    (void)g_mapTLSVersionIDToName();
    (void)g_mapTLSVersionNameToID();
    (void)regexHttpHeader();
    (void)g_mapOIDs();
    (void)reNonDigits();
    // The driver's rows-handle map (session layer) is created here.
    (void)reWhiteSpace();
    // The big-number constants and the host value kinds of typed values
    // (session layer) are built here, then the synthetic result-set column kinds.
}

void runStartup() {
    // 1. The security package: status texts, cipher suites, mechanism registry.
    initSecurityPackageTables();
    // 2. The driver package's tables.
    buildDriverTables();
    // 3. The driver registers itself under the name "norvex".
    registerNorvexDriver();
    // 4. The exported layer's connection-handle and rows-handle maps.
}

class StartupThread {
  public:
    StartupThread() {
        // OpenSSL's own clean-up at exit would free its state under a thread
        // that still uses it (this one, or a connection's), and after an
        // unload it would point into unmapped code.
        OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
        try {
            m_thread = std::thread([this] { run(); });
        } catch (...) {
            run();  // no thread to be had: build the tables here
        }
    }
    ~StartupThread() {
        if (m_thread.joinable()) m_thread.join();
    }
    StartupThread(const StartupThread&) = delete;
    StartupThread& operator=(const StartupThread&) = delete;

    void wait() {
        std::unique_lock lock(m_mutex);
        m_cv.wait(lock, [this] { return m_bDone; });
    }
    bool done() {
        std::lock_guard lock(m_mutex);
        return m_bDone;
    }

  private:
    void run() {
        runStartup();
        {
            std::lock_guard lock(m_mutex);
            m_bDone = true;
        }
        m_cv.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_bDone = false;
    std::thread m_thread;
};

StartupThread g_startup;

}  // namespace

void waitForStartup() { g_startup.wait(); }

bool startupComplete() { return g_startup.done(); }

}  // namespace norvex

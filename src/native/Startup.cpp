// The ordered start-up of the whole library; what exit and unload leave of it.
//
// Loading the shared library runs runStartup on a thread of its own (the
// global StartupThread below is constructed when the library is loaded);
// exported functions call waitForStartup before anything else.
//
// Each table is also safe to use without start-up: every one is a
// function-local static built on first use (tests link the static library,
// where nothing may have started this thread). Start-up fixes the order in
// which they are built and has them ready before the first call.
//
// Every function-local static with a dynamic initialiser that a call can
// reach must be built by start-up: a fork waits for start-up but not for a
// call, so a child forked while another thread builds one on first use
// waits on its guard for ever. The exceptions are built under a
// ForkWaitedMutex or inside the fork gate (library_test lists them). Adding a
// step: build the table from your layer's start-up entry
// (initSecurityTables, initFoundationTables, initTransportTables,
// initSessionTables, initBulkTables), at its place in that layer's order.
// Keep each step free of failures: tables are fixed data and patterns fixed
// texts that compile. Build tables with `static const T& t = *new const T(...)`;
// a pattern that threads share is a SharedPattern (base/Patterns.h).
//
// Exit and unload: nothing process-wide is ever destroyed. The library is
// linked with -z nodelete, so once loaded it stays mapped and dlclose runs
// nothing of it: a new dlopen finds the same library, its tables and its
// handles. Exit runs no destructor of ours either, so a host thread still
// inside a call, or an exit handler that calls in, finds everything intact
// whatever order the host, its runtime and the loader run their handlers
// in (an exit and an unload cannot be told apart from that order).
#include "native/Startup.h"

#include <openssl/crypto.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/Context.h"
#include "base/ForkGate.h"
#include "base/Patterns.h"
#include "base/StackTrace.h"
#include "bulk/BulkTables.h"
#include "exchange/FoundationTables.h"
#include "native/NatsideTables.h"
#include "security/facade/SecurityPackage.h"
#include "session/connection/SessionTables.h"
#include "session/logon/NorvexDriver.h"
#include "transport/TransportTables.h"

// What start-up did, for tests that look into the loaded shared library
// (where it is reached through the library's symbol table, not exported).
extern "C" {
__attribute__((used)) norvex::StartupRecord norvex_startup_record;
}

namespace norvex {

namespace {

void record(StartupStep step) {
    const int n = norvex_startup_record.nSteps.load();
    if (n < static_cast<int>(std::size(norvex_startup_record.aSteps))) {
        norvex_startup_record.aSteps[n] = static_cast<int>(step);
        norvex_startup_record.nSteps.store(n + 1);
    }
}

// The exported layer's tables: its connection-handle and rows-handle maps
// are created here as they come to this layer.
void initNativeTables() { natside::initNatsideTables(); }

// The design's order: the security package's tables, then the driver
// package's tables layer by layer from the bottom (each layer's steps in
// their own order; no step of one layer needs another's), the driver's
// registration, the exported layer's handle maps.
void runStartup() {
    // What every call starts from, built before any call may begin.
    (void)Context::background();
    initSecurityTables();
    record(StartupStep::Security);
    initFoundationTables();
    record(StartupStep::Foundation);
    initTransportTables();
    record(StartupStep::Transport);
    initSessionTables();
    record(StartupStep::Session);
    initBulkTables();
    record(StartupStep::Bulk);
    registerNorvexDriver();
    record(StartupStep::DriverRegistration);
    initNativeTables();
    record(StartupStep::Native);
}

// OpenSSL's own clean-up at exit would free its state under threads that
// still use it (start-up's, or a host's inside a call). Asked for first, so
// that no later initialisation of OpenSSL registers it.
__attribute__((constructor(101))) void keepOpenSSLAtExit() {
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

// The process whose library state this is: set by a process as it prepares
// a fork, and by a child as it renews what it inherited, so that a child
// (where it differs from getpid) renews once.
constinit std::atomic<pid_t> g_pidStateOwner{0};

// Everything a forked child renews, in one list, once in each child: from
// the library's child handler, or from the first call that a host's child
// handler (which runs before the library's) makes. The parent's locks,
// compiled patterns and read modules may be held by threads the child does
// not have; its handles are not the child's.
void renewInForkedChild() {
    const pid_t pid = ::getpid();
    if (g_pidStateOwner.load(std::memory_order_relaxed) == pid) return;
    g_pidStateOwner.store(pid, std::memory_order_relaxed);
    renewForkLocksInChild();
    renewSharedPatternsInChild();
    renewStackReaderInChild();
    natside::renewTablesInChild();
}

class StartupThread {
  public:
    StartupThread() {
        m_loader = std::this_thread::get_id();
        s_pThis = this;
        // A forked child has none of its parent's threads, so a fork must
        // not come while one of them holds something the child would wait
        // on: it waits until start-up is done (the child finds the tables
        // built), then closes the fork gate (no thread inside OpenSSL's
        // process-wide state) and takes every ForkWaitedMutex, all freed
        // after; the child renews the rest (renewInForkedChild).
        // Registered before start-up's thread begins, so that no fork
        // escapes the wait.
        ::pthread_atfork(&StartupThread::beforeFork, &StartupThread::afterForkInParent,
                         &StartupThread::afterForkInChild);
        try {
            std::thread(&StartupThread::run, this).detach();
        } catch (...) {
            run();  // no thread to be had: build the tables here
        }
    }
    StartupThread(const StartupThread&) = delete;
    StartupThread& operator=(const StartupThread&) = delete;

    void wait() {
        std::unique_lock lock(m_mutex);
        m_cv.wait(lock, [this] { return m_bDone; });
    }

  private:
    static void beforeFork() {
        if (!forkPreparedOnThisThread()) {
            s_pThis->wait();
            g_pidStateOwner.store(::getpid(), std::memory_order_relaxed);
        }
        closeGateAndLockForFork();
    }
    static void afterForkInParent() { unlockAndOpenGateAfterFork(); }
    static void afterForkInChild() {
        renewInForkedChild();
        unlockAndOpenGateAfterFork();
    }

    static inline constinit StartupThread* s_pThis = nullptr;

    void run() {
        const bool bOwnThread = std::this_thread::get_id() != m_loader;
        if (bOwnThread) endsOpenSSLItself();
        norvex_startup_record.bOwnThread.store(bOwnThread);
        runStartup();
        // This thread is not joined: what OpenSSL keeps for it goes now, not
        // as the thread ends, which may come after a fork or the exit.
        if (bOwnThread) OPENSSL_thread_stop();
        norvex_startup_record.bDone.store(true);
        {
            std::lock_guard lock(m_mutex);
            m_bDone = true;
        }
        m_cv.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_bDone = false;
    std::thread::id m_loader;
};

// Never destroyed, as everything process-wide: see the top of this file.
StartupThread& g_startup = *new StartupThread;

}  // namespace

void waitForStartup() {
    // A call from a host's child handler, which runs before the library's:
    // the child is renewed first.
    if (forkPreparedOnThisThread()) [[unlikely]]
        renewInForkedChild();
    // Every exported call passes here: once start-up is done, one load.
    if (norvex_startup_record.bDone.load(std::memory_order_acquire)) return;
    g_startup.wait();
}

const StartupRecord& startupRecord() { return norvex_startup_record; }

}  // namespace norvex

// The ordered start-up of the whole library, and its unload.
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
// Adding a step: build the table from your layer's start-up entry
// (initSecurityTables, initFoundationTables, initTransportTables,
// initSessionTables, initBulkTables), at its place in that layer's order.
// Keep each step free of failures: tables are fixed data and patterns fixed
// texts that compile. Build tables with
// `static const T& t = keptUntilUnload(new const T(...))`: a process may exit
// while this thread is still building them, or while a host thread is inside
// a call, and a table destroyed under either would crash or hang the exit;
// an unload (dlclose), when nothing of ours runs, deletes them.
//
// Exit and unload both run the static destructors and the ELF destructor
// functions, in opposite orders: exit() runs the static destructors first (as
// exit handlers) and the destructor functions later, dlclose the destructor
// functions first. g_unload below tells them apart that way.
#include "native/Startup.h"

#include <dlfcn.h>
#include <openssl/crypto.h>
#include <pthread.h>
#include <re2/re2.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/KeptUntilUnload.h"
#include "bulk/BulkTables.h"
#include "exchange/FoundationTables.h"
#include "native/NatsideTables.h"
#include "security/facade/SecurityPackage.h"
#include "session/connection/NorvexDriver.h"
#include "session/connection/SessionTables.h"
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

// RE2 makes process-wide objects of its own once and never frees them: were
// it unloaded along with this library, each load would leave them behind. It
// stays loaded for the rest of the process, as a host's system libraries do.
void keepRegexLibraryLoaded() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&re2::RE2::FullMatchN), &info) != 0 && info.dli_fname)
        (void)::dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

class StartupThread {
  public:
    StartupThread() {
        m_loader = std::this_thread::get_id();
        // OpenSSL's own clean-up at exit would free its state under a thread
        // that still uses it (this one, or a connection's), and after an
        // unload it would point into unmapped code: the unload cleans it up.
        OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
        keepRegexLibraryLoaded();
        try {
            m_thread = std::thread([this] { run(); });
        } catch (...) {
            run();  // no thread to be had: build the tables here
        }
        // A forked child has none of its parent's threads: the thread is
        // joined before a fork, so that neither process's exit joins a handle
        // the child cannot join, and the child finds the tables built. The
        // handler goes with the library when it is unloaded.
        ::pthread_atfork(&StartupThread::beforeFork, nullptr, nullptr);
    }
    ~StartupThread() { join(); }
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

    void join() {
        std::lock_guard lock(m_mutexJoin);
        if (m_thread.joinable()) m_thread.join();
    }

  private:
    static void beforeFork();

    void run() {
        norvex_startup_record.bOwnThread.store(std::this_thread::get_id() != m_loader);
        runStartup();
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
    std::mutex m_mutexJoin;  // forks in two threads at once join once
    std::thread m_thread;
};

// Constructed before every other static object of the library, so destroyed
// after all of them, at exit and at an unload alike.
class UnloadState {
  public:
    UnloadState() = default;
    ~UnloadState();
    UnloadState(const UnloadState&) = delete;
    UnloadState& operator=(const UnloadState&) = delete;

    // The process is exiting: its exit handlers, ours among them, have run.
    bool exiting() const { return m_bExiting; }
    void beginUnload() { m_bUnloading = true; }

  private:
    bool m_bUnloading = false;
    bool m_bExiting = false;
};

__attribute__((init_priority(101))) UnloadState g_unload;

StartupThread g_startup;

void StartupThread::beforeFork() { g_startup.join(); }

UnloadState::~UnloadState() {
    if (!m_bUnloading) {
        m_bExiting = true;  // leave everything to the end of the process
        return;
    }
    // The library's other static objects are gone: what they kept, and
    // OpenSSL (linked in, private to this copy of the library) with its
    // per-thread state and its thread-exit handlers, go now. The next load
    // maps a fresh copy of both.
    deleteKeptObjects();
    OPENSSL_cleanup();
}

// At an unload: runs before the static destructors (nothing of ours runs
// any more). At exit: runs after them, and does nothing.
__attribute__((destructor)) void unloadLibrary() {
    if (g_unload.exiting()) return;
    g_unload.beginUnload();
    g_startup.join();
    // The descriptors of connections still open are closed, without a word
    // to the server: the host has let go of the library and its handles.
    natside::dropAllHandles();
}

}  // namespace

void waitForStartup() {
    // Every exported call passes here: once start-up is done, one load.
    if (norvex_startup_record.bDone.load(std::memory_order_acquire)) return;
    g_startup.wait();
}

bool startupComplete() { return g_startup.done(); }

const StartupRecord& startupRecord() { return norvex_startup_record; }

}  // namespace norvex

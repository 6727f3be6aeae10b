#include "transport/ConnectThread.h"

#include <openssl/crypto.h>

#include <utility>

#include "base/ForkGate.h"
#include "base/Log.h"
#include "base/TraceScope.h"
#include "exchange/Socket.h"
#include "exchange/WireSession.h"
#include "transport/ConnectSocket.h"

namespace norvex {

ConnectThread::~ConnectThread() {
    if (!m_thread.joinable()) return;
    // The last owner may be the attempt's own thread, which cannot join itself.
    if (m_thread.get_id() == std::this_thread::get_id()) {
        m_thread.detach();
    } else {
        m_thread.join();
    }
}

void ConnectThread::start(const std::shared_ptr<ConnectThread>& thread, const WireSession& con,
                          socketAddress sockAddr, uint32_t nTimeoutMs, WorkerThreadList& wtl,
                          const Context& ctxLogon) {
    thread->m_sockAddr = std::move(sockAddr);
    // The cancel function exists before the thread does, so that it can be
    // called at any moment of the attempt.
    std::tie(thread->m_ctxConnect, thread->m_cancelConnect) = ctxLogon.withCancel();
    thread->m_thread = std::thread([thread, &con, nTimeoutMs, &wtl] {
        endsOpenSSLItself();
        run(thread, con, nTimeoutMs, wtl);
        // What OpenSSL keeps for this thread (its TLS connect's) goes here,
        // inside the fork gate, not in the thread's exit handlers, which
        // take OpenSSL's process-wide locks.
        ForkSafeSection section;
        OPENSSL_thread_stop();
    });
}

void ConnectThread::runHere(const std::shared_ptr<ConnectThread>& thread, const WireSession& con,
                            socketAddress sockAddr, uint32_t nTimeoutMs, WorkerThreadList& wtl,
                            const Context& ctxLogon) {
    thread->m_sockAddr = std::move(sockAddr);
    std::tie(thread->m_ctxConnect, thread->m_cancelConnect) = ctxLogon.withCancel();
    run(thread, con, nTimeoutMs, wtl);
}

void ConnectThread::run(const std::shared_ptr<ConnectThread>& self, const WireSession& con,
                        uint32_t nTimeoutMs, WorkerThreadList& wtl) {
    const std::string sAddr = self->m_sockAddr.String();
    Error errLeave;  // what the call came to, for the leave line
    TraceScope trace(
        con.HasTraceLog(), LogProduct{LOG_PRODUCT_DRIVER},
        [&] { return Sprintf("> enter ConnectThread.run %v", sAddr); }, TraceScope::atExit,
        [&] { return Sprintf("< leave ConnectThread.run %v %v", sAddr, errLeave); });
    const auto tStart = std::chrono::steady_clock::now();
    Result<std::shared_ptr<Socket>> r =
        connectSocket(con.m_params, self->m_sockAddr, nTimeoutMs, self->m_ctxConnect);
    {
        std::lock_guard lock(self->m_mutex);
        self->m_durElapsedTime = std::chrono::steady_clock::now() - tStart;
        if (r) {
            self->m_socket = std::move(r).value();
            // Closed meanwhile by the connecting thread: this socket is not wanted.
            if (self->m_bSocketClosed) (void)self->m_socket->close();
        } else {
            self->m_err = r.error();
            self->m_timeFailure = transportNow();
        }
    }
    errLeave = r.error();
    wtl.reportCompletion(self);
}

void ConnectThread::waitForDeath() {
    if (m_thread.joinable()) m_thread.join();
}

void ConnectThread::cancelConnect() {
    if (m_cancelConnect) m_cancelConnect();
}

void ConnectThread::closeSocket() {
    std::lock_guard lock(m_mutex);
    if (m_bSocketClosed) return;
    m_bSocketClosed = true;
    if (m_socket) (void)m_socket->close();
}

std::shared_ptr<Socket> ConnectThread::takeSocket() {
    std::lock_guard lock(m_mutex);
    return std::move(m_socket);
}

std::vector<std::shared_ptr<ConnectThread>> WorkerThreadList::waitForThreads(
    std::chrono::nanoseconds durTimeout) {
    std::unique_lock lock(m_mon.L);
    const auto tStart = std::chrono::steady_clock::now();
    while (m_listCompletedThreads.empty()) {
        if (durTimeout.count() == 0) {
            m_mon.Wait(lock, std::chrono::nanoseconds(0));
            continue;
        }
        const auto durRest = tStart + durTimeout - std::chrono::steady_clock::now();
        if (durRest <= std::chrono::nanoseconds(0)) break;
        m_mon.Wait(lock, std::chrono::duration_cast<std::chrono::nanoseconds>(durRest));
    }
    return std::exchange(m_listCompletedThreads, {});
}

void WorkerThreadList::reportCompletion(const std::shared_ptr<ConnectThread>& thread) {
    std::lock_guard lock(m_mon.L);
    m_listCompletedThreads.push_back(thread);
    m_mon.Signal();
}

}  // namespace norvex

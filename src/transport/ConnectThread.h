// One connection attempt on a thread of its own (or on the connecting
// thread, when it races no other), and the hand-over point
// where finished attempts wait to be collected by the connecting thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/Context.h"
#include "base/ErrorUtil.h"
#include "base/Monitor.h"
#include "transport/SocketAddress.h"
#include "transport/TransportClock.h"

namespace norvex {

class Socket;
class WireSession;
class WorkerThreadList;

class ConnectThread {
  public:
    ConnectThread() = default;
    ~ConnectThread();  // joins the thread if the owner did not
    ConnectThread(const ConnectThread&) = delete;
    ConnectThread& operator=(const ConnectThread&) = delete;

    // Creates the attempt's own context, a child of ctxLogon (so the logon
    // deadline ends the attempt as connect_timeout does), and starts the
    // thread that connects to sockAddr and then reports to wtl. Returns at
    // once. The connection's parameters are only read.
    static void start(const std::shared_ptr<ConnectThread>& thread, const WireSession& con,
                      socketAddress sockAddr, uint32_t nTimeoutMs, WorkerThreadList& wtl,
                      const Context& ctxLogon);
    // The same attempt run on the calling thread, for an attempt that has no
    // other to race: it returns when the attempt has reported to wtl.
    static void runHere(const std::shared_ptr<ConnectThread>& thread, const WireSession& con,
                        socketAddress sockAddr, uint32_t nTimeoutMs, WorkerThreadList& wtl,
                        const Context& ctxLogon);

    // Waits until the thread has ended (the wait group of the attempt).
    void waitForDeath();
    // Ends the connect step in progress (safe from any thread, at any time).
    void cancelConnect();
    // Closes the socket the attempt holds, if any, once (safe while the
    // attempt's thread runs).
    void closeSocket();
    // The socket, taken out of the attempt (after the thread has ended).
    std::shared_ptr<Socket> takeSocket();

    socketAddress m_sockAddr;
    // Written by the attempt's thread under m_mutex; read by the connecting
    // thread after collecting the attempt, or under m_mutex while it runs.
    std::shared_ptr<Socket> m_socket;
    std::chrono::nanoseconds m_durElapsedTime{0};
    Error m_err;
    WallClock::time_point m_timeFailure{};
    std::string m_sCertStatus;

  private:
    static void run(const std::shared_ptr<ConnectThread>& self, const WireSession& con,
                    uint32_t nTimeoutMs, WorkerThreadList& wtl);

    std::mutex m_mutex;
    std::thread m_thread;
    Context m_ctxConnect = Context::background();
    std::function<void()> m_cancelConnect;
    bool m_bSocketClosed = false;
};

class WorkerThreadList {
  public:
    // Waits for finished attempts and takes every one reported so far, in the
    // order of reporting. durTimeout 0 waits without limit; otherwise the
    // result may be empty after the time-out.
    std::vector<std::shared_ptr<ConnectThread>> waitForThreads(std::chrono::nanoseconds durTimeout);
    void reportCompletion(const std::shared_ptr<ConnectThread>& thread);

  private:
    Monitor m_mon;
    std::vector<std::shared_ptr<ConnectThread>> m_listCompletedThreads;
};

}  // namespace norvex
